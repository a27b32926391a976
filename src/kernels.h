// The terms of the risk models, and the passes that form and sum them.
//
// What keeps the bits. Every evaluation gives exactly what the
// straightforward evaluation (tests/testthat/straightforward.cpp) gives, on
// any number of threads:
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
//  - Every sum in term order, each on one thread, one rounding per step:
//    S = S + (g Phi + sigma phi); D = phi r + D; G_j = G_j - d_j Phi for
//    each entry j. No partial sums, no reordering, no fused multiply-add
//    (element-wise loops use explicit SSE2 multiplies and subtractions).
//  - The first failing term in term order raises the error, with the checks
//    of one term in the order row, label, length of m, NaN z, and it is
//    raised on R's thread by the same Armadillo or Boost call.
//  - R's stream: seeds are taken on R's thread before the terms, in the
//    same order; draws are made on R's thread in term order.
//
//  May change
//  - Where a value is stored or read from (layout, caches, buffers), and
//    how often it is computed: a cached norm is the value that the same call
//    on the same numbers gave once.
//  - Which thread computes a term, and in which order independent terms are
//    computed.
#ifndef QUORIN_KERNELS_H
#define QUORIN_KERNELS_H

#include <RcppArmadillo.h>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "interrupt.h"
#include "random_index.h"
#include "threads.h"

namespace quorin {

// The expected hinge loss E(1 - <a, w>)_+ for w ~ N(m, s^2 I) is
// g Phi(g / sigma) + sigma phi(g / sigma) with g = 1 - <a, m>, sigma = s |a|.
// Its derivatives are Phi in g and phi in sigma.
struct SmoothedHinge {
  double value;  // g Phi + sigma phi
  double cdf;    // Phi(z)
  double pdf;    // phi(z)
};

inline SmoothedHinge smoothedHinge(double g, double sigma) {
  static const boost::math::normal_distribution<double> standardNormal;
  const double z = g / sigma;
  SmoothedHinge term;
  term.cdf = boost::math::cdf(standardNormal, z);  // throws on a NaN z
  term.pdf = boost::math::pdf(standardNormal, z);
  term.value = g * term.cdf + sigma * term.pdf;
  return term;
}

// Armadillo's dot of two vectors of p entries, as dot(a, b) computes it
// once it has checked their lengths.
inline double dotOf(const double* a, const double* b, arma::uword p) {
  return arma::op_dot::direct_dot(p, a, b);
}

inline void rowOutOfRange() {
  arma::arma_stop_bounds_error(
      "Mat::operator(): indices out of bounds or incorrectly used");
}

inline void indexOutOfRange() {
  arma::arma_stop_bounds_error("Mat::operator(): index out of bounds");
}

inline void lengthMismatch() {
  arma::arma_stop_logic_error(
      "dot(): objects must have the same number of elements");
}

// d_k = (xi_k - xj_k) * factor, as Armadillo evaluates factor * (xi - xj).
inline void scaledDifference(const double* xi, const double* xj,
                             double factor, double* d, std::size_t count) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128d f = _mm_set1_pd(factor);
  for (; k + 2 <= count; k += 2) {
    const __m128d diff = _mm_sub_pd(_mm_loadu_pd(xi + k), _mm_loadu_pd(xj + k));
    _mm_storeu_pd(d + k, _mm_mul_pd(diff, f));
  }
#endif
  for (; k < count; ++k) d[k] = (xi[k] - xj[k]) * factor;
}

