#ifndef VARKUM_CARRY_H
#define VARKUM_CARRY_H

// cumsum_groups() over one chunk of a stream (R/state.R): the steps of
// steps.h, run from the states the previous chunk left rather than from the
// start, so that a stream of chunks gives what one call on all their rows
// gives.

#include "steps.h"

// One pass over n weights whose keys are `codes`, from 1 to the number of
// states, as the key table numbers them (keys.h, form a); NULL: every
// weight one key, states[0]. states[k - 1] is key k's state, read at its
// first row and left as its last row leaves it.
void carry_groups(const double* w, const int* codes, R_xlen_t n, const Rule& rule,
                  bool after, State* states, double* out);
void carry_groups(const int* w, const int* codes, R_xlen_t n, const Rule& rule,
                  bool after, State* states, double* out);

#endif
