// The risk models of risk.h over sparse data (sparse_rows.h): the same
// objective, gradient and use of R's stream as Hinge and HingeAUC, with each
// term costing the non-zeros of its row (or of the pair's two rows) and
// nothing of size n x p ever formed.
//
// Results do not depend on the number of threads: threads only form terms,
// each into its own slot, and every sum runs in a fixed order (term order,
// or for the gradient of a full pass one column at a time over R's
// column-compressed matrix).
#ifndef QUORIN_SPARSE_RISK_H
#define QUORIN_SPARSE_RISK_H

#include <RcppArmadillo.h>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstddef>
#include <vector>
#include "interrupt.h"
#include "faults.h"
#include "hinge_term.h"
#include "module_risk.h"
#include "risk.h"
#include "threads.h"
#include "sparse_rows.h"

namespace quorin {

// The smoothed hinge of kernels.h in double precision throughout: nothing
// here has bits to keep, and Boost's default promotion to long double makes
// the normal functions the dearest part of a sparse term.
typedef boost::math::policies::policy<
    boost::math::policies::promote_double<false> > DoubleNormal;

inline SmoothedHinge sparseSmoothedHinge(double g, double sigma) {
  static const boost::math::normal_distribution<double, DoubleNormal>
      standardNormal;
  const double z = g / sigma;
  SmoothedHinge term;
  term.cdf = boost::math::cdf(standardNormal, z);
  term.pdf = boost::math::pdf(standardNormal, z);
  term.value = g * term.cdf + sigma * term.pdf;
  return term;
}

// Terms per evaluation below which one thread does it all.
constexpr std::size_t sparseGrain = 4096;

inline int sparseThreads(int usable, std::size_t terms) {
  const std::size_t most = terms / sparseGrain;
  if (most < 2) return 1;
  return most < static_cast<std::size_t>(usable) ? static_cast<int>(most)
                                                 : usable;
}

// Runs body(begin, end) over [0, count) on up to `threads` threads; the
// body records failures itself and must not throw past its own catch.
template <class Body>
void parallelRange(int threads, std::size_t count, Body body) {
  CaughtException caught;
  runTeam(threads, [&](int k, int T) {
    try {
      const Slice mine = sliceOf(count, k, T);
      body(mine.begin, mine.end);
    } catch (...) {
      caught.keep();
    }
  });
  caught.raise();
}

// G_j = -(sum over column j of coefficient[i] x_ij) / scale_j +
// total * a_j: minus the sum of coefficient[i] (u_i - a) over all rows.
inline arma::mat columnGradient(const SparseRows& rows,
                                const std::vector<double>& coefficient,
                                double total, int threads) {
  const CscView& x = rows.columns();
  const std::size_t p = rows.nFeatures();
  arma::mat G(1, p);
  const std::vector<double>& sd = rows.scales();
  const std::vector<double>& a = rows.offset();
  parallelRange(threads, p, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      double sum = 0.0;
      for (int k = x.colStart[j]; k < x.colStart[j + 1]; ++k) {
        sum += coefficient[x.rowIndex[k]] * x.values[k];
      }
      G[j] = -(sum / sd[j]);
      if (!a.empty()) G[j] += total * a[j];
    }
  });
  return G;
}

// G -= c * stored row i, entry by entry.
inline void subtractRow(double* G, const SparseRows& rows, std::size_t i,
                        double c) {
  const int* index = rows.indices();
  const double* value = rows.values();
  for (std::size_t k = rows.begin(i); k < rows.end(i); ++k) {
    G[index[k]] -= c * value[k];
  }
}

// Per-term results of a pass, one slot per term.
struct SparseTerms {
  std::vector<double> value, cdf, scale;

  void size(std::size_t count, const Wanted& wanted) {
    value.assign(wanted.value ? count : 0, 0.0);
    cdf.assign(wanted.gradient ? count : 0, 0.0);
    scale.assign(wanted.gradient ? count : 0, 0.0);
  }

  void keep(std::size_t t, const SmoothedHinge& term, double r,
            double factor, const Wanted& wanted) {
    if (wanted.value) value[t] = term.value;
    if (wanted.gradient) {
      cdf[t] = term.cdf * factor;
      scale[t] = r * term.pdf;
    }
  }
};

inline double sumInOrder(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum;
}

inline PassResult emptyResult(double count, std::size_t p) {
  PassResult result;
  result.count = count;
  result.valueSum = 0.0;
  result.scaleSum = 0.0;
  result.meanSum.zeros(1, p);
  return result;
}

}  // namespace quorin

// Classification on sparse rows: the terms of Hinge, with y_i (u_i - a) in
// place of the standardised, label-scaled row.
class SparseHinge : public quorin::RiskEvaluations<SparseHinge> {
public:
  explicit SparseHinge(
      const quorin::RiskSettings& settings = quorin::RiskSettings())
    : settings(settings) {}

