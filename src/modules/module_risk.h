// The risk models Hinge (classification) and HingeAUC (ranking), over the
// dense layout (layout.h) and the terms of terms.h. A model holds the data of
// its fit, given once by adopt() (the module functions' own copy, rearranged
// in place).
//
// What keeps the bits. Every evaluation gives exactly what the
// straightforward evaluation (tests/testthat/straightforward.cpp) gives:
//
//  Must not change
//  - Each term: the same operations on the same numbers. Classification:
//    x = x_i * y_i entry by entry; r = Armadillo's norm(x, 2); g = 1 -
//    Armadillo's dot(x, m); sigma = r * s; z = g / sigma; Phi, phi =
//    Boost's cdf and pdf of the standard normal at z; the term g Phi +
//    sigma phi. Ranking: d = (x_i - x_j) * (y_i - y_j) entry by entry; r =
//    sqrt(dot(d, d)); g = 1 - dot(d, m); sigma = r * s; the rest as above.
//    dot and norm are Armadillo's (its own loops up to 32 and below 32
//    entries, BLAS ddot and dnrm2 beyond): the same calls, never a loop of
//    our own in their place.
//  - Every sum in term order, one rounding per step:
//    S = S + (g Phi + sigma phi); D = phi r + D; G_j = G_j - d_j Phi for
//    each entry j. No partial sums, no reordering, no fused multiply-add
//    (element-wise loops use explicit SSE2 multiplies and subtractions).
//  - The first failing term in term order raises the error, with the checks
//    of one term in the order row, label, length of m, NaN z, by the same
//    Armadillo or Boost call.
//  - R's stream: seeds are taken before the terms, in the same order; draws
//    are made in term order.
//
//  May change
//  - Where a value is stored or read from (layout, caches, buffers), and
//    how often it is computed: a cached norm is the value that the same call
//    on the same numbers gave once.
//  - In which order independent terms are computed.
#ifndef QUORIN_MODULE_RISK_H
#define QUORIN_MODULE_RISK_H

#include <RcppArmadillo.h>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <vector>
#include "core/risk.h"
#include "modules/faults.h"
#include "modules/layout.h"
#include "modules/pass.h"
#include "modules/scheduler.h"
#include "modules/terms.h"

namespace quorin {

// Bytes for the cached pair norms of a ranking model.
constexpr double pairNormBudget = 128.0 * 1024 * 1024;

// Leading observations whose label Y(i, 0) can be read.
inline arma::uword readableLabels(const arma::mat& Y) {
  return Y.n_cols > 0 ? Y.n_rows : 0;
}

// Classification: the mean smoothed hinge loss of y_i <x_i, w>.
class Hinge : public RiskEvaluations<Hinge> {
public:
  Hinge() : labelled(0) {}

  // The module functions' X (n x p) and labels Y (column 0 read).
  void adopt(arma::mat& X, const arma::mat& Y) {
    labelled = readableLabels(Y);
    rows.adopt(X, Y.memptr(), labelled, true);
  }

  arma::uword nObs() const { return rows.nObs(); }

private:
  friend class RiskEvaluations<Hinge>;

  Seeding seeding() const { return Seeding::everyEvaluation; }
  int observations() const { return static_cast<int>(rows.nObs()); }
  double featureCount() const { return static_cast<double>(rows.nFeatures()); }
  std::vector<int> sourceSizes() const { return {observations()}; }

  PassResult everyTerm(const arma::mat& m, double s, const Wanted& wanted) {
    return pass(m, s, observations(), nullptr, wanted);
  }

  // The modules divide by the batch size even when it selects no term.
  PassResult noTerm(int l) const {
    return noTerms(static_cast<double>(l), rows.nFeatures());
  }

  PassResult drawnTerms(const arma::mat& m, double s, int l,
                        IndexSources& sources, const Wanted& wanted) {
    if (rows.nObs() == 0) rowOutOfRange();  // nothing to draw from
    return pass(m, s, l, &sources[0], wanted);
  }

