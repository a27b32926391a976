// What a module function returns: the fitted row as R lists it, with the
// PAC-Bayesian bound at the fitted point.
#ifndef QUORIN_MODULE_RESULT_H
#define QUORIN_MODULE_RESULT_H

#include <RcppArmadillo.h>
#include <cmath>
#include "core/descent.h"

namespace quorin {

// PAC-Bayesian bound from the objective at the fitted point; -1 where
// 1 - priorVar lambda^2 / D is not positive and the bound cannot be formed.
inline double riskBound(double objValue, double lambda, double priorVar,
                        double epsilon, double D) {
  const double t = 1.0 - priorVar * (lambda * lambda) / D;
  if (!(t > 0.0)) return -1.0;
  return (1.0 / lambda) *
         ((lambda * lambda) / D + objValue - 0.5 * std::log(t) -
          std::log(epsilon));
}

// The modules' list: "m" (a 1 x p row), "s" when the scale is fitted, and
// "bound".
inline Rcpp::List moduleList(const Fitted& fitted, arma::uword p,
                             int withScale, double bound) {
  const arma::mat m = fitted.row(0, arma::span(0, p - 1));
  if (withScale != 0) {
    const double s = fitted.row(0, p);
    return Rcpp::List::create(Rcpp::Named("m") = m, Rcpp::Named("s") = s,
                              Rcpp::Named("bound") = bound);
  }
  return Rcpp::List::create(Rcpp::Named("m") = m,
                            Rcpp::Named("bound") = bound);
}

}  // namespace quorin

#endif  // QUORIN_MODULE_RESULT_H
