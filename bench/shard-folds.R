# The cross-validation of quorin()'s default over shards: 8 shards on 4
# local PSOCK nodes of one thread each against one process on 4 threads
# holding all the rows, for n = 2e4 (five folds held out in turn) and
# n = 1e5 (one held-out fifth), p = 20: the default's walk over lambda, and
# a given lambda with its calibration's folds and without
# (calibrate = FALSE); whether the two agree. Run from the package root:
# Rscript bench/shard-folds.R (QUORIN_BENCH_FOLD_ROWS, e.g. "2e4,1e5").
suppressPackageStartupMessages(library(Quorin))

fold_bench_load <- function(k, rows, p = 20L) {
  set.seed(k)
  x <- matrix(stats::rnorm(rows * p), rows, p)
  w <- seq(-1, 1, length.out = p)
  list(x = x, y = ifelse(drop(x %*% w) + 2 * stats::rnorm(rows) > 0, 1, -1))
}

fold_bench <- function(n) {
  rows <- n / 8
  load <- function(k) fold_bench_load(k, rows)
  environment(load) <- list2env(list(rows = rows,
                                     fold_bench_load = fold_bench_load),
                                parent = globalenv())
  parts <- lapply(1:8, load)
  x <- do.call(rbind, lapply(parts, `[[`, "x"))
  y <- unlist(lapply(parts, `[[`, "y"))
  shards <- quorin_shards(cl, load, 1:8)
  # the nodes' first fit of the shards makes their models: not timed
  quorin(shards, lambda = 300, calibrate = FALSE)
  timed <- function(expr) {
    elapsed <- system.time(value <- expr)[["elapsed"]]
    list(value = value, elapsed = elapsed)
  }
  cases <- list(
    default = list(quote(quorin(x, y, threads = 4L)), quote(quorin(shards))),
    `lambda = 300` = list(quote(quorin(x, y, lambda = 300, threads = 4L)),
                          quote(quorin(shards, lambda = 300))),
    `lambda = 300, calibrate = FALSE` = list(
      quote(quorin(x, y, lambda = 300, calibrate = FALSE, threads = 4L)),
      quote(quorin(shards, lambda = 300, calibrate = FALSE))))
  lines <- character()
  for (name in names(cases)) {
    one <- timed(eval(cases[[name]][[1L]]))
    before <- shards$state$round
    sharded <- timed(eval(cases[[name]][[2L]]))
    rounds <- shards$state$round - before
    agree <- max(abs(coef(one$value) - coef(sharded$value)))
    lines <- c(lines, sprintf("| %s | %s | %.2f s | %.2f s (%d rounds) | %.1f | %.1e |",
                              format(n, big.mark = ",", scientific = FALSE),
                              name, one$elapsed, sharded$elapsed, rounds,
                              sharded$elapsed / one$elapsed, agree))
  }
  lines
}

sizes <- as.numeric(strsplit(Sys.getenv("QUORIN_BENCH_FOLD_ROWS", "2e4,1e5"),
                             ",")[[1L]])
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
cl <- parallel::makePSOCKcluster(4)
rows <- unlist(lapply(8 * ceiling(sizes / 8), fold_bench))
parallel::stopCluster(cl)
cat(sprintf("Machine: %d cores, load average %s.\n\n", parallel::detectCores(),
            paste(utils::head(strsplit(readLines("/proc/loadavg"), " ")[[1L]], 3L),
                  collapse = " ")),
    "| n | fit | one process, 4 threads | 4 nodes, 1 thread each | ratio | largest difference of the coefficients |\n",
    "| --- | --- | --- | --- | --- | --- |\n", sep = "")
cat(rows, sep = "\n")
