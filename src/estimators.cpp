// The native entry points: the two estimators as R sees them, one module
// each holding one function of the module's own name; the fit that
// quorin() calls; and the evaluation entries that the tests hold to the
// straightforward evaluation. The internal ones are registered with Rcpp
// attributes and not exported. They share one translation unit, since each
// one that includes RcppArmadillo.h costs seconds of every build.
#include <RcppArmadillo.h>
#include <string>
#include "entry_arguments.h"
#include "fit.h"
#include "module_risk.h"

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

using quorin::isRanking;
using quorin::riskSettings;

// "objective", "gradient" or "both" of one model at (m, s), the model
// built from X and Y as the estimator modules build it.
Rcpp::List evaluateModel(const std::string& task, const std::string& what,
                         const arma::mat& m, double s, arma::mat& X,
                         const arma::mat& Y, double priorVar, double lambda,
                         int batchSize, const quorin::RiskSettings& settings) {
  const bool wantValue = what != "gradient";
  const bool wantGradient = what != "objective";
  auto run = [&](auto& loss) {
    Rcpp::List out;
    if (wantValue && wantGradient) {
      arma::mat gradient;
      const double value =
          loss.ObjDeriv(m, s, priorVar, lambda, batchSize, gradient);
      out = Rcpp::List::create(Rcpp::Named("objective") = value,
                               Rcpp::Named("gradient") = gradient);
    } else if (wantValue) {
      out = Rcpp::List::create(
          Rcpp::Named("objective") =
              loss.Obj(m, s, priorVar, lambda, batchSize));
    } else {
      out = Rcpp::List::create(
          Rcpp::Named("gradient") =
              loss.Deriv(m, s, priorVar, lambda, batchSize));
    }
    return out;
  };
  if (isRanking(task)) {
    quorin::HingeAUC loss(Y, settings);
    loss.adopt(X);
    return run(loss);
  }
  quorin::Hinge loss(settings);
  loss.adopt(X, Y);
  return run(loss);
}

}  // namespace

// One Obj, Deriv or ObjDeriv ("objective", "gradient", "both") of the
// package's risk models on a copy of X and Y, as the estimator calls hold
// them, so that the tests can hold them to the straightforward evaluation.
// task: "classification" (Hinge) or "ranking" (HingeAUC, built from Y
// first, as the ranking estimator does). Each call holds its own scope of
// R's generator state, as the estimator calls do.
// [[Rcpp::export(rng = false)]]
Rcpp::List risk_evaluation(std::string task, std::string what, arma::mat m,
                           double s, arma::mat X, arma::mat Y,
                           double priorVar, double lambda, int batchSize,
                           int threads = 1,
                           std::string seeding = "every evaluation",
                           Rcpp::Nullable<Rcpp::List> tuning = R_NilValue) {
  Rcpp::RNGScope rngScope;
  return evaluateModel(task, what, m, s, X, Y, priorVar, lambda, batchSize,
                       riskSettings(threads, seeding, tuning));
}

// [[Rcpp::export(rng = false)]]
double risk_objective(std::string task, arma::mat m, double s, arma::mat X,
                      arma::mat Y, double priorVar, double lambda,
                      int batchSize) {
  Rcpp::RNGScope rngScope;
  const Rcpp::List out =
      evaluateModel(task, "objective", m, s, X, Y, priorVar, lambda,
                    batchSize, quorin::RiskSettings());
  return Rcpp::as<double>(out["objective"]);
}

// [[Rcpp::export(rng = false)]]
arma::mat risk_gradient(std::string task, arma::mat m, double s, arma::mat X,
                        arma::mat Y, double priorVar, double lambda,
                        int batchSize) {
  Rcpp::RNGScope rngScope;
  const Rcpp::List out =
      evaluateModel(task, "gradient", m, s, X, Y, priorVar, lambda, batchSize,
                    quorin::RiskSettings());
  return Rcpp::as<arma::mat>(out["gradient"]);
}

// The fit of quorin(): the modules' descent (the mean and the scale, or the
// mean alone) over R's n x p matrix `x`, which is read, not converted: the
// one copy of the data is the rearranged one that the risk model makes,
// each entry as ((x - center) / scale) when `center` and `scale` (one per
// column) are given, then times its label y (-1/+1) for classification.
// `init` holds the starting mean, then the log-scale when `fitScale`.
// `seeding`: "only evaluations that draw" (quorin()'s: a full fit leaves
// R's stream alone, and any positive batchSize draws that many terms) or
// "every evaluation" (the modules'). Returns the modules' list, "m", "s"
// when the scale is fitted and "bound", then "objective", the objective at
// the returned point (a sampled estimate when batchSize > 0).
// [[Rcpp::export(rng = false)]]
Rcpp::List descent_fit(std::string task, Rcpp::NumericMatrix x,
                       Rcpp::NumericVector y,
                       Rcpp::Nullable<Rcpp::NumericVector> center,
                       Rcpp::Nullable<Rcpp::NumericVector> scale,
                       Rcpp::NumericVector init, int iterations, double lambda,
                       double priorVar, bool lineSearch, int batchSize,
                       bool fitScale, double epsilon, std::string seeding,
                       int threads,
                       Rcpp::Nullable<Rcpp::List> tuning = R_NilValue) {
  const bool ranking = isRanking(task);
  const quorin::RiskSettings settings = riskSettings(threads, seeding, tuning);
  const arma::uword n = x.nrow(), p = x.ncol();
  if (p == 0) Rcpp::stop("x has no columns");
  quorin::checkLabels(y, n);
  const quorin::Standardising standardising(center, scale, p);
  const arma::mat start = quorin::startOf(init, p, fitScale);
  const double* xs = x.begin();
  const double* cs = standardising.centers();
  const double* ss = standardising.scales();
  const quorin::DescentRun run{iterations, priorVar, lambda, lineSearch,
                               batchSize, fitScale ? 1 : 0};
  const double rows = static_cast<double>(n);
  auto finish = [&](const quorin::Fitted& fitted, double D) {
    return quorin::descentList(fitted, p, fitScale, lambda, priorVar, epsilon,
                               D);
  };
  auto fit = [&]() {
    if (ranking) {
      const arma::mat Y(const_cast<double*>(y.begin()), n, 1, false, true);
      quorin::HingeAUC loss(Y, settings);
      const quorin::Fitted fitted = quorin::descend(
          loss, start, p, run, [&] { loss.copy(xs, n, p, cs, ss); });
      return finish(fitted, 2.0 * (rows - 1.0));
    }
    quorin::Hinge loss(settings);
    const quorin::Fitted fitted = quorin::descend(
        loss, start, p, run, [&] { loss.copy(xs, n, p, cs, ss, y.begin()); });
    return finish(fitted, 4.0 * rows);
  };
  // R's generator state is loaded (and saved) only where a seed may be
  // taken: without .Random.seed, loading it would create one.
  if (settings.seeding == quorin::Seeding::everyEvaluation || batchSize != 0) {
    Rcpp::RNGScope rngScope;
    return fit();
  }
  return fit();
}
