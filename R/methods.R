#' Predictions from a quorin fit
#'
#' Scores, classes or probabilities for new rows, or for the training rows
#' when `newdata` is missing.
#'
#' `newdata` goes through the same steps as the data of the fit: the terms,
#' factor levels and contrasts of the formula, or the columns of the matrix
#' (matched by name when both have names, so their order does not matter),
#' then the intercept and the standardisation.
#'
#' `type = "prob"` is the calibrated probability of the positive class: the
#' mean score mapped by a logistic curve fitted on held-out scores (see
#' [quorin()], section Probabilities), never exactly 0 or 1.
#'
#' `type = "vote"` is the probability, under the fitted Gaussian
#' \eqn{w \sim N(m, s^2 I)}{w ~ N(m, s^2 I)}, that the score of the row is
#' positive: \eqn{\Phi(\langle x, m \rangle / (s \|x\|))}{pnorm(<x, m> / (s ||x||))},
#' with \eqn{x} the row on the standardised scale, intercept included. A row
#' with \eqn{x = 0} has score 0 whatever \eqn{w}, and gets 0.5. When the
#' scale was not fitted (`fit_scale = FALSE`) the descent held it at
#' \eqn{1/n}, and that is the scale used here. Columns left out of the fit
#' as aliased (coefficient `NA`, see [quorin()]) play no part.
#'
#' The error bound of the fit (see [quorin()], section Error bound) is a
#' bound on the misclassification rate of a classifier drawn from the
#' Gaussian, each prediction with its own draw: that classifier says
#' positive with the probability `type = "vote"` gives; being narrow, the
#' Gaussian makes that vote close to a step function, no estimate of how
#' likely the class is. `type = "class"` is
#' the mean classifier, the majority vote of the draws; its error is at most
#' twice the drawn classifier's, so `2 * error_bound` bounds it.
#'
#' For more than two classes `type = "link"` gives a matrix of the \eqn{K}
#' scores, `"class"` the class of the largest score and `"prob"` a matrix of
#' the \eqn{K} probabilities: see [quorin_joint] and [quorin_multi].
#'
#' @param object a fit from [quorin()] or [quorin_select()].
#' @param newdata a data frame (formula fits), or a matrix, a sparse matrix
#'   of the Matrix package or a data frame with the columns of `x`
#'   (default-method fits). Missing: the training rows.
#' @param type `"link"`, the score \eqn{\langle x, m \rangle}{<x, m>} (the
#'   mean score under the Gaussian); `"class"`, the class of positive scores,
#'   in the labels of the fit (a score of exactly 0 gives the negative
#'   class); `"prob"`, the calibrated probability of the positive class;
#'   or `"vote"`, the drawn classifier's vote: see Details. A ranking fit
#'   gives scores only: a ranker has no threshold, so the other types are
#'   errors there.
#' @param ... nothing: any other argument is an error, which says what
#'   takes its place where glm, glmnet, LiblineaR or e1071 use the name
#'   (`newx` for `newdata`, `s`, `se.fit`, ...).
#' @return A vector with one value per row of `newdata`, named by its row
#'   names: numbers for `"link"`, `"prob"` and `"vote"`, labels like those of the fit
#'   for `"class"`. Without `newdata`, one value per training row; when the
#'   fit's `na.action` was [na.exclude()], the rows it left out are there
#'   too, as `NA` (as for [glm()]).
#' @details
#' For more than two classes `type = "link"` gives a matrix of the \eqn{K}
#' scores, `"class"` the class of the largest score and `"prob"` a matrix of
#' the \eqn{K} probabilities: see [quorin_joint] and [quorin_multi].
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   fit <- quorin(type ~ ., data = MASS::Pima.tr)
#'   test <- MASS::Pima.te
#'   table(predicted = predict(fit, test, type = "class"), actual = test$type)
#'   summary(predict(fit, test, type = "prob"))
#' }
#' @importFrom stats coef fitted formula nobs predict
#' @rdname predict.quorin
#' @aliases predict.quorin
#' @export
predict.quorin_fit <- function(object, newdata,
                               type = c("link", "class", "prob", "vote"),
                               ...) {
  check_dots(..., caller = "predict")
  type <- check_choice(type, c("link", "class", "prob", "vote"), "type",
                       predict_type_hints)
  if (type != "link" && !task_of(object$task)$classifies) {
    fail(paste("a ranking fit gives scores only (type = \"link\"): a ranker",
               "has no threshold, hence no type = \"%s\""), type)
  }
  training <- missing(newdata) || is.null(newdata)
  result <- predicted(object, scored_rows(object, if (!training) newdata),
                      type)
  # The training rows, padded where na.exclude left rows out.
  if (training) stats::napredict(object$na.action, result) else result
}

