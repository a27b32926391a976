# The native layer: the estimator modules (each holds one function of its own
# name, which loadModule() places in the namespace when the package is loaded)
# and the one function through which the R interface calls them.

#' @useDynLib Quorin, .registration = TRUE
#' @importFrom Rcpp loadModule
#' @importFrom methods new
NULL

Rcpp::loadModule("GDHingeCxx", TRUE)
Rcpp::loadModule("GDHingeAUCCxx", TRUE)

# The descent of the modules on x (on the fitted scale) and -1/+1 labels y:
# "m", "s" when the scale is fitted, "bound" and "objective". A full fit
# draws nothing and so leaves R's stream alone; a sampled one seeds every
# evaluation as the modules do.
native_fit <- function(x, y, settings) {
  threads <- if (is.null(settings$threads)) 1L else settings$threads
  seeding <- if (settings$batch_size == 0L) "only evaluations that draw" else
    "every evaluation"
  descent_fit(settings$task, x, as.double(y), NULL, NULL, settings$init,
              settings$iterations, settings$lambda, settings$prior_var,
              settings$line_search, settings$batch_size, settings$fit_scale,
              settings$epsilon, seeding, as.integer(threads))
}
