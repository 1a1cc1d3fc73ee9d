#ifndef VARKUM_KEYS_H
#define VARKUM_KEYS_H

// The table of keys of cumsum_groups(): the walks of its steps (steps.h)
// over integer and string keys.
//
// Integer keys whose range is at most about the number of elements index a
// table of states directly; other integer keys and strings go through an
// open-addressing hash table. Both live in R double vectors on the protect
// stack, so that an R error during the pass (a failed growth) frees them.

#include "steps.h"

// Thrown, once the pass is done, for strings that can equal a string with
// another CHARSXP (see keys.cpp): the caller numbers the keys in R then.
struct Unhashable {};

// One pass of the steps over n weights and their keys, writing each
// weight's group number to out.
void walk_integer_keys(const double* w, const int* keys, R_xlen_t n, const Rule& rule,
                       bool after, double* out);
void walk_integer_keys(const int* w, const int* keys, R_xlen_t n, const Rule& rule,
                       bool after, double* out);
void walk_string_keys(const double* w, const SEXP* keys, R_xlen_t n, const Rule& rule,
                      bool after, double* out);
void walk_string_keys(const int* w, const SEXP* keys, R_xlen_t n, const Rule& rule,
                      bool after, double* out);

#endif
