#' Choose lambda by held-out error or by a bound
#'
#' Fits one model for every value of a grid of `lambda` on all the rows,
#' cross-validates every value, and keeps the one with the smallest
#' held-out error of the mean classifier (`criterion = "heldout"`, the
#' default), the smallest error bound (`"error"`), balanced error bound
#' (`"balanced"`) or hinge bound (`"hinge"`). The held-out error of every
#' value stands beside its bounds in `selection`, and the probabilities of
#' the fit kept are calibrated on the out-of-fold scores at its `lambda`
#' (see [quorin()], sections Defaults and Probabilities).
#'
#' The held-out error is that of the cross-validation of [quorin()]'s
#' default (the same folds, `folds` among the further arguments), at every
#' value of the grid (the walk is not cut short). The error bound holds for
#' every Gaussian at once, so choosing by the held-out error costs it
#' nothing, and the hinge bounds are at `epsilon / K` as below.
#'
#' The error bound (see [quorin()], section Error bound) holds with
#' probability at least `1 - epsilon` for every Gaussian at once, whatever
#' the data made of it, as long as the prior is fixed: choosing `lambda` by
#' it needs no correction, and every error bound of the grid, the selected
#' one included, is computed at `epsilon`. (A grid over `prior_var` would
#' need one: run the selection at `epsilon / K` for `K` prior variances.)
#' The bounds of the grid are the zero prior's; the fit kept is certified
#' as `prior` (a further argument) asks: by default (`prior = "better"`)
#' the better of the zero prior's bound and a learned prior's, each at
#' `epsilon / 2`, where the learned prior's mean classifier errs about as
#' little on held-out rows (see [quorin()], section Prior), the learned
#' prior's `lambda` chosen by the held-out error over folds of its own
#' rows.
#'
#' The hinge bound, in which `lambda` appears, holds for one value of
#' `lambda` given in advance. Every hinge bound of the grid is therefore
#' computed at confidence `epsilon / K`, `K` being the length
#' of the grid: by the union bound all `K` hold together with probability
#' at least `1 - epsilon`, so the hinge bound of the selected fit, chosen
#' by either criterion, holds at level `epsilon`. The choice is paid for by
#' the term \eqn{\log K / \lambda}{log(K) / lambda}, not by a held-out
#' sample.
#'
#' The hinge bound exists only for `lambda` below the limit
#' \eqn{\sqrt{D / \sigma^2}}{sqrt(D / prior_var)} (\eqn{D = 4n} for
#' classification, \eqn{2(n - 1)} for ranking; see [quorin()]); the error
#' bound has no such limit. The default grid for `"hinge"` has fourteen
#' values from 5% to 99.9% of the limit, denser towards it, where the hinge
#' bound is usually smallest (its term \eqn{-\log t / (2\lambda)}{-log(t) /
#' (2 lambda)} only takes over very close to the limit). The default
#' grid for `"error"` has fifteen, spaced evenly on a log scale from 5% of
#' the limit up to
#' \eqn{D / \sigma^2}{D / prior_var} (or 95% of the limit, when that is
#' larger): it is `lambda * prior_var` that
#' weighs the risk against the divergence, and the error bound is often
#' smallest where it is a fair share of \eqn{D}, well past the limit on
#' large data sets. Past the limit the hinge bound is `NA`; with
#' `criterion = "hinge"` values of a given grid at or beyond it are not
#' fitted, with one warning.
#'
#' The fits are made in increasing order of `lambda`, each starting from
#' the Gaussian of the one before (the first from `init`, or the prior), so
#' that every fit after the first starts close to its optimum (with
#' `"lbfgs"`, which also keeps its copy of the data from one fit to the
#' next, a few iterations away). When the
#' selected value is the smallest or the largest of the grid, a warning says
#' so: the best `lambda` may lie beyond it.
#'
#' The error bound needs at least 8 observations for classification.
#'
#' A joint fit of more than two classes ([quorin_joint], the default) has
#' one error bound, on its multiclass error, which holds for every `lambda`
#' at once: the selection keeps the smallest, at `epsilon`. It has no hinge
#' bound, so `criterion = "hinge"` is an error there.
#'
#' [quorin()] without `lambda` makes the choice by the held-out error over
#' the default grid, fitting only the value chosen on all the rows and
#' cutting the walk short once the error has risen for good (see its
#' Defaults), quiet about a choice at an end of the grid, which its
#' `print()` tells.
#'
#' For one classifier per class against the rest ([quorin_multi],
#' `multiclass = "ovr"`) one `lambda` serves all
#' \eqn{K} classifiers: each of the \eqn{K} bounds of every value of the
#' grid is computed at `epsilon / (K G)`, \eqn{G} being the length of the
#' grid, and the value with the smallest sum of the \eqn{K} bounds is kept
#' (`selection$bound` is that sum, `selection_bounds` the \eqn{G \times K}{G
#' x K} matrix of bounds).
#'
#' @param x,y,formula,data,subset,na.action,intercept,sparse,threads as for
#'   [quorin()]; every fit of the grid uses `threads`. `weights`, and
#'   `class_weights` and `frequency` among the further arguments, weigh
#'   every fit of the grid alike.
#' @param lambda the grid of values to try; `NULL` for the default grid of
#'   the criterion.
#' @param epsilon the level at which the bounds of the selected fit hold.
#' @param criterion `"heldout"`, the held-out error of the mean classifier
#'   (the default; `NULL` is the same); `"error"`, the error bound;
#'   `"hinge"`, the hinge bound; or `"balanced"`, the balanced error bound
#'   (the mean of the classes' error bounds, see [quorin()], section
#'   Weights), which like the error bound holds for every `lambda` at once.
#' @param weights as for [quorin()].
#' @param optimizer `"lbfgs"` or `"descent"`, for every fit; see
#'   [quorin()].
#' @param ... further arguments of [quorin()]: `task`, `prior_var`,
#'   `iterations`, and so on; the same for every fit.
#' @return The selected fit, an object of class
#'   `c("quorin_select", "quorin")` with the elements of a [quorin()] fit
#'   (its `error_bound` computed at `epsilon`, its `bound` at
#'   `epsilon / K`, its `settings$epsilon` being `epsilon / K`) and, in
#'   addition, `selection`, a data frame with columns `lambda`,
#'   `heldout_error`, `heldout_log_loss` (of the calibrated out-of-fold
#'   probabilities), `error_bound`, `bound` (the hinge bound) and
#'   `selected`; `selection_criterion`, `"heldout"`, `"error"`, `"hinge"`
#'   or `"balanced"` (with a column `balanced_error_bound` in
#'   `selection`); `selection_epsilon`, the level `epsilon` of the selected
#'   bounds; `heldout`, the folds; and `calibration`. For more than two classes
#'   the class is `c("quorin_select", "quorin_joint")` or `c("quorin_select",
#'   "quorin_multi")`, see Details.
#' @seealso [plot.quorin_select()] for the bound against `lambda`.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   chosen <- quorin_select(type ~ ., data = MASS::Pima.tr)
#'   chosen
#'   plot(chosen)
#'   by_hinge <- quorin_select(type ~ ., data = MASS::Pima.tr,
#'                             criterion = "hinge")
#'   by_hinge$selection
#' }
#' @include settings.R
#' @export
quorin_select <- function(x, ...) UseMethod("quorin_select")

