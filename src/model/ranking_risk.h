// Ranking: the mean smoothed hinge loss of <d, w> over the pairs of a
// positive row i and a negative row j, with d = (y_i - y_j)(x_i - x_j), for a
// data kind of dense_data.h or sparse_data.h. Labels are given per fit
// (setLabels()).
//
// A full pass costs the pairs' terms and two passes over the rows: the
// scores <x_i, m> of every row first, so that a pair's g is
// 1 - (y_i - y_j)(score_i - score_j), and at the end the gradient's mean
// part from per-row sums, as
//   sum_ij c_ij (x_i - x_j) = sum_i x_i sum_j c_ij - sum_j x_j sum_i c_ij.
// The distances |x_i - x_j| of the pairs are computed exactly (the
// difference of the rows) and kept for later passes within a budget: those
// of as many positives (each with every negative) as it holds, formed in a
// pass of their own before the first pass that reads them, the others'
// computed again in every pass. A pair of a row of weight 0 forms no term
// in the passes of the fit (its parts would add exact zeros), and its
// distance is not computed unless the cache keeps it: a fold of
// cross-validation costs its own pairs only.
//
// Pairs are met a block of positives at a time, each block against the
// negatives a tile at a time while their rows stay in the cache; a
// positive's sums run over the negatives in order, a negative's over the
// blocks of positives in order (a wave of blocks at a time, their partial
// sums added at the end of the wave), so no value depends on the threads.
#ifndef QUORIN_RANKING_RISK_H
#define QUORIN_RANKING_RISK_H

#include <RcppArmadillo.h>
#include <cmath>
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
#include "model/data_risk.h"
#include "model/model_settings.h"
#include "model/page_buffer.h"
#include "model/row_summary.h"

