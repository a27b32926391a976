# Sparse designs: a Matrix object for `x` or `newdata` is kept sparse from
# the checks to the fit. The native layer reads the dgCMatrix in place and
# makes one row-compressed copy of it; standardising is implicit (the
# centred rows are never formed), so nothing of size n x p is allocated.

#' @importClassesFrom Matrix dgCMatrix
#' @importFrom Matrix sparse.model.matrix
NULL

is_sparse <- function(x) methods::is(x, "Matrix")

# Any Matrix object as a dgCMatrix (double, general, column-compressed).
as_dgc <- function(x, name = "x") {
  if (methods::is(x, "dgCMatrix")) return(x)
  converted <- tryCatch(
    methods::as(methods::as(methods::as(x, "dMatrix"), "generalMatrix"),
                "CsparseMatrix"),
    error = function(e) NULL)
  if (!methods::is(converted, "dgCMatrix")) {
    fail("`%s` is a %s, which cannot be converted to a numeric sparse matrix (dgCMatrix)",
         name, class(x)[1L])
  }
  converted
}

# The sparse counterpart of check_x(): a dgCMatrix with column names.
check_sparse_x <- function(x, name = "x") {
  x <- as_dgc(x, name)
  if (is.null(colnames(x)) && ncol(x) > 0L) {
    colnames(x) <- paste0("x", seq_len(ncol(x)))
  }
  x
}

# Missing and infinite values among the stored entries, reported with their
# columns as check_finite() reports them.
check_sparse_finite <- function(x, name = "x") {
  report <- function(bad, what) {
    column <- findInterval(which(bad) - 1L, x@p, rightmost.closed = FALSE)
    columns <- unique(colnames(x)[column])
    fail("`%s` has %s values (column %s)", name, what,
         paste(utils::head(columns, 6L), collapse = ", "))
  }
  if (anyNA(x@x)) report(is.na(x@x), "missing")
  if (any(is.infinite(x@x))) report(is.infinite(x@x), "infinite")
  invisible(x)
}

# As aliased_columns(), from the column summaries of the non-zeros.
sparse_aliased_columns <- function(x, intercept) {
  stats <- sparse_column_stats(x)
  flat <- stats$constant & (intercept | stats$mean == 0)
  if (intercept) flat[1L] <- FALSE
  stats::setNames(flat, colnames(x))
}

# As standardization(), without forming the centred columns.
sparse_standardization <- function(x, intercept) {
  stats <- sparse_column_stats(x)
  columns <- if (intercept) seq_len(ncol(x))[-1L] else seq_len(ncol(x))
  center <- stats::setNames(rep(0, ncol(x)), colnames(x))
  spread <- stats::setNames(rep(1, ncol(x)), colnames(x))
  if (intercept) {
    center[columns] <- stats$mean[columns]
    deviation <- stats$sd[columns]
  } else {
    deviation <- stats$rms[columns]
  }
  rescued <- rescued_moments(x, columns, center[columns], deviation,
                             intercept)
  center[columns] <- rescued$center
  deviation <- rescued$spread
  deviation[!is.finite(deviation) | deviation <= 0] <- 1
  spread[columns] <- deviation
  list(center = center, scale = spread)
}

# The threads that a fit may use (settings$threads, one when unset).
fit_threads <- function(settings) {
  threads <- settings$threads
  if (is.null(threads)) 1L else as.integer(threads)
}

# The descent over a dgCMatrix, returning what native_fit() returns, with
# the seeding of native_fit(): a sampled fit follows R's stream as the dense
# one does.
sparse_native_fit <- function(x, y, settings, standardization) {
  seeding <- "only evaluations that draw"
  sparse_descent_fit(settings$task, x, as.double(y),
                     standardization$center, standardization$scale,
                     as.double(settings$init), settings$iterations,
                     settings$lambda, settings$prior_var,
                     settings$line_search, settings$batch_size,
                     settings$fit_scale, settings$epsilon,
                     seeding, fit_threads(settings))
}

# Evaluates a held risk model, dense (risk_model()) or sparse.
evaluate_model <- function(model, m, s, prior_var, lambda) {
  if (inherits(model, "quorin_sparse_risk_model")) {
    return(sparse_risk_model_evaluate(model, m, s, prior_var, lambda))
  }
  risk_model_evaluate(model, m, s, prior_var, lambda)
}

# Frees a held model's copy of the data at once rather than at the next
# garbage collection; the object is unusable afterwards.
release_model <- function(model) {
  if (inherits(model, "quorin_sparse_risk_model")) {
    sparse_risk_model_release(model)
  } else {
    risk_model_release(model)
  }
  invisible()
}

# A held sparse risk model, for optimisers that evaluate it repeatedly.
sparse_model <- function(x, y, settings, standardization) {
  sparse_risk_model(settings$task, x, as.double(y), standardization$center,
                    standardization$scale, fit_threads(settings))
}

# gibbs_error() of a dgCMatrix x standardised (implicitly) by
# `standardization`, which may be NULL.
sparse_gibbs_error <- function(task, x, standardization, y, mean, scale,
                               threads = 1L) {
  if (task == "classification") {
    rows <- sparse_row_summary(x, standardization$center,
                               standardization$scale, as.double(mean))
    terms <- stats::pnorm(-y * rows$score / (scale * rows$norm))
    terms[rows$norm == 0] <- 0.5
    return(mean(terms))
  }
  sparse_pair_error(x, as.double(y), standardization$scale, as.double(mean),
                    scale, threads)
}

# Scores <x, mean> and norms ||x|| of the rows of a dgCMatrix on the fitted
# scale, for positive_z().
sparse_fitted_rows <- function(x, standardization, mean) {
  sparse_row_summary(as_dgc(x), standardization$center,
                     standardization$scale, as.double(mean))
}
