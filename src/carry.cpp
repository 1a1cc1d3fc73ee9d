// A stream's chunk (carry.h), and cumsum_groups()'s state in it.

#include "carry.h"
#include "pages.h"
#include "steps.h"

#include <cmath>
#include <cstring>

Fields fields_argument(SEXP states, const int* types, int count, const char* message) {
  Fields f;
  if (TYPEOF(states) != VECSXP || Rf_xlength(states) != count) refuse("%s", message);
  f.known = Rf_xlength(VECTOR_ELT(states, 0));
  for (int j = 0; j < count; ++j) {
    SEXP x = VECTOR_ELT(states, j);
    if (TYPEOF(x) != types[j] || Rf_xlength(x) != f.known) refuse("%s", message);
    f.data[j] = DATAPTR_RO(x);
  }
  return f;
}

void allocate_saved(Saved* saved, const int* types, int count, R_xlen_t keys) {
  for (int j = 0; j < count; ++j) {
    SEXP x = Rf_allocVector(types[j], keys);
    SET_VECTOR_ELT(saved->list, j, x);
    saved->data[j] = DATAPTR(x);
  }
}

namespace {

std::size_t element_size(int type) {
  return type == CPLXSXP ? sizeof(Rcomplex) : type == REALSXP ? sizeof(double)
         : type == RAWSXP ? 1 : sizeof(int);
}

// f(row) for each row of the chunk whose bit `marks` sets, in order.
template <typename F>
void for_marked(const std::uint64_t* marks, R_xlen_t n, F f) {
  for (R_xlen_t w = 0; w < (n + 63) / 64; ++w) {
    for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1) {
      f(w * 64 + __builtin_ctzll(bits));
    }
  }
}

// SET_STRING_ELT() reads and writes the header of every string it stores
// (its type, its reference count): a cache miss per row, as a chunk's
// strings lie all over the heap, which made the copy of 1.1 * 10^6 keys
// take 38 ms, more than the pass on them. Fetched some rows ahead, they
// took 7.5 ms. A string vector that keeps no pointers of its own (ALTREP)
// is read element by element.
void copy_strings(SEXP to, R_xlen_t at, SEXP from, R_xlen_t n) {
  const SEXP* p = static_cast<const SEXP*>(DATAPTR_OR_NULL(from));
  if (p == NULL) {
    for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(to, at + i, STRING_ELT(from, i));
    return;
  }
  const R_xlen_t ahead = 32;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + ahead < n) __builtin_prefetch(p[i + ahead], 1);
    SET_STRING_ELT(to, at + i, p[i]);
  }
}

// The addresses of the n strings of `from`, 8 bytes each (as the key table
// reads strings), to `to`. A string vector that keeps no pointers of its
// own (ALTREP) is read element by element.
void copy_addresses(char* to, SEXP from, R_xlen_t n) {
  const SEXP* p = static_cast<const SEXP*>(DATAPTR_OR_NULL(from));
  if (p != NULL) {
    if (n > 0) std::memcpy(to, p, static_cast<std::size_t>(n) * sizeof(SEXP));
    return;
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    const SEXP s = STRING_ELT(from, i);
    std::memcpy(to + static_cast<std::size_t>(i) * sizeof(SEXP), &s, sizeof(SEXP));
  }
}

}  // namespace

bool strings_to_translate(SEXP known, SEXP chunk, R_xlen_t rows, R_xlen_t n,
                          const std::uint64_t* marks) {
  if (chunk == R_NilValue || Rf_xlength(chunk) != 1 || TYPEOF(VECTOR_ELT(chunk, 0)) != STRSXP) {
    return false;
  }
  SEXP a = VECTOR_ELT(known, 0);
  SEXP b = VECTOR_ELT(chunk, 0);
  for (R_xlen_t k = 0; k < rows; ++k) {
    if (keys::must_translate(STRING_ELT(a, k))) return true;
  }
  bool found = false;
  for_marked(marks, n, [&](R_xlen_t i) { found = found || keys::must_translate(STRING_ELT(b, i)); });
  return found;
}

void check_key_pair(SEXP known, SEXP chunk, R_xlen_t rows, R_xlen_t n) {
  const char* differ = "The state's keys and the chunk's differ in their columns.";
  if (chunk == R_NilValue) {
    if (known != R_NilValue) refuse("%s", differ);
    return;
  }
  check_key_columns(chunk, n);
  check_key_columns(known, rows);
  const R_xlen_t columns = Rf_xlength(chunk);
  if (Rf_xlength(known) != columns) refuse("%s", differ);
  for (R_xlen_t j = 0; j < columns; ++j) {
    if (TYPEOF(VECTOR_ELT(known, j)) != TYPEOF(VECTOR_ELT(chunk, j))) refuse("%s", differ);
  }
}

