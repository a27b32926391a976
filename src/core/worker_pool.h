// The process's worker threads, which share out the blocks of a pass with
// the thread that asks for it.
//
// A parallel region of OpenMP ends when every thread of its team has
// arrived, including threads that the system has not yet run: under load (a
// busy process on every core) each region waited a time slice or more for
// them, and a fit on several threads took tens of times as long as on one.
// (OMP_WAIT_POLICY=passive, which R's own OpenMP runtime reads before any
// package loads, cut that only to 5 to 20 times.) Here the caller takes
// blocks itself from the start and waits only for the blocks that another
// thread has begun; a worker that wakes late finds the pass done and goes
// back to sleep. Idle workers spin for 50 us, yielding, which catches the
// passes that follow each other within an evaluation without a system
// call, then sleep on a condition variable; under load they sleep at once
// (spinFor()).
#ifndef QUORIN_WORKER_POOL_H
#define QUORIN_WORKER_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include "core/block_runs.h"
#if defined(__unix__) || defined(__APPLE__)
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#endif
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace quorin {

namespace detail {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Spins on ready() for at most `limit`; whether it became true. Between
// rounds of a few dozen spins it yields the core to any other thread that
// is ready to run on it, and once the system has run another thread in its
// place (a round that took far longer than its spins), it gives up: under
// load, a spinning thread held up R's thread on its core, and a worker
// that never slept was preempted in the middle of its blocks, which the
// pass then waited for.
template <class Ready>
bool spinFor(std::chrono::nanoseconds limit, Ready ready) {
  typedef std::chrono::steady_clock Clock;
  const Clock::duration held = std::chrono::microseconds(20);
  Clock::time_point last = Clock::now();
  const Clock::time_point until = last + limit;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (ready()) return true;
      cpuRelax();
    }
    std::this_thread::yield();
    const Clock::time_point now = Clock::now();
    if (now >= until || now - last > held) return ready();
    last = now;
  }
}

struct PoolSlot;
inline void wakeSlot(PoolSlot& slot);

// The blocks [0, count) of one pass. call(context, b) must not throw. The
// pass lives as long as the last thread that holds it; `context` only until
// every block taken has been run.
struct PoolJob {
  PoolJob(std::size_t count, std::size_t parts) : blocks(count, parts) {}

  void (*call)(void*, std::size_t);
  void* context;
  BlockRuns blocks;
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> callerWaits{false};
  std::mutex mutex;
  std::condition_variable done;
  // The workers found asleep when the pass was posted. A wake-up costs the
  // thread that gives it a system call, and under load often its core to
  // the thread woken: the caller wakes one of them, and each worker woken
  // wakes two more while blocks are left to take.
  std::vector<PoolSlot*> asleep;
  std::size_t asleepCount = 0;
  std::atomic<bool> posted{false};
  std::atomic<std::size_t> nextAsleep{0};

  void wakeOthers(int wakes) {
    for (int k = 0; k < wakes; ++k) {
      if (!blocks.left()) return;
      const std::size_t i = nextAsleep.fetch_add(1);
      if (i >= asleepCount) return;
      wakeSlot(*asleep[i]);
    }
  }

  // The worker of run `part` runs blocks until none is left to take.
  void work(std::size_t part) {
    std::size_t b;
    while (blocks.take(part, b)) {
      call(context, b);
      finished.fetch_add(1);
      if (callerWaits.load()) {
        std::lock_guard<std::mutex> lock(mutex);
        done.notify_one();
      }
    }
  }

  void awaitFinished(std::size_t taken) {
    if (spinFor(std::chrono::microseconds(20),
                [&] { return finished.load() == taken; })) {
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    callerWaits.store(true);
    done.wait(lock, [&] { return finished.load() == taken; });
  }
};

// A worker's place in the pool: the pass posted to it, and how it waits.
struct PoolSlot {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<PoolJob> job;
  std::size_t part = 0;  // of the job's runs of blocks
  std::atomic<bool> posted{false};
  bool sleeping = false, stopping = false;
  std::thread thread;
};

inline void wakeSlot(PoolSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.sleeping) slot.wake.notify_one();
}

