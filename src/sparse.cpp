// The entries of quorin() for sparse designs (a dgCMatrix, read in place):
// the descent fit, one evaluation of the risk models for the tests, and the
// per-row and per-pair quantities that the bounds and predict() need.
#include <RcppArmadillo.h>
#include <boost/math/distributions/normal.hpp>
#include <memory>
#include <string>
#include <vector>
#include "entry_arguments.h"
#include "fit.h"
#include "sparse_risk.h"

using quorin::checkLabels;
using quorin::Standardising;

// One Obj, Deriv or ObjDeriv ("objective", "gradient", "both") of the
// sparse risk models at (m, s), on the dgCMatrix x standardised by center
// and scale (ranking uses the scale alone), as risk_evaluation() does for
// the dense ones; labels y are -1/+1.
// [[Rcpp::export(rng = false)]]
Rcpp::List sparse_risk_evaluation(
    std::string task, std::string what, arma::mat m, double s, Rcpp::S4 x,
    Rcpp::NumericVector y, Rcpp::Nullable<Rcpp::NumericVector> center,
    Rcpp::Nullable<Rcpp::NumericVector> scale, double priorVar, double lambda,
    int batchSize, int threads = 1, std::string seeding = "every evaluation",
    Rcpp::Nullable<Rcpp::List> tuning = R_NilValue) {
  const bool ranking = quorin::isRanking(task);
  const quorin::RiskSettings settings = quorin::riskSettings(threads, seeding, tuning);
  const quorin::CscView view = quorin::cscOf(x);
  checkLabels(y, view.n);
  const Standardising standardising(center, scale, view.p);
  Rcpp::RNGScope rngScope;
  const bool wantValue = what != "gradient";
  const bool wantGradient = what != "objective";
  auto run = [&](auto& loss) {
    if (wantValue && wantGradient) {
      arma::mat gradient;
      const double value =
          loss.ObjDeriv(m, s, priorVar, lambda, batchSize, gradient);
      return Rcpp::List::create(Rcpp::Named("objective") = value,
                                Rcpp::Named("gradient") = gradient);
    }
    if (wantValue) {
      return Rcpp::List::create(Rcpp::Named("objective") =
                                    loss.Obj(m, s, priorVar, lambda, batchSize));
    }
    return Rcpp::List::create(Rcpp::Named("gradient") =
                                  loss.Deriv(m, s, priorVar, lambda, batchSize));
  };
  if (ranking) {
    SparseHingeAUC loss(y.begin(), view.n, settings);
    loss.build(view, standardising.scales());
    return run(loss);
  }
  SparseHinge loss(settings);
  loss.build(view, standardising.centers(), standardising.scales(), y.begin());
  return run(loss);
}

// descent_fit() for a dgCMatrix x: the same arguments and result, the one
// converted copy row-compressed and never densified.
// [[Rcpp::export(rng = false)]]
Rcpp::List sparse_descent_fit(std::string task, Rcpp::S4 x,
                              Rcpp::NumericVector y,
                              Rcpp::Nullable<Rcpp::NumericVector> center,
                              Rcpp::Nullable<Rcpp::NumericVector> scale,
                              Rcpp::NumericVector init, int iterations,
                              double lambda, double priorVar, bool lineSearch,
                              int batchSize, bool fitScale, double epsilon,
                              std::string seeding, int threads,
                              Rcpp::Nullable<Rcpp::List> tuning = R_NilValue) {
  const bool ranking = quorin::isRanking(task);
  const quorin::RiskSettings settings = quorin::riskSettings(threads, seeding, tuning);
  const quorin::CscView view = quorin::cscOf(x);
  const std::size_t n = view.n, p = view.p;
  if (p == 0) Rcpp::stop("x has no columns");
  checkLabels(y, n);
  const Standardising standardising(center, scale, p);
  const arma::mat start = quorin::startOf(init, p, fitScale);
  const quorin::DescentRun run{iterations, priorVar, lambda, lineSearch,
                               batchSize, fitScale ? 1 : 0};
  const double rows = static_cast<double>(n);
  auto finish = [&](const quorin::Fitted& fitted, double D) {
    return quorin::descentList(fitted, p, fitScale, lambda, priorVar, epsilon,
                               D);
  };
  auto fit = [&]() {
    if (ranking) {
      SparseHingeAUC loss(y.begin(), n, settings);
      const quorin::Fitted fitted = quorin::descend(
          loss, start, p, run,
          [&] { loss.build(view, standardising.scales()); });
      return finish(fitted, 2.0 * (rows - 1.0));
    }
    SparseHinge loss(settings);
    const quorin::Fitted fitted = quorin::descend(loss, start, p, run, [&] {
      loss.build(view, standardising.centers(), standardising.scales(),
                 y.begin());
    });
    return finish(fitted, 4.0 * rows);
  };
  // As descent_fit(): R's generator state only where a seed may be taken.
  if (settings.seeding == quorin::Seeding::everyEvaluation || batchSize != 0) {
    Rcpp::RNGScope rngScope;
    return fit();
  }
  return fit();
}

