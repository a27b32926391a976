# The ranking estimator, through its module function, against the plain-R
# pairwise objective of helper-ranking.R.

# Pairs of the five-row fixture, written out: positives 1 and 4 against
# negatives 2, 3 and 5.
fixture_pairs <- rbind(c(1, 2), c(1, 3), c(1, 5), c(4, 2), c(4, 3), c(4, 5))

test_that("the full objective averages over all positive-negative pairs", {
  fx <- rank_fixture()
  n <- nrow(fx$X)
  expect_identical(rank_all_pairs(fx$y), matrix(as.integer(fixture_pairs), 6))
  cases <- data.frame(withScale = c(1L, 0L, 1L, 0L, -3L),
                      lambda = c(1, 1, 2.5, 0.7, 1.5),
                      priorVar = c(1, 1, 0.4, 3, 0.8),
                      epsilon = c(0.05, 0.05, 0.2, 1, 0.01))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    s <- if (cs$withScale != 0) exp(fx$logScale) else 1 / n
    fit <- rank_fit(matrix(c(fx$m, fx$logScale)), fx$X, fx$Y, nbIter = 0L,
                    lambda = cs$lambda, priorVar = cs$priorVar,
                    withScale = cs$withScale, epsilon = cs$epsilon)
    expected <- rank_objective_r(fx$m, s, fx$X, fx$y, fixture_pairs,
                                 cs$priorVar, cs$lambda)
    recovered <- rank_objective_from_bound(fit$bound, cs$lambda, cs$priorVar,
                                           cs$epsilon, n)
    expect_equal(recovered, expected, tolerance = 1e-10, info = k)
    expect_equal(fit$bound,
                 rank_bound_r(expected, cs$lambda, cs$priorVar, cs$epsilon, n),
                 tolerance = 1e-12, info = k)
  }
  # Dividing by the five observations instead of the six pairs would show.
  s <- exp(fx$logScale)
  reg <- gauss_regulariser(fx$m, s, 1)
  per_row <- reg + (rank_objective_r(fx$m, s, fx$X, fx$y, fixture_pairs, 1, 1) -
                      reg) * 6 / 5
  fit <- rank_fit(matrix(c(fx$m, fx$logScale)), fx$X, fx$Y)
  expect_gt(abs(rank_objective_from_bound(fit$bound, 1, 1, 0.05, n) - per_row),
            1e-3)
})

test_that("the full evaluation reads only the labels of the rows of X", {
  fx <- rank_fixture()
  init <- matrix(c(fx$m, fx$logScale))
  longer <- matrix(c(fx$y, 1, -1, -1))
  expect_identical(rank_fit(init, fx$X, longer),
                   rank_fit(init, fx$X, fx$Y))
})

test_that("one plain step goes against the finite-difference gradient", {
  fx <- rank_fixture()
  n <- nrow(fx$X)
  cases <- data.frame(withScale = c(1L, 0L, 1L, 0L),
                      batchSize = c(0L, 0L, n, n),
                      step = c(100^-0.7, 100^-0.7, sqrt(3) / sqrt(2),
                               sqrt(3) / sqrt(2)))
  lambda <- 3
  priorVar <- 2
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    f <- function(theta) {
      rank_objective_r(theta[1:2], theta[3], fx$X, fx$y, fixture_pairs,
                       priorVar, lambda)
    }
    s0 <- if (cs$withScale != 0) exp(fx$logScale) else 1 / n
    theta0 <- c(fx$m, s0)
    g <- num_grad(f, theta0)
    expect_equal(rank_gradient_r(fx$m, s0, fx$X, fx$y, fixture_pairs,
                                 priorVar, lambda), g, tolerance = 1e-7)
    fit <- rank_fit(matrix(c(fx$m, fx$logScale)), fx$X, fx$Y, nbIter = 1L,
                    lambda = lambda, priorVar = priorVar,
                    batchSize = cs$batchSize, withScale = cs$withScale)
    if (cs$withScale != 0) {
      moved <- c(fit$m, exp(fit$s)) - theta0
      expected <- -cs$step * g / sqrt(sum(g^2))
    } else {
      moved <- c(fit$m) - fx$m
      expected <- -cs$step * g[1:2] / sqrt(sum(g[1:2]^2))
    }
    expect_equal(moved, expected, tolerance = 1e-6, info = k)
    # The bound is formed at the point reached, with all pairs.
    s1 <- if (cs$withScale != 0) exp(fit$s) else 1 / n
    obj1 <- rank_objective_r(c(fit$m), s1, fx$X, fx$y, fixture_pairs,
                             priorVar, lambda)
    expect_equal(fit$bound, rank_bound_r(obj1, lambda, priorVar, 0.05, n),
                 tolerance = 1e-10, info = k)
  }
})

