# The settings of a fit, defined once: their names and defaults here (the
# formals of quorin() and quorin_select() are made from them), their checks
# in check_settings(), and those a fit records in fit$settings.

setting_defaults <- alist(
  task = c("classification", "ranking"),
  lambda = NULL,
  prior_var = 1,
  optimizer = c("lbfgs", "descent"),
  iterations = 500,
  tolerance = 1e-10,
  line_search = FALSE,
  batch_size = 0,
  fit_scale = TRUE,
  epsilon = 0.05,
  intercept = TRUE,
  standardize = TRUE,
  init = NULL,
  progress = interactive(),
  threads = NULL,
  multiclass = c("joint", "ovr"),
  risk = NULL,
  class_weights = NULL,
  frequency = FALSE,
  folds = NULL,
  calibrate = TRUE,
  prior = c("better", "zero", "learned")
)

setting_names <- names(setting_defaults)

# The choices of the settings that have them, as their defaults list them.
task_names <- eval(setting_defaults$task)
optimizer_names <- eval(setting_defaults$optimizer)
# What a fit's terms are: smoothed hinges, or (for K classes jointly) the
# drawn classifier's error, the Gibbs risk; NULL takes the kind's own.
risk_names <- c("hinge", "gibbs")

# What a fit keeps of its settings (with lambda and threads as used).
recorded_settings <- setdiff(setting_names, c("task", "progress"))

# The defaults of the settings named, as formals.
defaults_of <- function(names) setting_defaults[names]

# Settings passed on through `...` (the formula method, quorin_select()),
# completed with the defaults. Names may be abbreviated, as in a direct
# call; `exclude` are those the caller takes itself.
settings_from <- function(..., exclude = character(), caller = "quorin") {
  known <- setdiff(setting_names, c("intercept", exclude))
  labels <- dot_names(...)
  matched <- pmatch(labels, known, duplicates.ok = FALSE)
  if (anyNA(matched)) unused_arguments(labels[is.na(matched)], caller)
  given <- list(...)
  settings <- lapply(setting_defaults[known], eval, envir = baseenv())
  for (k in seq_along(given)) settings[known[matched[k]]] <- list(given[[k]])
  settings
}

# The settings of one fit, checked and completed for a checked problem:
# `task` the task object and `kind` the kind of the fit (kinds.R), chosen
# here once; `lambda` checked (NULL stays NULL: the selection chooses it),
# `init` the whole starting point (of the K blocks of a joint fit),
# `threads` the number used, `risk` the kind's unless given.
check_settings <- function(settings, problem) {
  multiclass <- check_choice(settings$multiclass, c("joint", "ovr"),
                             "multiclass")
  task <- task_of(check_choice(settings$task, task_names, "task"))
  kind <- kind_of(problem, multiclass)
  prior_var <- check_prior_var(check_positive(settings$prior_var, "prior_var"))
  lambda <- if (!is.null(settings$lambda)) {
    check_small_lambda(check_positive(settings$lambda, "lambda"), task,
                       nrow(problem$x), prior_var)
  }
  iterations <- check_count(settings$iterations, "iterations")
  line_search <- check_flag(settings$line_search, "line_search")
  batch_size <- check_count(settings$batch_size, "batch_size")
  optimizer <- check_optimizer(settings$optimizer, batch_size, line_search)
  prior <- check_prior(settings$prior, problem, optimizer)
  tolerance <- check_positive(settings$tolerance, "tolerance")
  fit_scale <- check_flag(settings$fit_scale, "fit_scale")
  epsilon <- check_epsilon(settings$epsilon)
  standardize <- check_flag(settings$standardize, "standardize")
  progress <- check_flag(settings$progress, "progress")
  calibrate <- check_flag(settings$calibrate, "calibrate")
  # the folds checked now, made where they are used (fold_plan())
  folds <- settings$folds
  if (!is.null(folds)) fold_plan(problem, folds)
  risk <- if (is.null(settings$risk)) kind$risk else
    check_choice(settings$risk, risk_names, "risk")
  # the risks a default choice of lambda weighs against each other
  risks <- if (is.null(settings$risk)) kind$risks else risk
  kind$check(problem, list(task = task, batch_size = batch_size, risk = risk))
  task$check_weighing(problem$weighing, problem$y)
  threads <- check_threads(settings$threads, task$work(
    problem, length(problem$fitted) + problem$intercept))
  p <- kind$parameters(problem)
  init <- settings$init
  start <- if (is.null(init)) rep(0, p) else check_init(init, p, fit_scale)
  if (optimizer == "descent" && fit_scale) check_descent_start(start, p)
  if (fit_scale && length(start) == p) start <- c(start, 0.5 * log(prior_var))
  weighing <- problem$weighing
  list(task = task, lambda = lambda, prior_var = prior_var,
       optimizer = optimizer, iterations = iterations, tolerance = tolerance,
       line_search = line_search, batch_size = batch_size,
       fit_scale = fit_scale, epsilon = epsilon, intercept = problem$intercept,
       standardize = standardize, init = start, progress = progress,
       threads = threads, multiclass = multiclass, risk = risk,
       class_weights = if (is.null(weighing$class_weights)) NULL else
         if (weighing$balanced) "balanced" else weighing$class_weights,
       frequency = isTRUE(weighing$frequency), folds = folds,
       calibrate = calibrate, prior = prior, kind = kind, risks = risks)
}

# A lambda far below quorin_select()'s default grid (a tenth of its
# smallest value) leaves the weights near the prior's 0: the risk it
# multiplies is a mean, at most about 1, against a KL divergence of
# |m|^2 / (2 prior_var). Given by habit from glmnet's scale (1e-4, say), it
# would fit a near-zero model without a word.
check_small_lambda <- function(lambda, task, n, prior_var) {
  grid <- range(lambda_grid("error", task, n, prior_var))
  if (lambda < grid[1L] / 10) {
    warn("quorin_small_lambda", paste(
      "`lambda` = %s is far below the default grid of quorin_select() (%s to",
      "%s): the fit stays near the prior (weights near 0); lambda weighs",
      "the mean risk against the KL divergence (glmnet's lambda is on",
      "another scale)"), format(lambda), format(grid[1L], digits = 3),
      format(grid[2L], digits = 3))
  }
  lambda
}
