#ifndef VARKUM_STEPS_H
#define VARKUM_STEPS_H

// The steps of cumsum_groups(): grouping by cumulative weight within each
// key, in one pass over the weights, with a running total, a count and a
// group number for each key. The steps are here, inline, for the walks over
// the keys (keys.h) to compile into their loops; they read and write plain
// pointers and raise nothing but the refusal of an oversized element and an
// interrupt (see boundary.h).

#include "boundary.h"
#include "keys.h"

#include <cstdint>
#include <cstring>
#include <limits>

enum Oversized { ALONE = 0, REST = 1, REFUSE = 2 };

struct Rule {
  double limit;
  double max_size;
  double max_groups;
  int oversized;
  // Whether each element gets its group's running total, not its group.
  bool totals;
  // Whether the user asked for huge pages (see pages.h).
  bool huge_pages;
};

// One key's state. `size` counts the elements of the current group, and
// doubles count exactly to 2^53, past any vector R can hold. Two markers
// keep the common step free of tests: a key whose remaining elements all go
// to `group` (it has reached max_groups, or an oversized element sent the
// rest there) has size -Inf and, when only groups are asked for, total
// -Inf, so that every weight but +Inf and NaN joins it; a group closed
// behind an oversized element has size +Inf, which is never below max_size.
//
// When the running totals are asked for (the template parameter Totals of
// the steps), a decided key keeps its true total, since each of its
// elements reports it, and the steps let it join whatever its total.
struct State {
  double total;
  double group;
  double size;
};

const double infinity = std::numeric_limits<double>::infinity();

template <bool Totals>
inline void lock(State& s) {
  if (!Totals) s.total = -infinity;
  s.size = -infinity;
}

inline void start(State& s, const Rule& rule) {
  s.total = 0.0;
  s.group = 1.0;
  s.size = 0.0;
  if (rule.max_groups <= 1.0) {
    if (rule.totals) {
      lock<true>(s);
    } else {
      lock<false>(s);
    }
  }
}

// a when c, else b, bit for bit and without a branch: the branch would be
// mispredicted at every group's end, and with many keys each misprediction
// waits for the state's cache miss.
inline double pick(bool c, double a, double b) {
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  const std::uint64_t mask = -static_cast<std::uint64_t>(c);
  const std::uint64_t z = (x & mask) | (y & ~mask);
  double r;
  std::memcpy(&r, &z, sizeof r);
  return r;
}

// Refuses element i (x) under oversized = "error".
[[noreturn]] void refuse_oversized(R_xlen_t i, double x, double limit);

// Before the cut, what the common step leaves: a key whose rest is
// decided, an element that reaches group max_groups, and one that fits no
// group, even an empty one. States pass by value, here and in the steps,
// so that the compiler keeps them in registers from one element to the
// next rather than in memory.
//
// The element opens a group whatever follows, so its total is 0 + x: that
// of an oversized element too, which nothing compares again, and the first
// of a decided key's last group, which keeps adding to it.
template <bool Totals>
inline State open_group(State s, double x, const Rule& rule, R_xlen_t i) {
  if (s.size < 0.0) return s;
  if (s.size != 0.0) {
    s.group += 1.0;
    s.size = 0.0;
  }
  s.total = 0.0 + x;
  if (s.group >= rule.max_groups) {
    lock<Totals>(s);
    return s;
  }
  if (x <= rule.limit) {
    s.size = 1.0;
    return s;
  }
  switch (rule.oversized) {
  case ALONE:
    s.size = infinity;
    return s;
  case REST:
    if (rule.max_groups < infinity) s.group = rule.max_groups;
    lock<Totals>(s);
    return s;
  default:
    refuse_oversized(i, x, rule.limit);
  }
}