test_that("a batch size equal to n is the full evaluation, not n draws", {
  fx <- rank_fixture()
  n <- nrow(fx$X)
  init <- matrix(c(fx$m, fx$logScale))
  full <- rank_fit(init, fx$X, fx$Y, batchSize = 0L)$bound
  at_n <- sampled <- numeric(5)
  for (seed in 1:5) {
    set.seed(seed)
    at_n[seed] <- rank_fit(init, fx$X, fx$Y, batchSize = n)$bound
    set.seed(seed)
    sampled[seed] <- rank_fit(init, fx$X, fx$Y, batchSize = n - 1L)$bound
  }
  expect_identical(at_n, rep(full, 5))
  expect_gt(length(unique(sampled)), 1)
  expect_false(any(sampled == full))
})

test_that("sampled pairs are drawn with replacement, averaged over the batch", {
  # One positive (row 1) against two negatives; row 3 has the label 0, which
  # only sampling can pair, with d = 1 * (x_1 - x_3).
  X <- rbind(c(0.2, 1.0), c(-0.4, 0.3), c(0.9, -0.5))
  init <- matrix(c(0.3, 0.5, log(0.8)))
  m <- c(0.3, 0.5)
  s <- 0.8
  lambda <- 1.5  # t = 1 - lambda^2 / 4 > 0, so the bound can be inverted
  n <- 3
  for (y in list(c(1, -1, -1), c(1, -1, 0))) {
    Y <- matrix(y)
    term <- function(j) rank_pair_term(m, s, X, y, 1, j)$value
    c12 <- term(2)
    c13 <- term(3)
    # The full evaluation pairs only exact +1 with exact -1.
    full_pairs <- if (y[3] == -1) rbind(c(1, 2), c(1, 3)) else rbind(c(1, 2))
    full <- rank_fit(init, X, Y, lambda = lambda)$bound
    expect_equal(rank_objective_from_bound(full, lambda, 1, 0.05, n),
                 rank_objective_r(m, s, X, y, full_pairs, 1, lambda),
                 tolerance = 1e-10)
    # Seven draws from two pairs: the risk sum is k * c12 + (7 - k) * c13
    # for a whole number k of draws of the pair (1, 2).
    batch <- 7L
    counts <- numeric(0)
    for (seed in 1:6) {
      set.seed(seed)
      b <- rank_fit(init, X, Y, lambda = lambda, batchSize = batch)$bound
      set.seed(seed)
      expect_identical(rank_fit(init, X, Y, lambda = lambda,
                                batchSize = batch)$bound, b)
      risk_sum <- (rank_objective_from_bound(b, lambda, 1, 0.05, n) -
                     gauss_regulariser(m, s, 1)) * batch / lambda
      counts[seed] <- (risk_sum - batch * c13) / (c12 - c13)
    }
    expect_equal(counts, round(counts), tolerance = 1e-8)
    expect_true(all(counts >= 0 & counts <= batch))
    expect_gt(length(unique(round(counts))), 1)
  }
})

