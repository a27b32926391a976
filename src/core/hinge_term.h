// The smoothed hinge term that every risk model sums: for w ~ N(m, s^2 I)
// and a term's vector a, E(1 - <a, w>)_+ = g Phi(g / sigma) + sigma
// phi(g / sigma) with g = 1 - <a, m> and sigma = s |a|. Its derivatives are
// Phi in g and phi in sigma.
#ifndef QUORIN_HINGE_TERM_H
#define QUORIN_HINGE_TERM_H

#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstddef>
// The C library's vector erfc and exp, two lanes each: glibc's libmvec has
// them from 2.35 on x86-64, and its libm brings it in. Elsewhere, or with
// QUORIN_SCALAR_MATH defined, the scalar functions.
#if defined(__GLIBC__) && defined(__x86_64__) && defined(__SSE2__) && \
    !defined(QUORIN_SCALAR_MATH) &&                                       \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
#define QUORIN_VECTOR_MATH 1
#include <emmintrin.h>
extern "C" __m128d _ZGVbN2v_erfc(__m128d);
extern "C" __m128d _ZGVbN2v_exp(__m128d);
#endif

namespace quorin {

struct SmoothedHinge {
  double value;  // g Phi + sigma phi
  double cdf;    // Phi(z)
  double pdf;    // phi(z)
};

// The modules' term: Boost's normal distribution with its default policy
// (its erfc evaluated in long double, then rounded), which throws on a NaN
// z.
inline SmoothedHinge smoothedHinge(double g, double sigma) {
  static const boost::math::normal_distribution<double> standardNormal;
  const double z = g / sigma;
  SmoothedHinge term;
  term.cdf = boost::math::cdf(standardNormal, z);
  term.pdf = boost::math::pdf(standardNormal, z);
  term.value = g * term.cdf + sigma * term.pdf;
  return term;
}

// The term of quorin()'s fits, in double precision throughout: the C
// library's erfc and exp, about three times cheaper than Boost's long
// double. Past |z| = 40 both functions are exactly 0 or 1 in double, so
// they are not called. g = sigma = 0 (a term with zero spread exactly on
// the margin) is the limit 0 from every side, with Phi = 1/2; any other NaN
// z gives NaN.
inline SmoothedHinge hingeTerm(double g, double sigma) {
  const double z = g / sigma;
  SmoothedHinge term;
  if (z > 40.0) {
    term.cdf = 1.0;
    term.pdf = 0.0;
    term.value = g;
    return term;
  }
  if (z < -40.0) {
    term.cdf = 0.0;
    term.pdf = 0.0;
    term.value = 0.0;
    return term;
  }
  if (g == 0.0 && sigma == 0.0) {
    term.cdf = 0.5;
    term.pdf = 0.0;
    term.value = 0.0;
    return term;
  }
  term.cdf = 0.5 * std::erfc(-z * 0.70710678118654752440);
  term.pdf = std::exp(-0.5 * z * z) * 0.39894228040143267794;
  term.value = g * term.cdf + sigma * term.pdf;
  return term;
}

// P(<a, w> < 0) for w ~ N(m, s^2 I), from the score <a, m> and s |a|: a
// drawn classifier's error on a term, 1/2 where the term's vector is 0.
inline double drawnError(double score, double spread) {
  if (spread == 0.0 || std::isnan(score / spread)) return 0.5;
  const double z = -score / spread;
  if (z > 40.0) return 1.0;
  if (z < -40.0) return 0.0;
  return 0.5 * std::erfc(-z * 0.70710678118654752440);
}

// Terms of quorin()'s fits are formed in batches of up to this many: with
// the vector functions two at a time (each batch padded to an even count,
// so that every term goes through them alike), else one at a time.
constexpr std::size_t termBatch = 64;

struct TermBatch {
  std::size_t count;
  double g[termBatch], sigma[termBatch];  // given
  double value[termBatch], cdf[termBatch], pdf[termBatch];  // formed

