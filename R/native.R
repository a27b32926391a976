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
# entry points take them (lambda before prior_var). `init` is a column.
native_fit <- function(task, init, x, y, iterations, lambda, prior_var,
                       line_search, batch_size, fit_scale, epsilon) {
  estimator <- switch(task,
                      classification = GDHingeCxx,
                      ranking = GDHingeAUCCxx)
  estimator(matrix(as.double(init), ncol = 1L), x, matrix(as.double(y), ncol = 1L),
            as.integer(iterations), lambda, prior_var, line_search,
            as.integer(batch_size), as.integer(fit_scale), epsilon)
}
