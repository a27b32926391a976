// Statistics of the columns of a design over a set of rows, in one pass over
// R's matrix (dense, or a dgCMatrix read in place), that merge: the
// statistics of disjoint sets of rows (blocks of one matrix, or the shards
// of a design held apart) combine into those of their union.
//
// Per column: the count of rows, the mean, the centred sum of squares and
// the largest magnitude. The sum of squares is kept divided by the square
// of the largest magnitude, so that neither it nor the merging overflow for
// values near the largest double, nor underflow for the smallest: the
// standard deviation is maxabs * sqrt(m2 / (count - 1)). A column is
// constant exactly when m2 is 0 (a block whose values are all equal has
// that value as its mean, exactly) and all zero when maxabs is 0. A
// missing value makes maxabs NaN, an infinite one (with none missing)
// infinite; the other statistics of such a column mean nothing.
#ifndef QUORIN_COLUMN_STATS_H
#define QUORIN_COLUMN_STATS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>
#include "core/interrupt.h"
#include "core/threads.h"
#include "model/csc_view.h"
#include "model/row_kernels.h"

namespace quorin {

struct ColumnStats {
  double count;
  double mean;
  double m2;      // centred sum of squares / maxabs^2
  double maxabs;  // NaN: a value is missing; Inf: one is infinite
};

inline ColumnStats noRows() { return ColumnStats{0.0, 0.0, 0.0, 0.0}; }

inline ColumnStats zeros(double count) {
  return ColumnStats{count, 0.0, 0.0, 0.0};
}

// The statistics of the union of the rows of a and b (Chan's pairwise
// update, in units of the larger magnitude).
inline ColumnStats merged(const ColumnStats& a, const ColumnStats& b) {
  if (a.count == 0.0) return b;
  if (b.count == 0.0) return a;
  const double n = a.count + b.count;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(a.maxabs) || std::isnan(b.maxabs)) {
    return ColumnStats{n, nan, nan, nan};
  }
  if (std::isinf(a.maxabs) || std::isinf(b.maxabs)) {
    return ColumnStats{n, nan, nan, std::numeric_limits<double>::infinity()};
  }
  const double c = a.maxabs > b.maxabs ? a.maxabs : b.maxabs;
  if (c == 0.0) return zeros(n);
  // Weighted, so that means near the largest double do not overflow; equal
  // means stay exactly equal, so that constant blocks stay constant.
  const double mean = a.mean == b.mean
                          ? a.mean
                          : a.mean * (a.count / n) + b.mean * (b.count / n);
  const double ra = a.maxabs / c, rb = b.maxabs / c;
  const double delta = b.mean / c - a.mean / c;
  const double m2 = a.m2 * ra * ra + b.m2 * rb * rb +
                    delta * delta * (a.count * (b.count / n));
  return ColumnStats{n, mean, m2, c};
}

// The sum of squared deviations from a first mean, less what their sum
// says of its error; never 0 for values that are not all equal (which the
// caller has ruled out), so that only constant blocks have m2 = 0.
inline double corrected(double squares, double deviation, double count) {
  const double better = squares - deviation * (deviation / count);
  return better > 0.0 ? better : squares;
}

