// One estimation from the starting point to the result list, shared by the
// two estimator modules.
#ifndef QUORIN_FIT_H
#define QUORIN_FIT_H

#include <RcppArmadillo.h>
#include <cmath>
#include "descent.h"

namespace quorin {

// PAC-Bayesian bound from the objective at the fitted point; -1 where
// 1 - priorVar lambda^2 / D is not positive and the bound cannot be formed.
inline double riskBound(double objValue, double lambda, double priorVar,
                        double epsilon, double D) {
  const double t = 1.0 - priorVar * (lambda * lambda) / D;
  if (!(t > 0.0)) return -1.0;
  return (1.0 / lambda) *
         ((lambda * lambda) / D + objValue - 0.5 * std::log(t) -
          std::log(epsilon));
}

// init holds the starting mean in rows 0..p-1 of column 0 and, when the
// scale is fitted, its logarithm in row p.
template <class Loss>
Rcpp::List fit(Loss& loss, const arma::mat& init, const arma::mat& X,
               const arma::mat& Y, int nbIter, double lambda, double priorVar,
               bool lineSearch, int batchSize, int withScale, double epsilon,
               double D) {
  const arma::uword p = X.n_cols;
  if (withScale != 0) {
    GradientDescent<Loss> descent;
    descent.nbIter = nbIter;
    descent.loss = &loss;
    const double logScale = init(p, 0);
    const arma::mat mean = init(arma::span(0, p - 1), 0);
    const arma::mat row = descent(mean, logScale, X, Y, priorVar, lambda,
                                  lineSearch, batchSize);
    const arma::mat m = row(0, arma::span(0, p - 1));
    const double s = row(0, p);
    const double bound =
        riskBound(descent.objValue, lambda, priorVar, epsilon, D);
    return Rcpp::List::create(Rcpp::Named("m") = m, Rcpp::Named("s") = s,
                              Rcpp::Named("bound") = bound);
  }
  GradientDescentF0<Loss> descent;
  descent.nbIter = nbIter;
  descent.loss = &loss;
  const arma::mat mean = init(arma::span(0, p - 1), 0);
  const arma::mat row =
      descent(mean, X, Y, priorVar, lambda, lineSearch, batchSize);
  const arma::mat m = row(0, arma::span(0, p - 1));
  const double bound =
      riskBound(descent.objValue, lambda, priorVar, epsilon, D);
  return Rcpp::List::create(Rcpp::Named("m") = m,
                            Rcpp::Named("bound") = bound);
}

}  // namespace quorin

#endif  // QUORIN_FIT_H
