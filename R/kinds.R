# The kind of a fit, chosen once, as glm chooses a family: two classes, K
# classes fitted jointly, or one classifier per class against the rest.
# Every kind answers the same contract, and after kind_of() nothing asks
# which kind it is:
#
#   class                the class of its fits ("quorin", ...)
#   parameters(problem)  the number of weights of its Gaussian
#   risk                 the risk its fits minimise by default (risk_names)
#   risks                those among which quorin()'s default chooses, with
#                        lambda, by the held-out error
#   check(problem, settings)
#                        what it asks of the task and the settings (task,
#                        batch_size, risk)
#   model(design, problem, settings)
#                        its native model of the data (R's matrix, a
#                        dgCMatrix or shards), shared by the fits of a grid;
#                        freed by the caller
#   fit(design, problem, settings, model, error_epsilon)
#                        one fit at settings$lambda (fit.R): the hinge
#                        bound at settings$epsilon, the error bound at
#                        error_epsilon
#   start(fit, settings) where the next fit of a grid starts
#   check_criterion(criterion, problem)
#                        whether a selection may choose lambda by that bound
#   balanced             whether it has the error bounds of the classes, and
#                        so the balanced error bound (a criterion)
#   selection_epsilon(epsilon, G)
#                        settings$epsilon of each fit of a selection over G
#                        values whose bounds hold together at epsilon
#   bounds(fit)          its error bound and hinge bound, for the grid
#   criterion_parts(fit, criterion)
#                        the bounds whose sum a selection minimises
#   record_parts(object, parts)
#                        the parts of every value, kept where they tell more
#                        than their sum
#   object(fit, problem, settings, call)
#                        the fit object, built by fit_object()
#   scores(fit)          the mean classifier's scores of every training row
#                        (a vector, or a matrix of K columns)
#   heldout(scores, problem, rows, weights, task)
#                        the weight of the held-out `rows` (or pairs) and of
#                        those the mean classifier gets wrong (heldout.R)
#   calibrate(scores, problem, weights, rows)
#                        the curve from held-out scores to probabilities
#                        (calibration.R)
#   calibrated(object, scores, problem, weights, rows)
#                        the object with its calibration
#   prior_of(fit)        the learned prior that it makes (prior.R): its
#                        mean as the optimizer sees it and its scale
#                        squared (mean, var), or lists of them by class
#   kl(fit)              the KL divergence of its error bound
#   gibbs(fit)           the training error its error bound starts from
#                        (NA for the K bounds against the rest)
#
# A new kind is a list of these, one line in kind_of(), its fit core in
# fit.R (or a composition of the others, as one against the rest is) and its
# methods where they differ from those of the parent class "quorin_fit".

# The one place that decides which kind a problem is.
kind_of <- function(problem, multiclass) {
  if (!more_than_two_classes(problem)) return(two_class_kind)
  if (multiclass == "joint") joint_kind else one_against_rest_kind
}

more_than_two_classes <- function(problem) {
  identical(problem$labels$kind, "classes")
}

# The balanced error bound of a fit, NA where it has none (ranking).
balanced_of <- function(fit) {
  if (is.null(fit$balanced_error_bound)) NA_real_ else fit$balanced_error_bound
}

# The Gibbs risk is the joint fit's: a fit of two classes, or of each class
# against the rest, minimises smoothed hinges.
check_hinge_risk <- function(risk, what) {
  if (risk != "hinge") {
    fail(paste("risk = \"%s\" is the joint fit's, of more than two classes;",
               "%s minimises the hinge risk (risk = \"hinge\")"), risk, what)
  }
}

# Ranking pairs a positive with a negative row: K classes need the other
# task.
check_classification_task <- function(problem, settings) {
  if (!settings$task$classifies) {
    fail("ranking needs two classes; `y` has %d: %s", nlevels(problem$y),
         show_values(levels(problem$y)))
  }
}

two_class_kind <- list(
  class = "quorin",
  parameters = function(problem) length(problem$fitted) + problem$intercept,
  risk = "hinge",
  risks = "hinge",
  check = function(problem, settings) {
    check_hinge_risk(settings$risk, "a fit of two classes")
    check_batch_size(settings$batch_size, settings$task, problem$y)
  },
  model = function(design, problem, settings) {
    design_model(design, settings$task$native, settings$threads)
  },
  fit = function(design, problem, settings, model,
                 error_epsilon = settings$epsilon) {
    gaussian_fit(design, problem$y, settings, model, two_class_form,
                 error_epsilon)
  },
  start = function(fit, settings) warm_start(fit, settings),
  check_criterion = function(criterion, problem) invisible(),
  balanced = TRUE,
  selection_epsilon = function(epsilon, G) epsilon / G,
  bounds = function(fit) {
    c(error = fit$error_bound, hinge = fit$bound,
      balanced = balanced_of(fit))
  },
  criterion_parts = function(fit, criterion) {
    switch(criterion, error = fit$error_bound, hinge = fit$bound,
           balanced = balanced_of(fit))
  },
  record_parts = function(object, parts) object,
  object = function(fit, problem, settings, call) {
    new_quorin(fit, problem, settings, call)
  },
  scores = function(fit) fit$rows$score,
  prior_of = function(fit) learned_prior(fit),
  kl = function(fit) fit$kl,
  gibbs = function(fit) fit$gibbs_error,
  heldout = function(scores, problem, rows, weights, task) {
    two_class_heldout(scores, problem, rows, weights, task)
  },
  calibrate = function(scores, problem, weights, rows) {
    calibrate_two_classes(scores, problem$y > 0, weights, rows)
  },
  calibrated = function(object, scores, problem, weights, rows) {
    object$calibration <- calibrate_two_classes(scores, problem$y > 0,
                                                weights, rows)
    object
  }
)

