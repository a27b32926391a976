// A risk model that outlives one call: the prepared copy of the data is made
// once and then evaluated as often as an optimiser on the R side asks, in
// (m, s) with every term, so that neither the copy nor the pair lists are
// rebuilt per evaluation, and a grid of lambda shares one copy.
#include <RcppArmadillo.h>
#include <memory>
#include <string>
#include "entry_arguments.h"
#include "fit.h"
#include "module_risk.h"

namespace {

// The labels live here because the ranking model keeps a pointer to them;
// the classification model has them multiplied into its copy.
struct HeldModel {
  bool ranking;
  arma::uword n, p;
  arma::mat labels;
  std::unique_ptr<quorin::Hinge> hinge;
  std::unique_ptr<quorin::HingeAUC> pairs;
};

typedef Rcpp::XPtr<HeldModel> ModelPtr;

HeldModel& heldModel(SEXP model) {
  return quorin::heldObject<HeldModel>(model);
}

}  // namespace

// The model of `task` over R's n x p matrix `x` and -1/+1 labels `y`, each
// entry taken as ((x - center) / scale) when both are given (one per
// column). Full evaluations draw nothing, so nothing here or in
// risk_model_evaluate() touches R's random stream.
// [[Rcpp::export(rng = false)]]
SEXP risk_model(std::string task, Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                Rcpp::Nullable<Rcpp::NumericVector> center,
                Rcpp::Nullable<Rcpp::NumericVector> scale, int threads) {
  const bool ranking = quorin::isRanking(task);
  if (threads < 1) Rcpp::stop("threads must be at least 1");
  const arma::uword n = x.nrow(), p = x.ncol();
  if (p == 0) Rcpp::stop("x has no columns");
  quorin::checkLabels(y, n);
  const quorin::Standardising standardising(center, scale, p);
  const double* cs = standardising.centers();
  const double* ss = standardising.scales();

  quorin::RiskSettings settings;
  settings.seeding = quorin::Seeding::drawsOnly;
  settings.threads = threads;
  std::unique_ptr<HeldModel> held(new HeldModel());
  held->ranking = ranking;
  held->n = n;
  held->p = p;
  held->labels = arma::mat(y.begin(), n, 1);
  if (held->ranking) {
    held->pairs.reset(new quorin::HingeAUC(held->labels, settings));
    held->pairs->copy(x.begin(), n, p, cs, ss);
  } else {
    held->hinge.reset(new quorin::Hinge(settings));
    held->hinge->copy(x.begin(), n, p, cs, ss, held->labels.memptr());
  }
  ModelPtr model(held.release(), true);
  model.attr("class") = "quorin_risk_model";
  return model;
}

// The objective at (m, s) over every term, and its gradient row (the p
// derivatives in m, then the derivative in s itself), from one pass.
// [[Rcpp::export(rng = false)]]
Rcpp::List risk_model_evaluate(SEXP model, Rcpp::NumericVector m, double s,
                               double priorVar, double lambda) {
  HeldModel& held = heldModel(model);
  if (static_cast<arma::uword>(m.size()) != held.p) {
    Rcpp::stop("m must have one value per column of the model's data");
  }
  const arma::mat mean(m.begin(), held.p, 1);
  arma::mat gradient;
  const double value =
      held.ranking
          ? held.pairs->ObjDeriv(mean, s, priorVar, lambda, 0, gradient)
          : held.hinge->ObjDeriv(mean, s, priorVar, lambda, 0, gradient);
  return Rcpp::List::create(
      Rcpp::Named("objective") = value,
      Rcpp::Named("gradient") = Rcpp::NumericVector(gradient.begin(),
                                                    gradient.end()));
}

// The modules' bound from an objective value, for fits made elsewhere.
// [[Rcpp::export(rng = false)]]
double risk_bound(double objective, double lambda, double priorVar,
                  double epsilon, std::string task, double n) {
  const double D = task == "ranking" ? 2.0 * (n - 1.0) : 4.0 * n;
  return quorin::riskBound(objective, lambda, priorVar, epsilon, D);
}

// Frees a held model's copy of the data now rather than at the next garbage
// collection; the model is invalid afterwards.
// [[Rcpp::export(rng = false)]]
void risk_model_release(SEXP model) {
  if (TYPEOF(model) != EXTPTRSXP) return;
  ModelPtr(model).release();
}
