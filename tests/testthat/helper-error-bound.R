# Independent evaluations for the error bound: the Bernoulli divergence as
# written, its upper inverse by a root finder, and the divergence of two
# Gaussians as a sum over coordinates.

plain_kl <- function(q, r) {
  term <- function(a, b) if (a == 0) 0 else a * log(a / b)
  term(q, r) + term(1 - q, 1 - r)
}

# The largest r in [q, 1] with kl(q || r) <= c.
upper_kl_root <- function(q, c) {
  if (q == 1) return(1)
  top <- 1 - 1e-15
  if (plain_kl(q, top) <= c) return(1)
  if (c == 0) return(q)
  stats::uniroot(function(r) plain_kl(q, r) - c, c(q, top),
                 tol = 1e-14)$root
}

coordinate_kl <- function(m, s, prior_var) {
  sum(log(sqrt(prior_var) / s) + (s^2 + m^2) / (2 * prior_var) - 0.5)
}

# A drawn classifier's training error, counted over draws of w rather than
# through the normal distribution function: per draw, the share of rows (or
# of pairs of a positive and a negative row) that it gets wrong, ties half.
drawn_errors <- function(task, x, y, m, s, draws) {
  w <- matrix(stats::rnorm(draws * length(m), sd = s), draws) +
    matrix(m, draws, length(m), byrow = TRUE)
  scores <- x %*% t(w)
  if (task == "classification") {
    margin <- y * scores
    return(colMeans((margin < 0) + 0.5 * (margin == 0)))
  }
  pairs <- expand.grid(i = which(y > 0), j = which(y < 0))
  gap <- scores[pairs$i, , drop = FALSE] - scores[pairs$j, , drop = FALSE]
  colMeans((gap < 0) + 0.5 * (gap == 0))
}

# The Gibbs error of N(m, s^2 I) computed term by term over the rows or the
# pairs (the test's own loop; x on the scale of the fit).
direct_gibbs <- function(task, x, y, m, s) {
  term <- function(v) {
    length <- sqrt(sum(v^2))
    if (length == 0) 0.5 else stats::pnorm(-sum(v * m) / (s * length))
  }
  if (task == "classification") {
    return(mean(vapply(seq_len(nrow(x)), function(i) term(y[i] * x[i, ]),
                       numeric(1))))
  }
  pairs <- expand.grid(i = which(y > 0), j = which(y < 0))
  mean(mapply(function(i, j) term(x[i, ] - x[j, ]), pairs$i, pairs$j))
}

# The scale of the fitted Gaussian and the design on the fitted scale.
fitted_gaussian <- function(fit) {
  x <- model.matrix(fit)
  if (!is.null(fit$standardization)) {
    x <- sweep(sweep(x, 2L, fit$standardization$center), 2L,
               fit$standardization$scale, "/")
  }
  list(x = x, m = unname(fit$mean),
       s = if (is.null(fit$scale)) 1 / fit$n else fit$scale)
}
