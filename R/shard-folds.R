# The folds of a cross-validation over shards: those of the rows put
# together. Each node deals its rows to the folds as stratified_folds()
# deals the rows of all the shards (from the counts of each class before
# its first shard, which the driver knows), a fold's fit weighs its rows 0
# on the nodes, and the nodes count the held-out errors and send a bounded
# part of the out-of-fold scores, so that the driver never holds a vector
# of one value per row. The same contract as row_folds() (heldout.R). The
# nodes keep the out-of-fold scores of each fold's fit under a number (a
# handle) and send them only when the driver calibrates: an answer of many
# scores takes a socket node some 40 ms more than a short one (the socket
# waits for the acknowledgement of its first part), every fold fit of a
# walk would pay that, and most of the walk's scores are never calibrated.

# The most out-of-fold rows gathered on the driver for the calibration:
# its curve has two parameters for two classes and K for K classes, whose
# standard errors at this many rows (about 1 / sqrt(rows)) are far below
# what the held-out error itself can tell, while the driver holds at most
# this many rows of K scores. Past it, every stride-th held-out row of
# each fold (in the order of all the rows) is gathered.
calibration_rows <- 1e5

shard_folds <- function(design, model, problem, plan, settings) {
  shards <- problem$x
  kind <- settings$kind
  at <- attr(model, "nodes")$at
  task <- at(NULL, NULL)$task
  K <- length(class_names(shards$labels))
  nodes <- length(shards$cluster)
  # The rows of each class held by each node (nodes x K) and before it.
  by_shard <- if (is.null(shards$counts$classes)) {
    cbind(shards$counts$negative, shards$counts$positive)
  } else shards$counts$classes
  by_node <- matrix(vapply(shards$assignment, function(at) {
    colSums(by_shard[at, , drop = FALSE])
  }, numeric(K)), ncol = K, byrow = TRUE)
  before <- apply(rbind(0, by_node[-nodes, , drop = FALSE]), 2L, cumsum)
  before <- matrix(before, nodes, K)
  rows <- node_totals(shards, shards$rows)
  first <- cumsum(c(0, rows))[seq_len(nodes)]
  each <- lapply(seq_len(nodes), function(j) {
    list(offsets = before[j, ],
         ids = if (!is.null(plan$ids) && rows[j] > 0) {
           plan$ids[first[j] + seq_len(rows[j])]
         })
  })
  small <- smaller_class(shards)
  common <- c(at(NULL, NULL), list(
    count = plan$count, held = plan$held, classes = K, small = small,
    small_rows = sum(by_node[, if (small > 0) 2L else 1L])))
  answers <- shards_round(shards, "node_folds", common, each)
  if (task == "ranking" && !is.null(plan$ids)) {
    # every node pairs the rows of the smaller class of all the nodes
    small_ids <- unlist(lapply(answers, `[[`, "small_ids"))
    shards_round(shards, "node_fold_pairs",
                 c(at(NULL, NULL), list(small = small, small_ids = small_ids)))
  }
  folds <- lapply(seq_along(plan$held), function(k) {
    part <- lapply(answers, function(a) a$folds[[k]])
    totals <- do.call(rbind, lapply(part, `[[`, "totals"))
    held <- vapply(part, `[[`, numeric(1), "held")
    list(weighed = list(totals = totals,
                        whole = Reduce(`&`, lapply(part, `[[`, "whole"))),
         counts = shards_counts(colSums(totals), problem$y),
         before = cumsum(c(0, held))[seq_len(nodes)], held = sum(held),
         weight = sum_in_order(vapply(part, `[[`, numeric(1), "weight")))
  })
  held_rows <- sum(vapply(folds, `[[`, numeric(1), "held"))
  stride <- if (settings$task$classifies) {
    max(1, ceiling(held_rows / calibration_rows))
  }
  two_classes <- !more_than_two_classes(problem)
  # the handles of the out-of-fold scores that the nodes keep: the last one
  # given, and those the walk may still calibrate
  handle <- 0
  live <- numeric()
  list(
    design = function(k) {
      fold <- design
      fold$fold <- plan$held[k]
      weighing <- if (is.null(design$weighing)) list() else design$weighing
      # weighed otherwise than the bounds count, as without_fold() makes it
      weighing$fit <- "fold"
      weighing$nodes <- folds[[k]]$weighed
      fold$weighing <- weighing
      fold$fold_counts <- folds[[k]]$counts
      fold
    },
    heldout = function(fit, fold, k) {
      m <- as.double(fit$mean)
      s <- gaussian_scale(fit$scale, fold$size)
      if (!is.null(stride)) {
        handle <<- handle + 1
        live <<- c(live, handle)
      }
      parts <- shards_round(shards, "node_fold_heldout", c(at(m, s), list(
        fold = plan$held[k], classes = K, stride = stride,
        handle = if (!is.null(stride)) handle, live = live)),
        lapply(folds[[k]]$before, function(b) list(before = b)))
      counted <- function(what) {
        sum_in_order(vapply(parts, function(p) p[[what]], numeric(1)))
      }
      list(counted = c(wrong = counted("wrong"), total = counted("total")),
           handle = if (!is.null(stride)) handle)
    },
    out_of_fold = function(oof, held, k) c(oof, held$handle),
    calibration = function(oof) {
      if (is.null(oof)) return(NULL)
      parts <- shards_round(shards, "node_fold_gather",
                            list(handles = oof, live = live))
      gathered <- NULL
      for (h in seq_along(oof)) {
        for (part in parts) gathered <- gathered_rows(gathered, part[[h]])
      }
      y <- if (two_classes) ifelse(gathered$class == 2L, 1, -1) else
        gathered$class
      list(scores = gathered$scores, problem = list(y = y),
           weights = gathered$weights, rows = seq_along(gathered$weights))
    },
    release = function(kept) {
      live <<- unlist(kept)
      invisible()
    },
    held_weight = sum_in_order(vapply(folds, `[[`, numeric(1), "weight")))
}

