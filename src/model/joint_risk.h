// K classes fitted jointly: a Gaussian Q over K weight vectors,
// w_k ~ N(m_k, s^2 I) independently, whose drawn classifier predicts
// argmax_k <w_k, x>. A row of class y has the terms of the margins
// <w_y - w_k, x> for every k != y, each Gaussian with mean z_y - z_k
// (z_k = <m_k, x>) and variance 2 s^2 |x|^2, so each is the smoothed hinge
// of the two-class model with g = 1 - (z_y - z_k) and sigma = sqrt(2) s |x|.
// With the Gibbs risk set (setRisk()) a row's one term is instead the drawn
// classifier's error on it (gibbs_risk.h). The mean m holds the K blocks of
// the data kind's parameters one after the other (class c at c p); a pass
// reads each row once for its K scores, on the fit's threads, in blocks
// fixed by the data alone.
#ifndef QUORIN_JOINT_RISK_H
#define QUORIN_JOINT_RISK_H

#include <RcppArmadillo.h>
#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include "core/hinge_term.h"
#include "core/interrupt.h"
#include "core/risk.h"
#include "core/threads.h"
#include "model/block_sums.h"
#include "model/given_rows.h"
#include "model/gibbs_risk.h"
#include "model/gibbs_vote.h"
#include "model/model_settings.h"
#include "model/risk_name.h"
#include "model/row_summary.h"
#include "model/row_weights.h"

namespace quorin {

// The terms of `count` rows of classes y[r], with K scores each (Z[r K +
// c]) and margin spreads sigma[r]: each row's sum of their values and of
// phi times `length[r]` (the length of the term's vector, sqrt(2) |x|),
// and its K weights W[r K + c], the sum of -dvalue/dz_c (Phi to the row's
// class, -Phi to each other), added in class order.
inline void formMarginTerms(std::size_t count, std::size_t K, const int* y,
                            const double* Z, const double* sigma,
                            const double* length, double* value,
                            double* scale, double* W) {
  std::fill(value, value + count, 0.0);
  std::fill(scale, scale + count, 0.0);
  std::fill(W, W + count * K, 0.0);
  TermBatch t;
  std::size_t row[termBatch], other[termBatch];
  auto flush = [&]() {
    formTerms(t);
    for (std::size_t u = 0; u < t.count; ++u) {
      const std::size_t r = row[u];
      value[r] += t.value[u];
      scale[r] += t.pdf[u] * length[r];
      W[r * K + static_cast<std::size_t>(y[r])] += t.cdf[u];
      W[r * K + other[u]] -= t.cdf[u];
    }
    t.count = 0;
  };
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t c = static_cast<std::size_t>(y[r]);
    for (std::size_t k = 0; k < K; ++k) {
      if (k == c) continue;
      row[t.count] = r;
      other[t.count] = k;
      t.g[t.count] = 1.0 - (Z[r * K + c] - Z[r * K + k]);
      t.sigma[t.count] = sigma[r];
      if (++t.count == termBatch) flush();
    }
  }
  if (t.count > 0) flush();
}

template <class Data>
class JointRisk : public RiskEvaluations<JointRisk<Data> > {
public:
  JointRisk(Data&& rows, std::size_t classes, const ModelSettings& settings)
    : data(std::move(rows)), K(classes), settings(settings),
      gibbs(classes, settings.gibbsNodes
                         ? RiskRule{settings.gibbsNodes, settings.gibbsNodes}
                         : riskNodes(classes)) {
    if (K < 2) throw std::invalid_argument("classes must be at least 2");
  }

  // One class per row, numbered 1 to K.
  void setLabels(const double* y) {
    const std::size_t n = data.nObs();
    std::vector<int> classes(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double c = y[i];
      if (!(c >= 1.0 && c <= static_cast<double>(K)) || c != static_cast<int>(c)) {
        throw std::invalid_argument("y must hold class numbers from 1 to " +
                                    std::to_string(K));
      }
      classes[i] = static_cast<int>(c) - 1;
    }
    labels.swap(classes);
    hasLabels = true;
  }
  // The weights of the next fits, one per row; nullptr: every row once.
  void setWeights(const double* w) {
    setRowWeights(w, data.nObs(), weights, draws);
  }

  bool labelled() const { return hasLabels; }

  // The terms of the next evaluations: K - 1 smoothed hinges per row, or
  // the row's drawn error.
  void setRisk(Risk kind) { risk = kind; }
  std::size_t nObs() const { return data.nObs(); }
  std::size_t nParams() const { return K * data.nParams(); }

