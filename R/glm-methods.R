# The methods that stats users reach for on a glm object, where they have a
# meaning for a Gaussian over linear scores.

#' Residuals, design and plots of a quorin fit
#'
#' `residuals()` gives the response residuals of a classification fit: the
#' label coded 0/1 (1 for the positive class) minus `predict(type =
#' "prob")`, the calibrated probability of the positive class (for a fit
#' without a calibration, `calibrate = FALSE`, the drawn classifier's vote,
#' `type = "vote"`), as `residuals(type = "response")` of a binomial [glm()]
#' is the 0/1 response minus the fitted probability. A ranking fit has none: its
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
#' @param ... for `residuals()` and `model.matrix()` nothing (any other
#'   argument is an error, with a hint where glm or glmnet use its name);
#'   for `plot()` graphical parameters ([graphics::par()] and the arguments
#'   of [graphics::plot.default()] and [graphics::boxplot()]), anything else
#'   being an error.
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
residuals.quorin_fit <- function(object, type = "response", ...) {
  check_dots(..., caller = "residuals")
  type <- check_choice(type, "response", "type", residual_type_hints)
  stats::naresid(object$na.action, response_residuals(object))
}

# The label coded 0/1 minus the probability: a vector for two classes, the
# indicators of the K classes minus their probabilities for more.
response_residuals <- function(object) UseMethod("response_residuals")

response_residuals.quorin <- function(object) {
  if (!task_of(object$task)$classifies) {
    fail(paste("a ranking fit has no residuals: its scores have no threshold,",
               "so nothing on the scale of the labels to subtract"))
  }
  prob <- unname(fitted_probabilities(object, scored_rows(object)))
  stats::setNames(as.numeric(object$y > 0) - prob, rownames(object$x))
}

response_residuals.default <- function(object) {
  indicator <- outer(as.integer(object$y), seq_along(object$classes), "==")
  indicator - fitted_probabilities(object, scored_rows(object))
}

# The probabilities of a fit: calibrated, or the vote of the drawn
# classifier where the fit has no calibration (calibrate = FALSE).
fitted_probabilities <- function(object, rows) {
  predicted(object, rows, if (is.null(object$calibration)) "vote" else "prob")
}

#' @rdname quorin-methods
#' @importFrom stats model.matrix
#' @export
model.matrix.quorin_fit <- function(object, ...) {
  check_dots(..., caller = "model.matrix")
  design_matrix(object)
}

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

# glm's other residuals need a likelihood.
residual_type_hints <- stats::setNames(
  rep("the fit has no likelihood, hence no deviance, Pearson, working or partial residuals; response residuals are the 0/1 label minus predict(type = \"prob\")", 4L),
  c("deviance", "pearson", "working", "partial"))

#' @rdname quorin-methods
#' @export
plot.quorin <- function(x, which = c("scores", "coefficients"), main = NULL,
                        xlab = NULL, ...) {
  check_graphical_dots(..., caller = "plot")
  which <- check_plot_which(which)
  if (which == "coefficients") {
    return(invisible(plot_weights(x, main, xlab, ...)))
  }
  groups <- decode_labels(x$y > 0, x$labels)
  if (!is.factor(groups)) {
    groups <- factor(groups, levels = x$labels$levels)
  }
  plot_scores(x, groups, main, xlab, ...)
  invisible(x)
}

# The training scores of a two-class fit in a box per class (`groups`, one
# per row), the classes named in full beside them.
plot_scores <- function(x, groups, main, xlab, ...) {
  scores <- training_scores(x)
  boxes <- split(scores, groups)
  labels <- axis_labels(names(boxes))
  old <- graphics::par(mar = labels$mar)
  on.exit(graphics::par(old))
  do.call(graphics::boxplot, c(list(boxes), with_defaults(
    list(horizontal = TRUE, las = 1, cex.axis = labels$cex,
         main = if (is.null(main)) "Training scores by class" else main,
         xlab = if (is.null(xlab)) "score <x, m>" else xlab), ...)))
  if (task_of(x$task)$classifies) {
    graphics::abline(v = 0, lty = 2, col = "grey50")
  }
}

