// The sparse layout: R's column-compressed matrix (a dgCMatrix, read in
// place) and, where sampled terms or pairs need rows, one row-compressed
// copy of it, observations contiguous, for the risk models of sparse data
// (sparse_risk.h).
//
// Standardising keeps the rows sparse: with u = x / scale (stored) and
// a = center / scale (dense, p entries), the standardised row u - a is never
// formed. Its score is <u, m> - <a, m>, its squared norm
// sum over the row's entries of (u_j - a_j)^2 plus the a_j^2 of the columns
// it has no entry in (cached per row), and a gradient sum_i w_i (u_i - a) is
// sum_i w_i u_i - (sum_i w_i) a.
#ifndef QUORIN_SPARSE_ROWS_H
#define QUORIN_SPARSE_ROWS_H

#include <Rcpp.h>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>
#include "csc_view.h"
#include "threads.h"

namespace quorin {

// Calls entry(j, k, i) for every stored entry k (row i) of column j, the
// rows split into `threads` blocks, one per thread: each row's entries come
// in increasing column order whatever the number of threads, so that sums
// over a row do not depend on it. entry must not throw.
template <class Entry>
void forEntriesByRow(const CscView& x, int threads, Entry entry) {
  runTeam(threads, [&](int t, int T) {
    const Slice block = sliceOf(x.n, t, T);
    const int first = static_cast<int>(block.begin);
    const int last = static_cast<int>(block.end);
    for (std::size_t j = 0; j < x.p; ++j) {
      const int* begin = x.rowIndex + x.colStart[j];
      const int* end = x.rowIndex + x.colStart[j + 1];
      const int* k = T == 1 ? begin : std::lower_bound(begin, end, first);
      for (; k < end && *k < last; ++k) {
        entry(j, static_cast<std::size_t>(k - x.rowIndex),
              static_cast<std::size_t>(*k));
      }
    }
  });
}

class SparseRows {
public:
  SparseRows() : n(0), p(0), centred(false), offsetNormSq(0.0L), rowsMade(false) {}

  // Reads `x` in O(nnz + n + p): u_ij = x_ij / scale_j (scale may be null:
  // 1), times labels[i] when labels are given; with `center` (needs scale)
  // the rows are taken as centred on a. `norms`: cache every row's
  // standardised norm (times |label|). The row-compressed copy is made only
  // by makeRows(): full passes read R's columns.
  void build(const CscView& x, const double* center, const double* scale,
             const double* labels, bool norms, int threads) {
    csc = x;
    n = x.n;
    p = x.p;
    spread.assign(p, 1.0);
    if (scale) spread.assign(scale, scale + p);
    offsets.assign(0, 0.0);
    centred = false;
    offsetNormSq = 0.0L;
    if (center) {
      offsets.assign(p, 0.0);
      for (std::size_t j = 0; j < p; ++j) {
        offsets[j] = center[j] / spread[j];
        if (offsets[j] != 0.0) centred = true;
        offsetNormSq += static_cast<long double>(offsets[j]) * offsets[j];
      }
      if (!centred) offsets.clear();
    }
    const std::size_t nnz = static_cast<std::size_t>(x.colStart[p]);
    for (std::size_t k = 0; k < nnz; ++k) {
      const int i = x.rowIndex[k];
      if (i < 0 || static_cast<std::size_t>(i) >= n) {
        Rcpp::stop("x has a row index out of range");
      }
    }
    label.assign(0, 0.0);
    if (labels) label.assign(labels, labels + n);
    rowsMade = false;
    start.clear();
    index.clear();
    value.clear();
    rowNorms.assign(norms ? n : 0, 0.0);
    if (norms) cacheNorms(threads);
  }

