// The binding of the model of a fit's data, as quorin()'s R code calls it:
// the column statistics of a design, and one entry per operation of a
// model (build, labels, sums, descent, summary, free). The data kind is
// told here by the type of `x` (a numeric matrix, or a dgCMatrix) and
// erased once (model/fit_model.h). Only entries that draw terms load and save
// R's generator state: without .Random.seed, loading it would make one.
#include <RcppArmadillo.h>
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include "core/descent.h"
#include "core/interrupt.h"
#include "core/lbfgsb.h"
#include "core/risk.h"
#include "core/threads.h"
#include "model/column_stats.h"
#include "model/csc_view.h"
#include "model/design.h"
#include "model/fit_model.h"
#include "model/gibbs_risk.h"
#include "model/gibbs_vote.h"
#include "model/model_settings.h"
#include "model/risk_name.h"
#include "model/row_kernels.h"
#include "model/task.h"

namespace {

typedef Rcpp::XPtr<quorin::FitModel> ModelPtr;

// The model behind an external pointer made by model_build(); it does not
// survive saving and loading.
quorin::FitModel& modelAt(SEXP model) {
  if (TYPEOF(model) != EXTPTRSXP || R_ExternalPtrAddr(model) == nullptr) {
    Rcpp::stop("the model is no longer valid (it does not survive saving "
               "and loading)");
  }
  return *static_cast<quorin::FitModel*>(R_ExternalPtrAddr(model));
}

bool isDense(SEXP x) {
  return TYPEOF(x) == REALSXP && Rf_isMatrix(x);
}

// The starting point of a fit: the mean, then the log-scale when fitted.
arma::mat startOf(const Rcpp::NumericVector& init, arma::uword p,
                  bool fitScale) {
  const arma::uword starts = fitScale ? p + 1 : p;
  if (static_cast<arma::uword>(init.size()) != starts) {
    Rcpp::stop("init must hold the starting mean%s",
               fitScale ? ", then the log-scale" : "");
  }
  return arma::mat(init.begin(), starts, 1);
}

void checkThreads(int threads) {
  if (threads < 1) Rcpp::stop("threads must be at least 1");
}

// The blocks and budgets of a model, from `tuning` (a list, for the tests)
// where it names them: rows, terms, chunk, positives, negatives, wave
// (doubles), pair_budget (bytes), gibbs_nodes (of the Gibbs risk's rule).
quorin::ModelSettings modelSettings(int threads,
                                    const Rcpp::Nullable<Rcpp::List>& given) {
  checkThreads(threads);
  quorin::ModelSettings settings;
  settings.threads = threads;
  if (given.isNull()) return settings;
  const Rcpp::List tuning(given.get());
  auto size = [&](const char* name, std::size_t& into) {
    if (!tuning.containsElementNamed(name)) return;
    const double value = Rcpp::as<double>(tuning[name]);
    if (!(value >= 1.0)) Rcpp::stop("tuning %s must be at least 1", name);
    into = static_cast<std::size_t>(value);
  };
  size("rows", settings.rowBlock);
  size("terms", settings.termBlock);
  size("chunk", settings.chunkBlocks);
  size("positives", settings.positiveBlock);
  size("negatives", settings.negativeTile);
  size("wave", settings.waveDoubles);
  size("gibbs_nodes", settings.gibbsNodes);
  if (tuning.containsElementNamed("pair_budget")) {
    settings.pairBudget = Rcpp::as<double>(tuning["pair_budget"]);
  }
  return settings;
}

// The design's columns (1-based in R) of a matrix of `available` columns,
// with a centre and a scale for each or neither (or a scale alone).
quorin::Design designOf(const Rcpp::IntegerVector& columns, bool intercept,
                        const Rcpp::Nullable<Rcpp::NumericVector>& center,
                        const Rcpp::Nullable<Rcpp::NumericVector>& scale,
                        std::size_t available) {
  quorin::Design design;
  design.intercept = intercept;
  for (int j : columns) {
    if (j == NA_INTEGER || j < 1 || static_cast<std::size_t>(j) > available) {
      Rcpp::stop("columns must be columns of x");
    }
    design.columns.push_back(static_cast<std::size_t>(j - 1));
  }
  const std::size_t q = design.columns.size();
  if (center.isNotNull()) {
    design.center = Rcpp::as<std::vector<double> >(center.get());
    if (design.center.size() != q || scale.isNull()) {
      Rcpp::stop("center needs a scale, and one value per column fitted");
    }
  }
  if (scale.isNotNull()) {
    design.scale = Rcpp::as<std::vector<double> >(scale.get());
    if (design.scale.size() != q) {
      Rcpp::stop("scale needs one value per column fitted");
    }
  }
  if (design.params() == 0) Rcpp::stop("the model has no parameters");
  return design;
}

// f(), with R's generator state loaded and saved around it where it draws
// terms, so that its seeds come from R's stream and move it on.
template <class F>
auto drawingFrom(bool draws, F f) -> decltype(f()) {
  if (!draws) return f();
  Rcpp::RNGScope rngScope;
  return f();
}

// The model behind `model`, which must have labels.
quorin::FitModel& labelledAt(SEXP model) {
  quorin::FitModel& held = modelAt(model);
  if (!held.labelled()) Rcpp::stop("the model has no labels");
  return held;
}

arma::mat meanOf(const Rcpp::NumericVector& m, const quorin::FitModel& model) {
  if (static_cast<std::size_t>(m.size()) != model.nParams()) {
    Rcpp::stop("m must have one value per parameter of the model");
  }
  return arma::mat(m.begin(), m.size(), 1);
}

// The sums of a pass as R lists them: "count", "value", "gradient",
// "scale".
Rcpp::List sumsList(const quorin::PassResult& r) {
  return Rcpp::List::create(
      Rcpp::Named("count") = r.count, Rcpp::Named("value") = r.valueSum,
      Rcpp::Named("gradient") =
          Rcpp::NumericVector(r.meanSum.begin(), r.meanSum.end()),
      Rcpp::Named("scale") = r.scaleSum);
}

// Column statistics as R lists them: "rows", "columns" (the listed ones,
// 1-based, or NULL for every column), "mean", "m2", "maxabs".
Rcpp::List statsList(double rows, SEXP columns,
                     const std::vector<quorin::ColumnStats>& stats) {
  const std::size_t p = stats.size();
  Rcpp::NumericVector mean(p), m2(p), maxabs(p);
  for (std::size_t j = 0; j < p; ++j) {
    mean[j] = stats[j].mean;
    m2[j] = stats[j].m2;
    maxabs[j] = stats[j].maxabs;
  }
  return Rcpp::List::create(Rcpp::Named("rows") = rows,
                            Rcpp::Named("columns") = columns,
                            Rcpp::Named("mean") = mean,
                            Rcpp::Named("m2") = m2,
                            Rcpp::Named("maxabs") = maxabs);
}

}  // namespace

