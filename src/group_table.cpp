// One row per group within each key: its first and last positions, its
// size and its total, from the weights and their group numbers.
//
// Each key keeps the group it is adding to in a slot of its own, so that an
// element costs one look at its key's slot. A first pass over the group
// numbers counts each key's groups: then every row has its place in the
// result (the keys in the order of their first appearance, each key's
// groups in the order they come), and the second pass writes each row there
// when its key moves on to its next group. The groups of the grouping
// functions always come in increasing order within their key.
//
// A key whose group numbers go back (possible only with a caller's own
// numbers) stops the first pass: a general pass then numbers the rows in
// the order they first appear, finds a row it comes back to through a hash
// table of rows, and sorts each key's rows by group at the end.
//
// The slots, the rows and the hash table live in R vectors on the protect
// stack (see boundary.h): growing them may raise R's allocation error, and
// a refusal is a C++ exception thrown while only the protect stack holds
// anything.

#include "boundary.h"
#include "entries.h"
#include "keys.h"
#include "pages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// ---- the table ---------------------------------------------------------------

// The row a key is adding to. `group` is NaN before the key's first element,
// so that no group number equals it. 64 bytes, aligned to 64 in its buffer:
// one cache line per key.
struct Open {
  double group;
  double total;
  double size;
  R_xlen_t first;
  R_xlen_t last;
  // The row's index: in the result, or in the general pass's rows.
  R_xlen_t row;
  // The largest group number the key has had (the general pass: a larger
  // one is a new row without a look in the hash table), or the number of
  // its groups (the first pass).
  double highest;
  // The position of the key's first element.
  R_xlen_t key_first;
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

// Every key's slot before its first element.
Open* start_slots(R_xlen_t n_keys) {
  SEXP buffer = Rf_protect(allocate_items(n_keys, sizeof(Open)));
  Open* open = items_of<Open>(buffer);
  for (R_xlen_t k = 0; k < n_keys; ++k) {
    Open& o = open[k];
    o.group = std::numeric_limits<double>::quiet_NaN();
    o.total = 0.0;
    o.size = 0.0;
    o.first = 0;
    o.last = 0;
    o.row = empty_row;
    o.highest = 0.0;
    o.key_first = 0;
  }
  return open;
}

void start_table(Table& t, Open* open, R_xlen_t n_keys, R_xlen_t n) {
  t.open = open;
  t.n_keys = n_keys;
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

// Refuses group number g of element i unless it is a whole number of at
// least 1.
inline void check_group(R_xlen_t i, double g) {
  if (g >= 1.0 && g < std::numeric_limits<double>::infinity() && g == std::floor(g)) return;
  const double position = static_cast<double>(i) + 1.0;
  if (ISNA(g)) refuse("'groups' must not be NA, but element %.0f is.", position);
  refuse("'groups' must be whole numbers of at least 1, but element %.0f is %s.", position,
         format_number(g).c_str());
}

inline double weight(double x) { return x; }
inline double weight(int x) { return integer_as_double(x); }

// How many elements ahead a key's slot is fetched into the cache: far
// enough to hide a miss to memory behind the steps in between.
const R_xlen_t fetch_ahead = 24;

// Calls step(slot, i, key) for every element in stored order, until it returns
// false; returns whether every element was stepped. Runs of one key keep its
// slot in registers; keys in random order make runs of one, whose slots are
// fetched ahead. `codes` is NULL for one key. A run ends at least every
// poll_interval elements, for a poll.
template <typename Step>
bool each_element(const int* codes, R_xlen_t n, Open* open, R_xlen_t n_keys, Step step) {
  R_xlen_t work_left = poll_interval;
  R_xlen_t i = 0;
  while (i < n) {
    const R_xlen_t from = i;
    const R_xlen_t stop = n - i > poll_interval ? i + poll_interval : n;
    const int code = codes == NULL ? 1 : codes[i];
#if defined(__GNUC__)
    if (codes != NULL && i + fetch_ahead < n) __builtin_prefetch(open + (codes[i + fetch_ahead] - 1), 1);
#endif
    Open o = open[code - 1];
    bool going = true;
    do {
      going = step(o, i, code - 1);
      ++i;
    } while (going && i < stop && (codes == NULL || codes[i] == code));
    open[code - 1] = o;
    if (!going) return false;
    count_work(&work_left, i - from);
  }
  return true;
}

// The first pass: each key's number of groups (in `highest`) and first
// position, every group number checked. Stops, returning false, at a key
// whose group number goes back.
template <typename G>
bool count_groups(const G* groups, const int* codes, R_xlen_t n, Open* open, R_xlen_t n_keys) {
  return each_element(codes, n, open, n_keys, [&](Open& o, R_xlen_t i, R_xlen_t) {
    const double g = group_number(groups[i]);
    if (g == o.group) return true;
    check_group(i, g);
    if (g < o.group) return false;
    if (o.highest == 0.0) o.key_first = i;
    o.highest += 1.0;
    o.group = g;
    return true;
  });
}

// The columns of the result, in the order of column_names.
struct Columns {
  double* key_first;
  double* group;
  double* first;
  double* last;
  double* size;
  double* total;
};

inline void write_row(const Columns& c, const Open& o) {
  c.group[o.row] = o.group;
  c.first[o.row] = static_cast<double>(o.first) + 1.0;
  c.last[o.row] = static_cast<double>(o.last) + 1.0;
  c.size[o.row] = o.size;
  c.total[o.row] = o.total;
}

// The second pass, on groups that come in increasing order within each key:
// each key's rows go to its own range of the result, from `row` on, each
// written once its key moves on to the next group.
template <typename W, typename G>
void fill_rows(const W* w, const G* groups, const int* codes, R_xlen_t n, Open* open,
               R_xlen_t n_keys, const Columns& c) {
  each_element(codes, n, open, n_keys, [&](Open& o, R_xlen_t i, R_xlen_t) {
    const double g = group_number(groups[i]);
    if (g != o.group) {
      if (o.size > 0.0) write_row(c, o);
      o.row += 1;
      o.group = g;
      o.first = i;
      // Each total is summed from 0, so that a group of one -0 has the
      // total 0, as the running totals of the grouping have.
      o.total = 0.0;
      o.size = 0.0;
    }
    o.total += weight(w[i]);
    o.size += 1.0;
    o.last = i;
    return true;
  });
  for (R_xlen_t k = 0; k < n_keys; ++k) {
    if (open[k].size > 0.0) write_row(c, open[k]);
  }
}

// ---- the general pass: group numbers that go back within a key -------------

// The key moves to group g at element i: its row so far is written out,
// and the row of g found again or opened.
Open switch_row(Table& t, R_xlen_t key, Open o, double g, R_xlen_t i) {
  check_group(i, g);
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
  o.total = 0.0;
  o.size = 0.0;
  o.row = t.n_rows;
  if (g > o.highest) o.highest = g;
  t.n_rows += 1;
  return o;
}

template <typename W, typename G>
void walk_rows(const W* w, const G* groups, const int* codes, R_xlen_t n, Table& t) {
  each_element(codes, n, t.open, t.n_keys, [&](Open& o, R_xlen_t i, R_xlen_t key) {
    const double g = group_number(groups[i]);
    if (g != o.group) o = switch_row(t, key, o, g, i);
    o.total += weight(w[i]);
    o.size += 1.0;
    o.last = i;
    return true;
  });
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

const char* const column_names[] = {"group", "first", "last", "size", "total", "key_first"};

// The result: a list of n_rows doubles per column, named; key_first only
// with keys (`keyed`), for R to take each row's key from. Not protected.
SEXP new_columns(R_xlen_t n_rows, bool keyed, bool huge_pages, Columns* c) {
  const int n_columns = keyed ? 6 : 5;
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, n_columns));
  SEXP names = Rf_allocVector(STRSXP, n_columns);
  Rf_setAttrib(result, R_NamesSymbol, names);
  double* data[6] = {NULL, NULL, NULL, NULL, NULL, NULL};
  for (int j = 0; j < n_columns; ++j) {
    SET_STRING_ELT(names, j, Rf_mkChar(column_names[j]));
    SEXP x = new_result(n_rows, huge_pages);
    SET_VECTOR_ELT(result, j, x);
    data[j] = REAL(x);
  }
  c->group = data[0];
  c->first = data[1];
  c->last = data[2];
  c->size = data[3];
  c->total = data[4];
  c->key_first = data[5];
  Rf_unprotect(1);
  return result;
}

template <typename W, typename G>
SEXP table_of(const W* w, const G* groups, const int* codes, R_xlen_t n, R_xlen_t n_keys,
              bool huge_pages) {
  Open* open = start_slots(n_keys);
  if (count_groups(groups, codes, n, open, n_keys)) {
    // Each key's rows start after those of the keys before it.
    R_xlen_t n_rows = 0;
    for (R_xlen_t k = 0; k < n_keys; ++k) {
      Open& o = open[k];
      o.row = n_rows - 1;
      n_rows += static_cast<R_xlen_t>(o.highest);
      o.group = std::numeric_limits<double>::quiet_NaN();
    }
    Columns c;
    SEXP result = Rf_protect(new_columns(n_rows, codes != NULL, huge_pages, &c));
    fill_rows(w, groups, codes, n, open, n_keys, c);
    R_xlen_t row = 0;
    for (R_xlen_t k = 0; codes != NULL && k < n_keys; ++k) {
      const double first = static_cast<double>(open[k].key_first) + 1.0;
      const R_xlen_t end = row + static_cast<R_xlen_t>(open[k].highest);
      for (; row < end; ++row) c.key_first[row] = first;
    }
    Rf_unprotect(2);
    return result;
  }

  // Some key's groups go back: the general pass, from fresh slots.
  open = start_slots(n_keys);
  Table t;
  start_table(t, open, n_keys, n);
  walk_rows(w, groups, codes, n, t);
  int held = t.hash == NULL ? 3 : 4;
  const R_xlen_t n_rows = t.n_rows;
  SEXP order_buffer = Rf_protect(allocate_items(n_rows + n_keys + 1, sizeof(R_xlen_t)));
  R_xlen_t* order = items_of<R_xlen_t>(order_buffer);
  order_rows(t, order, order + n_rows);
  Columns c;
  SEXP result = Rf_protect(new_columns(n_rows, codes != NULL, huge_pages, &c));
  for (R_xlen_t r = 0; r < n_rows; ++r) {
    const Row& row = t.rows[order[r]];
    if (codes != NULL) c.key_first[r] = static_cast<double>(t.open[row.key].key_first) + 1.0;
    c.group[r] = row.group;
    c.first[r] = static_cast<double>(row.first) + 1.0;
    c.last[r] = static_cast<double>(row.last) + 1.0;
    c.size[r] = row.size;
    c.total[r] = row.total;
  }
  Rf_unprotect(held + 2);
  return result;
}

}  // namespace

