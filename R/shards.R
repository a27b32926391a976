#' Data held by the nodes of a cluster
#'
#' Loads shards of a data set on the nodes of a cluster, where they stay,
#' for fits by [quorin()] and [quorin_select()] whose rows never come to the
#' driver (the R session that calls them). A fit is a sum of terms over the
#' rows (or pairs): at every evaluation of the objective the driver sends
#' the Gaussian \eqn{(m, s)} to the nodes, each node sums the terms of its
#' rows, and the driver adds their sums. The fit is the fit of the rows put
#' together, shard after shard.
#'
#' @section Cluster:
#' Any cluster that [parallel::clusterCall()] drives: a cluster of the
#' parallel package ([parallel::makePSOCKcluster()], with nodes on other
#' hosts over SSH), of the parallelly package, or of mirai
#' (`mirai::make_cluster()`, with daemons on other hosts or started by a
#' scheduler). Every node needs the same version of Quorin installed; the
#' driver checks it. A node holds its shards until the cluster stops, so
#' use one cluster per shards object, or stop the cluster when done.
#'
#' @section Shards and nodes:
#' `load(shards[[k]])` runs on a node and returns shard `k`: a list with `x`
#' (a numeric matrix, a data frame of numeric columns or a sparse matrix of
#' the Matrix package, as [quorin()] takes it) and `y` (the labels, one per
#' row, as [quorin()] takes them, over all the shards). It
#' is called once for each shard, on the node that keeps it: the shards are
#' split in order into as many runs of consecutive shards as the cluster
#' has nodes ([parallel::splitIndices()]), the first run going to the first
#' node, and so on; a node holds its shards bound in order. Every shard
#' must have the same columns: by name when the first has names (in any
#' order, taken in the first shard's), else by position; all dense or all
#' sparse. The labels are coded once, from the classes found in all the
#' shards, as [quorin()] codes them. The list may also hold `weights`, one
#' per row (for every shard, or for none): the weights of [quorin()] (see
#' its section Weights), which the nodes keep with their rows; `quorin()`
#' and `quorin_select()` of the shards then take `class_weights` and
#' `frequency` as for rows on the driver, and the fit, its draws (with
#' `batch_size > 0`, the same points of the weights as the fit of the rows
#' put together draws) and its bounds are those of the rows put together
#' with their weights.
#'
#' @section Standardising:
#' The centres and scales of the columns, and the columns left out as
#' aliased (see [quorin()]), come from per-shard statistics of the columns
#' (counts, means and centred sums of squares, merged pairwise as in Chan's
#' update, never a sum of squares less a square), which give those of the
#' rows put together. The checks of the range of a fit and the box of
#' L-BFGS use them too.
#'
#' @section Sums and draws:
#' Each node sums the terms of its rows as a fit of its rows alone would,
#' and the driver adds the nodes' sums in node order, which is the order
#' of their shards: the same shards on the same nodes give the same result
#' to the bit, whatever the timing and the number of threads of each node.
#' A sampled descent (`batch_size > 0`) draws its terms on the driver from
#' R's random stream exactly as a fit of all the rows would (the rows
#' numbered shard after shard), and sends each node those that fall on its
#' rows: a sampled fit over shards follows the same draws as the fit of the
#' rows put together, after the same [set.seed()].
#'
#' @section Ranking:
#' A ranking fit pairs every positive row with every negative one, also
#' when they lie on different nodes. Every node holds every row of the
#' smaller class (the driver passes them on from their nodes, a few
#' megabytes at a time, at the first ranking fit) and pairs them with its
#' own rows of the larger class; the pairs of all the nodes are then every
#' pair once. The memory that this costs each node is that of the rows of
#' the smaller class, twice (as given and in the fit's layout), besides
#' its own rows; the nodes share the work of the pairs as they share the
#' rows of the larger class.
#'
#' @section Folds:
#' The folds of [quorin()]'s default, of [quorin_select()] and of the
#' calibration of `predict(type = "prob")` are those of the rows put
#' together (see [quorin()], Defaults): each node deals its rows to them as
#' the rows of all the shards are dealt, from the number of rows of each
#' class in the shards before its own, which the driver knows; `folds` may
#' also be one fold id per row of all the shards in order, each node
#' getting those of its rows. A fold's fits weigh its rows 0 on the nodes
#' (a sampled descent draws from the weights of the other rows, as the fit
#' of the rows put together does), and the nodes count the held-out errors
#' (for ranking the pairs with both rows in the fold, across nodes: every
#' node holds the smaller class). The held-out errors, the choice of
#' `lambda`, the fit and its calibration are then those of the rows put
#' together, but for the rounding of sums that the nodes add in another
#' order. For the calibration the nodes send the out-of-fold scores of at
#' most 100,000 held-out rows to the driver, so that it never holds one
#' value per row of a large data set: past that number, every k-th
#' held-out row of each fold in the order of all the rows (k the smallest
#' stride that keeps them within it). The curve, of two parameters for two
#' classes and of K for K classes, is then fitted on that systematic
#' sample, whose standard errors (about 1 / sqrt(100,000)) are far below
#' what the held-out error itself can tell apart.
#'
#' @section Faults:
#' A shard whose `load()` fails, a node whose process dies or whose
#' connection breaks: the call in progress ends with an error naming the
#' node and its shards, as soon as the node's connection reports it (at
#' once, for a process that dies; a host that vanishes without closing its
#' connections, or a process that stops, after `timeout`), never with a
#' result from fewer rows. The shards object is then unusable; make it
#' again with the same `load` on a working cluster. An interrupt (Ctrl-C)
#' or a time limit ([setTimeLimit()]) stops the fit on the driver at once,
#' as R's interrupt or R's time-limit error; a node finishes the pass over
#' its rows that it is in, whose answer is then discarded, and the shards
#' and the cluster are ready for the next fit. The processes that hold
#' shards ignore Ctrl-C from then on: those of a local cluster share the
#' terminal with the driver, and one that took it would drop its call, or
#' end.
#'
#' @section Fits:
#' `quorin(shards, ...)` and `quorin_select(shards, ...)` take every
#' argument of the default methods but `x` and `y`; `threads` is the number
#' of threads of each node (by default that of the shards). A factor of
#' more than two classes (each with rows in some shard) is fitted jointly
#' ([quorin_joint]), as the rows put together would be; one classifier per
#' class against the rest is not offered over shards. `predict()` of a
#' sharded fit scores rows
#' given to it on the driver, like any fit; the methods that need the
#' training rows themselves (`predict()` without `newdata`, `fitted()`,
#' `residuals()`, `model.matrix()`, `augment()` without `newdata`, the
#' scores of `plot()`) are errors, since those rows are on the nodes.
#' `summary()` counts the training error (or AUC, or for K classes the
#' errors of each class) on the nodes.
#'
#' @param cluster a cluster, see Cluster.
#' @param load a function of one shard's value that returns its rows and
#'   labels, run on the nodes; see Shards and nodes.
#' @param shards the values for `load()`, one per shard (a vector or a
#'   list), in the order of the rows.
#' @param threads the number of threads of each node's passes.
#' @param timeout how long, in seconds, the driver waits for a node's answer
#'   to one call (a load, a pass over its rows) before it takes the node
#'   for gone and ends the fit with an error naming it; ten times the
#'   slowest call so far if that is longer, so that a busy machine does not
#'   trip it. The default is the option `quorin.node_timeout`, else 60.
#' @param x a `"quorin_shards"` object.
#' @param ... for `print()`, nothing.
#' @return An object of class `"quorin_shards"`: the cluster, the shards of
#'   each node and what the driver knows of them (the rows of each shard
#'   and its classes, the columns, their statistics and the coding of the
#'   labels). [dim()] gives the rows and the columns of the data set.
#' @seealso [quorin()], [quorin_select()].
#' @include settings.R
#' @examples
#' \donttest{
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   cl <- parallel::makePSOCKcluster(2)
#'   # Four shards of the Pima data, each loaded by the node that keeps it.
#'   part <- function(k) {
#'     rows <- which(rep(1:4, length.out = nrow(MASS::Pima.tr)) == k)
#'     list(x = as.matrix(MASS::Pima.tr[rows, 1:7]), y = MASS::Pima.tr$type[rows])
#'   }
#'   shards <- quorin_shards(cl, part, 1:4)
#'   shards
#'   fit <- quorin(shards, lambda = 20)
#'   head(predict(fit, as.matrix(MASS::Pima.te[, 1:7]), type = "prob"))
#'   parallel::stopCluster(cl)
#' }
#' }
#' @export
quorin_shards <- function(cluster, load, shards, threads = 1L,
                          timeout = getOption("quorin.node_timeout", 60)) {
  if (!inherits(cluster, "cluster") || length(cluster) == 0L) {
    fail("`cluster` must be a cluster with nodes (parallel::makePSOCKcluster(), mirai::make_cluster(), ...); it is %s",
         if (inherits(cluster, "cluster")) "empty" else class(cluster)[1L])
  }
  if (!is.function(load)) {
    fail("`load` must be a function of one shard's value; it is %s",
         class(load)[1L])
  }
  if (!is.vector(shards) || length(shards) == 0L) {
    fail("`shards` must be a vector or a list with one value per shard")
  }
  threads <- check_node_threads(threads)
  timeout <- check_positive(timeout, "timeout")
  nodes <- length(cluster)
  made <- structure(list(
    cluster = cluster, id = shards_id(),
    assignment = parallel::splitIndices(length(shards), nodes),
    threads = threads, timeout = timeout, state = new_shards_state(nodes)),
    class = "quorin_shards")
  check_node_packages(cluster, timeout)
  each <- lapply(made$assignment, function(at) {
    list(shards = at, values = shards[at])
  })
  loaded <- shards_round(made, "node_load", list(load = load), each, first = TRUE)
  described <- unlist(lapply(loaded, `[[`, "shards"), recursive = FALSE)
  made$hosts <- vapply(loaded, `[[`, character(1), "host")
  made$rows <- vapply(described, `[[`, integer(1), "rows")
  made$n <- sum(made$rows)
  made <- c_columns(made, described)
  stats <- shards_round(made, "node_bind", list(names = made$names,
                                              threads = threads))
  merged <- NULL
  for (node_stats in stats) {
    if (is.null(node_stats)) next
    merged <- if (is.null(merged)) node_stats else
      column_stats_merged(merged, node_stats)
  }
  made$stats <- merged
  made$labels <- shards_labels(described)
  made$weighted <- shards_weighted(described)
  coded <- shards_round(made, "node_code", list(labels = made$labels))
  made$counts <- if (made$labels$kind == "classes") {
    list(classes = do.call(rbind, lapply(coded, `[[`, "classes")))
  } else {
    list(positive = unlist(lapply(coded, `[[`, "positive")),
         negative = unlist(lapply(coded, `[[`, "negative")))
  }
  made$weights <- if (made$weighted) shards_weight_summary(coded)
  structure(made, class = "quorin_shards")
}

