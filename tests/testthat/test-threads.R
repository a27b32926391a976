# Threads share the blocks of every pass of the model of a fit's data, and
# every sum adds the blocks in an order fixed by the data alone: a fit is
# the same to the bit on any number of threads (test-model.R holds the
# model's own passes to that, with blocks cut small). The module functions
# keep one thread.

# What a fit is, for comparing fits made on different numbers of threads.
fit_values <- function(fit) {
  fit[c("coefficients", "scale", "bound", "error_bound", "gibbs_error",
        "hinge_risk", "objective", "iterations", "evaluations", "rows")]
}

test_that("fits, selections and multiclass fits are the same on 1, 2, 3 and 8 threads", {
  # Large enough for several blocks of rows, and of positives, per pass.
  d <- named_rule_fixture(3000L, 20L, 1)
  sparse <- d$x * (abs(d$x) > 1)
  cases <- list(
    list(x = d$x, task = "classification"),
    list(x = d$x, task = "ranking", iterations = 5),
    list(x = methods::as(sparse, "CsparseMatrix"), task = "classification"),
    list(x = methods::as(sparse, "CsparseMatrix"), task = "ranking",
         iterations = 5),
    list(x = d$x, task = "classification", optimizer = "descent",
         iterations = 20),
    list(x = d$x, task = "ranking", batch_size = 500, iterations = 20))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    fit <- function(threads) {
      set.seed(9)
      one <- suppressWarnings(do.call(quorin, c(
        list(cs$x, d$y, threads = threads), cs[setdiff(names(cs), "x")])))
      c(fit_values(one), stream = list(.Random.seed))
    }
    first <- fit(1L)
    for (threads in c(2L, 3L, 8L)) {
      expect_identical(fit(threads), first,
                       label = sprintf("case %d, %d threads", k, threads))
    }
  }
  grid <- c(0.5, 5, 50)
  chosen <- lapply(c(1L, 3L), function(threads) {
    suppressWarnings(quorin_select(d$x, d$y, lambda = grid, threads = threads))
  })
  expect_identical(chosen[[2]]$selection, chosen[[1]]$selection)
  expect_identical(fit_values(chosen[[2]]), fit_values(chosen[[1]]))
  classes <- factor(rep_len(c("p", "q", "r"), nrow(d$x)))
  multi <- lapply(c(1L, 3L), function(threads) {
    quorin(d$x, classes, threads = threads)
  })
  expect_identical(multi[[2]]$coefficients, multi[[1]]$coefficients)
  expect_identical(multi[[2]]$error_bound, multi[[1]]$error_bound)
})

test_that("threads and the option quorin.threads are checked by name", {
  d <- interface_data(n = 60)
  old <- options(quorin.threads = NULL)
  on.exit(options(old))
  for (bad in list(0, 1.5, "2", c(1, 2), NA, -1)) {
    expect_error(quorin(d$x, d$y, threads = bad),
                 "`threads` must be a single positive whole number",
                 fixed = TRUE)
    expect_error(quorin_select(d$x, d$y, threads = bad),
                 "`threads` must be a single positive whole number",
                 fixed = TRUE)
    options(quorin.threads = bad)
    expect_error(quorin(d$x, d$y),
                 "the option `quorin.threads` must be a single positive whole number",
                 fixed = TRUE)
    options(quorin.threads = NULL)
  }
  fit <- quorin(d$x, d$y, threads = 2)
  expect_identical(fit$settings$threads, 2L)
  expect_output(print(summary(fit)), "threads = 2", fixed = TRUE)
  options(quorin.threads = 1L)
  expect_identical(quorin(d$x, d$y)$settings$threads, 1L)
})

test_that("a team larger than the cores available is cut to them, said once", {
  d <- interface_data(n = 60)
  cores <- Quorin:::available_cores()
  said <- Quorin:::said
  rm(list = ls(said), envir = said)
  expect_message(fit <- quorin(d$x, d$y, threads = cores + 3),
                 sprintf("is more than the %d cores", cores),
                 class = "quorin_threads_capped")
  expect_identical(fit$settings$threads, as.integer(cores))
  expect_no_message(again <- quorin(d$x, d$y, threads = 1e6))
  expect_identical(again$settings$threads, as.integer(cores))
})

test_that("by default small fits take one thread, larger ones several", {
  old <- options(quorin.threads = NULL)
  on.exit(options(old))
  small <- interface_data(n = 200)
  expect_identical(quorin(small$x, small$y)$settings$threads, 1L)
  # the work of a ranking fit is its pairs times its columns
  pairs <- sum(small$y > 0) * sum(small$y < 0)
  expect_identical(quorin(small$x, small$y, task = "ranking")$settings$threads,
                   Quorin:::default_threads(pairs * 3))
  large <- named_rule_fixture(Quorin:::single_thread_work, 1L, 2)
  expect_identical(quorin(large$x, large$y, iterations = 0)$settings$threads,
                   as.integer(min(8, max(1, Quorin:::available_cores() %/% 2))))
})
