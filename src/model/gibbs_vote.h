// The vote of a classifier drawn from Q over K weight vectors, w_k ~
// N(m_k, s^2 I) independently, that predicts argmax_k <w_k, x>. For a row
// with scores z_k = <m_k, x> and spread sigma = s |x|, the drawn scores are
// z_k + sigma e_k with e_k independent N(0, 1), so that given e_c = t class
// c wins when every e_k < (z_c - z_k) / sigma + t:
//   P(c) = E_t prod_{k != c} Phi((z_c - z_k) / sigma + t),  t ~ N(0, 1),
// a one-dimensional integral, taken by Gauss-Hermite quadrature. The
// product and its complement are carried together from the factors'
// smaller tails (two at a time by the vector erfc), so that a small error
// keeps its digits without logarithms; the factors are at most 1, so no
// partial product underflows unless the whole one does. Factors past 8.3
// are 1 within 5e-17 and are left out.
#ifndef QUORIN_GIBBS_VOTE_H
#define QUORIN_GIBBS_VOTE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>
#include "core/hinge_term.h"

namespace quorin {

// Nodes t_j and weights of the n-point Gauss-Hermite rule for E f(t),
// t ~ N(0, 1): the roots of the Hermite polynomial H_n by Newton's method
// from the usual starting guesses, their weights from its derivative.
struct NormalQuadrature {
  std::vector<double> node, weight;

  explicit NormalQuadrature(std::size_t n) : node(n), weight(n) {
    const double quarterPi = 0.75112554446494248286;  // pi^(-1/4)
    const std::size_t half = (n + 1) / 2;
    std::vector<double> x(n);
    double z = 0.0;
    for (std::size_t i = 0; i < half; ++i) {
      const double nn = static_cast<double>(n);
      if (i == 0) {
        z = std::sqrt(2.0 * nn + 1.0) -
            1.85575 * std::pow(2.0 * nn + 1.0, -0.16667);
      } else if (i == 1) {
        z -= 1.14 * std::pow(nn, 0.426) / z;
      } else if (i == 2) {
        z = 1.86 * z - 0.86 * x[0];
      } else if (i == 3) {
        z = 1.91 * z - 0.91 * x[1];
      } else {
        z = 2.0 * z - x[i - 2];
      }
      double derivative = 0.0;
      for (int step = 0; step < 100; ++step) {
        // The orthonormal Hermite polynomials by their recurrence.
        double p1 = quarterPi, p2 = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          const double p3 = p2;
          p2 = p1;
          const double jj = static_cast<double>(j);
          p1 = z * std::sqrt(2.0 / (jj + 1.0)) * p2 -
               std::sqrt(jj / (jj + 1.0)) * p3;
        }
        derivative = std::sqrt(2.0 * nn) * p2;
        const double previous = z;
        z = previous - p1 / derivative;
        if (std::fabs(z - previous) <= 3e-14) break;
      }
      x[i] = z;
      x[n - 1 - i] = -z;
      // Weights of exp(-x^2), divided by sqrt(pi) for the normal law.
      const double w = 2.0 / (derivative * derivative) / 1.77245385090551602730;
      node[i] = 1.41421356237309504880 * z;
      node[n - 1 - i] = -node[i];
      weight[i] = weight[n - 1 - i] = w;
    }
  }
};

// The nodes that a vote of K classes needs: measured against adaptive
// quadrature over integrands of K - 1 factors (equal and spread shifts
// from -8 to 8), the largest error of a probability is about 2e-12 for
// K = 3 (32 nodes), K = 4 (40) and K = 5 (48), 3e-11 for K <= 10 (64),
// 2e-11 for K <= 20 (96) and 4e-12 for K <= 40 (128); the integrand
// steepens with K. Beyond, 160 nodes: against a rule of 400 (by the
// eigenvalues of the Jacobi matrix), 2e-11 at K = 70, 3e-10 at 130 and
// 2e-9 at 256. NormalQuadrature's starting guesses lead Newton's method
// to the same roots more than once from about 200 nodes on.
inline std::size_t voteNodes(std::size_t K) {
  return K <= 3 ? 32 : K <= 4 ? 40 : K <= 5 ? 48 : K <= 10 ? 64
         : K <= 20 ? 96 : K <= 40 ? 128 : 160;
}

class GibbsVote {
public:
  // Nodes whose weight is below 1e-18 are dropped: together they add less
  // than 1e-16 to any probability.
  explicit GibbsVote(std::size_t K) : K(K), rule(voteNodes(K)), shift(K) {
    std::size_t kept = 0;
    for (std::size_t j = 0; j < rule.node.size(); ++j) {
      if (rule.weight[j] < 1e-18) continue;
      rule.node[kept] = rule.node[j];
      rule.weight[kept++] = rule.weight[j];
    }
    rule.node.resize(kept);
    rule.weight.resize(kept);
    tails.resize(kept * K + 2);
    signs.resize(kept * K + 2);
    active.resize(kept * ((K + 63) / 64));
    other.resize(K);
  }

  // The nodes and weights that the vote sums over (those it keeps).
  const NormalQuadrature& quadrature() const { return rule; }

  // P(c) for every class c into `out`.
  void probabilities(const double* z, double sigma, double* out) {
    if (!(sigma > 0.0)) return ties(z, out);
    for (std::size_t c = 0; c < K; ++c) out[c] = probability(z, sigma, c);
  }