# The size and the left margin that show every one of `labels` whole on the
# vertical axis of the next plot: as large as their spacing allows (at
# most the device's own size), the margin as wide as the longest.
axis_labels <- function(labels) {
  mar <- graphics::par("mar")
  csi <- graphics::par("csi")
  height <- graphics::par("fin")[2L] - (mar[1L] + mar[3L]) * csi
  # R pads the axis by 4% at each end; a label needs 1.4 of its height.
  per_label <- height / (1.08 * length(labels))
  cex <- min(1, per_label / (1.4 * graphics::strheight("M", units = "inches")))
  width <- max(graphics::strwidth(labels, units = "inches", cex = cex))
  mar[2L] <- max(mar[2L], width / csi + 1.5)
  list(cex = cex, mar = mar)
}

# The graphical parameters of a plot: the user's, then the method's own
# choices for those not given.
with_defaults <- function(defaults, ...) utils::modifyList(defaults, list(...))

# plot() of a glm numbers its diagnostic plots; these two are named.
check_plot_which <- function(which) {
  if (is.numeric(which)) {
    fail(paste("`which` must be \"scores\" or \"coefficients\"; it is %s:",
               "glm's numbered diagnostic plots are of residuals, which a",
               "Gaussian over the weights does not have"), show_one(which))
  }
  check_choice(which, c("scores", "coefficients"), "which")
}

# The mean of every weight on the standardised scale, plus and minus two
# scales of the Gaussian.
plot_weights <- function(x, main, xlab, ...) {
  mean <- x$mean
  scale <- fit_scale_of(x)
  at <- rev(seq_along(mean))
  labels <- axis_labels(names(mean))
  old <- graphics::par(mar = labels$mar)
  on.exit(graphics::par(old))
  do.call(graphics::plot, c(list(mean, at), with_defaults(
    list(xlim = range(mean - 2 * scale, mean + 2 * scale, 0), yaxt = "n",
         ylab = "", pch = 19,
         main = if (is.null(main)) "Weights under the fitted Gaussian" else main,
         xlab = if (is.null(xlab)) "mean +/- 2 s (standardised columns)" else xlab),
    ...)))
  graphics::segments(mean - 2 * scale, at, mean + 2 * scale, at)
  # every label, at the size that axis_labels() found for them
  graphics::axis(2, at = at, labels = names(mean), las = 1, cex.axis = labels$cex,
                 gap.axis = -1)
  graphics::abline(v = 0, lty = 2, col = "grey50")
  x
}

#' Covariance and intervals of the coefficients of a quorin fit
#'
#' The fit is a Gaussian \eqn{N(m, s^2 I)} over the weights of the
#' standardised columns (see [quorin()], section Standardising). `vcov()`
#' is its covariance carried to the coefficients as [coef()] reports them,
#' on the scale of the columns as given: the coefficient of column \eqn{j}
#' is \eqn{m_j / d_j} (\eqn{d_j} its spread), and the intercept takes up the
#' centring of the others, \eqn{m_1 - \sum_j m_j c_j / d_j}{m_1 - sum_j m_j
#' c_j / d_j} (\eqn{c_j} the centres), so that the intercept is correlated
#' with every centred column. Aliased columns (coefficient `NA`) have `NA`
#' rows and columns. `confint()` gives the central intervals of that
#' Gaussian, \eqn{\mathrm{coef} \pm z \sqrt{\mathrm{diag}(\mathrm{vcov})}}{coef
#' +/- z sqrt(diag(vcov))} with \eqn{z} the normal quantile at `(1 + level) /
#' 2`: the weights of a drawn classifier fall in them with probability
#' `level`, each. They are intervals of the fitted Gaussian, a posterior
#' spread, not confidence intervals of a sampling distribution.
#'
#' For a multiclass fit the \eqn{K} Gaussians are independent: `vcov()` is
#' block diagonal, its rows and columns named `class:term`, and `confint()`
#' an array of terms by bounds by classes.
#'
#' A fit has no likelihood: `logLik()`, `AIC()`, `BIC()`, `deviance()`,
#' `df.residual()`, `anova()`, `drop1()` and `step()` (through
#' `extractAIC()`) are errors.
#' Fits are compared by their bounds (the error bound and the hinge bound,
#' see [summary.quorin()] and [quorin_select()]).
#'
#' @param object a fit from [quorin()] or [quorin_select()].
#' @param parm the coefficients, by name or position; all when missing.
#' @param level the probability of each interval.
#' @param k as for [stats::AIC()].
#' @param ... nothing: any other argument is an error, which says what
#'   takes its place where glm, glmnet, LiblineaR or e1071 use the name
#'   (`newx` for `newdata`, `s`, `se.fit`, ...).
#' @return `vcov()`: a square matrix named by the coefficients. `confint()`:
#'   a matrix with a row per coefficient and the columns of the lower and
#'   upper ends, named by their levels in percent (an array for a multiclass
#'   fit).
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   fit <- quorin(type ~ ., data = MASS::Pima.tr, iterations = 200)
#'   round(vcov(fit), 6)
#'   confint(fit, level = 0.9)
#' }
#' @name quorin-covariance
NULL

