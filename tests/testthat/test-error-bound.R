test_that("kl_inverse is the upper root of kl(q || r) = c", {
  kl_inverse <- Quorin:::kl_inverse
  # c = 0 leaves only r = q; q = 0 has kl(0 || r) = -log(1 - r)
  q <- c(0, 0.01, 0.3, 0.5, 0.97, 1)
  expect_equal(kl_inverse(q, 0), q, tolerance = 1e-9)
  c <- c(1e-6, 0.01, 0.5, 3)
  expect_equal(kl_inverse(0, c), 1 - exp(-c), tolerance = 1e-9)

  cases <- expand.grid(q = c(0.001, 0.05, 0.25, 0.5, 0.8, 0.999),
                       c = c(1e-4, 0.02, 0.3, 2))
  found <- kl_inverse(cases$q, cases$c)
  expected <- mapply(upper_kl_root, cases$q, cases$c)
  expect_true(all(found >= cases$q))
  # on the safe side of the root, by less than the tolerance
  expect_true(all(found >= expected - 1e-13))
  expect_true(all(found - expected <= 1e-10 + 1e-13))
  inside <- found < 1
  expect_equal(mapply(plain_kl, cases$q[inside], found[inside]),
               cases$c[inside], tolerance = 1e-6)

  # 1 when no r below 1 qualifies
  expect_identical(kl_inverse(c(1, 0.3, 0.3), c(0.1, 60, Inf)), c(1, 1, 1))
  expect_identical(kl_inverse(c(NA, 0.2), c(0.1, NA)), c(NA_real_, NA_real_))
})

test_that("the training Gibbs error is the share of drawn classifiers that err", {
  gibbs_error <- model_gibbs
  set.seed(11)
  x <- cbind(1, matrix(stats::rnorm(30), 15))
  x[4, ] <- 0                       # scores 0 whatever w: counts 1/2
  x[9, ] <- x[2, ]                  # a pair of equal rows: counts 1/2
  y <- c(1, 1, -1, 1, -1, 1, -1, -1, -1, 1, 1, -1, 1, -1, -1)
  m <- c(0.3, 1.2, -0.8)
  s <- 0.7
  draws <- 20000
  # both orders of the class sizes (the pass loops over the smaller one)
  # for ranking, a constant intercept column (which cancels in every pair)
  ranking_x <- x
  ranking_x[4, 1] <- 1
  designs <- list(classification = x, ranking = ranking_x)
  for (labels in list(y, -y)) {
    for (task in c("classification", "ranking")) {
      errors <- drawn_errors(task, designs[[task]], labels, m, s, draws)
      value <- gibbs_error(task, designs[[task]], labels, m, s)
      expect_lt(abs(value - mean(errors)), 4 * stats::sd(errors) / sqrt(draws))
      expect_equal(value, direct_gibbs(task, designs[[task]], labels, m, s),
                   tolerance = 1e-12)
    }
    # threads share the pairs without changing the sum
    expect_identical(gibbs_error("ranking", ranking_x, labels, m, s, threads = 2),
                     gibbs_error("ranking", ranking_x, labels, m, s))
  }
})

test_that("pair differences are taken exactly, so close rows keep their direction", {
  # rows 1 and 2 differ by 1e-7 in the second column only, on top of large
  # values; expanding |a - b|^2 would lose that difference entirely
  x <- rbind(c(1e4, 3, 1), c(1e4, 3 + 1e-7, 1), c(2e4, -1, 5))
  y <- c(1, -1, -1)
  m <- c(0.01, 0.9, -0.2)
  s <- 0.5
  far <- x[1, ] - x[3, ]
  expected <- (stats::pnorm(m[2] / s) +
                 stats::pnorm(-sum(far * m) / (s * sqrt(sum(far^2))))) / 2
  expect_equal(model_gibbs("ranking", x, y, m, s), expected, tolerance = 1e-7)
})

