// The native entry points: the two estimators as R sees them, one module
// each holding one function of the module's own name; and the internal
// entries, registered with Rcpp attributes and not exported. They share one
// translation unit, since each one that includes RcppArmadillo.h costs
// seconds of every build.
#include <RcppArmadillo.h>
#include <string>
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

// One Obj or one Deriv of the package's risk models, so that the tests can
// hold them to the straightforward evaluation. task: "classification"
// (Hinge) or "ranking" (HingeAUC, built from Y first, as the ranking
// estimator does).
namespace {

bool isRanking(const std::string& task) {
  if (task == "classification") return false;
  if (task == "ranking") return true;
  Rcpp::stop("task must be \"classification\" or \"ranking\"");
}

}  // namespace

// Each call holds its own scope of R's generator state, as the estimator
// calls do: the values that the index sources take stay taken.
// [[Rcpp::export(rng = false)]]
double risk_objective(std::string task, arma::mat m, double s, arma::mat X,
                      arma::mat Y, double priorVar, double lambda,
                      int batchSize) {
  Rcpp::RNGScope rngScope;
  if (isRanking(task)) {
    HingeAUC loss(Y);
    return loss.Obj(m, s, X, Y, priorVar, lambda, batchSize);
  }
  Hinge loss;
  return loss.Obj(m, s, X, Y, priorVar, lambda, batchSize);
}

// [[Rcpp::export(rng = false)]]
arma::mat risk_gradient(std::string task, arma::mat m, double s, arma::mat X,
                        arma::mat Y, double priorVar, double lambda,
                        int batchSize) {
  Rcpp::RNGScope rngScope;
  if (isRanking(task)) {
    HingeAUC loss(Y);
    return loss.Deriv(m, s, X, Y, priorVar, lambda, batchSize);
  }
  Hinge loss;
  return loss.Deriv(m, s, X, Y, priorVar, lambda, batchSize);
}
