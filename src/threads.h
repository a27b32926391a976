// Worker threads for the passes of an evaluation: how many may run, the
// team that runs a pass, and how its threads wait for one another.
//
// R's API is used only by thread 0 of a team, which is the thread that
// started it (R's thread): seeds, draws, interrupt polls. Nothing thrown
// leaves a parallel region: a thread that fails says so through flags that
// the others watch, every thread leaves, and the failure is raised after
// the region on R's thread.
#ifndef QUORIN_THREADS_H
#define QUORIN_THREADS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>
#if defined(_OPENMP)
#include <omp.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

inline void pause() {
#if defined(__SSE2__)
  _mm_pause();
#endif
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

// Where threads wait for one another's progress: a short spin (the work is
// balanced, so what they wait for is usually close), a few yields, then
// sleep until notify(). Spinning for long lets waiting threads take the
// cores from those still working when the machine is loaded.
class Waiting {
public:
  Waiting() : sleepers(0) {}

  // Returns once ready() is true; ready() reads only atomics.
  template <class Ready>
  void until(Ready ready) {
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point start = Clock::now();
    for (int k = 0;; ++k) {
      if (ready()) return;
      if ((k & 63) != 63) {
        detail::pause();
        continue;
      }
      const Clock::duration waited = Clock::now() - start;
      if (waited > std::chrono::microseconds(200)) break;
      if (waited > std::chrono::microseconds(20)) std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mutex);
    sleepers.fetch_add(1);
    while (!ready()) wake.wait_for(lock, std::chrono::milliseconds(1));
    sleepers.fetch_sub(1);
  }

  // After a change that a thread may be waiting for.
  void notify() {
    if (sleepers.load() == 0) return;
    { std::lock_guard<std::mutex> lock(mutex); }
    wake.notify_all();
  }

private:
  std::atomic<int> sleepers;
  std::mutex mutex;
  std::condition_variable wake;
};

// Counters apart in memory, one per item that threads hand to one another.
class Counters {
public:
  explicit Counters(std::size_t count) : slots(count * stride) {
    for (std::size_t k = 0; k < count; ++k) at(k).store(0);
  }
  std::atomic<std::size_t>& at(std::size_t k) { return slots[k * stride]; }

private:
  static const std::size_t stride = 128 / sizeof(std::atomic<std::size_t>);
  std::vector<std::atomic<std::size_t> > slots;
};

// Lowers `value` to `candidate` if that is smaller.
inline void lowerTo(std::atomic<std::size_t>& value, std::size_t candidate) {
  std::size_t now = value.load();
  while (candidate < now && !value.compare_exchange_weak(now, candidate)) {
  }
}

}  // namespace quorin

#endif  // QUORIN_THREADS_H
