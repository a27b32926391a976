// Risk models: the variational objective (Obj), its gradient (Deriv) and
// both from one pass over the terms (ObjDeriv), for a Gaussian N(m, s^2 I)
// over the weights of a linear score.
//
// A model holds the data of its fit (layout.h), given once by adopt() (the
// module functions' own copy, rearranged in place) or copy() (R's matrix,
// standardised on the way). Every operation then takes (m, s, priorVar,
// lambda, batchSize); Deriv returns a 1 x (p + 1) row: the derivatives in m,
// then the derivative in s itself. Which evaluations take seeds from R's
// uniform generator is the model's Seeding.
#ifndef QUORIN_RISK_H
#define QUORIN_RISK_H

#include <RcppArmadillo.h>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <vector>
#include "kernels.h"
#include "layout.h"
#include "random_index.h"

namespace quorin {

enum class Seeding {
  // Every Obj and every Deriv seeds its index source(s), also when it draws
  // nothing, and a batch size equal to the number of observations means
  // every term in order: the module functions' published behaviour.
  everyEvaluation,
  // Only evaluations that draw take seeds, and every positive batch size
  // draws that many terms: a full fit leaves R's stream alone.
  drawsOnly
};

struct RiskSettings {
  Seeding seeding;
  PassSettings pass;
  double pairBudget;  // bytes for the cached pair norms of ranking

  RiskSettings()
    : seeding(Seeding::everyEvaluation), pairBudget(128.0 * 1024 * 1024) {}
};

// weight * riskSum plus KL(N(m, s^2 I) || N(0, priorVar I)) without its
// constant part, summed in this order.
inline double objective(const arma::mat& m, double s, double p,
                        double priorVar, double weight, double riskSum) {
  return (arma::dot(m, m) * 0.5) / priorVar + weight * riskSum -
         (p * 0.5) * (std::log(s * s) - (s * s) / priorVar);
}

// Assembles the gradient row from the summed term derivatives.
inline arma::mat gradientRow(const arma::mat& meanSum, double scaleSum,
                             double weight, const arma::mat& m, double s,
                             double priorVar) {
  const arma::uword p = meanSum.n_cols;
  arma::mat meanPart = weight * meanSum + m.t() / priorVar;
  arma::mat result(1, p + 1);
  result(0, arma::span(0, p - 1)) = meanPart;
  result(0, p) = scaleSum * weight - static_cast<double>(p) *
                                         (1.0 / s - s / priorVar);
  return result;
}

// Leading observations whose label Y(i, 0) can be read.
inline arma::uword readableLabels(const arma::mat& Y) {
  return Y.n_cols > 0 ? Y.n_rows : 0;
}

// The sums of one pass and the number of terms that divides them.
struct PassResult {
  double count;
  double valueSum;
  arma::mat meanSum;
  double scaleSum;
};

// Takes the seeds of `evaluations` evaluations that draw nothing, each
// through the `sources` index sources that such an evaluation builds.
inline void takeSeeds(int evaluations, int sources) {
  for (int k = 0; k < evaluations * sources; ++k) {
    RandomG::IndexSource unused(RandomG::indexRange(0));
  }
}

// Which terms an evaluation over `observations` takes, and whether it seeds
// its index source(s), under the seeding policy.
struct TermSelection {
  Seeding seeding;
  int observations;

  int count(int batchSize) const {
    return batchSize != 0 ? batchSize : observations;
  }
  // Every term (every pair, for ranking) in order, drawing nothing. In the
  // modules a batch size equal to the number of observations selects it too.
  bool all(int batchSize) const {
    if (seeding == Seeding::drawsOnly) return batchSize == 0;
    return count(batchSize) == observations;
  }
  bool seeded(int batchSize) const {
    return seeding == Seeding::everyEvaluation ||
           (!all(batchSize) && count(batchSize) >= 1);
  }
};


// Obj, Deriv and ObjDeriv of a risk model from the sums of its passes, the
// same for every model; the model gives evaluate() and has `settings` and
// `rows`.
template <class Model>
class RiskEvaluations {
public:
  double Obj(const arma::mat& m, double s, double priorVar, double lambda,
             int batchSize) {
    const PassResult r = self().evaluate(m, s, batchSize, {true, false}, 0);
    return objective(m, s, self().featureCount(), priorVar, lambda / r.count,
                     r.valueSum);
  }

