// Risk models: the variational objective (Obj) and its gradient (Deriv) for
// a Gaussian N(m, s^2 I) over the weights of a linear score.
//
// Both models take (m, s, X, Y, priorVar, lambda, batchSize). Deriv returns
// a 1 x (p + 1) row: the derivatives in m, then the derivative in s itself.
// Every call seeds its own index source(s) from R's uniform generator, so
// the number of calls decides how far R's random stream moves.
#ifndef QUORIN_RISK_H
#define QUORIN_RISK_H

#include <RcppArmadillo.h>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "interrupt.h"
#include "random_index.h"

namespace quorin {

// The expected hinge loss E(1 - <a, w>)_+ for w ~ N(m, s^2 I) is
// g Phi(g / sigma) + sigma phi(g / sigma) with g = 1 - <a, m>, sigma = s |a|.
// Its derivatives are Phi in g and phi in sigma.
struct SmoothedHinge {
  double value;  // g Phi + sigma phi
  double cdf;    // Phi(z)
  double pdf;    // phi(z)
};

inline SmoothedHinge smoothedHinge(double g, double sigma) {
  static const boost::math::normal_distribution<double> standardNormal;
  const double z = g / sigma;
  SmoothedHinge term;
  term.cdf = boost::math::cdf(standardNormal, z);  // throws on a NaN z
  term.pdf = boost::math::pdf(standardNormal, z);
  term.value = g * term.cdf + sigma * term.pdf;
  return term;
}

// weight * riskSum plus KL(N(m, s^2 I) || N(0, priorVar I)) without its
// constant part, summed in this order.
inline double objective(const arma::mat& m, double s, double p,
                        double priorVar, double weight, double riskSum) {
  return (arma::dot(m, m) * 0.5) / priorVar + weight * riskSum -
         (p * 0.5) * (std::log(s * s) - (s * s) / priorVar);
}

// Assembles the gradient row from the summed term derivatives.
inline arma::mat gradientRow(const arma::mat& meanSum, double scaleSum,
                             double weight, const arma::mat& m, double s,
                             double priorVar) {
  const arma::uword p = meanSum.n_cols;
  arma::mat meanPart = weight * meanSum + m.t() / priorVar;
  arma::mat result(1, p + 1);
  result(0, arma::span(0, p - 1)) = meanPart;
  result(0, p) = scaleSum * weight - static_cast<double>(p) *
                                         (1.0 / s - s / priorVar);
  return result;
}

inline void rowOutOfRange() {
  arma::arma_stop_bounds_error(
      "Mat::operator(): indices out of bounds or incorrectly used");
}

inline void indexOutOfRange() {
  arma::arma_stop_bounds_error("Mat::operator(): index out of bounds");
}

// Evaluations read X through small row-major blocks: a block of rows is
// gathered column by column (contiguous runs of the column-major X) and every
// term then works on one contiguous row, with the same Armadillo dot and norm
// calls on the same numbers as a term copied straight out of X, so the
// results stay identical to the bit. The buffers belong to one evaluation.

// Rows per gathered block: long column runs for the hardware prefetchers,
// while the block (and, when sampling, the next one, prefetched during this
// one) stays in the L2 cache.
inline arma::uword blockRows(arma::uword p) {
  const arma::uword doubles = 8192;  // 64 KiB
  const arma::uword rows = doubles / (p > 0 ? p : 1);
  return rows < 8 ? 8 : (rows > 512 ? 512 : rows);
}

// Leading observations whose label Y(i, 0) can be read.
inline arma::uword readableLabels(const arma::mat& Y) {
  return Y.n_cols > 0 ? Y.n_rows : 0;
}

// A 1 x p row over existing memory, for Armadillo's dot and norm.
inline arma::rowvec rowOver(const double* mem, arma::uword p) {
  return arma::rowvec(const_cast<double*>(mem), p, false, true);
}

// G = G - x * c, entry by entry, as Armadillo evaluates G - c * x for rows;
// two lanes at a time give the same roundings as one.
inline void subtractScaled(double* G, double c, const double* x,
                           arma::uword p) {
  arma::uword k = 0;
#if defined(__SSE2__)
  const __m128d cc = _mm_set1_pd(c);
  for (; k + 2 <= p; k += 2) {
    const __m128d prod = _mm_mul_pd(_mm_loadu_pd(x + k), cc);
    _mm_storeu_pd(G + k, _mm_sub_pd(_mm_loadu_pd(G + k), prod));
  }
#endif
  for (; k < p; ++k) G[k] = G[k] - x[k] * c;
}

// d = (xi - xj) * factor, entry by entry, as Armadillo evaluates
// factor * (xi - xj).
inline void scaledDifference(const double* xi, const double* xj,
                             double factor, double* d, arma::uword p) {
  arma::uword k = 0;
#if defined(__SSE2__)
  const __m128d f = _mm_set1_pd(factor);
  for (; k + 2 <= p; k += 2) {
    const __m128d diff = _mm_sub_pd(_mm_loadu_pd(xi + k), _mm_loadu_pd(xj + k));
    _mm_storeu_pd(d + k, _mm_mul_pd(diff, f));
  }
#endif
  for (; k < p; ++k) d[k] = (xi[k] - xj[k]) * factor;
}

// out[a * p + j] = rowValue(a)(X(rows[a], j)) for a < count: a row-major
// block gathered eight columns at a time, so that every store fills a run of
// a row and the loads follow eight columns side by side. rowValue(a) gives
// the map for row a once, so that its factor stays in a register.
template <class RowValue>
inline void gatherBlock(const arma::mat& X, const arma::uword* rows,
                        arma::uword count, double* out, RowValue rowValue) {
  const arma::uword p = X.n_cols;
  arma::uword j = 0;
  for (; j + 8 <= p; j += 8) {
    const double* c[8];
    for (int q = 0; q < 8; ++q) c[q] = X.colptr(j + q);
    for (arma::uword a = 0; a < count; ++a) {
      const arma::uword i = rows[a];
      const auto value = rowValue(a);
      double* o = out + static_cast<std::size_t>(a) * p + j;
      for (int q = 0; q < 8; ++q) o[q] = value(c[q][i]);
    }
  }
  for (; j < p; ++j) {
    const double* c = X.colptr(j);
    for (arma::uword a = 0; a < count; ++a)
      out[static_cast<std::size_t>(a) * p + j] = rowValue(a)(c[rows[a]]);
  }
}

// The rows, each scaled by its own factor (as Armadillo evaluates y * x).
inline void gatherScaled(const arma::mat& X, const arma::uword* rows,
                         const double* scale, arma::uword count, double* out) {
  gatherBlock(X, rows, count, out, [scale](arma::uword a) {
    const double f = scale[a];
    return [f](double x) { return x * f; };
  });
}

inline void gatherRows(const arma::mat& X, const arma::uword* rows,
                       arma::uword count, double* out) {
  gatherBlock(X, rows, count, out,
              [](arma::uword) { return [](double x) { return x; }; });
}

// Prefetches sampled rows (each a cache line per column) into L2, a slice
// at a time: slice k (called for k = 0, 1, ... in turn) issues the share of
// the rows' lines up to (k + 1) / slices of them. Consecutive rows need no
// help: the hardware follows their column runs.
class RowPrefetch {
public:
  RowPrefetch(const arma::mat& X, const arma::uword* rows, arma::uword count,
              arma::uword slices)
    : X(X), rows(rows), count(count),
      total(static_cast<std::size_t>(X.n_cols) * count),
      slices(slices > 0 ? slices : 1), done(0), column(0), within(0) {}

