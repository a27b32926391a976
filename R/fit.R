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
# fits of a grid or of K classes share it. Every fit first minimises the
# smoothed hinge risk, convex, with one optimum; a joint fit with risk =
# "gibbs" then minimises the Gibbs risk from there (gibbs_optimum(), in
# joint.R).
gaussian_fit <- function(design, y, settings, model, form,
                         error_epsilon = settings$epsilon) {
  # The nodes of a cluster hold the labels of their rows (shards.R).
  if (!inherits(y, "quorin_shard_labels")) {
    model_labels(model, form$labels(y))
  }
  weigh_model(model, design, "fit")
  form$check_range(design, settings, y)
  optimum <- optimum_of(model, design, settings,
                        shifted_box(form$box(design, settings, y), settings))
  if (identical(settings$risk, "gibbs")) {
    optimum <- gibbs_optimum(model, design, settings, optimum)
  }
  check_finite_optimum(optimum, design, settings)
  mean <- form$mean(optimum$m, design, y)
  scale <- if (settings$fit_scale) exp(optimum$s)
  spread <- gaussian_scale(scale, design$size)
  classes <- settings$task$classifies
  # The error bounds count the rows of settings$bound_rows (all of them by
  # default), with the KL to the prior of the fit, of mean
  # settings$prior_mean (0); the hinge bound is the zero prior's
  # (settings$zero_var, where the prior of the fit is learned), over every
  # row.
  counted <- if (is.null(settings$bound_rows)) design else
    only_rows(design, settings$bound_rows, "bound")
  # A fold's fit of a cross-validation (settings$bounds = FALSE) is read for
  # its scores alone: its bounds, and the drawn errors they start from
  # (some K times the nodes' erfc per row for a joint fit), are NA.
  bounded <- !isFALSE(settings$bounds)
  rows <- summarise_model(model, counted, y, optimum$m, spread,
                          !isFALSE(settings$rows), by_class = classes && bounded,
                          errors = bounded)
  zero <- zero_prior(settings)
  kl_zero <- form$kl(mean, spread, zero$prior_var)
  kl <- if (is.null(settings$prior_mean)) kl_zero else
    form$kl(form$mean(optimum$m - settings$prior_mean, design, y), spread,
            settings$prior_var)
  gibbs <- if (bounded) rows$error / rows$terms else NA_real_
  # The hinge bound starts from the risk of the rows as the bounds count
  # them, which the weights of the fit need not be.
  risk <- if (bounded && form$hinge && weighed_apart(design)) {
    bound_risk(model, design, optimum$m, spread)
  } else optimum$risk
  class_bounds <- if (classes && bounded) {
    class_error_bounds(rows$error_by, rows$terms_by, kl, error_epsilon,
                       design$classes)
  }
  list(coefficients = form$coefficients(mean, design),
       mean = mean,
       scale = scale,
       bound = if (bounded) form$hinge_bound(risk, kl_zero, design, zero) else
         NA_real_,
       error_bound = if (bounded) error_bound(settings$task, gibbs, kl,
                                              bound_counts(counted, y),
                                              error_epsilon) else NA_real_,
       gibbs_error = gibbs,
       class_error_bound = class_bounds$bound,
       balanced_error_bound = class_bounds$balanced,
       class_gibbs_error = class_bounds$gibbs,
       hinge_risk = risk,
       kl = kl,
       objective = optimum$objective,
       converged = optimum$converged,
       iterations = optimum$iterations,
       evaluations = optimum$evaluations,
       standardization = design$standardization,
       rows = if (!is.null(rows$score)) form$rows(rows, y))
}

# The weights of the next fits of a model: those of the risk of the fit
# ("fit") or those of its bounds ("bound"); NULL is every row once.
weigh_model <- function(model, design, which) {
  if (inherits(design$x, "quorin_shards")) {
    return(shards_weigh(model, design, which))
  }
  model_weights(model, design$weighing[[which]])
}

# Whether the fit weighs its rows otherwise than its bounds count them.
weighed_apart <- function(design) {
  !is.null(design$weighing) &&
    !identical(design$weighing$fit, design$weighing$bound)
}

