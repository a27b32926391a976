// The native entry points: the two estimators as R sees them, one module
// each holding one function of the module's own name; the fit that
// quorin() calls; and the evaluation entries that the tests hold to the
// straightforward evaluation. The internal ones are registered with Rcpp
// attributes and not exported. They share one translation unit, since each
// one that includes RcppArmadillo.h costs seconds of every build.
#include <RcppArmadillo.h>
#include <string>
#include "fit.h"
#include "risk.h"

// The scope loads R's generator state for the whole call and saves it on the
// way out, also when the call fails, so that R's stream moves on past the
// values that the index sources consumed. The modules run on one thread.
Rcpp::List GDHingeCxx(arma::mat init, arma::mat X, arma::mat Y, int nbIter,
                      double lambda, double priorVar, bool lineSearch,
                      int batchSize, int withScale, double epsilon) {
  Rcpp::RNGScope rngScope;
  Hinge loss;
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
  HingeAUC loss(Y);  // before anything else: label errors come first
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

bool isRanking(const std::string& task) {
  if (task == "classification") return false;
  if (task == "ranking") return true;
  Rcpp::stop("task must be \"classification\" or \"ranking\"");
}

quorin::Seeding seedingOf(const std::string& seeding) {
  if (seeding == "every evaluation") return quorin::Seeding::everyEvaluation;
  if (seeding == "only evaluations that draw") {
    return quorin::Seeding::drawsOnly;
  }
  Rcpp::stop("seeding must be \"every evaluation\" or \"only evaluations "
             "that draw\"");
}

// The kernels' settings: `threads`, `seeding`, and from `tuning` (a list,
// for the tests) `grain` (least terms per thread) and `slice` (terms per
// thread and chunk), 0 for the defaults, and `pair_budget` (bytes; the
// default 128 MiB).
quorin::RiskSettings riskSettings(int threads, const std::string& seeding,
                                  const Rcpp::Nullable<Rcpp::List>& given) {
  quorin::RiskSettings settings;
  if (threads < 1) Rcpp::stop("threads must be at least 1");
  settings.pass.threads = threads;
  settings.seeding = seedingOf(seeding);
  if (given.isNull()) return settings;
  const Rcpp::List tuning(given.get());
  if (tuning.containsElementNamed("grain")) {
    settings.pass.grain = Rcpp::as<std::size_t>(tuning["grain"]);
  }
  if (tuning.containsElementNamed("slice")) {
    settings.pass.slice = Rcpp::as<std::size_t>(tuning["slice"]);
  }
  if (tuning.containsElementNamed("pair_budget")) {
    settings.pairBudget = Rcpp::as<double>(tuning["pair_budget"]);
  }
  return settings;
}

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
    HingeAUC loss(Y, settings);
    loss.adopt(X);
    return run(loss);
  }
  Hinge loss(settings);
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
  if (static_cast<arma::uword>(y.size()) != n) {
    Rcpp::stop("y must have one label per row of x");
  }
  if (center.isNotNull() != scale.isNotNull()) {
    Rcpp::stop("center and scale go together");
  }
  Rcpp::NumericVector centers, scales;
  if (center.isNotNull()) {
    centers = Rcpp::NumericVector(center.get());
    scales = Rcpp::NumericVector(scale.get());
    if (static_cast<arma::uword>(centers.size()) != p ||
        static_cast<arma::uword>(scales.size()) != p) {
      Rcpp::stop("center and scale need one value per column of x");
    }
  }
  const arma::uword starts = fitScale ? p + 1 : p;
  if (static_cast<arma::uword>(init.size()) != starts) {
    Rcpp::stop("init must hold the starting mean%s",
               fitScale ? ", then the log-scale" : "");
  }
  const double* xs = x.begin();
  const double* cs = center.isNotNull() ? centers.begin() : nullptr;
  const double* ss = center.isNotNull() ? scales.begin() : nullptr;
  const arma::mat start(init.begin(), starts, 1);
  const quorin::DescentRun run{iterations, priorVar, lambda, lineSearch,
                               batchSize, fitScale ? 1 : 0};
  const double rows = static_cast<double>(n);

  auto finish = [&](const quorin::Fitted& fitted, double D) {
    const arma::mat m = fitted.row(0, arma::span(0, p - 1));
    const double bound =
        quorin::riskBound(fitted.objValue, lambda, priorVar, epsilon, D);
    if (fitScale) {
      return Rcpp::List::create(Rcpp::Named("m") = m,
                                Rcpp::Named("s") = fitted.row(0, p),
                                Rcpp::Named("bound") = bound,
                                Rcpp::Named("objective") = fitted.objValue);
    }
    return Rcpp::List::create(Rcpp::Named("m") = m,
                              Rcpp::Named("bound") = bound,
                              Rcpp::Named("objective") = fitted.objValue);
  };
  auto fit = [&]() {
    if (ranking) {
      const arma::mat Y(const_cast<double*>(y.begin()), n, 1, false, true);
      HingeAUC loss(Y, settings);
      const quorin::Fitted fitted = quorin::descend(
          loss, start, p, run, [&] { loss.copy(xs, n, p, cs, ss); });
      return finish(fitted, 2.0 * (rows - 1.0));
    }
    Hinge loss(settings);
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