  arma::mat Deriv(const arma::mat& m, double s, double priorVar,
                  double lambda, int batchSize) {
    const PassResult r = self().evaluate(m, s, batchSize, {false, true}, 0);
    return gradientRow(r.meanSum, r.scaleSum, lambda / r.count, m, s,
                       priorVar);
  }

  // Obj and Deriv at one point from the same terms. Where every evaluation
  // is seeded and Obj and Deriv would draw different terms, it is Obj then
  // Deriv; otherwise one pass, whose results are Obj's and Deriv's.
  double ObjDeriv(const arma::mat& m, double s, double priorVar,
                  double lambda, int batchSize, arma::mat& gradient) {
    const bool everySeeded = self().seeding() == Seeding::everyEvaluation;
    if (everySeeded && !self().terms().all(batchSize)) {
      const double value = Obj(m, s, priorVar, lambda, batchSize);
      gradient = Deriv(m, s, priorVar, lambda, batchSize);
      return value;
    }
    const PassResult r = self().evaluate(m, s, batchSize, {true, true},
                                         everySeeded ? 1 : 0);
    const double value = objective(m, s, self().featureCount(), priorVar,
                                   lambda / r.count, r.valueSum);
    gradient = gradientRow(r.meanSum, r.scaleSum, lambda / r.count, m, s,
                           priorVar);
    return value;
  }

protected:
  // What every model reads of its settings and rows (its own members
  // `settings` and `rows`).
  Seeding seeding() const { return self().settings.seeding; }
  double featureCount() const {
    return static_cast<double>(self().rows.nFeatures());
  }
  int threads() const { return usableThreads(self().settings.pass.threads); }
  TermSelection terms() const {
    return TermSelection{self().settings.seeding,
                         static_cast<int>(self().rows.nObs())};
  }

private:
  Model& self() { return static_cast<Model&>(*this); }
  const Model& self() const { return static_cast<const Model&>(*this); }
};

}  // namespace quorin

// Classification: the mean smoothed hinge loss of y_i <x_i, w>.
class Hinge : public quorin::RiskEvaluations<Hinge> {
public:
  explicit Hinge(const quorin::RiskSettings& settings = quorin::RiskSettings())
    : settings(settings), labelled(0) {}

  // The module functions' X (n x p) and labels Y (column 0 read).
  void adopt(arma::mat& X, const arma::mat& Y) {
    labelled = quorin::readableLabels(Y);
    rows.adopt(X, Y.memptr(), labelled, true, threads());
  }

  // R's n x p matrix with -1/+1 labels y, standardised when center and
  // scale are given.
  void copy(const double* x, arma::uword n, arma::uword p,
            const double* center, const double* scale, const double* y) {
    labelled = n;
    rows.copy(x, n, p, center, scale, y, true, threads());
  }

  arma::uword nObs() const { return rows.nObs(); }

private:
  friend class quorin::RiskEvaluations<Hinge>;

  // One pass over the selected terms. The evaluation's seed is taken first;
  // `seedsAfter` more evaluations' seeds once the terms have passed.
  quorin::PassResult evaluate(const arma::mat& m, double s, int batchSize,
                              const quorin::Wanted& wanted, int seedsAfter) {
    const int n = static_cast<int>(rows.nObs());
    const int l = terms().count(batchSize);
    const bool draws = !terms().all(batchSize);
    quorin::PassResult result;
    if (terms().seeded(batchSize)) {
      RandomG::IndexSource source(RandomG::indexRange(n));
      result = pass(m, s, l, draws ? &source : nullptr, wanted);
    } else {
      result = pass(m, s, l, nullptr, wanted);
    }
    quorin::takeSeeds(seedsAfter, 1);
    return result;
  }

