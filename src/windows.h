#ifndef VARKUM_WINDOWS_H
#define VARKUM_WINDOWS_H

// The rule of window_groups(): sessions (a gap since the key's previous
// time), episodes (a width from the group's first time) and a cap on a
// group's elements, in one pass over the times with per-key state. The
// pass reads and writes plain pointers and raises nothing but an
// interrupt (see boundary.h).

#include "boundary.h"

struct WindowRule {
  double width;
  double gap;
  double max_size;
};

// Where the times are out of order: the first element, in stored order,
// whose time is NA or NaN (`previous` NA) or earlier than `previous`, its
// key's previous time; `at` is n when there is none. The pass does not
// refuse it: the refusal prints both times in the time's own class, which
// only R's format() knows, so the entry hands them to the R wrapper.
struct Disorder {
  R_xlen_t at;
  double previous;
};

// Whether x is a vector of times the pass reads: a double or integer
// vector without a class, or of class Date or POSIXct.
bool is_time(SEXP x);

// Writes each of the n times' group number within its key to out. `keys`
// is NULL (one key) or the columns of keys that R's key_columns() makes,
// numbered by the table of keys (keys.h), whose tables live on the protect
// stack and are popped before the pass returns.
Disorder window_pass(const double* time, SEXP keys, R_xlen_t n, const WindowRule& rule,
                     bool huge_pages, double* out);
Disorder window_pass(const int* time, SEXP keys, R_xlen_t n, const WindowRule& rule,
                     bool huge_pages, double* out);

// One chunk of window_groups()'s stream (carry.h): `states` is
// list(first, last, count, group), the state's per-key vectors,
// `known_keys` and `keys` the state's key columns and the chunk's (NULL for
// one key), as joined_keys() takes them. `time` is checked
// (is_time()), the rule too. Returns list(result, the next state's four
// vectors, the next state's key columns (next_keys(), NULL for one key),
// and NULL or c(position, previous time) for a time out of order, as
// window_pass() notes it).
SEXP window_carry(SEXP time, SEXP known_keys, SEXP keys, SEXP states, const WindowRule& rule);

#endif
