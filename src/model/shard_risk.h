// The model whose rows are held by the nodes of a cluster, as the driver
// holds it: no rows, the sizes of the data, and three R functions that ask
// the nodes for the sums of their terms (R/shards.R). It answers what every
// model answers, so the descent and the binding run over it unchanged. A
// sampled evaluation draws its terms here, from R's stream, exactly as the
// model of all the rows (the shards in order) would draw them; the nodes sum
// those that fall on their rows.
#ifndef QUORIN_SHARD_RISK_H
#define QUORIN_SHARD_RISK_H

#include <RcppArmadillo.h>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>
#include "core/risk.h"
#include "core/wanted.h"
#include "model/risk_name.h"
#include "model/row_summary.h"
#include "model/task.h"

namespace quorin {

// The sums of a pass from R's list of them (model_sums()).
inline PassResult passResultOf(const Rcpp::List& sums, std::size_t p) {
  const Rcpp::NumericVector g = sums["gradient"];
  if (static_cast<std::size_t>(g.size()) != p) {
    throw std::invalid_argument("the nodes' sums need one gradient value per parameter");
  }
  PassResult result = noTerms(Rcpp::as<double>(sums["count"]), p);
  result.valueSum = Rcpp::as<double>(sums["value"]);
  result.scaleSum = Rcpp::as<double>(sums["scale"]);
  for (std::size_t k = 0; k < p; ++k) result.meanSum(0, k) = g[k];
  return result;
}

// Asks the nodes, through R:
//   every(m, s, risk)           the sums of all their terms
//   given(m, s, first, second, risk)
//                               the sums of the terms listed as
//                               model_sums_at() lists them, 1-based
//   points(m, s, first, second, risk)
//                               the sums of the terms at points of the
//                               weights' range, as model_sums_at_points()
//                               takes them, for fits with weights
//   errors(m, s)                "error" and "terms" of a drawn scorer
// with `risk` the name of the loss set (risk_name.h), which the nodes set
// on their models. The nodes hold the weights of their rows; the driver
// draws from their totals (setDrawTotals()) as the model of all the rows
// would draw from its weights, and each node finds the rows of the points
// that fall on it.
class ShardedRisk : public RiskEvaluations<ShardedRisk> {
public:
  // A term is a row (classification, K classes jointly) or a pair of a
  // positive and a negative row (ranking).
  ShardedRisk(Task task, std::size_t n, std::size_t positives,
              std::size_t negatives, std::size_t params, Rcpp::Function every,
              Rcpp::Function given, Rcpp::Function points,
              Rcpp::Function errors)
    : ranking(task == Task::ranking), joint(task == Task::joint), n(n),
      positives(positives),
      negatives(negatives), p(params), every(std::move(every)),
      given(std::move(given)), points(std::move(points)),
      errors(std::move(errors)) {}

  std::size_t nObs() const { return n; }
  std::size_t nParams() const { return p; }
  bool labelled() const { return true; }
  void setLabels(const double*) {
    throw std::invalid_argument("the labels of shards are held by their nodes");
  }
  void setWeights(const double*) {
    throw std::invalid_argument("the weights of shards are held by their nodes");
  }
  void setRisk(Risk kind) {
    if (kind != Risk::hinge && !joint) {
      throw std::invalid_argument("the Gibbs risk is the joint model's");
    }
    risk = kind;
  }

  // The totals of the weights of the nodes' rows that draws spread over (of
  // the positives, then the negatives, for ranking), and whether each is of
  // whole weights (draws then whole numbers below it, as row_weights.h
  // draws); none: every term once.
  void setDrawTotals(const std::vector<double>& drawn,
                     const std::vector<int>& whole) {
    if (!drawn.empty() && drawn.size() != (ranking ? 2u : 1u)) {
      throw std::invalid_argument("the draws need a total per class of their terms");
    }
    if (whole.size() != drawn.size()) {
      throw std::invalid_argument("the draws need to know whether each total is whole");
    }
    std::vector<char> wholes;
    for (std::size_t k = 0; k < drawn.size(); ++k) {
      const double total = drawn[k];
      if (!(total > 0.0) || !std::isfinite(total)) {
        throw std::invalid_argument("the totals of the weights must be positive and finite");
      }
      wholes.push_back(whole[k] != 0 && total == std::floor(total) &&
                       total <= static_cast<double>(std::numeric_limits<int>::max()));
    }
    totals = drawn;
    wholeDraws.swap(wholes);
  }

