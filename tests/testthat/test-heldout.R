# lambda chosen by the held-out error of the mean classifier, over folds of
# one model of the data, and the probabilities calibrated on the out-of-fold
# scores: against a plain-R cross-validation of separate fits, glm on the
# same scores, and the folds' own properties.

folds_of <- function(y, count = 5L) {
  classes <- if (is.factor(y)) as.integer(y) else as.integer(y > 0) + 1L
  Quorin:::stratified_folds(classes, count, numeric(max(classes)))
}

# The out-of-fold scores of separate fits of the other folds' rows (no
# standardisation, so that a fit of a subset is the fit of those rows as
# weighed), at lambda. A fold's fit inside quorin() sums its terms over all
# the rows (those of the fold weigh 0), these over the others alone: the
# sums differ in their last bits, and at the folds' loose tolerance the
# optima by about 1e-6, which may move a held-out row that lies on the
# boundary to the other side: errors are compared to within one row.
within_one_row <- function(a, b, n, label) {
  expect_lte(max(abs(a - b)), 1 / n + 1e-12, label = label)
  expect_gte(mean(abs(a - b) < 1e-12), 0.75, label = label)
}
plain_cross_validation <- function(x, y, ids, lambda, ...) {
  scores <- NULL
  for (f in sort(unique(ids))) {
    train <- ids != f
    fit <- suppressWarnings(quorin(x[train, , drop = FALSE], y[train],
                                   lambda = lambda, standardize = FALSE,
                                   tolerance = 1e-5, calibrate = FALSE,
                                   prior = "zero", ...))
    held <- predict(fit, x[!train, , drop = FALSE])
    if (is.null(scores)) {
      scores <- if (is.null(dim(held))) rep(NA_real_, length(y)) else
        matrix(NA_real_, length(y), ncol(held))
    }
    if (is.null(dim(held))) scores[!train] <- held else
      scores[!train, ] <- held
  }
  scores
}

test_that("the folds are stratified, the same on every call, and those of shards are the whole's", {
  set.seed(3)
  y <- factor(sample(c("a", "b", "c"), 103, TRUE, prob = c(0.6, 0.3, 0.1)))
  ids <- folds_of(y)
  expect_identical(folds_of(y), ids)
  for (k in levels(y)) {
    per_fold <- tabulate(ids[y == k], 5L)
    expect_lte(max(per_fold) - min(per_fold), 1L, label = k)
  }
  # a slice of the rows, ranked from the rows of each class before it,
  # gets the folds the whole gives it
  cut <- 40L
  before <- tabulate(as.integer(y[seq_len(cut)]), 3L)
  tail <- Quorin:::stratified_folds(as.integer(y[-seq_len(cut)]), 5L, before)
  expect_identical(tail, ids[-seq_len(cut)])
  # and the draw is not the rows' order dealt in turn
  expect_false(identical(ids[y == "a"], rep_len(1:5, sum(y == "a"))))
})

test_that("the held-out error is a plain-R cross-validation's, for every kind", {
  d <- interface_data(n = 60, seed = 4)
  three <- factor(ifelse(d$x[, "a"] > 5.5, "high",
                         ifelse(d$y > 0, "mid", "low")))
  cases <- list(
    list(name = "two classes", y = d$y, args = list()),
    list(name = "ranking", y = d$y, args = list(task = "ranking")),
    list(name = "joint", y = three, args = list(risk = "hinge")),
    list(name = "one against the rest", y = three,
         args = list(multiclass = "ovr")))
  for (case in cases) {
    ids <- folds_of(case$y)
    lambda <- 7
    fit <- suppressWarnings(do.call(quorin_select, c(
      list(d$x, case$y, lambda = lambda, standardize = FALSE), case$args)))
    scores <- do.call(plain_cross_validation,
                      c(list(d$x, case$y, ids, lambda), case$args))
    wrong <- if (identical(case$args$task, "ranking")) {
      pairs <- 0
      total <- 0
      for (f in 1:5) {
        s <- scores[ids == f]
        y <- case$y[ids == f]
        diff <- outer(s[y > 0], s[y < 0], "-")
        pairs <- pairs + sum(diff < 0) + 0.5 * sum(diff == 0)
        total <- total + length(diff)
      }
      pairs / total
    } else if (is.null(dim(scores))) {
      mean((scores > 0) != (case$y > 0))
    } else {
      mean(max.col(scores, ties.method = "first") != as.integer(case$y))
    }
    expect_equal(fit$selection$heldout_error, wrong, tolerance = 1 / 60,
                 label = case$name)
    expect_identical(fit$heldout, list(folds = 5L, held_out = 5L))
  }
})

