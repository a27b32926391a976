# The prior of the error bound: the zero prior, one learned from a share of
# the rows (its bound over the other rows), and the better of the two, each
# at epsilon / 2. Bounds are recomputed here from the fitted
# Gaussian by the helpers' own evaluations (helper-error-bound.R): the
# Gibbs error term by term, the divergence coordinate by coordinate, the kl
# inverted by a root finder.

prior_rows <- function(n = 90, p = 3, seed = 4) {
  labelled_rows(n, p, seed, labels = "rule", noise = 0.7)
}

# The rows that learn the prior, by the package (their dealing is checked
# on its own below).
share_of <- function(y) Quorin:::prior_share(y)

# The learned priors paid for by the union bound.
G <- nrow(Quorin:::prior_grid)

test_that("the share is three rows in ten of every class, the same on every call, and R's stream is left alone", {
  fx <- labelled_rows(200, 2, 8, labels = "shuffled", classes = 3)
  y <- factor(fx$y)
  share <- share_of(y)
  expect_identical(share, share_of(y))
  for (k in levels(y)) {
    expect_lte(abs(sum(share[y == k]) - 0.3 * sum(y == k)), 1)
  }
  two <- prior_rows()
  set.seed(12)
  before <- .Random.seed
  fit <- quorin(two$x, two$y, prior = "better", progress = FALSE)
  expect_identical(.Random.seed, before)
  again <- quorin(two$x, two$y, prior = "better", progress = FALSE)
  expect_identical(coef(again), coef(fit))
  expect_identical(again$error_bound, fit$error_bound)
  # the default is the better certificate
  default <- quorin(two$x, two$y, progress = FALSE)
  expect_identical(default$prior$prior, "better")
  expect_identical(coef(default), coef(fit))
})

test_that("a learned certificate is the kl bound of its Gaussian over the other rows, with the divergence to the learned prior", {
  cases <- list(
    list(task = "classification", kind = "dense"),
    list(task = "classification", kind = "sparse"),
    list(task = "ranking", kind = "dense"))
  fx <- prior_rows()
  for (case in cases) {
    x <- as_kind(fx$x, case$kind)
    fit <- quorin(x, fx$y, task = case$task, lambda = 6, prior = "learned",
                  calibrate = FALSE, progress = FALSE)
    fg <- fitted_gaussian(fit)
    others <- !share_of(fx$y)
    gibbs <- direct_gibbs(case$task, fg$x[others, ], fx$y[others], fg$m, fg$s)
    kl <- coordinate_kl(fg$m - fit$prior$mean, fg$s, fit$prior$prior_var)
    level <- 0.05 / G
    bound <- if (case$task == "classification") {
      n <- sum(others)
      upper_kl_root(gibbs, (kl + log(2 * sqrt(n) / level)) / n)
    } else {
      k <- min(sum(fx$y[others] > 0), sum(fx$y[others] < 0))
      upper_kl_root(gibbs, (kl + log((k + 1) / level)) / k)
    }
    label <- paste(case$task, case$kind)
    expect_equal(fit$gibbs_error, gibbs, tolerance = 1e-10, label = label)
    expect_equal(fit$kl, kl, tolerance = 1e-10, label = label)
    expect_equal(fit$error_bound, bound, tolerance = 1e-8, label = label)
    expect_equal(fit$prior$rows, sum(others))
    # the hinge bound stays the zero prior's over every row
    expect_equal(fit$bound, fit$hinge_risk + (coordinate_kl(fg$m, fg$s, 1) +
      36 / bound_denominator(case$task, fx$n) - 0.5 * log(
        1 - 36 / bound_denominator(case$task, fx$n)) - log(0.05)) / 6,
      tolerance = 1e-10, label = label)
  }
})

