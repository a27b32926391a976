# Every Obj and Deriv call seeds one index source from R's uniform stream,
# so a call moves the stream by exactly its number of evaluations.

# Number of evaluations of a run, counted from the optimiser's rules: one
# Deriv per iteration; with the line search Obj and Deriv at the start and at
# each trial (`trials` per iteration); one final Obj.
expected_calls <- function(nbIter, lineSearch, trials) {
  if (nbIter <= 0) return(1)
  nbIter + lineSearch * (2 * nbIter + 2 * sum(trials)) + 1
}

test_that("a call consumes one value of R's stream per evaluation", {
  fx <- hinge_fixture(n = 6, p = 2)
  step <- 100^-0.7
  quadratic <- c(0.6, -0.8) * step * 0.1 / 1.9998  # no trial passes (lambda 0)
  cases <- list(
    list(nbIter = 0L, lineSearch = TRUE, batchSize = 0L, withScale = 1L),
    list(nbIter = -2L, lineSearch = FALSE, batchSize = 0L, withScale = 0L),
    list(nbIter = 4L, lineSearch = FALSE, batchSize = 0L, withScale = 1L),
    list(nbIter = 4L, lineSearch = FALSE, batchSize = 2L, withScale = 0L),
    list(nbIter = 3L, lineSearch = TRUE, batchSize = 0L, withScale = 1L),
    list(nbIter = 3L, lineSearch = TRUE, batchSize = 0L, withScale = 0L),
    list(nbIter = 3L, lineSearch = TRUE, batchSize = -1L, withScale = 1L),
    list(nbIter = 2L, lineSearch = TRUE, batchSize = 6L, withScale = 0L),
    list(nbIter = 1L, lineSearch = TRUE, batchSize = 0L, withScale = 1L,
         m0 = quadratic, lambda = 0),
    list(nbIter = 2L, lineSearch = TRUE, batchSize = 0L, withScale = 0L,
         m0 = quadratic, lambda = 0)
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    m0 <- if (is.null(case$m0)) c(0.3, -0.2) else case$m0
    lambda <- if (is.null(case$lambda)) 2 else case$lambda
    log_s <- if (is.null(case$m0)) log(0.5) else 0
    info <- paste(names(case), case, collapse = " ")
    set.seed(100 + k)
    call_estimator(gd_hinge, hinge_args(
      fx, init = matrix(c(m0, log_s)), nbIter = case$nbIter, lambda = lambda,
      lineSearch = case$lineSearch, batchSize = case$batchSize,
      withScale = case$withScale))
    after <- runif(1)
    if (case$batchSize %in% c(0L, -1L, fx$n)) {
      ref <- descent_reference(hinge_model(fx$X, fx$Y, 1, lambda), m0,
                               if (case$withScale != 0) log_s, fx$n,
                               case$nbIter, case$batchSize, case$lineSearch)
      trials <- ref$trials
      expect_identical(ref$calls,
                       as.integer(expected_calls(case$nbIter, case$lineSearch,
                                                 trials)), info = info)
    } else {
      trials <- 0  # sampled directions: only runs without search here
      expect_false(case$lineSearch)
    }
    c <- expected_calls(case$nbIter, case$lineSearch, trials)
    expect_identical(after, stream_after(100 + k, c), info = info)
  }
  # The 200-trial searches make 403 calls in one iteration.
  expect_identical(expected_calls(1, TRUE, 200), 404)
})

test_that("sampled runs are reproducible with set.seed and differ across seeds", {
  fx <- hinge_fixture(n = 8, p = 3, seed = 2)
  fit <- function(seed, w) {
    set.seed(seed)
    call_estimator(gd_hinge, hinge_args(fx, nbIter = 6L, batchSize = 3L,
                                        withScale = w, lineSearch = TRUE))
  }
  for (w in c(1L, 0L)) {
    expect_identical(fit(4, w), fit(4, w))
    fits <- lapply(1:6, fit, w = w)
    expect_gt(length(unique(lapply(fits, `[[`, "m"))), 1)
  }
})

test_that("a failing call leaves the stream after the values it consumed", {
  fx <- hinge_fixture(n = 6, p = 2)
  one_obs <- list(X = matrix(1), Y = matrix(1), n = 1, p = 1)
  nan_text <- function(msg) {
    sub("x is -?nan,", "x is nan,", msg)
  }
  domain <- paste0("Error in function boost::math::cdf(const ",
                   "normal_distribution<double>&, double): Random variate x ",
                   "is nan, but must be finite!")
  cases <- list(
    # Conversion and shape errors come before any evaluation.
    list(args = hinge_args(fx, lambda = "a"), c = 0,
         msg = "Not compatible with requested type: [type=character; target=double]."),
    list(args = hinge_args(fx, init = matrix(c(0.1, 0.2))), c = 0,
         msg = "Mat::operator(): index out of bounds"),
    # The first Deriv fails on its first term.
    list(args = hinge_args(fx, Y = fx$Y[1:4, , drop = FALSE]), c = 1,
         msg = "Mat::operator(): index out of bounds"),
    list(args = hinge_args(fx, X = matrix(0, 0, 2), batchSize = 3L), c = 1,
         msg = "Mat::operator(): indices out of bounds or incorrectly used"),
    # The final Obj at the start: g = 0 and s = 0.
    list(args = hinge_args(one_obs, init = matrix(c(1, -Inf)), nbIter = 0L),
         c = 1, msg = domain),
    # No term in the per-iteration Deriv; the search's first Obj uses all.
    list(args = hinge_args(fx, Y = fx$Y[1:4, , drop = FALSE], batchSize = -1L,
                           lineSearch = TRUE), c = 2,
         msg = "Mat::operator(): index out of bounds"),
    # s = 0 makes the scale derivative infinite and the next scale NaN: the
    # next Deriv (or the first trial's Obj) fails on z = NaN.
    list(args = hinge_args(fx, init = matrix(c(0, 0, -Inf)), nbIter = 3L),
         c = 2, msg = domain),
    list(args = hinge_args(fx, init = matrix(c(0, 0, -Inf)), nbIter = 3L,
                           lineSearch = TRUE), c = 4, msg = domain)
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    set.seed(200 + k)
    msg <- error_message(call_estimator(gd_hinge, case$args))
    after <- runif(1)
    expect_identical(nan_text(msg), case$msg, info = paste("case", k))
    expect_identical(after, stream_after(200 + k, case$c), info = paste("case", k))
  }
})
