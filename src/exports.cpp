// The library's boundary with R: the .Call entries and their registration at
// load time. Every entry keeps the rule stated in arguments.h: no R error
// while an Rcpp vector is alive, so none is made here.

#include "cumsum_groups.h"
#include "arguments.h"
#include "grouping.h"
#include "pages.h"

#include <R_ext/Rdynload.h>

namespace {

// With no group at all, or an NA or negative count, there is no last group
// number to give the weights. Weights of a type that cannot be converted are
// left to their own error.
void check_group_count(int n_groups, SEXP weights) {
  if (n_groups == NA_INTEGER) {
    Rcpp::stop("'n_groups' must not be NA.");
  }
  if (n_groups < 0) {
    Rcpp::stop("'n_groups' must be at least 1, not %d.", n_groups);
  }
  if (n_groups == 0 && is_coercible(weights) && Rf_xlength(weights) > 0) {
    Rcpp::stop("'n_groups' must be at least 1 when there are weights to group, not 0.");
  }
}

}  // namespace

// The arguments are converted from the last to the first, one statement
// each, and the group count is checked as soon as it is converted, so that
// with several bad arguments the error is always the one for the group
// limit, then the group count, then `extra`, then the weights.
//
// Then everything that can still raise an R error happens, in this order,
// before the loop: the huge-page setting (an option whose bad value is
// refused after every argument), the data pointers (an ALTREP class's own
// code may refuse them), the result's allocation, and reading the
// random-number state. The loop raises nothing. Writing the random-number
// state back (a locked .Random.seed refuses it) comes last, with the result
// on the protect stack alone. So a call whose result cannot be allocated
// reports R's allocation error whatever the state of .Random.seed, and a
// failing call keeps nothing: the protect stack is reset by R's own
// unwinding.
extern "C" SEXP _Varkum_pcnt_loop(SEXP weights_sexp, SEXP extra_sexp,
                                  SEXP n_groups_sexp, SEXP group_limit_sexp) {
  BEGIN_RCPP
  const double group_limit = scalar_double(group_limit_sexp);
  const int n_groups = scalar_int(n_groups_sexp);
  check_group_count(n_groups, weights_sexp);
  Rcpp::Shield<SEXP> extra(readable_numeric(extra_sexp));
  Rcpp::Shield<SEXP> weights(readable_numeric(weights_sexp));
  const bool huge_pages = huge_pages_requested();
  // `extra` is never read, but its data pointer is asked for, as for any
  // argument converted to a numeric vector: a class that refuses it fails
  // the call.
  (void) DATAPTR_RO(extra);
  const R_xlen_t n = Rf_xlength(weights);
  const double* doubles = NULL;
  const int* integers = NULL;
  if (TYPEOF(weights) == REALSXP) {
    doubles = REAL_RO(weights);
  } else if (TYPEOF(weights) == INTSXP) {
    integers = INTEGER_RO(weights);
  } else {
    integers = LOGICAL_RO(weights);
  }
  Rcpp::Shield<SEXP> result(Rf_allocVector(REALSXP, n));
  double* groups = REAL(result);
  prepare_result(groups, static_cast<std::size_t>(n) * sizeof(double), huge_pages);
  GetRNGstate();
  if (doubles != NULL) {
    fill_groups(doubles, n, n_groups, group_limit, groups);
  } else {
    fill_groups(integers, n, n_groups, group_limit, groups);
  }
  PutRNGstate();
  return result;
  END_RCPP
}

extern "C" SEXP _Varkum_balanced_limit(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP _Varkum_balanced_groups(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP _Varkum_window_groups(SEXP, SEXP, SEXP, SEXP, SEXP);

namespace {

const R_CallMethodDef call_methods[] = {
    {"_Varkum_pcnt_loop", reinterpret_cast<DL_FUNC>(&_Varkum_pcnt_loop), 4},
    {"_Varkum_balanced_limit", reinterpret_cast<DL_FUNC>(&_Varkum_balanced_limit), 4},
    {"_Varkum_balanced_groups", reinterpret_cast<DL_FUNC>(&_Varkum_balanced_groups), 4},
    {"_Varkum_cumsum_groups", reinterpret_cast<DL_FUNC>(&_Varkum_cumsum_groups), 7},
    {"_Varkum_window_groups", reinterpret_cast<DL_FUNC>(&_Varkum_window_groups), 5},
    {NULL, NULL, 0}};

}  // namespace

// The table is the only way in: symbols outside it are not looked up.
extern "C" void R_init_Varkum(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
