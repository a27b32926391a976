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


# The objective over the listed pairs; N is the number of listed pairs, so an
# empty list gives NaN as lambda / 0 meets an empty sum.
rank_objective_r <- function(m, s, X, y, pairs, priorVar, lambda) {
  total <- 0
  for (k in seq_len(nrow(pairs))) {
    total <- total + rank_pair_term(m, s, X, y, pairs[k, 1], pairs[k, 2])$value
  }
  gauss_regulariser(m, s, priorVar) + lambda / nrow(pairs) * total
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

# The ranking bound: D = 2(n - 1) with n the number of observations.
rank_denominator <- function(n) 2 * (n - 1)

rank_bound_r <- function(obj, lambda, priorVar, epsilon, n) {
  pac_bound(obj, lambda, priorVar, epsilon, rank_denominator(n))
}

# The objective value that a bound was formed from (the bound inverted).
rank_objective_from_bound <- function(bound, lambda, priorVar, epsilon, n) {
  bound_to_obj(bound, lambda, priorVar, epsilon, rank_denominator(n))
}

# The descent with full evaluations (batchSize 0), run by the shared plain-R
# optimiser over the pairwise model; `calls` counts the evaluations.
rank_descent_r <- function(m, logScale, X, y, nbIter, lambda, priorVar,
                           lineSearch, withScale) {
  pairs <- rank_all_pairs(y)
  model <- list(
    obj = function(m, s, k) rank_objective_r(m, s, X, y, pairs, priorVar, lambda),
    grad = function(m, s, k) rank_gradient_r(m, s, X, y, pairs, priorVar, lambda)
  )
  ref <- descent_reference(model, m, if (withScale != 0) logScale, nrow(X),
                           nbIter, 0L, lineSearch)
  list(m = ref$m, s = ref$scale, obj = ref$objValue, calls = ref$calls)
}

# Five observations in two features: positives are rows 1 and 4, negatives
# rows 2, 3 and 5, so there are six pairs but five observations.
rank_fixture <- function() {
  X <- rbind(c(0.3, -1.2), c(-0.5, 0.4), c(1.1, 0.2), c(0.8, -0.6),
             c(-0.9, -0.3))
  list(X = X, y = c(1, -1, -1, 1, -1), Y = matrix(c(1, -1, -1, 1, -1)),
       m = c(0.4, -0.7), logScale = log(0.6))
}

