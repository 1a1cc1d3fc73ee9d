// One row per group within each key: its first and last positions, its
// size and its total, in one pass over the weights and their group numbers.
//
// Each key keeps the row it is adding to in a slot of its own, so that an
// element costs one look at its key's slot, and a row is written out only
// when its key moves on to another group. Rows are numbered in the order
// they first appear; they are put in the order of the keys' first
// appearance, then of the groups, at the end. A key whose groups come back
// to a group it has left (possible only with a caller's own numbers) finds
// its row again through a hash table of rows, built the first time that
// happens: the groups of the grouping functions never need it.
//
// The slots, the rows and the hash table live in R vectors on the protect
// stack (see arguments.h): growing them may raise R's allocation error, and
// a refusal is a C++ exception thrown while only the protect stack holds
// anything.

#include "arguments.h"
#include "pages.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// ---- until the boundary unit: its refusal, description and result ---------

[[noreturn]] void refuse(const char* format, ...) {
  char text[512];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  throw Rcpp::exception(text, false);
}

std::string format_number(double x) {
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

std::string describe(SEXP x) {
  SEXP klass = OBJECT(x) ? Rf_getAttrib(x, R_ClassSymbol) : R_NilValue;
  const bool named = TYPEOF(klass) == STRSXP && Rf_xlength(klass) > 0;
  const char* type = named ? CHAR(STRING_ELT(klass, 0)) : Rf_type2char(TYPEOF(x));
  const char* article = std::strchr("aeiou", type[0]) ? "an" : "a";
  char text[160];
  std::snprintf(text, sizeof text, "%s %.64s%s of length %.0f", article, type,
                named ? " object" : " vector", static_cast<double>(Rf_xlength(x)));
  return text;
}

SEXP new_result(R_xlen_t n, bool huge_pages) {
  SEXP result = Rf_allocVector(REALSXP, n);
  prepare_result(REAL(result), static_cast<std::size_t>(n) * sizeof(double), huge_pages);
  return result;
}

const R_xlen_t poll_interval = R_xlen_t(1) << 21;
void poll_interrupt() {}

// ---- the table ---------------------------------------------------------------

// The row a key is adding to. `group` is NaN before the key's first element,
// so that no group number equals it. 64 bytes, aligned to 64 in its buffer:
// one cache line per key.
struct Open {
  double group;
  double total;
  double size;
  R_xlen_t last;
  R_xlen_t row;
  // The largest group number the key has had: a larger one is a new row
  // without a look in the hash table.
  double highest;
  // The position of the key's first element.
  R_xlen_t key_first;
  R_xlen_t unused;
};

struct Row {
  double group;
  double total;
  double size;
  R_xlen_t first;
  R_xlen_t last;
  R_xlen_t key;
};

const std::size_t line = 64;

// An R double vector with room for `count` items of `bytes` each, aligned to
// a cache line (R aligns a vector's data to 16 bytes).
SEXP allocate_items(R_xlen_t count, std::size_t bytes) {
  const double doubles = (static_cast<double>(count) * bytes + line) / sizeof(double);
  return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(std::ceil(doubles)));
}

template <typename T>
T* items_of(SEXP buffer) {
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(REAL(buffer));
  return reinterpret_cast<T*>((data + line - 1) & ~std::uintptr_t(line - 1));
}

const R_xlen_t empty_row = -1;

struct Table {
  Open* open;
  R_xlen_t n_keys;
  Row* rows;
  R_xlen_t n_rows;
  R_xlen_t capacity;
  // At most one row per element.
  R_xlen_t most_rows;
  PROTECT_INDEX rows_index;
  // Row numbers by (key, group), or NULL until a key comes back to a group.
  R_xlen_t* hash;
  std::uint64_t mask;
  PROTECT_INDEX hash_index;
  // Whether every key's rows appeared in the order of their groups.
  bool ordered;
};