  quorin::PassResult pass(const arma::mat& m, double s, int l,
                          RandomG::IndexSource* source,
                          const quorin::Wanted& wanted) {
    const arma::uword p = rows.nFeatures();
    quorin::PassResult result;
    result.count = static_cast<double>(l);
    result.valueSum = 0.0;
    result.scaleSum = 0.0;
    if (l < 1) {
      result.meanSum.zeros(1, p);
      return result;
    }
    if (source && rows.nObs() == 0) quorin::rowOutOfRange();  // no draws
    const std::size_t terms = static_cast<std::size_t>(l);
    const quorin::PassShape shape = quorin::passShape(settings.pass, terms, p);
    quorin::HingeTerms<quorin::DenseRows> kernel(
        rows, labelled, m, s, source, shape.slice, wanted, shape.threads);
    quorin::runPass(kernel, terms, shape.slice, shape.threads);
    if (kernel.fault().any()) kernel.fault().raise();
    result.valueSum = kernel.result().valueSum;
    result.scaleSum = kernel.result().scaleSum;
    result.meanSum = kernel.result().meanSum();
    return result;
  }

  quorin::RiskSettings settings;
  quorin::DenseRows rows;
  arma::uword labelled;
};

// Ranking: the mean smoothed hinge loss of <d, w> over pairs of a positive
// observation i and a negative one j, with d = (y_i - y_j)(x_i - x_j).
class HingeAUC : public quorin::RiskEvaluations<HingeAUC> {
public:
  int nbObs;
  int nbPos;
  int nbNeg;
  arma::mat negIndex;
  arma::mat posIndex;

  explicit HingeAUC(const arma::mat& Y,
                    const quorin::RiskSettings& settings = quorin::RiskSettings())
    : nbObs(static_cast<int>(Y.n_rows)), nbPos(0), nbNeg(0),
      settings(settings), labels(Y.memptr()),
      labelled(quorin::readableLabels(Y)), shortLabels(false),
      cacheable(false) {
    double positives = 0.0;
    for (arma::uword k = 0; k < Y.n_elem; ++k) positives += (Y[k] + 1.0) * 0.5;
    // The label sum sizes both lists; one that cannot be a count of rows
    // would make a list of negative or impossible length.
    if (!(positives > -1.0 && positives < static_cast<double>(nbObs) + 1.0)) {
      std::ostringstream msg;
      msg << "HingeAUC: labels must be +1 (positive) or -1 (negative); "
          << "their sum implies " << positives << " positives among "
          << nbObs << " observations";
      throw std::invalid_argument(msg.str());
    }
    nbPos = static_cast<int>(positives);
    nbNeg = nbObs - nbPos;
    negIndex.set_size(nbNeg, 1);
    posIndex.set_size(nbPos, 1);
    int nextPos = 0, nextNeg = 0;
    for (int i = 0; i < nbObs; ++i) {
      if (Y(i, 0) == 1.0) {
        posIndex(nextPos++, 0) = i;
      } else {
        negIndex(nextNeg++, 0) = i;
      }
    }
  }

  // The module functions' X (n x p); the labels are those of construction.
  void adopt(arma::mat& X) {
    rows.adopt(X, nullptr, 0, false, threads());
    listPairs();
  }

  // R's n x p matrix, standardised when center and scale are given; the
  // labels are those of construction.
  void copy(const double* x, arma::uword n, arma::uword p,
            const double* center, const double* scale) {
    rows.copy(x, n, p, center, scale, nullptr, false, threads());
    listPairs();
  }

  arma::uword nObs() const { return rows.nObs(); }

private:
  friend class quorin::RiskEvaluations<HingeAUC>;

