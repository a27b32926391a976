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

namespace detail {

// The rows that a gradient step subtracts: x_t = rowAt(t) itself.
template <class RowAt>
struct PlainRows {
  RowAt rowAt;
#if defined(__SSE2__)
  __m128d pair(std::size_t t, std::size_t j) const {
    return _mm_loadu_pd(rowAt(t) + j);
  }
#endif
  double entry(std::size_t t, std::size_t j) const { return rowAt(t)[j]; }
};

// Or x_t = (first(t) - second(t)) * factor(t), formed entry by entry as
// scaledDifference() forms it.
template <class First, class Second, class Factor>
struct DifferenceRows {
  First first;
  Second second;
  Factor factor;
#if defined(__SSE2__)
  __m128d pair(std::size_t t, std::size_t j) const {
    const __m128d diff = _mm_sub_pd(_mm_loadu_pd(first(t) + j),
                                    _mm_loadu_pd(second(t) + j));
    return _mm_mul_pd(diff, _mm_set1_pd(factor(t)));
  }
#endif
  double entry(std::size_t t, std::size_t j) const {
    return (first(t)[j] - second(t)[j]) * factor(t);
  }
};

// Entries [from, from + 2 Pairs + Odd) of G held in registers over all the
// terms.
template <int Pairs, bool Odd, class Rows>
inline void subtractScaledBlock(double* G, std::size_t from,
                                std::size_t count, const double* c,
                                const Rows& x) {
  G += from;
#if defined(__SSE2__)
  __m128d a[Pairs > 0 ? Pairs : 1];
#pragma GCC unroll 8
  for (int q = 0; q < Pairs; ++q) a[q] = _mm_loadu_pd(G + 2 * q);
  double odd = Odd ? G[2 * Pairs] : 0.0;
  for (std::size_t t = 0; t < count; ++t) {
    const __m128d cc = _mm_set1_pd(c[t]);
#pragma GCC unroll 8
    for (int q = 0; q < Pairs; ++q) {
      a[q] = _mm_sub_pd(a[q], _mm_mul_pd(x.pair(t, from + 2 * q), cc));
    }
    if (Odd) odd = odd - x.entry(t, from + 2 * Pairs) * c[t];
  }
#pragma GCC unroll 8
  for (int q = 0; q < Pairs; ++q) _mm_storeu_pd(G + 2 * q, a[q]);
  if (Odd) G[2 * Pairs] = odd;
#else
  const int width = 2 * Pairs + (Odd ? 1 : 0);
  for (std::size_t t = 0; t < count; ++t) {
    for (int j = 0; j < width; ++j) G[j] = G[j] - x.entry(t, from + j) * c[t];
  }
#endif
}

// subtractScaledRows over rows x.
template <class Rows>
inline void subtractScaledEach(double* G, std::size_t width,
                               std::size_t count, const double* c,
                               const Rows& x) {
  std::size_t j = 0;
  for (; j + 16 <= width; j += 16) subtractScaledBlock<8, false>(G, j, count, c, x);
  switch (width - j) {
  case 1: subtractScaledBlock<0, true>(G, j, count, c, x); break;
  case 2: subtractScaledBlock<1, false>(G, j, count, c, x); break;
  case 3: subtractScaledBlock<1, true>(G, j, count, c, x); break;
  case 4: subtractScaledBlock<2, false>(G, j, count, c, x); break;
  case 5: subtractScaledBlock<2, true>(G, j, count, c, x); break;
  case 6: subtractScaledBlock<3, false>(G, j, count, c, x); break;
  case 7: subtractScaledBlock<3, true>(G, j, count, c, x); break;
  case 8: subtractScaledBlock<4, false>(G, j, count, c, x); break;
  case 9: subtractScaledBlock<4, true>(G, j, count, c, x); break;
  case 10: subtractScaledBlock<5, false>(G, j, count, c, x); break;
  case 11: subtractScaledBlock<5, true>(G, j, count, c, x); break;
  case 12: subtractScaledBlock<6, false>(G, j, count, c, x); break;
  case 13: subtractScaledBlock<6, true>(G, j, count, c, x); break;
  case 14: subtractScaledBlock<7, false>(G, j, count, c, x); break;
  case 15: subtractScaledBlock<7, true>(G, j, count, c, x); break;
  default: break;
  }
}

}  // namespace detail