#' @rdname quorin_select
#' @export
quorin_select.default <- function(x, y, lambda = NULL, epsilon,
                                  criterion = NULL, intercept,
                                  optimizer, threads, weights = NULL, ...) {
  select_over(design_default(x, y, intercept, weights), lambda, epsilon,
              criterion, generic_call(match.call(), "quorin_select"),
              optimizer = optimizer, threads = threads, ...)
}
formals(quorin_select.default)[c("epsilon", "intercept", "optimizer",
                                 "threads")] <-
  defaults_of(c("epsilon", "intercept", "optimizer", "threads"))

#' @rdname quorin_select
#' @export
quorin_select.formula <- function(formula, data, subset, na.action, weights,
                                  lambda = NULL, epsilon,
                                  criterion = NULL, intercept,
                                  sparse = FALSE, optimizer, threads, ...) {
  frame <- model_frame(match.call(expand.dots = FALSE), parent.frame())
  select_over(design_formula(frame, intercept, sparse), lambda, epsilon,
              criterion, generic_call(match.call(), "quorin_select"),
              optimizer = optimizer, threads = threads, ...)
}
formals(quorin_select.formula)[c("epsilon", "intercept", "optimizer",
                                 "threads")] <-
  defaults_of(c("epsilon", "intercept", "optimizer", "threads"))

