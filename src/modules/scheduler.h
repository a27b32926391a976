// How a pass of the risk models runs: chunk after chunk on R's thread, the
// terms drawn, formed and then added in term order, with R polled for an
// interrupt between chunks.
#ifndef QUORIN_SCHEDULER_H
#define QUORIN_SCHEDULER_H

#include <cstddef>
#include "core/interrupt.h"
#include "core/threads.h"

namespace quorin {

// Runs a pass over `total` terms in chunks of `chunk` terms:
//   terms.select(range)        draws the chunk's terms
//   terms.compute(range)       forms them into its buffers; false once a
//                              term fails
//   terms.add(range, item)     adds them, in term order, to sum `item` (a
//                              gradient block, S, D)
template <class Terms>
void runPass(Terms& terms, std::size_t total, std::size_t chunk) {
  if (total == 0) return;
  const std::size_t chunks = (total + chunk - 1) / chunk;
  const std::size_t items = terms.items();
  InterruptPoll poll;  // a pass may hold billions of terms
  for (std::size_t c = 0; c < chunks; ++c) {
    poll();
    const std::size_t end = (c + 1) * chunk;
    const Slice range{c * chunk, end < total ? end : total};
    terms.select(range);
    if (!terms.compute(range)) return;
    for (std::size_t item = 0; item < items; ++item) terms.add(range, item);
  }
}

}  // namespace quorin

#endif  // QUORIN_SCHEDULER_H