// For each row of the dgCMatrix x standardised by center and scale (or as
// it is): its score <x_i, m> and its norm, for predict() and the error
// bound, from R's columns without a copy of x.
// [[Rcpp::export(rng = false)]]
Rcpp::List sparse_row_summary(Rcpp::S4 x,
                              Rcpp::Nullable<Rcpp::NumericVector> center,
                              Rcpp::Nullable<Rcpp::NumericVector> scale,
                              Rcpp::NumericVector m) {
  const quorin::CscView view = quorin::cscOf(x);
  if (static_cast<std::size_t>(m.size()) != view.p) {
    Rcpp::stop("m needs one value per column of x");
  }
  const Standardising standardising(center, scale, view.p);
  quorin::SparseRows rows;
  rows.build(view, standardising.centers(), standardising.scales(), nullptr,
             true, 1);
  const double centring = rows.offsetDot(m.begin());
  Rcpp::NumericVector score(view.n), norm(view.n);
  rows.dots(m.begin(), score.begin(), 1);
  for (std::size_t i = 0; i < view.n; ++i) {
    score[i] -= centring;
    norm[i] = rows.rowNorm(i);
  }
  return Rcpp::List::create(Rcpp::Named("score") = score,
                            Rcpp::Named("norm") = norm);
}

// The training pair error of a scorer drawn from N(m, s^2 I): the mean over
// pairs of a positive i and a negative j of P(<x_i - x_j, w> < 0), 1/2 for
// equal rows; x divided by `scale` when given (centring cancels).
// [[Rcpp::export(rng = false)]]
double sparse_pair_error(Rcpp::S4 x, Rcpp::NumericVector y,
                         Rcpp::Nullable<Rcpp::NumericVector> scale,
                         Rcpp::NumericVector m, double s, int threads = 1) {
  const quorin::CscView view = quorin::cscOf(x);
  checkLabels(y, view.n);
  if (static_cast<std::size_t>(m.size()) != view.p) {
    Rcpp::stop("m needs one value per column of x");
  }
  Rcpp::NumericVector spread;
  if (scale.isNotNull()) {
    spread = Rcpp::NumericVector(scale.get());
    if (static_cast<std::size_t>(spread.size()) != view.p) {
      Rcpp::stop("scale needs one value per column of x");
    }
  }
  quorin::SparseRows rows;
  const int T = quorin::usableThreads(threads);
  rows.build(view, nullptr, scale.isNotNull() ? spread.begin() : nullptr,
             nullptr, false, T);
  rows.makeRows(T);
  std::vector<std::size_t> pos, neg;
  for (std::size_t i = 0; i < view.n; ++i) {
    if (y[i] > 0) pos.push_back(i);
    if (y[i] < 0) neg.push_back(i);
  }
  std::vector<double> scores(view.n), sums(pos.size(), 0.0);
  const double* mean = m.begin();
  quorin::parallelRange(T, view.n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) scores[i] = rows.dot(i, mean);
  });
  static const boost::math::normal_distribution<double> standardNormal;
  quorin::parallelRange(T, pos.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t a = b; a < e; ++a) {
      double sum = 0.0;
      for (std::size_t j : neg) {
        const double length = rows.differenceNorm(pos[a], j);
        if (length == 0.0) {
          sum += 0.5;
          continue;
        }
        const double z = -(scores[pos[a]] - scores[j]) / (s * length);
        sum += std::isnan(z) ? 0.5 : boost::math::cdf(standardNormal, z);
      }
      sums[a] = sum;
    }
  });
  return quorin::sumInOrder(sums) /
         (static_cast<double>(pos.size()) * static_cast<double>(neg.size()));
}

