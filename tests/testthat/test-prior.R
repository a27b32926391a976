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
  # the default is the zero prior: the classifier the held-out error chose
  default <- quorin(two$x, two$y, progress = FALSE)
  expect_identical(default$prior$prior, "zero")
  expect_identical(default$prior$chosen, "zero")
  expect_identical(coef(default),
                   coef(quorin(two$x, two$y, prior = "zero", progress = FALSE)))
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
    level <- 0.05 / 2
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
  expect_equal(fit$prior$mean, 1.5 * unname(alone$mean), tolerance = 1e-5)
  expect_equal(fit$prior$prior_var, fit$prior$var * alone$scale^2,
               tolerance = 1e-5)
  expect_true(fit$prior$var %in% c(1 / 16, 1 / 64))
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

test_that("prior = \"better\" takes the better certificate, the zero prior's at epsilon / 2 and each learned one's at epsilon / 4", {
  fx <- prior_rows(n = 120, p = 3, seed = 2)
  default <- quorin(fx$x, fx$y, lambda = 8, calibrate = FALSE,
                    prior = "better", progress = FALSE)
  zero <- quorin(fx$x, fx$y, lambda = 8, prior = "zero", calibrate = FALSE,
                 progress = FALSE)
  learned <- quorin(fx$x, fx$y, lambda = 8, prior = "learned",
                    calibrate = FALSE, progress = FALSE)
  candidates <- default$prior$candidates
  expect_identical(candidates$prior, c("zero", "learned", "learned"))
  expect_equal(candidates$error_bound[1L], upper_kl_root(
    zero$gibbs_error, (zero$kl + log(2 * sqrt(120) / 0.025)) / 120),
    tolerance = 1e-8)
  n <- learned$prior$rows
  for (k in 2:3) {
    expect_equal(candidates$error_bound[k], upper_kl_root(
      candidates$gibbs_error[k], (candidates$kl[k] + log(2 * sqrt(n) / 0.0125)) / n),
      tolerance = 1e-8)
  }
  # the same Gaussians as the learned prior's alone, at another level
  expect_equal(candidates[2:3, c("kl", "gibbs_error")],
               learned$prior$candidates[, c("kl", "gibbs_error")],
               ignore_attr = TRUE, tolerance = 1e-12)
  expect_identical(default$error_bound, min(candidates$error_bound))
  chosen <- if (default$prior$chosen == "zero") zero else learned
  expect_equal(coef(default), coef(chosen), tolerance = 1e-12)
  expect_equal(default$kl, chosen$kl, tolerance = 1e-12)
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
    fit$gibbs_error, (kl + log(2 * sqrt(n) / 0.025)) / n), tolerance = 1e-8)
})

test_that("one against the rest: each class's bound over the other rows with its own learned prior, at epsilon / (2K)", {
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
      gibbs, (kl + log(2 * sqrt(n) / (0.025 / 3))) / n), tolerance = 1e-8)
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