// Before the cut: the element joins while the total with it stays at or
// below the limit (a NaN total compares false), or else opens the next
// group, which it fits on its own.
//
// Two forms of the same step. Within a run of one key's elements the
// state's total is a chain from one element to the next, and a branch,
// mispredicted once per group, costs less than the longer chain through the
// selects. Across keys in random order each state comes from memory, and a
// mispredicted branch would wait for that load: there the picks win.
//
// With Totals, the step writes the total in place of the group; a decided
// key (size -Inf) joins whatever its total, the one test more.
template <bool Branchless, bool Totals>
inline State join_before(State s, double x, const Rule& rule, R_xlen_t i, double* out) {
  const double total = s.total + x;
  if (Branchless) {
    const bool fits = Totals ? (total <= rule.limit) | (s.size < 0.0) : total <= rule.limit;
    const bool joins = (s.size < rule.max_size) & fits;
    const bool opens = (s.size > 0.0) & (x <= rule.limit) & (s.group + 1.0 < rule.max_groups);
    if (__builtin_expect(joins | opens, 1)) {
      // 0 + x, as a sum from an empty group is: -0 becomes 0.
      s.total = pick(joins, total, 0.0 + x);
      s.size = pick(joins, s.size + 1.0, 1.0);
      s.group += pick(joins, 0.0, 1.0);
    } else {
      s = open_group<Totals>(s, x, rule, i);
    }
  } else if (s.size < rule.max_size && (total <= rule.limit || (Totals && s.size < 0.0))) {
    s.total = total;
    s.size += 1.0;
  } else {
    s = open_group<Totals>(s, x, rule, i);
  }
  *out = Totals ? s.total : s.group;
  return s;
}

// After the cut: every element joins, and the group closes behind one that
// takes it past the limit (or to NaN) or fills it. A decided key never
// closes; its total may turn NaN, which nothing reads.
//
// With Totals, the total written is the one with the element, which may
// close the group.
template <bool Branchless, bool Totals>
inline State join_after(State s, double x, const Rule& rule, double* out) {
  const double total = s.total + x;
  const double size = s.size + 1.0;
  const bool closes = ((!(total <= rule.limit)) | (size >= rule.max_size)) & (s.size >= 0.0);
  *out = Totals ? total : s.group;
  if (Branchless) {
    const bool locks = closes & (s.group + 1.0 >= rule.max_groups);
    const double reset = pick(locks, -infinity, 0.0);
    s.group += pick(closes, 1.0, 0.0);
    s.total = pick(closes, Totals ? 0.0 : reset, total);
    s.size = pick(closes, reset, size);
  } else if (closes) {
    s.group += 1.0;
    s.total = 0.0;
    s.size = 0.0;
    if (s.group >= rule.max_groups) lock<Totals>(s);
  } else {
    s.total = total;
    s.size = size;
  }
  return s;
}

template <bool After, bool Branchless, bool Totals>
inline State step(State s, double x, const Rule& rule, R_xlen_t i, double* out) {
  return After ? join_after<Branchless, Totals>(s, x, rule, out)
               : join_before<Branchless, Totals>(s, x, rule, i, out);
}

inline double weight(double x) { return x; }
inline double weight(int x) { return integer_as_double(x); }

// The rule over rows from..to-1, all of one key, whose state is `slot`: the
// state stays in registers over the rows, and the first step, whose state
// came from memory, is the branchless one.
//
// Forced inline: the walks that compile the rule in (cumsum_groups()'s)
// would otherwise call it at every stretch, a row when keys are shuffled.
template <bool After, bool Totals, typename W>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void run_stretch(State& slot, const W* w, const Rule& rule, R_xlen_t from, R_xlen_t to,
                        double* out) {
  State s = step<After, true, Totals>(slot, weight(w[from]), rule, from, out + from);
  for (R_xlen_t i = from + 1; i < to; ++i) {
    s = step<After, false, Totals>(s, weight(w[i]), rule, i, out + i);
  }
  slot = s;
}

