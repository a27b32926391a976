// A sparse design: R's dgCMatrix read in place (the design's columns of it),
// standardised implicitly, and a row-compressed copy of those columns made
// only where drawn terms or pairs need rows. It offers what dense_data.h
// lists.
//
// With u = x / scale (the stored values) and a = center / scale (dense,
// one per column), the standardised row u_i - a is never formed: its score
// is <u_i, m> - <a, m>, its squared norm the sum over the row's entries of
// (u_ij - a_j)^2 plus the a_j^2 of the columns it has no entry in, and a
// sum of w_i (u_i - a) is sum_i w_i u_i - (sum_i w_i) a. Sums over a row
// run in column order, over a column in row order, and over rows in fixed
// blocks (block_sums.h), so no value depends on the number of threads.
#ifndef QUORIN_SPARSE_DATA_H
#define QUORIN_SPARSE_DATA_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>
#include "core/hinge_term.h"
#include "core/interrupt.h"
#include "core/memory.h"
#include "core/threads.h"
#include "model/block_sums.h"
#include "model/csc_view.h"
#include "model/design.h"

namespace quorin {

class SparseData {
public:
  // The design's columns of `x`. Every row's norm is cached: a row's
  // entries are spread over the columns, so the norms come from one pass
  // over all of them.
  SparseData(const CscView& x, const Design& design, int threads,
             std::size_t rowBlock = 0)
    : csc(x), n(x.n), q(design.width()), icpt(design.intercept ? 1 : 0),
      block(rowBlock > 0 ? rowBlock : 8192), cols(design.columns),
      spread(design.width(), 1.0), centred(false), offsetNormSq(0.0L),
      rowsMade(false) {
    if (!design.scale.empty()) spread = design.scale;
    if (!design.center.empty()) {
      offsets.assign(q, 0.0);
      for (std::size_t k = 0; k < q; ++k) {
        offsets[k] = design.center[k] / spread[k];
        if (offsets[k] != 0.0) centred = true;
        offsetNormSq += static_cast<long double>(offsets[k]) * offsets[k];
      }
      if (!centred) offsets.clear();
    }
    columnBlocks();
    cacheNorms(threads);
  }

  std::size_t nObs() const { return n; }
  std::size_t nParams() const { return q + icpt; }

  // The row-compressed copy of the design's columns, observations
  // contiguous, each row's entries in column order.
  void needRows(InterruptPoll& poll) {
    if (rowsMade) return;
    start.assign(n + 1, 0);
    for (std::size_t k = 0; k < q; ++k) {
      const std::size_t j = cols[k];
      for (int e = csc.colStart[j]; e < csc.colStart[j + 1]; ++e) {
        ++start[static_cast<std::size_t>(csc.rowIndex[e]) + 1];
      }
    }
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    index.resize(start[n]);
    value.resize(start[n]);
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t c = 0; c + 1 < bounds.size(); ++c) {
      poll();
      for (std::size_t k = bounds[c]; k < bounds[c + 1]; ++k) {
        const std::size_t j = cols[k];
        const double s = spread[k];
        for (int e = csc.colStart[j]; e < csc.colStart[j + 1]; ++e) {
          const std::size_t at = next[static_cast<std::size_t>(csc.rowIndex[e])]++;
          index[at] = static_cast<int>(k);
          value[at] = csc.values[e] / s;
        }
      }
    }
    rowsMade = true;
  }

  // <x_i, m> of single rows, from the row copy.
  class Scorer {
  public:
    Scorer(const SparseData& data, const double* m)
      : data(data), m(m), centring(data.offsetDot(m + data.icpt)) {}
    double operator()(std::size_t i) const {
      const double* w = m + data.icpt;
      double sum = 0.0;
      for (std::size_t e = data.start[i]; e < data.start[i + 1]; ++e) {
        sum += data.value[e] * w[data.index[e]];
      }
      sum -= centring;
      return data.icpt ? m[0] + sum : sum;
    }

  private:
    const SparseData& data;
    const double* m;
    double centring;
  };
  Scorer scorer(const double* m) const { return Scorer(*this, m); }

