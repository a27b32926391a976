# Plain-R oracles of the joint fit of K classes: its objective written out
# term by term, the drawn classifier's vote by adaptive quadrature and by
# draws of the weights.

# The joint model of the fixture (a dense or sparse design, an intercept),
# labelled.
joint_model_of <- function(x, y, K, intercept = TRUE, center = NULL,
                           scale = NULL, threads = 1L, tuning = NULL) {
  model <- ns_model$model_build(x, "joint", seq_len(ncol(x)), intercept,
                                center, scale, as.integer(threads), tuning,
                                as.integer(K))
  if (!is.null(y)) ns_model$model_labels(model, as.double(y))
  model
}

# The objective of the joint fit at (m, s) over the design z (intercept
# included) and classes y: the divergence without its constant plus
# lambda / count times, for each row (of `rows`, repeats counted), the
# smoothed hinge of every margin <w_y - w_k, x>, N(z_y - z_k, 2 s^2 |x|^2).
joint_plain_objective <- function(m, s, z, y, K, prior_var, lambda,
                                  rows = seq_len(nrow(z)),
                                  count = length(rows)) {
  M <- matrix(m, ncol(z), K)
  Z <- z %*% M
  total <- 0
  for (i in rows) {
    spread <- sqrt(2) * s * sqrt(sum(z[i, ]^2))
    for (k in seq_len(K)[-y[i]]) {
      g <- 1 - (Z[i, y[i]] - Z[i, k])
      total <- total + if (spread == 0) max(g, 0) else
        g * stats::pnorm(g / spread) + spread * stats::dnorm(g / spread)
    }
  }
  sum(m^2) / (2 * prior_var) + lambda / count * total -
    (length(m) / 2) * (log(s^2) - s^2 / prior_var)
}

# Central differences of f at theta.
numeric_gradient <- function(f, theta, h = 1e-6) {
  vapply(seq_along(theta), function(j) {
    e <- replace(numeric(length(theta)), j, h)
    (f(theta + e) - f(theta - e)) / (2 * h)
  }, numeric(1))
}

# P(a drawn classifier picks each class) for one row with scores z and
# spread sigma = s |x|, by adaptive quadrature of the integral over the
# noise of the class.
vote_by_integration <- function(z, sigma) {
  vapply(seq_along(z), function(c) {
    shift <- (z[c] - z[-c]) / sigma
    stats::integrate(function(t) {
      vapply(t, function(u) prod(stats::pnorm(shift + u)), numeric(1)) *
        stats::dnorm(t)
    }, -Inf, Inf, rel.tol = 1e-12, abs.tol = 1e-15, subdivisions = 1000L)$value
  }, numeric(1))
}

# The share of `draws` weight matrices W ~ N(M, s^2 I) whose largest score
# is each class, for every row of z: n x K.
vote_by_draws <- function(z, M, s, draws) {
  K <- ncol(M)
  counts <- matrix(0, nrow(z), K)
  for (d in seq_len(draws)) {
    W <- M + matrix(stats::rnorm(length(M), sd = s), nrow(M))
    best <- max.col(z %*% W, ties.method = "first")
    counts[cbind(seq_len(nrow(z)), best)] <- counts[cbind(seq_len(nrow(z)), best)] + 1
  }
  counts / draws
}

# The Gibbs objective of the joint fit at (m, s) over the design z and
# classes y, written out: the divergence without its constant plus lambda /
# count times, for each row (of `rows`, repeats counted), the drawn
# classifier's error 1 - P(y | x) by adaptive quadrature; and its gradient
# (in m, then in s itself) from the derivatives of P taken under the
# integral, D_k = E_t phi(a_k + t) prod_{j != k} Phi(a_j + t).
gibbs_plain <- function(m, s, z, y, K, prior_var, lambda,
                        rows = seq_len(nrow(z)), count = length(rows)) {
  M <- matrix(m, ncol(z), K)
  Z <- z %*% M
  expectation <- function(f) {
    stats::integrate(function(t) vapply(t, f, numeric(1)) * stats::dnorm(t),
                     -Inf, Inf, rel.tol = 1e-13, abs.tol = 1e-16,
                     subdivisions = 1000L)$value
  }
  total <- 0
  in_m <- matrix(0, ncol(z), K)
  in_s <- 0
  for (i in rows) {
    own <- y[i]
    sigma <- s * sqrt(sum(z[i, ]^2))
    if (sigma == 0) {
      top <- Z[i, ] == max(Z[i, ])
      total <- total + 1 - top[own] / sum(top)
      next
    }
    a <- (Z[i, own] - Z[i, -own]) / sigma
    total <- total + 1 - expectation(function(t) prod(stats::pnorm(a + t)))
    D <- vapply(seq_along(a), function(k) {
      expectation(function(t) stats::dnorm(a[k] + t) * prod(stats::pnorm(a[-k] + t)))
    }, numeric(1))
    dz <- numeric(K)
    dz[-own] <- D / sigma
    dz[own] <- -sum(D) / sigma
    in_m <- in_m + outer(z[i, ], dz)
    in_s <- in_s + sum(a * D) / s
  }
  P <- length(m)
  weight <- lambda / count
  list(objective = sum(m^2) / (2 * prior_var) + weight * total -
         (P / 2) * (log(s^2) - s^2 / prior_var),
       gradient = c(weight * c(in_m) + m / prior_var,
                    weight * in_s - P * (1 / s - s / prior_var)))
}
