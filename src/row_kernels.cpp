// The row kernels of every vector width that the package is built for
// (model/row_kernels.h), each compiled for its instructions alone, and the
// choice among them at run time: the package is built for a generic
// processor of its kind, and the widths beyond it run only where the
// processor has them.
#include <cstdlib>
#include <cstring>
#include "model/row_kernels.h"

// Not on Windows, where GCC does not keep the stack aligned for the wide
// registers it spills (its aligned moves there fault); the two-lane
// kernels give the same bits.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(_WIN32)
#define QUORIN_WIDE_KERNELS 1
#include <immintrin.h>
#endif

namespace quorin {

// No vector registers: the eight sums in eight doubles. Where the
// processor fuses products with sums (aarch64), the compiler may not: each
// product is made a value of its own.
namespace lanes1 {
struct Vec {
  static constexpr std::size_t lanes = 1;
  double v;
  static Vec zero() { return Vec{0.0}; }
  static Vec load(const double* p) { return Vec{*p}; }
  static void store(double* p, Vec a) { *p = a.v; }
  static Vec loadFirst(const double* p, std::size_t) { return load(p); }
  static void storeFirst(double* p, Vec a, std::size_t) { store(p, a); }
  static Vec set1(double c) { return Vec{c}; }
  static Vec add(Vec a, Vec b) { return Vec{a.v + b.v}; }
  static Vec sub(Vec a, Vec b) { return Vec{a.v - b.v}; }
  static Vec mul(Vec a, Vec b) { return Vec{a.v * b.v}; }
  static double reduce8(const Vec* s) {
    return ((s[0].v + s[2].v) + (s[4].v + s[6].v)) +
           ((s[1].v + s[3].v) + (s[5].v + s[7].v));
  }
};
#if defined(__GNUC__) && defined(__aarch64__)
#define QUORIN_SETTLE(x) __asm__("" : "+w"(x))
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUORIN_SETTLE(x) __asm__("" : "+x"(x))
#else
#define QUORIN_SETTLE(x) ((void)0)
#endif
#include "model/row_kernels_body.h"
#undef QUORIN_SETTLE
}  // namespace lanes1

#if defined(__SSE2__)
namespace lanes2 {
struct Vec {
  static constexpr std::size_t lanes = 2;
  __m128d v;
  static Vec zero() { return Vec{_mm_setzero_pd()}; }
  static Vec load(const double* p) { return Vec{_mm_loadu_pd(p)}; }
  static void store(double* p, Vec a) { _mm_storeu_pd(p, a.v); }
  // The first `count` entries (1 or 2), the others 0.
  static Vec loadFirst(const double* p, std::size_t count) {
    return count == 2 ? load(p) : Vec{_mm_load_sd(p)};
  }
  static void storeFirst(double* p, Vec a, std::size_t count) {
    if (count == 2) store(p, a); else _mm_store_sd(p, a.v);
  }
  static Vec set1(double c) { return Vec{_mm_set1_pd(c)}; }
  static Vec add(Vec a, Vec b) { return Vec{_mm_add_pd(a.v, b.v)}; }
  static Vec sub(Vec a, Vec b) { return Vec{_mm_sub_pd(a.v, b.v)}; }
  static Vec mul(Vec a, Vec b) { return Vec{_mm_mul_pd(a.v, b.v)}; }
  static double reduce8(const Vec* s) {
    return reduceLanes(s[0].v, s[1].v, s[2].v, s[3].v);
  }
};
// The generic processor has no fused instructions.
#define QUORIN_SETTLE(x) ((void)0)
#include "model/row_kernels_body.h"
#undef QUORIN_SETTLE
}  // namespace lanes2
#endif

#if defined(QUORIN_WIDE_KERNELS)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace lanes4 {
// (s0 + s2, s1 + s3) of each register, then the registers: the order of
// the two-lane sums.
inline double reduceQuads(__m256d a, __m256d b) {
  const __m128d u = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
  const __m128d w = _mm_add_pd(_mm256_castpd256_pd128(b), _mm256_extractf128_pd(b, 1));
  const __m128d s = _mm_add_pd(u, w);
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}
struct Vec {
  static constexpr std::size_t lanes = 4;
  __m256d v;
  static Vec zero() { return Vec{_mm256_setzero_pd()}; }
  static Vec load(const double* p) { return Vec{_mm256_loadu_pd(p)}; }
  static void store(double* p, Vec a) { _mm256_storeu_pd(p, a.v); }
  static __m256i mask(std::size_t count) {
    const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)), lane);
  }
  // The first `count` entries (1 to 4), the others 0.
  static Vec loadFirst(const double* p, std::size_t count) {
    return Vec{_mm256_maskload_pd(p, mask(count))};
  }
  static void storeFirst(double* p, Vec a, std::size_t count) {
    _mm256_maskstore_pd(p, mask(count), a.v);
  }
  static Vec set1(double c) { return Vec{_mm256_set1_pd(c)}; }
  static Vec add(Vec a, Vec b) { return Vec{_mm256_add_pd(a.v, b.v)}; }
  static Vec sub(Vec a, Vec b) { return Vec{_mm256_sub_pd(a.v, b.v)}; }
  static Vec mul(Vec a, Vec b) { return Vec{_mm256_mul_pd(a.v, b.v)}; }
  static double reduce8(const Vec* s) { return reduceQuads(s[0].v, s[1].v); }
};
// AVX2 without FMA: nothing to fuse.
#define QUORIN_SETTLE(x) ((void)0)
#include "model/row_kernels_body.h"
#undef QUORIN_SETTLE
}  // namespace lanes4
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace lanes8 {
struct Vec {
  static constexpr std::size_t lanes = 8;
  __m512d v;
  static Vec zero() { return Vec{_mm512_setzero_pd()}; }
  static Vec load(const double* p) { return Vec{_mm512_loadu_pd(p)}; }
  static void store(double* p, Vec a) { _mm512_storeu_pd(p, a.v); }
  static __mmask8 mask(std::size_t count) {
    return static_cast<__mmask8>((1u << count) - 1u);
  }
  // The first `count` entries (1 to 8), the others 0.
  static Vec loadFirst(const double* p, std::size_t count) {
    return Vec{_mm512_maskz_loadu_pd(mask(count), p)};
  }
  static void storeFirst(double* p, Vec a, std::size_t count) {
    _mm512_mask_storeu_pd(p, mask(count), a.v);
  }
  static Vec set1(double c) { return Vec{_mm512_set1_pd(c)}; }
  static Vec add(Vec a, Vec b) { return Vec{_mm512_add_pd(a.v, b.v)}; }
  static Vec sub(Vec a, Vec b) { return Vec{_mm512_sub_pd(a.v, b.v)}; }
  static Vec mul(Vec a, Vec b) { return Vec{_mm512_mul_pd(a.v, b.v)}; }
  // Lanes j and j + 2 of each half, then the halves, then lanes 0 and 1:
  // the order of the two-lane sums.
  // (The masked forms with every lane set: GCC's plain ones leave a
  // source undefined, which -Wall reports.)
  static double reduce8(const Vec* s) {
    const __m512d z = s[0].v;
    const __m512d u = _mm512_add_pd(z, _mm512_mask_permutex_pd(z, 0xFF, z, 0x4E));
    const __m512d v = _mm512_add_pd(u, _mm512_mask_shuffle_f64x2(u, 0xFF, u, u, 0x4E));
    return _mm512_cvtsd_f64(_mm512_add_pd(v, _mm512_mask_permute_pd(v, 0xFF, v, 0x55)));
  }
};
// AVX-512 has fused products and sums, which the compiler would form from
// a product and the sum it enters.
#define QUORIN_SETTLE(x) __asm__("" : "+v"(x))
#include "model/row_kernels_body.h"
#undef QUORIN_SETTLE
}  // namespace lanes8
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif  // QUORIN_WIDE_KERNELS

int machineLanes() {
#if defined(QUORIN_WIDE_KERNELS)
  static const int lanes = []() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return 8;
    if (__builtin_cpu_supports("avx2")) return 4;
    return 2;
  }();
  return lanes;
#elif defined(__SSE2__)
  return 2;
#else
  return 1;
#endif
}

const RowKernels& rowKernels(int lanes) {
  const int widest = machineLanes();
  if (lanes > widest) lanes = widest;
#if defined(QUORIN_WIDE_KERNELS)
  if (lanes >= 8) return lanes8::kernels;
  if (lanes >= 4) return lanes4::kernels;
#endif
#if defined(__SSE2__)
  if (lanes >= 2) return lanes2::kernels;
#endif
  return lanes1::kernels;
}

const RowKernels& chosenRowKernels() {
  const char* asked = std::getenv("QUORIN_LANES");
  const int lanes = asked && *asked ? std::atoi(asked) : 0;
  return rowKernels(lanes >= 1 ? lanes : machineLanes());
}

}  // namespace quorin
