// A dense design: R's matrix read once into the one standardised copy,
// observations contiguous (column i of a q x n block is row i of the
// design's q columns), with the intercept virtual and every row's norm
// cached where asked for.
//
// What the risk models (classification_risk.h, ranking_risk.h) read of a
// data kind, here and in sparse_data.h:
//   nObs(), nParams()           rows, and parameters (intercept first)
//   scorer(m)(i)                <x_i, m>
//   scores(m, out, ...)         every row's <x_i, m>
//   weighRows(m, weigh, G, ...) weigh(first, count, scores, w) for every
//                               batch of at most termBatch rows, which
//                               sets their w_i from their scores <x_i, m>;
//                               then G = -sum_i w_i x_i
//   combine(w, G, ...)          G = -sum_i w_i x_i
//   norm(i), distance(i, j)     |x_i|, |x_i - x_j|
//   distances(i, rows, count, out)  out[u] = |x_i - x_rows[u]|
//   partialWidth(), accumulate(i, w, P), finishPartial(P, G)
//                               a block's sum of w x_i over some rows, and
//                               the G = -sum of them
//   prefetch(i), needRows(poll)    the rows that scorer(), distance() and
//                               accumulate() read, made where they are not
//   prefetchForPass(i)          what weighRows() reads of row i (nothing
//                               where the pass reads no rows)
//   weighRowsJointly(M, K, weigh, G, ...), scoresJointly(M, K, Z, ...)
//                               the same for K weight vectors at once, M_c
//                               = M + c nParams(): each row's K scores
//                               Z[i K + c] from one pass over the row, its
//                               K weights W[i K + c], G_c = -sum_i W_ic x_i
//                               at G + c nParams()
// Sums over rows run in blocks fixed by the size of the data alone
// (block_sums.h), so no value depends on the number of threads.
#ifndef QUORIN_DENSE_DATA_H
#define QUORIN_DENSE_DATA_H

#include <RcppArmadillo.h>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>
#include "core/hinge_term.h"
#include "core/interrupt.h"
#include "core/memory.h"
#include "core/threads.h"
#include "model/block_sums.h"
#include "model/design.h"
#include "model/page_buffer.h"
#include "model/row_kernels.h"

namespace quorin {

// Whether a dense design keeps every row's norm or computes each when asked:
// a ranking pass reads the pairs' distances, not the rows' norms, which only
// its summary asks for.
enum class RowNorms { cached, onDemand };

class DenseData {
public:
  // The design's columns of R's column-major n x ncol matrix at `x`,
  // standardised as it says. `rowBlock`: rows per block of a pass (0: by
  // the width).
  DenseData(const double* x, std::size_t n, const Design& design,
            RowNorms norms, int threads, std::size_t rowBlock = 0)
    : n(n), q(design.width()), icpt(design.intercept ? 1 : 0),
      block(rowBlock > 0 ? rowBlock : defaultBlock(design.width())),
      kernels(&chosenRowKernels()) {
    // No advice for huge pages: where the kernel compacts memory to find
    // them, the first copy of a session took 5 times as long.
    values.resize(q * n, "the fit's copy of `x`, " + std::to_string(n) +
                             " rows x " + std::to_string(q) + " columns",
                  usableThreads(threads));
    if (norms == RowNorms::cached) {
      try {
        rowNorms.resize(n);
      } catch (const std::bad_alloc&) {
        throw allocationFailure(double(n) * sizeof(double),
                                "the norms of the rows of `x`");
      }
    }
    copy(x, design, threads);
  }

  std::size_t nObs() const { return n; }
  std::size_t nParams() const { return q + icpt; }

  const double* row(std::size_t i) const { return values.data() + i * q; }

  double score(std::size_t i, const double* m) const {
    const double s = kernels->dot(row(i), m + icpt, q);
    return icpt ? m[0] + s : s;
  }