namespace quorin {

template <class Data>
class RankingRisk : public RiskEvaluations<RankingRisk<Data> >,
                    public DataRisk<Data> {
public:
  RankingRisk(Data&& rows, const ModelSettings& settings)
    : DataRisk<Data>(std::move(rows), settings), cachedPositives(0),
      cacheReady(false), reserved(false) {}

  // Positive rows are those labelled above 0, negative those below. The
  // distances kept stay while the classes do: the fits of a grid or of the
  // folds of cross-validation label the model again with the same labels.
  void setLabels(const double* y) {
    const std::size_t n = data.nObs();
    labels.assign(y, y + n);
    std::vector<std::size_t> p, q;
    for (std::size_t i = 0; i < n; ++i) {
      if (y[i] > 0.0) p.push_back(i);
      if (y[i] < 0.0) q.push_back(i);
    }
    if (p != pos || q != neg) {
      pos.swap(p);
      neg.swap(q);
      everyNegative.of(neg, nullptr);
      distances = PageBuffer();
      cachedPositives = 0;
      cacheReady = false;
      reserved = false;
    }
    drawsOfWeights();
  }

  // The weights of the next fits, one per row (a pair weighs the product of
  // its rows'); nullptr: every pair once.
  void setWeights(const double* w) {
    if (!w) {
      weights.clear();
    } else {
      weights.assign(w, data.nObs());
    }
    drawsOfWeights();
  }

  // Every row's score and norm, and with labels the error of a scorer
  // drawn from N(m, s^2 I): the sum over the pairs of
  // P(<x_i - x_j, w> < 0), one minus its AUC once divided by their number.
  // With weights in `counted`, each pair's error times the product of its
  // rows' weights, over their sum.
  RowSummary summary(const double* m, double s,
                     const SummaryWeights& counted = SummaryWeights()) {
    if (counted.groups) {
      throw std::invalid_argument("the terms of ranking are pairs, which have no groups");
    }
    InterruptPoll poll;
    RowSummary out = this->rowsAt(m, poll);
    const std::size_t P = pos.size(), N = neg.size();
    if (P == 0 || N == 0 || !counted.errors) return out;
    const double* cw = counted.weights;
    data.needRows(poll);
    scores = out.score;
    std::vector<double> error(P, 0.0);
    const std::size_t blocks = positiveBlocks();
    fillDistances(poll);
    // A pair counted 0 would add an exact zero to its positive's sum.
    Negatives counted0;
    if (cw) counted0.of(neg, cw);
    const Negatives& live = cw ? counted0 : everyNegative;
    forPairs(0, blocks, live, cw, poll,
             [&](std::size_t, std::size_t a, std::size_t q0,
                 std::size_t count, std::size_t i, const double* dist) {
      const std::size_t* rows = &live.rows[q0];
      TermBatch t;
      t.count = count;
      for (std::size_t u = 0; u < count; ++u) {
        const std::size_t j = rows[u];
        const double f = labels[i] - labels[j];
        t.g[u] = f * (scores[i] - scores[j]);
        t.sigma[u] = s * std::fabs(f) * dist[u];
      }
      formErrors(t);
      double sum = error[a];
      if (cw) {
        for (std::size_t u = 0; u < count; ++u) {
          sum += t.value[u] * (cw[i] * cw[rows[u]]);
        }
      } else {
        for (std::size_t u = 0; u < count; ++u) sum += t.value[u];
      }
      error[a] = sum;
    });
    out.errorSum = orderedSum(error.data(), P, settings.threads, poll);
    out.errorTerms = cw ? classWeight(cw, pos) * classWeight(cw, neg)
                        : static_cast<double>(P) * static_cast<double>(N);
    return out;
  }

private:
  friend class RiskEvaluations<RankingRisk<Data> >;

  Seeding seeding() const { return Seeding::drawsOnly; }
  int observations() const { return static_cast<int>(data.nObs()); }
  double featureCount() const { return static_cast<double>(data.nParams()); }
  std::vector<int> sourceSizes() const {
    if (!weights.empty()) return {posDraws.sourceSize(), negDraws.sourceSize()};
    return {static_cast<int>(pos.size()), static_cast<int>(neg.size())};
  }

  PassResult noTerm(int) const { return noTerms(0.0, data.nParams()); }

  // The sum of the weights of a class's rows, in row order.
  static double classWeight(const double* w, const std::vector<std::size_t>& rows) {
    double total = 0.0;
    for (std::size_t i : rows) total += w[i];
    return total;
  }

  void drawsOfWeights() {
    posDraws.build(weights, data.nObs(), &pos);
    negDraws.build(weights, data.nObs(), &neg);
    if (!weights.empty()) weighedNegatives.of(neg, weights.data());
  }

  // With weights every part of a pair's term times its weight w_i w_j; a
  // positive of weight 0 forms no term.
  PassResult everyTerm(const arma::mat& mean, double s, const Wanted& wanted) {
    const std::size_t P = pos.size(), N = neg.size();
    const double* weight = weights.data();
    PassResult result = noTerms(
        weight ? posDraws.total() * negDraws.total()
               : static_cast<double>(P) * static_cast<double>(N),
        data.nParams());
    if (P == 0 || N == 0) return result;
    InterruptPoll poll;
    data.needRows(poll);
    scores.resize(data.nObs());
    data.scores(mean.memptr(), scores.data(), settings.threads, poll);
    reserveDistances();
    fillDistances(poll);
    const Negatives& live = weight ? weighedNegatives : everyNegative;
    // what the pairs read of their negatives, in the order they meet them
    const std::size_t L = live.rows.size();
    std::vector<double> negScore(L), negLabel(L), negWeight(weight ? L : 0);
    for (std::size_t q = 0; q < L; ++q) {
      const std::size_t j = live.rows[q];
      negScore[q] = scores[j];
      negLabel[q] = labels[j];
      if (weight) negWeight[q] = weight[j];
    }
    std::vector<double> value(P, 0.0), scale(P, 0.0), cPos(P, 0.0);
    std::vector<double> cNeg(wanted.gradient ? L : 0, 0.0);
    const std::size_t blocks = positiveBlocks();
    std::size_t wave = blocks;
    if (wanted.gradient) {
      wave = settings.waveDoubles / N;
      if (wave < 1) wave = 1;
    }
    for (std::size_t w0 = 0; w0 < blocks; w0 += wave) {
      const std::size_t w1 = w0 + wave < blocks ? w0 + wave : blocks;
      BlockPartials toNegatives(wanted.gradient ? w1 - w0 : 0, L);
      forPairs(w0, w1, live, weight, poll,
               [&](std::size_t k, std::size_t a, std::size_t q0,
                   std::size_t count, std::size_t i, const double* dist) {
        TermBatch t;
        t.count = count;
        double f[termBatch], r[termBatch];
        const double label = labels[i], score = scores[i];
        const double* nl = &negLabel[q0];
        const double* ns = &negScore[q0];
        for (std::size_t u = 0; u < count; ++u) {
          f[u] = label - nl[u];
          r[u] = std::fabs(f[u]) * dist[u];
          t.g[u] = 1.0 - f[u] * (score - ns[u]);
          t.sigma[u] = s * r[u];
        }
        formTerms(t);
        double v = value[a], sc = scale[a], c = cPos[a];
        double* toNeg = wanted.gradient ? toNegatives.of(k) + q0 : nullptr;
        if (weight) {
          const double wi = weight[i];
          const double* nw = &negWeight[q0];
          for (std::size_t u = 0; u < count; ++u) {
            const double pair = wi * nw[u];
            v += t.value[u] * pair;
            sc += (t.pdf[u] * r[u]) * pair;
            const double cu = (t.cdf[u] * f[u]) * pair;
            c += cu;
            if (toNeg) toNeg[u] += cu;
          }
        } else {
          for (std::size_t u = 0; u < count; ++u) {
            v += t.value[u];
            sc += t.pdf[u] * r[u];
            const double cu = t.cdf[u] * f[u];
            c += cu;
            if (toNeg) toNeg[u] += cu;
          }
        }
        value[a] = v;
        scale[a] = sc;
        cPos[a] = c;
      });
      if (wanted.gradient) {
        const std::size_t parts = w1 - w0;
        forBlocks(settings.threads, (L + 4095) / 4096, poll, [&](std::size_t t) {
          const std::size_t end = (t + 1) * 4096 < L ? (t + 1) * 4096 : L;
          for (std::size_t b = t * 4096; b < end; ++b) {
            double c = cNeg[b];
            for (std::size_t k = 0; k < parts; ++k) c -= toNegatives.of(k)[b];
            cNeg[b] = c;
          }
        });
      }
    }
    result.valueSum = orderedSum(value.data(), P, settings.threads, poll);
    result.scaleSum = orderedSum(scale.data(), P, settings.threads, poll);
    if (!wanted.gradient) return result;
    std::vector<double> w(data.nObs(), 0.0);
    for (std::size_t a = 0; a < P; ++a) w[pos[a]] = cPos[a];
    for (std::size_t q = 0; q < L; ++q) w[live.rows[q]] = cNeg[q];
    data.combine(w.data(), result.meanSum.memptr(), settings.threads, poll);
    return result;
  }

  // l pairs drawn with replacement, the a-th positive and the b-th
  // negative, a chunk at a time on R's thread.
  PassResult drawnTerms(const arma::mat& mean, double s, int l,
                        IndexSources& sources, const Wanted&) {
    if (pos.empty() || neg.empty()) throw std::invalid_argument("no pair to draw");
    if (!weights.empty()) {
      return pairTerms(mean, s, l, [&](std::size_t& a, std::size_t& k) {
        a = posDraws.draw(sources[0]);
        k = negDraws.draw(sources[1]);
      });
    }
    return pairTerms(mean, s, l, [&](std::size_t& a, std::size_t& k) {
      a = static_cast<std::size_t>(static_cast<int>(sources[0].Draw()));
      k = static_cast<std::size_t>(static_cast<int>(sources[1].Draw()));
    });
  }

public:
  // The sums of the terms of the pairs of the first[t]-th positive and the
  // second[t]-th negative (0-based, in the order of the rows; repeats
  // allowed), as a sampled evaluation that drew them would sum them.
  PassResult termsAt(const arma::mat& mean, double s,
                     const std::vector<std::size_t>& first,
                     const std::vector<std::size_t>& second) {
    if (first.size() != second.size()) {
      throw std::invalid_argument("the pairs need one negative per positive");
    }
    if (first.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      throw std::invalid_argument("too many terms for one evaluation");
    }
    for (std::size_t t = 0; t < first.size(); ++t) {
      if (first[t] >= pos.size() || second[t] >= neg.size()) {
        throw std::invalid_argument("a pair of the terms is not a pair of the model");
      }
    }
    std::size_t next = 0;
    return pairTerms(mean, s, static_cast<int>(first.size()),
                     [&](std::size_t& a, std::size_t& k) {
                       a = first[next];
                       k = second[next++];
                     });
  }

  // The sums of the pairs of the positive at first[t] and the negative at
  // second[t] of their classes' weights, as a sampled evaluation that drew
  // those points sums them (see ClassificationRisk::termsAtPoints()).
  PassResult termsAtPoints(const arma::mat& mean, double s,
                           const std::vector<double>& first,
                           const std::vector<double>& second) {
    if (first.size() != second.size()) {
      throw std::invalid_argument("the pairs need one negative per positive");
    }
    if (weights.empty()) throw std::invalid_argument("the model has no weights");
    std::vector<std::size_t> a(first.size()), b(second.size());
    for (std::size_t t = 0; t < first.size(); ++t) {
      a[t] = posDraws.at(first[t]);
      b[t] = negDraws.at(second[t]);
    }
    return termsAt(mean, s, a, b);
  }

private:
  // The sums of the terms of l pairs, next(a, k) giving each in turn (the
  // a-th positive, the k-th negative) on R's thread, a chunk at a time.
  template <class Next>
  PassResult pairTerms(const arma::mat& mean, double s, int l, Next next) {
    const std::size_t N = neg.size();
    InterruptPoll poll;
    data.needRows(poll);
    const std::size_t width = data.partialWidth();
    const typename Data::Scorer score = data.scorer(mean.memptr());
    const std::size_t size = this->chunkTerms(l);
    std::vector<std::size_t> first(size), second(size);
    return this->drawnSums(l, poll, [&](std::size_t t) {
      next(first[t], second[t]);
    }, [&](double* P, std::size_t u0, std::size_t count) {
      TermBatch t;
      t.count = count;
      double f[termBatch], r[termBatch];
      for (std::size_t u = 0; u < count; ++u) {
        const std::size_t a = first[u0 + u], k = second[u0 + u];
        const std::size_t i = pos[a], j = neg[k];
        f[u] = labels[i] - labels[j];
        const double dist = cacheReady && a < cachedPositives
                                ? distances.data()[a * N + k] : data.distance(i, j);
        r[u] = std::fabs(f[u]) * dist;
        t.g[u] = 1.0 - f[u] * (score(i) - score(j));
        t.sigma[u] = s * r[u];
      }
      formTerms(t);
      for (std::size_t u = 0; u < count; ++u) {
        const std::size_t i = pos[first[u0 + u]], j = neg[second[u0 + u]];
        const double c = t.cdf[u] * f[u];
        data.accumulate(i, c, P);
        data.accumulate(j, -c, P);
        P[width] += t.value[u];
        P[width + 1] += t.pdf[u] * r[u];
      }
    });
  }

  std::size_t positiveBlocks() const {
    return (pos.size() + settings.positiveBlock - 1) / settings.positiveBlock;
  }

  // Room for the distances of the pairs of as many positives as the budget
  // holds, the first ones; its pages are faulted in by the threads that
  // fill it.
  void reserveDistances() {
    if (reserved || neg.empty()) return;
    reserved = true;
    const double perPositive = static_cast<double>(neg.size()) * sizeof(double);
    const double fit = settings.pairBudget > 0.0
                           ? std::floor(settings.pairBudget / perPositive) : 0.0;
    cachedPositives = fit < static_cast<double>(pos.size())
                          ? static_cast<std::size_t>(fit) : pos.size();
    if (cachedPositives > 0) {
      distances.resize(cachedPositives * neg.size(), "the distances of the pairs",
                       usableThreads(settings.threads));
    }
  }

  // The distances of the positives that the cache keeps, each with every
  // negative, a block of positives against a tile of negatives at a time;
  // once, before the first pass that reads them.
  void fillDistances(InterruptPoll& poll) {
    if (cacheReady || cachedPositives == 0) return;
    const std::size_t N = neg.size(), tile = settings.negativeTile;
    // Blocks of about the pages under one page table, which the threads
    // that fault them in would take turns at.
    const std::size_t perTable = PageBuffer::faultSpan / (N * sizeof(double));
    const std::size_t block = perTable > settings.positiveBlock ? perTable
                                                                 : settings.positiveBlock;
    double* kept = distances.data();
    forBlocks(settings.threads, (cachedPositives + block - 1) / block, poll,
              [&](std::size_t k) {
      const std::size_t a0 = k * block;
      const std::size_t a1 = a0 + block < cachedPositives ? a0 + block : cachedPositives;
      for (std::size_t t0 = 0; t0 < N; t0 += tile) {
        const std::size_t t1 = t0 + tile < N ? t0 + tile : N;
        for (std::size_t a = a0; a < a1; ++a) {
          for (std::size_t b0 = t0; b0 < t1; b0 += termBatch) {
            const std::size_t count = t1 - b0 < termBatch ? t1 - b0 : termBatch;
            data.distances(pos[a], &neg[b0], count, kept + a * N + b0);
          }
        }
      }
    });
    cacheReady = true;
  }

  // The negatives whose pairs form terms: their places in neg (`at`, in
  // order) and their rows.
  struct Negatives {
    std::vector<std::size_t> at, rows;
    bool every;

    Negatives() : every(true) {}

    // those of weight other than 0 in w (every one without w)
    void of(const std::vector<std::size_t>& neg, const double* w) {
      at.clear();
      rows.clear();
      for (std::size_t b = 0; b < neg.size(); ++b) {
        if (w && w[neg[b]] == 0.0) continue;
        at.push_back(b);
        rows.push_back(neg[b]);
      }
      every = at.size() == neg.size();
    }
  };

  // run(k, a, q0, count, i, distances) for every run of at most termBatch
  // negatives of `live` (its q0-th to its (q0 + count - 1)-th) of the a-th
  // positive (row i) in the positive blocks [w0, w1) (k counted
  // from w0), with their distances |x_i - x_j|, from the cache for the
  // positives it keeps. A positive of weight 0 in `skip` has no runs. A
  // positive's runs come in the order of the negatives.
  template <class Run>
  void forPairs(std::size_t w0, std::size_t w1, const Negatives& live,
                const double* skip, InterruptPoll& poll, Run run) {
    const std::size_t P = pos.size(), N = neg.size(), L = live.at.size();
    const std::size_t tile = settings.negativeTile;
    const std::size_t kept = cacheReady ? cachedPositives : 0;
    forBlocks(settings.threads, w1 - w0, poll, [&](std::size_t k) {
      const std::size_t a0 = (w0 + k) * settings.positiveBlock;
      const std::size_t a1 = a0 + settings.positiveBlock < P
                                 ? a0 + settings.positiveBlock : P;
      double computed[termBatch];
      for (std::size_t t0 = 0; t0 < L; t0 += tile) {
        const std::size_t t1 = t0 + tile < L ? t0 + tile : L;
        for (std::size_t a = a0; a < a1; ++a) {
          const std::size_t i = pos[a];
          if (skip && skip[i] == 0.0) continue;
          const double* cached = a < kept ? distances.data() + a * N : nullptr;
          for (std::size_t b0 = t0; b0 < t1; b0 += termBatch) {
            const std::size_t count = t1 - b0 < termBatch ? t1 - b0 : termBatch;
            const double* dist = computed;
            if (!cached) {
              data.distances(i, &live.rows[b0], count, computed);
            } else if (live.every) {
              dist = cached + b0;
            } else {
              const std::size_t* at = &live.at[b0];
              for (std::size_t u = 0; u < count; ++u) computed[u] = cached[at[u]];
            }
            run(k, a, b0, count, i, dist);
          }
        }
      }
    });
  }

  using DataRisk<Data>::data;
  using DataRisk<Data>::settings;
  using DataRisk<Data>::labels;
  using DataRisk<Data>::weights;
  WeightedDraws posDraws, negDraws;  // over pos and neg, with weights
  std::vector<double> scores;
  std::vector<std::size_t> pos, neg;
  Negatives everyNegative, weighedNegatives;  // the latter by `weights`
  PageBuffer distances;  // pair (a, b) at a * N + b, a < cachedPositives
  std::size_t cachedPositives;
  bool cacheReady, reserved;
};

}  // namespace quorin

#endif  // QUORIN_RANKING_RISK_H
