# The internal fitting function: a design matrix and -1/+1 labels in, the
# fitted Gaussian and its bounds out (what glm.fit is to glm). Settings come
# checked (check_settings()); nothing here looks at how the user gave them.
# The hinge bound holds at settings$epsilon, the error bound at
# `error_epsilon` (quorin_select() pays a union over the grid for the first
# only). `slot` (from model_slot()) keeps the L-BFGS risk model of x and y
# for later fits on the same data.
quorin_fit <- function(x, y, settings, intercept,
                       error_epsilon = settings$epsilon, slot = NULL) {
  sparse <- is_sparse(x)
  centring <- if (settings$standardize) {
    if (sparse) sparse_standardization(x, intercept) else
      standardization(x, intercept)
  }
  column_rms <- slot_column_rms(slot, x, centring)
  check_objective_range(column_rms, settings, y, nrow(x))
  native <- if (sparse) sparse_model_columns(x, centring) else
    list(x = x, standardization = centring)
  result <- switch(settings$optimizer,
                   lbfgs = lbfgs_fit(native$x, y, settings, slot,
                                     native$standardization, column_rms),
                   descent = descent_record(
                     if (sparse) sparse_native_fit(native$x, y, settings,
                                                   native$standardization) else
                       native_fit(x, y, settings, centring),
                     settings))
  # Only once the fit has freed its copy of the data; a sparse design is
  # standardised implicitly, never densified.
  fitted_x <- if (sparse) x else to_fitted_scale(x, centring)
  mean <- stats::setNames(as.vector(result$m), colnames(x))
  scale <- if (settings$fit_scale) exp(result$s)
  task <- settings$task
  bound <- hinge_bound(result$bound, task, nrow(x), ncol(x),
                       settings$prior_var, settings$lambda)
  spread <- gaussian_scale(scale, nrow(x))
  kl <- gaussian_kl(mean, spread, settings$prior_var)
  gibbs <- if (sparse) {
    sparse_gibbs_error(task, x, centring, y, mean, spread,
                       fit_threads(settings))
  } else {
    gibbs_error(task, fitted_x, y, mean, spread, fit_threads(settings))
  }
  list(coefficients = original_scale(mean, centring, intercept),
       mean = mean,
       scale = scale,
       bound = bound,
       error_bound = error_bound(task, gibbs, kl, y, error_epsilon),
       gibbs_error = gibbs,
       hinge_risk = hinge_risk(bound, kl, task, nrow(x), settings$prior_var,
                               settings$lambda, settings$epsilon),
       kl = kl,
       objective = result$objective,
       converged = result$converged,
       iterations = result$iterations,
       evaluations = result$evaluations,
       standardization = centring)
}

# The descent runs exactly `iterations` steps and tests no convergence: one
# gradient per step and the objective at the end, and with the line search
# a number of trials that only the native side sees.
descent_record <- function(result, settings) {
  result$converged <- NA
  result$iterations <- settings$iterations
  result$evaluations <- if (settings$line_search) NA_integer_ else
    settings$iterations + 1L
  result
}

# Centres and scales of the non-intercept columns (see ?quorin).
standardization <- function(x, intercept) {
  columns <- if (intercept) seq_len(ncol(x))[-1L] else seq_len(ncol(x))
  center <- stats::setNames(rep(0, ncol(x)), colnames(x))
  spread <- stats::setNames(rep(1, ncol(x)), colnames(x))
  block <- x[, columns, drop = FALSE]
  if (intercept) {
    center[columns] <- colMeans(block)
    deviation <- apply(block, 2L, stats::sd)
  } else {
    deviation <- sqrt(colMeans(block^2))
  }
  rescued <- rescued_moments(block, seq_along(columns), center[columns],
                             deviation, intercept)
  center[columns] <- rescued$center
  deviation <- rescued$spread
  check_centred_span(block, center[columns], deviation)
  deviation[!is.finite(deviation) | deviation <= 0] <- 1
  spread[columns] <- deviation
  list(center = center, scale = spread)
}

to_fitted_scale <- function(x, standardization) {
  if (is.null(standardization)) return(x)
  x <- sweep(x, 2L, standardization$center)
  sweep(x, 2L, standardization$scale, "/")
}

# The mean on the scale of the columns as given: the same score for every
# row on both scales.
original_scale <- function(mean, standardization, intercept) {
  if (is.null(standardization)) return(mean)
  coefficients <- mean / standardization$scale
  if (intercept) {
    coefficients[1L] <- mean[1L] -
      sum(coefficients[-1L] * standardization$center[-1L])
  }
  coefficients
}