  // Every row's <x_i, m>, from R's columns: x_ij (m_j / scale_j) added in
  // column order.
  void scores(const double* m, double* out, int threads,
              InterruptPoll& poll) const {
    std::fill(out, out + n, 0.0);
    const double* w = m + icpt;
    std::vector<double> weight(q);
    for (std::size_t k = 0; k < q; ++k) weight[k] = w[k] / spread[k];
    forEntriesByRow(threads, poll, [&](std::size_t k, std::size_t e,
                                       std::size_t i) {
      out[i] += csc.values[e] * weight[k];
    });
    const double centring = offsetDot(w);
    const double lead = icpt ? m[0] : 0.0;
    for (std::size_t i = 0; i < n; ++i) out[i] = lead + (out[i] - centring);
  }

  template <class Weigh>
  void weighRows(const double* m, Weigh weigh, double* G, int threads,
                 InterruptPoll& poll) const {
    std::vector<double> score(n), w(n);
    scores(m, score.data(), threads, poll);
    const std::size_t blocks = (n + block - 1) / block;
    forBlocks(threads, blocks, poll, [&](std::size_t b) {
      const std::size_t end = (b + 1) * block < n ? (b + 1) * block : n;
      for (std::size_t i0 = b * block; i0 < end; i0 += termBatch) {
        const std::size_t count = end - i0 < termBatch ? end - i0 : termBatch;
        weigh(i0, count, score.data() + i0, w.data() + i0);
      }
    });
    if (G) combine(w.data(), G, threads, poll);
  }

  // G = -sum_i w_i x_i: each column's sum over its entries, in row order.
  void combine(const double* w, double* G, int threads,
               InterruptPoll& poll) const {
    const double total = orderedSum(w, n, threads, poll, block);
    if (icpt) G[0] = -total;
    const std::size_t blocks = bounds.size() - 1;
    forBlocks(threads, blocks, poll, [&](std::size_t c) {
      for (std::size_t k = bounds[c]; k < bounds[c + 1]; ++k) {
        const std::size_t j = cols[k];
        // Each entry on the fitted scale before it is added: n raw entries
        // near the largest double would overflow the sum.
        const double inverse = 1.0 / spread[k];
        double sum = 0.0;
        for (int e = csc.colStart[j]; e < csc.colStart[j + 1]; ++e) {
          sum += w[csc.rowIndex[e]] * (csc.values[e] * inverse);
        }
        double g = -sum;
        if (centred) g += total * offsets[k];
        G[icpt + k] = g;
      }
    });
  }