// Per column of x (a numeric matrix or a dgCMatrix), over its rows: the
// mean, the centred sum of squares divided by the square of the largest
// magnitude, and the largest magnitude (NaN for a column with a missing
// value, Inf for one with an infinite value), in one pass on `threads`
// threads; "rows" is the number of rows. For a dgCMatrix only the columns
// with a stored entry are listed ("columns", 1-based): the others are all
// zero, and a design of millions of them costs nothing per column.
// With `weights` (one per row, finite and non-negative) the statistics are
// those of the rows repeated as the weights say (a weight 0 leaves its row
// out) and "rows" is the sum of the weights.
// [[Rcpp::export(rng = false)]]
Rcpp::List column_stats(SEXP x, int threads,
                        Rcpp::Nullable<Rcpp::NumericVector> weights = R_NilValue) {
  checkThreads(threads);
  std::vector<quorin::ColumnStats> stats;
  double rows = 0.0;
  SEXP listed = R_NilValue;
  Rcpp::IntegerVector columns;
  std::vector<double> w;
  const bool weighted = weights.isNotNull();
  if (weighted) {
    w = Rcpp::as<std::vector<double> >(weights.get());
    for (double v : w) {
      if (!(v >= 0.0) || !std::isfinite(v)) {
        Rcpp::stop("weights must be finite and non-negative");
      }
      rows += v;
    }
  }
  if (isDense(x)) {
    const Rcpp::NumericMatrix dense(x);
    if (weighted && w.size() != static_cast<std::size_t>(dense.nrow())) {
      Rcpp::stop("weights must have one value per row of x");
    }
    if (!weighted) rows = dense.nrow();
    stats = weighted ? quorin::weightedDenseColumnStats(
                           dense.begin(), w.data(), dense.nrow(), dense.ncol(),
                           threads)
                     : quorin::denseColumnStats(dense.begin(), dense.nrow(),
                                                dense.ncol(), threads);
  } else {
    const quorin::CscView view = quorin::cscOf(Rcpp::S4(x));
    if (weighted && w.size() != view.n) {
      Rcpp::stop("weights must have one value per row of x");
    }
    if (!weighted) rows = static_cast<double>(view.n);
    std::vector<std::size_t> which;
    stats = weighted ? quorin::weightedSparseColumnStats(view, w.data(),
                                                         threads, which)
                     : quorin::sparseColumnStats(view, threads, which);
    columns = Rcpp::IntegerVector(which.size());
    for (std::size_t k = 0; k < which.size(); ++k) {
      columns[k] = static_cast<int>(which[k] + 1);
    }
    listed = columns;
  }
  return statsList(rows, listed, stats);
}

