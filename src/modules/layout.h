// The data of a fit as the kernels read it: the dense layout, with the
// per-fit caches of what depends on the data alone.
//
// A layout holds n observations of p features and offers the kernels
// (terms.h) what they need of observation i:
//   nObs(), nFeatures()
//   row(i)         its p stored values, contiguous (label-scaled for
//                  classification: value * y_i, as y_i * x_i is formed)
//   rowNorm(i)     the cached Armadillo norm(row(i), 2), where asked for
//   prefetch(i)    a hint that row(i) and its norm are needed soon
// and it is built once per fit.
#ifndef QUORIN_LAYOUT_H
#define QUORIN_LAYOUT_H

#include <RcppArmadillo.h>
#include <cstddef>
#include <vector>
#include "core/memory.h"

namespace quorin {

// A 1 x p row over existing memory, for Armadillo's dot and norm.
inline arma::rowvec rowOver(const double* mem, arma::uword p) {
  return arma::rowvec(const_cast<double*>(mem), p, false, true);
}

// Armadillo's norm of order 2 of the row at `mem`, as it computes it for a
// row vector of p entries (its own loop below 32 entries, BLAS dnrm2 from
// 32, a rescaled computation when the result is 0 or not finite).
inline double rowNorm(const double* mem, arma::uword p) {
  if (p == 0) return arma::norm(arma::rowvec(), 2);
  return arma::norm(rowOver(mem, p), 2);
}

// Observations contiguous: column i of a p x n matrix is observation i.
class DenseRows {
public:
  DenseRows() : n(0), p(0) {}

  // The module functions' own copy X (n x p), rearranged in place by
  // Armadillo's low-memory transpose; the first `labelled` rows are
  // multiplied by their labels when `labels` is given (rows past them
  // cannot be used: their terms fail on the label). `norms`: cache the
  // norm of every stored row.
  void adopt(arma::mat& X, const double* labels, arma::uword labelled,
             bool norms) {
    n = X.n_rows;
    p = X.n_cols;
    arma::inplace_trans(X, "lowmem");
    values = std::move(X);
    X.reset();
    finish(labels, labels ? (labelled < n ? labelled : n) : 0, norms);
  }

  arma::uword nObs() const { return n; }
  arma::uword nFeatures() const { return p; }

  const double* row(arma::uword i) const {
    return values.memptr() + static_cast<std::size_t>(i) * p;
  }

  double rowNorm(arma::uword i) const { return norms[i]; }

  // Every cache line of the row, also the last one of a row that does not
  // start on a line, and its norm.
  void prefetch(arma::uword i) const {
    prefetchDoubles(row(i), p);
    if (!norms.empty()) prefetchLine(&norms[i]);
  }

private:
  // y * x entry by entry, as Armadillo evaluates y * row.
  void scaleRow(arma::uword i, double y) {
    double* r = values.memptr() + static_cast<std::size_t>(i) * p;
    for (arma::uword j = 0; j < p; ++j) r[j] = r[j] * y;
  }

  // Scales the first `scaled` rows by their labels and caches the norms.
  void finish(const double* labels, arma::uword scaled, bool withNorms) {
    if (withNorms) norms.assign(n, 0.0);
    for (arma::uword i = 0; i < n; ++i) {
      if (i < scaled) scaleRow(i, labels[i]);
      if (withNorms) norms[i] = quorin::rowNorm(row(i), p);
    }
  }

  arma::uword n, p;
  arma::mat values;  // p x n
  std::vector<double> norms;
};

}  // namespace quorin

#endif  // QUORIN_LAYOUT_H
