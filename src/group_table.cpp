// One row per group within each key: its first and last positions, its
// size and its total, from the weights and their group numbers.
//
// The fused pass: one walk over the rows on the key table (keys.h, form b),
// each key's state its open group. A group leaves a record when it opens and
// one when it closes, as its key moves on to its next group, appended to two
// lists, so that they are written one after the other; the groups still
// open at the end of the walk close after them. A stable counting sort by
// key (keys numbered at their first row) then writes the result: the keys
// in the order of their first appearance, each key's groups in the order
// they came, which is the order of their numbers, since the groups of the
// grouping functions always rise within their key. Keys whose elements
// come in runs (sorted keys, one key) leave one record per group instead,
// as it closes, already in the result's order (Runs below). Without keys
// group_table() counts the rows first, and the same walk writes them in
// their place.
//
// A key whose group numbers go back (possible only with a caller's own
// numbers) stops the fused pass: a general pass then numbers the keys
// (keys.h, form a), finds a row it comes back to through a hash table of
// rows, and sorts each key's rows by group at the end.
//
// The states, the rows and the hash table live in R vectors on the protect
// stack (see boundary.h): growing them may raise R's allocation error, and
// a refusal is a C++ exception thrown while only the protect stack holds
// anything.

#include "boundary.h"
#include "entries.h"
#include "keys.h"
#include "pages.h"
#include "steps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// ---- the general pass's table -------------------------------------------------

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
  // The largest group number the key has had: a larger one is a new row
  // without a look in the hash table.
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

// How many elements ahead a key's slot is fetched into the cache: far
// enough to hide a miss to memory behind the steps in between.
const R_xlen_t fetch_ahead = 24;