  void slice(arma::uword k) {
    const std::size_t to = total * (k + 1) / slices;
    for (; done < to; ++done) {
      __builtin_prefetch(X.colptr(column) + rows[within], 0, 2);
      if (++within == count) {
        within = 0;
        ++column;
      }
    }
  }

  void all() { slice(slices - 1); }

private:
  const arma::mat& X;
  const arma::uword* rows;
  arma::uword count;
  std::size_t total;
  arma::uword slices;
  std::size_t done;
  arma::uword column, within;
};

}  // namespace quorin

// Classification: the mean smoothed hinge loss of y_i <x_i, w>.
class Hinge {
public:
  double Obj(arma::mat m, double s, const arma::mat& X, const arma::mat& Y,
             double priorVar, double lambda, int batchSize) const {
    double sum = 0.0;
    const double l = forEachTerm(m, s, X, Y, batchSize,
                                 [&](const double*, double, double,
                                     const quorin::SmoothedHinge& term) {
                                   sum += term.value;
                                 });
    return quorin::objective(m, s, static_cast<double>(X.n_cols), priorVar,
                             lambda / l, sum);
  }

  arma::mat Deriv(arma::mat m, double s, const arma::mat& X,
                  const arma::mat& Y, double priorVar, double lambda,
                  int batchSize) const {
    const arma::uword p = X.n_cols;
    arma::mat meanSum(1, p, arma::fill::zeros);
    double* G = meanSum.memptr();
    double scaleSum = 0.0;
    const double l = forEachTerm(m, s, X, Y, batchSize,
                                 [&](const double* x, double r, double,
                                     const quorin::SmoothedHinge& term) {
                                   quorin::subtractScaled(G, term.cdf, x, p);
                                   scaleSum = term.pdf * r + scaleSum;
                                 });
    return quorin::gradientRow(meanSum, scaleSum, lambda / l, m, s, priorVar);
  }

private:
  // Visits the selected terms in order, each as its label-scaled row, and
  // returns their count l as a double (the divisor of the mean risk).
  template <class Visit>
  static double forEachTerm(const arma::mat& m, double s, const arma::mat& X,
                            const arma::mat& Y, int batchSize, Visit visit) {
    const int n = static_cast<int>(X.n_rows);
    RandomG::IndexSource source(RandomG::indexRange(n));
    const int l = batchSize != 0 ? batchSize : n;
    const bool sampled = l != n;
    if (l < 1) return static_cast<double>(l);
    if (sampled && n == 0) quorin::rowOutOfRange();  // nothing to draw from

    const arma::uword p = X.n_cols;
    const arma::uword labelled = quorin::readableLabels(Y);
    const double* labels = Y.memptr();
    const int block = static_cast<int>(quorin::blockRows(p));
    std::vector<double> rows(static_cast<std::size_t>(block) * p + 1);
    std::vector<double> scale(block);
    std::vector<arma::uword> index(2 * static_cast<std::size_t>(block));
    arma::uword* current = index.data();
    arma::uword* next = index.data() + block;

    // Draws keep their order: the next block's rows are drawn before this
    // block's terms are formed, so that they can be fetched meanwhile; a
    // failing term only leaves unused draws in a source that dies with it.
    // Term positions are wide: the last block may start within one block of
    // INT_MAX, and t0 + block must not wrap.
    auto select = [&](long long t0, arma::uword* out) {
      const int b = l - t0 < block ? static_cast<int>(l - t0) : block;
      for (int k = 0; k < b; ++k) {
        out[k] = sampled ? static_cast<arma::uword>(
                               static_cast<int>(source.Draw()))
                         : static_cast<arma::uword>(t0 + k);
      }
      return b;
    };
    int b = select(0, current);
    if (sampled) quorin::RowPrefetch(X, current, b, 1).all();
    quorin::InterruptPoll poll;  // a batch may hold billions of terms
    for (long long t0 = 0; t0 < l; t0 += block) {
      poll();
      for (int k = 0; k < b; ++k) {
        // An unreadable label fails at its own term, below.
        scale[k] = current[k] < labelled ? labels[current[k]] : 0.0;
      }
      double* out = rows.data();
      quorin::gatherScaled(X, current, scale.data(), b, out);
      const int bNext = t0 + block < l ? select(t0 + block, next) : 0;
      quorin::RowPrefetch ahead(X, next, sampled ? bNext : 0, b);
      for (int k = 0; k < b; ++k) {
        ahead.slice(k);
        if (current[k] >= labelled) quorin::indexOutOfRange();
        const double* mem = out + static_cast<std::size_t>(k) * p;
        const arma::rowvec x = quorin::rowOver(mem, p);
        const double r = arma::norm(x, 2);
        const double g = 1.0 - arma::dot(x, m);
        const double sigma = r * s;
        visit(mem, r, g, quorin::smoothedHinge(g, sigma));
      }
      std::swap(current, next);
      b = bNext;
    }
    return static_cast<double>(l);
  }
};

