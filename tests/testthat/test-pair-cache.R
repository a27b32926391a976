# The distances of a ranking model's pairs kept within a budget
# (src/model/ranking_risk.h): those of as many positives as it holds, the
# others computed in every pass, and the same sums whatever it holds.

test_that("a ranking model's sums are the same with all, some or none of its distances kept", {
  d <- labelled_rows(150, 11, seed = 5, labels = "shuffled")
  negatives <- sum(d$y < 0)
  per_positive <- 8 * negatives
  budgets <- c(none = 0, one = per_positive, some = 3.5 * per_positive,
               all_but_one = (sum(d$y > 0) - 1) * per_positive,
               all = 2^28)
  sums_with <- function(budget) {
    model <- model_of(d$x, "ranking", d$y, threads = 2L,
                      tuning = list(pair_budget = budget, positives = 2))
    on.exit(ns_model$model_free(model))
    set.seed(8)
    m <- rnorm(12, sd = 0.4)
    list(
      first = ns_model$model_sums(model, m, 0.3, 0L),   # fills what it keeps
      again = ns_model$model_sums(model, -m, 0.6, 0L),  # reads it
      drawn = ns_model$model_sums(model, m, 0.5, 40L),
      summary = ns_model$model_summary(model, m, 0.5)
    )
  }
  none <- sums_with(budgets[["none"]])
  for (budget in names(budgets)[-1L]) {
    expect_identical(sums_with(budgets[[budget]]), none, info = budget)
  }
})

test_that("quorin.pair_cache sets the budget of ranking fits and is checked", {
  d <- labelled_rows(90, 4, seed = 2, labels = "rule")
  plain <- quorin(d$x, d$y, task = "ranking", progress = FALSE)
  small <- withr::with_options(list(quorin.pair_cache = 0.001),
    quorin(d$x, d$y, task = "ranking", progress = FALSE))
  expect_identical(coef(small), coef(plain))
  expect_identical(small$error_bound, plain$error_bound)
  expect_snapshot(error = TRUE, {
    withr::with_options(list(quorin.pair_cache = -1),
      quorin(d$x, d$y, task = "ranking", progress = FALSE))
    withr::with_options(list(quorin.pair_cache = "lots"),
      quorin(d$x, d$y, task = "ranking", progress = FALSE))
  })
})

test_that("pairs of a row weighed 0 add nothing, whatever the budget, threads and tiles", {
  # Zeros among the weights of both classes: their pairs form no term and,
  # unless kept, no distance; the sums are those of every pair written out.
  d <- labelled_rows(150, 11, seed = 5, labels = "shuffled")
  set.seed(3)
  w <- round(stats::runif(150, 0, 2), 2) * (stats::runif(150) > 0.3)
  expect_true(any(w[d$y > 0] == 0) && any(w[d$y < 0] == 0))
  set.seed(8)
  m <- rnorm(12, sd = 0.4)
  z <- plain_design(d$x)
  expected <- weighted_plain_sums("ranking", z, d$y, w, m, 0.3)
  pairs <- full_terms("ranking", matrix(d$y), 150)$terms
  A <- term_vectors("ranking", z, matrix(d$y), pairs)
  counted <- w[pairs[, 1]] * w[pairs[, 2]]
  error <- sum(counted * stats::pnorm(-drop(A %*% m) / (0.3 * sqrt(rowSums(A^2)))))
  per_positive <- 8 * sum(d$y < 0)
  cases <- expand.grid(budget = c(0, 3.5 * per_positive, 2^28),
                       threads = c(1L, 3L), negatives = c(5L, 512L))
  runs <- lapply(seq_len(nrow(cases)), function(k) {
    model <- model_of(d$x, "ranking", d$y, threads = cases$threads[k],
                      tuning = list(pair_budget = cases$budget[k], positives = 2,
                                    negatives = cases$negatives[k], wave = 40))
    on.exit(ns_model$model_free(model))
    ns_model$model_weights(model, w)
    list(first = ns_model$model_sums(model, m, 0.3, 0L),
         again = ns_model$model_sums(model, -m, 0.6, 0L),
         summary = ns_model$model_summary(model, m, 0.3, TRUE, weights = w),
         whole = {
           ns_model$model_weights(model, NULL)
           ns_model$model_sums(model, m, 0.3, 0L)
         })
  })
  for (k in seq_along(runs)[-1L]) {
    expect_identical(runs[[k]], runs[[1L]], info = paste(cases[k, ], collapse = " "))
  }
  first <- runs[[1L]]$first
  expect_equal(first$value, expected$value, tolerance = 1e-12)
  expect_equal(first$gradient, expected$gradient, tolerance = 1e-12)
  expect_equal(first$scale, expected$scale, tolerance = 1e-12)
  expect_equal(runs[[1L]]$summary$error, error, tolerance = 1e-12)
  expect_equal(runs[[1L]]$whole$value,
               weighted_plain_sums("ranking", z, d$y, rep(1, 150), m, 0.3)$value,
               tolerance = 1e-12)
})

test_that("the kept distances outlive a relabelling with the same classes only", {
  d <- labelled_rows(60, 5, seed = 9, labels = "shuffled")
  swapped <- c(which(d$y > 0)[1:3], which(d$y < 0)[1:3])
  other <- d$y  # three rows of each class swap: the class sizes stay
  other[swapped] <- -other[swapped]
  set.seed(2)
  m <- rnorm(6, sd = 0.5)
  fresh <- function(y) {
    model <- model_of(d$x, "ranking", y, tuning = list(positives = 2))
    on.exit(ns_model$model_free(model))
    ns_model$model_sums(model, m, 0.4, 0L)
  }
  model <- model_of(d$x, "ranking", d$y, tuning = list(positives = 2))
  on.exit(ns_model$model_free(model))
  ns_model$model_sums(model, m, 0.4, 0L)  # keeps every distance
  for (y in list(d$y, 2 * d$y, other, d$y, -d$y)) {
    ns_model$model_labels(model, y)
    expect_identical(ns_model$model_sums(model, m, 0.4, 0L), fresh(y))
  }
})
