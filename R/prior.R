# The prior of a fit's certificate (see ?quorin, section Prior): N(0,
# prior_var I), or a Gaussian of the same variance whose mean is learned
# from a share of the rows, its error bound then counting only the other
# rows; by default the better of the two, each at epsilon / 2.

prior_names <- c("better", "zero", "learned")

# The share of the rows that learns the prior's mean: dealt to
# `share_parts` parts as the folds deal rows (stratified by class, a fixed
# function of the labels' order), the first `share_taken` of them.
share_parts <- 10L
share_taken <- 3L

# The learned priors, all paid for by the union bound (each learned
# certificate holds at epsilon / (its share) / nrow(prior_grid)): the mean
# of the share's fit scaled by `eta`, the variance `var` times that fit's
# scale squared.
prior_grid <- data.frame(eta = 1, var = c(1 / 64, 1 / 16, 1 / 4, 1, 4))

# The prior asked for, checked: "learned" needs what the default does
# without (rows it can hold apart, the L-BFGS fit, whose objective it
# shifts); the default takes the zero prior where the learned one cannot be
# had.
check_prior <- function(prior, problem, optimizer) {
  prior <- check_choice(prior, prior_names, "prior")
  if (prior == "zero") return(prior)
  reason <- if (inherits(problem$x, "quorin_shards")) {
    "the nodes of shards hold the rows"
  } else if (optimizer == "descent") {
    "the descent's objective has the prior's mean at 0"
  }
  if (is.null(reason)) return(prior)
  if (prior == "better") return("zero")
  fail(paste("prior = \"learned\" is fitted on rows held apart by L-BFGS",
             "on one machine, and %s; use prior = \"zero\""), reason)
}

# The epsilon of each candidate certificate: they hold together at
# `epsilon`.
prior_epsilon <- function(prior, epsilon, G = nrow(prior_grid)) {
  switch(prior,
         zero = c(zero = epsilon, learned = NA_real_),
         learned = c(zero = NA_real_, learned = epsilon / G),
         better = c(zero = epsilon / 2, learned = epsilon / (2 * G)))
}

# epsilon over the level of the candidate chosen, by which the levels of
# its parts (the bounds of the classes) are divided too.
prior_divisor <- function(prior, chosen, G = nrow(prior_grid)) {
  (if (prior == "better") 2L else 1L) * (if (chosen == "learned") G else 1L)
}

# The divisor of a fit's (or its summary's) levels by its prior: 1 without.
levels_divisor <- function(object) {
  if (is.null(object$prior$divisor)) 1L else object$prior$divisor
}

# The rows that learn the prior's mean (TRUE) and those its bound counts.
prior_share <- function(y, parts = share_parts, taken = share_taken) {
  classes <- class_numbers(y)
  stratified_folds(classes, parts, numeric(max(classes))) <= taken
}

# A design whose fit weighs only `rows` (the others 0), or whose bounds
# count only `rows`.
only_rows <- function(design, rows, which) {
  weighing <- if (is.null(design$weighing)) list() else design$weighing
  base <- weighing[[which]]
  weighing[[which]] <- if (is.null(base)) as.double(rows) else base * rows
  design$weighing <- weighing
  design
}

# Whether the bound's rows can give a learned certificate: every class on
# both sides, and the 8 observations (for ranking, a pair) that the bound
# needs.
share_usable <- function(share, problem, task) {
  classes <- class_numbers(problem$y)
  K <- max(classes)
  both <- all(tabulate(classes[share], K) > 0) &&
    all(tabulate(classes[!share], K) > 0)
  both && (!task$classifies || sum(!share) >= 8L)
}

