// The search of balanced_limit() and balanced_groups(): see search.h.
//
// The search compares running totals rounded to double at every addition,
// and tells NaN weights by comparison, as the grouping does: boundary.h
// refuses the builds under which either breaks.

#include "search.h"
#include "boundary.h"
#include "keys.h"
#include "pages.h"
#include "pcnt_loop.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

const double infinity = std::numeric_limits<double>::infinity();

// Non-negative doubles, Inf included, are ordered as their bit patterns are:
// the search bisects over the doubles themselves, so that every limit it can
// return is reached in at most 64 halvings, whatever the magnitudes.
std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double double_of(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Up to this many limits are tested in one read of the weights, two to a
// vector register. Their running totals are independent chains of
// additions, which the processor overlaps: six cost about twice what one
// costs, whose time is the latency of one addition per weight. More lanes
// than registers would spill the totals to memory and cost more than they
// save.
const int max_lanes = 6;

// GCC's and Clang's vector types, which compile to SSE2 or NEON and to
// scalar code elsewhere: two doubles, and the mask of a comparison of them.
typedef double pair_t __attribute__((vector_size(16)));
typedef decltype(pair_t{} > pair_t{}) mask_t;

pair_t blend(mask_t m, pair_t a, pair_t b) {
  return reinterpret_cast<pair_t>((reinterpret_cast<mask_t>(a) & m) |
                                  (reinterpret_cast<mask_t>(b) & ~m));
}

// The results of a pass, lane by lane. A limit fits when at most n_groups
// groups hold every weight. For a limit that fits, `found` is the largest
// total of its groups: that smaller limit gives the same groups, so it fits
// too. For one that does not, it is the least total that crossed the limit:
// every limit below it gives the same groups, so none of them fits.
void results(int lanes, const double* total, const double* most,
             const double* crossed, const R_xlen_t* closed, R_xlen_t n_groups,
             bool* fits, double* found) {
  for (int l = 0; l < lanes; ++l) {
    fits[l] = closed[l] < n_groups;
    found[l] = fits[l] ? (total[l] > most[l] ? total[l] : most[l]) : crossed[l];
  }
}

// A pass runs over the weights in pieces of poll_interval elements, in a
// function of its own per piece, not inlined, so that its lanes stay in
// registers there; between the pieces the lanes wait in one of these and
// the pass polls for an interrupt (a call, across which no register would
// keep them).
template <int PAIRS>
struct LongLanes {
  pair_t bound[PAIRS], total[PAIRS];
  double most[2 * PAIRS], crossed[2 * PAIRS];
  R_xlen_t closed[2 * PAIRS];
  int live;
};

template <int PAIRS>
struct ShortLanes {
  pair_t bound[PAIRS], total[PAIRS], most[PAIRS], crossed[PAIRS];
  mask_t closed[PAIRS];
};

// Runs `piece` over [0, n) in pieces, polling between them, until it says
// that the pass is over.
template <typename Piece>
void in_polled_pieces(R_xlen_t n, Piece piece) {
  for (R_xlen_t from = 0; from < n; from += poll_interval) {
    const R_xlen_t to = n - from < poll_interval ? n : from + poll_interval;
    if (piece(from, to)) break;
    if (to < n) poll_interrupt();
  }
}

// One pass of the greedy rule for each of 2 PAIRS limits, every one of them
// at least the largest weight (so no weight is too heavy for a group of its
// own), for weights that cross a limit seldom: one branch per weight, taken
// only when some lane crosses. The pass stops once no limit can fit any
// more. It reads the weights and writes nothing else. This is one piece of
// it, from `from` to `to`; true when every limit has failed.
template <int PAIRS>
__attribute__((noinline)) bool long_groups_piece(const double* w, R_xlen_t from, R_xlen_t to,
                                                 R_xlen_t n_groups, LongLanes<PAIRS>* s) {
  const int lanes = 2 * PAIRS;
  pair_t bound[PAIRS], total[PAIRS];
  double most[lanes], crossed[lanes];
  R_xlen_t closed[lanes];
  for (int p = 0; p < PAIRS; ++p) {
    bound[p] = s->bound[p];
    total[p] = s->total[p];
  }
  for (int l = 0; l < lanes; ++l) {
    most[l] = s->most[l];
    crossed[l] = s->crossed[l];
    closed[l] = s->closed[l];
  }
  int live = s->live;
  for (R_xlen_t i = from; i < to; ++i) {
    const double x = w[i];
    const pair_t xx = {x, x};
    pair_t t[PAIRS];
    mask_t any = {0, 0};
    // Unrolled, so that the totals stay in registers.
#pragma GCC unroll 4
    for (int p = 0; p < PAIRS; ++p) {
      // Rounded at every addition, as the grouping's own running total is.
      t[p] = total[p] + xx;
      any |= t[p] > bound[p];
    }
    if ((any[0] | any[1]) != 0) {
#pragma GCC unroll 8
      for (int l = 0; l < lanes; ++l) {
        const int p = l / 2;
        const int h = l % 2;
        if (t[p][h] > bound[p][h]) {
          if (total[p][h] > most[l]) most[l] = total[p][h];
          if (t[p][h] < crossed[l]) crossed[l] = t[p][h];
          t[p][h] = x;
          if (++closed[l] == n_groups) {
            // This limit has failed: an infinite bound is never crossed
            // again.
            bound[p][h] = infinity;
            --live;
          }
        }
      }
      if (live == 0) break;
    }
#pragma GCC unroll 4
    for (int p = 0; p < PAIRS; ++p) total[p] = t[p];
  }
  for (int p = 0; p < PAIRS; ++p) {
    s->bound[p] = bound[p];
    s->total[p] = total[p];
  }
  for (int l = 0; l < lanes; ++l) {
    s->most[l] = most[l];
    s->crossed[l] = crossed[l];
    s->closed[l] = closed[l];
  }
  s->live = live;
  return live == 0;
}

template <int PAIRS>
void pass_long_groups(const double* w, R_xlen_t n, R_xlen_t n_groups,
                      const double* limits, bool* fits, double* found) {
  const int lanes = 2 * PAIRS;
  LongLanes<PAIRS> s;
  for (int p = 0; p < PAIRS; ++p) {
    s.bound[p] = pair_t{limits[2 * p], limits[2 * p + 1]};
    s.total[p] = pair_t{0.0, 0.0};
  }
  for (int l = 0; l < lanes; ++l) {
    s.most[l] = 0.0;
    s.crossed[l] = infinity;
    s.closed[l] = 0;
  }
  s.live = lanes;
  in_polled_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    return long_groups_piece(w, from, to, n_groups, &s);
  });
  double last[lanes];
  for (int l = 0; l < lanes; ++l) last[l] = s.total[l / 2][l % 2];
  results(lanes, last, s.most, s.crossed, s.closed, n_groups, fits, found);
}