// The model of `task` over the design's columns of x (a numeric matrix,
// copied once into its standardised layout, or a dgCMatrix, read in place
// and kept alive by the model), with a leading intercept when asked for;
// `center` and `scale` (one per column fitted) standardise it. Labels come
// with model_labels(). The "joint" task fits `classes` weight
// vectors jointly, its parameters the K blocks of the design's one after
// the other.
// [[Rcpp::export(rng = false)]]
SEXP model_build(SEXP x, std::string task, Rcpp::IntegerVector columns,
                 bool intercept, Rcpp::Nullable<Rcpp::NumericVector> center,
                 Rcpp::Nullable<Rcpp::NumericVector> scale, int threads,
                 Rcpp::Nullable<Rcpp::List> tuning = R_NilValue,
                 int classes = 0) {
  const quorin::Task kind = quorin::taskOf(task);
  if (kind == quorin::Task::joint && classes < 2) {
    Rcpp::stop("classes must be at least 2 for a joint model");
  }
  const std::size_t K = kind == quorin::Task::joint
                            ? static_cast<std::size_t>(classes) : 0;
  const quorin::ModelSettings settings = modelSettings(threads, tuning);
  std::unique_ptr<quorin::FitModel> model;
  SEXP keep = R_NilValue;
  if (isDense(x)) {
    const Rcpp::NumericMatrix dense(x);
    const quorin::Design design =
        designOf(columns, intercept, center, scale, dense.ncol());
    model = quorin::denseModel(dense.begin(), dense.nrow(), design, kind,
                               settings, K);
  } else {
    const Rcpp::S4 sparse(x);
    const quorin::CscView view = quorin::cscOf(sparse);
    const quorin::Design design =
        designOf(columns, intercept, center, scale, view.p);
    model = quorin::sparseModel(view, design, kind, settings, K);
    keep = x;
  }
  ModelPtr held(model.release(), true, R_NilValue, keep);
  held.attr("class") = "quorin_model";
  return held;
}

// The labels of the next fits: one per row, positive above 0, negative
// below; for a joint model the class numbers 1 to K.
// [[Rcpp::export(rng = false)]]
void model_labels(SEXP model, Rcpp::NumericVector y) {
  quorin::FitModel& held = modelAt(model);
  if (static_cast<std::size_t>(y.size()) != held.nObs()) {
    Rcpp::stop("y must have one label per row of the model");
  }
  held.setLabels(y.begin());
}

// The weights of the next fits' terms, one per row, finite and
// non-negative (a pair weighs the product of its rows' weights): the risk
// is their weighted mean, and sampled evaluations draw terms in proportion
// to their weights (model/row_weights.h). NULL: every term once.
// [[Rcpp::export(rng = false)]]
void model_weights(SEXP model,
                   Rcpp::Nullable<Rcpp::NumericVector> w = R_NilValue) {
  quorin::FitModel& held = modelAt(model);
  if (w.isNull()) {
    held.setWeights(nullptr);
    return;
  }
  const Rcpp::NumericVector given(w.get());
  if (static_cast<std::size_t>(given.size()) != held.nObs()) {
    Rcpp::stop("w must have one weight per row of the model");
  }
  held.setWeights(given.begin());
}

// The loss whose terms the next sums and descents of the model add up:
// "hinge" (every model's, and the one a model is built with) or, for a
// joint model, "gibbs", the drawn classifier's error on each row.
// [[Rcpp::export(rng = false)]]
void model_risk(SEXP model, std::string risk) {
  modelAt(model).setRisk(quorin::riskOf(risk));
}

// The sums of the terms at (m, s), which add over disjoint sets of terms:
// "count" (of terms), "value" (of their losses: smoothed hinges, or drawn
// errors with the Gibbs risk), "gradient" (of the losses' derivatives in
// the parameters: -Phi a over the hinges' vectors a) and "scale" (of their
// derivatives in s: phi |a| for hinges); every term, or `batch_size` drawn
// ones.
// [[Rcpp::export(rng = false)]]
Rcpp::List model_sums(SEXP model, Rcpp::NumericVector m, double s,
                      int batch_size = 0) {
  quorin::FitModel& held = labelledAt(model);
  if (batch_size < 0) Rcpp::stop("batch_size must be at least 0");
  const arma::mat mean = meanOf(m, held);
  const quorin::PassResult r = drawingFrom(
      batch_size > 0, [&]() { return held.sums(mean, s, batch_size); });
  return sumsList(r);
}