// Calls step(slot, i, key) for every element in stored order. Runs of one
// key keep its slot in registers; keys in random order make runs of one,
// whose slots are fetched ahead. `codes` is NULL for one key. A run ends at
// least every poll_interval elements, for a poll.
template <typename Step>
void each_element(const int* codes, R_xlen_t n, Open* open, Step step) {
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
    do {
      step(o, i, code - 1);
      ++i;
    } while (i < stop && (codes == NULL || codes[i] == code));
    open[code - 1] = o;
    count_work(&work_left, i - from);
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
  each_element(codes, n, t.open, [&](Open& o, R_xlen_t i, R_xlen_t key) {
    const double g = group_number(groups[i]);
    if (g != o.group) o = switch_row(t, key, o, g, i);
    o.total += weight(w[i]);
    o.size += 1.0;
    o.last = i;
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

// ---- the result ---------------------------------------------------------------

// The columns of the result, in the order of column_names.
struct Columns {
  double* group;
  double* first;
  double* last;
  double* size;
  double* total;
  double* key_first;
  double* key_rows;
};

const char* const column_names[] = {"group", "first", "last", "size", "total", "key_first",
                                    "key_rows"};

// The result: a list of n_rows doubles per column, named; with keys
// (n_keys >= 0) two more of one element per key, in the order of the rows,
// for R to take the keys' values from: key_first, the position of the key's
// first element, and key_rows, its number of rows. A key's values are the
// same on all its rows, so R reads them at K positions, not at one per row.
// Not protected.
SEXP new_columns(R_xlen_t n_rows, R_xlen_t n_keys, bool huge_pages, Columns* c) {
  const int n_columns = n_keys >= 0 ? 7 : 5;
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, n_columns));
  SEXP names = Rf_allocVector(STRSXP, n_columns);
  Rf_setAttrib(result, R_NamesSymbol, names);
  double* data[7] = {NULL, NULL, NULL, NULL, NULL, NULL, NULL};
  for (int j = 0; j < n_columns; ++j) {
    SET_STRING_ELT(names, j, Rf_mkChar(column_names[j]));
    SEXP x = j < 5 ? new_result(n_rows, huge_pages) : Rf_allocVector(REALSXP, n_keys);
    SET_VECTOR_ELT(result, j, x);
    data[j] = REAL(x);
  }
  c->group = data[0];
  c->first = data[1];
  c->last = data[2];
  c->size = data[3];
  c->total = data[4];
  c->key_first = data[5];
  c->key_rows = data[6];
  Rf_unprotect(1);
  return result;
}

// The keys' columns of a result whose rows are in the order of their keys,
// key k's rows ending before ends[k].
template <typename End>
void key_columns_of(const Columns& c, R_xlen_t n_keys, const End* ends) {
  R_xlen_t from = 0;
  for (R_xlen_t k = 0; k < n_keys; ++k) {
    const R_xlen_t to = static_cast<R_xlen_t>(ends[k]);
    c.key_first[k] = c.first[from];
    c.key_rows[k] = static_cast<double>(to - from);
    from = to;
  }
}

// ---- the fused pass ---------------------------------------------------------------

// A key's open group while the walk runs: 24 bytes, so that each state of
// the key table lies in one cache line (keys.h). Group numbers, positions
// and counts take 32 bits, so the fused pass runs on fewer than 2^32
// elements and on group numbers below 2^32; the others take the general
// pass. `size` is 0 (and `group` 0) before the key's first element; `key`
// is the key's number from 0, by first appearance.
struct Current {
  double total;
  std::uint32_t group;
  std::uint32_t size;
  std::uint32_t last;
  std::uint32_t key;
};

// The state has no room for the group's first position, so each group
// leaves two records, in two lists: one when it opens (Opened), one when it
// closes (Closed, the state as it was). A key's groups open and close in
// turn, so once both lists are sorted by key, stably, the j-th record of a
// key in one is the same group as the j-th in the other.
struct Opened {
  std::uint32_t first;
  std::uint32_t key;
};
typedef Current Closed;

const R_xlen_t fused_most = R_xlen_t(UINT32_MAX);
const double group_most = 4294967296.0;

// Records appended in blocks that double and are never copied, so that
// growing costs no second copy of them; held in one list on the protect
// stack, block b in element b. The first block is small, so that a few
// hundred elements grow the records. There is always room at `next`.
const R_xlen_t first_records = 64;
const int max_blocks = 48;

inline R_xlen_t block_records(int b) { return first_records << b; }

template <typename T>
struct Records {
  T* block[max_blocks];
  int blocks;
  int current;
  T* next;
  T* end;
  SEXP holder;
};

// Makes block b the one written, allocating it when it is not there (which
// may raise an R error: the list holds every earlier block).
template <typename T>
void use_block(Records<T>& r, int b) {
  if (b == r.blocks) {
    // The blocks double from 64 records: 48 of them hold more than R's
    // longest vector has elements.
    SEXP block = allocate_items(block_records(b), sizeof(T));
    SET_VECTOR_ELT(r.holder, b, block);
    r.block[b] = items_of<T>(block);
    r.blocks += 1;
  }
  r.current = b;
  r.next = r.block[b];
  r.end = r.next + block_records(b);
}

// An empty list, on the protect stack.
template <typename T>
void start_records(Records<T>& r) {
  r.holder = Rf_protect(Rf_allocVector(VECSXP, max_blocks));
  r.blocks = 0;
  use_block(r, 0);
}

template <typename T>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void next_block(Records<T>& r) {
  use_block(r, r.current + 1);
}

// Appends x when `count` (the record is always written: the next one
// writes over it when it is not counted).
template <typename T>
inline void append(Records<T>& r, const T& x, bool count = true) {
  *r.next = x;
  r.next += count;
  if (r.next == r.end) next_block(r);
}

// Calls each(x) for every record appended, in the order they were,
// polling for an interrupt as the loops over elements do.
template <typename T, typename Each>
void each_record(const Records<T>& r, Each each) {
  R_xlen_t work_left = poll_interval;
  for (int b = 0; b <= r.current; ++b) {
    const R_xlen_t count = b == r.current ? r.next - r.block[b] : block_records(b);
    for (R_xlen_t from = 0; from < count; from += poll_interval) {
      const R_xlen_t to = count - from > poll_interval ? from + poll_interval : count;
      for (R_xlen_t i = from; i < to; ++i) each(r.block[b][i]);
      count_work(&work_left, to - from);
    }
  }
}

template <typename T>
R_xlen_t record_count(const Records<T>& r) {
  // Every block before the current one is full.
  return first_records * ((R_xlen_t(1) << r.current) - 1) + (r.next - r.block[r.current]);
}

// When every key's elements come in one run (no keys, one key, or keys
// given sorted), every group is a run of elements that starts after the
// previous group's last, and the groups come in their final order: a
// group's record is its total, its number and its last position, 16 bytes,
// written once, and nothing is recorded as it opens. A key's group still
// open when the next key starts is written when the next key's first
// stretch begins: each stretch leaves the record of its open group at
// `runs.next`, uncounted, and the next key counts it. A key met again after
// another stops the pass, which the two lists then take.
struct Run {
  double total;
  std::uint32_t group;
  std::uint32_t last;
};

struct RunRecords {
  Records<Run> runs;
  // The number of runs before each key's first.
  Records<std::uint32_t> key_starts;
  // Whether the record at runs.next is the open group of the latest key.
  bool pending;
};

// Where the pass puts its records. Lists: two lists, for keys in any
// order. Runs: the runs. Fused, group_table()'s: the runs while `in_runs`,
// else the two lists, a sink of one type so that the pass over a caller's
// numbers compiles once for both (cumsum_groups(value = "table") has a
// pass for each, its hot loops without the branch). InPlace: the result
// itself, whose rows are counted in advance (table_of(), no keys).
struct Lists {
  Records<Opened> opened;
  Records<Closed> closed;
  R_xlen_t n_keys;
  R_xlen_t stopped;
};

struct Fused {
  Records<Opened> opened;
  Records<Closed> closed;
  RunRecords r;
  bool in_runs;
  // Whether the pass stopped at a key met again.
  bool unsorted;
  R_xlen_t n_keys;
  // The element at which the fused pass stopped, or -1.
  R_xlen_t stopped;
};

struct Runs {
  RunRecords r;
  bool unsorted;
  R_xlen_t n_keys;
  R_xlen_t stopped;
};

struct InPlace {
  Columns c;
  R_xlen_t opened;
  R_xlen_t closed;
  R_xlen_t n_keys;
  R_xlen_t stopped;
};

inline bool in_runs(const Fused& f) { return f.in_runs; }
inline bool in_runs(const Lists&) { return false; }
inline bool in_runs(const Runs&) { return true; }
inline bool in_runs(const InPlace&) { return false; }

inline void append_run(RunRecords& r, const Closed& x, bool count) {
  const Run run = {x.total, x.group, x.last};
  append(r.runs, run, count);
}

// Each adds the record when `count`; the lists write it anyway, so that
// their caller needs no branch.
inline void open_row(Fused& f, const Opened& x, bool count = true) {
  if (!f.in_runs) append(f.opened, x, count);
}
inline void close_row(Fused& f, const Closed& x, bool count = true) {
  if (f.in_runs) {
    append_run(f.r, x, count);
  } else {
    append(f.closed, x, count);
  }
}
inline void open_row(Lists& f, const Opened& x, bool count = true) {
  append(f.opened, x, count);
}
inline void close_row(Lists& f, const Closed& x, bool count = true) {
  append(f.closed, x, count);
}
inline void open_row(Runs&, const Opened&, bool = true) {}
inline void close_row(Runs& f, const Closed& x, bool count = true) {
  append_run(f.r, x, count);
}
inline void open_row(InPlace& f, const Opened& x, bool count = true) {
  if (count) f.c.first[f.opened++] = static_cast<double>(x.first) + 1.0;
}
inline void close_row(InPlace& f, const Closed& x, bool count = true) {
  if (!count) return;
  const R_xlen_t r = f.closed++;
  f.c.group[r] = static_cast<double>(x.group);
  f.c.last[r] = static_cast<double>(x.last) + 1.0;
  f.c.size[r] = static_cast<double>(x.size);
  f.c.total[r] = x.total;
}

// A pass that starts over (keys.h) does so with fresh states: so do the
// records and the keys' numbers.
inline void restart(RunRecords& r) {
  use_block(r.runs, 0);
  use_block(r.key_starts, 0);
  r.pending = false;
}
inline void restart(Fused& f) {
  if (f.in_runs) {
    restart(f.r);
  } else {
    use_block(f.opened, 0);
    use_block(f.closed, 0);
  }
  f.unsorted = false;
  f.n_keys = 0;
  f.stopped = -1;
}
inline void restart(Lists& f) {
  use_block(f.opened, 0);
  use_block(f.closed, 0);
  f.n_keys = 0;
  f.stopped = -1;
}
inline void restart(Runs& f) {
  restart(f.r);
  f.unsorted = false;
  f.n_keys = 0;
  f.stopped = -1;
}
inline void restart(InPlace& f) {
  f.opened = 0;
  f.closed = 0;
  f.n_keys = 0;
  f.stopped = -1;
}

// At the start of a stretch of a key (`met` before, as key number `key`):
// whether the sink takes it. Runs take the next key, or the latest one
// going on, and keep the latest key's open group as the next key starts.
template <typename Sink>
inline bool begin_stretch(Sink& f, bool met, std::uint32_t key, R_xlen_t from) {
  if (!in_runs(f)) return true;
  if (met) {
    if (static_cast<R_xlen_t>(key) + 1 == f.n_keys) return true;
    f.unsorted = true;
    f.stopped = from;
    return false;
  }
  RunRecords& r = f.r;
  if (r.pending) {
    r.runs.next += 1;
    if (r.runs.next == r.runs.end) next_block(r.runs);
    r.pending = false;
  }
  const std::uint32_t start = static_cast<std::uint32_t>(record_count(r.runs));
  append(r.key_starts, start);
  return true;
}

inline bool begin_stretch(InPlace&, bool, std::uint32_t, R_xlen_t) { return true; }
inline void end_stretch(InPlace&, const Closed&, bool) {}
inline bool begin_stretch(Lists&, bool, std::uint32_t, R_xlen_t) { return true; }
inline void end_stretch(Lists&, const Closed&, bool) {}

// At the end of a stretch: the record of the key's open group, `open` when
// it has elements.
template <typename Sink>
inline void end_stretch(Sink& f, const Closed& x, bool open) {
  if (!in_runs(f)) return;
  close_row(f, x, false);
  f.r.pending = open;
}

// Whether the open group of key `key` is written after the last row: runs
// have every key's written but the latest one's.
template <typename Sink>
inline bool closes_at_end(const Sink& f, std::uint32_t key) {
  return !in_runs(f) || static_cast<R_xlen_t>(key) + 1 == f.n_keys;
}

// Whether g, which differs from the key's group, is a plain next group: a
// whole number above it and below 2^32, of a key met before.
inline bool plain_next(const Current& o, double g) {
  const bool above = (o.size != 0) & (g > static_cast<double>(o.group)) & (g < group_most);
  // Converted only when in range.
  const double in_range = pick(above, g, 0.0);
  return above & (static_cast<double>(static_cast<std::uint32_t>(in_range)) == in_range);
}

// What no plain step takes: a key's first element, a number to refuse, or
// one that ends the fused pass (below the key's group, or 2^32 and above).
// Returns whether the pass goes on; the caller then adds the element.
template <typename Sink>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
bool unusual_step(Sink& f, Current& o, double g, R_xlen_t i) {
  check_group(i, g);
  if (o.size != 0 || g >= group_most) {
    f.stopped = i;
    return false;
  }
  o.key = static_cast<std::uint32_t>(f.n_keys);
  f.n_keys += 1;
  const Opened opened = {static_cast<std::uint32_t>(i), o.key};
  open_row(f, opened);
  o.group = static_cast<std::uint32_t>(g);
  return true;
}

// The walk over rows from..to-1 of one key. A key moves on to its next
// group at an element whose number differs from its group's: the group
// closes and the next opens. Numbers are checked where they change, in
// stored order, so the first bad element is refused whatever its key.
//
// The first element's state comes from memory (keys in random order make
// every stretch one element long): its step writes both records whether or
// not the group changes, and counts them only when it does, so that no
// branch waits for the state.
template <typename W, typename G, typename Sink>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void walk_groups(Sink& f, Current& slot, const W* w, const G* groups, R_xlen_t from,
                        R_xlen_t to) {
  Current o = slot;
  {
    const double g = group_number(groups[from]);
    // A key's first element always goes through the checks: its state's
    // group 0 would otherwise take a number 0 as no change.
    const bool changes = (g != static_cast<double>(o.group)) | (o.size == 0);
    if (changes && !plain_next(o, g)) {
      if (!unusual_step(f, o, g, from)) return;
      o.total = 0.0 + weight(w[from]);
      o.size = 1;
    } else {
      close_row(f, o, changes);
      const Opened opened = {static_cast<std::uint32_t>(from), o.key};
      open_row(f, opened, changes);
      o.group = changes ? static_cast<std::uint32_t>(g) : o.group;
      // Each total is summed from 0, so that a group of one -0 has the total
      // 0, as the running totals of the grouping have.
      o.total = pick(changes, 0.0, o.total) + weight(w[from]);
      o.size = (changes ? 0 : o.size) + 1;
    }
  }
  for (R_xlen_t i = from + 1; i < to; ++i) {
    const double g = group_number(groups[i]);
    if (g != static_cast<double>(o.group)) {
      if (!plain_next(o, g)) {
        // Only a refusal or the end of the pass: the key has been met.
        unusual_step(f, o, g, i);
        return;
      }
      o.last = static_cast<std::uint32_t>(i - 1);
      close_row(f, o);
      const Opened opened = {static_cast<std::uint32_t>(i), o.key};
      open_row(f, opened);
      o.group = static_cast<std::uint32_t>(g);
      o.total = 0.0;
      o.size = 0;
    }
    o.total += weight(w[i]);
    o.size += 1;
  }
  // Field by field: a copy of the whole state would be read back from the
  // stack in wider pieces than it was written, which stalls the store.
  slot.total = o.total;
  slot.group = o.group;
  slot.size = o.size;
  slot.last = static_cast<std::uint32_t>(to - 1);
  slot.key = o.key;
}

// A fused pass into the records of `f` on the key table: `stretch(slot,
// from, to)` walks rows from..to-1 of one key, `finish(state)` closes a
// key's open group after the last row. The records start again with a pass
// that does (keys.h), and the walk polls for interrupts more often than the
// key table: these rows, with their records, take longer to cover than the
// grouping's do. Without optimisation (a debug build), with keys that change
// at every row, poll_interval rows took over 0.2 s here, and a poll every
// eighth of them still let cumsum_groups(value = "table") run 0.22 s after
// an interrupt. So it polls 32 times as often, a poll per 65536 rows.
template <typename State, typename Sink, typename Start, typename Stretch, typename Finish>
void walk_records(SEXP columns, R_xlen_t n, bool huge_pages, Sink& f, Start start,
                  Stretch stretch, Finish finish) {
  f.n_keys = 0;
  f.stopped = -1;
  const R_xlen_t poll_rows = poll_interval / 32;
  R_xlen_t work_left = poll_rows;
  auto run = [&f, &stretch, &work_left, poll_rows](State& slot, R_xlen_t from, R_xlen_t to) {
    if (from == 0) restart(f);
    if (f.stopped < 0) stretch(slot, from, to);
    work_left -= to - from;
    if (work_left <= 0) {
      work_left = poll_rows;
      poll_interrupt();
    }
  };
  walk_keys<State>(columns, n, huge_pages, start, run, finish);
}

// The fused pass into `f`; f.stopped >= 0 when it stopped.
template <typename W, typename G, typename Sink>
void fused_pass(const W* w, const G* groups, SEXP columns, R_xlen_t n, bool huge_pages,
                Sink& f) {
  auto start = [](Current& s) {
    s.total = 0.0;
    s.group = 0;
    s.size = 0;
    s.last = 0;
    s.key = 0;
  };
  auto stretch = [&f, w, groups](Current& slot, R_xlen_t from, R_xlen_t to) {
    if (!begin_stretch(f, slot.size != 0, slot.key, from)) return;
    walk_groups(f, slot, w, groups, from, to);
    end_stretch(f, slot, true);
  };
  auto finish = [&f](Current& s) {
    if (f.stopped < 0 && s.size != 0 && closes_at_end(f, s.key)) close_row(f, s);
  };
  walk_records<Current>(columns, n, huge_pages, f, start, stretch, finish);
}

// Without keys, the number of times the group number changes, the first
// element included: the number of rows when every change is to a plain
// next group, and more than the pass writes otherwise.
template <typename G>
R_xlen_t changes_of(const G* groups, R_xlen_t n) {
  R_xlen_t changes = n > 0 ? 1 : 0;
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = from == 0 ? 1 : from; i < to; ++i) changes += groups[i] != groups[i - 1];
  });
  return changes;
}