// The same pass without a branch per weight, for short groups, where the
// branch would be mispredicted at every other weight. A lane that has
// failed goes on: the crossings after it only lower the least crossed
// total, which stays above the limit, so it still bounds the limits that
// fail. Whether every lane has failed is asked once per block of weights.
// One piece of it, as above.
template <int PAIRS>
__attribute__((noinline)) bool short_groups_piece(const double* w, R_xlen_t from, R_xlen_t to,
                                                  R_xlen_t n_groups, ShortLanes<PAIRS>* s) {
  pair_t bound[PAIRS], total[PAIRS], most[PAIRS], crossed[PAIRS];
  mask_t closed[PAIRS];
  for (int p = 0; p < PAIRS; ++p) {
    bound[p] = s->bound[p];
    total[p] = s->total[p];
    most[p] = s->most[p];
    crossed[p] = s->crossed[p];
    closed[p] = s->closed[p];
  }
  bool all_failed = false;
  // The block divides the piece.
  const R_xlen_t block = 4096;
  for (R_xlen_t begin = from; begin < to && !all_failed; begin += block) {
    const R_xlen_t end = to - begin < block ? to : begin + block;
    for (R_xlen_t i = begin; i < end; ++i) {
      const pair_t xx = {w[i], w[i]};
#pragma GCC unroll 4
      for (int p = 0; p < PAIRS; ++p) {
        const pair_t t = total[p] + xx;
        const mask_t over = t > bound[p];
        most[p] = blend(over & (total[p] > most[p]), total[p], most[p]);
        crossed[p] = blend(over & (t < crossed[p]), t, crossed[p]);
        total[p] = blend(over, xx, t);
        // A true comparison is all ones, that is -1.
        closed[p] -= over;
      }
    }
    all_failed = true;
    for (int p = 0; p < PAIRS; ++p) {
      all_failed = all_failed && closed[p][0] >= n_groups && closed[p][1] >= n_groups;
    }
  }
  for (int p = 0; p < PAIRS; ++p) {
    s->total[p] = total[p];
    s->most[p] = most[p];
    s->crossed[p] = crossed[p];
    s->closed[p] = closed[p];
  }
  return all_failed;
}

