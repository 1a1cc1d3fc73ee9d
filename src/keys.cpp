// The one table of keys: see keys.h.

#include "keys.h"
#include "boundary.h"
#include "pages.h"

#include <R_ext/Altrep.h>

#include <chrono>
#include <limits>

namespace keys {

namespace {

std::uint64_t splitmix(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// The clock's nanoseconds differ from call to call, and the addresses of a
// stack variable and of this function from process to process (address
// space layout randomization): an attacker who chooses the keys knows
// neither. Every call draws a seed of its own, so a table keeps no state
// between calls.
Seed new_seed() {
  int local = 0;
  std::uint64_t state =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  state ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)) << 16;
  state ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&new_seed));
  Seed s;
  s.a = splitmix(&state);
  // Odd, so that the first product is a bijection of the key.
  s.b = splitmix(&state) | 1;
  return s;
}

void prepare_table(void* data, std::size_t bytes, bool huge_pages) {
  prepare_result(data, bytes, huge_pages);
}



// R keeps one CHARSXP per content and encoding mark, so strings that are
// ASCII, UTF-8 or "bytes" are equal exactly when they are one pointer. A
// latin1 string, or a native one with bytes above 127, equals the UTF-8
// string of the same characters, which match() finds by translating it.
bool must_translate(SEXP s) {
  if (s == NA_STRING) return false;
  const cetype_t encoding = Rf_getCharCE(s);
  if (encoding == CE_UTF8 || encoding == CE_BYTES) return false;
  for (const char* c = CHAR(s); *c; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) return true;
  }
  return false;
}

void integer_range(const int* x, R_xlen_t n, int* lowest, R_xlen_t* range) {
  int low = std::numeric_limits<int>::max();
  int high = std::numeric_limits<int>::min();
  // A read of every key before the pass, which on a long vector takes as
  // long as a poll interval of the pass: it polls too. Eight lanes,
  // compared without a branch, which the compiler turns into vector
  // instructions: with one lane, a compare and branch a key, this read took
  // a third as long as a pass of cumsum_groups() over sorted keys.
  // NA_INTEGER is INT_MIN, spelled as the constant it is (R's is a
  // variable), and left out of the lowest; it is never above the highest.
  const int na = std::numeric_limits<int>::min();
  const int top = std::numeric_limits<int>::max();
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    int lows[8], highs[8];
    for (int d = 0; d < 8; ++d) {
      lows[d] = top;
      highs[d] = na;
    }
    R_xlen_t i = from;
    for (; to - i >= 8; i += 8) {
      for (int d = 0; d < 8; ++d) {
        const int k = x[i + d];
        const int m = k == na ? top : k;
        lows[d] = m < lows[d] ? m : lows[d];
        highs[d] = k > highs[d] ? k : highs[d];
      }
    }
    for (; i < to; ++i) {
      const int k = x[i];
      if (k != na && k < lows[0]) lows[0] = k;
      if (k > highs[0]) highs[0] = k;
    }
    for (int d = 0; d < 8; ++d) {
      if (lows[d] < low) low = lows[d];
      if (highs[d] > high) high = highs[d];
    }
  });
  if (low > high) {
    *lowest = 0;
    *range = 0;
    return;
  }
  *lowest = low;
  // In 64 bits: INT_MAX - (-INT_MAX) overflows an int.
  *range = static_cast<R_xlen_t>(static_cast<std::int64_t>(high) - low + 1);
}

namespace {

// The elements of a column, read in place (see with_own_data() for a copy
// of a compact sequence, which stays on the protect stack, counted in
// *held). Strings are read through their CHARSXPs, which an ALTREP string
// vector makes once whatever the reader.
const void* column_data(SEXP x, int* held) {
  if (TYPEOF(x) == STRSXP) return STRING_PTR_RO(x);
  SEXP y = with_own_data(x);
  if (y != x) {
    Rf_protect(y);
    *held += 1;
  }
  return DATAPTR_RO(y);
}

}  // namespace