// For t = 0, 1, ..., count - 1 in turn: G_j = G_j - x_t[j] * c[t] for each
// j < width, x_t = rowAt(t), as Armadillo evaluates G - c * x term after
// term (two lanes at a time give the same roundings as one). Up to 16
// entries stay in registers over all the terms instead of being loaded and
// stored for each.
template <class RowAt>
inline void subtractScaledRows(double* G, std::size_t width,
                               std::size_t count, const double* c,
                               RowAt rowAt) {
  detail::subtractScaledEach(G, width, count, c,
                             detail::PlainRows<RowAt>{rowAt});
}

// The same with x_t = (first(t) - second(t)) * factor(t) entry by entry:
// a pair's d, formed again where it is added.
template <class First, class Second, class Factor>
inline void subtractScaledDifferences(double* G, std::size_t width,
                                      std::size_t count, const double* c,
                                      First first, Second second,
                                      Factor factor) {
  detail::subtractScaledEach(
      G, width, count, c,
      detail::DifferenceRows<First, Second, Factor>{first, second, factor});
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
  std::size_t slice;  // terms per thread and chunk; 0: by cache sizes

  PassSettings() : threads(1), grain(0), slice(0) {}
};

// Threads and terms per thread and chunk for a pass of `terms` terms of
// about `width` doubles each.
struct PassShape {
  int threads;
  std::size_t slice;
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
  std::size_t slice = settings.slice;
  if (slice == 0) {
    // About 192 KiB of rows: a thread's slice stays in its own cache from
    // forming the terms to adding them.
    slice = 24576 / w;
    if (slice < 64) slice = 64;
  }
  const std::size_t even = (terms + threads - 1) / threads;
  if (slice > even) slice = even > 0 ? even : 1;
  return PassShape{threads, slice};
}

// The gradient's mean part in blocks of at most 16 entries (as many as the
// adding kernel holds in registers), at least one per thread where there
// are enough entries; each block starts on a cache line of its own.
class GradientBlocks {
public:
  GradientBlocks(std::size_t p, int threads) : p(p) {
    std::size_t count = (p + 15) / 16;
    if (count < static_cast<std::size_t>(threads)) {
      count = p < static_cast<std::size_t>(threads)
                  ? p
                  : static_cast<std::size_t>(threads);
    }
    std::size_t offset = 0;
    for (std::size_t q = 0; q < count; ++q) {
      const Slice columns = sliceOf(p, static_cast<int>(q),
                                    static_cast<int>(count));
      blocks.push_back(Block{columns.begin, columns.end, offset});
      offset += (columns.end - columns.begin + 7) / 8 * 8 + 8;
    }
    values.assign(offset + 8, 0.0);
  }

  std::size_t count() const { return blocks.size(); }
  Slice columns(std::size_t q) const {
    return Slice{blocks[q].begin, blocks[q].end};
  }
  double* block(std::size_t q) { return values.data() + blocks[q].offset; }

  // G as a 1 x p row.
  arma::mat row() const {
    arma::mat G(1, p, arma::fill::zeros);
    for (const Block& b : blocks) {
      for (std::size_t j = b.begin; j < b.end; ++j) {
        G[j] = values[b.offset + j - b.begin];
      }
    }
    return G;
  }

private:
  struct Block {
    std::size_t begin, end, offset;
  };
  std::size_t p;
  std::vector<Block> blocks;
  std::vector<double> values;
};

// What a pass sums: the terms' values (for Obj), their gradients (for
// Deriv), or both.
struct Wanted {
  bool value;
  bool gradient;
};

// The sums of a pass, each a chain of additions in term order: the
// gradient blocks, then S (the values) and D (the scale terms). Item k of
// a pass is one of them.
class PassSums {
public:
  PassSums(std::size_t p, const Wanted& wanted, int threads)
    : blocks(wanted.gradient ? p : 0, threads), valueSum(0.0), scaleSum(0.0),
      valueItem(-1), scaleItem(-1) {
    int k = static_cast<int>(blocks.count());
    if (wanted.value) valueItem = k++;
    if (wanted.gradient) scaleItem = k++;
    itemCount = static_cast<std::size_t>(k);
  }

