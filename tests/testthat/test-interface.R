test_that("quorin() passes the module functions exactly the arguments it should", {
  d <- interface_data()
  design <- cbind("(Intercept)" = 1, d$x)
  n <- nrow(design)
  cases <- list(
    list(task = "classification", lambda = 3, prior_var = 1, iterations = 40,
         line_search = FALSE, batch_size = 0, fit_scale = TRUE, epsilon = 0.05),
    list(task = "classification", lambda = 5, prior_var = 0.5, iterations = 25,
         line_search = TRUE, batch_size = 0, fit_scale = FALSE, epsilon = 0.1),
    list(task = "classification", lambda = 2, prior_var = 2, iterations = 30,
         line_search = FALSE, batch_size = 7, fit_scale = TRUE, epsilon = 0.01),
    list(task = "ranking", lambda = 2.5, prior_var = 1, iterations = 20,
         line_search = FALSE, batch_size = 0, fit_scale = TRUE, epsilon = 0.05),
    list(task = "ranking", lambda = 1.5, prior_var = 3, iterations = 15,
         line_search = FALSE, batch_size = 9, fit_scale = FALSE, epsilon = 0.2)
  )
  for (case in cases) {
    module <- if (case$task == "classification") Quorin:::GDHingeCxx else
      Quorin:::GDHingeAUCCxx
    start <- c(0, 0, 0, if (case$fit_scale) 0.5 * log(case$prior_var))
    set.seed(3)
    untouched <- stream_state()
    direct <- module(matrix(start), design, matrix(d$y),
                     as.integer(case$iterations), case$lambda, case$prior_var,
                     case$line_search, as.integer(case$batch_size),
                     as.integer(case$fit_scale), case$epsilon)
    after_direct <- stream_state()
    set.seed(3)
    fit <- do.call(quorin, c(list(d$x, d$y, standardize = FALSE,
                                  optimizer = "descent", calibrate = FALSE),
                             case))
    # the modules seed every evaluation; quorin() only those that draw
    expect_identical(stream_state(),
                     if (case$batch_size == 0) untouched else after_direct)
    expect_equal(unname(coef(fit)), as.vector(direct$m), tolerance = 1e-12)
    expect_equal(unname(fit$mean), as.vector(direct$m), tolerance = 1e-12)
    expect_named(coef(fit), c("(Intercept)", "a", "b"))
    expect_equal(fit$bound, direct$bound + kl_constant(3, case$prior_var, case$lambda),
                 tolerance = 1e-12)
    if (case$fit_scale) {
      expect_equal(fit$scale, exp(direct$s), tolerance = 1e-12)
    } else {
      expect_null(fit$scale)
    }
    expect_identical(fit$task, case$task)
    expect_equal(fit$settings[names(case)[-1]], case[-1])
    expect_identical(nobs(fit), n)
  }
})

test_that("standardising fits on centred and scaled columns and reports the original scale", {
  d <- interface_data()
  for (intercept in c(TRUE, FALSE)) {
    if (intercept) {
      z <- cbind(1, scale(d$x))
    } else {
      z <- sweep(d$x, 2, sqrt(colMeans(d$x^2)), "/")
    }
    direct <- Quorin:::GDHingeCxx(matrix(c(rep(0, ncol(z)), 0)), z, matrix(d$y),
                                  60L, 4, 1, FALSE, 0L, 1L, 0.05)
    fit <- quorin(d$x, d$y, lambda = 4, iterations = 60, intercept = intercept,
                  optimizer = "descent")
    expect_equal(unname(fit$mean), as.vector(direct$m), tolerance = 1e-10)
    expect_equal(fit$bound, direct$bound + kl_constant(ncol(z), 1, 4),
                 tolerance = 1e-10)
    # the score of a row is the same on both scales
    raw <- if (intercept) cbind(1, d$x) else d$x
    expect_equal(unname(drop(raw %*% coef(fit))), drop(z %*% t(direct$m)),
                 tolerance = 1e-10)
    expect_equal(unname(fitted(fit)), drop(z %*% t(direct$m)), tolerance = 1e-10)
  }
})

