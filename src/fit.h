// One estimation from the starting point to the fitted row, shared by the
// estimator modules and the entry of quorin().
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

struct DescentRun {
  int nbIter;
  double priorVar;
  double lambda;
  bool lineSearch;
  int batchSize;
  int withScale;
};

// The optimiser's row (the mean, then the log-scale when it is fitted) and
// the objective it left at that row.
struct Fitted {
  arma::mat row;
  double objValue;
};

// init holds the starting mean in rows 0..p-1 of column 0 and, when the
// scale is fitted, its logarithm in row p. `attach()` gives the risk model
// its data once init has been read, so that init's errors come first.
template <class Loss, class Attach>
Fitted descend(Loss& loss, const arma::mat& init, arma::uword p,
               const DescentRun& run, Attach attach) {
  Fitted out;
  if (run.withScale != 0) {
    GradientDescent<Loss> descent;
    descent.nbIter = run.nbIter;
    descent.loss = &loss;
    const double logScale = init(p, 0);
    const arma::mat mean = init(arma::span(0, p - 1), 0);
    attach();
    out.row = descent(mean, logScale, run.priorVar, run.lambda, run.lineSearch,
                      run.batchSize);
    out.objValue = descent.objValue;
    return out;
  }
  GradientDescentF0<Loss> descent;
  descent.nbIter = run.nbIter;
  descent.loss = &loss;
  const arma::mat mean = init(arma::span(0, p - 1), 0);
  attach();
  out.row = descent(mean, run.priorVar, run.lambda, run.lineSearch,
                    run.batchSize);
  out.objValue = descent.objValue;
  return out;
}

// The modules' list: "m" (a 1 x p row), "s" when the scale is fitted, and
// "bound".
inline Rcpp::List moduleList(const Fitted& fitted, arma::uword p,
                             int withScale, double bound) {
  const arma::mat m = fitted.row(0, arma::span(0, p - 1));
  if (withScale != 0) {
    const double s = fitted.row(0, p);
    return Rcpp::List::create(Rcpp::Named("m") = m, Rcpp::Named("s") = s,
                              Rcpp::Named("bound") = bound);
  }
  return Rcpp::List::create(Rcpp::Named("m") = m,
                            Rcpp::Named("bound") = bound);
}

}  // namespace quorin

#endif  // QUORIN_FIT_H
