# The package's risk models read X through gathered row-major blocks, eight
# columns at a time, and walk lists of positive and negative rows. They must
# give exactly what the straightforward evaluation of straightforward.cpp
# gives: values, errors and the values taken from R's stream. That source
# shares nothing with the package's, so a fault in any shared helper shows.

ns <- asNamespace("Quorin")

# The compiled straightforward evaluation, or a skip without a toolchain.
yardstick <- function() {
  skip_without_toolchain()
  straightforward()
}

# Runs each of `package` and `yardstick` from the same seed and returns its
# result (or its error message) with the stream state afterwards.
both <- function(package, yardstick) {
  lapply(list(package = package, yardstick = yardstick), function(f) {
    set.seed(20240611)
    out <- tryCatch(f(), error = function(e) conditionMessage(e))
    list(out = out, seed = .Random.seed)
  })
}

expect_same_bits <- function(package, yardstick, label) {
  r <- both(package, yardstick)
  expect_identical(r$package, r$yardstick, label = label)
  invisible(r$package$out)
}

# One Obj and one Deriv through the package's internal entries and through
# the straightforward evaluation.
expect_same_evaluations <- function(sf, task, m, s, X, Y, priorVar, lambda,
                                    batch, label) {
  expect_same_bits(
    function() ns$risk_objective(task, m, s, X, Y, priorVar, lambda, batch),
    function() sf$objective(task, m, s, X, Y, priorVar, lambda, batch),
    paste("Obj:", label))
  expect_same_bits(
    function() ns$risk_gradient(task, m, s, X, Y, priorVar, lambda, batch),
    function() sf$gradient(task, m, s, X, Y, priorVar, lambda, batch),
    paste("Deriv:", label))
}

# A whole estimator call through the module function and through the
# straightforward evaluation; `args` holds the ten arguments in their order.
expect_same_fit <- function(sf, task, args, label) {
  estimator <- switch(task, classification = ns$GDHingeCxx,
                      ranking = ns$GDHingeAUCCxx)
  expect_same_bits(function() do.call(estimator, args),
                   function() do.call(sf$fit, c(list(task), args)), label)
}

tasks <- c("classification", "ranking")

test_that("Obj and Deriv match the straightforward evaluation bit for bit", {
  sf <- yardstick()
  # p across 8 (the gather's width) and across 32 (Armadillo's switch to
  # BLAS for dot and norm); the block sizes do not divide the n used here.
  cases <- expand.grid(p = c(3L, 7L, 8L, 9L, 16L, 17L, 31L, 32L, 33L, 120L),
                       n = c(1L, 45L, 1001L),
                       batch = c(0L, 1L, 64L, 333L, -2L), task = tasks,
                       stringsAsFactors = FALSE)
  cases$batch[cases$batch == 333L & cases$n == 45L] <- 45L  # batch = n: full
  cases <- cases[!(cases$task == "ranking" & cases$n == 1001L &
                     cases$batch == 0L), ]
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- rule_fixture(cs$n, cs$p, seed = k)
    if (cs$task == "ranking" && cs$n > 1L) d$Y[1:2] <- c(1, -1)  # both classes
    set.seed(k)
    m <- matrix(rnorm(cs$p, sd = 0.3))
    for (s in c(0.05, 1.7)) {
      expect_same_evaluations(sf, cs$task, m, s, d$X, d$Y, 2, 7, cs$batch,
                              sprintf("%s, n %d, p %d, batch %d, s %g",
                                      cs$task, cs$n, cs$p, cs$batch, s))
    }
  }
})

