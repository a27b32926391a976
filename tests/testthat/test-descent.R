# The descent optimisers, seen through both entry points: the direction and
# length of a step, whole runs against the plain-R descent, the line search,
# the clamp of the scale and the vanishing gradient.

test_that("one step without line search goes against the normalised gradient", {
  fx <- task_fixture(n = 6, p = 2)
  m0 <- c(0.3, -0.6)
  s0 <- 0.5
  cases <- expand.grid(task = tasks, withScale = c(1L, 0L),
                       batchSize = c(0L, -1L, 6L), stringsAsFactors = FALSE)
  # Ranking has no term (and so no direction) with a negative batch size.
  cases <- cases[!(cases$task == "ranking" & cases$batchSize < 0), ]
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    info <- paste(names(cs), cs, collapse = " ")
    args <- fit_args(fx, init = matrix(c(m0, log(s0))), nbIter = 1L,
                     withScale = cs$withScale, batchSize = cs$batchSize)
    res <- estimate(cs$task, args)
    step <- step_length(0, cs$batchSize, 2, 1)
    set.seed(1)
    selection <- evaluation_terms(cs$task, fx$Y, fx$n, cs$batchSize)
    f <- function(x) plain_objective(cs$task, x[1:2], x[3], fx$X, fx$Y, 1, 2,
                                     selection)
    if (cs$withScale != 0) {
      move <- c(drop(res$m), exp(res$s)) - c(m0, s0)
      g <- num_grad(f, c(m0, s0))
      s1 <- exp(res$s)
    } else {
      move <- drop(res$m) - m0
      g <- num_grad(function(x) f(c(x, 1 / fx$n)), m0)
      s1 <- 1 / fx$n
    }
    expect_equal(sqrt(sum(move^2)), step, tolerance = 1e-10, info = info)
    expect_equal(move, -step * g / sqrt(sum(g^2)), tolerance = 1e-6, info = info)
    # The bound is formed at the point reached.
    reached <- plain_objective(cs$task, drop(res$m), s1, fx$X, fx$Y, 1, 2, selection)
    expect_equal(objective_of(cs$task, res, args), reached, tolerance = 1e-10,
                 info = info)
  }
})

test_that("step lengths: 1/(i + 100)^0.7 over all terms, else sqrt(p+1)/sqrt(nbIter+1)", {
  fx <- task_fixture(n = 6, p = 2)
  m0 <- c(0.3, -0.6)
  s0 <- 3
  len <- function(v) sqrt(sum(v^2))
  for (task in tasks) {
    run <- function(nbIter, withScale, batchSize) {
      res <- estimate(task, fit_args(fx, init = matrix(c(m0, log(s0))),
                                     nbIter = nbIter, withScale = withScale,
                                     batchSize = batchSize))
      if (withScale != 0) c(drop(res$m), exp(res$s)) else drop(res$m)
    }
    for (w in c(1L, 0L)) {
      info <- paste(task, "withScale", w)
      start <- if (w != 0) c(m0, s0) else m0
      one <- run(1L, w, 0L)
      two <- run(2L, w, 0L)
      expect_equal(len(one - start), 100^-0.7, tolerance = 1e-10, info = info)
      expect_equal(len(two - one), 101^-0.7, tolerance = 1e-10, info = info)
      # Constant steps, p + 1 = 3 also without the scale.
      for (bs in if (task == "classification") c(-1L, 6L, 2L) else c(6L, 2L)) {
        set.seed(1)
        expect_equal(len(run(1L, w, bs) - start), sqrt(3) / sqrt(2),
                     tolerance = 1e-10, info = paste(info, "batchSize", bs))
      }
    }
  }
})

# The run of `args` against the plain-R descent, both from set.seed(seed):
# the point reached, the bound and the position of R's stream afterwards.
expect_descent <- function(task, args, seed, info) {
  set.seed(seed)
  res <- estimate(task, args)
  after <- runif(1)
  p <- ncol(args$X)
  set.seed(seed)
  ref <- descent_reference(task_model(task, args$X, args$Y, args$priorVar, args$lambda),
                           args$init[1:p], if (args$withScale != 0) args$init[p + 1],
                           nrow(args$X), args$nbIter, args$batchSize, args$lineSearch)
  expect_identical(runif(1), after, info = info)
  expect_equal(drop(res$m), ref$m, tolerance = 1e-10, info = info)
  if (args$withScale != 0) expect_equal(res$s, ref$s, tolerance = 1e-10, info = info)
  expect_equal(res$bound, pac_bound(ref$objValue, args$lambda, args$priorVar,
                                    args$epsilon, bound_denominator(task, nrow(args$X))),
               tolerance = 1e-10, info = info)
}

