# Stopping long calls from the tests, as users do: a time limit
# (setTimeLimit()) or Ctrl-C (SIGINT, sent to this process by a shell in
# the background).

# Runs `expr`, stopped after `seconds` by a time limit or by SIGINT; returns
# "interrupt" for an interrupt, the message for an error, or "finished".
# A time limit must reach the caller as R's error, Ctrl-C as an interrupt.
# The signal goes to `pids` too (as Ctrl-C reaches every process of the
# terminal's group: the nodes of a local cluster).
interrupt_after <- function(seconds, expr, by = "time limit", pids = integer()) {
  if (by == "signal") {
    sender <- send_interrupt(seconds, c(Sys.getpid(), pids))
    on.exit(tools::pskill(sender), add = TRUE)
  }
  tryCatch({
    if (by == "time limit") setTimeLimit(elapsed = seconds, transient = TRUE)
    force(expr)
    setTimeLimit()
    "finished"
  },
  interrupt = function(e) "interrupt",
  error = function(e) conditionMessage(e),
  finally = setTimeLimit())
}

# What a stop by `by` gives.
stopped_by <- function(by) {
  if (by == "time limit") "reached elapsed time limit" else "interrupt"
}

# `signal` (SIGINT by default) to the processes `pids` after `seconds`,
# from a shell in the background; its pid, which a call that ended sooner
# kills so that nothing is sent.
send_interrupt <- function(seconds, pids = Sys.getpid(), signal = "INT") {
  file <- tempfile()
  on.exit(unlink(file))
  system(sprintf("(sleep %s; kill -%s %s) >/dev/null 2>&1 & echo $! > %s",
                 format(seconds), signal, paste(pids, collapse = " "),
                 shQuote(file)))
  as.integer(readLines(file))
}
