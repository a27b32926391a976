#' Choose lambda by the bound
#'
#' Fits one model for every value of a grid of `lambda` and keeps the one
#' with the smallest bound.
#'
#' Each bound is computed at confidence `epsilon / K`, `K` being the length
#' of the grid. By the union bound all `K` bounds then hold together with
#' probability at least `1 - epsilon`, so the bound of the selected fit,
#' although chosen for being the smallest, holds at level `epsilon`: the
#' choice of `lambda` is paid for by the term \eqn{\log K / \lambda}{log(K) /
#' lambda}, not by a held-out sample.
#'
#' The default grid has ten values spaced evenly on a log scale from 5% to
#' 95% of the limit \eqn{\sqrt{D / \sigma^2}}{sqrt(D / prior_var)} beyond
#' which the bound does not exist (\eqn{D = 4n} for classification,
#' \eqn{2(n - 1)} for ranking; see [quorin()]). Values of a given grid at or
#' beyond that limit are not fitted: their bound is `NA`, with one warning.
#'
#' For more than two classes ([quorin_multi]) one `lambda` serves all
#' \eqn{K} classifiers: each of the \eqn{K} bounds of every value of the
#' grid is computed at `epsilon / (K G)`, \eqn{G} being the length of the
#' grid, and the value with the smallest sum of the \eqn{K} bounds is kept
#' (`selection$bound` is that sum, `selection_bounds` the \eqn{G \times K}{G
#' x K} matrix of bounds).
#'
#' @param x,y,formula,data,subset,na.action,intercept as for [quorin()].
#' @param lambda the grid of values to try; `NULL` for the default grid.
#' @param epsilon the level at which the bound of the selected fit holds.
#' @param ... further arguments of [quorin()]: `task`, `prior_var`,
#'   `iterations`, and so on; the same for every fit.
#' @return The selected fit, an object of class
#'   `c("quorin_select", "quorin")` with the elements of a [quorin()] fit
#'   (its `bound` computed at `epsilon / K`, its `settings$epsilon` being
#'   `epsilon / K`) and, in addition, `selection`, a data frame with columns
#'   `lambda`, `bound` and `selected`, and `selection_epsilon`, the level
#'   `epsilon` of the selected bound. For more than two classes the class is
#'   `c("quorin_select", "quorin_multi")`, see Details.
#' @seealso [plot.quorin_select()] for the bound against `lambda`.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   chosen <- quorin_select(type ~ ., data = MASS::Pima.tr)
#'   chosen$selection
#'   plot(chosen)
#' }
#' @export
quorin_select <- function(x, ...) UseMethod("quorin_select")

#' @rdname quorin_select
#' @export
quorin_select.default <- function(x, y, lambda = NULL, epsilon = 0.05,
                                  intercept = TRUE, ...) {
  select_over(design_default(x, y, intercept), lambda, epsilon,
              generic_call(match.call(), "quorin_select"), ...)
}

#' @rdname quorin_select
#' @export
quorin_select.formula <- function(formula, data, subset, na.action,
                                  lambda = NULL, epsilon = 0.05,
                                  intercept = TRUE, ...) {
  frame <- model_frame(match.call(expand.dots = FALSE), parent.frame())
  select_over(design_formula(frame, intercept), lambda, epsilon,
              generic_call(match.call(), "quorin_select"), ...)
}

