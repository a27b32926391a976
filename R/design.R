# What a fit reads of its design: the columns of x that are features (all
# of them, or all but the "(Intercept)" column of a formula's design), their
# statistics from one native pass (column_stats(), in src/model/column_stats.h),
# the columns with missing or infinite values and the aliased ones, the
# names of the coefficients, the standardisation, and the native model of
# the data built from them. The intercept is virtual: no column of ones is
# added to x, in R or in the model.

# The names of the features: x's column names, or for a dense x without
# any x1, x2, ...; a sparse x without names has unnamed coefficients (a
# design of millions of columns would otherwise make millions of strings).
feature_names <- function(problem) {
  given <- colnames(problem$x)
  if (!is.null(given)) return(given[problem$columns])
  if (is_sparse(problem$x)) return(NULL)
  paste0("x", seq_along(problem$columns))
}

# The names of the coefficients, the intercept first; NULL when unnamed.
coefficient_names <- function(problem) {
  features <- feature_names(problem)
  if (is.null(features)) return(NULL)
  c(if (problem$intercept) "(Intercept)", features)
}

# The features are the columns of x from the first one that is not the
# intercept's; feature k is x's column k + offset.
feature_offset <- function(problem) problem$columns[1L] - 1L

# How the feature columns j (indices among the features) are called in a
# message.
column_labels <- function(problem, j) {
  features <- feature_names(problem)
  if (is.null(features)) paste("column", j) else features[j]
}

# Each statistic for the columns `columns` of x (indices of x's columns),
# the all-zero columns that a sparse x does not list included.
column_values <- function(stats, columns) {
  if (is.null(stats$columns)) {
    return(list(mean = stats$mean[columns], m2 = stats$m2[columns],
                maxabs = stats$maxabs[columns]))
  }
  at <- match(columns, stats$columns)
  pick <- function(v) ifelse(is.na(at), 0, v[at])
  list(mean = pick(stats$mean), m2 = pick(stats$m2),
       maxabs = pick(stats$maxabs))
}

# Missing and infinite values, reported with the (first six) feature
# columns that hold them.
check_finite_columns <- function(problem) {
  stats <- problem$stats
  listed <- if (is.null(stats$columns)) seq_along(stats$maxabs) else
    stats$columns
  features <- listed - feature_offset(problem)
  features[features < 1L] <- NA  # the intercept's column
  report <- function(bad, what) {
    columns <- column_labels(problem, sort(features[bad & !is.na(features)]))
    fail("`x` has %s values (column %s)", what,
         paste(utils::head(columns, 6L), collapse = ", "))
  }
  missing <- is.na(stats$maxabs)
  if (any(missing)) report(missing, "missing")
  infinite <- is.infinite(stats$maxabs)
  if (any(infinite)) report(infinite, "infinite")
  invisible(problem)
}

# The feature columns fitted (x's indices, in order): those that move a
# score. Beside the intercept a constant column does not (it shifts every
# score as the intercept does), without one a column of zeros; such a column
# would still count in the dimension of the bound, and a standardisation by
# its zero spread is undefined. Column statistics tell them: constant where
# the centred sum of squares is 0, zero where the largest magnitude is; the
# columns that a sparse x does not list are zero.
moving_columns <- function(problem) {
  stats <- weighed_stats(problem)
  flat <- if (problem$intercept) stats$m2 == 0 else stats$maxabs == 0
  listed <- if (is.null(stats$columns)) seq_along(flat) else stats$columns
  moving <- listed[!flat]
  moving[moving > feature_offset(problem)]  # not the intercept's column
}

# Where the fitted columns stand among the coefficients (the intercept
# first).
fitted_positions <- function(problem) {
  c(if (problem$intercept) 1L,
    problem$fitted - feature_offset(problem) + problem$intercept)
}

# One value per coefficient: TRUE for the columns left out, the intercept
# never; built in one allocation, a design may have millions of columns.
aliased_columns <- function(problem) {
  aliased <- rep(TRUE, length(problem$columns) + problem$intercept)
  aliased[fitted_positions(problem)] <- FALSE
  names(aliased) <- coefficient_names(problem)
  aliased
}

# The aliased columns in a message: the first ten by name and how many
# more, without listing them all.
aliased_names <- function(problem) {
  features <- length(problem$columns)
  count <- features - length(problem$fitted)
  # The first ten aliased columns are among the first ten plus the fitted.
  candidates <- seq_len(min(features, 10L + length(problem$fitted)))
  first <- utils::head(setdiff(candidates,
                               problem$fitted - feature_offset(problem)), 10L)
  shown <- paste(column_labels(problem, first), collapse = ", ")
  if (count <= 10L) shown else sprintf("%s and %d more", shown, count - 10L)
}

# The statistics of the columns over the rows as the fit weighs them (a
# row of weight 0 left out, one of weight 2 counted twice; see weights.R).
weighed_stats <- function(problem) {
  if (is.null(problem$fit_stats)) problem$stats else problem$fit_stats
}

