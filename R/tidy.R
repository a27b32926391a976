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
#' `glance()` has one row: the task, the number of observations, the settings
#' that shape the bound, the scale, the bound, the error bound (`NA` where the
#' fit has none) and the training error (classification) or training area
#' under the ROC curve (ranking).
#'
#' `augment()` adds to `data` (or `newdata`) the score `.fitted` and, for
#' classification, `.prob`, `.class` and, on the training rows, the response
#' residual `.resid` (see [residuals.quorin()]); a multiclass fit adds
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
tidy.quorin <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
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
  data.frame(task = x$task, nobs = x$n, n_positive = summary$n_positive,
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
             stringsAsFactors = FALSE)
}

#' @rdname quorin-tidy
#' @exportS3Method generics::augment
augment.quorin <- function(x, data = NULL, newdata = NULL, ...) {
  classify <- x$task == "classification"
  columns <- function(object, rows) {
    values <- list(.fitted = stats::predict(object, rows))
    if (classify) {
      values$.prob <- stats::predict(object, rows, type = "prob")
      values$.class <- stats::predict(object, rows, type = "class")
    }
    values
  }
  if (!is.null(newdata)) {
    return(add_columns(newdata, columns(x, newdata)))
  }
  rows <- fit_rows(list(x))[[1L]]
  values <- list(.fitted = rows$score)
  if (classify) {
    values$.prob <- stats::pnorm(rows$z)
    values$.class <- decode_labels(values$.fitted > 0, x$labels)
    values$.resid <- as.numeric(x$y > 0) - values$.prob
  }
  add_training_columns(x, data, values)
}

#' @rdname quorin-tidy
#' @exportS3Method generics::tidy
tidy.quorin_multi <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  parts <- lapply(x$classes, function(level) {
    one <- tidy.quorin(x$fits[[level]], conf.int = conf.int,
                       conf.level = conf.level)
    cbind(one[1L], class = level, one[-1L], stringsAsFactors = FALSE)
  })
  do.call(rbind, parts)
}

#' @rdname quorin-tidy
#' @exportS3Method generics::glance
glance.quorin_multi <- function(x, ...) {
  summary <- summary.quorin_multi(x)
  data.frame(task = x$task, nobs = x$n, classes = length(x$classes),
             lambda = x$settings$lambda, prior_var = x$settings$prior_var,
             epsilon = overall_epsilon(x), bound_sum = sum(x$bound),
             error_bound = x$error_bound,
             training_error = summary$training_error,
             stringsAsFactors = FALSE)
}

# The columns that augment() adds for K classes: the class, then the
# probability of each level.
class_columns <- function(levels, classes, prob) {
  values <- list(.class = classes)
  for (level in levels) {
    values[[paste0(".prob_", level)]] <- unname(prob[, level])
  }
  values
}

#' @rdname quorin-tidy
#' @exportS3Method generics::augment
augment.quorin_multi <- function(x, data = NULL, newdata = NULL, ...) {
  columns <- function(classes, prob) class_columns(x$classes, classes, prob)
  if (!is.null(newdata)) {
    return(add_columns(newdata, columns(
      stats::predict(x, newdata, type = "class"),
      stats::predict(x, newdata, type = "prob"))))
  }
  rows <- fit_rows(x$fits)
  add_training_columns(x, data, columns(
    largest_score(x, class_scores(x, rows)), class_probabilities(x, rows)))
}

#' @rdname quorin-tidy
#' @exportS3Method generics::tidy
tidy.quorin_joint <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  blocks <- class_blocks(x)
  parts <- lapply(names(blocks), function(level) {
    one <- tidy.quorin(blocks[[level]], conf.int = conf.int,
                       conf.level = conf.level)
    cbind(one[1L], class = level, one[-1L], stringsAsFactors = FALSE)
  })
  do.call(rbind, parts)
}

#' @rdname quorin-tidy
#' @exportS3Method generics::glance
glance.quorin_joint <- function(x, ...) {
  data.frame(task = x$task, nobs = x$n, classes = length(x$classes),
             lambda = x$settings$lambda, prior_var = x$settings$prior_var,
             epsilon = overall_epsilon(x),
             scale = if (is.null(x$scale)) NA_real_ else x$scale,
             error_bound = x$error_bound, gibbs_error = x$gibbs_error,
             training_error = mean(largest_score(x, joint_rows(x)$score) != x$y),
             stringsAsFactors = FALSE)
}

#' @rdname quorin-tidy
#' @exportS3Method generics::augment
augment.quorin_joint <- function(x, data = NULL, newdata = NULL, ...) {
  columns <- function(classes, prob) class_columns(x$classes, classes, prob)
  if (!is.null(newdata)) {
    rows <- joint_rows(x, newdata)
    return(add_columns(newdata, columns(largest_score(x, rows$score),
                                        joint_probabilities(x, rows))))
  }
  rows <- joint_rows(x)
  add_training_columns(x, data, columns(largest_score(x, rows$score),
                                        joint_probabilities(x, rows)))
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