test_that("the fit records its Gibbs error, its divergence and the kl-bound on them", {
  d <- interface_data()               # 23 positive, 17 negative
  n <- nrow(d$x)
  k <- min(sum(d$y > 0), sum(d$y < 0))
  cases <- expand.grid(task = c("classification", "ranking"),
                       fit_scale = c(TRUE, FALSE), standardize = c(TRUE, FALSE),
                       prior_var = c(0.5, 3), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    info <- paste(unlist(case), collapse = " ")
    fit <- quorin(d$x, d$y, task = case$task, fit_scale = case$fit_scale,
                  standardize = case$standardize, prior_var = case$prior_var,
                  lambda = 4, epsilon = 0.1, iterations = 30, prior = "zero")
    g <- fitted_gaussian(fit)
    expect_equal(fit$kl, coordinate_kl(g$m, g$s, case$prior_var),
                 tolerance = 1e-12, info = info)
    expect_equal(fit$gibbs_error, direct_gibbs(case$task, g$x, d$y, g$m, g$s),
                 tolerance = 1e-12, info = info)
    complexity <- if (case$task == "classification") {
      (fit$kl + log(2 * sqrt(n) / 0.1)) / n
    } else {
      (fit$kl + log((k + 1) / 0.1)) / k
    }
    expect_equal(fit$error_bound, upper_kl_root(fit$gibbs_error, complexity),
                 tolerance = 1e-9, info = info)
    expect_true(fit$error_bound >= fit$gibbs_error && fit$error_bound <= 1,
                info = info)
  }

  # what a drawn classifier says positive with is predict(type = "vote")
  fit <- quorin(d$x, d$y, iterations = 30, prior = "zero")
  prob <- predict(fit, type = "vote")
  expect_equal(fit$gibbs_error, mean(ifelse(d$y > 0, 1 - prob, prob)),
               tolerance = 1e-12)
  # and the mean classifier errs at most twice as often
  expect_lte(summary(fit)$training_error, 2 * fit$gibbs_error)
})

test_that("the hinge bound starts from the training smoothed hinge risk", {
  d <- interface_data()
  x <- cbind(1, d$x)
  m <- c(0.2, 0.3, -0.05)
  s <- 0.4
  for (task in c("classification", "ranking")) {
    fit <- quorin(d$x, d$y, task = task, lambda = 3, prior_var = 2,
                  iterations = 0, standardize = FALSE, init = c(m, log(s)), prior = "zero")
    if (task == "classification") {
      a <- d$y * x
    } else {
      pairs <- expand.grid(i = which(d$y == 1), j = which(d$y == -1))
      a <- 2 * (x[pairs$i, ] - x[pairs$j, ])
    }
    g <- 1 - drop(a %*% m)
    sigma <- s * sqrt(rowSums(a^2))
    expect_equal(fit$hinge_risk,
                 mean(g * pnorm(g / sigma) + sigma * dnorm(g / sigma)),
                 tolerance = 1e-10, info = task)
    expect_equal(fit$kl, coordinate_kl(m, s, 2), tolerance = 1e-12)
  }
})

test_that("the classification error bound needs 8 observations; ranking does not", {
  d <- interface_data(n = 20)
  small <- c(1:4, 11:13)              # 7 rows, both classes
  expect_warning(fit <- quorin(d$x[small, ], d$y[small]),
                 "the error bound needs at least 8 observations; there are 7",
                 fixed = TRUE)
  expect_true(is.na(fit$error_bound))
  expect_output(print(fit), "Error bound: not available")
  expect_no_warning(fit <- quorin(d$x[c(small, 5), ], d$y[c(small, 5)]))
  expect_true(is.finite(fit$error_bound))
  expect_no_warning(ranker <- quorin(d$x[small, ], d$y[small], task = "ranking"))
  expect_true(is.finite(ranker$error_bound))
})