test_that("a sampled objective divides by the batch size", {
  # All rows alike: every pair term is exactly 1, so any number of draws
  # averages to the full value.
  X <- matrix(c(0.5, -0.2), 4, 2, byrow = TRUE)
  Y <- matrix(c(1, -1, 1, -1))
  init <- matrix(c(0.1, 0.2, log(0.5)))
  full <- rank_fit(init, X, Y, lambda = 2)$bound
  expect_equal(rank_objective_from_bound(full, 2, 1, 0.05, 4),
               gauss_regulariser(c(0.1, 0.2), 0.5, 1) + 2, tolerance = 1e-12)
  for (batch in c(1L, 3L, 50L)) {
    set.seed(batch)
    expect_equal(rank_fit(init, X, Y, lambda = 2, batchSize = batch)$bound,
                 full, tolerance = 1e-14, info = batch)
  }
})

test_that("a sampled fit is reproducible under set.seed", {
  fx <- rank_fixture()
  init <- matrix(c(fx$m, fx$logScale))
  cases <- data.frame(batchSize = c(2L, 40L, 40L),
                      lineSearch = c(FALSE, FALSE, TRUE),
                      withScale = c(1L, 0L, 1L))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    run <- function(seed) {
      set.seed(seed)
      rank_fit(init, fx$X, fx$Y, nbIter = 3L, lineSearch = cs$lineSearch,
               batchSize = cs$batchSize, withScale = cs$withScale)
    }
    expect_identical(run(11), run(11), info = k)
    expect_false(identical(run(11)$m, run(12)$m), info = k)
  }
})

test_that("an evaluation without pairs gives NaN and no error", {
  fx <- rank_fixture()
  cases <- list(
    list(X = fx$X, Y = matrix(rep(1, 5)), batchSize = 0L),
    list(X = fx$X, Y = matrix(rep(-1, 5)), batchSize = 0L),
    list(X = fx$X, Y = fx$Y, batchSize = -2L),
    list(X = matrix(0, 0, 2), Y = matrix(0, 0, 1), batchSize = 0L)
  )
  init <- matrix(c(fx$m, fx$logScale))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    for (withScale in c(1L, 0L)) {
      info <- paste(k, withScale)
      # t > 0 in every case, so the NaN objective makes the bound NaN, not -1.
      n <- nrow(cs$X)
      expect_gt(1 - 1 / rank_denominator(n), 0)
      start <- rank_fit(init, cs$X, cs$Y, nbIter = 0L,
                        batchSize = cs$batchSize, withScale = withScale)
      expect_true(is.nan(start$bound), info = info)
      expect_equal(c(start$m), fx$m, info = info)
      moved <- rank_fit(init, cs$X, cs$Y, nbIter = 1L,
                        batchSize = cs$batchSize, withScale = withScale)
      expect_true(all(is.nan(unlist(moved))), info = info)
    }
  }
})

test_that("labels other than +1 and -1 that still fit the lists are accepted", {
  # Labels +1, -1, 0: the 0 is listed as a negative but never paired in the
  # full evaluation.
  fx <- rank_fixture()
  y <- c(1, -1, 0, 1, -1)
  fit <- rank_fit(matrix(c(fx$m, fx$logScale)), fx$X, matrix(y))
  pairs <- rbind(c(1, 2), c(1, 5), c(4, 2), c(4, 5))
  expect_equal(rank_objective_from_bound(fit$bound, 1, 1, 0.05, 5),
               rank_objective_r(fx$m, exp(fx$logScale), fx$X, y, pairs, 1, 1),
               tolerance = 1e-10)
  # A second label column enters only the count of positives: here it adds
  # none, and the lists come from column 0 alone.
  two <- cbind(fx$Y, rep(-1, 5))
  expect_identical(rank_fit(matrix(c(fx$m, fx$logScale)), fx$X, two),
                   rank_fit(matrix(c(fx$m, fx$logScale)), fx$X, fx$Y))
})