// The sums of given terms at (m, s), listed as model_sums() lists them:
// the rows `first` (classification), or the pairs of the first[t]-th
// positive and the second[t]-th negative (ranking), 1-based, repeats
// allowed, summed as a sampled evaluation sums the terms it draws.
// [[Rcpp::export(rng = false)]]
Rcpp::List model_sums_at(SEXP model, Rcpp::NumericVector m, double s,
                         Rcpp::IntegerVector first,
                         Rcpp::IntegerVector second) {
  quorin::FitModel& held = labelledAt(model);
  const arma::mat mean = meanOf(m, held);
  auto positions = [](const Rcpp::IntegerVector& given) {
    std::vector<std::size_t> out(given.size());
    for (R_xlen_t t = 0; t < given.size(); ++t) {
      if (given[t] == NA_INTEGER || given[t] < 1) {
        Rcpp::stop("the terms must be given by positions from 1");
      }
      out[t] = static_cast<std::size_t>(given[t] - 1);
    }
    return out;
  };
  const quorin::PassResult r =
      held.sumsAt(mean, s, positions(first), positions(second));
  return sumsList(r);
}

// The sums of the terms at given points of the weights' range [0, total)
// (0-based; of the positives' and the negatives' weights for ranking), as a
// sampled evaluation that drew those points sums them: each point's row (or
// pair) is the one whose share of the weights holds it.
// [[Rcpp::export(rng = false)]]
Rcpp::List model_sums_at_points(SEXP model, Rcpp::NumericVector m, double s,
                                Rcpp::NumericVector first,
                                Rcpp::NumericVector second) {
  quorin::FitModel& held = labelledAt(model);
  const arma::mat mean = meanOf(m, held);
  const quorin::PassResult r = held.sumsAtPoints(
      mean, s, std::vector<double>(first.begin(), first.end()),
      std::vector<double>(second.begin(), second.end()));
  return sumsList(r);
}

// The column statistics of the union of the rows of two sets, each as
// column_stats() gives them (for the same columns of the same design), in
// the form of `a` and `b`: every column, or the listed ones of sparse rows
// (the union of both lists).
// [[Rcpp::export(rng = false)]]
Rcpp::List column_stats_merged(Rcpp::List a, Rcpp::List b) {
  const bool listed = !Rf_isNull(a["columns"]);
  if (listed != !Rf_isNull(b["columns"])) {
    Rcpp::stop("the statistics must both list their columns, or neither");
  }
  auto statsOf = [](const Rcpp::List& from, std::size_t k) {
    const Rcpp::NumericVector mean = from["mean"], m2 = from["m2"],
                              maxabs = from["maxabs"];
    return quorin::ColumnStats{Rcpp::as<double>(from["rows"]), mean[k], m2[k],
                               maxabs[k]};
  };
  const double rowsA = Rcpp::as<double>(a["rows"]);
  const double rowsB = Rcpp::as<double>(b["rows"]);
  std::vector<int> columns;
  std::vector<quorin::ColumnStats> stats;
  if (!listed) {
    const Rcpp::NumericVector meanA = a["mean"], meanB = b["mean"];
    const std::size_t p = meanA.size();
    if (static_cast<std::size_t>(meanB.size()) != p) {
      Rcpp::stop("the statistics must be of the same columns");
    }
    for (std::size_t k = 0; k < p; ++k) {
      stats.push_back(quorin::merged(statsOf(a, k), statsOf(b, k)));
    }
  } else {
    // Both lists are increasing: a column that one set does not list is
    // all zero in its rows.
    const Rcpp::IntegerVector ca = a["columns"], cb = b["columns"];
    R_xlen_t i = 0, j = 0;
    while (i < ca.size() || j < cb.size()) {
      if (j == cb.size() || (i < ca.size() && ca[i] < cb[j])) {
        columns.push_back(ca[i]);
        stats.push_back(quorin::merged(statsOf(a, i++), quorin::zeros(rowsB)));
      } else if (i == ca.size() || cb[j] < ca[i]) {
        columns.push_back(cb[j]);
        stats.push_back(quorin::merged(quorin::zeros(rowsA), statsOf(b, j++)));
      } else {
        columns.push_back(ca[i]);
        stats.push_back(quorin::merged(statsOf(a, i++), statsOf(b, j++)));
      }
    }
  }
  SEXP listedColumns = R_NilValue;
  if (listed) listedColumns = Rcpp::IntegerVector(columns.begin(), columns.end());
  return statsList(rowsA + rowsB, listedColumns, stats);
}

// The objective at (m, s) from the sums of its terms (model_sums(), or
// those of disjoint sets of terms added up), its gradient (one value per
// parameter, then the derivative in s itself) and the mean smoothed hinge
// risk.
// [[Rcpp::export(rng = false)]]
Rcpp::List evaluation_of(Rcpp::List sums, Rcpp::NumericVector m, double s,
                         double prior_var, double lambda) {
  const double count = Rcpp::as<double>(sums["count"]);
  const double value = Rcpp::as<double>(sums["value"]);
  const double scale = Rcpp::as<double>(sums["scale"]);
  const Rcpp::NumericVector g = sums["gradient"];
  if (g.size() != m.size()) {
    Rcpp::stop("the sums need one gradient value per parameter");
  }
  const arma::mat mean(m.begin(), m.size(), 1);
  const arma::mat meanSum(g.begin(), 1, g.size());
  const double weight = lambda / count;
  const double objective = quorin::objective(
      mean, s, static_cast<double>(m.size()), prior_var, weight, value);
  const arma::mat gradient =
      quorin::gradientRow(meanSum, scale, weight, mean, s, prior_var);
  return Rcpp::List::create(
      Rcpp::Named("objective") = objective,
      Rcpp::Named("gradient") =
          Rcpp::NumericVector(gradient.begin(), gradient.end()),
      Rcpp::Named("risk") = value / count);
}

