// The risk models' shared base: the variational objective (Obj), its
// gradient (Deriv) and both from one pass (ObjDeriv), for a Gaussian
// N(m, s^2 I) over the weights of a linear score, formed from the sums of a
// pass over the terms; and the one policy of which evaluations take seeds
// from R's uniform generator.
//
// A model derived from RiskEvaluations<Model> gives
//   seeding(), observations(), featureCount(), sourceSizes()
//   everyTerm(m, s, wanted)                  every term in order
//   drawnTerms(m, s, l, sources, wanted)     l terms drawn from `sources`
//   noTerm(l)                                an evaluation of no term
// and every operation takes (m, s, priorVar, lambda, batchSize); Deriv
// returns a 1 x (p + 1) row: the derivatives in m, then the derivative in s
// itself.
#ifndef QUORIN_RISK_H
#define QUORIN_RISK_H

#include <RcppArmadillo.h>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>
#include "core/random_index.h"
#include "core/wanted.h"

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

// The sums of one pass and the number of terms that divides them: the
// smoothed hinge values, the gradient's mean part (the sum of -Phi a over
// the terms' vectors a) and its scale part (the sum of phi |a|). They add
// over disjoint sets of terms.
struct PassResult {
  double count;
  double valueSum;
  arma::mat meanSum;
  double scaleSum;
};

inline PassResult noTerms(double count, std::size_t p) {
  PassResult result;
  result.count = count;
  result.valueSum = 0.0;
  result.scaleSum = 0.0;
  result.meanSum.zeros(1, p);
  return result;
}

// The index sources of one evaluation, made (hence seeded) in the order of
// their sizes.
class IndexSources {
public:
  explicit IndexSources(const std::vector<int>& sizes) {
    for (int size : sizes) {
      sources.push_back(
          std::make_unique<RandomG::IndexSource>(RandomG::indexRange(size)));
    }
  }
  RandomG::IndexSource& operator[](std::size_t k) { return *sources[k]; }

private:
  std::vector<std::unique_ptr<RandomG::IndexSource> > sources;
};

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

template <class Model>
class RiskEvaluations {
public:
  double Obj(const arma::mat& m, double s, double priorVar, double lambda,
             int batchSize) {
    last = evaluate(m, s, batchSize, {true, false}, 0);
    return objective(m, s, self().featureCount(), priorVar,
                     lambda / last.count, last.valueSum);
  }

  arma::mat Deriv(const arma::mat& m, double s, double priorVar,
                  double lambda, int batchSize) {
    const PassResult r = evaluate(m, s, batchSize, {false, true}, 0);
    return gradientRow(r.meanSum, r.scaleSum, lambda / r.count, m, s,
                       priorVar);
  }

  // Obj and Deriv at one point from the same terms. Where every evaluation
  // is seeded and Obj and Deriv would draw different terms, it is Obj then
  // Deriv; otherwise one pass, whose results are Obj's and Deriv's.
  double ObjDeriv(const arma::mat& m, double s, double priorVar,
                  double lambda, int batchSize, arma::mat& gradient) {
    const bool everySeeded = self().seeding() == Seeding::everyEvaluation;
    if (everySeeded && !selection().all(batchSize)) {
      const double value = Obj(m, s, priorVar, lambda, batchSize);
      gradient = Deriv(m, s, priorVar, lambda, batchSize);
      return value;
    }
    last = evaluate(m, s, batchSize, {true, true}, everySeeded ? 1 : 0);
    gradient = gradientRow(last.meanSum, last.scaleSum, lambda / last.count,
                           m, s, priorVar);
    return objective(m, s, self().featureCount(), priorVar,
                     lambda / last.count, last.valueSum);
  }

  // The mean smoothed hinge risk of the last objective evaluated.
  double lastRisk() const { return last.valueSum / last.count; }

  // One pass over the selected terms. The evaluation's seeds are taken
  // first; `seedsAfter` more evaluations' seeds once the terms have passed.
  PassResult evaluate(const arma::mat& m, double s, int batchSize,
                      const Wanted& wanted, int seedsAfter) {
    const TermSelection terms = selection();
    const bool all = terms.all(batchSize);
    const int l = terms.count(batchSize);
    const std::vector<int> sizes = self().sourceSizes();
    PassResult result;
    if (terms.seeded(batchSize)) {
      IndexSources sources(sizes);
      result = all ? self().everyTerm(m, s, wanted)
               : l < 1 ? self().noTerm(l)
                       : self().drawnTerms(m, s, l, sources, wanted);
    } else {
      result = all ? self().everyTerm(m, s, wanted) : self().noTerm(l);
    }
    for (int k = 0; k < seedsAfter; ++k) IndexSources unused(sizes);
    return result;
  }

private:
  TermSelection selection() const {
    return TermSelection{self().seeding(), self().observations()};
  }
  Model& self() { return static_cast<Model&>(*this); }
  const Model& self() const { return static_cast<const Model&>(*this); }

  PassResult last;
};

}  // namespace quorin

#endif  // QUORIN_RISK_H