void check_columns(SEXP columns, R_xlen_t n) {
  if (columns == R_NilValue) return;
  if (TYPEOF(columns) != VECSXP || XLENGTH(columns) == 0) {
    refuse("The keys must be a list of at least one column, not %s.", describe(columns).c_str());
  }
  for (R_xlen_t j = 0; j < XLENGTH(columns); ++j) {
    SEXP c = VECTOR_ELT(columns, j);
    switch (TYPEOF(c)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case STRSXP:
    case RAWSXP:
      break;
    default:
      refuse("Column %.0f of the keys must be a vector or factor, not %s.",
             static_cast<double>(j) + 1, describe(c).c_str());
    }
    if (XLENGTH(c) != n) {
      refuse("Column %.0f of the keys must be as long as 'weights' (%.0f), not %.0f.",
             static_cast<double>(j) + 1, static_cast<double>(n),
             static_cast<double>(XLENGTH(c)));
    }
  }
}

namespace {


// A column as the passes read it; complex columns are two: their real and
// imaginary parts.
int prepare_column(SEXP c, Column* parts, int* held) {
  const void* data = column_data(c, held);
  switch (TYPEOF(c)) {
  case LGLSXP:
  case INTSXP:
    parts[0].kind = INTEGERS;
    break;
  case RAWSXP:
    parts[0].kind = RAWS;
    break;
  case REALSXP:
    parts[0].kind = is_integer64(c) ? INTEGER64 : DOUBLES;
    break;
  case STRSXP:
    parts[0].kind = STRINGS;
    break;
  default:
    parts[0].kind = COMPLEX_RE;
    parts[1].kind = COMPLEX_IM;
    parts[1].data = data;
    parts[0].data = data;
    return 2;
  }
  parts[0].data = data;
  return 1;
}

}  // namespace

bool single_column(SEXP columns, Column* column, int* held) {
  if (XLENGTH(columns) != 1) return false;
  Column parts[2];
  if (prepare_column(VECTOR_ELT(columns, 0), parts, held) != 1) return false;
  *column = parts[0];
  return true;
}

bool integer_digits(SEXP columns, R_xlen_t n, Digits* out, int* held) {
  const R_xlen_t n_columns = XLENGTH(columns);
  if (n_columns < 2 || n_columns > max_digits) return false;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    const int type = TYPEOF(VECTOR_ELT(columns, j));
    if (type != INTSXP && type != LGLSXP) return false;
  }
  std::uint64_t slots = 1;
  for (R_xlen_t j = n_columns - 1; j >= 0; --j) {
    const int* x = static_cast<const int*>(column_data(VECTOR_ELT(columns, j), held));
    int lowest;
    R_xlen_t range;
    integer_range(x, n, &lowest, &range);
    out->x[j] = x;
    out->low[j] = lowest;
    out->range[j] = range;
    out->stride[j] = static_cast<R_xlen_t>(slots);
    // Each digit's values, then NA: range + 1 of them; the product stays
    // within a direct table's bound, checked before it could overflow.
    const std::uint64_t bound = static_cast<std::uint64_t>(n / 4 + 1024);
    const std::uint64_t values = static_cast<std::uint64_t>(range) + 1;
    if (values > bound / slots) return false;
    slots *= values;
  }
  out->digits = static_cast<int>(n_columns);
  out->slots = static_cast<R_xlen_t>(slots);
  return true;
}

