# The descent optimisers, seen through the classification estimator: the
# direction and length of a step, the line search, the clamp of the scale
# and the vanishing gradient.

test_that("the plain-R gradient agrees with finite differences", {
  fx <- hinge_fixture(n = 6, p = 3)
  points <- list(c(0.3, -0.2, 0.1, 0.5), c(-1, 2, 0.5, 0.05), c(0, 0, 0, 3))
  for (par in points) {
    f <- function(x) hinge_obj(x[1:3], x[4], fx$X, fx$Y, 0.7, 2.5)
    expect_equal(hinge_grad(par[1:3], par[4], fx$X, fx$Y, 0.7, 2.5),
                 num_grad(f, par), tolerance = 1e-7)
  }
})

test_that("one step without line search goes against the normalised gradient", {
  fx <- hinge_fixture(n = 6, p = 2)
  m0 <- c(0.3, -0.6)
  s0 <- 0.5
  cases <- expand.grid(withScale = c(1L, 0L), batchSize = c(0L, -1L, 6L))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    info <- paste(names(case), case, collapse = " ")
    res <- call_estimator(gd_hinge, hinge_args(
      fx, init = matrix(c(m0, log(s0))), nbIter = 1L,
      withScale = case$withScale, batchSize = case$batchSize))
    step <- step_length(0, case$batchSize, 2, 1)
    idx <- full_terms(fx$n, case$batchSize)
    l <- term_count(fx$n, case$batchSize)
    if (case$withScale != 0) {
      f <- function(x) hinge_obj(x[1:2], x[3], fx$X, fx$Y, 1, 2, idx, l)
      move <- c(drop(res$m) - m0, exp(res$s) - s0)
      g <- num_grad(f, c(m0, s0))
    } else {
      f <- function(x) hinge_obj(x, 1 / fx$n, fx$X, fx$Y, 1, 2, idx, l)
      move <- drop(res$m) - m0
      g <- num_grad(f, m0)
    }
    expect_equal(sqrt(sum(move^2)), step, tolerance = 1e-10, info = info)
    expect_equal(move, -step * g / sqrt(sum(g^2)), tolerance = 1e-6,
                 info = info)
  }
})

test_that("step lengths: 1/(i + 100)^0.7 over all terms, else sqrt(p+1)/sqrt(nbIter+1)", {
  fx <- hinge_fixture(n = 6, p = 2)
  m0 <- c(0.3, -0.6)
  s0 <- 3
  run <- function(nbIter, withScale, batchSize) {
    res <- call_estimator(gd_hinge, hinge_args(
      fx, init = matrix(c(m0, log(s0))), nbIter = nbIter,
      withScale = withScale, batchSize = batchSize))
    if (withScale != 0) c(drop(res$m), exp(res$s)) else drop(res$m)
  }
  len <- function(v) sqrt(sum(v^2))
  for (w in c(1L, 0L)) {
    start <- if (w != 0) c(m0, s0) else m0
    one <- run(1L, w, 0L)
    two <- run(2L, w, 0L)
    expect_equal(len(one - start), 100^-0.7, tolerance = 1e-10)
    expect_equal(len(two - one), 101^-0.7, tolerance = 1e-10)
    # Constant steps, p + 1 = 3 also without the scale.
    for (bs in c(-1L, 6L, 2L)) {
      set.seed(1)
      expect_equal(len(run(1L, w, bs) - start), sqrt(3) / sqrt(2),
                   tolerance = 1e-10, info = paste(w, bs))
    }
  }
  # Several constant steps: the whole run against the plain-R descent.
  model <- hinge_model(fx$X, fx$Y, 1, 2)
  for (w in c(1L, 0L)) {
    ref <- descent_reference(model, m0, if (w != 0) log(s0), fx$n, 3L, 6L,
                             FALSE)
    got <- run(3L, w, 6L)
    expect_equal(got, c(ref$m, if (w != 0) ref$scale), tolerance = 1e-10)
  }
})

