# The native layer: the estimator modules (each holds one function of its own
# name, which loadModule() places in the namespace when the package is
# loaded); the entries of the model of a fit's data are registered by Rcpp's
# attributes (R/RcppExports.R).

#' @useDynLib Quorin, .registration = TRUE
#' @importFrom Rcpp loadModule
#' @importFrom methods new
NULL

Rcpp::loadModule("GDHingeCxx", TRUE)
Rcpp::loadModule("GDHingeAUCCxx", TRUE)