# Whether load() gave weights: for every shard, or for none.
shards_weighted <- function(described) {
  weighted <- vapply(described, `[[`, logical(1), "weighted")
  if (any(weighted) && !all(weighted)) {
    fail("load() returned weights for shard %d but none for shard %d; return `weights` for every shard or for none",
         which(weighted)[1L], which(!weighted)[1L])
  }
  all(weighted)
}

# What the nodes said of their weights, by shard (rows, in order) and class
# (columns): sums, least, largest, least positive values, positive counts;
# and whether all are whole numbers.
shards_weight_summary <- function(coded) {
  parts <- lapply(coded, `[[`, "weights")
  pick <- function(what) do.call(rbind, lapply(parts, `[[`, what))
  summary <- lapply(stats::setNames(nm = c("sum", "min", "max", "min_positive",
                                           "positive")), pick)
  summary$whole <- all(vapply(parts, `[[`, logical(1), "whole"))
  if (all(summary$sum == 0)) {
    fail("the weights that load() returned are all zero: no row would count in the fit")
  }
  summary
}

# A name for the shards on the nodes, unique in this session and across
# sessions (no draw from R's stream, which a fit must leave alone).
shards_id <- function() {
  said$shards <- if (is.null(said$shards)) 1L else said$shards + 1L
  sprintf("%s-%d-%s-%d", Sys.info()[["nodename"]], Sys.getpid(),
          format(Sys.time(), "%Y%m%d%H%M%OS6"), said$shards)
}