# The rows of a fit's prediction: the training rows' (newdata NULL) or new
# rows', scored as the kind of the fit scores them.
scored_rows <- function(object, newdata = NULL) UseMethod("scored_rows")

scored_rows.quorin <- function(object, newdata = NULL) {
  fit_rows(list(object), newdata)[[1L]]
}

# What predict() gives of scored rows, by type.
predicted <- function(object, rows, type) UseMethod("predicted")

predicted.quorin <- function(object, rows, type) {
  scores <- rows$score
  switch(type,
    link = scores,
    class = stats::setNames(decode_labels(scores > 0, object$labels),
                            names(scores)),
    prob = stats::setNames(calibrated_probabilities(object, scores),
                           names(scores)),
    vote = stats::setNames(stats::pnorm(rows$z), names(scores)))
}

# Values of `type` that glm, glmnet and e1071 users reach for.
predict_type_hints <- c(
  response = "glm's and glmnet's type = \"response\" is type = \"prob\" here, the probability under the fitted Gaussian that the score is positive",
  coefficients = "coef() gives the coefficients",
  nonzero = "coef() gives the coefficients; the prior is Gaussian, so none is exactly 0",
  terms = "the score is not split into terms",
  decision = "type = \"link\" gives the scores")

# For fits that share a design (one fit, or the classes of a multiclass
# fit): each fit's scores <x, m> of the training rows (from its summary) or
# of new rows (from a native model of them, built with the fit's columns,
# centres and scales), and z with P(score > 0) = pnorm(z) under its
# Gaussian, 0 for a zero row (its score is 0 whatever the weights); both
# named by the rows, NA where new rows have missing values.
fit_rows <- function(fits, newdata = NULL) {
  first <- fits[[1L]]
  if (is.null(newdata)) {
    summaries <- lapply(fits, function(fit) fit$rows)
    names <- rownames(first$x)
  } else {
    x <- new_design(first, newdata)
    design <- list(x = x, columns = first$columns,
                   intercept = first$settings$intercept,
                   standardization = first$standardization)
    model <- design_model(design, classification_task$native,
                          first$settings$threads)
    on.exit(model_free(model), add = TRUE)
    summaries <- lapply(fits, function(fit) {
      model_summary(model, unname(fit$mean), fit_scale_of(fit))
    })
    names <- rownames(x)
  }
  lapply(seq_along(fits), function(k) {
    rows <- summaries[[k]]
    spread <- fit_scale_of(fits[[k]])
    score <- rows$score
    z <- score / (spread * rows$norm)
    z[!is.na(rows$norm) & rows$norm == 0] <- 0
    missing <- is.na(score)
    score[missing] <- NA_real_
    z[missing] <- NA_real_
    list(score = stats::setNames(score, names), z = stats::setNames(z, names))
  })
}

# The scores of the rows fitted, without padding.
training_scores <- function(object) fit_rows(list(object))[[1L]]$score