# The candidate certificates of a fit at settings$lambda (its risk and
# start chosen): the zero prior's, and those of the learned prior at each
# eta, the posterior of each fitted on every row with the KL to its prior.
# The prior's mean is that of a fit on the share alone, at a lambda chosen
# on the share alone (by the held-out error over folds of the share) when
# `grid` is given, else at settings$lambda, which was fixed in advance.
# Returns the fit of the smallest error bound, with `prior` (what the
# certificate is, and every candidate's bound). `zero`: the zero prior's
# fit at its level, where it is made already.
prior_certified <- function(design, model, problem, settings, epsilon,
                            grid = NULL, plan = NULL, init = settings$init,
                            zero = NULL, heldout = NULL) {
  kind <- settings$kind
  levels <- prior_epsilon(settings$prior, epsilon)
  if (is.null(zero)) {
    zero <- kind$fit(design, problem, settings, model,
                     error_epsilon = if (is.na(levels[["zero"]])) epsilon else
                       levels[["zero"]])
  }
  n <- problem_rows(problem)
  candidates <- data.frame(prior = "zero", eta = NA_real_, var = NA_real_,
                           rows = n,
                           epsilon = levels[["zero"]],
                           kl = kind$kl(zero), gibbs_error = kind$gibbs(zero),
                           error_bound = kind$bounds(zero)[["error"]])
  info <- list(prior = settings$prior, chosen = "zero", eta = NA_real_,
               var = NA_real_, rows = n, share = 0L,
               divisor = prior_divisor(settings$prior, "zero"))
  if (settings$prior == "zero") {
    return(list(fit = zero, prior = c(info, list(candidates = candidates))))
  }
  share <- prior_share(problem$y)
  if (!share_usable(share, problem, settings$task)) {
    if (settings$prior == "learned") {
      fail(paste("prior = \"learned\" holds three rows in ten of every class",
                 "apart to learn the prior, and its bound needs every class",
                 "among the other rows%s; there are %d; use prior = \"zero\""),
           if (settings$task$classifies) " and at least 8 of them" else "",
           sum(!share))
    }
    return(list(fit = zero, prior = c(info, list(candidates = candidates))))
  }
  learned_at <- learned_fit(design, model, problem, settings, share, grid,
                            plan, init)
  bound_n <- sum(if (is.null(design$weighing$bound)) !share else
    design$weighing$bound[!share])
  start <- kind$start(zero, settings)
  grid_of <- prior_grid
  learned <- lapply(seq_len(nrow(grid_of)), function(g) {
    at <- with_learned_prior(settings, learned_at, grid_of$eta[g],
                             grid_of$var[g])
    at$init <- start
    at$bound_rows <- !share
    kept_warnings(kind$fit(design, problem, at, model,
                           error_epsilon = levels[["learned"]]))
  })
  candidates <- rbind(candidates, data.frame(
    prior = "learned", eta = grid_of$eta, var = grid_of$var, rows = bound_n,
    epsilon = levels[["learned"]],
    kl = vapply(learned, function(one) kind$kl(one$value), numeric(1)),
    gibbs_error = vapply(learned, function(one) kind$gibbs(one$value),
                         numeric(1)),
    error_bound = vapply(learned, function(one) {
      kind$bounds(one$value)[["error"]]
    }, numeric(1))))
  candidates$heldout_error <- NA_real_
  if (settings$prior == "learned") candidates <- candidates[-1L, ]
  rownames(candidates) <- NULL
  info$share <- sum(share)
  # "better" tries the learned candidates whose bound is below the zero
  # prior's, in the order of their bounds, and keeps the first whose mean
  # classifier errs on held-out rows about as little as the zero prior's
  # (within_allowance()): a tighter certificate bought with a worse
  # classifier is no gain to users. Its probabilities are calibrated on its
  # own out-of-fold scores. "learned" keeps the smallest bound.
  counted <- !share
  tried <- order(candidates$error_bound)
  tried <- tried[candidates$prior[tried] == "learned" &
                   !is.na(candidates$error_bound[tried])]
  if (settings$prior == "better") {
    tried <- tried[candidates$error_bound[tried] < candidates$error_bound[1L]]
  } else if (length(tried) == 0L) {
    tried <- 1L
  }
  zero_error <- if (!is.null(heldout)) {
    oof_error(heldout$calibration$scores, problem, plan, counted, design, kind,
              settings$task)
  }
  if (settings$prior == "better" && !is.null(zero_error)) {
    candidates$heldout_error[1L] <- zero_error
  }
  best <- best_cv <- NULL
  # without the zero prior's folds (prior = "learned", not calibrated)
  # nothing is compared: the smallest bound is kept
  if (is.null(heldout)) {
    best <- tried[1L]
    tried <- integer()
  }
  for (b in tried) {
    at <- with_learned_prior(settings, learned_at, candidates$eta[b],
                             candidates$var[b])
    at$init <- kind$start(learned[[b - (settings$prior != "learned")]]$value,
                          settings)
    cv <- cross_validate(design, model, problem, at, settings$lambda,
                         counted_plan(plan, counted))
    candidates$heldout_error[b] <- cv$error[1L, 1L]
    if (settings$prior == "learned" ||
        within_allowance(cv, heldout, zero_error, problem, settings$task)) {
      best <- b
      best_cv <- cv
      break
    }
  }
  info$candidates <- candidates
  if (is.null(best) || is.na(best)) {
    return(list(fit = zero, prior = info))
  }
  info$chosen <- "learned"
  info$divisor <- prior_divisor(settings$prior, "learned")
  info$eta <- candidates$eta[best]
  info$var <- candidates$var[best]
  info$rows <- bound_n
  chosen <- with_learned_prior(settings, learned_at, info$eta, info$var)
  info$mean <- chosen$prior_mean
  info$prior_var <- chosen$prior_var
  chosen <- learned[[best - (settings$prior != "learned")]]
  for (w in chosen$warnings) warning(w)
  list(fit = chosen$value, prior = info, heldout = best_cv)
}