// Ranking: the mean smoothed hinge loss of <d, w> over pairs of a positive
// observation i and a negative one j, with d = (y_i - y_j)(x_i - x_j).
class HingeAUC {
public:
  int nbObs;
  int nbPos;
  int nbNeg;
  arma::mat negIndex;
  arma::mat posIndex;

  explicit HingeAUC(const arma::mat& Y)
    : nbObs(static_cast<int>(Y.n_rows)), nbPos(0), nbNeg(0) {
    double positives = 0.0;
    for (arma::uword k = 0; k < Y.n_elem; ++k) positives += (Y[k] + 1.0) * 0.5;
    // The label sum sizes both lists; one that cannot be a count of rows
    // would make a list of negative or impossible length.
    if (!(positives > -1.0 && positives < static_cast<double>(nbObs) + 1.0)) {
      std::ostringstream msg;
      msg << "HingeAUC: labels must be +1 (positive) or -1 (negative); "
          << "their sum implies " << positives << " positives among "
          << nbObs << " observations";
      throw std::invalid_argument(msg.str());
    }
    nbPos = static_cast<int>(positives);
    nbNeg = nbObs - nbPos;
    negIndex.set_size(nbNeg, 1);
    posIndex.set_size(nbPos, 1);
    int nextPos = 0, nextNeg = 0;
    for (int i = 0; i < nbObs; ++i) {
      if (Y(i, 0) == 1.0) {
        posIndex(nextPos++, 0) = i;
      } else {
        negIndex(nextNeg++, 0) = i;
      }
    }
  }

