// The rule of window_groups() (see windows.h): one pass over the times,
// with a state for each key.

#include "windows.h"
#include "carry.h"
#include "keys.h"
#include "pages.h"

#include <cmath>
#include <limits>

namespace {

const double infinity = std::numeric_limits<double>::infinity();

// One key's state, in three forms, so that the common ones take 24 bytes:
// the table of keys keeps a state and its 8-byte key in one record, and a
// record of 32 bytes or fewer never straddles two cache lines (a 32-byte
// state made 40-byte records, which cost 2.3 times one cumsum_groups()
// call at 10^6 interleaved keys). Without a cap on its elements a group
// needs no count; without a width, no first time; only with both a width
// and a cap does a state take 32 bytes. A key not seen yet has group 0,
// from which every element opens the next group; its previous time, -Inf,
// is at or before every time but NA and NaN. Doubles count exactly to
// 2^53, past any vector R can hold.
enum Form { ANCHORED, COUNTED, BOTH };

template <int F>
struct State;
template <>
struct State<ANCHORED> {
  double previous, group, first;
};
template <>
struct State<COUNTED> {
  double previous, group, size;
};
template <>
struct State<BOTH> {
  double previous, group, first, size;
};

// A state without a first time reads -Inf, which no time is more than an
// infinite width after; one without a count reads 0, below an infinite cap.
inline double first_of(const State<ANCHORED>& s) { return s.first; }
inline double first_of(const State<COUNTED>&) { return -infinity; }
inline double first_of(const State<BOTH>& s) { return s.first; }
inline double size_of(const State<ANCHORED>&) { return 0.0; }
inline double size_of(const State<COUNTED>& s) { return s.size; }
inline double size_of(const State<BOTH>& s) { return s.size; }
inline void set(State<ANCHORED>& s, double first, double) { s.first = first; }
inline void set(State<COUNTED>& s, double, double size) { s.size = size; }
inline void set(State<BOTH>& s, double first, double size) {
  s.first = first;
  s.size = size;
}

template <int F>
void start(State<F>& s) {
  s.previous = -infinity;
  s.group = 0.0;
  set(s, -infinity, 0.0);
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
template <bool Branchless, typename S>
inline void step(S& s, double t, const WindowRule& rule, double* out) {
  const double first = first_of(s);
  const double size = size_of(s);
  const bool joins = (s.group != 0.0) & !(t - first > rule.width) &
                     !(t - s.previous > rule.gap) & (size < rule.max_size);
  if (Branchless) {
    const double firsts[2] = {t, first};
    const double sizes[2] = {1.0, size + 1.0};
    set(s, firsts[joins], sizes[joins]);
    s.group += static_cast<double>(!joins);
  } else if (joins) {
    set(s, first, size + 1.0);
  } else {
    s.group += 1.0;
    set(s, t, 1.0);
  }
  s.previous = t;
  *out = s.group;
}

// The rule over rows from..to-1, all of one key, whose state is s: the
// state stays in registers over the rows.
template <typename T, int F>
struct Run {
  const T* time;
  WindowRule rule;
  double* out;
  Disorder* disorder;
  R_xlen_t n;

  // Notes element i when it is out of order. Also true for NA and NaN.
  void check(const State<F>& k, R_xlen_t i) const {
    const double t = time_at(time, i);
    if (__builtin_expect(!(t >= k.previous), 0) && i < disorder->at) {
      disorder->at = i;
      disorder->previous = std::isnan(t) ? NA_REAL : k.previous;
    }
  }

  void operator()(State<F>& s, R_xlen_t from, R_xlen_t to) const {
    // The table of keys starts its pass again from row 0, with fresh
    // states, when it must number translated strings first: what the
    // first pass noted goes with it.
    if (from == 0) disorder->at = n;
    State<F> k = s;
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
  if (rule.max_size == infinity) {
    walk_keys<State<ANCHORED>>(keys, n, huge_pages, start<ANCHORED>,
                               Run<T, ANCHORED>{time, rule, out, &disorder, n});
  } else if (rule.width == infinity) {
    walk_keys<State<COUNTED>>(keys, n, huge_pages, start<COUNTED>,
                              Run<T, COUNTED>{time, rule, out, &disorder, n});
  } else {
    walk_keys<State<BOTH>>(keys, n, huge_pages, start<BOTH>,
                           Run<T, BOTH>{time, rule, out, &disorder, n});
  }
  return disorder;
}

// ---- a stream's chunk (carry.h) ---------------------------------------------

// The state's per-key vectors (?varkum_state): the first time of each
// key's group (NA when width is Inf, which no first time is compared
// with: t - NA > Inf is false, as t - first > Inf is), its last time, the
// group's elements (NA when max_size is Inf, whose form counts none) and
// the group number.
const int window_types[] = {REALSXP, REALSXP, REALSXP, REALSXP};
const char* const window_broken =
    "'state' is not a state that window_groups() made: its parts do not fit together "
    "(see ?varkum_state).";

inline bool keeps_first(const State<ANCHORED>&) { return true; }
inline bool keeps_first(const State<COUNTED>&) { return false; }
inline bool keeps_first(const State<BOTH>&) { return true; }
inline bool keeps_size(const State<ANCHORED>&) { return false; }
inline bool keeps_size(const State<COUNTED>&) { return true; }
inline bool keeps_size(const State<BOTH>&) { return true; }

struct WindowFrame {
  Fields given;
  Saved saved;
  bool widths;

  const double* field(int j) const { return static_cast<const double*>(given.data[j]); }
  template <int F>
  void load(State<F>& s, R_xlen_t k) const {
    s.previous = field(1)[k];
    s.group = field(3)[k];
    set(s, field(0)[k], field(2)[k]);
  }
  void allocate(R_xlen_t keys) { allocate_saved(&saved, window_types, 4, keys); }
  template <int F>
  void save(const State<F>& s, R_xlen_t k) const {
    double* const* out = reinterpret_cast<double* const*>(saved.data);
    out[0][k] = widths && keeps_first(s) ? first_of(s) : NA_REAL;
    out[1][k] = s.previous;
    out[2][k] = keeps_size(s) ? size_of(s) : NA_REAL;
    out[3][k] = s.group;
  }
};

// What load() relies on, of every key of the state given: a whole group
// number from 1, a last time that is a time, and a first time at or before
// it and a whole count from 1 where the rule keeps them, NA where not.
void check_window_fields(const Fields& f, const WindowRule& rule) {
  const double* first = static_cast<const double*>(f.data[0]);
  const double* last = static_cast<const double*>(f.data[1]);
  const double* count = static_cast<const double*>(f.data[2]);
  const double* group = static_cast<const double*>(f.data[3]);
  const bool firsts = rule.width != infinity;
  const bool counts = rule.max_size != infinity;
  for (R_xlen_t k = 0; k < f.known; ++k) {
    const bool ok =
        is_group_number(group[k]) && !std::isnan(last[k]) &&
        (firsts ? first[k] <= last[k] : R_IsNA(first[k])) &&
        (counts ? count[k] >= 1.0 && count[k] == std::floor(count[k]) : R_IsNA(count[k]));
    if (!ok) refuse("%s", window_broken);
  }
}

template <typename T, int F>
struct CarriedRun {
  Run<T, F> run;
  void start(State<F>& s) const { ::start<F>(s); }
  void operator()(State<F>& s, R_xlen_t from, R_xlen_t to) const { run(s, from, to); }
};

template <typename T, int F>
R_xlen_t carry_form(const T* time, SEXP known_keys, SEXP keys, R_xlen_t n,
                    const WindowRule& rule, bool huge_pages, WindowFrame& frame, double* out,
                    Disorder* disorder, std::uint64_t* marks) {
  CarriedRun<T, F> r = {Run<T, F>{time, rule, out, disorder, n}};
  return carry_pass<State<F>>(known_keys, keys, frame.given.known, n, huge_pages, frame, r,
                              marks);
}

template <typename T>
R_xlen_t carry_windows(const T* time, SEXP known_keys, SEXP keys, R_xlen_t n,
                       const WindowRule& rule, bool huge_pages, WindowFrame& frame, double* out,
                       Disorder* disorder, std::uint64_t* marks) {
  if (rule.max_size == infinity) {
    return carry_form<T, ANCHORED>(time, known_keys, keys, n, rule, huge_pages, frame, out,
                                   disorder, marks);
  }
  if (rule.width == infinity) {
    return carry_form<T, COUNTED>(time, known_keys, keys, n, rule, huge_pages, frame, out,
                                  disorder, marks);
  }
  return carry_form<T, BOTH>(time, known_keys, keys, n, rule, huge_pages, frame, out, disorder,
                             marks);
}

}  // namespace

SEXP window_carry(SEXP time, SEXP known_keys, SEXP keys, SEXP states, const WindowRule& rule) {
  WindowFrame frame;
  frame.given = fields_argument(states, window_types, 4, window_broken);
  frame.widths = rule.width != infinity;
  const R_xlen_t known = frame.given.known;
  const R_xlen_t n = Rf_xlength(time);
  if (keys == R_NilValue && known > 1) refuse("%s", window_broken);
  check_window_fields(frame.given, rule);
  const bool huge_pages = huge_pages_requested();
  SEXP times = Rf_protect(numeric_argument(time, "time", true));
  const void* t = data_of(times);
  check_key_pair(known_keys, keys, known, n);
  SEXP value = Rf_protect(Rf_allocVector(VECSXP, 4));
  frame.saved.list = Rf_allocVector(VECSXP, 4);
  SET_VECTOR_ELT(value, 1, frame.saved.list);
  SEXP marks = Rf_allocVector(RAWSXP, (n + 63) / 64 * 8);
  SET_VECTOR_ELT(value, 2, marks);
  SEXP result = new_result(n, huge_pages);
  SET_VECTOR_ELT(value, 0, result);
  std::uint64_t* m = reinterpret_cast<std::uint64_t*>(RAW(marks));
  Disorder disorder = {n, 0.0};
  const R_xlen_t count =
      TYPEOF(times) == REALSXP
          ? carry_windows(static_cast<const double*>(t), known_keys, keys, n, rule, huge_pages,
                          frame, REAL(result), &disorder, m)
          : carry_windows(static_cast<const int*>(t), known_keys, keys, n, rule, huge_pages,
                          frame, REAL(result), &disorder, m);
  SET_VECTOR_ELT(value, 2, next_keys(known_keys, keys, known, n, m, count));
  if (disorder.at != n) {
    // Positions are 1-based, as R counts them.
    SEXP refusal = Rf_allocVector(REALSXP, 2);
    SET_VECTOR_ELT(value, 3, refusal);
    REAL(refusal)[0] = static_cast<double>(disorder.at) + 1.0;
    REAL(refusal)[1] = disorder.previous;
  }
  Rf_unprotect(2);
  return value;
}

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