test_that("the default lambda is quorin_select()'s choice by the held-out error over the values walked, and the fit starts at the prior", {
  d <- interface_data()
  n <- nrow(d$x)
  for (task in c("classification", "ranking")) {
    fit <- quorin(d$x, d$y, task = task, prior_var = 2, prior = "zero")
    chosen <- suppressWarnings(quorin_select(d$x, d$y, task = task,
                                             prior_var = 2, prior = "zero"))
    expect_s3_class(fit, c("quorin", "quorin_fit"), exact = TRUE)
    expect_identical(fit$selection_criterion, "heldout")
    # the walk's held-out errors are the selection's, fold fit for fold
    # fit, up to where the walk stopped
    errors <- fit$selection$heldout_error
    walked <- !is.na(errors)
    last <- max(which(walked))
    expect_true(all(walked[seq_len(last)]), label = task)
    expect_identical(errors[walked], chosen$selection$heldout_error[walked],
                     label = task)
    best <- which(fit$selection$selected)
    expect_identical(errors[best], min(errors[walked]), label = task)
    expect_identical(fit$settings$lambda, fit$selection$lambda[best])
    # stopped once the error rose for good (the last three values above the
    # smallest by more than its standard error) or stopped falling (the
    # last four values not below the smallest)
    if (last < nrow(fit$selection)) {
      se <- sqrt(errors[best] * (1 - errors[best]) / n)
      expect_true(all(errors[last - 2:0] > errors[best] + se) ||
                    (best <= last - 4L && all(errors[last - 3:0] >= errors[best])),
                  label = task)
    }
    if (identical(min(chosen$selection$heldout_error), errors[best])) {
      expect_equal(coef(fit), coef(chosen), tolerance = 1e-6, label = task)
      expect_equal(fit$error_bound, chosen$error_bound, tolerance = 1e-6,
                   label = task)
    }
    expect_identical(fit$selection_epsilon, chosen$selection_epsilon)
    # the grid of the error criterion, from 5% of the hinge bound's limit
    # to D / prior_var
    D <- if (task == "classification") 4 * n else 2 * (n - 1)
    expect_equal(range(fit$selection$lambda), c(0.05 * sqrt(D / 2), D / 2))
    # a lambda given is fitted alone, from the prior
    alone <- quorin(d$x, d$y, task = task, prior_var = 2,
                    lambda = fit$settings$lambda, prior = "zero")
    expect_null(alone$selection)
    # the same optimum from another start: the objective to its tolerance,
    # the coefficients as far as the objective's flatness lets them settle
    expect_equal(alone$objective, fit$objective, tolerance = 1e-9)
    expect_equal(coef(alone), coef(fit), tolerance = 1e-4)
    start <- quorin(d$x, d$y, task = task, prior_var = 2, iterations = 0,
                    lambda = 3, prior = "zero")
    expect_equal(unname(start$mean), c(0, 0, 0))
    expect_equal(start$scale, sqrt(2))
  }
  # with fewer than 8 rows there is no error bound to choose by: lambda
  # keeps t = 1/2
  small <- suppressWarnings(quorin(d$x[1:6, ], c(1, -1, 1, -1, 1, -1),
                                   prior_var = 2, prior = "zero"))
  expect_equal(1 - 2 * small$settings$lambda^2 / 24, 0.5)
  expect_null(small$selection)
  # a given starting mean gets the default log-scale appended; a given one is used
  fit <- quorin(d$x, d$y, iterations = 0, init = c(1, 2, 3), lambda = sqrt(80), prior = "zero")
  expect_equal(unname(fit$mean), c(1, 2, 3))
  expect_equal(fit$scale, 1)
  fit <- quorin(d$x, d$y, iterations = 0, init = c(1, 2, 3, log(0.25)),
                lambda = sqrt(80), prior = "zero")
  expect_equal(fit$scale, 0.25)
})