  // P(c) of one class, as probabilities() gives it: where a row's own
  // class is all that is asked, a K-th of the work.
  double probability(const double* z, double sigma, std::size_t c) {
    if (!(sigma > 0.0)) {
      std::vector<double> p(K);
      ties(z, p.data());
      return p[c];
    }
    if (!shifts(z, sigma, c)) return lowest != lowest ? lowest : 0.0;
    return integral(c, false);
  }

  // 1 - P(y), the drawn classifier's error on a row of class y.
  double error(const double* z, double sigma, std::size_t y) {
    if (!(sigma > 0.0)) {
      std::vector<double> p(K);
      ties(z, p.data());
      return 1.0 - p[y];
    }
    if (!shifts(z, sigma, y)) return lowest != lowest ? lowest : 1.0;
    return integral(y, true);
  }

private:
  // E_t prod_{k != c} Phi(shift_k + t), or with `complement` E_t of one
  // minus the product, by the rule, from shifts() of class c.
  double integral(std::size_t c, bool complement) {
    const std::size_t m = rule.node.size();
    std::size_t others = 0;
    for (std::size_t k = 0; k < K; ++k) {
      if (k != c) other[others++] = shift[k];
    }
    // The nodes decrease, so each other class's factor is below 8.3 (not
    // 1) from a first node on: a bit per class, set from that node, lets
    // the passes below visit only those factors, node by node and in
    // class order within a node (most of a row's factors are 1: classes
    // far below c).
    const std::size_t words = (others + 63) / 64;
    std::fill(active.begin(), active.begin() + m * words, std::uint64_t(0));
    for (std::size_t k = 0; k < others; ++k) {
      std::size_t lo = 0, hi = m;
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (other[k] + rule.node[mid] < 8.3) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      if (lo < m) active[lo * words + k / 64] |= std::uint64_t(1) << (k % 64);
    }
    for (std::size_t j = 1; j < m; ++j) {
      for (std::size_t w = 0; w < words; ++w) {
        active[j * words + w] |= active[(j - 1) * words + w];
      }
    }
    // Every such factor's smaller tail at once (the vector erfc where
    // there is one), then each node's miss from its factors.
    std::size_t count = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const double t = rule.node[j];
      for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t bits = active[j * words + w]; bits; bits &= bits - 1) {
          const std::size_t k = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
          signs[count++] = other[k] + t;
        }
      }
    }
    normalTails(signs.data(), count, tails.data());
    double e = 0.0;
    std::size_t f = 0;
    for (std::size_t j = 0; j < m; ++j) {
      // P = prod Phi and E = 1 - P carried together: where a factor is
      // near 1, E grows by its tail times P, so a small error keeps its
      // digits without logarithms.
      double P = 1.0, E = 0.0;
      for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t bits = active[j * words + w]; bits; bits &= bits - 1) {
          const double qP = tails[f] * P;
          const bool above = signs[f++] >= 0.0;
          const double nearOne = P - qP, missed = E + qP, alone = 1.0 - qP;
          P = above ? nearOne : qP;
          E = above ? missed : alone;
        }
      }
      e += rule.weight[j] * (complement ? E : P);
    }
    return e;
  }

  // The shifts (z_c - z_k) / sigma of class c; false when the lowest is
  // below -12, where P(c) <= Phi(lowest / sqrt 2) < 1e-17 is taken as 0, or
  // is not a number (then in `lowest`).
  bool shifts(const double* z, double sigma, std::size_t c) {
    lowest = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < K; ++k) {
      if (k == c) continue;
      shift[k] = (z[c] - z[k]) / sigma;
      if (shift[k] != shift[k]) {
        lowest = shift[k];
        return false;
      }
      if (shift[k] < lowest) lowest = shift[k];
    }
    return lowest >= -12.0;
  }

  // The smaller tail of the normal law at each of the n values u,
  // Phi(-|u|), into q (room for n + 1: an odd n's last pair is padded).
  static void normalTails(double* u, std::size_t n, double* q) {
    const double root = 0.70710678118654752440;
#if defined(QUORIN_VECTOR_MATH)
    if (n % 2 == 1) u[n] = 0.0;
    const __m128d half = _mm_set1_pd(0.5), scale = _mm_set1_pd(root),
                  sign = _mm_set1_pd(-0.0);
    for (std::size_t k = 0; k < n; k += 2) {
      const __m128d a = _mm_andnot_pd(sign, _mm_loadu_pd(u + k));
      _mm_storeu_pd(q + k, _mm_mul_pd(half, _ZGVbN2v_erfc(_mm_mul_pd(a, scale))));
    }
#else
    for (std::size_t k = 0; k < n; ++k) q[k] = 0.5 * std::erfc(std::fabs(u[k]) * root);
#endif
  }

  // Without spread the scores are the means: the largest wins, ties
  // shared (a zero row ties every class).
  void ties(const double* z, double* out) const {
    double top = -std::numeric_limits<double>::infinity();
    bool missing = false;
    for (std::size_t k = 0; k < K; ++k) {
      if (z[k] != z[k]) missing = true;
      if (z[k] > top) top = z[k];
    }
    std::size_t count = 0;
    for (std::size_t k = 0; k < K; ++k) count += z[k] == top;
    for (std::size_t k = 0; k < K; ++k) {
      out[k] = missing ? std::numeric_limits<double>::quiet_NaN()
                       : z[k] == top ? 1.0 / static_cast<double>(count) : 0.0;
    }
  }

  std::size_t K;
  NormalQuadrature rule;
  std::vector<double> shift, tails, signs, other;
  std::vector<std::uint64_t> active;  // by node, a bit per other class
  double lowest;
};

}  // namespace quorin

#endif  // QUORIN_GIBBS_VOTE_H
