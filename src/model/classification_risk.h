// Classification: the mean smoothed hinge loss of y_i <x_i, w> over the
// rows, for a data kind of dense_data.h or sparse_data.h. The labels are
// given per fit (setLabels()), so that the fits of one data set (the values
// of a grid, the classes of a fit of each class against the rest) share one
// model. Only evaluations that draw terms take seeds.
#ifndef QUORIN_CLASSIFICATION_RISK_H
#define QUORIN_CLASSIFICATION_RISK_H

#include <RcppArmadillo.h>
#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>
#include "core/hinge_term.h"
#include "core/interrupt.h"
#include "core/risk.h"
#include "core/threads.h"
#include "model/block_sums.h"
#include "model/given_rows.h"
#include "model/data_risk.h"
#include "model/model_settings.h"
#include "model/row_summary.h"

namespace quorin {

template <class Data>
class ClassificationRisk : public RiskEvaluations<ClassificationRisk<Data> >,
                           public DataRisk<Data> {
public:
  ClassificationRisk(Data&& rows, const ModelSettings& settings)
    : DataRisk<Data>(std::move(rows), settings) {}

  void setLabels(const double* y) { labels.assign(y, y + data.nObs()); }

  // The weights of the next fits, one per row; nullptr: every row once.
  void setWeights(const double* w) {
    setRowWeights(w, data.nObs(), weights, draws);
  }

  // Every row's score <x_i, m> and norm, and with labels the error of a
  // classifier drawn from N(m, s^2 I): the sum over the rows of
  // P(y_i <x_i, w> < 0), each row with its weight in `counted`.
  RowSummary summary(const double* m, double s,
                     const SummaryWeights& counted = SummaryWeights()) {
    const std::size_t n = data.nObs();
    InterruptPoll poll;
    RowSummary out = scoredAt(m) ? cachedRows() : this->rowsAt(m, poll);
    if (!this->labelled() || !counted.errors) return out;
    std::vector<double> error(n);
    forBlocks(settings.threads, blockCount(n), poll, [&](std::size_t b) {
      TermBatch t;
      for (std::size_t i0 = b * block; i0 < blockEnd(b, n); i0 += termBatch) {
        t.count = blockEnd(b, n) - i0 < termBatch ? blockEnd(b, n) - i0 : termBatch;
        for (std::size_t k = 0; k < t.count; ++k) {
          t.g[k] = labels[i0 + k] * out.score[i0 + k];
          t.sigma[k] = s * out.norm[i0 + k];
        }
        formErrors(t);
        for (std::size_t k = 0; k < t.count; ++k) error[i0 + k] = t.value[k];
      }
    });
    countErrors(out, error, counted, settings.threads, poll);
    return out;
  }

private:
  friend class RiskEvaluations<ClassificationRisk<Data> >;

  // A fit's summary is almost always at the point of its last evaluation:
  // the scores of that pass are kept, so that the summary does not read the
  // data again.
  bool scoredAt(const double* m) const {
    return scoredMean.size() == data.nParams() &&
           std::equal(scoredMean.begin(), scoredMean.end(), m);
  }

  RowSummary cachedRows() const {
    RowSummary out(data.nObs());
    out.score = lastScores;
    for (std::size_t i = 0; i < data.nObs(); ++i) out.norm[i] = data.norm(i);
    return out;
  }

  Seeding seeding() const { return Seeding::drawsOnly; }
  int observations() const { return static_cast<int>(data.nObs()); }
  double featureCount() const { return static_cast<double>(data.nParams()); }
  std::vector<int> sourceSizes() const {
    return {weights.empty() ? observations() : draws.sourceSize()};
  }

  PassResult noTerm(int l) const {
    return noTerms(static_cast<double>(l), data.nParams());
  }

  // Every row once: w_i = y_i Phi_i, the gradient's mean part -sum w_i x_i.
  // With weights every part of a row's term times its weight; a row of
  // weight 0 forms no term.
  PassResult everyTerm(const arma::mat& mean, double s, const Wanted& wanted) {
    const std::size_t n = data.nObs();
    const double* weight = weights.data();
    PassResult result = noTerms(weight ? weights.total() : static_cast<double>(n),
                                data.nParams());
    if (n == 0) return result;
    values.resize(n);
    scales.resize(n);
    lastScores.resize(n);
    scoredMean.clear();  // until the pass is whole
    InterruptPoll poll;
    auto weigh = [&](std::size_t first, std::size_t count, const double* score,
                     double* w) {
      TermBatch t;
      if (!weight) {
        // Every row a term: loops without branches or indirection.
        double norm[termBatch];
        double* const value = values.data() + first;
        double* const scale = scales.data() + first;
        const double* const label = labels.data() + first;
        std::copy(score, score + count, lastScores.data() + first);
        for (std::size_t k = 0; k < count; ++k) norm[k] = data.norm(first + k);
        for (std::size_t k = 0; k < count; ++k) {
          t.g[k] = 1.0 - label[k] * score[k];
          t.sigma[k] = s * norm[k];
        }
        t.count = count;
        // The next batch's rows, asked for while the vector functions run:
        // the scores' own requests reach only about 6 KiB ahead, and the
        // read would wait while the terms are formed.
        const std::size_t next = first + count;
        formTerms(t, [&](std::size_t k) {
          if (next + k + 1 < n) {
            data.prefetchForPass(next + k);
            data.prefetchForPass(next + k + 1);
          }
        });
        for (std::size_t k = 0; k < count; ++k) {
          value[k] = t.value[k];
          scale[k] = t.pdf[k] * norm[k];
          w[k] = label[k] * t.cdf[k];
        }
        return;
      }
      std::size_t at[termBatch];
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = first + k;
        lastScores[i] = score[k];
        if (weight && weight[i] == 0.0) {
          values[i] = 0.0;
          scales[i] = 0.0;
          w[k] = 0.0;
          continue;
        }
        at[t.count] = k;
        t.g[t.count] = 1.0 - labels[i] * score[k];
        t.sigma[t.count] = s * data.norm(i);
        ++t.count;
      }
      formTerms(t);
      for (std::size_t u = 0; u < t.count; ++u) {
        const std::size_t k = at[u], i = first + k;
        values[i] = t.value[u];
        scales[i] = t.pdf[u] * data.norm(i);
        w[k] = labels[i] * t.cdf[u];
        if (weight) {
          values[i] *= weight[i];
          scales[i] *= weight[i];
          w[k] *= weight[i];
        }
      }
    };
    data.weighRows(mean.memptr(), weigh,
                   wanted.gradient ? result.meanSum.memptr() : nullptr,
                   settings.threads, poll);
    scoredMean.assign(mean.memptr(), mean.memptr() + data.nParams());
    orderedSums(values.data(), scales.data(), n, settings.threads, poll,
                result.valueSum, result.scaleSum);
    return result;
  }

