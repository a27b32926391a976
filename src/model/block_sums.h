// Sums that do not depend on the number of threads: terms are grouped into
// blocks fixed by the size of the pass alone, each block is summed in term
// order by whichever thread takes it, and the blocks' partial sums are
// added in block order.
#ifndef QUORIN_BLOCK_SUMS_H
#define QUORIN_BLOCK_SUMS_H

#include <cstddef>
#include <vector>
#include "core/interrupt.h"
#include "core/threads.h"

namespace quorin {

// Partial sums of `width` values per block, for `blocks` blocks.
class BlockPartials {
public:
  BlockPartials(std::size_t blocks, std::size_t width)
    : width(width), values(blocks * width, 0.0) {}

  double* of(std::size_t block) { return values.data() + block * width; }

  // into[k] += the partial sums k of every block, in block order.
  void addInto(double* into) const {
    const std::size_t blocks = width > 0 ? values.size() / width : 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      const double* part = values.data() + b * width;
      for (std::size_t k = 0; k < width; ++k) into[k] += part[k];
    }
  }

private:
  std::size_t width;
  std::vector<double> values;
};

// The sum of n values: blocks of `block` values summed on the team, then
// the blocks' sums in order.
inline double orderedSum(const double* values, std::size_t n, int threads,
                         InterruptPoll& poll, std::size_t block = 8192) {
  const std::size_t blocks = (n + block - 1) / block;
  BlockPartials partial(blocks, 1);
  forBlocks(threads, blocks, poll, [&](std::size_t b) {
    const std::size_t end = (b + 1) * block < n ? (b + 1) * block : n;
    double sum = 0.0;
    for (std::size_t i = b * block; i < end; ++i) sum += values[i];
    *partial.of(b) = sum;
  });
  double total = 0.0;
  partial.addInto(&total);
  return total;
}

}  // namespace quorin

#endif  // QUORIN_BLOCK_SUMS_H
