# Tidy summaries of fits as data frames, for the generics of the generics
# package (registered when it is installed; no hard dependency).

#' Tidy summaries of quorin fits
#'
#' Methods for the generics `tidy()`, `glance()` and `augment()` of the
#' generics package (and so of broom); they are registered when that package
#' is loaded, and return data frames.
#'
#' `tidy()` has one row per coefficient: `estimate` is the coefficient on the
#' scale of the columns as given and `std.error` its standard deviation under
#' the fitted Gaussian (a posterior spread, not a sampling error), with
#' `conf.low` and `conf.high` the central interval of that Gaussian at
#' `conf.level` when `conf.int = TRUE`. Aliased columns have `NA`. For a
#' multiclass fit, a column `class` tells the classifier.
#'
#' `glance()` has one row: the task, the number of observations (that the
#' bounds count), the settings that shape the bound, the scale, the bound,
#' the error bound (`NA` where the fit has none), for classification of two
#' classes or of \eqn{K} jointly the balanced error bound and each class's
#' error bound (`error_bound_<class>`, see [quorin()], section Weights), and
#' the training error (classification) or training area under the ROC curve
#' (ranking), and the prior of the certificate (see [quorin()], section
#' Prior): `prior` (`"zero"` or `"learned"`), `bound_nobs` (the
#' observations its error bound counts) and the error bounds of the zero
#' prior and of the best learned one, `error_bound_zero` and
#' `error_bound_learned` (`NA` for a candidate that was not made).
#'
#' `augment()` adds to `data` (or `newdata`) the score `.fitted` and, for
#' classification, `.prob`, `.class` and, on the training rows, the response
#' residual `.resid` (see [residuals()][quorin-methods]); a multiclass fit adds
#' `.class` and one `.prob_<class>` column per class. Without `data` or
#' `newdata` the rows are those of the design (without the intercept; a
#' sparse design or `newdata` contributes no columns, only its rows). With
#' `data` of the training rows as given, rows that `na.action` left out get
#' `NA` (whatever `na.action` was, so that the rows line up with `data`).
#'
#' @param x a fit from [quorin()] or [quorin_select()].
#' @param conf.int whether to add the interval `conf.low`, `conf.high`.
#' @param conf.level the probability of the interval.
#' @param data the training data, to which the columns are added.
#' @param newdata new rows to predict, instead of the training rows.
#' @param ... not used.
#' @return A data frame.
#' @examples
#' if (requireNamespace("generics", quietly = TRUE) &&
#'     requireNamespace("MASS", quietly = TRUE)) {
#'   fit <- quorin(type ~ ., data = MASS::Pima.tr, iterations = 200)
#'   generics::tidy(fit, conf.int = TRUE)
#'   generics::glance(fit)
#'   head(generics::augment(fit, newdata = MASS::Pima.te))
#' }
#' @name quorin-tidy
NULL

#' @rdname quorin-tidy
#' @exportS3Method generics::tidy
tidy.quorin_fit <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  blocks <- class_fits(x)
  if (is.null(blocks)) return(tidy_gaussian(x, conf.int, conf.level))
  parts <- lapply(names(blocks), function(level) {
    one <- tidy_gaussian(blocks[[level]], conf.int, conf.level)
    cbind(one[1L], class = level, one[-1L], stringsAsFactors = FALSE)
  })
  do.call(rbind, parts)
}

# The coefficients of one Gaussian, with their spread under it.
tidy_gaussian <- function(x, conf.int, conf.level) {
  table <- data.frame(term = names(x$coefficients),
                      estimate = unname(x$coefficients),
                      std.error = unname(coefficient_spread(x)),
                      stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    half <- stats::qnorm((1 + conf.level) / 2) * table$std.error
    table$conf.low <- table$estimate - half
    table$conf.high <- table$estimate + half
  }
  table
}

# The standard deviation of every coefficient under the fitted Gaussian, on
# the scale of the columns as given (see vcov.quorin()).
coefficient_spread <- function(x) sqrt(diag(coefficient_covariance(x)))

#' @rdname quorin-tidy
#' @exportS3Method generics::glance
glance.quorin <- function(x, ...) {
  summary <- summary.quorin(x)
  with_prior_columns(x, with_lambda_choice(with_class_bounds(data.frame(task = x$task, nobs = counted_rows(x),
             n_positive = summary$n_positive,
             lambda = x$settings$lambda, prior_var = x$settings$prior_var,
             epsilon = overall_epsilon(x),
             scale = if (is.null(x$scale)) NA_real_ else x$scale,
             bound = x$bound,
             error_bound = if (is.null(x$error_bound)) NA_real_ else
               x$error_bound,
             training_error = if (is.null(summary$training_error)) NA_real_
               else summary$training_error,
             training_auc = if (is.null(summary$training_auc)) NA_real_ else
               summary$training_auc,
             stringsAsFactors = FALSE), x), x))
}

# The prior's columns at the end (prior_columns()).
with_prior_columns <- function(x, table) {
  cbind(table, prior_columns(x), stringsAsFactors = FALSE)
}

