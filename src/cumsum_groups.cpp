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

// A refusal, as R's own stop(call. = FALSE) words it: the message names the
// argument, so the call adds nothing. Every caller passes at least one
// value, with a literal format.
template <typename... Values>
[[noreturn]] void refuse(const char* format, Values... values) {
  char text[512];
  std::snprintf(text, sizeof text, format, values...);
  throw Rcpp::exception(text, false);
}

template <bool Totals>
void lock(State& s) {
  if (!Totals) s.total = -infinity;
  s.size = -infinity;
}

void start(State& s, const Rule& rule) {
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
//
// The element opens a group whatever follows, so its total is 0 + x: that
// of an oversized element too, which nothing compares again, and the first
// of a decided key's last group, which keeps adding to it.
template <bool Totals>
State open_group(State s, double x, const Rule& rule, R_xlen_t i) {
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
// mispredicted branch would wait for that load: there the selects win.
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
      s.total = select(joins, total, 0.0 + x);
      s.size = select(joins, s.size + 1.0, 1.0);
      s.group += select(joins, 0.0, 1.0);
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
// closes; its total may turn NaN, which only Totals reads. The total
// written with Totals is the one with the element, which closes the group.
template <bool Branchless, bool Totals>
inline State join_after(State s, double x, const Rule& rule, double* out) {
  const double total = s.total + x;
  const double size = s.size + 1.0;
  const bool closes = ((!(total <= rule.limit)) | (size >= rule.max_size)) & (s.size >= 0.0);
  *out = Totals ? total : s.group;
  if (Branchless) {
    const bool locks = closes & (s.group + 1.0 >= rule.max_groups);
    const double reset = select(locks, -infinity, 0.0);
    s.group += select(closes, 1.0, 0.0);
    s.total = select(closes, Totals ? 0.0 : reset, total);
    s.size = select(closes, reset, size);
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

// How many elements ahead the slot of a key is fetched into the cache: far
// enough to hide a miss to memory behind the steps in between.
const R_xlen_t fetch_ahead = 24;

inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 1);
#else
  (void) p;
#endif
}

// Runs of equal keys keep their state in registers; a state goes back to
// its slot only when the run ends. Keys in random order make runs of one,
// whose slots are fetched ahead (`ahead` names a slot without creating it).
template <bool After, bool Totals, typename W, typename K, typename Find, typename Ahead>
void walk_runs(const W* w, const K* keys, R_xlen_t n, const Rule& rule, double* out,
               Find find, Ahead ahead) {
  R_xlen_t i = 0;
  while (i < n) {
    if (i + fetch_ahead < n) prefetch(ahead(i + fetch_ahead));
    const K key = keys[i];
    State* slot = find(i);
    State s = step<After, true, Totals>(*slot, weight(w[i]), rule, i, out + i);
    for (++i; i < n && keys[i] == key; ++i) {
      s = step<After, false, Totals>(s, weight(w[i]), rule, i, out + i);
    }
    *slot = s;
  }
}

template <typename W, typename K, typename Find, typename Ahead>
void walk_runs(const W* w, const K* keys, R_xlen_t n, const Rule& rule, bool after,
               double* out, Find find, Ahead ahead) {
  if (after && rule.totals) {
    walk_runs<true, true>(w, keys, n, rule, out, find, ahead);
  } else if (after) {
    walk_runs<true, false>(w, keys, n, rule, out, find, ahead);
  } else if (rule.totals) {
    walk_runs<false, true>(w, keys, n, rule, out, find, ahead);
  } else {
    walk_runs<false, false>(w, keys, n, rule, out, find, ahead);
  }
}

// ---- the table of keys ----------------------------------------------------
//
// Integer keys whose range is at most about the number of elements index a
// table of states directly; other integer keys and strings go through an
// open-addressing hash table. Both live in R double vectors on the protect
// stack, so that an R error during the pass (a failed growth) frees them.

// 32 bytes, aligned to 32 in its buffer, so that no slot straddles two
// cache lines. The direct table leaves the key unused.
struct Slot {
  std::uint64_t key;
  State state;
};

const R_xlen_t slot_doubles = sizeof(Slot) / sizeof(double);

Slot* slots_of(SEXP buffer) {
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(REAL(buffer));
  return reinterpret_cast<Slot*>((data + 31) & ~std::uintptr_t(31));
}

// R aligns a vector's data to 16 bytes; one slot more leaves room to round
// the start up to 32. The table is prepared as a result is, before its
// slots are first written: a large one is read at random, one slot per
// element, and huge pages, when the user asks for them, spare a TLB miss at
// nearly every one.
SEXP allocate_slot_buffer(R_xlen_t count, bool huge_pages) {
  SEXP buffer = Rf_allocVector(REALSXP, (count + 1) * slot_doubles);
  prepare_result(slots_of(buffer), static_cast<std::size_t>(count) * sizeof(Slot), huge_pages);
  return buffer;
}

// No int and no pointer has all 64 bits set.
const std::uint64_t empty_key = ~std::uint64_t(0);

struct Hash {
  Slot* slots;
  std::uint64_t mask;
  int bits;
  R_xlen_t used;
  PROTECT_INDEX index;
  bool huge_pages;
};

SEXP allocate_slots(int bits, bool huge_pages) {
  const R_xlen_t count = R_xlen_t(1) << bits;
  SEXP buffer = allocate_slot_buffer(count, huge_pages);
  Slot* slots = slots_of(buffer);
  for (R_xlen_t i = 0; i < count; ++i) slots[i].key = empty_key;
  return buffer;
}

inline std::uint64_t home(const Hash& h, std::uint64_t key) {
  // Fibonacci hashing: the top bits of the product mix every bit of the
  // key, including the always-zero low bits of an aligned pointer.
  return (key * 0x9E3779B97F4A7C15ull) >> (64 - h.bits);
}

Slot* probe(const Hash& h, std::uint64_t key) {
  std::uint64_t i = home(h, key);
  while (h.slots[i].key != key && h.slots[i].key != empty_key) i = (i + 1) & h.mask;
  return &h.slots[i];
}

// The table doubles once it is half full. The new buffer replaces the old
// one on the protect stack only after the states are copied, with no
// allocation in between.
void grow(Hash& h) {
  const R_xlen_t old_count = R_xlen_t(1) << h.bits;
  Slot* old = h.slots;
  SEXP buffer = allocate_slots(h.bits + 1, h.huge_pages);
  h.slots = slots_of(buffer);
  h.bits += 1;
  h.mask = (std::uint64_t(1) << h.bits) - 1;
  for (R_xlen_t i = 0; i < old_count; ++i) {
    if (old[i].key != empty_key) *probe(h, old[i].key) = old[i];
  }
  R_Reprotect(buffer, h.index);
}

void start_hash(Hash& h, bool huge_pages) {
  h.huge_pages = huge_pages;
  h.bits = 10;
  h.mask = (std::uint64_t(1) << h.bits) - 1;
  h.used = 0;
  SEXP buffer = allocate_slots(h.bits, h.huge_pages);
  R_ProtectWithIndex(buffer, &h.index);
  h.slots = slots_of(buffer);
}

// Strings compare by their CHARSXP: R keeps one per content and encoding
// mark, so within ASCII and UTF-8 equal strings are one pointer. A string
// in another encoding (latin1, bytes, or native non-ASCII) can equal a
// string with another pointer, as match() translates them: the caller then
// numbers the keys in R.
struct Unhashable {};

bool hashable(SEXP s) {
  if (s == NA_STRING || Rf_getCharCE(s) == CE_UTF8) return true;
  for (const char* c = CHAR(s); *c; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) return false;
  }
  return true;
}

inline std::uint64_t hash_key(int k) { return static_cast<std::uint32_t>(k); }
inline std::uint64_t hash_key(SEXP k) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(k));
}
// Checked once per key after the pass, over the table, rather than as each
// key first appears: reading a string's header there would be a cache miss
// that nothing fetched ahead, at every new key.
inline void check_keys(const Hash&, const int*) {}
inline void check_keys(const Hash& h, const SEXP*) {
  const std::uint64_t count = h.mask + 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (h.slots[i].key == empty_key) continue;
    const SEXP key = reinterpret_cast<SEXP>(static_cast<std::uintptr_t>(h.slots[i].key));
    if (!hashable(key)) throw Unhashable();
  }
}