# The cross-validation whose out-of-fold scores calibrate a fit: that of
# the learned prior's fit where the certificate chose it, else the zero
# prior's.
calibrating_cv <- function(certified, cv) {
  if (is.null(certified$heldout)) cv else certified$heldout
}

# How much more a learned prior's mean classifier may err on held-out rows
# than the zero prior's: measured on the splits of bench/prior.R and
# bench/accuracy.R, 0.01 (or twice the standard error of the difference,
# where smaller) kept the mean test accuracy of every set within 0.008 of
# the zero prior's, where no allowance gave up half of the bound's gain.
heldout_allowance <- 0.01

# Whether a learned prior's cross-validation `cv` errs on the counted
# held-out rows at most heldout_allowance more than the zero prior's (its
# cross-validation `zero`, whose error over those rows is `zero_error`), or
# twice the standard error of the difference where that is smaller: that of
# the rows on which one of the two errs and the other not (for ranking, the
# zero prior's rate over the rows, as the pairs' rows stand for them).
within_allowance <- function(cv, zero, zero_error, problem, task) {
  on <- cv$calibration
  rows <- on$rows
  w <- on$weights[rows]
  spread <- if (task$classifies) {
    differ <- row_wrong(on$scores, problem$y, rows) !=
      row_wrong(zero$calibration$scores, problem$y, rows)
    sqrt(sum(w[differ]^2)) / sum(w)
  } else standard_error(zero_error, sum(w))
  cv$error[1L, 1L] <= zero_error + min(heldout_allowance, 2 * spread) ||
    same_error(cv$error[1L, 1L], zero_error)
}

# Whether the mean classifier of out-of-fold scores errs on each of `rows`,
# as the held-out errors count them.
row_wrong <- function(scores, y, rows) {
  if (is.null(dim(scores))) return((scores[rows] > 0) != (y[rows] > 0))
  max.col(scores[rows, , drop = FALSE], ties.method = "first") !=
    as.integer(y[rows])
}

# The plan of folds whose held-out errors (and out-of-fold scores) count
# only the rows `counted`: those that did not learn the prior, whose errors
# the learned prior has not seen. The folds' fits leave out whole folds.
counted_plan <- function(plan, counted) {
  plan$counted <- counted
  plan
}

