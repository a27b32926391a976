// The two estimators as R sees them: one module each, holding one function
// of the module's own name.
#include <RcppArmadillo.h>
#include <cmath>
#include "descent.h"
#include "risk.h"

namespace {

// PAC-Bayesian bound from the objective at the fitted point; -1 where
// 1 - priorVar lambda^2 / D is not positive and the bound cannot be formed.
double riskBound(double objValue, double lambda, double priorVar,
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

}  // namespace

// The scope loads R's generator state for the whole call and saves it on the
// way out, also when the call fails, so that R's stream moves on past the
// values that the index sources consumed.
Rcpp::List GDHingeCxx(arma::mat init, arma::mat X, arma::mat Y, int nbIter,
                      double lambda, double priorVar, bool lineSearch,
                      int batchSize, int withScale, double epsilon) {
  Rcpp::RNGScope rngScope;
  Hinge loss;
  return fit(loss, init, X, Y, nbIter, lambda, priorVar, lineSearch,
             batchSize, withScale, epsilon,
             4.0 * static_cast<double>(X.n_rows));
}

Rcpp::List GDHingeAUCCxx(arma::mat init, arma::mat X, arma::mat Y, int nbIter,
                         double lambda, double priorVar, bool lineSearch,
                         int batchSize, int withScale, double epsilon) {
  Rcpp::RNGScope rngScope;
  HingeAUC loss(Y);  // before anything else: label errors come first
  return fit(loss, init, X, Y, nbIter, lambda, priorVar, lineSearch,
             batchSize, withScale, epsilon,
             2.0 * (static_cast<double>(X.n_rows) - 1.0));
}

RCPP_MODULE(GDHingeCxx) {
  Rcpp::function("GDHingeCxx", &GDHingeCxx);
}

RCPP_MODULE(GDHingeAUCCxx) {
  Rcpp::function("GDHingeAUCCxx", &GDHingeAUCCxx);
}