  // The row-compressed copy, observations contiguous, labels multiplied in.
  void makeRows(int threads) {
    if (rowsMade) return;
    start.assign(n + 1, 0);
    const std::size_t nnz = static_cast<std::size_t>(csc.colStart[p]);
    for (std::size_t k = 0; k < nnz; ++k) {
      ++start[static_cast<std::size_t>(csc.rowIndex[k]) + 1];
    }
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    index.resize(nnz);
    value.resize(nnz);
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    // Columns in increasing order: each row's entries come out sorted.
    for (std::size_t j = 0; j < p; ++j) {
      const double sd = spread[j];
      for (int k = csc.colStart[j]; k < csc.colStart[j + 1]; ++k) {
        const std::size_t i = static_cast<std::size_t>(csc.rowIndex[k]);
        const std::size_t at = next[i]++;
        index[at] = static_cast<int>(j);
        value[at] = csc.values[k] / sd;
      }
    }
    if (!label.empty()) {
      runTeam(threads, [&](int t, int T) {
        const Slice mine = sliceOf(n, t, T);
        for (std::size_t i = mine.begin; i < mine.end; ++i) {
          for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
            value[k] *= label[i];
          }
        }
      });
    }
    rowsMade = true;
  }

  std::size_t nObs() const { return n; }
  std::size_t nFeatures() const { return p; }
  std::size_t begin(std::size_t i) const { return start[i]; }
  std::size_t end(std::size_t i) const { return start[i + 1]; }
  const int* indices() const { return index.data(); }
  const double* values() const { return value.data(); }
  const CscView& columns() const { return csc; }
  const std::vector<double>& scales() const { return spread; }
  bool isCentred() const { return centred; }
  // a = center / scale (empty when nothing is centred).
  const std::vector<double>& offset() const { return offsets; }
  double rowNorm(std::size_t i) const { return rowNorms[i]; }

  // <stored row i, m> (makeRows() first).
  double dot(std::size_t i, const double* m) const {
    double sum = 0.0;
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
      sum += value[k] * m[index[k]];
    }
    return sum;
  }

  // <stored row i, m> for every row, from R's columns, each row's terms in
  // the order of dot(): x_ij (m_j / scale_j), times the label at the end.
  void dots(const double* m, double* out, int threads) const {
    std::fill(out, out + n, 0.0);
    std::vector<double> weight(p);
    for (std::size_t j = 0; j < p; ++j) weight[j] = m[j] / spread[j];
    forEntriesByRow(csc, threads, [&](std::size_t j, std::size_t k,
                                      std::size_t i) {
      out[i] += csc.values[k] * weight[j];
    });
    if (label.empty()) return;
    for (std::size_t i = 0; i < n; ++i) out[i] *= label[i];
  }

  // <a, m>, 0 when nothing is centred.
  double offsetDot(const double* m) const {
    double sum = 0.0;
    for (std::size_t j = 0; j < offsets.size(); ++j) sum += offsets[j] * m[j];
    return sum;
  }

  // ||u_i - u_j|| of two stored rows (labels not multiplied in), their
  // index lists merged: exact differences, no cancellation for close rows.
  double differenceNorm(std::size_t i, std::size_t j) const {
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

private:
  // ||u_i - a|| (times |label|): the row's entries against a exactly, plus
  // the a_j^2 of the columns without an entry as ||a||^2 less those with
  // one, in extended precision (a nearly constant column has a large a_j,
  // and its a_j^2 cancels); round-off below 0 is 0.
  void cacheNorms(int threads) {
    std::vector<long double> sum(n, 0.0L), covered(n, 0.0L);
    forEntriesByRow(csc, threads, [&](std::size_t j, std::size_t k,
                                      std::size_t i) {
      const double u = csc.values[k] / spread[j];
      const double a = centred ? offsets[j] : 0.0;
      const long double d = static_cast<long double>(u) - a;
      sum[i] += d * d;
      covered[i] += static_cast<long double>(a) * a;
    });
    for (std::size_t i = 0; i < n; ++i) {
      long double rest = centred ? offsetNormSq - covered[i] : 0.0L;
      if (rest < 0.0L) rest = 0.0L;
      const double y = label.empty() ? 1.0 : label[i];
      rowNorms[i] = std::fabs(y) * std::sqrt(static_cast<double>(sum[i] + rest));
    }
  }

  CscView csc;
  std::size_t n, p;
  std::vector<std::size_t> start;
  std::vector<int> index;
  std::vector<double> value;
  std::vector<double> spread, offsets, rowNorms, label;
  bool centred;
  long double offsetNormSq;
  bool rowsMade;
};

}  // namespace quorin

#endif  // QUORIN_SPARSE_ROWS_H