new_shards_state <- function(nodes) {
  state <- new.env(parent = emptyenv())
  state$round <- 0L
  state$stamp <- 0L
  state$slowest <- 0
  state$owed <- rep(0L, nodes)
  state$lost <- integer()
  state$replicated <- FALSE
  state
}

check_node_threads <- function(threads) {
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) ||
      threads < 1 || threads != round(threads)) {
    fail("`threads` must be a single positive whole number; it is %s",
         show_one(threads))
  }
  as.integer(threads)
}

# Every node loads this version of Quorin. Asked with a function of base R
# alone, so that a node without the package says so rather than failing to
# read the call; a node that cannot be reached is named as such.
check_node_packages <- function(cluster, timeout) {
  ask <- function() {
    list(version = tryCatch(as.character(utils::packageVersion("Quorin")),
                            error = function(e) NA_character_),
         host = Sys.info()[["nodename"]])
  }
  environment(ask) <- baseenv()
  nodes <- length(cluster)
  unreachable <- vapply(seq_len(nodes), function(j) {
    send_call(cluster[[j]], ask, list())
  }, character(1))
  found <- vector("list", nodes)
  late <- await_answers(cluster, is.na(unreachable), timeout, function(j, answer) {
    if (inherits(answer, "quorin_lost_node")) {
      unreachable[j] <<- answer$message
    } else {
      found[j] <<- list(answer)
    }
    TRUE
  })
  unreachable[late] <- sprintf("no answer within %s s", format(timeout))
  for (j in seq_len(nodes)) {
    if (!is.na(unreachable[j])) {
      fail("node %d of `cluster`%s cannot be reached (%s): its process has ended, stopped or lost its connection; make the cluster again",
           j, node_host(cluster[[j]]), unreachable[j])
    }
  }
  wanted <- as.character(utils::packageVersion("Quorin"))
  for (j in seq_along(found)) {
    version <- found[[j]]$version
    if (is.null(version) || is.na(version)) {
      fail("node %d (%s) cannot load Quorin; install version %s on every node",
           j, found[[j]]$host, wanted)
    }
    if (version != wanted) {
      fail("node %d (%s) has Quorin %s, the driver %s; install the same version on every node",
           j, found[[j]]$host, version, wanted)
    }
  }
  invisible()
}

