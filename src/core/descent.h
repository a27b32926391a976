// Normalised gradient descent over a risk model (any type with Obj, Deriv,
// ObjDeriv and nObs(), holding its data), for the mean and the scale of the
// Gaussian or for the mean alone, and one run of it from the starting point
// to the fitted row.
#ifndef QUORIN_DESCENT_H
#define QUORIN_DESCENT_H

#include <RcppArmadillo.h>
#include <cmath>
#include <functional>
#include "core/interrupt.h"

namespace quorin {

// Told the number of the iteration about to run, on R's thread, for a
// progress bar; it does not touch the fit.
typedef std::function<void(int)> ProgressHook;

// Decreasing steps for full evaluations; a constant step, sized by the run
// length, for sampled ones.
class StepLength {
public:
  StepLength(int batchSize, arma::uword p, int nbIter)
    : decreasing(batchSize == 0),
      constant(std::sqrt(static_cast<double>(p) + 1.0) /
               std::sqrt(static_cast<double>(nbIter) + 1.0)) {}

  double operator()(int i) const {
    return decreasing ? 1.0 / std::pow(static_cast<double>(i) + 100.0, 0.7)
                      : constant;
  }

private:
  bool decreasing;
  double constant;
};

// The step factor of the backtracking line search: 1, 0.99, 0.99^2, ... for
// the first trial that meets the Wolfe conditions, and 0.01 when only the
// 200th trial or none does. `trial(alpha, f, slope)` evaluates one trial.
template <class Trial>
double backtrack(double f0, double slope0, Trial trial, InterruptPoll& poll) {
  double alpha = 1.0;
  for (int rejected = 0;;) {
    poll();
    double ft, slope;
    trial(alpha, ft, slope);
    if (slope >= 0.9 * slope0 && ft <= (1e-4 * alpha) * slope0 + f0) {
      return rejected == 199 ? 0.01 : alpha;
    }
    ++rejected;
    alpha = 0.99 * alpha;
    if (rejected == 200) return 0.01;
  }
}

// Where the gradient vanishes the iterate stays, instead of 0/0.
inline double directionScale(double step, double gradNorm, double g) {
  return gradNorm == 0.0 ? 0.0 : (g * (-step)) / gradNorm;
}

inline arma::mat meanDirection(const arma::mat& g, arma::uword p, double step,
                               double gradNorm) {
  if (gradNorm == 0.0) {
    (void)g(0, arma::span(0, p - 1));  // same shape checks as below
    return arma::zeros<arma::mat>(p, 1);
  }
  return arma::trans(g(0, arma::span(0, p - 1)) * (-step) / gradNorm);
}

// Moves the mean and the scale of N(m, s^2 I).
template <class Loss>
class GradientDescent {
public:
  int nbIter;
  Loss* loss;
  double objValue;
  ProgressHook progress;  // none for the module functions

  arma::mat operator()(arma::mat mean, double logScale, double priorVar,
                       double lambda, bool lineSearch, int batchSize) {
    const arma::uword p = mean.n_rows;
    double scale = std::exp(logScale);
    const StepLength stepLength(batchSize, p, nbIter);
    InterruptPoll poll;
    for (int i = 0; i < nbIter; ++i) {
      poll();
      if (progress) progress(i);
      const double step = stepLength(i);
      const arma::mat g = loss->Deriv(mean, scale, priorVar, lambda, batchSize);
      const double gradNorm = arma::norm(g, 2);
      const arma::mat dm = meanDirection(g, p, step, gradNorm);
      const double ds = directionScale(step, gradNorm, g(0, p));
      const double alpha =
          lineSearch ? search(mean, scale, dm, ds, priorVar, lambda, poll)
                     : 1.0;
      mean = mean + dm * alpha;
      scale = alpha * ds + scale;
      if (scale < 1e-6) scale = 1e-6;
    }
    arma::mat result(1, p + 1);
    result(0, arma::span(0, p - 1)) = mean.t();
    result(0, p) = std::log(scale);
    objValue = loss->Obj(mean, scale, priorVar, lambda, batchSize);
    return result;
  }

private:
  // Trials use all terms whatever the batch size, each the objective and
  // the gradient from one pass; the trial scale is not clamped.
  double search(const arma::mat& x0, double s0, const arma::mat& dm, double ds,
                double priorVar, double lambda, InterruptPoll& poll) {
    arma::mat dir(1, dm.n_rows + 1);
    dir(0, arma::span(0, dm.n_rows - 1)) = dm.t();
    dir(0, dm.n_rows) = ds;
    arma::mat g0;
    const double f0 = loss->ObjDeriv(x0, s0, priorVar, lambda, 0, g0);
    const double slope0 = arma::dot(g0, dir);
    return backtrack(f0, slope0, [&](double alpha, double& ft,
                                             double& slope) {
      const arma::mat xt = x0 + alpha * dm;
      const double st = s0 + ds * alpha;
      arma::mat gt;
      ft = loss->ObjDeriv(xt, st, priorVar, lambda, 0, gt);
      slope = arma::dot(gt, dir);
    }, poll);
  }
};

// Moves the mean only; the scale stays at 1/n.
template <class Loss>
class GradientDescentF0 {
public:
  int nbIter;
  Loss* loss;
  double objValue;
  ProgressHook progress;  // none for the module functions

