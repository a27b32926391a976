# More than two classes: one classifier per class against the rest, all on
# the same design with the same settings; each is an ordinary "quorin" fit.

#' Fits for more than two classes
#'
#' A factor response with \eqn{K > 2} levels (every one of them with rows)
#' and `multiclass = "ovr"` gives \eqn{K} classifiers, each of one class
#' against the rest, fitted on the same design with the same settings.
#' [quorin()] and [quorin_select()] return them as an object of class
#' `"quorin_multi"`. By default such a response is fitted jointly instead
#' ([quorin_joint]), with an error bound on the multiclass error itself.
#'
#' `predict()` gives, for each row, the \eqn{K} scores (`"link"`, a matrix),
#' the class of the largest score (`"class"`, a factor with the levels of the
#' response), or (`"prob"`, a matrix) the probabilities that each drawn
#' classifier scores the row positive, normalised to sum to 1 over the
#' classes.
#'
#' @section Bounds:
#' Each classifier's bound is computed at \eqn{\epsilon / K}, so that all
#' \eqn{K} hold together with probability at least \eqn{1 - \epsilon}. The
#' multiclass error of the drawn classifiers (draw every weight vector from
#' its Gaussian, predict the class of the largest score) needs at least one
#' of the \eqn{K} to err: when the true class scores positive and every other
#' does not, the true class has the largest score. That error is therefore at
#' most the sum of the \eqn{K} classifiers' error bounds, each at
#' \eqn{\epsilon / K}: `error_bound`, `NA` where the classifiers carry no
#' error bound. [quorin_select()] chooses one `lambda` for all \eqn{K}, by
#' the sum of their bounds (each at \eqn{\epsilon / (K G)} for a grid of
#' \eqn{G} values).
#'
#' Ranking needs two classes.
#'
#' The methods of every fit apply ([predict.quorin()], [coef()], [vcov()],
#' [confint()], [residuals()], the tidiers): `coef()` is the \eqn{p \times
#' K}{p x K} matrix of coefficients, `vcov()` block diagonal and `confint()`
#' an array of terms by bounds by classes, `residuals()` the indicator of
#' each class minus its probability.
#'
#' @param object,x a multiclass fit.
#' @param ... nothing: any other argument is an error, which says what
#'   takes its place where glm, glmnet, LiblineaR or e1071 use the name
#'   (`newx` for `newdata`, `s`, `se.fit`, ...).
#' @return An object of class `"quorin_multi"`, a list with
#'   \item{fits}{the \eqn{K} classifiers, objects of class `"quorin"` named
#'     by class (labels `TRUE` for the class, `FALSE` for the rest), each
#'     fitted at `epsilon / K`.}
#'   \item{classes}{the levels of the response.}
#'   \item{coefficients}{the \eqn{p \times K}{p x K} matrix of coefficients,
#'     one column per class.}
#'   \item{bound}{the \eqn{K} classifiers' bounds, named by class.}
#'   \item{error_bound}{the bound on the multiclass error of the drawn
#'     classifiers (see Bounds).}
#'   \item{task, settings, call, n, x, y, terms, xlevels, contrasts,
#'     na.action, aliased}{as for [quorin()]; `y` is the factor response and
#'     `settings$epsilon` the level at which the \eqn{K} bounds hold
#'     together.}
#' @examples
#' fit <- quorin(Species ~ ., data = iris, iterations = 200)
#' fit
#' table(predict(fit, type = "class"), iris$Species)
#' head(predict(fit, type = "prob"))
#' @name quorin_multi
NULL

# The settings of each classifier: its bound at epsilon / K.
per_class <- function(settings, K) {
  settings$epsilon <- settings$epsilon / K
  settings
}

class_settings <- function(settings, level) {
  if (is.list(settings$init)) settings$init <- settings$init[[level]]
  for (name in c("prior_mean", "prior_var")) {
    if (is.list(settings[[name]])) settings[[name]] <- settings[[name]][[level]]
  }
  settings
}

# The same warning from each of the K fits, given once (as the condition
# itself, so that its class still tells what it is).
unique_warnings <- function(expr) {
  seen <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    seen[[conditionMessage(w)]] <<- w
    invokeRestart("muffleWarning")
  })
  for (w in seen) warning(w)
  value
}