// The fused pass's result: both lists sorted by key, stably, each into the
// columns it fills, so that each key's rows come in the order its groups
// opened and closed; then, when `keyed`, each key's first position, that
// of its first row, and its number of rows. Unprotects the lists.
template <typename Sink>
SEXP keyed_result(Sink& f, bool keyed, bool huge_pages) {
  const R_xlen_t n_rows = record_count(f.closed);
  // Where each key's rows start, then end (fewer than 2^32 rows), and a
  // second copy for the second list.
  SEXP starts_buffer = Rf_protect(allocate_items(2 * (f.n_keys + 1), sizeof(std::uint32_t)));
  std::uint32_t* starts = items_of<std::uint32_t>(starts_buffer);
  std::uint32_t* starts_opened = starts + f.n_keys + 1;
  std::fill(starts, starts + f.n_keys + 1, std::uint32_t(0));
  if (f.n_keys > 1) {
    each_record(f.opened, [starts](const Opened& x) { starts[x.key + 1] += 1; });
    for (R_xlen_t k = 0; k < f.n_keys; ++k) starts[k + 1] += starts[k];
  }
  std::copy(starts, starts + f.n_keys + 1, starts_opened);
  Columns c;
  SEXP result = Rf_protect(new_columns(n_rows, keyed ? f.n_keys : -1, huge_pages, &c));
  each_record(f.opened, [starts_opened, &c](const Opened& x) {
    c.first[starts_opened[x.key]++] = static_cast<double>(x.first) + 1.0;
  });
  each_record(f.closed, [starts, &c](const Closed& x) {
    const std::uint32_t r = starts[x.key]++;
    c.group[r] = static_cast<double>(x.group);
    c.last[r] = static_cast<double>(x.last) + 1.0;
    c.size[r] = static_cast<double>(x.size);
    c.total[r] = x.total;
  });
  // Each key's rows now end where the next key's start.
  if (keyed) key_columns_of(c, f.n_keys, starts);
  Rf_unprotect(4);
  return result;
}