# " (host NAME)" for a node that knows its host (parallel's socket nodes).
node_host <- function(node) {
  host <- if (is.list(node)) node$host
  if (is.character(host) && length(host) == 1L) sprintf(" (host %s)", host) else ""
}

# The columns of the shards: the first shard's names (or none), which every
# other must have too, and one kind, dense or sparse.
c_columns <- function(made, described) {
  first <- described[[1L]]
  names <- first$names
  node_of <- rep(seq_along(made$assignment), lengths(made$assignment))
  if (!is.null(names)) check_unique_names(names, "x", " of shard 1 on node 1")
  for (k in seq_along(described)[-1L]) {
    d <- described[[k]]
    shard <- sprintf("shard %d on node %d", k, node_of[k])
    if (!identical(d$sparse, first$sparse)) {
      fail("%s is %s but shard 1 is %s; give every shard the same kind",
           shard, if (d$sparse) "sparse" else "dense",
           if (first$sparse) "sparse" else "dense")
    }
    if (is.null(names) != is.null(d$names)) {
      fail("%s %s column names but shard 1 %s; name the columns of every shard or of none",
           shard, if (is.null(d$names)) "has no" else "has",
           if (is.null(names)) "has none" else "has")
    }
    if (is.null(names)) {
      if (d$columns != first$columns) {
        fail("%s has %d columns but shard 1 %d; give every shard the same columns",
             shard, d$columns, first$columns)
      }
      next
    }
    missing <- setdiff(names, d$names)
    extra <- setdiff(d$names, names)
    if (length(missing) > 0L || length(extra) > 0L) {
      fail("%s does not have the columns of shard 1:%s%s", shard,
           if (length(missing)) paste0(" it lacks ", name_list(missing)) else "",
           if (length(extra)) paste0(if (length(missing)) ";" else "",
                                     " it has ", name_list(extra), " besides")
           else "")
    }
    check_unique_names(d$names, "x", paste(" of", shard))
  }
  made$names <- names
  made$p <- first$columns
  made$sparse <- first$sparse
  made
}

