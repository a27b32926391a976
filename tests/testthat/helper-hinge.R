# Plain-R reference computations for the estimators. Everything here is
# written out from the model's formulas, independently of the C++ code, so
# that the tests compare two separate derivations. Indices are 1-based.

# The classification module function, as the package namespace holds it.
gd_hinge <- function(...) Quorin:::GDHingeCxx(...)

# The ten arguments of the module functions, in their order.
estimator_args <- c("init", "X", "Y", "nbIter", "lambda", "priorVar",
                    "lineSearch", "batchSize", "withScale", "epsilon")

# Calls `fun` with a named list of its ten arguments (passed by position).
call_estimator <- function(fun, args) do.call(fun, unname(args[estimator_args]))

# The message of the error that evaluating `expr` raises, or NA if none.
error_message <- function(expr) {
  tryCatch({ force(expr); NA_character_ }, error = conditionMessage)
}

# Rows of X taken by an evaluation with k terms (0 or n: all, in order;
# negative: none). Sampled sets cannot be reproduced here.
full_terms <- function(n, k) {
  if (k == 0 || k == n) return(seq_len(n))
  if (k < 0) return(integer(0))
  stop("sampled terms are not reproducible in plain R")
}

# The divisor of the mean risk for k requested terms out of n.
term_count <- function(n, k) if (k != 0) k else n

# KL(N(m, s^2 I) || N(0, priorVar I)) without its constant part.
gauss_regulariser <- function(m, s, priorVar) {
  sum(m^2) * 0.5 / priorVar - length(m) * 0.5 * (log(s^2) - s^2 / priorVar)
}

# Hinge objective at (m, s) over the rows `idx`, the risk divided by `l`.
hinge_obj <- function(m, s, X, Y, priorVar, lambda, idx = seq_len(nrow(X)),
                      l = length(idx)) {
  A <- Y[idx, 1] * X[idx, , drop = FALSE]
  g <- 1 - drop(A %*% m)
  sigma <- sqrt(rowSums(A^2)) * s
  z <- g / sigma
  risk <- sum(g * pnorm(z) + sigma * dnorm(z))
  sum(m^2) * 0.5 / priorVar + lambda / l * risk -
    ncol(X) * 0.5 * (log(s^2) - s^2 / priorVar)
}

# Gradient of hinge_obj: the p mean derivatives, then d/ds.
hinge_grad <- function(m, s, X, Y, priorVar, lambda, idx = seq_len(nrow(X)),
                       l = length(idx)) {
  A <- Y[idx, 1] * X[idx, , drop = FALSE]
  r <- sqrt(rowSums(A^2))
  z <- (1 - drop(A %*% m)) / (r * s)
  dm <- -colSums(pnorm(z) * A) * lambda / l + m / priorVar
  ds <- sum(dnorm(z) * r) * lambda / l - ncol(X) * (1 / s - s / priorVar)
  c(dm, ds)
}

# Obj and Deriv of the hinge model as functions of (m, s, k), k the number
# of terms as the optimiser passes it; the shape descent_reference expects.
hinge_model <- function(X, Y, priorVar, lambda) {
  n <- nrow(X)
  list(
    obj = function(m, s, k) hinge_obj(m, s, X, Y, priorVar, lambda,
                                      full_terms(n, k), term_count(n, k)),
    grad = function(m, s, k) hinge_grad(m, s, X, Y, priorVar, lambda,
                                        full_terms(n, k), term_count(n, k))
  )
}