test_that("the error bound covers the true error of the fitted Gaussian", {
  # A distribution on twelve points, so that the true error of any Gaussian
  # is a finite sum. Without standardising, the prior is fixed in advance
  # and the statement is the strict one.
  support <- as.matrix(expand.grid(u = c(-1.5, -0.5, 0.5, 1.5), v = c(-1, 0, 1)))
  eta <- stats::plogis(2 * support[, 1] + support[, 2] - 0.3)
  z <- cbind(1, support)
  true_error <- function(task, fit) {
    m <- fit$mean
    s <- fit$scale
    if (task == "classification") {
      positive <- stats::pnorm(drop(z %*% m) / (s * sqrt(rowSums(z^2))))
      return(mean(eta * (1 - positive) + (1 - eta) * positive))
    }
    # positives from the law of x given y = 1, negatives given y = -1
    pairs <- expand.grid(a = seq_len(nrow(z)), b = seq_len(nrow(z)))
    gap <- z[pairs$a, ] - z[pairs$b, ]
    length <- sqrt(rowSums(gap^2))
    term <- ifelse(length == 0, 0.5,
                   stats::pnorm(-drop(gap %*% m) / (s * length)))
    weight <- (eta / sum(eta))[pairs$a] * ((1 - eta) / sum(1 - eta))[pairs$b]
    sum(weight * term)
  }
  n <- 30
  epsilon <- 0.2
  for (task in c("classification", "ranking")) {
    missed <- vapply(1:200, function(seed) {
      set.seed(seed)
      repeat {
        rows <- sample(nrow(support), n, replace = TRUE)
        y <- ifelse(stats::runif(n) < eta[rows], 1, -1)
        if (length(unique(y)) == 2L) break
      }
      fit <- quorin(support[rows, ], y, task = task, standardize = FALSE,
                    iterations = 30, epsilon = epsilon)
      true_error(task, fit) > fit$error_bound
    }, logical(1))
    expect_lte(mean(missed), epsilon, label = paste(task, "share missed"))
  }
})

test_that("quorin_select chooses by the error bound at epsilon, past the hinge limit too", {
  d <- interface_data()               # hinge limit sqrt(4 * 40) = 12.65
  for (task in c("classification", "ranking")) {
    grid <- c(1, 4, 20, 60)
    K <- length(grid)
    run <- with_warnings(quorin_select(d$x, d$y, lambda = grid, task = task,
                                       epsilon = 0.1, iterations = 40,
                                       criterion = "error", prior = "zero"))
    chosen <- run$value
    # past the hinge limit nothing is said, at most where the choice fell
    expect_false(any(grepl("not available", run$warnings)))
    singles <- warm_chain(grid, function(l, init) {
      suppressWarnings(quorin(d$x, d$y, lambda = l, task = task,
                              epsilon = 0.1, iterations = 40, init = init, prior = "zero"))
    })
    errors <- vapply(singles, `[[`, numeric(1), "error_bound")
    expect_equal(chosen$selection$error_bound, errors, tolerance = 1e-12)
    best <- which.min(errors)
    expect_identical(chosen$selection$selected, seq_len(K) == best)
    expect_equal(chosen$error_bound, min(errors))
    expect_equal(coef(chosen), coef(singles[[best]]), tolerance = 1e-12)
    expect_identical(chosen$selection_criterion, "error")
    # the hinge bounds keep the union over the grid, and stop at the limit
    past <- !Quorin:::bound_exists(task, 40, 1, grid)
    expect_true(any(past))
    expect_true(all(is.na(chosen$selection$bound[past])))
    hinge <- vapply(which(!past), function(k) {
      quorin(d$x, d$y, lambda = grid[k], task = task, epsilon = 0.1 / K,
             iterations = 40, init = singles[[k]]$settings$init, prior = "zero")$bound
    }, numeric(1))
    expect_equal(chosen$selection$bound[!past], hinge, tolerance = 1e-12)
    expect_output(print(chosen), "by the error bound, at epsilon = 0.1:")
    expect_output(print(chosen),
                  sprintf("No hinge bound for the %d values at or past the limit",
                          sum(past)))
  }
})

