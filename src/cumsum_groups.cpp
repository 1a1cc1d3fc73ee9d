// Grouping by cumulative weight within each key: one pass over the weights,
// with a running total, a count and a group number for each key.
//
// Everything that can raise an R error (allocation, ALTREP data, growing a
// hash table) works on plain SEXP held on R's protect stack, and the pass
// reads and writes plain pointers into R's memory: an R error then unwinds
// through nothing that keeps an R object preserved, and R's own unwinding
// resets the protect stack. Refusals are C++ exceptions, which the
// BEGIN_RCPP / END_RCPP translation turns into R errors once nothing of this
// call is alive any more.

#include "cumsum_groups.h"
#include "arguments.h"
#include "pages.h"
#include "keys.h"

#include <R_ext/Altrep.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// The same refusal as in the grouping unit: NaN totals must stay NaN and
// compare false, and every addition must round to double.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "Varkum must not be compiled with -ffast-math or -ffinite-math-only: grouping NaN weights relies on IEEE comparisons"
#endif

namespace {

enum Oversized { ALONE = 0, REST = 1, REFUSE = 2 };

struct Rule {
  double limit;
  double max_size;
  double max_groups;
  int oversized;
  // Whether the user asked for huge pages (see pages.h).
  bool huge_pages;
};

// One key's state. `size` counts the elements of the current group, and
// doubles count exactly to 2^53, past any vector R can hold. Two markers
// keep the common step free of tests: a key whose remaining elements all go
// to `group` (it has reached max_groups, or an oversized element sent the
// rest there) has total and size -Inf, so that every weight but +Inf and
// NaN joins it; a group closed behind an oversized element has size +Inf,
// which is never below max_size.
struct State {
  double total;
  double group;
  double size;
};

const double infinity = std::numeric_limits<double>::infinity();

// A refusal, as R's own stop(call. = FALSE) words it: the message names the
// argument, so the call adds nothing. Every caller passes at least one
// value, with a literal format.
template <typename... Values>
[[noreturn]] void refuse(const char* format, Values... values) {
  char text[512];
  std::snprintf(text, sizeof text, format, values...);
  throw Rcpp::exception(text, false);
}

void lock(State& s) {
  s.total = -infinity;
  s.size = -infinity;
}

void start(State& s, const Rule& rule) {
  s.total = 0.0;
  s.group = 1.0;
  s.size = 0.0;
  if (rule.max_groups <= 1.0) lock(s);
}

// a when c, else b, bit for bit and without a branch: the branch would be
// mispredicted at every group's end, and with many keys each misprediction
// waits for the state's cache miss.
inline double select(bool c, double a, double b) {
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  const std::uint64_t mask = -static_cast<std::uint64_t>(c);
  const std::uint64_t z = (x & mask) | (y & ~mask);
  double r;
  std::memcpy(&r, &z, sizeof r);
  return r;
}

// With 15 significant digits, as R prints at most, or up to 17 when fewer
// would not tell the value apart: a weight of 0.1 + 0.2 above a limit of
// 0.3 must not read as 0.3.
std::string format_weight(double x) {
  if (R_IsNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char text[32];
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, NULL) == x) break;
  }
  return text;
}

[[noreturn]] void refuse_oversized(R_xlen_t i, double x, double limit) {
  // Positions are 1-based, as R counts them; a double prints every
  // position a long vector can have.
  const double position = static_cast<double>(i) + 1.0;
  if (std::isnan(x)) {
    refuse("Element %.0f of 'weights' is %s, which fits no group, and oversized = \"error\".",
           position, format_weight(x).c_str());
  }
  refuse("Element %.0f of 'weights' (%s) is above 'limit' (%s) on its own, and oversized = \"error\".",
         position, format_weight(x).c_str(), format_weight(limit).c_str());
}