namespace {

// The objective of the L-BFGS fit in theta = (m, log s), or in m alone with
// the scale fixed, computed as lbfgs_optimum()'s R code computes it from
// model_sums() and evaluation_of(), without an R call per evaluation. The
// last point is kept: L-BFGS-B asks for the value and then the gradient at
// the same point, and the R side may know the point it starts from.
class ModelObjective {
public:
  ModelObjective(quorin::FitModel& model, bool fitScale, double fixedScale,
                 const Rcpp::NumericVector& priorMean, double priorVar,
                 double lambda, SEXP progress)
      : model(model), p(model.nParams()), fitScale(fitScale),
        fixedScale(fixedScale), priorMean(priorMean.begin(), priorMean.end()),
        priorVar(priorVar), lambda(lambda), progress(progress), count(0),
        known(false), objective(0.0), risk(0.0) {
    if (this->priorMean.empty()) Rcpp::stop("prior_mean must hold a value");
    zeroMean = std::all_of(this->priorMean.begin(), this->priorMean.end(),
                           [](double v) { return v == 0.0 && !std::signbit(v); });
  }

  bool value(const double* x, double& f) {
    if (!at(x)) evaluate(x);
    f = objective;
    return std::isfinite(f);
  }

  bool gradient(const double* x, double* g) {
    if (!at(x)) evaluate(x);
    bool finite = true;
    for (std::size_t i = 0; i < gradientAt.size(); ++i) {
      g[i] = gradientAt[i];
      finite = finite && std::isfinite(g[i]);
    }
    return finite;
  }

  // The point last evaluated, as lbfgs_optimum() keeps it.
  void knowing(const Rcpp::List& last) {
    theta = Rcpp::as<std::vector<double> >(last["theta"]);
    gradientAt = Rcpp::as<std::vector<double> >(last["gradient"]);
    objective = Rcpp::as<double>(last["value"]);
    risk = Rcpp::as<double>(last["risk"]);
    known = theta.size() == size() && gradientAt.size() == size();
  }

  SEXP last() const {
    if (!known) return R_NilValue;
    return Rcpp::List::create(
        Rcpp::Named("theta") = Rcpp::NumericVector(theta.begin(), theta.end()),
        Rcpp::Named("value") = objective,
        Rcpp::Named("gradient") =
            Rcpp::NumericVector(gradientAt.begin(), gradientAt.end()),
        Rcpp::Named("risk") = risk);
  }

  std::size_t size() const { return fitScale ? p + 1 : p; }
  int evaluations() const { return count; }

private:
  bool at(const double* x) const {
    return known && std::equal(theta.begin(), theta.end(), x);
  }

  void evaluate(const double* x) {
    poll();
    const double s = fitScale ? std::exp(x[p]) : fixedScale;
    // The model reads the point where L-BFGS-B holds it.
    const arma::mat mean(const_cast<double*>(x), p, 1, false, true);
    const quorin::PassResult r = model.sums(mean, s, 0);
    // The KL and its gradient are those of m - the prior's mean; m - (+0)
    // is m itself, to the bit.
    if (!zeroMean) {
      shifted.set_size(p, 1);
      for (std::size_t i = 0; i < p; ++i) {
        shifted[i] = x[i] - priorMean[i % priorMean.size()];
      }
    }
    const arma::mat centred(zeroMean ? const_cast<double*>(x) : shifted.memptr(),
                            p, 1, false, true);
    const double weight = lambda / r.count;
    objective = quorin::objective(centred, s, static_cast<double>(p), priorVar,
                                  weight, r.valueSum);
    const arma::mat row =
        quorin::gradientRow(r.meanSum, r.scaleSum, weight, centred, s, priorVar);
    gradientAt.assign(row.begin(), row.begin() + p);
    if (fitScale) gradientAt.push_back(s * row[p]);
    risk = r.valueSum / r.count;
    theta.assign(x, x + size());
    known = true;
    ++count;
    if (progress != R_NilValue) {
      const Rcpp::Function tell(progress);
      tell(count, objective);
    }
  }

  quorin::FitModel& model;
  const std::size_t p;
  const bool fitScale;
  const double fixedScale;
  const std::vector<double> priorMean;
  bool zeroMean;
  const double priorVar, lambda;
  SEXP progress;
  int count;
  quorin::InterruptPoll poll;
  bool known;
  std::vector<double> theta, gradientAt;
  arma::mat shifted;
  double objective, risk;
};

}  // namespace