# The criteria of a selection; without one, the balanced error bound for a
# fit with class weights (what they ask for: the error of every class, not
# of the larger ones), else the error bound.
criterion_names <- c("heldout", "error", "hinge", "balanced")

# The held-out error by default (weighed as the fit weighs the rows, so
# with class weights the held-out error of the classes so weighed).
choose_criterion <- function(criterion, settings) {
  if (is.null(criterion)) return("heldout")
  check_choice(criterion, criterion_names, "criterion")
}

# The default grid of a criterion (see ?quorin_select).
lambda_grid <- function(criterion, task, n, prior_var) {
  limit <- lambda_limit(task, n, prior_var)
  if (criterion == "hinge") {
    return(limit * c(0.05, 0.1, 0.2, 0.35, 0.5, 0.65, 0.8, 0.9, 0.95, 0.97,
                     0.98, 0.99, 0.995, 0.999))
  }
  # D / prior_var, in logs: for a prior_var near the smallest doubles it
  # passes the largest double, and the grid stops at a quarter of it.
  upper <- max(min(2 * log(limit), log(.Machine$double.xmax / 4)),
               log(0.95 * limit))
  exp(seq(log(0.05 * limit), upper, length.out = 15L))
}

# Where the next fit of a selection starts: the Gaussian of the last one,
# unless that one went astray.
warm_start <- function(fit, settings) {
  start <- unname(c(fit$mean, if (settings$fit_scale) log(fit$scale)))
  if (all(is.finite(start))) start else settings$init
}

# A progress bar for a loop of `total` steps (shown by cli once they take a
# couple of seconds), when the settings ask for one.
progress_bar <- function(settings, total, name) {
  if (!isTRUE(settings$progress)) return(NULL)
  cli::cli_progress_bar(name, total = total, .envir = parent.frame())
}

progress_tick <- function(bar) {
  if (!is.null(bar)) cli::cli_progress_update(id = bar)
}

# A choice at either end of the grid may not be the best lambda.
warn_at_edge <- function(grid, fitted, best, criterion) {
  values <- grid[fitted]
  if (length(unique(values)) < 2L) return(invisible())
  end <- if (grid[best] == min(values)) "smallest" else
    if (grid[best] == max(values)) "largest" else return(invisible())
  what <- if (criterion == "heldout") "held-out error" else
    paste(criterion, "bound")
  warn("quorin_selection_at_edge",
       paste("the %s is smallest at the %s value of the grid,",
             "lambda = %s; a smaller %s may lie beyond it"),
       what, end, format(grid[best], digits = 4),
       if (criterion == "heldout") "error" else "bound")
}

# The fits of a selection, in increasing order of lambda, each warm-started
# from the one before, with a progress bar when they take a while.
# fit_one(settings) fits one value; start_of(fit) is where the next starts.
fit_grid <- function(grid, to_fit, settings, fit_one, start_of) {
  fits <- vector("list", length(grid))
  starts <- vector("list", length(grid))
  progress <- progress_bar(settings, length(to_fit), "Fitting the grid of lambda")
  walk <- settings
  walk$progress <- FALSE  # the grid's bar speaks for its fits
  for (k in to_fit[order(grid[to_fit])]) {
    walk$lambda <- grid[k]
    starts[[k]] <- walk$init
    fits[[k]] <- fit_one(walk)
    walk$init <- start_of(fits[[k]], walk)
    progress_tick(progress)
  }
  list(fits = fits, starts = starts)
}

# The relative change of the objective at which the fits of a walk over the
# grid (the folds' fits of a cross-validation) stop: the held-out errors
# have settled by then.
grid_tolerance <- 1e-5

# The grid values fitted by fit_grid().
fitted_values <- function(made, to_fit) {
  to_fit[!vapply(made$fits[to_fit], is.null, logical(1))]
}