// Before the cut, what the common step leaves: a key whose rest is
// decided, an element that reaches group max_groups, and one that fits no
// group, even an empty one. States pass by value, here and in the steps,
// so that the compiler keeps them in registers from one element to the
// next rather than in memory.
State open_group(State s, double x, const Rule& rule, R_xlen_t i) {
  if (s.size < 0.0) return s;
  if (s.size != 0.0) {
    s.group += 1.0;
    s.size = 0.0;
    s.total = 0.0;
  }
  if (s.group >= rule.max_groups) {
    lock(s);
    return s;
  }
  if (x <= rule.limit) {
    s.total = 0.0 + x;
    s.size = 1.0;
    return s;
  }
  switch (rule.oversized) {
  case ALONE:
    s.size = infinity;
    return s;
  case REST:
    if (rule.max_groups < infinity) s.group = rule.max_groups;
    lock(s);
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
// mispredicted branch would wait for that load: there the selects win.
template <bool Branchless>
inline State join_before(State s, double x, const Rule& rule, R_xlen_t i, double* out) {
  const double total = s.total + x;
  if (Branchless) {
    const bool joins = (s.size < rule.max_size) & (total <= rule.limit);
    const bool opens = (s.size > 0.0) & (x <= rule.limit) & (s.group + 1.0 < rule.max_groups);
    if (__builtin_expect(joins | opens, 1)) {
      // 0 + x, as a sum from an empty group is: -0 becomes 0.
      s.total = select(joins, total, 0.0 + x);
      s.size = select(joins, s.size + 1.0, 1.0);
      s.group += select(joins, 0.0, 1.0);
    } else {
      s = open_group(s, x, rule, i);
    }
  } else if (s.size < rule.max_size && total <= rule.limit) {
    s.total = total;
    s.size += 1.0;
  } else {
    s = open_group(s, x, rule, i);
  }
  *out = s.group;
  return s;
}

// After the cut: every element joins, and the group closes behind one that
// takes it past the limit (or to NaN) or fills it. A decided key never
// closes; its total may turn NaN, which nothing reads.
template <bool Branchless>
inline State join_after(State s, double x, const Rule& rule, double* out) {
  const double total = s.total + x;
  const double size = s.size + 1.0;
  const bool closes = ((!(total <= rule.limit)) | (size >= rule.max_size)) & (s.size >= 0.0);
  *out = s.group;
  if (Branchless) {
    const bool locks = closes & (s.group + 1.0 >= rule.max_groups);
    const double reset = select(locks, -infinity, 0.0);
    s.group += select(closes, 1.0, 0.0);
    s.total = select(closes, reset, total);
    s.size = select(closes, reset, size);
  } else if (closes) {
    s.group += 1.0;
    s.total = 0.0;
    s.size = 0.0;
    if (s.group >= rule.max_groups) lock(s);
  } else {
    s.total = total;
    s.size = size;
  }
  return s;
}

template <bool After, bool Branchless>
inline State step(State s, double x, const Rule& rule, R_xlen_t i, double* out) {
  return After ? join_after<Branchless>(s, x, rule, out)
               : join_before<Branchless>(s, x, rule, i, out);
}

inline double weight(double x) { return x; }
inline double weight(int x) { return integer_as_double(x); }

// The rule's per-key pass (keys.h, form b): each stretch of one key's rows
// keeps its state in registers, and the first step of a stretch, whose
// state came from memory, is the branchless one.
template <bool After, typename W>
void group_rows(const W* w, SEXP columns, R_xlen_t n, const Rule& rule, double* out) {
  auto begin = [&rule](State& s) { start(s, rule); };
  auto run = [w, &rule, out](State& slot, R_xlen_t from, R_xlen_t to) {
    State s = step<After, true>(slot, weight(w[from]), rule, from, out + from);
    for (R_xlen_t i = from + 1; i < to; ++i) {
      s = step<After, false>(s, weight(w[i]), rule, i, out + i);
    }
    slot = s;
  };
  walk_keys<State>(columns, n, rule.huge_pages, begin, run);
}

template <typename W>
void group_rows(const W* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after,
                double* out) {
  if (after) {
    group_rows<true>(w, columns, n, rule, out);
  } else {
    group_rows<false>(w, columns, n, rule, out);
  }
}

// ---- arguments --------------------------------------------------------------

std::string describe(SEXP x) {
  if ((TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && Rf_xlength(x) == 1 && !OBJECT(x)) {
    return format_weight(TYPEOF(x) == REALSXP ? REAL_ELT(x, 0) : weight(INTEGER_ELT(x, 0)));
  }
  // An object is named by its first class, as R's class() gives it.
  SEXP klass = OBJECT(x) ? Rf_getAttrib(x, R_ClassSymbol) : R_NilValue;
  const bool named = TYPEOF(klass) == STRSXP && Rf_xlength(klass) > 0;
  const char* type = named ? CHAR(STRING_ELT(klass, 0)) : Rf_type2char(TYPEOF(x));
  const char* article = std::strchr("aeiou", type[0]) ? "an" : "a";
  char text[160];
  std::snprintf(text, sizeof text, "%s %.64s%s of length %.0f", article, type,
                named ? " object" : " vector", static_cast<double>(Rf_xlength(x)));
  return text;
}

// One plain number (double or integer, no class), or NaN for anything else.
bool one_number(SEXP x, double* value) {
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || OBJECT(x) || Rf_xlength(x) != 1) {
    return false;
  }
  *value = TYPEOF(x) == REALSXP ? REAL_ELT(x, 0) : weight(INTEGER_ELT(x, 0));
  return true;
}

double checked_limit(SEXP x) {
  double limit;
  if (!one_number(x, &limit)) {
    refuse("'limit' must be one number, not %s.", describe(x).c_str());
  }
  if (std::isnan(limit) || limit < 0) {
    refuse("'limit' must be a number of at least 0, not %s.", format_weight(limit).c_str());
  }
  return limit;
}

double checked_count(SEXP x, const char* name) {
  double count;
  if (!one_number(x, &count) || !(count >= 1) || (count < infinity && count != std::floor(count))) {
    refuse("'%s' must be a whole number of at least 1, or Inf, not %s.", name,
           describe(x).c_str());
  }
  return count;
}

// The index of the value `x` names: one of `values`, or the whole vector of
// them as the function's default gives it, which means the first.
int checked_choice(SEXP x, const char* name, const char* const* values, int count,
                   const char* listed) {
  if (TYPEOF(x) == STRSXP && !OBJECT(x)) {
    const R_xlen_t n = Rf_xlength(x);
    if (n == 1 && STRING_ELT(x, 0) != NA_STRING) {
      const char* given = CHAR(STRING_ELT(x, 0));
      for (int i = 0; i < count; ++i) {
        if (std::strcmp(given, values[i]) == 0) return i;
      }
    }
    if (n == count) {
      bool all = true;
      for (int i = 0; i < count && all; ++i) {
        all = STRING_ELT(x, i) != NA_STRING && std::strcmp(CHAR(STRING_ELT(x, i)), values[i]) == 0;
      }
      if (all) return 0;
    }
  }
  refuse("'%s' must be %s.", name, listed);
}

const char* const cut_values[] = {"before", "after"};
const char* const oversized_values[] = {"alone", "rest", "error"};

}  // namespace

// `keys` is NULL (one key) or the columns of keys (keys.h).
extern "C" SEXP _Varkum_cumsum_groups(SEXP weights, SEXP limit, SEXP keys, SEXP max_size,
                                      SEXP max_groups, SEXP cut, SEXP oversized) {
  BEGIN_RCPP
  if (TYPEOF(weights) != REALSXP && TYPEOF(weights) != INTSXP && TYPEOF(weights) != LGLSXP) {
    refuse("'weights' must be a numeric or logical vector, not %s.", describe(weights).c_str());
  }
  Rule rule;
  rule.limit = checked_limit(limit);
  rule.max_size = checked_count(max_size, "max_size");
  rule.max_groups = checked_count(max_groups, "max_groups");
  const bool after =
      checked_choice(cut, "cut", cut_values, 2, "\"before\" or \"after\"") == 1;
  rule.oversized = checked_choice(oversized, "oversized", oversized_values, 3,
                                  "\"alone\", \"rest\" or \"error\"");
  rule.huge_pages = huge_pages_requested();

  const R_xlen_t n = Rf_xlength(weights);
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
  double* out = REAL(result);
  prepare_result(out, static_cast<std::size_t>(n) * sizeof(double), rule.huge_pages);
  SEXP w = Rf_protect(readable_numeric(weights));
  const void* data = DATAPTR_RO(w);
  if (TYPEOF(w) == REALSXP) {
    group_rows(static_cast<const double*>(data), keys, n, rule, after, out);
  } else {
    group_rows(static_cast<const int*>(data), keys, n, rule, after, out);
  }
  Rf_unprotect(2);
  return result;
  END_RCPP
}