template <int PAIRS>
void pass_short_groups(const double* w, R_xlen_t n, R_xlen_t n_groups,
                       const double* limits, bool* fits, double* found) {
  const int lanes = 2 * PAIRS;
  ShortLanes<PAIRS> s;
  const pair_t none = {infinity, infinity};
  for (int p = 0; p < PAIRS; ++p) {
    s.bound[p] = pair_t{limits[2 * p], limits[2 * p + 1]};
    s.total[p] = pair_t{0.0, 0.0};
    s.most[p] = pair_t{0.0, 0.0};
    s.crossed[p] = none;
    s.closed[p] = mask_t{0, 0};
  }
  in_polled_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    return short_groups_piece(w, from, to, n_groups, &s);
  });
  double last[lanes], high[lanes], low[lanes];
  R_xlen_t count[lanes];
  for (int l = 0; l < lanes; ++l) {
    last[l] = s.total[l / 2][l % 2];
    high[l] = s.most[l / 2][l % 2];
    low[l] = s.crossed[l / 2][l % 2];
    count[l] = s.closed[l / 2][l % 2];
  }
  results(lanes, last, high, low, count, n_groups, fits, found);
}

void test_limits(const double* w, R_xlen_t n, R_xlen_t n_groups, int lanes,
                 double* limits, bool* fits, double* found) {
  // Unused lanes repeat the last limit, which changes no answer.
  const int pairs = (lanes + 1) / 2;
  for (int l = lanes; l < 2 * pairs; ++l) limits[l] = limits[lanes - 1];
  // Below about 16 weights per group a branch per weight is mispredicted
  // more often than the branch-free pass costs.
  if (n < 16 * n_groups) {
    if (pairs == 1) pass_short_groups<1>(w, n, n_groups, limits, fits, found);
    else if (pairs == 2) pass_short_groups<2>(w, n, n_groups, limits, fits, found);
    else pass_short_groups<3>(w, n, n_groups, limits, fits, found);
  } else {
    if (pairs == 1) pass_long_groups<1>(w, n, n_groups, limits, fits, found);
    else if (pairs == 2) pass_long_groups<2>(w, n, n_groups, limits, fits, found);
    else pass_long_groups<3>(w, n, n_groups, limits, fits, found);
  }
}

// A limit that fits brings hi down to its largest group total, one that
// does not brings lo up to just below its least crossed total. Returns the
// longest such move, in doubles: how far apart the totals the greedy rule
// can reach lie here.
std::uint64_t narrow_bounds(int lanes, const double* limits, const bool* fits,
                            const double* found, std::uint64_t* lo_bits,
                            std::uint64_t* hi_bits) {
  std::uint64_t moved = 0;
  for (int l = 0; l < lanes; ++l) {
    const std::uint64_t at = bits_of(limits[l]);
    std::uint64_t b;
    if (fits[l]) {
      b = bits_of(found[l]);
      if (b < *hi_bits) *hi_bits = b;
      if (at - b > moved) moved = at - b;
    } else {
      b = bits_of(std::nextafter(found[l], 0.0));
      if (b > *lo_bits) *lo_bits = b;
      if (b - at > moved) moved = b - at;
    }
  }
  return moved;
}

// The estimate: the greedy rule on prefix sums, where a group's total is
// the difference of two of them, found by binary search; k binary searches
// per limit instead of a read of the weights. Its totals differ from those
// the rule sums by rounding alone, so its least limit lies a few doubles
// from the true one, and tells the first read where to look.
bool estimate_fits(const double* prefix, R_xlen_t n, R_xlen_t n_groups,
                   double limit, double* found) {
  R_xlen_t begin = 0;
  double most = 0.0;
  double crossed = infinity;
  for (R_xlen_t g = 0; g < n_groups; ++g) {
    const double* end = std::upper_bound(prefix + begin, prefix + n + 1,
                                         prefix[begin] + limit);
    const R_xlen_t last = (end - prefix) - 1;
    if (last == n) {
      const double t = prefix[n] - prefix[begin];
      *found = t > most ? t : most;
      return true;
    }
    const double over = prefix[last + 1] - prefix[begin];
    if (over < crossed) crossed = over;
    if (last == begin) break;
    const double t = prefix[last] - prefix[begin];
    if (t > most) most = t;
    begin = last;
  }
  *found = crossed;
  return false;
}

