// The two estimators as R sees them: one module each, holding one function
// of the module's own name.
#include <RcppArmadillo.h>
#include "fit.h"
#include "risk.h"

// The scope loads R's generator state for the whole call and saves it on the
// way out, also when the call fails, so that R's stream moves on past the
// values that the index sources consumed.
Rcpp::List GDHingeCxx(arma::mat init, arma::mat X, arma::mat Y, int nbIter,
                      double lambda, double priorVar, bool lineSearch,
                      int batchSize, int withScale, double epsilon) {
  Rcpp::RNGScope rngScope;
  Hinge loss;
  return quorin::fit(loss, init, X, Y, nbIter, lambda, priorVar, lineSearch,
                     batchSize, withScale, epsilon,
                     4.0 * static_cast<double>(X.n_rows));
}

Rcpp::List GDHingeAUCCxx(arma::mat init, arma::mat X, arma::mat Y, int nbIter,
                         double lambda, double priorVar, bool lineSearch,
                         int batchSize, int withScale, double epsilon) {
  Rcpp::RNGScope rngScope;
  HingeAUC loss(Y);  // before anything else: label errors come first
  return quorin::fit(loss, init, X, Y, nbIter, lambda, priorVar, lineSearch,
                     batchSize, withScale, epsilon,
                     2.0 * (static_cast<double>(X.n_rows) - 1.0));
}

RCPP_MODULE(GDHingeCxx) {
  Rcpp::function("GDHingeCxx", &GDHingeCxx);
}

RCPP_MODULE(GDHingeAUCCxx) {
  Rcpp::function("GDHingeAUCCxx", &GDHingeAUCCxx);
}
