# Long fits must stop when R is interrupted (Ctrl-C or a time limit), with
# R's own condition (an interrupt, or R's time-limit error), keep R's random
# stream saved, and leave the session working; fits that are not
# interrupted must be unchanged by the polling.

test_that("polling for interrupts leaves fits and the random stream unchanged", {
  d <- interrupt_fixture(40)
  cases <- list(
    list(iterations = 250L, line_search = FALSE, with_scale = TRUE),
    list(iterations = 230L, line_search = FALSE, with_scale = FALSE),
    list(iterations = 60L, line_search = TRUE, with_scale = TRUE),
    list(iterations = 60L, line_search = TRUE, with_scale = FALSE))
  for (cs in cases) {
    label <- paste(names(cs), unlist(cs), collapse = " ")
    ref <- descent_reference(task_model("classification", d$X, d$Y, 3, 2),
                             d$init[1:3, 1],
                             if (cs$with_scale) d$init[4, 1], nrow(d$X),
                             cs$iterations, 0L, cs$line_search)
    set.seed(5)
    fit <- Quorin:::GDHingeCxx(d$init, d$X, d$Y, cs$iterations, 2, 3,
                               cs$line_search, 0L, as.integer(cs$with_scale), 0.05)
    after <- runif(1)
    expect_equal(drop(fit$m), ref$m, tolerance = 1e-9, label = label)
    if (cs$with_scale) expect_equal(fit$s, ref$s, tolerance = 1e-9, label = label)
    set.seed(5)
    expect_identical(after, runif(ref$calls + 1L)[ref$calls + 1L], label = label)
  }
})

test_that("a time limit or Ctrl-C stops a fit of 10^9 iterations, and R's stream is saved", {
  big <- interrupt_fixture(2000)
  pairs <- interrupt_fixture(300)
  small <- interrupt_fixture(8)
  reference <- function() {
    set.seed(99)
    list(Quorin:::GDHingeCxx(small$init, small$X, small$Y, 30L, 1, 1, TRUE, 0L, 1L, 0.05),
         Quorin:::GDHingeAUCCxx(small$init, small$X, small$Y, 30L, 1, 1, TRUE, 3L, 1L, 0.05),
         runif(1))
  }
  before <- reference()
  cases <- list(
    list(fun = "GDHingeCxx", d = big, line_search = FALSE, batch = 0L, scale = 1L),
    list(fun = "GDHingeCxx", d = big, line_search = TRUE, batch = 5L, scale = 0L),
    list(fun = "GDHingeAUCCxx", d = pairs, line_search = TRUE, batch = 0L, scale = 1L),
    list(fun = "GDHingeAUCCxx", d = pairs, line_search = FALSE, batch = 7L, scale = 0L))
  for (k in seq_along(cases)) for (by in c("time limit", "signal")) {
    cs <- cases[[k]]
    label <- paste(cs$fun, "line search", cs$line_search, "batch", cs$batch, by)
    fun <- get(cs$fun, envir = asNamespace("Quorin"))
    set.seed(42)
    took <- system.time(
      how <- interrupt_after(1, fun(cs$d$init, cs$d$X, cs$d$Y, 1e9L, 1, 1,
                                    cs$line_search, cs$batch, cs$scale, 0.05),
                             by = by)
    )[["elapsed"]]
    expect_identical(how, stopped_by(by), label = label)
    # Loose on purpose (shared machines); uninterrupted this runs for hours.
    expect_lt(took, 30, label = label)
    # The values that the index sources took are gone from R's stream: the
    # next uniform is a later one of the same stream, not the first again.
    u <- runif(1)
    set.seed(42)
    position <- match(u, runif(3e6))
    expect_false(is.na(position), label = label)
    expect_gt(position, 1, label = label)
  }
  expect_identical(reference(), before)
})

test_that("a time limit also stops a single long evaluation", {
  n <- 60000  # 9e8 pairs: about a minute for one full ranking evaluation
  set.seed(1)
  X <- matrix(rnorm(n), n, 1)
  Y <- matrix(rep(c(1, -1), n / 2))
  cases <- list(
    list(fun = "GDHingeAUCCxx", X = X, Y = Y, batch = 0L),
    list(fun = "GDHingeAUCCxx", X = X, Y = Y, batch = .Machine$integer.max),
    list(fun = "GDHingeCxx", X = X[1:10, , drop = FALSE],
         Y = Y[1:10, , drop = FALSE], batch = .Machine$integer.max))
  for (cs in cases) {
    fun <- get(cs$fun, envir = asNamespace("Quorin"))
    set.seed(42)
    took <- system.time(
      how <- interrupt_after(1, fun(matrix(c(0.1, 0)), cs$X, cs$Y, 0L, 1, 1,
                                    FALSE, cs$batch, 1L, 0.05))
    )[["elapsed"]]
    expect_identical(how, stopped_by("time limit"), label = cs$fun)
    expect_lt(took, 30, label = cs$fun)  # loose: a hang detector, not a timing
    # the evaluation's seeds are gone from R's stream
    u <- runif(1)
    set.seed(42)
    expect_gt(match(u, runif(10)), 1, label = cs$fun)
  }
})

