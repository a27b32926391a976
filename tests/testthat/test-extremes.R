# Every lambda that the checks accept fits, and finite inputs at the ends of
# the doubles either fit or are refused with the argument and the range that
# works: never a failure inside optim that names nothing.

glass_one_class <- function(level = "WinNF") {
  list(x = as.matrix(MASS::fgl[, 1:9]), y = MASS::fgl$type == level)
}

pima <- function() {
  list(x = as.matrix(MASS::Pima.tr[, 1:7]), y = MASS::Pima.tr$type)
}

# Finite objective, coefficients and error bound, and the warnings raised.
fit_quietly <- function(...) {
  classes <- character()
  fit <- withCallingHandlers(quorin(...), warning = function(w) {
    classes <<- c(classes, class(w)[1L])
    invokeRestart("muffleWarning")
  })
  list(fit = fit, warnings = classes)
}

expect_finite_fit <- function(fit, label) {
  expect_true(is.finite(fit$objective), label = label)
  expect_true(all(is.finite(fit$coefficients)), label = label)
  expect_true(is.finite(fit$error_bound), label = label)
  expect_true(is.null(fit$scale) || (is.finite(fit$scale) && fit$scale > 0),
              label = label)
}

test_that("every lambda from 1 to 1e8 fits on Glass, with either optimizer and task", {
  skip_if_not_installed("MASS")
  d <- glass_one_class()
  for (task in tasks) {
    for (lambda in 10^(0:8)) {
      label <- paste(task, lambda)
      quasi_newton <- fit_quietly(d$x, d$y, task = task, lambda = lambda,
                                  prior = "zero")
      descent <- fit_quietly(d$x, d$y, task = task, lambda = lambda,
                             optimizer = "descent", iterations = 200)
      expect_finite_fit(quasi_newton$fit, paste(label, "lbfgs"))
      expect_finite_fit(descent$fit, paste(label, "descent"))
      # the box of the search holds the optimum: L-BFGS ends no higher
      # than the descent, whose steps are bounded
      expect_lte(quasi_newton$fit$objective,
                 descent$fit$objective * (1 + 1e-12), label = label)
      # the objective reported is the plain one at the point returned
      X <- cbind(1, scale(d$x))
      at_fit <- plain_objective(task, unname(quasi_newton$fit$mean),
                                quasi_newton$fit$scale, X,
                                matrix(ifelse(d$y, 1, -1)), 1, lambda)
      expect_lt(abs(quasi_newton$fit$objective - at_fit) / abs(at_fit), 1e-9,
                label = label)
      # past the hinge bound's limit nothing is said; at most that the
      # iterations ran out
      expect_true(all(c(quasi_newton$warnings, descent$warnings) ==
                        "quorin_not_converged"), label = label)
    }
  }
})

test_that("extreme but finite inputs fit, and agree with their tame counterparts", {
  skip_if_not_installed("MASS")
  d <- pima()
  tame <- quorin(d$x, d$y)
  spread <- apply(abs(d$x), 2, max)
  near_top <- sweep(d$x, 2, spread, "/") * 1e307     # every column up to 1e307
  for (sparse in c(FALSE, TRUE)) {
    as_given <- function(x) if (sparse) Matrix::Matrix(x, sparse = TRUE) else x
    for (optimizer in c("lbfgs", "descent")) {
      label <- paste("sparse", sparse, optimizer)
      # standardised, a column's scale does not matter
      reference <- quorin(d$x, d$y, optimizer = optimizer)
      big <- quorin(as_given(near_top), d$y, optimizer = optimizer)
      expect_finite_fit(big, label)
      expect_equal(big$mean, reference$mean, tolerance = 1e-6, label = label)
      expect_equal(big$error_bound, reference$error_bound, tolerance = 1e-6,
                   label = label)
      expect_equal(unname(big$coefficients[-1] * 1e307 / spread),
                   unname(reference$coefficients[-1]), tolerance = 1e-6,
                   label = label)
      without <- quorin(as_given(near_top), d$y, intercept = FALSE,
                        optimizer = optimizer)
      expect_equal(without$mean,
                   quorin(d$x, d$y, intercept = FALSE, optimizer = optimizer)$mean,
                   tolerance = 1e-6, label = label)
    }
    # one entry of 1e308 (with two more near it, of either sign): the
    # standardisation is that of the column divided by a power of two
    x <- d$x
    x[1:3, "npreg"] <- c(1e308, -1e308, 1.7e308)
    fit <- quorin(as_given(x), d$y)
    expect_finite_fit(fit, paste("1e308, sparse", sparse))
    column <- x[, "npreg"] / 2^1023
    expect_equal(unname(fit$standardization$center["npreg"]),
                 mean(column) * 2^1023, tolerance = 1e-12)
    expect_equal(unname(fit$standardization$scale["npreg"]),
                 stats::sd(column) * 2^1023, tolerance = 1e-12)
    center <- mean(column) * 2^1023
    spread_npreg <- stats::sd(column) * 2^1023
    manual <- quorin(cbind(one = 1, npreg = (x[, 1] - center) / spread_npreg,
                           scale(x[, -1])),
                     d$y, intercept = FALSE, standardize = FALSE)
    expect_equal(unname(fit$mean), unname(manual$mean), tolerance = 1e-6)
  }
})

