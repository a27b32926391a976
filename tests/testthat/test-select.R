test_that("quorin_select keeps the smallest bound, each computed at epsilon / K", {
  d <- interface_data()
  cases <- list(
    list(task = "classification", grid = c(1, 3, 6, 10), epsilon = 0.05),
    list(task = "classification", grid = c(12, 0.5, 4), epsilon = 0.1),
    list(task = "ranking", grid = c(0.5, 2, 5), epsilon = 0.05)
  )
  for (case in cases) {
    K <- length(case$grid)
    run <- with_warnings(quorin_select(d$x, d$y, lambda = case$grid,
                                       task = case$task,
                                       epsilon = case$epsilon, iterations = 40,
                                       criterion = "hinge", prior = "zero"))
    chosen <- run$value
    singles <- warm_chain(case$grid, function(l, init) {
      quorin(d$x, d$y, lambda = l, task = case$task,
             epsilon = case$epsilon / K, iterations = 40, init = init, prior = "zero")
    })
    bounds <- vapply(singles, `[[`, numeric(1), "bound")
    expect_equal(chosen$selection$lambda, case$grid)
    expect_equal(chosen$selection$bound, bounds, tolerance = 1e-12)
    best <- which.min(bounds)
    expect_identical(chosen$selection$selected, seq_len(K) == best)
    expect_equal(coef(chosen), coef(singles[[best]]), tolerance = 1e-12)
    expect_equal(chosen$settings$init, singles[[best]]$settings$init)
    expect_equal(chosen$bound, min(bounds))
    expect_equal(chosen$settings$epsilon, case$epsilon / K)
    expect_equal(chosen$selection_epsilon, case$epsilon)
    expect_s3_class(chosen, c("quorin_select", "quorin", "quorin_fit"), exact = TRUE)
    # a choice at either end of the grid is said to be one
    at_edge <- case$grid[best] %in% range(case$grid)
    expect_identical(any(grepl("smallest at the (smallest|largest) value of the grid",
                               run$warnings)), at_edge)
    # the same bound at level epsilon without the union would be smaller
    plain <- quorin(d$x, d$y, lambda = case$grid[best], task = case$task,
                    epsilon = case$epsilon, iterations = 40,
                    init = singles[[best]]$settings$init, prior = "zero")
    expect_equal(chosen$bound - plain$bound, log(K) / case$grid[best],
                 tolerance = 1e-10)
  }
})

test_that("the default grids put the best lambda inside them and warn at an edge", {
  # Pima: the hinge bound is smallest just short of the limit, the error
  # bound past it; both inside their grids
  for (criterion in c("hinge", "error")) {
    run <- with_warnings(quorin_select(type ~ ., data = MASS::Pima.tr,
                                       criterion = criterion))
    chosen <- run$value
    best <- which(chosen$selection$selected)
    expect_gt(best, 1L)
    expect_lt(best, nrow(chosen$selection))
    expect_length(run$warnings, 0L)
  }
  # a grid that stops short of the optimum says so
  d <- interface_data()
  expect_warning(quorin_select(d$x, d$y, lambda = c(0.1, 0.2, 0.4),
                               iterations = 30, criterion = "hinge"),
                 "the hinge bound is smallest at the largest value of the grid, lambda = 0.4",
                 fixed = TRUE)
  expect_warning(quorin_select(d$x, d$y, lambda = c(0.1, 0.2, 0.4),
                               iterations = 30),
                 "^the held-out error is smallest at the (smallest|largest) value of the grid, lambda = 0[.][14]; a smaller error may lie beyond it$")
})