// The result of a pass into runs, its rows in the order of their runs: each
// starts after the last of the one before; with keys (`keyed`), each key's
// after the previous key's. Unprotects the runs.
SEXP runs_result(const RunRecords& runs, R_xlen_t n_keys, bool keyed, bool huge_pages) {
  const R_xlen_t n_rows = record_count(runs.runs);
  Columns c;
  SEXP result = Rf_protect(new_columns(n_rows, keyed ? n_keys : -1, huge_pages, &c));
  R_xlen_t r = 0;
  double first = 1.0;
  each_record(runs.runs, [&r, &first, &c](const Run& x) {
    const double last = static_cast<double>(x.last) + 1.0;
    c.group[r] = static_cast<double>(x.group);
    c.first[r] = first;
    c.last[r] = last;
    c.size[r] = last - first + 1.0;
    c.total[r] = x.total;
    first = last + 1.0;
    ++r;
  });
  if (keyed) {
    // Each key's runs end where the next key's start.
    R_xlen_t k = -1;
    each_record(runs.key_starts, [&k, &c](const std::uint32_t& start) {
      if (k >= 0) c.key_rows[k] = static_cast<double>(start) - c.key_rows[k];
      ++k;
      c.key_first[k] = c.first[start];
      c.key_rows[k] = static_cast<double>(start);
    });
    if (k >= 0) c.key_rows[k] = static_cast<double>(n_rows) - c.key_rows[k];
  }
  Rf_unprotect(3);
  return result;
}