// The estimate's own least limit, between lo and hi, by bisection over the
// doubles with the same moves of the bounds as the search proper.
double estimate(const double* prefix, R_xlen_t n, R_xlen_t n_groups,
                double lo, double hi, R_xlen_t* work_left) {
  std::uint64_t lo_bits = bits_of(lo);
  std::uint64_t hi_bits = bits_of(hi);
  for (int step = 0; step < 128 && hi_bits - lo_bits > 1; ++step) {
    const double mid = double_of(lo_bits + (hi_bits - lo_bits) / 2);
    double found;
    // Up to n_groups binary searches, each a few cache misses.
    count_work(work_left, 64 * n_groups);
    if (estimate_fits(prefix, n, n_groups, mid, &found)) {
      const std::uint64_t b = bits_of(found);
      hi_bits = b < hi_bits && b > lo_bits ? b : bits_of(mid);
    } else {
      const std::uint64_t b = bits_of(std::nextafter(found, 0.0));
      lo_bits = b > lo_bits && b < hi_bits ? b : bits_of(mid);
    }
  }
  return double_of(hi_bits);
}

// One pass of the greedy rule at `limit`, at least the largest weight, in
// one lane, for the weights of one key: whether at most n_groups groups
// hold them; if not, *crossed is the least total that crossed the limit in
// the first n_groups groups (see results()).
bool greedy_fits(const double* w, R_xlen_t n, R_xlen_t n_groups, double limit,
                 double* crossed) {
  double total = 0.0;
  double least = infinity;
  R_xlen_t closed = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double t = total + w[i];
    if (t > limit) {
      if (t < least) least = t;
      total = w[i];
      if (++closed == n_groups) {
        *crossed = least;
        return false;
      }
    } else {
      total = t;
    }
  }
  return true;
}

// Up to this many passes from limit to limit before the bisection, for at
// most max_jump_groups groups. With two to four groups most keys need two
// to four passes, where the bisection's passes of several lanes cost more;
// with more groups they need about as many passes as groups or more (seven
// for ten groups of 50 uniform weights), which cost more than the
// bisection's, so those keys bisect at once. A key that needs more passes
// than these (weights made to move the groups a little at every step)
// costs them more, never a pass per distinct limit.
const int max_jumps = 8;
const R_xlen_t max_jump_groups = 4;

// The search from the lower bound up, limit to limit: the greedy groups
// change only where a limit reaches a total that crossed it, so from a
// limit that does not fit, every limit below its least crossed total gives
// the same groups and fails too, and the next one to try is that total
// itself. The groups' count never rises with the limit (a group's running
// totals do not depend on the limit, and one that begins later has totals
// no larger, at every element, rounded as they are), so the first limit
// that fits is the least. `at` is the least limit not yet ruled out.
// Returns true with *limit the answer, or false with *lo_bits raised to
// the last limit ruled out.
bool jump_to_least(const double* w, R_xlen_t n, R_xlen_t n_groups, double at,
                   double* limit, std::uint64_t* lo_bits, R_xlen_t* work_left) {
  for (int jump = 0; jump < max_jumps; ++jump) {
    double crossed;
    count_work(work_left, n);
    if (greedy_fits(w, n, n_groups, at, &crossed)) {
      *limit = at;
      return true;
    }
    *lo_bits = bits_of(std::nextafter(crossed, 0.0));
    // No finite limit fits; the bisection returns the infinite one.
    if (crossed == infinity) return false;
    at = crossed;
  }
  return false;
}