# The coding of the labels of all the shards, from the classes each shard
# reported, as encode_labels() codes the labels of one data set.
shards_labels <- function(described) {
  types <- vapply(described, function(d) d$labels$type, character(1))
  odd <- which(types != types[1L])
  if (length(odd) > 0L) {
    fail("the labels of shard %d are %s but those of shard 1 %s; give every shard labels of one type",
         odd[1L], types[odd[1L]], types[1L])
  }
  if (types[1L] == "factor") {
    levels <- described[[1L]]$labels$levels
    for (k in seq_along(described)) {
      if (!identical(described[[k]]$labels$levels, levels)) {
        fail("the labels of shard %d have the levels %s, those of shard 1 %s; give every shard's factor the same levels",
             k, show_values(described[[k]]$labels$levels), show_values(levels))
      }
    }
    found <- unique(unlist(lapply(described, function(d) d$labels$found)))
    classes <- factor(levels[levels %in% found], levels = levels)
  } else {
    classes <- unique(do.call(c, lapply(described, function(d) d$labels$found)))
  }
  if (is.factor(classes) && nlevels(droplevels(classes)) > 2L) {
    # As check_classes(): every class of the factor needs rows.
    empty <- setdiff(levels(classes), as.character(classes))
    if (length(empty) > 0L) {
      fail(paste("the shards have no rows of class %s; drop the level from",
                 "every shard's factor to fit the other classes"),
           show_values(empty))
    }
    return(list(kind = "classes", levels = levels(classes)))
  }
  tryCatch(encode_labels(classes)$labels, error = function(e) {
    fail("the labels of the shards: %s", conditionMessage(e))
  })
}

#' @rdname quorin_shards
#' @export
print.quorin_shards <- function(x, ...) {
  check_dots(..., caller = "print")
  nodes <- length(x$cluster)
  cat(sprintf("Quorin shards: %d shards on %d nodes, %s rows of %d %s columns\n",
              length(x$rows), nodes, format(x$n, big.mark = ","), x$p,
              if (x$sparse) "sparse" else "dense"))
  held <- vapply(x$assignment, function(at) {
    if (length(at) == 0L) "-" else if (length(at) == 1L) as.character(at) else
      if (all(diff(at) == 1L)) sprintf("%d-%d", at[1L], at[length(at)]) else
        paste(at, collapse = ",")
  }, character(1))
  table <- data.frame(
    node = seq_len(nodes), host = x$hosts, shards = held,
    rows = vapply(x$assignment, function(at) sum(x$rows[at]), numeric(1)),
    columns = x$p, check.names = FALSE)
  held <- function(counts) {
    vapply(x$assignment, function(at) sum(counts[at]), numeric(1))
  }
  if (is.null(x$counts$classes)) {
    table$positive <- held(x$counts$positive)
  } else {
    for (k in seq_along(x$labels$levels)) {
      table[[x$labels$levels[k]]] <- held(x$counts$classes[, k])
    }
  }
  print(table, row.names = FALSE)
  lost <- x$state$lost
  if (length(lost) > 0L) {
    cat(sprintf("Nodes %s stopped answering: make the shards again.\n",
                paste(sort(lost), collapse = ", ")))
  }
  invisible(x)
}