test_that("whole runs follow the plain-R descent", {
  fx <- hinge_fixture(n = 7, p = 3, seed = 4)
  start <- c(0.2, -0.5, 0.1, log(0.8))
  cases <- expand.grid(withScale = c(1L, 0L), lineSearch = c(FALSE, TRUE),
                       batchSize = c(0L, 7L, -1L), nbIter = c(1L, 5L))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    info <- paste(names(case), case, collapse = " ")
    lambda <- 3
    priorVar <- 0.5
    res <- call_estimator(gd_hinge, hinge_args(
      fx, init = matrix(start), nbIter = case$nbIter, lambda = lambda,
      priorVar = priorVar, lineSearch = case$lineSearch,
      batchSize = case$batchSize, withScale = case$withScale))
    ref <- descent_reference(hinge_model(fx$X, fx$Y, priorVar, lambda),
                             start[1:3], if (case$withScale != 0) start[4],
                             fx$n, case$nbIter, case$batchSize,
                             case$lineSearch)
    expect_equal(drop(res$m), ref$m, tolerance = 1e-10, info = info)
    if (case$withScale != 0) expect_equal(res$s, ref$s, tolerance = 1e-10, info = info)
    expect_equal(res$bound, pac_bound(ref$objValue, lambda, priorVar, 0.1,
                                      4 * fx$n),
                 tolerance = 1e-10, info = info)
  }
})

test_that("line-search factors 1, 0.99 and 0.01", {
  fx <- hinge_fixture(n = 6, p = 2)
  step <- 100^-0.7
  # With lambda = 0 the objective is the regulariser; at s = priorVar = 1
  # the scale does not move, and the search along the mean is that of a
  # quadratic: sufficient decrease holds up to alpha* = 1.9998 |m| / step,
  # the curvature test from 0.05 alpha* on.
  designed <- list(
    list(astar = 1.5, alpha = 1, trials = 1L, passed = TRUE),
    list(astar = 0.995, alpha = 0.99, trials = 2L, passed = TRUE),
    list(astar = 0.99^198.5, alpha = 0.01, trials = 200L, passed = TRUE),
    list(astar = 0.1, alpha = 0.01, trials = 200L, passed = FALSE)
  )
  model <- hinge_model(fx$X, fx$Y, 1, 0)
  for (case in designed) {
    m0 <- c(0.6, -0.8) * step * case$astar / 1.9998
    for (w in c(1L, 0L)) {
      info <- paste("alpha*", case$astar, "withScale", w)
      ref <- descent_reference(model, m0, if (w != 0) 0, fx$n, 1L, 0L, TRUE)
      expect_identical(ref[c("alphas", "trials", "passed")],
                       list(alphas = case$alpha, trials = case$trials,
                            passed = case$passed), info = info)
      res <- call_estimator(gd_hinge, hinge_args(
        fx, init = matrix(c(m0, 0)), nbIter = 1L, lambda = 0,
        lineSearch = TRUE, withScale = w))
      # The mean moves along -m0 by alpha times the step.
      expect_equal(drop(res$m), m0 * (1 - case$alpha * step / sqrt(sum(m0^2))),
                   tolerance = 1e-12, info = info)
      if (w != 0) expect_identical(res$s, 0)
    }
  }

  # On the hinge objective itself.
  start <- c(0.3, -0.2, log(0.5))
  fitted <- list(
    list(withScale = 0L, batchSize = 0L, alpha = 0.01),
    list(withScale = 1L, batchSize = 0L, alpha = 1),
    list(withScale = 1L, batchSize = 6L, alpha = 0.99^32)  # a long step
  )
  for (case in fitted) {
    info <- paste("withScale", case$withScale, "batchSize", case$batchSize)
    ref <- descent_reference(hinge_model(fx$X, fx$Y, 1, 2), start[1:2],
                             if (case$withScale != 0) start[3], fx$n, 1L,
                             case$batchSize, TRUE)
    expect_equal(ref$alphas, case$alpha, tolerance = 1e-14, info = info)
    res <- call_estimator(gd_hinge, hinge_args(
      fx, init = matrix(start), nbIter = 1L, lineSearch = TRUE,
      withScale = case$withScale, batchSize = case$batchSize))
    expect_equal(drop(res$m), ref$m, tolerance = 1e-12, info = info)
    if (case$withScale != 0) expect_equal(res$s, ref$s, tolerance = 1e-12, info = info)
  }
})