# The design of new rows, built as the design of the fit was.
new_design <- function(object, newdata) {
  if (!is.null(object$terms)) {
    terms <- stats::delete.response(object$terms)
    if (!is.data.frame(newdata) && !is.list(newdata)) {
      fail("`newdata` must be a data frame with the variables of the formula")
    }
    frame <- tryCatch(stats::model.frame(terms, newdata, na.action = stats::na.pass,
                                         xlev = object$xlevels),
                      error = function(e) {
                        if (is_time_limit(e)) stop(e)
                        fail("`newdata` does not fit the fit's formula: %s (the fit knows %s)",
                             conditionMessage(e), known_levels(object$xlevels))
                      })
    classes <- attr(terms, "dataClasses")
    if (!is.null(classes)) stats::.checkMFClasses(classes, frame)
    # A sparse fit's design is built sparse again.
    if (is_sparse(object$x)) {
      return(check_sparse_x(sparse.model.matrix(
        terms, frame, contrasts.arg = object$contrasts), "newdata"))
    }
    return(stats::model.matrix(terms, frame, contrasts.arg = object$contrasts))
  }
  wanted <- colnames(object$x)
  columns <- ncol(object$x)
  # A plain vector with one value per column is one new row.
  if (is.null(dim(newdata)) && !is.list(newdata) && columns > 1L &&
      length(newdata) == columns) {
    newdata <- matrix(newdata, nrow = 1L, dimnames = list(NULL, names(newdata)))
  }
  # Checked as the fit checks x before its columns are taken by name: the
  # subset of a corrupt dgCMatrix would be scored as if it were whole.
  if (is_sparse(newdata)) newdata <- check_sparse_x(newdata, "newdata")
  given <- colnames(newdata)
  if (!is.null(given) && isTRUE(object$named_columns)) {
    check_unique_names(given[given %in% wanted], "newdata")
    # Only the fit's columns are needed; others (the response, say) may be
    # anything.
    missing_columns <- setdiff(wanted, given)
    if (length(missing_columns) > 0L) {
      fail("`newdata` lacks the columns %s", paste(missing_columns, collapse = ", "))
    }
    newdata <- newdata[, wanted, drop = FALSE]
  }
  x <- check_x(newdata, "newdata")
  if (ncol(x) != columns) {
    fail("`newdata` has %d columns; the fit has %d", ncol(x), columns)
  }
  x
}

# The levels of the fit's factors, for a message.
known_levels <- function(xlevels) {
  if (length(xlevels) == 0L) return("no factors")
  paste(sprintf("%s: %s", names(xlevels),
                vapply(xlevels, paste, character(1), collapse = ", ")),
        collapse = "; ")
}

# Area under the ROC curve of scores for -1/+1 labels, ties counted half;
# with `counted`, each pair counted w_i w_j times.
auc <- function(scores, y, counted = NULL) {
  if (!is.null(counted)) return(weighted_auc(scores, y, counted))
  positive <- y > 0
  ranks <- rank(scores)
  n_pos <- sum(positive)
  n_neg <- sum(!positive)
  (sum(ranks[positive]) - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)
}

weighted_auc <- function(scores, y, w) {
  negative <- y < 0
  at <- order(scores[negative])
  below <- scores[negative][at]
  cumulative <- c(0, cumsum(w[negative][at]))
  positive <- y > 0
  s <- scores[positive]
  under <- cumulative[findInterval(s, below, left.open = TRUE) + 1L]
  at_most <- cumulative[findInterval(s, below) + 1L]
  sum(w[positive] * (under + 0.5 * (at_most - under))) /
    (sum(w[positive]) * sum(w[negative]))
}

# What each bound bounds, the empirical value it starts from and the level
# at which it holds, in words.
describe_error_bound <- function(object) {
  if (is.na(object$error_bound)) {
    return("not available: it needs at least 8 observations")
  }
  sprintf("%s, %s %s; holds with probability at least %s",
          format(object$error_bound, digits = 5),
          task_of(object$task)$error_text,
          format(object$gibbs_error, digits = 4),
          format(1 - overall_epsilon(object)))
}