  arma::mat operator()(arma::mat mean, double priorVar, double lambda,
                       bool lineSearch, int batchSize) {
    const arma::uword p = mean.n_rows;
    const double scale = 1.0 / static_cast<double>(loss->nObs());
    const StepLength stepLength(batchSize, p, nbIter);
    InterruptPoll poll;
    for (int i = 0; i < nbIter; ++i) {
      poll();
      if (progress) progress(i);
      const double step = stepLength(i);
      const arma::mat g = loss->Deriv(mean, scale, priorVar, lambda, batchSize);
      const double gradNorm = arma::norm(g(0, arma::span(0, p - 1)), 2);
      const arma::mat dm = meanDirection(g, p, step, gradNorm);
      const double alpha =
          lineSearch ? search(mean, scale, dm, priorVar, lambda, poll) : 1.0;
      mean = mean + dm * alpha;
    }
    arma::mat result(1, p);
    result(0, arma::span(0, p - 1)) = mean.t();
    objValue = loss->Obj(mean, scale, priorVar, lambda, batchSize);
    return result;
  }

private:
  double search(const arma::mat& x0, double scale, const arma::mat& dm,
                double priorVar, double lambda, InterruptPoll& poll) {
    const arma::uword p = dm.n_rows;
    arma::mat g0;
    const double f0 = loss->ObjDeriv(x0, scale, priorVar, lambda, 0, g0);
    const double slope0 = arma::dot(g0(0, arma::span(0, p - 1)), dm);
    return backtrack(f0, slope0, [&](double alpha, double& ft,
                                             double& slope) {
      const arma::mat xt = x0 + alpha * dm;
      arma::mat gt;
      ft = loss->ObjDeriv(xt, scale, priorVar, lambda, 0, gt);
      slope = arma::dot(gt(0, arma::span(0, p - 1)), dm);
    }, poll);
  }
};

// The settings of one run of the descent.
struct DescentRun {
  int nbIter;
  double priorVar;
  double lambda;
  bool lineSearch;
  int batchSize;
  int withScale;
  ProgressHook progress;  // told the iteration about to run; may be empty
};

// The optimiser's row (the mean, then the log-scale when it is fitted) and
// the objective it left at that row.
struct Fitted {
  arma::mat row;
  double objValue;
};

// init holds the starting mean in rows 0..p-1 of column 0 and, when the
// scale is fitted, its logarithm in row p. `attach()` gives the risk model
// its data once init has been read, so that init's errors come first.
template <class Loss, class Attach>
Fitted descend(Loss& loss, const arma::mat& init, arma::uword p,
               const DescentRun& run, Attach attach) {
  Fitted out;
  if (run.withScale != 0) {
    GradientDescent<Loss> descent;
    descent.nbIter = run.nbIter;
    descent.loss = &loss;
    descent.progress = run.progress;
    const double logScale = init(p, 0);
    const arma::mat mean = init(arma::span(0, p - 1), 0);
    attach();
    out.row = descent(mean, logScale, run.priorVar, run.lambda, run.lineSearch,
                      run.batchSize);
    out.objValue = descent.objValue;
    return out;
  }
  GradientDescentF0<Loss> descent;
  descent.nbIter = run.nbIter;
  descent.loss = &loss;
  descent.progress = run.progress;
  const arma::mat mean = init(arma::span(0, p - 1), 0);
  attach();
  out.row = descent(mean, run.priorVar, run.lambda, run.lineSearch,
                    run.batchSize);
  out.objValue = descent.objValue;
  return out;
}

}  // namespace quorin

#endif  // QUORIN_DESCENT_H
