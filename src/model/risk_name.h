// Which loss a model's terms sum: the smoothed hinge, the risk of every
// model, or for K classes jointly the drawn classifier's error itself, the
// Gibbs risk (gibbs_risk.h). R names it; the name is read once, where it is
// set (model_risk()), and below that the risk is this enum.
#ifndef QUORIN_RISK_NAME_H
#define QUORIN_RISK_NAME_H

#include <Rcpp.h>
#include <string>

namespace quorin {

enum class Risk { hinge, gibbs };

inline const char* riskName(Risk risk) {
  return risk == Risk::gibbs ? "gibbs" : "hinge";
}

inline Risk riskOf(const std::string& name) {
  if (name == riskName(Risk::hinge)) return Risk::hinge;
  if (name == riskName(Risk::gibbs)) return Risk::gibbs;
  Rcpp::stop("risk must be \"hinge\" or \"gibbs\"");
}

}  // namespace quorin

#endif  // QUORIN_RISK_NAME_H
