# Interrupting long native calls from the tests.

# Runs `expr` with an elapsed-time limit; returns the condition that ended it
# ("interrupt" or an error) or "finished".
interrupt_after <- function(seconds, expr) {
  # R prints the time-limit error as it turns it into an interrupt.
  quiet <- file(nullfile(), open = "wt")
  sink(quiet, type = "message")
  on.exit({
    setTimeLimit()
    sink(type = "message")
    close(quiet)
  })
  tryCatch({
    setTimeLimit(elapsed = seconds, transient = TRUE)
    force(expr)
    setTimeLimit()
    "finished"
  },
  interrupt = function(e) "interrupt",
  error = function(e) conditionMessage(e))
}
