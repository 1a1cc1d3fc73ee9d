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

template <bool After, typename W>
void walk_one_key(const W* w, R_xlen_t n, const Rule& rule, double* out) {
  State s;
  start(s, rule);
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = from; i < to; ++i) s = step<After, false>(s, weight(w[i]), rule, i, out + i);
  });
}

template <typename W>
void walk_keys(const W* w, SEXP keys, const void* key_data, R_xlen_t n, const Rule& rule,
               bool after, double* out) {
  switch (TYPEOF(keys)) {
  case NILSXP:
    if (after) {
      walk_one_key<true>(w, n, rule, out);
    } else {
      walk_one_key<false>(w, n, rule, out);
    }
    break;
  case INTSXP:
  case LGLSXP:
    walk_integer_keys(w, static_cast<const int*>(key_data), n, rule, after, out);
    break;
  default:
    walk_string_keys(w, static_cast<const SEXP*>(key_data), n, rule, after, out);
    break;
  }
}

}  // namespace

void group_in_keys(const double* w, SEXP keys, const void* key_data, R_xlen_t n,
                   const Rule& rule, bool after, double* out) {
  walk_keys(w, keys, key_data, n, rule, after, out);
}

void group_in_keys(const int* w, SEXP keys, const void* key_data, R_xlen_t n,
                   const Rule& rule, bool after, double* out) {
  walk_keys(w, keys, key_data, n, rule, after, out);
}
