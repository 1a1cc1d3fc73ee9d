#ifndef VARKUM_PCNT_LOOP_H
#define VARKUM_PCNT_LOOP_H

// The cumulative-weight rule of pcnt_loop(): every weight gets a group
// number from 1 to n_groups, taken in stored order. Each of the first
// n_groups - 1 groups takes the longest run whose running total stays at or
// below the limit, and the last group the rest. balanced_groups() groups by
// the same rule, with the limit it has found.

#include <Rcpp.h>

// For C++ callers of the library, which hold Rcpp vectors already.
Rcpp::NumericVector pcnt_loop(const Rcpp::NumericVector& weights,
                              const Rcpp::NumericVector& extra,
                              int n_groups, double group_limit);

// The rule on plain pointers: writes the group number of each of the n
// weights into groups[i], or into groups[at[i]] when `at` is given (the
// weights of one key gathered from their places). Integer weights are read
// as the doubles they convert to, NA as NA. Allocates nothing and raises
// nothing but an interrupt (see boundary.h). n_groups is at least 1, or 0
// with no weights.
void fill_groups(const double* weights, R_xlen_t n, double n_groups,
                 double group_limit, double* groups, const R_xlen_t* at = NULL);
void fill_groups(const int* weights, R_xlen_t n, double n_groups,
                 double group_limit, double* groups);

#endif
