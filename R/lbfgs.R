# The quasi-Newton fit: R's L-BFGS-B (the routine of stats::optim) on the
# estimators' objective in (m, log s), or in m alone with the scale fixed at
# 1/n. Value and gradient come from the sums of one pass of the native model
# of the data, which keeps its copy of the data across evaluations.
# model_lbfgs() runs optim's L-BFGS-B from C on that objective, with the
# arguments optim gives it, so that a fit takes optim's iterates without an
# R call per evaluation; interrupts and R's errors reach the caller as they
# would from optim.

# The history of optim's iterations, from its trace: L-BFGS-B reports its
# iteration count nowhere else.
lbfgs_iterations <- function(trace) {
  steps <- grep("^iter +[0-9]+ value", trace, value = TRUE)
  if (length(steps) == 0L) return(0L)
  as.integer(sub("^iter +([0-9]+) value.*$", "\\1", steps[length(steps)]))
}

# The L-BFGS optimum over a labelled native model of a design's rows: its
# mean "m", its log-scale "s" when fitted, the objective there and the mean
# smoothed hinge risk, and how the optimiser ended, searched within a box
# that holds every optimum (lbfgs_box(), or joint_box() for K classes). At
# most `iterations` L-BFGS steps (optim counts one more than its maxit, so
# it gets one less); 0 returns the start.
lbfgs_optimum <- function(model, design, settings, box) {
  n <- design$size
  start <- pmin(pmax(settings$init, box$scale_lower), box$scale_upper)
  p <- length(start) - settings$fit_scale
  split <- function(theta) {
    list(m = theta[seq_len(p)],
         s = gaussian_scale(if (settings$fit_scale) exp(theta[p + 1L]), n))
  }
  # optim asks for the value and then the gradient at the same point: one
  # pass gives both, the gradient kept for the second call.
  last <- NULL
  evaluations <- 0L
  bar <- fit_progress(settings)
  evaluate <- function(theta) {
    if (!is.null(last) && identical(theta, last$theta)) return(last)
    at <- split(theta)
    # The KL and its gradient are those of m - the prior's mean.
    both <- evaluation_of(model_sums(model, at$m, at$s),
                          at$m - prior_mean_of(settings), at$s,
                          settings$prior_var, settings$lambda)
    gradient <- both$gradient
    gradient <- if (settings$fit_scale) {
      c(gradient[seq_len(p)], at$s * gradient[p + 1L])
    } else {
      gradient[seq_len(p)]
    }
    evaluations <<- evaluations + 1L
    last <<- list(theta = theta, value = both$objective, gradient = gradient,
                  risk = both$risk)
    fit_progress_tick(bar, evaluations, both$objective)
    last
  }
  # One run of L-BFGS-B, NULL where a trial point left the doubles.
  run <- function(start, lower, upper, control) {
    tell <- if (!is.null(bar)) {
      done <- evaluations
      function(count, objective) {
        fit_progress_tick(bar, done + count, objective)
      }
    }
    found <- model_lbfgs(model, start, lower, upper, settings$fit_scale,
                         gaussian_scale(NULL, n), prior_mean_of(settings),
                         settings$prior_var, settings$lambda, control, last,
                         tell)
    evaluations <<- evaluations + found$evaluations
    if (!is.null(found$last)) last <<- found$last
    if (found$refused) return(NULL)
    found[c("par", "value", "counts", "convergence", "message")]
  }
  memory <- if (is.null(settings$lbfgs_memory)) lbfgs_memory else
    settings$lbfgs_memory
  if (settings$iterations == 0L) {
    value <- evaluate(start)$value
    optimum <- list(par = start, value = value, convergence = 1L)
    iterations <- 0L
  } else {
    trace <- utils::capture.output(optimum <- lbfgs_in_box(
      start, run, function(theta) evaluate(theta)$value, box,
      control = list(maxit = settings$iterations - 1L,
                     factr = settings$tolerance / .Machine$double.eps,
                     pgtol = 0, lmm = memory,
                     trace = 1L, REPORT = 1L)))
    iterations <- lbfgs_iterations(trace)
  }
  fit_progress_done(bar)
  converged <- optimum$convergence == 0L
  if (!converged && settings$iterations > 0L) lbfgs_warning(optimum, settings)
  # The risk at the point returned, which is almost always the last one
  # evaluated.
  risk <- if (identical(optimum$par, last$theta)) last$risk else {
    at <- split(optimum$par)
    evaluation_of(model_sums(model, at$m, at$s),
                  at$m - prior_mean_of(settings), at$s,
                  settings$prior_var, settings$lambda)$risk
  }
  list(m = optimum$par[seq_len(p)],
       s = if (settings$fit_scale) optimum$par[p + 1L],
       objective = optimum$value,
       risk = risk,
       converged = converged,
       iterations = iterations,
       evaluations = evaluations)
}

# Corrections kept by L-BFGS-B: a few more than optim's 5 cost little beside
# a pass over the data and save iterations on ill-conditioned designs (a
# fit may set its own, `settings$lbfgs_memory`).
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
