// The floor of a risk-model evaluation: the work no evaluation can avoid,
// written as tight loops. Compiled by bench.R with Rcpp::sourceCpp.
// [[Rcpp::depends(RcppArmadillo, BH)]]
#include <RcppArmadillo.h>
#include <boost/math/distributions/normal.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// The normal distribution as the risk models use it: Boost.Math, default
// policy, a static standard normal.
inline double cdfPlusPdf(double z) {
  static const boost::math::normal_distribution<double> standardNormal;
  return boost::math::cdf(standardNormal, z) +
         boost::math::pdf(standardNormal, z);
}

// A prefetch of the line at `a` into the L2 cache that the optimiser keeps
// (the package's src/core/memory.h does the same).
inline void prefetchLine(const void* a) {
  __builtin_prefetch(a, 0, 2);
  __asm__ __volatile__("");
}

}  // namespace

// One normal distribution function and density per argument.
// [[Rcpp::export]]
double floorNormals(const Rcpp::NumericVector& z) {
  double acc = 0.0;
  for (R_xlen_t i = 0; i < z.size(); ++i) acc += cdfPlusPdf(z[i]);
  return acc;
}

// Sampled evaluations: `iterations` batches of `batch` rows drawn at
// random from the p x n layout Xt (observations contiguous, labels
// multiplied in) with its cached norms. Each batch asks for every line of
// its rows and their norms first, as the kernels do, then forms each term
// at (m, s): a plain loop for the dot product with m, the normal functions.
// The draws: Boost's Mersenne Twister with the package's uniform index
// distribution, seeded once. With `calls`, what the bits require on top:
// a source seeded afresh for every batch (from a counter, not from R's
// stream) and Armadillo's dot (BLAS ddot from 32 entries).
// [[Rcpp::export]]
double floorBatches(const Rcpp::NumericMatrix& Xt,
                    const Rcpp::NumericVector& norms,
                    const Rcpp::NumericVector& m, double s, int iterations,
                    int batch, int seed, bool calls = false) {
  typedef boost::random::mt19937 Engine;
  typedef boost::random::uniform_int_distribution<int> Dist;
  const std::size_t p = Xt.nrow();
  const int n = Xt.ncol();
  if (p == 0 || n < 1 || norms.size() != n ||
      static_cast<std::size_t>(m.size()) != p || batch < 1) {
    Rcpp::stop("floorBatches: Xt, norms, m and batch do not fit together");
  }
  const double* x = Xt.begin();
  const double* r = norms.begin();
  const double* mm = m.begin();
  Engine once(static_cast<std::uint32_t>(seed));
  const Dist dist(0, n - 1);
  std::vector<std::size_t> rows(batch);
  double acc = 0.0;
  for (int it = 0; it < iterations; ++it) {
    if (calls) {
      Engine fresh(static_cast<std::uint32_t>(seed + it));
      Dist draw(dist);
      for (int k = 0; k < batch; ++k) rows[k] = draw(fresh);
    } else {
      Dist draw(dist);
      for (int k = 0; k < batch; ++k) rows[k] = draw(once);
    }
    for (int k = 0; k < batch; ++k) {
      const double* xi = x + rows[k] * p;
      const std::uintptr_t lineMask = ~std::uintptr_t(63);
      const std::uintptr_t first =
          reinterpret_cast<std::uintptr_t>(xi) & lineMask;
      const std::uintptr_t last =
          reinterpret_cast<std::uintptr_t>(xi + (p - 1)) & lineMask;
      for (std::uintptr_t a = first; a <= last; a += 64) {
        prefetchLine(reinterpret_cast<const void*>(a));
      }
      prefetchLine(r + rows[k]);
    }
    for (int k = 0; k < batch; ++k) {
      const double* xi = x + rows[k] * p;
      double dot;
      if (calls) {
        dot = arma::op_dot::direct_dot(static_cast<arma::uword>(p), xi, mm);
      } else {
        double d0 = 0.0, d1 = 0.0;
        std::size_t j = 0;
        for (; j + 2 <= p; j += 2) {
          d0 += xi[j] * mm[j];
          d1 += xi[j + 1] * mm[j + 1];
        }
        if (j < p) d0 += xi[j] * mm[j];
        dot = d0 + d1;
      }
      acc += cdfPlusPdf((1.0 - dot) / (r[rows[k]] * s));
    }
  }
  return acc;
}

// One streaming read of all of X.
// [[Rcpp::export]]
double floorStream(const Rcpp::NumericMatrix& X) {
  const double* a = X.begin();
  const R_xlen_t n = X.size();
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  R_xlen_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i];
    s1 += a[i + 1];
    s2 += a[i + 2];
    s3 += a[i + 3];
  }
  for (; i < n; ++i) s0 += a[i];
  return (s0 + s1) + (s2 + s3);
}