# One Gaussian over the K weight vectors (joint.R): its error bound, on the
# multiclass error itself, holds for every lambda at once; it has no hinge
# bound.
joint_kind <- list(
  class = "quorin_joint",
  parameters = function(problem) {
    (length(problem$fitted) + problem$intercept) * nlevels(problem$y)
  },
  risk = "gibbs",
  risks = c("hinge", "gibbs"),
  check = function(problem, settings) {
    check_classification_task(problem, settings)
    check_batch_size(settings$batch_size, settings$task, problem$y)
  },
  model = function(design, problem, settings) {
    design_model(design, "joint", settings$threads,
                 classes = nlevels(problem$y))
  },
  fit = function(design, problem, settings, model,
                 error_epsilon = settings$epsilon) {
    gaussian_fit(design, problem$y, settings, model, joint_form,
                 error_epsilon)
  },
  start = function(fit, settings) warm_start(fit, settings),
  check_criterion = function(criterion, problem) {
    if (criterion == "hinge") {
      fail(paste("criterion = \"hinge\" needs hinge bounds, which the joint fit",
                 "of %d classes does not have; use criterion = \"error\" or",
                 "multiclass = \"ovr\""), nlevels(problem$y))
    }
  },
  balanced = TRUE,
  selection_epsilon = function(epsilon, G) epsilon,
  bounds = function(fit) {
    c(error = fit$error_bound, hinge = NA_real_, balanced = balanced_of(fit))
  },
  criterion_parts = function(fit, criterion) {
    if (criterion == "balanced") balanced_of(fit) else fit$error_bound
  },
  record_parts = function(object, parts) object,
  object = function(fit, problem, settings, call) {
    new_quorin_joint(fit, problem, settings, call)
  },
  scores = function(fit) fit$rows$score,
  prior_of = function(fit) learned_prior(fit),
  kl = function(fit) fit$kl,
  gibbs = function(fit) fit$gibbs_error,
  heldout = class_heldout,
  calibrate = calibrate_on_classes,
  calibrated = function(object, scores, problem, weights, rows) {
    object$calibration <- calibrate_on_classes(scores, problem, weights, rows)
    object
  }
)

# K two-class fits on one model of the data, each class against the rest
# (ovr.R), every bound at epsilon / K so that all K hold together.
one_against_rest_kind <- list(
  class = "quorin_multi",
  parameters = function(problem) length(problem$fitted) + problem$intercept,
  risk = "hinge",
  risks = "hinge",
  check = function(problem, settings) {
    check_classification_task(problem, settings)
    check_hinge_risk(settings$risk, "one classifier per class against the rest")
    # Its K fits relabel one model; the nodes of a cluster hold the labels.
    if (inherits(problem$x, "quorin_shards")) {
      fail(paste("one classifier per class against the rest is not fitted",
                 "over shards; the joint fit of the %d classes is",
                 "(multiclass = \"joint\", the default)"), nlevels(problem$y))
    }
    check_batch_size(settings$batch_size, settings$task, problem$y)
  },
  model = function(design, problem, settings) {
    design_model(design, settings$task$native, settings$threads)
  },
  fit = function(design, problem, settings, model,
                 error_epsilon = settings$epsilon) {
    K <- nlevels(problem$y)
    one_against_rest(design, model, problem$y, per_class(settings, K),
                     error_epsilon / K)
  },
  start = function(fits, settings) {
    lapply(stats::setNames(names(fits), names(fits)), function(level) {
      warm_start(fits[[level]], class_settings(settings, level))
    })
  },
  check_criterion = function(criterion, problem) {
    if (criterion == "balanced") {
      fail(paste("criterion = \"balanced\" needs the error bounds of the %d",
                 "classes, which one classifier per class against the rest",
                 "does not give; use criterion = \"error\" or multiclass =",
                 "\"joint\""), nlevels(problem$y))
    }
  },
  balanced = FALSE,
  selection_epsilon = function(epsilon, G) epsilon / G,
  bounds = function(fits) {
    c(error = multiclass_error_bound(fits),
      hinge = sum(vapply(fits, function(fit) fit$bound, numeric(1))),
      balanced = NA_real_)
  },
  criterion_parts = function(fits, criterion) {
    vapply(fits, function(fit) {
      if (criterion == "error") fit$error_bound else fit$bound
    }, numeric(1))
  },
  # The K bounds of every value of the grid (selection_bounds).
  record_parts = function(object, parts) {
    object$selection_bounds <- parts
    object
  },
  object = function(fits, problem, settings, call) {
    new_quorin_multi(fits, problem, settings, call)
  },
  scores = function(fits) {
    vapply(fits, function(fit) fit$rows$score,
           numeric(length(fits[[1L]]$rows$score)))
  },
  prior_of = function(fits) {
    priors <- lapply(fits, learned_prior)
    list(mean = lapply(priors, `[[`, "mean"), var = lapply(priors, `[[`, "var"))
  },
  # the K bounds hold together: their divergences add up
  kl = function(fits) sum(vapply(fits, function(fit) fit$kl, numeric(1))),
  gibbs = function(fits) NA_real_,
  heldout = class_heldout,
  calibrate = calibrate_on_classes,
  # the K classes' probabilities together, and each classifier's own
  calibrated = function(object, scores, problem, weights, rows) {
    object$calibration <- calibrate_on_classes(scores, problem, weights, rows)
    for (k in seq_along(object$classes)) {
      object$fits[[k]]$calibration <- calibrate_two_classes(
        scores[, k], as.integer(problem$y) == k, weights, rows)
    }
    object
  }
)