test_that("labels that overflow a list fail in construction, before init", {
  X <- matrix(c(0.1, 0.4, -0.3), 3, 1)
  good_init <- matrix(c(0.2, 0))
  bad_init <- matrix(0, 0, 1)  # would fail with another message
  expect_identical(error_message(rank_fit(bad_init, X, matrix(c(1, -1, -1)),
                                          withScale = 0L)),
                   "Mat::operator(): indices out of bounds or incorrectly used")
  labels <- list(c(1, 0, 0), c(1, 1, -2), c(1.5, 0.5, -1), c(0, 0, 0) + 0.2)
  for (y in labels) {
    for (init in list(good_init, bad_init)) {
      expect_identical(error_message(rank_fit(init, X, matrix(y),
                                              withScale = 0L)),
                       "Mat::operator(): index out of bounds",
                       info = paste(y, collapse = " "))
    }
  }
  # Rows but no label column: the first label cannot be read.
  expect_identical(error_message(rank_fit(good_init, X, matrix(0, 3, 0))),
                   "Mat::operator(): index out of bounds")
})

test_that("labels whose sum cannot count positives are rejected before sizing", {
  X <- matrix(c(0.1, 0.4, -0.3), 3, 1)
  prefix <- "HingeAUC: labels must be +1 (positive) or -1 (negative); "
  cases <- list(
    list(Y = matrix(c(5, 5, 5)), sum = "9"),
    list(Y = cbind(c(1, 1, -1), c(1, 1, 1)), sum = "5"),
    list(Y = matrix(c(-3, -3, 1)), sum = "-1"),
    list(Y = matrix(c(2, 2, 2.5)), sum = "4.75"),
    list(Y = matrix(c(1, Inf, -1)), sum = "inf")
  )
  for (cs in cases) {
    for (init in list(matrix(c(0.2, 0)), matrix(0, 0, 0))) {
      expect_identical(error_message(rank_fit(init, X, cs$Y)),
                       paste0(prefix, "their sum implies ", cs$sum,
                              " positives among 3 observations"))
    }
  }
  # A NaN label makes the sum NaN, however the platform spells it.
  msg <- error_message(rank_fit(matrix(c(0.2, 0)), X, matrix(c(1, NaN, -1))))
  expect_match(msg, paste0("^", gsub("([().+])", "\\\\\\1", prefix),
                           "their sum implies -?(nan|NaN) positives ",
                           "among 3 observations$"))
  # Just inside the limits: sums of -0.5 and of n + 0.5 positives.
  expect_no_error(rank_fit(matrix(c(0.2, 0)), X, matrix(c(-1, -1, -2))))
  expect_no_error(rank_fit(matrix(c(0.2, 0)), X, cbind(c(1, 1, 1), c(-1, -1, 0))))
})

test_that("a pair of identical rows adds 1 to the risk, 0 to the gradient", {
  # Rows 1 (positive) and 2 (negative) coincide.
  X <- rbind(c(0.4, -0.1), c(0.4, -0.1), c(1.2, 0.7), c(-0.6, 0.9))
  y <- c(1, -1, 1, -1)
  others <- rbind(c(1, 4), c(3, 2), c(3, 4))
  m <- c(0.5, -0.3)
  s <- 0.7
  lambda <- 2
  rest <- rank_objective_r(m, s, X, y, others, 1, lambda) -
    gauss_regulariser(m, s, 1)
  expected <- gauss_regulariser(m, s, 1) + lambda / 4 * (1 + rest * 3 / lambda)
  init <- matrix(c(m, log(s)))
  fit <- rank_fit(init, X, matrix(y), lambda = lambda)
  expect_equal(rank_objective_from_bound(fit$bound, lambda, 1, 0.05, 4),
               expected, tolerance = 1e-10)
  g <- rank_gradient_r(m, s, X, y, others, 1, lambda)
  g <- c(m, -2 * (1 / s - s)) + (g - c(m, -2 * (1 / s - s))) * 3 / 4
  step <- rank_fit(init, X, matrix(y), nbIter = 1L, lambda = lambda)
  expect_equal(c(step$m, exp(step$s)) - c(m, s),
               -100^-0.7 * g / sqrt(sum(g^2)), tolerance = 1e-8)
})