// Sum, largest magnitude and range of k values, in four partial sums (two
// SSE2 registers where the compiler has them) so that the additions do not
// wait on one another. Not finite where a value is missing or infinite, or
// the sum overflows: the caller then looks again value by value.
inline double lanedSum(const double* x, std::size_t k, double& largest,
                       double& low, double& high) {
  double sum = 0.0, big = 0.0, lo = x[0], hi = x[0];
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d sign = _mm_set1_pd(-0.0);
  __m128d s0 = _mm_setzero_pd(), s1 = s0, b0 = s0, b1 = s0;
  __m128d l0 = _mm_set1_pd(x[0]), l1 = l0, h0 = l0, h1 = l0;
  for (; i + 4 <= k; i += 4) {
    const __m128d v0 = _mm_loadu_pd(x + i), v1 = _mm_loadu_pd(x + i + 2);
    s0 = _mm_add_pd(s0, v0);
    s1 = _mm_add_pd(s1, v1);
    b0 = _mm_max_pd(b0, _mm_andnot_pd(sign, v0));
    b1 = _mm_max_pd(b1, _mm_andnot_pd(sign, v1));
    l0 = _mm_min_pd(l0, v0);
    l1 = _mm_min_pd(l1, v1);
    h0 = _mm_max_pd(h0, v0);
    h1 = _mm_max_pd(h1, v1);
  }
  const __m128d zero = _mm_setzero_pd();
  sum = reduceLanes(s0, s1, zero, zero);
  double lanes[2];
  _mm_storeu_pd(lanes, _mm_max_pd(b0, b1));
  big = std::max(lanes[0], lanes[1]);
  _mm_storeu_pd(lanes, _mm_min_pd(l0, l1));
  lo = std::min(lanes[0], lanes[1]);
  _mm_storeu_pd(lanes, _mm_max_pd(h0, h1));
  hi = std::max(lanes[0], lanes[1]);
#endif
  for (; i < k; ++i) {
    const double v = x[i], a = std::fabs(v);
    sum += v;
    big = a > big ? a : big;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  largest = big;
  low = lo;
  high = hi;
  return sum;
}

// sum (u_i - centre) and sum (u_i - centre)^2 over k values u_i = x_i /
// unit, in four partial sums each.
inline void deviations(const double* x, std::size_t k, double unit,
                       double centre, double& deviation, double& squares) {
  double d = 0.0, q = 0.0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d c = _mm_set1_pd(centre), u = _mm_set1_pd(unit);
  const bool plain = unit == 1.0;
  __m128d d0 = _mm_setzero_pd(), d1 = d0, q0 = d0, q1 = d0;
  for (; i + 4 <= k; i += 4) {
    __m128d v0 = _mm_loadu_pd(x + i), v1 = _mm_loadu_pd(x + i + 2);
    if (!plain) {
      v0 = _mm_div_pd(v0, u);
      v1 = _mm_div_pd(v1, u);
    }
    v0 = _mm_sub_pd(v0, c);
    v1 = _mm_sub_pd(v1, c);
    d0 = _mm_add_pd(d0, v0);
    d1 = _mm_add_pd(d1, v1);
    q0 = _mm_add_pd(q0, _mm_mul_pd(v0, v0));
    q1 = _mm_add_pd(q1, _mm_mul_pd(v1, v1));
  }
  const __m128d zero = _mm_setzero_pd();
  d = reduceLanes(d0, d1, zero, zero);
  q = reduceLanes(q0, q1, zero, zero);
#endif
  for (; i < k; ++i) {
    const double v = (unit == 1.0 ? x[i] : x[i] / unit) - centre;
    d += v;
    q += v * v;
  }
  deviation = d;
  squares = q;
}

// The statistics of k contiguous values: two passes over them (they are in
// the cache for the second), in their own units where neither the sums nor
// the squares can overflow or underflow, else divided by their largest
// magnitude.
inline ColumnStats statsOf(const double* x, std::size_t k) {
  if (k == 0) return noRows();
  const double count = static_cast<double>(k);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double largest, low, high;
  const double sum = lanedSum(x, k, largest, low, high);
  if (!std::isfinite(sum)) {
    bool infinite = false;
    for (std::size_t i = 0; i < k; ++i) {
      if (std::isnan(x[i])) return ColumnStats{count, nan, nan, nan};
      if (std::isinf(x[i])) infinite = true;
    }
    if (infinite) {
      return ColumnStats{count, nan, nan,
                         std::numeric_limits<double>::infinity()};
    }
  }
  if (low == high) return ColumnStats{count, low, 0.0, largest};
  const double small = std::ldexp(1.0, -200), large = std::ldexp(1.0, 480);
  // The corrected two-pass form: the deviations from the first mean also
  // correct it, and their sum the squares.
  double mean, deviation, squares;
  if (largest >= small && largest <= large) {
    mean = sum / count;
    deviations(x, k, 1.0, mean, deviation, squares);
    squares = (corrected(squares, deviation, count) / largest) / largest;
    mean += deviation / count;
  } else {
    double scaled = 0.0;
    for (std::size_t i = 0; i < k; ++i) scaled += x[i] / largest;
    double centre = scaled / count;
    deviations(x, k, largest, centre, deviation, squares);
    squares = corrected(squares, deviation, count);
    centre += deviation / count;
    mean = centre * largest;
  }
  return ColumnStats{count, mean, squares, largest};
}

// Per column of an n x p matrix, blockStats(j, begin, end) of blocks of
// rows on the team's threads, each column's blocks then merged in row
// order, so that the result does not depend on the threads.
template <class BlockStats>
std::vector<ColumnStats> blockColumnStats(std::size_t n, std::size_t p,
                                          int threads, std::size_t block,
                                          BlockStats blockStats) {
  const std::size_t blocks = n > 0 ? (n + block - 1) / block : 0;
  std::vector<ColumnStats> parts(p * blocks);
  InterruptPoll poll;
  forBlocks(threads, p * blocks, poll, [&](std::size_t u) {
    const std::size_t j = u / blocks, b = u % blocks;
    const std::size_t begin = b * block;
    const std::size_t end = begin + block < n ? begin + block : n;
    parts[u] = blockStats(j, begin, end);
  });
  std::vector<ColumnStats> stats(p, zeros(0.0));
  for (std::size_t j = 0; j < p; ++j) {
    ColumnStats s = noRows();
    for (std::size_t b = 0; b < blocks; ++b) s = merged(s, parts[j * blocks + b]);
    stats[j] = s;
  }
  return stats;
}

// The statistics of the columns of R's column-major n x p matrix.
inline std::vector<ColumnStats> denseColumnStats(const double* x,
                                                 std::size_t n,
                                                 std::size_t p, int threads,
                                                 std::size_t block = 32768) {
  return blockColumnStats(n, p, threads, block, [&](std::size_t j,
                                                    std::size_t begin,
                                                    std::size_t end) {
    return statsOf(x + j * n + begin, end - begin);
  });
}

// The same for a dgCMatrix, for the columns with a stored entry only (the
// others are all zero): each column's stored values in blocks, merged in
// order, then its zeros. `columns` receives those columns, in order.
inline std::vector<ColumnStats> sparseColumnStats(
    const CscView& x, int threads, std::vector<std::size_t>& columns,
    std::size_t block = 32768) {
  columns.clear();
  std::vector<std::size_t> first;  // each listed column's first unit
  std::size_t units = 0;
  for (std::size_t j = 0; j < x.p; ++j) {
    const std::size_t stored = entriesOf(x, j);
    if (stored == 0) continue;
    columns.push_back(j);
    first.push_back(units);
    units += (stored + block - 1) / block;
  }
  first.push_back(units);
  std::vector<ColumnStats> parts(units);
  const std::size_t count = columns.size();
  std::vector<std::size_t> owner(units);
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t u = first[k]; u < first[k + 1]; ++u) owner[u] = k;
  }
  // Blocks of work of about `block` entries: one block of a column's
  // entries, or the columns of fewer entries that follow one another.
  std::vector<std::size_t> bounds(1, 0);
  std::size_t entries = 0;
  for (std::size_t u = 0; u < units; ++u) {
    entries += entriesOf(x, columns[owner[u]]) < block
                   ? entriesOf(x, columns[owner[u]]) : block;
    if (entries >= block || u + 1 == units) {
      bounds.push_back(u + 1);
      entries = 0;
    }
  }
  InterruptPoll poll;
  forBlocks(threads, bounds.size() - 1, poll, [&](std::size_t b) {
    for (std::size_t u = bounds[b]; u < bounds[b + 1]; ++u) {
      const std::size_t k = owner[u], j = columns[k];
      const std::size_t begin = (u - first[k]) * block;
      const std::size_t stored = entriesOf(x, j);
      const std::size_t last = begin + block < stored ? begin + block : stored;
      parts[u] = statsOf(x.values + x.colStart[j] + begin, last - begin);
    }
  });
  std::vector<ColumnStats> stats(count);
  for (std::size_t k = 0; k < count; ++k) {
    ColumnStats s = noRows();
    for (std::size_t u = first[k]; u < first[k + 1]; ++u) s = merged(s, parts[u]);
    const std::size_t stored = entriesOf(x, columns[k]);
    stats[k] = merged(s, zeros(static_cast<double>(x.n - stored)));
  }
  return stats;
}

