// The cumulative-weight rule: see pcnt_loop.h.

#include "pcnt_loop.h"
#include "boundary.h"
#include "pages.h"

#include <cstddef>

namespace {

inline double weight_at(const double* w, R_xlen_t i) { return w[i]; }
inline double weight_at(const int* w, R_xlen_t i) { return integer_as_double(w[i]); }

// Where element i's group number goes.
struct InPlace {
  R_xlen_t operator()(R_xlen_t i) const { return i; }
};

// Where the passes of the rule stand: group k, begun at element `from`,
// has taken the elements before `cursor`, whose total is `total`.
struct Passes {
  R_xlen_t cursor;
  R_xlen_t from;
  double k;
  double total;
};

// Runs the passes on from *p up to element `stop`, and says whether they
// are over: the last pass has closed, or a pass took no element (every
// later one would take none either, so their number is bounded by the
// weights, not by n_groups), or the weights have run out. Not inlined, so
// that its values stay in registers: in the caller they live across the
// poll for an interrupt, a call.
template <typename T, typename Place>
__attribute__((noinline)) bool run_passes(const T* w, R_xlen_t n, R_xlen_t stop,
                                          double n_groups, double group_limit, double* g,
                                          Place place, Passes* p) {
  R_xlen_t cursor = p->cursor;
  R_xlen_t from = p->from;
  double k = p->k;
  // One double, rounded at every addition, exactly as R's own `+` would: a
  // wider accumulator would change which element crosses the limit.
  double total = p->total;
  bool over = false;
  for (;;) {
    while (cursor < stop) {
      total += weight_at(w, cursor);
      // False for a NaN total too, so a NaN weight ends the pass.
      if (!(total <= group_limit)) break;
      g[place(cursor++)] = k;
    }
    if (cursor == n || cursor == from) {
      over = true;
      break;
    }
    // Short of the stop, an element has crossed the limit and closed group
    // k; at the stop, group k goes on after the poll.
    if (cursor == stop) break;
    k += 1;
    if (!(k < n_groups)) {
      over = true;
      break;
    }
    from = cursor;
    total = 0.0;
  }
  p->cursor = cursor;
  p->from = from;
  p->k = k;
  p->total = total;
  return over;
}

// The cursor is R's length type, so that long vectors (over 2^31 - 1
// elements) are walked to the end; it never passes n. Group k's number is
// k, and the element that crosses the limit opens group k + 1.
template <typename T, typename Place>
void fill(const T* w, R_xlen_t n, double n_groups, double group_limit, double* g,
          Place place) {
  Passes p = {0, 0, 1.0, 0.0};
  // A negative or NaN limit runs no pass at all, so that every weight goes
  // to the last group whatever its value (a negative weight would otherwise
  // fit under a negative limit).
  if (group_limit >= 0 && 1 < n_groups && n > 0) {
    R_xlen_t stop = n < poll_interval ? n : poll_interval;
    while (!run_passes(w, n, stop, n_groups, group_limit, g, place, &p)) {
      poll_interrupt();
      stop = n - stop < poll_interval ? n : stop + poll_interval;
    }
  }
  const R_xlen_t cursor = p.cursor;
  in_pieces(n - cursor, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = cursor + from; i < cursor + to; ++i) g[place(i)] = n_groups;
  });
}

}  // namespace

void fill_groups(const double* weights, R_xlen_t n, double n_groups,
                 double group_limit, double* groups) {
  fill(weights, n, n_groups, group_limit, groups, InPlace());
}

// fill()'s passes, one element at a time: an element that takes the total
// above the limit closes its group and opens the next with itself alone,
// rounded from 0 as a pass begins; once the last group is open, or an
// element alone is above the limit (where a pass would take nothing), every
// later element of the key goes to the last group. A negative or NaN limit
// then sends every element there, as fill() does.
void fill_groups_by_codes(const double* weights, const int* codes, R_xlen_t n,
                          double n_groups, KeyGroup* keys, double* groups) {
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = from; i < to; ++i) {
      // With many keys the places outgrow the caches: a row's place is
      // fetched a few rows ahead.
      if (i + 16 < to) __builtin_prefetch(keys + (codes[i + 16] - 1), 1, 1);
      KeyGroup& s = keys[codes[i] - 1];
      const double x = weights[i];
      if (s.group < n_groups) {
        const double t = s.total + x;
        if (t <= s.limit) {
          s.total = t;
        } else {
          s.total = 0.0 + x;
          s.group = s.group + 1 < n_groups && s.total <= s.limit ? s.group + 1 : n_groups;
        }
      }
      groups[i] = s.group;
    }
  });
}

void fill_groups(const int* weights, R_xlen_t n, double n_groups,
                 double group_limit, double* groups) {
  fill(weights, n, n_groups, group_limit, groups, InPlace());
}

// For C++ callers, which already hold Rcpp vectors: R reports a failed
// allocation with an R error, whose long jump would pass over their
// destructors, so the result is allocated under Rcpp's unwind protection,
// which turns the jump into a C++ exception. The .Call entry does not come
// through here: it keeps to the stricter rule of boundary.h. `extra` is
// part of the interface and never read. n_groups is at least 1, or 0 with
// no weights.
Rcpp::NumericVector pcnt_loop(const Rcpp::NumericVector& weights,
                              const Rcpp::NumericVector& extra,
                              int n_groups, double group_limit) {
  const R_xlen_t n = weights.size();
  // The option is looked up under the same protection (its symbol may need
  // allocating) and judged outside it, where a bad value can throw.
  const bool huge_pages =
      huge_pages_requested(Rcpp::unwindProtect([]() { return huge_pages_option(); }));
  // The group numbers go straight into the double result. Not zeroed: the
  // loop writes every element.
  Rcpp::NumericVector groups(
      Rcpp::unwindProtect([n]() { return Rf_allocVector(REALSXP, n); }));
  prepare_result(groups.begin(), static_cast<std::size_t>(n) * sizeof(double), huge_pages);
  fill_groups(weights.begin(), n, n_groups, group_limit, groups.begin());
  return groups;
}