// `columns` is NULL for one key, or the key columns of key_columns().
// Returns a list of the table's columns, positions counted from 1: group,
// first, last, size and total, and with codes key_first (the position of
// each row's key's first element), all doubles.
SEXP _Varkum_group_table(SEXP weights_sexp, SEXP groups_sexp, SEXP columns) {
  BEGIN_RCPP
  SEXP weights = Rf_protect(weights_argument(weights_sexp));
  const R_xlen_t n = Rf_xlength(weights);
  if ((TYPEOF(groups_sexp) != REALSXP && TYPEOF(groups_sexp) != INTSXP) || OBJECT(groups_sexp)) {
    refuse("'groups' must be a numeric vector of group numbers, not %s.",
           describe(groups_sexp).c_str());
  }
  if (Rf_xlength(groups_sexp) != n) {
    refuse("'groups' must be as long as 'weights' (%.0f), not %.0f.", static_cast<double>(n),
           static_cast<double>(Rf_xlength(groups_sexp)));
  }
  SEXP groups = Rf_protect(numeric_argument(groups_sexp, "groups", true));
  const bool huge_pages = huge_pages_requested();
  // The key table leaves its codes and first rows on the protect stack.
  KeyCodes key_codes;
  number_keys(columns, n, huge_pages, &key_codes);
  const int* code_data = key_codes.code;
  const R_xlen_t keys = n == 0 ? 0 : key_codes.count;
  const void* w = data_of(weights);
  const void* g = data_of(groups);
  SEXP result;
  if (TYPEOF(weights) == REALSXP && TYPEOF(groups) == REALSXP) {
    result = table_of(static_cast<const double*>(w), static_cast<const double*>(g), code_data,
                      n, keys, huge_pages);
  } else if (TYPEOF(weights) == REALSXP) {
    result = table_of(static_cast<const double*>(w), static_cast<const int*>(g), code_data, n,
                      keys, huge_pages);
  } else if (TYPEOF(groups) == REALSXP) {
    result = table_of(static_cast<const int*>(w), static_cast<const double*>(g), code_data, n,
                      keys, huge_pages);
  } else {
    result = table_of(static_cast<const int*>(w), static_cast<const int*>(g), code_data, n, keys,
                      huge_pages);
  }
  Rf_unprotect(4);
  return result;
  END_RCPP
}
