// The row kernels of one vector width, included by row_kernels.cpp once per
// width inside a namespace that defines `Vec` (its lanes, loads, stores,
// sums and products) and QUORIN_SETTLE(x), which keeps a product from being
// fused with the sum it enters where the width has fused instructions. No
// include guard: it is meant to be included more than once. The loops over
// registers are unrolled, so that the registers stay registers.

#ifndef QUORIN_UNROLL
#if defined(__GNUC__)
#define QUORIN_UNROLL _Pragma("GCC unroll 8")
#else
#define QUORIN_UNROLL
#endif
#endif

constexpr std::size_t L = Vec::lanes, R = 8 / L;

inline double product(double a, double b) {
  double x = a * b;
  QUORIN_SETTLE(x);
  return x;
}

inline Vec vproduct(Vec a, Vec b) {
  Vec x = Vec::mul(a, b);
  QUORIN_SETTLE(x.v);
  return x;
}

// sum_k term(a_k, b_k) in the order of row_kernels.h, the eight sums in
// R registers of L lanes.
template <class Term>
inline double eightSums(const double* a, const double* b, std::size_t q,
                        Term term) {
  Vec s[R];
QUORIN_UNROLL
  for (std::size_t r = 0; r < R; ++r) s[r] = Vec::zero();
  std::size_t k = 0;
  for (; k + 8 <= q; k += 8) {
QUORIN_UNROLL
    for (std::size_t r = 0; r < R; ++r) {
      s[r] = Vec::add(s[r], term(Vec::load(a + k + r * L), Vec::load(b + k + r * L)));
    }
  }
  double sum = Vec::reduce8(s);
  for (; k < q; ++k) sum += term(a[k], b[k]);
  return sum;
}

struct Products {
  Vec operator()(Vec a, Vec b) const { return vproduct(a, b); }
  double operator()(double a, double b) const { return product(a, b); }
};

// each difference taken as it is
struct SquaredDifferences {
  Vec operator()(Vec a, Vec b) const {
    const Vec d = Vec::sub(a, b);
    return vproduct(d, d);
  }
  double operator()(double a, double b) const {
    const double d = a - b;
    return product(d, d);
  }
};

inline double dot(const double* a, const double* b, std::size_t q) {
  return eightSums(a, b, q, Products());
}

inline double squaredDistance(const double* a, const double* b,
                              std::size_t q) {
  return eightSums(a, b, q, SquaredDifferences());
}

// One thread's read of the rows runs only while it asks for them: the
// processor's own prefetcher neither crosses a page nor runs on while the
// terms are formed. Each row asks for the one about 6 KiB further on
// (measured at 5 to 6 KiB at p = 10 and p = 50), so that the reads run
// ahead steadily, over the batch's end into the `after` rows that follow.
void dots(const double* rows, std::size_t q, std::size_t count,
          std::size_t after, const double* m, double* out) {
  const std::size_t ahead = q > 0 ? (768 + q - 1) / q : 0;
  const std::size_t asked = ahead < count + after ? count + after - ahead : 0;
  for (std::size_t r = 0; r < count; ++r) {
    if (r < asked) prefetchDoubles(rows + (r + ahead) * q, q);
    out[r] = dot(rows + r * q, m, q);
  }
}

void distances(const double* a, const double* base, const std::size_t* index,
               std::size_t q, std::size_t count, double* out) {
  for (std::size_t u = 0; u < count; ++u) {
    out[u] = squaredDistance(a, base + index[u] * q, q);
  }
}

// Every sum of P is a chain of additions over the rows, each waiting for
// the last: up to eight registers of P's entries (the last one partly
// filled) advance together over a tile of rows, so that their chains
// overlap, and the tile (about 16 KiB) is read from the first-level cache
// again for the next registers; every entry still takes the rows in turn.
// The sum of the weights alone (`lead`, an intercept's) is one more chain,
// beside the first registers'.
template <std::size_t G, bool Lead>
void accumulateGroup(const double* rows, std::size_t q, std::size_t r0,
                     std::size_t r1, const double* w, std::size_t stride,
                     double* P, std::size_t k, std::size_t last,
                     double* lead) {
  Vec a[G];
QUORIN_UNROLL
  for (std::size_t g = 0; g + 1 < G; ++g) a[g] = Vec::load(P + k + g * L);
  a[G - 1] = Vec::loadFirst(P + k + (G - 1) * L, last);
  double l = Lead ? *lead : 0.0;
  for (std::size_t r = r0; r < r1; ++r) {
    const double* x = rows + r * q + k;
    const double c = w[r * stride];
    if (Lead) l += c;
    const Vec v = Vec::set1(c);
QUORIN_UNROLL
    for (std::size_t g = 0; g + 1 < G; ++g) {
      a[g] = Vec::add(a[g], vproduct(Vec::load(x + g * L), v));
    }
    a[G - 1] = Vec::add(a[G - 1],
                        vproduct(Vec::loadFirst(x + (G - 1) * L, last), v));
  }
QUORIN_UNROLL
  for (std::size_t g = 0; g + 1 < G; ++g) Vec::store(P + k + g * L, a[g]);
  Vec::storeFirst(P + k + (G - 1) * L, a[G - 1], last);
  if (Lead) *lead = l;
}

template <std::size_t G>
void accumulateGroup(const double* rows, std::size_t q, std::size_t r0,
                     std::size_t r1, const double* w, std::size_t stride,
                     double* P, std::size_t k, std::size_t last,
                     double* lead) {
  if (lead) {
    accumulateGroup<G, true>(rows, q, r0, r1, w, stride, P, k, last, lead);
  } else {
    accumulateGroup<G, false>(rows, q, r0, r1, w, stride, P, k, last, lead);
  }
}

void accumulate(const double* rows, std::size_t q, std::size_t count,
                const double* w, std::size_t stride, double* P, double* lead) {
  if (q == 0) {
    if (lead) {
      for (std::size_t r = 0; r < count; ++r) *lead += w[r * stride];
    }
    return;
  }
  const std::size_t tile = q < 2048 ? 2048 / q : 1;
  constexpr std::size_t most = 8;  // registers of P at a time
  for (std::size_t r0 = 0; r0 < count; r0 += tile) {
    const std::size_t r1 = r0 + tile < count ? r0 + tile : count;
    for (std::size_t k = 0; k < q; k += most * L) {
      const std::size_t left = q - k;
      const std::size_t regs = left >= most * L ? most : (left + L - 1) / L;
      const std::size_t last = left >= most * L ? L : left - (regs - 1) * L;
      double* const with = k == 0 ? lead : nullptr;
      switch (regs) {
        case 1: accumulateGroup<1>(rows, q, r0, r1, w, stride, P, k, last, with); break;
        case 2: accumulateGroup<2>(rows, q, r0, r1, w, stride, P, k, last, with); break;
        case 3: accumulateGroup<3>(rows, q, r0, r1, w, stride, P, k, last, with); break;
        case 4: accumulateGroup<4>(rows, q, r0, r1, w, stride, P, k, last, with); break;
        case 5: accumulateGroup<5>(rows, q, r0, r1, w, stride, P, k, last, with); break;
        case 6: accumulateGroup<6>(rows, q, r0, r1, w, stride, P, k, last, with); break;
        case 7: accumulateGroup<7>(rows, q, r0, r1, w, stride, P, k, last, with); break;
        default: accumulateGroup<8>(rows, q, r0, r1, w, stride, P, k, last, with); break;
      }
    }
  }
}

const RowKernels kernels = {static_cast<int>(L), &dot, &dots, &distances,
                            &accumulate};