test_that("a vanishing gradient leaves the iterate where it is", {
  # Every pair has d = 0, so only the prior pulls, and at m = 0, s = 1 with
  # priorVar 1 it pulls nowhere.
  X <- matrix(c(0.3, 0.8), 4, 2, byrow = TRUE)
  Y <- matrix(c(1, -1, -1, 1))
  for (withScale in c(1L, 0L)) {
    for (lineSearch in c(FALSE, TRUE)) {
      fit <- rank_fit(matrix(c(0, 0, 0)), X, Y, nbIter = 3L,
                      lineSearch = lineSearch, withScale = withScale)
      expect_identical(c(fit$m), c(0, 0))
      if (withScale != 0) expect_identical(fit$s, 0)
      expect_false(is.nan(fit$bound))
    }
  }
})

test_that("z = 0/0 at d.m = 1 with s = 0 raises the normal domain error", {
  X <- rbind(c(0.5, 0), c(0, 0), c(0.25, 1))
  Y <- matrix(c(1, -1, -1))
  pattern <- paste0("^Error in function boost::math::cdf\\(const ",
                    "normal_distribution<double>&, double\\): Random variate ",
                    "x is -?(nan|NaN), but must be finite!$")
  # d = 2 * (x_1 - x_2) = (1, 0) and m = (1, 5): g = 0 with sigma = 0.
  for (nbIter in c(0L, 1L)) {
    expect_match(error_message(rank_fit(matrix(c(1, 5, -Inf)), X, Y,
                                        nbIter = nbIter)), pattern)
  }
  # A NaN feature makes z NaN at any scale.
  Xnan <- replace(X, 2, NaN)
  expect_match(error_message(rank_fit(matrix(c(1, 5, 0)), Xnan, Y)), pattern)
  # s = 0 without g = 0: ln(0) makes the objective, and so the bound, +Inf.
  expect_identical(rank_fit(matrix(c(0.3, 5, -Inf)), X, Y)$bound, Inf)
})

test_that("the reachable failures are reported with their exact messages", {
  X <- rbind(c(0.1, 0.2), c(-0.3, 0.5), c(0.7, -0.4), c(0.2, 0.9), c(-0.6, -0.1))
  Y <- matrix(c(1, -1, 1, -1, -1))
  init <- matrix(c(0.1, -0.2, 0))
  bounds <- "Mat::operator(): index out of bounds"
  span <- "Mat::operator(): indices out of bounds or incorrectly used"
  cases <- list(
    list(what = "Y shorter than X, full evaluation", msg = bounds,
         call = quote(rank_fit(init, X, Y[1:4, , drop = FALSE]))),
    list(what = "Y longer than X, sampled term", msg = span,
         call = quote(rank_fit(init, X[1, , drop = FALSE], matrix(c(1, -1, -1)),
                               batchSize = 2L))),
    list(what = "sampling without negatives", msg = bounds,
         call = quote(rank_fit(init, X, matrix(rep(1, 5)), batchSize = 2L))),
    list(what = "sampling without positives", msg = bounds,
         call = quote(rank_fit(init, X, matrix(rep(-1, 5)), nbIter = 2L,
                               batchSize = 7L, withScale = 0L))),
    list(what = "init shorter than the mean", msg = span,
         call = quote(rank_fit(init[1, , drop = FALSE], X, Y, withScale = 0L))),
    list(what = "init without the log-scale", msg = bounds,
         call = quote(rank_fit(init[1:2, , drop = FALSE], X, Y))),
    list(what = "init without columns", msg = bounds,
         call = quote(rank_fit(matrix(0, 3, 0), X, Y))),
    list(what = "X without columns", msg = span,
         call = quote(rank_fit(init, X[, 0], Y, withScale = 0L))),
    list(what = "X without columns, scale read first", msg = span,
         call = quote(rank_fit(init, X[, 0], Y))),
    list(what = "X without columns, init without rows", msg = bounds,
         call = quote(rank_fit(matrix(0, 0, 1), X[, 0], Y)))
  )
  for (cs in cases) {
    expect_identical(error_message(eval(cs$call)), cs$msg, info = cs$what)
  }
  # Argument conversion belongs to the module layer, whose wording differs
  # between its versions; only the leading words are pinned.
  conversions <- list(
    list(msg = "not a matrix", call = quote(rank_fit(init, c(X), Y))),
    list(msg = "expecting a single value",
         call = quote(rank_fit(init, X, Y, nbIter = 1:2))),
    list(msg = "not compatible with requested type",
         call = quote(rank_fit(init, X, Y, lambda = "1")))
  )
  for (cs in conversions) {
    expect_match(error_message(eval(cs$call)), paste0("^", cs$msg),
                 ignore.case = TRUE)
  }
})