test_that("a huge lambda, a tight prior and a wild start fit", {
  skip_if_not_installed("MASS")
  d <- pima()
  X <- cbind(1, scale(d$x))
  y <- ifelse(d$y == "Yes", 1, -1)
  for (lambda in c(1e160, 1e300)) {
    fits <- lapply(c("lbfgs", "descent"), function(optimizer) {
      fit_quietly(d$x, d$y, lambda = lambda, optimizer = optimizer)$fit
    })
    for (fit in fits) expect_finite_fit(fit, paste(lambda))
    expect_true(is.na(fits[[1]]$bound))
    expect_lte(fits[[1]]$objective, fits[[2]]$objective)
  }
  # so tight a prior that the weights barely move from 0: to first order
  # m = prior_var lambda mean(y x), every term's hinge at full slope, and
  # s = sqrt(prior_var)
  for (optimizer in c("lbfgs", "descent")) {
    tight <- quorin(d$x, d$y, prior_var = 1e-300, lambda = 5,
                    optimizer = optimizer)
    expect_finite_fit(tight, optimizer)
    if (optimizer == "lbfgs") {
      expect_equal(unname(tight$mean), unname(1e-300 * 5 * colMeans(y * X)),
                   tolerance = 1e-6)
      expect_equal(tight$scale, 1e-150, tolerance = 1e-6)
    }
  }
  # a start far outside the doubles' comfort: L-BFGS moves it onto its box
  # and finds the optimum of the ordinary start
  plain <- quorin(d$x, d$y)
  for (log_scale in c(-800, 800)) {
    wild <- quorin(d$x, d$y, init = c(rep(0, 8), log_scale))
    expect_equal(wild$objective, plain$objective, tolerance = 1e-8)
    expect_error(quorin(d$x, d$y, init = c(rep(0, 8), log_scale),
                        optimizer = "descent"),
                 paste("the log-scale in `init` (its last entry) must lie",
                       "between -354.2 and 354.89 with optimizer = \"descent\""),
                 fixed = TRUE)
  }
})

