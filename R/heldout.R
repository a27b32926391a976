# lambda chosen for the classifier that predict() returns: by the held-out
# error of the mean classifier, cross-validated over folds of the one native
# model of the data (a fold's rows weigh 0 in the fits of the others, so no
# copy of x is made per fold), each fold's fits warm-started along the grid
# at a loose tolerance; and the probabilities of predict() calibrated on the
# out-of-fold scores. See ?quorin, sections Defaults and Probabilities.

# Folds by default, and the size of a held-out part from which one part
# alone measures the error precisely enough (a standard error of at most
# about 0.0035): then only the first fold is held out.
default_folds <- 5L
holdout_rows <- 2e4

# The folds of a problem's rows: `ids` (one per row, 1..F) and `held`, the
# folds held out in turn. `folds` is NULL (the default: five folds, or one
# held-out fifth for large data), a number of folds, or a vector of fold
# ids, one per row (as cv.glmnet's `foldid`). Numbered folds are
# stratified by class and the same on every call for the same labels
# (stratified_folds()).
fold_plan <- function(problem, folds) {
  n <- nrow(problem$x)
  if (is.null(folds) || (length(folds) == 1L && !is.na(folds[1L]))) {
    count <- if (is.null(folds)) default_folds else
      check_fold_count(folds, problem)
    ids <- problem_folds(problem, count)
    held <- if (is.null(folds) && n / count >= holdout_rows) 1L else
      seq_len(count)
    return(list(ids = ids, held = held, count = count))
  }
  if (!is.numeric(folds) || length(folds) != n || anyNA(folds) ||
      any(folds != round(folds))) {
    fail(paste("`folds` must be a number of folds or one whole number per",
               "row (%d), the fold of each row; it is %s"), n,
         if (is.numeric(folds)) sprintf("of length %d", length(folds)) else
           class(folds)[1L])
  }
  distinct <- sort(unique(folds))
  if (length(distinct) < 2L) {
    fail("`folds` must give at least two folds; all rows are in fold %s",
         format(distinct))
  }
  ids <- match(folds, distinct)
  list(ids = ids, held = seq_along(distinct), count = length(distinct))
}

check_fold_count <- function(folds, problem) {
  if (!is.numeric(folds) || !is.finite(folds) || folds != round(folds) ||
      folds < 2) {
    fail("`folds` must be a whole number of at least 2, or one fold id per row; it is %s",
         show_one(folds))
  }
  if (folds > nrow(problem$x)) {
    fail("`folds` = %d is more than the %d rows", as.integer(folds),
         nrow(problem$x))
  }
  as.integer(folds)
}

# Fold ids of the rows of a problem, stratified by class; none for shards,
# whose nodes deal their rows to the folds (shard_folds()).
problem_folds <- function(problem, count) {
  if (inherits(problem$x, "quorin_shards")) return(NULL)
  classes <- class_numbers(problem$y)
  stratified_folds(classes, count, numeric(max(classes)))
}

# A design whose fit weighs the rows of fold `f` zero, the others as the
# fit of all the rows weighs them; the bounds count as before.
without_fold <- function(design, plan, f) {
  base <- design$weighing$fit
  kept <- as.double(plan$ids != f)
  weighing <- if (is.null(design$weighing)) list() else design$weighing
  weighing$fit <- if (is.null(base)) kept else base * kept
  design$weighing <- weighing
  design
}

# The held-out error of the mean classifier at every value of the grid (in
# increasing order, each fold's fits from its fit at the value before),
# over the folds of `plan`, for each of `risks` (the joint fit's Gibbs fit
# of a value starts from its hinge fit, so both come from one walk); with
# `stop_early`, the walk ends once the error has risen for good (above its
# smallest by more than that smallest's standard error at three successive
# values) or has stopped falling (not below its smallest at four, once it
# has fallen below its first): the values left are NA. The value and risk of the smallest
# error are `best` and `risk` (ties go to the one whose calibrated
# out-of-fold scores have the smaller log loss, then to the smaller lambda
# and the first risk); the out-of-fold scores kept (`calibration`, as a
# kind's calibrate() takes them) are those of value `keep` (of the chosen
# risk), by default the best, and `start` where the first fold's fit ended
# there;
# with `log_losses`, the log loss of every value's calibrated scores.
# The rows from which the default's walk may stop before the grid's end.
early_stop_rows <- 2000

