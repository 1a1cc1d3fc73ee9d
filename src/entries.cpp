// The .Call entries: each checks its arguments through the boundary
// (boundary.h), reads the huge-page setting after every argument, prepares
// its result, and then hands plain pointers to the rule it runs.

#include "boundary.h"
#include "carry.h"
#include "entries.h"
#include "keys.h"
#include "pages.h"
#include "pcnt_loop.h"
#include "search.h"
#include "steps.h"
#include "windows.h"

// The arguments are converted from the last to the first, one statement
// each, and the group count is checked as soon as it is converted, so that
// with several bad arguments the error is always the one for the group
// limit, then the group count, then `extra`, then the weights.
//
// Then everything that can still raise an R error happens, in this order,
// before the loop: the huge-page setting (an option whose bad value is
// refused after every argument), the data pointers (an ALTREP class's own
// code may refuse them), the result's allocation, and reading the
// random-number state. The loop raises nothing but an interrupt. Writing
// the random-number state back (a locked .Random.seed refuses it) comes
// last, with the result on the protect stack alone. So a call whose result
// cannot be allocated reports R's allocation error whatever the state of
// .Random.seed, and a failing call keeps nothing: the protect stack is
// reset by R's own unwinding.
SEXP _Varkum_pcnt_loop(SEXP weights_sexp, SEXP extra_sexp, SEXP n_groups_sexp,
                       SEXP group_limit_sexp) {
  BEGIN_RCPP
  const double group_limit = scalar_double(group_limit_sexp);
  const int n_groups = scalar_int(n_groups_sexp);
  check_pcnt_group_count(n_groups, weights_sexp);
  Rcpp::Shield<SEXP> extra(numeric_argument(extra_sexp, "extra", false));
  Rcpp::Shield<SEXP> weights(numeric_argument(weights_sexp, "weights", true));
  const bool huge_pages = huge_pages_requested();
  // `extra` is never read, but its data pointer is asked for, as for any
  // argument converted to a numeric vector: a class that refuses it fails
  // the call.
  (void) data_of(extra);
  const R_xlen_t n = Rf_xlength(weights);
  const void* data = data_of(weights);
  Rcpp::Shield<SEXP> result(new_result(n, huge_pages));
  double* groups = REAL(result);
  GetRNGstate();
  if (TYPEOF(weights) == REALSXP) {
    fill_groups(static_cast<const double*>(data), n, n_groups, group_limit, groups);
  } else {
    fill_groups(static_cast<const int*>(data), n, n_groups, group_limit, groups);
  }
  PutRNGstate();
  return result;
  END_RCPP
}

namespace {

const char* const cut_values[] = {"before", "after"};
const char* const oversized_values[] = {"alone", "rest", "error"};
const char* const value_values[] = {"group", "total", "table"};
const int table_value = 2;

// cumsum_groups()'s options, checked in the order of its arguments; *after
// is whether cut = "after", *table whether value = "table" (whose pass
// keeps the running totals). The huge-page setting is read later, after
// every argument.
Rule rule_arguments(SEXP limit, SEXP max_size, SEXP max_groups, SEXP cut, SEXP oversized,
                    SEXP value, bool* after, bool* table) {
  Rule rule;
  rule.limit = limit_argument(limit, "limit");
  rule.max_size = count_argument(max_size, "max_size");
  rule.max_groups = count_argument(max_groups, "max_groups");
  *after = choice_argument(cut, "cut", cut_values, 2, "\"before\" or \"after\"") == 1;
  rule.oversized = choice_argument(oversized, "oversized", oversized_values, 3,
                                   "\"alone\", \"rest\" or \"error\"");
  const int chosen = choice_argument(value, "value", value_values, 3,
                                     "\"group\", \"total\" or \"table\"");
  *table = chosen == table_value;
  rule.totals = chosen != 0;
  rule.huge_pages = false;
  return rule;
}

}  // namespace

// `keys` is NULL (one key) or the columns of keys (keys.h).
SEXP _Varkum_cumsum_groups(SEXP weights_sexp, SEXP limit, SEXP keys, SEXP max_size,
                           SEXP max_groups, SEXP cut, SEXP oversized, SEXP value) {
  BEGIN_RCPP
  SEXP weights = Rf_protect(weights_argument(weights_sexp));
  bool after, table;
  Rule rule = rule_arguments(limit, max_size, max_groups, cut, oversized, value, &after, &table);
  const R_xlen_t n = Rf_xlength(weights);
  check_key_columns(keys, n);
  rule.huge_pages = huge_pages_requested();
  const void* w = data_of(weights);
  if (table) {
    SEXP result = TYPEOF(weights) == REALSXP
                      ? table_in_keys(static_cast<const double*>(w), keys, n, rule, after)
                      : table_in_keys(static_cast<const int*>(w), keys, n, rule, after);
    Rf_unprotect(1);
    return result;
  }
  SEXP result = Rf_protect(new_result(n, rule.huge_pages));
  double* out = REAL(result);
  if (TYPEOF(weights) == REALSXP) {
    group_in_keys(static_cast<const double*>(w), keys, n, rule, after, out);
  } else {
    group_in_keys(static_cast<const int*>(w), keys, n, rule, after, out);
  }
  Rf_unprotect(2);
  return result;
  END_RCPP
}