// A strong finalizer of the pair (splitmix64's), so that group numbers in
// any pattern spread over the table.
std::uint64_t mix(R_xlen_t key, double group) {
  std::uint64_t bits;
  std::memcpy(&bits, &group, sizeof bits);
  std::uint64_t z = bits ^ (static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

R_xlen_t* probe(const Table& t, R_xlen_t key, double group) {
  std::uint64_t i = mix(key, group) & t.mask;
  while (t.hash[i] != empty_row) {
    const Row& r = t.rows[t.hash[i]];
    if (r.key == key && r.group == group) break;
    i = (i + 1) & t.mask;
  }
  return &t.hash[i];
}

// Sized for twice the rows there may be before the next growth of the rows,
// so that the table stays at most half full; rebuilt from the rows each time.
void build_hash(Table& t) {
  std::uint64_t count = 1024;
  while (count < 2 * static_cast<std::uint64_t>(t.capacity)) count *= 2;
  SEXP buffer = allocate_items(static_cast<R_xlen_t>(count), sizeof(R_xlen_t));
  if (t.hash == NULL) {
    R_ProtectWithIndex(buffer, &t.hash_index);
  } else {
    R_Reprotect(buffer, t.hash_index);
  }
  t.hash = items_of<R_xlen_t>(buffer);
  t.mask = count - 1;
  std::fill(t.hash, t.hash + count, empty_row);
  for (R_xlen_t r = 0; r < t.n_rows; ++r) *probe(t, t.rows[r].key, t.rows[r].group) = r;
}

// The rows double, up to one per element; the new buffer replaces the old
// one on the protect stack once the rows are copied.
void grow_rows(Table& t) {
  R_xlen_t capacity = t.capacity * 2;
  if (capacity > t.most_rows) capacity = t.most_rows;
  SEXP buffer = allocate_items(capacity, sizeof(Row));
  Row* rows = items_of<Row>(buffer);
  std::memcpy(rows, t.rows, static_cast<std::size_t>(t.n_rows) * sizeof(Row));
  R_Reprotect(buffer, t.rows_index);
  t.rows = rows;
  t.capacity = capacity;
  if (t.hash != NULL) build_hash(t);
}

void start_table(Table& t, R_xlen_t n_keys, R_xlen_t n) {
  SEXP open = Rf_protect(allocate_items(n_keys, sizeof(Open)));
  t.open = items_of<Open>(open);
  t.n_keys = n_keys;
  for (R_xlen_t k = 0; k < n_keys; ++k) {
    Open& o = t.open[k];
    o.group = std::numeric_limits<double>::quiet_NaN();
    o.total = 0.0;
    o.size = 0.0;
    o.last = 0;
    o.row = empty_row;
    o.highest = 0.0;
    o.key_first = 0;
    o.unused = 0;
  }
  t.most_rows = n;
  t.capacity = std::min<R_xlen_t>(n, std::max<R_xlen_t>(1024, n_keys));
  t.n_rows = 0;
  SEXP rows = allocate_items(t.capacity, sizeof(Row));
  R_ProtectWithIndex(rows, &t.rows_index);
  t.rows = items_of<Row>(rows);
  t.hash = NULL;
  t.mask = 0;
  t.ordered = true;
}

inline double group_number(double g) { return g; }
inline double group_number(int g) { return integer_as_double(g); }

[[noreturn]] void refuse_group(R_xlen_t i, double g) {
  const double position = static_cast<double>(i) + 1.0;
  if (ISNA(g)) refuse("'groups' must not be NA, but element %.0f is.", position);
  refuse("'groups' must be whole numbers of at least 1, but element %.0f is %s.", position,
         format_number(g).c_str());
}

// The key moves to group g at element i: its row so far is written out,
// and the row of g found again or opened.
Open switch_row(Table& t, R_xlen_t key, Open o, double g, R_xlen_t i) {
  if (!(g >= 1.0 && g < std::numeric_limits<double>::infinity() && g == std::floor(g))) {
    refuse_group(i, g);
  }
  if (o.row == empty_row) {
    o.key_first = i;
  } else {
    Row& r = t.rows[o.row];
    r.total = o.total;
    r.size = o.size;
    r.last = o.last;
  }
  if (o.row != empty_row && !(g > o.highest)) {
    if (t.hash == NULL) build_hash(t);
    const R_xlen_t found = *probe(t, key, g);
    if (found != empty_row) {
      const Row& r = t.rows[found];
      o.group = g;
      o.total = r.total;
      o.size = r.size;
      o.last = r.last;
      o.row = found;
      return o;
    }
    t.ordered = false;
  }
  if (t.n_rows == t.capacity) grow_rows(t);
  Row& r = t.rows[t.n_rows];
  r.group = g;
  r.first = i;
  r.key = key;
  if (t.hash != NULL) *probe(t, key, g) = t.n_rows;
  o.group = g;
  // Each total is summed from 0, so that a group of one -0 has the total 0,
  // as the running totals of the grouping have.
  o.total = 0.0;
  o.size = 0.0;
  o.row = t.n_rows;
  if (g > o.highest) o.highest = g;
  t.n_rows += 1;
  return o;
}

inline double weight(double x) { return x; }
inline double weight(int x) { return integer_as_double(x); }

inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 1);
#else
  (void) p;
#endif
}