namespace {

// ---- numbering rows by first appearance -----------------------------------------

// The records of a direct numbering: each key's first row, in the order
// of the codes (their keys unused).
typedef Table<R_xlen_t> FirstTable;

// A hashed key's code and first row, as the pass over the rows leaves it.
struct Numbered {
  R_xlen_t first;
  std::uint32_t code;
};

inline R_xlen_t first_row(R_xlen_t first) { return first; }
inline R_xlen_t first_row(const Numbered& s) { return s.first; }

inline void note_first(FirstTable& t, R_xlen_t row) {
  Records<R_xlen_t>& r = t.records;
  if (r.count == r.capacity) add_block(r);
  record_at(r, r.count)->payload = row;
  r.count += 1;
}

// The first rows of the table's records as one vector of K row numbers; the
// table's holder, on top of the protect stack, gives way to it.
// Records are in the order of their codes, the keys' first rows.
template <typename Payload>
SEXP take_firsts(const Table<Payload>& t) {
  const R_xlen_t count = t.records.count;
  SEXP firsts = Rf_allocVector(RAWSXP, count * static_cast<R_xlen_t>(sizeof(R_xlen_t)));
  R_xlen_t* first = reinterpret_cast<R_xlen_t*>(RAW(firsts));
  for (R_xlen_t k = 0; k < count; ++k) first[k] = first_row(record_at(t.records, k)->payload);
  Rf_unprotect(1);
  return Rf_protect(firsts);
}

// Integer keys of a small range: code_of[offset] is the code of the key at
// that offset (0 for none yet). Leaves the firsts on the protect stack.
template <typename Offset>
R_xlen_t number_direct(const Offset& offset, R_xlen_t n, R_xlen_t slots, int* code,
                       SEXP* firsts, bool huge_pages) {
  FirstTable t;
  start_table(t, huge_pages);
  SEXP table = Rf_allocVector(RAWSXP, slots * static_cast<R_xlen_t>(sizeof(int)));
  SET_VECTOR_ELT(t.records.holder, 0, table);
  int* code_of = reinterpret_cast<int*>(RAW(table));
  prepare_table(code_of, static_cast<std::size_t>(slots) * sizeof(int), huge_pages);
  std::memset(code_of, 0, static_cast<std::size_t>(slots) * sizeof(int));
  R_xlen_t next_poll = poll_rows;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i == next_poll) poll_stop(i, n, &next_poll);
    if (i + fetch_ahead < n) prefetch(code_of + offset(i + fetch_ahead));
    int* c = code_of + offset(i);
    if (*c == 0) {
      note_first(t, i);
      *c = static_cast<int>(t.records.count);
    }
    code[i] = *c;
  }
  *firsts = take_firsts(t);
  return XLENGTH(*firsts) / static_cast<R_xlen_t>(sizeof(R_xlen_t));
}

// Any keys, hashed. Strings: *untranslated tells whether a key must be
// translated (the codes then number the CHARSXPs), read over the records
// once the rows are done.
template <bool Strings, typename Key>
R_xlen_t number_hashed(const Key& key, R_xlen_t n, int* code, SEXP* firsts, bool huge_pages,
                       bool* untranslated) {
  Table<Numbered> t;
  start_table(t, huge_pages);
  std::uint32_t keys = 0;
  // Keys come in at their first rows, in order: the next code is theirs.
  auto start = [&keys](Numbered& s) {
    s.first = -1;
    s.code = ++keys;
  };
  auto run = [code](Numbered& s, R_xlen_t from, R_xlen_t to) {
    if (s.first < 0) s.first = from;
    const int c = static_cast<int>(s.code);
    for (R_xlen_t i = from; i < to; ++i) code[i] = c;
  };
  walk_table<Numbered>(t, key, false, n, huge_pages, start, run);
  if (Strings) *untranslated = any_untranslated(t);
  *firsts = take_firsts(t);
  return XLENGTH(*firsts) / static_cast<R_xlen_t>(sizeof(R_xlen_t));
}

// Strings numbered by CHARSXP, some of which must be translated: each
// distinct string is translated once, and the codes of the strings that are
// then one CHARSXP merge, in the order of their first rows. Replaces the
// firsts on top of the protect stack.
R_xlen_t merge_translated(const SEXP* x, R_xlen_t n, R_xlen_t count, int* code, SEXP* firsts,
                          bool huge_pages) {
  const R_xlen_t* first = reinterpret_cast<const R_xlen_t*>(RAW(*firsts));
  SEXP canonical = Rf_protect(Rf_allocVector(STRSXP, count));
  for (R_xlen_t k = 0; k < count; ++k) {
    SEXP s = x[first[k]];
    if (must_translate(s)) {
      const void* vmax = vmaxget();
      s = Rf_mkCharCE(Rf_translateCharUTF8(s), CE_UTF8);
      vmaxset(vmax);
    }
    SET_STRING_ELT(canonical, k, s);
  }
  SEXP map = Rf_protect(Rf_allocVector(INTSXP, count));
  SEXP merged_firsts;
  bool unused = false;
  BitKeys keys = {STRING_PTR_RO(canonical)};
  const R_xlen_t merged =
      number_hashed<false>(keys, count, INTEGER(map), &merged_firsts, huge_pages, &unused);
  const int* to = INTEGER(map);
  for (R_xlen_t i = 0; i < n; ++i) code[i] = to[code[i] - 1];
  // A merged key's first row is that of its first CHARSXP.
  SEXP result = Rf_allocVector(RAWSXP, merged * static_cast<R_xlen_t>(sizeof(R_xlen_t)));
  R_xlen_t* out = reinterpret_cast<R_xlen_t*>(RAW(result));
  const R_xlen_t* merged_first = reinterpret_cast<const R_xlen_t*>(RAW(merged_firsts));
  for (R_xlen_t m = 0; m < merged; ++m) out[m] = first[merged_first[m]];
  // firsts, canonical, map, merged_firsts.
  Rf_unprotect(4);
  *firsts = Rf_protect(result);
  return merged;
}

