// Terms given by their rows rather than drawn: the nodes of a fit over
// shards sum the drawn rows that fall on them, as a sampled evaluation of
// all the rows would.
#ifndef QUORIN_GIVEN_ROWS_H
#define QUORIN_GIVEN_ROWS_H

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

namespace quorin {

// The number of terms of `rows` (0-based, repeats allowed) for a model of
// nObs rows whose terms are rows: `second`, the negatives of pairs, must be
// empty.
inline int givenRowCount(const std::vector<std::size_t>& rows,
                         const std::vector<std::size_t>& second,
                         std::size_t nObs) {
  if (!second.empty()) {
    throw std::invalid_argument("the terms of this model are rows, not pairs");
  }
  if (rows.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("too many terms for one evaluation");
  }
  for (std::size_t i : rows) {
    if (i >= nObs) throw std::invalid_argument("a row of the terms is not a row of the model");
  }
  return static_cast<int>(rows.size());
}

}  // namespace quorin

#endif  // QUORIN_GIVEN_ROWS_H