test_that("quorin_select has a formula form, a default grid and skips values past the limit", {
  d <- interface_data()
  by_formula <- quorin_select(label ~ a + b, data = d$frame, iterations = 30,
                              criterion = "hinge")
  by_matrix <- quorin_select(d$x, d$frame$label, iterations = 30,
                             criterion = "hinge")
  expect_equal(by_formula$selection, by_matrix$selection)
  limit <- sqrt(4 * 40 / 1)
  expect_equal(by_formula$selection$lambda,
               limit * c(0.05, 0.1, 0.2, 0.35, 0.5, 0.65, 0.8, 0.9, 0.95,
                         0.97, 0.98, 0.99, 0.995, 0.999))
  expect_identical(by_formula$call[[1]], as.name("quorin_select"))
  expect_output(print(by_formula), "each at epsilon / 14 = 0.003571")

  # with prior_var = 4 the limit is sqrt(160 / 4) = 6.32
  run <- with_warnings(quorin_select(d$x, d$y, lambda = c(2, 7, 4),
                                     prior_var = 4, iterations = 30,
                                     criterion = "hinge"))
  expect_identical(run$warnings[1], paste(
    "the hinge bound is not available for lambda = 7: prior_var * lambda^2",
    "must stay below 4n = 160, that is lambda below 6.325 with prior_var = 4"))
  # the edge is that of the values fitted: 4, not 7
  expect_match(run$warnings[2], "at the largest value of the grid, lambda = 4;",
               fixed = TRUE)
  partial <- run$value
  expect_true(is.na(partial$selection$bound[2]))
  expect_false(partial$selection$selected[2])
  expect_error(quorin_select(d$x, d$y, lambda = c(7, 9), prior_var = 4,
                             criterion = "hinge"),
               "no value of `lambda` gives a hinge bound")
  expect_error(quorin_select(d$x, d$y, lambda = c(1, -1)),
               "`lambda` must be a vector of positive finite numbers")
  expect_error(quorin_select(d$x, d$y, epsilon = 2), "`epsilon` must be")
})

test_that("the plot draws bound against lambda on a log axis", {
  d <- interface_data()
  chosen <- suppressWarnings(quorin_select(d$x, d$y, lambda = c(1, 2, 4, 8),
                                           iterations = 20))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(chosen))
  expect_identical(graphics::par("xlog"), TRUE)
  user <- graphics::par("usr")
  expect_equal(10^user[1:2], range(c(1, 8)) * exp(c(-1, 1) * 0.04 * log(8)),
               tolerance = 1e-6)
})

test_that("quorin_select refuses data it cannot fit with a plain message", {
  d <- interface_data(n = 20)
  expect_error(quorin_select(d$x[0, ], d$y[0]), "`x` has no rows", fixed = TRUE)
  expect_error(quorin_select(d$x, d$y, task = "ranking", criterion = "hinge",
                             lambda = c(1e3, 1e4)),
               "no value of `lambda` gives a hinge bound", fixed = TRUE)
})

test_that("a progress bar is shown when asked for, and only then", {
  d <- interface_data()
  old_options <- options(cli.progress_show_after = 0)
  on.exit(options(old_options))
  shown <- function(progress) {
    capture.output(type = "message", suppressWarnings(
      quorin_select(d$x, d$y, lambda = c(1, 2, 3), iterations = 5,
                    progress = progress)))
  }
  expect_match(paste(shown(TRUE), collapse = "\n"),
               "Fitting the grid of lambda.*100%")
  expect_length(shown(FALSE), 0L)
  expect_error(quorin(d$x, d$y, progress = NA),
               "`progress` must be TRUE or FALSE; it is NA", fixed = TRUE)
})

test_that("a selection fits its whole grid on one model of the data", {
  d <- interface_data()
  grid <- c(0.5, 3, 20)
  for (task in c("classification", "ranking")) for (sparse in c(FALSE, TRUE)) {
    x <- if (sparse) methods::as(d$x, "CsparseMatrix") else d$x
    made <- models_built(suppressWarnings(
      quorin_select(x, d$y, lambda = grid, task = task, iterations = 40, prior = "zero")))
    label <- paste(task, sparse)
    expect_identical(made$models, 1L, label = label)
    # every error bound of the grid holds at epsilon itself
    singles <- warm_chain(grid, function(l, init) {
      suppressWarnings(quorin(x, d$y, lambda = l, task = task,
                              iterations = 40, init = init, prior = "zero"))
    })
    expect_equal(made$value$selection$error_bound,
                 vapply(singles, `[[`, numeric(1), "error_bound"),
                 tolerance = 1e-10, label = label)
  }
})

test_that("summary() shows epsilon as given, for one fit and for a selection of each kind", {
  d <- interface_data()
  frame <- d$frame
  frame$three <- factor(cut(frame$a, c(-Inf, 4, 6, Inf)))
  grid <- c(2, 4, 8, 16)
  fits <- suppressWarnings(list(
    single = quorin(d$x, d$y, epsilon = 0.1),
    selection = quorin_select(d$x, d$y, epsilon = 0.1, lambda = grid),
    joint = quorin_select(three ~ a + b, data = frame, epsilon = 0.1, lambda = grid),
    ovr = quorin_select(three ~ a + b, data = frame, epsilon = 0.1, lambda = grid,
                        multiclass = "ovr")))
  for (what in names(fits)) {
    expect_output(print(summary(fits[[what]])), "epsilon = 0.1,", fixed = TRUE,
                  label = what)
  }
})
