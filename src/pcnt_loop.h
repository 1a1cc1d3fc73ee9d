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
// weights into groups[i]. Integer weights are read as the doubles they
// convert to, NA as NA. Allocates nothing and raises nothing but an
// interrupt (see boundary.h). n_groups is at least 1, or 0 with no weights.
void fill_groups(const double* weights, R_xlen_t n, double n_groups,
                 double group_limit, double* groups);
void fill_groups(const int* weights, R_xlen_t n, double n_groups,
                 double group_limit, double* groups);

// One key's place in the rule, for the rule within each key of many: its
// limit, and the running total and number of its open group.
struct KeyGroup {
  double limit;
  double total;
  double group;
};

// Sets a key's place before its first weight.
inline KeyGroup key_group(double group_limit) { return KeyGroup{group_limit, 0.0, 1.0}; }

// The same rule within each key, over the weights in their places, in one
// pass: weight i belongs to key codes[i] (from 1), whose place is
// keys[codes[i] - 1], and gets the group number that fill_groups() would give
// it on its key's weights alone, under its key's limit. Writes groups[i] and
// the places; raises nothing but an interrupt.
void fill_groups_by_codes(const double* weights, const int* codes, R_xlen_t n,
                          double n_groups, KeyGroup* keys, double* groups);

#endif