test_that("the learned prior is the share's own fit, and the Gaussian minimises the objective with the divergence to it", {
  fx <- prior_rows(n = 80, p = 2, seed = 9)
  lambda <- 5
  fit <- quorin(fx$x, fx$y, lambda = lambda, prior = "learned",
                standardize = FALSE, calibrate = FALSE, progress = FALSE)
  share <- share_of(fx$y)
  alone <- quorin(fx$x[share, ], fx$y[share], lambda = lambda, prior = "zero",
                  standardize = FALSE, calibrate = FALSE, progress = FALSE)
  expect_equal(fit$prior$mean, fit$prior$eta * unname(alone$mean),
               tolerance = 1e-5)
  expect_equal(fit$prior$prior_var, fit$prior$var * alone$scale^2,
               tolerance = 1e-5)
  expect_true(fit$prior$var %in% Quorin:::prior_grid$var)
  # an optimisation of its own: lambda times the mean smoothed hinge of
  # every row, plus the regulariser at m minus the prior's mean
  X <- cbind(1, fx$x)
  Y <- matrix(fx$y)
  mu <- fit$prior$mean
  v <- fit$prior$prior_var
  objective <- function(theta) {
    m <- theta[1:3]
    s <- exp(theta[4])
    plain_objective("classification", m, s, X, Y, v, lambda) -
      gauss_regulariser(m, s, v) + gauss_regulariser(m - mu, s, v)
  }
  own <- stats::optim(c(0, 0, 0, log(0.1)), objective, method = "BFGS",
                      control = list(reltol = 1e-14, maxit = 2000))
  ours <- c(unname(fit$mean), log(fit$scale))
  expect_lte(objective(ours), own$value + 1e-9)
  expect_equal(ours, own$par, tolerance = 1e-4)
})

test_that("prior = \"better\" takes the better certificate, the zero prior's at epsilon / 2 and each learned one's at epsilon / (2G)", {
  fx <- prior_rows(n = 120, p = 3, seed = 2)
  default <- quorin(fx$x, fx$y, lambda = 8, calibrate = FALSE,
                    prior = "better", progress = FALSE)
  zero <- quorin(fx$x, fx$y, lambda = 8, prior = "zero", calibrate = FALSE,
                 progress = FALSE)
  learned <- quorin(fx$x, fx$y, lambda = 8, prior = "learned",
                    calibrate = FALSE, progress = FALSE)
  candidates <- default$prior$candidates
  expect_identical(candidates$prior, c("zero", rep("learned", G)))
  expect_equal(candidates$error_bound[1L], upper_kl_root(
    zero$gibbs_error, (zero$kl + log(2 * sqrt(120) / 0.025)) / 120),
    tolerance = 1e-8)
  n <- learned$prior$rows
  for (k in 1 + seq_len(G)) {
    expect_equal(candidates$error_bound[k], upper_kl_root(
      candidates$gibbs_error[k],
      (candidates$kl[k] + log(2 * sqrt(n) / (0.05 / (2 * G)))) / n),
      tolerance = 1e-8)
  }
  # the same Gaussians as the learned prior's alone, at another level
  expect_equal(candidates[-1L, c("kl", "gibbs_error")],
               learned$prior$candidates[, c("kl", "gibbs_error")],
               ignore_attr = TRUE, tolerance = 1e-12)
  # the learned candidates below the zero prior's bound are tried in the
  # order of their bounds; the first whose held-out error is within the
  # allowance of the zero prior's is kept
  below <- which(candidates$prior == "learned" &
                   candidates$error_bound < candidates$error_bound[1L])
  below <- below[order(candidates$error_bound[below])]
  tried <- which(candidates$prior == "learned" &
                   !is.na(candidates$heldout_error))
  expect_identical(tried, sort(below[seq_along(tried)]))
  k <- match(default$error_bound, candidates$error_bound)
  zero_error <- candidates$heldout_error[1L]
  expect_true(all(candidates$heldout_error[setdiff(tried, k)] > zero_error))
  if (k > 1L) {
    expect_identical(k, below[length(tried)])
    expect_lte(candidates$heldout_error[k], zero_error + 0.01)
  } else {
    expect_identical(length(tried), length(below))
  }
  expect_identical(default$prior$chosen, candidates$prior[k])
  expect_equal(default$kl, candidates$kl[k], tolerance = 1e-12)
  # zero alone is today's certificate
  expect_equal(zero$prior$candidates$epsilon, 0.05)
  expect_identical(zero$prior$chosen, "zero")
})

