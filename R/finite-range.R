# Where the objective can be evaluated in doubles. Finite inputs can still
# overflow on the way: squares of entries past 1e154, the scale exp(log s)
# of an L-BFGS trial step, a prior variance whose square root squares to 0.
# Each is either kept inside the range where it is finite (the L-BFGS box;
# the columns' statistics and the standardised copy keep theirs natively) or
# refused with the range derived here.

# The smallest prior variance, and so the smallest scale, that the objective
# can take: it squares the scale and takes the logarithm of the square, and
# for a prior this tight the fitted scale is close to sqrt(prior_var).
check_prior_var <- function(prior_var) {
  if (prior_var < .Machine$double.xmin) {
    fail(paste("`prior_var` must be at least %s, the smallest normal double:",
               "the fitted scale, near its square root for a prior so tight,",
               "is squared by the objective; it is %s"),
         format(.Machine$double.xmin, digits = 3), format(prior_var))
  }
  prior_var
}

# The descent starts where it is told and moves the scale by small steps: its
# starting log-scale must give a scale whose square and reciprocal are
# positive finite doubles.
log_scale_range <- function() {
  c(0.5 * log(.Machine$double.xmin), 0.5 * log(.Machine$double.xmax))
}

check_descent_start <- function(init, p) {
  if (length(init) <= p) return(invisible())
  range <- log_scale_range()
  log_scale <- init[p + 1L]
  if (log_scale < range[1L] || log_scale > range[2L]) {
    fail(paste("the log-scale in `init` (its last entry) must lie between %s",
               "and %s with optimizer = \"descent\", where the scale and its",
               "square are positive finite doubles; it is %s"),
         format(range[1L], digits = 5), format(range[2L], digits = 5),
         format(log_scale))
  }
  invisible()
}

# The box of L-BFGS-B over (m, log s): it holds every stationary point of the
# objective, so that it changes no optimum, and keeps every trial point where
# the objective is finite. With a the terms' vectors (y x for a row, 2 (x_i -
# x_j) for a pair), N their number, phi0 = dnorm(0):
# * d/ds = lambda/N sum ||a|| phi(z) - p (1/s - s/prior_var), with phi(z) in
#   [0, phi0]: zero only for s <= sqrt(prior_var), and only for s >= p /
#   (lambda mean||a|| phi0 + p / sqrt(prior_var)).
# * d/dm_j = m_j / prior_var - lambda/N sum Phi(z) a_j, Phi in [0, 1]: zero
#   only for |m_j| <= prior_var lambda mean|a_j|.
# * the prior (m = 0, s = sqrt(prior_var), or the fixed scale s0) has a risk
#   of at most 1 + s0 mean||a|| phi0, so the optimum has ||m||^2 <= 2
#   prior_var lambda (1 + s0 mean||a|| phi0).
# The column means of |a_j| and ||a|| are bounded by root mean squares (for
# pairs, through the class sizes); the box is widened twofold against
# rounding, and its floor on s is sqrt of the smallest normal double, below
# which the objective's log(s^2) is not finite (a fit pressed there, at a
# lambda past 1e150, differs from the optimum by far less than its rounding).
# With weights the means are weighted: the root mean squares and the counts
# of the labels are those of the rows as the fit weighs them (`counts`), and
# the fixed scale is 1 / design$size.
lbfgs_box <- function(design, settings, counts) {
  column_rms <- design$fit_rms
  p <- length(column_rms)
  prior_var <- settings$prior_var
  lambda <- settings$lambda
  spread <- settings$task$spread(counts)
  log_norm <- log(spread) + log_norm2(column_rms)
  log_phi0 <- stats::dnorm(0, log = TRUE)
  log_risk0 <- log_prior_risk(settings, design$size, log_norm)
  ball <- exp(log(2) + 0.5 * (log(2) + log(prior_var) + log(lambda) + log_risk0))
  each <- exp(log(2) + log(prior_var) + log(lambda) + log(spread) +
                log(column_rms))
  limit <- mean_limit(each, ball, settings)
  free <- rep(Inf, p)
  if (!settings$fit_scale) {
    return(list(lower = -limit, upper = limit, scale_lower = -free,
                scale_upper = free))
  }
  log_sigma <- 0.5 * log(prior_var)
  log_low <- log(p) - log_sum_exp(log(lambda) + log_norm + log_phi0,
                                  log(p) - log_sigma) - log(2)
  log_low <- max(log_low, 0.5 * log(.Machine$double.xmin))
  list(lower = c(-limit, log_low), upper = c(limit, log_sigma),
       scale_lower = c(-free, log_low), scale_upper = c(free, log_sigma))
}

