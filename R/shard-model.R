# The model of a fit over shards, as design_model() makes it for a design
# whose rows are held by the nodes (shards.R): each node makes (or keeps)
# the native model of its rows for the design, and the driver holds a
# model without rows (src/model/shard_risk.h) whose sums come from the nodes,
# added in the order of the nodes, which is that of their shards. Sampled
# evaluations draw their terms on the driver, as the model of all the rows
# would, and send each node those that fall on its rows; with weights (held
# by the nodes), points of the weights' range, spread over the nodes by
# their totals, each node finding the rows of its points. The summary of
# the bounds and the risk of their rows are asked of the nodes by the
# functions of attr(model, "nodes").

# The model of `task` (the native model's name: "classification",
# "ranking", or "joint" with `classes`) over the shards of design$x for the
# design.
shards_model <- function(design, task, threads, classes = 0L) {
  shards <- design$x
  layout <- shard_layouts[[task]](shards, design$weighing$nodes)
  native <- native_standardization(design)
  node_design <- list(
    columns = as.integer(design$columns), intercept = design$intercept,
    center = native$center, scale = native$scale,
    threads = as.integer(threads))
  state <- shards$state
  state$stamp <- state$stamp + 1L
  stamp <- state$stamp
  shards_round(shards, "node_model", list(
    task = task, stamp = stamp, design = node_design, small = layout$class,
    nodes = length(shards$cluster), classes = as.integer(classes)))
  # `risk`: the loss whose terms the nodes sum (model_risk()).
  at <- function(m, s, risk = "hinge") {
    list(task = task, stamp = stamp, m = m, s = s, risk = risk)
  }
  every <- function(m, s, risk) {
    added_sums(shards_round(shards, "node_sums", at(m, s, risk)))
  }
  given <- function(m, s, first, second, risk) {
    added_sums(shards_round(shards, "node_sums_at", at(m, s, risk),
                            layout$route(first, second)),
               length(m))
  }
  points <- function(m, s, first, second, risk) {
    added_sums(shards_round(shards, "node_sums_at_points", at(m, s, risk),
                            layout$route_points(first, second)),
               length(m))
  }
  errors <- function(m, s, by_class = FALSE) {
    counted <- shards_round(shards, "node_errors",
                            c(at(m, s), list(by_class = by_class)))
    total <- function(what) {
      sum_in_order(vapply(counted, `[[`, numeric(1), what))
    }
    by <- function(what) {
      Reduce(`+`, lapply(counted, `[[`, what))
    }
    c(list(error = total("error"), terms = total("terms")),
      if (by_class) list(error_by = by("error_by"), terms_by = by("terms_by")))
  }
  bound_sums <- function(m, s) {
    added_sums(shards_round(shards, "node_sums",
                            c(at(m, s), list(bound = TRUE))), length(m))
  }
  # The fold of a cross-validation whose rows weigh 0 on the nodes (NULL:
  # none): its weights change the totals that draws spread over.
  folded <- NULL
  fold <- function(f, weighed) {
    if (identical(f, folded)) return(invisible())
    shards_round(shards, "node_fold_weigh", c(at(NULL, NULL), list(fold = f)))
    folded <<- f
    layout <<- shard_layouts[[task]](shards, weighed)
    if (is.null(layout$totals)) {
      shards_model_totals(model, numeric(), logical())
    } else {
      shards_model_totals(model, layout$totals, layout$whole)
    }
    invisible()
  }
  counts <- shards$counts
  model <- shards_model_build(task, shards$n, sum(counts$positive),
                              sum(counts$negative),
                              (length(design$columns) + design$intercept) *
                                max(1L, classes),
                              every, given, points, errors)
  if (!is.null(layout$totals)) {
    shards_model_totals(model, layout$totals, layout$whole)
  }
  attr(model, "nodes") <- list(errors = errors, bound_sums = bound_sums,
                               fold = fold, at = at)
  model
}

# The summary of a model over shards as summarise_model() gives it: the
# error of a drawn scorer over the rows as the bounds count them, by class
# too; no rows.
shards_summary <- function(model, m, s, by_class) {
  c(list(score = numeric(), norm = numeric()),
    attr(model, "nodes")$errors(m, s, by_class))
}

# The sums of every term of a model over shards, of the rows as the bounds
# count them.
shards_sums <- function(model, m, s) attr(model, "nodes")$bound_sums(m, s)

# The nodes set the weights of their models with the model (node_model()),
# those of the bounds where they are asked for (node_sums()), and those of
# a fold's fit (design$fold, see shard_folds()) when it differs from the
# last fit's.
shards_weigh <- function(model, design, which) {
  if (which != "fit") return(invisible())
  attr(model, "nodes")$fold(design$fold, design$weighing$nodes)
}

# x[1] + x[2] + ..., in this order.
sum_in_order <- function(x) {
  total <- 0
  for (value in x) total <- total + value
  total
}

# The nodes' sums added in node order; nodes without terms answer NULL.
added_sums <- function(parts, p = NULL) {
  total <- NULL
  for (part in parts) {
    if (is.null(part)) next
    total <- if (is.null(total)) part else {
      list(count = total$count + part$count, value = total$value + part$value,
           gradient = total$gradient + part$gradient,
           scale = total$scale + part$scale)
    }
  }
  if (is.null(total)) {
    total <- list(count = 0, value = 0, gradient = rep(0, p), scale = 0)
  }
  total
}

