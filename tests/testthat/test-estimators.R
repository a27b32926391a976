# The two entry points: result list, start point, objective value and
# bound, argument coercion. Shared behaviour is one table over both tasks.

test_that("the result list holds 'm' as a 1 x p row, 's' only with the scale, then 'bound'", {
  cases <- expand.grid(task = tasks, p = c(1L, 3L), withScale = c(1L, -3L, 0L),
                       nbIter = c(0L, 2L), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    info <- paste(names(cs), cs, collapse = " ")
    fx <- task_fixture(n = 5, p = cs$p)
    res <- estimate(cs$task, fit_args(fx, withScale = cs$withScale,
                                      nbIter = cs$nbIter))
    scaled <- cs$withScale != 0
    expect_identical(names(res), if (scaled) c("m", "s", "bound") else c("m", "bound"),
                     info = info)
    expect_true(is.matrix(res$m) && is.double(res$m), info = info)
    expect_identical(dim(res$m), c(1L, cs$p), info = info)
    for (value in res[names(res) != "m"]) {
      expect_true(is.double(value) && length(value) == 1L && is.null(dim(value)),
                  info = info)
    }
  }
})

test_that("the start point: extra rows and columns of init are ignored", {
  fx <- task_fixture(p = 2)
  start <- c(0.4, -0.1, log(0.3))
  padded <- cbind(c(start, 7, -9), matrix(99, 5, 2))
  for (task in tasks) {
    for (w in c(1L, 0L)) {
      exact <- if (w != 0) matrix(start) else matrix(start[1:2])
      a <- estimate(task, fit_args(fx, init = exact, withScale = w, nbIter = 3L,
                                   lineSearch = TRUE))
      b <- estimate(task, fit_args(fx, init = padded, withScale = w, nbIter = 3L,
                                   lineSearch = TRUE))
      expect_identical(b, a, info = paste(task, "withScale", w))
    }
    # Without the scale, row p is not read at all: p rows are enough.
    c1 <- estimate(task, fit_args(fx, init = matrix(c(0.4, -0.1, NaN)), withScale = 0L))
    c2 <- estimate(task, fit_args(fx, init = matrix(c(0.4, -0.1)), withScale = 0L))
    expect_identical(c1, c2, info = task)
    expect_identical(names(c2), c("m", "bound"))
  }
})

test_that("any non-zero withScale fits the scale", {
  fx <- task_fixture()
  for (task in tasks) {
    one <- estimate(task, fit_args(fx, nbIter = 4L, lineSearch = TRUE))
    for (w in c(-3L, 2L, .Machine$integer.max)) {
      other <- estimate(task, fit_args(fx, nbIter = 4L, lineSearch = TRUE,
                                       withScale = w))
      expect_identical(other, one, info = paste(task, "withScale", w))
    }
  }
})

test_that("nbIter <= 0 returns the start point, its log-scale unclamped", {
  fx <- task_fixture(n = 7, p = 3)
  cases <- expand.grid(task = tasks, nbIter = c(0L, -4L), withScale = c(1L, 0L),
                       logScale = c(log(0.7), log(1e-9), -20),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    start <- c(0.2, -0.3, 0.5, cs$logScale)
    res <- estimate(cs$task, fit_args(fx, init = matrix(start), nbIter = cs$nbIter,
                                      withScale = cs$withScale, lineSearch = TRUE))
    info <- paste(names(cs), cs, collapse = " ")
    expect_identical(res$m, matrix(start[1:3], 1), info = info)
    if (cs$withScale != 0) {
      expect_equal(res$s, log(exp(cs$logScale)), tolerance = 1e-15, info = info)
    }
  }
})