// The least double limit under which the greedy rule fits the n weights
// (finite, not negative) into n_groups groups, given their largest weight
// and their total summed left to right. `jumps` asks for jump_to_least()
// first, for the weights of one key among many, in few groups. Each read
// of the weights counts against *work_left (see count_work()).
double least_limit(const double* w, R_xlen_t n, double n_groups,
                   double largest, double total, const double* prefix,
                   bool jumps, R_xlen_t* work_left) {
  if (n == 0 || largest == 0) return 0.0;
  // Each weight then gets a group of its own, and no smaller limit holds the
  // largest weight.
  if (n_groups >= static_cast<double>(n)) return largest;
  // One group's total is the total itself, rounded as the rule sums it.
  if (n_groups == 1) return total;
  const R_xlen_t k = static_cast<R_xlen_t>(n_groups);

  // Below the largest weight nothing fits. The group totals of a grouping
  // that fits add up to the total, give or take a relative 2 n eps, so no
  // limit below the total's share fits either; among subnormal totals that
  // relative slack rounds away, so the bound is stepped one double down.
  const double slack = (2.0 * static_cast<double>(n) + 8.0) * DBL_EPSILON / 2.0;
  double lo = std::nextafter(largest, 0.0);
  double guess = infinity;
  if (std::isfinite(total)) {
    const double share = std::nextafter(total / n_groups * (1.0 - slack), 0.0);
    if (share > lo) lo = share;
    // Greedy groups that close above this less the largest weight cannot
    // number n_groups: it fits unless rounding says otherwise, which the
    // probe then tells.
    guess = (total / n_groups + largest) * (1.0 + slack);
  }
  // Every limit fits under an infinite one: the total of a group never
  // exceeds it.
  double hi = infinity;

  std::uint64_t lo_bits = bits_of(lo);
  std::uint64_t hi_bits = bits_of(hi);
  double jumped;
  if (jumps && k <= max_jump_groups &&
      jump_to_least(w, n, k, double_of(lo_bits + 1), &jumped, &lo_bits, work_left)) {
    return jumped;
  }
  double limits[max_lanes];
  bool fits[max_lanes];
  double found[max_lanes];
  bool first = true;
  std::uint64_t moved = 0;
  // Invariant: lo does not fit, hi does; each pass tests limits strictly
  // between them, so the gap shrinks every time.
  while (hi_bits - lo_bits > 1) {
    int lanes = 0;
    std::uint64_t from = lo_bits;
    std::uint64_t top = hi_bits;
    // The doubles next to the ends: lo lies just below a total that crossed
    // a limit and hi is a total of a grouping that fits, so once the gap is
    // not much wider than the steps between such totals, either neighbour
    // is often the answer. Neither was tested before: a test of either would
    // have moved that end. (With many groups, the largest weight next to lo
    // is often the answer from the start.)
    if (first || hi_bits - lo_bits <= 16 * moved) {
      from = lo_bits + 1;
      limits[lanes++] = double_of(from);
      if (hi_bits != bits_of(infinity) && hi_bits - 1 > from) {
        top = hi_bits - 1;
        limits[lanes++] = double_of(top);
      }
    }
    if (first && prefix != NULL) {
      // Around the estimate, at distances up to what its rounding can
      // amount to; the guess above them in case they all fail.
      const std::uint64_t guess_bits = bits_of(guess);
      if (guess_bits > from && guess_bits < top) {
        top = guess_bits;
        limits[lanes++] = guess;
      }
      const std::uint64_t at = bits_of(estimate(prefix, n, k, lo, guess, work_left));
      const std::uint64_t near[] = {at, at + 128, at - 128, at + 16384, at - 16384};
      for (std::uint64_t b : near) {
        if (lanes < max_lanes && b > from && b < top) limits[lanes++] = double_of(b);
      }
      first = false;
    }
    if (first) {
      // The guess bounds the first spread. The optimum lies much nearer the
      // share of the total, about one weight above it, as each group falls
      // short of the limit by less than the weight that follows it: a few
      // lanes at multiples of the mean weight above lo find it when the
      // largest weight is far above the rest.
      const std::uint64_t guess_bits = bits_of(guess);
      if (guess_bits > from && guess_bits < top) {
        top = guess_bits;
        limits[lanes++] = guess;
      }
      const double mean = total / static_cast<double>(n);
      for (double multiple = 1; multiple <= 512 && lanes < max_lanes; multiple *= 8) {
        const double near = lo + mean * multiple;
        const std::uint64_t b = bits_of(near);
        if (std::isfinite(near) && b > from && b < top) limits[lanes++] = near;
      }
      first = false;
    }
    // The rest spread evenly between the lowest and highest candidates.
    const std::uint64_t gap = top - from;
    if (gap > 1) {
      const std::uint64_t room = static_cast<std::uint64_t>(max_lanes - lanes);
      const std::uint64_t inner = gap - 1 < room ? gap - 1 : room;
      const std::uint64_t step = gap / (inner + 1);
      for (std::uint64_t j = 1; j <= inner; ++j) {
        limits[lanes++] = double_of(from + step * j);
      }
    }
    test_limits(w, n, k, lanes, limits, fits, found);
    count_work(work_left, n);
    moved = narrow_bounds(lanes, limits, fits, found, &lo_bits, &hi_bits);
  }
  return double_of(hi_bits);
}

