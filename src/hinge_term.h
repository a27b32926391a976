// The smoothed hinge term that every risk model sums: for w ~ N(m, s^2 I)
// and a term's vector a, E(1 - <a, w>)_+ = g Phi(g / sigma) + sigma
// phi(g / sigma) with g = 1 - <a, m> and sigma = s |a|. Its derivatives are
// Phi in g and phi in sigma.
#ifndef QUORIN_HINGE_TERM_H
#define QUORIN_HINGE_TERM_H

#include <boost/math/distributions/normal.hpp>
#include <cmath>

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

}  // namespace quorin

#endif  // QUORIN_HINGE_TERM_H