# Fits every value of the grid, the hinge bounds at epsilon / K and the
# error bounds at epsilon, and keeps the smallest bound of the criterion.
select_over <- function(problem, lambda, epsilon, criterion, call, optimizer,
                        threads, ...) {
  epsilon <- check_epsilon(epsilon)
  settings <- settings_from(..., exclude = c("lambda", "epsilon", "optimizer",
                                             "threads"),
                            caller = "quorin_select")
  settings$epsilon <- epsilon
  settings$optimizer <- optimizer
  settings$threads <- threads
  criterion <- choose_criterion(criterion, settings)
  task <- task_of(check_choice(settings$task, task_names, "task"))
  prior_var <- check_positive(settings$prior_var, "prior_var")
  if (criterion == "balanced" && !task$classifies) {
    fail(paste("criterion = \"balanced\" needs the error bounds of the classes,",
               "which a ranking fit does not have; use criterion = \"error\""))
  }
  problem <- check_problem(problem, settings)
  n <- problem_rows(problem)
  if (criterion %in% c("error", "balanced")) task$check_error_bound(n)
  grid <- if (is.null(lambda)) lambda_grid(criterion, task, n, prior_var) else
    check_grid(lambda)
  available <- bound_exists(task, n, prior_var, grid)
  if (criterion == "hinge") {
    if (!any(available)) {
      fail("no value of `lambda` gives a hinge bound: %s",
           bound_limit(task, n, prior_var))
    }
    if (!all(available)) {
      warn("quorin_grid_past_limit",
           "the hinge bound is not available for lambda = %s: %s",
           paste(format(grid[!available], digits = 4), collapse = ", "),
           bound_limit(task, n, prior_var))
    }
  }
  settings <- check_settings(settings, problem)
  settings$kind$check_criterion(criterion, problem)
  chosen <- unique_warnings(select_lambda(problem, grid, settings, epsilon,
                                          criterion, call))
  class(chosen) <- c("quorin_select", class(chosen))
  chosen
}

# quorin() without `lambda`: lambda chosen by the held-out error of the mean
# classifier over the default grid (cross_validate(), walked in increasing
# order and stopped once the error has risen for good), then the value
# chosen fitted on all the rows at the fit's tolerance. The error bound
# holds for every lambda at once, so the choice costs it nothing.
select_default <- function(problem, settings, call) {
  grid <- lambda_grid("error", settings$task, problem_rows(problem),
                      settings$prior_var)
  unique_warnings(select_lambda(problem, grid, settings, settings$epsilon,
                                "heldout", call, by_default = TRUE))
}

