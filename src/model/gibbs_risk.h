// The Gibbs risk of K classes fitted jointly: the error of the classifier
// drawn from Q, the quantity that the error bound is about, as the terms of
// the joint model (joint_risk.h) instead of its smoothed hinges. A row of
// class y with scores z_k = <m_k, x> and spread sigma = s |x| has the term
//   e = 1 - P(y) = 1 - E_t prod_{k != y} Phi(a_k + t),  a_k = (z_y - z_k) / sigma,
// taken by a Gauss-Hermite rule of its own (riskRule(), far coarser than
// the vote's in gibbs_vote.h, which the summary's errors, and so the error
// bound, keep: the risk may differ from them by the rule's error), and the
// derivatives of that sum: with D_k = dP/da_k = E_t phi(a_k + t) prod_{j != k} Phi(a_j + t),
//   de/dz_y = -sum_k D_k / sigma,  de/dz_k = D_k / sigma,
//   de/dsigma = sum_k a_k D_k / sigma.
// Each node's product is carried with its complement from the factors'
// smaller tails, as the vote carries them, so that a small error keeps its
// digits; D_k takes phi / Phi of each factor, both normal doubles for every
// u the rule meets (u >= -9 - 4), and the product, which underflows only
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

// The rule of the risk: the `kept` central nodes of the Gauss-Hermite rule
// of `points` nodes, their weights summed to 1 again so that a row that is
// surely won or lost has the error 0 or 1. A fit's objective needs far
// less than the vote's 3e-11: its risk is a mean over rows, and the fit's
// coefficients, test error and error bound stay where the vote's rule puts
// them with errors of 1e-3 per row (measured on six data sets of 3 to 26
// classes). The tails' nodes change little but cost as much as the others:
// for a given number kept, a larger rule cut to its centre does better
// than a smaller one whole. Measured against adaptive quadrature as the
// vote's rules were, the largest error of a row's drawn error is 3e-5 for
// K = 3 (8 of 10 nodes), 6e-5 for K = 4 (8 of 12), 3e-5 for K <= 6 (10 of
// 16), 8e-5 for K <= 10 (10 of 18), 9e-5 for K <= 26 (12 of 26), 6e-5 for
// K <= 40 (14 of 32); beyond, 18 of 40.
struct RiskRule {
  std::size_t points, kept;
};

inline RiskRule riskNodes(std::size_t K) {
  return K <= 3 ? RiskRule{10, 8} : K <= 4 ? RiskRule{12, 8}
       : K <= 6 ? RiskRule{16, 10} : K <= 10 ? RiskRule{18, 10}
       : K <= 26 ? RiskRule{26, 12} : K <= 40 ? RiskRule{32, 14}
       : RiskRule{40, 18};
}

inline NormalQuadrature riskRule(RiskRule size) {
  NormalQuadrature rule(size.points);
  const std::size_t from = (size.points - size.kept) / 2;
  double total = 0.0;
  for (std::size_t j = 0; j < size.kept; ++j) {
    rule.node[j] = rule.node[from + j];
    rule.weight[j] = rule.weight[from + j];
    total += rule.weight[j];
  }
  rule.node.resize(size.kept);
  rule.weight.resize(size.kept);
  for (double& w : rule.weight) w /= total;
  return rule;
}

class GibbsTerms {
public:
  GibbsTerms(std::size_t K, RiskRule size) : K(K), rule(riskRule(size)) {}

  // The nodes and weights that the risk sums over.
  const NormalQuadrature& quadrature() const { return rule; }

