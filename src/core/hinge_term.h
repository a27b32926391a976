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
// where most terms are far from their margins, took twice as long).
// Every step runs two lanes at a time, the limits chosen by masks rather
// than branches; an odd batch's last lane pairs with a term of g = 0 and
// sigma = 1, whose results are not kept.
namespace detail {
inline __m128d choose(__m128d mask, __m128d yes, __m128d no) {
  return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}
inline __m128d farLanes(__m128d z) {
  return _mm_or_pd(_mm_cmpgt_pd(z, _mm_set1_pd(40.0)),
                   _mm_cmplt_pd(z, _mm_set1_pd(-40.0)));
}
inline void padBatch(TermBatch& t) {
  if (t.count % 2 == 1) {
    t.g[t.count] = 0.0;
    t.sigma[t.count] = 1.0;
  }
}
}  // namespace detail
#endif

// value, cdf and pdf of the batch's terms, as hingeTerm() forms one;
// between(k) is called before the vector functions of the terms k and k + 1
// for every even k below the batch's count, for work of the caller's that
// overlaps theirs (asking for the rows of the next batch).
template <class Between>
inline void formTerms(TermBatch& t, Between between) {
#if defined(QUORIN_VECTOR_MATH)
  detail::padBatch(t);
  const __m128d half = _mm_set1_pd(0.5), root = _mm_set1_pd(-0.70710678118654752440);
  const __m128d minusHalf = _mm_set1_pd(-0.5);
  const __m128d density = _mm_set1_pd(0.39894228040143267794);
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
  // The arguments, the vector functions, then the limits: the vector
  // functions' calls in a loop of their own overlap best.
  // (Each quotient once: a division costs as much as the rest of a term's
  // arithmetic.)
  alignas(16) double z[termBatch], farLane[termBatch];
  for (std::size_t k = 0; k < t.count; k += 2) {
    const __m128d u = _mm_div_pd(_mm_loadu_pd(t.g + k), _mm_loadu_pd(t.sigma + k));
    const __m128d out = detail::farLanes(u);
    _mm_store_pd(farLane + k, out);
    _mm_store_pd(z + k, _mm_andnot_pd(out, u));
  }
  for (std::size_t k = 0; k < t.count; k += 2) {
    between(k);
    const __m128d zz = _mm_load_pd(z + k);
    _mm_storeu_pd(t.cdf + k, _mm_mul_pd(half, _ZGVbN2v_erfc(_mm_mul_pd(zz, root))));
    _mm_storeu_pd(t.pdf + k, _mm_mul_pd(
        _ZGVbN2v_exp(_mm_mul_pd(minusHalf, _mm_mul_pd(zz, zz))), density));
  }
  for (std::size_t k = 0; k < t.count; k += 2) {
    const __m128d g = _mm_loadu_pd(t.g + k), sigma = _mm_loadu_pd(t.sigma + k);
    const __m128d far = _mm_load_pd(farLane + k);
    __m128d cdf = _mm_loadu_pd(t.cdf + k), pdf = _mm_loadu_pd(t.pdf + k);
    __m128d value = _mm_add_pd(_mm_mul_pd(g, cdf), _mm_mul_pd(sigma, pdf));
    // g = sigma = 0 (z is NaN there, so not far): the limit 0, Phi = 1/2.
    const __m128d flat = _mm_and_pd(_mm_cmpeq_pd(g, zero), _mm_cmpeq_pd(sigma, zero));
    const __m128d above = _mm_cmpgt_pd(g, zero);
    cdf = detail::choose(far, _mm_and_pd(above, one), cdf);
    pdf = _mm_andnot_pd(_mm_or_pd(far, flat), pdf);
    value = detail::choose(far, _mm_and_pd(above, g), value);
    cdf = detail::choose(flat, half, cdf);
    value = _mm_andnot_pd(flat, value);
    _mm_storeu_pd(t.cdf + k, cdf);
    _mm_storeu_pd(t.pdf + k, pdf);
    _mm_storeu_pd(t.value + k, value);
  }
#else
  for (std::size_t k = 0; k < t.count; ++k) {
    if (k % 2 == 0) between(k);
    const SmoothedHinge term = hingeTerm(t.g[k], t.sigma[k]);
    t.value[k] = term.value;
    t.cdf[k] = term.cdf;
    t.pdf[k] = term.pdf;
  }
#endif
}

inline void formTerms(TermBatch& t) {
  formTerms(t, [](std::size_t) {});
}

// drawnError() of the batch's terms, with the score in g and the spread in
// sigma; into value.
inline void formErrors(TermBatch& t) {
#if defined(QUORIN_VECTOR_MATH)
  detail::padBatch(t);
  const __m128d half = _mm_set1_pd(0.5), root = _mm_set1_pd(-0.70710678118654752440);
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
  const __m128d sign = _mm_set1_pd(-0.0);
  for (std::size_t k = 0; k < t.count; k += 2) {
    const __m128d sigma = _mm_loadu_pd(t.sigma + k);
    const __m128d z = _mm_div_pd(_mm_xor_pd(sign, _mm_loadu_pd(t.g + k)), sigma);
    const __m128d far = detail::farLanes(z);
    __m128d error = _mm_mul_pd(half, _ZGVbN2v_erfc(_mm_mul_pd(_mm_andnot_pd(far, z), root)));
    error = detail::choose(far, _mm_and_pd(_mm_cmpgt_pd(z, zero), one), error);
    const __m128d even = _mm_or_pd(_mm_cmpeq_pd(sigma, zero), _mm_cmpunord_pd(z, z));
    _mm_storeu_pd(t.value + k, detail::choose(even, half, error));
  }
#else
  for (std::size_t k = 0; k < t.count; ++k) {
    t.value[k] = drawnError(t.g[k], t.sigma[k]);
  }
#endif
}

}  // namespace quorin

#endif  // QUORIN_HINGE_TERM_H