# The object of one classifier per class from the K fits; `settings` are
# those of the whole, its epsilon the level at which the K bounds hold
# together.
new_quorin_multi <- function(fits, problem, settings, call) {
  classes <- problem$y
  per <- per_class(settings, nlevels(classes))
  binary <- lapply(stats::setNames(levels(classes), levels(classes)), function(level) {
    one <- problem
    one$y <- ifelse(classes == level, 1, -1)
    one$labels <- list(kind = "logical", levels = c(FALSE, TRUE))
    new_quorin(fits[[level]], one, class_settings(per, level), call)
  })
  recorded <- binary[[1L]]$settings
  if (is.list(settings$init)) recorded$init <- settings$init
  recorded <- utils::modifyList(recorded, list(epsilon = settings$epsilon))
  fit_object(list(
    fits = binary,
    classes = levels(classes),
    coefficients = vapply(binary, stats::coef, numeric(length(problem$aliased))),
    bound = vapply(binary, function(fit) fit$bound, numeric(1)),
    error_bound = multiclass_error_bound(binary)),
    NULL, problem, recorded, call, "quorin_multi",
    task = classification_task$name,
    omit = c("labels", "standardization", "rows", "columns"))
}

# An argmax mistake needs at least one of the K drawn classifiers to err, so
# the multiclass error is at most the sum of their error bounds (all K at
# epsilon / K, hence together at epsilon). NA while any is missing.
multiclass_error_bound <- function(fits) {
  bounds <- vapply(fits, function(fit) {
    if (is.null(fit$error_bound)) NA_real_ else as.double(fit$error_bound)
  }, numeric(1))
  if (anyNA(bounds)) NA_real_ else min(1, sum(bounds))
}

scored_rows.quorin_multi <- function(object, newdata = NULL) {
  fit_rows(object$fits, newdata)
}

predicted.quorin_multi <- function(object, rows, type) {
  switch(type,
    link = class_scores(object, rows),
    class = largest_score(object, class_scores(object, rows)),
    prob = calibrated_probabilities(object, class_scores(object, rows)),
    vote = class_probabilities(object, rows))
}

class_fits.quorin_multi <- function(object) object$fits

# The class of the largest score, the first of tied ones.
largest_score <- function(object, scores) {
  best <- rep(NA_integer_, nrow(scores))
  complete <- stats::complete.cases(scores)
  best[complete] <- max.col(scores[complete, , drop = FALSE],
                            ties.method = "first")
  stats::setNames(factor(object$classes[best], levels = object$classes),
                  rownames(scores))
}

# The K scores of rows (from fit_rows() of the K fits), one column each.
class_scores <- function(object, rows) {
  scores <- vapply(rows, function(r) unname(r$score), numeric(length(rows[[1L]]$score)))
  scores <- matrix(scores, ncol = length(object$classes))
  dimnames(scores) <- list(names(rows[[1L]]$score), object$classes)
  scores
}

# P(score_k > 0) under each Gaussian, normalised over the classes; on the log
# scale, so that rows far from every class do not end as 0 / 0.
class_probabilities <- function(object, rows) {
  n <- length(rows[[1L]]$z)
  log_prob <- vapply(rows, function(r) {
    stats::pnorm(unname(r$z), log.p = TRUE)
  }, numeric(n))
  log_prob <- matrix(log_prob, n, length(object$classes))
  log_prob <- log_prob - apply(log_prob, 1L, max)
  prob <- exp(log_prob)
  prob <- prob / rowSums(prob)
  dimnames(prob) <- list(names(rows[[1L]]$z), object$classes)
  prob
}

describe_multiclass_error_bound <- function(object) {
  if (is.na(object$error_bound)) {
    return("not available (a classifier has no error bound)")
  }
  sprintf(paste("%s, bound on the misclassification rate of the largest score",
                "of classifiers drawn from the fitted Gaussians (the sum of",
                "the %d error bounds); holds with probability at least %s"),
          format(object$error_bound, digits = 5), length(object$classes),
          format(1 - overall_epsilon(object)))
}

# The levels of each class's bounds: the error bounds at epsilon / K; the
# hinge bounds too, or at epsilon / (K G) after a selection over G values.
class_levels <- function(object, digits) {
  error_level <- overall_epsilon(object) /
    (length(object$classes) * levels_divisor(object))
  hinge_level <- object$fits[[1L]]$settings$epsilon
  if (isTRUE(all.equal(error_level, hinge_level))) {
    return(sprintf("\nBounds of the classifiers, each at level %s:\n",
                   format(hinge_level, digits = digits)))
  }
  sprintf("\nBounds of the classifiers, error bounds at level %s, hinge bounds at %s:\n",
          format(error_level, digits = digits), format(hinge_level, digits = digits))
}

