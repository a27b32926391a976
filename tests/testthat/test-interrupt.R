# Long fits must stop when R is interrupted (Ctrl-C or a time limit), keep
# R's random stream saved, and leave the session working; fits that are not
# interrupted must be unchanged by the polling.

# Plain-R smoothed hinge objective and gradient over all observations.
interrupt_ref_terms <- function(m, s, X, Y) {
  x <- Y[, 1] * X
  r <- sqrt(rowSums(x^2))
  g <- drop(1 - x %*% m)
  sigma <- r * s
  z <- g / sigma
  list(x = x, r = r, g = g, sigma = sigma, Phi = pnorm(z), phi = dnorm(z))
}

interrupt_ref_obj <- function(m, s, X, Y, prior_var, lambda) {
  t <- interrupt_ref_terms(m, s, X, Y)
  p <- ncol(X)
  sum(m^2) * 0.5 / prior_var + lambda / nrow(X) * sum(t$g * t$Phi + t$sigma * t$phi) -
    p * 0.5 * (log(s^2) - s^2 / prior_var)
}

interrupt_ref_deriv <- function(m, s, X, Y, prior_var, lambda) {
  t <- interrupt_ref_terms(m, s, X, Y)
  p <- ncol(X)
  w <- lambda / nrow(X)
  c(w * -colSums(t$Phi * t$x) + m / prior_var,
    w * sum(t$phi * t$r) - p * (1 / s - s / prior_var))
}

# The descent with all terms (batchSize 0); also counts the risk-model calls,
# each of which takes one value of R's random stream.
interrupt_ref_fit <- function(init, X, Y, iterations, lambda, prior_var,
                              line_search, with_scale) {
  p <- ncol(X)
  m <- init[seq_len(p), 1]
  s <- if (with_scale) exp(init[p + 1, 1]) else 1 / nrow(X)
  calls <- 0L
  obj <- function(m, s) { calls <<- calls + 1L; interrupt_ref_obj(m, s, X, Y, prior_var, lambda) }
  deriv <- function(m, s) { calls <<- calls + 1L; interrupt_ref_deriv(m, s, X, Y, prior_var, lambda) }
  for (i in seq_len(max(iterations, 0L)) - 1L) {
    step <- 1 / (i + 100)^0.7
    g <- deriv(m, s)
    used <- if (with_scale) g else g[seq_len(p)]
    dir <- used * -step / sqrt(sum(used^2))
    alpha <- 1
    if (line_search) {
      f0 <- obj(m, s)
      slope0 <- sum(deriv(m, s)[seq_along(dir)] * dir)
      alpha <- 0.01
      a <- 1
      for (j in 0:199) {
        if (j > 0) a <- 0.99 * a
        st <- if (with_scale) s + dir[p + 1] * a else s
        ft <- obj(m + a * dir[seq_len(p)], st)
        slope <- sum(deriv(m + a * dir[seq_len(p)], st)[seq_along(dir)] * dir)
        if (slope >= 0.9 * slope0 && ft <= (1e-4 * a) * slope0 + f0) {
          alpha <- if (j == 199) 0.01 else a
          break
        }
      }
    }
    m <- m + dir[seq_len(p)] * alpha
    if (with_scale) s <- max(alpha * dir[p + 1] + s, 1e-6)
  }
  obj(m, s)
  list(m = m, s = log(s), calls = calls)
}

# Runs `expr` with an elapsed-time limit; returns the condition that ended it
# ("interrupt" or an error) or "finished".
interrupt_after <- function(seconds, expr) {
  # R prints the time-limit error as it turns it into an interrupt.
  quiet <- file(nullfile(), open = "wt")
  sink(quiet, type = "message")
  on.exit({
    setTimeLimit()
    sink(type = "message")
    close(quiet)
  })
  tryCatch({
    setTimeLimit(elapsed = seconds, transient = TRUE)
    force(expr)
    setTimeLimit()
    "finished"
  },
  interrupt = function(e) "interrupt",
  error = function(e) conditionMessage(e))
}

