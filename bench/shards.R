# Fits over shards (quorin_shards()): 4 local PSOCK nodes of one thread
# each, each loading its shards itself, against one process on 4 threads
# holding all the rows (run as a child process, so that its rows do not
# count in the driver's memory), on n rows of p columns (by default 4e6 x
# 50, 1.6 GB; QUORIN_BENCH_SHARD_ROWS sets n). The driver's peak memory is
# its peak resident set, reset before the shards are made
# (/proc/self/clear_refs), above its resident set then. Sourced by
# bench/bench.R, which puts shards_section() into bench/results.md; run on
# its own (Rscript bench/shards.R, from the package root) it prints the
# section.

shard_bench_rows <- function() {
  n <- as.numeric(Sys.getenv("QUORIN_BENCH_SHARD_ROWS", "4e6"))
  16 * ceiling(n / 16)
}

# Shard k of 16 of the benchmark's rows, made on the node that loads it.
shard_bench_load <- function(k, rows, p = 50L) {
  set.seed(k)
  x <- matrix(stats::rnorm(rows * p), rows, p)
  w <- seq(-1, 1, length.out = p)
  list(x = x, y = ifelse(drop(x %*% w) + stats::rnorm(rows) > 0, 1, -1))
}

shard_bench_lambda <- 1000

memory_kb <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", grep(paste0("^", field, ":"),
                                                     status, value = TRUE)))
}

# The child: all the rows in one process, the fit on 4 threads.
if (identical(Sys.getenv("QUORIN_BENCH_SHARDS"), "whole")) {
  n <- shard_bench_rows()
  parts <- lapply(1:16, shard_bench_load, rows = n / 16)
  x <- do.call(rbind, lapply(parts, `[[`, "x"))
  y <- unlist(lapply(parts, `[[`, "y"))
  rm(parts)
  invisible(gc())
  times <- vapply(1:2, function(i) {
    system.time(fit <<- Quorin::quorin(x, y, lambda = shard_bench_lambda,
                                       threads = 4L, progress = FALSE))[["elapsed"]]
  }, numeric(1))
  cat(sprintf("RESULT %.3f %.3f %.17g %s\n", times[1], times[2],
              fit$objective, paste(sprintf("%.17g", fit$mean), collapse = ",")))
  quit(save = "no")
}

shards_section <- function() {
  n <- shard_bench_rows()
  rows <- n / 16
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  load <- function(k) shard_bench_load(k, rows)
  environment(load) <- list2env(list(rows = rows,
                                     shard_bench_load = shard_bench_load),
                                parent = globalenv())
  cl <- parallel::makePSOCKcluster(4)
  on.exit(parallel::stopCluster(cl))
  invisible(gc())
  clear <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  start_kb <- memory_kb("VmRSS")
  made <- system.time(shards <- Quorin::quorin_shards(cl, load, 1:16))[["elapsed"]]
  first <- system.time(fit <- Quorin::quorin(shards, lambda = shard_bench_lambda,
                                             progress = FALSE))[["elapsed"]]
  second <- system.time(fit <- Quorin::quorin(shards, lambda = shard_bench_lambda,
                                              progress = FALSE))[["elapsed"]]
  peak_kb <- memory_kb("VmHWM")
  child <- system2(file.path(R.home("bin"), "Rscript"),
                   file.path("bench", "shards.R"), stdout = TRUE,
                   env = c("QUORIN_BENCH_SHARDS=whole",
                           sprintf("QUORIN_BENCH_SHARD_ROWS=%.0f", n)))
  result <- strsplit(sub("^RESULT ", "", grep("^RESULT", child, value = TRUE)),
                     " ")[[1L]]
  whole <- as.numeric(result[1:2])
  whole_objective <- as.numeric(result[3L])
  whole_mean <- as.numeric(strsplit(result[4L], ",")[[1L]])
  c(sprintf(paste(
    "n = %s rows, p = 50 columns (%.1f GB of doubles), 16 shards on 4 local",
    "PSOCK nodes of one thread each, against one process on 4 threads",
    "holding all the rows; an L-BFGS classification fit at lambda = %d",
    "(%d iterations, %d evaluations). Machine: %d cores, load average %s."),
    format(n, big.mark = ","), n * 50 * 8 / 1e9, shard_bench_lambda,
    fit$iterations, fit$evaluations, parallel::detectCores(),
    paste(utils::head(strsplit(readLines("/proc/loadavg"), " ")[[1L]], 3L), collapse = " ")),
    "",
    "| | one process, 4 threads | 4 nodes, 1 thread each | ratio |",
    "| --- | --- | --- | --- |",
    sprintf("| first fit (the data's copy made) | %.2f s | %.2f s | %.2f |",
            whole[1L], first, first / whole[1L]),
    sprintf("| second fit | %.2f s | %.2f s | %.2f |", whole[2L], second,
            second / whole[2L]),
    "",
    sprintf("quorin_shards() (every node loading its shards and their column statistics): %.2f s.", made),
    sprintf(paste("Driver's peak memory above its start, through quorin_shards()",
                  "and both fits: %.1f MB%s."), (peak_kb - start_kb) / 1024,
            if (clear) "" else " (the peak could not be reset: since the session's start)"),
    sprintf(paste("The fits agree: objective %.12g against %.12g (relative",
                  "difference %.1e), largest difference of the means %.1e."),
            fit$objective, whole_objective,
            abs(fit$objective - whole_objective) / abs(whole_objective),
            max(abs(unname(fit$mean) - whole_mean))))
}

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages(library(Quorin))
  cat(shards_section(), sep = "\n")
}
