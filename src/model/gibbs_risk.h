// The Gibbs risk of K classes fitted jointly: the error of the classifier
// drawn from Q, the quantity that the error bound is about, as the terms of
// the joint model (joint_risk.h) instead of its smoothed hinges. A row of
// class y with scores z_k = <m_k, x> and spread sigma = s |x| has the term
//   e = 1 - P(y) = 1 - E_t prod_{k != y} Phi(a_k + t),  a_k = (z_y - z_k) / sigma,
// taken by the vote's quadrature (gibbs_vote.h: its nodes and weights, and
// the factors and classes that it leaves out), and the derivatives of that
// sum: with D_k = dP/da_k = E_t phi(a_k + t) prod_{j != k} Phi(a_j + t),
//   de/dz_y = -sum_k D_k / sigma,  de/dz_k = D_k / sigma,
//   de/dsigma = sum_k a_k D_k / sigma.
// Each node's product is carried with its complement from the factors'
// smaller tails, as the vote carries them, so that a small error keeps its
// digits; D_k takes phi / Phi of each factor, both normal doubles for every
// u the rule meets (u >= -12 - 9.3), and the product, which underflows only
// where the whole term is below 1e-300.
#ifndef QUORIN_GIBBS_RISK_H
#define QUORIN_GIBBS_RISK_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>
#include "core/hinge_term.h"
#include "model/gibbs_vote.h"

namespace quorin {

class GibbsTerms {
public:
  explicit GibbsTerms(std::size_t K)
    : K(K), rule(GibbsVote(K).quadrature()) {}

  // The terms of `count` rows of classes y[r], with K scores each (Z[r K +
  // c]), spreads sigma[r] = s |x| and lengths length[r] = |x|: each row's
  // value e, its derivative in s, length de/dsigma, into scale[r], and its
  // K weights -de/dz_c into W[r K + c], as formMarginTerms() gives them for
  // the hinge.
  void form(std::size_t count, const int* y, const double* Z,
            const double* sigma, const double* length, double* value,
            double* scale, double* W) const {
    const std::size_t nodes = rule.node.size();
    const std::size_t most = nodes * (K - 1) + 1;
    std::vector<double> shift(K), D(K), u(most), tail(most), density(most);
    std::vector<std::size_t> other(most), first(nodes + 1);
    for (std::size_t r = 0; r < count; ++r) {
      const double* z = Z + r * K;
      double* w = W + r * K;
      const std::size_t c = static_cast<std::size_t>(y[r]);
      std::fill(w, w + K, 0.0);
      scale[r] = 0.0;
      if (!(sigma[r] > 0.0)) {
        value[r] = tiedError(z, c);
        continue;
      }
      double lowest = std::numeric_limits<double>::infinity();
      bool missing = false;
      for (std::size_t k = 0; k < K; ++k) {
        if (k == c) continue;
        shift[k] = (z[c] - z[k]) / sigma[r];
        missing = missing || shift[k] != shift[k];
        if (shift[k] < lowest) lowest = shift[k];
      }
      if (missing) {
        value[r] = scale[r] = std::numeric_limits<double>::quiet_NaN();
        std::fill(w, w + K, value[r]);
        continue;
      }
      // Lost to another class: e = 1 within 1e-17, flat.
      if (lowest < lostShift) {
        value[r] = 1.0;
        continue;
      }
      // The factors of every node that are not 1, node by node.
      std::size_t f = 0;
      for (std::size_t j = 0; j < nodes; ++j) {
        first[j] = f;
        for (std::size_t k = 0; k < K; ++k) {
          const double at = shift[k] + rule.node[j];
          if (k == c || !(at < onePast)) continue;
          u[f] = at;
          other[f++] = k;
        }
      }
      first[nodes] = f;
      tailsAndDensities(u.data(), f, tail.data(), density.data());
      std::fill(D.begin(), D.end(), 0.0);
      double e = 0.0;
      for (std::size_t j = 0; j < nodes; ++j) {
        double P = 1.0, E = 0.0;
        for (std::size_t g = first[j]; g < first[j + 1]; ++g) {
          const double qP = tail[g] * P;
          const bool above = u[g] >= 0.0;
          E = above ? E + qP : 1.0 - qP;
          P = above ? P - qP : qP;
        }
        e += rule.weight[j] * E;
        const double wP = rule.weight[j] * P;
        for (std::size_t g = first[j]; g < first[j + 1]; ++g) {
          const double cdf = u[g] >= 0.0 ? 1.0 - tail[g] : tail[g];
          D[other[g]] += density[g] * (wP / cdf);
        }
      }
      value[r] = e;
      double toClass = 0.0, inScale = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        if (k == c) continue;
        toClass += D[k];
        inScale += shift[k] * D[k];
        w[k] = -D[k] / sigma[r];
      }
      w[c] = toClass / sigma[r];
      scale[r] = length[r] * (inScale / sigma[r]);
    }
  }

private:
  // Without spread the scores are the means: the largest wins, ties shared;
  // the error is flat in the scores.
  double tiedError(const double* z, std::size_t c) const {
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < K; ++k) {
      if (z[k] != z[k]) return z[k];
      if (z[k] > top) top = z[k];
    }
    if (z[c] != top) return 1.0;
    std::size_t tied = 0;
    for (std::size_t k = 0; k < K; ++k) tied += z[k] == top;
    return 1.0 - 1.0 / static_cast<double>(tied);
  }

  // Phi(-|u|) and phi(u) for each of the n values u, two at a time by the
  // vector erfc and exp where there are.
  static void tailsAndDensities(const double* u, std::size_t n, double* tail,
                                double* density) {
    const double root = 0.70710678118654752440;
    const double norming = 0.39894228040143267794;  // 1 / sqrt(2 pi)
    std::size_t k = 0;
#if defined(QUORIN_VECTOR_MATH)
    const __m128d half = _mm_set1_pd(0.5), scaled = _mm_set1_pd(root),
                  minusHalf = _mm_set1_pd(-0.5), norm = _mm_set1_pd(norming),
                  sign = _mm_set1_pd(-0.0);
    for (; k + 2 <= n; k += 2) {
      const __m128d x = _mm_loadu_pd(u + k);
      const __m128d a = _mm_andnot_pd(sign, x);
      _mm_storeu_pd(tail + k,
                    _mm_mul_pd(half, _ZGVbN2v_erfc(_mm_mul_pd(a, scaled))));
      _mm_storeu_pd(density + k, _mm_mul_pd(_ZGVbN2v_exp(_mm_mul_pd(
                                                minusHalf, _mm_mul_pd(x, x))),
                                            norm));
    }
#endif
    for (; k < n; ++k) {
      tail[k] = 0.5 * std::erfc(std::fabs(u[k]) * root);
      density[k] = std::exp(-0.5 * u[k] * u[k]) * norming;
    }
  }

  // As the vote takes them: factors Phi(u) past 8.3 are 1, and a class
  // whose score lies more than 12 sigma below another's has P = 0.
  static constexpr double onePast = 8.3;
  static constexpr double lostShift = -12.0;

  std::size_t K;
  NormalQuadrature rule;
};

}  // namespace quorin

#endif  // QUORIN_GIBBS_RISK_H
