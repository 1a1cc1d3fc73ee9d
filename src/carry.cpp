// The pass of a chunk of a stream over the states it carries: see carry.h.

#include "carry.h"

namespace {

template <bool After, typename W>
void carry_one_key(const W* w, R_xlen_t n, const Rule& rule, State* state, double* out) {
  State s = *state;
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = from; i < to; ++i) s = step<After, false>(s, weight(w[i]), rule, i, out + i);
  });
  *state = s;
}

template <typename W>
void carry(const W* w, const int* codes, R_xlen_t n, const Rule& rule, bool after,
           State* states, double* out) {
  if (codes == NULL) {
    if (after) {
      carry_one_key<true>(w, n, rule, states, out);
    } else {
      carry_one_key<false>(w, n, rule, states, out);
    }
    return;
  }
  // The codes index the states directly, as a direct table of keys does.
  walk_runs(w, codes, n, rule, after, out,
            [&](R_xlen_t i) -> State* { return states + (codes[i] - 1); },
            [&](R_xlen_t i) -> const void* { return states + (codes[i] - 1); });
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