  // Every row's K scores (n x K, by column) and norm, and with labels the
  // error of the drawn classifier summed over the rows, each with its
  // weight in `counted`.
  RowSummary summary(const double* m, double s,
                     const SummaryWeights& counted = SummaryWeights()) {
    const std::size_t n = data.nObs();
    RowSummary out(n);
    InterruptPoll poll;
    std::vector<double> Z(n * K);
    data.scoresJointly(m, K, Z.data(), settings.threads, poll);
    out.score.resize(n * K);
    for (std::size_t i = 0; i < n; ++i) {
      out.norm[i] = data.norm(i);
      for (std::size_t c = 0; c < K; ++c) out.score[c * n + i] = Z[i * K + c];
    }
    if (!labelled() || !counted.errors) return out;
    // Each row's error costs its quadrature (some K times the nodes'
    // erfc), far more than its scores: small blocks, so that every thread
    // has its share, each with a copy of one rule.
    std::vector<double> error(n);
    const GibbsVote rule(K);
    const std::size_t rows = 256;
    forBlocks(settings.threads, (n + rows - 1) / rows, poll,
              [&](std::size_t b) {
      GibbsVote vote(rule);
      const std::size_t end = (b + 1) * rows < n ? (b + 1) * rows : n;
      for (std::size_t i = b * rows; i < end; ++i) {
        error[i] = vote.error(&Z[i * K], s * out.norm[i],
                              static_cast<std::size_t>(labels[i]));
      }
    });
    countErrors(out, error, counted, settings.threads, poll);
    return out;
  }

private:
  friend class RiskEvaluations<JointRisk<Data> >;

  Seeding seeding() const { return Seeding::drawsOnly; }
  int observations() const { return static_cast<int>(data.nObs()); }
  double featureCount() const { return static_cast<double>(nParams()); }
  std::vector<int> sourceSizes() const {
    return {weights.empty() ? observations() : draws.sourceSize()};
  }

  PassResult noTerm(int l) const {
    return noTerms(static_cast<double>(l), nParams());
  }

  // With weights every part of a row's terms times its weight; a row of
  // weight 0 forms no term.
  PassResult everyTerm(const arma::mat& mean, double s, const Wanted& wanted) {
    const std::size_t n = data.nObs();
    const double* weight = weights.data();
    PassResult result = noTerms(weight ? weights.total() : static_cast<double>(n),
                                nParams());
    if (n == 0) return result;
    values.resize(n);
    scales.resize(n);
    InterruptPoll poll;
    auto weigh = [&](std::size_t first, std::size_t count, const double* Z,
                     double* W) {
      double sigma[termBatch], length[termBatch];
      for (std::size_t r = 0; r < count; ++r) {
        length[r] = termLength(data.norm(first + r));
        sigma[r] = s * length[r];
      }
      if (weight) {
        weighedRows(first, count, weight, Z, sigma, length, W);
        return;
      }
      formRows(count, &labels[first], Z, sigma, length, &values[first],
               &scales[first], W);
    };
    data.weighRowsJointly(mean.memptr(), K, weigh,
                          wanted.gradient ? result.meanSum.memptr() : nullptr,
                          settings.threads, poll);
    result.valueSum = orderedSum(values.data(), n, settings.threads, poll);
    result.scaleSum = orderedSum(scales.data(), n, settings.threads, poll);
    return result;
  }

  // formRows() of the rows of positive weight of a batch, each part of
  // their terms times the row's weight; 0 for the others.
  void weighedRows(std::size_t first, std::size_t count, const double* weight,
                   const double* Z, const double* sigma, const double* length,
                   double* W) {
    std::size_t at[termBatch], kept = 0;
    int y[termBatch];
    double sg[termBatch], len[termBatch], value[termBatch], scale[termBatch];
    std::vector<double> Zk(count * K), Wk(count * K);
    for (std::size_t r = 0; r < count; ++r) {
      const std::size_t i = first + r;
      values[i] = 0.0;
      scales[i] = 0.0;
      std::fill(W + r * K, W + (r + 1) * K, 0.0);
      if (weight[i] == 0.0) continue;
      at[kept] = r;
      y[kept] = labels[i];
      std::copy(Z + r * K, Z + (r + 1) * K, Zk.begin() + kept * K);
      sg[kept] = sigma[r];
      len[kept] = length[r];
      ++kept;
    }
    formRows(kept, y, Zk.data(), sg, len, value, scale, Wk.data());
    for (std::size_t u = 0; u < kept; ++u) {
      const std::size_t r = at[u], i = first + r;
      values[i] = value[u] * weight[i];
      scales[i] = scale[u] * weight[i];
      for (std::size_t c = 0; c < K; ++c) {
        W[r * K + c] = Wk[u * K + c] * weight[i];
      }
    }
  }

public:
  // The rows at points of the weights' range (row_weights.h).
  PassResult termsAtPoints(const arma::mat& mean, double s,
                           const std::vector<double>& points,
                           const std::vector<double>& second) {
    return rowTermsAtPoints(*this, weights, draws, mean, s, points, second);
  }