// For t = 0, 1, ..., count - 1 in turn: G_j = G_j - x_t[j] * c[t] for each
// j < width, x_t = rowAt(t), as Armadillo evaluates G - c * x term after
// term (two lanes at a time give the same roundings as one). Eight entries
// stay in registers over all the terms instead of being loaded and stored
// for each.
template <class RowAt>
inline void subtractScaledRows(double* G, std::size_t width,
                               std::size_t count, const double* c,
                               RowAt rowAt) {
  std::size_t j = 0;
#if defined(__SSE2__)
  for (; j + 8 <= width; j += 8) {
    __m128d a0 = _mm_loadu_pd(G + j), a1 = _mm_loadu_pd(G + j + 2),
            a2 = _mm_loadu_pd(G + j + 4), a3 = _mm_loadu_pd(G + j + 6);
    for (std::size_t t = 0; t < count; ++t) {
      const double* x = rowAt(t) + j;
      const __m128d cc = _mm_set1_pd(c[t]);
      a0 = _mm_sub_pd(a0, _mm_mul_pd(_mm_loadu_pd(x), cc));
      a1 = _mm_sub_pd(a1, _mm_mul_pd(_mm_loadu_pd(x + 2), cc));
      a2 = _mm_sub_pd(a2, _mm_mul_pd(_mm_loadu_pd(x + 4), cc));
      a3 = _mm_sub_pd(a3, _mm_mul_pd(_mm_loadu_pd(x + 6), cc));
    }
    _mm_storeu_pd(G + j, a0);
    _mm_storeu_pd(G + j + 2, a1);
    _mm_storeu_pd(G + j + 4, a2);
    _mm_storeu_pd(G + j + 6, a3);
  }
  for (; j + 2 <= width; j += 2) {
    __m128d a = _mm_loadu_pd(G + j);
    for (std::size_t t = 0; t < count; ++t) {
      a = _mm_sub_pd(a, _mm_mul_pd(_mm_loadu_pd(rowAt(t) + j),
                                   _mm_set1_pd(c[t])));
    }
    _mm_storeu_pd(G + j, a);
  }
#endif
  for (; j < width; ++j) {
    double a = G[j];
    for (std::size_t t = 0; t < count; ++t) a = a - rowAt(t)[j] * c[t];
    G[j] = a;
  }
}

// The first failing term of a pass and why it failed, raised after the
// pass on R's thread.
class FirstFault {
public:
  enum Kind { none, row, label, length, notANumber };

  FirstFault()
    : term(std::numeric_limits<std::size_t>::max()), kind(none), g(0.0),
      sigma(0.0) {}

  void record(std::size_t t, Kind k, double gt = 0.0, double sigmat = 0.0) {
    std::lock_guard<std::mutex> lock(mutex);
    if (t < term) {
      term = t;
      kind = k;
      g = gt;
      sigma = sigmat;
    }
  }

  bool any() const { return kind != none; }

  void raise() const {
    switch (kind) {
    case row:
      rowOutOfRange();
      break;
    case label:
      indexOutOfRange();
      break;
    case length:
      lengthMismatch();
      break;
    case notANumber:
      smoothedHinge(g, sigma);  // Boost's domain error for this z
      break;
    case none:
      break;
    }
  }

private:
  std::mutex mutex;
  std::size_t term;
  Kind kind;
  double g, sigma;
};

// How a pass may be split. The results never depend on it.
struct PassSettings {
  int threads;        // at most this many (usableThreads() applies)
  std::size_t grain;  // at least this many terms per thread; 0: by cost
  std::size_t chunk;  // terms per step; 0: by cache sizes

  PassSettings() : threads(1), grain(0), chunk(0) {}
};

// Terms per step and threads for a pass of `terms` terms of about `width`
// doubles each.
struct PassShape {
  int threads;
  std::size_t chunk;
};

inline PassShape passShape(const PassSettings& settings, std::size_t terms,
                           std::size_t width) {
  const std::size_t w = width > 0 ? width : 1;
  const std::size_t grain =
      settings.grain > 0 ? settings.grain : 1 + 20000 / (100 + 2 * w);
  int threads = usableThreads(settings.threads);
  const std::size_t most = terms / grain;
  if (most < static_cast<std::size_t>(threads)) {
    threads = most > 1 ? static_cast<int>(most) : 1;
  }
  std::size_t chunk = settings.chunk;
  if (chunk == 0) {
    // About 192 KiB of rows per thread and step: the step's rows stay in
    // the caches between forming the terms and summing them.
    const std::size_t perThread = 24576 / w;
    chunk = static_cast<std::size_t>(threads) * (perThread > 64 ? perThread : 64);
  }
  return PassShape{threads, chunk};
}

