// Worker threads for the passes of an evaluation: how many may run, the
// barrier between the steps of a pass, and the team that runs the steps.
//
// R's API is used only by thread 0 of a team, which is the thread that
// started it (R's thread): seeds, draws, interrupt polls. Nothing thrown
// leaves a parallel region: a step that fails says so at the next barrier,
// every thread leaves at that barrier, and the failure is raised after the
// region on R's thread.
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

// Threads wait for one another here between the steps of a pass: a short
// spin (the steps are balanced, so the others are usually close), then a
// few yields, then sleep. Spinning for long lets waiting threads take the
// cores from those still working when the machine is loaded.
//
// wait(stop) returns, on every thread, whether any thread passed
// stop = true for this step, so that all of them leave the pass together.
class Barrier {
public:
  explicit Barrier(int count)
    : count(count), arrived(0), generation(0), pending(false),
      decided(false) {}

  bool wait(bool stop) {
    if (count <= 1) return stop;
    const unsigned gen = generation.load(std::memory_order_acquire);
    if (stop) pending.store(true, std::memory_order_relaxed);
    if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
      decided.store(pending.load(std::memory_order_relaxed),
                    std::memory_order_relaxed);
      pending.store(false, std::memory_order_relaxed);
      arrived.store(0, std::memory_order_relaxed);
      {
        std::lock_guard<std::mutex> lock(mutex);
        generation.store(gen + 1, std::memory_order_release);
      }
      wake.notify_all();
      return decided.load(std::memory_order_relaxed);
    }
    if (!passed(gen)) {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] {
        return generation.load(std::memory_order_acquire) != gen;
      });
    }
    return decided.load(std::memory_order_relaxed);
  }

private:
  typedef std::chrono::steady_clock Clock;

  // Spins for up to 20 microseconds, then yields for up to 200.
  bool passed(unsigned gen) const {
    const Clock::time_point start = Clock::now();
    for (int k = 0;; ++k) {
      if (generation.load(std::memory_order_acquire) != gen) return true;
      if ((k & 63) != 63) {
        detail::pause();
        continue;
      }
      const Clock::duration waited = Clock::now() - start;
      if (waited > std::chrono::microseconds(200)) return false;
      if (waited > std::chrono::microseconds(20)) std::this_thread::yield();
    }
  }

  const int count;
  std::atomic<int> arrived;
  std::atomic<unsigned> generation;
  std::atomic<bool> pending;
  std::atomic<bool> decided;
  std::mutex mutex;
  std::condition_variable wake;
};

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

// Which thread owns which entries of the gradient (and the running sums),
// so that each entry is accumulated in term order by one thread alone.
// Columns 0 .. p - 1 are split in contiguous blocks; each running sum
// (`chains` of them) goes to a thread of its own from the last one down,
// and counts as `chainCost` columns of work there.
class Ownership {
public:
  Ownership(std::size_t p, int chains, int threads, double chainCost = 4.0)
    : begin(threads + 1, 0), chainOwner(chains, 0) {
    std::vector<double> load(threads, 0.0);
    for (int c = 0; c < chains; ++c) {
      const int owner = threads - 1 - (c % threads);
      chainOwner[c] = owner;
      load[owner] += chainCost;
    }
    const double total = static_cast<double>(p) + chainCost * chains;
    // Thread k's columns bring its work up to its share of the total.
    double done = 0.0;
    std::size_t column = 0;
    for (int k = 0; k < threads; ++k) {
      begin[k] = column;
      const double target = total * (k + 1) / threads;
      done += load[k];
      while (column < p && done + 1.0 <= target + 0.5) {
        ++column;
        done += 1.0;
      }
      if (k == threads - 1) column = p;
    }
    begin[threads] = p;
  }

  Slice columns(int thread) const {
    return Slice{begin[thread], begin[thread + 1]};
  }
  bool ownsChain(int chain, int thread) const {
    return chainOwner[chain] == thread;
  }

private:
  std::vector<std::size_t> begin;
  std::vector<int> chainOwner;
};

}  // namespace quorin

#endif  // QUORIN_THREADS_H
