# Sampled evaluations: the terms are those of a Mersenne Twister seeded with
# the truncated runif(1, 0, 2147483647), drawn with replacement through a
# uniform integer distribution (ranking seeds the positive source first, and
# each pair draws from it, then from the negative one).

test_that("a sampled call's objective is that of the seeded Mersenne Twister draws", {
  skip_without_draws()
  fx <- task_fixture(n = 7, p = 3, seed = 9)
  m <- c(0.3, -0.2, 0.5)
  s <- 0.7
  for (task in tasks) {
    for (k in c(4L, 5L)) {
      args <- fit_args(fx, init = matrix(c(m, log(s))), nbIter = 0L, lambda = 2,
                       priorVar = 1, batchSize = k, epsilon = 0.05)
      for (seed in 1:10) {
        set.seed(seed)
        expected <- plain_objective(task, m, s, fx$X, fx$Y, 1, 2,
                                    evaluation_terms(task, fx$Y, fx$n, k))
        set.seed(seed)
        fit <- estimate(task, args)
        expect_equal(objective_of(task, fit, args), expected, tolerance = 1e-12,
                     info = paste(task, k, seed))
      }
    }
  }
})

test_that("sampled rows are drawn with replacement, reproducibly", {
  fx <- task_fixture(n = 3, p = 2, seed = 5)
  m0 <- c(0.5, -0.9)
  s0 <- 0.4
  args <- fit_args(fx, init = matrix(c(m0, log(s0))), nbIter = 0L)
  obj_of <- function(res) objective_of("classification", res, args)
  # Objective over the multiset `rows`, as a sampled evaluation of
  # length(rows) terms gives it.
  over <- function(rows) {
    plain_objective("classification", m0, s0, fx$X, fx$Y, 1, 2,
                    list(terms = rows, count = length(rows)))
  }
  singles <- vapply(1:3, over, numeric(1))
  pairs <- expand.grid(i = 1:3, j = 1:3)
  pairs <- pairs[pairs$i <= pairs$j, ]
  doubles <- mapply(function(i, j) over(c(i, j)), pairs$i, pairs$j)
  which_of <- function(value, candidates) {
    hit <- which(abs(candidates - value) < 1e-10)
    if (length(hit) == 1) hit else NA_integer_
  }
  sampled <- function(k) {
    estimate("classification", utils::modifyList(args, list(batchSize = k)))
  }
  seen1 <- seen2 <- integer(0)
  for (seed in 1:40) {
    set.seed(seed)
    one <- sampled(1L)
    set.seed(seed)
    expect_identical(sampled(1L), one)
    seen1 <- c(seen1, which_of(obj_of(one), singles))
    seen2 <- c(seen2, which_of(obj_of(sampled(2L)), doubles))
  }
  expect_false(anyNA(seen1))
  expect_setequal(unique(seen1), 1:3)
  expect_false(anyNA(seen2))
  expect_true(any(pairs$i[seen2] == pairs$j[seen2]))  # a row drawn twice
  expect_true(any(pairs$i[seen2] != pairs$j[seen2]))
  # More terms than observations is allowed.
  set.seed(3)
  expect_true(is.finite(sampled(50L)$bound))
})

test_that("sampled pairs are drawn with replacement, among every label of the lists", {
  # One positive (row 1) against two negatives; a label 0 in row 3 is
  # listed as negative, so only sampling pairs it, with d = 1 * (x_1 - x_3).
  X <- rbind(c(0.2, 1.0), c(-0.4, 0.3), c(0.9, -0.5))
  m <- c(0.3, 0.5)
  s <- 0.8
  for (y in list(c(1, -1, -1), c(1, -1, 0))) {
    # lambda = 1.5 keeps t = 1 - lambda^2 / 4 > 0, so the bound can be inverted.
    args <- list(init = matrix(c(m, log(s))), X = X, Y = matrix(y), nbIter = 0L,
                 lambda = 1.5, priorVar = 1, lineSearch = FALSE, batchSize = 0L,
                 withScale = 1L, epsilon = 0.05)
    term <- function(j) {
      plain_objective("ranking", m, s, X, args$Y, 1, 1,
                      list(terms = cbind(1, j), count = 1)) -
        gauss_regulariser(m, s, 1)
    }
    c12 <- term(2)
    c13 <- term(3)
    # The full evaluation pairs only exact +1 with exact -1.
    full <- estimate("ranking", args)
    expect_equal(objective_of("ranking", full, args),
                 gauss_regulariser(m, s, 1) +
                   1.5 * (if (y[3] == -1) (c12 + c13) / 2 else c12),
                 tolerance = 1e-10)
    # Seven draws from two pairs: the risk sum is k * c12 + (7 - k) * c13
    # for a whole number k of draws of the pair (1, 2).
    batch <- 7L
    sampled <- utils::modifyList(args, list(batchSize = batch))
    counts <- numeric(0)
    for (seed in 1:6) {
      set.seed(seed)
      b <- estimate("ranking", sampled)
      set.seed(seed)
      expect_identical(estimate("ranking", sampled), b)
      risk_sum <- (objective_of("ranking", b, sampled) - gauss_regulariser(m, s, 1)) *
        batch / 1.5
      counts[seed] <- (risk_sum - batch * c13) / (c12 - c13)
    }
    expect_equal(counts, round(counts), tolerance = 1e-8)
    expect_true(all(counts >= 0 & counts <= batch))
    expect_gt(length(unique(round(counts))), 1)
  }
})

test_that("a sampled ranking objective divides by the batch size", {
  # All rows alike: every pair term is exactly 1, so any number of draws
  # averages to the full value.
  X <- matrix(c(0.5, -0.2), 4, 2, byrow = TRUE)
  args <- list(init = matrix(c(0.1, 0.2, log(0.5))), X = X, Y = matrix(c(1, -1, 1, -1)),
               nbIter = 0L, lambda = 2, priorVar = 1, lineSearch = FALSE,
               batchSize = 0L, withScale = 1L, epsilon = 0.05)
  full <- estimate("ranking", args)
  expect_equal(objective_of("ranking", full, args),
               gauss_regulariser(c(0.1, 0.2), 0.5, 1) + 2, tolerance = 1e-12)
  for (batch in c(1L, 3L, 50L)) {
    set.seed(batch)
    expect_equal(estimate("ranking", utils::modifyList(args, list(batchSize = batch)))$bound,
                 full$bound, tolerance = 1e-14, info = batch)
  }
})

test_that("the final objective is a sampled estimate at the returned point", {
  fx <- task_fixture(n = 4, p = 2, seed = 8)
  for (task in tasks) {
    # Every term that one draw can select.
    candidates <- if (task == "classification") as.list(seq_len(fx$n)) else {
      pairs <- full_terms(task, fx$Y, fx$n)$terms
      lapply(seq_len(nrow(pairs)), function(r) pairs[r, , drop = FALSE])
    }
    for (w in c(1L, 0L)) {
      for (seed in 1:5) {
        args <- fit_args(fx, nbIter = 3L, batchSize = 1L, withScale = w,
                         lineSearch = TRUE)
        set.seed(seed)
        res <- estimate(task, args)
        m <- drop(res$m)
        s <- if (w != 0) exp(res$s) else 1 / fx$n
        values <- vapply(candidates, function(term) {
          plain_objective(task, m, s, fx$X, fx$Y, 1, 2,
                          list(terms = term, count = 1))
        }, numeric(1))
        info <- paste(task, w, seed)
        expect_lt(min(abs(values - objective_of(task, res, args))), 1e-10, label = info)
        set.seed(seed)
        expect_identical(estimate(task, args), res, info = info)
      }
    }
  }
})
