// The training pair error of a drawn scorer over a dense design, for the
// error bound of ranking fits: R's loop over blocks of differences took as
// long as the fit itself on a few thousand rows.
#include <Rcpp.h>
#include <boost/math/distributions/normal.hpp>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>
#include "interrupt.h"
#include "threads.h"

// The mean over pairs of a positive i and a negative j of
// P(<x_i - x_j, w> < 0) for w ~ N(m, s^2 I), 1/2 where x_i = x_j. Each
// difference is taken exactly (expanding |a|^2 + |b|^2 - 2<a, b> loses
// close rows to cancellation). Threads share the positives of a chunk, each
// positive's sum kept apart and all added in row order, so the result does
// not depend on the number of threads; R is polled between chunks.
// [[Rcpp::export(rng = false)]]
double pair_gibbs_error(Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                        Rcpp::NumericVector m, double s, int threads = 1) {
  const std::size_t n = x.nrow(), p = x.ncol();
  if (static_cast<std::size_t>(y.size()) != n) {
    Rcpp::stop("y must have one label per row of x");
  }
  if (static_cast<std::size_t>(m.size()) != p) {
    Rcpp::stop("m must have one value per column of x");
  }
  // Rows contiguous, positives and negatives apart.
  std::vector<double> pos, neg;
  std::size_t nPos = 0, nNeg = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double>& to = y[i] > 0 ? pos : neg;
    if (y[i] > 0) ++nPos; else if (y[i] < 0) ++nNeg; else continue;
    for (std::size_t k = 0; k < p; ++k) to.push_back(x(i, k));
  }
  if (nPos == 0 || nNeg == 0) return NA_REAL;
  const double* mean = m.begin();
  static const boost::math::normal_distribution<double> standardNormal;
  std::vector<double> sums(nPos, 0.0);
  const int T = quorin::usableThreads(threads);
  const std::size_t chunk =
      std::max<std::size_t>(1, (std::size_t(1) << 20) / nNeg) * T;
  quorin::InterruptPoll poll;
  for (std::size_t c0 = 0; c0 < nPos; c0 += chunk) {
    const std::size_t c1 = std::min(nPos, c0 + chunk);
    quorin::runTeam(T, [&](int k, int parts) {
      const quorin::Slice mine = quorin::sliceOf(c1 - c0, k, parts);
      for (std::size_t a = c0 + mine.begin; a < c0 + mine.end; ++a) {
        const double* xi = &pos[a * p];
        double sum = 0.0;
        for (std::size_t j = 0; j < nNeg; ++j) {
          const double* xj = &neg[j * p];
          double score = 0.0, squares = 0.0;
          for (std::size_t q = 0; q < p; ++q) {
            const double d = xi[q] - xj[q];
            score += mean[q] * d;
            squares += d * d;
          }
          const double z = -score / (s * std::sqrt(squares));
          // Boost throws on a NaN, and nothing may throw on a worker.
          sum += squares == 0.0 || std::isnan(z)
                     ? 0.5
                     : boost::math::cdf(standardNormal, z);
        }
        sums[a] = sum;
      }
    });
    poll();
  }
  double total = 0.0;
  for (double v : sums) total += v;
  return total / (static_cast<double>(nPos) * static_cast<double>(nNeg));
}