# Centres and scales of the fitted columns (see ?quorin, Standardising),
# from their statistics: with an intercept the mean and the standard
# deviation, without one 0 and the root mean square; a spread that is not
# positive and finite is 1. The intercept's entry is 0 and 1. The
# statistics keep the sum of squares in units of the largest magnitude, so
# that neither overflows.
standardization_of <- function(problem, columns) {
  stats <- weighed_stats(problem)
  values <- column_values(stats, columns)
  n <- stats$rows
  big <- values$maxabs
  if (problem$intercept) {
    center <- values$mean
    deviation <- big * sqrt(values$m2 / (n - 1))
  } else {
    center <- rep(0, length(columns))
    deviation <- big * sqrt((values$m2 + n * (values$mean / big)^2) / n)
  }
  deviation[!is.finite(deviation) | deviation <= 0] <- 1
  names <- coefficient_names(problem)[fitted_positions(problem)]
  # Divided by a spread below the smallest normal double, a column's values
  # and its coefficient overflow; dense and sparse alike refuse it.
  tiny <- deviation < .Machine$double.xmin
  if (any(tiny)) {
    fail(paste("`x` has columns whose spread is below the smallest normal",
               "double (%s), too small to standardise: %s; multiply them by a",
               "power of ten, or fit with standardize = FALSE"),
         format(.Machine$double.xmin, digits = 3),
         paste(sprintf("%s (%s)", names[-seq_len(problem$intercept)][tiny],
                       format(deviation[tiny], digits = 3)), collapse = ", "))
  }
  list(center = stats::setNames(c(if (problem$intercept) 0, center), names),
       scale = stats::setNames(c(if (problem$intercept) 1, deviation), names))
}

# The root mean square of every fitted column on the scale of the fit, the
# intercept first, which bounds the sizes of the terms (see lbfgs_box() and
# check_objective_range()): 1 for the intercept and a column standardised
# by the same statistics (at most: a centred one has sqrt((n - 1) / n)),
# else from the column's statistics, in units of its largest magnitude so
# that no square overflows. `standardization` is that of the fit, from
# other statistics (the weighed rows') than `stats`, or NULL.
fitted_column_rms <- function(problem, columns, standardize,
                              stats = problem$stats, standardization = NULL) {
  rms <- if (standardize && is.null(standardization)) rep(1, length(columns)) else {
    values <- column_values(stats, columns)
    big <- values$maxabs
    n <- stats$rows
    center <- 0
    spread <- 1
    if (!is.null(standardization)) {
      keep <- if (problem$intercept) -1L else TRUE
      center <- unname(standardization$center[keep])
      spread <- unname(standardization$scale[keep])
    }
    ifelse(big > 0, (big / spread) *
             sqrt((values$m2 + n * ((values$mean - center) / big)^2) / n), 0)
  }
  c(if (problem$intercept) 1, rms)
}

# What a fit of a checked problem reads: x, the columns fitted, whether an
# intercept leads them, their standardisation (NULL without), the names of
# the coefficients fitted, the columns' root mean squares over every row
# (`column_rms`) and over the rows as the fit weighs them (`fit_rms`), the
# weighing of the rows (weights.R) with the observations that the bounds
# count (`bound_n`) and the rows of the fixed scale (`size`), and the names
# of the classes.
fit_design <- function(problem, standardize) {
  columns <- problem$fitted
  standardization <- if (standardize) standardization_of(problem, columns)
  weighed <- !is.null(problem$fit_stats)
  column_rms <- fitted_column_rms(problem, columns, standardize,
                                  standardization = if (weighed) standardization)
  n <- nrow(problem$x)
  list(x = problem$x, columns = columns, intercept = problem$intercept,
       standardization = standardization,
       names = coefficient_names(problem)[fitted_positions(problem)],
       n = n,
       column_rms = column_rms,
       fit_rms = if (weighed) fitted_column_rms(problem, columns, standardize,
                                                problem$fit_stats) else column_rms,
       weighing = problem$weighing,
       bound_n = bound_rows(problem$weighing, n),
       size = scale_rows(problem$weighing, n),
       classes = class_names(problem$labels))
}

# The native model of a design for `task` on `threads` threads, to be freed
# with model_free() (or at the next garbage collection); `classes` for the
# "joint" task, K classes fitted jointly.
design_model <- function(design, task, threads, classes = 0L) {
  if (inherits(design$x, "quorin_shards")) {
    return(shards_model(design, task, threads, classes))
  }
  native <- native_standardization(design)
  tuning <- if (task == "ranking") list(pair_budget = pair_cache_bytes())
  model_build(design$x, task, as.integer(design$columns), design$intercept,
              native$center, native$scale, as.integer(threads),
              tuning = tuning, classes = as.integer(classes))
}

# The centre and scale of every feature column as the native model takes
# them: without the intercept's entry, no centre without an intercept, and
# neither without standardisation.
native_standardization <- function(design) {
  st <- design$standardization
  features <- if (design$intercept) -1L else TRUE
  list(center = if (!is.null(st) && design$intercept) unname(st$center[features]),
       scale = if (!is.null(st)) unname(st$scale[features]))
}