describe_bound <- function(object) {
  if (is.na(object$bound)) {
    return(paste("not available:",
                 bound_limit(object$task, counted_rows(object),
                             object$settings$prior_var)))
  }
  union <- if (!is.null(object$selection)) {
    sprintf(" (computed at epsilon / %d for the choice among %d fits)",
            nrow(object$selection), nrow(object$selection))
  }
  sprintf("%s, %s, from its training value %s; holds with probability at least %s%s",
          format(object$bound, digits = 5), task_of(object$task)$hinge_text,
          format(object$hinge_risk, digits = 4),
          format(1 - overall_epsilon(object)), if (is.null(union)) "" else union)
}

overall_epsilon <- function(object) {
  if (!is.null(object$selection)) object$selection_epsilon else
    object$settings$epsilon
}

# A label and a text wrapped beside it.
cat_labelled <- function(label, text, indent) {
  lines <- strwrap(text, width = max(40L, getOption("width") - indent))
  cat(formatC(label, width = -indent), lines[1L], "\n", sep = "")
  for (line in lines[-1L]) cat(strrep(" ", indent), line, "\n", sep = "")
}

describe_scale <- function(object) {
  if (is.null(object$scale)) {
    sprintf("fixed at 1/n = %s (not fitted)", format(fit_scale_of(object), digits = 4))
  } else {
    format(object$scale, digits = 4)
  }
}

#' @export
print.quorin_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                             ...) {
  check_dots(..., caller = "print")
  cat(fit_title(x))
  print_call(x$call)
  cat(coefficients_title(x))
  print(format(x$coefficients, digits = digits), quote = FALSE)
  print_details(x, digits)
  prior <- describe_prior(x, digits)
  if (!is.null(prior)) cat_labelled("Prior:       ", prior, 13L)
  describe_missing(x$na.action)
  invisible(x)
}

print_call <- function(call) {
  if (!is.null(call)) {
    cat("\nCall:\n", paste(deparse(call), collapse = "\n"), "\n", sep = "")
  }
}

# What print() and the print() of a summary say of each kind, between the
# call and the coefficients (the title) and after them (the details).
fit_title <- function(x) UseMethod("fit_title")
coefficients_title <- function(x) UseMethod("coefficients_title")
print_details <- function(x, digits) UseMethod("print_details")

fit_title.quorin <- function(x) {
  sprintf("Quorin %s fit: a Gaussian over linear scores\n", x$task)
}

coefficients_title.default <- function(x) coefficients_heading(x$aliased)

print_details.quorin <- function(x, digits) {
  cat("\nScale s:", describe_scale(x), "\n")
  cat_labelled("Error bound: ", describe_error_bound(x), 13L)
  print_class_bounds(x, 13L)
  cat_labelled("Hinge bound: ", describe_bound(x), 13L)
  cat_labelled("Lambda:      ", describe_lambda(x), 13L)
  cat_labelled("Optimizer:   ", describe_convergence(list(x)), 13L)
}

# The classes' error bounds and the weights, where a fit has them.
print_class_bounds <- function(x, indent) {
  label <- function(text) formatC(text, width = -indent)
  classes <- describe_class_bounds(x)
  if (!is.null(classes)) cat_labelled(label("By class:"), classes, indent)
  weights <- describe_weights(x)
  if (!is.null(weights)) cat_labelled(label("Weights:"), weights, indent)
}

