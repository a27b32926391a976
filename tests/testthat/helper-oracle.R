# Plain-R counterparts of the two risk models and of the optimisers, written
# out from the model's formulas, independently of the C++ code, so that the
# tests compare two separate derivations. Rows are 1-based.

tasks <- c("classification", "ranking")

# Values of R's uniform stream that one Obj or Deriv call takes as seeds.
seeds_per_evaluation <- function(task) if (task == "classification") 1L else 2L

# The denominator D of the bound for n observations.
bound_denominator <- function(task, n) {
  if (task == "classification") 4 * n else 2 * (n - 1)
}

# The k draws of a Mersenne Twister seeded with the truncated u, through a
# uniform integer distribution on 0..hi: compiled apart from the package,
# once per session, on first use.
mt_draws <- local({
  compiled <- NULL
  function(u, hi, k) {
    if (is.null(compiled)) {
      compiled <<- Rcpp::cppFunction(depends = "BH", includes = c(
        "#include <boost/random/mersenne_twister.hpp>",
        "#include <boost/random/uniform_int_distribution.hpp>"), '
        IntegerVector draws(double u, int hi, int k) {
          boost::random::mt19937 engine(static_cast<uint32_t>(static_cast<int>(u)));
          boost::random::uniform_int_distribution<int> index(0, hi);
          IntegerVector out(k);
          for (int i = 0; i < k; ++i) out[i] = index(engine);
          return out;
        }')
    }
    compiled(u, hi, k)
  }
})

# Tests that reproduce sampled terms need the compiler and Boost's headers.
skip_without_draws <- function() {
  skip_on_cran()
  skip_if_not_installed("BH")
}

# Every term of a full evaluation and the divisor of its mean risk: each of
# the n rows in order (classification), or every pair of a label exactly +1
# with a label exactly -1 among them, positives outer (ranking).
full_terms <- function(task, Y, n) {
  if (task == "classification") return(list(terms = seq_len(n), count = n))
  y <- Y[seq_len(n), 1]
  pos <- which(y == 1)
  neg <- which(y == -1)
  terms <- cbind(rep(pos, each = length(neg)), rep(neg, times = length(pos)))
  list(terms = terms, count = nrow(terms))
}

# The terms of one evaluation with batch size k, as the package selects
# them, and the divisor of its mean risk. It takes its seeds from R's stream
# as the package does (also when it draws nothing), so after set.seed() it
# finds the terms of the package's next evaluation.
evaluation_terms <- function(task, Y, n, k) {
  u <- runif(seeds_per_evaluation(task), 0, 2147483647)
  l <- if (k != 0) k else n
  if (l == n) return(full_terms(task, Y, n))
  if (task == "classification") {
    if (l < 1) return(list(terms = integer(0), count = l))
    return(list(terms = mt_draws(u, n - 1L, l) + 1L, count = l))
  }
  if (l < 1) return(list(terms = matrix(integer(0), 0, 2), count = 0))
  # The lists for sampling come from every label: not +1 counts as negative.
  pos <- which(Y[, 1] %in% 1)
  neg <- setdiff(seq_len(nrow(Y)), pos)
  a <- mt_draws(u[1], length(pos) - 1L, l) + 1L
  b <- mt_draws(u[2], length(neg) - 1L, l) + 1L
  list(terms = cbind(pos[a], neg[b]), count = l)
}

# One row per term: y_i x_i (classification) or (y_i - y_j)(x_i - x_j) for
# the pair (i, j) (ranking).
term_vectors <- function(task, X, Y, terms) {
  y <- Y[, 1]
  if (task == "classification") return(y[terms] * X[terms, , drop = FALSE])
  i <- terms[, 1]
  j <- terms[, 2]
  (y[i] - y[j]) * (X[i, , drop = FALSE] - X[j, , drop = FALSE])
}

# KL(N(m, s^2 I) || N(0, priorVar I)) without its constant part.
gauss_regulariser <- function(m, s, priorVar) {
  sum(m^2) * 0.5 / priorVar - length(m) * 0.5 * (log(s^2) - s^2 / priorVar)
}

# The objective at (m, s) over `selection` (from full_terms() or
# evaluation_terms()): lambda times the mean expected hinge loss plus the
# regulariser. E(1 - <a, w>)_+ = g Phi(g / sigma) + sigma phi(g / sigma).
plain_objective <- function(task, m, s, X, Y, priorVar, lambda,
                            selection = full_terms(task, Y, nrow(X))) {
  A <- term_vectors(task, X, Y, selection$terms)
  g <- 1 - drop(A %*% m)
  sigma <- s * sqrt(rowSums(A^2))
  z <- g / sigma
  gauss_regulariser(m, s, priorVar) +
    lambda / selection$count * sum(g * pnorm(z) + sigma * dnorm(z))
}

# Its gradient: the p mean derivatives, then the derivative in s.
plain_gradient <- function(task, m, s, X, Y, priorVar, lambda,
                           selection = full_terms(task, Y, nrow(X))) {
  A <- term_vectors(task, X, Y, selection$terms)
  r <- sqrt(rowSums(A^2))
  z <- (1 - drop(A %*% m)) / (s * r)
  w <- lambda / selection$count
  c(-colSums(pnorm(z) * A) * w + m / priorVar,
    sum(dnorm(z) * r) * w - length(m) * (1 / s - s / priorVar))
}

# Obj and Deriv of a task as functions of (m, s, k), k the batch size that
# the optimiser passes: the shape descent_reference() expects. Each call
# takes its seeds from R's stream as the package does.
task_model <- function(task, X, Y, priorVar, lambda) {
  n <- nrow(X)
  list(
    obj = function(m, s, k) plain_objective(task, m, s, X, Y, priorVar, lambda,
                                            evaluation_terms(task, Y, n, k)),
    grad = function(m, s, k) plain_gradient(task, m, s, X, Y, priorVar, lambda,
                                            evaluation_terms(task, Y, n, k))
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

# The objective value that a bound was formed from (pac_bound inverted).
bound_to_obj <- function(bound, lambda, priorVar, epsilon, D) {
  t <- 1 - priorVar * lambda^2 / D
  bound * lambda - lambda^2 / D + 0.5 * log(t) + log(epsilon)
}

# Step length of iteration i (counted from 0) for p mean entries.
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

# The descent of the optimisers in plain R over a model from task_model()
# (or any list with obj(m, s, k) and grad(m, s, k)), calling it in the
# package's order. With log_s it moves the mean and the scale, without it
# the mean alone at scale 1/n; a gradient of norm 0 leaves the iterate in
# place. Returns the final point, the objective there, the factor and trials
# of each line search, and the number of Obj/Deriv calls.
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
  for (i in seq_len(max(nbIter, 0L)) - 1L) {
    step <- step_length(i, batchSize, p, nbIter)
    g <- grad(m, s, batchSize)
    if (!joint) g <- g[seq_len(p)]
    norm <- sqrt(sum(g^2))
    dir <- if (isTRUE(norm == 0)) 0 * g else (g * (-step)) / norm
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
       alphas = alphas, trials = trials, calls = calls)
}

# The (c + 1)-th value of R's uniform stream after set.seed(seed): what
# runif(1) gives after a call that consumed c values. Resets the stream.
stream_after <- function(seed, c) {
  set.seed(seed)
  if (c > 0) runif(c)
  runif(1)
}

# The optimum of the objective by stats::optim's BFGS on plain_objective()
# and plain_gradient(), in (m, log s), or in m alone at s = 1/n, restarted
# from its own result until the value settles: a second optimiser and a
# second derivation, for the package's L-BFGS fits to be held to.
plain_optimum <- function(task, X, Y, priorVar, lambda, fit_scale,
                          start = numeric(ncol(X) + fit_scale)) {
  p <- ncol(X)
  n <- nrow(X)
  scale_of <- function(theta) if (fit_scale) exp(theta[p + 1L]) else 1 / n
  value <- function(theta) {
    plain_objective(task, theta[seq_len(p)], scale_of(theta), X, Y, priorVar,
                    lambda)
  }
  gradient <- function(theta) {
    s <- scale_of(theta)
    g <- plain_gradient(task, theta[seq_len(p)], s, X, Y, priorVar, lambda)
    if (fit_scale) c(g[seq_len(p)], s * g[p + 1L]) else g[seq_len(p)]
  }
  theta <- start
  last <- Inf
  for (round in 1:20) {
    run <- stats::optim(theta, value, gradient, method = "BFGS",
                        control = list(reltol = 1e-15, maxit = 10000))
    theta <- run$par
    if (last - run$value <= 1e-15 * abs(run$value)) break
    last <- run$value
  }
  list(value = run$value, m = theta[seq_len(p)], s = scale_of(theta))
}