# The rows and the columns of the data set, which the code that reads a
# design (design.R, settings.R) takes of it as of a matrix.
#' @export
dim.quorin_shards <- function(x) c(x$n, x$p)

#' @export
dimnames.quorin_shards <- function(x) list(NULL, x$names)

# The labels of a data set on the nodes, known to the driver by their
# counts (label_counts()).
shard_labels <- function(shards) {
  K <- if (shards$labels$kind == "classes") length(shards$labels$levels) else 0L
  counts <- c(all = shards$n,
              positive = if (K > 0L) NA else sum(shards$counts$positive),
              negative = if (K > 0L) NA else sum(shards$counts$negative))
  structure(c(list(counts = counts),
              if (K > 0L) list(levels = shards$labels$levels)),
            class = "quorin_shard_labels")
}

label_counts.quorin_shard_labels <- function(y) y$counts

# The classes of K classes held by the nodes, as a factor's levels.
#' @export
levels.quorin_shard_labels <- function(x) x$levels

# The problem of a fit over shards, as design_default() makes that of a
# matrix, its labels coded by the nodes; check_problem() weighs its rows
# and finds its columns (weigh_shards()).
shards_problem <- function(shards, intercept) {
  intercept <- check_flag(intercept, "intercept")
  if (intercept && "(Intercept)" %in% shards$names) {
    fail("the shards already have a column named \"(Intercept)\"; drop it or use intercept = FALSE")
  }
  check_nodes_left(shards)
  list(x = shards, y = shard_labels(shards), intercept = intercept,
       columns = seq_len(shards$p), named = !is.null(shards$names),
       stats = shards$stats, labels = shards$labels, checked = TRUE)
}