# The mean smoothed hinge risk at (m, s) of the rows as the bounds count
# them; the model is left with the weights of the fit.
bound_risk <- function(model, design, m, s) {
  weigh_model(model, design, "bound")
  on.exit(weigh_model(model, design, "fit"), add = TRUE)
  sums <- if (inherits(design$x, "quorin_shards")) {
    shards_sums(model, m, s)
  } else model_sums(model, m, s)
  sums$value / sums$count
}

# The summary of the rows at (m, s): scores and norms (with `rows`), and
# with `errors` the error of a drawn scorer over the rows as the bounds count
# them, by class too (`by_class`: "error_by" and "terms_by", named by
# design$classes).
summarise_model <- function(model, design, y, m, s, rows, by_class,
                            errors = TRUE) {
  if (inherits(design$x, "quorin_shards")) {
    if (!errors) return(list(score = numeric(), norm = numeric()))
    return(shards_summary(model, m, s, by_class))
  }
  model_summary(model, m, s, rows, design$weighing$bound,
                if (by_class) class_numbers(y), errors)
}

# The counts of the labels that the bounds count.
bound_counts <- function(design, y) {
  if (inherits(y, "quorin_shard_labels")) {
    return(if (is.null(y$bound_counts)) y$counts else y$bound_counts)
  }
  weighted_counts(y, design$weighing$bound)
}

# The counts of the labels as the risk of the fit weighs them (over shards,
# those of a fold's design are its own: shard_folds()).
fit_counts <- function(design, y) {
  if (inherits(y, "quorin_shard_labels")) {
    if (!is.null(design$fold_counts)) return(design$fold_counts)
    return(if (is.null(y$fit_counts)) y$counts else y$fit_counts)
  }
  weighted_counts(y, design$weighing$fit)
}

# Two classes: labels -1/+1, one weight per column.
two_class_form <- list(
  labels = function(y) as.double(y),
  check_range = function(design, settings, y) {
    check_objective_range(design, settings, fit_counts(design, y))
  },
  box = function(design, settings, y) {
    lbfgs_box(design, settings, fit_counts(design, y))
  },
  hinge = TRUE,
  mean = function(m, design, y) stats::setNames(m, design$names),
  kl = function(mean, scale, prior_var) gaussian_kl(mean, scale, prior_var),
  coefficients = function(mean, design) {
    original_scale(mean, design$standardization, design$intercept)
  },
  hinge_bound = function(risk, kl, design, settings) {
    hinge_bound(risk, kl, settings$task, design$bound_n, settings$prior_var,
                settings$lambda, settings$epsilon)
  },
  rows = function(rows, y) list(score = rows$score, norm = rows$norm)
)

# K classes jointly: labels the class numbers 1 to K, the mean a matrix of
# one column per class, no hinge bound (the certificate is the error bound).
joint_form <- list(
  labels = function(y) as.double(as.integer(y)),
  check_range = function(design, settings, y) {
    check_joint_range(design, settings, nlevels(y))
  },
  box = function(design, settings, y) {
    joint_box(design, settings, nlevels(y))
  },
  hinge = FALSE,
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
  # Each fit's classes are its own class and the rest.
  design$classes <- c("FALSE", "TRUE")
  unique_warnings(lapply(stats::setNames(levels(classes), levels(classes)),
                         function(level) {
    gaussian_fit(design, ifelse(classes == level, 1, -1),
                 class_settings(settings, level), model, two_class_form,
                 error_epsilon)
  }))
}

# The optimum of the model's risk by the settings' optimizer, from
# settings$init; `box` for L-BFGS.
optimum_of <- function(model, design, settings, box) {
  switch(settings$optimizer,
         lbfgs = lbfgs_optimum(model, design, settings, box),
         descent = descent_optimum(model, design, settings))
}

# The descent runs exactly `iterations` steps and tests no convergence: one
# gradient per step and the objective at the end, and with the line search
# a number of trials that only the native side sees.
descent_optimum <- function(model, design, settings) {
  bar <- descent_progress(settings)
  result <- model_descend(model, settings$init, settings$iterations,
                          settings$prior_var, settings$lambda,
                          settings$line_search, settings$batch_size,
                          settings$fit_scale, design$size, bar$tell)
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