# How lambda came about, for print and summary: given, or chosen by a
# bound over a grid (at an end of it, a smaller bound may lie beyond).
describe_lambda <- function(object) {
  lambda <- format(object$settings$lambda, digits = 4)
  selection <- object$selection
  if (is.null(selection)) return(sprintf("%s, as given", lambda))
  heldout <- identical(object$selection_criterion, "heldout")
  by <- if (heldout) {
    sprintf("the held-out error of the mean classifier (%s)",
            describe_folds(object$heldout))
  } else {
    sprintf("the %s bound", switch(object$selection_criterion,
                                   hinge = "hinge",
                                   balanced = "balanced error", "error"))
  }
  smaller <- if (heldout) "a smaller error" else "a smaller bound"
  chosen <- selection$lambda[selection$selected]
  edge <- if (length(unique(selection$lambda)) < 2L) "" else
    if (chosen == max(selection$lambda)) sprintf(" (the largest: %s may lie beyond)", smaller) else
      if (chosen == min(selection$lambda)) sprintf(" (the smallest: %s may lie beyond)", smaller) else ""
  # quorin()'s default walk ends once the held-out error has risen for good
  walked <- sum(!is.na(if (heldout) heldout_column(object) else
    selection$error_bound))
  among <- if (walked < nrow(selection) &&
               !identical(object$selection_criterion, "hinge")) {
    sprintf("%d of %d values", walked, nrow(selection))
  } else sprintf("%d values", nrow(selection))
  sprintf("%s, chosen by %s among %s from %s to %s%s", lambda, by, among,
          format(min(selection$lambda), digits = 3),
          format(max(selection$lambda), digits = 3), edge)
}

# The held-out errors of the grid of a selection, of the risk chosen.
heldout_column <- function(object) {
  selection <- object$selection
  if (!is.null(selection$heldout_error)) return(selection$heldout_error)
  selection[[paste0("heldout_error_", object$settings$risk)]]
}

# The folds of a fit's held-out errors, in words.
describe_folds <- function(heldout) {
  if (is.null(heldout)) return("no folds")
  if (heldout$held_out == 1L && heldout$folds > 1L) {
    return(sprintf("one held-out part of %d", heldout$folds))
  }
  sprintf("%d-fold cross-validation", heldout$folds)
}

# How the fits of one optimizer ended (one fit, or the K of a multiclass
# fit), as glm reports convergence.
describe_convergence <- function(fits) {
  settings <- fits[[1L]]$settings
  gibbs <- identical(settings$risk, "gibbs")
  if (identical(settings$optimizer, "descent")) {
    return(sprintf("descent, %d steps as asked%s (the descent has no convergence test)",
                   settings$iterations,
                   if (gibbs) " on the smoothed hinges, then as many on the Gibbs risk" else ""))
  }
  converged <- vapply(fits, function(fit) isTRUE(fit$converged), logical(1))
  iterations <- vapply(fits, function(fit) as.integer(fit$iterations),
                       integer(1))
  evaluations <- vapply(fits, function(fit) as.integer(fit$evaluations),
                        integer(1))
  how <- if (length(fits) == 1L) {
    sprintf("%d iterations, %d evaluations of the objective and its gradient%s",
            iterations, evaluations,
            if (gibbs) ", the hinge fit's and the Gibbs risk's together" else "")
  } else {
    sprintf("at most %d iterations and %d evaluations per classifier",
            max(iterations), max(evaluations))
  }
  state <- if (all(converged)) {
    sprintf("converged (relative change of the objective below %s)",
            format(settings$tolerance))
  } else if (length(fits) == 1L) {
    sprintf("NOT converged within %d iterations", settings$iterations)
  } else {
    sprintf("%d of %d classifiers NOT converged within %d iterations",
            sum(!converged), length(fits), settings$iterations)
  }
  sprintf("L-BFGS, %s; %s", state, how)
}

# As glm reports rows that na.action left out.
describe_missing <- function(na.action) {
  text <- stats::naprint(na.action)
  if (nzchar(text)) cat("  (", text, ")\n", sep = "")
}

coefficients_heading <- function(aliased) {
  if (!any(aliased)) return("\nCoefficients (the mean):\n")
  sprintf("\nCoefficients (the mean; %d not defined, aliased):\n", sum(aliased))
}

