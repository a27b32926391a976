# The driver's calls to the nodes of a shards object. Each is a round: one
# call to every node of the cluster, sent by the two steps that
# parallel::clusterCall() takes (sendCall() and recvResult(), which every
# cluster class implements), one node at a time, so that a node that fails
# is named while the answers of the others are still collected.
#
# Clusters of mirai give each call to the next of their daemons in turn,
# whatever the node it was sent to: a round of one call per node still
# reaches every process once, and every answer names the node that made it
# (node_round()), so the answers are put in node order by those names.
#
# An interrupt leaves the calls of its round outstanding; the answers are
# collected before anything else is sent (at once, or at the next round if
# a second interrupt stops that too), so that no stale answer is ever taken
# for a new one. A node that stops answering (its process died, its
# connection broke) ends the round with an error, and the shards object
# is then unusable: quorin_shards() makes it again on a working cluster.

cluster_step <- function(name) get(name, envir = asNamespace("parallel"))

# The function that a round sends: small, so that a call goes out in one
# write (a byte-compiled closure of the package would take several, each
# waiting on the last one's acknowledgement), and of base R alone; the node
# operation is named by a string.
round_call <- function() {
  eval(quote(function(...) utils::getFromNamespace("node_round", "Quorin")(...)),
       baseenv())
}

# The answers of a round, one per node in node order: fun(state, common,
# each[[j]]) on node j (node_round()), `fun` the node operation named. `first`: the round that makes the
# nodes, node j taking the call sent to the cluster's node j, with each[[j]]
# alone.
shards_round <- function(shards, fun, common = NULL, each = NULL,
                         first = FALSE) {
  state <- shards$state
  check_nodes_left(shards)
  collect_outstanding(shards)
  cluster <- shards$cluster
  nodes <- length(cluster)
  state$round <- state$round + 1L
  send <- cluster_step("sendCall")
  call <- round_call()
  lost <- rep(NA_character_, nodes)
  # An interrupt while the calls go out, too, leaves the nodes reached so
  # far with a call whose answer is to be collected.
  finished <- FALSE
  on.exit(if (!finished) collect_outstanding(shards, quietly = TRUE))
  # A call is sent whole or not at all.
  suspendInterrupts(for (j in seq_len(nodes)) {
    args <- list(shards$id, state$round, fun, common,
                 if (first) each[[j]] else each, if (first) j)
    sent <- tryCatch({
      send(cluster[[j]], call, args)
      TRUE
    }, error = function(e) {
      if (is_time_limit(e)) stop(e)
      lost[j] <<- conditionMessage(e)
      FALSE
    })
    state$pending[j] <- sent
  })
  answers <- vector("list", nodes)
  for (j in which(state$pending)) {
    answers[[j]] <- receive_answer(shards, j)
    if (inherits(answers[[j]], "quorin_lost_node")) {
      lost[j] <- answers[[j]]$message
    }
  }
  finished <- TRUE
  node_answers(shards, answers, lost)
}

# The answer to the call outstanding on the cluster's node j, or what went
# wrong with the connection.
receive_answer <- function(shards, j) {
  receive <- cluster_step("recvResult")
  answer <- tryCatch(receive(shards$cluster[[j]]), error = function(e) {
    # A time limit of the driver (setTimeLimit()) stops the wait as an
    # interrupt does: the answer is still to come.
    if (is_time_limit(e)) stop(e)
    structure(list(message = conditionMessage(e)), class = "quorin_lost_node")
  })
  shards$state$pending[j] <- FALSE
  answer
}

# The answers of calls that an interrupt left outstanding, discarded; with
# `quietly`, a second interrupt leaves the rest for the next round.
collect_outstanding <- function(shards, quietly = FALSE) {
  state <- shards$state
  collect <- function() {
    for (j in which(state$pending)) {
      if (inherits(receive_answer(shards, j), "quorin_lost_node")) {
        state$lost <- union(state$lost, j)
      }
    }
  }
  if (quietly) {
    tryCatch(collect(), interrupt = function(e) NULL, error = function(e) NULL)
  } else {
    collect()
  }
  invisible()
}

# The nodes' values in node order, once every node has answered once; an
# error naming the node (and its shard, where one failed) otherwise.
node_answers <- function(shards, answers, lost) {
  state <- shards$state
  nodes <- length(answers)
  values <- vector("list", nodes)
  answered <- rep(FALSE, nodes)
  failure <- NULL
  for (j in seq_len(nodes)) {
    a <- answers[[j]]
    if (!is.na(lost[j]) || !is.list(a) || is.null(a$node) || is.na(a$node)) {
      next
    }
    if (isTRUE(a$repeated) || answered[a$node]) next
    answered[a$node] <- TRUE
    if (!is.null(a$failure) && is.null(failure)) {
      failure <- list(node = a$node, shard = a$shard, message = a$failure)
    }
    values[a$node] <- list(a$value)
  }
  if (!all(answered)) {
    missing <- which(!answered)
    state$lost <- union(state$lost, missing)
    why <- lost[!is.na(lost)]
    # A node gone with its process: its channel broke, or the cluster gave
    # its call to another process (which answered for its own node).
    reason <- if (length(why) > 0L) why[1L] else
      "its process no longer answers for it"
    fail("%s did not answer (%s); the fit is abandoned. Make the shards again with quorin_shards() on a working cluster",
         describe_nodes(shards, missing), reason)
  }
  if (!is.null(failure)) {
    where <- if (is.null(failure$shard)) describe_nodes(shards, failure$node) else
      sprintf("shard %d on node %d", failure$shard, failure$node)
    fail("%s: %s", where, failure$message)
  }
  values
}

describe_nodes <- function(shards, nodes) {
  held <- vapply(nodes, function(j) {
    at <- shards$assignment[[j]]
    if (length(at) == 0L) "no shard" else
      sprintf("shard%s %s", if (length(at) > 1L) "s" else "",
              paste(at, collapse = ", "))
  }, character(1))
  paste(sprintf("node %d (%s)", nodes, held), collapse = ", ")
}

check_nodes_left <- function(shards) {
  lost <- shards$state$lost
  if (length(lost) > 0L) {
    fail("%s of these shards stopped answering; make the shards again with quorin_shards() on a working cluster",
         describe_nodes(shards, sort(lost)))
  }
  invisible()
}
