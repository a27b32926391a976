# Argument checks, all made before anything reaches the native layer, which
# would otherwise answer with its own terse messages ("not a matrix") or,
# worse, not at all. Each message names the argument.

fail <- function(...) stop(sprintf(...), call. = FALSE)

# Every warning of the package has its own class beside "quorin_warning", so
# that a loop of fits can silence one kind, or all (see ?quorin, Warnings).
warn <- function(class, ...) {
  warning(structure(class = c(class, "quorin_warning", "warning", "condition"),
                    list(message = sprintf(...), call = NULL)))
}

show_one <- function(value) {
  if (is.null(value)) return("NULL")
  if (length(value) != 1L) return(sprintf("of length %d", length(value)))
  if (is.character(value)) return(sprintf("\"%s\"", value))
  format(value)
}

check_positive <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value <= 0) {
    fail("`%s` must be a single positive finite number; it is %s",
         name, show_one(value))
  }
  as.double(value)
}

check_count <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value < 0 || value != round(value) || value > .Machine$integer.max) {
    fail("`%s` must be a single non-negative whole number; it is %s",
         name, show_one(value))
  }
  as.integer(value)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    fail("`%s` must be TRUE or FALSE; it is %s", name, show_one(value))
  }
  value
}

# The work (rows, or pairs for ranking, times columns) of a pass per thread
# of a default fit, and below twice that a default fit takes one thread.
# Measured by bench/threads.R: without load of its own, a team of 7 takes
# 0 to 5% off default fits of 1e4 to 4.4e4 of work, the default teams 0 to
# 10% at 5e4 to 1e5 and 30% past 4e5; with a busy process on every core a
# team's fits took 0.5 to 1.2 times as long as one thread's, as noisy as
# one thread's own, there as at 1e6.
thread_work <- 2.5e4
single_thread_work <- 2 * thread_work

# One thread per thread_work, up to half the cores that the process may
# use, at most 8: the passes gain little past 8 threads, and a shared
# machine keeps the rest.
default_threads <- function(work) {
  if (work < single_thread_work) return(1L)
  team <- min(8L, max(1L, available_cores() %/% 2L))
  as.integer(min(team, work %/% thread_work))
}

# The bytes that a ranking model may keep of its pairs' distances: the
# option quorin.pair_cache, in MiB (256 without it; 0 keeps none).
pair_cache_bytes <- function() {
  value <- getOption("quorin.pair_cache", 256)
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value < 0) {
    fail("the option `quorin.pair_cache` must be a single number of MiB, 0 or more; it is %s",
         show_one(value))
  }
  value * 2^20
}

# `threads` as given, or the option quorin.threads, or the default for the
# work; a team larger than the cores available to the process is cut to
# them, which is said once per session.
check_threads <- function(value, work) {
  what <- "`threads`"
  if (is.null(value)) {
    value <- getOption("quorin.threads")
    what <- "the option `quorin.threads`"
  }
  if (is.null(value)) return(default_threads(work))
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value < 1 || value != round(value)) {
    fail("%s must be a single positive whole number; it is %s", what,
         show_one(value))
  }
  cores <- available_cores()
  if (value > cores) {
    if (!isTRUE(said$threads_capped)) {
      said$threads_capped <- TRUE
      message(structure(class = c("quorin_threads_capped", "message",
                                  "condition"),
        list(message = sprintf(paste(
          "%s = %s is more than the %d cores this process may use; the",
          "passes run on %d threads (said once per session)\n"),
          what, format(value), cores, cores), call = NULL)))
    }
    value <- cores
  }
  as.integer(value)
}

# What has been said once in this session.
said <- new.env(parent = emptyenv())

check_epsilon <- function(value) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value <= 0 || value >= 1) {
    fail("`epsilon` must be a single number strictly between 0 and 1; it is %s",
         show_one(value))
  }
  as.double(value)
}

check_grid <- function(value) {
  if (!is.numeric(value) || length(value) == 0L || any(!is.finite(value)) ||
      any(value <= 0)) {
    fail("`lambda` must be a vector of positive finite numbers")
  }
  as.double(value)
}