# L-BFGS-B by `run(start, lower, upper, control)` (optim's arguments and
# result; NULL where a trial point leaves the doubles: a non-finite point,
# objective or gradient, which optim refuses), first within the box of the
# scale alone (the mean left free, so that a fit takes the steps it would
# take unbounded: L-BFGS-B sizes its first step by the gradient only when
# some variable is unbounded). When a trial point leaves the doubles, or the
# first line search finds no decrease, it starts again within the whole box
# on the objective `fn` divided by its size at the start, so that the first
# steps are of the size of the box; its relative tolerance is then taken
# against that size.
lbfgs_in_box <- function(start, run, fn, box, control) {
  # An error of the evaluation itself comes back in the second run.
  optimum <- tryCatch(run(start, box$scale_lower, box$scale_upper, control),
                      error = unless_time_limit(NULL))
  if (!is.null(optimum) && !(optimum$convergence == 52L &&
                             identical(optimum$par, start))) {
    return(optimum)
  }
  start <- pmin(pmax(start, box$lower), box$upper)
  control$fnscale <- max(1, abs(fn(start)))
  optimum <- run(start, box$lower, box$upper, control)
  if (is.null(optimum)) {
    fail(paste("the L-BFGS fit left the doubles even within the box that holds",
               "its optimum: `lambda` is too large for `prior_var` (the",
               "curvature of the objective overflows); give a smaller `lambda` or",
               "a larger `prior_var`, or optimizer = \"descent\", which takes",
               "bounded steps"))
  }
  optimum
}

log_sum_exp <- function(a, b) {
  top <- max(a, b)
  if (!is.finite(top)) return(top)
  top + log(exp(a - top) + exp(b - top))
}

# log sqrt(sum(v^2)) without overflow.
log_norm2 <- function(v) {
  largest <- max(abs(v))
  if (largest == 0 || !is.finite(largest)) return(log(largest))
  log(largest) + 0.5 * log(sum((v / largest)^2))
}

# What every fit needs before it starts, from the columns' root mean squares
# B on the fitted scale (a row's norm is at most sqrt(n) ||B||):
# * the norm of every term is a double: ||y x|| for a row; for a pair
#   ||2 (x_i - x_j)|| <= 4 sqrt(n) ||B||, whose square is summed as it is;
# * the objective at the prior is a double with room to spare: lambda times
#   the prior's risk, at most 1 + s0 mean||a|| dnorm(0) (see lbfgs_box()),
#   stays below half the largest double.
# Only an unstandardised design or a lambda near the largest double fails;
# standardised rows are at most sqrt(n p) long. The lengths are of every
# row; the risk is of the rows as the fit weighs them (`counts`, the root
# mean squares design$fit_rms, the fixed scale 1 / design$size).
check_objective_range <- function(design, settings, counts) {
  settings$task$check_lengths(0.5 * log(design$n) + log_norm2(design$column_rms))
  spread <- settings$task$spread(counts)
  check_lambda_below_limit(settings$lambda, log_prior_risk(
    settings, design$size, log(spread) + log_norm2(design$fit_rms)))
}

# The log of a bound on the risk at the prior, where m = 0 and s is the
# prior's scale (or the fixed 1/n): at most 1 + s mean||a|| dnorm(0), with
# `log_norm` the log of a bound on the terms' mean length mean||a||.
log_prior_risk <- function(settings, n, log_norm) {
  log_s0 <- if (settings$fit_scale) 0.5 * log(settings$prior_var) else -log(n)
  log1p(exp(log_s0 + log_norm + stats::dnorm(0, log = TRUE)))
}

# lambda times the risk at the prior (its log `log_risk0`, a bound on it)
# must stay below half the largest double, so that the objective is finite.
check_lambda_below_limit <- function(lambda, log_risk0) {
  largest <- log(.Machine$double.xmax)
  if (log(lambda) + log_risk0 >= largest - log(2)) {
    fail(paste("`lambda` must be below %s for this design and prior_var:",
               "lambda times the risk at the prior (at most %s) must stay",
               "below half the largest double; it is %s"),
         format(exp(largest - log(2) - log_risk0), digits = 3),
         format(exp(log_risk0), digits = 3), format(lambda))
  }
  invisible()
}

# A positive number given by its logarithm, in scientific notation even past
# the largest double.
format_log <- function(log_value) {
  exponent <- floor(log_value / log(10))
  sprintf("%se%+d", format(exp(log_value - exponent * log(10)), digits = 3),
          exponent)
}
