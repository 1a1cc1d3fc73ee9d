#ifndef VARKUM_CARRY_H
#define VARKUM_CARRY_H

// A stream's chunk (R/state.R): a rule's pass over the chunk's rows that
// starts each key from the state the previous chunk left it, so that a
// stream of chunks gives what one call on all their rows gives. One pass of
// the key table (keys.h, form b) over the state's keys, one row each,
// followed by the chunk's rows, each read from its own vectors (a copy of
// both into one vector cost every chunk fresh memory as large as its
// keys): a known key's row loads its carried state
// and touches no weight or time; the chunk's rows run the rule; then the
// table's states go out, in the order of the keys' first appearance in the
// stream, to the vectors of the next state. cumsum_groups() and
// window_groups() each give it their rule and the frame of their state's
// per-key vectors.
//
// Failure safety: the state given is read, never written; the next
// state's vectors, the table and the marks of the new keys live on the
// protect stack, so a chunk that is refused or fails leaves the caller's
// state as it was.

#include "keys.h"
#include "pages.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// The per-key vectors of a state as R passes them: a list of `count`
// vectors of one length, each of the type `types` gives (REALSXP or
// LGLSXP). Refuses anything else with `message`: R/state.R has checked the
// state, so this stands for a state that was taken apart.
struct Fields {
  R_xlen_t known;
  const void* data[8];
};
Fields fields_argument(SEXP states, const int* types, int count, const char* message);

// A carried group number: a whole number from 1, as a stream's groups are
// counted, and below 2^53, so that the key's next groups are counted
// exactly (from 2^53 on, adding 1 gives the same double again).
inline bool is_group_number(double group) {
  return group >= 1.0 && group < 9007199254740992.0 && group == std::floor(group);
}

// The next state's per-key vectors, in a list of `count` vectors of the
// same types, allocated once the number of keys is known.
struct Saved {
  SEXP list;
  void* data[8];
};
void allocate_saved(Saved* saved, const int* types, int count, R_xlen_t keys);

// Refuses the state's `rows` keys (`known`, a list of columns) and the
// chunk's n (`chunk`, as key_columns() makes them, a factor as its labels)
// when they do not pair up: as many columns, of the same types; both NULL
// for one key.
void check_key_pair(SEXP known, SEXP chunk, R_xlen_t rows, R_xlen_t n);

// The columns of check_key_pair() joined, each of the state's keys followed
// by the chunk's, for the key tables that do not read two vectors in
// sequence. Atomic columns are copied in place of R's c(), whose fresh
// pages fault in one at a time. With `addresses`, one column of strings is
// joined as the addresses of its strings (an integer64 vector, which the
// key table compares by its bits), and *joined_addresses says so: a copy
// of 8 bytes a row, where a vector of strings must store each row's string
// with SET_STRING_ELT(), which reads and writes the string itself, a cache
// miss a row. Equal addresses are equal strings, and so are different
// ones, unless a string must be translated (keys.h). Not protected.
SEXP joined_keys(SEXP known, SEXP chunk, R_xlen_t rows, R_xlen_t n, bool huge_pages,
                 bool addresses, bool* joined_addresses);

// Whether a string of the state's keys, or of the chunk's rows whose bit
// `marks` sets, must be translated before it is compared (columns of
// check_key_pair(); false for keys that are not one column of strings).
bool strings_to_translate(SEXP known, SEXP chunk, R_xlen_t rows, R_xlen_t n,
                          const std::uint64_t* marks);

