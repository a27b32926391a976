// What a model says of its rows at (m, s): each row's score <x_i, m> and
// norm |x_i| (for predictions and their probabilities), and with labels the
// sum and the number of the terms of the error of a scorer drawn from
// N(m, s^2 I), which add over disjoint sets of rows or pairs.
#ifndef QUORIN_ROW_SUMMARY_H
#define QUORIN_ROW_SUMMARY_H

#include <cstddef>
#include <vector>

namespace quorin {

struct RowSummary {
  explicit RowSummary(std::size_t n)
    : score(n), norm(n), errorSum(0.0), errorTerms(0.0) {}

  std::vector<double> score, norm;
  double errorSum, errorTerms;  // no terms without labels
};

}  // namespace quorin

#endif  // QUORIN_ROW_SUMMARY_H
