// How the passes of a model are cut into blocks and spread over threads, and
// what it caches. Only the number of threads and the cache budget have
// defaults worth changing; the block sizes are there for the tests, which
// make them small so that passes span many blocks, waves and chunks. No
// result depends on the number of threads.
#ifndef QUORIN_MODEL_SETTINGS_H
#define QUORIN_MODEL_SETTINGS_H

#include <cstddef>

namespace quorin {

struct ModelSettings {
  int threads;
  std::size_t rowBlock;       // rows per block of a pass over the rows
                              // (0: by the width of a row)
  std::size_t termBlock;      // drawn terms per block
  std::size_t chunkBlocks;    // blocks of drawn terms drawn at a time
  std::size_t positiveBlock;  // positives per block of a pass over pairs
  std::size_t negativeTile;   // negatives met by a block of positives at a
                              // time, while their rows stay in the cache
  std::size_t waveDoubles;    // per-negative sums kept before they are added
  double pairBudget;          // bytes for the cached distances of the pairs
  std::size_t gibbsNodes;     // nodes of the Gibbs risk's rule, all kept
                              // (0: by the number of classes, riskNodes())

  ModelSettings()
    : threads(1), rowBlock(0), termBlock(256), chunkBlocks(64),
      positiveBlock(16), negativeTile(512), waveDoubles(std::size_t(1) << 21),
      pairBudget(256.0 * 1024 * 1024), gibbsNodes(0) {}
};

}  // namespace quorin

#endif  // QUORIN_MODEL_SETTINGS_H
