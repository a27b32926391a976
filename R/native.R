# The native layer: the two estimator modules and nothing else. Each module
# holds one function of its own name, which loadModule() places in the
# namespace when the package is loaded.

#' @useDynLib Quorin, .registration = TRUE
#' @importFrom Rcpp loadModule
#' @importFrom methods new
NULL

Rcpp::loadModule("GDHingeCxx", TRUE)
Rcpp::loadModule("GDHingeAUCCxx", TRUE)

# Internal: the package's risk models beside the obvious evaluation that they
# must match to the bit (used by the tests; not exported).
Rcpp::loadModule("QuorinReference", TRUE)
