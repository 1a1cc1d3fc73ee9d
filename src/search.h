#ifndef VARKUM_SEARCH_H
#define VARKUM_SEARCH_H

// Equal-weight groups: the least limit under which pcnt_loop()'s rule fits
// the weights into n_groups groups, for all the weights or within each key,
// and the groups of that limit (pcnt_loop.h gives them).

#include <Rcpp.h>

// Refuses NA and NaN weights, then negative ones, then infinite ones, in
// this order, with a varkum_error; gives the largest weight and the total,
// summed left to right, from the same read.
void scan_weights(const double* w, R_xlen_t n, double* largest, double* total);

// The limits (one per key, or one) or the groups (one per weight) of the n
// weights that scan_weights() has accepted, with their largest weight and
// total; `columns` is NULL for one key, or the columns of keys (keys.h),
// which check_key_columns() has accepted. n_groups is a whole number from 1
// to .Machine$integer.max. `named` names the limits after the keys
// (key_names()). Allocates on the protect stack, returns the result
// unprotected, and raises nothing but R's allocation error, what the key
// table raises (a string's translation, too many keys) and an interrupt.
SEXP balanced(const double* w, R_xlen_t n, double n_groups, double largest, double total,
              SEXP columns, bool want_groups, bool huge_pages, bool named);

#endif