// Numbers one column (or one part of a complex column) into code; leaves
// the firsts on top of the protect stack.
R_xlen_t number_column(const Column& c, R_xlen_t n, int* code, SEXP* firsts, bool huge_pages) {
  switch (c.kind) {
  case INTEGERS: {
    const int* x = static_cast<const int*>(c.data);
    int lowest;
    R_xlen_t range;
    integer_range(x, n, &lowest, &range);
    if (range <= n + 1024) {
      const std::int64_t low = lowest;
      auto offset = [x, low, range](R_xlen_t i) -> R_xlen_t {
        return x[i] == NA_INTEGER ? range : static_cast<R_xlen_t>(x[i] - low);
      };
      return number_direct(offset, n, range + 1, code, firsts, huge_pages);
    }
    IntegerKeys k = {x};
    bool unused = false;
    return number_hashed<false>(k, n, code, firsts, huge_pages, &unused);
  }
  case RAWS: {
    const Rbyte* x = static_cast<const Rbyte*>(c.data);
    auto offset = [x](R_xlen_t i) -> R_xlen_t { return x[i]; };
    return number_direct(offset, n, 256, code, firsts, huge_pages);
  }
  case DOUBLES: {
    DoubleKeys k = {static_cast<const double*>(c.data)};
    bool unused = false;
    return number_hashed<false>(k, n, code, firsts, huge_pages, &unused);
  }
  case INTEGER64: {
    BitKeys k = {static_cast<const std::uint64_t*>(c.data)};
    bool unused = false;
    return number_hashed<false>(k, n, code, firsts, huge_pages, &unused);
  }
  case STRINGS: {
    const SEXP* x = static_cast<const SEXP*>(c.data);
    BitKeys k = {x};
    bool untranslated = false;
    const R_xlen_t count = number_hashed<true>(k, n, code, firsts, huge_pages, &untranslated);
    if (!untranslated) return count;
    return merge_translated(x, n, count, code, firsts, huge_pages);
  }
  default: {
    AnyKeys k = {c};
    bool unused = false;
    return number_hashed<false>(k, n, code, firsts, huge_pages, &unused);
  }
  }
}

// The codes of the rows so far (count keys) and of one more column (its
// count keys) as one 64-bit number per row, exact: both counts are below
// 2^31.
struct PairKeys {
  const int* a;
  const int* b;
  std::uint64_t width;
  std::uint64_t operator()(R_xlen_t i) const {
    return static_cast<std::uint64_t>(a[i] - 1) * width + static_cast<std::uint64_t>(b[i] - 1);
  }
  std::uint64_t raw(R_xlen_t i) const { return (*this)(i); }
};

}  // namespace

}  // namespace keys

void check_key_columns(SEXP columns, R_xlen_t n) { keys::check_columns(columns, n); }

namespace keys {

void number_split(SEXP columns, R_xlen_t n, bool huge_pages, SplitCodes* out) {
  // The parts of the columns, in R memory: a long jump would pass over a
  // C++ container's destructor.
  const R_xlen_t n_columns = XLENGTH(columns);
  SEXP parts_raw = Rf_protect(
      Rf_allocVector(RAWSXP, 2 * n_columns * static_cast<R_xlen_t>(sizeof(Column))));
  int held = 1;
  Column* parts = reinterpret_cast<Column*>(RAW(parts_raw));
  R_xlen_t n_parts = 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    n_parts += prepare_column(VECTOR_ELT(columns, j), parts + n_parts, &held);
  }
  // The vectors of the work: the codes, the codes of one more part, and
  // the first rows of the keys so far.
  SEXP work = Rf_protect(Rf_allocVector(VECSXP, 3));
  held += 1;
  SET_VECTOR_ELT(work, 0, Rf_allocVector(INTSXP, n));
  int* code = INTEGER(VECTOR_ELT(work, 0));
  SEXP firsts;
  R_xlen_t count = number_column(parts[0], n, code, &firsts, huge_pages);
  SET_VECTOR_ELT(work, 2, firsts);
  Rf_unprotect(1);
  if (n_parts > 1) SET_VECTOR_ELT(work, 1, Rf_allocVector(INTSXP, n));
  int* other = n_parts > 1 ? INTEGER(VECTOR_ELT(work, 1)) : NULL;
  R_xlen_t width = 0;
  for (R_xlen_t q = 1; q < n_parts; ++q) {
    SEXP unused_firsts;
    width = number_column(parts[q], n, other, &unused_firsts, huge_pages);
    Rf_unprotect(1);
    if (q + 1 == n_parts) break;
    count = combine_codes(code, other, count, width, n, huge_pages, &firsts);
    SET_VECTOR_ELT(work, 2, firsts);
    Rf_unprotect(1);
  }
  out->a = code;
  out->count_a = count;
  out->b = other;
  out->count_b = width;
  out->work = work;
  out->held = held;
}