test_that("the bound uses D = 2(n - 1) with n the number of observations", {
  set.seed(7)
  X <- matrix(round(rnorm(22), 2), 11, 2)
  y <- c(1, -1, -1, 1, -1, 1, -1, -1, 1, -1, -1)
  pairs <- rank_all_pairs(y)
  m <- c(0.3, -0.4)
  s <- 0.5
  init <- matrix(c(m, log(s)))
  cases <- data.frame(lambda = c(2, 2, 2, 2, 2, 2, NaN, 2),
                      priorVar = c(1.5, 1.5, 4.9, 5, 6, 1.5, 1.5, NaN),
                      epsilon = c(0.05, 1, 0.05, 0.05, 0.05, 0, 0.05, 0.05))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    o <- rank_objective_r(m, s, X, y, pairs, cs$priorVar, cs$lambda)
    t <- 1 - cs$priorVar * cs$lambda^2 / 20
    expected <- if (isTRUE(t > 0)) {
      (cs$lambda^2 / 20 + o - 0.5 * log(t) - log(cs$epsilon)) / cs$lambda
    } else -1
    fit <- rank_fit(init, X, matrix(y), lambda = cs$lambda,
                    priorVar = cs$priorVar, epsilon = cs$epsilon)
    expect_equal(fit$bound, expected, tolerance = 1e-12, info = k)
  }
  # priorVar lambda^2 = 20 is exactly where the bound stops; the
  # classification denominator 4n = 44 would still give one.
  expect_identical(rank_fit(init, X, matrix(y), lambda = 2,
                            priorVar = 5)$bound, -1)
  # A single observation gives D = 0 and no bound whenever priorVar >= 0.
  one <- matrix(c(0.4, -0.2), 1, 2)
  for (priorVar in c(0, 1, 1e-300, Inf)) {
    for (withScale in c(1L, 0L)) {
      for (yy in c(1, -1)) {
        expect_identical(rank_fit(init, one, matrix(yy), priorVar = priorVar,
                                  withScale = withScale)$bound, -1)
      }
    }
  }
})

test_that("a full-evaluation fit follows the plain-R descent", {
  fx <- rank_fixture()
  n <- nrow(fx$X)
  cases <- data.frame(nbIter = c(4L, 4L, 3L, 3L),
                      lineSearch = c(FALSE, FALSE, TRUE, TRUE),
                      withScale = c(1L, 0L, 1L, 0L))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    ref <- rank_descent_r(fx$m, fx$logScale, fx$X, fx$y, cs$nbIter, 1.5, 2,
                          cs$lineSearch, cs$withScale)
    fit <- rank_fit(matrix(c(fx$m, fx$logScale)), fx$X, fx$Y, nbIter = cs$nbIter,
                    lambda = 1.5, priorVar = 2, lineSearch = cs$lineSearch,
                    withScale = cs$withScale)
    expect_equal(c(fit$m), ref$m, tolerance = 1e-9, info = k)
    if (cs$withScale != 0) {
      expect_equal(fit$s, log(ref$s), tolerance = 1e-9, info = k)
    }
    expect_equal(fit$bound, rank_bound_r(ref$obj, 1.5, 2, 0.05, n),
                 tolerance = 1e-9, info = k)
  }
})

