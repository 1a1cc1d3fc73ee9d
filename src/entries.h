/*
 * Declares the functions R calls to group weights or times, whole or chunk by chunk, and to
 * tabulate groups.
 */
#ifndef VARKUM_ENTRIES_H
#define VARKUM_ENTRIES_H

// The .Call entries of the library, registered in init.cpp. Each takes
// plain SEXPs and keeps the rule of boundary.h.

#include <Rinternals.h>

extern "C" {
SEXP _Varkum_pcnt_loop(SEXP weights, SEXP extra, SEXP n_groups, SEXP group_limit);
SEXP _Varkum_cumsum_groups(SEXP weights, SEXP limit, SEXP keys, SEXP max_size,
                           SEXP max_groups, SEXP cut, SEXP oversized, SEXP value);
SEXP _Varkum_cumsum_carry(SEXP weights, SEXP limit, SEXP known_keys, SEXP keys,
                          SEXP states, SEXP max_size, SEXP max_groups, SEXP cut,
                          SEXP oversized, SEXP value);
SEXP _Varkum_balanced_limit(SEXP weights, SEXP n_groups, SEXP by, SEXP named);
// `named` has no effect here: only the limits can carry key names.
SEXP _Varkum_balanced_groups(SEXP weights, SEXP n_groups, SEXP by, SEXP named);
// Group numbers may fall within a key, but then the slower general pass builds the table.
SEXP _Varkum_group_table(SEXP weights, SEXP groups, SEXP columns);
SEXP _Varkum_window_groups(SEXP time, SEXP width, SEXP gap, SEXP keys, SEXP max_size);
SEXP _Varkum_window_carry(SEXP time, SEXP width, SEXP gap, SEXP known_keys, SEXP keys,
                          SEXP max_size, SEXP states);
// Text beyond 199 bytes is cut off.
SEXP _Varkum_describe(SEXP x);
}

#endif