// Largest weight and left-to-right total, in one read.
void measure(const double* w, R_xlen_t n, double* largest, double* total) {
  double most = 0.0;
  double sum = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    sum += w[i];
    if (w[i] > most) most = w[i];
  }
  *largest = most;
  *total = sum;
}

// A key's rows as the walk over the keys numbers them: its code, from 1 in
// the order of the keys' first rows (0 before its first row), that first
// row, and how many of its rows have come so far.
struct KeyRows {
  R_xlen_t first;
  R_xlen_t count;
  int code;
};

// The keys of `columns` (keys.h), numbered by first rows, each key's rows
// counted, and whether every key's rows form one run, told: for one column
// of doubles (any class) or strings in one walk of the key table
// (number_rows()), for other keys by their codes (count_rows()). codes[i]
// is row i's code; key j (from 0) has first[j] for its first row, and
// rows[j + 1] - rows[j] rows, rows[0] being 0. With sorted keys key j's
// rows are rows[j] to rows[j + 1] - 1, read in place. Leaves two vectors on
// the protect stack, the codes and then (from 0 keys up) the K + 1 row
// counts and K first rows (R_xlen_t each); may raise what the key table
// raises.
struct NumberedRows {
  int n_keys;
  bool sorted;
  int* codes;
  R_xlen_t* rows;
  R_xlen_t* first;
};

// Keys that the walk would not hash: several columns, and raw and complex
// ones, are numbered column by column and combined into codes first
// (keys.h) whatever the walk, and integer, logical and factor keys of a
// small range go to a direct table. Their codes as number_keys() gives
// them, then one pass that counts the rows of each key, cost less there
// than the walk, whose direct table holds a 32-byte state per value, or
// per combination of the columns' values, where number_keys() holds a
// 4-byte code.
void count_rows(SEXP columns, R_xlen_t n, NumberedRows* out) {
  KeyCodes keys;
  number_keys(columns, n, false, &keys);
  if (keys.count > std::numeric_limits<int>::max()) {
    refuse("'by' has more keys than an integer counts (%.0f).", static_cast<double>(keys.count));
  }
  const int n_keys = static_cast<int>(keys.count);
  SEXP rows_raw =
      Rf_allocVector(RAWSXP, (2 * static_cast<R_xlen_t>(n_keys) + 1) * sizeof(R_xlen_t));
  R_xlen_t* rows = reinterpret_cast<R_xlen_t*>(RAW(rows_raw));
  std::memcpy(rows + n_keys + 1, keys.first, static_cast<std::size_t>(n_keys) * sizeof(R_xlen_t));
  // The firsts, copied, give way to the counts: nothing is allocated between.
  Rf_unprotect(1);
  Rf_protect(rows_raw);
  for (int key = 0; key <= n_keys; ++key) rows[key] = 0;
  const int* codes = keys.code;
  // Codes numbered by first rows form one run per key exactly when they
  // never go down. A run is counted at once: a count raised row by row
  // would wait at every row for the one before it to be stored.
  bool scattered = false;
  int previous = 0;
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = from; i < to;) {
      const int c = codes[i];
      R_xlen_t j = i + 1;
      while (j < to && codes[j] == c) ++j;
      rows[c] += j - i;
      scattered |= c < previous;
      previous = c;
      i = j;
    }
  });
  for (int key = 1; key <= n_keys; ++key) rows[key] += rows[key - 1];
  out->n_keys = n_keys;
  out->sorted = !scattered;
  out->codes = INTEGER(keys.codes);
  out->rows = rows;
  out->first = rows + n_keys + 1;
}