test_that("every evaluation takes two values of R's stream", {
  fx <- rank_fixture()
  init <- matrix(c(fx$m, fx$logScale))
  searched <- function(nbIter, withScale) {
    rank_descent_r(fx$m, fx$logScale, fx$X, fx$y, nbIter, 1, 1, TRUE,
                   withScale)$calls
  }
  no_pairs <- matrix(rep(1, 5))
  cases <- list(
    list(args = list(nbIter = 0L), calls = 1),
    list(args = list(nbIter = 0L, batchSize = 9L), calls = 1),
    list(args = list(nbIter = 3L), calls = 4),
    list(args = list(nbIter = 3L, withScale = 0L, batchSize = 5L), calls = 4),
    list(args = list(nbIter = 3L, batchSize = 4L), calls = 4),
    list(args = list(nbIter = -2L, batchSize = 4L), calls = 1),
    list(args = list(nbIter = 2L, lineSearch = TRUE), calls = searched(2L, 1L)),
    list(args = list(nbIter = 2L, lineSearch = TRUE, withScale = 0L),
         calls = searched(2L, 0L)),
    # Without pairs every trial compares NaN and fails: 200 trials.
    list(args = list(nbIter = 1L, lineSearch = TRUE, Y = no_pairs),
         calls = 1 + 2 + 2 * 200 + 1)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    args <- modifyList(list(init = init, X = fx$X, Y = fx$Y), cs$args)
    expected <- stream_after(100 + k, 2 * cs$calls)
    set.seed(100 + k)
    do.call(rank_fit, args)
    expect_identical(runif(1), expected, info = k)
  }
})

test_that("R's stream has moved on when a call fails", {
  fx <- rank_fixture()
  init <- matrix(c(fx$m, fx$logScale))
  cases <- list(
    # The sampled gradient works; the line search's full objective runs past
    # the end of Y.
    list(call = quote(rank_fit(init, fx$X, fx$Y[1:4, , drop = FALSE],
                               nbIter = 1L, lineSearch = TRUE, batchSize = 3L)),
         calls = 2, msg = "Mat::operator(): index out of bounds"),
    list(call = quote(rank_fit(init, fx$X[1, , drop = FALSE], matrix(c(1, -1)),
                               nbIter = 1L, batchSize = 2L)),
         calls = 1,
         msg = "Mat::operator(): indices out of bounds or incorrectly used"),
    # Refused labels: no evaluation at all.
    list(call = quote(rank_fit(init, fx$X, matrix(rep(3, 5)))), calls = 0,
         msg = NULL)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    expected <- stream_after(200 + k, 2 * cs$calls)
    set.seed(200 + k)
    msg <- error_message(eval(cs$call))
    expect_identical(runif(1), expected, info = k)
    if (!is.null(cs$msg)) expect_identical(msg, cs$msg, info = k)
  }
})

test_that("the result list holds m as a row, s only with the scale, then bound", {
  fx <- rank_fixture()
  init <- cbind(c(fx$m, -20, 99), 42)  # extra row and column are ignored
  for (withScale in c(1L, -3L, 0L)) {
    for (nbIter in c(0L, 2L)) {
      fit <- rank_fit(init, fx$X, fx$Y, nbIter = nbIter, withScale = withScale)
      info <- paste(withScale, nbIter)
      expected <- if (withScale != 0) c("m", "s", "bound") else c("m", "bound")
      expect_identical(names(fit), expected, info = info)
      expect_true(is.matrix(fit$m), info = info)
      expect_identical(dim(fit$m), c(1L, 2L), info = info)
      expect_type(fit$bound, "double")
      expect_length(fit$bound, 1)
      if (withScale != 0) expect_length(fit$s, 1)
      if (nbIter == 0L) {
        expect_identical(c(fit$m), fx$m, info = info)
        # The starting log-scale comes back unclamped, far below log(1e-6).
        if (withScale != 0) expect_identical(fit$s, -20, info = info)
      }
    }
  }
})
