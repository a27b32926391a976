# The native layer: the estimator modules (each holds one function of its own
# name, which loadModule() places in the namespace when the package is loaded)
# and the one function through which the R interface calls them.

#' @useDynLib Quorin, .registration = TRUE
#' @importFrom Rcpp loadModule
#' @importFrom methods new
NULL

Rcpp::loadModule("GDHingeCxx", TRUE)
Rcpp::loadModule("GDHingeAUCCxx", TRUE)

# The one place that calls the native fit: R's design matrix as it is (the
# native side makes the one copy, standardised by `standardization` when
# given), and seeds taken only by evaluations that draw terms, so that a fit
# with batch_size = 0 leaves R's random stream alone. `init` is the whole
# starting point.
native_fit <- function(x, y, settings, standardization = NULL) {
  descent_fit(settings$task, x, as.double(y), standardization$center,
              standardization$scale, settings$init, settings$iterations,
              settings$lambda, settings$prior_var, settings$line_search,
              settings$batch_size, settings$fit_scale, settings$epsilon,
              "only evaluations that draw", settings$threads)
}