template <typename W, typename K>
void walk_hashed(const W* w, const K* keys, R_xlen_t n, const Rule& rule, bool after,
                 double* out) {
  Hash h;
  start_hash(h, rule.huge_pages);
  walk_runs(w, keys, n, rule, after, out, [&](R_xlen_t i) -> State* {
    const std::uint64_t key = hash_key(keys[i]);
    Slot* slot = probe(h, key);
    if (slot->key == empty_key) {
      if (2 * (h.used + 1) > R_xlen_t(h.mask + 1)) {
        grow(h);
        slot = probe(h, key);
      }
      slot->key = key;
      start(slot->state, rule);
      h.used += 1;
    }
    return &slot->state;
  }, [&](R_xlen_t i) -> const void* { return h.slots + home(h, hash_key(keys[i])); });
  check_keys(h, keys);
  Rf_unprotect(1);
}

// Above this many slots beyond the number of elements, integer keys are
// hashed: a direct table then costs more memory than the result.
const R_xlen_t direct_slack = 1024;

template <typename W>
void walk_integers(const W* w, const int* keys, R_xlen_t n, const Rule& rule, bool after,
                   double* out) {
  int lowest = std::numeric_limits<int>::max();
  int highest = std::numeric_limits<int>::min();
  for (R_xlen_t i = 0; i < n; ++i) {
    const int k = keys[i];
    if (k == NA_INTEGER) continue;
    if (k < lowest) lowest = k;
    if (k > highest) highest = k;
  }
  // NA_INTEGER is INT_MIN, below every key, so its slot goes after the
  // last key's. The range is taken in 64 bits: INT_MAX - (-INT_MAX)
  // overflows an int.
  const std::int64_t range =
      lowest > highest ? 0 : std::int64_t(highest) - std::int64_t(lowest) + 1;
  if (range > std::int64_t(n) + direct_slack) {
    walk_hashed(w, keys, n, rule, after, out);
    return;
  }
  const R_xlen_t slots = static_cast<R_xlen_t>(range) + 1;
  SEXP buffer = Rf_protect(allocate_slot_buffer(slots, rule.huge_pages));
  Slot* table = slots_of(buffer);
  for (R_xlen_t i = 0; i < slots; ++i) start(table[i].state, rule);
  Slot* na_slot = table + range;
  auto slot_of = [&](R_xlen_t i) -> Slot* {
    const int k = keys[i];
    return k == NA_INTEGER ? na_slot : table + (std::int64_t(k) - lowest);
  };
  walk_runs(w, keys, n, rule, after, out,
            [&](R_xlen_t i) -> State* { return &slot_of(i)->state; },
            [&](R_xlen_t i) -> const void* { return slot_of(i); });
  Rf_unprotect(1);
}