const R_xlen_t fetch_ahead = 24;

// Runs of one key keep its slot in registers; keys in random order make
// runs of one, whose slots are fetched ahead. `codes` is NULL for one key.
template <typename W, typename G>
void walk(const W* w, const G* groups, const int* codes, R_xlen_t n, Table& t) {
  R_xlen_t until_poll = poll_interval;
  R_xlen_t i = 0;
  while (i < n) {
    const R_xlen_t from = i;
    const int code = codes == NULL ? 1 : codes[i];
    // A code outside 1 to n_keys would index outside the slots.
    if (code < 1 || code > t.n_keys) refuse("The keys must be integer codes from 1 to their count.");
    if (codes != NULL && i + fetch_ahead < n) prefetch(t.open + (codes[i + fetch_ahead] - 1));
    const R_xlen_t key = code - 1;
    Open o = t.open[key];
    do {
      const double g = group_number(groups[i]);
      if (g != o.group) o = switch_row(t, key, o, g, i);
      o.total += weight(w[i]);
      o.size += 1.0;
      o.last = i;
      ++i;
    } while (i < n && (codes == NULL || codes[i] == code));
    t.open[key] = o;
    until_poll -= i - from;
    if (until_poll <= 0) {
      until_poll = poll_interval;
      poll_interrupt();
    }
  }
}

void finish_rows(Table& t) {
  for (R_xlen_t k = 0; k < t.n_keys; ++k) {
    const Open& o = t.open[k];
    if (o.row == empty_row) continue;
    Row& r = t.rows[o.row];
    r.total = o.total;
    r.size = o.size;
    r.last = o.last;
  }
}

// The rows in the order of their keys' codes (the keys' first appearance),
// then of their groups: a counting sort by key, which keeps each key's
// rows in the order they appeared, and a sort by group of each key's rows
// only when some key's groups appeared out of order.
void order_rows(const Table& t, R_xlen_t* order, R_xlen_t* starts) {
  std::fill(starts, starts + t.n_keys + 1, R_xlen_t(0));
  for (R_xlen_t r = 0; r < t.n_rows; ++r) starts[t.rows[r].key + 1] += 1;
  for (R_xlen_t k = 0; k < t.n_keys; ++k) starts[k + 1] += starts[k];
  for (R_xlen_t r = 0; r < t.n_rows; ++r) order[starts[t.rows[r].key]++] = r;
  if (t.ordered) return;
  const Row* rows = t.rows;
  R_xlen_t from = 0;
  for (R_xlen_t k = 0; k < t.n_keys; ++k) {
    // After the counting sort, starts[k] is where key k's rows end.
    std::sort(order + from, order + starts[k],
              [rows](R_xlen_t a, R_xlen_t b) { return rows[a].group < rows[b].group; });
    from = starts[k];
  }
}

const char* const column_names[] = {"key_first", "group", "first", "last", "size", "total"};
const int n_columns = 6;

}  // namespace

