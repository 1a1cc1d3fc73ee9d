// The pass of cumsum_groups() over its weights and keys: see steps.h.

#include "steps.h"
#include "keys.h"

#include <cmath>

void refuse_oversized(R_xlen_t i, double x, double limit) {
  // Positions are 1-based, as R counts them; a double prints every
  // position a long vector can have.
  const double position = static_cast<double>(i) + 1.0;
  if (std::isnan(x)) {
    refuse("Element %.0f of 'weights' is %s, which fits no group, and oversized = \"error\".",
           position, format_number(x).c_str());
  }
  refuse("Element %.0f of 'weights' (%s) is above 'limit' (%s) on its own, and oversized = \"error\".",
         position, format_number(x).c_str(), format_number(limit).c_str());
}

namespace {

// The rule's per-key pass (keys.h, form b, with the rule compiled into the
// walks), one stretch of a key's rows at a time (run_stretch(), steps.h).
// Its four forms and two types of weights are one walk, the form chosen at
// each stretch by branches that go the same way at every stretch of a call:
// one form alone compiled into the walks is 23 kB of code (and its debug
// information some ten times that), so eight walks would take the library
// past R CMD check's size.
struct Pass {
  const double* doubles;
  const int* integers;
  int form;
};

template <typename W>
VARKUM_ROW_STEP void run_form(int form, State& slot, const W* w, const Rule& rule,
                              R_xlen_t from, R_xlen_t to, double* out) {
  switch (form) {
  case 0:
    run_stretch<false, false>(slot, w, rule, from, to, out);
    break;
  case 1:
    run_stretch<false, true>(slot, w, rule, from, to, out);
    break;
  case 2:
    run_stretch<true, false>(slot, w, rule, from, to, out);
    break;
  default:
    run_stretch<true, true>(slot, w, rule, from, to, out);
    break;
  }
}

template <typename W, typename Same>
VARKUM_ROW_STEP R_xlen_t run_form_while(int form, State& slot, const W* w, const Rule& rule,
                                        R_xlen_t from, R_xlen_t stop, const Same& same,
                                        double* out) {
  switch (form) {
  case 0:
    return run_while<false, false>(slot, w, rule, from, stop, same, out);
  case 1:
    return run_while<false, true>(slot, w, rule, from, stop, same, out);
  case 2:
    return run_while<true, false>(slot, w, rule, from, stop, same, out);
  default:
    return run_while<true, true>(slot, w, rule, from, stop, same, out);
  }
}

// Forced inline, as the walks' own steps are: left to itself, the compiler
// called it at every stretch. run_while() is the same rule over a run whose
// end its own loop finds (keys.h).
struct RunForm {
  Pass p;
  const Rule* rule;
  double* out;
  VARKUM_ROW_STEP void operator()(State& slot, R_xlen_t from, R_xlen_t to) const {
    if (p.integers != NULL) {
      run_form(p.form, slot, p.integers, *rule, from, to, out);
    } else {
      run_form(p.form, slot, p.doubles, *rule, from, to, out);
    }
  }
  template <typename Same>
  VARKUM_ROW_STEP R_xlen_t run_while(State& slot, R_xlen_t from, R_xlen_t stop,
                                     const Same& same) const {
    if (p.integers != NULL) {
      return run_form_while(p.form, slot, p.integers, *rule, from, stop, same, out);
    }
    return run_form_while(p.form, slot, p.doubles, *rule, from, stop, same, out);
  }
};

void group_rows(const Pass& p, SEXP columns, R_xlen_t n, const Rule& rule, double* out) {
  auto begin = [&rule](State& s) { start(s, rule); };
  const RunForm run = {p, &rule, out};
  walk_keys_inline<State>(columns, n, rule.huge_pages, begin, run);
}

int form_of(bool after, const Rule& rule) { return (after ? 2 : 0) + (rule.totals ? 1 : 0); }

}  // namespace

void group_in_keys(const double* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after,
                   double* out) {
  const Pass p = {w, NULL, form_of(after, rule)};
  group_rows(p, columns, n, rule, out);
}

void group_in_keys(const int* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after,
                   double* out) {
  const Pass p = {NULL, w, form_of(after, rule)};
  group_rows(p, columns, n, rule, out);
}