// R's L-BFGS-B over the model's objective, as stats::optim(start, fn, gr,
// method = "L-BFGS-B", lower, upper, control) runs it on lbfgs_optimum()'s
// closures (control: maxit, factr, pgtol, lmm, trace, REPORT, fnscale):
// the same iterates, without an R call per evaluation. The scale is
// exp(theta[p + 1]) with `fit_scale`, else `fixed_scale`; the KL is that of
// m - prior_mean (recycled). `last` is the point last evaluated (theta,
// value, gradient, risk), or NULL; `progress(evaluations, objective)` is
// called after each evaluation. Returns optim's par, value, counts,
// convergence and message, "refused" (a trial point, value or gradient that
// is not finite: optim would have stopped with an error), the number of
// "evaluations" and the "last" point evaluated.
// [[Rcpp::export(rng = false)]]
Rcpp::List model_lbfgs(SEXP model, Rcpp::NumericVector start,
                       Rcpp::NumericVector lower, Rcpp::NumericVector upper,
                       bool fit_scale, double fixed_scale,
                       Rcpp::NumericVector prior_mean, double prior_var,
                       double lambda, Rcpp::List control,
                       Rcpp::Nullable<Rcpp::List> last = R_NilValue,
                       SEXP progress = R_NilValue) {
  quorin::FitModel& held = labelledAt(model);
  ModelObjective problem(held, fit_scale, fixed_scale, prior_mean, prior_var,
                         lambda, progress);
  const std::size_t n = problem.size();
  if (static_cast<std::size_t>(start.size()) != n ||
      static_cast<std::size_t>(lower.size()) != n ||
      static_cast<std::size_t>(upper.size()) != n) {
    Rcpp::stop("start, lower and upper need one value per parameter");
  }
  if (last.isNotNull()) problem.knowing(Rcpp::List(last.get()));
  auto setting = [&](const char* name, double otherwise) {
    return control.containsElementNamed(name)
               ? Rcpp::as<double>(control[name]) : otherwise;
  };
  quorin::LbfgsbControl c;
  c.maxit = static_cast<int>(setting("maxit", 100));
  c.factr = setting("factr", 1e7);
  c.pgtol = setting("pgtol", 0);
  c.lmm = static_cast<int>(setting("lmm", 5));
  c.trace = static_cast<int>(setting("trace", 0));
  c.report = static_cast<int>(setting("REPORT", 10));
  c.fnscale = setting("fnscale", 1);
  if (c.report <= 0) Rcpp::stop("REPORT must be > 0");
  quorin::Lbfgsb<ModelObjective> optimizer(problem);
  const quorin::LbfgsbResult r = optimizer.run(
      Rcpp::as<std::vector<double> >(start), Rcpp::as<std::vector<double> >(lower),
      Rcpp::as<std::vector<double> >(upper), c);
  Rcpp::IntegerVector counts = Rcpp::IntegerVector::create(
      Rcpp::Named("function") = r.fncount, Rcpp::Named("gradient") = r.grcount);
  return Rcpp::List::create(
      Rcpp::Named("par") = Rcpp::NumericVector(r.par.begin(), r.par.end()),
      Rcpp::Named("value") = r.value, Rcpp::Named("counts") = counts,
      Rcpp::Named("convergence") = r.fail,
      Rcpp::Named("message") = r.message,
      Rcpp::Named("refused") = r.refused,
      Rcpp::Named("evaluations") = problem.evaluations(),
      Rcpp::Named("last") = problem.last());
}

// The descent (core/descent.h) over the model: `init` holds the starting
// mean, then the log-scale when `fit_scale`; with fit_scale = FALSE the
// scale stays at 1/n. Returns "m", "s" (the log-scale) when it is fitted,
// "objective" at the returned point and the mean smoothed hinge "risk"
// there (sampled estimates when batch_size > 0). `scale_rows` (0: the rows
// of the model) is the n of the fixed scale: the rows that the weights
// stand for.
// [[Rcpp::export(rng = false)]]
Rcpp::List model_descend(SEXP model, Rcpp::NumericVector init, int iterations,
                         double prior_var, double lambda, bool line_search,
                         int batch_size, bool fit_scale,
                         double scale_rows = 0,
                         Rcpp::Nullable<Rcpp::Function> progress = R_NilValue) {
  quorin::FitModel& held = labelledAt(model);
  if (batch_size < 0) Rcpp::stop("batch_size must be at least 0");
  const arma::uword p = held.nParams();
  const arma::mat start = startOf(init, p, fit_scale);
  quorin::DescentRun run{iterations, prior_var, lambda, line_search,
                         batch_size, fit_scale ? 1 : 0, quorin::ProgressHook()};
  // progress(iteration) at most every 0.2 s: a bar's update costs far more
  // than an iteration of a small fit.
  if (progress.isNotNull()) {
    const Rcpp::Function tell(progress.get());
    typedef std::chrono::steady_clock Clock;
    Clock::time_point next = Clock::now();
    run.progress = [tell, next](int i) mutable {
      const Clock::time_point now = Clock::now();
      if (now < next) return;
      next = now + std::chrono::milliseconds(200);
      tell(i);
    };
  }
  double risk = NA_REAL;
  const quorin::Fitted fitted = drawingFrom(
      batch_size > 0,
      [&]() { return held.descend(start, run, scale_rows, risk); });
  const Rcpp::NumericVector m(fitted.row.begin(), fitted.row.begin() + p);
  if (fit_scale) {
    return Rcpp::List::create(Rcpp::Named("m") = m,
                              Rcpp::Named("s") = fitted.row(0, p),
                              Rcpp::Named("objective") = fitted.objValue,
                              Rcpp::Named("risk") = risk);
  }
  return Rcpp::List::create(Rcpp::Named("m") = m,
                            Rcpp::Named("objective") = fitted.objValue,
                            Rcpp::Named("risk") = risk);
}

