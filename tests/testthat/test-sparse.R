# Sparse designs: sparse fits against the dense fits of the same entries
# (test-model.R holds the sparse model itself to the plain-R objective).

skip_if_not_installed("Matrix")

# Small designs with what sparse code gets wrong: rows without a non-zero, a
# column without one, a single non-zero per row, more columns than rows.
sparse_shapes <- local({
  draw <- function(n, p, density, seed) {
    set.seed(seed)
    x <- matrix(0, n, p)
    on <- stats::runif(n * p) < density
    x[on] <- round(stats::rnorm(sum(on)), 2)
    x
  }
  empty_rows <- draw(12, 4, 0.5, 1)
  empty_rows[c(3, 4, 7), ] <- 0  # rows 3 and 4 are of opposite classes
  empty_column <- draw(12, 5, 0.5, 2)
  empty_column[, 3] <- 0
  single <- matrix(0, 12, 4)
  single[cbind(1:12, rep_len(1:4, 12))] <- round(seq(-1.5, 2, length.out = 12), 2)
  wide <- draw(9, 15, 0.3, 3)
  list(empty_rows = empty_rows, empty_column = empty_column,
       single = single, wide = wide)
})

shape_labels <- function(n) rep_len(c(1, -1, -1, 1), n)

as_sparse <- function(x) methods::as(x, "CsparseMatrix")

# Column means and deviations as the fits use them, and the dense design
# they give.
dense_standardised <- function(x, center, scale) {
  sweep(sweep(x, 2L, center), 2L, scale, "/")
}

relative <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-12))

# Fits of quorin() on the dense matrix and on its sparse copy.
# At the lambda halfway to the hinge bound's limit, where both bounds exist.
both_fits <- function(x, y, task = "classification", ...) {
  lambda <- Quorin:::default_lambda(task, nrow(x), 1)
  set.seed(3)
  dense <- suppressMessages(quorin(x, y, task = task, lambda = lambda, ...))
  set.seed(3)
  sparse <- suppressMessages(quorin(as_sparse(x), y, task = task,
                                    lambda = lambda, ...))
  list(dense = dense, sparse = sparse)
}

expect_same_fit <- function(fits, label) {
  d <- fits$dense
  s <- fits$sparse
  expect_lt(relative(s$bound, d$bound), 1e-9, label = label)
  expect_lt(relative(s$error_bound, d$error_bound), 1e-9, label = label)
  expect_lt(relative(s$gibbs_error, d$gibbs_error), 1e-9, label = label)
  expect_lt(relative(s$kl, d$kl), 1e-6, label = label)  # follows the scale
  # A sparse design without column names has unnamed coefficients.
  expect_equal(unname(s$coefficients), unname(d$coefficients), tolerance = 1e-6,
               label = label)
  expect_equal(s$scale, d$scale, tolerance = 1e-6, label = label)
  expect_equal(lapply(s$standardization, unname),
               lapply(d$standardization, unname), tolerance = 1e-12,
               label = label)
}

# The descent is stopped early: later on, where the gradient is tiny, its
# normalised steps turn differences in the last bits into larger ones.
optimizers <- list(lbfgs = list(optimizer = "lbfgs"),
                   descent = list(optimizer = "descent", iterations = 25))

test_that("sparse and dense fits agree on every shape, task and optimizer", {
  for (name in names(sparse_shapes)) for (task in tasks) for (how in optimizers) {
    x <- sparse_shapes[[name]]
    colnames(x) <- paste0("v", seq_len(ncol(x)))
    fits <- do.call(both_fits, c(list(x, shape_labels(nrow(x)), task = task),
                                 how))
    expect_same_fit(fits, paste(name, task, how$optimizer))
    expect_identical(names(coef(fits$sparse)), c("(Intercept)", colnames(x)))
    expect_identical(fits$sparse$aliased, fits$dense$aliased)
  }
})

