// The pass of a chunk of a stream over the states it carries: see carry.h.

#include "carry.h"
#include "keys.h"

namespace {

// The codes index the states directly, as the key table's direct table
// indexes its own; stretches of one code keep their state in registers.
template <bool After, bool Totals, typename W>
void carry(const W* w, const int* codes, R_xlen_t n, const Rule& rule, State* states,
           double* out) {
  R_xlen_t next_poll = keys::poll_rows;
  R_xlen_t i = 0;
  while (i < n) {
    const R_xlen_t stop = keys::poll_stop(i, n, &next_poll);
    if (codes == NULL) {
      run_stretch<After, Totals>(*states, w, rule, i, stop, out);
      i = stop;
      continue;
    }
    if (i + keys::fetch_ahead < n) keys::prefetch(states + (codes[i + keys::fetch_ahead] - 1));
    const int k = codes[i];
    R_xlen_t j = i + 1;
    while (j < stop && codes[j] == k) ++j;
    run_stretch<After, Totals>(states[k - 1], w, rule, i, j, out);
    i = j;
  }
}

template <typename W>
void carry(const W* w, const int* codes, R_xlen_t n, const Rule& rule, bool after,
           State* states, double* out) {
  if (after && rule.totals) {
    carry<true, true>(w, codes, n, rule, states, out);
  } else if (after) {
    carry<true, false>(w, codes, n, rule, states, out);
  } else if (rule.totals) {
    carry<false, true>(w, codes, n, rule, states, out);
  } else {
    carry<false, false>(w, codes, n, rule, states, out);
  }
}

}  // namespace

void carry_groups(const double* w, const int* codes, R_xlen_t n, const Rule& rule,
                  bool after, State* states, double* out) {
  carry(w, codes, n, rule, after, states, out);
}

void carry_groups(const int* w, const int* codes, R_xlen_t n, const Rule& rule,
                  bool after, State* states, double* out) {
  carry(w, codes, n, rule, after, states, out);
}