test_that("a vector of folds is taken as given, a number of folds stratified", {
  d <- interface_data(n = 60, seed = 4)
  ids <- rep(c(2, 7, 9), 20)
  fit <- quorin(d$x, d$y, lambda = 5, standardize = FALSE, folds = ids, prior = "zero")
  scores <- plain_cross_validation(d$x, d$y, ids, 5)
  within_one_row(fit$heldout$error, mean((scores > 0) != (d$y > 0)), 60,
                 "given")
  expect_identical(fit$heldout$folds, 3L)
  three <- quorin(d$x, d$y, lambda = 5, standardize = FALSE, folds = 3, prior = "zero")
  scores <- plain_cross_validation(d$x, d$y, folds_of(d$y, 3L), 5)
  within_one_row(three$heldout$error, mean((scores > 0) != (d$y > 0)), 60,
                 "three")
})

test_that("the default walk's held-out errors follow each fold's fits warm-started along the grid", {
  d <- interface_data(n = 60, seed = 8)
  fit <- quorin(d$x, d$y, standardize = FALSE, prior = "zero")
  grid <- fit$selection$lambda
  walked <- which(!is.na(fit$selection$heldout_error))
  ids <- folds_of(d$y)
  starts <- rep(list(NULL), 5)
  errors <- numeric()
  for (g in walked) {
    wrong <- 0
    for (f in 1:5) {
      train <- ids != f
      one <- suppressWarnings(quorin(d$x[train, ], d$y[train], lambda = grid[g],
                                     standardize = FALSE, tolerance = 1e-5,
                                     calibrate = FALSE, init = starts[[f]], prior = "zero"))
      starts[[f]] <- c(one$mean, log(one$scale))
      wrong <- wrong + sum((predict(one, d$x[!train, ]) > 0) != (d$y[!train] > 0))
    }
    errors <- c(errors, wrong / 60)
  }
  within_one_row(fit$selection$heldout_error[walked], errors, 60, "walk")
})

test_that("the probabilities are Platt's curve and the multinomial of the scores, fitted on the out-of-fold scores", {
  d <- interface_data(n = 60, seed = 4)
  fit <- quorin(d$x, d$y, lambda = 7, standardize = FALSE, prior = "zero")
  scores <- plain_cross_validation(d$x, d$y, folds_of(d$y), 7)
  positive <- d$y > 0
  targets <- ifelse(positive, (sum(positive) + 1) / (sum(positive) + 2),
                    1 / (sum(!positive) + 2))
  platt <- suppressWarnings(stats::glm(targets ~ scores,
                                       family = stats::binomial))
  # the curve itself on the same scores, exactly; the fit's on its own
  # folds' scores, within what their optima differ
  curve <- Quorin:::calibrate_two_classes(scores, positive, rep(1, 60), 1:60)
  expect_equal(curve$coefficients, unname(coef(platt)), tolerance = 1e-10)
  expect_equal(fit$calibration$coefficients, unname(coef(platt)),
               tolerance = 1e-4)
  new <- d$x[1:5, ]
  expect_equal(unname(predict(fit, new, type = "prob")),
               unname(stats::plogis(cbind(1, predict(fit, new)) %*%
                                      fit$calibration$coefficients)[, 1]),
               tolerance = 1e-12)

  # K classes: P(k) proportional to exp(t z_k + b_k), one pseudo-row of
  # each class at the scores' mean, by an optimiser of its own
  three <- factor(ifelse(d$x[, "a"] > 5.5, "high",
                         ifelse(d$y > 0, "mid", "low")))
  joint <- quorin(d$x, three, lambda = 7, standardize = FALSE, risk = "hinge", prior = "zero")
  z <- plain_cross_validation(d$x, three, folds_of(three), 7, risk = "hinge")
  zz <- rbind(z, matrix(colMeans(z), 3, 3, byrow = TRUE))
  yy <- c(as.integer(three), 1:3)
  loss <- function(theta) {
    a <- theta[1] * zz + matrix(c(0, theta[2:3]), nrow(zz), 3, byrow = TRUE)
    -sum(a[cbind(seq_along(yy), yy)] - log(rowSums(exp(a))))
  }
  found <- stats::optim(c(1, 0, 0), loss, method = "Nelder-Mead",
                        control = list(reltol = 1e-14, maxit = 5000))
  curve <- Quorin:::calibrate_classes(z, three, rep(1, 60), 1:60,
                                      methods = "temperature")
  expect_equal(curve$coefficients, found$par, tolerance = 1e-5)
  # the multinomial of the three scores, P(k) proportional to
  # exp(b_k + <w_k, z>) with w_1 = 0, b_1 = 0 and a ridge of 1 on the w_k
  multinomial <- function(theta) {
    W <- rbind(0, matrix(theta[3:8], 2, 3))
    a <- zz %*% t(W) + matrix(c(0, theta[1:2]), nrow(zz), 3, byrow = TRUE)
    -sum(a[cbind(seq_along(yy), yy)] - log(rowSums(exp(a)))) +
      sum(theta[3:8]^2) / 2
  }
  other <- stats::optim(numeric(8), multinomial, method = "BFGS",
                        control = list(reltol = 1e-15, maxit = 5000))
  both <- Quorin:::calibrate_classes(z, three, rep(1, 60), 1:60)
  made <- Quorin:::calibrate_classes(z, three, rep(1, 60), 1:60,
                                     methods = "multinomial")
  expect_equal(made$coefficients, other$par, tolerance = 1e-4)
  # the curve of the smaller AIC on the 60 rows, 2 x their negative
  # log-likelihood plus 2 x the parameters (3 against 8)
  on_rows <- function(a) -sum(a[cbind(1:60, as.integer(three))] -
                                log(rowSums(exp(a[1:60, ]))))
  aic <- c(temperature = 2 * on_rows(found$par[1] * zz + matrix(
             c(0, found$par[2:3]), nrow(zz), 3, byrow = TRUE)) + 6,
           multinomial = 2 * on_rows(zz %*% t(rbind(0, matrix(other$par[3:8], 2, 3))) +
             matrix(c(0, other$par[1:2]), nrow(zz), 3, byrow = TRUE)) + 16)
  expect_equal(both$aic, aic, tolerance = 1e-4)
  expect_identical(both$method, names(which.min(aic)))
  expect_equal(joint$calibration$coefficients,
               if (both$method == "temperature") found$par else other$par,
               tolerance = 1e-2)
})

