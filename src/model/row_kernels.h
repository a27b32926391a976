// Arithmetic on rows of doubles: dot products, squared distances and
// scaled additions, in the widest vector registers the machine has (chosen
// at run time, row_kernels.cpp), a batch of rows per call.
//
// Every width computes the same value to the last bit. A dot product or a
// squared distance keeps eight partial sums, the k-th product going to sum
// k mod 8 in order, adds them as ((s0 + s2) + (s4 + s6)) + ((s1 + s3) +
// (s5 + s7)), then adds the last q mod 8 products in order; a scaled
// addition is a product and a sum per entry. Two, four or eight lanes, or
// none, only hold those sums differently, and no product is fused with its
// sum. So a value depends neither on the thread that computes it nor on
// the machine's vector width.
#ifndef QUORIN_ROW_KERNELS_H
#define QUORIN_ROW_KERNELS_H

#include <cstddef>
#include "core/memory.h"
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

// The kernels of one width. Rows of a batch are q apart from `rows`, or at
// `base` + index[u] q.
struct RowKernels {
  int lanes;  // 1 (no vector registers), 2, 4 or 8

  // sum_k a_k b_k
  double (*dot)(const double* a, const double* b, std::size_t q);
  // out[r] = <row r, m>, asking for the rows ahead of each as it goes, up
  // to `after` rows past the batch (0: none past it)
  void (*dots)(const double* rows, std::size_t q, std::size_t count,
               std::size_t after, const double* m, double* out);
  // out[u] = |a - row index[u]|^2, each difference taken as it is
  // (expanding |a|^2 + |b|^2 - 2 <a, b> loses close rows to cancellation).
  void (*distances)(const double* a, const double* base,
                    const std::size_t* index, std::size_t q,
                    std::size_t count, double* out);
  // P_k += w[r stride] x_rk for r = 0, 1, ..., count - 1 in turn, and
  // unless `lead` is null, *lead += w[r stride] in the same turn.
  void (*accumulate)(const double* rows, std::size_t q, std::size_t count,
                     const double* w, std::size_t stride, double* P,
                     double* lead);
};

// The widest kernels that this machine runs.
int machineLanes();

// The kernels of `lanes` lanes (1, 2, 4 or 8), or of the widest the
// machine runs below that.
const RowKernels& rowKernels(int lanes);

// The kernels that models use: the machine's widest, or fewer lanes where
// the environment variable QUORIN_LANES (1, 2, 4 or 8) asks for them, read
// whenever a model is built (the tests compare the widths' results).
const RowKernels& chosenRowKernels();

}  // namespace quorin

#endif  // QUORIN_ROW_KERNELS_H
