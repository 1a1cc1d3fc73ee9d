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

// The rule's per-key pass (keys.h, form b), one stretch of a key's rows at
// a time (run_stretch(), steps.h).
template <bool After, bool Totals, typename W>
void group_rows(const W* w, SEXP columns, R_xlen_t n, const Rule& rule, double* out) {
  auto begin = [&rule](State& s) { start(s, rule); };
  auto run = [w, &rule, out](State& slot, R_xlen_t from, R_xlen_t to) {
    run_stretch<After, Totals>(slot, w, rule, from, to, out);
  };
  walk_keys<State>(columns, n, rule.huge_pages, begin, run);
}

template <typename W>
void group_rows(const W* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after,
                double* out) {
  if (after && rule.totals) {
    group_rows<true, true>(w, columns, n, rule, out);
  } else if (after) {
    group_rows<true, false>(w, columns, n, rule, out);
  } else if (rule.totals) {
    group_rows<false, true>(w, columns, n, rule, out);
  } else {
    group_rows<false, false>(w, columns, n, rule, out);
  }
}

}  // namespace

void group_in_keys(const double* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after,
                   double* out) {
  group_rows(w, columns, n, rule, after, out);
}

void group_in_keys(const int* w, SEXP columns, R_xlen_t n, const Rule& rule, bool after,
                   double* out) {
  group_rows(w, columns, n, rule, after, out);
}