test_that("whole runs over all terms follow the plain-R descent", {
  # Nine features: the gathered rows span the 8-wide columns and a rest.
  fx <- task_fixture(n = 7, p = 9, seed = 4)
  start <- c(seq(0.2, -0.3, length.out = 9), log(0.8))
  cases <- expand.grid(task = tasks, withScale = c(1L, 0L), lineSearch = c(FALSE, TRUE),
                       batchSize = c(0L, 7L, -1L), nbIter = c(1L, 5L),
                       stringsAsFactors = FALSE)
  cases <- cases[!(cases$task == "ranking" & cases$batchSize < 0), ]
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    args <- fit_args(fx, init = matrix(start), nbIter = cs$nbIter, lambda = 3,
                     priorVar = 0.5, lineSearch = cs$lineSearch,
                     batchSize = cs$batchSize, withScale = cs$withScale)
    expect_descent(cs$task, args, seed = k, paste(names(cs), cs, collapse = " "))
  }
})

test_that("whole sampled runs follow the plain-R descent over the drawn terms", {
  skip_without_draws()
  fx <- task_fixture(n = 7, p = 9, seed = 5)
  start <- c(seq(-0.2, 0.3, length.out = 9), log(0.8))
  cases <- expand.grid(task = tasks, withScale = c(1L, 0L), lineSearch = c(FALSE, TRUE),
                       batchSize = c(3L, 11L), nbIter = c(1L, 6L),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    args <- fit_args(fx, init = matrix(start), nbIter = cs$nbIter, lambda = 3,
                     priorVar = 0.5, lineSearch = cs$lineSearch,
                     batchSize = cs$batchSize, withScale = cs$withScale)
    expect_descent(cs$task, args, seed = 50 + k, paste(names(cs), cs, collapse = " "))
  }
})

test_that("line-search factors 1, 0.99 and 0.01", {
  fx <- task_fixture(n = 6, p = 2)
  step <- 100^-0.7
  # With lambda = 0 the objective is the regulariser; at s = priorVar = 1
  # the scale does not move, and the search along the mean is that of a
  # quadratic: sufficient decrease holds up to alpha* = 1.9998 |m| / step,
  # the curvature test from 0.05 alpha* on.
  designed <- list(
    list(astar = 1.5, alpha = 1),            # the first trial passes
    list(astar = 0.995, alpha = 0.99),       # the second
    list(astar = 0.99^198.5, alpha = 0.01),  # only the 200th
    list(astar = 0.1, alpha = 0.01)          # none
  )
  for (task in tasks) {
    for (case in designed) {
      m0 <- c(0.6, -0.8) * step * case$astar / 1.9998
      for (w in c(1L, 0L)) {
        info <- paste(task, "alpha*", case$astar, "withScale", w)
        res <- estimate(task, fit_args(fx, init = matrix(c(m0, 0)), nbIter = 1L,
                                       lambda = 0, lineSearch = TRUE, withScale = w))
        # The mean moves along -m0 by alpha times the step.
        expect_equal(drop(res$m), m0 * (1 - case$alpha * step / sqrt(sum(m0^2))),
                     tolerance = 1e-12, info = info)
        if (w != 0) expect_identical(res$s, 0, info = info)
      }
    }
  }

  # On the hinge objective itself: no trial passes (withScale 0), the first
  # passes (withScale 1), and a long step of factor 0.99^32 (batchSize 6).
  start <- c(0.3, -0.2, log(0.5))
  fitted <- list(list(withScale = 0L, batchSize = 0L),
                 list(withScale = 1L, batchSize = 0L),
                 list(withScale = 1L, batchSize = 6L))
  for (case in fitted) {
    args <- fit_args(fx, init = matrix(start), nbIter = 1L, lineSearch = TRUE,
                     withScale = case$withScale, batchSize = case$batchSize)
    expect_descent("classification", args, seed = 1,
                   paste("withScale", case$withScale, "batchSize", case$batchSize))
  }
})