test_that("K classes jointly: the prior's mean is K blocks, the bound the drawn classifier's over the other rows", {
  fx <- labelled_rows(90, 2, 5, labels = "shuffled", classes = 3)
  y <- factor(fx$y)
  fx$x <- fx$x + 1.5 * cbind(fx$y == 1, fx$y == 2)
  fit <- quorin(fx$x, y, lambda = 6, prior = "learned", calibrate = FALSE,
                progress = FALSE)
  fg <- fitted_gaussian(fit)
  M <- matrix(fit$mean, ncol = 3)
  mu <- matrix(fit$prior$mean, ncol = 3)
  kl <- sum(vapply(1:3, function(k) {
    coordinate_kl(M[, k] - mu[, k], fg$s, fit$prior$prior_var)
  }, numeric(1)))
  expect_equal(fit$kl, kl, tolerance = 1e-10)
  others <- which(!share_of(y))
  gibbs <- mean(vapply(others, function(i) {
    z <- drop(fg$x[i, ] %*% M)
    1 - vote_by_integration(z, fg$s * sqrt(sum(fg$x[i, ]^2)))[as.integer(y[i])]
  }, numeric(1)))
  expect_equal(fit$gibbs_error, gibbs, tolerance = 1e-7)
  n <- length(others)
  expect_equal(fit$error_bound, upper_kl_root(
    fit$gibbs_error, (kl + log(2 * sqrt(n) / (0.05 / G))) / n), tolerance = 1e-8)
})

test_that("one against the rest: each class's bound over the other rows with its own learned prior, at epsilon / (G K)", {
  fx <- labelled_rows(90, 2, 6, labels = "shuffled", classes = 3)
  fx$x <- fx$x + 1.5 * cbind(fx$y == 1, fx$y == 2)
  y <- factor(fx$y)
  fit <- quorin(fx$x, y, lambda = 6, prior = "learned", multiclass = "ovr",
                calibrate = FALSE, progress = FALSE)
  others <- !share_of(y)
  n <- sum(others)
  for (k in seq_along(fit$fits)) {
    one <- fit$fits[[k]]
    fg <- fitted_gaussian(one)
    yk <- ifelse(as.integer(y) == k, 1, -1)
    gibbs <- direct_gibbs("classification", fg$x[others, ], yk[others], fg$m,
                          fg$s)
    kl <- coordinate_kl(fg$m - fit$prior$mean[[k]], fg$s,
                        fit$prior$prior_var[[k]])
    expect_equal(one$error_bound, upper_kl_root(
      gibbs, (kl + log(2 * sqrt(n) / (0.05 / G / 3))) / n), tolerance = 1e-8)
  }
})

test_that("the bound counts the other rows as the bounds count rows: frequency weights as observations, class weights not at all", {
  fx <- prior_rows(n = 90, p = 2, seed = 3)
  others <- !share_of(fx$y)
  counts <- rep_len(1:3, 90)
  frequency <- quorin(fx$x, fx$y, lambda = 6, weights = counts,
                      frequency = TRUE, prior = "learned", calibrate = FALSE,
                      progress = FALSE)
  expect_equal(frequency$prior$rows, sum(counts[others]))
  fg <- fitted_gaussian(frequency)
  rows <- rep(which(others), counts[others])
  gibbs <- direct_gibbs("classification", fg$x[rows, ], fx$y[rows], fg$m, fg$s)
  expect_equal(frequency$gibbs_error, gibbs, tolerance = 1e-10)
  balanced <- quorin(fx$x, fx$y, lambda = 6, class_weights = "balanced",
                     prior = "learned", calibrate = FALSE, progress = FALSE)
  expect_equal(balanced$prior$rows, sum(others))
  fg <- fitted_gaussian(balanced)
  expect_equal(balanced$gibbs_error, direct_gibbs(
    "classification", fg$x[others, ], fx$y[others], fg$m, fg$s),
    tolerance = 1e-10)
})