  class Scorer {
  public:
    Scorer(const DenseData& data, const double* m) : data(data), m(m) {}
    double operator()(std::size_t i) const { return data.score(i, m); }

  private:
    const DenseData& data;
    const double* m;
  };
  Scorer scorer(const double* m) const { return Scorer(*this, m); }

  double norm(std::size_t i) const {
    return rowNorms.empty() ? uncachedNorm(i) : rowNorms[i];
  }

  double distance(std::size_t i, std::size_t j) const {
    double d;
    kernels->distances(row(i), values.data(), &j, q, 1, &d);
    return std::sqrt(d);
  }

  // out[u] = distance(i, rows[u]) for u < count
  void distances(std::size_t i, const std::size_t* rows, std::size_t count,
                 double* out) const {
    kernels->distances(row(i), values.data(), rows, q, count, out);
    for (std::size_t u = 0; u < count; ++u) out[u] = std::sqrt(out[u]);
  }

  void prefetch(std::size_t i) const {
    prefetchDoubles(row(i), q);
    if (!rowNorms.empty()) prefetchLine(&rowNorms[i]);
  }

  // What a pass over every row (weighRows()) reads of row i.
  void prefetchForPass(std::size_t i) const { prefetch(i); }

  void needRows(InterruptPoll&) {}

  // For every batch of rows, weigh(first, count, scores, w) sets their w_i
  // from their scores (each batch once, on any thread, in any order); then,
  // unless G is null, G = -sum_i w_i x_i. The rows of a batch are read for
  // their scores and again, still in the cache, for the sum.
  template <class Weigh>
  void weighRows(const double* m, Weigh weigh, double* G, int threads,
                 InterruptPoll& poll) const {
    const std::size_t blocks = blockCount();
    BlockPartials partial(G ? blocks : 0, nParams());
    forBlocks(threads, blocks, poll, [&](std::size_t b) {
      double* P = G ? partial.of(b) : nullptr;
      const std::size_t end = blockEnd(b);
      double score[termBatch], w[termBatch];
      for (std::size_t i0 = b * block; i0 < end; i0 += termBatch) {
        const std::size_t count = end - i0 < termBatch ? end - i0 : termBatch;
        scoreRows(i0, count, m, score, n - (i0 + count));
        weigh(i0, count, score, w);
        if (P) accumulateRows(i0, count, w, 1, P);
      }
    });
    if (G) finishSums(partial, G);
  }

  void scores(const double* m, double* out, int threads,
              InterruptPoll& poll) const {
    weighRows(m, [&](std::size_t first, std::size_t count, const double* score,
                     double*) {
      for (std::size_t k = 0; k < count; ++k) out[first + k] = score[k];
    }, nullptr, threads, poll);
  }

  void combine(const double* w, double* G, int threads,
               InterruptPoll& poll) const {
    const std::size_t blocks = blockCount();
    BlockPartials partial(blocks, nParams());
    forBlocks(threads, blocks, poll, [&](std::size_t b) {
      const std::size_t first = b * block;
      accumulateRows(first, blockEnd(b) - first, w + first, 1, partial.of(b));
    });
    finishSums(partial, G);
  }