  // The sums of given rows at (m, s), repeats allowed, as a sampled
  // evaluation that drew them would sum them (the rows of a fit over shards
  // that fall on this node); `second` must be empty.
  PassResult termsAt(const arma::mat& mean, double s,
                     const std::vector<std::size_t>& rows,
                     const std::vector<std::size_t>& second) {
    const int l = givenRowCount(rows, second, data.nObs());
    std::size_t next = 0;
    return rowTerms(mean, s, l, [&]() { return rows[next++]; });
  }

private:
  PassResult drawnTerms(const arma::mat& mean, double s, int l,
                        IndexSources& sources, const Wanted&) {
    if (data.nObs() == 0) throw std::invalid_argument("no rows to draw from");
    if (!weights.empty()) {
      return rowTerms(mean, s, l, [&]() { return draws.draw(sources[0]); });
    }
    return rowTerms(mean, s, l, [&]() {
      return static_cast<std::size_t>(static_cast<int>(sources[0].Draw()));
    });
  }

  // The sums of the terms of l rows, next() giving each in turn on R's
  // thread, a chunk at a time; a block of rows at a time on the threads,
  // its sums added in block order. A row's K scores and K contributions are
  // taken while it is in the cache.
  template <class Next>
  PassResult rowTerms(const arma::mat& mean, double s, int l, Next next) {
    InterruptPoll poll;
    data.needRows(poll);
    const std::size_t p = data.nParams();
    const std::size_t width = data.partialWidth();
    const std::size_t terms = static_cast<std::size_t>(l);
    const std::size_t chunk = settings.termBlock * settings.chunkBlocks;
    std::vector<typename Data::Scorer> scorers;
    for (std::size_t c = 0; c < K; ++c) {
      scorers.push_back(data.scorer(mean.memptr() + c * p));
    }
    const std::size_t sums = K * width;
    std::vector<double> total(sums + 2, 0.0);  // then values, scales
    std::vector<std::size_t> drawn(chunk < terms ? chunk : terms);
    for (std::size_t c0 = 0; c0 < terms; c0 += chunk) {
      poll();
      const std::size_t count = terms - c0 < chunk ? terms - c0 : chunk;
      for (std::size_t t = 0; t < count; ++t) {
        drawn[t] = next();
      }
      const std::size_t blocks =
          (count + settings.termBlock - 1) / settings.termBlock;
      BlockPartials partial(blocks, sums + 2);
      forBlocks(settings.threads, blocks, poll, [&](std::size_t b) {
        double* P = partial.of(b);
        const std::size_t t0 = b * settings.termBlock;
        const std::size_t t1 = t0 + settings.termBlock < count
                                   ? t0 + settings.termBlock : count;
        std::vector<double> Z(termBatch * K), W(termBatch * K);
        double sigma[termBatch], length[termBatch], value[termBatch],
            scale[termBatch];
        int y[termBatch];
        for (std::size_t u0 = t0; u0 < t1; u0 += termBatch) {
          const std::size_t rows = t1 - u0 < termBatch ? t1 - u0 : termBatch;
          for (std::size_t r = 0; r < rows; ++r) data.prefetch(drawn[u0 + r]);
          for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t i = drawn[u0 + r];
            for (std::size_t c = 0; c < K; ++c) Z[r * K + c] = scorers[c](i);
            y[r] = labels[i];
            length[r] = termLength(data.norm(i));
            sigma[r] = s * length[r];
          }
          formRows(rows, y, Z.data(), sigma, length, value, scale, W.data());
          for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t i = drawn[u0 + r];
            for (std::size_t c = 0; c < K; ++c) {
              data.accumulate(i, W[r * K + c], P + c * width);
            }
            P[sums] += value[r];
            P[sums + 1] += scale[r];
          }
        }
      });
      partial.addInto(total.data());
    }
    PassResult result = noTerms(static_cast<double>(l), nParams());
    for (std::size_t c = 0; c < K; ++c) {
      data.finishPartial(total.data() + c * width,
                         result.meanSum.memptr() + c * p);
    }
    result.valueSum = total[sums];
    result.scaleSum = total[sums + 1];
    return result;
  }

  // The length of a row's term vectors: sqrt(2) |x| for the hinges of
  // the margins w_y - w_k, |x| for the drawn error, whose spread is s |x|.
  double termLength(double norm) const {
    return risk == Risk::gibbs ? norm : sqrtTwo * norm;
  }

  void formRows(std::size_t count, const int* y, const double* Z,
                const double* sigma, const double* length, double* value,
                double* scale, double* W) const {
    if (risk == Risk::gibbs) {
      gibbs.form(count, y, Z, sigma, length, value, scale, W);
    } else {
      formMarginTerms(count, K, y, Z, sigma, length, value, scale, W);
    }
  }

  static const std::size_t block = 8192;
  static constexpr double sqrtTwo = 1.41421356237309504880;

  Data data;
  std::size_t K;
  ModelSettings settings;
  std::vector<int> labels;
  bool hasLabels = false;
  RowWeights weights;  // of the fit's rows; empty: every row once
  WeightedDraws draws;
  std::vector<double> values, scales;
  Risk risk = Risk::hinge;
  GibbsTerms gibbs;
};

}  // namespace quorin

#endif  // QUORIN_JOINT_RISK_H