// Whether the keys seem to come in runs, each key's rows together, as
// sorted keys do: judged on the first rows, numbered as the key table
// numbers them (by first appearance, so that their codes never fall).
// Keys that do are taken into runs first; keys that come back after the
// rows looked at stop that pass, which then starts over into the lists.
// A pass that stops still walks every row of the key table, so keys in
// any order go to the lists at once.
const R_xlen_t rows_looked_at = R_xlen_t(1) << 16;

bool keys_in_runs(SEXP columns, R_xlen_t n) {
  if (columns == R_NilValue || n < 2) return true;
  KeyCodes prefix;
  const R_xlen_t m = std::min(n, rows_looked_at);
  number_keys(columns, m, false, &prefix);
  bool in_runs = true;
  for (R_xlen_t i = 1; i < m && in_runs; ++i) in_runs = prefix.code[i] >= prefix.code[i - 1];
  Rf_unprotect(2);
  return in_runs;
}

// Empty runs, on the protect stack (two vectors).
void start_runs(RunRecords& r) {
  start_records(r.runs);
  start_records(r.key_starts);
  r.pending = false;
}

// ---- the general pass ------------------------------------------------------

template <typename W, typename G>
SEXP general_table(const W* w, const G* groups, SEXP columns, R_xlen_t n, bool huge_pages) {
  // The key table leaves its codes and first rows on the protect stack.
  KeyCodes key_codes;
  number_keys(columns, n, huge_pages, &key_codes);
  const int* codes = key_codes.code;
  const R_xlen_t n_keys = n == 0 ? 0 : key_codes.count;
  Open* open = start_slots(n_keys);
  Table t;
  start_table(t, open, n_keys, n);
  walk_rows(w, groups, codes, n, t);
  int held = t.hash == NULL ? 4 : 5;
  const R_xlen_t n_rows = t.n_rows;
  SEXP order_buffer = Rf_protect(allocate_items(n_rows + n_keys + 1, sizeof(R_xlen_t)));
  R_xlen_t* order = items_of<R_xlen_t>(order_buffer);
  order_rows(t, order, order + n_rows);
  Columns c;
  SEXP result = Rf_protect(new_columns(n_rows, codes != NULL ? n_keys : -1, huge_pages, &c));
  // A key's first row need not hold its first element, when its numbers
  // went back; order_rows() left where each key's rows end.
  const R_xlen_t* ends = order + n_rows;
  for (R_xlen_t k = 0; codes != NULL && k < n_keys; ++k) {
    c.key_first[k] = static_cast<double>(t.open[k].key_first) + 1.0;
    c.key_rows[k] = static_cast<double>(ends[k] - (k == 0 ? 0 : ends[k - 1]));
  }
  for (R_xlen_t r = 0; r < n_rows; ++r) {
    const Row& row = t.rows[order[r]];
    c.group[r] = row.group;
    c.first[r] = static_cast<double>(row.first) + 1.0;
    c.last[r] = static_cast<double>(row.last) + 1.0;
    c.size[r] = row.size;
    c.total[r] = row.total;
  }
  Rf_unprotect(held + 2);
  return result;
}