  // weighRows() for K weight vectors: weigh(first, count, Z, W) gets the
  // batch's K scores per row, Z[r K + c], and sets its weights W[r K + c].
  // Each row is read from memory once, for its K scores and, still in the
  // cache, for its K gradient contributions.
  template <class Weigh>
  void weighRowsJointly(const double* M, std::size_t K, Weigh weigh,
                        double* G, int threads, InterruptPoll& poll) const {
    const std::size_t blocks = blockCount(), width = nParams();
    BlockPartials partial(G ? blocks : 0, K * width);
    forBlocks(threads, blocks, poll, [&](std::size_t b) {
      double* P = G ? partial.of(b) : nullptr;
      const std::size_t end = blockEnd(b);
      std::vector<double> Z(termBatch * K), W(termBatch * K);
      double score[termBatch];
      for (std::size_t i0 = b * block; i0 < end; i0 += termBatch) {
        const std::size_t count = end - i0 < termBatch ? end - i0 : termBatch;
        for (std::size_t c = 0; c < K; ++c) {
          scoreRows(i0, count, M + c * width, score);
          for (std::size_t r = 0; r < count; ++r) Z[r * K + c] = score[r];
        }
        prefetchBatch(i0 + count, end);
        weigh(i0, count, Z.data(), W.data());
        if (!P) continue;
        for (std::size_t c = 0; c < K; ++c) {
          accumulateRows(i0, count, W.data() + c, K, P + c * width);
        }
      }
    });
    if (!G) return;
    std::vector<double> sum(K * width, 0.0);
    partial.addInto(sum.data());
    for (std::size_t k = 0; k < K * width; ++k) G[k] = -sum[k];
  }

  void scoresJointly(const double* M, std::size_t K, double* Z, int threads,
                     InterruptPoll& poll) const {
    weighRowsJointly(M, K, [&](std::size_t first, std::size_t count,
                               const double* score, double*) {
      std::copy(score, score + count * K, Z + first * K);
    }, nullptr, threads, poll);
  }

  std::size_t partialWidth() const { return nParams(); }

  // P += w x_i
  void accumulate(std::size_t i, double w, double* P) const {
    accumulateRows(i, 1, &w, 1, P);
  }

  void finishPartial(const double* P, double* G) const {
    for (std::size_t k = 0; k < nParams(); ++k) G[k] = -P[k];
  }

private:
  // About 128 KiB of rows per block.
  static std::size_t defaultBlock(std::size_t q) {
    const std::size_t rows = 16384 / (q > 0 ? q : 1);
    return rows < 16 ? 16 : rows > 4096 ? 4096 : rows;
  }

  // The rows of the batch from `first` in the block that ends at `end`:
  // asked for while the terms of the batch before are formed, which read
  // no rows, so that the reads of the rows overlap that work.
  void prefetchBatch(std::size_t first, std::size_t end) const {
    if (first >= end) return;
    const std::size_t count = end - first < termBatch ? end - first : termBatch;
    prefetchDoubles(row(first), count * q);
  }

  // score[r] = <x_i, m> for the rows i = first, ..., first + count - 1,
  // asking for rows ahead up to `after` rows past them
  void scoreRows(std::size_t first, std::size_t count, const double* m,
                 double* score, std::size_t after = 0) const {
    kernels->dots(row(first), q, count, after, m + icpt, score);
    if (icpt) {
      for (std::size_t r = 0; r < count; ++r) score[r] = m[0] + score[r];
    }
  }

  // P += w[r stride] x_i for the rows i = first + r, r < count, in turn
  void accumulateRows(std::size_t first, std::size_t count, const double* w,
                      std::size_t stride, double* P) const {
    kernels->accumulate(row(first), q, count, w, stride, P + icpt,
                        icpt ? P : nullptr);
  }

  std::size_t blockCount() const { return (n + block - 1) / block; }
  std::size_t blockEnd(std::size_t b) const {
    return (b + 1) * block < n ? (b + 1) * block : n;
  }

  void finishSums(const BlockPartials& partial, double* G) const {
    std::vector<double> P(nParams(), 0.0);
    partial.addInto(P.data());
    finishPartial(P.data(), G);
  }

  // Out of line, so that norm() is inlined into the passes over the terms.
#if defined(__GNUC__)
  __attribute__((noinline))
#endif
  double uncachedNorm(std::size_t i) const { return normOf(i); }

  double normOf(std::size_t i) const {
    const double plain =
        std::sqrt(static_cast<double>(icpt) + kernels->dot(row(i), row(i), q));
    return plain > 0.0 && std::isfinite(plain) ? plain : rescaledNorm(i);
  }

