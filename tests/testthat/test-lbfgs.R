# quorin()'s default fit minimises the objective with L-BFGS; it must reach
# the optimum that a separate optimisation of the plain-R objective finds,
# say whether it converged, and leave R's random stream alone.

# A fit on the design as given: no intercept added, no standardisation.
raw_fit <- function(fx, task, ...) {
  quorin(fx$X, fx$y, task = task, lambda = 5, prior_var = 2, intercept = FALSE,
         standardize = FALSE, prior = "zero", ...)
}

relative <- function(a, b) abs(a - b) / abs(b)

test_that("the L-BFGS fit reaches the optimum of the plain-R objective", {
  for (task in tasks) {
    fx <- lbfgs_fixture(task)
    for (fit_scale in c(TRUE, FALSE)) {
      label <- paste(task, "fit_scale", fit_scale)
      fit <- raw_fit(fx, task, fit_scale = fit_scale)
      expect_identical(fit$settings$optimizer, "lbfgs", label = label)
      oracle <- plain_optimum(task, fx$X, fx$Y, 2, 5, fit_scale)
      expect_lt(relative(fit$objective, oracle$value), 1e-8, label = label)
      expect_equal(unname(fit$mean), oracle$m, tolerance = 1e-4, label = label)
      # the objective it reports is the one at the point it returns
      s <- if (fit_scale) fit$scale else 1 / nrow(fx$X)
      at_fit <- plain_objective(task, unname(fit$mean), s, fx$X, fx$Y, 2, 5)
      expect_lt(relative(fit$objective, at_fit), 1e-12, label = label)
      expect_true(fit$converged, label = label)
      expect_gte(fit$iterations, 1L)
      expect_lt(fit$iterations, 500L)
      expect_gte(fit$evaluations, fit$iterations)
      # and it does no worse than the 500 steps of the descent
      descent <- raw_fit(fx, task, fit_scale = fit_scale, optimizer = "descent")
      ds <- if (fit_scale) descent$scale else 1 / nrow(fx$X)
      expect_lt(relative(descent$objective,
                         plain_objective(task, unname(descent$mean), ds, fx$X,
                                         fx$Y, 2, 5)), 1e-12, label = label)
      expect_lte(fit$objective, descent$objective, label = label)
    }
  }
})

test_that("the optimizer follows batch_size unless it is given", {
  fx <- lbfgs_fixture("classification")
  cases <- list(
    list(args = list(), optimizer = "lbfgs"),
    list(args = list(batch_size = 10), optimizer = "descent"),
    list(args = list(optimizer = "descent"), optimizer = "descent"),
    list(args = list(optimizer = "desc", line_search = TRUE),
         error = "`optimizer` must be \"lbfgs\" or \"descent\"; it is \"desc\""),
    list(args = list(optimizer = "lbfgs", batch_size = 10),
         error = "with batch_size = 10 use optimizer = \"descent\""),
    list(args = list(line_search = TRUE),
         error = "`line_search` is a setting of optimizer = \"descent\""),
    list(args = list(tolerance = 0), error = "`tolerance` must be a single positive"))
  for (case in cases) {
    call <- function() {
      set.seed(1)
      do.call(raw_fit, c(list(fx, "classification"), case$args))
    }
    if (is.null(case$error)) {
      expect_identical(call()$settings$optimizer, case$optimizer)
    } else {
      expect_error(call(), case$error, fixed = TRUE)
    }
  }
  # the descent records its steps and tests nothing
  descent <- raw_fit(fx, "classification", optimizer = "descent",
                     iterations = 30)
  expect_identical(descent$converged, NA)
  expect_identical(descent$iterations, 30L)
  expect_identical(descent$evaluations, 31L)
})