# The fits of a grid on one model of the data, and the fit of the value
# with the smallest held-out error or the smallest bound of the criterion
# (the sum of the kind's parts of it), with the grid's held-out errors and
# bounds (`selection`) beside it; each fit's bounds at the kind's share of
# epsilon, its probabilities calibrated on the out-of-fold scores at its
# lambda. `by_default`: as quorin() makes it (see select_default()): only
# the value chosen by the held-out error is fitted on all the rows.
select_lambda <- function(problem, grid, settings, epsilon, criterion, call,
                          by_default = FALSE) {
  kind <- settings$kind
  n <- problem_rows(problem)
  available <- bound_exists(settings$task, n, settings$prior_var, grid)
  settings$epsilon <- kind$selection_epsilon(epsilon, length(grid))
  to_fit <- if (criterion == "hinge") which(available) else seq_along(grid)
  # One model of the data for the whole grid and every fold.
  design <- fit_design(problem, settings$standardize)
  model <- kind$model(design, problem, settings)
  on.exit(model_free(model), add = TRUE)
  plan <- fold_plan(problem, settings$folds)
  init <- settings$init
  if (by_default) {
    # Below early_stop_rows the whole grid is walked: its fits are cheap,
    # and a small sample's held-out error is too noisy to stop on.
    cv <- cross_validate(design, model, problem, settings, grid, plan,
                         stop_early = n >= early_stop_rows,
                         risks = settings$risks)
    best <- cv$best
    settings$lambda <- grid[best]
    settings$risk <- cv$risk
    settings$init <- cv$start
    certified <- prior_certified(design, model, problem, settings, epsilon,
                                 grid, plan, init, heldout = cv)
    chosen <- kind$object(certified$fit, problem, settings, call)
    chosen$prior <- certified$prior
    chosen$selection <- data.frame(lambda = grid, heldout_errors(cv$error),
                                   selected = seq_along(grid) == best)
    return(selected_object(chosen, kind, problem, calibrating_cv(certified, cv),
                           "heldout", epsilon, plan, settings))
  }
  parts_of <- function(fit) kind$criterion_parts(fit, criterion)
  made <- unique_warnings(fit_grid(grid, to_fit, settings, function(settings) {
    without_bound_warnings(kind$fit(design, problem, settings, model,
                                    error_epsilon = epsilon))
  }, kind$start))
  fits <- made$fits
  to_fit <- fitted_values(made, to_fit)
  bounds <- matrix(NA_real_, length(grid), 3L,
                   dimnames = list(NULL, c("error", "hinge", "balanced")))
  parts <- NULL
  for (k in to_fit) {
    part <- parts_of(fits[[k]])
    if (is.null(parts)) {
      parts <- matrix(NA_real_, length(grid), length(part),
                      dimnames = list(NULL, names(part)))
    }
    parts[k, ] <- part
    bounds[k, ] <- kind$bounds(fits[[k]])
  }
  # The held-out error of every value; by a bound, the out-of-fold scores
  # kept are those of the value that bound chooses.
  heldout <- criterion == "heldout"
  best <- if (!heldout) {
    chosen_by <- if (is.null(parts)) NA_real_ else rowSums(parts)
    if (all(is.na(chosen_by))) {
      fail("no fit over the grid of `lambda` (%d values from %s to %s) gave %s; give `lambda` a grid of your own",
           length(grid), format(min(grid), digits = 3), format(max(grid), digits = 3),
           c(error = "an error bound", hinge = "a hinge bound",
             balanced = "a balanced error bound (every class needs 8 rows)")[[criterion]])
    }
    which.min(chosen_by)
  }
  cv <- cross_validate(design, model, problem, settings, grid[to_fit], plan,
                       keep = if (!heldout) match(best, to_fit),
                       log_losses = TRUE)
  error <- loss <- rep(NA_real_, length(grid))
  error[to_fit] <- cv$error[, 1L]
  loss[to_fit] <- cv$log_loss[, 1L]
  if (heldout) best <- to_fit[cv$best]
  if (is.na(bounds[best, "error"])) {
    warn("quorin_no_error_bound",
         "the error bound needs at least 8 observations; there are %d", n)
  }
  warn_at_edge(grid, to_fit, best, criterion)
  settings$lambda <- grid[best]
  settings$init <- made$starts[[best]]
  certified <- prior_certified(
    design, model, problem, settings, epsilon, grid, plan, init,
    zero = if (settings$prior == "zero") fits[[best]], heldout = cv)
  chosen <- kind$object(certified$fit, problem, settings, call)
  chosen$prior <- certified$prior
  chosen$selection <- data.frame(lambda = grid, heldout_error = error,
                                 heldout_log_loss = loss,
                                 error_bound = bounds[, "error"],
                                 bound = bounds[, "hinge"],
                                 selected = seq_along(grid) == best)
  if (criterion == "balanced") {
    chosen$selection <- cbind(chosen$selection[1:4],
                              balanced_error_bound = bounds[, "balanced"],
                              chosen$selection[5:6])
  }
  chosen <- kind$record_parts(chosen, parts)
  selected_object(chosen, kind, problem, calibrating_cv(certified, cv),
                  criterion, epsilon, plan, settings)
}

# The held-out errors of a grid as the columns of `selection`: one, or one
# per risk where the risk was chosen with lambda.
heldout_errors <- function(error) {
  if (ncol(error) == 1L) return(data.frame(heldout_error = error[, 1L]))
  stats::setNames(as.data.frame(error),
                  paste0("heldout_error_", colnames(error)))
}

# A selection's fit with how its lambda was chosen, and its calibration
# from the out-of-fold scores at that lambda.
selected_object <- function(chosen, kind, problem, cv, criterion, epsilon,
                            plan, settings) {
  chosen$selection_criterion <- criterion
  chosen$selection_epsilon <- epsilon
  chosen$heldout <- heldout_plan_of(plan)
  if (!settings$task$classifies) return(chosen)
  calibrated_on(chosen, kind, cv)
}