# Central finite differences of f at x.
num_grad <- function(f, x, h = 1e-6) {
  vapply(seq_along(x), function(j) {
    e <- replace(numeric(length(x)), j, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, numeric(1))
}

# PAC-Bayesian bound from an objective value; -1 when t is not positive.
pac_bound <- function(objValue, lambda, priorVar, epsilon, D) {
  t <- 1 - priorVar * lambda^2 / D
  if (!isTRUE(t > 0)) return(-1)
  (1 / lambda) * (lambda^2 / D + objValue - 0.5 * log(t) - log(epsilon))
}

# The objective value that a bound was formed from (inverse of pac_bound).
bound_to_obj <- function(bound, lambda, priorVar, epsilon, D) {
  t <- 1 - priorVar * lambda^2 / D
  bound * lambda - lambda^2 / D + 0.5 * log(t) + log(epsilon)
}

# Step length of iteration i (counted from 0) for p moved mean entries.
step_length <- function(i, batchSize, p, nbIter) {
  if (batchSize == 0) 1 / (i + 100)^0.7 else sqrt(p + 1) / sqrt(nbIter + 1)
}

# Backtracking line search from x0 along dir: f and grad are the objective
# and its gradient over the moved coordinates. Returns the step factor and
# the number of trials made (and whether the last one passed).
line_search <- function(f, grad, x0, dir) {
  f0 <- f(x0)
  slope0 <- sum(grad(x0) * dir)
  alpha <- 1
  for (j in 0:199) {
    xt <- x0 + alpha * dir
    ft <- f(xt)
    slope <- sum(grad(xt) * dir)
    if (isTRUE(slope >= 0.9 * slope0 && ft <= (1e-4 * alpha) * slope0 + f0)) {
      return(list(alpha = if (j == 199) 0.01 else alpha, trials = j + 1L,
                  passed = TRUE))
    }
    alpha <- 0.99 * alpha
  }
  list(alpha = 0.01, trials = 200L, passed = FALSE)
}

# The descent of the optimisers in plain R over a model from hinge_model()
# (or any list with obj(m, s, k) and grad(m, s, k)). With log_s it moves the
# mean and the scale, without it the mean alone at scale 1/n. Returns the
# final point, the objective there, the factor and trials of each line
# search, and the number of Obj/Deriv calls (one seed drawn each).
descent_reference <- function(model, m, log_s = NULL, n, nbIter, batchSize,
                              lineSearch) {
  p <- length(m)
  joint <- !is.null(log_s)
  s <- if (joint) exp(log_s) else 1 / n
  calls <- 0L
  obj <- function(m, s, k) { calls <<- calls + 1L; model$obj(m, s, k) }
  grad <- function(m, s, k) { calls <<- calls + 1L; model$grad(m, s, k) }
  alphas <- numeric(0)
  trials <- integer(0)
  passed <- logical(0)
  for (i in seq_len(max(nbIter, 0L)) - 1L) {
    step <- step_length(i, batchSize, p, nbIter)
    g <- grad(m, s, batchSize)
    if (!joint) g <- g[seq_len(p)]
    norm <- sqrt(sum(g^2))
    dir <- if (norm == 0) 0 * g else (g * (-step)) / norm
    alpha <- 1
    if (lineSearch) {
      ls <- if (joint) {
        line_search(function(x) obj(x[1:p], x[p + 1], 0),
                    function(x) grad(x[1:p], x[p + 1], 0), c(m, s), dir)
      } else {
        line_search(function(x) obj(x, s, 0),
                    function(x) grad(x, s, 0)[seq_len(p)], m, dir)
      }
      alpha <- ls$alpha
      trials <- c(trials, ls$trials)
      passed <- c(passed, ls$passed)
    }
    alphas <- c(alphas, alpha)
    m <- m + dir[seq_len(p)] * alpha
    if (joint) {
      s <- alpha * dir[p + 1] + s
      if (!is.na(s) && s < 1e-6) s <- 1e-6
    }
  }
  objValue <- obj(m, s, batchSize)
  list(m = m, s = if (joint) log(s), scale = s, objValue = objValue,
       alphas = alphas, trials = trials, passed = passed, calls = calls)
}

# The (c + 1)-th value of R's uniform stream after set.seed(seed): what
# runif(1) gives after a call that consumed c values. Resets the stream.
stream_after <- function(seed, c) {
  set.seed(seed)
  if (c > 0) runif(c)
  runif(1)
}

# Small seeded classification fixture: n observations, p features.
hinge_fixture <- function(n = 6, p = 2, seed = 11) {
  set.seed(seed)
  X <- matrix(round(rnorm(n * p), 2), n, p)
  Y <- matrix(rep_len(c(1, -1, -1), n))
  list(X = X, Y = Y, n = n, p = p)
}

# Arguments of a classification call on fixture fx, as a named list; the
# defaults fit mean and scale over all terms, `...` overrides by name.
hinge_args <- function(fx, ...) {
  args <- list(init = matrix(c(0.3 - 0.5 * seq_len(fx$p) / fx$p, log(0.5))),
               X = fx$X, Y = fx$Y, nbIter = 2L, lambda = 2, priorVar = 1,
               lineSearch = FALSE, batchSize = 0L, withScale = 1L,
               epsilon = 0.1)
  utils::modifyList(args, list(...))
}