// The same over rows from `from` while same(row) holds, before stop (at
// least row from, of the key of `slot`): the walks' run_while() (keys.h),
// which ends the run where this loop finds another key. Returns the row
// after the last.
template <bool After, bool Totals, typename W, typename Same>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline R_xlen_t run_while(State& slot, const W* w, const Rule& rule, R_xlen_t from,
                          R_xlen_t stop, const Same& same, double* out) {
  State s = step<After, true, Totals>(slot, weight(w[from]), rule, from, out + from);
  R_xlen_t i = from + 1;
  for (; i < stop && same(i); ++i) {
    s = step<After, false, Totals>(s, weight(w[i]), rule, i, out + i);
  }
  slot = s;
  return i;
}

// The rule's per-key pass (keys.h, form b, with the rule compiled into the
// walks), and a stream's chunk's (carry.cpp), one stretch of a key's rows at
// a time (run_stretch() above). Its four forms and two types of weights are one walk, the form chosen at
// each stretch by branches that go the same way at every stretch of a call:
// one form alone compiled into the walks is 23 kB of code (and its debug
// information some ten times that), so eight walks would take the library
// past R CMD check's size.
struct Pass {
  const double* doubles;
  const int* integers;
  int form;
};

template <typename W>
VARKUM_ROW_STEP void run_form(int form, State& slot, const W* w, const Rule& rule,
                              R_xlen_t from, R_xlen_t to, double* out) {
  switch (form) {
  case 0:
    run_stretch<false, false>(slot, w, rule, from, to, out);
    break;
  case 1:
    run_stretch<false, true>(slot, w, rule, from, to, out);
    break;
  case 2:
    run_stretch<true, false>(slot, w, rule, from, to, out);
    break;
  default:
    run_stretch<true, true>(slot, w, rule, from, to, out);
    break;
  }
}

template <typename W, typename Same>
VARKUM_ROW_STEP R_xlen_t run_form_while(int form, State& slot, const W* w, const Rule& rule,
                                        R_xlen_t from, R_xlen_t stop, const Same& same,
                                        double* out) {
  switch (form) {
  case 0:
    return run_while<false, false>(slot, w, rule, from, stop, same, out);
  case 1:
    return run_while<false, true>(slot, w, rule, from, stop, same, out);
  case 2:
    return run_while<true, false>(slot, w, rule, from, stop, same, out);
  default:
    return run_while<true, true>(slot, w, rule, from, stop, same, out);
  }
}

// The form of a pass, as run_form() takes it.
inline int form_of(bool after, const Rule& rule) { return (after ? 2 : 0) + (rule.totals ? 1 : 0); }

// Forced inline, as the walks' own steps are: left to itself, the compiler
// called it at every stretch. run_while() is the same rule over a run whose
// end its own loop finds (keys.h).
struct RunForm {
  Pass p;
  const Rule* rule;
  double* out;
  VARKUM_ROW_STEP void operator()(State& slot, R_xlen_t from, R_xlen_t to) const {
    if (p.integers != NULL) {
      run_form(p.form, slot, p.integers, *rule, from, to, out);
    } else {
      run_form(p.form, slot, p.doubles, *rule, from, to, out);
    }
  }
  template <typename Same>
  VARKUM_ROW_STEP R_xlen_t run_while(State& slot, R_xlen_t from, R_xlen_t stop,
                                     const Same& same) const {
    if (p.integers != NULL) {
      return run_form_while(p.form, slot, p.integers, *rule, from, stop, same, out);
    }
    return run_form_while(p.form, slot, p.doubles, *rule, from, stop, same, out);
  }
};

// One pass of the rule over the n weights (doubles, or integers and
// logicals), writing each one's group number to out (or with rule.totals its
// group's running total), within each key of
// `columns` (NULL for one key, or the columns of keys.h, checked).
void group_in_keys(const double* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after,
                   double* out);
void group_in_keys(const int* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after,
                   double* out);

// The same pass, returning the table of its groups as group_table() makes
// it of them (group_table.cpp): a list of the columns group, first, last,
// size and total, and with keys key_first and key_rows, all doubles; not
// protected.
// `rule.totals` must be true, so that a key in its last group keeps its
// true total.
SEXP table_in_keys(const double* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after);
SEXP table_in_keys(const int* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after);

#endif