// The fused pass where it runs, the general pass where it stops or cannot.
template <typename W, typename G>
SEXP table_of(const W* w, const G* groups, SEXP columns, R_xlen_t n, bool huge_pages) {
  if (n <= fused_most && columns == R_NilValue) {
    // One key: the rows are counted first and written in their place.
    InPlace f;
    SEXP result = Rf_protect(new_columns(changes_of(groups, n), -1, huge_pages, &f.c));
    fused_pass(w, groups, columns, n, huge_pages, f);
    Rf_unprotect(1);
    if (f.stopped < 0) return result;
  } else if (n <= fused_most) {
    // Keys in runs first; keys that come back, or numbers that go back (a
    // caller's own), stop it.
    if (keys_in_runs(columns, n)) {
      Fused runs;
      runs.in_runs = true;
      start_runs(runs.r);
      fused_pass(w, groups, columns, n, huge_pages, runs);
      if (runs.stopped < 0) return runs_result(runs.r, runs.n_keys, true, huge_pages);
      Rf_unprotect(2);
      if (!runs.unsorted) return general_table(w, groups, columns, n, huge_pages);
    }
    Fused f;
    f.in_runs = false;
    start_records(f.opened);
    start_records(f.closed);
    fused_pass(w, groups, columns, n, huge_pages, f);
    if (f.stopped < 0) return keyed_result(f, true, huge_pages);
    Rf_unprotect(2);
  }
  return general_table(w, groups, columns, n, huge_pages);
}