template <bool After, bool Totals, typename W>
void walk_one_key(const W* w, R_xlen_t n, const Rule& rule, double* out) {
  State s;
  start(s, rule);
  for (R_xlen_t i = 0; i < n; ++i) {
    s = step<After, false, Totals>(s, weight(w[i]), rule, i, out + i);
  }
}

template <typename W>
void walk_keys(const W* w, SEXP keys, const void* key_data, R_xlen_t n, const Rule& rule,
               bool after, double* out) {
  switch (TYPEOF(keys)) {
  case NILSXP:
    if (after && rule.totals) {
      walk_one_key<true, true>(w, n, rule, out);
    } else if (after) {
      walk_one_key<true, false>(w, n, rule, out);
    } else if (rule.totals) {
      walk_one_key<false, true>(w, n, rule, out);
    } else {
      walk_one_key<false, false>(w, n, rule, out);
    }
    break;
  case INTSXP:
  case LGLSXP:
    walk_integers(w, static_cast<const int*>(key_data), n, rule, after, out);
    break;
  default:
    walk_hashed(w, static_cast<const SEXP*>(key_data), n, rule, after, out);
    break;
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

// The elements of a vector, for the pass to read in place: see
// readable_numeric() for compact sequences, whose copy stays on the protect
// stack (counted in *held). Strings are only read through their CHARSXPs,
// which an ALTREP string vector makes once whatever the reader.
const void* readable(SEXP x, int* held) {
  if (TYPEOF(x) == STRSXP) return STRING_PTR_RO(x);
  SEXP y = Rf_protect(readable_numeric(x));
  *held += 1;
  return DATAPTR_RO(y);
}

const char* const cut_values[] = {"before", "after"};
const char* const oversized_values[] = {"alone", "rest", "error"};
const char* const value_values[] = {"group", "total"};

}  // namespace

// `keys` is NULL (one key), integer or logical codes, or strings. Returns
// NULL when the strings must be compared after translation: the caller then
// passes integer codes instead.
extern "C" SEXP _Varkum_cumsum_groups(SEXP weights, SEXP limit, SEXP keys, SEXP max_size,
                                      SEXP max_groups, SEXP cut, SEXP oversized,
                                      SEXP value) {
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
  rule.totals =
      checked_choice(value, "value", value_values, 2, "\"group\" or \"total\"") == 1;
  rule.huge_pages = huge_pages_requested();

  const R_xlen_t n = Rf_xlength(weights);
  switch (TYPEOF(keys)) {
  case NILSXP:
  case INTSXP:
  case LGLSXP:
  case STRSXP:
    break;
  default:
    refuse("The keys must be integer codes or strings, not %s.", describe(keys).c_str());
  }
  if (keys != R_NilValue && Rf_xlength(keys) != n) {
    refuse("The keys must be as long as 'weights' (%.0f), not %.0f.",
               static_cast<double>(n), static_cast<double>(Rf_xlength(keys)));
  }

  int held = 0;
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
  held += 1;
  double* out = REAL(result);
  prepare_result(out, static_cast<std::size_t>(n) * sizeof(double), rule.huge_pages);
  const void* w = readable(weights, &held);
  const void* k = keys == R_NilValue ? NULL : readable(keys, &held);
  try {
    if (TYPEOF(weights) == REALSXP) {
      walk_keys(static_cast<const double*>(w), keys, k, n, rule, after, out);
    } else {
      walk_keys(static_cast<const int*>(w), keys, k, n, rule, after, out);
    }
  } catch (Unhashable&) {
    // The pass left its own buffer on the protect stack.
    Rf_unprotect(held + 1);
    return R_NilValue;
  }
  Rf_unprotect(held);
  return result;
  END_RCPP
}