  // A row whose squares overflow (entries past 1e154), or underflow to 0,
  // in units of its largest magnitude.
  double rescaledNorm(std::size_t i) const {
    const double* x = row(i);
    double big = icpt ? 1.0 : 0.0;
    for (std::size_t k = 0; k < q; ++k) big = std::max(big, std::fabs(x[k]));
    if (!(big > 0.0) || !std::isfinite(big)) return big;
    double sum = icpt ? (1.0 / big) * (1.0 / big) : 0.0;
    for (std::size_t k = 0; k < q; ++k) {
      const double u = x[k] / big;
      sum += u * u;
    }
    return big * std::sqrt(sum);
  }

  // Blocks of rows, so that the reads run down the columns of R's matrix
  // while the rows written stay in the cache for their norms; four columns
  // at a time, each row's four entries written together.
  void copy(const double* x, const Design& design, int threads) {
    const std::size_t rows = 512;
    const bool centred = !design.center.empty();
    const bool scaled = !design.scale.empty();
    std::vector<double> center(q, 0.0), scale(q, 1.0), inverse(q, 1.0);
    if (centred) center = design.center;
    if (scaled) scale = design.scale;
    // A product by the reciprocal, far cheaper than a division, where the
    // reciprocal is a normal number; the quotient elsewhere.
    std::vector<char> divide(q, 0);
    for (std::size_t k = 0; k < q; ++k) {
      inverse[k] = 1.0 / scale[k];
      divide[k] = !(std::isfinite(inverse[k]) &&
                    std::fabs(inverse[k]) >= std::numeric_limits<double>::min());
    }
    auto value = [&](double v, std::size_t k) {
      if (divide[k]) {
        return centred ? standardised(v, center[k], scale[k]) : v / scale[k];
      }
      const double d = (v - center[k]) * inverse[k];
      return std::isfinite(d) ? d : standardised(v, center[k], scale[k]);
    };
    auto copyRows = [&](std::size_t b) {
      const std::size_t i0 = b * rows;
      const std::size_t i1 = i0 + rows < n ? i0 + rows : n;
      double* const out = values.data();
      std::size_t k = 0;
      for (; k + 4 <= q; k += 4) {
        const double* c0 = x + design.columns[k] * n;
        const double* c1 = x + design.columns[k + 1] * n;
        const double* c2 = x + design.columns[k + 2] * n;
        const double* c3 = x + design.columns[k + 3] * n;
        for (std::size_t i = i0; i < i1; ++i) {
          double* o = out + i * q + k;
          o[0] = value(c0[i], k);
          o[1] = value(c1[i], k + 1);
          o[2] = value(c2[i], k + 2);
          o[3] = value(c3[i], k + 3);
        }
      }
      for (; k < q; ++k) {
        const double* c = x + design.columns[k] * n;
        for (std::size_t i = i0; i < i1; ++i) out[i * q + k] = value(c[i], k);
      }
      if (!rowNorms.empty()) {
        for (std::size_t i = i0; i < i1; ++i) rowNorms[i] = normOf(i);
      }
    };
    // On several threads, the blocks of a page table's pages on one, so
    // that the threads do not wait for each other to fault them in.
    const std::size_t blocks = (n + rows - 1) / rows;
    const std::size_t rowBytes = (q > 0 ? q : 1) * sizeof(double);
    const std::size_t together =
        usableThreads(threads) <= 1
            ? 1
            : std::max<std::size_t>(1, PageBuffer::faultSpan / (rows * rowBytes));
    InterruptPoll poll;
    forBlocks(threads, (blocks + together - 1) / together, poll, [&](std::size_t c) {
      const std::size_t end = std::min(blocks, (c + 1) * together);
      for (std::size_t b = c * together; b < end; ++b) copyRows(b);
    });
  }

  std::size_t n, q, icpt, block;
  const RowKernels* kernels;
  PageBuffer values;  // q x n, row i at i * q
  std::vector<double> rowNorms;
};

}  // namespace quorin

#endif  // QUORIN_DENSE_DATA_H
