// The module functions: the two estimators as R sees them, one module each
// holding one function of the module's own name, and the evaluations of
// their risk models that the tests hold to the straightforward evaluation
// (registered with Rcpp attributes, not exported).
#include <RcppArmadillo.h>
#include <string>
#include "modules/module_result.h"
#include "modules/module_risk.h"

// The scope loads R's generator state for the whole call and saves it on the
// way out, also when the call fails, so that R's stream moves on past the
// values that the index sources consumed. The modules run on one thread.
Rcpp::List GDHingeCxx(arma::mat init, arma::mat X, arma::mat Y, int nbIter,
                      double lambda, double priorVar, bool lineSearch,
                      int batchSize, int withScale, double epsilon) {
  Rcpp::RNGScope rngScope;
  quorin::Hinge loss;
  const arma::uword p = X.n_cols;
  const double n = static_cast<double>(X.n_rows);
  const quorin::DescentRun run{nbIter, priorVar, lambda, lineSearch,
                               batchSize, withScale};
  const quorin::Fitted fitted =
      quorin::descend(loss, init, p, run, [&] { loss.adopt(X, Y); });
  return quorin::moduleList(
      fitted, p, withScale,
      quorin::riskBound(fitted.objValue, lambda, priorVar, epsilon, 4.0 * n));
}

Rcpp::List GDHingeAUCCxx(arma::mat init, arma::mat X, arma::mat Y, int nbIter,
                         double lambda, double priorVar, bool lineSearch,
                         int batchSize, int withScale, double epsilon) {
  Rcpp::RNGScope rngScope;
  quorin::HingeAUC loss(Y);  // before anything else: label errors come first
  const arma::uword p = X.n_cols;
  const double n = static_cast<double>(X.n_rows);
  const quorin::DescentRun run{nbIter, priorVar, lambda, lineSearch,
                               batchSize, withScale};
  const quorin::Fitted fitted =
      quorin::descend(loss, init, p, run, [&] { loss.adopt(X); });
  return quorin::moduleList(
      fitted, p, withScale,
      quorin::riskBound(fitted.objValue, lambda, priorVar, epsilon,
                        2.0 * (n - 1.0)));
}

RCPP_MODULE(GDHingeCxx) {
  Rcpp::function("GDHingeCxx", &GDHingeCxx);
}

RCPP_MODULE(GDHingeAUCCxx) {
  Rcpp::function("GDHingeAUCCxx", &GDHingeAUCCxx);
}

namespace {

// The risk model of `task` built from X and Y as the estimator modules build
// it (HingeAUC from Y first, as the ranking estimator does), handed to `use`.
template <class Use>
auto withModuleRisk(const std::string& task, arma::mat& X, const arma::mat& Y,
                    Use use) {
  if (task == "ranking") {
    quorin::HingeAUC loss(Y);
    loss.adopt(X);
    return use(loss);
  }
  quorin::Hinge loss;
  loss.adopt(X, Y);
  return use(loss);
}

}  // namespace

// One Obj or Deriv of the modules' risk models on a copy of X and Y, as the
// estimator calls hold them, so that the tests can hold them to the
// straightforward evaluation. task: "classification" (Hinge) or "ranking"
// (HingeAUC). Each call holds its own scope of R's generator state, as the
// estimator calls do.
// [[Rcpp::export(rng = false)]]
double risk_objective(std::string task, arma::mat m, double s, arma::mat X,
                      arma::mat Y, double priorVar, double lambda,
                      int batchSize) {
  Rcpp::RNGScope rngScope;
  return withModuleRisk(task, X, Y, [&](auto& loss) {
    return loss.Obj(m, s, priorVar, lambda, batchSize);
  });
}

// [[Rcpp::export(rng = false)]]
arma::mat risk_gradient(std::string task, arma::mat m, double s, arma::mat X,
                        arma::mat Y, double priorVar, double lambda,
                        int batchSize) {
  Rcpp::RNGScope rngScope;
  return withModuleRisk(task, X, Y, [&](auto& loss) {
    return loss.Deriv(m, s, priorVar, lambda, batchSize);
  });
}