# What is missing for lack of rows is told once, by select_over(), not by
# every fit.
without_bound_warnings <- function(expr) {
  withCallingHandlers(expr,
    quorin_no_error_bound = function(w) invokeRestart("muffleWarning"))
}

#' @export
print.quorin_select <- function(x, digits = max(3L, getOption("digits") - 3L),
                                ...) {
  check_dots(..., caller = "print")
  NextMethod()
  cat(selection_levels(x, nrow(x$selection),
                       format(x$selection_epsilon, digits = digits), digits))
  n <- counted_rows(x)
  past <- !bound_exists(x$task, n, x$settings$prior_var, x$selection$lambda)
  if (any(past) && has_hinge_bounds(x)) {
    cat(paste(strwrap(sprintf(
      "No hinge bound for the %d values at or past the limit: %s.", sum(past),
      bound_limit(x$task, n, x$settings$prior_var)), indent = 2L, exdent = 2L),
      collapse = "\n"), "\n", sep = "")
  }
  table <- x$selection
  table$selected <- ifelse(table$selected, "<-", "")
  names(table)[names(table) == "bound"] <- "hinge_bound"
  names(table)[names(table) == "selected"] <- ""
  print(table, digits = digits, row.names = FALSE)
  invisible(x)
}

# How lambda was chosen among G values and at which levels the bounds
# hold (`level` the epsilon of the selected bounds), for print().
selection_levels <- function(x, G, level, digits) {
  UseMethod("selection_levels")
}

selection_levels.quorin <- function(x, G, level, digits) {
  each <- format(x$settings$epsilon, digits = digits)
  if (x$selection_criterion == "balanced") return(balanced_levels(x, G, level))
  if (x$selection_criterion == "heldout") {
    return(sprintf(paste0(
      "%s  the error bound holds at epsilon = %s for every lambda at once, so the\n",
      "  choice costs it nothing; the hinge bounds are each at epsilon / %d = %s,\n",
      "  so that all hold together.\n"), heldout_levels(x, G), level, G, each))
  }
  if (x$selection_criterion == "error") {
    return(sprintf(paste0(
      "\nlambda chosen among %d values by the error bound, at epsilon = %s:\n",
      "  the error bound holds for every lambda at once, so the choice costs nothing;\n",
      "  the hinge bounds are each at epsilon / %d = %s, so that all hold together.\n"),
      G, level, G, each))
  }
  sprintf(paste0(
    "\nlambda chosen among %d values by the hinge bound, each at epsilon / %d = %s:\n",
    "  all hinge bounds hold together at epsilon = %s; the error bounds hold at\n",
    "  epsilon = %s for every lambda at once.\n"),
    G, G, each, level, level)
}

# The classes' error bounds hold for every lambda at once too.
balanced_levels <- function(x, G, level) {
  sprintf(paste0(
    "\nlambda chosen among %d values by the balanced error bound, at epsilon = %s:\n",
    "  the mean of the %d classes' error bounds, each at epsilon / %d, which hold\n",
    "  for every lambda at once, so the choice costs nothing.\n"),
    G, level, length(x$class_error_bound), length(x$class_error_bound))
}

selection_levels.quorin_joint <- function(x, G, level, digits) {
  if (x$selection_criterion == "balanced") return(balanced_levels(x, G, level))
  if (x$selection_criterion == "heldout") {
    return(sprintf(paste0(
      "%s  the error bound holds at epsilon = %s for every lambda at once, so the\n",
      "  choice costs it nothing.\n"), heldout_levels(x, G), level))
  }
  sprintf(paste0(
    "\nlambda chosen among %d values by the error bound, at epsilon = %s:\n",
    "  the error bound holds for every lambda at once, so the choice costs nothing.\n"),
    G, level)
}

selection_levels.quorin_multi <- function(x, G, level, digits) {
  K <- length(x$classes)
  each <- format(x$fits[[1L]]$settings$epsilon, digits = digits)
  if (x$selection_criterion == "heldout") {
    return(sprintf(paste0(
      "%s  the error bounds are each at epsilon / %d, the hinge bounds at\n",
      "  epsilon / (%d x %d) = %s, so that all hold together at epsilon = %s.\n"),
      heldout_levels(x, G), K, K, G, each, level))
  }
  sprintf(paste0(
    "\nlambda chosen among %d values by the sum of the %d %s bounds:\n",
    "  the error bounds are each at epsilon / %d, the hinge bounds at\n",
    "  epsilon / (%d x %d) = %s, so that all hold together at epsilon = %s.\n"),
    G, K, x$selection_criterion, K, K, G, each, level)
}

