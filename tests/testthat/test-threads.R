# Threads split the terms of a pass, yet every sum still runs in term order:
# any number of threads must give the straightforward evaluation's bits, its
# errors and its use of R's random stream.

ns <- asNamespace("Quorin")
thread_counts <- c(1L, 2L, 3L, 8L)
# Small grains and slices, so that even these small passes are split over
# every thread asked for, in many chunks of uneven slices.
small_split <- list(grain = 2L, slice = 5L)

yardstick <- function() {
  skip_without_toolchain()
  straightforward()
}

threads_fixture <- function(n, p, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  y <- ifelse(drop(X %*% rnorm(p)) + rnorm(n) > 0, 1, -1)
  y[1:2] <- c(1, -1)
  list(X = X, Y = matrix(y), m = matrix(rnorm(p, sd = 0.3)), p = p)
}

# f()'s result, or its error message, from a fixed seed, with the stream
# state after it.
from_seed <- function(f) {
  set.seed(31)
  out <- tryCatch(f(), error = function(e) conditionMessage(e))
  list(out = out, seed = .Random.seed)
}

# One evaluation ("objective", "gradient" or "both") by the package on
# `threads` threads, and the same by the straightforward evaluation (both as
# Obj, then Deriv, which take the seeds that one ObjDeriv takes).
package_evaluation <- function(what, task, d, s, batch, threads,
                               tuning = small_split) {
  ns$risk_evaluation(task, what, d$m, s, d$X, d$Y, 2, 7, batch, threads,
                     "every evaluation", tuning)
}

yardstick_evaluation <- function(sf, what, task, d, s, batch) {
  out <- list()
  if (what != "gradient") {
    out$objective <- sf$objective(task, d$m, s, d$X, d$Y, 2, 7, batch)
  }
  if (what != "objective") {
    out$gradient <- sf$gradient(task, d$m, s, d$X, d$Y, 2, 7, batch)
  }
  out
}

test_that("evaluations give the straightforward bits on 1, 2, 3 and 8 threads", {
  sf <- yardstick()
  # p on both sides of 8 and of 32 (Armadillo's switch to BLAS); batch 0 is
  # every term, 37 draws; 97 observations give 97 terms, 23 about 130 pairs.
  cases <- expand.grid(p = c(7L, 9L, 31L, 33L), batch = c(0L, 37L),
                       what = c("objective", "gradient", "both"),
                       task = c("classification", "ranking"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- threads_fixture(if (cs$task == "ranking") 23L else 97L, cs$p, k)
    s <- c(0.05, 1.3)[k %% 2L + 1L]
    expected <- from_seed(function() yardstick_evaluation(sf, cs$what, cs$task,
                                                          d, s, cs$batch))
    expect_type(expected$out, "list")
    for (threads in thread_counts) {
      expect_identical(
        from_seed(function() package_evaluation(cs$what, cs$task, d, s,
                                                cs$batch, threads)),
        expected,
        label = sprintf("%s, p %d, batch %d, %s, %d threads", cs$task, cs$p,
                        cs$batch, cs$what, threads))
    }
  }
})

test_that("the default split and the pair cache do not change the bits", {
  sf <- yardstick()
  # Beyond the small split: the default grain and slice on a larger pass, the
  # slice larger than a thread's share, and no room for the pair norms.
  tunings <- list(default = NULL, wide = list(grain = 1L, slice = 1000L),
                  uncached = c(small_split, pair_budget = 0))
  for (task in c("classification", "ranking")) {
    d <- threads_fixture(if (task == "ranking") 160L else 6000L, 40L, 5)
    expected <- from_seed(function() yardstick_evaluation(sf, "both", task, d,
                                                          0.4, 0L))
    for (name in names(tunings)) {
      for (threads in c(1L, 8L)) {
        expect_identical(
          from_seed(function() package_evaluation("both", task, d, 0.4, 0L,
                                                  threads, tunings[[name]])),
          expected, label = sprintf("%s, %s, %d threads", task, name, threads))
      }
    }
  }
})

test_that("a failing term gives the same error and stream on every thread count", {
  sf <- yardstick()
  d <- threads_fixture(100L, 12L, 3)
  with_nan <- d
  with_nan$X[c(50L, 71L), 4] <- NaN  # in the middle of a block of terms
  negative_nan <- d
  negative_nan$X[which(d$Y < 0)[9], 2] <- NaN
  short <- d
  short$Y <- d$Y[1:60, , drop = FALSE]
  # Every thread's first slice fails, the first on a NaN, later ones on
  # labels that are missing: the error is the first term's.
  nan_then_short <- d
  nan_then_short$X[3L, 5L] <- NaN
  nan_then_short$Y <- d$Y[1:8, , drop = FALSE]
  cases <- list(
    list(task = "classification", d = with_nan, batch = 0L),
    list(task = "classification", d = with_nan, batch = 90L),
    list(task = "ranking", d = negative_nan, batch = 0L),
    list(task = "ranking", d = negative_nan, batch = 400L),
    list(task = "classification", d = short, batch = 80L),
    list(task = "ranking", d = short, batch = 0L),
    list(task = "classification", d = nan_then_short, batch = 0L))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    for (what in c("objective", "gradient", "both")) {
      expected <- from_seed(function() yardstick_evaluation(sf, what, cs$task,
                                                            cs$d, 0.3,
                                                            cs$batch))
      expect_type(expected$out, "character")
      for (threads in thread_counts) {
        expect_identical(
          from_seed(function() package_evaluation(what, cs$task, cs$d, 0.3,
                                                  cs$batch, threads)),
          expected,
          label = sprintf("case %d (%s), %s, %d threads", k, cs$task, what,
                          threads))
      }
    }
  }
})