// Every pair's difference 2 (x_i - x_j), its squared norm and its dot
// product with m, from contiguous rows: P and N hold one row per column.
// [[Rcpp::export]]
double floorPairs(const Rcpp::NumericMatrix& P, const Rcpp::NumericMatrix& N,
                  const Rcpp::NumericVector& m) {
  const int p = P.nrow();
  const double* mm = m.begin();
  double acc = 0.0;
  for (int i = 0; i < P.ncol(); ++i) {
    const double* xi = P.begin() + static_cast<R_xlen_t>(i) * p;
    for (int j = 0; j < N.ncol(); ++j) {
      const double* xj = N.begin() + static_cast<R_xlen_t>(j) * p;
      double sq = 0.0, dm = 0.0;
      for (int k = 0; k < p; ++k) {
        const double d = 2.0 * (xi[k] - xj[k]);
        sq += d * d;
        dm += d * mm[k];
      }
      acc += sq + dm;
    }
  }
  return acc;
}

// Not part of the floor: the Armadillo norm and dot calls that every
// classification term must make to keep its bits, on contiguous rows (Xt
// holds one row per column), to show what they cost on this machine's BLAS.
// [[Rcpp::export]]
double armaTermCalls(const arma::mat& Xt, const arma::mat& m) {
  double acc = 0.0;
  const arma::uword p = Xt.n_rows;
  for (arma::uword i = 0; i < Xt.n_cols; ++i) {
    const arma::rowvec x(const_cast<double*>(Xt.colptr(i)), p, false, true);
    acc += arma::norm(x, 2) + (1.0 - arma::dot(x, m));
  }
  return acc;
}

// The same for ranking pairs: sqrt(dot(d, d)) and dot(d, m) per pair.
// [[Rcpp::export]]
double armaPairCalls(const arma::mat& P, const arma::mat& N,
                     const arma::mat& m) {
  const arma::uword p = P.n_rows;
  arma::rowvec d(p);
  double acc = 0.0;
  for (arma::uword i = 0; i < P.n_cols; ++i) {
    const double* xi = P.colptr(i);
    for (arma::uword j = 0; j < N.n_cols; ++j) {
      const double* xj = N.colptr(j);
      for (arma::uword k = 0; k < p; ++k) d[k] = (xi[k] - xj[k]) * 2.0;
      acc += std::sqrt(arma::dot(d, d)) + (1.0 - arma::dot(d, m));
    }
  }
  return acc;
}

// The vector erfc and exp of every term at z, as the package's kernels call
// them (glibc's two-lane functions; the scalar ones elsewhere), and with
// `lanes` = 4 glibc's AVX2 ones where the machine has them: the floor of a
// pass's normal functions.
#if defined(__GLIBC__) && defined(__x86_64__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
#include <immintrin.h>
extern "C" __m128d _ZGVbN2v_erfc(__m128d);
extern "C" __m128d _ZGVbN2v_exp(__m128d);
extern "C" __m256d _ZGVdN4v_erfc(__m256d);
extern "C" __m256d _ZGVdN4v_exp(__m256d);

__attribute__((target("avx2"))) static double vectorTerms4(const double* z,
                                                           R_xlen_t n) {
  __m256d acc = _mm256_setzero_pd();
  const __m256d root = _mm256_set1_pd(-0.70710678118654752440);
  const __m256d half = _mm256_set1_pd(-0.5);
  for (R_xlen_t i = 0; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(z + i);
    acc = _mm256_add_pd(acc, _ZGVdN4v_erfc(_mm256_mul_pd(v, root)));
    acc = _mm256_add_pd(acc, _ZGVdN4v_exp(_mm256_mul_pd(half, _mm256_mul_pd(v, v))));
  }
  double out[4];
  _mm256_storeu_pd(out, acc);
  return out[0] + out[1] + out[2] + out[3];
}

static double vectorTerms(const double* a, R_xlen_t n, int lanes) {
  if (lanes == 4 && __builtin_cpu_supports("avx2")) return vectorTerms4(a, n);
  __m128d acc = _mm_setzero_pd();
  const __m128d root = _mm_set1_pd(-0.70710678118654752440);
  const __m128d half = _mm_set1_pd(-0.5);
  for (R_xlen_t i = 0; i + 2 <= n; i += 2) {
    const __m128d v = _mm_loadu_pd(a + i);
    acc = _mm_add_pd(acc, _ZGVbN2v_erfc(_mm_mul_pd(v, root)));
    acc = _mm_add_pd(acc, _ZGVbN2v_exp(_mm_mul_pd(half, _mm_mul_pd(v, v))));
  }
  return _mm_cvtsd_f64(_mm_add_sd(acc, _mm_unpackhi_pd(acc, acc)));
}
#else
static double vectorTerms(const double* a, R_xlen_t n, int) {
  double acc = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    acc += std::erfc(-a[i] * 0.70710678118654752440) + std::exp(-0.5 * a[i] * a[i]);
  }
  return acc;
}
#endif

// [[Rcpp::export]]
double floorVectorTerms(const Rcpp::NumericVector& z, int lanes = 2) {
  return vectorTerms(z.begin(), z.size(), lanes);
}