// `codes` is NULL for one key, or a code from 1 to n_keys for each weight.
// Returns a list of the table's columns, positions counted from 1:
// key_first (the position of each row's key's first element), group, first,
// last, size and total, all doubles.
extern "C" SEXP _Varkum_group_table(SEXP weights, SEXP groups, SEXP codes, SEXP n_keys_sexp) {
  BEGIN_RCPP
  if ((TYPEOF(weights) != REALSXP && TYPEOF(weights) != INTSXP && TYPEOF(weights) != LGLSXP) ||
      OBJECT(weights)) {
    refuse("'weights' must be a numeric or logical vector, not %s.", describe(weights).c_str());
  }
  const R_xlen_t n = Rf_xlength(weights);
  if ((TYPEOF(groups) != REALSXP && TYPEOF(groups) != INTSXP) || OBJECT(groups)) {
    refuse("'groups' must be a numeric vector of group numbers, not %s.",
           describe(groups).c_str());
  }
  if (Rf_xlength(groups) != n) {
    refuse("'groups' must be as long as 'weights' (%.0f), not %.0f.", static_cast<double>(n),
           static_cast<double>(Rf_xlength(groups)));
  }
  R_xlen_t n_keys = 1;
  if (codes != R_NilValue) {
    if (TYPEOF(codes) != INTSXP || Rf_xlength(codes) != n || TYPEOF(n_keys_sexp) != INTSXP ||
        Rf_xlength(n_keys_sexp) != 1 || INTEGER_ELT(n_keys_sexp, 0) < 0) {
      refuse("The keys must be integer codes as long as 'weights', and their count.");
    }
    n_keys = INTEGER_ELT(n_keys_sexp, 0);
  }
  const bool huge_pages = huge_pages_requested();

  int held = 0;
  SEXP w = Rf_protect(readable_numeric(weights));
  SEXP g = Rf_protect(readable_numeric(groups));
  held += 2;
  const int* code_data = NULL;
  if (codes != R_NilValue) {
    SEXP c = Rf_protect(readable_numeric(codes));
    held += 1;
    code_data = INTEGER_RO(c);
  }
  if (n == 0) n_keys = 0;

  Table t;
  start_table(t, n_keys, n);
  held += 2;
  if (n > 0) {
    const void* wd = DATAPTR_RO(w);
    const void* gd = DATAPTR_RO(g);
    if (TYPEOF(w) == REALSXP) {
      if (TYPEOF(g) == REALSXP) {
        walk(static_cast<const double*>(wd), static_cast<const double*>(gd), code_data, n, t);
      } else {
        walk(static_cast<const double*>(wd), static_cast<const int*>(gd), code_data, n, t);
      }
    } else if (TYPEOF(g) == REALSXP) {
      walk(static_cast<const int*>(wd), static_cast<const double*>(gd), code_data, n, t);
    } else {
      walk(static_cast<const int*>(wd), static_cast<const int*>(gd), code_data, n, t);
    }
    finish_rows(t);
  }
  if (t.hash != NULL) held += 1;

  const R_xlen_t n_rows = t.n_rows;
  SEXP order_buffer = Rf_protect(allocate_items(n_rows + n_keys + 1, sizeof(R_xlen_t)));
  held += 1;
  R_xlen_t* order = items_of<R_xlen_t>(order_buffer);
  order_rows(t, order, order + n_rows);

  SEXP result = Rf_protect(Rf_allocVector(VECSXP, n_columns));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n_columns));
  held += 2;
  Rf_setAttrib(result, R_NamesSymbol, names);
  double* column[n_columns];
  for (int j = 0; j < n_columns; ++j) {
    SET_STRING_ELT(names, j, Rf_mkChar(column_names[j]));
    SEXP x = new_result(n_rows, huge_pages);
    SET_VECTOR_ELT(result, j, x);
    column[j] = REAL(x);
  }
  for (R_xlen_t r = 0; r < n_rows; ++r) {
    const Row& row = t.rows[order[r]];
    column[0][r] = static_cast<double>(t.open[row.key].key_first) + 1.0;
    column[1][r] = row.group;
    column[2][r] = static_cast<double>(row.first) + 1.0;
    column[3][r] = static_cast<double>(row.last) + 1.0;
    column[4][r] = row.size;
    column[5][r] = row.total;
  }
  Rf_unprotect(held);
  return result;
  END_RCPP
}