test_that("a fit that reaches its iteration limit says so", {
  for (task in tasks) {
    fx <- lbfgs_fixture(task)
    for (limit in c(1L, 3L)) {
      expect_warning(fit <- raw_fit(fx, task, iterations = limit),
                     class = "quorin_not_converged")
      expect_false(fit$converged)
      expect_identical(fit$iterations, limit)
      expect_output(print(fit), "NOT converged within")
      expect_output(print(summary(fit)), "NOT converged within")
    }
    # one more than the iterations that a free fit needs is enough
    free <- raw_fit(fx, task)
    expect_no_warning(enough <- raw_fit(fx, task,
                                        iterations = free$iterations + 1L))
    expect_true(enough$converged)
    expect_identical(enough$objective, free$objective)
    # a looser tolerance stops sooner, at a higher objective
    loose <- raw_fit(fx, task, tolerance = 1e-3)
    expect_lt(loose$iterations, free$iterations)
    expect_gte(loose$objective, free$objective)
    expect_output(print(free), "L-BFGS, converged")
    # no iteration at all returns the start, not converged, without a warning
    expect_no_warning(start <- raw_fit(fx, task, iterations = 0))
    expect_false(start$converged)
    expect_identical(start$iterations, 0L)
    expect_equal(unname(start$mean), rep(0, ncol(fx$X)))
  }
})

test_that("a full fit leaves R's random stream alone, a sampled one moves it per evaluation", {
  on.exit(set.seed(NULL))
  for (task in tasks) {
    fx <- lbfgs_fixture(task, n = 30)
    full <- list(list(), list(optimizer = "descent"),
                 list(optimizer = "descent", line_search = TRUE, iterations = 5))
    for (args in full) {
      label <- paste(task, paste(names(args), args, collapse = " "))
      set.seed(8)
      before <- .Random.seed
      do.call(raw_fit, c(list(fx, task), args))
      expect_identical(.Random.seed, before, label = label)
      # nor does it create a stream where there is none
      rm(".Random.seed", envir = globalenv())
      do.call(raw_fit, c(list(fx, task), args))
      expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE),
                   label = label)
    }
    # a sampled fit: one seed per evaluation (two for ranking), one
    # evaluation per step and one for the objective at the end
    for (steps in c(0L, 6L)) {
      set.seed(9)
      raw_fit(fx, task, batch_size = 4, iterations = steps, calibrate = FALSE)
      after <- runif(1)
      expect_identical(after,
                       stream_after(9, seeds_per_evaluation(task) * (steps + 1L)),
                       label = paste(task, steps))
    }
  }
})

test_that("a selection warm-starts each L-BFGS fit and reaches each optimum", {
  for (task in tasks) {
    fx <- lbfgs_fixture(task)
    grid <- c(6, 1.5, 3.5)
    chosen <- with_warnings(quorin_select(
      fx$X, fx$y, lambda = grid, task = task, prior_var = 2, intercept = FALSE,
      standardize = FALSE, criterion = "hinge", prior = "zero"))$value
    expect_identical(chosen$settings$optimizer, "lbfgs")
    # the start of the chosen fit is the optimum of the value below it
    best <- which(chosen$selection$selected)
    below <- grid[grid < grid[best]]
    if (length(below) > 0L) {
      previous <- quorin(fx$X, fx$y, task = task, lambda = max(below),
                         prior_var = 2, intercept = FALSE, standardize = FALSE, prior = "zero")
      expect_equal(chosen$settings$init,
                   unname(c(previous$mean, log(previous$scale))),
                   tolerance = 1e-6)
    }
    for (k in seq_along(grid)) {
      oracle <- plain_optimum(task, fx$X, fx$Y, 2, grid[k], TRUE)
      bound <- pac_bound(oracle$value, grid[k], 2, 0.05 / length(grid),
                         bound_denominator(task, nrow(fx$X)))
      # the package's hinge bound adds the divergence's constant part
      expected <- bound + ncol(fx$X) / 2 * (log(2) - 1) / grid[k]
      expect_equal(chosen$selection$bound[k], expected, tolerance = 1e-8,
                   label = paste(task, grid[k]))
    }
  }
})

