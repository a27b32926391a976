# The column statistics of a design, from one native pass over R's matrix,
# and the centres and scales derived from them, against R's own colMeans()
# and sd(), dense and sparse, over several blocks of rows and at the ends of
# the range of doubles.

# The centres and scales a fit uses, from the statistics of x.
standardization_from <- function(x, intercept = TRUE, threads = 1L) {
  problem <- list(x = x, intercept = intercept, columns = seq_len(ncol(x)),
                  stats = Quorin:::column_stats(x, threads))
  problem$fitted <- Quorin:::moving_columns(problem)
  problem$aliased <- Quorin:::aliased_columns(problem)
  st <- Quorin:::standardization_of(problem, problem$fitted)
  features <- if (intercept) -1L else TRUE
  list(fitted = problem$fitted, center = unname(st$center[features]),
       scale = unname(st$scale[features]))
}

# R's: the mean and the standard deviation (divisor n - 1), or without an
# intercept 0 and the root mean square, each computed on the column divided
# by its largest magnitude, then scaled back, so that none overflows.
r_standardization <- function(x, intercept = TRUE) {
  x <- as.matrix(x)
  big <- apply(abs(x), 2L, max)
  big[big == 0] <- 1
  unit <- sweep(x, 2L, big, "/")
  if (intercept) {
    list(center = colMeans(unit) * big, scale = apply(unit, 2L, stats::sd) * big)
  } else {
    list(center = rep(0, ncol(x)), scale = sqrt(colMeans(unit^2)) * big)
  }
}

test_that("centres and scales are R's means and deviations, dense and sparse", {
  # 70,000 rows: three blocks of rows for a dense column, and of stored
  # values for a sparse one, merged pairwise
  x <- stats_fixture(70000L, 1)
  for (intercept in c(TRUE, FALSE)) {
    want <- r_standardization(x, intercept)
    moving <- if (intercept) 1:6 else 1:7
    for (kind in c("dense", "sparse")) {
      design <- if (kind == "sparse") methods::as(x, "CsparseMatrix") else x
      got <- standardization_from(design, intercept)
      expect_identical(got$fitted, moving, label = paste(kind, intercept))
      # column by column: their magnitudes run from 1e-300 to 1e308
      for (k in seq_along(moving)) {
        label <- paste(kind, intercept, colnames(x)[moving[k]])
        expect_equal(got$center[k], unname(want$center[moving[k]]),
                     tolerance = 1e-13, label = label)
        expect_equal(got$scale[k], unname(want$scale[moving[k]]),
                     tolerance = 1e-12, label = label)
        expect_true(is.finite(got$scale[k]), label = label)
      }
    }
  }
})

test_that("a fit standardises a column scaled by 1e307 as it does the column", {
  set.seed(2)
  x <- cbind(a = rnorm(200), b = rnorm(200))
  y <- ifelse(x[, 1] - x[, 2] + rnorm(200) > 0, 1, -1)
  plain <- quorin(x, y, iterations = 50)
  scaled <- quorin(cbind(a = x[, 1] * 1e307, b = x[, 2]), y, iterations = 50)
  expect_equal(scaled$mean, plain$mean, tolerance = 1e-12)
  expect_equal(scaled$error_bound, plain$error_bound, tolerance = 1e-12)
  expect_equal(scaled$standardization$scale[["a"]],
               plain$standardization$scale[["a"]] * 1e307, tolerance = 1e-12)
})

test_that("the statistics do not depend on the number of threads", {
  x <- stats_fixture(70000L, 3)
  for (kind in c("dense", "sparse")) {
    design <- if (kind == "sparse") methods::as(x, "CsparseMatrix") else x
    expect_identical(Quorin:::column_stats(design, 3L),
                     Quorin:::column_stats(design, 1L), label = kind)
  }
})

test_that("missing and infinite values are told apart, by column", {
  x <- stats_fixture(50L, 4)
  x[3, "counts"] <- NA
  x[9, "normal"] <- Inf
  x[5, "tiny"] <- NaN
  for (design in list(x, methods::as(x, "CsparseMatrix"))) {
    stats <- Quorin:::column_stats(design, 1L)
    listed <- if (is.null(stats$columns)) seq_len(ncol(x)) else stats$columns
    at <- function(j) stats$maxabs[match(j, listed)]
    expect_true(is.na(at(3)) && is.na(at(6)))
    expect_identical(at(1), Inf)
    expect_error(quorin(design, rep(c(1, -1), 25)),
                 "`x` has missing values (column counts, tiny)", fixed = TRUE)
  }
})
