# Every Obj and Deriv call seeds its index sources from R's uniform stream,
# one value for classification and two for ranking, so a call moves the
# stream by exactly that many values per evaluation.

# Number of evaluations of a run, counted from the optimiser's rules: one
# Deriv per iteration; with the line search Obj and Deriv at the start and at
# each trial (`trials` per iteration); one final Obj.
expected_calls <- function(nbIter, lineSearch, trials) {
  if (nbIter <= 0) return(1)
  nbIter + lineSearch * (2 * nbIter + 2 * sum(trials)) + 1
}

test_that("a call consumes the seeds of each evaluation it makes", {
  fx <- task_fixture(n = 6, p = 2)
  step <- 100^-0.7
  quadratic <- c(0.6, -0.8) * step * 0.1 / 1.9998  # no trial passes (lambda 0)
  cases <- list(
    list(nbIter = 0L, lineSearch = TRUE, batchSize = 0L, withScale = 1L),
    list(nbIter = -2L, lineSearch = FALSE, batchSize = 0L, withScale = 0L),
    list(nbIter = 0L, lineSearch = FALSE, batchSize = 9L, withScale = 1L),
    list(nbIter = -2L, lineSearch = FALSE, batchSize = 4L, withScale = 1L),
    list(nbIter = 4L, lineSearch = FALSE, batchSize = 0L, withScale = 1L),
    list(nbIter = 4L, lineSearch = FALSE, batchSize = 2L, withScale = 0L),
    list(nbIter = 3L, lineSearch = FALSE, batchSize = 4L, withScale = 1L),
    list(nbIter = 3L, lineSearch = FALSE, batchSize = 6L, withScale = 0L),
    list(nbIter = 3L, lineSearch = TRUE, batchSize = 0L, withScale = 1L),
    list(nbIter = 3L, lineSearch = TRUE, batchSize = 0L, withScale = 0L),
    # Ranking has no direction here, and the search would meet z = NaN.
    list(nbIter = 3L, lineSearch = TRUE, batchSize = -1L, withScale = 1L,
         only = "classification"),
    list(nbIter = 2L, lineSearch = TRUE, batchSize = 6L, withScale = 0L),
    list(nbIter = 1L, lineSearch = TRUE, batchSize = 0L, withScale = 1L,
         m0 = quadratic, lambda = 0),
    list(nbIter = 2L, lineSearch = TRUE, batchSize = 0L, withScale = 0L,
         m0 = quadratic, lambda = 0),
    # Without pairs every ranking trial compares NaN and fails: 200 trials.
    list(nbIter = 1L, lineSearch = TRUE, batchSize = 0L, withScale = 1L,
         Y = matrix(rep(1, 6)))
  )
  for (task in tasks) {
    for (k in seq_along(cases)) {
      cs <- cases[[k]]
      if (!is.null(cs$only) && cs$only != task) next
      m0 <- if (is.null(cs$m0)) c(0.3, -0.2) else cs$m0
      lambda <- if (is.null(cs$lambda)) 2 else cs$lambda
      Y <- if (is.null(cs$Y)) fx$Y else cs$Y
      log_s <- if (is.null(cs$m0)) log(0.5) else 0
      info <- paste(task, "case", k)
      set.seed(100 + k)
      estimate(task, fit_args(fx, init = matrix(c(m0, log_s)), Y = Y,
                              nbIter = cs$nbIter, lambda = lambda,
                              lineSearch = cs$lineSearch, batchSize = cs$batchSize,
                              withScale = cs$withScale))
      after <- runif(1)
      # Only searches over all terms are followed here, for their trials.
      trials <- if (cs$lineSearch) {
        descent_reference(task_model(task, fx$X, Y, 1, lambda), m0,
                          if (cs$withScale != 0) log_s, fx$n, cs$nbIter,
                          cs$batchSize, TRUE)$trials
      } else 0
      calls <- expected_calls(cs$nbIter, cs$lineSearch, trials)
      expect_identical(after, stream_after(100 + k, seeds_per_evaluation(task) * calls),
                       info = info)
    }
  }
})