void number_rows(SEXP columns, R_xlen_t n, bool huge_pages, NumberedRows* out) {
  const int type = TYPEOF(VECTOR_ELT(columns, 0));
  if (XLENGTH(columns) > 1 || (type != REALSXP && type != STRSXP)) {
    count_rows(columns, n, out);
    return;
  }
  SEXP codes_sexp = Rf_protect(Rf_allocVector(INTSXP, n));
  int* codes = INTEGER(codes_sexp);
  // The walk writes every code: fresh pages are faulted in at once, not one
  // trap per page inside the walk.
  prepare_result(codes, static_cast<std::size_t>(n) * sizeof(int), huge_pages);
  PROTECT_INDEX at;
  R_ProtectWithIndex(R_NilValue, &at);
  R_xlen_t* rows = NULL;
  int n_keys = 0;
  bool scattered = false;
  // The counts are copied out of the states as the walk ends (finish()),
  // into a vector sized then, once the keys are counted. A pass over string
  // keys that must be translated starts again from row 0 with fresh states
  // (keys.h): its first stretch numbers the keys afresh.
  auto finish = [&](KeyRows& s) {
    if (rows == NULL) {
      SEXP rows_raw = Rf_allocVector(
          RAWSXP, (2 * static_cast<R_xlen_t>(n_keys) + 1) * sizeof(R_xlen_t));
      R_Reprotect(rows_raw, at);
      rows = reinterpret_cast<R_xlen_t*>(RAW(rows_raw));
    }
    rows[s.code] = s.count;
    rows[n_keys + s.code] = s.first;
  };
  walk_keys_inline<KeyRows>(
      columns, n, huge_pages,
      [](KeyRows& s) {
        s.first = 0;
        s.count = 0;
        s.code = 0;
      },
      [&](KeyRows& s, R_xlen_t from, R_xlen_t to) {
        if (from == 0) {
          n_keys = 0;
          scattered = false;
        }
        if (s.code == 0) {
          if (n_keys == std::numeric_limits<int>::max()) {
            refuse("'by' has more keys than an integer counts (more than %d).", n_keys);
          }
          s.code = ++n_keys;
          s.first = from;
        } else if (from != s.first + s.count) {
          scattered = true;
        }
        s.count += to - from;
        const int c = s.code;
        for (R_xlen_t i = from; i < to; ++i) codes[i] = c;
      },
      finish);
  if (rows == NULL) {
    // No rows, no keys.
    SEXP rows_raw = Rf_allocVector(RAWSXP, sizeof(R_xlen_t));
    R_Reprotect(rows_raw, at);
    rows = reinterpret_cast<R_xlen_t*>(RAW(rows_raw));
  }
  rows[0] = 0;
  for (int key = 1; key <= n_keys; ++key) rows[key] += rows[key - 1];
  out->n_keys = n_keys;
  // Every key's rows in one run, the runs in the order of the codes.
  out->sorted = !scattered;
  out->codes = codes;
  out->rows = rows;
  out->first = rows + n_keys + 1;
}

// The keys' weights gathered key by key, each key's in stored order: key j
// (from 0) then holds slots begin[j] to begin[j + 1] - 1 of `gathered`, as
// number_rows() counts them. Their places are not kept: the groups are
// written in a pass of their own over the elements in their places
// (fill_groups_by_codes()), whose writes are in order, where scattering them
// back would cost a random write per element, and keeping the places one
// more. `begin` is moved on and back.
void gather(const double* w, const int* codes, R_xlen_t n, int n_keys,
            R_xlen_t* begin, double* gathered) {
  // Each fill moves begin[j] one on, so that afterwards it is where key j
  // ends, which the shift turns back.
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = from; i < to; ++i) {
      // The slot of a row a little ahead, fetched before it is written: with
      // many keys nearly every write misses the cache. (A row of the same
      // key in between moves the slot on by one, most often within the
      // same line.)
      if (i + 32 < to) __builtin_prefetch(gathered + begin[codes[i + 32] - 1], 1, 1);
      gathered[begin[codes[i] - 1]++] = w[i];
    }
  });
  for (int key = n_keys; key > 0; --key) begin[key] = begin[key - 1];
  begin[0] = 0;
}

}  // namespace

void scan_weights(const double* w, R_xlen_t n, double* largest, double* total) {
  // One test for all three, so that the read costs no more than the sum:
  // NaN, negative and infinite weights all fail it.
  bool usable = true;
  double most = 0.0;
  double sum = 0.0;
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = from; i < to; ++i) {
      const double x = w[i];
      usable &= (x >= 0) & (x < infinity);
      sum += x;
      most = x > most ? x : most;
    }
  });
  if (!usable) {
    bool missing = false;
    bool negative = false;
    in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
      for (R_xlen_t i = from; i < to; ++i) {
        missing |= w[i] != w[i];
        negative |= w[i] < 0;
      }
    });
    if (missing) {
      refuse("'weights' must not contain NA or NaN: no grouping of them has a "
             "least largest total.");
    }
    if (negative) {
      refuse("'weights' must not be negative: with a negative weight a larger "
             "limit can need more groups, so no search finds the least one.");
    }
    refuse("'weights' must be finite: a group with an infinite weight has an "
           "infinite total under any grouping.");
  }
  *largest = most;
  *total = sum;
}

