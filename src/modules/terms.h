// The terms of the risk models over the dense layout (layout.h), formed a
// chunk at a time (scheduler.h) and added into the pass's sums (pass.h).
// Every term makes the calls of the straightforward evaluation on the same
// numbers (see module_risk.h for what keeps the bits).
#ifndef QUORIN_TERMS_H
#define QUORIN_TERMS_H

#include <RcppArmadillo.h>
#include <cmath>
#include <cstddef>
#include <vector>
#include "core/hinge_term.h"
#include "core/random_index.h"
#include "core/threads.h"
#include "modules/faults.h"
#include "modules/pass.h"
#include "modules/simd.h"

namespace quorin {

// Armadillo's dot of two vectors of p entries, as dot(a, b) computes it
// once it has checked their lengths.
inline double dotOf(const double* a, const double* b, arma::uword p) {
  return arma::op_dot::direct_dot(p, a, b);
}

// Rows of sampled terms are fetched this many terms ahead; a chunk of up
// to this many terms has all its rows asked for before its first term.
constexpr std::size_t prefetchAhead = 64;

// The classification terms of one pass: observation i's row of the layout
// (already y_i x_i), its cached norm, and its label's availability.
template <class Rows>
class HingeTerms {
public:
  // `source` draws the terms, or is null for every observation in order.
  HingeTerms(const Rows& rows, arma::uword labelled, const arma::mat& m,
             double s, RandomG::IndexSource* source, std::size_t chunk,
             const Wanted& wanted)
    : rows(rows), labelled(labelled), p(rows.nFeatures()), m(m.memptr()),
      lengthOk(m.n_elem == rows.nFeatures()), s(s), source(source),
      wanted(wanted), sums(rows.nFeatures(), wanted) {
    if (source) index.resize(chunk);
    local.size(chunk + 1, wanted);
  }

  std::size_t items() const { return sums.items(); }

  void select(const Slice& r) {
    if (!source) return;
    arma::uword* out = index.data();
    for (std::size_t t = r.begin; t < r.end; ++t) {
      *out++ = static_cast<arma::uword>(static_cast<int>(source->Draw()));
    }
  }

  bool compute(const Slice& range) {
    const arma::uword* drawn = source ? index.data() : nullptr;
    const std::size_t count = range.end - range.begin;
    if (drawn) {
      const std::size_t ahead = count < prefetchAhead ? count : prefetchAhead;
      for (std::size_t k = 0; k < ahead; ++k) rows.prefetch(drawn[k]);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t t = range.begin + k;
      if (drawn && k + prefetchAhead < count) {
        rows.prefetch(drawn[k + prefetchAhead]);
      }
      const arma::uword i = drawn ? drawn[k] : static_cast<arma::uword>(t);
      if (i >= labelled) return fail(t, FirstFault::label);
      if (!lengthOk) return fail(t, FirstFault::length);
      const double r = rows.rowNorm(i);
      const double g = 1.0 - dotOf(rows.row(i), m, p);
      const double sigma = r * s;
      if (std::isnan(g / sigma)) return fail(t, FirstFault::notANumber, g, sigma);
      const SmoothedHinge term = smoothedHinge(g, sigma);
      if (wanted.value) local.value[k] = term.value;
      if (wanted.gradient) {
        local.cdf[k] = term.cdf;
        local.scale[k] = term.pdf * r;
      }
    }
    return true;
  }

  void add(const Slice& range, std::size_t item) {
    const std::size_t count = range.end - range.begin;
    if (sums.isValue(item)) return addValues(sums.valueSum, local.value, count);
    if (sums.isScale(item)) return addScaleTerms(sums.scaleSum, local.scale, count);
    const Slice columns = sums.columns(item);
    const std::size_t from = columns.begin;
    if (source) {
      const arma::uword* drawn = index.data();
      subtractScaledRows(sums.block(item), columns.end - from, count,
                         local.cdf.data(),
                         [&](std::size_t k) { return rows.row(drawn[k]) + from; });
    } else {
      const std::size_t t0 = range.begin;
      subtractScaledRows(sums.block(item), columns.end - from, count,
                         local.cdf.data(),
                         [&](std::size_t k) { return rows.row(t0 + k) + from; });
    }
  }

