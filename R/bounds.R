# The hinge-risk bound of the estimators and the limit that lambda must stay
# under for it to exist (see ?quorin, section Bound).

# The denominator D of the bound: 4n for classification, 2(n - 1) for
# ranking, n being the number of observations (not of pairs).
bound_denominator <- function(task, n) {
  if (task == "classification") 4 * n else 2 * (n - 1)
}

# The bound needs t = 1 - prior_var lambda^2 / D > 0, that is lambda below
# sqrt(D / prior_var). Vectorised over lambda; FALSE where t is not a number
# (D = 0 for a single ranking observation).
bound_exists <- function(task, n, prior_var, lambda) {
  t <- 1 - prior_var * (lambda * lambda) / bound_denominator(task, n)
  !is.na(t) & t > 0
}

lambda_limit <- function(task, n, prior_var) {
  sqrt(bound_denominator(task, n) / prior_var)
}

# Halfway to the limit in t (t = 1/2).
default_lambda <- function(task, n, prior_var) {
  lambda_limit(task, n, prior_var) / sqrt(2)
}

# The limit in words, for warnings and errors.
bound_limit <- function(task, n, prior_var) {
  sprintf("prior_var * lambda^2 must stay below %s = %s, that is lambda below %s with prior_var = %s",
          if (task == "classification") "4n" else "2(n - 1)",
          format(bound_denominator(task, n)),
          format(lambda_limit(task, n, prior_var), digits = 4),
          format(prior_var))
}

# The estimators' objective leaves out the constant (p/2)(log(prior_var) - 1)
# of the KL divergence; without it the bound would be too small, hence not a
# bound, whenever prior_var > exp(1). NA, with a warning, where the bound
# does not exist.
hinge_bound <- function(native_bound, task, n, p, prior_var, lambda) {
  if (!bound_exists(task, n, prior_var, lambda)) {
    warning("the bound is not available: ", bound_limit(task, n, prior_var),
            call. = FALSE)
    return(NA_real_)
  }
  native_bound + p * (log(prior_var) - 1) / (2 * lambda)
}