test_that("the error criterion has a wider default grid and its own plot", {
  d <- interface_data()
  chosen <- quorin_select(d$x, d$y, iterations = 20, criterion = "error")
  limit <- sqrt(4 * 40)
  expect_equal(chosen$selection$lambda,
               exp(seq(log(0.05 * limit), log(limit^2), length.out = 15)))
  expect_equal(chosen$settings$epsilon, 0.05 / 15)
  ranker <- quorin_select(d$x, d$y, task = "ranking", prior_var = 2,
                          iterations = 10, criterion = "error")
  limit <- sqrt(2 * 39 / 2)
  expect_equal(ranker$selection$lambda,
               exp(seq(log(0.05 * limit), log(limit^2), length.out = 15)))

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (fit in list(chosen, quorin_select(d$x, d$y, iterations = 20,
                                         criterion = "hinge"),
                   quorin_select(d$x, d$y, iterations = 20))) {
    plot(fit)
    drawn <- switch(fit$selection_criterion, error = fit$selection$error_bound,
                    hinge = fit$selection$bound,
                    heldout = fit$selection$heldout_error)
    span <- range(drawn, na.rm = TRUE)
    # the values drawn, and room above them for the legend
    room <- c(span[1], span[2] + 0.3 * max(diff(span), 0.05 * abs(span[2])))
    expect_equal(graphics::par("usr")[3:4],
                 room + c(-1, 1) * 0.04 * diff(room), tolerance = 1e-6)
  }
})

test_that("the error criterion refuses too few rows; the hinge criterion warns once", {
  d <- interface_data(n = 20)
  small <- c(1:4, 11:13)
  expect_error(quorin_select(d$x[small, ], d$y[small], criterion = "error"),
               "the error bound needs at least 8 observations; there are 7",
               fixed = TRUE)
  warnings <- character()
  withCallingHandlers(
    quorin_select(d$x[small, ], d$y[small], criterion = "hinge"),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(warnings,
                   "the error bound needs at least 8 observations; there are 7")
})

test_that("print and summary name each bound, its training value and its level", {
  # wide, so that the wrapping of the texts does not split the phrases
  d <- interface_data()
  # a lambda within the hinge bound's limit, where both bounds exist
  fit <- quorin(d$x, d$y, iterations = 30, epsilon = 0.1, lambda = 8)
  expect_output(print(fit), "Lambda:      8, as given", fixed = TRUE)
  expect_output(print(fit), sprintf(
    "Error bound: %s, bound on the misclassification rate of a classifier drawn from the fitted Gaussian, from its training rate %s; holds with probability at least 0.9",
    format(fit$error_bound, digits = 5), format(fit$gibbs_error, digits = 4)),
    fixed = TRUE, width = 1000)
  expect_output(print(fit), sprintf(
    "Hinge bound: %s, bound on the expected smoothed hinge risk, from its training value %s; holds with probability at least 0.9",
    format(fit$bound, digits = 5), format(fit$hinge_risk, digits = 4)),
    fixed = TRUE, width = 1000)
  s <- summary(fit)
  for (name in c("error_bound", "gibbs_error", "bound", "hinge_risk", "kl")) {
    expect_identical(s[[name]], fit[[name]], info = name)
  }
  expect_output(print(s), "Error bound:    ", fixed = TRUE, width = 1000)
  expect_output(print(s), "KL divergence:  ", fixed = TRUE, width = 1000)

  ranker <- quorin(d$x, d$y, task = "ranking", iterations = 20, lambda = 6)
  expect_output(print(ranker), "bound on the pair error (one minus the AUC) of a scorer drawn from the fitted Gaussian",
                fixed = TRUE, width = 1000)
  expect_output(print(ranker), "bound on the expected smoothed pairwise hinge risk",
                fixed = TRUE, width = 1000)

  # a selection: the hinge bound was computed at epsilon / K
  chosen <- suppressWarnings(quorin_select(d$x, d$y, lambda = c(2, 6),
                                           iterations = 20, criterion = "hinge"))
  expect_output(print(chosen), "holds with probability at least 0.95 (computed at epsilon / 2 for the choice among 2 fits)",
                fixed = TRUE, width = 1000)
  # the default lambda is such a choice, by the held-out error
  default <- quorin(d$x, d$y, epsilon = 0.1)
  walked <- sum(!is.na(default$selection$heldout_error))
  expect_output(print(default), sprintf(
    "Lambda:      %s, chosen by the held-out error of the mean classifier (5-fold cross-validation) among %s15 values from",
    format(default$settings$lambda, digits = 4),
    if (walked < 15) paste(walked, "of ") else ""), fixed = TRUE, width = 1000)
  expect_identical(default$settings$epsilon, 0.1 / 15)
})