SEXP joined_keys(SEXP known, SEXP chunk, R_xlen_t rows, R_xlen_t n, bool huge_pages,
                 bool addresses, bool* joined_addresses) {
  const R_xlen_t columns = Rf_xlength(chunk);
  *joined_addresses = false;
  if (addresses && columns == 1 && TYPEOF(VECTOR_ELT(chunk, 0)) == STRSXP) {
    SEXP joined = Rf_protect(Rf_allocVector(VECSXP, 1));
    SEXP x = Rf_allocVector(REALSXP, rows + n);
    SET_VECTOR_ELT(joined, 0, x);
    Rf_setAttrib(x, R_ClassSymbol, Rf_mkString("integer64"));
    char* to = static_cast<char*>(DATAPTR(x));
    prepare_result(to, static_cast<std::size_t>(rows + n) * sizeof(SEXP), huge_pages);
    copy_addresses(to, VECTOR_ELT(known, 0), rows);
    copy_addresses(to + static_cast<std::size_t>(rows) * sizeof(SEXP), VECTOR_ELT(chunk, 0), n);
    *joined_addresses = true;
    Rf_unprotect(1);
    return joined;
  }
  SEXP joined = Rf_protect(Rf_allocVector(VECSXP, columns));
  for (R_xlen_t j = 0; j < columns; ++j) {
    SEXP a = VECTOR_ELT(known, j);
    SEXP b = VECTOR_ELT(chunk, j);
    const int type = TYPEOF(b);
    SEXP x = Rf_allocVector(type, rows + n);
    SET_VECTOR_ELT(joined, j, x);
    // integer64 is told by its class; the others compare by their values.
    Rf_setAttrib(x, R_ClassSymbol, Rf_getAttrib(b, R_ClassSymbol));
    if (type == STRSXP) {
      copy_strings(x, 0, a, rows);
      copy_strings(x, rows, b, n);
      continue;
    }
    // One system call faults the copy's pages in, not one fault per page.
    const std::size_t size = element_size(type);
    char* to = static_cast<char*>(DATAPTR(x));
    prepare_result(to, static_cast<std::size_t>(rows + n) * size, huge_pages);
    // A compact sequence is read through a copy of this call's, not
    // expanded inside the caller's vector (with_own_data()).
    SEXP from_a = Rf_protect(with_own_data(a));
    SEXP from_b = Rf_protect(with_own_data(b));
    if (rows > 0) std::memcpy(to, DATAPTR_RO(from_a), static_cast<std::size_t>(rows) * size);
    if (n > 0) std::memcpy(to + rows * size, DATAPTR_RO(from_b), static_cast<std::size_t>(n) * size);
    Rf_unprotect(2);
  }
  Rf_unprotect(1);
  return joined;
}

SEXP next_keys(SEXP known, SEXP chunk, R_xlen_t rows, R_xlen_t n, const std::uint64_t* marks,
               R_xlen_t count) {
  if (chunk == R_NilValue) return R_NilValue;
  const R_xlen_t columns = Rf_xlength(chunk);
  SEXP next = Rf_protect(Rf_allocVector(VECSXP, columns));
  for (R_xlen_t j = 0; j < columns; ++j) {
    SEXP a = VECTOR_ELT(known, j);
    SEXP b = VECTOR_ELT(chunk, j);
    const int type = TYPEOF(b);
    SEXP y = Rf_allocVector(type, count);
    SET_VECTOR_ELT(next, j, y);
    // The state's column gives the class, and whatever else the stream's
    // first chunk had (a time zone, units); the values compare without them.
    Rf_copyMostAttrib(a, y);
    if (type == STRSXP) {
      copy_strings(y, 0, a, rows);
      R_xlen_t k = rows;
      for_marked(marks, n, [&](R_xlen_t i) { SET_STRING_ELT(y, k++, STRING_ELT(b, i)); });
      continue;
    }
    const std::size_t size = element_size(type);
    // A compact sequence (a state read back by readRDS(), say) is read
    // through a copy of this call's, as in joined_keys().
    SEXP from_a = Rf_protect(with_own_data(a));
    SEXP from_b = Rf_protect(with_own_data(b));
    char* to = static_cast<char*>(DATAPTR(y));
    if (rows > 0) std::memcpy(to, DATAPTR_RO(from_a), static_cast<std::size_t>(rows) * size);
    to += static_cast<std::size_t>(rows) * size;
    const char* from = static_cast<const char*>(DATAPTR_RO(from_b));
    for_marked(marks, n, [&](R_xlen_t i) {
      std::memcpy(to, from + static_cast<std::size_t>(i) * size, size);
      to += size;
    });
    Rf_unprotect(2);
  }
  Rf_unprotect(1);
  return next;
}

namespace {

// The state's per-key vectors (?varkum_state): total, count, group, locked,
// closed. In the native State (steps.h) a locked key has size -Inf and,
// for groups, total -Inf (its steps test against it; the totals' steps go
// on adding to its true total); a closed group has size +Inf and a total
// that no step reads.
const int cumsum_types[] = {REALSXP, REALSXP, REALSXP, LGLSXP, LGLSXP};
const char* const cumsum_broken =
    "'state' is not a state that cumsum_groups() made: its parts do not fit together "
    "(see ?varkum_state).";

struct CumsumFrame {
  Fields given;
  Saved saved;
  bool totals;