# Fits every value of the grid at epsilon / K and keeps the smallest bound.
select_over <- function(problem, lambda, epsilon, call, ...) {
  epsilon <- check_epsilon(epsilon)
  settings <- settings_from(..., exclude = c("lambda", "epsilon"),
                            caller = "quorin_select")
  settings$epsilon <- epsilon
  n <- nrow(problem$x)
  task <- match.arg(settings$task, c("classification", "ranking"))
  prior_var <- check_positive(settings$prior_var, "prior_var")
  grid <- if (is.null(lambda)) {
    lambda_limit(task, n, prior_var) *
      exp(seq(log(0.05), log(0.95), length.out = 10L))
  } else {
    check_grid(lambda)
  }
  available <- bound_exists(task, n, prior_var, grid)
  if (!any(available)) {
    fail("no value of `lambda` gives a bound: %s", bound_limit(task, n, prior_var))
  }
  if (!all(available)) {
    warning(sprintf("the bound is not available for lambda = %s: %s",
                    paste(format(grid[!available], digits = 4), collapse = ", "),
                    bound_limit(task, n, prior_var)), call. = FALSE)
  }
  problem <- check_problem(problem)
  settings <- check_settings(settings, n, sum(!problem$aliased))
  settings$epsilon <- epsilon / length(grid)
  if (is_multiclass(problem)) {
    return(select_multiclass(problem, grid, available, settings, epsilon, call))
  }
  check_batch_size(settings$batch_size, task, problem$y)
  bounds <- rep(NA_real_, length(grid))
  fits <- vector("list", length(grid))
  for (k in which(available)) {
    settings$lambda <- grid[k]
    fits[[k]] <- quorin_fit(fitted_design(problem), problem$y, settings,
                            problem$intercept)
    bounds[k] <- fits[[k]]$bound
  }
  if (all(is.na(bounds))) fail("no fit gave a bound")
  best <- which.min(bounds)
  settings$lambda <- grid[best]
  chosen <- new_quorin(fits[[best]], problem, settings, call)
  chosen$selection <- data.frame(lambda = grid, bound = bounds,
                                 selected = seq_along(grid) == best)
  chosen$selection_epsilon <- epsilon
  class(chosen) <- c("quorin_select", class(chosen))
  chosen
}

#' @export
print.quorin_select <- function(x, digits = max(3L, getOption("digits") - 3L),
                                ...) {
  NextMethod()
  if (inherits(x, "quorin_multi")) {
    K <- length(x$classes)
    cat(sprintf(paste("\nlambda chosen among %d values by the sum of the %d",
                      "bounds, each at epsilon / (%d x %d) = %s:\n"),
                nrow(x$selection), K, K, nrow(x$selection),
                format(x$fits[[1L]]$settings$epsilon, digits = digits)))
  } else {
    cat(sprintf(paste("\nlambda chosen among %d values by the bound, each at",
                      "epsilon / %d = %s:\n"),
                nrow(x$selection), nrow(x$selection),
                format(x$settings$epsilon, digits = digits)))
  }
  table <- x$selection
  table$selected <- ifelse(table$selected, "<-", "")
  names(table)[3L] <- ""
  print(table, digits = digits, row.names = FALSE)
  invisible(x)
}

#' Plot the bound against lambda
#'
#' Draws the bound of every fit of [quorin_select()] against `lambda`, on a
#' log axis, and marks the selected value.
#'
#' @param x a fit from [quorin_select()].
#' @param main,xlab,ylab the title and the axis labels.
#' @param ... further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   plot(quorin_select(type ~ ., data = MASS::Pima.tr))
#' }
#' @importFrom graphics plot
#' @export
plot.quorin_select <- function(x, main = "Bound against lambda",
                               xlab = "lambda (log scale)", ylab = "bound",
                               ...) {
  table <- x$selection[order(x$selection$lambda), ]
  graphics::plot(table$lambda, table$bound, log = "x", type = "b", pch = 19,
                 main = main, xlab = xlab, ylab = ylab, ...)
  chosen <- table[table$selected, ]
  graphics::abline(v = chosen$lambda, lty = 2, col = "grey50")
  graphics::points(chosen$lambda, chosen$bound, pch = 21, cex = 2, lwd = 2,
                   col = "firebrick")
  graphics::legend("topright", bty = "n",
                   legend = sprintf("selected: lambda = %s, bound = %s",
                                    format(chosen$lambda, digits = 4),
                                    format(chosen$bound, digits = 4)))
  invisible(x)
}
