// Time windows within each key: sessions (a gap since the key's previous
// time), episodes (a width from the group's first time) and a cap on a
// group's elements, in one pass with per-key state.
//
// The entry keeps the rule of the boundary: everything that can raise an R
// error (the data pointers, the result, the table of states) happens on the
// protect stack before the pass, and the pass raises only the C++ exception
// of an interrupt. A time that is NA or earlier than its key's previous
// time is not refused from here: the message prints both times in the
// time's own class, which only R's format() knows, so the entry hands the
// R wrapper the position and the previous time instead of a result.

#include "boundary.h"
#include "entries.h"
#include "pages.h"

#include <cmath>
#include <limits>

namespace {

const double infinity = std::numeric_limits<double>::infinity();

struct Rule {
  double width;
  double gap;
  double max_size;
};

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
inline void step(State& s, double t, const Rule& rule, double* out) {
  const bool joins = !(t - s.first > rule.width) & !(t - s.previous > rule.gap) &
                     (s.size < rule.max_size);
  s.group += joins ? 0.0 : 1.0;
  s.first = joins ? s.first : t;
  s.size = joins ? s.size + 1.0 : 1.0;
  s.previous = t;
  *out = s.group;
}

// The first element, in stored order, whose time is NA or NaN (`previous`
// NA) or earlier than `previous`, its key's previous time; `at` is n when
// there is none. The pass goes on past it, as the table of keys runs every
// rule to the end; the groups of such a call are never returned.
struct Disorder {
  R_xlen_t at;
  double previous;
};

// The rule over rows from..to-1, all of one key, whose state is s: the
// state stays in registers over the rows.
template <typename T>
struct Run {
  const T* time;
  Rule rule;
  double* out;
  Disorder* disorder;

  void operator()(State& s, R_xlen_t from, R_xlen_t to) const {
    State k = s;
    for (R_xlen_t i = from; i < to; ++i) {
      const double t = time_at(time, i);
      // Also true for NA and NaN.
      if (__builtin_expect(!(t >= k.previous), 0) && i < disorder->at) {
        disorder->at = i;
        disorder->previous = std::isnan(t) ? NA_REAL : k.previous;
      }
      step(k, t, rule, out + i);
    }
    s = k;
  }
};

bool is_time(SEXP x) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) return false;
  return !OBJECT(x) || Rf_inherits(x, "POSIXct") || Rf_inherits(x, "Date");
}

// ---- until the native table of keys is in: integer codes from R -------------

// The largest code, after checking that every code is one: the table of
// states has a slot for each.
int checked_codes(const int* codes, R_xlen_t n) {
  int largest = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (codes[i] < 1) refuse("The key codes must be whole numbers from 1, not %d.", codes[i]);
    if (codes[i] > largest) largest = codes[i];
  }
  return largest;
}

const R_xlen_t fetch_ahead = 24;

// Runs `run` over stretches of equal codes, with one state per code in an
// R vector on the protect stack (left there for the caller), fetching
// states ahead; NULL codes make one key.
template <typename Body>
void walk_codes(const int* codes, R_xlen_t n, Body run) {
  if (codes == NULL) {
    State s;
    start(s);
    in_pieces(n, [&](R_xlen_t from, R_xlen_t to) { run(s, from, to); });
    return;
  }
  const int count = checked_codes(codes, n);
  SEXP buffer = Rf_protect(Rf_allocVector(REALSXP, (static_cast<R_xlen_t>(count) + 1) * 4));
  State* states = reinterpret_cast<State*>(REAL(buffer));
  for (int k = 0; k <= count; ++k) start(states[k]);
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    R_xlen_t i = from;
    while (i < to) {
      if (i + fetch_ahead < n) __builtin_prefetch(states + codes[i + fetch_ahead], 1);
      const int key = codes[i];
      R_xlen_t j = i + 1;
      while (j < to && codes[j] == key) ++j;
      run(states[key], i, j);
      i = j;
    }
  });
}

}  // namespace

// `keys` is NULL (one key) or an integer code from 1 for each time. Returns
// the group numbers, or, for a time out of order, list(position, previous
// time of its key), NA for an NA time, which the R wrapper words.
extern "C" SEXP _Varkum_window_groups(SEXP time, SEXP width, SEXP gap, SEXP keys,
                                      SEXP max_size) {
  BEGIN_RCPP
  if (!is_time(time)) {
    refuse("'time' must be a numeric, Date or POSIXct vector, not %s.", describe(time).c_str());
  }
  Rule rule;
  rule.width = limit_argument(width, "width");
  rule.gap = limit_argument(gap, "gap");
  rule.max_size = count_argument(max_size, "max_size");
  const R_xlen_t n = Rf_xlength(time);
  if (keys != R_NilValue && (TYPEOF(keys) != INTSXP || Rf_xlength(keys) != n)) {
    refuse("The keys must be integer codes as long as 'time' (%.0f), not %s.",
           static_cast<double>(n), describe(keys).c_str());
  }
  const bool huge_pages = huge_pages_requested();

  int held = 0;
  SEXP times = Rf_protect(numeric_argument(time, "time", true));
  held += 1;
  const void* t = data_of(times);
  const int* codes = NULL;
  if (keys != R_NilValue) {
    SEXP readable = Rf_protect(numeric_argument(keys, "by", true));
    held += 1;
    codes = static_cast<const int*>(data_of(readable));
  }
  SEXP result = Rf_protect(new_result(n, huge_pages));
  held += 1;
  double* out = REAL(result);

  Disorder disorder = {n, 0.0};
  if (TYPEOF(times) == REALSXP) {
    walk_codes(codes, n, Run<double>{static_cast<const double*>(t), rule, out, &disorder});
  } else {
    walk_codes(codes, n, Run<int>{static_cast<const int*>(t), rule, out, &disorder});
  }
  // The table of states, when there are keys.
  Rf_unprotect(held + (codes != NULL));
  if (disorder.at == n) return result;

  SEXP refusal = Rf_protect(Rf_allocVector(VECSXP, 2));
  // Positions are 1-based, as R counts them; a double holds every position
  // a long vector can have.
  SET_VECTOR_ELT(refusal, 0, Rf_ScalarReal(static_cast<double>(disorder.at) + 1.0));
  SET_VECTOR_ELT(refusal, 1, Rf_ScalarReal(disorder.previous));
  Rf_unprotect(1);
  return refusal;
  END_RCPP
}
