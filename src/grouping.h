#ifndef VARKUM_GROUPING_H
#define VARKUM_GROUPING_H

#include <Rcpp.h>

Rcpp::NumericVector pcnt_loop(const Rcpp::NumericVector& weights,
                              const Rcpp::NumericVector& extra,
                              int n_groups, double group_limit);

// The grouping itself, on plain pointers: writes the group number of each of
// the n weights into `groups`, which has room for n doubles. Integer weights
// are read as the doubles they convert to, NA as NA. Raises nothing and
// allocates nothing. n_groups is at least 1, or 0 with no weights.
void fill_groups(const double* weights, R_xlen_t n, int n_groups,
                 double group_limit, double* groups);
void fill_groups(const int* weights, R_xlen_t n, int n_groups,
                 double group_limit, double* groups);

#endif