# The weighing of a problem over shards, as weighing_of() makes that of a
# matrix, from what the nodes said of their weights by class, and set on
# the nodes (node_weigh()), which give the statistics of the columns over
# the rows as the fit weighs them; then the columns of the fit, as
# check_problem() finds them.
weigh_shards <- function(problem, settings) {
  shards <- problem$x
  K <- length(class_names(shards$labels))
  rows <- if (is.null(shards$counts$classes)) {
    cbind(shards$counts$negative, shards$counts$positive)
  } else shards$counts$classes
  summary <- shards$weights
  frequency <- check_flag(settings$frequency, "frequency")
  if (frequency && is.null(summary)) {
    fail("`frequency = TRUE` needs weights, the number of times each row was observed: return `weights` from load()")
  }
  if (frequency && !summary$whole) {
    fail("the weights that load() returned must be whole numbers with frequency = TRUE (each the count of identical rows)")
  }
  classes <- class_names(shards$labels)
  class_weights <- check_class_weights(settings$class_weights, classes)
  if (is.null(summary) && is.null(class_weights)) {
    # The nodes forget the weights of an earlier problem.
    shards_round(shards, "node_weigh", list(
      multiplier = rep(1, K), frequency = FALSE, unweighted = TRUE))
    return(check_columns(problem))
  }
  # Per class over all the shards: with no weights, every row 1.
  column <- function(what, f, empty) {
    if (is.null(summary)) return(if (what == "sum" || what == "positive")
      colSums(rows) else rep(1, K))
    apply(summary[[what]], 2L, f)
  }
  total <- column("sum", sum)
  least <- column("min", min)
  largest <- column("max", max)
  least_positive <- column("min_positive", min)
  balanced <- identical(class_weights, "balanced")
  if (balanced) {
    if (any(total == 0)) {
      fail("`class_weights = \"balanced\"` needs weight in every class; the weights of class %s are all zero",
           show_values(classes[total == 0]))
    }
    class_weights <- stats::setNames(1 / (K * total), classes)
  }
  multiplier <- rep(1, K)
  if (!is.null(class_weights)) {
    multiplier <- unname(if (frequency) class_weights / min(class_weights) else
      class_weights)
  }
  if (!frequency) {
    multiplier <- multiplier / min((least_positive * multiplier)[total > 0])
  }
  unweighted <- all(least == largest & least * multiplier == 1)
  fit_totals <- total * multiplier
  weighed <- shards_round(shards, "node_weigh", list(
    multiplier = multiplier, frequency = frequency, unweighted = unweighted,
    threads = if (is.null(settings$threads)) shards$threads else
      settings$threads))
  problem$weighing <- list(
    given = NULL, weighted = !is.null(summary),
    class_weights = class_weights, balanced = balanced,
    frequency = frequency,
    fit = if (!unweighted) {
      if (frequency && all(multiplier == 1)) "counts" else "nodes"
    },
    bound = if (frequency) "counts",
    n = if (frequency) sum(total) else sum(rows),
    size = sum(fit_totals),
    nodes = if (!unweighted) shards_fit_totals(weighed, K))
  if (!unweighted) {
    merged <- NULL
    for (part in weighed) {
      merged <- if (is.null(merged)) part$stats else
        column_stats_merged(merged, part$stats)
    }
    problem$fit_stats <- merged
  }
  bound <- if (frequency) total else colSums(rows)
  problem$y$bound_counts <- shards_counts(bound, problem$y)
  problem$y$fit_counts <- shards_counts(fit_totals, problem$y)
  check_columns(problem)
}

# Each node's totals of the fit weights by class (rows: nodes), and whether
# each class's weights are all whole numbers.
shards_fit_totals <- function(weighed, K) {
  list(totals = do.call(rbind, lapply(weighed, function(part) {
    if (is.null(part)) rep(0, K) else part$totals
  })),
  whole = Reduce(`&`, lapply(weighed, `[[`, "whole"), rep(TRUE, K)))
}

# Counts by class (negative first for two) as label_counts() gives them.
shards_counts <- function(by_class, y) {
  if (!is.null(y$levels)) {
    return(c(all = sum(by_class), positive = NA, negative = NA))
  }
  c(all = sum(by_class), positive = by_class[[2L]], negative = by_class[[1L]])
}

# The settings of a fit over shards: `threads` is that of every node.
shards_settings <- function(settings, shards) {
  if (is.null(settings$threads)) settings$threads <- shards$threads
  settings$threads <- check_node_threads(settings$threads)
  settings
}

# A fit over shards has, beside its other classes, "quorin_sharded" just
# before the class of its kind, so that a selection is still first a
# selection.
sharded <- function(fit) {
  classes <- class(fit)
  class(fit) <- append(classes, "quorin_sharded",
                       match("quorin_fit", classes) - 2L)
  fit
}

#' @rdname quorin
#' @export
quorin.quorin_shards <- function(x, ...) {
  check_dots(...)
  settings <- shards_settings(mget(setting_names), x)
  sharded(fit_problem(shards_problem(x, settings$intercept), settings,
                      generic_call(match.call(), "quorin")))
}
formals(quorin.quorin_shards) <- c(alist(x = ), setting_defaults,
                                   alist(... = ))

