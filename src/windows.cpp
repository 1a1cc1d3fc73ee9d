// The rule of window_groups() (see windows.h): one pass over the times,
// with a state for each key.

#include "windows.h"
#include "keys.h"

#include <cmath>
#include <limits>

namespace {

const double infinity = std::numeric_limits<double>::infinity();

// One key's state. A key not seen yet has a group of +Inf elements, which
// no max_size admits more to, so its first element opens group 1; its
// previous time, -Inf, is at or before every time but NA and NaN. Doubles
// count exactly to 2^53, past any vector R can hold.
struct State {
  double first;
  double previous;
  double size;
  double group;
};

void start(State& s) {
  s.first = -infinity;
  s.previous = -infinity;
  s.size = infinity;
  s.group = 0.0;
}

inline double time_at(const double* t, R_xlen_t i) { return t[i]; }
inline double time_at(const int* t, R_xlen_t i) { return integer_as_double(t[i]); }

// Both differences are one subtraction each, so that equal times always
// join and a span is never the rounded sum of steps. `!(d > limit)` rather
// than `d <= limit`: the difference of two equal infinite times is NaN, and
// equal times join.
//
// Two forms of the same step. Within a run of one key's elements a branch,
// mispredicted once per group, costs less than a chain of selects from one
// element to the next. The first element of a run has its state from
// memory, and with keys in random order about as many elements may open a
// group as join one: there selects, by indexing a pair, win (1.45 times
// one cumsum_groups() call with the branch, 0.94 without, on 10^7 times of
// 1,000 interleaved keys).
template <bool Branchless>
inline void step(State& s, double t, const WindowRule& rule, double* out) {
  const bool joins = !(t - s.first > rule.width) & !(t - s.previous > rule.gap) &
                     (s.size < rule.max_size);
  if (Branchless) {
    const double firsts[2] = {t, s.first};
    const double sizes[2] = {1.0, s.size + 1.0};
    s.first = firsts[joins];
    s.size = sizes[joins];
    s.group += static_cast<double>(!joins);
  } else if (joins) {
    s.size += 1.0;
  } else {
    s.group += 1.0;
    s.first = t;
    s.size = 1.0;
  }
  s.previous = t;
  *out = s.group;
}

// The rule over rows from..to-1, all of one key, whose state is s: the
// state stays in registers over the rows.
template <typename T>
struct Run {
  const T* time;
  WindowRule rule;
  double* out;
  Disorder* disorder;
  R_xlen_t n;

  // Notes element i when it is out of order. Also true for NA and NaN.
  void check(const State& k, R_xlen_t i) const {
    const double t = time_at(time, i);
    if (__builtin_expect(!(t >= k.previous), 0) && i < disorder->at) {
      disorder->at = i;
      disorder->previous = std::isnan(t) ? NA_REAL : k.previous;
    }
  }

  void operator()(State& s, R_xlen_t from, R_xlen_t to) const {
    // The table of keys starts its pass again from row 0, with fresh
    // states, when it must number translated strings first: what the
    // first pass noted goes with it.
    if (from == 0) disorder->at = n;
    State k = s;
    check(k, from);
    step<true>(k, time_at(time, from), rule, out + from);
    for (R_xlen_t i = from + 1; i < to; ++i) {
      check(k, i);
      step<false>(k, time_at(time, i), rule, out + i);
    }
    s = k;
  }
};

// ---- the pass -----------------------------------------------------------------

template <typename T>
Disorder pass(const T* time, SEXP keys, R_xlen_t n, const WindowRule& rule, bool huge_pages,
              double* out) {
  Disorder disorder = {n, 0.0};
  walk_keys<State>(keys, n, huge_pages, start, Run<T>{time, rule, out, &disorder, n});
  return disorder;
}

}  // namespace

bool is_time(SEXP x) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) return false;
  return !OBJECT(x) || Rf_inherits(x, "POSIXct") || Rf_inherits(x, "Date");
}

Disorder window_pass(const double* time, SEXP keys, R_xlen_t n, const WindowRule& rule,
                     bool huge_pages, double* out) {
  return pass(time, keys, n, rule, huge_pages, out);
}

Disorder window_pass(const int* time, SEXP keys, R_xlen_t n, const WindowRule& rule,
                     bool huge_pages, double* out) {
  return pass(time, keys, n, rule, huge_pages, out);
}
