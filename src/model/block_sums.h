// Sums that do not depend on the number of threads: terms are grouped into
// blocks fixed by the size of the pass alone, each block is summed in term
// order by whichever thread takes it, and the blocks' partial sums are
// added in block order.
#ifndef QUORIN_BLOCK_SUMS_H
#define QUORIN_BLOCK_SUMS_H

#include <cstddef>
#include <cstdint>
#include <vector>
#include "core/interrupt.h"
#include "core/threads.h"

namespace quorin {

// Partial sums of `width` values per block, for `blocks` blocks. Blocks
// next to each other run at the same time on different threads, and their
// sums, side by side, slowed the threads that wrote them (the cache lines'
// owners, and the prefetchers that fetch the lines around them, passing
// them to and fro: sums within a KiB of another thread's ran 2 to 3 times
// slower). Each block's sums start on a line of their own, and those of
// the blocks of one round of the team lie apart: block b's next neighbours
// in memory are blocks b - lanes and b + lanes, run long before or after
// it, and with fewer blocks than that each has a line-padded KiB or more.
class BlockPartials {
public:
  BlockPartials(std::size_t blocks, std::size_t width)
    : width(width), stride(strideOf(blocks, width)), blocks(blocks),
      perLane((blocks + lanes - 1) / lanes),
      values(slots() * stride + lineDoubles, 0.0) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(values.data());
    const std::uintptr_t line = lineDoubles * sizeof(double);
    first = values.data() + ((line - at % line) % line) / sizeof(double);
  }

  double* of(std::size_t block) { return first + slot(block) * stride; }

  // into[k] += the partial sums k of every block, in block order.
  void addInto(double* into) const {
    for (std::size_t b = 0; b < blocks; ++b) {
      const double* part = first + slot(b) * stride;
      for (std::size_t k = 0; k < width; ++k) into[k] += part[k];
    }
  }

private:
  static constexpr std::size_t lineDoubles = 8, lanes = 64,
                               apartDoubles = 256;

  static std::size_t strideOf(std::size_t blocks, std::size_t width) {
    const std::size_t lines = (width + lineDoubles - 1) / lineDoubles * lineDoubles;
    return blocks > lanes || lines >= apartDoubles ? lines : apartDoubles;
  }

  std::size_t slots() const { return blocks > lanes ? lanes * perLane : blocks; }

  std::size_t slot(std::size_t block) const {
    return blocks > lanes ? (block % lanes) * perLane + block / lanes : block;
  }

  std::size_t width, stride, blocks, perLane;
  std::vector<double> values;
  double* first;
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

// orderedSum() of a and of b, each n values, the same two sums. A block's
// sum is a chain of additions, each waiting for the last: the chains of
// both arrays and of four blocks advance together, so that they overlap.
inline void orderedSums(const double* a, const double* b, std::size_t n,
                        int threads, InterruptPoll& poll, double& sumA,
                        double& sumB, std::size_t block = 8192) {
  constexpr std::size_t together = 4;
  const std::size_t blocks = (n + block - 1) / block;
  BlockPartials partial(blocks, 2);
  auto one = [&](std::size_t c) {
    const std::size_t end = (c + 1) * block < n ? (c + 1) * block : n;
    double u = 0.0, v = 0.0;
    for (std::size_t i = c * block; i < end; ++i) {
      u += a[i];
      v += b[i];
    }
    partial.of(c)[0] = u;
    partial.of(c)[1] = v;
  };
  forBlocks(threads, (blocks + together - 1) / together, poll, [&](std::size_t g) {
    const std::size_t c0 = g * together;
    if ((c0 + together) * block > n) {
      for (std::size_t c = c0; c < blocks; ++c) one(c);
      return;
    }
    double u[together] = {}, v[together] = {};
    const double* x = a + c0 * block;
    const double* y = b + c0 * block;
    for (std::size_t i = 0; i < block; ++i) {
      for (std::size_t j = 0; j < together; ++j) {
        u[j] += x[j * block + i];
        v[j] += y[j * block + i];
      }
    }
    for (std::size_t j = 0; j < together; ++j) {
      partial.of(c0 + j)[0] = u[j];
      partial.of(c0 + j)[1] = v[j];
    }
  });
  double total[2] = {0.0, 0.0};
  partial.addInto(total);
  sumA = total[0];
  sumB = total[1];
}

}  // namespace quorin

#endif  // QUORIN_BLOCK_SUMS_H
