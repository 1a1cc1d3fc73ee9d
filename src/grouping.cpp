// Cumulative-weight grouping: every weight gets a group number from 1 to
// n_groups, taken in stored order.

#include "grouping.h"
#include "arguments.h"
#include "huge_pages.h"

#include <algorithm>
#include <cfloat>
#include <cstddef>

// A NaN weight or limit ends a group only because an ordered comparison with
// NaN is false; these flags let the compiler assume there is no NaN and drop
// that test, which silently changes results.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "Varkum must not be compiled with -ffast-math or -ffinite-math-only: grouping NaN weights relies on IEEE comparisons"
#endif

// The running total must be rounded to double at every addition, as R's own
// arithmetic is. Where doubles are computed in a wider format (the x87 unit:
// -mfpmath=387, or 32-bit x86 without SSE2), the total would carry excess
// precision and move elements across the limit.
#if !defined(FLT_EVAL_METHOD) || (FLT_EVAL_METHOD != 0 && FLT_EVAL_METHOD != 1)
#error "Varkum must be compiled with double arithmetic rounded to double (FLT_EVAL_METHOD 0 or 1), not with x87 excess precision such as -mfpmath=387"
#endif

namespace {

double weight_at(const double* w, R_xlen_t i) { return w[i]; }
double weight_at(const int* w, R_xlen_t i) { return integer_as_double(w[i]); }

template <typename T>
void fill(const T* w, R_xlen_t n, int n_groups, double group_limit, double* g) {
  // Before the first write: the pages a write faults in afterwards come
  // huge, while one already faulted in stays small.
  advise_huge_pages(g, static_cast<std::size_t>(n) * sizeof(double));

  // The cursor is R's length type, so that long vectors (over 2^31 - 1
  // elements) are walked to the end; it never passes n.
  R_xlen_t cursor = 0;

  // A negative or NaN limit runs no pass at all, so that every weight goes
  // to the last group whatever its value (a negative weight would otherwise
  // fit under a negative limit).
  if (group_limit >= 0) {
    // Group k's number is k. A pass that takes no element leaves the cursor
    // where it was, so every later pass would take none either: the passes
    // stop there, and their number is bounded by the weights, not by
    // n_groups.
    for (int k = 1; k < n_groups && cursor < n; ++k) {
      const R_xlen_t start = cursor;
      const double id = k;
      // One double, rounded at every addition, exactly as R's own `+` would:
      // a wider accumulator would change which element crosses the limit.
      double total = 0.0;
      while (cursor < n) {
        total += weight_at(w, cursor);
        // False for a NaN total too, so a NaN weight ends the pass.
        if (!(total <= group_limit)) {
          break;
        }
        g[cursor++] = id;
      }
      if (cursor == start) {
        break;
      }
    }
  }

  std::fill(g + cursor, g + n, static_cast<double>(n_groups));
}

}  // namespace

void fill_groups(const double* weights, R_xlen_t n, int n_groups,
                 double group_limit, double* groups) {
  fill(weights, n, n_groups, group_limit, groups);
}

void fill_groups(const int* weights, R_xlen_t n, int n_groups,
                 double group_limit, double* groups) {
  fill(weights, n, n_groups, group_limit, groups);
}

// For C++ callers, which already hold Rcpp vectors: R reports a failed
// allocation with an R error, whose long jump would pass over their
// destructors, so the result is allocated under Rcpp's unwind protection,
// which turns the jump into a C++ exception. The .Call entry does not come
// through here: it keeps to the stricter rule of arguments.h. `extra` is
// part of the interface and never read. n_groups is at least 1, or 0 with
// no weights.
Rcpp::NumericVector pcnt_loop(const Rcpp::NumericVector& weights,
                              const Rcpp::NumericVector& extra,
                              int n_groups, double group_limit) {
  const R_xlen_t n = weights.size();
  // The group numbers go straight into the double result. Not zeroed: the
  // loop writes every element.
  Rcpp::NumericVector groups(
      Rcpp::unwindProtect([n]() { return Rf_allocVector(REALSXP, n); }));
  fill_groups(weights.begin(), n, n_groups, group_limit, groups.begin());
  return groups;
}
