// What a model says of its rows at (m, s): each row's score <x_i, m> and
// norm |x_i| (for predictions and their probabilities), and with labels the
// sum and the number of the terms of the error of a scorer drawn from
// N(m, s^2 I), which add over disjoint sets of rows or pairs. The error is
// counted over rows of weights of the summary's own (every row once
// without; the fit's weights are not the bound's), and by group where
// asked (a class's rows, for its own bound).
#ifndef QUORIN_ROW_SUMMARY_H
#define QUORIN_ROW_SUMMARY_H

#include <cstddef>
#include <stdexcept>
#include <vector>
#include "core/interrupt.h"
#include "model/block_sums.h"

namespace quorin {

// Whose errors a summary counts: each row with its weight (every row once
// without), and the sums of each group of rows (groups 0 to G - 1); none
// without `errors` (a fold's fit needs its scores, not its bounds).
struct SummaryWeights {
  const double* weights = nullptr;
  const int* groups = nullptr;
  std::size_t G = 0;
  bool errors = true;
};

struct RowSummary {
  explicit RowSummary(std::size_t n)
    : score(n), norm(n), errorSum(0.0), errorTerms(0.0) {}

  std::vector<double> score, norm;
  double errorSum, errorTerms;  // no terms without labels
  std::vector<double> errorBy, termsBy;  // per group, when asked
};

// The error sums of a summary from each row's error: over every row once,
// or weighted; and by group, each group's in row order.
inline void countErrors(RowSummary& out, std::vector<double>& error,
                        const SummaryWeights& counted, int threads,
                        InterruptPoll& poll) {
  const std::size_t n = error.size();
  const double* w = counted.weights;
  if (counted.groups) {
    out.errorBy.assign(counted.G, 0.0);
    out.termsBy.assign(counted.G, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const int g = counted.groups[i];
      if (g < 0 || static_cast<std::size_t>(g) >= counted.G) {
        throw std::invalid_argument("groups must be numbered from 1 to their count");
      }
      out.errorBy[g] += w ? w[i] * error[i] : error[i];
      out.termsBy[g] += w ? w[i] : 1.0;
    }
  }
  if (!w) {
    out.errorSum = orderedSum(error.data(), n, threads, poll);
    out.errorTerms = static_cast<double>(n);
    return;
  }
  std::vector<double> weights(w, w + n);
  out.errorTerms = orderedSum(weights.data(), n, threads, poll);
  for (std::size_t i = 0; i < n; ++i) error[i] *= w[i];
  out.errorSum = orderedSum(error.data(), n, threads, poll);
}

}  // namespace quorin

#endif  // QUORIN_ROW_SUMMARY_H