test_that("the zero prior's held-out error over the rows that did not learn the prior is that of folds refitted alone", {
  fx <- prior_rows(n = 150, p = 3, seed = 2)
  lambda <- 8
  fit <- quorin(fx$x, fx$y, lambda = lambda, prior = "better",
                standardize = FALSE, calibrate = FALSE, progress = FALSE)
  others <- !share_of(fx$y)
  folds <- Quorin:::problem_folds(list(x = fx$x, y = fx$y), 5L)
  wrong <- 0
  for (f in 1:5) {
    alone <- quorin(fx$x[folds != f, ], fx$y[folds != f], lambda = lambda,
                    prior = "zero", standardize = FALSE, calibrate = FALSE,
                    progress = FALSE)
    held <- folds == f & others
    score <- drop(cbind(1, fx$x[held, , drop = FALSE]) %*% alone$mean)
    wrong <- wrong + sum((score > 0) != (fx$y[held] > 0))
  }
  expect_equal(fit$prior$candidates$heldout_error[1L], wrong / sum(others))
  # the learned one's counts the same rows
  tried <- !is.na(fit$prior$candidates$heldout_error)
  expect_true(all(fit$prior$candidates$heldout_error[tried] * sum(others) ==
                    round(fit$prior$candidates$heldout_error[tried] *
                            sum(others))))
})

test_that("a learned prior's fit is calibrated on its own out-of-fold scores, over the rows that did not learn the prior", {
  fx <- prior_rows(n = 120, p = 3, seed = 2)
  ns <- asNamespace("Quorin")
  seen <- new.env()
  suppressMessages(trace("calibrated_on", where = ns, print = FALSE,
                         tracer = bquote(assign("on", cv$calibration,
                                                envir = .(seen)))))
  on.exit(suppressMessages(untrace("calibrated_on", where = ns)))
  fit <- quorin(fx$x, fx$y, lambda = 8, prior = "better", progress = FALSE)
  expect_identical(fit$prior$chosen, "learned")
  expect_setequal(seen$on$rows, which(!share_of(fx$y)))
  zero <- quorin(fx$x, fx$y, lambda = 8, prior = "zero", progress = FALSE)
  expect_setequal(seen$on$rows, seq_len(120))
  expect_false(isTRUE(all.equal(fit$calibration, zero$calibration)))
})

test_that("a learned prior's classifier may err more than the zero prior's by 0.01, or twice the standard error of their difference where smaller", {
  # 2,000 held-out rows of class 1; the zero prior's scores err on the
  # first 200 (0.1); the learned one's on the first `wrong` of them and on
  # `extra` rows beyond: the standard error binds where the two differ on
  # few rows (16 rows more: 0.008 above, twice the error 0.004), 0.01
  # where they differ on many
  cases <- data.frame(
    wrong = c(200, 200, 200, 180, 100, 100),
    extra = c(0, 4, 16, 0, 119, 121),
    kept = c(TRUE, TRUE, FALSE, TRUE, TRUE, FALSE))
  n <- 2000
  y <- rep(1, n)
  zero <- list(calibration = list(scores = ifelse(seq_len(n) <= 200, -1, 1)))
  task <- list(classifies = TRUE)
  for (i in seq_len(nrow(cases))) {
    learned_scores <- ifelse(seq_len(n) <= cases$wrong[i] |
                               (seq_len(n) > 200 &
                                  seq_len(n) <= 200 + cases$extra[i]), -1, 1)
    cv <- list(error = matrix(mean(learned_scores < 0)),
               calibration = list(scores = learned_scores, rows = seq_len(n),
                                  weights = rep(1, n)))
    expect_identical(Quorin:::within_allowance(cv, zero, 0.1,
                                               list(y = y), task),
                     cases$kept[i], label = paste("case", i))
  }
})