# The held-out error of out-of-fold scores over the rows `counted` of each
# fold held out (for ranking, the pairs within a fold), as cross_validate()
# counts a fold's errors.
oof_error <- function(oof, problem, plan, counted, design, kind, task) {
  weights <- fit_weights(design, problem)
  sums <- c(wrong = 0, total = 0)
  for (f in plan$held) {
    rows <- which(plan$ids == f & counted)
    sums <- sums + kind$heldout(oof, problem, rows, weights, task)
  }
  sums[["wrong"]] / sums[["total"]]
}

# The value of `expr` and its warnings, kept to be told only for the
# candidate chosen.
kept_warnings <- function(expr) {
  warnings <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings[[length(warnings) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

# The settings of a fit to the learned prior: its mean scaled by eta, its
# variance `var` times the share's fit's scale squared (the zero prior's
# where the scale is not fitted); the zero prior's variance kept for the
# hinge bound.
with_learned_prior <- function(settings, learned, eta, var) {
  scaled <- function(x, by) if (is.list(x)) lapply(x, `*`, by) else x * by
  settings$zero_var <- settings$prior_var
  settings$prior_mean <- scaled(learned$mean, eta)
  # at least the smallest normal double, as check_prior_var() asks
  floor_var <- function(v) max(v, .Machine$double.xmin)
  if (!is.null(learned$var) && !is.na(var)) {
    v <- scaled(learned$var, var)
    settings$prior_var <- if (is.list(v)) lapply(v, floor_var) else floor_var(v)
  }
  settings
}

# The zero prior of a fit's settings: those of its hinge bound.
zero_prior <- function(settings) {
  if (!is.null(settings$zero_var)) settings$prior_var <- settings$zero_var
  settings$prior_mean <- settings$zero_var <- NULL
  settings
}

# The prior that a fit makes: its mean as the optimizer sees it, and its
# fitted scale squared (NULL when the scale is not fitted).
learned_prior <- function(fit) {
  list(mean = as.vector(fit$mean), var = if (!is.null(fit$scale)) fit$scale^2)
}

# The fit on the share alone (the other rows weigh 0) that makes the
# learned prior (kind$prior_of()); with a grid, at the lambda (and risk) of
# the smallest held-out error over stratified folds of the share.
learned_fit <- function(design, model, problem, settings, share, grid,
                         plan, init) {
  kind <- settings$kind
  own <- only_rows(design, share, "fit")
  at <- settings
  at$init <- init
  at$prior_mean <- at$bound_rows <- NULL
  if (!is.null(grid)) {
    inner <- share_plan(problem, share, if (is.null(plan)) default_folds else
      plan$count)
    cv <- cross_validate(own, model, problem, at, grid, inner,
                         stop_early = TRUE, risks = settings$risks)
    at$lambda <- grid[cv$best]
    at$risk <- cv$risk
    at$init <- cv$start
  }
  kind$prior_of(quiet_fold(kind$fit(own, problem, at, model)))
}

# Folds of the share's rows, stratified by class (as many as the
# selection's, at most the rows of the smallest class); the other rows are
# in none (fold 0) and weigh 0.
share_plan <- function(problem, share, count) {
  classes <- class_numbers(problem$y)
  count <- max(2L, min(count, min(tabulate(classes[share], max(classes)))))
  ids <- integer(length(share))
  ids[share] <- stratified_folds(classes[share], count,
                                 numeric(max(classes)))
  # as fold_plan(), one held-out part alone for large data, but from a
  # tenth of its size: the share's lambda only places the prior's mean, and
  # each fold's fit passes over every row (at 1e5 rows five folds took four
  # times the rest of the fit)
  held <- if (sum(share) / count >= holdout_rows / 10) 1L else seq_len(count)
  list(ids = ids, held = held, count = count)
}

# The prior's mean of the optimizer's vector of weights (0 without one).
prior_mean_of <- function(settings) {
  if (is.null(settings$prior_mean)) 0 else settings$prior_mean
}

# The box of L-BFGS-B around the prior's mean: its reasoning (lbfgs_box())
# bounds m - prior mean, but its ball holds only around the mean 0, so a
# learned prior keeps the bound of each weight alone.
mean_limit <- function(each, ball, settings) {
  if (is.null(settings$prior_mean)) pmin(each, ball) else each
}

shifted_box <- function(box, settings) {
  mu <- settings$prior_mean
  if (is.null(mu)) return(box)
  at <- seq_along(mu)
  for (side in c("lower", "upper", "scale_lower", "scale_upper")) {
    box[[side]][at] <- box[[side]][at] + mu
  }
  box
}

# The prior in words, for print() and summary(): which one, how many
# observations its bound counted, each candidate's bound; NULL for a fit
# without (one over shards, or made before priors were learned).
describe_prior <- function(object, digits = 4L) {
  info <- object$prior
  if (is.null(info)) return(NULL)
  candidates <- info$candidates
  what <- if (info$chosen == "zero") {
    sprintf("zero, N(0, %s I); the error bound counts all %s observations",
            format(object$settings$prior_var), format(info$rows))
  } else {
    sprintf(paste("learned from %d rows (the mean of their fit%s, its",
                  "scale squared times %s); the error bound counts the",
                  "other %s observations"), info$share,
            if (info$eta == 1) "" else paste(" times", format(info$eta)),
            format_fraction(info$var), format(info$rows))
  }
  if (nrow(candidates) == 1L) return(paste0(what, "."))
  name <- function(k) {
    if (is.na(candidates$eta[k])) return(candidates$prior[k])
    sprintf("%s (%s%s)", candidates$prior[k],
            if (candidates$eta[k] == 1) "" else
              paste0(format(candidates$eta[k]), ", "),
            format_fraction(candidates$var[k]))
  }
  listed <- function(values, which = seq_along(values)) {
    paste(vapply(which, function(k) {
      paste(name(k), format(values[k], digits = digits))
    }, character(1)), collapse = ", ")
  }
  text <- sprintf("%s. Error bounds of the candidates (%s): %s.", what,
                  candidate_levels(info$prior, sum(candidates$prior == "learned")),
                  listed(candidates$error_bound))
  measured <- which(!is.na(candidates$heldout_error))
  if (length(measured) == 0L) return(text)
  sprintf(paste("%s Held-out errors of their mean classifiers over the rows",
                "that did not learn the prior: %s."), text,
          listed(candidates$heldout_error, measured))
}

candidate_levels <- function(prior, G) {
  if (prior == "better") {
    sprintf("the zero prior's at epsilon / 2, each learned one's at epsilon / %d",
            2L * G)
  } else sprintf("each at epsilon / %d", G)
}

# 1/16 rather than 0.0625.
format_fraction <- function(x) {
  if (is.na(x)) return("NA")
  if (x < 1 && abs(1 / x - round(1 / x)) < 1e-9) sprintf("1/%d", round(1 / x))
  else format(x)
}

# The prior's columns of glance(): which prior the certificate has, the
# observations its bound counted, and the zero and the best learned
# candidate's bounds (NA where there was none).
prior_columns <- function(x) {
  info <- x$prior
  if (is.null(info)) {
    return(data.frame(prior = "zero", bound_nobs = counted_rows(x),
                      error_bound_zero = NA_real_,
                      error_bound_learned = NA_real_))
  }
  candidates <- info$candidates
  pick <- function(which) {
    bounds <- candidates$error_bound[candidates$prior == which]
    if (length(bounds) == 0L || all(is.na(bounds))) NA_real_ else
      min(bounds, na.rm = TRUE)
  }
  data.frame(prior = info$chosen, bound_nobs = info$rows,
             error_bound_zero = pick("zero"),
             error_bound_learned = pick("learned"))
}