interrupt_fixture <- function(n) {
  set.seed(11)
  X <- cbind(matrix(rnorm(2 * n), n, 2), 1)
  Y <- matrix(ifelse(X[, 1] - X[, 2] + rnorm(n, sd = 0.5) > 0, 1, -1))
  list(X = X, Y = Y, init = matrix(c(0.1, -0.2, 0, log(0.5)), 4, 1))
}

test_that("polling for interrupts leaves fits and the random stream unchanged", {
  d <- interrupt_fixture(40)
  cases <- list(
    list(iterations = 250L, line_search = FALSE, with_scale = TRUE),
    list(iterations = 230L, line_search = FALSE, with_scale = FALSE),
    list(iterations = 60L, line_search = TRUE, with_scale = TRUE),
    list(iterations = 60L, line_search = TRUE, with_scale = FALSE))
  for (cs in cases) {
    label <- paste(names(cs), unlist(cs), collapse = " ")
    ref <- interrupt_ref_fit(d$init, d$X, d$Y, cs$iterations, 2, 3,
                             cs$line_search, cs$with_scale)
    set.seed(5)
    fit <- Quorin:::GDHingeCxx(d$init, d$X, d$Y, cs$iterations, 2, 3,
                               cs$line_search, 0L, as.integer(cs$with_scale), 0.05)
    after <- runif(1)
    expect_equal(drop(fit$m), ref$m, tolerance = 1e-9, label = label)
    if (cs$with_scale) expect_equal(fit$s, ref$s, tolerance = 1e-9, label = label)
    set.seed(5)
    expect_identical(after, runif(ref$calls + 1L)[ref$calls + 1L], label = label)
  }
})

test_that("a time limit stops a fit of 10^9 iterations, and R's stream is saved", {
  big <- interrupt_fixture(2000)
  pairs <- interrupt_fixture(300)
  small <- interrupt_fixture(8)
  reference <- function() {
    set.seed(99)
    list(Quorin:::GDHingeCxx(small$init, small$X, small$Y, 30L, 1, 1, TRUE, 0L, 1L, 0.05),
         Quorin:::GDHingeAUCCxx(small$init, small$X, small$Y, 30L, 1, 1, TRUE, 3L, 1L, 0.05),
         runif(1))
  }
  before <- reference()
  cases <- list(
    list(fun = "GDHingeCxx", d = big, line_search = FALSE, batch = 0L, scale = 1L),
    list(fun = "GDHingeCxx", d = big, line_search = TRUE, batch = 5L, scale = 0L),
    list(fun = "GDHingeAUCCxx", d = pairs, line_search = TRUE, batch = 0L, scale = 1L),
    list(fun = "GDHingeAUCCxx", d = pairs, line_search = FALSE, batch = 7L, scale = 0L))
  for (cs in cases) {
    label <- paste(cs$fun, "line search", cs$line_search, "batch", cs$batch)
    fun <- get(cs$fun, envir = asNamespace("Quorin"))
    set.seed(42)
    took <- system.time(
      how <- interrupt_after(1, fun(cs$d$init, cs$d$X, cs$d$Y, 1e9L, 1, 1,
                                    cs$line_search, cs$batch, cs$scale, 0.05))
    )[["elapsed"]]
    expect_identical(how, "interrupt", label = label)
    # Loose on purpose (shared machines); uninterrupted this runs for hours.
    expect_lt(took, 30, label = label)
    # The values that the index sources took are gone from R's stream: the
    # next uniform is a later one of the same stream, not the first again.
    u <- runif(1)
    set.seed(42)
    position <- match(u, runif(3e6))
    expect_false(is.na(position), label = label)
    expect_gt(position, 1, label = label)
  }
  expect_identical(reference(), before)
  expect_identical(interrupt_after(5, sum(1:10)), "finished")
})
