# The driver's calls to the nodes of a shards object. Each is a round: one
# call to every node of the cluster, sent by the two steps that
# parallel::clusterCall() takes (sendCall() and recvResult(), which every
# cluster class implements), one node at a time, so that a node that fails
# is named while the answers of the others are still collected.
#
# Clusters of mirai give each call to the next of their daemons in turn,
# whatever the node it was sent to, and under load one daemon may take two
# calls of a round: every answer names the node that made it (node_round()),
# so the answers are put in node order by those names, and a call that
# reached a process which had answered already is sent again.
#
# Every answer carries its round. An interrupt or a time limit leaves the
# calls of its round outstanding: the driver reads the answers that come
# within a second (a node interrupted in its pass answers at once, see
# node_round()) and does not wait for the others, whose answers are
# discarded when they come; a node that dropped its call (the nodes of a
# local PSOCK cluster share the terminal's process group and take Ctrl-C
# too) is not waited for. A node that stops
# answering (its process died or stopped, its connection broke) ends the
# round with an error naming it, at once where its connection says so,
# after the round's time limit otherwise; the shards object is then
# unusable: quorin_shards() makes it again on a working cluster.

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
  cluster <- shards$cluster
  nodes <- length(cluster)
  collect_owed(shards, 0)
  state$round <- state$round + 1L
  round <- state$round
  call <- round_call()
  args <- function(j) {
    list(shards$id, round, fun, common, if (first) each[[j]] else each,
         if (first) j)
  }
  started <- Sys.time()
  lost <- rep(NA_character_, nodes)
  waiting <- rep(FALSE, nodes)
  finished <- FALSE
  on.exit(if (!finished) collect_owed(shards, 1))
  # A call is sent whole or not at all.
  suspendInterrupts(for (j in seq_len(nodes)) {
    why <- send_call(cluster[[j]], call, args(j))
    if (is.na(why)) {
      waiting[j] <- TRUE
      state$owed[j] <- state$owed[j] + 1L
    } else {
      lost[j] <- why
    }
  })
  answers <- vector("list", nodes)
  resent <- 0L
  got <- rep(FALSE, nodes)
  take <- function(j, answer) {
    if (inherits(answer, "quorin_lost_node")) {
      lost[j] <<- answer$message
      return(TRUE)
    }
    # A mirai whose evaluation an interrupt or a reset connection ended
    # (Ctrl-C reaches local daemons too) is sent again.
    lost_to_mirai <- inherits(answer, c("miraiInterrupt", "errorValue"))
    if (!is.list(answer) && !lost_to_mirai) {
      # what the cluster says of a call that failed on the node (a
      # try-error)
      lost[j] <<- paste(format(answer), collapse = " ")
      return(TRUE)
    }
    if (lost_to_mirai) answer <- list()
    if (isTRUE(answer$round < round)) return(FALSE)
    # Calls are answered in order: every earlier one is answered or dropped.
    state$owed[j] <- 0L
    # Sent again: a call that reached a process which is another node than
    # the one it makes (first round) or which had answered this round, and
    # one whose pass an interrupt left over from an earlier round stopped
    # (the driver, not stopped, is still waiting).
    k <- answer$node
    node_known <- is.numeric(k) && length(k) == 1L && !is.na(k)
    misplaced <- node_known && (if (first) k != j else got[k])
    if ((lost_to_mirai || misplaced || isTRUE(answer$interrupted)) &&
        resent < 4L * nodes) {
      resent <<- resent + 1L
      why <- send_call(cluster[[j]], call, args(j))
      if (is.na(why)) return(FALSE)
      lost[j] <<- why
      return(TRUE)
    }
    if (node_known) got[k] <<- TRUE
    answers[j] <<- list(answer)
    TRUE
  }
  limit <- round_limit(shards)
  late <- await_answers(cluster, waiting, limit, take, started)
  if (length(late) > 0L) {
    state$lost <- union(state$lost, late)
    fail("%s did not answer within %s s; the fit is abandoned. Make the shards again with quorin_shards() on a working cluster (for nodes that are only slow, with a larger `timeout`)",
         describe_nodes(shards, late), format(signif(limit, 3)))
  }
  finished <- TRUE
  took <- as.double(Sys.time() - started, units = "secs")
  state$slowest <- max(state$slowest, took)
  node_answers(shards, answers, lost)
}

