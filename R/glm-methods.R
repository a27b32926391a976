# The methods that stats users reach for on a glm object, where they have a
# meaning for a Gaussian over linear scores.

#' Residuals, design and plots of a quorin fit
#'
#' `residuals()` gives the response residuals of a classification fit: the
#' label coded 0/1 (1 for the positive class) minus `predict(type =
#' "prob")`, the probability under the fitted Gaussian that the score is
#' positive, as `residuals(type = "response")` of a binomial [glm()] is the
#' 0/1 response minus the fitted probability. A ranking fit has none: its
#' scores carry no threshold, so there is nothing on the scale of the labels
#' to subtract, and `residuals()` is an error there. For a multiclass fit they
#' are a matrix, the indicator of each class minus its probability.
#'
#' `model.matrix()` is the design used, on the scale given (before
#' standardisation), with the intercept and any aliased column (coefficient
#' `NA`, left out of the fit).
#'
#' `plot()` draws the training scores of each class (`which = "scores"`):
#' how far apart the classes lie, and for a classifier where they fall
#' against the threshold 0; or (`which = "coefficients"`) each weight of the
#' standardised columns under the fitted Gaussian, its mean with an interval
#' of plus and minus two scales.
#'
#' With `na.action = na.exclude`, `residuals()` and `fitted()` have `NA` in
#' the place of the rows that were left out, as for [glm()].
#'
#' @param object,x a fit from [quorin()] or [quorin_select()].
#' @param type the type of residual; only `"response"`.
#' @param which what to draw: `"scores"` or `"coefficients"`.
#' @param main,xlab the title and the axis label; `NULL` for the default.
#' @param ... further arguments: not used by `residuals()` and
#'   `model.matrix()`; graphical parameters for `plot()`.
#' @return `residuals()`: a vector (a matrix for a multiclass fit), one value
#'   per training row; `model.matrix()`: the design matrix; `plot()`: `x`,
#'   invisibly.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   fit <- quorin(type ~ ., data = MASS::Pima.tr, iterations = 200)
#'   summary(residuals(fit))
#'   dim(model.matrix(fit))
#'   plot(fit)
#'   plot(fit, which = "coefficients")
#' }
#' @name quorin-methods
NULL

#' @rdname quorin-methods
#' @importFrom stats residuals
#' @export
residuals.quorin <- function(object, type = "response", ...) {
  type <- match.arg(type)
  if (object$task == "ranking") {
    fail(paste("a ranking fit has no residuals: its scores have no threshold,",
               "so nothing on the scale of the labels to subtract"))
  }
  prob <- stats::pnorm(fit_rows(list(object))[[1L]]$z)
  stats::naresid(object$na.action, stats::setNames(
    as.numeric(object$y > 0) - prob, rownames(object$x)))
}

#' @rdname quorin-methods
#' @importFrom stats model.matrix
#' @export
model.matrix.quorin <- function(object, ...) design_matrix(object)

# The design as the user would write it out: x, with the column of ones of
# the intercept in front where the fit has one and x does not (the
# intercept of a fit is virtual; this copy is made only when asked for).
design_matrix <- function(object) {
  x <- object$x
  if (!isTRUE(object$settings$intercept) || !is.null(object$terms)) return(x)
  ones <- if (is_sparse(x)) {
    methods::as(Matrix::Matrix(1, nrow(x), 1L, sparse = TRUE), "CsparseMatrix")
  } else {
    matrix(1, nrow(x), 1L)
  }
  out <- cbind(ones, x)
  colnames(out) <- c("(Intercept)", if (is.null(colnames(x))) {
    if (is_sparse(x)) character(ncol(x)) else paste0("x", seq_len(ncol(x)))
  } else colnames(x))
  out
}

#' @rdname quorin-methods
#' @export
plot.quorin <- function(x, which = c("scores", "coefficients"), main = NULL,
                        xlab = NULL, ...) {
  which <- match.arg(which)
  if (which == "coefficients") {
    return(invisible(plot_weights(x, main, xlab, ...)))
  }
  scores <- training_scores(x)
  groups <- decode_labels(x$y > 0, x$labels)
  if (!is.factor(groups)) {
    groups <- factor(groups, levels = x$labels$levels)
  }
  graphics::boxplot(split(scores, groups), horizontal = TRUE, las = 1,
                    main = if (is.null(main)) "Training scores by class" else main,
                    xlab = if (is.null(xlab)) "score <x, m>" else xlab, ...)
  if (x$task == "classification") {
    graphics::abline(v = 0, lty = 2, col = "grey50")
  }
  invisible(x)
}

# The mean of every weight on the standardised scale, plus and minus two
# scales of the Gaussian.
plot_weights <- function(x, main, xlab, ...) {
  mean <- x$mean
  scale <- if (is.null(x$scale)) 1 / x$n else x$scale
  at <- rev(seq_along(mean))
  graphics::plot(mean, at, xlim = range(mean - 2 * scale, mean + 2 * scale, 0),
                 yaxt = "n", ylab = "", pch = 19,
                 main = if (is.null(main)) "Weights under the fitted Gaussian" else main,
                 xlab = if (is.null(xlab)) "mean +/- 2 s (standardised columns)" else xlab,
                 ...)
  graphics::segments(mean - 2 * scale, at, mean + 2 * scale, at)
  graphics::axis(2, at = at, labels = names(mean), las = 1)
  graphics::abline(v = 0, lty = 2, col = "grey50")
  x
}