  // The pairs of the full evaluation: every label +1 with every label -1,
  // positives outer, both in increasing row order. With fewer labels than
  // rows the obvious scan fails at the first label past the end: inside the
  // first positive's scan, or before any pair.
  void listPairs() {
    const arma::uword n = rows.nObs();
    const arma::uword scanned = labelled < n ? labelled : n;
    pos.clear();
    neg.clear();
    for (arma::uword i = 0; i < scanned; ++i) {
      if (labels[i] == 1.0) pos.push_back(i);
      if (labels[i] == -1.0) neg.push_back(i);
    }
    shortLabels = labelled < n;
    // The pair norms are cached by position in the sampling lists, which
    // are these lists when every label is +1 or -1.
    cacheable = !shortLabels && labelled == n &&
                pos.size() + neg.size() == n &&
                pos.size() == posIndex.n_elem && neg.size() == negIndex.n_elem;
  }

  quorin::PassResult evaluate(const arma::mat& m, double s, int batchSize,
                              const quorin::Wanted& wanted, int seedsAfter) {
    const bool all = terms().all(batchSize);
    const int l = terms().count(batchSize);
    quorin::PassResult result;
    if (terms().seeded(batchSize)) {
      RandomG::IndexSource positives(RandomG::indexRange(nbPos));
      RandomG::IndexSource negatives(RandomG::indexRange(nbNeg));
      result = all ? fullPass(m, s, wanted)
                   : sampledPass(m, s, l, positives, negatives, wanted);
    } else {
      result = all ? fullPass(m, s, wanted) : empty(0.0);
    }
    quorin::takeSeeds(seedsAfter, 2);
    return result;
  }

  quorin::PassResult empty(double count) const {
    quorin::PassResult result;
    result.count = count;
    result.valueSum = 0.0;
    result.scaleSum = 0.0;
    result.meanSum.zeros(1, rows.nFeatures());
    return result;
  }

  quorin::PassResult fullPass(const arma::mat& m, double s,
                              const quorin::Wanted& wanted) {
    const std::size_t outer =
        shortLabels && !pos.empty() ? 1 : pos.size();
    const std::size_t terms = outer * neg.size();
    if (cacheable && !cache.reserved()) {
      cache.reserve(pos.size(), neg.size(), settings.pairBudget);
    }
    quorin::PassResult result = run(m, s, terms, nullptr, nullptr,
                                    cache.reserved() ? &cache : nullptr,
                                    wanted);
    if (shortLabels) quorin::indexOutOfRange();
    return result;
  }

  quorin::PassResult sampledPass(const arma::mat& m, double s, int l,
                                 RandomG::IndexSource& positives,
                                 RandomG::IndexSource& negatives,
                                 const quorin::Wanted& wanted) {
    if (l < 1) return empty(0.0);
    if (nbPos == 0 || nbNeg == 0) quorin::indexOutOfRange();  // no pair
    return run(m, s, static_cast<std::size_t>(l), &positives, &negatives,
               cache.ready() ? &cache : nullptr, wanted);
  }

  quorin::PassResult run(const arma::mat& m, double s, std::size_t terms,
                         RandomG::IndexSource* positives,
                         RandomG::IndexSource* negatives,
                         quorin::PairNorms* pairNorms,
                         const quorin::Wanted& wanted) {
    if (terms == 0) return empty(0.0);
    const arma::uword p = rows.nFeatures();
    const quorin::PassShape shape = quorin::passShape(settings.pass, terms, p);
    quorin::PairTerms<quorin::DenseRows> kernel(
        rows, labels, labelled, pos, neg, posIndex, negIndex, positives,
        negatives, pairNorms, m, s, shape.slice, wanted, shape.threads);
    quorin::runPass(kernel, terms, shape.slice, shape.threads);
    if (kernel.fault().any()) kernel.fault().raise();
    if (kernel.filledCache()) cache.markReady();
    quorin::PassResult result;
    result.count = static_cast<double>(terms);
    result.valueSum = kernel.result().valueSum;
    result.scaleSum = kernel.result().scaleSum;
    result.meanSum = kernel.result().meanSum();
    return result;
  }

  quorin::RiskSettings settings;
  const double* labels;
  arma::uword labelled;
  quorin::DenseRows rows;
  std::vector<arma::uword> pos, neg;
  bool shortLabels, cacheable;
  quorin::PairNorms cache;
};

#endif  // QUORIN_RISK_H
