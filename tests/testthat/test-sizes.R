# Large inputs. These take minutes and gigabytes, so they run only when
# QUORIN_LARGE_TESTS is "true" (see README, Development).

skip_unless_large <- function() {
  skip_if_not(identical(Sys.getenv("QUORIN_LARGE_TESTS"), "true"),
              "set QUORIN_LARGE_TESTS=true to run the large-input tests")
}


test_that("a design of 10^8 entries (800 MB) can be fitted", {
  skip_unless_large()
  n <- 1e7
  p <- 10L
  set.seed(1)
  X <- matrix(rnorm(n * p), n, p)
  Y <- matrix(ifelse(X[, 1] + X[, 2] > 0, 1, -1))
  init <- matrix(0, p + 1L, 1)
  for (batch in c(0L, 1000L)) {
    fit <- Quorin:::GDHingeCxx(init, X, Y, 3L, 100, 1, FALSE, batch, 1L, 0.05)
    expect_identical(dim(fit$m), c(1L, p))
    expect_true(all(is.finite(fit$m)))
    expect_true(is.finite(fit$bound))
    # The first two features carry the signal.
    expect_true(all(fit$m[1:2] > abs(fit$m[3:p])))
  }
})

test_that("more pairs than a 32-bit int can count do not overflow N", {
  skip_unless_large()
  # 46,350^2 = 2,148,322,500 pairs > 2^31 - 1. With identical rows every
  # pair has d = 0 and a loss of exactly 1, so the mean risk is 1 when N is
  # the true count, and not when it wraps around. At m = 0, s = 1 and
  # priorVar = 1 the regulariser adds -(1/2)(log 1 - 1) = 1/2.
  half <- 46350L
  n <- 2L * half
  X <- matrix(1, n, 1L)
  Y <- matrix(rep(c(1, -1), each = half))
  init <- matrix(c(0, 0), 2L, 1L)
  lambda <- 1
  fit <- Quorin:::GDHingeAUCCxx(init, X, Y, 0L, lambda, 1, FALSE, 0L, 1L, 0.05)
  objective <- bound_to_obj(fit$bound, lambda, 1, 0.05, 2 * (n - 1))
  expect_equal(objective, lambda * 1 + 0.5, tolerance = 1e-8)
})

test_that("a batch of .Machine$integer.max terms runs to the end", {
  skip_unless_large()
  # Its last block starts within one block of INT_MAX, where positions
  # counted in int would wrap and read past the index buffer.
  X <- matrix(0, 1, 1)
  fit <- Quorin:::GDHingeCxx(matrix(0, 2, 1), X, matrix(1, 1, 1), 0L, 1, 1,
                             FALSE, .Machine$integer.max, 0L, 0.05)
  # A zero row makes every term 1, so the objective is the regulariser + 1.
  expected <- 1 - 0.5 * (log(1) - 1)
  expect_equal(bound_to_obj(fit$bound, 1, 1, 0.05, 4), expected,
               tolerance = 1e-9)
})

test_that("every pass over the rows stops at an interrupt, dense and sparse", {
  skip_unless_large()
  # 10^8 entries: each pass over them takes from a tenth to a good part of
  # a second on one thread, several times the time limit, so that the
  # interrupt comes in the middle of it.
  n <- 2e7
  set.seed(1)
  designs <- list(
    dense = matrix(rnorm(5 * n), n, 5),
    sparse = Matrix::sparseMatrix(i = rep(seq_len(n), each = 2),
                                  j = rep(c(1L, 3L), n), x = rnorm(2 * n),
                                  dims = c(n, 5)))
  y <- rep(c(1, -1), n / 2)
  m <- c(0.1, 0.2, -0.1, 0, 0.3, 0.1)
  ns <- asNamespace("Quorin")
  for (kind in names(designs)) {
    x <- designs[[kind]]
    model <- model_of(x, "classification", y)
    passes <- list(
      statistics = function() ns$column_stats(x, 1L),
      build = function() ns$model_build(x, "classification", 1:5, TRUE, NULL,
                                        NULL, 1L),
      evaluation = function() ns$model_sums(model, m, 0.5),
      summary = function() ns$model_summary(model, m, 0.5))
    for (pass in names(passes)) {
      label <- paste(kind, pass)
      took <- system.time(
        how <- interrupt_after(1e-3, passes[[pass]]()))[["elapsed"]]
      expect_identical(how, stopped_by("time limit"), label = label)
      expect_lt(took, 30, label = label)  # a hang detector, not a timing
    }
    expect_true(is.finite(model_evaluation(model, m, 0.5)$objective))
    ns$model_free(model)
  }
  small <- interface_data()
  expect_true(is.finite(quorin(small$x, small$y)$error_bound))
})

test_that("a copy of x that cannot be allocated says how much, and for what", {
  skip_on_cran()
  skip_if_not(nzchar(Sys.which("prlimit")) && file.exists("/proc/self/status"),
              "needs Linux's prlimit")
  # A child R whose address space is limited, once x is made, to half of
  # x's size more: the fit's copy of x (the same size) cannot be had.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(Quorin)",
    "n <- 1e6; x <- matrix(rnorm(n * 20), n, 20); y <- rep(c(-1, 1), n / 2)",
    "status <- readLines('/proc/self/status')",
    "vm <- as.numeric(gsub('[^0-9]', '', grep('^VmSize', status, value = TRUE))) * 1024",
    "system(sprintf('prlimit --pid %d --as=%.0f', Sys.getpid(), vm + 80e6))",
    "cat(tryCatch({ quorin(x, y, lambda = 1000, threads = 1); 'fitted' },",
    "             error = conditionMessage))"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(utils::tail(out, 1L), paste(
    "could not allocate 152.6 MiB for the fit's copy of `x`, 1000000 rows x 20",
    "columns: the memory this process may use is exhausted"))
})