  PassResult pass(const arma::mat& m, double s, int l,
                  RandomG::IndexSource* source, const Wanted& wanted) {
    if (l < 1) return noTerm(l);
    const std::size_t terms = static_cast<std::size_t>(l);
    const std::size_t chunk = chunkTerms(terms, rows.nFeatures());
    HingeTerms<DenseRows> kernel(rows, labelled, m, s, source, chunk, wanted);
    runPass(kernel, terms, chunk);
    if (kernel.fault().any()) kernel.fault().raise();
    PassResult result;
    result.count = static_cast<double>(l);
    result.valueSum = kernel.result().valueSum;
    result.scaleSum = kernel.result().scaleSum;
    result.meanSum = kernel.result().meanSum();
    return result;
  }

  DenseRows rows;
  arma::uword labelled;
};

// Ranking: the mean smoothed hinge loss of <d, w> over pairs of a positive
// observation i and a negative one j, with d = (y_i - y_j)(x_i - x_j).
class HingeAUC : public RiskEvaluations<HingeAUC> {
public:
  int nbObs;
  int nbPos;
  int nbNeg;
  arma::mat negIndex;
  arma::mat posIndex;

  explicit HingeAUC(const arma::mat& Y)
    : nbObs(static_cast<int>(Y.n_rows)), nbPos(0), nbNeg(0), labels(Y.memptr()),
      labelled(readableLabels(Y)), shortLabels(false), cacheable(false) {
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
    rows.adopt(X, nullptr, 0, false);
    listPairs();
  }

  arma::uword nObs() const { return rows.nObs(); }

private:
  friend class RiskEvaluations<HingeAUC>;

  Seeding seeding() const { return Seeding::everyEvaluation; }
  int observations() const { return static_cast<int>(rows.nObs()); }
  double featureCount() const { return static_cast<double>(rows.nFeatures()); }
  std::vector<int> sourceSizes() const { return {nbPos, nbNeg}; }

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

  PassResult noTerm(int) const { return noTerms(0.0, rows.nFeatures()); }

  PassResult everyTerm(const arma::mat& m, double s, const Wanted& wanted) {
    const std::size_t outer =
        shortLabels && !pos.empty() ? 1 : pos.size();
    const std::size_t terms = outer * neg.size();
    if (cacheable && !cache.reserved()) {
      cache.reserve(pos.size(), neg.size(), pairNormBudget);
    }
    PassResult result = run(m, s, terms, nullptr, nullptr,
                            cache.reserved() ? &cache : nullptr, wanted);
    if (shortLabels) indexOutOfRange();
    return result;
  }

  PassResult drawnTerms(const arma::mat& m, double s, int l,
                        IndexSources& sources, const Wanted& wanted) {
    if (nbPos == 0 || nbNeg == 0) indexOutOfRange();  // no pair
    return run(m, s, static_cast<std::size_t>(l), &sources[0], &sources[1],
               cache.ready() ? &cache : nullptr, wanted);
  }

  PassResult run(const arma::mat& m, double s, std::size_t terms,
                 RandomG::IndexSource* positives,
                 RandomG::IndexSource* negatives, PairNorms* pairNorms,
                 const Wanted& wanted) {
    if (terms == 0) return noTerm(0);
    const arma::uword p = rows.nFeatures();
    const std::size_t chunk = chunkTerms(terms, p);
    PairTerms<DenseRows> kernel(rows, labels, labelled, pos, neg, posIndex,
                                negIndex, positives, negatives, pairNorms, m,
                                s, chunk, wanted);
    runPass(kernel, terms, chunk);
    if (kernel.fault().any()) kernel.fault().raise();
    if (kernel.filledCache()) cache.markReady();
    PassResult result;
    result.count = static_cast<double>(terms);
    result.valueSum = kernel.result().valueSum;
    result.scaleSum = kernel.result().scaleSum;
    result.meanSum = kernel.result().meanSum();
    return result;
  }

  const double* labels;
  arma::uword labelled;
  DenseRows rows;
  std::vector<arma::uword> pos, neg;
  bool shortLabels, cacheable;
  PairNorms cache;
};

}  // namespace quorin

#endif  // QUORIN_MODULE_RISK_H
