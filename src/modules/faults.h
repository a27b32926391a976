// The errors that a term of the risk models can raise, with the messages of
// the Armadillo or Boost call that raises them in the straightforward
// evaluation, and the first failing term of a pass.
#ifndef QUORIN_FAULTS_H
#define QUORIN_FAULTS_H

#include <RcppArmadillo.h>
#include <cstddef>
#include <limits>
#include "core/hinge_term.h"

namespace quorin {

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

// The first failing term of a pass and why it failed, raised once the pass
// has stopped.
class FirstFault {
public:
  enum Kind { none, row, label, length, notANumber };

  FirstFault()
    : term(std::numeric_limits<std::size_t>::max()), kind(none), g(0.0),
      sigma(0.0) {}

  void record(std::size_t t, Kind k, double gt = 0.0, double sigmat = 0.0) {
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
  std::size_t term;
  Kind kind;
  double g, sigma;
};

}  // namespace quorin

#endif  // QUORIN_FAULTS_H