#' Summarise a quorin fit
#'
#' The two bounds with the training values they start from, the training
#' error (classification) or training area under the ROC curve (ranking) of
#' the mean scorer, and the settings of the fit.
#'
#' @param object a fit from [quorin()] or [quorin_select()].
#' @param x a `"summary.quorin"` object.
#' @param digits the number of significant digits to print.
#' @param ... nothing: any other argument is an error, which says what
#'   takes its place where glm, glmnet, LiblineaR or e1071 use the name
#'   (`newx` for `newdata`, `s`, `se.fit`, ...).
#' @return An object of class `"summary.quorin"`: a list with `task`,
#'   `call`, `coefficients`, `scale`, `error_bound`, `gibbs_error`, `bound`
#'   (the hinge bound), `hinge_risk`, `kl`, `epsilon` (the level at which
#'   the bounds hold), `training_error` or `training_auc`, `n`, `n_positive`,
#'   `settings`, `converged`, `iterations`, `evaluations` (see [quorin()]),
#'   `na.action` (the rows left out for missing values, reported
#'   as by [glm()]) and `aliased`.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   summary(quorin(type ~ ., data = MASS::Pima.tr))
#' }
#' @export
summary.quorin <- function(object, ...) {
  check_dots(..., caller = "summary")
  result <- list(task = object$task, call = object$call,
                 coefficients = object$coefficients,
                 scale = object$scale, scale_text = describe_scale(object),
                 error_bound = object$error_bound,
                 error_bound_text = describe_error_bound(object),
                 gibbs_error = object$gibbs_error,
                 bound = object$bound, bound_text = describe_bound(object),
                 lambda_text = describe_lambda(object),
                 hinge_risk = object$hinge_risk, kl = object$kl,
                 epsilon = overall_epsilon(object), n = object$n,
                 observations = counted_rows(object),
                 n_positive = label_counts(object$y)[["positive"]],
                 class_error_bound = object$class_error_bound,
                 balanced_error_bound = object$balanced_error_bound,
                 classes = if (!is.null(object$class_error_bound)) {
                   class_bound_table(object, summary_class_rows(object))
                 },
                 class_text = describe_class_bounds(object),
                 weights_text = describe_weights(object),
                 settings = object$settings,
                 converged = object$converged, iterations = object$iterations,
                 evaluations = object$evaluations,
                 convergence_text = describe_convergence(list(object)),
                 prior = object$prior, prior_text = describe_prior(object),
                 na.action = object$na.action, aliased = object$aliased)
  result <- c(result, training_measure(object))
  class(result) <- c("summary.quorin", "summary.quorin_fit")
  result
}

# The training error of the mean classifier, or the training AUC of the mean
# scorer, under its name in a summary; a sharded fit measures it on its
# nodes (shards.R).
training_measure <- function(object) UseMethod("training_measure")

training_measure.default <- function(object) {
  task_of(object$task)$training_measure(training_scores(object), object$y,
                                        object$weighing$bound)
}

# The rows of each class as the bounds count them (names as
# class_error_bound).
summary_class_rows <- function(object) {
  counts <- if (inherits(object$y, "quorin_shard_labels")) {
    if (is.null(object$y$bound_counts)) object$y$counts else object$y$bound_counts
  } else weighted_counts(object$y, object$weighing$bound)
  c(counts[["negative"]], counts[["positive"]])
}

#' @rdname summary.quorin
#' @export
print.summary.quorin_fit <- function(x,
                                     digits = max(3L, getOption("digits") - 3L),
                                     ...) {
  check_dots(..., caller = "print")
  header <- summary_header(x)
  cat(header$title)
  print_call(x$call)
  cat(header$observations)
  describe_missing(x$na.action)
  cat(header$coefficients)
  print(format(x$coefficients, digits = digits), quote = FALSE)
  print_details(x, digits)
  if (!is.null(x$prior_text)) cat_labelled("Prior:          ", x$prior_text, 16L)
  print_settings(x$settings, digits, x$epsilon)
  invisible(x)
}