// The statistics of k values whose rows have the weights weight(0), ...,
// weight(k - 1), the count being the sum of the weights: those of the rows
// repeated as often as their (whole) weights say, and rows of weight 0 left
// out. In units of the largest magnitude, the corrected two-pass form of
// statsOf(); a block whose rows of positive weight are all equal is
// constant, exactly.
template <class Weight>
ColumnStats weightedStatsOf(const double* x, std::size_t k, Weight weight) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double count = 0.0, largest = 0.0, low = 0.0, high = 0.0;
  bool any = false, missing = false, infinite = false;
  for (std::size_t i = 0; i < k; ++i) {
    const double w = weight(i);
    if (w == 0.0) continue;
    const double v = x[i];
    missing = missing || std::isnan(v);
    infinite = infinite || std::isinf(v);
    count += w;
    largest = std::max(largest, std::fabs(v));
    low = any ? std::min(low, v) : v;
    high = any ? std::max(high, v) : v;
    any = true;
  }
  if (!any) return noRows();
  if (missing) return ColumnStats{count, nan, nan, nan};
  if (infinite) {
    return ColumnStats{count, nan, nan, std::numeric_limits<double>::infinity()};
  }
  if (low == high) return ColumnStats{count, low, 0.0, largest};
  double scaled = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double w = weight(i);
    if (w != 0.0) scaled += w * (x[i] / largest);
  }
  double centre = scaled / count, deviation = 0.0, squares = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double w = weight(i);
    if (w == 0.0) continue;
    const double u = x[i] / largest - centre;
    deviation += w * u;
    squares += w * (u * u);
  }
  squares = corrected(squares, deviation, count);
  centre += deviation / count;
  return ColumnStats{count, centre * largest, squares, largest};
}