# The first line of a choice by the held-out error.
heldout_levels <- function(x, G) {
  sprintf("\nlambda chosen among %d values by the held-out error of the mean classifier\n  (%s):\n",
          G, describe_folds(x$heldout))
}

# Whether a fit has hinge bounds at all: the joint fit of K classes has
# none.
has_hinge_bounds <- function(x) UseMethod("has_hinge_bounds")
has_hinge_bounds.default <- function(x) TRUE
has_hinge_bounds.quorin_joint <- function(x) FALSE

#' Plot the bound against lambda
#'
#' Draws the bound by which [quorin_select()] chose `lambda` (the error
#' bound or the hinge bound) against `lambda`, on a log axis, and marks the
#' selected value. When the error bound was the criterion and the grid
#' reaches past the limit of the hinge bound, a dotted line marks that
#' limit.
#'
#' @param x a fit from [quorin_select()].
#' @param main,xlab,ylab the title and the axis labels; `NULL` names the
#'   criterion.
#' @param ... further graphical parameters for [graphics::plot()]; anything
#'   else is an error.
#' @return `x`, invisibly.
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   plot(quorin_select(type ~ ., data = MASS::Pima.tr))
#' }
#' @importFrom graphics plot
#' @export
plot.quorin_select <- function(x, main = NULL, xlab = "lambda (log scale)",
                               ylab = NULL, ...) {
  check_graphical_dots(..., caller = "plot")
  criterion <- x$selection_criterion
  error <- criterion != "hinge"
  name <- c(heldout = "held-out error", error = "error bound",
            hinge = "hinge bound", balanced = "balanced error bound")[[criterion]]
  if (is.null(main)) main <- paste0(toupper(substring(name, 1L, 1L)),
                                    substring(name, 2L), " against lambda")
  if (is.null(ylab)) ylab <- name
  table <- x$selection[order(x$selection$lambda), ]
  table$value <- switch(criterion, heldout = table$heldout_error,
                        error = table$error_bound, hinge = table$bound,
                        balanced = table$balanced_error_bound)
  # Room above the points for the legend, which keeps to the width of the
  # plot.
  span <- range(table$value, na.rm = TRUE)
  ylim <- c(span[1L], span[2L] + 0.3 * max(diff(span), abs(span[2L]) * 0.05))
  do.call(graphics::plot, c(list(table$lambda, table$value), with_defaults(
    list(log = "x", type = "b", pch = 19, main = main, xlab = xlab,
         ylab = ylab, ylim = ylim), ...)))
  chosen <- table[table$selected, ]
  graphics::abline(v = chosen$lambda, lty = 2, col = "grey50")
  graphics::points(chosen$lambda, chosen$value, pch = 21, cex = 2, lwd = 2,
                   col = "firebrick")
  legend <- sprintf("selected: lambda = %s, %s = %s",
                    format(chosen$lambda, digits = 4), name,
                    format(chosen$value, digits = 4))
  keys <- list(pch = 21, lty = 0, col = "firebrick")
  limit <- lambda_limit(x$task, counted_rows(x), x$settings$prior_var)
  if (error && limit < max(table$lambda) && has_hinge_bounds(x)) {
    graphics::abline(v = limit, lty = 3, col = "steelblue")
    legend <- c(legend, "limit of the hinge bound")
    keys <- list(pch = c(21, NA), lty = c(0, 3), col = c("firebrick", "steelblue"))
  }
  # the legend's keys take some four characters besides the text
  room <- graphics::par("pin")[1L] /
    (max(graphics::strwidth(legend, units = "inches")) +
       4 * graphics::strwidth("M", units = "inches"))
  graphics::legend("top", bty = "n", legend = legend, pch = keys$pch,
                   lty = keys$lty, col = keys$col, cex = min(1, room))
  invisible(x)
}
