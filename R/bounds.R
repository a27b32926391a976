# Every bound of a fit (see ?quorin, sections Error bound and Hinge bound):
# the hinge bound and the limit that lambda must stay under for it to
# exist, the error bound, and what they are formed from.

# The denominator D of the hinge bound (the task's: 4n for classification,
# 2(n - 1) for ranking, n being the number of observations, not of pairs).
bound_denominator <- function(task, n) as_task(task)$denominator(n)

# t = 1 - prior_var lambda^2 / D, which the hinge bound needs positive.
bound_t <- function(task, n, prior_var, lambda) {
  1 - prior_var * (lambda * lambda) / bound_denominator(task, n)
}

# Whether the hinge bound exists: t > 0, that is lambda below
# sqrt(D / prior_var). Vectorised over lambda; FALSE where t is not a number
# (D = 0 for a single ranking observation).
bound_exists <- function(task, n, prior_var, lambda) {
  t <- bound_t(task, n, prior_var, lambda)
  !is.na(t) & t > 0
}

lambda_limit <- function(task, n, prior_var) {
  limit <- sqrt(bound_denominator(task, n) / prior_var)
  # D / prior_var overflows for a prior_var near the smallest doubles
  if (all(is.finite(limit))) limit else
    sqrt(bound_denominator(task, n)) / sqrt(prior_var)
}

# Halfway to the limit in t (t = 1/2): the default lambda where quorin()
# does not choose it by the error bound (the task's chooses_lambda()).
default_lambda <- function(task, n, prior_var) {
  lambda_limit(task, n, prior_var) / sqrt(2)
}

# The limit in words, for warnings and errors.
bound_limit <- function(task, n, prior_var) {
  sprintf("prior_var * lambda^2 must stay below %s = %s, that is lambda below %s with prior_var = %s",
          as_task(task)$denominator_text,
          format(bound_denominator(task, n)),
          format(lambda_limit(task, n, prior_var), digits = 4),
          format(prior_var))
}

# The hinge bound: the mean smoothed hinge risk plus (KL + lambda^2 / D -
# log(t) / 2 - log(epsilon)) / lambda, with the KL divergence in full. NA
# where the bound does not exist, quietly: the error bound has no such
# limit, and print() and summary() say why.
hinge_bound <- function(risk, kl, task, n, prior_var, lambda, epsilon) {
  if (!bound_exists(task, n, prior_var, lambda)) return(NA_real_)
  t <- bound_t(task, n, prior_var, lambda)
  risk + (kl + lambda^2 / bound_denominator(task, n) - 0.5 * log(t) -
            log(epsilon)) / lambda
}

# The error bound: a PAC-Bayes-kl bound on the error of a classifier (or
# scorer) drawn from the fitted Gaussian Q = N(m, s^2 I). It holds for every
# Q at once for a fixed prior, so it costs nothing to choose lambda by it.

# KL(N(m, s^2 I) || N(0, prior_var I)) in full, over every weight of the
# design (the intercept's included).
gaussian_kl <- function(mean, scale, prior_var) {
  p <- length(mean)
  ratio <- scale^2 / prior_var
  0.5 * (p * ratio + sum(mean^2) / prior_var - p - p * log(ratio))
}

# KL(Q || P) of a joint fit of K classes, its K blocks (the columns of
# `means`) independent under Q and under P: the sum of their divergences.
# With it, error_bound() of the classification task bounds the
# misclassification rate of the drawn classifier's largest score, with no
# union over the classes.
joint_kl <- function(means, scale, prior_var) {
  sum(apply(means, 2L, gaussian_kl, scale = scale, prior_var = prior_var))
}

# The scale of the fitted Gaussian: the optimizers hold it at 1/n when it is
# not fitted.
gaussian_scale <- function(scale, n) if (is.null(scale)) 1 / n else scale

# The divergence kl(q || r) of two Bernoulli laws, in the log1p forms that
# keep it accurate for r close to q; 0 log 0 = 0.
kl_bernoulli <- function(q, r) {
  left <- ifelse(q > 0, -q * log1p((r - q) / q), 0)
  right <- ifelse(q < 1, -(1 - q) * log1p((q - r) / (1 - q)), 0)
  left + right
}

# The largest r in [q, 1] with kl(q || r) <= c, by bisection: kl(q || .) is
# increasing on [q, 1]. The upper end of the final bracket is returned, so
# the value errs on the safe side, by at most `tolerance`. Vectorised.
kl_inverse <- function(q, c, tolerance = 1e-10) {
  size <- max(length(q), length(c))
  q <- rep_len(as.double(q), size)
  c <- rep_len(as.double(c), size)
  unknown <- is.na(q) | is.na(c)
  low <- ifelse(unknown, 0, q)
  high <- rep(1, size)
  while (any(high - low > tolerance)) {
    middle <- 0.5 * (low + high)
    inside <- !unknown & kl_bernoulli(q, middle) <= c
    low[inside] <- middle[inside]
    high[!inside] <- middle[!inside]
  }
  high[unknown] <- NA_real_
  high
}

# The kl-bound on the error of a drawn classifier (or scorer): kl(gibbs ||
# R) <= c, c the task's complexity term, from the counts of the labels that
# the bound counts (label_counts(), or their weighted counts).
error_bound <- function(task, gibbs, kl, counts, epsilon) {
  as_task(task)$error_bound(gibbs, kl, counts, epsilon)
}

# Classification: c = (KL + log(2 sqrt(n) / epsilon)) / n over n
# independent rows (the PAC-Bayes-kl bound, which needs n >= 8).
rows_error_bound <- function(gibbs, kl, n, epsilon) {
  if (n < 8L) {
    warn("quorin_no_error_bound",
         "the error bound needs at least 8 observations; there are %d", n)
    return(NA_real_)
  }
  kl_inverse(gibbs, (kl + log(2 * sqrt(n) / epsilon)) / n)
}

# The error bound of each class, on the error rate of a drawn classifier
# on that class: the kl bound of rows_error_bound() over the class's n_k
# rows (`terms_by`, its errors summed in `error_by`), each at epsilon / K so
# that all K hold at once, NA for a class of fewer than 8 rows; and the
# balanced error bound, their mean, which bounds the mean of the classes'
# error rates (the balanced error) when they hold. Like the error bound
# they hold for every Gaussian at once. Named by `classes`.
class_error_bounds <- function(error_by, terms_by, kl, epsilon, classes) {
  K <- length(terms_by)
  gibbs <- error_by / terms_by
  complexity <- (kl + log(2 * sqrt(terms_by) / (epsilon / K))) / terms_by
  bound <- kl_inverse(gibbs, complexity)
  bound[terms_by < 8] <- NA_real_
  list(bound = stats::setNames(bound, classes),
       balanced = mean(bound),
       gibbs = stats::setNames(gibbs, classes))
}

# Ranking: c = (KL + log((k + 1) / epsilon)) / k, k the size of the smaller
# class: the n+ n- pairs are not independent, and the fractional chromatic
# number of their dependence graph, max(n+, n-), turns them into k
# effective observations.
pairs_error_bound <- function(gibbs, kl, k, epsilon) {
  kl_inverse(gibbs, (kl + log((k + 1) / epsilon)) / k)
}
