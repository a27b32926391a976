// Internal entries, registered with Rcpp attributes and not exported: one
// Obj or one Deriv of the package's risk models, so that the tests can hold
// them to the straightforward evaluation. task: "classification" (Hinge) or
// "ranking" (HingeAUC, built from Y first, as the ranking estimator does).
#include <RcppArmadillo.h>
#include <string>
#include "risk.h"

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
