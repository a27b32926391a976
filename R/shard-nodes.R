# What the nodes of a cluster do for quorin_shards(). A node keeps, for each
# shards object (by its id), its rows (its shards bound in order), their
# labels coded -1/+1, the weights that load() gave them, and the native
# model of them for each task, across the calls of the driver; for ranking
# also the rows of the smaller class of the other nodes, with their weights
# (see ?quorin_shards, Ranking). The weights of a fit and of its bounds are
# set by the driver for each problem (node_weigh()). Everything here runs
# on a node, called by node_round().

node_state <- new.env(parent = emptyenv())

# A failure of one shard, which the driver reports with the shard's number.
shard_failure <- function(shard, message) {
  structure(class = c("quorin_shard_failure", "error", "condition"),
            list(message = message, call = NULL, shard = shard))
}

# The node's part of one round of the driver: fun(state, common, own) with
# `own` this node's element of `each`. In the first round (`node` given)
# the process that receives the call becomes that node of the shards. Every
# answer names the node, so that the driver can order the answers whichever
# process a cluster gave each call to, and its round, so that the driver
# can discard an answer that an interrupt left behind. A process asked
# again in a round that it has done (a call that the cluster gave it twice,
# or whose answer was lost to an interrupt) gives that round's answer
# again, and the driver sends a call that reached the wrong process again.
node_round <- function(id, round, fun, common, each, node = NULL) {
  fun <- node_operations[[fun]]
  state <- node_state[[id]]
  if (!is.null(node) && is.null(state)) {
    state <- new.env(parent = emptyenv())
    state$node <- node
    state$round <- 0L
    state$models <- list()
    state$received <- list()
    assign(id, state, envir = node_state)
  }
  if (is.null(state)) {
    return(list(node = NA_integer_, round = round, missing = TRUE,
                pid = Sys.getpid()))
  }
  if (round <= state$round) return(state$answer)
  own <- if (is.null(node)) each[[state$node]] else each
  # Interrupted (Ctrl-C reaches the nodes of a local cluster too), a node
  # answers at once, so that the driver need not wait for it, and does the
  # round when asked again.
  answer <- tryCatch(list(node = state$node, round = round,
                          value = fun(state, common, own)),
                     error = function(e) {
                       list(node = state$node, round = round,
                            failure = conditionMessage(e),
                            shard = if (inherits(e, "quorin_shard_failure")) e$shard)
                     },
                     interrupt = function(e) NULL)
  if (is.null(answer)) {
    return(list(node = state$node, round = round, interrupted = TRUE))
  }
  state$round <- round
  state$answer <- answer
  answer
}

# Loads the node's shards: load(value) for each, checked, kept as they
# came. Says of each what the driver checks across them: rows, column
# names, kind, and its labels in brief.
node_load <- function(state, common, own) {
  node_ignore_interrupts()
  state$host <- Sys.info()[["nodename"]]
  state$shards <- own$shards
  state$parts <- vector("list", length(own$shards))
  described <- vector("list", length(own$shards))
  for (k in seq_along(own$shards)) {
    shard <- own$shards[k]
    part <- tryCatch(common$load(own$values[[k]]), error = function(e) {
      stop(shard_failure(shard, paste("load() failed:", conditionMessage(e))))
    })
    part <- checked_shard(part, shard)
    state$parts[[k]] <- part
    described[[k]] <- list(rows = nrow(part$x), columns = ncol(part$x),
                           names = colnames(part$x),
                           sparse = is_sparse(part$x),
                           labels = labels_in_brief(part$y),
                           weighted = !is.null(part$weights))
  }
  list(host = state$host, pid = Sys.getpid(), shards = described)
}