// ---- the table of the grouping's own groups ----------------------------------

// cumsum_groups(value = "table"): the rule's steps (steps.h) and the table's
// records in the same fused pass, so that no group number is written per
// row. Each key's state is its open group as above (Current, 24 bytes, a
// state of the key table on one cache line), which holds the rule's state
// (steps.h) packed: the group and the count in 31 bits each, their top bits
// the rule's two markers. A key in its last group (size -Inf in the rule)
// has the top bit of `group` set, and keeps counting its elements, which
// the rule's marker does not; a group of one oversized element (size +Inf)
// has the top bit of `size` set, and a count of 1. `key` is unmet before
// the key's first element. So this pass runs on fewer than 2^31 - 1
// elements, whose group numbers (one past the last group after the cut)
// stay below 2^31 but where oversized = "rest" sends a key to a group
// max_groups of 2^31 or more: the others are grouped first, into a vector,
// and tabled as group_table() tables them.
const std::uint32_t marker = std::uint32_t(1) << 31;
const std::uint32_t unmet = UINT32_MAX;
const R_xlen_t tabled_most = R_xlen_t(marker) - 2;

// A key's state while its stretch runs: the rule's state unpacked, in
// registers, the count of a locked group beside it.
struct Walk {
  State rule;
  double locked;
  std::uint32_t last;
  std::uint32_t key;
};

inline Walk unpack(const Current& t) {
  Walk k;
  const double count = static_cast<double>(t.size & ~marker);
  k.rule.total = t.total;
  k.rule.group = static_cast<double>(t.group & ~marker);
  k.rule.size =
      pick((t.group & marker) != 0, -infinity, pick((t.size & marker) != 0, infinity, count));
  k.locked = count;
  k.last = t.last;
  k.key = t.key;
  return k;
}

inline void pack(Current& t, const Walk& k) {
  const double size = k.rule.size;
  const bool locked = size == -infinity;
  const bool alone = size == infinity;
  const double count = pick(locked, k.locked, pick(alone, 1.0, size));
  t.total = k.rule.total;
  t.group = static_cast<std::uint32_t>(k.rule.group) | (locked ? marker : 0);
  t.size = static_cast<std::uint32_t>(count) | (alone ? marker : 0);
  t.last = k.last;
  t.key = k.key;
}

// The elements in the group of a key's state.
inline double count_of(const State& s, double locked) {
  return pick(s.size < 0.0, locked, pick(s.size == infinity, 1.0, s.size));
}

inline Closed closed_row(double total, double group, double size, std::uint32_t last,
                         std::uint32_t key) {
  Closed c;
  c.total = total;
  c.group = static_cast<std::uint32_t>(group);
  c.size = static_cast<std::uint32_t>(size);
  c.last = last;
  c.key = key;
  return c;
}

// One element: the rule's step, then the records of the group it opens and
// of one that closes. Before the cut a group closes as the next opens, with
// the state as it was; after the cut, at the element that closes it, whose
// running total is the group's. A group the step locks has 1 element when
// the rule locks it as the element opens it (before the cut), none when it
// locks it empty (after).
//
// The first element of a stretch (First) has its state from memory, and
// may be its key's first (`met` false): as in walk_groups(), it writes both
// records and counts each only when it is one, so that no branch waits for
// the state.
template <bool After, bool First, typename Sink, typename W>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void table_step(Sink& f, Walk& k, const Current& slot, bool met, const W* w,
                       const Rule& rule, R_xlen_t i) {
  const State p = k.rule;
  double total;
  k.rule = step<After, First, true>(p, weight(w[i]), rule, i, &total);
  const std::uint32_t at = static_cast<std::uint32_t>(i);
  const Opened opened = {at, k.key};
  const bool closes = k.rule.group != p.group;
  if (First) {
    // The record of the group as it was is the packed state, unmarked.
    Closed c;
    c.total = slot.total;
    c.group = slot.group & ~marker;
    c.size = slot.size & ~marker;
    c.last = slot.last;
    c.key = k.key;
    if (After) {
      open_row(f, opened, c.size == 0);
      c.total = total;
      c.size += 1;
      c.last = at;
      close_row(f, c, closes);
    } else {
      close_row(f, c, closes & met);
      open_row(f, opened, closes | !met);
    }
  } else if (After) {
    const double before = count_of(p, k.locked);
    if (before == 0.0) open_row(f, opened);
    if (closes) close_row(f, closed_row(total, p.group, before + 1.0, at, k.key));
  } else if (closes) {
    close_row(f, closed_row(p.total, p.group, count_of(p, k.locked), k.last, k.key));
    open_row(f, opened);
  }
  k.locked = pick(k.rule.size == -infinity,
                  pick(p.size == -infinity, k.locked + 1.0, After ? 0.0 : 1.0), k.locked);
  k.last = at;
}