// Each row's "score" <x_i, m> and "norm" |x_i| (intercept included), and
// with labels the "error" summed over the "terms" (rows, or pairs) of a
// scorer drawn from N(m, s^2 I); without labels no terms. A joint
// model's scores are the n x K <x_i, m_k>, by column, and its error that
// of the drawn classifier's largest score. With rows = FALSE the scores
// and norms are NULL: the fits of a walk over lambda need only the sums,
// and vectors of length n for each would pile up until R collects them.
// The error is counted with `weights` of its own (one per row; a pair
// weighs the product of its rows'; NULL: every term once, whatever the
// weights of the fit), "terms" being their sum; with `groups` (one per
// row, 1 to G) also by group, as "error_by" and "terms_by". With errors =
// FALSE no error is counted (0 over 0 terms): a fold's fit needs only its
// scores.
// [[Rcpp::export(rng = false)]]
Rcpp::List model_summary(SEXP model, Rcpp::NumericVector m, double s,
                         bool rows = true,
                         Rcpp::Nullable<Rcpp::NumericVector> weights = R_NilValue,
                         Rcpp::Nullable<Rcpp::IntegerVector> groups = R_NilValue,
                         bool errors = true) {
  quorin::FitModel& held = modelAt(model);
  const arma::mat mean = meanOf(m, held);
  quorin::SummaryWeights counted;
  counted.errors = errors;
  std::vector<double> w;
  std::vector<int> g;
  if (weights.isNotNull()) {
    w = Rcpp::as<std::vector<double> >(weights.get());
    if (w.size() != held.nObs()) {
      Rcpp::stop("weights must have one value per row of the model");
    }
    for (double v : w) {
      if (!(v >= 0.0) || !std::isfinite(v)) {
        Rcpp::stop("weights must be finite and non-negative");
      }
    }
    counted.weights = w.data();
  }
  if (groups.isNotNull()) {
    g = Rcpp::as<std::vector<int> >(groups.get());
    if (g.size() != held.nObs()) {
      Rcpp::stop("groups must have one value per row of the model");
    }
    int G = 0;
    for (int& v : g) {
      if (v == NA_INTEGER || v < 1) Rcpp::stop("groups must be numbered from 1");
      G = v > G ? v : G;
      --v;
    }
    counted.groups = g.data();
    counted.G = static_cast<std::size_t>(G);
  }
  const quorin::RowSummary r = held.summary(mean.memptr(), s, counted);
  SEXP score = R_NilValue, norm = R_NilValue;
  Rcpp::NumericVector scores, norms;
  if (rows) {
    scores = Rcpp::wrap(r.score);
    norms = Rcpp::wrap(r.norm);
    score = scores;
    norm = norms;
  }
  if (!counted.groups) {
    return Rcpp::List::create(Rcpp::Named("score") = score,
                              Rcpp::Named("norm") = norm,
                              Rcpp::Named("error") = r.errorSum,
                              Rcpp::Named("terms") = r.errorTerms);
  }
  return Rcpp::List::create(Rcpp::Named("score") = score,
                            Rcpp::Named("norm") = norm,
                            Rcpp::Named("error") = r.errorSum,
                            Rcpp::Named("terms") = r.errorTerms,
                            Rcpp::Named("error_by") = r.errorBy,
                            Rcpp::Named("terms_by") = r.termsBy);
}

// The numbers of positive and of negative values of y (both NA where y has
// a missing value), without the logical vectors of sum(y > 0).
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector sign_counts(Rcpp::NumericVector y) {
  // Counted without branches: labels come in no order a predictor learns.
  std::size_t positive = 0, negative = 0, missing = 0;
  for (const double v : y) {
    positive += v > 0.0;
    negative += v < 0.0;
    missing += v != v;
  }
  if (missing > 0) return Rcpp::NumericVector::create(NA_REAL, NA_REAL);
  return Rcpp::NumericVector::create(static_cast<double>(positive),
                                     static_cast<double>(negative));
}

