// Argument handling shared by the internal entries of quorin() (dense fits,
// held models, sparse designs): one message for each mistake, whichever
// entry catches it.
#ifndef QUORIN_ENTRY_ARGUMENTS_H
#define QUORIN_ENTRY_ARGUMENTS_H

#include <RcppArmadillo.h>
#include <cstddef>
#include <string>
#include "fit.h"
#include "module_risk.h"

namespace quorin {

inline bool isRanking(const std::string& task) {
  if (task == "classification") return false;
  if (task == "ranking") return true;
  Rcpp::stop("task must be \"classification\" or \"ranking\"");
}

inline Seeding seedingOf(const std::string& seeding) {
  if (seeding == "every evaluation") return Seeding::everyEvaluation;
  if (seeding == "only evaluations that draw") return Seeding::drawsOnly;
  Rcpp::stop("seeding must be \"every evaluation\" or \"only evaluations "
             "that draw\"");
}

// The kernels' settings: `threads`, `seeding`, and from `tuning` (a list,
// for the tests) `grain` (least terms per thread) and `slice` (terms per
// thread and chunk), 0 for the defaults, and `pair_budget` (bytes; the
// default 128 MiB).
inline RiskSettings riskSettings(int threads, const std::string& seeding,
                                 const Rcpp::Nullable<Rcpp::List>& given) {
  RiskSettings settings;
  if (threads < 1) Rcpp::stop("threads must be at least 1");
  settings.threads = threads;
  settings.seeding = seedingOf(seeding);
  if (given.isNull()) return settings;
  const Rcpp::List tuning(given.get());
  if (tuning.containsElementNamed("pair_budget")) {
    settings.pairBudget = Rcpp::as<double>(tuning["pair_budget"]);
  }
  return settings;
}

inline void checkLabels(const Rcpp::NumericVector& y, std::size_t n) {
  if (static_cast<std::size_t>(y.size()) != n) {
    Rcpp::stop("y must have one label per row of x");
  }
}

// The centre and scale of a design's columns, both or neither, one value
// per column.
struct Standardising {
  Rcpp::NumericVector center, scale;
  bool given;

  Standardising(const Rcpp::Nullable<Rcpp::NumericVector>& c,
                const Rcpp::Nullable<Rcpp::NumericVector>& s, std::size_t p)
    : given(c.isNotNull()) {
    if (c.isNotNull() != s.isNotNull()) {
      Rcpp::stop("center and scale go together");
    }
    if (!given) return;
    center = Rcpp::NumericVector(c.get());
    scale = Rcpp::NumericVector(s.get());
    if (static_cast<std::size_t>(center.size()) != p ||
        static_cast<std::size_t>(scale.size()) != p) {
      Rcpp::stop("center and scale need one value per column of x");
    }
  }

  const double* centers() const { return given ? center.begin() : nullptr; }
  const double* scales() const { return given ? scale.begin() : nullptr; }
};

// The starting point of a fit: the mean, then the log-scale when fitted.
inline arma::mat startOf(const Rcpp::NumericVector& init, arma::uword p,
                         bool fitScale) {
  const arma::uword starts = fitScale ? p + 1 : p;
  if (static_cast<arma::uword>(init.size()) != starts) {
    Rcpp::stop("init must hold the starting mean%s",
               fitScale ? ", then the log-scale" : "");
  }
  return arma::mat(init.begin(), starts, 1);
}

// A descent fit as quorin() takes it: "m", "s" when the scale is fitted,
// "bound" (from the denominator D) and "objective".
inline Rcpp::List descentList(const Fitted& fitted, arma::uword p,
                              bool fitScale, double lambda, double priorVar,
                              double epsilon, double D) {
  const arma::mat m = fitted.row(0, arma::span(0, p - 1));
  const double bound =
      riskBound(fitted.objValue, lambda, priorVar, epsilon, D);
  if (fitScale) {
    return Rcpp::List::create(Rcpp::Named("m") = m,
                              Rcpp::Named("s") = fitted.row(0, p),
                              Rcpp::Named("bound") = bound,
                              Rcpp::Named("objective") = fitted.objValue);
  }
  return Rcpp::List::create(Rcpp::Named("m") = m,
                            Rcpp::Named("bound") = bound,
                            Rcpp::Named("objective") = fitted.objValue);
}

// The model behind an external pointer made by one of the held-model
// entries; it does not survive saving and loading.
template <class Held>
Held& heldObject(SEXP model) {
  if (TYPEOF(model) != EXTPTRSXP || R_ExternalPtrAddr(model) == nullptr) {
    Rcpp::stop("the risk model is no longer valid (it does not survive "
               "saving and loading)");
  }
  return *static_cast<Held*>(R_ExternalPtrAddr(model));
}

}  // namespace quorin

#endif  // QUORIN_ENTRY_ARGUMENTS_H
