// The weights of a fit's rows, set per fit as its labels are: the risk is
// the weighted mean of the terms (a pair weighs the product of its rows'
// weights), and sampled evaluations draw each term in proportion to its
// weight. No weights (the default) is every term once, on the unweighted
// path unchanged.
//
// Drawn in proportion rather than drawn uniformly and weighed: a term then
// counts once, so that the estimate of the weighted mean has the variance
// of the unweighted one whatever the weights (uniform draws spend their
// draws on rows of small or zero weight), and the draws stay those of the
// rows repeated: with whole weights a draw is a whole number below their
// total, mapped to the row whose share of the total holds it, so a row of
// weight k is drawn as k copies of it would be, and 0/1 weights draw exactly
// as the model of the rows of weight 1 would (one seed of R's stream per
// evaluation, as without weights). Weights that are not whole draw a point
// of [0, total) with 53 random bits.
#ifndef QUORIN_ROW_WEIGHTS_H
#define QUORIN_ROW_WEIGHTS_H

#include <RcppArmadillo.h>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>
#include "core/random_index.h"
#include "core/risk.h"

namespace quorin {

class RowWeights {
public:
  RowWeights() : sum(0.0) {}

  bool empty() const { return w.empty(); }
  void clear() {
    w.clear();
    w.shrink_to_fit();
    sum = 0.0;
  }

  // n finite non-negative weights (all zero only for the rows of a node
  // whose shards weigh nothing: their sums add nothing).
  void assign(const double* given, std::size_t n) {
    std::vector<double> next(given, given + n);
    double total = 0.0;
    for (double v : next) {
      if (!(v >= 0.0) || !std::isfinite(v)) {
        throw std::invalid_argument("weights must be finite and non-negative");
      }
      total += v;
    }
    if (!std::isfinite(total)) {
      throw std::invalid_argument("weights must have a finite sum");
    }
    w.swap(next);
    sum = total;
  }

  double operator[](std::size_t i) const { return w[i]; }
  // nullptr without weights
  const double* data() const { return w.empty() ? nullptr : w.data(); }
  // The sum of the weights, in row order.
  double total() const { return sum; }

private:
  std::vector<double> w;
  double sum;
};

// Draws of positions in a list of rows (every row, or those of a class), in
// proportion to their weights.
class WeightedDraws {
public:
  WeightedDraws() : whole(true) {}

  bool empty() const { return cumulative.empty(); }
  void clear() { cumulative.clear(); }

  // The rows rows[0], rows[1], ... (or 0, 1, ..., n - 1 without `rows`).
  void build(const RowWeights& weights, std::size_t n,
             const std::vector<std::size_t>* rows = nullptr) {
    cumulative.clear();
    if (weights.empty()) return;
    const std::size_t count = rows ? rows->size() : n;
    cumulative.resize(count);
    double total = 0.0;
    whole = true;
    for (std::size_t k = 0; k < count; ++k) {
      const double v = weights[rows ? (*rows)[k] : k];
      whole = whole && v == std::floor(v);
      total += v;
      cumulative[k] = total;
    }
    whole = whole && total <= static_cast<double>(std::numeric_limits<int>::max());
  }

  double total() const { return cumulative.empty() ? 0.0 : cumulative.back(); }

  // The range of the index source that a draw takes: the whole total, or
  // any positive size when the draw is a point of [0, total).
  int sourceSize() const {
    return whole ? static_cast<int>(total()) : (total() > 0.0 ? 1 : 0);
  }

  // The position that a draw from `source` selects.
  std::size_t draw(RandomG::IndexSource& source) const {
    if (!(total() > 0.0)) throw std::invalid_argument("no weight to draw from");
    const double point = whole ? static_cast<double>(static_cast<int>(source.Draw()))
                               : source.Unit() * total();
    return at(point);
  }

  // The position whose share of [0, total) holds `point`: the first whose
  // cumulative weight is above it (a point at or past the total, from
  // rounding, is the last row of positive weight).
  std::size_t at(double point) const {
    const std::size_t k = static_cast<std::size_t>(
        std::upper_bound(cumulative.begin(), cumulative.end(), point) -
        cumulative.begin());
    if (k < cumulative.size()) return k;
    std::size_t last = cumulative.size() - 1;
    while (last > 0 && cumulative[last - 1] == cumulative[last]) --last;
    return last;
  }

  // Whether every draw is a whole number below the total.
  bool wholeDraws() const { return whole; }

private:
  std::vector<double> cumulative;  // inclusive sums of the weights
  bool whole;
};

// The weights of the next fits of a model of rows (nullptr: every row once)
// and the draws over them.
inline void setRowWeights(const double* w, std::size_t n, RowWeights& weights,
                          WeightedDraws& draws) {
  if (!w) {
    weights.clear();
    draws.clear();
    return;
  }
  weights.assign(w, n);
  draws.build(weights, n);
}

// The sums of the rows at `points` of the weights' range [0, total) (each
// the row whose share holds it) by risk.termsAt(), as a sampled evaluation
// that drew those points sums them: the draws of a fit over shards that
// fall on a node's rows. A model of rows has no `second` points.
template <class Risk>
PassResult rowTermsAtPoints(Risk& risk, const RowWeights& weights,
                            const WeightedDraws& draws, const arma::mat& mean,
                            double s, const std::vector<double>& points,
                            const std::vector<double>& second) {
  if (!second.empty()) throw std::invalid_argument("the terms are rows, not pairs");
  if (weights.empty()) throw std::invalid_argument("the model has no weights");
  std::vector<std::size_t> rows(points.size());
  for (std::size_t t = 0; t < points.size(); ++t) rows[t] = draws.at(points[t]);
  return risk.termsAt(mean, s, rows, {});
}

}  // namespace quorin

#endif  // QUORIN_ROW_WEIGHTS_H