test_that("the formula and default methods give the same fit", {
  d <- interface_data()
  frame <- d$frame
  frame$a[5] <- NA  # dropped by the formula's na.action
  keep <- setdiff(seq_len(nrow(frame)), 5)
  by_formula <- quorin(label ~ a + b, data = frame, lambda = 4, iterations = 80,
                       na.action = na.omit)
  by_matrix <- quorin(d$x[keep, ], d$frame$label[keep], lambda = 4,
                      iterations = 80)
  expect_equal(coef(by_formula), coef(by_matrix), tolerance = 1e-12)
  expect_equal(by_formula$scale, by_matrix$scale, tolerance = 1e-12)
  expect_equal(by_formula$bound, by_matrix$bound, tolerance = 1e-12)
  expect_identical(nobs(by_formula), length(keep))
  expect_identical(formula(by_formula), label ~ a + b)
  expect_error(formula(by_matrix), "made from a matrix")
  expect_identical(by_formula$call[[1]], as.name("quorin"))

  # subset, and a data frame given to the default method
  rows <- d$frame$b > 0
  sub <- quorin(label ~ b + a, data = d$frame, subset = b > 0, task = "ranking",
                iterations = 20)
  dflt <- quorin(d$frame[rows, c("b", "a")], d$frame$label[rows],
                 task = "ranking", iterations = 20)
  expect_equal(coef(sub), coef(dflt), tolerance = 1e-12)
  expect_equal(sub$bound, dflt$bound, tolerance = 1e-12)
})

test_that("intercept adds a constant column named \"(Intercept)\", or not", {
  d <- interface_data()
  with_const <- quorin(d$x, d$y, iterations = 30, standardize = FALSE)
  without <- quorin(d$x, d$y, iterations = 30, standardize = FALSE,
                    intercept = FALSE, optimizer = "descent",
                    lambda = sqrt(40 * 4 / 2))
  direct <- Quorin:::GDHingeCxx(matrix(c(0, 0, 0)), d$x, matrix(d$y), 30L,
                                sqrt(40 * 4 / 2), 1, FALSE, 0L, 1L, 0.05)
  expect_named(coef(with_const), c("(Intercept)", "a", "b"))
  expect_named(coef(without), c("a", "b"))
  expect_equal(unname(coef(without)), as.vector(direct$m), tolerance = 1e-12)
  expect_identical(ncol(model.matrix(without)), 2L)
  expect_identical(unname(model.matrix(with_const)[, 1]), rep(1, 40))
  # in a formula, "- 1" and intercept = FALSE mean the same
  minus_one <- quorin(label ~ a + b - 1, data = d$frame, iterations = 30)
  flag <- quorin(label ~ a + b, data = d$frame, iterations = 30,
                 intercept = FALSE)
  by_matrix <- quorin(d$x, d$y, iterations = 30, intercept = FALSE)
  expect_named(coef(minus_one), c("a", "b"))
  expect_equal(coef(minus_one), coef(flag))
  expect_equal(coef(minus_one), coef(by_matrix))
})