SEXP balanced(const double* w, R_xlen_t n, double k, double largest, double total,
              SEXP columns, bool want_groups, bool huge_pages, bool named) {
  R_xlen_t work_left = poll_interval;
  if (columns == R_NilValue) {
    // With heavy tails or few groups, far more doubles lie between the
    // bounds than a read can tell apart, and the estimate saves reads; it
    // costs a read that writes the prefix sums, and about 60 n_groups
    // binary searches, which must stay well below a read. When the largest
    // weight is above the total's share it is often the answer itself,
    // which the first read tests anyway.
    const double mean = total / static_cast<double>(n);
    const bool estimated =
        n >= 65536 && std::isfinite(total) && k >= 2 && k < n &&
        largest * k > 1000 * mean && total / k > largest &&
        k * std::log2(static_cast<double>(n)) * 64 < static_cast<double>(n) / 4;
    SEXP prefix_sexp = Rf_protect(estimated ? Rf_allocVector(REALSXP, n + 1) : R_NilValue);
    double* prefix = NULL;
    if (estimated) {
      prefix = REAL(prefix_sexp);
      double sum = 0.0;
      prefix[0] = 0.0;
      in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
        for (R_xlen_t i = from; i < to; ++i) prefix[i + 1] = sum += w[i];
      });
    }
    const double limit = least_limit(w, n, k, largest, total, prefix, false, &work_left);
    SEXP result;
    if (want_groups) {
      result = Rf_protect(new_result(n, huge_pages));
      fill_groups(w, n, k, limit, REAL(result));
    } else {
      result = Rf_protect(Rf_ScalarReal(limit));
    }
    Rf_unprotect(2);
    return result;
  }

  // The keys numbered, each key's rows counted; then, for keys that are not
  // sorted, the gathered weights and, for groups, each key's limit and open
  // group: R's own vectors, so that they are freed however the call ends.
  // The groups' result holds the gathered weights until the last key's
  // limit is found: the pass that writes the groups reads the weights in
  // their places.
  NumberedRows keys;
  number_rows(columns, n, huge_pages, &keys);
  const int n_keys = keys.n_keys;
  const int* codes = keys.codes;
  R_xlen_t* begin = keys.rows;
  const bool sorted = keys.sorted;
  SEXP gathered_sexp =
      Rf_protect(sorted || want_groups ? R_NilValue : Rf_allocVector(REALSXP, n));
  SEXP places_raw = Rf_protect(
      sorted || !want_groups
          ? R_NilValue
          : Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n_keys) * sizeof(KeyGroup)));
  SEXP result = Rf_protect(want_groups ? new_result(n, huge_pages)
                                       : Rf_allocVector(REALSXP, n_keys));
  double* out = REAL(result);
  const double* kw_base = w;
  KeyGroup* places = NULL;
  if (!sorted) {
    double* gathered = out;
    if (want_groups) {
      places = reinterpret_cast<KeyGroup*>(RAW(places_raw));
    } else {
      gathered = REAL(gathered_sexp);
      // Written whole by the gathering, in random order.
      prepare_result(gathered, static_cast<std::size_t>(n) * sizeof(double), false);
    }
    gather(w, codes, n, n_keys, begin, gathered);
    kw_base = gathered;
  }
  for (int key = 0; key < n_keys; ++key) {
    const double* kw = kw_base + begin[key];
    const R_xlen_t kn = begin[key + 1] - begin[key];
    measure(kw, kn, &largest, &total);
    count_work(&work_left, kn);
    const double limit = least_limit(kw, kn, k, largest, total, NULL, true, &work_left);
    if (!want_groups) {
      out[key] = limit;
    } else if (sorted) {
      fill_groups(kw, kn, k, limit, out + begin[key]);
      count_work(&work_left, kn);
    } else {
      places[key] = key_group(limit);
    }
  }
  if (places != NULL) fill_groups_by_codes(w, codes, n, k, places, out);
  if (named) {
    KeyCodes numbered;
    numbered.count = n_keys;
    numbered.code = codes;
    numbered.first = keys.first;
    Rf_setAttrib(result, R_NamesSymbol, key_names(columns, numbered));
  }
  // The codes, the counts, the scratch and the result.
  Rf_unprotect(5);
  return result;
}