# What load() returned, as a fit takes it: x a numeric matrix (a data frame
# of numeric columns, or a sparse matrix, as quorin() takes them) with rows,
# y one label per row, and optionally weights, one per row.
checked_shard <- function(part, shard) {
  if (!is.list(part) || !all(c("x", "y") %in% names(part))) {
    stop(shard_failure(shard, "load() must return a list with elements `x` and `y`"))
  }
  in_shard <- function(expr) {
    tryCatch(expr, error = function(e) stop(shard_failure(shard, conditionMessage(e))))
  }
  x <- in_shard(check_x(part$x))
  if (nrow(x) == 0L) stop(shard_failure(shard, "load() returned no rows"))
  y <- part$y
  if (is.data.frame(y) && ncol(y) == 1L) y <- y[[1L]]
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (!is.atomic(y) || NROW(y) != nrow(x)) {
    stop(shard_failure(shard, sprintf(
      "`y` must hold one label per row of `x`; `x` has %d rows, `y` %d values",
      nrow(x), NROW(y))))
  }
  if (anyNA(y)) {
    stop(shard_failure(shard, sprintf("`y` has %d missing values", sum(is.na(y)))))
  }
  weights <- in_shard(check_weights(part$weights, nrow(x), "`x` of the shard",
                                    some_weight = FALSE))
  list(x = x, y = y, weights = weights)
}

# The labels of a shard in brief: their type, a factor's levels and the
# distinct values found (at most three: more than two classes are refused
# whatever their number).
labels_in_brief <- function(y) {
  found <- if (is.factor(y)) levels(droplevels(y)) else
    utils::head(sort(unique(y)), 3L)
  list(type = if (is.factor(y)) "factor" else if (is.logical(y)) "logical"
         else if (is.numeric(y)) "numeric" else class(y)[1L],
       levels = if (is.factor(y)) levels(y), found = found)
}

# The node's shards put together: their columns in the order of `names`
# (the first shard's), bound in order, with the statistics of each shard's
# columns merged in order; a column with missing or infinite values is
# reported with its shard.
node_bind <- function(state, common, own) {
  parts <- state$parts
  stats <- NULL
  for (k in seq_along(parts)) {
    x <- parts[[k]]$x
    if (!is.null(common$names)) x <- x[, common$names, drop = FALSE]
    parts[[k]]$x <- x
    shard_stats <- column_stats(x, common$threads)
    bad <- !is.finite(shard_stats$maxabs)
    if (any(bad)) {
      at <- if (is.null(shard_stats$columns)) which(bad) else shard_stats$columns[bad]
      named <- if (is.null(colnames(x))) paste("column", at) else colnames(x)[at]
      stop(shard_failure(state$shards[k], sprintf(
        "`x` has %s values (column %s)",
        if (anyNA(shard_stats$maxabs[bad])) "missing" else "infinite",
        paste(utils::head(named, 6L), collapse = ", "))))
    }
    stats <- if (is.null(stats)) shard_stats else
      column_stats_merged(stats, shard_stats)
  }
  xs <- lapply(parts, `[[`, "x")
  state$x <- if (length(xs) == 1L) xs[[1L]] else do.call(rbind, xs)
  state$raw_labels <- do.call(c, lapply(parts, function(part) {
    if (is.factor(part$y)) as.character(part$y) else part$y
  }))
  state$raw_weights <- do.call(c, lapply(parts, `[[`, "weights"))
  state$shard_rows <- vapply(parts, function(part) nrow(part$x), integer(1))
  state$parts <- NULL
  stats
}

# The labels coded -1/+1 as the driver coded those of all the shards, or
# for K classes by their class numbers; the count of each class in each
# shard.
node_code <- function(state, common, own) {
  raw <- state$raw_labels
  state$raw_labels <- NULL
  shard <- rep(seq_along(state$shard_rows), state$shard_rows)
  shards <- length(state$shard_rows)
  if (common$labels$kind == "classes") {
    state$classes <- match(raw, common$labels$levels)
    K <- length(common$labels$levels)
    return(list(classes = matrix(tabulate(shard + shards * (state$classes - 1L),
                                          shards * K), shards, K),
                weights = class_weight_summary(state, shard, shards, K)))
  }
  positive <- switch(common$labels$kind,
                     factor = raw == common$labels$levels[2L],
                     logical = raw,
                     zero_one = raw == 1,
                     plus_minus = raw == 1)
  state$y <- 2 * positive - 1
  list(positive = tabulate(shard[positive], shards),
       negative = tabulate(shard[!positive], shards),
       weights = class_weight_summary(state, shard, shards, 2L))
}