test_that("sparse and dense fits agree with and without standardising and intercept", {
  x <- sparse_shapes$empty_rows
  y <- shape_labels(nrow(x))
  cases <- expand.grid(task = tasks, standardize = c(TRUE, FALSE),
                       intercept = c(TRUE, FALSE),
                       optimizer = c("lbfgs", "descent", "sampled descent"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    how <- switch(case$optimizer, lbfgs = list(optimizer = "lbfgs"),
                  descent = list(optimizer = "descent", iterations = 25),
                  list(optimizer = "descent", iterations = 25, batch_size = 5))
    fits <- do.call(both_fits, c(list(x, y, task = case$task,
                                      standardize = case$standardize,
                                      intercept = case$intercept), how))
    expect_same_fit(fits, paste(unlist(case), collapse = " "))
  }
})

test_that("the error bound of a sparse fit is the direct Gibbs error", {
  x <- sparse_shapes$empty_rows
  y <- shape_labels(nrow(x))
  for (task in tasks) {
    fit <- quorin(as_sparse(x), y, task = task)
    design <- as.matrix(model.matrix(fit))
    design <- dense_standardised(design, fit$standardization$center,
                                 fit$standardization$scale)
    expect_equal(fit$gibbs_error,
                 direct_gibbs(task, design, fit$y, fit$mean, fit$scale),
                 tolerance = 1e-12, label = task)
  }
})

test_that("a pair of two zero rows counts as the dense pair does", {
  x <- sparse_shapes$empty_rows
  y <- shape_labels(nrow(x))
  expect_true(all(x[3, ] == 0) && all(x[4, ] == 0) && y[3] != y[4])
  fits <- both_fits(x, y, task = "ranking", standardize = FALSE,
                    intercept = FALSE)
  expect_same_fit(fits, "zero rows")
  keep <- c(3, 4)
  expect_identical(model_gibbs("ranking", as_sparse(x[keep, ]), y[keep],
                               rep(1, ncol(x)), 0.5), 0.5)
})

test_that("sparse x with missing or infinite values is refused by name", {
  X <- as_sparse(sparse_shapes$single)
  colnames(X) <- c("a", "b", "c", "d")
  with_na <- X
  with_na[5, 1] <- NA  # row 5 has its non-zero in column a
  expect_error(quorin(with_na, shape_labels(12)),
               "`x` has missing values (column a)", fixed = TRUE)
  with_inf <- X
  with_inf[3, 3] <- -Inf
  expect_error(quorin(with_inf, shape_labels(12)),
               "`x` has infinite values (column c)", fixed = TRUE)
  expect_error(quorin_select(with_na, shape_labels(12)),
               "`x` has missing values (column a)", fixed = TRUE)
})

test_that("predict takes sparse newdata for dense fits and the other way round", {
  x <- sparse_shapes$empty_column
  colnames(x) <- paste0("v", seq_len(ncol(x)))
  y <- shape_labels(nrow(x))
  fits <- both_fits(x, y)
  new <- sparse_shapes$wide[, seq_len(ncol(x))]
  colnames(new) <- colnames(x)
  for (type in c("link", "class", "prob")) {
    for (fit in fits) {
      expect_equal(predict(fit, as_sparse(new), type = type),
                   predict(fit, new, type = type), tolerance = 1e-12,
                   label = type)
    }
    expect_equal(predict(fits$sparse, type = type),
                 predict(fits$dense, type = type), tolerance = 1e-6,
                 label = type)
  }
  unnamed <- unname(new)
  expect_error(predict(fits$sparse, as_sparse(unnamed[, -1])),
               "`newdata` has 4 columns; the fit has 5", fixed = TRUE)
  expect_error(predict(fits$dense, as_sparse(cbind(unnamed, 1))),
               "`newdata` has 6 columns; the fit has 5", fixed = TRUE)
})

test_that("other Matrix classes are converted", {
  x <- sparse_shapes$single
  y <- shape_labels(nrow(x))
  want <- quorin(as_sparse(x), y, iterations = 10)
  for (given in list(methods::as(as_sparse(x), "TsparseMatrix"),
                     Matrix::Matrix(x, sparse = FALSE))) {
    got <- quorin(given, y, iterations = 10)
    expect_equal(coef(got), coef(want), tolerance = 1e-14,
                 label = class(given)[1L])
  }
})

test_that("the formula method builds a sparse design when asked", {
  set.seed(6)
  data <- data.frame(y = factor(rep_len(c("no", "yes", "no"), 30)),
                     word = factor(sample(letters[1:6], 30, TRUE)),
                     count = stats::rpois(30, 1))
  dense <- quorin(y ~ word + count, data = data)
  sparse <- quorin(y ~ word + count, data = data, sparse = TRUE)
  expect_s4_class(sparse$x, "dgCMatrix")
  expect_true(is.matrix(dense$x))
  expect_equal(coef(sparse), coef(dense), tolerance = 1e-6)
  expect_equal(predict(sparse, data[1:5, ], type = "prob"),
               predict(dense, data[1:5, ], type = "prob"), tolerance = 1e-6)
  expect_error(quorin(y ~ word, data = data, sparse = NA),
               "`sparse` must be TRUE or FALSE", fixed = TRUE)
})

test_that("selections and multiclass fits take sparse designs", {
  x <- sparse_shapes$empty_rows
  y <- shape_labels(nrow(x))
  dense <- suppressWarnings(quorin_select(x, y))
  sparse <- suppressWarnings(quorin_select(as_sparse(x), y))
  expect_equal(sparse$selection, dense$selection, tolerance = 1e-9)
  classes <- factor(rep_len(c("a", "b", "c"), nrow(x)))
  dense <- quorin(x, classes)
  sparse <- quorin(as_sparse(x), classes)
  expect_equal(unname(coef(sparse)), unname(coef(dense)), tolerance = 1e-6)
  expect_equal(predict(sparse, as_sparse(x), type = "class"),
               predict(dense, x, type = "class"))
})

test_that("tidy, glance and augment of a sparse fit match the dense fit's", {
  skip_if_not_installed("generics")
  x <- sparse_shapes$empty_rows
  colnames(x) <- paste0("v", seq_len(ncol(x)))
  fits <- both_fits(x, shape_labels(nrow(x)))
  expect_equal(generics::tidy(fits$sparse), generics::tidy(fits$dense),
               tolerance = 1e-6)
  expect_equal(generics::glance(fits$sparse), generics::glance(fits$dense),
               tolerance = 1e-6)
  values <- c(".fitted", ".prob", ".class", ".resid")
  augmented <- generics::augment(fits$sparse)
  expect_identical(names(augmented), values)
  expect_equal(augmented, generics::augment(fits$dense)[values],
               tolerance = 1e-6)
  new <- generics::augment(fits$dense, newdata = as_sparse(x[1:4, ]))
  expect_equal(new$.prob, predict(fits$dense, x[1:4, ], type = "prob"),
               tolerance = 1e-12)
})

test_that("many empty columns are named ten at most", {
  x <- cbind(sparse_shapes$single, matrix(0, 12, 12))
  colnames(x) <- paste0("w", seq_len(ncol(x)))
  expect_message(quorin(as_sparse(x), shape_labels(12)),
                 "w5, w6, w7, w8, w9, w10, w11, w12, w13, w14 and 2 more constant",
                 fixed = TRUE)
})

test_that("a dgCMatrix whose slots disagree is refused before it is read", {
  x <- as_sparse(sparse_shapes$empty_rows)
  y <- shape_labels(nrow(x))
  broken <- list(
    "first element of 'p' slot is not 0" = function(z) { z@p[1] <- 1L; z },
    "'p' slot is not nondecreasing" = function(z) { z@p[3] <- z@p[4] + 1L; z },
    "the last element of its 'p' slot is not the number of values" =
      function(z) { z@p[length(z@p)] <- z@p[length(z@p)] - 1L; z },
    "'i' slot has elements not in {0,...,Dim[1]-1}" =
      function(z) { z@i[2] <- nrow(z); z },
    "'i' slot is not increasing within columns" =
      function(z) { z@i[1:2] <- z@i[2:1]; z },
    "'i' and 'x' slots do not have equal length" =
      function(z) { z@x <- z@x[-1]; z },
    "'i' and 'x' slots do not have equal length" =
      function(z) { z@x <- c(z@x, 1); z })
  fit <- quorin(x, y)
  # With column names, predict() takes the fit's columns by name: checked
  # before, not after.
  named <- x
  colnames(named) <- paste0("c", seq_len(ncol(x)))
  named_fit <- quorin(named, y)
  for (k in seq_along(broken)) {
    what <- names(broken)[k]
    bad <- broken[[k]](x)
    expect_error(quorin(bad, y), paste("`x` is not a valid dgCMatrix:", what),
                 fixed = TRUE, label = what)
    expect_error(quorin_select(bad, y), "`x` is not a valid dgCMatrix",
                 fixed = TRUE, label = what)
    expect_error(predict(fit, bad), "`newdata` is not a valid dgCMatrix",
                 fixed = TRUE, label = what)
    expect_error(predict(named_fit, broken[[k]](named)),
                 paste("`newdata` is not a valid dgCMatrix:", what),
                 fixed = TRUE, label = paste("by name:", what))
  }
})

test_that("a wide sparse design costs its non-zeros, with no names made up", {
  # 10^7 columns, 200 non-zeros: the aliased columns are marked, not named
  set.seed(5)
  p <- 1e7
  x <- Matrix::sparseMatrix(i = rep(1:100, each = 2), j = sample.int(p, 200),
                            x = rnorm(200), dims = c(100, p))
  y <- rep(c(1, -1), 50)
  expect_message(fit <- quorin(x, y),
                 "column 1, column 2, .* and 9999790 more constant")
  expect_null(names(coef(fit)))
  expect_equal(length(coef(fit)), p + 1)
  expect_identical(sum(!is.na(coef(fit))), 201L)
  # predictions match newdata by position, as the fit has no names
  expect_equal(predict(fit, x[1:5, ]), predict(fit)[1:5], tolerance = 1e-12)
  small <- x[, which(diff(x@p) > 0)[1:3]]  # a narrow one, just as unnamed
  expect_null(names(coef(quorin(small, y))))
})