test_that("the line search uses all terms whatever batchSize is", {
  fx <- task_fixture(n = 6, p = 2)
  start <- c(0.3, -0.2, log(0.5))
  model <- task_model("classification", fx$X, fx$Y, 1, 2)
  # Trials over the requested (here: no) terms would find another point.
  no_terms <- list(obj = function(m, s, k) model$obj(m, s, -1L),
                   grad = function(m, s, k) model$grad(m, s, -1L))
  for (w in c(1L, 0L)) {
    args <- fit_args(fx, init = matrix(start), nbIter = 3L, lineSearch = TRUE,
                     withScale = w, batchSize = -1L)
    expect_descent("classification", args, seed = 1, paste("withScale", w))
    res <- estimate("classification", args)
    wrong <- descent_reference(no_terms, start[1:2], if (w != 0) start[3], fx$n,
                               3L, -1L, TRUE)
    expect_false(isTRUE(all.equal(drop(res$m), wrong$m)))
  }
})

test_that("a scale update below 1e-6 is clamped to exactly 1e-6", {
  fx <- task_fixture(n = 6, p = 2)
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
    args <- fit_args(fx, init = matrix(case$init), nbIter = 1L,
                     priorVar = case$priorVar, batchSize = case$batchSize,
                     lineSearch = case$lineSearch)
    res <- estimate("classification", args)
    info <- paste(unlist(case), collapse = " ")
    expect_identical(res$s, log(1e-6), info = info)
    expect_descent("classification", args, seed = 1, info)
  }
})

test_that("a gradient of norm 0 leaves the iterate in place", {
  # Only the prior pulls, and at m = 0 and s^2 = priorVar it pulls nowhere:
  # classification over zero rows (g = 1, sigma = 0 in every term), ranking
  # over identical rows (d = 0 in every pair).
  cases <- list(
    list(task = "classification", X = matrix(0, 4, 2), Y = matrix(c(1, -1, 1, -1))),
    list(task = "ranking", X = matrix(c(0.3, 0.8), 4, 2, byrow = TRUE),
         Y = matrix(c(1, -1, -1, 1))))
  for (cs in cases) {
    for (w in c(1L, 0L)) {
      for (ls in c(FALSE, TRUE)) {
        info <- paste(cs$task, "withScale", w, "lineSearch", ls)
        set.seed(7)
        res <- estimate(cs$task, list(init = matrix(c(0, 0, 0)), X = cs$X, Y = cs$Y,
                                      nbIter = 3L, lambda = 2, priorVar = 1,
                                      lineSearch = ls, batchSize = 0L,
                                      withScale = w, epsilon = 0.1))
        after <- runif(1)
        expect_identical(res$m, matrix(c(0, 0), 1), info = info)
        if (w != 0) expect_identical(res$s, 0, info = info)
        s <- if (w != 0) 1 else 1 / 4
        expect_equal(res$bound,
                     pac_bound(plain_objective(cs$task, c(0, 0), s, cs$X, cs$Y, 1, 2),
                               2, 1, 0.1, bound_denominator(cs$task, 4)),
                     tolerance = 1e-12, info = info)
        # Deriv, then Obj, Deriv and one passing trial (Obj, Deriv) per
        # iteration; one final Obj.
        calls <- 3 * (1 + 4 * ls) + 1
        expect_identical(after, stream_after(7, seeds_per_evaluation(cs$task) * calls),
                         info = info)
      }
    }
  }
})

test_that("a descent shows its iterations when asked to, only then, and fits the same", {
  d <- labelled_rows(200, 3, seed = 4, labels = "rule")
  old_options <- options(cli.progress_show_after = 0)
  on.exit(options(old_options))
  fits <- list()
  shown <- function(progress) {
    capture.output(type = "message", fits[[as.character(progress)]] <<- quorin(
      d$x, d$y, optimizer = "descent", iterations = 200, lambda = 10,
      batch_size = 20, progress = progress))
  }
  set.seed(8)
  with_bar <- shown(TRUE)
  set.seed(8)
  without <- shown(FALSE)
  expect_match(paste(with_bar, collapse = "\n"), "Descent")
  expect_length(without, 0L)
  expect_identical(fits[["TRUE"]][c("mean", "scale", "objective")],
                   fits[["FALSE"]][c("mean", "scale", "objective")])
})