  void load(State& s, R_xlen_t k) const {
    const double total = static_cast<const double*>(given.data[0])[k];
    const double count = static_cast<const double*>(given.data[1])[k];
    const bool locked = static_cast<const int*>(given.data[3])[k] == TRUE;
    const bool closed = static_cast<const int*>(given.data[4])[k] == TRUE;
    s.group = static_cast<const double*>(given.data[2])[k];
    s.size = locked ? -infinity : closed ? infinity : count;
    s.total = closed ? 0.0 : locked && !totals ? -infinity : total;
  }
  void allocate(R_xlen_t keys) { allocate_saved(&saved, cumsum_types, 5, keys); }
  void save(const State& s, R_xlen_t k) const {
    const bool locked = s.size == -infinity;
    const bool closed = s.size == infinity;
    static_cast<double*>(saved.data[0])[k] = closed || (locked && !totals) ? NA_REAL : s.total;
    static_cast<double*>(saved.data[1])[k] = closed ? 1.0 : locked ? NA_REAL : s.size;
    static_cast<double*>(saved.data[2])[k] = s.group;
    static_cast<int*>(saved.data[3])[k] = locked;
    static_cast<int*>(saved.data[4])[k] = closed;
  }
};

// What load() relies on, of every key of the state given: a group that is
// a whole number from 1 (a group of 1.5 or Inf would number every later
// group of its key so), flags that are TRUE or FALSE and not both, and a
// count that is NA exactly when the key is locked, else a whole number of
// at least 0.
void check_cumsum_fields(const Fields& f) {
  const double* count = static_cast<const double*>(f.data[1]);
  const double* group = static_cast<const double*>(f.data[2]);
  const int* locked = static_cast<const int*>(f.data[3]);
  const int* closed = static_cast<const int*>(f.data[4]);
  for (R_xlen_t k = 0; k < f.known; ++k) {
    const bool ok = is_group_number(group[k]) && locked[k] != NA_LOGICAL &&
                    closed[k] != NA_LOGICAL &&
                    !(locked[k] && closed[k]) && (std::isnan(count[k]) == (locked[k] == TRUE)) &&
                    (locked[k] || (count[k] >= 0.0 && count[k] == std::floor(count[k])));
    if (!ok) refuse("%s", cumsum_broken);
  }
}

// Every form of the rule in one, as the plain call has it (steps.h), so
// that the walk the rule compiles into is compiled once.
struct CumsumRule {
  RunForm forms;
  void start(State& s) const { ::start(s, *forms.rule); }
  VARKUM_ROW_STEP void operator()(State& s, R_xlen_t from, R_xlen_t to) const {
    forms(s, from, to);
  }
};

}  // namespace

// The weights are checked (weights_argument()), the rule's options too;
// `known_keys` and `keys` are the state's key columns and the chunk's (NULL
// for one key); `states` is list(total, count, group, locked, closed) of the
// state's keys.
// Returns list(result, the next state's five vectors, the next state's key
// columns: next_keys(), NULL for one key).
SEXP cumsum_carry(SEXP weights, SEXP known_keys, SEXP keys, SEXP states, Rule rule,
                  bool after) {
  CumsumFrame frame;
  frame.given = fields_argument(states, cumsum_types, 5, cumsum_broken);
  frame.totals = rule.totals;
  const R_xlen_t known = frame.given.known;
  const R_xlen_t n = Rf_xlength(weights);
  if (keys == R_NilValue && known > 1) refuse("%s", cumsum_broken);
  check_cumsum_fields(frame.given);
  rule.huge_pages = huge_pages_requested();
  const void* w = data_of(weights);
  check_key_pair(known_keys, keys, known, n);
  SEXP value = Rf_protect(Rf_allocVector(VECSXP, 3));
  frame.saved.list = Rf_allocVector(VECSXP, 5);
  SET_VECTOR_ELT(value, 1, frame.saved.list);
  SEXP marks = Rf_allocVector(RAWSXP, (n + 63) / 64 * 8);
  SET_VECTOR_ELT(value, 2, marks);
  SEXP result = new_result(n, rule.huge_pages);
  SET_VECTOR_ELT(value, 0, result);
  std::uint64_t* m = reinterpret_cast<std::uint64_t*>(RAW(marks));
  const bool doubles = TYPEOF(weights) == REALSXP;
  const Pass forms = {doubles ? static_cast<const double*>(w) : NULL,
                      doubles ? NULL : static_cast<const int*>(w), form_of(after, rule)};
  CumsumRule r = {{forms, &rule, REAL(result)}};
  const R_xlen_t count = carry_pass<State>(known_keys, keys, known, n, rule.huge_pages, frame, r, m);
  SET_VECTOR_ELT(value, 2, next_keys(known_keys, keys, known, n, m, count));
  Rf_unprotect(1);
  return value;
}