test_that("awkward numbers and labels give the same bits and the same errors", {
  sf <- yardstick()
  for (p in c(9L, 36L)) {
    d <- rule_fixture(40, p, seed = 7)
    X <- d$X
    X[3, ] <- X[3, ] * 1e160   # squares overflow: rescaled norm, infinite r
    X[5, ] <- X[5, ] * 1e-170  # squares underflow to 0
    X[8, ] <- 0                # zero row: z = +Inf
    X[9, 4] <- NaN
    m <- matrix(seq(-1, 1, length.out = p) / 10)
    y <- d$Y[-9, , drop = FALSE]
    y_odd <- y
    y_odd[c(2, 6)] <- c(0.5, 0)  # used as multipliers by the classifier
    cases <- list(
      list(task = "classification", X = X[-9, ], Y = y_odd, s = 0.3),
      list(task = "classification", X = X, Y = d$Y, s = 0.3),      # NaN z
      list(task = "classification", X = X[-9, ], Y = y, s = 0),
      list(task = "ranking", X = X[-9, ], Y = y, s = 0.3),
      list(task = "ranking", X = X, Y = d$Y, s = 0.3),             # NaN z
      list(task = "ranking", X = X[-9, ], Y = y, s = 0),
      # labels shorter than X, and longer
      list(task = "classification", X = X[-9, ], Y = y[1:20, , drop = FALSE],
           s = 0.3),
      list(task = "ranking", X = X[-9, ], Y = y[1:20, , drop = FALSE],
           s = 0.3),
      list(task = "ranking", X = X[1:20, ], Y = d$Y, s = 0.3),
      # m of the wrong length, and a row instead of a column
      list(task = "classification", X = X[-9, ], Y = y, s = 0.3,
           m = m[-1, , drop = FALSE]),
      list(task = "ranking", X = X[-9, ], Y = y, s = 0.3,
           m = m[-1, , drop = FALSE]),
      list(task = "classification", X = X[-9, ], Y = y, s = 0.3, m = t(m)),
      list(task = "ranking", X = X[-9, ], Y = y, s = 0.3, m = t(m)),
      # labels +1, -1, 0 (a 0 listed as negative); sums that cannot be a
      # count; labels without a column
      list(task = "ranking", X = X[-9, ], Y = matrix(c(1, -1, 0), 39, 1),
           s = 0.3),
      list(task = "ranking", X = X[-9, ], Y = matrix(c(1, 0, 0), 39, 1),
           s = 0.3),
      list(task = "ranking", X = X[-9, ], Y = matrix(5, 39, 1), s = 0.3),
      list(task = "ranking", X = X[-9, ], Y = replace(y, 4, NaN), s = 0.3),
      list(task = "classification", X = X[-9, ], Y = matrix(0, 39, 0),
           s = 0.3),
      list(task = "ranking", X = X[-9, ], Y = matrix(0, 39, 0), s = 0.3),
      # no observation, and no feature
      list(task = "classification", X = X[0, ], Y = d$Y[0, , drop = FALSE],
           s = 0.3),
      list(task = "ranking", X = X[0, ], Y = d$Y[0, , drop = FALSE], s = 0.3),
      list(task = "classification", X = X[-9, 0], Y = y, s = 0.3,
           m = matrix(0, 0, 1)),
      list(task = "ranking", X = X[-9, 0], Y = y, s = 0.3,
           m = matrix(0, 0, 1))
    )
    for (k in seq_along(cases)) {
      cs <- cases[[k]]
      mk <- if (is.null(cs$m)) m else cs$m
      for (batch in c(0L, 5L, -1L)) {
        expect_same_evaluations(sf, cs$task, mk, cs$s, cs$X, cs$Y, 1, 3,
                                batch, sprintf("p %d, case %d (%s), batch %d",
                                               p, k, cs$task, batch))
      }
    }
  }
})

test_that("whole fits match the straightforward evaluation", {
  sf <- yardstick()
  fit <- function(task, n, p, batch, ls, scale, ...) {
    list(task = task, n = n, p = p, batch = batch, ls = ls, scale = scale, ...)
  }
  cases <- list(
    fit("classification", 2500L, 12L, batch = 0L, ls = FALSE, scale = 1L),
    fit("classification", 2500L, 48L, batch = 0L, ls = FALSE, scale = 1L),
    fit("classification", 2500L, 48L, batch = 64L, ls = FALSE, scale = 1L),
    fit("classification", 300L, 20L, batch = 300L, ls = FALSE, scale = 0L),
    fit("classification", 40L, 6L, batch = 0L, ls = TRUE, scale = 1L),
    fit("classification", 40L, 40L, batch = 16L, ls = TRUE, scale = 0L),
    fit("classification", 150L, 34L, batch = 20L, ls = FALSE, scale = 1L),
    fit("ranking", 200L, 10L, batch = 0L, ls = FALSE, scale = 1L),
    fit("ranking", 200L, 45L, batch = 0L, ls = FALSE, scale = 0L),
    fit("ranking", 400L, 45L, batch = 50L, ls = FALSE, scale = 1L),
    fit("ranking", 14L, 5L, batch = 0L, ls = TRUE, scale = 1L),
    fit("ranking", 14L, 36L, batch = 9L, ls = TRUE, scale = 0L),
    fit("ranking", 150L, 34L, batch = 20L, ls = FALSE, scale = 1L),
    # more negative rows than fit in one gathered chunk (43 rows at p = 3000)
    fit("ranking", 65L, 3000L, batch = 0L, ls = FALSE, scale = 1L,
        positives = 5L)
  )
  # Every task, evaluation and scale setting with p across 8 and across 32,
  # on small problems; with the line search (up to 403 evaluations an
  # iteration, most of them once the steps are short) a narrow and a wide p
  # each, over 40 iterations.
  widths <- c(7L, 8L, 9L, 16L, 17L, 31L, 32L, 33L)
  searched <- list(c(7L, 33L), c(8L, 32L), c(9L, 31L), c(16L, 17L))
  grid <- expand.grid(sampled = c(FALSE, TRUE), scale = 0:1,
                      ls = c(FALSE, TRUE), task = tasks,
                      stringsAsFactors = FALSE)
  for (k in seq_len(nrow(grid))) {
    g <- grid[k, ]
    ps <- if (!g$ls) widths else
      searched[[(k + 2L * (g$task == "ranking")) %% 4L + 1L]]
    for (p in ps) {
      cases[[length(cases) + 1L]] <- fit(
        g$task, if (g$task == "classification") 60L else 18L, p,
        batch = if (g$sampled) 7L else 0L, ls = g$ls, scale = g$scale,
        iterations = if (g$ls) 40L else 200L)
    }
  }
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    d <- rule_fixture(cs$n, cs$p, seed = 100 + k)
    if (!is.null(cs$positives)) {
      d$Y[] <- rep(c(1, -1), c(cs$positives, cs$n - cs$positives))
    } else if (cs$task == "ranking") {
      d$Y[1:2] <- c(1, -1)  # both classes
    }
    init <- matrix(c(rep(0, cs$p), log(0.1)))
    iterations <- if (is.null(cs$iterations)) 200L else cs$iterations
    label <- sprintf(
      "fit %d: %s, n %d, p %d, batch %d, line search %s, scale %d",
      k, cs$task, cs$n, cs$p, cs$batch, cs$ls, cs$scale)
    fitted <- expect_same_fit(sf, cs$task,
                              list(init, d$X, d$Y, iterations, 5, 1, cs$ls,
                                   cs$batch, cs$scale, 0.05), label)
    expect_true(all(is.finite(fitted$m)), label = label)
  }
})