test_that("the better certificate covers the drawn classifier's true error in at most about epsilon of seeded samples", {
  # Two Gaussian classes, the true error of N(m, s^2 I) from a large sample
  # of the same law (exact per row through the vote).
  draw <- function(n, seed) {
    set.seed(seed)
    y <- ifelse(stats::runif(n) < 0.4, 1, -1)
    x <- matrix(stats::rnorm(n * 3), n, 3) + outer(y, c(0.6, -0.3, 0))
    list(x = x, y = y)
  }
  test <- draw(20000, 1)
  epsilon <- 0.2
  runs <- 30
  missed <- c(better = 0, learned = 0)
  for (seed in seq_len(runs)) {
    train <- draw(150, 100 + seed)
    for (prior in names(missed)) {
      fit <- quorin(train$x, train$y, prior = prior, epsilon = epsilon,
                    calibrate = FALSE, progress = FALSE)
      vote <- predict(fit, test$x, type = "vote")
      error <- mean(ifelse(test$y > 0, 1 - vote, vote))
      missed[[prior]] <- missed[[prior]] + (fit$error_bound < error)
    }
  }
  expect_true(all(missed <= stats::qbinom(0.999, runs, epsilon)))
})

test_that("prior is checked, and a learned prior is refused where it cannot be had", {
  fx <- prior_rows()
  expect_snapshot(error = TRUE, {
    quorin(fx$x, fx$y, prior = "flat", progress = FALSE)
    quorin(fx$x, fx$y, prior = "learned", batch_size = 10, progress = FALSE)
    Quorin:::check_prior("learned", list(x = structure(list(),
                                         class = "quorin_shards")), "lbfgs")
    quorin(fx$x[1:10, ], fx$y[1:10], prior = "learned", lambda = 2,
           progress = FALSE)
  })
  # "better" falls back to the zero prior there
  descent <- quorin(fx$x, fx$y, lambda = 2, batch_size = 10, iterations = 20,
                    calibrate = FALSE, prior = "better", progress = FALSE)
  expect_identical(descent$settings$prior, "zero")
  small <- quorin(fx$x[1:10, ], fx$y[1:10], lambda = 2, prior = "better",
                  progress = FALSE)
  expect_identical(small$prior$chosen, "zero")
  expect_identical(nrow(small$prior$candidates), 1L)
  expect_identical(Quorin:::check_prior(
    "better", list(x = structure(list(), class = "quorin_shards")), "lbfgs"),
    "zero")
})

test_that("print, summary and glance say which prior, how many observations the bound counted, and each candidate's bound", {
  fx <- prior_rows(n = 150, p = 3, seed = 2)
  fit <- quorin(fx$x, fx$y, lambda = 8, calibrate = FALSE, prior = "better",
                progress = FALSE)
  info <- fit$prior
  shown <- paste(capture.output(print(fit)), collapse = " ")
  summarised <- paste(capture.output(print(summary(fit))), collapse = " ")
  for (text in list(shown, summarised)) {
    text <- gsub(" +", " ", text)
    expect_match(text, "Prior:", fixed = TRUE)
    expect_match(text, sprintf("counts %s %d observations",
                               if (info$chosen == "zero") "all" else
                                 "the other", info$rows), fixed = TRUE)
    for (b in info$candidates$error_bound) {
      expect_match(text, format(b, digits = 4), fixed = TRUE)
    }
  }
  glanced <- generics::glance(fit)
  expect_identical(glanced$prior, info$chosen)
  expect_identical(glanced$bound_nobs, info$rows)
  expect_identical(glanced$error_bound_zero, info$candidates$error_bound[1L])
  expect_identical(glanced$error_bound_learned,
                   min(info$candidates$error_bound[-1L]))
  expect_identical(glanced$error_bound, fit$error_bound)
})
