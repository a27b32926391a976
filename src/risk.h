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

}  // namespace quorin

// Classification: the mean smoothed hinge loss of y_i <x_i, w>.
class Hinge {
public:
  double Obj(arma::mat m, double s, const arma::mat& X, const arma::mat& Y,
             double priorVar, double lambda, int batchSize) const {
    double sum = 0.0;
    const double l = forEachTerm(m, s, X, Y, batchSize,
                                 [&](const arma::rowvec&, double, double,
                                     const quorin::SmoothedHinge& term) {
                                   sum += term.value;
                                 });
    return quorin::objective(m, s, static_cast<double>(X.n_cols), priorVar,
                             lambda / l, sum);
  }

  arma::mat Deriv(arma::mat m, double s, const arma::mat& X,
                  const arma::mat& Y, double priorVar, double lambda,
                  int batchSize) const {
    arma::mat meanSum(1, X.n_cols, arma::fill::zeros);
    double scaleSum = 0.0;
    const double l = forEachTerm(m, s, X, Y, batchSize,
                                 [&](const arma::rowvec& x, double r, double,
                                     const quorin::SmoothedHinge& term) {
                                   meanSum = meanSum - term.cdf * x;
                                   scaleSum = term.pdf * r + scaleSum;
                                 });
    return quorin::gradientRow(meanSum, scaleSum, lambda / l, m, s, priorVar);
  }

private:
  // Visits the selected terms in order and returns their count l as a double
  // (the divisor of the mean risk).
  template <class Visit>
  static double forEachTerm(const arma::mat& m, double s, const arma::mat& X,
                            const arma::mat& Y, int batchSize, Visit visit) {
    const int n = static_cast<int>(X.n_rows);
    RandomG::IndexSource source(RandomG::indexRange(n));
    const int l = batchSize != 0 ? batchSize : n;
    for (int t = 0; t < l; ++t) {
      int i = t;
      if (l != n) {
        if (n == 0) quorin::rowOutOfRange();  // nothing to draw from
        i = static_cast<int>(source.Draw());
      }
      const arma::rowvec row = X(arma::span(i), arma::span::all);
      const double label = Y(i, 0);
      const arma::rowvec x = label * row;
      const double r = arma::norm(x, 2);
      const double g = 1.0 - arma::dot(x, m);
      const double sigma = r * s;
      visit(x, r, g, quorin::smoothedHinge(g, sigma));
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
                                     [&](const arma::rowvec&, double,
                                         const quorin::SmoothedHinge& term) {
                                       sum += term.value;
                                     });
    return quorin::objective(m, s, static_cast<double>(X.n_cols), priorVar,
                             lambda / count, sum);
  }

  arma::mat Deriv(arma::mat m, double s, const arma::mat& X,
                  const arma::mat& Y, double priorVar, double lambda,
                  int batchSize) const {
    arma::mat meanSum(1, X.n_cols, arma::fill::zeros);
    double scaleSum = 0.0;
    const double count = forEachPair(m, s, X, Y, batchSize,
                                     [&](const arma::rowvec& d, double r,
                                         const quorin::SmoothedHinge& term) {
                                       meanSum = meanSum - term.cdf * d;
                                       scaleSum = scaleSum + r * term.pdf;
                                     });
    return quorin::gradientRow(meanSum, scaleSum, lambda / count, m, s,
                               priorVar);
  }

private:
  // Visits the selected pairs in order and returns their number N.
  template <class Visit>
  double forEachPair(const arma::mat& m, double s, const arma::mat& X,
                     const arma::mat& Y, int batchSize, Visit visit) const {
    RandomG::IndexSource positives(RandomG::indexRange(nbPos));
    RandomG::IndexSource negatives(RandomG::indexRange(nbNeg));
    const int n = static_cast<int>(X.n_rows);
    const int l = batchSize != 0 ? batchSize : n;
    auto pairTerm = [&](int i, int j) {
      const double yi = Y(i, 0);
      const double yj = Y(j, 0);
      // A sampled row number comes from Y, which may be longer than X; the
      // sub-view would report the failure under another name.
      if (static_cast<arma::uword>(i) >= X.n_rows ||
          static_cast<arma::uword>(j) >= X.n_rows) {
        quorin::rowOutOfRange();
      }
      const arma::rowvec xi = X(arma::span(i), arma::span::all);
      const arma::rowvec xj = X(arma::span(j), arma::span::all);
      const arma::rowvec d = (yi - yj) * (xi - xj);
      const double r = std::sqrt(arma::dot(d, d));
      const double g = 1.0 - arma::dot(d, m);
      visit(d, r, quorin::smoothedHinge(g, s * r));
    };
    double count = 0.0;
    if (l == n) {
      for (int i = 0; i < n; ++i) {
        if (Y(i, 0) != 1.0) continue;
        for (int j = 0; j < n; ++j) {
          if (Y(j, 0) != -1.0) continue;
          pairTerm(i, j);
          count += 1.0;
        }
      }
    } else if (l >= 1) {
      for (int t = 0; t < l; ++t) {
        if (nbPos == 0 || nbNeg == 0) quorin::indexOutOfRange();
        const int a = static_cast<int>(positives.Draw());
        const int b = static_cast<int>(negatives.Draw());
        pairTerm(static_cast<int>(posIndex(a, 0)),
                 static_cast<int>(negIndex(b, 0)));
      }
      count = static_cast<double>(l);
    }
    return count;
  }
};

#endif  // QUORIN_RISK_H