# Each class's two bounds, for print and summary.
class_bounds <- function(object) {
  data.frame(class = object$classes,
             error_bound = vapply(object$fits, function(fit) fit$error_bound,
                                  numeric(1)),
             hinge_bound = unname(object$bound), row.names = NULL)
}

# Why the hinge bounds are NA, said once for the K classifiers.
describe_missing_hinge_bounds <- function(bounds, n, prior_var) {
  if (!anyNA(bounds)) return(invisible())
  cat(strwrap(paste("Hinge bounds not available:",
                    bound_limit(classification_task, n, prior_var))),
      sep = "\n")
}

fit_title.quorin_multi <- function(x) {
  sprintf("Quorin classification fit of %d classes, each against the rest\n",
          length(x$classes))
}

print_details.quorin_multi <- function(x, digits) {
  cat(class_levels(x, digits))
  print(class_bounds(x), digits = digits, row.names = FALSE)
  describe_missing_hinge_bounds(x$bound, counted_rows(x), x$settings$prior_var)
  cat_labelled("Multiclass error bound: ", describe_multiclass_error_bound(x),
               24L)
  cat_labelled("Lambda: ", describe_lambda(x), 8L)
  cat_labelled("Optimizer: ", describe_convergence(x$fits), 11L)
}

#' @rdname quorin_multi
#' @export
summary.quorin_multi <- function(object, ...) {
  check_dots(..., caller = "summary")
  classes <- largest_score(object, class_scores(object, fit_rows(object$fits)))
  per_class <- data.frame(
    class = object$classes,
    n = tabulate(object$y, length(object$classes)),
    error_bound = class_bounds(object)$error_bound,
    hinge_bound = unname(object$bound),
    training_error = vapply(object$fits, function(fit) {
      mean((training_scores(fit) > 0) != (fit$y > 0))
    }, numeric(1)),
    row.names = NULL)
  structure(list(call = object$call, classes = per_class,
                 coefficients = object$coefficients,
                 training_error = mean(classes != object$y),
                 error_bound = object$error_bound,
                 error_bound_text = describe_multiclass_error_bound(object),
                 epsilon = overall_epsilon(object),
                 class_epsilon = object$fits[[1L]]$settings$epsilon,
                 levels_text = class_levels(object, 4L),
                 n = object$n, observations = counted_rows(object),
                 settings = object$settings,
                 convergence_text = describe_convergence(object$fits),
                 prior = object$prior, prior_text = describe_prior(object),
                 na.action = object$na.action, aliased = object$aliased),
            class = c("summary.quorin_multi", "summary.quorin_fit"))
}

summary_header.summary.quorin_multi <- function(x) {
  list(title = sprintf("Quorin classification fit of %d classes, each against the rest\n",
                       nrow(x$classes)),
       observations = sprintf("\n%d observations\n", x$n),
       coefficients = coefficients_heading(x$aliased))
}

print_details.summary.quorin_multi <- function(x, digits) {
  cat(sub("Bounds of the classifiers", "Each class against the rest; bounds",
          x$levels_text, fixed = TRUE))
  print(x$classes, digits = digits, row.names = FALSE)
  describe_missing_hinge_bounds(x$classes$hinge_bound, x$observations,
                                x$settings$prior_var)
  cat("\nTraining error (largest score):", format(x$training_error,
                                                  digits = digits), "\n")
  cat_labelled("Multiclass error bound: ", x$error_bound_text, 24L)
  cat_labelled("Optimizer: ", x$convergence_text, 11L)
}

#' @rdname quorin_multi
#' @export
plot.quorin_multi <- function(x, ...) {
  check_graphical_dots(..., caller = "plot", passed = c("which", "xlab"))
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(x$classes)))
  on.exit(graphics::par(old))
  given <- list(...)
  scores <- is.null(given$which) || check_plot_which(given$which) == "scores"
  for (level in x$classes) {
    fit <- x$fits[[level]]
    main <- sprintf("%s against the rest", level)
    if (!scores) {
      plot.quorin(fit, main = main, ...)
      next
    }
    # the groups by name, not the TRUE/FALSE of the fit's own labels
    groups <- factor(ifelse(fit$y > 0, level, "the rest"),
                     levels = c("the rest", level))
    do.call(plot_scores, c(list(fit, groups, main, given$xlab),
                           given[setdiff(names(given), c("which", "xlab"))]))
  }
  invisible(x)
}