  // l rows drawn with replacement, a chunk at a time on R's thread.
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

public:
  // The rows at points of the weights' range (row_weights.h).
  PassResult termsAtPoints(const arma::mat& mean, double s,
                           const std::vector<double>& points,
                           const std::vector<double>& second) {
    return rowTermsAtPoints(*this, weights, draws, mean, s, points, second);
  }

  // The sums of the terms of the rows `rows` (0-based, repeats allowed),
  // as a sampled evaluation that drew them would sum them; `second` must be
  // empty (it holds the negatives of pairs, for ranking).
  PassResult termsAt(const arma::mat& mean, double s,
                     const std::vector<std::size_t>& rows,
                     const std::vector<std::size_t>& second) {
    const int l = givenRowCount(rows, second, data.nObs());
    std::size_t next = 0;
    return rowTerms(mean, s, l, [&]() { return rows[next++]; });
  }

private:
  // The sums of the terms of l rows, next() giving each in turn on R's
  // thread, a chunk at a time.
  template <class Next>
  PassResult rowTerms(const arma::mat& mean, double s, int l, Next next) {
    InterruptPoll poll;
    data.needRows(poll);
    const std::size_t width = data.partialWidth();
    const typename Data::Scorer score = data.scorer(mean.memptr());
    std::vector<std::size_t> drawn(this->chunkTerms(l));
    return this->drawnSums(l, poll, [&](std::size_t t) {
      drawn[t] = next();
    }, [&](double* P, std::size_t first, std::size_t count) {
      TermBatch t;
      t.count = count;
      for (std::size_t k = 0; k < count; ++k) data.prefetch(drawn[first + k]);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = drawn[first + k];
        t.g[k] = 1.0 - labels[i] * score(i);
        t.sigma[k] = s * data.norm(i);
      }
      formTerms(t);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = drawn[first + k];
        data.accumulate(i, labels[i] * t.cdf[k], P);
        P[width] += t.value[k];
        P[width + 1] += t.pdf[k] * data.norm(i);
      }
    });
  }

  std::size_t blockCount(std::size_t n) const { return (n + block - 1) / block; }
  std::size_t blockEnd(std::size_t b, std::size_t n) const {
    return (b + 1) * block < n ? (b + 1) * block : n;
  }

  static const std::size_t block = 8192;

  using DataRisk<Data>::data;
  using DataRisk<Data>::settings;
  using DataRisk<Data>::labels;
  using DataRisk<Data>::weights;
  WeightedDraws draws;
  std::vector<double> values, scales;
  // the scores of the last whole pass over every row, and its mean
  std::vector<double> lastScores, scoredMean;
};

}  // namespace quorin

#endif  // QUORIN_CLASSIFICATION_RISK_H