# descent_fit() with the modules' seeding on `threads` threads, beside the
# straightforward fit; `center` and `scale` standardise X on the way in.
package_fit <- function(cs, d, threads, seeding = "every evaluation",
                        center = NULL, scale = NULL, tuning = small_split) {
  out <- ns$descent_fit(cs$task, d$X, drop(d$Y), center, scale, cs$init,
                        cs$iterations, 3, 2, cs$ls, cs$batch, cs$scale, 0.05,
                        seeding, threads, tuning)
  out[c("m", if (cs$scale) "s", "bound")]
}

yardstick_fit <- function(sf, cs, X, Y) {
  sf$fit(cs$task, matrix(cs$init), X, Y, cs$iterations, 3, 2, cs$ls, cs$batch,
         as.integer(cs$scale), 0.05)
}

fit_cases <- function() {
  grid <- expand.grid(p = c(7L, 9L, 31L, 33L), batch = c(0L, 11L),
                      task = c("classification", "ranking"),
                      stringsAsFactors = FALSE)
  cases <- lapply(seq_len(nrow(grid)), function(k) {
    c(as.list(grid[k, ]), list(ls = FALSE, scale = k %% 2L == 0L,
                               iterations = 200L))
  })
  # The line search's full trials fill the pair cache, which the sampled
  # gradients then read.
  c(cases, list(
    list(task = "ranking", p = 9L, batch = 11L, ls = TRUE, scale = TRUE,
         iterations = 30L),
    list(task = "ranking", p = 33L, batch = 0L, ls = TRUE, scale = FALSE,
         iterations = 30L),
    list(task = "classification", p = 33L, batch = 11L, ls = TRUE,
         scale = TRUE, iterations = 30L)))
}

test_that("200-iteration fits give the straightforward bits on 1, 2, 3 and 8 threads", {
  sf <- yardstick()
  cases <- fit_cases()
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    d <- threads_fixture(if (cs$task == "ranking") 24L else 90L, cs$p, 40 + k)
    cs$init <- c(drop(d$m), if (cs$scale) log(0.5))
    expected <- from_seed(function() yardstick_fit(sf, cs, d$X, d$Y))
    expect_type(expected$out, "list")
    budgets <- if (cs$task == "ranking") c(128 * 2^20, 0) else 128 * 2^20
    for (threads in thread_counts) {
      for (budget in budgets) {
        tuning <- c(small_split, pair_budget = budget)
        expect_identical(
          from_seed(function() package_fit(cs, d, threads, tuning = tuning)),
          expected,
          label = sprintf("%s, p %d, batch %d, line search %s, %d threads, budget %g",
                          cs$task, cs$p, cs$batch, cs$ls, threads, budget))
      }
    }
  }
})