  // scores() for K weight vectors M_c = M + c nParams(): Z[i K + c], each
  // stored entry read once for its K products.
  void scoresJointly(const double* M, std::size_t K, double* Z, int threads,
                     InterruptPoll& poll) const {
    const std::size_t width = nParams();
    std::fill(Z, Z + n * K, 0.0);
    std::vector<double> weight(q * K);  // column k's K weights at k K
    for (std::size_t c = 0; c < K; ++c) {
      for (std::size_t k = 0; k < q; ++k) {
        weight[k * K + c] = M[c * width + icpt + k] / spread[k];
      }
    }
    forEntriesByRow(threads, poll, [&](std::size_t k, std::size_t e,
                                       std::size_t i) {
      const double v = csc.values[e];
      const double* w = weight.data() + k * K;
      double* z = Z + i * K;
      for (std::size_t c = 0; c < K; ++c) z[c] += v * w[c];
    });
    std::vector<double> centring(K), lead(K, 0.0);
    for (std::size_t c = 0; c < K; ++c) {
      centring[c] = offsetDot(M + c * width + icpt);
      if (icpt) lead[c] = M[c * width];
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < K; ++c) {
        Z[i * K + c] = lead[c] + (Z[i * K + c] - centring[c]);
      }
    }
  }

  template <class Weigh>
  void weighRowsJointly(const double* M, std::size_t K, Weigh weigh,
                        double* G, int threads, InterruptPoll& poll) const {
    std::vector<double> Z(n * K), W(n * K);
    scoresJointly(M, K, Z.data(), threads, poll);
    const std::size_t blocks = (n + block - 1) / block;
    forBlocks(threads, blocks, poll, [&](std::size_t b) {
      const std::size_t end = (b + 1) * block < n ? (b + 1) * block : n;
      for (std::size_t i0 = b * block; i0 < end; i0 += termBatch) {
        const std::size_t count = end - i0 < termBatch ? end - i0 : termBatch;
        weigh(i0, count, Z.data() + i0 * K, W.data() + i0 * K);
      }
    });
    if (G) combineJointly(W.data(), K, G, threads, poll);
  }

  // combine() for K weight vectors W[i K + c]: G_c = -sum_i W_ic x_i at
  // G + c nParams(), each stored entry read once for its K products.
  void combineJointly(const double* W, std::size_t K, double* G, int threads,
                      InterruptPoll& poll) const {
    const std::size_t width = nParams();
    const std::size_t rowBlocks = (n + block - 1) / block;
    BlockPartials sums(rowBlocks, K);
    forBlocks(threads, rowBlocks, poll, [&](std::size_t b) {
      double* P = sums.of(b);
      const std::size_t end = (b + 1) * block < n ? (b + 1) * block : n;
      for (std::size_t i = b * block; i < end; ++i) {
        for (std::size_t c = 0; c < K; ++c) P[c] += W[i * K + c];
      }
    });
    std::vector<double> total(K, 0.0);
    sums.addInto(total.data());
    if (icpt) {
      for (std::size_t c = 0; c < K; ++c) G[c * width] = -total[c];
    }
    forBlocks(threads, bounds.size() - 1, poll, [&](std::size_t g) {
      std::vector<double> sum(K);
      for (std::size_t k = bounds[g]; k < bounds[g + 1]; ++k) {
        const std::size_t j = cols[k];
        const double inverse = 1.0 / spread[k];
        std::fill(sum.begin(), sum.end(), 0.0);
        for (int e = csc.colStart[j]; e < csc.colStart[j + 1]; ++e) {
          const double x = csc.values[e] * inverse;
          const double* w = W + static_cast<std::size_t>(csc.rowIndex[e]) * K;
          for (std::size_t c = 0; c < K; ++c) sum[c] += w[c] * x;
        }
        for (std::size_t c = 0; c < K; ++c) {
          double value = -sum[c];
          if (centred) value += total[c] * offsets[k];
          G[c * width + icpt + k] = value;
        }
      }
    });
  }

  // A block's partial sums: the parameters, then the sum of the weights
  // (for the centring, applied once by finishPartial()).
  std::size_t partialWidth() const { return nParams() + 1; }

  void accumulate(std::size_t i, double w, double* P) const {
    if (icpt) P[0] += w;
    double* at = P + icpt;
    for (std::size_t e = start[i]; e < start[i + 1]; ++e) {
      at[index[e]] += w * value[e];
    }
    P[nParams()] += w;
  }

  void finishPartial(const double* P, double* G) const {
    for (std::size_t k = 0; k < nParams(); ++k) G[k] = -P[k];
    if (!centred) return;
    const double total = P[nParams()];
    for (std::size_t k = 0; k < q; ++k) G[icpt + k] += total * offsets[k];
  }

  double norm(std::size_t i) const { return rowNorms[i]; }

  // |u_i - u_j| of two rows of the copy, their index lists merged: exact
  // differences, no cancellation for close rows.
  double distance(std::size_t i, std::size_t j) const {
    std::size_t a = start[i], b = start[j];
    const std::size_t ea = start[i + 1], eb = start[j + 1];
    double sum = 0.0;
    while (a < ea && b < eb) {
      double d;
      if (index[a] == index[b]) {
        d = value[a++] - value[b++];
      } else if (index[a] < index[b]) {
        d = value[a++];
      } else {
        d = value[b++];
      }
      sum += d * d;
    }
    for (; a < ea; ++a) sum += value[a] * value[a];
    for (; b < eb; ++b) sum += value[b] * value[b];
    return std::sqrt(sum);
  }

  void distances(std::size_t i, const std::size_t* rows, std::size_t count,
                 double* out) const {
    for (std::size_t u = 0; u < count; ++u) out[u] = distance(i, rows[u]);
  }

  // A pass over every row reads R's columns, not the rows (which may not
  // be made).
  void prefetchForPass(std::size_t) const {}

  void prefetch(std::size_t i) const {
    const std::size_t b = start[i], e = start[i + 1];
    if (e > b) {
      prefetchDoubles(value.data() + b, e - b);
      prefetchLine(index.data() + b);
    }
  }

