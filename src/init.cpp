// The registration of the library's .Call entries, at load time.

#include "entries.h"

#include <R_ext/Rdynload.h>

namespace {

const R_CallMethodDef call_methods[] = {
    {"_Varkum_pcnt_loop", reinterpret_cast<DL_FUNC>(&_Varkum_pcnt_loop), 4},
    {"_Varkum_balanced_limit", reinterpret_cast<DL_FUNC>(&_Varkum_balanced_limit), 4},
    {"_Varkum_balanced_groups", reinterpret_cast<DL_FUNC>(&_Varkum_balanced_groups), 4},
    {"_Varkum_cumsum_groups", reinterpret_cast<DL_FUNC>(&_Varkum_cumsum_groups), 8},
    {"_Varkum_group_table", reinterpret_cast<DL_FUNC>(&_Varkum_group_table), 3},
    {"_Varkum_window_groups", reinterpret_cast<DL_FUNC>(&_Varkum_window_groups), 5},
    {"_Varkum_cumsum_carry", reinterpret_cast<DL_FUNC>(&_Varkum_cumsum_carry), 10},
    {"_Varkum_window_carry", reinterpret_cast<DL_FUNC>(&_Varkum_window_carry), 7},
    {"_Varkum_describe", reinterpret_cast<DL_FUNC>(&_Varkum_describe), 1},
    {NULL, NULL, 0}};

}  // namespace

// The table is the only way in: symbols outside it are not looked up.
extern "C" void R_init_Varkum(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