  std::size_t items() const { return itemCount; }
  bool isValue(std::size_t item) const {
    return static_cast<int>(item) == valueItem;
  }
  bool isScale(std::size_t item) const {
    return static_cast<int>(item) == scaleItem;
  }
  Slice columns(std::size_t item) const { return blocks.columns(item); }
  double* block(std::size_t item) { return blocks.block(item); }

  arma::mat meanSum() const { return blocks.row(); }

  GradientBlocks blocks;
  double valueSum;
  char apart[64];
  double scaleSum;

private:
  int valueItem, scaleItem;
  std::size_t itemCount;
};

// Runs a pass over `total` terms, in chunks of `slice` terms per thread:
//   terms.select(c, range)              R's thread: draws chunk c's terms
//   terms.compute(c, mine, thread)      forms a thread's slice of chunk c
//                                       into its own buffers; false once a
//                                       term fails
//   terms.add(c, mine, thread, item)    adds that slice, in term order, to
//                                       sum `item` (a gradient block, S, D)
// Each sum passes from thread to thread: thread k adds its slice of chunk c
// once thread k - 1 has added its own (thread 0 once the last thread has
// added chunk c - 1), so every sum runs in term order while each thread
// reads only the rows that it formed itself, still in its own cache. The
// threads run a little behind one another, each a sum behind the one
// before. R's thread draws the chunks and polls for interrupts.
template <class Terms>
void runPass(Terms& terms, std::size_t total, std::size_t slice, int threads) {
  if (total == 0) return;
  const std::size_t chunk = slice * static_cast<std::size_t>(threads);
  const std::size_t chunks = (total + chunk - 1) / chunk;
  auto range = [&](std::size_t c) {
    const std::size_t e = (c + 1) * chunk;
    return Slice{c * chunk, e < total ? e : total};
  };
  auto mine = [&](std::size_t c, int k) {
    const Slice r = range(c);
    const Slice part = sliceOf(r.end - r.begin, k, threads);
    return Slice{r.begin + part.begin, r.begin + part.end};
  };
  InterruptPoll poll;  // a pass may hold billions of terms
  const std::size_t items = terms.items();
  if (threads <= 1) {
    for (std::size_t c = 0; c < chunks; ++c) {
      poll();
      terms.select(c, range(c));
      if (!terms.compute(c, range(c), 0)) return;
      for (std::size_t item = 0; item < items; ++item) {
        terms.add(c, range(c), 0, item);
      }
    }
    return;
  }
  const std::size_t none = static_cast<std::size_t>(-1);
  Counters added(items);          // slices added to each sum so far
  Counters computed(threads);     // chunks formed (or left) by each thread
  std::atomic<std::size_t> drawn(1), faultAt(none);
  std::atomic<bool> abort(false);
  Waiting waiting;
  CaughtException caught;
  terms.select(0, range(0));
  runTeam(threads, [&](int k, int T) {
    auto halted = [&] { return abort.load() || faultAt.load() != none; };
    for (std::size_t c = 0; c < chunks; ++c) {
      if (abort.load() || faultAt.load() < c) break;
      try {
        if (k == 0) {
          poll();
          if (c > 0) {
            // The buffers of chunk c held chunk c - 3: every thread must
            // have formed chunk c - 2 (as the order of the sums makes sure,
            // unless a term has failed).
            waiting.until([&] {
              if (abort.load()) return true;
              for (int j = 0; j < T; ++j) {
                if (computed.at(j).load() + 1 < c) return false;
              }
              return true;
            });
            terms.select(c, range(c));
            drawn.store(c + 1);
            waiting.notify();
          }
        } else {
          waiting.until([&] {
            return abort.load() || faultAt.load() < c || drawn.load() > c;
          });
          if (drawn.load() <= c) break;
        }
        const Slice own = mine(c, k);
        const bool formed = terms.compute(c, own, k);
        computed.at(k).store(c + 1);
        if (!formed) {
          lowerTo(faultAt, c);
          waiting.notify();
          continue;
        }
        for (std::size_t item = 0; item < items && !halted(); ++item) {
          const std::size_t turn = c * static_cast<std::size_t>(T) + k;
          waiting.until([&] { return halted() || added.at(item).load() >= turn; });
          if (halted()) break;
          terms.add(c, own, k, item);
          added.at(item).store(turn + 1);
          waiting.notify();
        }
      } catch (...) {
        caught.keep();
        abort.store(true);
        waiting.notify();
        break;
      }
    }
    computed.at(k).store(chunks + 2);
    waiting.notify();
  });
  caught.raise();
}