  // R's n x p dgCMatrix, standardised when center and scale are given
  // (scale alone: divided only), with -1/+1 labels y.
  void build(const quorin::CscView& x, const double* center,
             const double* scale, const double* y) {
    labels.assign(y, y + x.n);
    rows.build(x, center, scale, y, true, threads());
  }

  arma::uword nObs() const { return rows.nObs(); }

private:
  friend class quorin::RiskEvaluations<SparseHinge>;

  quorin::Seeding seeding() const { return settings.seeding; }
  int observations() const { return static_cast<int>(rows.nObs()); }
  double featureCount() const { return static_cast<double>(rows.nFeatures()); }
  std::vector<int> sourceSizes() const { return {observations()}; }
  int threads() const { return quorin::usableThreads(settings.threads); }

  quorin::PassResult everyTerm(const arma::mat& m, double s,
                               const quorin::Wanted& wanted) {
    return pass(m, s, observations(), nullptr, wanted);
  }
  quorin::PassResult noTerm(int l) const {
    return quorin::emptyResult(static_cast<double>(l), rows.nFeatures());
  }
  quorin::PassResult drawnTerms(const arma::mat& m, double s, int l,
                                quorin::IndexSources& sources,
                                const quorin::Wanted& wanted) {
    return pass(m, s, l, &sources[0], wanted);
  }

  quorin::PassResult pass(const arma::mat& m, double s, int l,
                          RandomG::IndexSource* source,
                          const quorin::Wanted& wanted) {
    const std::size_t p = rows.nFeatures();
    if (l < 1) return quorin::emptyResult(static_cast<double>(l), p);
    if (source && rows.nObs() == 0) quorin::rowOutOfRange();  // no draws
    if (m.n_elem != p) quorin::lengthMismatch();
    const std::size_t terms = static_cast<std::size_t>(l);
    std::vector<std::size_t> drawn;
    if (source) {
      drawn.resize(terms);
      for (std::size_t t = 0; t < terms; ++t) {
        drawn[t] = static_cast<std::size_t>(static_cast<int>(source->Draw()));
      }
    }
    const double* mean = m.memptr();
    const double centring = rows.offsetDot(mean);
    const int T = quorin::sparseThreads(threads(), terms);
    // Drawn rows are read from the row copy; every row once, from R's
    // columns, the same sums without the copy.
    std::vector<double> dots;
    if (source) {
      rows.makeRows(threads());
    } else {
      dots.resize(terms);
      rows.dots(mean, dots.data(), T);
    }
    quorin::SparseTerms out;
    out.size(terms, wanted);
    quorin::FirstFault fault;
    quorin::parallelRange(T, terms, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) {
        const std::size_t i = source ? drawn[t] : t;
        const double y = labels[i];
        const double r = rows.rowNorm(i);
        const double dot = source ? rows.dot(i, mean) : dots[t];
        const double g = 1.0 - (dot - y * centring);
        const double sigma = r * s;
        if (std::isnan(g / sigma)) {
          fault.record(t, quorin::FirstFault::notANumber, g, sigma);
          continue;
        }
        out.keep(t, quorin::sparseSmoothedHinge(g, sigma), r, 1.0, wanted);
      }
    });
    if (fault.any()) fault.raise();
    quorin::PassResult result = quorin::emptyResult(static_cast<double>(l), p);
    if (wanted.value) result.valueSum = quorin::sumInOrder(out.value);
    if (!wanted.gradient) return result;
    result.scaleSum = quorin::sumInOrder(out.scale);
    if (!source) {
      // Every row once: w_i = Phi_i y_i, gathered column by column.
      std::vector<double> w(terms);
      double total = 0.0;
      for (std::size_t i = 0; i < terms; ++i) {
        w[i] = out.cdf[i] * labels[i];
        total += w[i];
      }
      result.meanSum = quorin::columnGradient(rows, w, total, threads());
      return result;
    }
    double total = 0.0;
    double* G = result.meanSum.memptr();
    for (std::size_t t = 0; t < terms; ++t) {
      quorin::subtractRow(G, rows, drawn[t], out.cdf[t]);  // y_i u_i stored
      total += out.cdf[t] * labels[drawn[t]];
    }
    const std::vector<double>& a = rows.offset();
    for (std::size_t j = 0; j < a.size(); ++j) G[j] += total * a[j];
    return result;
  }

  quorin::RiskSettings settings;
  quorin::SparseRows rows;
  std::vector<double> labels;
};

// Ranking on sparse rows: the terms of HingeAUC; centring cancels in a
// pair's difference, so only the scaling applies. Labels must be -1/+1.
class SparseHingeAUC : public quorin::RiskEvaluations<SparseHingeAUC> {
public:
  int nbObs;
  int nbPos;
  int nbNeg;
  arma::mat negIndex;
  arma::mat posIndex;