  const FirstFault& fault() const { return first; }
  const PassSums& result() const { return sums; }

private:
  bool fail(std::size_t t, FirstFault::Kind kind, double g = 0.0,
            double sigma = 0.0) {
    first.record(t, kind, g, sigma);
    return false;
  }

  const Rows& rows;
  arma::uword labelled;
  arma::uword p;
  const double* m;
  bool lengthOk;
  double s;
  RandomG::IndexSource* source;
  Wanted wanted;
  std::vector<arma::uword> index;
  PassSums sums;
  TermBuffers local;
  FirstFault first;
};

// The cached norms of the pairs of a ranking problem: pair (a, b) of the
// a-th positive and the b-th negative row.
class PairNorms {
public:
  PairNorms() : negatives(0), complete(false) {}

  // Room for every pair, if it fits in `budget` bytes.
  bool reserve(std::size_t positives, std::size_t negativeCount,
               double budget) {
    const double bytes = static_cast<double>(positives) *
                         static_cast<double>(negativeCount) * sizeof(double);
    if (!(bytes <= budget) || positives == 0 || negativeCount == 0) {
      return false;
    }
    norms.assign(positives * negativeCount, 0.0);
    negatives = negativeCount;
    return true;
  }

  bool ready() const { return complete; }
  bool reserved() const { return !norms.empty(); }
  void markReady() { complete = true; }
  double& at(std::size_t a, std::size_t b) { return norms[a * negatives + b]; }
  double at(std::size_t pair) const { return norms[pair]; }

private:
  std::vector<double> norms;
  std::size_t negatives;
  bool complete;
};

// The ranking terms of one pass: pairs of a positive row i and a negative
// row j, with d = (x_i - x_j)(y_i - y_j) formed in scratch, and formed
// again, a block of entries at a time, where it is added.
template <class Rows>
class PairTerms {
public:
  // Every pair of `pos` x `neg` (row numbers), positives outer, when the
  // sources are null; otherwise pairs drawn from the lists `posList`,
  // `negList`. `cache` (may be null) is read when ready and filled by a
  // full pass when it is not.
  PairTerms(const Rows& rows, const double* labels, arma::uword labelled,
            const std::vector<arma::uword>& pos,
            const std::vector<arma::uword>& neg, const arma::mat& posList,
            const arma::mat& negList, RandomG::IndexSource* positives,
            RandomG::IndexSource* negatives, PairNorms* cache,
            const arma::mat& m, double s, std::size_t chunk,
            const Wanted& wanted)
    : rows(rows), labels(labels), labelled(labelled), p(rows.nFeatures()),
      pos(pos), neg(neg), posList(posList), negList(negList),
      positives(positives), negatives(negatives), cache(cache),
      m(m.memptr()), lengthOk(m.n_elem == rows.nFeatures()), s(s),
      wanted(wanted), sums(rows.nFeatures(), wanted),
      scratch(rows.nFeatures() + 8) {
    if (positives) {
      first_.resize(chunk);
      second_.resize(chunk);
      where_.resize(chunk);
    }
    local.size(chunk + 1, wanted);
    useCache = cache && cache->ready();
    fillCache = cache && !cache->ready() && !positives;
  }

  std::size_t items() const { return sums.items(); }

  void select(const Slice& r) {
    if (!positives) return;
    arma::uword* is = first_.data();
    arma::uword* js = second_.data();
    std::size_t* at = where_.data();
    const std::size_t nNeg = negList.n_elem;
    for (std::size_t t = r.begin; t < r.end; ++t) {
      const int a = static_cast<int>(positives->Draw());
      const int b = static_cast<int>(negatives->Draw());
      *is++ = static_cast<arma::uword>(posList[a]);
      *js++ = static_cast<arma::uword>(negList[b]);
      *at++ = static_cast<std::size_t>(a) * nNeg + static_cast<std::size_t>(b);
    }
  }

