# Plain-R counterparts of the ranking risk model, written out term by term so
# that the native code is checked against an independent computation.

# The ranking estimator with every argument spelled out; tests override what
# they vary.
rank_fit <- function(init, X, Y, nbIter = 0L, lambda = 1, priorVar = 1,
                     lineSearch = FALSE, batchSize = 0L, withScale = 1L,
                     epsilon = 0.05) {
  Quorin:::GDHingeAUCCxx(init, X, Y, nbIter, lambda, priorVar, lineSearch,
                         batchSize, withScale, epsilon)
}

# All (positive, negative) pairs of the full evaluation, positives outer and
# negatives inner, both in increasing row order (1-based rows).
rank_all_pairs <- function(y) {
  pairs <- matrix(integer(0), 0, 2)
  for (i in seq_along(y)) {
    if (y[i] != 1) next
    for (j in seq_along(y)) {
      if (y[j] == -1) pairs <- rbind(pairs, c(i, j))
    }
  }
  pairs
}

# One pair term: the expectation of (1 - <d, w>)_+ under N(m, s^2 I), and its
# derivatives in m and in s.
rank_pair_term <- function(m, s, X, y, i, j) {
  d <- (y[i] - y[j]) * (X[i, ] - X[j, ])
  r <- sqrt(sum(d * d))
  g <- 1 - sum(d * m)
  sigma <- s * r
  z <- g / sigma
  list(value = g * pnorm(z) + sigma * dnorm(z),
       dm = -pnorm(z) * d, ds = r * dnorm(z))
}

rank_regulariser <- function(m, s, priorVar) {
  p <- length(m)
  0.5 * sum(m^2) / priorVar - (p / 2) * (log(s^2) - s^2 / priorVar)
}

# The objective over the listed pairs; N is the number of listed pairs, so an
# empty list gives NaN as lambda / 0 meets an empty sum.
rank_objective_r <- function(m, s, X, y, pairs, priorVar, lambda) {
  total <- 0
  for (k in seq_len(nrow(pairs))) {
    total <- total + rank_pair_term(m, s, X, y, pairs[k, 1], pairs[k, 2])$value
  }
  rank_regulariser(m, s, priorVar) + lambda / nrow(pairs) * total
}

# The gradient in (m, s) over the listed pairs, the scale entry last.
rank_gradient_r <- function(m, s, X, y, pairs, priorVar, lambda) {
  p <- length(m)
  gm <- numeric(p)
  gs <- 0
  for (k in seq_len(nrow(pairs))) {
    term <- rank_pair_term(m, s, X, y, pairs[k, 1], pairs[k, 2])
    gm <- gm + term$dm
    gs <- gs + term$ds
  }
  weight <- lambda / nrow(pairs)
  c(weight * gm + m / priorVar, weight * gs - p * (1 / s - s / priorVar))
}

# Central finite differences of f at x.
finite_gradient <- function(f, x, h = 1e-6) {
  vapply(seq_along(x), function(k) {
    e <- replace(numeric(length(x)), k, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, numeric(1))
}

# The ranking bound: D = 2(n - 1) with n the number of observations.
rank_denominator <- function(n) 2 * (n - 1)

rank_bound_r <- function(obj, lambda, priorVar, epsilon, n) {
  D <- rank_denominator(n)
  t <- 1 - priorVar * lambda^2 / D
  if (!isTRUE(t > 0)) return(-1)
  (lambda^2 / D + obj - 0.5 * log(t) - log(epsilon)) / lambda
}

# The objective value that a bound was formed from (the bound inverted).
rank_objective_from_bound <- function(bound, lambda, priorVar, epsilon, n) {
  D <- rank_denominator(n)
  t <- 1 - priorVar * lambda^2 / D
  lambda * bound - lambda^2 / D + 0.5 * log(t) + log(epsilon)
}

# The descent with full evaluations (batchSize 0), as the optimisers run it,
# counting the risk-model evaluations: one gradient per iteration; with the
# line search an objective and a gradient at the start and at every trial;
# one final objective.
rank_descent_r <- function(m, logScale, X, y, nbIter, lambda, priorVar,
                           lineSearch, withScale) {
  pairs <- rank_all_pairs(y)
  p <- length(m)
  calls <- 0L
  obj <- function(m, s) {
    calls <<- calls + 1L
    rank_objective_r(m, s, X, y, pairs, priorVar, lambda)
  }
  grad <- function(m, s) {
    calls <<- calls + 1L
    rank_gradient_r(m, s, X, y, pairs, priorVar, lambda)
  }
  moves_scale <- withScale != 0
  s <- if (moves_scale) exp(logScale) else 1 / nrow(X)
  for (i in seq_len(max(nbIter, 0L)) - 1L) {
    step <- 1 / (i + 100)^0.7
    g <- grad(m, s)
    norm <- if (moves_scale) sqrt(sum(g^2)) else sqrt(sum(g[1:p]^2))
    dm <- -step * g[1:p] / norm
    ds <- if (moves_scale) -step * g[p + 1] / norm else 0
    dir <- if (moves_scale) c(dm, ds) else dm
    keep <- if (moves_scale) seq_len(p + 1) else seq_len(p)
    alpha <- 1
    if (lineSearch) {
      f0 <- obj(m, s)
      slope0 <- sum(grad(m, s)[keep] * dir)
      alpha <- 0.01
      trial <- 1
      for (j in 0:199) {
        ft <- obj(m + trial * dm, s + trial * ds)
        slope <- sum(grad(m + trial * dm, s + trial * ds)[keep] * dir)
        if (isTRUE(slope >= 0.9 * slope0 && ft <= 1e-4 * trial * slope0 + f0)) {
          alpha <- if (j == 199) 0.01 else trial
          break
        }
        trial <- 0.99 * trial
      }
    }
    m <- m + alpha * dm
    if (moves_scale) s <- max(s + alpha * ds, 1e-6)
  }
  list(m = m, s = s, obj = obj(m, s), calls = calls)
}

# Five observations in two features: positives are rows 1 and 4, negatives
# rows 2, 3 and 5, so there are six pairs but five observations.
rank_fixture <- function() {
  X <- rbind(c(0.3, -1.2), c(-0.5, 0.4), c(1.1, 0.2), c(0.8, -0.6),
             c(-0.9, -0.3))
  list(X = X, y = c(1, -1, -1, 1, -1), Y = matrix(c(1, -1, -1, 1, -1)),
       m = c(0.4, -0.7), logScale = log(0.6))
}

