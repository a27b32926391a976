// The gradient kernels: G - c * x term after term, as Armadillo evaluates it,
// with explicit SSE2 multiplies and subtractions (two lanes round as one, and
// nothing is fused) and up to 16 entries of G held in registers over all the
// terms of a slice.
#ifndef QUORIN_SIMD_H
#define QUORIN_SIMD_H

#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorin {

// d_k = (xi_k - xj_k) * factor, as Armadillo evaluates factor * (xi - xj).
inline void scaledDifference(const double* xi, const double* xj,
                             double factor, double* d, std::size_t count) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128d f = _mm_set1_pd(factor);
  for (; k + 2 <= count; k += 2) {
    const __m128d diff = _mm_sub_pd(_mm_loadu_pd(xi + k), _mm_loadu_pd(xj + k));
    _mm_storeu_pd(d + k, _mm_mul_pd(diff, f));
  }
#endif
  for (; k < count; ++k) d[k] = (xi[k] - xj[k]) * factor;
}

namespace detail {

// The rows that a gradient step subtracts: x_t = rowAt(t) itself.
template <class RowAt>
struct PlainRows {
  RowAt rowAt;
#if defined(__SSE2__)
  __m128d pair(std::size_t t, std::size_t j) const {
    return _mm_loadu_pd(rowAt(t) + j);
  }
#endif
  double entry(std::size_t t, std::size_t j) const { return rowAt(t)[j]; }
};

// Or x_t = (first(t) - second(t)) * factor(t), formed entry by entry as
// scaledDifference() forms it.
template <class First, class Second, class Factor>
struct DifferenceRows {
  First first;
  Second second;
  Factor factor;
#if defined(__SSE2__)
  __m128d pair(std::size_t t, std::size_t j) const {
    const __m128d diff = _mm_sub_pd(_mm_loadu_pd(first(t) + j),
                                    _mm_loadu_pd(second(t) + j));
    return _mm_mul_pd(diff, _mm_set1_pd(factor(t)));
  }
#endif
  double entry(std::size_t t, std::size_t j) const {
    return (first(t)[j] - second(t)[j]) * factor(t);
  }
};

// Entries [from, from + 2 Pairs + Odd) of G held in registers over all the
// terms.
template <int Pairs, bool Odd, class Rows>
inline void subtractScaledBlock(double* G, std::size_t from,
                                std::size_t count, const double* c,
                                const Rows& x) {
  G += from;
#if defined(__SSE2__)
  __m128d a[Pairs > 0 ? Pairs : 1];
#pragma GCC unroll 8
  for (int q = 0; q < Pairs; ++q) a[q] = _mm_loadu_pd(G + 2 * q);
  double odd = Odd ? G[2 * Pairs] : 0.0;
  for (std::size_t t = 0; t < count; ++t) {
    const __m128d cc = _mm_set1_pd(c[t]);
#pragma GCC unroll 8
    for (int q = 0; q < Pairs; ++q) {
      a[q] = _mm_sub_pd(a[q], _mm_mul_pd(x.pair(t, from + 2 * q), cc));
    }
    if (Odd) odd = odd - x.entry(t, from + 2 * Pairs) * c[t];
  }
#pragma GCC unroll 8
  for (int q = 0; q < Pairs; ++q) _mm_storeu_pd(G + 2 * q, a[q]);
  if (Odd) G[2 * Pairs] = odd;
#else
  const int width = 2 * Pairs + (Odd ? 1 : 0);
  for (std::size_t t = 0; t < count; ++t) {
    for (int j = 0; j < width; ++j) G[j] = G[j] - x.entry(t, from + j) * c[t];
  }
#endif
}

// subtractScaledRows over rows x.
template <class Rows>
inline void subtractScaledEach(double* G, std::size_t width,
                               std::size_t count, const double* c,
                               const Rows& x) {
  std::size_t j = 0;
  for (; j + 16 <= width; j += 16) subtractScaledBlock<8, false>(G, j, count, c, x);
  switch (width - j) {
  case 1: subtractScaledBlock<0, true>(G, j, count, c, x); break;
  case 2: subtractScaledBlock<1, false>(G, j, count, c, x); break;
  case 3: subtractScaledBlock<1, true>(G, j, count, c, x); break;
  case 4: subtractScaledBlock<2, false>(G, j, count, c, x); break;
  case 5: subtractScaledBlock<2, true>(G, j, count, c, x); break;
  case 6: subtractScaledBlock<3, false>(G, j, count, c, x); break;
  case 7: subtractScaledBlock<3, true>(G, j, count, c, x); break;
  case 8: subtractScaledBlock<4, false>(G, j, count, c, x); break;
  case 9: subtractScaledBlock<4, true>(G, j, count, c, x); break;
  case 10: subtractScaledBlock<5, false>(G, j, count, c, x); break;
  case 11: subtractScaledBlock<5, true>(G, j, count, c, x); break;
  case 12: subtractScaledBlock<6, false>(G, j, count, c, x); break;
  case 13: subtractScaledBlock<6, true>(G, j, count, c, x); break;
  case 14: subtractScaledBlock<7, false>(G, j, count, c, x); break;
  case 15: subtractScaledBlock<7, true>(G, j, count, c, x); break;
  default: break;
  }
}

}  // namespace detail

// For t = 0, 1, ..., count - 1 in turn: G_j = G_j - x_t[j] * c[t] for each
// j < width, x_t = rowAt(t), as Armadillo evaluates G - c * x term after
// term (two lanes at a time give the same roundings as one). Up to 16
// entries stay in registers over all the terms instead of being loaded and
// stored for each.
template <class RowAt>
inline void subtractScaledRows(double* G, std::size_t width,
                               std::size_t count, const double* c,
                               RowAt rowAt) {
  detail::subtractScaledEach(G, width, count, c,
                             detail::PlainRows<RowAt>{rowAt});
}

// The same with x_t = (first(t) - second(t)) * factor(t) entry by entry:
// a pair's d, formed again where it is added.
template <class First, class Second, class Factor>
inline void subtractScaledDifferences(double* G, std::size_t width,
                                      std::size_t count, const double* c,
                                      First first, Second second,
                                      Factor factor) {
  detail::subtractScaledEach(
      G, width, count, c,
      detail::DifferenceRows<First, Second, Factor>{first, second, factor});
}

}  // namespace quorin

#endif  // QUORIN_SIMD_H
