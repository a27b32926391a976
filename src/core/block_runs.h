// The blocks [0, count) of a pass, split into one run of consecutive
// blocks per thread of its team. A thread takes the blocks of its own run
// from the front, in order, and once it is empty those of the others from
// their backs, one at a time: each thread reads memory in long runs, as a
// process of its own share of the rows would (a counter shared by the team
// handed neighbouring blocks to different threads, and a fit's passes at
// 2e6 x 50 on 4 threads took a fifth more time per row than on one), and
// the run of a thread that the system does not run is taken by the others.
#ifndef QUORIN_BLOCK_RUNS_H
#define QUORIN_BLOCK_RUNS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorin {

class BlockRuns {
public:
  // The most blocks of one pass.
  static constexpr std::size_t most = 0xffffffffu;

  // `count` blocks (at most `most`) in `parts` runs.
  BlockRuns(std::size_t count, std::size_t parts)
    : count(count), parts(parts), runs(new Run[parts]) {
    for (std::size_t k = 0; k < parts; ++k) {
      runs[k].span.store(pack(count * k / parts, count * (k + 1) / parts));
    }
  }

  // The next block for the thread of run `part`; false once none is left.
  bool take(std::size_t part, std::size_t& block) {
    std::uint64_t v = runs[part].span.load();
    while (first(v) < last(v)) {
      if (runs[part].span.compare_exchange_weak(v, v + (std::uint64_t(1) << 32))) {
        block = first(v);
        return true;
      }
    }
    for (std::size_t j = 1; j < parts; ++j) {
      Run& other = runs[(part + j) % parts];
      v = other.span.load();
      while (first(v) < last(v)) {
        if (other.span.compare_exchange_weak(v, v - 1)) {
          block = last(v) - 1;
          return true;
        }
      }
    }
    return false;
  }

  bool left() const {
    for (std::size_t k = 0; k < parts; ++k) {
      const std::uint64_t v = runs[k].span.load();
      if (first(v) < last(v)) return true;
    }
    return false;
  }

  // No block is taken after this; the number that were.
  std::size_t close() {
    std::size_t untaken = 0;
    for (std::size_t k = 0; k < parts; ++k) {
      const std::uint64_t v = runs[k].span.exchange(0);
      if (first(v) < last(v)) untaken += last(v) - first(v);
    }
    return count - untaken;
  }

private:
  // A run's next block and its end, in the high and low halves of one word,
  // so that its front and back are taken by one compare-and-swap.
  struct Run {
    std::atomic<std::uint64_t> span;
    char apart[64 - sizeof(std::atomic<std::uint64_t>)];  // a line each
  };

  static std::uint64_t pack(std::size_t next, std::size_t end) {
    return (static_cast<std::uint64_t>(next) << 32) | static_cast<std::uint64_t>(end);
  }
  static std::size_t first(std::uint64_t v) { return static_cast<std::size_t>(v >> 32); }
  static std::size_t last(std::uint64_t v) { return static_cast<std::size_t>(v & 0xffffffffu); }

  std::size_t count, parts;
  std::unique_ptr<Run[]> runs;
};

}  // namespace quorin

#endif  // QUORIN_BLOCK_RUNS_H
