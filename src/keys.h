#ifndef VARKUM_KEYS_H
#define VARKUM_KEYS_H

// The one table of keys of the library: every function that takes `by`
// numbers its keys here, in C++, by value.
//
// What R passes: NULL (every row one key), or the list of atomic columns
// that R's key_columns(by, n) makes of `by` (it has checked that each is an
// atomic vector as long as the weights). Rows equal in every column are one
// key. Within a column, keys compare as match() compares them:
//   - integer, logical and factor columns by their integer values (a factor
//     by its codes), NA a key of its own;
//   - double columns by value: -0 equals 0, every NaN is one key and NA
//     another; a class (Date, POSIXct, difftime, ...) changes nothing;
//   - bit64's integer64 by its 64-bit value;
//   - strings by their characters: the latin1 and native spellings of a
//     string equal its UTF-8 spelling (each distinct string is translated
//     once), strings marked "bytes" equal only the same bytes so marked;
//   - complex and raw columns by value (complex -0 and NaN parts as doubles).
// Other column types are refused.
//
// Two forms share the table:
//   (a) codes: number_keys() gives every row a code from 1 to K, K being the
//       number of keys, numbered by first appearance, and each key's first
//       row. For routines that work key by key or per code (gather the rows
//       of each key, one result per key).
//   (b) the fused pass: walk_keys() runs a rule with per-key state over the
//       rows in their order, one pass, with no code vector in between; it is
//       what cumsum_groups() uses.
//
// Safety against crafted keys: keys are hashed by a finalizer that mixes
// every bit of the key with a seed chosen at every call, so no fixed set of
// keys collides on every run; the table keeps its load at most one half and
// rebuilds itself with a new seed should a probe ever run long. Integer keys
// of a small range index a direct table instead, which no key can crowd.
//
// Speed: a pass holds its first 1024 keys in a small table, their records
// side by side and an index of 2-byte slots into them at most an eighth
// full (at most 8192 slots, 48 KiB in all for 24-byte states, cached), so
// that a row's probe seldom passes its home slot. Past them the states
// move, once, to the large table: a
// compact index (a quarter full up to 2^16 slots, half full above) whose
// slots carry a tag of the hash, and dense records; once the index
// outgrows 2^14 slots, the rows' keys are hashed 192 rows ahead, their
// slots fetched then and their records 96 rows ahead, so that neither of a
// row's two misses is waited for. Both forms run on that one pass.
//
// Memory: the large table's index has 4-byte slots into records that grow
// by blocks, never copied: at most 56 bytes per key at the peak for the
// fused pass's 24-byte states (index 24 while it doubles, records 32), 48
// for codes (records 24), besides the vector of codes. A direct table for
// integer keys is used only while it costs at most a result's size per row
// (eight bytes of states a row for the fused pass, four of codes for (a)).
//
// Failure safety (the rule of the boundary): every table is an R vector on
// the protect stack, so an R error during the work (a failed allocation, a
// string's translation) frees it; the loops over rows raise nothing but the
// C++ exceptions of a refusal or an interrupt.

#include "boundary.h"

#include <cstddef>
#include <cstdint>

// Refuses, with a varkum_error, `columns` that are neither NULL nor a list
// of such columns as long as the weights (n). Every entry calls it with its
// other checks, before its result is allocated.
void check_key_columns(SEXP columns, R_xlen_t n);

// ---- (a) codes --------------------------------------------------------------

struct KeyCodes {
  // Number of keys, K: 0 for no rows, 1 for `columns` NULL with rows.
  R_xlen_t count;
  // code[i], from 1 to K, is row i's key (rows from 0); NULL when `columns`
  // is NULL (every row key 1). Points into `codes`.
  const int* code;
  // first[k - 1] is the first row (from 0) of key k. Points into `firsts`.
  const R_xlen_t* first;
  // The R vectors that hold them: an integer vector of n codes (R_NilValue
  // for `columns` NULL), and a raw vector of K row numbers.
  SEXP codes;
  SEXP firsts;
};

// Numbers the n rows of `columns` (see above) by first appearance. Leaves
// exactly two vectors on the protect stack (out->codes and out->firsts, in
// this order), which the caller unprotects when it is done with them; codes
// may be returned to R (a plain integer vector). Refuses more keys than an
// int counts. Callable from any entry once check_key_columns() has passed;
// may raise R errors (allocation, a string's translation) on plain SEXPs
// only, as the boundary's rule allows, and polls for interrupts.
void number_keys(SEXP columns, R_xlen_t n, bool huge_pages, KeyCodes* out);