# Reads and discards the answers owed by socket nodes (calls of a round
# that an interrupt or a time limit stopped) that come within `seconds`,
# so that a later call to the cluster, ours or the user's, reads its own
# answer. Another interrupt stops the wait; what is still owed then is
# discarded when it comes. A mirai answers each call on its own channel:
# nothing is owed there.
collect_owed <- function(shards, seconds) {
  state <- shards$state
  cluster <- shards$cluster
  owed <- vapply(seq_along(cluster), function(j) {
    state$owed[j] > 0L && inherits(cluster[[j]]$con, "connection")
  }, logical(1))
  if (!any(owed)) return(invisible())
  take <- function(j, answer) {
    state$owed[j] <- max(0L, state$owed[j] - 1L)
    if (inherits(answer, "quorin_lost_node")) {
      state$lost <- union(state$lost, j)
      state$owed[j] <- 0L
    }
    state$owed[j] == 0L
  }
  tryCatch(await_answers(cluster, owed, seconds, take),
           interrupt = function(e) NULL, error = unless_time_limit(NULL))
  invisible()
}

# Waits for the answers of the nodes `waiting` (a logical per node) until
# `limit` seconds after `started`, giving each to take(j, answer), which
# says whether node j has answered (FALSE: an answer to discard, or a call
# sent again). The nodes that had not answered by then.
await_answers <- function(cluster, waiting, limit, take, started = Sys.time()) {
  while (any(waiting)) {
    left <- limit - as.double(Sys.time() - started, units = "secs")
    if (left <= 0) return(which(waiting))
    for (j in answered_nodes(cluster, which(waiting), min(left, 0.1))) {
      if (take(j, receive_answer(cluster[[j]]))) waiting[j] <- FALSE
    }
  }
  integer()
}

# Sends the call; NA, or what went wrong with the connection.
send_call <- function(node, call, args) {
  tryCatch({
    cluster_step("sendCall")(node, call, args)
    NA_character_
  }, error = function(e) {
    if (is_time_limit(e)) stop(e)
    conditionMessage(e)
  })
}

# The answer to the call outstanding on a node, or what went wrong with
# the connection.
receive_answer <- function(node) {
  tryCatch(cluster_step("recvResult")(node), error = function(e) {
    if (is_time_limit(e)) stop(e)
    structure(list(message = conditionMessage(e)), class = "quorin_lost_node")
  })
}

# How long a round waits for its answers: the shards' `timeout`, or ten
# times the slowest round so far if that is longer (a node of a busy
# machine is slow, not gone).
round_limit <- function(shards) {
  max(shards$timeout, 10 * shards$state$slowest)
}

# Those of the nodes `which` whose answer can be read without waiting,
# after waiting at most `seconds` for one: the waits are short, so that a
# time limit (which R checks between calls) or Ctrl-C stops the round at
# once. A socket node (parallel's, parallelly's) is asked through its
# connection, a mirai node through its call; a node of another kind is
# taken as ready, and its recvResult() waits as that cluster waits.
answered_nodes <- function(cluster, which, seconds) {
  sockets <- vapply(which, function(j) inherits(cluster[[j]]$con, "connection"),
                    logical(1))
  mirai <- vapply(which, function(j) inherits(cluster[[j]], "miraiNode"),
                  logical(1))
  other <- which[!sockets & !mirai]
  if (length(other) > 0L) return(other)
  if (any(sockets)) {
    cons <- lapply(which[sockets], function(j) cluster[[j]]$con)
    ready <- socketSelect(cons, timeout = if (any(mirai)) 0 else seconds)
    if (any(ready) || !any(mirai)) return(which[sockets][ready])
  }
  # A mirai's result is polled, at growing intervals up to 20 ms.
  pause <- 5e-4
  waited <- 0
  repeat {
    done <- which[mirai][!vapply(which[mirai], function(j) {
      mirai::unresolved(cluster[[j]]$mirai)
    }, logical(1))]
    if (length(done) > 0L || waited >= seconds) return(done)
    Sys.sleep(pause)
    waited <- waited + pause
    pause <- min(2 * pause, 0.02)
  }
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
    if (answered[a$node]) next
    answered[a$node] <- TRUE
    if (isTRUE(a$interrupted)) a$failure <- "its pass was interrupted"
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
