// R's L-BFGS-B (the routine stats::optim runs for method = "L-BFGS-B") over
// an objective of ours, called from C without an R closure per evaluation.
#ifndef QUORIN_LBFGSB_H
#define QUORIN_LBFGSB_H

#include <Rcpp.h>
#include <cmath>
#include <csetjmp>
#include <exception>
#include <string>
#include <vector>

// R's own, as R_ext/Applic.h declares it (which brings R's BLAS
// declarations, at odds with Armadillo's).
extern "C" {
typedef double quorin_optimfn(int, double*, void*);
typedef void quorin_optimgr(int, double*, double*, void*);
void lbfgsb(int n, int m, double* x, double* l, double* u, int* nbd,
            double* Fmin, quorin_optimfn fn, quorin_optimgr gr, int* fail,
            void* ex, double factr, double pgtol, int* fncount, int* grcount,
            int maxit, char* msg, int trace, int nREPORT);
}

namespace quorin {

// optim's control of L-BFGS-B; the objective and gradient are divided by
// fnscale as optim divides them (parscale is 1).
struct LbfgsbControl {
  int maxit;
  double factr;
  double pgtol;
  int lmm;
  int trace;
  int report;
  double fnscale;
};

// What optim returns, and whether a trial point was refused (a non-finite
// point, value or gradient: optim's R caller stops there with an error).
struct LbfgsbResult {
  std::vector<double> par;
  double value;
  int fncount;
  int grcount;
  int fail;
  std::string message;
  bool refused;
};

// `Problem` answers
//   bool value(const double* x, double& f)   f at x; false refuses x
//   bool gradient(const double* x, double* g)  at the x of the last value()
// unscaled, and may throw (an R jump comes as Rcpp::LongjumpException).
// L-BFGS-B is C and cannot stop early: a refusal or an exception leaves it
// by a longjmp back to run() (as R's own error() leaves it), from frames
// that hold no C++ objects; the exception is thrown again there, so that an
// interrupt or R's error goes on to its handler unchanged.
template <class Problem>
class Lbfgsb {
public:
  explicit Lbfgsb(Problem& problem) : problem(problem), fnscale(1.0) {}

  LbfgsbResult run(const std::vector<double>& start,
                   const std::vector<double>& lower,
                   const std::vector<double>& upper,
                   const LbfgsbControl& control) {
    const int n = static_cast<int>(start.size());
    LbfgsbResult result;
    result.par = start;
    result.value = NA_REAL;
    result.fncount = result.grcount = 0;
    result.fail = 0;
    result.refused = false;
    // optim's bound kinds: 0 none, 1 lower, 2 both, 3 upper.
    std::vector<int> nbd(n);
    for (int i = 0; i < n; ++i) {
      nbd[i] = !R_FINITE(lower[i]) ? (!R_FINITE(upper[i]) ? 0 : 3)
                                   : (!R_FINITE(upper[i]) ? 1 : 2);
    }
    fnscale = control.fnscale;
    error = std::exception_ptr();
    char message[60] = "";
    double fmin = 0.0;
    Call call{n, control.lmm, result.par.data(), const_cast<double*>(lower.data()),
              const_cast<double*>(upper.data()), nbd.data(), &fmin,
              &result.fail, control.factr, control.pgtol, &result.fncount,
              &result.grcount, control.maxit, message, control.trace,
              control.report};
    const bool finished = callLbfgsb(*this, call);
    if (error) {
      const std::exception_ptr thrown = error;
      error = std::exception_ptr();
      if (held != R_NilValue) R_ReleaseObject(held);
      held = R_NilValue;
      std::rethrow_exception(thrown);
    }
    if (!finished) {
      result.refused = true;
      return result;
    }
    result.value = fmin * fnscale;
    result.message = message;
    return result;
  }

private:
  struct Call {
    int n, lmm;
    double *x, *lower, *upper;
    int* nbd;
    double* fmin;
    int* fail;
    double factr, pgtol;
    int *fncount, *grcount;
    int maxit;
    char* message;
    int trace, report;
  };

  // Nothing here but plain data, so that the longjmp skips no destructor.
  static bool callLbfgsb(Lbfgsb& self, const Call& c) {
    if (setjmp(self.out) != 0) return false;
    lbfgsb(c.n, c.lmm, c.x, c.lower, c.upper, c.nbd, c.fmin, valueFor,
           gradientFor, c.fail, &self, c.factr, c.pgtol, c.fncount,
           c.grcount, c.maxit, c.message, c.trace, c.report);
    return true;
  }

  static double valueFor(int n, double* x, void* ex) {
    Lbfgsb& self = *static_cast<Lbfgsb*>(ex);
    double f = 0.0;
    if (!self.valueAt(n, x, f)) std::longjmp(self.out, 1);
    return f / self.fnscale;
  }

  static void gradientFor(int n, double* x, double* g, void* ex) {
    Lbfgsb& self = *static_cast<Lbfgsb*>(ex);
    if (!self.gradientAt(n, x, g)) std::longjmp(self.out, 1);
    for (int i = 0; i < n; ++i) g[i] = g[i] / self.fnscale;
  }

  // optim's own check comes first: a point that left the doubles is
  // refused before it is evaluated.
  bool valueAt(int n, const double* x, double& f) noexcept {
    for (int i = 0; i < n; ++i) {
      if (!std::isfinite(x[i])) return false;
    }
    try {
      return problem.value(x, f);
    } catch (...) {
      keep(std::current_exception());
      return false;
    }
  }

  bool gradientAt(int n, const double* x, double* g) noexcept {
    try {
      return problem.gradient(x, g);
    } catch (...) {
      keep(std::current_exception());
      return false;
    }
  }

  // An R jump's token must outlive the unwinding of the frames it passes.
  void keep(std::exception_ptr thrown) {
    error = thrown;
    try {
      std::rethrow_exception(thrown);
    } catch (const Rcpp::LongjumpException& jump) {
      held = jump.token;
      R_PreserveObject(held);
    } catch (...) {
    }
  }

  Problem& problem;
  double fnscale;
  std::jmp_buf out;
  std::exception_ptr error;
  SEXP held = R_NilValue;
};

}  // namespace quorin

#endif  // QUORIN_LBFGSB_H