// Runs the steps of a pass over `total` terms in chunks of `chunk`:
//   terms.select(c, range)            R's thread: draws the chunk's terms
//   terms.compute(c, slice, thread)   forms one thread's share of a chunk;
//                                     false once a term fails
//   terms.accumulate(c, range, thread) adds a whole chunk, in term order,
//                                     into the entries the thread owns
// With several threads, step k forms chunk k while chunk k - 1 is added, and
// R's thread draws chunk k + 1 and polls for interrupts.
template <class Terms>
void runPass(Terms& terms, std::size_t total, std::size_t chunk, int threads) {
  if (total == 0) return;
  const std::size_t chunks = (total + chunk - 1) / chunk;
  auto range = [&](std::size_t c) {
    const std::size_t e = (c + 1) * chunk;
    return Slice{c * chunk, e < total ? e : total};
  };
  InterruptPoll poll;  // a pass may hold billions of terms
  if (threads <= 1) {
    for (std::size_t c = 0; c < chunks; ++c) {
      poll();
      terms.select(c, range(c));
      if (!terms.compute(c, range(c), 0)) return;
      terms.accumulate(c, range(c), 0);
    }
    return;
  }
  terms.select(0, range(0));
  Barrier barrier(threads);
  CaughtException caught;
  runTeam(threads, [&](int k, int T) {
    for (std::size_t step = 0; step <= chunks; ++step) {
      bool stop = false;
      try {
        if (k == 0) {
          poll();
          if (step + 1 < chunks) terms.select(step + 1, range(step + 1));
        }
        if (step < chunks) {
          const Slice r = range(step);
          const Slice part = sliceOf(r.end - r.begin, k, T);
          const Slice mine{r.begin + part.begin, r.begin + part.end};
          if (!terms.compute(step, mine, k)) stop = true;
        }
        if (step > 0) terms.accumulate(step - 1, range(step - 1), k);
      } catch (...) {
        caught.keep();
        stop = true;
      }
      if (barrier.wait(stop)) break;
    }
  });
  caught.raise();
}

// What a pass sums: the terms' values (for Obj), their gradients (for
// Deriv), or both.
struct Wanted {
  bool value;
  bool gradient;
};

// The per-thread sums of a pass: the gradient entries a thread owns, and
// the two running sums for their owners.
class PassSums {
public:
  PassSums(std::size_t p, const Wanted& wanted, int threads)
    : p(wanted.gradient ? p : 0), owners(this->p, chainCount(wanted), threads),
      local(threads), valueSum(0.0), scaleSum(0.0), valueChain(-1),
      scaleChain(-1) {
    int c = 0;
    if (wanted.value) valueChain = c++;
    if (wanted.gradient) scaleChain = c++;
    for (int k = 0; k < threads; ++k) {
      const Slice mine = owners.columns(k);
      local[k].assign(mine.end - mine.begin + 8, 0.0);  // apart in memory
    }
  }

  Slice columns(int thread) const { return owners.columns(thread); }
  double* block(int thread) { return local[thread].data(); }
  bool ownsValue(int thread) const {
    return valueChain >= 0 && owners.ownsChain(valueChain, thread);
  }
  bool ownsScale(int thread) const {
    return scaleChain >= 0 && owners.ownsChain(scaleChain, thread);
  }

  // The gradient's mean part, G, as a 1 x p row.
  arma::mat meanSum(std::size_t features) const {
    arma::mat G(1, features, arma::fill::zeros);
    for (std::size_t k = 0; k < local.size(); ++k) {
      const Slice mine = owners.columns(static_cast<int>(k));
      for (std::size_t j = mine.begin; j < mine.end; ++j) {
        G[j] = local[k][j - mine.begin];
      }
    }
    return G;
  }

  double valueSum, scaleSum;

private:
  static int chainCount(const Wanted& w) {
    return (w.value ? 1 : 0) + (w.gradient ? 1 : 0);
  }

  std::size_t p;
  Ownership owners;
  std::vector<std::vector<double> > local;
  int valueChain, scaleChain;
};

// Per-term results of a chunk, kept for the step that adds them.
struct TermBuffers {
  std::vector<double> cdf, value, scale;  // Phi, g Phi + sigma phi, phi r

  void size(std::size_t chunk, const Wanted& wanted) {
    if (wanted.value) value.resize(chunk);
    if (wanted.gradient) {
      cdf.resize(chunk);
      scale.resize(chunk);
    }
  }
};