test_that("the line search uses all terms whatever batchSize is", {
  fx <- hinge_fixture(n = 6, p = 2)
  start <- c(0.3, -0.2, log(0.5))
  model <- hinge_model(fx$X, fx$Y, 1, 2)
  # Trials over the requested (here: no) terms would find another factor.
  no_terms <- list(obj = function(m, s, k) model$obj(m, s, -1L),
                   grad = function(m, s, k) model$grad(m, s, -1L))
  for (w in c(1L, 0L)) {
    ref <- descent_reference(model, start[1:2], if (w != 0) start[3], fx$n,
                             3L, -1L, TRUE)
    wrong <- descent_reference(no_terms, start[1:2], if (w != 0) start[3],
                               fx$n, 3L, -1L, TRUE)
    expect_false(isTRUE(all.equal(ref$alphas, wrong$alphas)))
    res <- call_estimator(gd_hinge, hinge_args(
      fx, init = matrix(start), nbIter = 3L, lineSearch = TRUE,
      withScale = w, batchSize = -1L))
    expect_equal(drop(res$m), ref$m, tolerance = 1e-12)
    if (w != 0) expect_equal(res$s, ref$s, tolerance = 1e-12)
  }
})

test_that("a scale update below 1e-6 is clamped to exactly 1e-6", {
  fx <- hinge_fixture(n = 6, p = 2)
  cases <- list(
    # Regulariser alone, m = 0: the whole constant step goes to the scale.
    list(init = c(0, 0, log(0.5)), priorVar = 0.01, batchSize = -1L,
         lineSearch = FALSE),
    list(init = c(0, 0, log(0.01)), priorVar = 1e-5, batchSize = 0L,
         lineSearch = FALSE),
    list(init = c(0, 0, log(0.5)), priorVar = 0.01, batchSize = -1L,
         lineSearch = TRUE)
  )
  for (case in cases) {
    res <- call_estimator(gd_hinge, hinge_args(
      fx, init = matrix(case$init), nbIter = 1L, priorVar = case$priorVar,
      batchSize = case$batchSize, lineSearch = case$lineSearch))
    expect_identical(res$s, log(1e-6), info = paste(case, collapse = " "))
    ref <- descent_reference(hinge_model(fx$X, fx$Y, case$priorVar, 2),
                             case$init[1:2], case$init[3], fx$n, 1L,
                             case$batchSize, case$lineSearch)
    expect_equal(drop(res$m), ref$m, tolerance = 1e-12)
    expect_identical(ref$scale, 1e-6)
  }
})

test_that("a gradient of norm 0 leaves the iterate in place", {
  # Zero rows: every term has g = 1 and sigma = 0, so it adds nothing to the
  # gradient; at m = 0 and s^2 = priorVar the regulariser's gradient is 0.
  X <- matrix(0, 4, 2)
  Y <- matrix(c(1, -1, 1, -1))
  expect_identical(hinge_grad(c(0, 0), 1, X, Y, 1, 2), c(0, 0, 0))
  # Without the scale only the mean part counts (its scale entry is not 0).
  expect_false(hinge_grad(c(0, 0), 1 / 4, X, Y, 1, 2)[3] == 0)
  for (w in c(1L, 0L)) {
    for (ls in c(FALSE, TRUE)) {
      info <- paste("withScale", w, "lineSearch", ls)
      set.seed(7)
      res <- gd_hinge(matrix(c(0, 0, 0)), X, Y, 3L, 2, 1, ls, 0L, w, 0.1)
      after <- runif(1)
      expect_identical(res$m, matrix(c(0, 0), 1), info = info)
      if (w != 0) expect_identical(res$s, 0, info = info)
      s <- if (w != 0) 1 else 1 / 4
      expect_equal(res$bound, pac_bound(hinge_obj(c(0, 0), s, X, Y, 1, 2), 2,
                                        1, 0.1, 16), tolerance = 1e-12)
      # Deriv, then Obj, Deriv and one passing trial (Obj, Deriv) per
      # iteration; one final Obj.
      expect_identical(after, stream_after(7, 3 * (1 + 4 * ls) + 1), info = info)
    }
  }
})