  // The terms of `count` rows of classes y[r], with K scores each (Z[r K +
  // c]), spreads sigma[r] = s |x| and lengths length[r] = |x|: each row's
  // value e, its derivative in s, length de/dsigma, into scale[r], and its
  // K weights -de/dz_c into W[r K + c], as formMarginTerms() gives them for
  // the hinge.
  void form(std::size_t count, const int* y, const double* Z,
            const double* sigma, const double* length, double* value,
            double* scale, double* W) const {
    const std::size_t nodes = rule.node.size();
    const std::size_t most = nodes * K + 1;
    std::vector<double> shift(K), u(most), tail(most), hazard(most),
        P(nodes), E(nodes), wP(nodes);
    std::vector<std::size_t> other(K), factors(K);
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
      std::size_t others = 0;
      for (std::size_t k = 0; k < K; ++k) {
        if (k == c) continue;
        const double a = (z[c] - z[k]) / sigma[r];
        missing = missing || a != a;
        if (a < lowest) lowest = a;
        shift[others] = a;
        other[others++] = k;
      }
      if (missing) {
        value[r] = scale[r] = std::numeric_limits<double>::quiet_NaN();
        std::fill(w, w + K, value[r]);
        continue;
      }
      // Lost to another class: e = 1 within 1e-10, flat.
      if (lowest < lostShift) {
        value[r] = 1.0;
        continue;
      }
      // The factors that are not 1, class by class, from the last node up:
      // the nodes descend, so a class's are its lowest. Every node
      // is written and the count counted without branches; the next class
      // writes over those past them.
      std::size_t f = 0;
      for (std::size_t i = 0; i < others; ++i) {
        std::size_t n = 0;
        for (std::size_t t = 0; t < nodes; ++t) {
          const double at = shift[i] + rule.node[nodes - 1 - t];
          u[f + t] = at;
          n += at < onePast;
        }
        factors[i] = n;
        f += n;
      }
      tailsAndHazards(u.data(), f, tail.data(), hazard.data());
      // Every node's product and its complement, one class's factor at a
      // time across the nodes, which are independent.
      std::fill(P.begin(), P.end(), 1.0);
      std::fill(E.begin(), E.end(), 0.0);
      f = 0;
      for (std::size_t i = 0; i < others; ++i) {
        for (std::size_t t = 0, j = nodes - 1; t < factors[i]; ++t, --j, ++f) {
          const double qP = tail[f] * P[j];
          const bool above = u[f] >= 0.0;
          E[j] = above ? E[j] + qP : 1.0 - qP;
          P[j] = above ? P[j] - qP : qP;
        }
      }
      double e = 0.0;
      for (std::size_t j = 0; j < nodes; ++j) {
        e += rule.weight[j] * E[j];
        wP[j] = rule.weight[j] * P[j];
      }
      value[r] = e;
      double toClass = 0.0, inScale = 0.0;
      f = 0;
      for (std::size_t i = 0; i < others; ++i) {
        // summed over the nodes in their order
        double D = 0.0;
        for (std::size_t t = factors[i]; t-- > 0;) {
          D += hazard[f + t] * wP[nodes - 1 - t];
        }
        f += factors[i];
        toClass += D;
        inScale += shift[i] * D;
        w[other[i]] = -D / sigma[r];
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

  // Phi(-|u|) and phi(u) / Phi(u) for each of the n values u, two at a
  // time by the vector erfc and exp where there are (an odd n's last value
  // paired with a 0, room for n + 1), so that each value's results are the
  // same wherever it falls in a row's list.
  static void tailsAndHazards(double* u, std::size_t n, double* tail,
                              double* hazard) {
    const double root = 0.70710678118654752440;
    const double norming = 0.39894228040143267794;  // 1 / sqrt(2 pi)
#if defined(QUORIN_VECTOR_MATH)
    if (n % 2 == 1) u[n] = 0.0;
    const __m128d half = _mm_set1_pd(0.5), scaled = _mm_set1_pd(root),
                  minusHalf = _mm_set1_pd(-0.5), norm = _mm_set1_pd(norming),
                  sign = _mm_set1_pd(-0.0), one = _mm_set1_pd(1.0),
                  zero = _mm_setzero_pd();
    for (std::size_t k = 0; k < n; k += 2) {
      const __m128d x = _mm_loadu_pd(u + k);
      const __m128d a = _mm_andnot_pd(sign, x);
      const __m128d q = _mm_mul_pd(half, _ZGVbN2v_erfc(_mm_mul_pd(a, scaled)));
      const __m128d density = _mm_mul_pd(
          _ZGVbN2v_exp(_mm_mul_pd(minusHalf, _mm_mul_pd(x, x))), norm);
      const __m128d above = _mm_cmpge_pd(x, zero);
      const __m128d cdf = _mm_or_pd(_mm_and_pd(above, _mm_sub_pd(one, q)),
                                    _mm_andnot_pd(above, q));
      _mm_storeu_pd(tail + k, q);
      _mm_storeu_pd(hazard + k, _mm_div_pd(density, cdf));
    }
#else
    for (std::size_t k = 0; k < n; ++k) {
      tail[k] = 0.5 * std::erfc(std::fabs(u[k]) * root);
      const double cdf = u[k] >= 0.0 ? 1.0 - tail[k] : tail[k];
      hazard[k] = (std::exp(-0.5 * (u[k] * u[k])) * norming) / cdf;
    }
#endif
  }

  // Coarser than the vote's (8.3 and -12), as the rule is: a factor Phi(u)
  // past 6.5 is 1 within 4e-11, and a class whose score lies more than 9
  // sigma below another's has P < Phi(-9 / sqrt 2) = 1e-10, so that either
  // moves a row's error by less than (K - 1) 4e-11, far below the rule's
  // own error, and the risk's passes skip the factors and rows that change
  // nothing it can resolve.
  static constexpr double onePast = 6.5;
  static constexpr double lostShift = -9.0;

  std::size_t K;
  NormalQuadrature rule;
};

}  // namespace quorin

#endif  // QUORIN_GIBBS_RISK_H
