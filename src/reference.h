// The risk models written the obvious way: every term copies its row(s) of X
// into fresh temporaries and the full ranking evaluation rescans all labels
// for every positive observation. risk.h must give the same bits; this copy
// stays as the yardstick that the package's identity tests compare it with.
#ifndef QUORIN_REFERENCE_H
#define QUORIN_REFERENCE_H

#include "risk.h"

namespace quorin {
namespace reference {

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
  // The label lists are built exactly as the package builds them.
  explicit HingeAUC(const arma::mat& Y) : lists(Y) {}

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
    RandomG::IndexSource positives(RandomG::indexRange(lists.nbPos));
    RandomG::IndexSource negatives(RandomG::indexRange(lists.nbNeg));
    const int n = static_cast<int>(X.n_rows);
    const int l = batchSize != 0 ? batchSize : n;
    auto pairTerm = [&](int i, int j) {
      const double yi = Y(i, 0);
      const double yj = Y(j, 0);
      // A listed row number may lie past the end of X (Y longer than X);
      // the sub-view would report that under the name of submat().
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
        if (lists.nbPos == 0 || lists.nbNeg == 0) quorin::indexOutOfRange();
        const int a = static_cast<int>(positives.Draw());
        const int b = static_cast<int>(negatives.Draw());
        pairTerm(static_cast<int>(lists.posIndex(a, 0)),
                 static_cast<int>(lists.negIndex(b, 0)));
      }
      count = static_cast<double>(l);
    }
    return count;
  }

  const ::HingeAUC lists;
};

}  // namespace reference
}  // namespace quorin

#endif  // QUORIN_REFERENCE_H