#' @rdname quorin_select
#' @export
quorin_select.quorin_shards <- function(x, lambda = NULL, epsilon,
                                        criterion = NULL,
                                        intercept, optimizer, threads, ...) {
  if (is.null(threads)) threads <- x$threads
  sharded(select_over(shards_problem(x, intercept), lambda, epsilon,
                      criterion,
                      generic_call(match.call(), "quorin_select"),
                      optimizer = optimizer,
                      threads = check_node_threads(threads), ...))
}
formals(quorin_select.quorin_shards)[c("epsilon", "intercept", "optimizer",
                                       "threads")] <-
  defaults_of(c("epsilon", "intercept", "optimizer", "threads"))

# The methods of a sharded fit that need its training rows.
rows_on_nodes <- function(what) {
  fail(paste("the training rows of a fit over shards stay on the nodes of",
             "its cluster, so %s has none to give; predict(fit, newdata = )",
             "scores rows given on the driver"), what)
}

#' @export
predict.quorin_sharded <- function(object, newdata, ...) {
  if (missing(newdata) || is.null(newdata)) {
    rows_on_nodes("predict() without `newdata`")
  }
  NextMethod()
}

#' @export
fitted.quorin_sharded <- function(object, ...) rows_on_nodes("fitted()")

#' @export
residuals.quorin_sharded <- function(object, ...) rows_on_nodes("residuals()")

#' @export
model.matrix.quorin_sharded <- function(object, ...) {
  rows_on_nodes("model.matrix()")
}

#' @export
plot.quorin_sharded <- function(x, which = c("scores", "coefficients"), ...) {
  if (check_plot_which(which) == "scores") rows_on_nodes("plot() of the scores")
  NextMethod()
}

#' @exportS3Method generics::augment
augment.quorin_sharded <- function(x, data = NULL, newdata = NULL, ...) {
  if (is.null(newdata)) rows_on_nodes("augment() without `newdata`")
  NextMethod()
}

#' @export
print.quorin_sharded <- function(x, ...) {
  NextMethod()
  shards <- x$x
  cat(sprintf("Rows: %s, in %d shards on %d nodes\n",
              format(shards$n, big.mark = ","), length(shards$rows),
              length(shards$cluster)))
  invisible(x)
}

# The training error of the mean classifier, or its training AUC, counted
# on the nodes from the coefficients.
training_measure.quorin_sharded <- function(object) {
  shards <- object$x
  coefficients <- object$coefficients
  intercept <- isTRUE(object$settings$intercept)
  weights <- if (intercept) coefficients[-1L] else coefficients
  columns <- which(!is.na(weights))
  task <- task_of(object$task)
  common <- list(classifies = task$classifies, columns = columns,
                 weights = unname(weights[columns]),
                 intercept = if (intercept) unname(coefficients[1L]) else 0,
                 small = smaller_class(shards), nodes = length(shards$cluster),
                 frequency = isTRUE(object$weighing$frequency))
  counted <- sum_in_order(unlist(shards_round(shards, "node_training", common)))
  counts <- bound_counts(NULL, object$y)
  if (task$classifies) {
    return(list(training_error = counted / counts[["all"]]))
  }
  list(training_auc = counted / (counts[["positive"]] * counts[["negative"]]))
}

# The training rows of K classes fitted jointly, counted by class on the
# nodes and added in node order.
class_training.quorin_sharded <- function(object) {
  shards <- object$x
  design <- list(columns = object$columns,
                 intercept = object$settings$intercept,
                 standardization = object$standardization)
  native <- native_standardization(design)
  K <- length(object$classes)
  counted <- shards_round(shards, "node_class_training", list(
    design = list(columns = as.integer(object$columns),
                  intercept = design$intercept, center = native$center,
                  scale = native$scale,
                  threads = as.integer(object$settings$threads)),
    m = as.double(object$mean), s = joint_scale(object), classes = K,
    frequency = isTRUE(object$weighing$frequency)))
  total <- function(what) {
    Reduce(`+`, lapply(counted, `[[`, what), numeric(K))
  }
  n <- total("n")
  errors <- total("errors")
  list(n = n, training_error = errors / n, gibbs_error = total("gibbs") / n,
       overall = sum(errors) / sum(n))
}