private:
  // Groups of columns of about a million entries, the units between which
  // passes over R's columns poll for interrupts.
  void columnBlocks() {
    bounds.assign(1, 0);
    std::size_t entries = 0;
    for (std::size_t k = 0; k < q; ++k) {
      entries += entriesOf(csc, cols[k]) + 1;
      if (entries >= (std::size_t(1) << 20) || k + 1 == q) {
        bounds.push_back(k + 1);
        entries = 0;
      }
    }
  }

  // <a, m'> over the design's columns, 0 when nothing is centred.
  double offsetDot(const double* w) const {
    double sum = 0.0;
    for (std::size_t k = 0; k < offsets.size(); ++k) sum += offsets[k] * w[k];
    return sum;
  }

  // entry(k, e, i) for every stored entry e (row i) of the design's column
  // k: a group of columns at a time, its rows split into one range per
  // thread, so that each row's entries come in column order whatever the
  // number of threads; R is polled between groups. No more ranges than
  // threads: each costs a binary search in every column of the group,
  // dearer than the few entries a text-like column has in it. entry must
  // not throw.
  template <class Entry>
  void forEntriesByRow(int threads, InterruptPoll& poll, Entry entry) const {
    std::size_t ranges = static_cast<std::size_t>(usableThreads(threads));
    if (ranges > n / 64 + 1) ranges = n / 64 + 1;
    for (std::size_t c = 0; c + 1 < bounds.size(); ++c) {
      forBlocks(threads, ranges, poll, [&](std::size_t t) {
        const Slice mine = sliceOf(n, static_cast<int>(t),
                                   static_cast<int>(ranges));
        const int first = static_cast<int>(mine.begin);
        const int last = static_cast<int>(mine.end);
        for (std::size_t k = bounds[c]; k < bounds[c + 1]; ++k) {
          const std::size_t j = cols[k];
          const int* begin = csc.rowIndex + csc.colStart[j];
          const int* end = csc.rowIndex + csc.colStart[j + 1];
          const int* e = ranges == 1 ? begin : std::lower_bound(begin, end, first);
          for (; e < end && *e < last; ++e) {
            entry(k, static_cast<std::size_t>(e - csc.rowIndex),
                  static_cast<std::size_t>(*e));
          }
        }
      });
    }
  }

  // |u_i - a| (and the intercept's 1): the row's entries against a
  // exactly, plus the a_j^2 of the columns without an entry as |a|^2 less
  // those with one, in extended precision (a nearly constant column has a
  // large a_j, and its a_j^2 cancels); round-off below 0 is 0.
  void cacheNorms(int threads) {
    std::vector<long double> sum(n, 0.0L), covered(n, 0.0L);
    InterruptPoll poll;
    forEntriesByRow(threads, poll, [&](std::size_t k, std::size_t e,
                                       std::size_t i) {
      const double u = csc.values[e] / spread[k];
      const double a = centred ? offsets[k] : 0.0;
      const long double d = static_cast<long double>(u) - a;
      sum[i] += d * d;
      covered[i] += static_cast<long double>(a) * a;
    });
    rowNorms.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      long double rest = centred ? offsetNormSq - covered[i] : 0.0L;
      if (rest < 0.0L) rest = 0.0L;
      const double plain = std::sqrt(static_cast<double>(sum[i] + rest) +
                                     static_cast<double>(icpt));
      // A row whose squares overflow a double (entries past 1e154) has its
      // norm from the extended sum, as a dense row has from its rescaled
      // entries.
      rowNorms[i] = std::isfinite(plain) ? plain : static_cast<double>(
          std::sqrt(sum[i] + rest + static_cast<long double>(icpt)));
    }
  }

  CscView csc;
  std::size_t n, q, icpt, block;
  std::vector<std::size_t> cols, bounds;
  std::vector<double> spread, offsets, rowNorms;
  bool centred;
  long double offsetNormSq;
  bool rowsMade;
  std::vector<std::size_t> start;
  std::vector<int> index;
  std::vector<double> value;
};

}  // namespace quorin

#endif  // QUORIN_SPARSE_DATA_H
