# The native layer: the estimator modules (each holds one function of its own
# name, which loadModule() places in the namespace when the package is loaded)
# and the one function through which the R interface calls them.

#' @useDynLib Quorin, .registration = TRUE
#' @importFrom Rcpp loadModule
#' @importFrom methods new
NULL

Rcpp::loadModule("GDHingeCxx", TRUE)
Rcpp::loadModule("GDHingeAUCCxx", TRUE)

# The one place that calls the modules: the ten arguments in the order the
# entry points take them (lambda before prior_var); `init` is a column.
native_fit <- function(x, y, settings) {
  estimator <- switch(settings$task,
                      classification = GDHingeCxx,
                      ranking = GDHingeAUCCxx)
  estimator(matrix(settings$init, ncol = 1L), x, matrix(as.double(y), ncol = 1L),
            settings$iterations, settings$lambda, settings$prior_var,
            settings$line_search, settings$batch_size,
            as.integer(settings$fit_scale), settings$epsilon)
}