# What the print() of a summary says before the coefficients.
summary_header <- function(x) UseMethod("summary_header")

summary_header.summary.quorin <- function(x) {
  list(title = sprintf("Quorin %s fit\n", x$task),
       observations = sprintf("\n%d observations, %d positive%s\n", x$n,
                              x$n_positive, counted_text(x)),
       coefficients = coefficients_heading(x$aliased))
}

print_details.summary.quorin <- function(x, digits) {
  cat("\nScale s:        ", x$scale_text, "\n")
  cat_labelled("Error bound:    ", x$error_bound_text, 16L)
  print_class_table(x, digits)
  cat_labelled("Hinge bound:    ", x$bound_text, 16L)
  cat_labelled("Lambda:         ", x$lambda_text, 16L)
  cat("KL divergence:  ", format(x$kl, digits = digits),
      "(of the fitted Gaussian from the prior)\n")
  if (!is.null(x$training_error)) {
    cat("Training error: ", format(x$training_error, digits = digits),
        "(of the mean classifier, predict(type = \"class\"))\n")
  } else {
    cat("Training AUC:   ", format(x$training_auc, digits = digits),
        "(of the mean scorer)\n")
  }
  cat_labelled("Optimizer:      ", x$convergence_text, 16L)
}

# With frequency weights, the observations that the rows stand for.
counted_text <- function(x) {
  if (is.null(x$observations) || isTRUE(all.equal(x$observations, x$n))) {
    return("")
  }
  sprintf(" (rows, standing for %s observations)",
          format(x$observations, big.mark = ","))
}

# The classes' bounds of a summary as a table, the balanced bound and the
# weights, where the fit has them.
print_class_table <- function(x, digits) {
  if (!is.null(x$classes) && !is.null(x$class_error_bound)) {
    cat(sprintf(paste0("\nBy class (the training error of a drawn classifier ",
                       "on the class's rows,\nand its bound at epsilon / %d):\n"),
                length(x$class_error_bound) * levels_divisor(x)))
    table <- x$classes
    print(table, digits = digits, row.names = FALSE)
    cat_labelled("Balanced bound: ", sprintf(paste(
      "%s, the mean of the classes' bounds, on the mean of their error",
      "rates; all hold together with probability at least %s"),
      format(x$balanced_error_bound, digits = 5), format(1 - x$epsilon)), 16L)
  }
  if (!is.null(x$weights_text)) cat_labelled("Weights:        ", x$weights_text, 16L)
}

# The settings of a fit, as summaries print them; `epsilon` as the user gave
# it (a selection fits each lambda at a share of it).
print_settings <- function(s, digits, epsilon = s$epsilon) {
  cat(sprintf(paste0("\nSettings: lambda = %s, prior_var = %s, epsilon = %s,\n",
                     "  optimizer = \"%s\", iterations = %d, tolerance = %s,
",
                     "  batch_size = %d, line_search = %s,
",
                     "  fit_scale = %s, intercept = %s, standardize = %s,
",
                     "  threads = %d
"),
              format(s$lambda, digits = digits), format(s$prior_var),
              format(epsilon, digits = digits), s$optimizer, s$iterations,
              format(s$tolerance), s$batch_size, s$line_search, s$fit_scale,
              s$intercept, s$standardize, s$threads))
}

#' @export
coef.quorin_fit <- function(object, ...) {
  check_dots(..., caller = "coef")
  object$coefficients
}

#' @export
fitted.quorin_fit <- function(object, ...) {
  check_dots(..., caller = "fitted")
  stats::predict(object)
}

#' @export
nobs.quorin_fit <- function(object, ...) counted_rows(object)

#' @export
formula.quorin_fit <- function(x, ...) {
  if (is.null(x$terms)) {
    fail("this fit was made from a matrix, not a formula")
  }
  stats::formula(x$terms)
}