test_that("the bound at nbIter = 0 gives back the objective at the start", {
  fx <- task_fixture(n = 6, p = 2)
  m0 <- c(0.4, -0.7)
  cases <- data.frame(
    withScale = c(1L, 1L, -3L, 0L, 0L, 1L, 0L, 1L, 0L, -3L),
    logScale = c(log(0.5), log(2), log(0.05), NaN, NaN, log(0.6), NaN, log(0.6),
                 NaN, log(0.6)),
    lambda = c(2, 0.5, 4, 2, 3, 1, 1, 2.5, 0.7, 1.5),
    priorVar = c(1, 3, 0.2, 1, 0.5, 1, 1, 0.4, 3, 0.8),
    epsilon = c(0.1, 0.5, 0.01, 0.1, 0.9, 0.05, 0.05, 0.2, 1, 0.01))
  for (task in tasks) {
    for (k in seq_len(nrow(cases))) {
      cs <- cases[k, ]
      s <- if (cs$withScale != 0) exp(cs$logScale) else 1 / fx$n
      expected <- plain_objective(task, m0, s, fx$X, fx$Y, cs$priorVar, cs$lambda)
      for (bs in c(0L, fx$n)) {
        args <- fit_args(fx, init = matrix(c(m0, cs$logScale)), nbIter = 0L,
                         withScale = cs$withScale, lambda = cs$lambda,
                         priorVar = cs$priorVar, epsilon = cs$epsilon,
                         batchSize = bs)
        res <- estimate(task, args)
        info <- paste(task, "case", k, "batchSize", bs)
        expect_equal(objective_of(task, res, args), expected, tolerance = 1e-12,
                     info = info)
        expect_equal(res$bound, pac_bound(expected, cs$lambda, cs$priorVar,
                                          cs$epsilon, bound_denominator(task, fx$n)),
                     tolerance = 1e-12, info = info)
      }
    }
  }
})

test_that("the bound uses D = 4n or 2(n - 1) and is -1 where t <= 0", {
  # n = 11: D is 44 for classification, 20 for ranking.
  fx <- task_fixture(n = 11, p = 2, seed = 7)
  m0 <- c(0.3, -0.4)
  cases <- data.frame(
    lambda = c(2, 2, 2, 2, 2, 2, 4, 2, 2, 2, 0, NaN, 2, NA),
    priorVar = c(1.5, 1.5, 4.9, 5, 6, 11, 2.75, 12, 1.5, 1.5, 1.5, 1.5, NaN, 1.5),
    epsilon = c(0.05, 1, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0, -1, 0.05, 0.05,
                0.05, 0.05))
  for (task in tasks) {
    D <- bound_denominator(task, fx$n)
    for (k in seq_len(nrow(cases))) {
      cs <- cases[k, ]
      for (w in c(1L, 0L)) {
        s <- if (w != 0) 0.5 else 1 / fx$n
        o <- plain_objective(task, m0, s, fx$X, fx$Y, cs$priorVar, cs$lambda)
        t <- 1 - cs$priorVar * cs$lambda^2 / D
        expected <- if (isTRUE(t > 0)) {
          (cs$lambda^2 / D + o - 0.5 * log(t) - suppressWarnings(log(cs$epsilon))) /
            cs$lambda
        } else -1
        res <- estimate(task, fit_args(fx, init = matrix(c(m0, log(0.5))),
                                       nbIter = 0L, withScale = w,
                                       lambda = cs$lambda, priorVar = cs$priorVar,
                                       epsilon = cs$epsilon))
        expect_equal(res$bound, expected, tolerance = 1e-12,
                     info = paste(task, "case", k, "withScale", w))
      }
    }
  }
  # A single observation: D = 0 for ranking, so no bound whenever
  # priorVar >= 0.
  one <- list(X = matrix(c(0.4, -0.2), 1, 2), p = 2)
  for (priorVar in c(0, 1, 1e-300, Inf)) {
    for (w in c(1L, 0L)) {
      for (y in c(1, -1)) {
        res <- estimate("ranking", fit_args(one, Y = matrix(y), priorVar = priorVar,
                                            withScale = w))
        expect_identical(res$bound, -1, info = paste(priorVar, w, y))
      }
    }
  }
})

test_that("a batch size of n is the full evaluation; a smaller one samples", {
  fx <- task_fixture(n = 5, p = 3)
  for (task in tasks) {
    for (w in c(1L, 0L)) {
      args <- fit_args(fx, init = matrix(c(0.3, -0.4, 0.8, log(0.6))), nbIter = 0L,
                       withScale = w)
      full <- estimate(task, args)
      sampled <- numeric(0)
      for (seed in 1:5) {
        set.seed(seed)
        expect_identical(estimate(task, utils::modifyList(args, list(batchSize = fx$n))),
                         full, info = paste(task, w, seed))
        set.seed(seed)
        sampled[seed] <- estimate(task, utils::modifyList(
          args, list(batchSize = fx$n - 1L)))$bound
      }
      expect_gt(length(unique(sampled)), 1)
      expect_false(any(sampled == full$bound))
    }
  }
})

