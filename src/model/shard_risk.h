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
#include <cstddef>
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
//   errors(m, s)                "error" and "terms" of a drawn scorer
// with `risk` the name of the loss set (risk_name.h), which the nodes set
// on their models.
class ShardedRisk : public RiskEvaluations<ShardedRisk> {
public:
  // A term is a row (classification, K classes jointly) or a pair of a
  // positive and a negative row (ranking).
  ShardedRisk(Task task, std::size_t n, std::size_t positives,
              std::size_t negatives, std::size_t params, Rcpp::Function every,
              Rcpp::Function given, Rcpp::Function errors)
    : ranking(task == Task::ranking), joint(task == Task::joint), n(n), positives(positives),
      negatives(negatives), p(params), every(std::move(every)),
      given(std::move(given)), errors(std::move(errors)) {}

  std::size_t nObs() const { return n; }
  std::size_t nParams() const { return p; }
  bool labelled() const { return true; }
  void setLabels(const double*) {
    throw std::invalid_argument("the labels of shards are held by their nodes");
  }
  void setRisk(Risk kind) {
    if (kind != Risk::hinge && !joint) {
      throw std::invalid_argument("the Gibbs risk is the joint model's");
    }
    risk = kind;
  }

  RowSummary summary(const double* m, double s) {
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

private:
  friend class RiskEvaluations<ShardedRisk>;

  Seeding seeding() const { return Seeding::drawsOnly; }
  int observations() const { return static_cast<int>(n); }
  double featureCount() const { return static_cast<double>(p); }
  std::vector<int> sourceSizes() const {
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
  Rcpp::Function every, given, errors;
};

}  // namespace quorin

#endif  // QUORIN_SHARD_RISK_H