test_that("a long fit shows its evaluations when asked to, and only then", {
  fx <- lbfgs_fixture("classification")
  old_options <- options(cli.progress_show_after = 0)
  on.exit(options(old_options))
  shown <- function(progress) {
    capture.output(type = "message", fit <- raw_fit(fx, "classification",
                                                    progress = progress))
  }
  said <- paste(shown(TRUE), collapse = "\n")
  expect_match(said, "Fitting: [0-9]+ evaluations, objective [0-9.]+")
  expect_length(shown(FALSE), 0L)
})

test_that("a selection says once that its fits ran out of iterations", {
  for (task in tasks) {
    fx <- lbfgs_fixture(task)
    run <- with_warnings(quorin_select(fx$X, fx$y, lambda = c(1, 2, 3),
                                       task = task, iterations = 2,
                                       intercept = FALSE, standardize = FALSE,
                                       criterion = "hinge"))
    expect_identical(sum(grepl("limit of 2 iterations", run$warnings)), 1L,
                     label = task)
    expect_false(run$value$converged)
  }
})

# stats::optim's L-BFGS-B on R closures over the model's sums, as the fit
# ran it before model_lbfgs(): the independent run that the native driver
# must repeat to the bit.
optim_reference <- function(model, start, lower, upper, fit_scale, n,
                            prior_mean, prior_var, lambda, control) {
  p <- length(start) - fit_scale
  evaluate <- function(theta) {
    m <- theta[seq_len(p)]
    s <- if (fit_scale) exp(theta[p + 1L]) else 1 / n
    both <- ns_model$evaluation_of(ns_model$model_sums(model, m, s),
                                   m - prior_mean, s, prior_var, lambda)
    g <- both$gradient
    list(value = both$objective,
         gradient = if (fit_scale) c(g[seq_len(p)], s * g[p + 1L]) else g[seq_len(p)])
  }
  trace <- utils::capture.output(found <- tryCatch(
    stats::optim(start, function(theta) evaluate(theta)$value,
                 function(theta) evaluate(theta)$gradient, method = "L-BFGS-B",
                 lower = lower, upper = upper, control = control),
    error = conditionMessage))
  list(found = found, trace = trace)
}

test_that("the native L-BFGS-B takes optim's iterates to the bit", {
  fx <- lbfgs_fixture("classification", n = 80)
  sparse <- Matrix::Matrix(fx$X[, -1] * (abs(fx$X[, -1]) > 0.4), sparse = TRUE)
  base <- list(lmm = 10L, factr = 1e-9 / .Machine$double.eps, pgtol = 0,
               maxit = 200L, trace = 1L, REPORT = 1L)
  free <- c(-Inf, -Inf, -Inf)
  cases <- list(
    list(label = "dense, scale fitted, the mean free",
         x = fx$X, task = "classification", fit_scale = TRUE,
         lower = c(free, -6), upper = c(-free, 0.3), prior_mean = 0),
    list(label = "ranking, scale fixed, a box, fnscale, a prior's mean",
         x = fx$X[, -1], task = "ranking", fit_scale = FALSE,
         lower = c(-0.4, -3), upper = c(2, 0.25), prior_mean = c(0.5, -0.25),
         control = list(fnscale = 37.5)),
    list(label = "sparse, out of iterations",
         x = sparse, task = "classification", fit_scale = TRUE,
         lower = c(-1, -1, -8), upper = c(1, 1, 0), prior_mean = 0,
         control = list(maxit = 3L, lmm = 4L)),
    list(label = "a step that leaves the doubles",
         x = fx$X, task = "classification", fit_scale = FALSE,
         lower = free, upper = -free, prior_mean = 0, lambda = 1e300,
         prior_var = 1e-300))
  for (case in cases) {
    model <- model_of(case$x, case$task, fx$y, intercept = FALSE)
    control <- utils::modifyList(base, as.list(case$control))
    size <- length(case$lower)
    start <- pmin(pmax(rep(c(0.1, -0.2), length.out = size), case$lower),
                  case$upper)
    lambda <- if (is.null(case$lambda)) 5 else case$lambda
    prior_var <- if (is.null(case$prior_var)) 2 else case$prior_var
    reference <- optim_reference(model, start, case$lower, case$upper,
                                 case$fit_scale, nrow(fx$X), case$prior_mean,
                                 prior_var, lambda, control)
    trace <- utils::capture.output(native <- ns_model$model_lbfgs(
      model, start, case$lower, case$upper, case$fit_scale, 1 / nrow(fx$X),
      case$prior_mean, prior_var, lambda, control))
    if (is.character(reference$found)) {
      # optim stops with its error; the driver says it refused the point
      expect_identical(reference$found, "non-finite value supplied by optim")
      expect_true(native$refused, label = case$label)
      next
    }
    expect_false(native$refused, label = case$label)
    expect_identical(native[names(reference$found)], reference$found,
                     label = case$label)
    expect_identical(trace, reference$trace, label = case$label)
    # one pass per point, and the last point's risk is the model's
    expect_identical(native$evaluations, native$counts[["function"]],
                     label = case$label)
    p <- size - case$fit_scale
    s <- if (case$fit_scale) exp(native$last$theta[size]) else 1 / nrow(fx$X)
    sums <- ns_model$model_sums(model, native$last$theta[seq_len(p)], s)
    expect_identical(native$last$risk, sums$value / sums$count,
                     label = case$label)
  }
})

