#ifndef VARKUM_CARRY_H
#define VARKUM_CARRY_H

// A stream's chunk (R/state.R): a rule's pass over the chunk's rows that
// starts each key from the state the previous chunk left it, so that a
// stream of chunks gives what one call on all their rows gives. One pass of
// the key table (keys.h, form b) over the state's keys, one row each,
// followed by the chunk's rows: a known key's row loads its carried state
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

// The pass. `columns` is NULL (one key, whose carried state there is when
// known is 1) or the state's `known` keys followed by the chunk's n rows;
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
R_xlen_t carry_pass(SEXP columns, R_xlen_t known, R_xlen_t n, bool huge_pages, Frame& frame,
                    Rule& rule, std::uint64_t* marks) {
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
  if (columns == R_NilValue) {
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
    walk_keys<S>(columns, known + n, huge_pages, start, run, finish);
  }
  if (saved == 0) frame.allocate(count);
  return count;
}

// The columns the pass reads: each of the state's `rows` keys (`known`, a
// list of columns) followed by the chunk's n (`chunk`, as key_columns()
// makes them, a factor as its labels), NULL for NULL. Atomic columns are
// copied in place of R's c(), whose fresh pages fault in one at a time
// (3.5 to 6 ms for a chunk of 10^6 integer keys, beside 15 to 24 ms for
// the plain call on it). Refuses columns that do
// not pair up; not protected.
SEXP joined_keys(SEXP known, SEXP chunk, R_xlen_t rows, R_xlen_t n, bool huge_pages);

// The next state's key columns: the state's `rows` keys, then the keys new
// in the chunk at the rows whose bit `marks` sets (the first rows of those
// keys, in order), `count` in all, each column with the attributes of the
// state's column in `known`; read from `joined` (joined_keys()), NULL for
// NULL. In place of R's c() of the columns, whose SET_STRING_ELT() takes a
// cache miss per string. Not protected.
SEXP next_keys(SEXP known, SEXP joined, R_xlen_t rows, R_xlen_t n, const std::uint64_t* marks,
               R_xlen_t count);

// cumsum_groups()'s chunk: see entries.cpp.
struct Rule;
SEXP cumsum_carry(SEXP weights, SEXP known_keys, SEXP keys, SEXP states, Rule rule,
                  bool after);

#endif