test_that("estimator calls at their edges give the same results and errors", {
  sf <- yardstick()
  d <- rule_fixture(30, 9, seed = 11)
  init <- matrix(c(rep(0.1, 9), log(0.3)))
  # the ten arguments in their order, changed where a case says
  base <- list(init = init, X = d$X, Y = d$Y, nbIter = 3L, lambda = 5,
               priorVar = 1, lineSearch = FALSE, batchSize = 0L,
               withScale = 1L, epsilon = 0.05)
  edge <- function(...) utils::modifyList(base, list(...))
  short <- init[1:2, , drop = FALSE]
  # from the prior's mean and scale, on zero rows, the gradient vanishes
  still <- edge(init = matrix(0, 10, 1), X = matrix(0, 30, 9), nbIter = 5L)
  cases <- list(
    "no iteration" = edge(nbIter = 0L, lineSearch = TRUE),
    "negative iterations" = edge(nbIter = -3L, batchSize = 4L, withScale = 0L),
    "withScale -3 fits the scale" = edge(withScale = -3L),
    "init of p rows, scale fitted" = edge(init = init[1:9, , drop = FALSE]),
    "init of p rows, mean only" = edge(init = init[1:9, , drop = FALSE],
                                       withScale = 0L),
    "init wider and longer" = edge(init = cbind(rbind(init, 7), 8),
                                   lineSearch = TRUE),
    "X without columns" = edge(X = d$X[, 0], withScale = 0L),
    "X without columns, init without rows" =
      edge(init = init[0, , drop = FALSE], X = d$X[, 0]),
    "bound cannot be formed" = edge(lambda = 40),
    "epsilon 0" = edge(epsilon = 0),
    "one observation" = edge(X = d$X[1, , drop = FALSE], Y = matrix(1),
                             lambda = 1),
    "labels +1, 0, 0 with a short init" =
      edge(init = short, Y = matrix(c(1, 0, 0), 30, 1)),
    "label sum past n with a short init" =
      edge(init = short, Y = matrix(3, 30, 1)),
    "one class, sampled" = edge(Y = matrix(1, 30, 1), batchSize = 4L),
    "zero gradient" = still,
    "zero gradient, mean only" =
      utils::modifyList(still, list(init = matrix(0, 9, 1), withScale = 0L,
                                    lineSearch = TRUE)),
    "zero gradient, line search" =
      utils::modifyList(still, list(lineSearch = TRUE, batchSize = 3L)),
    "s reaches the clamp" = edge(init = matrix(c(rep(0, 9), log(0.01))),
                                 nbIter = 4L, priorVar = 1e-6)
  )
  for (task in tasks) {
    for (name in names(cases)) {
      expect_same_fit(sf, task, unname(cases[[name]][names(base)]),
                      paste0(task, ": ", name))
    }
  }
})
