# What the nodes of a cluster do for quorin_shards(). A node keeps, for each
# shards object (by its id), its rows (its shards bound in order), their
# labels coded -1/+1 and the native model of them for each task, across the
# calls of the driver; for ranking also the rows of the smaller class of
# the other nodes (see ?quorin_shards, Ranking). Everything here runs on a
# node, called by node_round().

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
                           labels = labels_in_brief(part$y))
  }
  list(host = state$host, pid = Sys.getpid(), shards = described)
}

# What load() returned, as a fit takes it: x a numeric matrix (a data frame
# of numeric columns, or a sparse matrix, as quorin() takes them) with rows,
# y one label per row.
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
  list(x = x, y = y)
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
                                          shards * K), shards, K)))
  }
  positive <- switch(common$labels$kind,
                     factor = raw == common$labels$levels[2L],
                     logical = raw,
                     zero_one = raw == 1,
                     plus_minus = raw == 1)
  state$y <- 2 * positive - 1
  list(positive = tabulate(shard[positive], shards),
       negative = tabulate(shard[!positive], shards))
}

# Rows of the smaller class of this node (`class` +1 or -1), `from` to
# `to` of them in their order, for the other nodes; NULL from the others.
node_class_rows <- function(state, common, own) {
  if (state$node != common$source) return(NULL)
  rows <- which(state$y == common$class)[common$from:common$to]
  state$x[rows, , drop = FALSE]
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
# the larger class; with their labels.
ranking_rows <- function(state, class, nodes) {
  small <- lapply(seq_len(nodes), function(j) {
    if (j == state$node) {
      return(list(state$x[state$y == class, , drop = FALSE]))
    }
    if (j <= length(state$received)) state$received[[j]]
  })
  small <- unlist(small, recursive = FALSE)
  small <- Filter(function(rows) nrow(rows) > 0L, small)
  large <- state$x[state$y != class, , drop = FALSE]
  x <- do.call(rbind, c(small, list(large)))
  small_rows <- nrow(x) - nrow(large)
  list(x = x, y = c(rep(class, small_rows), rep(-class, nrow(large))),
       small_rows = small_rows)
}

# The native model of `task` over the node's rows for the design given,
# kept for the fits that follow (a new design replaces it); `stamp` names
# the design, so that every evaluation finds the model it was made for.
node_model <- function(state, common, own) {
  held <- state$models[[common$task]]
  if (!is.null(held) && identical(held$design, common$design)) {
    held$stamp <- common$stamp
    state$models[[common$task]] <- held
    return(NULL)
  }
  if (!is.null(held)) model_free(held$model)
  rows <- node_rows[[common$task]](state, common)
  d <- common$design
  model <- model_build(rows$x, common$task, d$columns, d$intercept, d$center,
                       d$scale, d$threads, classes = common$classes)
  model_labels(model, rows$y)
  state$models[[common$task]] <- list(design = d, stamp = common$stamp,
                                      model = model)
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

# The sums of every term of the node's rows, or of the terms listed for it.
node_sums <- function(state, common, own) {
  model_sums(node_model_of(state, common), common$m, common$s)
}

node_sums_at <- function(state, common, own) {
  if (length(own$first) == 0L) return(NULL)
  model_sums_at(node_model_of(state, common), common$m, common$s, own$first,
                own$second)
}

# The error of a drawn scorer summed over the node's terms.
node_errors <- function(state, common, own) {
  summary <- model_summary(node_model_of(state, common), common$m, common$s)
  list(error = summary$error, terms = summary$terms)
}

# For summary(): the errors of the mean classifier over the node's rows,
# or, for ranking, the pairs of its terms that the mean scorer orders
# rightly (ties half), from the coefficients on the scale of the columns.
node_training <- function(state, common, own) {
  score_of <- function(x) {
    scores <- as.vector(x[, common$columns, drop = FALSE] %*% common$weights)
    if (common$intercept != 0) scores + common$intercept else scores
  }
  if (common$task == "classification") {
    return(sum((score_of(state$x) > 0) != (state$y > 0)))
  }
  rows <- if (is.null(state$pairs)) ranking_rows(state, common$small, common$nodes) else
    state$pairs
  scores <- score_of(rows$x)
  small <- sort(scores[seq_len(rows$small_rows)])
  large <- scores[-seq_len(rows$small_rows)]
  at_most <- findInterval(large, small)
  below <- findInterval(large, small, left.open = TRUE)
  ties <- sum(at_most - below)
  # Pairs whose positive scores above their negative.
  rightly <- if (common$small > 0) sum(length(small) - at_most) else sum(below)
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
  prob <- vote_probabilities(score, rows$norm, common$s, d$threads)
  y <- state$classes
  wrong <- 1 - prob[cbind(seq_along(y), y)]
  list(n = tabulate(y, K), errors = tabulate(y[predicted != y], K),
       gibbs = vapply(seq_len(K), function(k) sum(wrong[y == k]), numeric(1)))
}

# The operations that a round names (shards_round()).
node_operations <- list(
  node_load = node_load, node_bind = node_bind, node_code = node_code,
  node_class_rows = node_class_rows, node_keep_rows = node_keep_rows,
  node_model = node_model, node_sums = node_sums, node_sums_at = node_sums_at,
  node_errors = node_errors, node_training = node_training,
  node_class_training = node_class_training)
