// Worker threads for the passes of a fit: how many may run, and the blocks
// of work that a pass shares out among them (core/worker_pool.h).
//
// R's API is used only by R's thread, which takes part in every pass:
// seeds, draws, interrupt polls. Nothing thrown leaves a worker: a block
// that fails says so through a flag that the others watch, no block is
// begun after it, and the failure is raised on R's thread once the blocks
// begun have ended.
#ifndef QUORIN_THREADS_H
#define QUORIN_THREADS_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif
#include "core/block_runs.h"
#include "core/interrupt.h"
#include "core/worker_pool.h"

namespace quorin {

namespace detail {

// A child forked by parallel::mclapply has none of its parent's workers,
// and a pass that it shared out would wait for them forever: a forked child
// runs on one thread.
inline std::atomic<bool>& forkedChild() {
  static std::atomic<bool> flag(false);
  return flag;
}

inline void markForkedChild() { forkedChild().store(true); }

inline bool registerForkHandler() {
#if defined(__unix__) || defined(__APPLE__)
  pthread_atfork(nullptr, nullptr, &markForkedChild);
#endif
  return true;
}

// Whether this thread is running a block of a pass (R's thread while it
// shares one out, or a worker): a pass asked for from within a block runs
// on the thread that asks.
inline bool& inPass() {
  static thread_local bool inside = false;
  return inside;
}

// OMP_THREAD_LIMIT, where it is set to a positive whole number: the limit
// that users and checks set on the threads of every library of a process.
inline int threadLimit() {
  const char* text = std::getenv("OMP_THREAD_LIMIT");
  if (!text) return 0;
  char* end = nullptr;
  const long limit = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && limit > 0 && limit < (1L << 20)
             ? static_cast<int>(limit)
             : 0;
}

inline WorkerPool& workerPool() {
  static WorkerPool pool;
  return pool;
}

}  // namespace detail

// The number of threads that a pass may use when `requested` are asked for.
inline int usableThreads(int requested) {
  static const bool registered = detail::registerForkHandler();
  (void)registered;
  if (requested <= 1 || detail::forkedChild().load() || detail::inPass()) {
    return 1;
  }
  const int limit = detail::threadLimit();
  return limit > 0 && limit < requested ? limit : requested;
}

// The cores that this process may run on (its affinity mask, where the
// system has one), at least 1.
inline int availableCores() {
#if defined(__linux__)
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int cores = CPU_COUNT(&mask);
    if (cores > 0) return cores;
  }
#endif
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return cores > 0 ? cores : 1;
}

// The first exception thrown on any thread of a team, raised afterwards on
// R's thread.
class CaughtException {
public:
  void keep() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!caught) caught = std::current_exception();
  }
  void raise() {
    if (caught) std::rethrow_exception(caught);
  }

private:
  std::mutex mutex;
  std::exception_ptr caught;
};

// [begin, end) of a range of `size` items split into `parts` near-equal
// slices.
struct Slice {
  std::size_t begin, end;
};

inline Slice sliceOf(std::size_t size, int part, int parts) {
  const std::size_t b = size * static_cast<std::size_t>(part) / parts;
  const std::size_t e = size * (static_cast<std::size_t>(part) + 1) / parts;
  return Slice{b, e};
}

namespace detail {

template <class Poll, class Body>
struct BlockRun {
  Body& body;
  Poll& poll;
  std::atomic<bool> stop{false};
  CaughtException caught;

  BlockRun(Body& body, Poll& poll) : body(body), poll(poll) {}

  static void block(void* self, std::size_t b) {
    BlockRun& run = *static_cast<BlockRun*>(self);
    if (run.stop.load(std::memory_order_relaxed)) return;
    const bool outer = inPass();
    inPass() = true;
    try {
      run.body(b);
    } catch (...) {
      run.caught.keep();
      run.stop.store(true);
    }
    inPass() = outer;
  }

  // R's thread, before each of its blocks.
  static void beforeBlock(void* self) {
    BlockRun& run = *static_cast<BlockRun*>(self);
    if (run.stop.load(std::memory_order_relaxed)) run.caught.raise();
    run.poll();
  }
};

}  // namespace detail

// Runs body(b) once for every block b of [0, count), on up to `threads`
// threads. Each thread of the team takes the blocks of its own run of them
// in order (R's thread the first), then those left in the others' runs
// (core/block_runs.h), so a thread that the system holds up delays no
// other, and what a block computes must not depend on which thread runs
// it. R's thread polls for an interrupt before
// each of its blocks; the first exception (an interrupt included) stops
// the others before their next block and is raised on R's thread once all
// the blocks begun have ended. body must not use R's API. `poll` is an
// InterruptPoll, or anything else that can be called, on R's thread alone;
// a pass asked for within a block runs on the thread that asks, unpolled.
template <class Poll, class Body>
void forBlocks(int threads, std::size_t count, Poll& poll, Body body) {
  int team = usableThreads(threads);
  if (static_cast<std::size_t>(team) > count) team = static_cast<int>(count);
  if (count > BlockRuns::most) team = 1;
  if (team <= 1) {
    // Within a block (perhaps on a worker), the pass around it polls.
    const bool polls = !detail::inPass();
    for (std::size_t b = 0; b < count; ++b) {
      if (polls) poll();
      body(b);
    }
    return;
  }
  typedef detail::BlockRun<Poll, Body> Run;
  Run run(body, poll);
  detail::workerPool().run(static_cast<std::size_t>(team - 1), count,
                           &Run::block, &run, &Run::beforeBlock);
  run.caught.raise();
}

}  // namespace quorin

#endif  // QUORIN_THREADS_H