  bool compute(const Slice& range) {
    double* const d = scratch.data();
    const std::size_t count = range.end - range.begin;
    const bool sampled = positives != nullptr;
    if (sampled) {
      const std::size_t ahead = count < prefetchAhead ? count : prefetchAhead;
      for (std::size_t k = 0; k < ahead; ++k) prefetchPair(k);
    }
    std::size_t a = 0, b = 0;
    if (!sampled) {
      a = range.begin / neg.size();
      b = range.begin % neg.size();
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t t = range.begin + k;
      arma::uword i, j;
      std::size_t cached = 0;
      if (sampled) {
        if (k + prefetchAhead < count) prefetchPair(k + prefetchAhead);
        i = first_[k];
        j = second_[k];
        cached = where_[k];
        if (i >= labelled || j >= labelled) return fail(t, FirstFault::label);
        if (i >= rows.nObs() || j >= rows.nObs()) {
          return fail(t, FirstFault::row);
        }
      } else {
        i = pos[a];
        j = neg[b];
      }
      if (!lengthOk) return fail(t, FirstFault::length);
      scaledDifference(rows.row(i), rows.row(j), labels[i] - labels[j], d, p);
      double r;
      if (useCache) {
        r = sampled ? cache->at(cached) : cache->at(a, b);
      } else {
        r = std::sqrt(dotOf(d, d, p));
        if (fillCache) cache->at(a, b) = r;
      }
      const double g = 1.0 - dotOf(d, m, p);
      const double sigma = s * r;
      if (std::isnan(g / sigma)) return fail(t, FirstFault::notANumber, g, sigma);
      const SmoothedHinge term = smoothedHinge(g, sigma);
      if (wanted.value) local.value[k] = term.value;
      if (wanted.gradient) {
        local.cdf[k] = term.cdf;
        local.scale[k] = r * term.pdf;
      }
      if (!sampled && ++b == neg.size()) {
        b = 0;
        ++a;
      }
    }
    return true;
  }

  void add(const Slice& range, std::size_t item) {
    const std::size_t count = range.end - range.begin;
    if (sums.isValue(item)) return addValues(sums.valueSum, local.value, count);
    if (sums.isScale(item)) return addValues(sums.scaleSum, local.scale, count);
    const Slice columns = sums.columns(item);
    const std::size_t from = columns.begin;
    const std::size_t width = columns.end - from;
    double* G = sums.block(item);
    if (positives) {
      const arma::uword* is = first_.data();
      const arma::uword* js = second_.data();
      subtractScaledDifferences(
          G, width, count, local.cdf.data(),
          [&](std::size_t k) { return rows.row(is[k]) + from; },
          [&](std::size_t k) { return rows.row(js[k]) + from; },
          [&](std::size_t k) { return labels[is[k]] - labels[js[k]]; });
      return;
    }
    // Runs of one positive against consecutive negatives.
    std::size_t a = range.begin / neg.size(), b = range.begin % neg.size();
    for (std::size_t k = 0; k < count;) {
      const std::size_t run =
          neg.size() - b < count - k ? neg.size() - b : count - k;
      const double* xi = rows.row(pos[a]) + from;
      const arma::uword* js = neg.data() + b;
      const double yi = labels[pos[a]];
      subtractScaledDifferences(
          G, width, run, local.cdf.data() + k, [xi](std::size_t) { return xi; },
          [&, js](std::size_t t) { return rows.row(js[t]) + from; },
          [&, js, yi](std::size_t t) { return yi - labels[js[t]]; });
      k += run;
      b = 0;
      ++a;
    }
  }

  const FirstFault& fault() const { return first; }
  const PassSums& result() const { return sums; }
  bool filledCache() const { return fillCache; }

private:
  void prefetchPair(std::size_t k) const {
    const arma::uword i = first_[k], j = second_[k];
    if (i < rows.nObs()) rows.prefetch(i);
    if (j < rows.nObs()) rows.prefetch(j);
  }

  bool fail(std::size_t t, FirstFault::Kind kind, double g = 0.0,
            double sigma = 0.0) {
    first.record(t, kind, g, sigma);
    return false;
  }

  const Rows& rows;
  const double* labels;
  arma::uword labelled;
  arma::uword p;
  const std::vector<arma::uword>& pos;
  const std::vector<arma::uword>& neg;
  const arma::mat& posList;
  const arma::mat& negList;
  RandomG::IndexSource* positives;
  RandomG::IndexSource* negatives;
  PairNorms* cache;
  const double* m;
  bool lengthOk;
  double s;
  Wanted wanted;
  bool useCache, fillCache;
  std::vector<arma::uword> first_, second_;
  std::vector<std::size_t> where_;
  PassSums sums;
  TermBuffers local;
  std::vector<double> scratch;
  FirstFault first;
};

}  // namespace quorin

#endif  // QUORIN_TERMS_H