// The pass. `keys` is NULL (one key, whose carried state there is when
// known is 1) or the chunk's n rows of keys, which follow the state's
// `known` keys, `known_keys` (both checked by check_key_pair());
// frame.load(S&, k) reads the state of the state's key k into S,
// frame.save(const S&, k) writes key k's state to the next state, whose
// vectors frame.allocate(keys) makes first; rule.start(S&) is a new key's
// state, rule(S&, from, to) the rule over the chunk's rows from..to-1 (rows
// of the chunk, from 0: positions in refusals are the chunk's). S has a
// `group` that is at least 1 once a key has a row. `marks` has a bit per
// chunk row, set at the first row of each key that the state did not
// hold. Returns the number of keys of the next state.
//
// A key's state is S itself, so that the table's records stay as small as
// the plain call's (a record of 40 bytes, for a key's place beside the
// state, cost 1.4 to 2 times the pass at 10^5 keys): a state the table has
// just started has group 0, which tells a key's first row, and the table
// hands the states to finish() in the order of the keys' first rows, which
// is the next state's order. The key table may start its pass again from
// row 0 with fresh states (a string that must be translated): every known
// key is then loaded again, and the count and marks start afresh.
template <typename S, typename Frame, typename Rule>
R_xlen_t carry_pass(SEXP known_keys, SEXP keys, R_xlen_t known, R_xlen_t n, bool huge_pages,
                    Frame& frame, Rule& rule, std::uint64_t* marks) {
  R_xlen_t count = 0;
  R_xlen_t saved = 0;
  const std::size_t mark_bytes = static_cast<std::size_t>((n + 63) / 64) * sizeof(std::uint64_t);
  std::memset(marks, 0, mark_bytes);
  auto start = [](S& s) { s.group = 0.0; };
  auto run = [&](S& s, R_xlen_t from, R_xlen_t to) {
    // The common stretch, first: a chunk's rows of a key met before.
    if (__builtin_expect((from >= known) & (s.group != 0.0), 1)) {
      rule(s, from - known, to - known);
      return;
    }
    if (from == 0) {
      count = 0;
      std::memset(marks, 0, mark_bytes);
    }
    if (s.group == 0.0) {
      ++count;
      if (from < known) {
        frame.load(s, from);
      } else {
        rule.start(s);
        const R_xlen_t row = from - known;
        marks[row / 64] |= std::uint64_t(1) << (row % 64);
      }
    } else if (from < known) {
      refuse("'state' holds a key twice: it is not a state that a stream made.");
    }
    if (from < known) {
      // A stretch holds one key: two rows of the state in it are one key twice.
      if (to > from + 1 && from + 1 < known) {
        refuse("'state' holds a key twice: it is not a state that a stream made.");
      }
      from = known;
      if (to <= from) return;
    }
    rule(s, from - known, to - known);
  };
  auto finish = [&](S& s) {
    if (saved == 0) frame.allocate(count);
    frame.save(s, saved++);
  };
  if (keys == R_NilValue) {
    // One key: its carried state is loaded at the start, not from a row.
    S s;
    if (known == 1) {
      frame.load(s, 0);
    } else {
      rule.start(s);
      if (n > 0) marks[0] |= 1;
    }
    in_pieces(n, [&](R_xlen_t from, R_xlen_t to) { rule(s, from, to); });
    count = known == 1 || n > 0 ? 1 : 0;
    if (count == 1) finish(s);
  } else {
    // Keys the table does not read in sequence (several columns, say) are
    // walked joined into one vector; one column of strings first as the
    // addresses of its strings, which is right unless a string of the
    // state's keys or a new key of the chunk (every distinct string of
    // the pass) must be translated: the pass then runs again on the strings.
    // A refusal that the rule throws there may be one of a key split in
    // two, too: the pass then runs again on the strings, from a protect
    // stack reset to the marker `top` (the pass's vectors are left on it).
    bool addresses = true;
    for (;;) {
      bool joined_addresses = false;
      auto join = [&]() {
        return joined_keys(known_keys, keys, known, n, huge_pages, addresses, &joined_addresses);
      };
      PROTECT_INDEX top;
      R_ProtectWithIndex(R_NilValue, &top);
      try {
        walk_keys_in_sequence<S>(known_keys, known, keys, n, huge_pages, start, run, finish,
                                 join);
      } catch (varkum_error&) {
        if (!joined_addresses || !strings_to_translate(known_keys, keys, known, n, marks)) {
          throw;
        }
        PROTECT_INDEX now;
        R_ProtectWithIndex(R_NilValue, &now);
        Rf_unprotect(now + 1 - top);
        addresses = false;
        saved = 0;
        continue;
      }
      Rf_unprotect(1);
      if (!joined_addresses || !strings_to_translate(known_keys, keys, known, n, marks)) break;
      addresses = false;
      saved = 0;
    }
  }
  if (saved == 0) frame.allocate(count);
  return count;
}

// The next state's key columns: the state's `rows` keys, then the chunk's
// keys at the rows whose bit `marks` sets (the first rows of the keys new
// in it, in order), `count` in all, each column with the attributes of the
// state's column in `known`; NULL for NULL. In place of R's c() of the
// columns, whose SET_STRING_ELT() takes a cache miss per string. Not
// protected.
SEXP next_keys(SEXP known, SEXP chunk, R_xlen_t rows, R_xlen_t n, const std::uint64_t* marks,
               R_xlen_t count);

// cumsum_groups()'s chunk: see entries.cpp.
struct Rule;
SEXP cumsum_carry(SEXP weights, SEXP known_keys, SEXP keys, SEXP states, Rule rule,
                  bool after);

#endif
