// The binding of the model of a fit whose rows are held by the nodes of a
// cluster (model/shard_risk.h): built here, then used through the entries of
// every model (model.cpp).
#include <RcppArmadillo.h>
#include <csignal>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include "model/fit_model.h"
#include "model/shard_risk.h"
#include "model/task.h"

// The model of `task` over n rows (positives and negatives of them, for
// ranking) and `params` parameters (K blocks of them for "joint"), whose
// sums come from the R functions every(m, s), given(m, s, first, second),
// points(m, s, first, second) and errors(m, s) (see model/shard_risk.h).
// [[Rcpp::export(rng = false)]]
SEXP shards_model_build(std::string task, double n, double positives,
                        double negatives, int params, Rcpp::Function every,
                        Rcpp::Function given, Rcpp::Function points,
                        Rcpp::Function errors) {
  const quorin::Task kind = quorin::taskOf(task);
  if (params < 1) Rcpp::stop("the model has no parameters");
  std::unique_ptr<quorin::FitModel> model =
      std::make_unique<quorin::ModelOf<quorin::ShardedRisk> >(
          quorin::ShardedRisk(kind, static_cast<std::size_t>(n),
                              static_cast<std::size_t>(positives),
                              static_cast<std::size_t>(negatives),
                              static_cast<std::size_t>(params), every, given,
                              points, errors));
  Rcpp::XPtr<quorin::FitModel> held(model.release(), true);
  held.attr("class") = "quorin_model";
  return held;
}

// The totals of the weights that the nodes hold (of the positives, then
// the negatives, for ranking), which the next sampled evaluations draw
// from as the model of all the rows draws from its weights; `whole`, one
// per total: whether its weights are all whole numbers. Empty: every term
// once.
// [[Rcpp::export(rng = false)]]
void shards_model_totals(SEXP model, Rcpp::NumericVector totals,
                         Rcpp::LogicalVector whole) {
  if (TYPEOF(model) != EXTPTRSXP || R_ExternalPtrAddr(model) == nullptr) {
    Rcpp::stop("the model is no longer valid");
  }
  static_cast<quorin::FitModel*>(R_ExternalPtrAddr(model))
      ->setDrawTotals(std::vector<double>(totals.begin(), totals.end()),
                      std::vector<int>(whole.begin(), whole.end()));
}

// A node of shards takes no Ctrl-C: the nodes of a local cluster share the
// terminal's process group with the driver, and a node that took it would
// drop the call in hand (a socket node) or end (a mirai daemon, when it
// came between two calls). The driver, which takes it, stops the fit; the
// node finishes the pass in hand, whose answer is discarded.
// [[Rcpp::export(rng = false)]]
void node_ignore_interrupts() {
  std::signal(SIGINT, SIG_IGN);
}