test_that("quorin()'s seeding and standardisation keep the bits on every thread count", {
  sf <- yardstick()
  cases <- Filter(function(cs) !cs$ls, fit_cases())
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    d <- threads_fixture(if (cs$task == "ranking") 24L else 90L, cs$p, 70 + k)
    cs$init <- c(rep(0, cs$p), if (cs$scale) log(0.5))
    center <- colMeans(d$X)
    spread <- apply(d$X, 2L, stats::sd)
    standardised <- sweep(sweep(d$X, 2L, center), 2L, spread, "/")
    expected <- from_seed(function() yardstick_fit(sf, cs, standardised, d$Y))
    # A full fit leaves the stream alone; a sampled one without line search
    # takes the seeds that the modules take.
    if (cs$batch == 0L) expected$seed <- from_seed(function() NULL)$seed
    for (threads in thread_counts) {
      expect_identical(
        from_seed(function() package_fit(cs, d, threads,
                                         "only evaluations that draw",
                                         center, spread)),
        expected,
        label = sprintf("%s, p %d, batch %d, %d threads", cs$task, cs$p,
                        cs$batch, threads))
    }
  }
})

test_that("quorin() and quorin_select() take threads, checked by name", {
  d <- interface_data(n = 120)
  for (task in c("classification", "ranking")) {
    fits <- lapply(c(1L, 2L), function(threads) {
      quorin(d$x, d$y, task = task, iterations = 50, threads = threads)
    })
    expect_identical(fits[[2]]$coefficients, fits[[1]]$coefficients)
    expect_identical(fits[[2]]$bound, fits[[1]]$bound)
    expect_identical(fits[[2]]$settings$threads, 2L)
  }
  three <- factor(rep(c("p", "q", "r"), length.out = nrow(d$x)))
  multi <- lapply(c(1L, 2L), function(threads) {
    quorin(d$x, three, iterations = 30, threads = threads)
  })
  expect_identical(multi[[2]]$coefficients, multi[[1]]$coefficients)
  expect_identical(multi[[2]]$settings$threads, 2L)
  expect_warning(
    chosen <- quorin_select(label ~ a + b, data = d$frame, lambda = c(2, 5),
                            iterations = 20, threads = 1),
    "may lie beyond it")
  expect_identical(chosen$settings$threads, 1L)
  expect_output(print(summary(fits[[2]])), "threads = 2", fixed = TRUE)
  # The option sets the default; without it, half the cores, 1 to 8.
  expect_identical(quorin(d$x, d$y)$settings$threads, 2L)
  old <- options(quorin.threads = NULL)
  on.exit(options(old))
  expect_identical(quorin(d$x, d$y)$settings$threads,
                   as.integer(min(8, max(1, parallel::detectCores() %/% 2))))
  for (bad in list(0, 1.5, "2", c(1, 2), NA, -1, 2000)) {
    expect_error(quorin(d$x, d$y, threads = bad),
                 "`threads` must be a single positive whole number",
                 fixed = TRUE)
    expect_error(quorin_select(d$x, d$y, threads = bad),
                 "`threads` must be a single positive whole number",
                 fixed = TRUE)
  }
})

test_that("an interrupt stops a threaded evaluation promptly", {
  n <- 60000  # 9e8 pairs: far longer than the time limit on two threads
  set.seed(1)
  X <- matrix(rnorm(n), n, 1)
  Y <- matrix(rep(c(1, -1), n / 2))
  cases <- list(
    list(what = "both", batch = 0L),
    list(what = "gradient", batch = .Machine$integer.max))
  for (cs in cases) {
    label <- paste(cs$what, "batch", cs$batch)
    set.seed(42)
    took <- system.time(
      how <- interrupt_after(1, ns$risk_evaluation(
        "ranking", cs$what, matrix(0.1), 1, X, Y, 1, 1, cs$batch, 2L,
        "every evaluation", NULL))
    )[["elapsed"]]
    expect_identical(how, "interrupt", label = label)
    expect_lt(took, 30, label = label)  # loose: a hang detector, not a timing
    # the evaluation's seeds are gone from R's stream
    u <- runif(1)
    set.seed(42)
    expect_gt(match(u, runif(10)), 1, label = label)
  }
  # and the session's next threaded evaluation still works
  d <- threads_fixture(50L, 9L, 2)
  expect_identical(package_evaluation("both", "ranking", d, 0.3, 0L, 2L),
                   package_evaluation("both", "ranking", d, 0.3, 0L, 1L))
})
