// Internal module "QuorinReference": the risk models and whole fits through
// both the package's evaluation (risk.h) and the obvious one (reference.h),
// so that the tests can hold them to identical results. Not exported.
#include <RcppArmadillo.h>
#include "fit.h"
#include "reference.h"
#include "risk.h"

namespace {

// model: 0 = classification, 1 = ranking; reference: the obvious evaluation.
template <class Call>
SEXP withModel(int model, bool reference, const arma::mat& Y, Call call) {
  if (model == 0) {
    if (reference) {
      quorin::reference::Hinge loss;
      return call(loss);
    }
    Hinge loss;
    return call(loss);
  }
  if (reference) {
    quorin::reference::HingeAUC loss(Y);
    return call(loss);
  }
  HingeAUC loss(Y);
  return call(loss);
}

}  // namespace

double riskObj(int model, bool reference, arma::mat m, double s, arma::mat X,
               arma::mat Y, double priorVar, double lambda, int batchSize) {
  Rcpp::RNGScope rngScope;
  return Rcpp::as<double>(withModel(model, reference, Y, [&](auto& loss) {
    return Rcpp::wrap(loss.Obj(m, s, X, Y, priorVar, lambda, batchSize));
  }));
}

arma::mat riskDeriv(int model, bool reference, arma::mat m, double s,
                    arma::mat X, arma::mat Y, double priorVar, double lambda,
                    int batchSize) {
  Rcpp::RNGScope rngScope;
  return Rcpp::as<arma::mat>(withModel(model, reference, Y, [&](auto& loss) {
    return Rcpp::wrap(loss.Deriv(m, s, X, Y, priorVar, lambda, batchSize));
  }));
}

// The estimator call of GDHingeCxx (model 0) or GDHingeAUCCxx (model 1),
// with the evaluation chosen by `reference`.
Rcpp::List riskFit(int model, bool reference, arma::mat init, arma::mat X,
                   arma::mat Y, int nbIter, double lambda, double priorVar,
                   bool lineSearch, int batchSize, int withScale,
                   double epsilon) {
  Rcpp::RNGScope rngScope;
  const double D = model == 0 ? 4.0 * static_cast<double>(X.n_rows)
                              : 2.0 * (static_cast<double>(X.n_rows) - 1.0);
  return withModel(model, reference, Y, [&](auto& loss) {
    return Rcpp::wrap(quorin::fit(loss, init, X, Y, nbIter, lambda, priorVar,
                                  lineSearch, batchSize, withScale, epsilon,
                                  D));
  });
}

RCPP_MODULE(QuorinReference) {
  Rcpp::function("riskObj", &riskObj);
  Rcpp::function("riskDeriv", &riskDeriv);
  Rcpp::function("riskFit", &riskFit);
}