# Out-of-fold rows gathered so far with more of them after: their scores
# (a vector, or a matrix of K columns), classes and weights.
gathered_rows <- function(gathered, more) {
  if (is.null(more)) return(gathered)
  if (is.null(gathered)) return(more)
  list(scores = if (is.null(dim(more$scores))) c(gathered$scores, more$scores)
       else rbind(gathered$scores, more$scores),
       class = c(gathered$class, more$class),
       weights = c(gathered$weights, more$weights))
}

# On a node: the fold of each of its rows, from the driver's (`own$ids`) or
# dealt as stratified_folds() deals all the rows (the rows of each class
# before this node's being `own$offsets`); for ranking also the fold of each
# row of its pairs, the smaller class's of every node first. Says, for each
# fold held out, each class's weight of its rows outside the fold (the
# totals that the fold's draws spread over) and whether it is whole, the
# number of its rows in the fold and their weight.
node_folds <- function(state, common, own) {
  classes <- node_classes(state)
  ids <- if (!is.null(own$ids)) as.integer(own$ids) else
    stratified_folds(classes, common$count, own$offsets)
  state$fold <- NULL
  state$folds <- list(ids = ids)
  state$out_of_fold <- list()
  small <- if (common[["small"]] > 0) 2L else 1L
  small_ids <- NULL
  if (common$task == "ranking") {
    if (is.null(own$ids)) {
      # the rows of the smaller class of all the nodes, in their order
      state$folds$pair_ids <- c(
        stratified_folds(rep(small, common$small_rows), common$count,
                         numeric(2)),
        ids[classes != small])
    } else {
      small_ids <- ids[classes == small]
    }
  }
  w <- node_base_weights(state, "classification", "fit")
  if (is.null(w)) w <- rep(1, length(ids))
  K <- common$classes
  list(small_ids = small_ids, folds = lapply(common$held, function(f) {
    out <- ids != f
    list(totals = vapply(seq_len(K), function(k) {
      sum(w[out & classes == k])
    }, numeric(1)),
    whole = vapply(seq_len(K), function(k) {
      v <- w[out & classes == k]
      all(v == round(v))
    }, logical(1)),
    held = sum(!out), weight = sum(w[!out]))
  }))
}

# For ranking with the driver's folds: the folds of the rows of the
# smaller class of every node, in their order, before the node's own rows
# of the larger class.
node_fold_pairs <- function(state, common, own) {
  small <- if (common[["small"]] > 0) 2L else 1L
  ids <- state$folds$ids
  state$folds$pair_ids <- c(as.integer(common[["small_ids"]]),
                            ids[node_classes(state) != small])
  NULL
}

# The node's model weighs the rows of fold `common$fold` 0 (NULL: none).
node_fold_weigh <- function(state, common, own) {
  model <- node_model_of(state, common)
  state$fold <- common$fold
  model_weights(model, node_model_weights(state, common$task, "fit"))
  NULL
}

# The held-out rows of fold `common$fold` on the node, by the mean scorer
# m: the weight of them (for ranking, of their pairs, both rows in the fold)
# and of those wrong, weighed as the fit of all the rows weighs them. For a
# classifier, every `stride`-th of them by their rank among the rows of the
# fold (this node's first being `own$before`), with its score, class and
# weight, is kept under `common$handle` for node_fold_gather(), and the
# rows kept under handles that are not `live` are dropped.
node_fold_heldout <- function(state, common, own) {
  model <- node_model_of(state, common)
  task <- common$task
  scores <- model_summary(model, common$m, common$s, TRUE)$score
  ids <- if (task == "ranking") state$folds$pair_ids else state$folds$ids
  held <- which(ids == common$fold)
  w <- node_base_weights(state, task, "fit")
  if (is.null(w)) w <- rep(1, length(ids))
  if (task == "joint") {
    scores <- matrix(scores, ncol = common$classes)
    counted <- class_heldout(scores, list(y = state$classes), held, w, NULL)
  } else {
    y <- if (task == "ranking") state$pairs$y else state$y
    counted <- two_class_heldout(scores, list(y = y), held, w,
                                 task_of(task))
  }
  if (!is.null(common$stride)) {
    stored <- state$out_of_fold
    stored <- stored[names(stored) %in% as.character(common$live)]
    rank <- own$before + seq_along(held) - 1
    kept <- held[rank %% common$stride == 0]
    stored[[as.character(common$handle)]] <- if (length(kept) > 0L) list(
      scores = if (is.null(dim(scores))) scores[kept] else
        scores[kept, , drop = FALSE],
      class = node_classes(state)[kept], weights = w[kept])
    state$out_of_fold <- stored
  }
  counted
}

# The out-of-fold rows kept under each of `common$handles`, in their order
# (NULL for a handle under which the node kept none).
node_fold_gather <- function(state, common, own) {
  lapply(as.character(common$handles), function(h) state$out_of_fold[[h]])
}