// Names for one result per key, as balanced_limit() gives them: when
// `columns` is one character or factor column, each key's value at its
// first row as a string (a factor's level); R_NilValue otherwise. Not
// protected.
SEXP key_names(SEXP columns, const KeyCodes& codes);

// ---- (b) the fused pass -----------------------------------------------------

// Runs a rule over rows 0..n-1 in order, with one State per key:
//
//   walk_keys<State>(columns, n, huge_pages, start, run);
//
//   start(State& s)                      a key's state before its first row;
//   run(State& s, R_xlen_t from, R_xlen_t to)
//                                        rows from..to-1, all of one key, in
//                                        order: a run of equal keys, or a
//                                        part of one; s is that key's state.
//
// run is called for consecutive stretches that cover 0..n-1 once, in
// order; it may keep the state in registers over its rows (copy in, copy
// back). Between stretches the table polls for an interrupt every few
// million rows. State is a plain struct (trivially copyable) of at most 32
// bytes. The states live in R memory on the protect stack, freed at return
// or on any error. `columns` NULL runs one state over every row.
//
// Several columns, and strings that must be translated, are first numbered
// as in (a) and the pass then runs on the codes (a direct table): the same
// rule, one more read of the rows. A string that must be translated is
// found at its first row when it is among the first 1024 keys, else once
// the pass is done (or in place of a refusal that run throws as a
// varkum_error): the pass then starts again from row 0 with fresh states,
// so run must write nothing but per-row results (each row's, which the new
// pass writes again) and the state it is given.
template <typename State, typename Start, typename Run>
void walk_keys(SEXP columns, R_xlen_t n, bool huge_pages, Start start, Run run);

// The same pass, then finish(State& s) once for every key's state, in the
// order of the keys' first rows, after the last row and before the states
// are released: for rules whose states hold what no row wrote (an open
// group, the state a stream carries). A pass that starts again calls it
// only at its end. finish may allocate (an R error frees the table, as in
// run) but must leave the protect stack as it found it: the table's vectors
// are on top.
template <typename State, typename Start, typename Run, typename Finish>
void walk_keys(SEXP columns, R_xlen_t n, bool huge_pages, Start start, Run run,
               Finish finish);

// The same pass as the first form, with start() and run() compiled into the
// loops over the rows, where walk_keys() calls them through pointers (one
// indirect call a stretch, a row when keys come in random order, with the
// state's load and store on either side of it). Every call site compiles a
// copy of every walk (cumsum_groups()'s, its eight forms in one, is 57 kB
// of code): for the rules whose rows are the hot path, each compiled once,
// with its options chosen inside run(); the others use walk_keys(), whose
// walks compile once per kind of state, so that the library stays within
// R CMD check's size.
template <typename State, typename Start, typename Run>
void walk_keys_inline(SEXP columns, R_xlen_t n, bool huge_pages, Start start, Run run);

// A rule of walk_keys_inline() may also have a member
//
//   R_xlen_t run_while(State& s, R_xlen_t from, R_xlen_t stop, const Same& same)
//
// (a template on Same) that runs rows from, from + 1, ... of one key while
// the row is before stop and same(row) holds, row from always, and returns
// the row after its last: the walks over a direct table and over the first
// keys then leave the end of each run to the rule's own loop over the rows,
// and give it runs of one row where keys come in random order. It must do
// what run() does on the same rows.

// walk_keys_inline() with walk_keys()'s finish(), called as there.
template <typename State, typename Start, typename Run, typename Finish>
void walk_keys_inline(SEXP columns, R_xlen_t n, bool huge_pages, Start start, Run run,
                      Finish finish);

// walk_keys() with finish() over two lists of key columns in sequence, as
// if they were one: the `rows` rows of `first`, then the n rows of
// `columns`, each as check_key_columns() has checked it, with columns of
// the same types (a stream's chunk after its state's keys). One integer or
// logical column whose values over both fit a direct table is read where it
// is; for any other keys, join() returns `first` and `columns` joined into
// one list of columns of rows + n rows (not protected; it may allocate),
// which is walked as walk_keys() walks it. The rule's calls go through
// pointers either way, and the walks compile once per kind of state.
template <typename State, typename Start, typename Run, typename Finish, typename Join>
void walk_keys_in_sequence(SEXP first, R_xlen_t rows, SEXP columns, R_xlen_t n,
                           bool huge_pages, Start start, Run run, Finish finish, Join join);

// ---- implementation of (b), inline for the rule to compile into -------------

#include "keys_walk.h"

#endif