template <bool After, typename W, typename Sink>
void rule_pass(const W* w, SEXP columns, R_xlen_t n, const Rule& rule, Sink& f) {
  auto begin = [&rule](Current& t) {
    Walk k;
    start(k.rule, rule);
    k.locked = 0.0;
    k.last = 0;
    k.key = unmet;
    pack(t, k);
  };
  auto stretch = [&f, w, &rule](Current& slot, R_xlen_t from, R_xlen_t to) {
    Walk k = unpack(slot);
    const bool met = k.key != unmet;
    if (!begin_stretch(f, met, k.key, from)) return;
    k.key = met ? k.key : static_cast<std::uint32_t>(f.n_keys);
    f.n_keys += !met;
    table_step<After, true>(f, k, slot, met, w, rule, from);
    for (R_xlen_t i = from + 1; i < to; ++i) {
      table_step<After, false>(f, k, slot, true, w, rule, i);
    }
    pack(slot, k);
    const double count = count_of(k.rule, k.locked);
    end_stretch(f, closed_row(k.rule.total, k.rule.group, count, k.last, k.key), count != 0.0);
  };
  auto finish = [&f](Current& t) {
    const Walk k = unpack(t);
    const double count = count_of(k.rule, k.locked);
    if (k.key != unmet && count != 0.0 && closes_at_end(f, k.key)) {
      close_row(f, closed_row(k.rule.total, k.rule.group, count, k.last, k.key));
    }
  };
  walk_records<Current>(columns, n, rule.huge_pages, f, begin, stretch, finish);
}

template <typename W>
SEXP rule_table(const W* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after) {
  const bool jumps = !after && rule.oversized == REST && rule.max_groups < infinity &&
                     rule.max_groups >= static_cast<double>(marker);
  if (n > tabled_most || jumps) {
    Rule grouping = rule;
    grouping.totals = false;
    SEXP groups = Rf_protect(new_result(n, rule.huge_pages));
    group_in_keys(w, columns, n, grouping, after, REAL(groups));
    SEXP result = table_of(w, static_cast<const double*>(REAL(groups)), columns, n,
                           rule.huge_pages);
    Rf_unprotect(1);
    return result;
  }
  // Keys in runs (no keys, one key, sorted keys) take the runs; keys that
  // come back, the two lists, from the start.
  if (keys_in_runs(columns, n)) {
    Runs f;
    start_runs(f.r);
    if (after) {
      rule_pass<true>(w, columns, n, rule, f);
    } else {
      rule_pass<false>(w, columns, n, rule, f);
    }
    if (f.stopped < 0) return runs_result(f.r, f.n_keys, columns != R_NilValue, rule.huge_pages);
    Rf_unprotect(2);
  }
  Lists f;
  start_records(f.opened);
  start_records(f.closed);
  if (after) {
    rule_pass<true>(w, columns, n, rule, f);
  } else {
    rule_pass<false>(w, columns, n, rule, f);
  }
  return keyed_result(f, true, rule.huge_pages);
}

}  // namespace

// `columns` is NULL for one key, or the key columns of key_columns().
// Returns a list of the table's columns, positions counted from 1: group,
// first, last, size and total, and with keys key_first and key_rows (each
// key's first element and number of rows, one element per key), all
// doubles.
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
  check_key_columns(columns, n);
  const bool huge_pages = huge_pages_requested();
  const void* w = data_of(weights);
  const void* g = data_of(groups);
  SEXP result;
  if (TYPEOF(weights) == REALSXP && TYPEOF(groups) == REALSXP) {
    result = table_of(static_cast<const double*>(w), static_cast<const double*>(g), columns,
                      n, huge_pages);
  } else if (TYPEOF(weights) == REALSXP) {
    result = table_of(static_cast<const double*>(w), static_cast<const int*>(g), columns, n,
                      huge_pages);
  } else if (TYPEOF(groups) == REALSXP) {
    result = table_of(static_cast<const int*>(w), static_cast<const double*>(g), columns, n,
                      huge_pages);
  } else {
    result = table_of(static_cast<const int*>(w), static_cast<const int*>(g), columns, n,
                      huge_pages);
  }
  Rf_unprotect(2);
  return result;
  END_RCPP
}

SEXP table_in_keys(const double* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after) {
  return rule_table(w, columns, n, rule, after);
}

SEXP table_in_keys(const int* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after) {
  return rule_table(w, columns, n, rule, after);
}
