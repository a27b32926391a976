# The internal fitting function: a design (fit_design()) and -1/+1 labels
# in, the fitted Gaussian and its bounds out (what glm.fit is to glm): make
# the native model of the data, optimise, summarise, free. Settings come
# checked (check_settings()); nothing here looks at how the user gave them.
# The hinge bound holds at settings$epsilon, the error bound at
# `error_epsilon` (quorin_select() pays a union over the grid for the first
# only). A `model` of the design may be given, for fits that share one (the
# values of a grid, the classes of a multiclass fit): it is labelled here
# and left to its caller to free.
quorin_fit <- function(design, y, settings, model = NULL,
                       error_epsilon = settings$epsilon) {
  if (is.null(model)) {
    model <- design_model(design, settings$task, settings$threads)
    on.exit(model_free(model), add = TRUE)
  }
  # The nodes of a cluster hold the labels of their rows (shards.R).
  if (!inherits(y, "quorin_shard_labels")) model_labels(model, as.double(y))
  check_objective_range(design$column_rms, settings, y, design$n)
  optimum <- switch(settings$optimizer,
                    lbfgs = lbfgs_optimum(model, design, y, settings),
                    descent = descent_optimum(model, settings))
  mean <- stats::setNames(optimum$m, design$names)
  scale <- if (settings$fit_scale) exp(optimum$s)
  spread <- gaussian_scale(scale, design$n)
  rows <- model_summary(model, optimum$m, spread, !isFALSE(settings$rows))
  task <- settings$task
  kl <- gaussian_kl(mean, spread, settings$prior_var)
  gibbs <- rows$error / rows$terms
  list(coefficients = original_scale(mean, design$standardization,
                                     design$intercept),
       mean = mean,
       scale = scale,
       bound = hinge_bound(optimum$risk, kl, task, design$n,
                           settings$prior_var, settings$lambda,
                           settings$epsilon),
       error_bound = error_bound(task, gibbs, kl, y, error_epsilon),
       gibbs_error = gibbs,
       hinge_risk = optimum$risk,
       kl = kl,
       objective = optimum$objective,
       converged = optimum$converged,
       iterations = optimum$iterations,
       evaluations = optimum$evaluations,
       standardization = design$standardization,
       rows = if (!is.null(rows$score)) list(score = rows$score, norm = rows$norm))
}

# The descent runs exactly `iterations` steps and tests no convergence: one
# gradient per step and the objective at the end, and with the line search
# a number of trials that only the native side sees.
descent_optimum <- function(model, settings) {
  result <- model_descend(model, settings$init, settings$iterations,
                          settings$prior_var, settings$lambda,
                          settings$line_search, settings$batch_size,
                          settings$fit_scale)
  result$converged <- NA
  result$iterations <- settings$iterations
  result$evaluations <- if (settings$line_search) NA_integer_ else
    settings$iterations + 1L
  result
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