  TermBatch() : count(0) {}
};

#if defined(QUORIN_VECTOR_MATH)
// Past |z| = 40 a term is its limit (as in hingeTerm()); the vector
// functions get 0 in its place, since arguments whose results underflow
// send their lanes down the library's slow path (a fit of large lambda,
// where most terms are far from their margins, took twice as long). `far`
// marks the lanes replaced.
inline double nearPart(double z, char& far) {
  far = z > 40.0 || z < -40.0;
  return far ? 0.0 : z;
}
#endif

// value, cdf and pdf of the batch's terms, as hingeTerm() forms one.
inline void formTerms(TermBatch& t) {
#if defined(QUORIN_VECTOR_MATH)
  const std::size_t even = (t.count + 1) / 2 * 2;
  double z[termBatch];
  char far[termBatch];
  for (std::size_t k = 0; k < t.count; ++k) {
    z[k] = nearPart(t.g[k] / t.sigma[k], far[k]);
  }
  if (even > t.count) z[t.count] = 0.0;
  const __m128d half = _mm_set1_pd(0.5), root = _mm_set1_pd(-0.70710678118654752440);
  const __m128d minusHalf = _mm_set1_pd(-0.5);
  const __m128d density = _mm_set1_pd(0.39894228040143267794);
  for (std::size_t k = 0; k < even; k += 2) {
    const __m128d zz = _mm_loadu_pd(z + k);
    const __m128d cdf = _mm_mul_pd(half, _ZGVbN2v_erfc(_mm_mul_pd(zz, root)));
    const __m128d pdf = _mm_mul_pd(
        _ZGVbN2v_exp(_mm_mul_pd(minusHalf, _mm_mul_pd(zz, zz))), density);
    _mm_storeu_pd(t.cdf + k, cdf);
    _mm_storeu_pd(t.pdf + k, pdf);
  }
  for (std::size_t k = 0; k < t.count; ++k) {
    if (t.g[k] == 0.0 && t.sigma[k] == 0.0) {
      t.cdf[k] = 0.5;
      t.pdf[k] = 0.0;
      t.value[k] = 0.0;
      continue;
    }
    if (far[k]) {
      const bool above = t.g[k] > 0.0;
      t.cdf[k] = above ? 1.0 : 0.0;
      t.pdf[k] = 0.0;
      t.value[k] = above ? t.g[k] : 0.0;
      continue;
    }
    t.value[k] = t.g[k] * t.cdf[k] + t.sigma[k] * t.pdf[k];
  }
#else
  for (std::size_t k = 0; k < t.count; ++k) {
    const SmoothedHinge term = hingeTerm(t.g[k], t.sigma[k]);
    t.value[k] = term.value;
    t.cdf[k] = term.cdf;
    t.pdf[k] = term.pdf;
  }
#endif
}

// drawnError() of the batch's terms, with the score in g and the spread in
// sigma; into value.
inline void formErrors(TermBatch& t) {
#if defined(QUORIN_VECTOR_MATH)
  const std::size_t even = (t.count + 1) / 2 * 2;
  double z[termBatch];
  char far[termBatch];
  for (std::size_t k = 0; k < t.count; ++k) {
    z[k] = nearPart(-t.g[k] / t.sigma[k], far[k]);
  }
  if (even > t.count) z[t.count] = 0.0;
  const __m128d half = _mm_set1_pd(0.5), root = _mm_set1_pd(-0.70710678118654752440);
  for (std::size_t k = 0; k < even; k += 2) {
    _mm_storeu_pd(t.value + k,
                  _mm_mul_pd(half, _ZGVbN2v_erfc(_mm_mul_pd(_mm_loadu_pd(z + k),
                                                            root))));
  }
  for (std::size_t k = 0; k < t.count; ++k) {
    if (t.sigma[k] == 0.0 || std::isnan(z[k])) {
      t.value[k] = 0.5;
    } else if (far[k]) {
      t.value[k] = -t.g[k] / t.sigma[k] > 0.0 ? 1.0 : 0.0;
    }
  }
#else
  for (std::size_t k = 0; k < t.count; ++k) {
    t.value[k] = drawnError(t.g[k], t.sigma[k]);
  }
#endif
}

}  // namespace quorin

#endif  // QUORIN_HINGE_TERM_H
