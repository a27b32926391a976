# How a stop from outside (Ctrl-C, setTimeLimit()) passes through the
# package: R's own condition reaches the caller, an interrupt for Ctrl-C,
# R's error for a time limit. A handler of the package that takes errors in
# order to try something else must let a time limit through: R clears the
# limit as it signals it, so a caught one would let the rest run to its end.

time_limits <- function() {
  gettext(c("reached elapsed time limit", "reached CPU time limit",
            "reached session elapsed time limit", "reached session CPU time limit"),
          domain = "R")
}

is_time_limit <- function(e) conditionMessage(e) %in% time_limits()

# An error handler that gives `value` for any error but a time limit, which
# it raises again.
unless_time_limit <- function(value = NULL) {
  force(value)
  function(e) {
    if (is_time_limit(e)) stop(e)
    value
  }
}