# A numeric matrix, a data frame of numeric columns or a numeric vector (one
# column), returned as a double matrix; a Matrix object stays sparse (a
# dgCMatrix).
check_x <- function(x, name = "x") {
  if (is_sparse(x)) return(check_sparse_x(x, name))
  if (is.data.frame(x)) {
    numeric <- vapply(x, is.numeric, logical(1))
    if (!all(numeric)) {
      fail("`%s` has non-numeric columns: %s; code them as numbers or use the formula method",
           name, paste(names(x)[!numeric], collapse = ", "))
    }
    x <- as.matrix(x)
  } else if (is.numeric(x) && is.null(dim(x))) {
    x <- matrix(x, ncol = 1L)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    fail("`%s` must be a numeric matrix or a data frame of numeric columns; it is %s",
         name, if (is.matrix(x)) paste(typeof(x), "matrix") else class(x)[1L])
  }
  # Only integer or logical storage is converted; the names stay as they
  # are (setting them would copy a matrix that the caller still holds).
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# predict(newdata = ) finds the columns by name: a repeated name would find
# its first column twice.
check_unique_names <- function(names, name, of = "") {
  repeated <- unique(names[duplicated(names)])
  repeated[repeated == ""] <- "\"\" (no name)"
  if (length(repeated) > 0L) {
    fail(paste("`%s`%s has repeated column names: %s; columns are matched by",
               "name in predict(newdata = ), so give them distinct names",
               "(make.unique() does)"), name, of, name_list(repeated))
  }
  invisible()
}

check_init <- function(init, p, fit_scale) {
  if (!is.numeric(init) || any(!is.finite(init))) {
    fail("`init` must be numeric with finite values")
  }
  lengths <- if (fit_scale) c(p, p + 1L) else p
  if (!(length(init) %in% lengths)) {
    if (fit_scale) {
      fail(paste("`init` must have length %d (the starting mean, one entry per",
                 "column of the design) or %d (the mean, then the log-scale); it has %d"),
           p, p + 1L, length(init))
    }
    fail(paste("`init` must have length %d (the starting mean, one entry per",
               "column of the design; no log-scale since fit_scale = FALSE); it has %d"),
         p, length(init))
  }
  as.double(init)
}

# Extra arguments that no method takes would otherwise vanish into `...`
# (a misspelt `prior.var` silently keeping its default). Only their names are
# looked at: a value (a whole data column, a family's body) is never shown.
check_dots <- function(..., caller = "quorin") {
  if (...length() > 0L) unused_arguments(dot_names(...), caller)
}

# The names of the arguments in `...`, "" for unnamed ones, without
# evaluating them (`weights = w` with no `w` still gets our message).
dot_names <- function(...) {
  given <- names(as.list(substitute(list(...)))[-1L])
  if (is.null(given)) rep("", ...length()) else given
}

# Arguments that users of glm, glmnet, LiblineaR and e1071 bring along, and
# what takes their place here. An entry holds the names, where they have that
# meaning (the functions by their generics' names; "fit" for quorin() and
# quorin_select(), "methods" for every method of a fit or a selection) and
# the hint. The first entry that matches gives the hint.
habit <- function(names, where, hint) list(names = names, where = where, hint = hint)

argument_habits <- list(
  habit("family", "fit", "there is no family; the loss is the hinge, with task = \"classification\" or \"ranking\""),
  habit(c("offset", "newoffset"), c("fit", "methods"), "the score <x, w> has no fixed part; use the variable as a feature"),
  habit("start", "fit", "the starting point is `init`"),
  habit(c("etastart", "mustart"), "fit", "the starting point is `init`, on the weights"),
  habit("control", "fit", "the fit is set by `optimizer`, `iterations`, `tolerance`, `line_search` and `batch_size`"),
  habit("method", "fit", "the optimizer is chosen by `optimizer`, \"lbfgs\" or \"descent\""),
  habit("contrasts", "fit", "set the contrasts of a factor with contrasts() or options(contrasts = )"),
  habit("alpha", "fit", "the prior is Gaussian, its variance `prior_var`; there is no lasso part"),
  habit("nlambda", "fit", "quorin_select() fits a grid given as `lambda`"),
  habit(c("maxit", "max.iter", "max_iter"), "fit", "the number of iterations is `iterations`"),
  habit("thresh", "fit", "the convergence tolerance is `tolerance`"),
  habit(c("cost", "C"), "fit", "`lambda` weighs the mean hinge risk as an SVM's cost weighs their sum: lambda = cost * n"),
  habit("penalty.factor", "fit", "every weight has one Gaussian prior; scale a column (standardize = FALSE) to free or hold its weight"),
  habit(c("nfolds", "foldid"), "fit", "no cross-validation: quorin_select() chooses lambda by the error bound on the training rows"),
  habit(c("tuneLength", "tuneGrid", "trControl"), "fit", "that is caret's: caret::train(x, y, method = quorin_caret(), ...)"),
  habit("standardise", "fit", "the argument is `standardize`"),
  habit("newx", "predict", "`newx` is glmnet's and LiblineaR's name for `newdata`"),
  habit(c("newx", "newdata"), "methods", "this is of the training rows; predict(newdata = ) gives new rows"),
  habit("s", "methods", "`s` is glmnet's choice of lambda along its path: a fit has one lambda, and quorin_select() chooses it"),
  habit("exact", "methods", "`exact` refits glmnet at another lambda: a fit has one lambda; fit another with quorin(lambda = )"),
  habit("se.fit", "predict", "predictions have no standard errors; type = \"prob\" gives the probability, under the fitted Gaussian, that the score is positive"),
  habit(c("interval", "level"), "predict", "predictions have no intervals; type = \"prob\" gives the probability, under the fitted Gaussian, that the score is positive"),
  habit(c("probability", "proba"), "predict", "probabilities come with type = \"prob\""),
  habit(c("decision.values", "decisionValues"), "predict", "the scores come with type = \"link\""),
  habit("terms", "predict", "the score is not split into terms; each column's part is its coefficient times the column"),
  habit("dispersion", "methods", "there is no dispersion: the fit is a Gaussian over the weights, with no likelihood"),
  habit("complete", "methods", "aliased columns are always there, with coefficient NA"),
  habit("correlation", "methods", "the weights are independent under the fitted Gaussian N(m, s^2 I); vcov() gives the covariance of the coefficients"),
  habit(c("signif.stars", "symbolic.cor", "show.residuals"), "methods", "the coefficients carry no tests; the bounds are the fit's certificates"),
  habit(c("trace", "test"), "confint", "the intervals are those of the fitted Gaussian, exact, not profiled"),
  habit(c("xvar", "label"), "plot", "a fit has one lambda; plot() of a quorin_select() fit draws its bound against lambda"),
  habit(c("caption", "ask", "id.n", "labels.id", "cook.levels", "sub.caption"), "plot", "there are no diagnostic plots of residuals; `which` is \"scores\" or \"coefficients\""),
  habit("data", "model.matrix", "this is the design of the fit; predict(newdata = ) builds the design of new rows")
)

habit_hint <- function(name, caller) {
  fitting <- caller %in% c("quorin", "quorin_select")
  for (entry in argument_habits) {
    applies <- caller %in% entry$where ||
      (fitting && "fit" %in% entry$where) ||
      (!fitting && "methods" %in% entry$where)
    if (applies && name %in% entry$names) return(entry$hint)
  }
  NULL
}

unused_arguments <- function(given, caller) {
  for (name in given[given != ""]) {
    hint <- habit_hint(name, caller)
    if (!is.null(hint)) {
      fail("`%s` is not an argument of %s(): %s", name, caller, hint)
    }
  }
  given[given == ""] <- "<unnamed>"
  fail("unused arguments: %s", paste(given, collapse = ", "))
}

# One of `choices` (partially matched, as match.arg() does; all of them, the
# default, is the first), else an error naming the argument, with a hint for
# a value that another package uses (`hints`, by value).
check_choice <- function(value, choices, name, hints = character()) {
  if (identical(value, choices)) return(choices[1L])
  found <- if (is.character(value) && length(value) == 1L && !is.na(value)) {
    pmatch(value, choices)
  } else {
    NA_integer_
  }
  if (!is.na(found)) return(choices[found])
  hint <- if (is.character(value) && length(value) == 1L &&
              value %in% names(hints)) paste0(": ", hints[[value]]) else ""
  fail("`%s` must be one of %s; it is %s%s", name,
       paste0("\"", choices, "\"", collapse = ", "), show_one(value), hint)
}

# Graphical parameters that plot methods pass on: those of par() and the
# arguments of the functions that draw (plot.default(), boxplot() and bxp(),
# with bxp's per-part settings such as `medlwd`).
graphical_parameter <- function(names) {
  known <- c(names(graphics::par(no.readonly = FALSE)),
             names(formals(graphics::plot.default)),
             names(formals(graphics::boxplot.default)),
             names(formals(graphics::bxp)))
  names %in% known |
    grepl("^(box|med|whisk|staple|out)(lty|lwd|col|pch|cex|bg|wex)$", names)
}

# The plot methods' check: everything in `...` must be a graphical parameter
# or one of `passed`, the arguments that the method hands on to another.
check_graphical_dots <- function(..., caller = "plot", passed = character()) {
  if (...length() == 0L) return(invisible())
  given <- dot_names(...)
  stray <- given[given == "" | !(graphical_parameter(given) | given %in% passed)]
  if (length(stray) > 0L) unused_arguments(stray, caller)
  invisible()
}

# At most as many terms per gradient as there are: beyond, every draw repeats
# terms at a cost that grows with batch_size alone.
check_batch_size <- function(batch_size, task, y) {
  terms <- as_task(task)$terms(label_counts(y))
  if (batch_size > terms$count) {
    fail("`batch_size` must be at most the number of terms, %s (%s), 0 meaning all of them; it is %s",
         format(terms$count, scientific = FALSE), terms$what,
         format(batch_size))
  }
  invisible(batch_size)
}

# The design and the labels of a problem from design_default() or
# design_formula(), checked: the column statistics of x in one native pass,
# which tell the columns with missing or infinite values (see design.R),
# the labels coded -1/+1 (`y`), with their coding (`labels`), the weights
# of its rows (`weighing`, see weights.R: from problem$weights and the
# settings class_weights and frequency), with them the statistics of the
# rows as the fit weighs them (`fit_stats`), and from those the aliased
# columns.
check_problem <- function(problem, settings) {
  # The shards of a cluster come checked by quorin_shards() (shards.R).
  if (isTRUE(problem$checked)) return(weigh_shards(problem, settings))
  x <- problem$x
  if (length(problem$columns) == 0L && !problem$intercept) {
    fail("`x` has no columns")
  }
  y <- problem$y
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (NROW(y) != nrow(x)) {
    fail("`x` has %d rows but `y` has %d values", nrow(x), NROW(y))
  }
  work <- as.double(nrow(x)) * length(problem$columns)
  threads <- check_threads(settings$threads, work)
  problem$stats <- column_stats(x, threads)
  check_finite_columns(problem)
  problem$weights <- check_weights(problem$weights, nrow(x))
  if (is.factor(y) && nlevels(y) > 2L) {
    problem$y <- check_classes(y)
    problem$labels <- list(kind = "classes", levels = levels(y))
  } else {
    coded <- encode_labels(y)
    problem$y <- coded$y
    problem$labels <- coded$labels
  }
  problem$weighing <- weighing_of(problem, settings)
  if (!is.null(problem$weighing$fit)) {
    problem$fit_stats <- column_stats(x, threads, problem$weighing$fit)
  }
  check_columns(problem)
}

# The columns of a problem from their statistics: those with missing or
# infinite values refused, the fitted and the aliased ones (the latter
# said), by the rows as the fit weighs them.
check_columns <- function(problem) {
  check_finite_columns(problem)
  problem$fitted <- moving_columns(problem)
  if (length(problem$fitted) == 0L && !problem$intercept) {
    fail("every column of `x` is zero; there is nothing to fit")
  }
  problem$aliased <- aliased_columns(problem)
  if (length(problem$fitted) < length(problem$columns)) {
    message(sprintf("%s %s: left out of the fit (coefficient NA)",
                    aliased_names(problem),
                    if (problem$intercept) "constant, hence aliased with the intercept"
                    else "all zero"))
  }
  problem
}

# Names in a message, the first `most` of many (a sparse design may have
# thousands of empty columns).
name_list <- function(names, most = 10L) {
  if (length(names) <= most) return(paste(names, collapse = ", "))
  sprintf("%s and %d more", paste(names[seq_len(most)], collapse = ", "),
          length(names) - most)
}

# Left at its default, the optimizer follows batch_size: L-BFGS needs the
# exact gradient of every term, a sampled one only suits the descent.
check_optimizer <- function(optimizer, batch_size, line_search) {
  choices <- optimizer_names
  if (identical(optimizer, choices)) {
    optimizer <- if (batch_size > 0L) "descent" else "lbfgs"
  }
  if (!is.character(optimizer) || length(optimizer) != 1L ||
      !(optimizer %in% choices)) {
    fail("`optimizer` must be \"lbfgs\" or \"descent\"; it is %s",
         show_one(optimizer))
  }
  if (optimizer == "lbfgs" && batch_size > 0L) {
    fail(paste("`optimizer = \"lbfgs\"` needs every term at every step",
               "(batch_size = 0); with batch_size = %d use optimizer = \"descent\""),
         batch_size)
  }
  if (optimizer == "lbfgs" && line_search) {
    fail(paste("`line_search` is a setting of optimizer = \"descent\"; L-BFGS",
               "finds its own step lengths"))
  }
  optimizer
}