# Each row's class, numbered as the driver's class_numbers() numbers them.
node_classes <- function(state) {
  if (!is.null(state$classes)) state$classes else as.integer(state$y > 0) + 1L
}

# What the driver needs of the weights of the node's rows, by shard (rows)
# and class (columns): their sum, their least, their largest and their
# least positive value, and the number of positive ones; and whether all
# are whole numbers. NULL without weights.
class_weight_summary <- function(state, shard, shards, K) {
  w <- state$raw_weights
  if (is.null(w)) return(NULL)
  class <- node_classes(state)
  cell <- factor(shard + shards * (class - 1L), levels = seq_len(shards * K))
  by_cell <- function(values, f, empty) {
    out <- vapply(split(values, cell), function(v) {
      if (length(v) == 0L) empty else f(v)
    }, numeric(1))
    matrix(out, shards, K)
  }
  list(sum = by_cell(w, sum, 0), min = by_cell(w, min, Inf),
       max = by_cell(w, max, -Inf),
       min_positive = by_cell(w, function(v) {
         if (any(v > 0)) min(v[v > 0]) else Inf
       }, Inf),
       positive = by_cell(as.double(w > 0), sum, 0),
       whole = all(w == round(w)))
}

# The weights of the fits of these shards (see weighing_of()): the rows'
# weights (1 without) times their class's `multiplier` for the risk, or
# none where the driver found them all 1 (`unweighted`); the counts for the
# bounds with `frequency`. Returns the statistics of the columns over the
# rows as the fit weighs them, and each class's total of the fit weights
# and whether they are all whole numbers.
node_weigh <- function(state, common, own) {
  state$weigh <- common
  state$fit_weights <- if (!common$unweighted) {
    raw <- if (is.null(state$raw_weights)) rep(1, nrow(state$x)) else
      state$raw_weights
    raw * common$multiplier[node_classes(state)]
  }
  state$bound_weights <- if (common$frequency) state$raw_weights
  w <- state$fit_weights
  if (is.null(w)) return(NULL)
  class <- node_classes(state)
  list(stats = column_stats(state$x, common$threads, w),
       totals = vapply(seq_along(common$multiplier), function(k) {
         sum(w[class == k])
       }, numeric(1)),
       whole = vapply(seq_along(common$multiplier), function(k) {
         all(w[class == k] == round(w[class == k]))
       }, logical(1)))
}

# Rows of the smaller class of this node (`class` +1 or -1), `from` to
# `to` of them in their order, for the other nodes; NULL from the others.
node_class_rows <- function(state, common, own) {
  if (state$node != common$source) return(NULL)
  rows <- which(state$y == common$class)[common$from:common$to]
  list(x = state$x[rows, , drop = FALSE],
       w = if (!is.null(state$raw_weights)) state$raw_weights[rows])
}

# Keeps rows of the smaller class that another node sent, in the order
# they come.
node_keep_rows <- function(state, common, own) {
  if (state$node == common$source) return(NULL)
  kept <- if (common$source <= length(state$received)) {
    state$received[[common$source]]
  }
  state$received[[common$source]] <- c(kept, list(common$rows))
  NULL
}

# The rows of the pairs that this node forms: every row of the smaller
# class (`class`), those of every node in node order, then its own rows of
# the larger class; with their labels and the weights that load() gave
# them (`w`, NULL without).
ranking_rows <- function(state, class, nodes) {
  own <- state$y == class
  small <- lapply(seq_len(nodes), function(j) {
    if (j == state$node) {
      return(list(list(x = state$x[own, , drop = FALSE],
                       w = if (!is.null(state$raw_weights)) state$raw_weights[own])))
    }
    if (j <= length(state$received)) state$received[[j]]
  })
  small <- unlist(small, recursive = FALSE)
  small <- Filter(function(rows) nrow(rows$x) > 0L, small)
  large <- state$x[!own, , drop = FALSE]
  x <- do.call(rbind, c(lapply(small, `[[`, "x"), list(large)))
  small_rows <- nrow(x) - nrow(large)
  w <- if (!is.null(state$raw_weights)) {
    c(unlist(lapply(small, `[[`, "w")), state$raw_weights[!own])
  }
  list(x = x, y = c(rep(class, small_rows), rep(-class, nrow(large))),
       small_rows = small_rows, w = w)
}