class WorkerPool {
public:
  WorkerPool() : owner(processId()) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Stops the workers and waits for them (when the library is unloaded, or
  // R exits). A forked child has none of them, and what they held at the
  // fork stays held in it (a condition variable's waiters, a lock): it
  // leaves their slots alone, never to be destroyed.
  ~WorkerPool() {
    if (processId() != owner) {
      for (auto& slot : slots) slot.release();
      return;
    }
    for (auto& slot : slots) {
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->stopping = true;
      slot->wake.notify_one();
    }
    for (auto& slot : slots) slot->thread.join();
  }

  // Runs call(context, b) for every b in [0, count) on this thread and on
  // up to `helpers` workers; returns once every block has run. Between its
  // blocks, this thread calls beforeBlock(context), which may throw: then
  // no block is taken after it, and what it threw is rethrown once the
  // blocks that workers took have run.
  void run(std::size_t helpers, std::size_t count,
           void (*call)(void*, std::size_t), void* context,
           void (*beforeBlock)(void*)) {
    helpers = ensure(helpers);
    std::shared_ptr<PoolJob> job = std::make_shared<PoolJob>(count, helpers + 1);
    job->call = call;
    job->context = context;
    job->asleep.resize(helpers);
    for (std::size_t k = 0; k < helpers; ++k) post(*slots[k], job, k + 1);
    job->posted.store(true);
    job->wakeOthers(1);
    try {
      std::size_t b;
      for (;;) {
        beforeBlock(context);
        if (!job->blocks.take(0, b)) break;
        call(context, b);
        job->finished.fetch_add(1);
      }
    } catch (...) {
      job->awaitFinished(job->blocks.close());
      throw;
    }
    job->awaitFinished(job->blocks.close());
  }

private:
  static long processId() {
#if defined(__unix__) || defined(__APPLE__)
    return static_cast<long>(getpid());
#else
    return 0;
#endif
  }

  // Up to `count` workers, as many as the system gives; their number.
  std::size_t ensure(std::size_t count) {
    try {
      slots.reserve(count);  // so that a slot with a thread is always kept
      while (slots.size() < count) {
        std::unique_ptr<PoolSlot> slot = std::make_unique<PoolSlot>();
        startThread(*slot);
        slots.push_back(std::move(slot));
      }
    } catch (...) {
      // fewer threads than asked for: the pass runs on those there are
    }
    return slots.size() < count ? slots.size() : count;
  }

  // A worker never runs R's signal handlers: it starts with every signal
  // blocked, so that they stay with R's thread.
  static void startThread(PoolSlot& slot) {
#if defined(__unix__) || defined(__APPLE__)
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      slot.thread = std::thread(&WorkerPool::serve, &slot);
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#else
    slot.thread = std::thread(&WorkerPool::serve, &slot);
#endif
  }

  // A pass that a worker has not taken up yet is replaced by the next: it
  // is over by then. The job's list of sleepers is the caller's alone until
  // it is posted.
  static void post(PoolSlot& slot, const std::shared_ptr<PoolJob>& job,
                   std::size_t part) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.job = job;
    slot.part = part;
    slot.posted.store(true);
    if (slot.sleeping) job->asleep[job->asleepCount++] = &slot;
  }

  static void serve(PoolSlot* slot) {
    for (;;) {
      spinFor(std::chrono::microseconds(50),
              [&] { return slot->posted.load(); });
      std::shared_ptr<PoolJob> job;
      std::size_t part;
      {
        std::unique_lock<std::mutex> lock(slot->mutex);
        slot->sleeping = true;
        slot->wake.wait(lock, [&] { return slot->posted.load() || slot->stopping; });
        slot->sleeping = false;
        if (slot->stopping) return;
        job.swap(slot->job);
        part = slot->part;
        slot->posted.store(false);
      }
      if (job->posted.load()) job->wakeOthers(2);
      job->work(part);
    }
  }

  long owner;
  std::vector<std::unique_ptr<PoolSlot> > slots;
};

}  // namespace detail

}  // namespace quorin

#endif  // QUORIN_WORKER_POOL_H
