// R's column-compressed sparse matrix (a dgCMatrix), read in place.
#ifndef QUORIN_CSC_VIEW_H
#define QUORIN_CSC_VIEW_H

#include <Rcpp.h>
#include <cstddef>

namespace quorin {

// The slots of a dgCMatrix: n x p, column j's entries at [colStart[j],
// colStart[j + 1]) of rowIndex (0-based, increasing) and values.
struct CscView {
  std::size_t n, p;
  const int* colStart;
  const int* rowIndex;
  const double* values;
};

// A dgCMatrix whose structure R has checked (see check_sparse_x()), not
// copied: the object must outlive the view. What no valid dgCMatrix has is
// refused again here, so that no pass reads past a slot.
inline CscView cscOf(const Rcpp::S4& x) {
  const Rcpp::IntegerVector dim = x.slot("Dim");
  const Rcpp::IntegerVector p = x.slot("p");
  const Rcpp::IntegerVector i = x.slot("i");
  const Rcpp::NumericVector v = x.slot("x");
  if (dim.size() != 2 || p.size() != dim[1] + 1 || i.size() != v.size() ||
      p[0] != 0 || p[dim[1]] != v.size()) {
    Rcpp::stop("x must be a dgCMatrix");
  }
  CscView view;
  view.n = static_cast<std::size_t>(dim[0]);
  view.p = static_cast<std::size_t>(dim[1]);
  view.colStart = p.begin();
  view.rowIndex = i.begin();
  view.values = v.begin();
  return view;
}

inline std::size_t entriesOf(const CscView& x, std::size_t j) {
  return static_cast<std::size_t>(x.colStart[j + 1] - x.colStart[j]);
}

}  // namespace quorin

#endif  // QUORIN_CSC_VIEW_H
