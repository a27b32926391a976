# Reads valgrind logs (one per process) and reports the errors and leaks
# whose stack passes through the package's library; R's own are counted but
# not held against the package. Exits non-zero when the package has any, or
# when the test suite itself did not finish.
# Usage: valgrind-report.R TEST-OUTPUT LOG...
args <- commandArgs(trailingOnly = TRUE)
output <- args[1L]
logs <- args[-1L]
logs <- logs[file.exists(logs)]
if (length(logs) == 0L) stop("no valgrind log found", call. = FALSE)

ours <- "Quorin\\.so"
kinds <- c("Invalid read", "Invalid write", "Invalid free",
           "Mismatched free", "Conditional jump", "Use of uninitialised",
           "Syscall param", "Source and destination overlap",
           "definitely lost", "indirectly lost")

total <- 0L
package <- list()
summaries <- character(0)
for (log in logs) {
  lines <- readLines(log, warn = FALSE)
  body <- sub("^==[0-9]+== ?", "", lines)
  # Blocks are separated by empty valgrind lines.
  block <- cumsum(body == "")
  for (b in split(body, block)) {
    b <- b[nzchar(b)]
    if (!length(b)) next
    kind <- kinds[vapply(kinds, function(k) grepl(k, b[1L], fixed = TRUE),
                         logical(1))]
    if (!length(kind)) next
    total <- total + 1L
    if (any(grepl(ours, b))) package[[length(package) + 1L]] <- b
  }
  summaries <- c(summaries, grep("ERROR SUMMARY|definitely lost:|indirectly lost:",
                                 body, value = TRUE))
}

cat(sprintf("valgrind: %d log(s); %d error or leak record(s) in all, %d from the package\n",
            length(logs), total, length(package)))
cat(paste0("  ", unique(summaries)), sep = "\n")
for (b in package) cat("\n", paste0("  ", b), sep = "\n")
totals <- grep("^[0-9]+ passed, [0-9]+ failed", readLines(output, warn = FALSE),
              value = TRUE)
cat("test suite under valgrind:", if (length(totals)) totals else "did not finish", "\n")
suite_ok <- length(totals) == 1L && grepl(" 0 failed", totals)
quit(status = if (length(package) == 0L && suite_ok) 0L else 1L)
