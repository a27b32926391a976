# The internal fitting functions (what glm.fit is to glm): a design
# (fit_design()) and coded labels in, the fitted Gaussian and its bounds
# out. gaussian_fit() labels the native model, optimises, summarises; the
# form says what differs between one Gaussian over the weights of two
# classes and one over the K weight vectors of a joint fit. One against the
# rest is K two-class fits on one model. Settings come checked
# (check_settings()); nothing here looks at how the user gave them. The
# hinge bound holds at settings$epsilon, the error bound at `error_epsilon`
# (quorin_select() pays a union over the grid for the first only). The
# model is made, and freed, by the caller (the kind's model()), so that the
# fits of a grid or of K classes share it.
gaussian_fit <- function(design, y, settings, model, form,
                         error_epsilon = settings$epsilon) {
  # The nodes of a cluster hold the labels of their rows (shards.R).
  if (!inherits(y, "quorin_shard_labels")) {
    model_labels(model, form$labels(y))
  }
  form$check_range(design, settings, y)
  optimum <- switch(settings$optimizer,
                    lbfgs = lbfgs_optimum(model, design, settings,
                                          form$box(design, settings, y)),
                    descent = descent_optimum(model, settings))
  check_finite_optimum(optimum, design, settings)
  mean <- form$mean(optimum$m, design, y)
  scale <- if (settings$fit_scale) exp(optimum$s)
  spread <- gaussian_scale(scale, design$n)
  rows <- model_summary(model, optimum$m, spread, !isFALSE(settings$rows))
  kl <- form$kl(mean, spread, settings$prior_var)
  gibbs <- rows$error / rows$terms
  list(coefficients = form$coefficients(mean, design),
       mean = mean,
       scale = scale,
       bound = form$hinge_bound(optimum$risk, kl, design, settings),
       error_bound = error_bound(settings$task, gibbs, kl, y, error_epsilon),
       gibbs_error = gibbs,
       hinge_risk = optimum$risk,
       kl = kl,
       objective = optimum$objective,
       converged = optimum$converged,
       iterations = optimum$iterations,
       evaluations = optimum$evaluations,
       standardization = design$standardization,
       rows = if (!is.null(rows$score)) form$rows(rows, y))
}

# Two classes: labels -1/+1, one weight per column.
two_class_form <- list(
  labels = function(y) as.double(y),
  check_range = function(design, settings, y) {
    check_objective_range(design$column_rms, settings, y, design$n)
  },
  box = function(design, settings, y) {
    lbfgs_box(design$column_rms, settings, y)
  },
  mean = function(m, design, y) stats::setNames(m, design$names),
  kl = function(mean, scale, prior_var) gaussian_kl(mean, scale, prior_var),
  coefficients = function(mean, design) {
    original_scale(mean, design$standardization, design$intercept)
  },
  hinge_bound = function(risk, kl, design, settings) {
    hinge_bound(risk, kl, settings$task, design$n, settings$prior_var,
                settings$lambda, settings$epsilon)
  },
  rows = function(rows, y) list(score = rows$score, norm = rows$norm)
)

# K classes jointly: labels the class numbers 1 to K, the mean a matrix of
# one column per class, no hinge bound (the certificate is the error bound).
joint_form <- list(
  labels = function(y) as.double(as.integer(y)),
  check_range = function(design, settings, y) {
    check_joint_range(design$column_rms, settings, nlevels(y), design$n)
  },
  box = function(design, settings, y) {
    joint_box(design$column_rms, settings, nlevels(y), design$n)
  },
  mean = function(m, design, y) {
    matrix(m, ncol = nlevels(y), dimnames = list(design$names, levels(y)))
  },
  kl = function(mean, scale, prior_var) joint_kl(mean, scale, prior_var),
  coefficients = function(mean, design) {
    coefficients <- apply(mean, 2L, original_scale, design$standardization,
                          design$intercept)
    dim(coefficients) <- dim(mean)
    dimnames(coefficients) <- dimnames(mean)
    coefficients
  },
  hinge_bound = function(risk, kl, design, settings) NA_real_,
  rows = function(rows, y) {
    list(score = matrix(rows$score, ncol = nlevels(y)), norm = rows$norm)
  }
)

# The K fits of two classes, one class against the rest each, on one model
# of the design with the labels of each class in turn; the one place where
# they are made. settings$init is one start for all, or a list of one per
# class.
one_against_rest <- function(design, model, classes, settings,
                             error_epsilon = settings$epsilon) {
  unique_warnings(lapply(stats::setNames(levels(classes), levels(classes)),
                         function(level) {
    gaussian_fit(design, ifelse(classes == level, 1, -1),
                 class_settings(settings, level), model, two_class_form,
                 error_epsilon)
  }))
}

# The descent runs exactly `iterations` steps and tests no convergence: one
# gradient per step and the objective at the end, and with the line search
# a number of trials that only the native side sees.
descent_optimum <- function(model, settings) {
  bar <- descent_progress(settings)
  result <- model_descend(model, settings$init, settings$iterations,
                          settings$prior_var, settings$lambda,
                          settings$line_search, settings$batch_size,
                          settings$fit_scale, bar$tell)
  bar$done()
  result$converged <- NA
  result$iterations <- settings$iterations
  result$evaluations <- if (settings$line_search) NA_integer_ else
    settings$iterations + 1L
  result
}

# A progress bar of the descent's iterations, told by the native loop (at
# most every 0.2 s): `tell(iteration)`, NULL without progress, and `done()`.
# cli's bars draw nothing from R's random stream, which a sampled descent
# holds meanwhile.
descent_progress <- function(settings) {
  if (!isTRUE(settings$progress)) return(list(tell = NULL, done = function() NULL))
  bar <- cli::cli_progress_bar("Descent", total = settings$iterations,
                               .envir = parent.frame())
  list(tell = function(iteration) cli::cli_progress_update(id = bar, set = iteration),
       done = function() cli::cli_progress_done(id = bar))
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

# A fit whose objective or weights are not finite is an error, not a
# result: the scores overflowed (values near the largest double on a
# design that is not standardised, drawn into a sampled step). The message
# names the column of the largest values.
check_finite_optimum <- function(optimum, design, settings) {
  values <- c(optimum$objective, optimum$m, if (settings$fit_scale) optimum$s)
  if (all(is.finite(values))) return(invisible())
  rms <- design$column_rms[-seq_len(design$intercept)]
  names <- design$names[-seq_len(design$intercept)]
  largest <- if (length(rms) > 0L) which.max(rms) else integer()
  fail(paste("the fit diverged (its objective is %s): the scores overflow;",
             "%sstandardize = TRUE, a smaller `lambda` or smaller values",
             "keep them finite"),
       format(optimum$objective),
       if (length(largest) == 1L && is.null(design$standardization)) {
         sprintf("column %s has values of root mean square %s; ",
                 names[largest], format(rms[largest], digits = 3))
       } else "")
}
