#ifndef VARKUM_GROUPING_H
#define VARKUM_GROUPING_H

#include <Rcpp.h>

Rcpp::NumericVector pcnt_loop(const Rcpp::NumericVector& weights,
                              const Rcpp::NumericVector& extra,
                              int n_groups, double group_limit);

#endif
