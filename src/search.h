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
// total; `codes` is NULL for one key, or a code from 1 to n_keys for each
// weight. n_groups is a whole number from 1 to .Machine$integer.max.
// Allocates on the protect stack, returns the result unprotected, and
// raises nothing but R's allocation error and an interrupt.
SEXP balanced(const double* w, R_xlen_t n, double n_groups, double largest, double total,
              const int* codes, int n_keys, bool want_groups, bool huge_pages);

#endif