test_that("a point the fit knows is not evaluated again", {
  fx <- lbfgs_fixture("classification")
  model <- model_of(fx$X, "classification", fx$y, intercept = FALSE)
  control <- list(lmm = 10L, maxit = 50L)
  run <- function(last = NULL) {
    ns_model$model_lbfgs(model, c(0, 0, 0), rep(-Inf, 3), rep(Inf, 3), FALSE,
                         1 / 60, 0, 2, 5, control, last)
  }
  first <- run()
  known <- list(theta = c(0, 0, 0), value = first$value + 1,
                gradient = c(0, 0, 0), risk = 0.5)
  # a zero gradient where it starts: L-BFGS-B stops there at once
  again <- run(known)
  expect_identical(again$evaluations, 0L)
  expect_identical(again$par, c(0, 0, 0))
  expect_identical(again$value, known$value)
  expect_identical(again$last, known)
})

test_that("R's conditions from within an evaluation reach the caller unchanged", {
  fx <- lbfgs_fixture("classification")
  model <- model_of(fx$X, "classification", fx$y, intercept = FALSE)
  thrown <- structure(class = c("custom_stop", "error", "condition"),
                      list(message = "stopped by the test", call = NULL))
  calls <- 0L
  stopping <- function(count, objective) {
    calls <<- calls + 1L
    if (count == 3L) stop(thrown)
  }
  got <- tryCatch(
    ns_model$model_lbfgs(model, c(0, 0, 0), rep(-Inf, 3), rep(Inf, 3), FALSE,
                         1 / 60, 0, 2, 5, list(lmm = 10L, maxit = 50L), NULL,
                         stopping),
    error = function(e) e)
  expect_identical(got, thrown)
  expect_identical(calls, 3L)
  # a warning goes on as R's, and the fit with it
  warned <- function(count, objective) if (count == 2L) warning("a warning")
  expect_warning(done <- ns_model$model_lbfgs(
    model, c(0, 0, 0), rep(-Inf, 3), rep(Inf, 3), FALSE, 1 / 60, 0, 2, 5,
    list(lmm = 10L, maxit = 50L), NULL, warned), "a warning")
  expect_identical(done$convergence, 0L)
  # the model answers afterwards
  expect_identical(ns_model$model_sums(model, c(0, 0, 0), 1 / 60)$count, 60)
})