// Per-term results of a thread's slice, kept for adding them.
struct TermBuffers {
  std::vector<double> cdf, value, scale;  // Phi, g Phi + sigma phi, phi r

  void size(std::size_t slice, const Wanted& wanted) {
    if (wanted.value) value.resize(slice);
    if (wanted.gradient) {
      cdf.resize(slice);
      scale.resize(slice);
    }
  }
};

// Adds a slice's values (or scale terms) to a running sum, in order.
inline void addValues(double& S, const std::vector<double>& values,
                      std::size_t count) {
  double sum = S;
  for (std::size_t k = 0; k < count; ++k) sum = sum + values[k];
  S = sum;
}

// D = phi r + D: the classification model adds each term on the left.
inline void addScaleTerms(double& D, const std::vector<double>& terms,
                          std::size_t count) {
  double sum = D;
  for (std::size_t k = 0; k < count; ++k) sum = terms[k] + sum;
  D = sum;
}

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
             double s, RandomG::IndexSource* source, std::size_t slice,
             const Wanted& wanted, int threads)
    : rows(rows), labelled(labelled), p(rows.nFeatures()), m(m.memptr()),
      lengthOk(m.n_elem == rows.nFeatures()), s(s), source(source),
      chunk(slice * static_cast<std::size_t>(threads)), wanted(wanted),
      sums(rows.nFeatures(), wanted, threads), local(threads) {
    if (source) {
      for (int b = 0; b < 3; ++b) index[b].resize(chunk);
    }
    for (TermBuffers& buffers : local) buffers.size(slice + 1, wanted);
  }

  std::size_t items() const { return sums.items(); }

  void select(std::size_t c, const Slice& r) {
    if (!source) return;
    arma::uword* out = index[c % 3].data();
    for (std::size_t t = r.begin; t < r.end; ++t) {
      *out++ = static_cast<arma::uword>(static_cast<int>(source->Draw()));
    }
  }

  bool compute(std::size_t c, const Slice& mine, int thread) {
    const arma::uword* drawn = source ? index[c % 3].data() + (mine.begin - c * chunk)
                                      : nullptr;
    TermBuffers& out = local[thread];
    const std::size_t count = mine.end - mine.begin;
    if (drawn) {
      const std::size_t ahead = count < prefetchAhead ? count : prefetchAhead;
      for (std::size_t k = 0; k < ahead; ++k) rows.prefetch(drawn[k]);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t t = mine.begin + k;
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
      if (wanted.value) out.value[k] = term.value;
      if (wanted.gradient) {
        out.cdf[k] = term.cdf;
        out.scale[k] = term.pdf * r;
      }
    }
    return true;
  }

  void add(std::size_t c, const Slice& mine, int thread, std::size_t item) {
    const TermBuffers& in = local[thread];
    const std::size_t count = mine.end - mine.begin;
    if (sums.isValue(item)) return addValues(sums.valueSum, in.value, count);
    if (sums.isScale(item)) return addScaleTerms(sums.scaleSum, in.scale, count);
    const Slice columns = sums.columns(item);
    const std::size_t from = columns.begin;
    if (source) {
      const arma::uword* drawn = index[c % 3].data() + (mine.begin - c * chunk);
      subtractScaledRows(sums.block(item), columns.end - from, count,
                         in.cdf.data(),
                         [&](std::size_t k) { return rows.row(drawn[k]) + from; });
    } else {
      const std::size_t t0 = mine.begin;
      subtractScaledRows(sums.block(item), columns.end - from, count,
                         in.cdf.data(),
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
  std::size_t chunk;
  Wanted wanted;
  std::vector<arma::uword> index[3];
  PassSums sums;
  std::vector<TermBuffers> local;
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
// row j, with d = (x_i - x_j)(y_i - y_j) formed in a thread's own scratch,
// and formed again, a block of entries at a time, where it is added.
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
            const arma::mat& m, double s, std::size_t slice,
            const Wanted& wanted, int threads)
    : rows(rows), labels(labels), labelled(labelled), p(rows.nFeatures()),
      pos(pos), neg(neg), posList(posList), negList(negList),
      positives(positives), negatives(negatives), cache(cache),
      m(m.memptr()), lengthOk(m.n_elem == rows.nFeatures()), s(s),
      chunk(slice * static_cast<std::size_t>(threads)), wanted(wanted),
      sums(rows.nFeatures(), wanted, threads), local(threads),
      scratch(threads, std::vector<double>(rows.nFeatures() + 8)) {
    if (positives) {
      for (int b = 0; b < 3; ++b) {
        first_[b].resize(chunk);
        second_[b].resize(chunk);
        where_[b].resize(chunk);
      }
    }
    for (TermBuffers& buffers : local) buffers.size(slice + 1, wanted);
    useCache = cache && cache->ready();
    fillCache = cache && !cache->ready() && !positives;
  }

  std::size_t items() const { return sums.items(); }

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

  bool compute(std::size_t c, const Slice& mine, int thread) {
    TermBuffers& out = local[thread];
    double* const d = scratch[thread].data();
    const std::size_t count = mine.end - mine.begin;
    const std::size_t k0 = mine.begin - c * chunk;
    const bool sampled = positives != nullptr;
    if (sampled) {
      const std::size_t ahead = count < prefetchAhead ? count : prefetchAhead;
      for (std::size_t k = 0; k < ahead; ++k) prefetchPair(c, k0 + k);
    }
    std::size_t a = 0, b = 0;
    if (!sampled) {
      a = mine.begin / neg.size();
      b = mine.begin % neg.size();
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t t = mine.begin + k;
      arma::uword i, j;
      std::size_t cached = 0;
      if (sampled) {
        if (k + prefetchAhead < count) prefetchPair(c, k0 + k + prefetchAhead);
        i = first_[c % 3][k0 + k];
        j = second_[c % 3][k0 + k];
        cached = where_[c % 3][k0 + k];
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

  void add(std::size_t c, const Slice& mine, int thread, std::size_t item) {
    const TermBuffers& in = local[thread];
    const std::size_t count = mine.end - mine.begin;
    if (sums.isValue(item)) return addValues(sums.valueSum, in.value, count);
    if (sums.isScale(item)) return addValues(sums.scaleSum, in.scale, count);
    const Slice columns = sums.columns(item);
    const std::size_t from = columns.begin;
    const std::size_t width = columns.end - from;
    double* G = sums.block(item);
    if (positives) {
      const std::size_t k0 = mine.begin - c * chunk;
      const arma::uword* is = first_[c % 3].data() + k0;
      const arma::uword* js = second_[c % 3].data() + k0;
      subtractScaledDifferences(
          G, width, count, in.cdf.data(),
          [&](std::size_t k) { return rows.row(is[k]) + from; },
          [&](std::size_t k) { return rows.row(js[k]) + from; },
          [&](std::size_t k) { return labels[is[k]] - labels[js[k]]; });
      return;
    }
    // Runs of one positive against consecutive negatives.
    std::size_t a = mine.begin / neg.size(), b = mine.begin % neg.size();
    for (std::size_t k = 0; k < count;) {
      const std::size_t run =
          neg.size() - b < count - k ? neg.size() - b : count - k;
      const double* xi = rows.row(pos[a]) + from;
      const arma::uword* js = neg.data() + b;
      const double yi = labels[pos[a]];
      subtractScaledDifferences(
          G, width, run, in.cdf.data() + k, [xi](std::size_t) { return xi; },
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
  PassSums sums;
  std::vector<TermBuffers> local;
  std::vector<std::vector<double> > scratch;
  FirstFault first;
};

}  // namespace quorin

#endif  // QUORIN_KERNELS_H