#' @rdname quorin-covariance
#' @importFrom stats vcov
#' @export
vcov.quorin_fit <- function(object, ...) {
  check_dots(..., caller = "vcov")
  blocks <- class_fits(object)
  if (is.null(blocks)) return(coefficient_covariance(object))
  block_covariance(lapply(blocks, coefficient_covariance))
}

# The two-class fits whose Gaussians make up a fit of K classes (its blocks,
# independent), named by class; NULL for a fit of two classes.
class_fits <- function(object) UseMethod("class_fits")
class_fits.quorin <- function(object) NULL

# The covariance of the coefficients: s^2 A A' for the map A from the mean
# on the standardised scale to the coefficients (see original_scale()).
coefficient_covariance <- function(object) {
  scale <- fit_scale_of(object)
  p <- length(object$mean)
  map <- diag(1, p)
  centring <- object$standardization
  if (!is.null(centring)) {
    map <- diag(1 / unname(centring$scale), p)
    if (isTRUE(object$settings$intercept) && p > 1L) {
      map[1L, -1L] <- -unname(centring$center[-1L] / centring$scale[-1L])
    }
  }
  fitted <- scale^2 * tcrossprod(map)
  aliased <- if (is.null(object$aliased)) rep(FALSE, p) else object$aliased
  # Unnamed where the coefficients are (a sparse x without column names).
  all_names <- names(object$coefficients)
  size <- length(object$coefficients)
  covariance <- matrix(NA_real_, size, size,
                       dimnames = if (!is.null(all_names)) list(all_names, all_names))
  covariance[!aliased, !aliased] <- fitted
  covariance
}

#' @rdname quorin-covariance
#' @importFrom stats confint
#' @export
confint.quorin_fit <- function(object, parm, level = 0.95, ...) {
  check_dots(..., caller = "confint")
  level <- check_level(level)
  blocks <- class_fits(object)
  if (is.null(blocks)) return(gaussian_confint(object, parm, level))
  every <- missing(parm)
  each <- lapply(blocks, function(block) {
    if (every) gaussian_confint(block, level = level) else
      gaussian_confint(block, parm, level)
  })
  array(unlist(each), c(dim(each[[1L]]), length(each)),
        dimnames = c(dimnames(each[[1L]]), list(names(each))))
}

# The intervals of the coefficients of one Gaussian.
gaussian_confint <- function(object, parm, level) {
  estimate <- stats::coef(object)
  spread <- sqrt(diag(coefficient_covariance(object)))
  chosen <- if (missing(parm)) seq_along(estimate) else check_parm(parm, estimate)
  gaussian_intervals(estimate[chosen], spread[chosen], level)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
      level <= 0 || level >= 1) {
    fail("`level` must be a single number strictly between 0 and 1; it is %s",
         show_one(level))
  }
  level
}