  double Obj(arma::mat m, double s, const arma::mat& X, const arma::mat& Y,
             double priorVar, double lambda, int batchSize) const {
    double sum = 0.0;
    const double count = forEachPair(m, s, X, Y, batchSize,
                                     [&](const double*, double,
                                         const quorin::SmoothedHinge& term) {
                                       sum += term.value;
                                     });
    return quorin::objective(m, s, static_cast<double>(X.n_cols), priorVar,
                             lambda / count, sum);
  }

  arma::mat Deriv(arma::mat m, double s, const arma::mat& X,
                  const arma::mat& Y, double priorVar, double lambda,
                  int batchSize) const {
    const arma::uword p = X.n_cols;
    arma::mat meanSum(1, p, arma::fill::zeros);
    double* G = meanSum.memptr();
    double scaleSum = 0.0;
    const double count = forEachPair(m, s, X, Y, batchSize,
                                     [&](const double* d, double r,
                                         const quorin::SmoothedHinge& term) {
                                       quorin::subtractScaled(G, term.cdf, d,
                                                              p);
                                       scaleSum = scaleSum + r * term.pdf;
                                     });
    return quorin::gradientRow(meanSum, scaleSum, lambda / count, m, s,
                               priorVar);
  }

private:
  // Negative rows kept gathered at once when they fit (doubles); beyond
  // that they are gathered chunk by chunk again for every positive.
  static constexpr arma::uword negativeBuffer = 131072;  // 1 MiB

  // d = (yi - yj)(xi - xj) into `d`, then the term; `xi` and `xj` are
  // contiguous rows.
  template <class Visit>
  static void pairTerm(const double* xi, const double* xj, double yi,
                       double yj, double* d, arma::uword p,
                       const arma::mat& m, double s, Visit& visit) {
    quorin::scaledDifference(xi, xj, yi - yj, d, p);
    const arma::rowvec dr = quorin::rowOver(d, p);
    const double r = std::sqrt(arma::dot(dr, dr));
    const double g = 1.0 - arma::dot(dr, m);
    visit(d, r, quorin::smoothedHinge(g, s * r));
  }