cross_validate <- function(design, model, problem, settings, grid, plan,
                           stop_early = FALSE, keep = NULL,
                           risks = settings$risk, log_losses = FALSE) {
  kind <- settings$kind
  walk <- settings
  walk$progress <- FALSE
  walk$rows <- TRUE
  walk$bounds <- FALSE
  if (identical(settings$optimizer, "lbfgs")) {
    walk$tolerance <- max(settings$tolerance, grid_tolerance)
  }
  folds <- if (inherits(problem$x, "quorin_shards")) {
    shard_folds(design, model, problem, plan, settings)
  } else row_folds(design, problem, plan, settings)
  starts <- rep(list(settings$init), length(plan$held))
  error <- loss <- matrix(NA_real_, length(grid), length(risks),
                          dimnames = list(NULL, risks))
  best <- risk <- kept <- start <- best_oof <- NULL
  rising <- flat <- 0L
  first <- NULL
  fell <- FALSE
  log_loss_of <- function(oof) {
    on <- folds$calibration(oof)
    kind$calibrate(on$scores, on$problem, on$weights, on$rows)$log_loss
  }
  progress <- progress_bar(settings, length(grid),
                           "Cross-validating the grid of lambda")
  for (g in order(grid)) {
    walk$lambda <- grid[g]
    oof <- rep(list(NULL), length(risks))
    wrong <- total <- numeric(length(risks))
    ends <- vector("list", length(plan$held))
    for (k in seq_along(plan$held)) {
      fold <- folds$design(k)
      walk$init <- starts[[k]]
      for (r in seq_along(risks)) {
        walk$risk <- risks[r]
        fit <- quiet_fold(kind$fit(fold, problem, walk, model))
        # the next risk's fit starts from this one's (the hinge's, for the
        # Gibbs refinement); the next value's from the first risk's
        if (r == 1L) ends[[k]] <- kind$start(fit, walk)
        walk$init <- kind$start(fit, walk)
        held <- folds$heldout(fit, fold, k)
        wrong[r] <- wrong[r] + held$counted[["wrong"]]
        total[r] <- total[r] + held$counted[["total"]]
        oof[r] <- list(folds$out_of_fold(oof[[r]], held, k))
      }
    }
    starts <- ends
    error[g, ] <- wrong / total
    progress_tick(progress)
    improved <- FALSE
    for (r in seq_along(risks)) {
      if (identical(keep, g) && (is.null(risk) || risk == risks[r])) {
        kept <- oof[[r]]
      }
      now <- error[g, r]
      was <- if (is.null(best)) NA_real_ else error[best, risk]
      # equal errors are told apart by the log loss of their calibrated
      # scores, which costs a fit of the curve: only where it is needed
      same <- same_error(now, was)
      tie <- same && settings$task$classifies
      if (log_losses && settings$task$classifies) {
        loss[g, r] <- log_loss_of(oof[[r]])
      }
      if (tie && is.na(loss[g, r])) {
        loss[g, r] <- log_loss_of(oof[[r]])
        if (is.na(loss[best, risk])) loss[best, risk] <- log_loss_of(best_oof)
      }
      better <- is.null(best) || (is.na(was) && !is.na(now)) ||
        (!same && isTRUE(now < was)) ||
        (tie && isTRUE(loss[g, r] < loss[best, risk]))
      if (better) {
        best <- g
        risk <- risks[r]
        best_oof <- oof[[r]]
        if (is.null(keep)) kept <- oof[[r]]
        start <- starts[[1L]]
        improved <- TRUE
      }
    }
    folds$release(list(kept, best_oof))
    # The walk ends once the error has risen for good, or has not fallen
    # below its smallest at four successive values since it first fell
    # (at the smallest values the error is often flat before it falls).
    if (is.null(first)) first <- min(error[g, ], na.rm = TRUE)
    if (isTRUE(any(error[g, ] < first))) fell <- TRUE
    if (improved) {
      rising <- flat <- 0L
    } else {
      if (fell) flat <- flat + 1L
      rising <- if (all(error[g, ] > error[best, risk] +
                        standard_error(error[best, risk], folds$held_weight),
                        na.rm = TRUE)) rising + 1L else 0L
      if (stop_early && (rising >= 3L || flat >= 4L)) break
    }
  }
  list(error = error, log_loss = loss, best = best, risk = risk,
       start = start, calibration = folds$calibration(kept))
}

# The folds of rows held by this process: each fold's design weighs its
# rows 0 (without_fold()), the held-out errors and out-of-fold scores come
# from the scores of every row. Over shards, shard_folds() answers the same.
#   design(k)              the design of the k-th fold held out
#   heldout(fit, fold, k)  `counted` (the weights of the held-out rows or
#                          pairs and of those wrong) and what out_of_fold()
#                          keeps of the fit's scores
#   out_of_fold(oof, held, k)
#                          the out-of-fold scores so far with those of fold k
#   calibration(oof)       the scores, problem, weights and rows that a
#                          kind's calibrate() takes
#   release(kept)          the out-of-fold scores of the walk other than
#                          those in `kept` are no longer needed
#   held_weight            the weight of the held-out rows
row_folds <- function(design, problem, plan, settings) {
  kind <- settings$kind
  weights <- fit_weights(design, problem)
  counted <- if (is.null(plan$counted)) TRUE else plan$counted
  held_rows <- lapply(plan$held, function(f) which(plan$ids == f & counted))
  rows <- unlist(held_rows)
  list(
    design = function(k) without_fold(design, plan, plan$held[k]),
    heldout = function(fit, fold, k) {
      scores <- kind$scores(fit)
      list(counted = kind$heldout(scores, problem, held_rows[[k]], weights,
                                  settings$task),
           scores = scores)
    },
    out_of_fold = function(oof, held, k) {
      out_of_fold(oof, held$scores, held_rows[[k]])
    },
    calibration = function(oof) {
      list(scores = oof, problem = problem, weights = weights, rows = rows)
    },
    release = function(kept) invisible(),
    held_weight = sum(weights[rows]))
}