test_that("sampled runs are reproducible with set.seed and differ across seeds", {
  fx <- task_fixture(n = 8, p = 3, seed = 2)
  cases <- data.frame(batchSize = c(3L, 3L, 2L, 40L, 40L),
                      lineSearch = c(TRUE, TRUE, FALSE, FALSE, TRUE),
                      withScale = c(1L, 0L, 1L, 0L, 1L))
  for (task in tasks) {
    for (k in seq_len(nrow(cases))) {
      cs <- cases[k, ]
      run <- function(seed) {
        set.seed(seed)
        estimate(task, fit_args(fx, nbIter = 6L, batchSize = cs$batchSize,
                                lineSearch = cs$lineSearch, withScale = cs$withScale))
      }
      info <- paste(task, "case", k)
      expect_identical(run(4), run(4), info = info)
      expect_gt(length(unique(lapply(lapply(1:6, run), `[[`, "m"))), 1)
    }
  }
})

test_that("a failing call leaves the stream after the values it consumed", {
  fx <- task_fixture(n = 6, p = 2)
  one_obs <- list(X = matrix(1), Y = matrix(1), n = 1, p = 1)
  short_y <- fx$Y[1:4, , drop = FALSE]
  index_oob <- "Mat::operator(): index out of bounds"
  indices_oob <- "Mat::operator(): indices out of bounds or incorrectly used"
  both <- list(
    # Conversion and shape errors come before any evaluation.
    list(args = fit_args(fx, lambda = "a"), calls = 0,
         words = "not compatible with requested type"),
    list(args = fit_args(fx, init = matrix(c(0.1, 0.2))), calls = 0, msg = index_oob),
    # The first Deriv fails on its first term.
    list(args = fit_args(fx, Y = short_y), calls = 1, msg = index_oob),
    list(args = fit_args(fx, X = matrix(0, 0, 2), batchSize = 3L), calls = 1,
         msg = indices_oob),
    # No term in the per-iteration Deriv; the search's first Obj uses all.
    list(args = fit_args(fx, Y = short_y, batchSize = -1L, lineSearch = TRUE),
         calls = 2, msg = index_oob),
    # s = 0 makes the scale derivative infinite and the next scale NaN: the
    # next Deriv (or the first trial's Obj) fails on z = NaN.
    list(args = fit_args(fx, init = matrix(c(0, 0, -Inf)), nbIter = 3L),
         calls = 2, pattern = domain_pattern),
    list(args = fit_args(fx, init = matrix(c(0, 0, -Inf)), nbIter = 3L,
                         lineSearch = TRUE), calls = 4, pattern = domain_pattern))
  cases <- c(
    lapply(both, utils::modifyList, list(task = "classification")),
    lapply(both, utils::modifyList, list(task = "ranking")),
    list(
      # The final Obj at the start: g = 0 and s = 0.
      list(task = "classification", calls = 1, pattern = domain_pattern,
           args = fit_args(one_obs, init = matrix(c(1, -Inf)), nbIter = 0L)),
      # The sampled gradient works; the search's full objective runs past
      # the end of Y.
      list(task = "ranking", calls = 2, msg = index_oob,
           args = fit_args(fx, Y = short_y, nbIter = 1L, lineSearch = TRUE,
                           batchSize = 3L)),
      list(task = "ranking", calls = 1, msg = indices_oob,
           args = fit_args(fx, X = fx$X[1, , drop = FALSE], Y = matrix(c(1, -1)),
                           nbIter = 1L, batchSize = 2L)),
      # Refused labels: no evaluation at all.
      list(task = "ranking", calls = 0, pattern = "^HingeAUC: labels must be",
           args = fit_args(fx, Y = matrix(rep(3, 6))))))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    info <- paste(cs$task, "case", k)
    set.seed(200 + k)
    msg <- error_message(estimate(cs$task, cs$args))
    after <- runif(1)
    if (!is.null(cs$msg)) expect_identical(msg, cs$msg, info = info)
    if (!is.null(cs$words)) expect_conversion_message(msg, cs$words, info = info)
    if (!is.null(cs$pattern)) expect_match(msg, cs$pattern, info = info)
    expect_identical(after, stream_after(200 + k, seeds_per_evaluation(cs$task) * cs$calls),
                     info = info)
  }
})