test_that("inputs past what the objective can hold are refused with their range", {
  skip_if_not_installed("MASS")
  d <- pima()
  raw <- sweep(d$x, 2, apply(abs(d$x), 2, max), "/") * 1e307
  span <- d$x
  span[, "bp"] <- c(rep(1.7e308, 199), -1.7e308)
  cases <- list(
    list(args = list(prior_var = 1e-308),
         says = "`prior_var` must be at least 2.23e-308, the smallest normal double"),
    list(args = list(lambda = .Machine$double.xmax),
         # half the largest double over the prior's risk, at most 1 + sqrt(p)
         # dnorm(0) for p = 8 standardised columns
         says = sprintf("`lambda` must be below %s for this design",
                        format(.Machine$double.xmax / 2 / (1 + sqrt(8) * dnorm(0)),
                               digits = 3))),
    list(args = list(x = raw, standardize = FALSE),
         says = "`x` is too large for the objective: its rows may be up to"),
    list(args = list(x = raw, standardize = FALSE, task = "ranking"),
         says = "`x` is too large for the objective: its pair differences may be")
  )
  for (case in cases) {
    for (optimizer in c("lbfgs", "descent")) {
      args <- utils::modifyList(list(x = d$x, y = d$y, optimizer = optimizer),
                                case$args)
      expect_error(do.call(quorin, args), case$says, fixed = TRUE,
                   label = paste(case$says, optimizer))
    }
  }
  # just inside each range the fit goes through
  expect_finite_fit(quorin(d$x, d$y, prior_var = 3e-308), "prior_var")
  expect_finite_fit(quorin(d$x, d$y, lambda = 4e307), "lambda")
  expect_finite_fit(quorin(raw / 1e10, d$y, standardize = FALSE), "x")
  # a column spanning more than the largest double is standardised entry by
  # entry as x / scale - center / scale, where (x - center) / scale overflows
  for (optimizer in c("lbfgs", "descent")) {
    expect_finite_fit(quorin(span, d$y, optimizer = optimizer),
                      paste("span", optimizer))
  }
})

# Subnormal columns and values near the largest double: dense and sparse
# designs agree, each case fitting or refused with the column named; never a
# NaN or infinite fit returned.
test_that("subnormal columns and overflowing scores fit or are refused alike, dense and sparse", {
  rows <- function(seed, edit) {
    d <- labelled_rows(40, 2, seed = seed, labels = "rule")
    colnames(d$x) <- c("a", "b")
    d$x <- edit(d$x)
    d
  }
  subnormal <- rows(1, function(x) {
    x[, "b"] <- x[, "b"] * 1e-310
    x
  })
  # One row of -1e308, whose squares overflow: the sampled steps that draw
  # it fit (seed 1) or diverge (seed 2), dense and sparse alike.
  huge <- lapply(1:2, rows, edit = function(x) {
    x[3, "a"] <- -1e308
    x
  })
  sampled <- list(standardize = FALSE, batch_size = 5)
  cases <- list(
    list(d = subnormal, args = list(), refused = "too small to standardise: b \\("),
    list(d = subnormal, args = list(optimizer = "descent"),
         refused = "too small to standardise: b \\("),
    list(d = subnormal, args = list(standardize = FALSE)),
    list(d = subnormal, args = list(standardize = FALSE, optimizer = "descent")),
    list(d = huge[[1]], args = list()),
    list(d = huge[[1]], args = sampled),
    list(d = huge[[2]], args = sampled,
         refused = "the fit diverged \\(its objective is NaN\\).*column a"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    fits <- list()
    for (form in c("dense", "sparse")) {
      label <- sprintf("case %d, %s", k, form)
      xx <- if (form == "sparse") methods::as(cs$d$x, "CsparseMatrix") else cs$d$x
      set.seed(3)
      call <- function() do.call(quorin, c(list(xx, cs$d$y, lambda = 10), cs$args))
      if (is.null(cs$refused)) {
        fits[[form]] <- call()
        expect_finite_fit(fits[[form]], label)
      } else {
        expect_error(call(), cs$refused, label = label)
      }
    }
    if (is.null(cs$refused)) {
      expect_equal(fits$sparse$coefficients, fits$dense$coefficients,
                   tolerance = 1e-10, label = paste("case", k))
    }
  }
})

test_that("an L-BFGS fit whose steps leave the doubles names lambda and prior_var", {
  d <- labelled_rows(20, 2, seed = 3, labels = rep(c(-1, 1), 10))
  args <- list(d$x, d$y, lambda = 1e300, prior_var = 1e-300, standardize = FALSE)
  expect_snapshot(do.call(quorin, args), error = TRUE)
  # the descent that the message offers fits
  expect_finite_fit(do.call(quorin, c(args, optimizer = "descent")), "descent")
})