  SparseHingeAUC(const double* y, arma::uword n,
                 const quorin::RiskSettings& settings = quorin::RiskSettings())
    : nbObs(static_cast<int>(n)), nbPos(0), nbNeg(0), settings(settings),
      labels(y, y + n) {
    for (arma::uword i = 0; i < n; ++i) {
      if (y[i] == 1.0) {
        pos.push_back(i);
      } else if (y[i] == -1.0) {
        neg.push_back(i);
      } else {
        Rcpp::stop("ranking labels must be -1 or +1");
      }
    }
    nbPos = static_cast<int>(pos.size());
    nbNeg = static_cast<int>(neg.size());
    posIndex.set_size(nbPos, 1);
    negIndex.set_size(nbNeg, 1);
    for (int a = 0; a < nbPos; ++a) posIndex[a] = static_cast<double>(pos[a]);
    for (int b = 0; b < nbNeg; ++b) negIndex[b] = static_cast<double>(neg[b]);
  }

  // R's n x p dgCMatrix, each column divided by its scale when given.
  void build(const quorin::CscView& x, const double* scale) {
    rows.build(x, nullptr, scale, nullptr, false, threads());
    rows.makeRows(threads());  // pairs merge rows
  }

  arma::uword nObs() const { return rows.nObs(); }

private:
  friend class quorin::RiskEvaluations<SparseHingeAUC>;

  quorin::Seeding seeding() const { return settings.seeding; }
  int observations() const { return static_cast<int>(rows.nObs()); }
  double featureCount() const { return static_cast<double>(rows.nFeatures()); }
  std::vector<int> sourceSizes() const { return {nbPos, nbNeg}; }
  int threads() const { return quorin::usableThreads(settings.threads); }

  quorin::PassResult everyTerm(const arma::mat& m, double s,
                               const quorin::Wanted& wanted) {
    return fullPass(m, s, wanted);
  }
  quorin::PassResult noTerm(int) const {
    return quorin::emptyResult(0.0, rows.nFeatures());
  }
  quorin::PassResult drawnTerms(const arma::mat& m, double s, int l,
                                quorin::IndexSources& sources,
                                const quorin::Wanted& wanted) {
    return sampledPass(m, s, l, sources[0], sources[1], wanted);
  }

  // r = |y_i - y_j| ||u_i - u_j|| of the a-th positive and b-th negative.
  double pairNorm(std::size_t a, std::size_t b) const {
    const std::size_t i = pos[a], j = neg[b];
    return std::fabs(labels[i] - labels[j]) * rows.differenceNorm(i, j);
  }