# The weight of every row in a design's fit (1 without weights).
fit_weights <- function(design, problem) {
  weights <- design$weighing$fit
  if (is.null(weights)) rep(1, nrow(problem$x)) else weights
}

# A fit with the calibration of the out-of-fold scores that a
# cross-validation kept.
calibrated_on <- function(object, kind, cv) {
  on <- cv$calibration
  kind$calibrated(object, on$scores, on$problem, on$weights, on$rows)
}

# Whether two held-out errors are equal but for the rounding of their sums:
# weights that are not whole sum to other last bits in another order (the
# nodes of shards add their own rows' first).
same_error <- function(now, was) {
  isTRUE(abs(now - was) <= 1e-12 * abs(was))
}

# A fold's fit says nothing of its bounds or its convergence: it is a
# step of the cross-validation, at a loose tolerance; the fits of the
# selection say what there is to say.
quiet_fold <- function(expr) {
  withCallingHandlers(expr,
    quorin_no_error_bound = function(w) invokeRestart("muffleWarning"),
    quorin_not_converged = function(w) invokeRestart("muffleWarning"))
}

# The standard error of an error rate measured on held-out rows of weight
# `total` (for ranking, on their pairs: the rows stand in for the
# dependence of the pairs that share them).
standard_error <- function(error, total) sqrt(error * (1 - error) / total)

# How the held-out errors were made, as a fit records it: the number of
# folds, and how many of them were held out in turn (one, for large data).
heldout_plan_of <- function(plan) {
  list(folds = plan$count, held_out = length(plan$held))
}

# The out-of-fold scores so far, with the held-out rows' scores of a fold
# fit added (a vector, or a matrix of K columns).
out_of_fold <- function(oof, scores, rows) {
  if (is.null(dim(scores))) {
    if (is.null(oof)) oof <- rep(NA_real_, length(scores))
    oof[rows] <- scores[rows]
  } else {
    if (is.null(oof)) oof <- matrix(NA_real_, nrow(scores), ncol(scores))
    oof[rows, ] <- scores[rows, , drop = FALSE]
  }
  oof
}

# Held-out errors of a two-class fit: rows whose mean score falls on the
# wrong side of 0 (a score of exactly 0 gives the negative class, as
# predict() does), weighed as the fit weighs them; for ranking, the pairs of
# held-out rows that the mean scorer orders wrongly (ties half), each
# weighing w_i w_j.
two_class_heldout <- function(scores, problem, rows, weights, task) {
  y <- problem$y[rows]
  s <- scores[rows]
  w <- weights[rows]
  if (task$classifies) {
    return(c(wrong = sum(w * ((s > 0) != (y > 0))), total = sum(w)))
  }
  pos <- y > 0
  wrong_pairs(s[pos], w[pos], s[!pos], w[!pos])
}

# The weighted pairs of a positive and a negative score, and those ordered
# wrongly (the positive below the negative; ties half), by sorting.
wrong_pairs <- function(positive, wp, negative, wn) {
  if (length(positive) == 0L || length(negative) == 0L) {
    return(c(wrong = 0, total = 0))
  }
  order_n <- order(negative)
  sorted <- negative[order_n]
  cum <- c(0, cumsum(wn[order_n]))
  # the weight of the negatives at most, and below, each positive's score
  at_most <- cum[findInterval(positive, sorted) + 1L]
  below <- cum[findInterval(positive, sorted, left.open = TRUE) + 1L]
  above <- cum[length(cum)] - at_most
  c(wrong = sum(wp * (above + 0.5 * (at_most - below))),
    total = sum(wp) * sum(wn))
}

# Held-out errors of a fit of K classes: rows whose largest mean score is
# not their class's (the first of tied ones, as predict() gives).
class_heldout <- function(scores, problem, rows, weights, task) {
  predicted <- max.col(scores[rows, , drop = FALSE], ties.method = "first")
  w <- weights[rows]
  c(wrong = sum(w * (predicted != as.integer(problem$y[rows]))),
    total = sum(w))
}