check_parm <- function(parm, estimate) {
  if (is.character(parm)) {
    unknown <- setdiff(parm, names(estimate))
    if (length(unknown) > 0L) {
      fail("`parm` names no coefficient: %s", name_list(unknown))
    }
    return(match(parm, names(estimate)))
  }
  if (!is.numeric(parm) || any(is.na(parm)) || any(parm < 1) ||
      any(parm > length(estimate)) || any(parm != round(parm))) {
    fail("`parm` must be names of coefficients or positions from 1 to %d",
         length(estimate))
  }
  as.integer(parm)
}

# Central intervals of independent normals, named as confint() names them.
gaussian_intervals <- function(estimate, spread, level) {
  half <- stats::qnorm((1 + level) / 2) * spread
  ends <- c((1 - level) / 2, (1 + level) / 2)
  labels <- paste(format(100 * ends, trim = TRUE, scientific = FALSE,
                         digits = 3), "%")
  matrix(c(estimate - half, estimate + half), ncol = 2L,
         dimnames = list(names(estimate), labels))
}

#' @rdname quorin-covariance
#' @importFrom stats logLik
#' @export
logLik.quorin_fit <- function(object, ...) no_likelihood("logLik")

#' @rdname quorin-covariance
#' @importFrom stats AIC
#' @export
AIC.quorin_fit <- function(object, ..., k = 2) no_likelihood("AIC")

#' @rdname quorin-covariance
#' @importFrom stats BIC
#' @export
BIC.quorin_fit <- function(object, ...) no_likelihood("BIC")

#' @rdname quorin-covariance
#' @importFrom stats deviance
#' @export
deviance.quorin_fit <- function(object, ...) no_likelihood("deviance")

#' @rdname quorin-covariance
#' @importFrom stats df.residual
#' @export
df.residual.quorin_fit <- function(object, ...) no_likelihood("df.residual")

#' @rdname quorin-covariance
#' @importFrom stats anova
#' @export
anova.quorin_fit <- function(object, ...) no_likelihood("anova")

#' @rdname quorin-covariance
#' @param scope,scale as for [stats::drop1()] and [stats::extractAIC()].
#' @importFrom stats drop1
#' @export
drop1.quorin_fit <- function(object, scope, ...) no_likelihood("drop1")

#' @rdname quorin-covariance
#' @param fit a fit, as for [stats::extractAIC()].
#' @importFrom stats extractAIC
#' @export
extractAIC.quorin_fit <- function(fit, scale, k = 2, ...) {
  no_likelihood("step() nor extractAIC")
}

# step() asks for the terms first: a fit of a matrix has none, and is
# refused as step() of a formula fit is.
#' @rdname quorin-covariance
#' @param x a fit.
#' @importFrom stats terms
#' @export
terms.quorin_fit <- function(x, ...) {
  if (!is.null(x$terms)) return(x$terms)
  fail(paste("a quorin fit of a matrix `x` has no terms (fit a formula for",
             "them); nor has any quorin fit a likelihood for step(), drop1()",
             "or anova(): compare fits by their bounds (`error_bound`, see",
             "summary() and quorin_select())"))
}

no_likelihood <- function(what) {
  fail(paste("a quorin fit has no likelihood, hence no %s(): it is a Gaussian",
             "over the weights fitted to a PAC-Bayesian objective; compare",
             "fits by their bounds (`error_bound`, see summary() and",
             "quorin_select())"), what)
}

# The covariance of independent blocks of coefficients (named by their
# classes), its rows and columns named class:term.
block_covariance <- function(blocks) {
  size <- vapply(blocks, nrow, integer(1))
  names <- unlist(lapply(names(blocks), function(level) {
    paste(level, rownames(blocks[[level]]), sep = ":")
  }))
  covariance <- matrix(0, sum(size), sum(size), dimnames = list(names, names))
  at <- 0L
  for (block in blocks) {
    rows <- at + seq_len(nrow(block))
    covariance[rows, rows] <- block
    at <- at + nrow(block)
  }
  covariance
}