// Rows of sampled terms are fetched this many terms ahead; a batch of up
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
             const Wanted& wanted, int threads)
    : rows(rows), labelled(labelled), p(rows.nFeatures()), m(m.memptr()),
      lengthOk(m.n_elem == rows.nFeatures()), s(s), source(source),
      chunk(chunk), wanted(wanted), sums(rows.nFeatures(), wanted, threads) {
    if (source) {
      for (int b = 0; b < 3; ++b) index[b].resize(chunk);
    }
    for (int b = 0; b < 2; ++b) buffers[b].size(chunk, wanted);
  }

  void select(std::size_t c, const Slice& r) {
    if (!source) return;
    arma::uword* out = index[c % 3].data();
    for (std::size_t t = r.begin; t < r.end; ++t) {
      *out++ = static_cast<arma::uword>(static_cast<int>(source->Draw()));
    }
  }

  bool compute(std::size_t c, const Slice& mine, int) {
    const std::size_t c0 = c * chunk;
    const arma::uword* drawn = source ? index[c % 3].data() : nullptr;
    TermBuffers& out = buffers[c % 2];
    if (drawn) {
      const std::size_t ahead =
          mine.begin + prefetchAhead < mine.end ? mine.begin + prefetchAhead
                                                : mine.end;
      for (std::size_t t = mine.begin; t < ahead; ++t) {
        rows.prefetch(drawn[t - c0]);
      }
    }
    for (std::size_t t = mine.begin; t < mine.end; ++t) {
      const std::size_t k = t - c0;
      if (drawn && t + prefetchAhead < mine.end) {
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
      if (wanted.value) out.value[k] = term.value;
      if (wanted.gradient) {
        out.cdf[k] = term.cdf;
        out.scale[k] = term.pdf * r;
      }
    }
    return true;
  }

  void accumulate(std::size_t c, const Slice& r, int thread) {
    const std::size_t c0 = r.begin;
    const arma::uword* drawn = source ? index[c % 3].data() : nullptr;
    const TermBuffers& in = buffers[c % 2];
    if (sums.ownsValue(thread)) {
      double S = sums.valueSum;
      for (std::size_t k = 0; k < r.end - c0; ++k) S = S + in.value[k];
      sums.valueSum = S;
    }
    if (sums.ownsScale(thread)) {
      double D = sums.scaleSum;
      for (std::size_t k = 0; k < r.end - c0; ++k) D = in.scale[k] + D;
      sums.scaleSum = D;
    }
    const Slice columns = sums.columns(thread);
    if (columns.end == columns.begin) return;
    const std::size_t from = columns.begin;
    const std::size_t width = columns.end - from;
    if (drawn) {
      subtractScaledRows(sums.block(thread), width, r.end - c0, in.cdf.data(),
                         [&](std::size_t k) { return rows.row(drawn[k]) + from; });
    } else {
      subtractScaledRows(sums.block(thread), width, r.end - c0, in.cdf.data(),
                         [&](std::size_t k) { return rows.row(c0 + k) + from; });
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
  std::size_t chunk;
  Wanted wanted;
  std::vector<arma::uword> index[3];
  TermBuffers buffers[2];
  PassSums sums;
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
// row j, with d = (x_i - x_j)(y_i - y_j) formed once, kept with the chunk
// for the step that adds it.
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
            const Wanted& wanted, int threads)
    : rows(rows), labels(labels), labelled(labelled), p(rows.nFeatures()),
      pos(pos), neg(neg), posList(posList), negList(negList),
      positives(positives), negatives(negatives), cache(cache),
      m(m.memptr()), lengthOk(m.n_elem == rows.nFeatures()), s(s),
      chunk(chunk), wanted(wanted), sums(rows.nFeatures(), wanted, threads) {
    if (positives) {
      for (int b = 0; b < 3; ++b) {
        first_[b].resize(chunk);
        second_[b].resize(chunk);
        where_[b].resize(chunk);
      }
    }
    for (int b = 0; b < 2; ++b) {
      buffers[b].size(chunk, wanted);
      diffs[b].resize(chunk * p + 1);
    }
    useCache = cache && cache->ready();
    fillCache = cache && !cache->ready() && !positives;
  }

  void select(std::size_t c, const Slice& r) {
    if (!positives) return;
    arma::uword* is = first_[c % 3].data();
    arma::uword* js = second_[c % 3].data();
    std::size_t* at = where_[c % 3].data();
    const std::size_t nNeg = negList.n_elem;
    for (std::size_t t = r.begin; t < r.end; ++t) {
      const int a = static_cast<int>(positives->Draw());
      const int b = static_cast<int>(negatives->Draw());
      *is++ = static_cast<arma::uword>(posList[a]);
      *js++ = static_cast<arma::uword>(negList[b]);
      *at++ = static_cast<std::size_t>(a) * nNeg + static_cast<std::size_t>(b);
    }
  }

  bool compute(std::size_t c, const Slice& mine, int) {
    const std::size_t c0 = c * chunk;
    TermBuffers& out = buffers[c % 2];
    double* const ds = diffs[c % 2].data();
    const bool sampled = positives != nullptr;
    if (sampled) {
      const std::size_t ahead =
          mine.begin + prefetchAhead < mine.end ? mine.begin + prefetchAhead
                                                : mine.end;
      for (std::size_t t = mine.begin; t < ahead; ++t) prefetchPair(c, t - c0);
    }
    std::size_t a = 0, b = 0;
    if (!sampled && neg.size() > 0) {
      a = mine.begin / neg.size();
      b = mine.begin % neg.size();
    }
    for (std::size_t t = mine.begin; t < mine.end; ++t) {
      const std::size_t k = t - c0;
      arma::uword i, j;
      std::size_t cached = 0;
      if (sampled) {
        if (t + prefetchAhead < mine.end) prefetchPair(c, k + prefetchAhead);
        i = first_[c % 3][k];
        j = second_[c % 3][k];
        cached = where_[c % 3][k];
        if (i >= labelled || j >= labelled) return fail(t, FirstFault::label);
        if (i >= rows.nObs() || j >= rows.nObs()) {
          return fail(t, FirstFault::row);
        }
      } else {
        i = pos[a];
        j = neg[b];
      }
      if (!lengthOk) return fail(t, FirstFault::length);
      double* d = ds + k * p;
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
      if (wanted.value) out.value[k] = term.value;
      if (wanted.gradient) {
        out.cdf[k] = term.cdf;
        out.scale[k] = r * term.pdf;
      }
      if (!sampled && ++b == neg.size()) {
        b = 0;
        ++a;
      }
    }
    return true;
  }

  void accumulate(std::size_t c, const Slice& r, int thread) {
    const std::size_t c0 = r.begin;
    const std::size_t count = r.end - c0;
    const TermBuffers& in = buffers[c % 2];
    if (sums.ownsValue(thread)) {
      double T = sums.valueSum;
      for (std::size_t k = 0; k < count; ++k) T = T + in.value[k];
      sums.valueSum = T;
    }
    if (sums.ownsScale(thread)) {
      double U = sums.scaleSum;
      for (std::size_t k = 0; k < count; ++k) U = U + in.scale[k];
      sums.scaleSum = U;
    }
    const Slice columns = sums.columns(thread);
    if (columns.end == columns.begin) return;
    const double* ds = diffs[c % 2].data() + columns.begin;
    subtractScaledRows(sums.block(thread), columns.end - columns.begin, count,
                       in.cdf.data(), [&](std::size_t k) { return ds + k * p; });
  }

  const FirstFault& fault() const { return first; }
  const PassSums& result() const { return sums; }
  bool filledCache() const { return fillCache; }

private:
  void prefetchPair(std::size_t c, std::size_t k) const {
    const arma::uword i = first_[c % 3][k], j = second_[c % 3][k];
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
  std::size_t chunk;
  Wanted wanted;
  bool useCache, fillCache;
  std::vector<arma::uword> first_[3], second_[3];
  std::vector<std::size_t> where_[3];
  TermBuffers buffers[2];
  std::vector<double> diffs[2];
  PassSums sums;
  FirstFault first;
};

}  // namespace quorin

#endif  // QUORIN_KERNELS_H
