// The shape of a pass of the risk models and the sums it keeps: how many
// terms are formed before they are added, the gradient held in blocks of
// entries, and every sum a chain of additions in term order.
#ifndef QUORIN_PASS_H
#define QUORIN_PASS_H

#include <RcppArmadillo.h>
#include <cstddef>
#include <vector>
#include "core/threads.h"
#include "core/wanted.h"

namespace quorin {

// Terms formed per chunk of a pass of `terms` terms of about `width` doubles
// each: about 192 KiB of rows, so that a chunk stays in the cache from
// forming its terms to adding them. The results never depend on it.
inline std::size_t chunkTerms(std::size_t terms, std::size_t width) {
  const std::size_t w = width > 0 ? width : 1;
  std::size_t slice = 24576 / w;
  if (slice < 64) slice = 64;
  if (slice > terms) slice = terms > 0 ? terms : 1;
  return slice;
}

// The gradient's mean part in blocks of at most 16 entries, as many as the
// adding kernel holds in registers; each block starts on a cache line of
// its own.
class GradientBlocks {
public:
  explicit GradientBlocks(std::size_t p) : p(p) {
    const std::size_t count = (p + 15) / 16;
    std::size_t offset = 0;
    for (std::size_t q = 0; q < count; ++q) {
      const Slice columns = sliceOf(p, static_cast<int>(q),
                                    static_cast<int>(count));
      blocks.push_back(Block{columns.begin, columns.end, offset});
      offset += (columns.end - columns.begin + 7) / 8 * 8 + 8;
    }
    values.assign(offset + 8, 0.0);
  }

  std::size_t count() const { return blocks.size(); }
  Slice columns(std::size_t q) const {
    return Slice{blocks[q].begin, blocks[q].end};
  }
  double* block(std::size_t q) { return values.data() + blocks[q].offset; }

  // G as a 1 x p row.
  arma::mat row() const {
    arma::mat G(1, p, arma::fill::zeros);
    for (const Block& b : blocks) {
      for (std::size_t j = b.begin; j < b.end; ++j) {
        G[j] = values[b.offset + j - b.begin];
      }
    }
    return G;
  }

private:
  struct Block {
    std::size_t begin, end, offset;
  };
  std::size_t p;
  std::vector<Block> blocks;
  std::vector<double> values;
};

// The sums of a pass, each a chain of additions in term order: the
// gradient blocks, then S (the values) and D (the scale terms). Item k of
// a pass is one of them.
class PassSums {
public:
  PassSums(std::size_t p, const Wanted& wanted)
    : blocks(wanted.gradient ? p : 0), valueSum(0.0), scaleSum(0.0),
      valueItem(-1), scaleItem(-1) {
    int k = static_cast<int>(blocks.count());
    if (wanted.value) valueItem = k++;
    if (wanted.gradient) scaleItem = k++;
    itemCount = static_cast<std::size_t>(k);
  }

  std::size_t items() const { return itemCount; }
  bool isValue(std::size_t item) const {
    return static_cast<int>(item) == valueItem;
  }
  bool isScale(std::size_t item) const {
    return static_cast<int>(item) == scaleItem;
  }
  Slice columns(std::size_t item) const { return blocks.columns(item); }
  double* block(std::size_t item) { return blocks.block(item); }

  arma::mat meanSum() const { return blocks.row(); }

  GradientBlocks blocks;
  double valueSum;
  double scaleSum;

private:
  int valueItem, scaleItem;
  std::size_t itemCount;
};

// Per-term results of a chunk, kept for adding them.
struct TermBuffers {
  std::vector<double> cdf, value, scale;  // Phi, g Phi + sigma phi, phi r

  void size(std::size_t slice, const Wanted& wanted) {
    if (wanted.value) value.resize(slice);
    if (wanted.gradient) {
      cdf.resize(slice);
      scale.resize(slice);
    }
  }
};

// Adds a chunk's values (or scale terms) to a running sum, in order.
inline void addValues(double& S, const std::vector<double>& values,
                      std::size_t count) {
  double sum = S;
  for (std::size_t k = 0; k < count; ++k) sum = sum + values[k];
  S = sum;
}

// D = phi r + D: the classification model adds each term on the left.
inline void addScaleTerms(double& D, const std::vector<double>& terms,
                          std::size_t count) {
  double sum = D;
  for (std::size_t k = 0; k < count; ++k) sum = terms[k] + sum;
  D = sum;
}

}  // namespace quorin

#endif  // QUORIN_PASS_H
