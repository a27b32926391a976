// How the passes' threads run, asked by the tests of the pool that shares
// their blocks (core/worker_pool.h).
#include <Rcpp.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "core/interrupt.h"
#include "core/threads.h"

// One pass of `blocks` blocks on `threads` threads: how many times each
// block ran, whether it ran on a thread other than R's, and how many
// threads ran any. With `hold`, R's thread waits in its first block, for at
// most 5 s, until another thread has run a block (where the pass has more
// threads than one); with `fail_on_worker`, a
// block run by another thread throws; with `nested`, each block runs a pass
// of 3 blocks of its own, counted with it.
// [[Rcpp::export(rng = false)]]
Rcpp::List pass_probe(int threads, int blocks, bool hold, bool fail_on_worker,
                      bool nested) {
  if (threads < 1 || blocks < 0) Rcpp::stop("threads must be positive and blocks not negative");
  const std::size_t count = static_cast<std::size_t>(blocks);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::atomic<int> > runs(count);
  std::vector<std::atomic<int> > inner(count);
  std::vector<int> elsewhere(count, 0);
  std::vector<std::thread::id> seen;
  std::mutex seenMutex;
  std::atomic<bool> workerRan(false);
  std::atomic<bool> held(!(quorin::usableThreads(threads) > 1 && count > 1));
  quorin::InterruptPoll poll;
  quorin::forBlocks(threads, count, poll, [&](std::size_t b) {
    const std::thread::id self = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      bool known = false;
      for (const std::thread::id& t : seen) known = known || t == self;
      if (!known) seen.push_back(self);
    }
    if (self != caller) {
      elsewhere[b] = 1;
      workerRan.store(true);
      if (fail_on_worker) {
        throw std::runtime_error("block " + std::to_string(b) + " failed on a worker");
      }
    } else if (hold && !held.exchange(true)) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!workerRan.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    if (nested) {
      quorin::forBlocks(threads, 3, poll, [&](std::size_t) { inner[b].fetch_add(1); });
    }
    runs[b].fetch_add(1);
  });
  Rcpp::IntegerVector timesRun(blocks), innerRuns(blocks);
  Rcpp::LogicalVector offCaller(blocks);
  for (std::size_t b = 0; b < count; ++b) {
    timesRun[b] = runs[b].load();
    innerRuns[b] = inner[b].load();
    offCaller[b] = elsewhere[b] != 0;
  }
  return Rcpp::List::create(Rcpp::Named("runs") = timesRun,
                            Rcpp::Named("inner") = innerRuns,
                            Rcpp::Named("elsewhere") = offCaller,
                            Rcpp::Named("threads") = static_cast<int>(seen.size()));
}