R_xlen_t combine_codes(int* code, const int* other, R_xlen_t count, R_xlen_t width,
                       R_xlen_t n, bool huge_pages, SEXP* firsts) {
  const std::uint64_t range = static_cast<std::uint64_t>(count) * width;
  PairKeys pair = {code, other, static_cast<std::uint64_t>(width)};
  if (range <= static_cast<std::uint64_t>(n) + 1024) {
    return number_direct(pair, n, static_cast<R_xlen_t>(range), code, firsts, huge_pages);
  }
  bool unused = false;
  return number_hashed<false>(pair, n, code, firsts, huge_pages, &unused);
}

}  // namespace keys

void number_keys(SEXP columns, R_xlen_t n, bool huge_pages, KeyCodes* out) {
  using namespace keys;
  if (columns == R_NilValue) {
    out->count = n > 0 ? 1 : 0;
    out->codes = Rf_protect(R_NilValue);
    out->firsts = Rf_protect(Rf_allocVector(RAWSXP, out->count * sizeof(R_xlen_t)));
    R_xlen_t* first = reinterpret_cast<R_xlen_t*>(RAW(out->firsts));
    if (n > 0) first[0] = 0;
    out->code = NULL;
    out->first = first;
    return;
  }
  SplitCodes split;
  number_split(columns, n, huge_pages, &split);
  R_xlen_t count = split.count_a;
  if (split.b != NULL) {
    SEXP firsts;
    count = combine_codes(split.a, split.b, split.count_a, split.count_b, n, huge_pages,
                          &firsts);
    SET_VECTOR_ELT(split.work, 2, firsts);
    Rf_unprotect(1);
  }
  if (count > std::numeric_limits<int>::max()) {
    refuse("'by' has more keys than an integer counts (%.0f).", static_cast<double>(count));
  }
  SEXP codes = VECTOR_ELT(split.work, 0);
  SEXP firsts = VECTOR_ELT(split.work, 2);
  // Leaves exactly the two on the stack, the column copies gone.
  Rf_unprotect(split.held);
  Rf_protect(codes);
  Rf_protect(firsts);
  out->count = count;
  out->codes = codes;
  out->firsts = firsts;
  out->code = INTEGER(codes);
  out->first = reinterpret_cast<const R_xlen_t*>(RAW(firsts));
}

SEXP key_names(SEXP columns, const KeyCodes& codes) {
  if (columns == R_NilValue || XLENGTH(columns) != 1) return R_NilValue;
  SEXP c = VECTOR_ELT(columns, 0);
  if (TYPEOF(c) == STRSXP) {
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, codes.count));
    for (R_xlen_t k = 0; k < codes.count; ++k) {
      SET_STRING_ELT(names, k, STRING_ELT(c, codes.first[k]));
    }
    Rf_unprotect(1);
    return names;
  }
  if (TYPEOF(c) == INTSXP && Rf_isFactor(c)) {
    SEXP levels = Rf_getAttrib(c, R_LevelsSymbol);
    const R_xlen_t n_levels = TYPEOF(levels) == STRSXP ? XLENGTH(levels) : 0;
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, codes.count));
    for (R_xlen_t k = 0; k < codes.count; ++k) {
      const int level = INTEGER_ELT(c, codes.first[k]);
      SET_STRING_ELT(names, k,
                     level == NA_INTEGER || level < 1 || level > n_levels
                         ? NA_STRING
                         : STRING_ELT(levels, level - 1));
    }
    Rf_unprotect(1);
    return names;
  }
  return R_NilValue;
}

