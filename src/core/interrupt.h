// Polling R for a user interrupt from long native loops.
#ifndef QUORIN_INTERRUPT_H
#define QUORIN_INTERRUPT_H

#include <Rcpp.h>
#include <chrono>

namespace quorin {

// Lets R act on Ctrl-C or setTimeLimit() during a long fit: R is asked every
// 100 polls (iterations, line-search trials, blocks of terms), or sooner once
// 50 ms have passed since it was last asked. R's own condition reaches the
// caller: an interrupt for Ctrl-C, R's error for a time limit (which a
// tryCatch(error = ) takes). Rcpp::checkUserInterrupt() would turn both into
// an interrupt; here R's jump is caught on the way, C++ unwinds (everything
// on the way out is released, R's RNG state is still saved) and the jump
// goes on where the call returns to R. R's random stream is not touched, so
// a fit that is not interrupted computes exactly the same.
class InterruptPoll {
public:
  InterruptPoll() : polls(0), due(Clock::now() + interval()) {}

  void operator()() {
    if (++polls < 100 && Clock::now() < due) return;
    Rcpp::unwindProtect([]() -> SEXP {
      R_CheckUserInterrupt();
      return R_NilValue;
    });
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