test_that("a time limit or Ctrl-C stops quorin() promptly and leaves the session working", {
  skip_on_cran()
  n <- 40000  # 4e8 pairs: several seconds for each evaluation
  set.seed(1)
  x <- matrix(rnorm(n), n, 1)
  y <- rep(c(1, -1), n / 2)
  small <- interrupt_fixture(40)
  refit <- function() quorin(small$X, small$Y, intercept = FALSE)$objective
  before <- refit()
  # L-BFGS runs inside a handler of errors that tries again in a wider box:
  # a time limit must pass through it, not start the second run. The
  # selection walks over lambda, fitting each.
  calls <- list(
    lbfgs = quote(quorin(x, y, task = "ranking", intercept = FALSE)),
    descent = quote(quorin(x, y, task = "ranking", intercept = FALSE,
                           optimizer = "descent", iterations = 1e6)),
    select = quote(quorin_select(x, y, task = "ranking", intercept = FALSE)))
  for (what in names(calls)) for (by in c("time limit", "signal")) {
    label <- paste(what, by)
    set.seed(3)
    stream <- .Random.seed
    took <- system.time(
      how <- interrupt_after(1, eval(calls[[what]]), by = by)
    )[["elapsed"]]
    expect_identical(how, stopped_by(by), label = label)
    expect_lt(took, 30, label = label)  # loose: a hang detector, not a timing
    expect_identical(.Random.seed, stream, label = label)
  }
  expect_identical(refit(), before)
})

# A pass of the model of a fit's data that an interrupt stops, on R's
# thread or on a team of two: the call ends promptly with an interrupt, the
# model (and what it keeps) stays usable, and the session fits again.
expect_interrupted <- function(label, pass, by = "time limit") {
  took <- system.time(how <- interrupt_after(1, pass(), by = by))[["elapsed"]]
  expect_identical(how, stopped_by(by), label = paste(label, by))
  expect_lt(took, 30, label = label)  # loose: a hang detector, not a timing
}

test_that("every long pass of the model stops at an interrupt, dense and sparse", {
  skip_on_cran()
  n <- 60000  # 9e8 pairs: far longer than the time limit on two threads
  set.seed(1)
  x <- matrix(rnorm(n), n, 1)
  y <- rep(c(1, -1), n / 2)
  small <- interrupt_fixture(40)
  refit <- function() quorin(small$X, small$Y, intercept = FALSE)$objective
  before <- refit()
  designs <- list(dense = x, sparse = methods::as(x, "CsparseMatrix"))
  cases <- list(c("dense", 1L), c("dense", 2L), c("sparse", 2L))
  for (case in cases) {
    kind <- case[1]
    threads <- as.integer(case[2])
    label <- function(what) sprintf("%s, %s, %d threads", what, kind, threads)
    pairs <- model_of(designs[[kind]], "ranking", y, threads = threads)
    rows <- model_of(designs[[kind]], "classification", y, threads = threads)
    m <- c(0.1, 0.2)
    expect_interrupted(label("ranking evaluation"), function() {
      ns_model$model_sums(pairs, m, 1)
    })
    expect_interrupted(label("pair error"), function() {
      ns_model$model_summary(pairs, m, 1)
    })
    for (model in list(rows, pairs)) {
      expect_interrupted(label("drawn terms"), function() {
        ns_model$model_sums(model, m, 1, .Machine$integer.max)
      })
    }
    for (by in c("time limit", "signal")) {
      expect_interrupted(label("descent"), function() {
        ns_model$model_descend(rows, c(m, 0), 1e9L, 1, 1, FALSE, 0L, TRUE)
      }, by)
    }
    # still usable: what the interrupted passes left behind is released or
    # whole
    expect_identical(ns_model$model_summary(rows, m, 1),
                     ns_model$model_summary(rows, m, 1), label = label("after"))
  }
  expect_identical(refit(), before)
})

test_that("building a dense model and a summary of its rows stop at an interrupt", {
  skip_on_cran()
  # long by size: 10^7 values, a build of tens of ms on one thread and a
  # summary of rows in blocks of one row. The limits have passed before the
  # pass begins, so that the first time a poll asks R (after 100 polls, a
  # few hundred rows) it stops, however fast the machine. (A sparse build or
  # row summary of this size takes under 0.1 s; the sparse passes are
  # stopped in the test above.)
  n <- 2e6
  set.seed(2)
  x <- matrix(rnorm(5 * n), n, 5)
  y <- rep(c(1, -1), n / 2)
  small <- interrupt_fixture(40)
  refit <- function() quorin(small$X, small$Y, intercept = FALSE)$objective
  before <- refit()
  took <- system.time(how <- interrupt_after(1e-3, model_of(
    x, "classification", NULL)))[["elapsed"]]
  expect_identical(how, stopped_by("time limit"), label = "model build")
  expect_lt(took, 30, label = "model build")
  m <- rep(0.1, 6)
  for (threads in 1:2) {
    label <- sprintf("summary, %d threads", threads)
    rows <- model_of(x, "classification", y, threads = threads,
                     tuning = list(rows = 1, terms = 1))
    took <- system.time(how <- interrupt_after(1e-3, ns_model$model_summary(
      rows, m, 1)))[["elapsed"]]
    expect_identical(how, stopped_by("time limit"), label = label)
    expect_lt(took, 30, label = label)
    expect_identical(ns_model$model_summary(rows, m, 1)$terms, n, label = label)
  }
  expect_identical(refit(), before)
})