# The weights of the rows of the node's model of a task (node_rows()), for
# its risk ("fit") or its bounds ("bound"), as node_weigh() set them; a
# fold's fit weighs the fold's rows (for ranking, the rows of its pairs in
# the fold) 0 besides (node_fold_weigh()).
node_model_weights <- function(state, task, which) {
  base <- node_base_weights(state, task, which)
  if (which != "fit" || is.null(state$fold)) return(base)
  ids <- if (task == "ranking") state$folds$pair_ids else state$folds$ids
  kept <- as.double(ids != state$fold)
  if (is.null(base)) kept else base * kept
}

# Those weights of all the rows, without a fold's.
node_base_weights <- function(state, task, which) {
  if (task != "ranking") {
    return(if (which == "fit") state$fit_weights else state$bound_weights)
  }
  weigh <- state$weigh
  rows <- state$pairs
  if (which == "bound") return(if (isTRUE(weigh$frequency)) rows$w)
  if (is.null(weigh) || isTRUE(weigh$unweighted)) return(NULL)
  raw <- if (is.null(rows$w)) rep(1, length(rows$y)) else rows$w
  raw * weigh$multiplier[as.integer(rows$y > 0) + 1L]
}

# The native model of `task` over the node's rows for the design given,
# kept for the fits that follow (a new design replaces it); `stamp` names
# the design, so that every evaluation finds the model it was made for.
node_model <- function(state, common, own) {
  # a new model of the driver's starts with every row
  state$fold <- NULL
  held <- state$models[[common$task]]
  if (!is.null(held) && identical(held$design, common$design)) {
    held$stamp <- common$stamp
    state$models[[common$task]] <- held
    return(node_model_weighed(state, common))
  }
  if (!is.null(held)) model_free(held$model)
  rows <- node_rows[[common$task]](state, common)
  d <- common$design
  model <- model_build(rows$x, common$task, d$columns, d$intercept, d$center,
                       d$scale, d$threads, classes = common$classes)
  model_labels(model, rows$y)
  state$models[[common$task]] <- list(design = d, stamp = common$stamp,
                                      model = model)
  node_model_weighed(state, common)
}

# The node's model of a task with the weights of the fit of these shards,
# set at every new model of the driver (node_model()).
node_model_weighed <- function(state, common) {
  model <- state$models[[common$task]]$model
  model_weights(model, node_model_weights(state, common$task, "fit"))
  NULL
}

# The rows of the node's model of each native kind, with their labels:
# its own rows coded -1/+1, or by class number for K classes jointly; for
# ranking the rows of its pairs (ranking_rows()).
node_rows <- list(
  classification = function(state, common) list(x = state$x, y = state$y),
  joint = function(state, common) list(x = state$x, y = state$classes),
  ranking = function(state, common) {
    if (is.null(state$pairs)) {
      state$pairs <- ranking_rows(state, common$small, common$nodes)
      state$received <- NULL
    }
    state$pairs
  })

node_model_of <- function(state, common) {
  held <- state$models[[common$task]]
  if (is.null(held) || !identical(held$stamp, common$stamp)) {
    stop("the node's model of the shards was replaced by another fit's")
  }
  held$model
}

# The sums of every term of the node's rows, or of the terms listed for it,
# of the risk that the driver's model has; with `bound`, of the rows as the
# bounds count them (the model keeps the weights of the fit).
node_sums <- function(state, common, own) {
  model <- node_model_of(state, common)
  model_risk(model, common$risk)
  if (!isTRUE(common$bound)) return(model_sums(model, common$m, common$s))
  model_weights(model, node_model_weights(state, common$task, "bound"))
  on.exit(model_weights(model, node_model_weights(state, common$task, "fit")))
  model_sums(model, common$m, common$s)
}

node_sums_at <- function(state, common, own) {
  if (length(own$first) == 0L) return(NULL)
  model <- node_model_of(state, common)
  model_risk(model, common$risk)
  model_sums_at(model, common$m, common$s, own$first, own$second)
}