test_that("predict works on new data for all three types", {
  d <- interface_data()
  set.seed(21)
  new <- data.frame(b = stats::runif(6, -10, 30), a = stats::rnorm(6, 5, 2),
                    row.names = paste0("r", 1:6))
  raw <- cbind(1, new$a, new$b)
  fits <- list(
    formula = quorin(label ~ a + b, data = d$frame, iterations = 50),
    matrix = quorin(d$x, d$frame$label, iterations = 50),
    fixed_scale = quorin(label ~ a + b, data = d$frame, iterations = 50,
                         fit_scale = FALSE),
    raw = quorin(d$x, d$frame$label, iterations = 50, standardize = FALSE)
  )
  for (fit in fits) {
    link <- predict(fit, new)  # columns in another order than in the fit
    expect_named(link, rownames(new))
    expect_equal(unname(link), drop(raw %*% coef(fit)), tolerance = 1e-12)
    expect_identical(predict(fit, new[, c("a", "b")]), link)
    # columns the fit does not use, of any type, are ignored
    extra <- cbind(new, note = letters[1:6], label = "up")
    expect_identical(predict(fit, extra), link)
    classes <- predict(fit, new, type = "class")
    expect_identical(classes,
                     factor(ifelse(link > 0, "up", "down"), levels = c("down", "up")))
    z <- raw
    if (fit$settings$standardize) {
      z[, 2:3] <- scale(z[, 2:3, drop = FALSE], colMeans(d$x), apply(d$x, 2, sd))
    }
    s <- if (is.null(fit$scale)) 1 / 40 else fit$scale
    expected <- stats::pnorm(drop(z %*% fit$mean) / (s * sqrt(rowSums(z^2))))
    expect_equal(unname(predict(fit, new, type = "vote")), expected,
                 tolerance = 1e-12)
    # without newdata: the training rows
    expect_equal(predict(fit), fitted(fit))
    expect_length(predict(fit, type = "prob"), 40)
  }
  matrix_fit <- fits$matrix
  expect_equal(predict(matrix_fit, as.matrix(new)), predict(matrix_fit, new))
  # a named vector with one value per column is one row
  expect_equal(unname(predict(matrix_fit, unlist(new[2, ]))),
               unname(predict(matrix_fit, new)[2]))
  expect_error(predict(matrix_fit, new["a"]), "`newdata` lacks the columns b")
  expect_error(predict(fits$formula, new["b"]), "'a' not found")
})

test_that("predict goes through the terms of the formula: factors and transformations", {
  d <- interface_data()
  frame <- d$frame
  frame$group <- factor(rep(c("g1", "g2", "g3"), length.out = 40))
  fit <- quorin(label ~ log(a + 10) + group, data = frame, iterations = 40)
  expect_named(coef(fit), c("(Intercept)", "log(a + 10)", "groupg2", "groupg3"))
  new <- data.frame(group = c("g3", "g1"), a = c(2, 7))  # characters, one level missing
  raw <- cbind(1, log(new$a + 10), c(0, 0), c(1, 0))
  expect_equal(unname(predict(fit, new)), drop(raw %*% coef(fit)), tolerance = 1e-12)
  expect_error(predict(fit, data.frame(group = "g9", a = 1)), "new level")
})

test_that("\"vote\" agrees with the share of weights drawn from the Gaussian that score positive", {
  d <- interface_data()
  fit <- quorin(d$x, d$y, iterations = 50, lambda = 2, prior = "zero")
  new <- d$x[c(1, 9, 17, 30), ]
  z <- cbind(1, scale(new, colMeans(d$x), apply(d$x, 2, sd)))
  draws <- 20000
  set.seed(5)
  weights <- matrix(stats::rnorm(draws * 3, sd = fit$scale), ncol = 3) +
    matrix(fit$mean, draws, 3, byrow = TRUE)
  share <- rowMeans(z %*% t(weights) > 0)
  prob <- predict(fit, new, type = "vote")
  expect_true(all(prob > 0.02 & prob < 0.98))  # rows that test something
  expect_true(all(abs(prob - share) < 4 * sqrt(prob * (1 - prob) / draws)))

  # a zero row scores 0 whatever the weights: probability 1/2
  plain <- quorin(d$x, d$y, iterations = 20, intercept = FALSE,
                  standardize = FALSE, prior = "zero")
  expect_equal(unname(predict(plain, rbind(c(0, 0), c(1, 1)), type = "vote")[1]),
               0.5)
})