  // Visits the selected pairs in order and returns their number N.
  template <class Visit>
  double forEachPair(const arma::mat& m, double s, const arma::mat& X,
                     const arma::mat& Y, int batchSize, Visit visit) const {
    RandomG::IndexSource positives(RandomG::indexRange(nbPos));
    RandomG::IndexSource negatives(RandomG::indexRange(nbNeg));
    const int n = static_cast<int>(X.n_rows);
    const int l = batchSize != 0 ? batchSize : n;
    const arma::uword p = X.n_cols;
    std::vector<double> d(p + 1), xi(p + 1), xj(p + 1);
    if (l == n) return fullPairs(m, s, X, Y, d.data(), xi.data(), visit);
    if (l < 1) return 0.0;
    const arma::uword labelled = quorin::readableLabels(Y);
    quorin::InterruptPoll poll;
    for (int t = 0; t < l; ++t) {
      if ((t & 255) == 0) poll();
      if (nbPos == 0 || nbNeg == 0) quorin::indexOutOfRange();
      const int a = static_cast<int>(positives.Draw());
      const int b = static_cast<int>(negatives.Draw());
      const arma::uword i = static_cast<arma::uword>(posIndex[a]);
      const arma::uword j = static_cast<arma::uword>(negIndex[b]);
      if (i >= labelled || j >= labelled) quorin::indexOutOfRange();
      if (i >= X.n_rows || j >= X.n_rows) quorin::rowOutOfRange();
      quorin::gatherRows(X, &i, 1, xi.data());
      quorin::gatherRows(X, &j, 1, xj.data());
      pairTerm(xi.data(), xj.data(), Y[i], Y[j], d.data(), p, m, s, visit);
    }
    return static_cast<double>(l);
  }

  // Every pair of a label +1 and a label -1, positives outer, both in
  // increasing row order, from lists built by one scan of the labels.
  template <class Visit>
  static double fullPairs(const arma::mat& m, double s, const arma::mat& X,
                          const arma::mat& Y, double* d, double* xi,
                          Visit& visit) {
    const arma::uword n = X.n_rows;
    const arma::uword p = X.n_cols;
    const arma::uword labelled = quorin::readableLabels(Y);
    const arma::uword scanned = labelled < n ? labelled : n;
    const double* labels = Y.memptr();
    std::vector<arma::uword> pos, neg;
    for (arma::uword i = 0; i < scanned; ++i) {
      if (labels[i] == 1.0) pos.push_back(i);
      if (labels[i] == -1.0) neg.push_back(i);
    }
    // With fewer labels than rows the obvious scan fails at the first label
    // past the end: inside the first positive's scan, or before any pair.
    const bool shortLabels = labelled < n;
    const std::size_t outer = shortLabels && !pos.empty() ? 1 : pos.size();

    const arma::uword chunk =
        p > 0 ? (negativeBuffer / p > 0 ? negativeBuffer / p : 1) : neg.size();
    const bool oneChunk = neg.size() <= chunk;
    std::vector<double> block(
        (oneChunk ? neg.size() : chunk) * p + 1);
    if (oneChunk) quorin::gatherRows(X, neg.data(), neg.size(), block.data());

    double count = 0.0;
    quorin::InterruptPoll poll;  // the pairs may number billions
    for (std::size_t a = 0; a < outer; ++a) {
      const arma::uword i = pos[a];
      quorin::gatherRows(X, &i, 1, xi);
      const double yi = labels[i];
      for (std::size_t c0 = 0; c0 < neg.size(); c0 += chunk) {
        poll();
        const std::size_t c1 =
            c0 + chunk < neg.size() ? c0 + chunk : neg.size();
        if (!oneChunk) {
          quorin::gatherRows(X, neg.data() + c0, c1 - c0, block.data());
        }
        for (std::size_t b = c0; b < c1; ++b) {
          const double* xj = block.data() + (b - c0) * p;
          pairTerm(xi, xj, yi, labels[neg[b]], d, p, m, s, visit);
          count += 1.0;
        }
      }
    }
    if (shortLabels) quorin::indexOutOfRange();
    return count;
  }
};

#endif  // QUORIN_RISK_H