  RowSummary summary(const double* m, double s, const SummaryWeights& asked) {
    if (asked.weights || asked.groups) {
      throw std::invalid_argument("the nodes count the errors of their own rows");
    }
    if (!asked.errors) return RowSummary(0);
    const Rcpp::List counted = errors(meanOf(m), s);
    RowSummary out(0);
    out.errorSum = Rcpp::as<double>(counted["error"]);
    out.errorTerms = Rcpp::as<double>(counted["terms"]);
    return out;
  }

  PassResult termsAt(const arma::mat& mean, double s,
                     const std::vector<std::size_t>& first,
                     const std::vector<std::size_t>& second) {
    return passResultOf(given(meanOf(mean.memptr()), s, positions(first),
                              positions(second), riskName(risk)), p);
  }

  PassResult termsAtPoints(const arma::mat& mean, double s,
                           const std::vector<double>& first,
                           const std::vector<double>& second) {
    return passResultOf(points(meanOf(mean.memptr()), s,
                               Rcpp::NumericVector(first.begin(), first.end()),
                               Rcpp::NumericVector(second.begin(), second.end()),
                               riskName(risk)),
                        p);
  }

private:
  friend class RiskEvaluations<ShardedRisk>;

  Seeding seeding() const { return Seeding::drawsOnly; }
  int observations() const { return static_cast<int>(n); }
  double featureCount() const { return static_cast<double>(p); }
  std::vector<int> sourceSizes() const {
    if (!totals.empty()) {
      std::vector<int> sizes;
      for (std::size_t k = 0; k < totals.size(); ++k) {
        sizes.push_back(wholeDraws[k] ? static_cast<int>(totals[k]) : 1);
      }
      return sizes;
    }
    if (!ranking) return {static_cast<int>(n)};
    return {static_cast<int>(positives), static_cast<int>(negatives)};
  }

  PassResult noTerm(int l) const {
    return noTerms(ranking ? 0.0 : static_cast<double>(l), p);
  }

  PassResult everyTerm(const arma::mat& mean, double s, const Wanted&) {
    return passResultOf(every(meanOf(mean.memptr()), s, riskName(risk)), p);
  }

  // The draws of the model of all the rows: a row each, or a positive and a
  // negative each (their sources are apart, so the order in which the two
  // are drawn does not matter).
  PassResult drawnTerms(const arma::mat& mean, double s, int l,
                        IndexSources& sources, const Wanted&) {
    const std::size_t terms = static_cast<std::size_t>(l);
    if (!totals.empty()) {
      // The points of the model of all the rows (row_weights.h).
      std::vector<double> first(terms), second(ranking ? terms : 0);
      auto point = [&](std::size_t k) {
        return wholeDraws[k]
                   ? static_cast<double>(static_cast<int>(sources[k].Draw()))
                   : sources[k].Unit() * totals[k];
      };
      for (std::size_t t = 0; t < terms; ++t) {
        first[t] = point(0);
        if (ranking) second[t] = point(1);
      }
      return termsAtPoints(mean, s, first, second);
    }
    std::vector<std::size_t> first(terms), second(ranking ? terms : 0);
    for (std::size_t t = 0; t < terms; ++t) {
      first[t] = static_cast<std::size_t>(static_cast<int>(sources[0].Draw()));
      if (ranking) {
        second[t] = static_cast<std::size_t>(static_cast<int>(sources[1].Draw()));
      }
    }
    return termsAt(mean, s, first, second);
  }

  Rcpp::NumericVector meanOf(const double* m) const {
    return Rcpp::NumericVector(m, m + p);
  }

  static Rcpp::IntegerVector positions(const std::vector<std::size_t>& at) {
    Rcpp::IntegerVector out(at.size());
    for (std::size_t t = 0; t < at.size(); ++t) {
      out[t] = static_cast<int>(at[t] + 1);
    }
    return out;
  }

  bool ranking, joint;
  Risk risk = Risk::hinge;
  std::size_t n, positives, negatives, p;
  Rcpp::Function every, given, points, errors;
  std::vector<double> totals;
  std::vector<char> wholeDraws;
};

}  // namespace quorin

#endif  // QUORIN_SHARD_RISK_H