  // Every positive against every negative: the terms formed a wave of
  // positives at a time, each positive's negatives in order on one thread;
  // the negatives' gradient coefficients summed over the wave in positive
  // order, so that nothing depends on the threads.
  quorin::PassResult fullPass(const arma::mat& m, double s,
                              const quorin::Wanted& wanted) {
    const std::size_t p = rows.nFeatures();
    const std::size_t P = pos.size(), N = neg.size(), terms = P * N;
    if (terms == 0) return quorin::emptyResult(0.0, p);
    if (m.n_elem != p) quorin::lengthMismatch();
    if (!cache.reserved() && !cacheTried) {
      cacheTried = true;
      cache.reserve(P, N, settings.pairBudget);
    }
    const bool useCache = cache.ready();
    const bool fillCache = cache.reserved() && !useCache;
    const double* mean = m.memptr();
    const int T = quorin::sparseThreads(threads(), terms);
    std::vector<double> scores(rows.nObs());
    quorin::parallelRange(T, rows.nObs(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) scores[i] = rows.dot(i, mean);
    });
    std::vector<double> values(P, 0.0), scales(P, 0.0), cPos(P, 0.0);
    std::vector<double> cNeg(wanted.gradient ? N : 0, 0.0);
    const std::size_t budget = std::size_t(1) << 21;  // doubles per wave
    const std::size_t wave =
        wanted.gradient ? (budget / N > 0 ? (budget / N < P ? budget / N : P) : 1)
                        : P;
    std::vector<double> coefficients(wanted.gradient ? wave * N : 0);
    quorin::FirstFault fault;
    quorin::InterruptPoll poll;  // a wave of pairs may take seconds
    for (std::size_t a0 = 0; a0 < P; a0 += wave) {
      poll();
      const std::size_t a1 = a0 + wave < P ? a0 + wave : P;
      quorin::parallelRange(T, a1 - a0, [&](std::size_t b, std::size_t e) {
        for (std::size_t a = a0 + b; a < a0 + e; ++a) {
          const std::size_t i = pos[a];
          double value = 0.0, scale = 0.0, c = 0.0;
          double* row = wanted.gradient ? &coefficients[(a - a0) * N] : nullptr;
          for (std::size_t k = 0; k < N; ++k) {
            const std::size_t j = neg[k];
            const double f = labels[i] - labels[j];
            double r;
            if (useCache) {
              r = cache.at(a * N + k);
            } else {
              r = pairNorm(a, k);
              if (fillCache) cache.at(a, k) = r;
            }
            const double g = 1.0 - f * (scores[i] - scores[j]);
            const double sigma = s * r;
            if (std::isnan(g / sigma)) {
              fault.record(a * N + k, quorin::FirstFault::notANumber, g, sigma);
              if (row) row[k] = 0.0;
              continue;
            }
            const quorin::SmoothedHinge term = quorin::sparseSmoothedHinge(g, sigma);
            value += term.value;
            scale += r * term.pdf;
            if (row) {
              row[k] = term.cdf * f;
              c += row[k];
            }
          }
          values[a] = value;
          scales[a] = scale;
          cPos[a] = c;
        }
      });
      if (!wanted.gradient) continue;
      quorin::parallelRange(T, N, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
          double c = cNeg[k];
          for (std::size_t a = a0; a < a1; ++a) {
            c -= coefficients[(a - a0) * N + k];
          }
          cNeg[k] = c;
        }
      });
    }
    if (fault.any()) fault.raise();
    if (fillCache) cache.markReady();
    quorin::PassResult result =
        quorin::emptyResult(static_cast<double>(terms), p);
    result.valueSum = quorin::sumInOrder(values);
    if (!wanted.gradient) return result;
    result.scaleSum = quorin::sumInOrder(scales);
    std::vector<double> w(rows.nObs(), 0.0);
    for (std::size_t a = 0; a < P; ++a) w[pos[a]] = cPos[a];
    for (std::size_t k = 0; k < N; ++k) w[neg[k]] = cNeg[k];
    result.meanSum = quorin::columnGradient(rows, w, 0.0, threads());
    return result;
  }

  quorin::PassResult sampledPass(const arma::mat& m, double s, int l,
                                 RandomG::IndexSource& positives,
                                 RandomG::IndexSource& negatives,
                                 const quorin::Wanted& wanted) {
    const std::size_t p = rows.nFeatures();
    if (l < 1) return quorin::emptyResult(0.0, p);
    if (nbPos == 0 || nbNeg == 0) quorin::indexOutOfRange();  // no pair
    if (m.n_elem != p) quorin::lengthMismatch();
    const std::size_t terms = static_cast<std::size_t>(l);
    const std::size_t N = neg.size();
    std::vector<std::size_t> first(terms), second(terms);
    for (std::size_t t = 0; t < terms; ++t) {
      first[t] = static_cast<std::size_t>(static_cast<int>(positives.Draw()));
      second[t] = static_cast<std::size_t>(static_cast<int>(negatives.Draw()));
    }
    const double* mean = m.memptr();
    const bool useCache = cache.ready();
    quorin::SparseTerms out;
    out.size(terms, wanted);
    quorin::FirstFault fault;
    const int T = quorin::sparseThreads(threads(), terms);
    quorin::parallelRange(T, terms, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) {
        const std::size_t a = first[t], k = second[t];
        const std::size_t i = pos[a], j = neg[k];
        const double f = labels[i] - labels[j];
        const double r = useCache ? cache.at(a * N + k) : pairNorm(a, k);
        const double g = 1.0 - f * (rows.dot(i, mean) - rows.dot(j, mean));
        const double sigma = s * r;
        if (std::isnan(g / sigma)) {
          fault.record(t, quorin::FirstFault::notANumber, g, sigma);
          continue;
        }
        out.keep(t, quorin::sparseSmoothedHinge(g, sigma), r, f, wanted);
      }
    });
    if (fault.any()) fault.raise();
    quorin::PassResult result =
        quorin::emptyResult(static_cast<double>(terms), p);
    if (wanted.value) result.valueSum = quorin::sumInOrder(out.value);
    if (!wanted.gradient) return result;
    result.scaleSum = quorin::sumInOrder(out.scale);
    double* G = result.meanSum.memptr();
    for (std::size_t t = 0; t < terms; ++t) {
      quorin::subtractRow(G, rows, pos[first[t]], out.cdf[t]);
      quorin::subtractRow(G, rows, neg[second[t]], -out.cdf[t]);
    }
    return result;
  }

  quorin::RiskSettings settings;
  std::vector<double> labels;
  std::vector<arma::uword> pos, neg;
  quorin::SparseRows rows;
  quorin::PairNorms cache;
  bool cacheTried = false;
};

#endif  // QUORIN_SPARSE_RISK_H
