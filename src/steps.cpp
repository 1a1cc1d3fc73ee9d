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

void group_rows(const Pass& p, SEXP columns, R_xlen_t n, const Rule& rule, double* out) {
  auto begin = [&rule](State& s) { start(s, rule); };
  const RunForm run = {p, &rule, out};
  walk_keys_inline<State>(columns, n, rule.huge_pages, begin, run);
}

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
