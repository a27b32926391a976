# How the tests reach the package's native code, and the small fixtures they
# share.

# The package's own risk models, task "classification" or "ranking": Obj as
# one number, and Deriv as a vector of p + 1 entries (the p mean
# derivatives, then the derivative in s). m is a vector of p entries. Every
# call takes its seeds from R's stream, as a risk-model evaluation does.
package_objective <- function(task, m, s, X, Y, priorVar, lambda, batchSize) {
  Quorin:::risk_objective(task, matrix(as.double(m)), s, X, Y, priorVar,
                          lambda, as.integer(batchSize))
}

package_gradient <- function(task, m, s, X, Y, priorVar, lambda, batchSize) {
  as.vector(Quorin:::risk_gradient(task, matrix(as.double(m)), s, X, Y,
                                   priorVar, lambda, as.integer(batchSize)))
}

# The module function of a task, as the package namespace holds it.
estimator <- function(task) {
  switch(task,
         classification = Quorin:::GDHingeCxx,
         ranking = Quorin:::GDHingeAUCCxx)
}

# The ten arguments of the module functions, in their order.
estimator_args <- c("init", "X", "Y", "nbIter", "lambda", "priorVar",
                    "lineSearch", "batchSize", "withScale", "epsilon")

# Calls the task's module function with a named list of its ten arguments
# (passed by position).
estimate <- function(task, args) {
  do.call(estimator(task), unname(args[estimator_args]))
}

# Arguments of a call on fixture fx, as a named list; the defaults fit mean
# and scale over all terms, `...` overrides by name.
fit_args <- function(fx, ...) {
  args <- list(init = matrix(c(0.3 - 0.5 * seq_len(fx$p) / fx$p, log(0.5))),
               X = fx$X, Y = fx$Y, nbIter = 2L, lambda = 2, priorVar = 1,
               lineSearch = FALSE, batchSize = 0L, withScale = 1L,
               epsilon = 0.1)
  utils::modifyList(args, list(...))
}

# The objective value behind the bound of a call with arguments `args`.
objective_of <- function(task, fit, args) {
  bound_to_obj(fit$bound, args$lambda, args$priorVar, args$epsilon,
               bound_denominator(task, nrow(args$X)))
}

# The message of the error that evaluating `expr` raises, or NA if none.
error_message <- function(expr) {
  tryCatch({ force(expr); NA_character_ }, error = conditionMessage)
}

# The module layer's conversion messages differ in case and detail between
# Rcpp versions; their words are stable.
expect_conversion_message <- function(msg, words, ...) {
  expect_match(tolower(msg), words, fixed = TRUE, ...)
}

# The normal distribution's domain error; the NaN is spelt by the
# platform's number formatting.
domain_pattern <- paste0(
  "^Error in function boost::math::cdf\\(const normal_distribution<double>&, ",
  "double\\): Random variate x is -?(nan|NaN), but must be finite!$")