// denseColumnStats() over rows of weights w (one per row).
inline std::vector<ColumnStats> weightedDenseColumnStats(
    const double* x, const double* w, std::size_t n, std::size_t p,
    int threads, std::size_t block = 32768) {
  return blockColumnStats(n, p, threads, block, [&](std::size_t j,
                                                    std::size_t begin,
                                                    std::size_t end) {
    const double* wb = w + begin;
    return weightedStatsOf(x + j * n + begin, end - begin,
                           [&](std::size_t i) { return wb[i]; });
  });
}

// sparseColumnStats() over rows of weights w: each listed column's stored
// values of rows of positive weight, then the zeros of the other rows of
// positive weight (their weight the total less that of the rows stored, 0
// where every such row is stored).
inline std::vector<ColumnStats> weightedSparseColumnStats(
    const CscView& x, const double* w, int threads,
    std::vector<std::size_t>& columns) {
  columns.clear();
  double total = 0.0;
  std::size_t weighted = 0;
  for (std::size_t i = 0; i < x.n; ++i) {
    total += w[i];
    weighted += w[i] != 0.0;
  }
  for (std::size_t j = 0; j < x.p; ++j) {
    if (entriesOf(x, j) > 0) columns.push_back(j);
  }
  std::vector<ColumnStats> stats(columns.size());
  InterruptPoll poll;
  forBlocks(threads, columns.size(), poll, [&](std::size_t k) {
    const std::size_t j = columns[k];
    const int* rows = x.rowIndex + x.colStart[j];
    const std::size_t stored = entriesOf(x, j);
    const ColumnStats s = weightedStatsOf(
        x.values + x.colStart[j], stored,
        [&](std::size_t e) { return w[rows[e]]; });
    std::size_t covered = 0;
    for (std::size_t e = 0; e < stored; ++e) covered += w[rows[e]] != 0.0;
    const double rest = covered == weighted ? 0.0 : std::max(0.0, total - s.count);
    stats[k] = merged(s, zeros(rest));
  });
  return stats;
}

}  // namespace quorin

#endif  // QUORIN_COLUMN_STATS_H
