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