# Where the terms of each node lie among the terms of all the rows, by the
# native model: `first` and `size` of each node's share, and route(first,
# second), the drawn terms of each node in the order drawn as
# model_sums_at() takes them (1-based). With the weights of the fit
# (`weighed`, each node's totals by class, see weigh_shards()):
# route_points(first, second), the drawn points of each node as
# model_sums_at_points() takes them, and the `totals` (and whether `whole`)
# that the driver draws from.
shard_layouts <- list(
  # A term is a row: the node's rows.
  classification = function(shards, weighed) rows_layout(shards, weighed),
  joint = function(shards, weighed) rows_layout(shards, weighed),
  # A term is a pair: every node holds every row of the smaller class
  # (`class`), in the order of all the rows, and its own rows of the larger
  # class, whose pairs are its terms.
  ranking = function(shards, weighed) {
    replicate_smaller_class(shards)
    counts <- shards$counts
    class <- smaller_class(shards)
    large <- node_totals(shards, if (class > 0) counts$negative else
      counts$positive)
    first <- cumsum(c(0, large))[seq_along(large)]
    # Its points: the larger class's by the nodes' weights of it, the
    # smaller class's as they are (every node holds all its rows).
    larger <- if (class > 0) 1L else 2L
    weight <- if (!is.null(weighed)) weighed$totals[, larger]
    from <- if (!is.null(weighed)) cumsum(c(0, weight))[seq_along(weight)]
    split_pairs <- function(positives, negatives, shares, local) {
      large <- if (class < 0) positives else negatives
      lapply(shares(large), function(share) {
        if (class > 0) {
          list(first = local(positives[share$mine]), second = local(share$local))
        } else {
          list(first = local(share$local), second = local(negatives[share$mine]))
        }
      })
    }
    list(class = class, first = first, size = large,
         route = function(positives, negatives) {
           split_pairs(positives, negatives,
                       function(drawn) node_shares(first, drawn), as.integer)
         },
         route_points = function(positives, negatives) {
           split_pairs(positives, negatives,
                       function(drawn) node_points(from, drawn), as.double)
         },
         totals = if (!is.null(weighed)) colSums(weighed$totals)[c(2L, 1L)],
         whole = if (!is.null(weighed)) weighed$whole[c(2L, 1L)])
  })

rows_layout <- function(shards, weighed) {
  rows <- node_totals(shards, shards$rows)
  first <- cumsum(c(0, rows))[seq_along(rows)]
  weight <- if (!is.null(weighed)) rowSums(weighed$totals)
  from <- if (!is.null(weighed)) cumsum(c(0, weight))[seq_along(weight)]
  list(first = first, size = rows, route = function(drawn, unused) {
    lapply(node_shares(first, drawn), function(share) {
      list(first = as.integer(share$local), second = integer())
    })
  }, route_points = function(drawn, unused) {
    lapply(node_points(from, drawn), function(share) {
      list(first = as.double(share$local), second = double())
    })
  }, totals = if (!is.null(weighed)) sum(weight),
  whole = if (!is.null(weighed)) all(weighed$whole))
}

# A count of every shard summed over each node's shards.
node_totals <- function(shards, counts) {
  vapply(shards$assignment, function(at) sum(counts[at]), numeric(1))
}

# For each node (its share starting after `first`), which of the drawn
# positions fall on it, in the order drawn, and where among its own.
node_shares <- function(first, drawn) {
  node <- findInterval(drawn - 1, first)
  lapply(seq_along(first), function(j) {
    mine <- which(node == j)
    list(mine = mine, local = drawn[mine] - first[j])
  })
}

# The same for points of the weights' range (0-based), each node's share
# starting at `from`: a node of no weight has none.
node_points <- function(from, drawn) {
  node <- findInterval(drawn, from)
  lapply(seq_along(from), function(j) {
    mine <- which(node == j)
    list(mine = mine, local = drawn[mine] - from[j])
  })
}

smaller_class <- function(shards) {
  if (sum(shards$counts$positive) <= sum(shards$counts$negative)) 1 else -1
}

# For ranking, every node holds every row of the smaller class: the driver
# passes them on from their node to the others, at most `relay_bytes` at a
# time, once per shards object.
replicate_smaller_class <- function(shards) {
  state <- shards$state
  if (isTRUE(state$replicated)) return(invisible())
  class <- smaller_class(shards)
  counts <- if (class > 0) shards$counts$positive else shards$counts$negative
  per_chunk <- max(1L, floor(relay_bytes / (8 * shards$p)))
  for (j in seq_along(shards$cluster)) {
    total <- sum(counts[shards$assignment[[j]]])
    from <- 1
    while (from <= total) {
      to <- min(total, from + per_chunk - 1)
      rows <- shards_round(shards, "node_class_rows", list(
        source = j, class = class, from = from, to = to))[[j]]
      shards_round(shards, "node_keep_rows", list(source = j, rows = rows))
      rm(rows)
      from <- to + 1
    }
  }
  state$replicated <- TRUE
  invisible()
}

relay_bytes <- 8 * 2^20
