// Polling R for a user interrupt from long native loops.
#ifndef QUORIN_INTERRUPT_H
#define QUORIN_INTERRUPT_H

#include <Rcpp.h>
#include <chrono>

namespace quorin {

// Lets R act on Ctrl-C or setTimeLimit() during a long fit: R is asked every
// 100 polls (iterations, line-search trials, blocks of terms), or sooner once
// 50 ms have passed since it was last asked. An interrupt throws, so
// everything on the way out is released and R's RNG state is still saved;
// R's random stream is not touched, so a fit that is not interrupted
// computes exactly the same.
class InterruptPoll {
public:
  InterruptPoll() : polls(0), due(Clock::now() + interval()) {}

  void operator()() {
    if (++polls < 100 && Clock::now() < due) return;
    Rcpp::checkUserInterrupt();
    polls = 0;
    due = Clock::now() + interval();
  }

private:
  typedef std::chrono::steady_clock Clock;
  static Clock::duration interval() {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(50));
  }
  int polls;
  Clock::time_point due;
};

}  // namespace quorin

#endif  // QUORIN_INTERRUPT_H
