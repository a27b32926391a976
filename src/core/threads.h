// Worker threads for the passes of a fit: how many may run, the team that
// runs a pass, and the blocks of work it shares out.
//
// R's API is used only by thread 0 of a team, which is the thread that
// started it (R's thread): seeds, draws, interrupt polls. Nothing thrown
// leaves a parallel region: a thread that fails says so through a flag that
// the others watch, every thread leaves, and the failure is raised after
// the region on R's thread.
#ifndef QUORIN_THREADS_H
#define QUORIN_THREADS_H

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#if defined(_OPENMP)
#include <omp.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif
#include "core/interrupt.h"

namespace quorin {

namespace detail {

// A child forked after a parallel region inherits libgomp's pool without
// its threads, and its next parallel region would wait for them forever
// (parallel::mclapply does that fork): a forked child runs on one thread.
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

}  // namespace detail

// The number of threads that a pass may use when `requested` are asked for.
inline int usableThreads(int requested) {
  static const bool registered = detail::registerForkHandler();
  (void)registered;
  if (requested <= 1 || detail::forkedChild().load()) return 1;
#if defined(_OPENMP)
  // Within a parallel region, or where the runtime may give a smaller team
  // than asked for, the passes' slices would not match their team.
  if (omp_in_parallel() || omp_get_dynamic()) return 1;
  const int limit = omp_get_thread_limit();
  return requested < limit ? requested : limit;
#else
  return 1;
#endif
}

// The cores that this process may run on (its affinity mask, where the
// system has one), at least 1.
inline int availableCores() {
#if defined(_OPENMP)
  const int cores = omp_get_num_procs();
#else
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
#endif
  return cores > 0 ? cores : 1;
}

// Runs body(thread, threads) on `threads` threads, R's thread as thread 0.
// The body must not throw: it catches, and reports through the barrier.
template <class Body>
void runTeam(int threads, Body body) {
  if (threads <= 1) {
    body(0, 1);
    return;
  }
#if defined(_OPENMP)
#pragma omp parallel num_threads(threads)
  body(omp_get_thread_num(), omp_get_num_threads());
#else
  body(0, 1);
#endif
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

// Runs body(b) once for every block b of [0, count), on up to `threads`
// threads. Each thread takes the next block not yet taken, so a thread that
// the system holds up delays no other, and what a block computes must not
// depend on which thread runs it. R's thread polls for an interrupt before
// each of its blocks; the first exception (an interrupt included) stops the
// others before their next block and is raised on R's thread once all
// have left. body must not use R's API.
template <class Body>
void forBlocks(int threads, std::size_t count, InterruptPoll& poll,
               Body body) {
  int team = usableThreads(threads);
  if (static_cast<std::size_t>(team) > count) team = static_cast<int>(count);
  if (team <= 1) {
    for (std::size_t b = 0; b < count; ++b) {
      poll();
      body(b);
    }
    return;
  }
  std::atomic<std::size_t> next(0);
  std::atomic<bool> stop(false);
  CaughtException caught;
  runTeam(team, [&](int k, int) {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        if (k == 0) poll();
        const std::size_t b = next.fetch_add(1);
        if (b >= count) break;
        body(b);
      }
    } catch (...) {
      caught.keep();
      stop.store(true);
    }
  });
  caught.raise();
}

}  // namespace quorin

#endif  // QUORIN_THREADS_H