# How lambda was chosen (`lambda_by`: "heldout", a bound, or "given") and
# the held-out error of the mean classifier at it, after `lambda`.
with_lambda_choice <- function(table, x) {
  by <- if (is.null(x$selection_criterion)) "given" else x$selection_criterion
  column <- if (!is.null(x$selection)) heldout_column(x)
  error <- if (!is.null(column)) column[x$selection$selected] else
    if (!is.null(x$heldout$error)) x$heldout$error else NA_real_
  at <- match("lambda", names(table))
  cbind(table[seq_len(at)], lambda_by = by, heldout_error = error,
        table[-seq_len(at)], stringsAsFactors = FALSE)
}

# The balanced error bound and each class's error bound (as
# `error_bound_<class>`) after the error bound, for a fit that has them.
with_class_bounds <- function(table, x) {
  bounds <- x$class_error_bound
  if (is.null(bounds)) return(table)
  at <- match("error_bound", names(table))
  added <- data.frame(balanced_error_bound = x$balanced_error_bound,
                      t(unname(bounds)), check.names = FALSE)
  names(added)[-1L] <- paste0("error_bound_", names(bounds))
  cbind(table[seq_len(at)], added, table[-seq_len(at)])
}

#' @rdname quorin-tidy
#' @exportS3Method generics::augment
augment.quorin_fit <- function(x, data = NULL, newdata = NULL, ...) {
  rows <- scored_rows(x, newdata)
  values <- augmented(x, rows, training = is.null(newdata))
  if (!is.null(newdata)) return(add_columns(newdata, values))
  add_training_columns(x, data, values)
}

# The columns that augment() adds from scored rows: the score, and for a
# classifier its probability and class (and on the training rows the
# residual); for K classes the class and each class's probability.
augmented <- function(x, rows, training) UseMethod("augmented")

augmented.quorin <- function(x, rows, training) {
  values <- list(.fitted = rows$score)
  if (task_of(x$task)$classifies) {
    values$.prob <- unname(fitted_probabilities(x, rows))
    values$.class <- decode_labels(values$.fitted > 0, x$labels)
    if (training) values$.resid <- as.numeric(x$y > 0) - values$.prob
  }
  values
}

augmented.default <- function(x, rows, training) {
  values <- list(.class = predicted(x, rows, "class"))
  prob <- fitted_probabilities(x, rows)
  for (level in x$classes) {
    values[[paste0(".prob_", level)]] <- unname(prob[, level])
  }
  values
}

#' @rdname quorin-tidy
#' @exportS3Method generics::glance
glance.quorin_multi <- function(x, ...) {
  summary <- summary.quorin_multi(x)
  with_prior_columns(x, with_lambda_choice(data.frame(task = x$task, nobs = x$n, classes = length(x$classes),
             lambda = x$settings$lambda, prior_var = x$settings$prior_var,
             epsilon = overall_epsilon(x), bound_sum = sum(x$bound),
             error_bound = x$error_bound,
             training_error = summary$training_error,
             stringsAsFactors = FALSE), x))
}

#' @rdname quorin-tidy
#' @exportS3Method generics::glance
glance.quorin_joint <- function(x, ...) {
  with_prior_columns(x, with_lambda_choice(with_class_bounds(data.frame(task = x$task, nobs = counted_rows(x),
             classes = length(x$classes),
             lambda = x$settings$lambda, prior_var = x$settings$prior_var,
             epsilon = overall_epsilon(x),
             scale = if (is.null(x$scale)) NA_real_ else x$scale,
             error_bound = x$error_bound, gibbs_error = x$gibbs_error,
             training_error = class_training(x)$overall,
             stringsAsFactors = FALSE), x), x))
}

add_columns <- function(data, values) {
  # A sparse design's columns would be dense in a data frame: only its rows.
  data <- if (is_sparse(data)) {
    data.frame(matrix(nrow = nrow(data), ncol = 0L,
                      dimnames = list(rownames(data), NULL)))
  } else {
    as.data.frame(data, stringsAsFactors = FALSE)
  }
  for (name in names(values)) data[[name]] <- unname(values[[name]])
  data
}

# Values of the rows fitted, added to `data`: the design without the
# intercept when `data` is missing, else the training data, with NA for the
# rows that na.action left out when `data` still has them.
add_training_columns <- function(x, data, values) {
  if (is.null(data)) {
    design <- x$x
    # Only a formula's design holds the intercept's column.
    if (isTRUE(x$settings$intercept) && !is.null(x$terms)) {
      design <- design[, -1L, drop = FALSE]
    }
    return(add_columns(design, values))
  }
  left_out <- length(x$na.action)
  rows <- NROW(data)
  if (rows == x$n + left_out && left_out > 0L) {
    padding <- structure(x$na.action, class = "exclude")
    values <- lapply(values, function(v) {
      padded <- stats::naresid(padding, if (is.factor(v)) as.integer(v) else v)
      if (is.factor(v)) factor(levels(v)[padded], levels = levels(v)) else padded
    })
  } else if (rows != x$n) {
    fail("`data` has %d rows; the fit has %d%s", rows, x$n,
         if (left_out > 0L) sprintf(" (%d more were left out for missing values)",
                                    left_out) else "")
  }
  add_columns(data, values)
}