// The probability that a classifier drawn from N(m_k, s^2 I), k = 1..K,
// predicts each class (its largest score) for rows with the n x K scores
// <x_i, m_k> and the norms |x_i|: n x K, each row summing to 1 within the
// quadrature's accuracy (model/gibbs_vote.h). With `classes` (one per row,
// 1 to K) only that class's probability, a vector: the same numbers as
// those columns of the matrix, for a K-th of the work.
// [[Rcpp::export(rng = false)]]
SEXP vote_probabilities(Rcpp::NumericMatrix scores, Rcpp::NumericVector norms,
                        double s, int threads,
                        Rcpp::Nullable<Rcpp::IntegerVector> classes = R_NilValue) {
  checkThreads(threads);
  const std::size_t n = scores.nrow(), K = scores.ncol();
  if (static_cast<std::size_t>(norms.size()) != n) {
    Rcpp::stop("norms must have one value per row of scores");
  }
  if (K < 1) Rcpp::stop("scores must have a column per class");
  std::vector<int> own;
  if (classes.isNotNull()) {
    own = Rcpp::as<std::vector<int> >(classes.get());
    if (own.size() != n) Rcpp::stop("classes must have one value per row of scores");
    for (int& c : own) {
      if (c == NA_INTEGER || c < 1 || static_cast<std::size_t>(c) > K) {
        Rcpp::stop("classes must be numbered from 1 to the columns of scores");
      }
      --c;
    }
  }
  const bool one = classes.isNotNull();
  std::vector<double> out(one ? n : n * K);
  const double* z = scores.begin();
  const double* norm = norms.begin();
  const std::size_t block = 256;
  const quorin::GibbsVote rule(K);  // its nodes found once, copied per block
  quorin::InterruptPoll poll;
  quorin::forBlocks(threads, (n + block - 1) / block, poll, [&](std::size_t b) {
    quorin::GibbsVote vote(rule);
    std::vector<double> row(K), p(K);
    const std::size_t end = (b + 1) * block < n ? (b + 1) * block : n;
    for (std::size_t i = b * block; i < end; ++i) {
      for (std::size_t c = 0; c < K; ++c) row[c] = z[c * n + i];
      if (one) {
        out[i] = vote.probability(row.data(), s * norm[i],
                                  static_cast<std::size_t>(own[i]));
        continue;
      }
      vote.probabilities(row.data(), s * norm[i], p.data());
      for (std::size_t c = 0; c < K; ++c) out[c * n + i] = p[c];
    }
  });
  if (one) return Rcpp::wrap(out);
  Rcpp::NumericMatrix result(n, K);
  std::copy(out.begin(), out.end(), result.begin());
  return result;
}

// The rule that the Gibbs risk of K classes sums over, by default or the
// whole rule of `nodes` points (model/gibbs_risk.h): the size of the rule
// it is cut from, and the nodes and weights it keeps.
// [[Rcpp::export(rng = false)]]
Rcpp::List gibbs_risk_rule(int classes, int nodes = 0) {
  if (classes < 2) Rcpp::stop("classes must be at least 2");
  if (nodes < 0) Rcpp::stop("nodes must be at least 0");
  const std::size_t K = static_cast<std::size_t>(classes);
  const std::size_t given = static_cast<std::size_t>(nodes);
  const quorin::RiskRule size =
      nodes > 0 ? quorin::RiskRule{given, given} : quorin::riskNodes(K);
  const quorin::GibbsTerms terms(K, size);
  const quorin::NormalQuadrature& rule = terms.quadrature();
  return Rcpp::List::create(
      Rcpp::Named("points") = static_cast<int>(size.points),
      Rcpp::Named("nodes") = Rcpp::NumericVector(rule.node.begin(), rule.node.end()),
      Rcpp::Named("weights") =
          Rcpp::NumericVector(rule.weight.begin(), rule.weight.end()));
}

// Frees the model now rather than at the next garbage collection; later
// calls with it are refused.
// [[Rcpp::export(rng = false)]]
void model_free(SEXP model) {
  if (TYPEOF(model) != EXTPTRSXP) return;
  ModelPtr(model).release();
}

// The cores that this process may run on.
// [[Rcpp::export(rng = false)]]
int available_cores() { return quorin::availableCores(); }

// The lanes of the row kernels: the widest this machine runs, and those
// that a model built now takes (fewer where QUORIN_LANES asks for them).
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector row_lanes() {
  return Rcpp::IntegerVector::create(
      Rcpp::Named("machine") = quorin::machineLanes(),
      Rcpp::Named("chosen") = quorin::chosenRowKernels().lanes);
}
