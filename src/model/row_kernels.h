// Arithmetic on rows of doubles: a dot product, a squared distance and a
// scaled addition, in SSE2 registers where the compiler has them. Each sums
// in an order fixed by the length alone, so that a value does not depend on
// where or on which thread it is computed.
#ifndef QUORIN_ROW_KERNELS_H
#define QUORIN_ROW_KERNELS_H

#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorin {

#if defined(__SSE2__)
// The eight partial sums of a reduction, added pairwise in a fixed order.
inline double reduceLanes(__m128d s0, __m128d s1, __m128d s2, __m128d s3) {
  const __m128d s = _mm_add_pd(_mm_add_pd(s0, s1), _mm_add_pd(s2, s3));
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}
#endif

// sum_k a_k b_k
inline double dotProduct(const double* a, const double* b, std::size_t q) {
  std::size_t k = 0;
  double sum = 0.0;
#if defined(__SSE2__)
  __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  for (; k + 8 <= q; k += 8) {
    s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_loadu_pd(a + k), _mm_loadu_pd(b + k)));
    s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_loadu_pd(a + k + 2),
                                   _mm_loadu_pd(b + k + 2)));
    s2 = _mm_add_pd(s2, _mm_mul_pd(_mm_loadu_pd(a + k + 4),
                                   _mm_loadu_pd(b + k + 4)));
    s3 = _mm_add_pd(s3, _mm_mul_pd(_mm_loadu_pd(a + k + 6),
                                   _mm_loadu_pd(b + k + 6)));
  }
  sum = reduceLanes(s0, s1, s2, s3);
#endif
  for (; k < q; ++k) sum += a[k] * b[k];
  return sum;
}

// sum_k (a_k - b_k)^2, each difference taken exactly as it is (expanding
// |a|^2 + |b|^2 - 2 <a, b> loses close rows to cancellation).
inline double squaredDistance(const double* a, const double* b,
                              std::size_t q) {
  std::size_t k = 0;
  double sum = 0.0;
#if defined(__SSE2__)
  __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  for (; k + 8 <= q; k += 8) {
    const __m128d d0 = _mm_sub_pd(_mm_loadu_pd(a + k), _mm_loadu_pd(b + k));
    const __m128d d1 = _mm_sub_pd(_mm_loadu_pd(a + k + 2),
                                  _mm_loadu_pd(b + k + 2));
    const __m128d d2 = _mm_sub_pd(_mm_loadu_pd(a + k + 4),
                                  _mm_loadu_pd(b + k + 4));
    const __m128d d3 = _mm_sub_pd(_mm_loadu_pd(a + k + 6),
                                  _mm_loadu_pd(b + k + 6));
    s0 = _mm_add_pd(s0, _mm_mul_pd(d0, d0));
    s1 = _mm_add_pd(s1, _mm_mul_pd(d1, d1));
    s2 = _mm_add_pd(s2, _mm_mul_pd(d2, d2));
    s3 = _mm_add_pd(s3, _mm_mul_pd(d3, d3));
  }
  sum = reduceLanes(s0, s1, s2, s3);
#endif
  for (; k < q; ++k) {
    const double d = a[k] - b[k];
    sum += d * d;
  }
  return sum;
}

// sum_k a_k^2
inline double squaredNorm(const double* a, std::size_t q) {
  return dotProduct(a, a, q);
}

// y_k += c x_k
inline void addScaled(double* y, const double* x, double c, std::size_t q) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128d cc = _mm_set1_pd(c);
  for (; k + 4 <= q; k += 4) {
    _mm_storeu_pd(y + k, _mm_add_pd(_mm_loadu_pd(y + k),
                                    _mm_mul_pd(_mm_loadu_pd(x + k), cc)));
    _mm_storeu_pd(y + k + 2,
                  _mm_add_pd(_mm_loadu_pd(y + k + 2),
                             _mm_mul_pd(_mm_loadu_pd(x + k + 2), cc)));
  }
#endif
  for (; k < q; ++k) y[k] += c * x[k];
}

}  // namespace quorin

#endif  // QUORIN_ROW_KERNELS_H
