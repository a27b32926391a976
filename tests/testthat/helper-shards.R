# Clusters and shards for the tests of fits over shards (test-shards.R).

# A cluster of `nodes` local processes that load this build of the package:
# PSOCK nodes take the library paths of this session, mirai's daemons
# inherit them from the environment too.
local_cluster <- function(nodes, kind = "psock") {
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  if (kind == "mirai") return(mirai::make_cluster(nodes))
  parallel::makePSOCKcluster(nodes)
}

# A cluster with a dead node stops at that node: the connections of the
# nodes it did not reach are closed here.
stop_cluster <- function(cl) {
  tryCatch(parallel::stopCluster(cl), error = function(e) {
    for (node in cl) try(close(node$con), silent = TRUE)
  })
}

# The rows and labels of the shards: n rows cut at `cuts` (shard k holds the
# rows after cuts[k] up to cuts[k + 1]), all of the first class in one
# shard (`single`), a column that is all zero but in one row of the last
# shard, and a factor response of two classes ("down", "up") or of three
# ("low", "mid", "high", by the terciles of a score).
shards_fixture <- function(cuts = c(0, 40, 41, 75, 110, 160), single = 4L,
                           seed = 5, classes = 2L) {
  set.seed(seed)
  n <- cuts[length(cuts)]
  x <- matrix(round(rnorm(n * 4), 2), n, 4,
              dimnames = list(NULL, c("a", "b", "c", "d")))
  x[, "d"] <- 0
  x[n, "d"] <- 3
  score <- x[, "a"] - x[, "b"] + rnorm(n)
  levels <- if (classes == 2L) c("down", "up") else c("low", "mid", "high")
  y <- if (classes == 2L) ifelse(score > 0, "up", "down") else
    levels[findInterval(score, stats::quantile(score, c(1, 2) / 3)) + 1L]
  if (single > 0L) y[(cuts[single] + 1):cuts[single + 1]] <- levels[1L]
  list(x = x, y = factor(y, levels = levels), cuts = cuts)
}

# load() of shard k of a fixture, dense or sparse, for the nodes (whose
# global environment gets the fixture); change(k, part) alters what it
# returns. Both reach the nodes without the tests' environments.
shard_loader <- function(kind = "dense", change = NULL) {
  if (!is.null(change)) environment(change) <- globalenv()
  load <- function(k) {
    rows <- (fixture$cuts[k] + 1):fixture$cuts[k + 1]
    part <- list(x = fixture$x[rows, , drop = FALSE], y = fixture$y[rows])
    if (!is.null(change)) part <- change(k, part)
    if (kind == "sparse") part$x <- methods::as(part$x, "CsparseMatrix")
    part
  }
  environment(load) <- list2env(list(kind = kind, change = change),
                                parent = globalenv())
  load
}

# Gives the nodes of a cluster the fixture that shard_loader() reads.
give_fixture <- function(cl, fx) {
  invisible(parallel::clusterCall(cl, function(fx) {
    assign("fixture", fx, envir = globalenv())
    NULL
  }, fx))
}

shards_of <- function(cl, fx, kind = "dense", threads = 1L, ...) {
  give_fixture(cl, fx)
  quorin_shards(cl, shard_loader(kind), seq_len(length(fx$cuts) - 1L),
                threads = threads, ...)
}

# The pids of the processes of a cluster.
cluster_pids <- function(cl) unlist(parallel::clusterCall(cl, Sys.getpid))

# A cluster over the processes of socket cluster `cl` that gives the k-th
# call sent to it to process route[k] (past the end of `route`, to the
# processes in turn), whatever node it was sent to, as mirai's daemons take
# calls in turn and, under load, one may take two calls of a round. A node's
# answer is read from the process that took its call.
routed_cluster <- function(cl, route) {
  turn <- new.env()
  turn$calls <- 0L
  pick <- function() {
    turn$calls <- turn$calls + 1L
    k <- turn$calls
    if (k <= length(route)) route[k] else (k - 1L) %% length(cl) + 1L
  }
  nodes <- lapply(seq_along(cl), function(j) {
    structure(list2env(list(pick = pick, processes = cl, took = NA)),
              class = "routedNode")
  })
  structure(nodes, class = c("routedCluster", "cluster"))
}

local({
  parallel_ns <- asNamespace("parallel")
  registerS3method("sendData", "routedNode", function(node, data) {
    node$took <- node$pick()
    parallel_ns$sendData(node$processes[[node$took]], data)
  }, envir = parallel_ns)
  registerS3method("recvData", "routedNode", function(node) {
    parallel_ns$recvData(node$processes[[node$took]])
  }, envir = parallel_ns)
})

# The rows of a fixture put together, dense or sparse.
all_rows <- function(fx, kind) {
  if (kind == "sparse") methods::as(fx$x, "CsparseMatrix") else fx$x
}

# A fit over shards against the fit of the rows put together.
expect_same_fit <- function(sharded, whole, label) {
  expect_equal(sharded$objective, whole$objective, tolerance = 1e-10,
               label = paste(label, "objective"))
  expect_equal(unname(coef(sharded)), unname(coef(whole)), tolerance = 1e-8,
               label = paste(label, "coefficients"))
  for (what in c("bound", "error_bound", "gibbs_error", "hinge_risk")) {
    expect_equal(sharded[[what]], whole[[what]], tolerance = 1e-10,
                 label = paste(label, what))
  }
}