test_that("print and summary report the bound, the training fit and the settings", {
  d <- interface_data()
  fit <- quorin(label ~ a + b, data = d$frame, iterations = 30, lambda = 3)
  expect_output(print(fit), "Quorin classification fit")
  expect_output(print(fit), format(fit$bound, digits = 5), fixed = TRUE)
  s <- summary(fit)
  expect_s3_class(s, "summary.quorin")
  expect_equal(s$training_error,
               mean((drop(cbind(1, d$x) %*% coef(fit)) > 0) != (d$y > 0)))
  expect_output(print(s), "Training error")
  expect_output(print(s), "lambda = 3, prior_var = 1, epsilon = 0.05")

  ranker <- quorin(d$x, d$y, task = "ranking", iterations = 20, fit_scale = FALSE)
  scores <- drop(cbind(1, d$x) %*% coef(ranker))
  pairs <- outer(scores[d$y > 0], scores[d$y < 0], "-")
  expect_equal(summary(ranker)$training_auc, mean((pairs > 0) + 0.5 * (pairs == 0)))
  expect_output(print(summary(ranker)), "Training AUC")
  expect_output(print(ranker), "fixed at 1/n = 0.025 (not fitted)", fixed = TRUE)
})

test_that("the bound is the PAC-Bayesian bound with the KL divergence in full", {
  d <- interface_data()
  x <- cbind(1, d$x)
  m <- c(0.2, 0.3, -0.05)
  s <- 0.4
  for (prior_var in c(0.5, 1, 5)) {
    for (task in c("classification", "ranking")) {
      fit <- quorin(d$x, d$y, task = task, lambda = 3, prior_var = prior_var,
                    iterations = 0, standardize = FALSE, init = c(m, log(s)), prior = "zero")
      if (task == "classification") {
        a <- d$y * x
        D <- 4 * nrow(x)
      } else {
        pairs <- expand.grid(i = which(d$y == 1), j = which(d$y == -1))
        a <- 2 * (x[pairs$i, ] - x[pairs$j, ])
        D <- 2 * (nrow(x) - 1)
      }
      g <- 1 - drop(a %*% m)
      sigma <- s * sqrt(rowSums(a^2))
      risk <- mean(g * pnorm(g / sigma) + sigma * dnorm(g / sigma))
      t <- 1 - prior_var * 9 / D
      expected <- risk + (gaussian_kl(m, s, prior_var) + 9 / D - 0.5 * log(t) -
                            log(0.05)) / 3
      expect_equal(fit$bound, expected, tolerance = 1e-12,
                   info = paste(task, prior_var))
    }
  }
})

test_that("predict(newdata) finds a factor's levels by name and refuses the ones the fit did not see", {
  set.seed(1)
  d <- data.frame(a = rnorm(30),
                  f = factor(sample(c("p", "q", "r"), 30, TRUE),
                             levels = c("p", "q", "r", "s")),
                  y = factor(rep(c("n", "y"), 15)))
  fit <- quorin(y ~ a + f, data = d)  # "s" has no rows: dropped, as glm does
  b <- coef(fit)
  by_hand <- function(a, f) {
    unname(b[["(Intercept)"]] + b[["a"]] * a + b[["fq"]] * (f == "q") +
             b[["fr"]] * (f == "r"))
  }
  a <- c(0.1, -0.3, 2)
  f <- c("q", "p", "r")
  same <- list(
    character = data.frame(a = a, f = f),
    factor = data.frame(a = a, f = factor(f)),
    reordered = data.frame(a = a, f = factor(f, levels = c("r", "q", "p"))),
    wider = data.frame(a = a, f = factor(f, levels = c("z", "p", "q", "r"))))
  for (what in names(same)) {
    expect_equal(unname(predict(fit, same[[what]])), by_hand(a, f),
                 tolerance = 1e-12, label = what)
  }
  refused <- list(
    dropped = data.frame(a = 1, f = factor("s", levels = levels(d$f))),
    unseen = data.frame(a = 1, f = "t"))
  for (what in names(refused)) {
    expect_error(predict(fit, refused[[what]]),
                 "^`newdata` does not fit the fit's formula: factor f has new level.*\\(the fit knows f: p, q, r\\)$",
                 label = what)
  }
})
