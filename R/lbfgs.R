# The quasi-Newton fit: R's L-BFGS-B (stats::optim) on the estimators'
# objective in (m, log s), or in m alone with the scale fixed at 1/n. Value
# and gradient come from one pass of the package's risk model, which keeps
# its prepared copy of the data across evaluations. Driving optim from R
# keeps interrupts and errors R's own; its C entry reports failures by
# jumping through C++ frames and polls no interrupts.

# Where a risk model is kept between fits on the same data (the values of a
# grid of lambda): an environment, so that the first fit can fill it.
model_slot <- function() new.env(parent = emptyenv())

# The model of x and y, made once per slot, standardised by
# `standardization` in its one copy (implicitly for a sparse x).
slot_model <- function(slot, x, y, settings, standardization = NULL) {
  if (!is.null(slot) && !is.null(slot$model)) return(slot$model)
  threads <- if (is.null(settings$threads)) 1L else settings$threads
  model <- if (is_sparse(x)) {
    sparse_model(x, y, settings, standardization)
  } else {
    risk_model(settings$task, x, as.double(y), standardization$center,
               standardization$scale, as.integer(threads))
  }
  if (!is.null(slot)) slot$model <- model
  model
}

# The history of optim's iterations, from its trace: L-BFGS-B reports its
# iteration count nowhere else.
lbfgs_iterations <- function(trace) {
  steps <- grep("^iter +[0-9]+ value", trace, value = TRUE)
  if (length(steps) == 0L) return(0L)
  as.integer(sub("^iter +([0-9]+) value.*$", "\\1", steps[length(steps)]))
}

# A fit of x (standardised by `standardization` when given, in the model's
# one copy) and -1/+1 labels y, returned as
# native_fit() returns one ("m", "s" the log-scale when fitted, "bound", the
# modules' bound), with the objective at the returned point and how the
# optimiser ended. At most `iterations` L-BFGS steps (optim counts one more
# than its maxit, so it gets one less); 0 returns the start.
lbfgs_fit <- function(x, y, settings, slot = NULL, standardization = NULL,
                      column_rms = slot_column_rms(slot, x, standardization)) {
  model <- slot_model(slot, x, y, settings, standardization)
  if (is.null(slot)) on.exit(release_model(model), add = TRUE)
  p <- ncol(x)
  n <- nrow(x)
  box <- lbfgs_box(column_rms, settings, y)
  start <- pmin(pmax(settings$init, box$scale_lower), box$scale_upper)
  fixed_scale <- 1 / n
  split <- function(theta) {
    list(m = theta[seq_len(p)],
         s = if (settings$fit_scale) exp(theta[p + 1L]) else fixed_scale)
  }
  # optim asks for the value and then the gradient at the same point: one
  # pass gives both, the gradient kept for the second call.
  last <- NULL
  evaluations <- 0L
  bar <- fit_progress(settings)
  evaluate <- function(theta) {
    if (!is.null(last) && identical(theta, last$theta)) return(last)
    at <- split(theta)
    both <- evaluate_model(model, at$m, at$s, settings$prior_var,
                           settings$lambda)
    gradient <- both$gradient
    gradient <- if (settings$fit_scale) {
      c(gradient[seq_len(p)], at$s * gradient[p + 1L])
    } else {
      gradient[seq_len(p)]
    }
    evaluations <<- evaluations + 1L
    last <<- list(theta = theta, value = both$objective, gradient = gradient)
    fit_progress_tick(bar, evaluations, both$objective)
    last
  }
  if (settings$iterations == 0L) {
    value <- evaluate(start)$value
    optimum <- list(par = start, value = value, convergence = 1L)
    iterations <- 0L
  } else {
    trace <- utils::capture.output(optimum <- lbfgs_in_box(
      start, function(theta) evaluate(theta)$value,
      function(theta) evaluate(theta)$gradient, box,
      control = list(maxit = settings$iterations - 1L,
                     factr = settings$tolerance / .Machine$double.eps,
                     pgtol = 0, lmm = lbfgs_memory, trace = 1L, REPORT = 1L)))
    iterations <- lbfgs_iterations(trace)
  }
  fit_progress_done(bar)
  at <- split(optimum$par)
  converged <- optimum$convergence == 0L
  if (!converged && settings$iterations > 0L) lbfgs_warning(optimum, settings)
  list(m = matrix(at$m, nrow = 1L),
       s = if (settings$fit_scale) optimum$par[p + 1L],
       bound = risk_bound(optimum$value, settings$lambda, settings$prior_var,
                          settings$epsilon, settings$task, n),
       objective = optimum$value,
       converged = converged,
       iterations = iterations,
       evaluations = evaluations)
}

# Corrections kept by L-BFGS-B: a few more than optim's 5 cost little beside
# a pass over the data and save iterations on ill-conditioned designs.
lbfgs_memory <- 10L

lbfgs_warning <- function(optimum, settings) {
  if (optimum$convergence == 1L) {
    warn("quorin_not_converged", paste(
      "the L-BFGS fit reached its limit of %d iterations before the",
      "objective settled (relative change %s); raise `iterations`"),
      settings$iterations, format(settings$tolerance))
  } else {
    warn("quorin_not_converged", "the L-BFGS fit stopped early: %s",
         optimum$message)
  }
}

# A bar for one long fit, ticking per evaluation of the objective; cli shows
# it only once the fit has run a couple of seconds.
fit_progress <- function(settings) {
  if (!isTRUE(settings$progress)) return(NULL)
  cli::cli_progress_bar(
    "Fitting", total = NA,
    format = "{cli::pb_spin} Fitting: {cli::pb_extra$evaluations} evaluations, objective {cli::pb_extra$objective}",
    extra = list(evaluations = 0L, objective = NA_real_),
    .envir = parent.frame())
}

fit_progress_tick <- function(bar, evaluations, objective) {
  if (is.null(bar)) return(invisible())
  cli::cli_progress_update(id = bar, extra = list(
    evaluations = evaluations, objective = format(objective, digits = 8)))
}

fit_progress_done <- function(bar) {
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
}