test_that("probabilities lie strictly between 0 and 1 and sum to 1, even where the classes separate", {
  fit <- quorin(Species ~ ., data = iris)
  far <- iris[c(1, 51, 101), ]
  far[, 1:4] <- far[, 1:4] * c(1, 1, 1, 50)
  for (rows in list(iris, far)) {
    prob <- predict(fit, rows, type = "prob")
    expect_true(all(prob > 0 & prob < 1))
    expect_equal(unname(rowSums(prob)), rep(1, nrow(rows)), tolerance = 1e-12)
  }
  setosa <- quorin(Species == "setosa" ~ ., data = iris)
  prob <- predict(setosa, iris, type = "prob")
  expect_true(all(prob > 0 & prob < 1))
})

test_that("a default fit is the same on every call and leaves R's random stream alone", {
  d <- interface_data(n = 60, seed = 4)
  set.seed(17)
  before <- stream_state()
  one <- quorin(d$x, d$y)
  expect_identical(stream_state(), before)
  expect_identical(quorin(d$x, d$y), one)
  joint <- quorin(Species ~ ., data = iris)
  expect_identical(stream_state(), before)
  expect_identical(quorin(Species ~ ., data = iris), joint)
})

test_that("without a calibration the vote is all there is; the vote is the drawn classifier's", {
  d <- interface_data(n = 60, seed = 4)
  raw <- quorin(d$x, d$y, lambda = 7, calibrate = FALSE)
  expect_null(raw$calibration)
  expect_snapshot(error = TRUE, predict(raw, d$x[1:3, ], type = "prob"))
  z <- cbind(1, scale(d$x))
  vote <- stats::pnorm(drop(z %*% raw$mean) / (raw$scale * sqrt(rowSums(z^2))))
  expect_equal(unname(predict(raw, type = "vote")), vote, tolerance = 1e-12)
})

test_that("bad folds are refused by name", {
  d <- interface_data(n = 20, seed = 4)
  cases <- list(
    "folds = 1" = list(folds = 1),
    "folds = 2.5" = list(folds = 2.5),
    "folds = 50" = list(folds = 50),
    "folds = NA" = list(folds = NA),
    "folds of length 3" = list(folds = c(1, 2, 3)),
    "folds all one" = list(folds = rep(1, 20)),
    "folds as text" = list(folds = rep(c("a", "b"), 10)),
    "calibrate = NA" = list(calibrate = NA))
  messages <- vapply(cases, function(args) {
    error_message(do.call(quorin, c(list(d$x, d$y, lambda = 2), args)))
  }, character(1))
  expect_snapshot(cat(sprintf("%s:\n  %s\n", names(messages), messages), sep = ""))
})

test_that("the default walks the whole grid below 2,000 rows, and from them stops once the held-out error has risen or stopped falling", {
  small <- interface_data(n = 300, seed = 3)
  fit <- quorin(small$x, small$y)
  expect_false(anyNA(fit$selection$heldout_error))
  large <- interface_data(n = 4000, seed = 3)
  fit <- quorin(large$x, large$y)
  errors <- fit$selection$heldout_error
  walked <- which(!is.na(errors))
  last <- max(walked)
  expect_identical(walked, seq_len(last))
  expect_lt(last, length(errors))
  chosen <- suppressWarnings(quorin_select(large$x, large$y))
  expect_identical(errors[walked], chosen$selection$heldout_error[walked])
  best <- which(fit$selection$selected)
  se <- sqrt(errors[best] * (1 - errors[best]) / 4000)
  rose <- all(errors[last - 2:0] > errors[best] + se)
  stalled <- best <= last - 4L && all(errors[last - 3:0] >= errors[best]) &&
    any(errors[seq_len(last)] < errors[1L])
  expect_true(rose || stalled)
})