// One chunk of a stream (R/state.R, carry.h). `known_keys` and `keys` are
// NULL (one key), or the state's key columns, one row per key, and the
// chunk's (keys.h); `states` is list(total, count, group, locked, closed), the state's
// per-key vectors (?varkum_state). Returns list(result, the next state's
// five vectors, the next state's key columns: the state's keys, then the
// chunk's new ones at their first rows). The states given are read, never
// written: a chunk that fails leaves the caller's state as it was.
SEXP _Varkum_cumsum_carry(SEXP weights_sexp, SEXP limit, SEXP known_keys, SEXP keys,
                          SEXP states, SEXP max_size, SEXP max_groups, SEXP cut,
                          SEXP oversized, SEXP value) {
  BEGIN_RCPP
  SEXP weights = Rf_protect(weights_argument(weights_sexp));
  bool after, table;
  Rule rule = rule_arguments(limit, max_size, max_groups, cut, oversized, value, &after, &table);
  if (table) refuse("'value = \"table\"' cannot be used with 'state'.");
  SEXP out = cumsum_carry(weights, known_keys, keys, states, rule, after);
  Rf_unprotect(1);
  return out;
  END_RCPP
}

namespace {

// The weights are double, integer or logical, or integer64; n_groups a whole
// number from 1 to .Machine$integer.max; by NULL for one key, or the
// columns of keys (keys.h), numbered after the weights are accepted; named
// TRUE to name the limits after the keys (key_names()). Integer and logical
// weights get a double copy, NA becoming NA, which the search reads many
// times over.
SEXP balanced_entry(SEXP weights_sexp, SEXP n_groups, SEXP by, SEXP named,
                    bool want_groups) {
  SEXP weights = Rf_protect(weights_argument(weights_sexp));
  const double k = group_count_argument(n_groups);
  weights = as_doubles(weights);
  Rf_unprotect(1);
  Rf_protect(weights);
  const R_xlen_t n = XLENGTH(weights);
  const double* w = static_cast<const double*>(data_of(weights));
  double largest, total;
  scan_weights(w, n, &largest, &total);
  check_key_columns(by, n);
  const bool huge_pages = want_groups && huge_pages_requested();
  const bool names = !want_groups && by != R_NilValue && Rf_asLogical(named) == TRUE;
  SEXP result = balanced(w, n, k, largest, total, by, want_groups, huge_pages, names);
  Rf_unprotect(1);
  return result;
}

}  // namespace

SEXP _Varkum_balanced_limit(SEXP weights, SEXP n_groups, SEXP by, SEXP named) {
  BEGIN_RCPP
  return balanced_entry(weights, n_groups, by, named, false);
  END_RCPP
}

SEXP _Varkum_balanced_groups(SEXP weights, SEXP n_groups, SEXP by, SEXP named) {
  BEGIN_RCPP
  return balanced_entry(weights, n_groups, by, named, true);
  END_RCPP
}

namespace {

// window_groups()'s arguments but the keys, checked in the order of its
// arguments.
WindowRule window_arguments(SEXP time, SEXP width, SEXP gap, SEXP max_size) {
  if (!is_time(time)) {
    refuse("'time' must be a numeric, Date or POSIXct vector, not %s.", describe(time).c_str());
  }
  WindowRule rule;
  rule.width = limit_argument(width, "width");
  rule.gap = limit_argument(gap, "gap");
  rule.max_size = count_argument(max_size, "max_size");
  return rule;
}

}  // namespace

// `keys` is NULL (one key) or the columns of keys (keys.h). Returns
// the group numbers, or, for a time out of order, list(position, previous
// time of its key), NA for an NA time, which the R wrapper words (see
// windows.h).
SEXP _Varkum_window_groups(SEXP time, SEXP width, SEXP gap, SEXP keys, SEXP max_size) {
  BEGIN_RCPP
  const WindowRule rule = window_arguments(time, width, gap, max_size);
  const R_xlen_t n = Rf_xlength(time);
  const bool huge_pages = huge_pages_requested();
  SEXP times = Rf_protect(numeric_argument(time, "time", true));
  const void* t = data_of(times);
  SEXP result = Rf_protect(new_result(n, huge_pages));
  double* out = REAL(result);
  const Disorder disorder =
      TYPEOF(times) == REALSXP
          ? window_pass(static_cast<const double*>(t), keys, n, rule, huge_pages, out)
          : window_pass(static_cast<const int*>(t), keys, n, rule, huge_pages, out);
  Rf_unprotect(2);
  if (disorder.at == n) return result;
  SEXP refusal = Rf_protect(Rf_allocVector(VECSXP, 2));
  // Positions are 1-based, as R counts them; a double holds every position
  // a long vector can have.
  SET_VECTOR_ELT(refusal, 0, Rf_ScalarReal(static_cast<double>(disorder.at) + 1.0));
  SET_VECTOR_ELT(refusal, 1, Rf_ScalarReal(disorder.previous));
  Rf_unprotect(1);
  return refusal;
  END_RCPP
}

// One chunk of window_groups()'s stream (R/state.R, windows.h):
// `known_keys` and `keys` as for cumsum_groups()'s, `states`
// list(first, last, count, group). The states given are read, never
// written.
SEXP _Varkum_window_carry(SEXP time, SEXP width, SEXP gap, SEXP known_keys, SEXP keys,
                          SEXP max_size, SEXP states) {
  BEGIN_RCPP
  const WindowRule rule = window_arguments(time, width, gap, max_size);
  return window_carry(time, known_keys, keys, states, rule);
  END_RCPP
}

// How a refusal names a value it was given, for the refusals that R makes
// (R/state.R), so that every message describes an argument the same way.
SEXP _Varkum_describe(SEXP x) {
  BEGIN_RCPP
  // The text is copied out of the string, which is gone before R allocates:
  // an allocation that fails must not jump over a destructor.
  char text[200];
  std::snprintf(text, sizeof text, "%s", describe(x).c_str());
  return Rf_mkString(text);
  END_RCPP
}