# The terms at points of the weights of the node's rows (local to its
# share, or of all the rows of the smaller class for ranking).
node_sums_at_points <- function(state, common, own) {
  if (length(own$first) == 0L) return(NULL)
  model <- node_model_of(state, common)
  model_risk(model, common$risk)
  model_sums_at_points(model, common$m, common$s, own$first, own$second)
}

# The error of a drawn scorer summed over the node's terms, as the bounds
# count them, and by class with `by_class`.
node_errors <- function(state, common, own) {
  summary <- model_summary(node_model_of(state, common), common$m, common$s,
                           FALSE,
                           node_model_weights(state, common$task, "bound"),
                           if (isTRUE(common$by_class)) node_classes(state))
  summary[c("error", "terms", "error_by", "terms_by")]
}

# For summary(): the errors of the mean classifier over the node's rows,
# or, for ranking, the pairs of its terms that the mean scorer orders
# rightly (ties half), from the coefficients on the scale of the columns.
node_training <- function(state, common, own) {
  score_of <- function(x) {
    scores <- as.vector(x[, common$columns, drop = FALSE] %*% common$weights)
    if (common$intercept != 0) scores + common$intercept else scores
  }
  # The rows as the fit's bounds count them: its counts, or each once.
  counted <- if (isTRUE(common$frequency)) state$raw_weights
  if (common$classifies) {
    wrong <- (score_of(state$x) > 0) != (state$y > 0)
    return(if (is.null(counted)) sum(wrong) else sum(counted[wrong]))
  }
  rows <- if (is.null(state$pairs)) ranking_rows(state, common$small, common$nodes) else
    state$pairs
  scores <- score_of(rows$x)
  small_at <- seq_len(rows$small_rows)
  counts <- if (!is.null(counted)) rows$w else rep(1, length(scores))
  order_small <- order(scores[small_at])
  small <- scores[small_at][order_small]
  # The counted weight of the smaller class's rows at or below each score.
  weight <- c(0, cumsum(counts[small_at][order_small]))
  large <- scores[-small_at]
  large_weight <- counts[-small_at]
  at_most <- weight[findInterval(large, small) + 1L]
  below <- weight[findInterval(large, small, left.open = TRUE) + 1L]
  ties <- sum(large_weight * (at_most - below))
  # Pairs whose positive scores above their negative.
  rightly <- if (common$small > 0) {
    sum(large_weight * (weight[length(weight)] - at_most))
  } else sum(large_weight * below)
  rightly + 0.5 * ties
}

# For summary() of K classes jointly: on the node's rows, by class, their
# number, the errors of the mean classifier and the summed error of a drawn
# one, from a model of the rows for the fit's design (no labels: scores and
# norms only).
node_class_training <- function(state, common, own) {
  d <- common$design
  model <- model_build(state$x, "joint", d$columns, d$intercept, d$center,
                       d$scale, d$threads, classes = common$classes)
  on.exit(model_free(model), add = TRUE)
  rows <- model_summary(model, common$m, common$s)
  K <- common$classes
  score <- matrix(rows$score, ncol = K)
  predicted <- max.col(score, ties.method = "first")
  y <- state$classes
  counted <- if (isTRUE(common$frequency)) state$raw_weights else
    rep(1, length(y))
  wrong <- 1 - vote_probabilities(score, rows$norm, common$s, d$threads,
                                  as.integer(y))
  by_class <- function(v) {
    vapply(seq_len(K), function(k) sum(v[y == k]), numeric(1))
  }
  list(n = by_class(counted), errors = by_class(counted * (predicted != y)),
       gibbs = by_class(counted * wrong))
}

# The operations that a round names (shards_round()).
node_operations <- list(
  node_load = node_load, node_bind = node_bind, node_code = node_code,
  node_class_rows = node_class_rows, node_keep_rows = node_keep_rows,
  node_weigh = node_weigh,
  node_model = node_model, node_sums = node_sums, node_sums_at = node_sums_at,
  node_sums_at_points = node_sums_at_points,
  node_errors = node_errors, node_training = node_training,
  node_class_training = node_class_training, node_folds = node_folds,
  node_fold_pairs = node_fold_pairs, node_fold_weigh = node_fold_weigh,
  node_fold_heldout = node_fold_heldout, node_fold_gather = node_fold_gather)