// Per column of the dgCMatrix x, over all its n rows (zeros included):
// mean, standard deviation (divisor n - 1), root mean square, and whether
// it is constant, in one pass over the non-zeros.
// [[Rcpp::export(rng = false)]]
Rcpp::List sparse_column_stats(Rcpp::S4 x) {
  const quorin::CscView view = quorin::cscOf(x);
  const std::size_t n = view.n, p = view.p;
  Rcpp::NumericVector mean(p), sd(p), rms(p);
  Rcpp::LogicalVector constant(p);
  for (std::size_t j = 0; j < p; ++j) {
    const int b = view.colStart[j], e = view.colStart[j + 1];
    const std::size_t zeros = n - static_cast<std::size_t>(e - b);
    long double sum = 0.0L, squares = 0.0L;
    double low = zeros > 0 ? 0.0 : R_PosInf, high = zeros > 0 ? 0.0 : R_NegInf;
    for (int k = b; k < e; ++k) {
      const double v = view.values[k];
      sum += v;
      squares += static_cast<long double>(v) * v;
      if (v < low) low = v;
      if (v > high) high = v;
    }
    const long double mu = n > 0 ? sum / n : 0.0L;
    long double deviations = static_cast<long double>(zeros) * mu * mu;
    for (int k = b; k < e; ++k) {
      const long double d = view.values[k] - mu;
      deviations += d * d;
    }
    mean[j] = static_cast<double>(mu);
    sd[j] = n > 1 ? std::sqrt(static_cast<double>(deviations / (n - 1)))
                  : R_NaReal;
    rms[j] = n > 0 ? std::sqrt(static_cast<double>(squares / n)) : R_NaReal;
    constant[j] = n == 0 || low == high;
  }
  return Rcpp::List::create(Rcpp::Named("mean") = mean, Rcpp::Named("sd") = sd,
                            Rcpp::Named("rms") = rms,
                            Rcpp::Named("constant") = constant);
}

namespace {

// A sparse risk model that outlives one call, for an optimiser on the R
// side. It keeps R's dgCMatrix alive: the full gradient reads its columns.
struct HeldSparseModel {
  bool ranking;
  std::size_t n, p;
  Rcpp::S4 x;
  std::vector<double> labels;
  std::unique_ptr<SparseHinge> hinge;
  std::unique_ptr<SparseHingeAUC> pairs;
};

HeldSparseModel& heldSparseModel(SEXP model) {
  return quorin::heldObject<HeldSparseModel>(model);
}

}  // namespace

// The model of `task` over the dgCMatrix x and -1/+1 labels y, standardised
// implicitly by center and scale when given; full evaluations only, so R's
// stream is never touched.
// [[Rcpp::export(rng = false)]]
SEXP sparse_risk_model(std::string task, Rcpp::S4 x, Rcpp::NumericVector y,
                       Rcpp::Nullable<Rcpp::NumericVector> center,
                       Rcpp::Nullable<Rcpp::NumericVector> scale,
                       int threads) {
  const bool ranking = quorin::isRanking(task);
  const quorin::RiskSettings settings =
      quorin::riskSettings(threads, "only evaluations that draw", R_NilValue);
  const quorin::CscView view = quorin::cscOf(x);
  if (view.p == 0) Rcpp::stop("x has no columns");
  checkLabels(y, view.n);
  const Standardising standardising(center, scale, view.p);
  std::unique_ptr<HeldSparseModel> held(new HeldSparseModel());
  held->ranking = ranking;
  held->n = view.n;
  held->p = view.p;
  held->x = x;
  held->labels.assign(y.begin(), y.end());
  if (ranking) {
    held->pairs.reset(
        new SparseHingeAUC(held->labels.data(), view.n, settings));
    held->pairs->build(view, standardising.scales());
  } else {
    held->hinge.reset(new SparseHinge(settings));
    held->hinge->build(view, standardising.centers(), standardising.scales(),
                       held->labels.data());
  }
  Rcpp::XPtr<HeldSparseModel> model(held.release(), true);
  model.attr("class") = "quorin_sparse_risk_model";
  return model;
}

// The objective at (m, s) over every term and its gradient row (the p
// derivatives in m, then the derivative in s), from one pass.
// [[Rcpp::export(rng = false)]]
Rcpp::List sparse_risk_model_evaluate(SEXP model, Rcpp::NumericVector m,
                                      double s, double priorVar,
                                      double lambda) {
  HeldSparseModel& held = heldSparseModel(model);
  if (static_cast<std::size_t>(m.size()) != held.p) {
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
      Rcpp::Named("gradient") =
          Rcpp::NumericVector(gradient.begin(), gradient.end()));
}

// Frees the model's data now; later evaluations are refused.
// [[Rcpp::export(rng = false)]]
void sparse_risk_model_release(SEXP model) {
  if (TYPEOF(model) != EXTPTRSXP) return;
  HeldSparseModel* held =
      static_cast<HeldSparseModel*>(R_ExternalPtrAddr(model));
  if (held == nullptr) return;
  R_ClearExternalPtr(model);
  delete held;
}
