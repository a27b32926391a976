# Threads share the blocks of every pass of the model of a fit's data, and
# every sum adds the blocks in an order fixed by the data alone: a fit is
# the same to the bit on any number of threads (test-model.R holds the
# model's own passes to that, with blocks cut small). The module functions
# keep one thread. The pool that shares the blocks out is asked directly
# through pass_probe(): each thread takes its own run of blocks, then what
# is left of the others' runs; workers join when the system runs them.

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

test_that("every block of a pass runs once, on no more threads than asked", {
  probe <- Quorin:::pass_probe
  # the pool's workers made first, so that a pass could reach more of them
  # than it asks for; R's thread holds its first block until a worker has
  # run one, so that the workers of a pass take part
  probe(8L, 400L, TRUE, FALSE, FALSE)
  for (threads in c(1L, 2L, 3L, 8L)) for (blocks in c(0L, 1L, 5L, 400L)) {
    got <- probe(threads, blocks, TRUE, FALSE, FALSE)
    label <- sprintf("%d threads, %d blocks", threads, blocks)
    expect_identical(got$runs, rep(1L, blocks), label = label)
    expect_lte(got$threads, max(1L, min(threads, blocks)), label = label)
  }
  # passes one after another, each with a team of its own: a worker late for
  # one pass must run no block of the next, nor miss one
  runs <- vapply(1:300, function(k) {
    sum(probe(1L + k %% 5L, 30L, FALSE, FALSE, FALSE)$runs != 1L)
  }, integer(1))
  expect_identical(sum(runs), 0L)
  # a pass asked for within a block runs there, whole
  expect_identical(probe(4L, 50L, TRUE, FALSE, TRUE)$inner, rep(3L, 50L))
})

test_that("a block that fails on a worker stops its pass, and R hears why", {
  probe <- Quorin:::pass_probe
  got <- tryCatch(probe(4L, 200L, TRUE, TRUE, FALSE), error = identity)
  if (!inherits(got, "error")) {
    # no error: then no worker may have run a block
    expect_false(any(got$elsewhere), label = "a block run on a worker")
    skip("no worker ran within 5 s")
  }
  expect_match(conditionMessage(got), "^block [0-9]+ failed on a worker$")
  # the pool is whole after it
  expect_identical(probe(4L, 200L, TRUE, FALSE, FALSE)$runs, rep(1L, 200L))
})

test_that("a child forked after threaded fits fits too, to the same bits", {
  skip_on_os("windows")
  d <- named_rule_fixture(3000L, 20L, 1)
  fit <- function() quorin(d$x, d$y, threads = 3L)[c("coefficients", "objective")]
  parent <- fit()
  job <- parallel::mcparallel(fit(), silent = TRUE)
  child <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(child)) {
    tools::pskill(job$pid)
    parallel::mccollect(job)
  }
  expect_false(is.null(child), label = "the child's fit ended within 60 s")
  expect_identical(child[[1]], parent)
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

test_that("by default small fits take one thread, larger ones one per share of the work", {
  old <- options(quorin.threads = NULL)
  on.exit(options(old))
  team <- as.integer(min(8, max(1, Quorin:::available_cores() %/% 2)))
  share <- Quorin:::thread_work
  for (case in list(c(work = 0, threads = 1), c(2 * share - 1, 1),
                    c(2 * share, min(team, 2)), c(4 * share + 1, min(team, 4)),
                    c(1e9, team), c(Inf, team))) {
    expect_identical(Quorin:::default_threads(case[[1]]),
                     as.integer(case[[2]]), label = format(case[[1]]))
  }
  small <- interface_data(n = 200)
  expect_identical(quorin(small$x, small$y)$settings$threads, 1L)
  # the work of a ranking fit is its pairs times its columns
  pairs <- sum(small$y > 0) * sum(small$y < 0)
  expect_identical(quorin(small$x, small$y, task = "ranking")$settings$threads,
                   Quorin:::default_threads(pairs * 3))
  # a row times its intercept and column: 2 of work
  large <- named_rule_fixture(2 * share, 1L, 2)
  expect_identical(quorin(large$x, large$y, iterations = 0)$settings$threads,
                   min(team, 4L))
})