test_that("a negative batch size selects no term", {
  # Classification divides the empty sum by the batch size: the regulariser
  # alone. Ranking divides it by the number of terms, 0: NaN.
  fx <- task_fixture(n = 5, p = 3)
  m0 <- c(0.3, -0.4, 0.8)
  for (task in tasks) {
    for (w in c(1L, 0L)) {
      s <- if (w != 0) 0.6 else 1 / fx$n
      for (bs in c(-1L, -7L)) {
        args <- fit_args(fx, init = matrix(c(m0, log(0.6))), nbIter = 0L,
                         withScale = w, batchSize = bs)
        expected <- if (task == "classification") gauss_regulariser(m0, s, 1) else NaN
        expect_equal(objective_of(task, estimate(task, args), args), expected,
                     tolerance = 1e-12, info = paste(task, w, bs))
      }
    }
  }
})

test_that("evaluations without any term give NaN and no error", {
  rows <- task_fixture(n = 5, p = 2)
  empty <- list(X = matrix(0, 0, 2), Y = matrix(0, 0, 1))
  cases <- list(
    list(task = "classification", X = empty$X, Y = empty$Y, batchSize = 0L),
    list(task = "ranking", X = empty$X, Y = empty$Y, batchSize = 0L),
    list(task = "ranking", X = rows$X, Y = matrix(rep(1, 5)), batchSize = 0L),
    list(task = "ranking", X = rows$X, Y = matrix(rep(-1, 5)), batchSize = 0L),
    list(task = "ranking", X = rows$X, Y = rows$Y, batchSize = -2L))
  m0 <- c(0.1, 0.2)
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    for (w in c(1L, 0L)) {
      info <- paste("case", k, "withScale", w)
      args <- list(init = matrix(c(m0, 0)), X = cs$X, Y = cs$Y, nbIter = 0L,
                   lambda = 1, priorVar = 1, lineSearch = FALSE,
                   batchSize = cs$batchSize, withScale = w, epsilon = 0.05)
      start <- estimate(cs$task, args)
      # NaN where t > 0; -1 where D = 4n = 0 leaves no bound.
      expected <- pac_bound(NaN, 1, 1, 0.05, bound_denominator(cs$task, nrow(cs$X)))
      expect_identical(start$bound, expected, info = info)
      expect_identical(c(start$m), m0, info = info)
      moved <- estimate(cs$task, utils::modifyList(args, list(nbIter = 2L)))
      expect_true(all(is.nan(unlist(moved[names(moved) != "bound"]))), info = info)
      expect_identical(moved$bound, expected, info = info)
    }
  }
})

test_that("the full evaluation reads only the labels of the rows of X", {
  fx <- task_fixture(n = 5, p = 2)
  longer <- fit_args(fx, Y = rbind(fx$Y, 1, -1, -1), nbIter = 3L)
  for (task in tasks) {
    expect_identical(estimate(task, longer), estimate(task, fit_args(fx, nbIter = 3L)),
                     info = task)
  }
})

test_that("classification uses labels as multipliers: a zero label scores z = +Inf", {
  X <- matrix(c(1, 2, 3, -1), 2)
  args <- list(init = matrix(c(0.5, 0.5, log(0.3))), X = X, Y = matrix(c(0, 0)),
               nbIter = 0L, lambda = 2, priorVar = 1, lineSearch = FALSE,
               batchSize = 0L, withScale = 1L, epsilon = 0.1)
  res <- estimate("classification", args)
  # Each term adds 1 to the risk and nothing else.
  expect_equal(objective_of("classification", res, args),
               gauss_regulariser(c(0.5, 0.5), 0.3, 1) + 2 * 1, tolerance = 1e-12)
})

test_that("scalar arguments follow R's coercion rules", {
  fx <- task_fixture()
  cases <- list(
    list(nbIter = 2.9),                      # truncated toward zero
    list(lineSearch = 3),                    # any non-zero value is true
    list(lineSearch = NA),
    list(withScale = TRUE),
    list(batchSize = 0.7, withScale = 1.5)
  )
  for (task in tasks) {
    base <- estimate(task, fit_args(fx, nbIter = 2L, lineSearch = TRUE))
    for (case in cases) {
      args <- do.call(fit_args, c(list(fx, nbIter = 2L, lineSearch = TRUE), case))
      expect_identical(estimate(task, args), base,
                       info = paste(task, names(case), case, collapse = " "))
    }
    integer_data <- estimate(task, fit_args(
      fx, X = matrix(as.integer(round(fx$X * 100)), fx$n),
      Y = matrix(as.integer(fx$Y))))
    double_data <- estimate(task, fit_args(fx, X = round(fx$X * 100), Y = fx$Y))
    expect_identical(integer_data, double_data, info = task)
  }
})
