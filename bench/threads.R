# Threads: a fit at one lambda on 1e6 x 50 on 1, 2, 4 and 8 threads beside
# glm.fit on the same rows, and threads under load: one busy process per
# core, started here (forks of this process, each spinning in R), with the
# default threads against one thread on a fit at one lambda (20,000 x 50),
# a line-search descent (10,000 x 20, 20 steps), a default joint fit of 5
# classes, a default ranking fit, and default fits over
# sizes around the threshold below which a default fit takes one thread
# (single_thread_work in R/validate.R), each quiet and then under load.
# Sourced by bench/bench.R, which puts threads_section() into
# bench/results.md; run on its own (Rscript bench/threads.R, from the
# package root) it prints the section. QUORIN_BENCH_THREAD_ROWS sets the
# rows of the scaling case (1e6).

threads_synthetic <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p)
  list(x = x, y = ifelse(drop(x %*% stats::rnorm(p)) + stats::rnorm(n) > 0,
                         1, -1))
}

# Seconds of each closure, once per round in turn, for `times` rounds: a
# rounds x closures matrix.
threads_rounds <- function(closures, times) {
  t(replicate(times, vapply(closures, function(f) {
    system.time(f())[["elapsed"]]
  }, numeric(1))))
}

# `count` processes that spin until stopped: forks of this one.
busy_start <- function(count) {
  lapply(seq_len(count), function(k) {
    parallel::mcparallel({
      repeat NULL
    }, silent = TRUE)
  })
}

busy_stop <- function(jobs) {
  for (job in jobs) tools::pskill(job$pid, tools::SIGKILL)
  invisible(parallel::mccollect(jobs, wait = TRUE))
}

# The fit at one lambda on 1, 2, 4 and 8 threads, and glm.fit, on n x 50.
threads_scaling <- function(n) {
  d <- threads_synthetic(n, 50L, 61)
  fit <- function(threads) {
    function() Quorin::quorin(d$x, d$y, lambda = 1e5, threads = threads,
                              progress = FALSE)
  }
  counts <- c(1L, 2L, 4L, 8L)
  r <- threads_rounds(stats::setNames(lapply(counts, fit), counts), 3L)
  glm <- system.time(suppressWarnings(stats::glm.fit(
    cbind(1, d$x), d$y > 0, family = stats::binomial())))[["elapsed"]]
  evaluations <- Quorin::quorin(d$x, d$y, lambda = 1e5, threads = 8L,
                                progress = FALSE)$evaluations
  list(n = n, glm = glm, evaluations = evaluations,
       seconds = apply(r, 2L, stats::median),
       speedup = apply(r[, "1"] / r, 2L, stats::median))
}

# Default fits of d, `reps` of them, on `threads` threads.
threads_default_fits <- function(d, reps, threads) {
  force(d)
  force(reps)
  force(threads)
  function() for (r in seq_len(reps)) {
    Quorin::quorin(d$x, d$y, threads = threads, progress = FALSE)
  }
}

# The team a default fit takes above the threshold.
threads_team <- function() Quorin:::default_threads(Inf)

# The cases timed quiet and under load: each on one thread and on the team.
threads_load_cases <- function() {
  team <- threads_team()
  one_lambda <- threads_synthetic(20000L, 50L, 62)
  descent <- threads_synthetic(10000L, 20L, 63)
  fit_one <- function(threads) function() {
    Quorin::quorin(one_lambda$x, one_lambda$y, lambda = 2000,
                   threads = threads, progress = FALSE)
  }
  fit_descent <- function(threads) function() {
    Quorin::quorin(descent$x, descent$y, lambda = 100, optimizer = "descent",
                   line_search = TRUE, iterations = 20, threads = threads,
                   progress = FALSE)
  }
  joint <- threads_synthetic(10000L, 20L, 64)
  joint$y <- factor(max.col(cbind(joint$x[, 1:4], 0.5)))
  fit_joint <- function(threads) function() {
    Quorin::quorin(joint$x, joint$y, threads = threads, progress = FALSE)
  }
  ranking <- threads_synthetic(2000L, 20L, 65)
  fit_ranking <- function(threads) function() {
    Quorin::quorin(ranking$x, ranking$y, task = "ranking", threads = threads,
                   progress = FALSE)
  }
  pairs <- sum(ranking$y > 0) * sum(ranking$y < 0)
  cases <- list(
    list(what = "fit at one lambda, 20,000 x 50", one = fit_one(1L),
         team = fit_one(team), work = 20000 * 51),
    list(what = "line-search descent, 10,000 x 20, 20 steps",
         one = fit_descent(1L), team = fit_descent(team), work = 10000 * 21),
    list(what = "default joint fit, K = 5, 10,000 x 20", one = fit_joint(1L),
         team = fit_joint(team), work = 10000 * 21),
    list(what = sprintf("default ranking fit, 2,000 rows (%s pairs) x 20",
                        format(pairs, big.mark = ",")),
         one = fit_ranking(1L), team = fit_ranking(team), work = pairs * 21))
  # default fits around the threshold, each repeated to some 10^6 of work
  sizes <- expand.grid(n = c(1000, 2000, 4000, 8000, 16000), p = c(10, 50))
  for (k in seq_len(nrow(sizes))) {
    d <- threads_synthetic(sizes$n[k], sizes$p[k], 70 + k)
    work <- sizes$n[k] * (sizes$p[k] + 1)
    reps <- max(1L, as.integer(1e6 / work))
    # the default threads where they are more than one; below the
    # threshold, the team that a default fit takes above it
    threads <- Quorin:::default_threads(work)
    if (threads == 1L) threads <- team
    cases[[length(cases) + 1L]] <- list(
      what = sprintf("default fit, %s x %d (%d of them)",
                     format(sizes$n[k], big.mark = ","), sizes$p[k], reps),
      one = threads_default_fits(d, reps, 1L),
      team = threads_default_fits(d, reps, threads), threads = threads,
      work = work, reps = reps)
  }
  cases
}

threads_time_cases <- function(cases, times) {
  closures <- unlist(lapply(seq_along(cases), function(k) {
    stats::setNames(list(cases[[k]]$one, cases[[k]]$team),
                    paste0(k, c(".one", ".team")))
  }), recursive = FALSE)
  r <- threads_rounds(closures, times)
  lapply(seq_along(cases), function(k) {
    reps <- if (is.null(cases[[k]]$reps)) 1L else cases[[k]]$reps
    one <- r[, paste0(k, ".one")]
    team <- r[, paste0(k, ".team")]
    c(one = stats::median(one) / reps, team = stats::median(team) / reps,
      ratio = stats::median(team / one))
  })
}

threads_section <- function() {
  fmt <- function(t) {
    ifelse(t >= 1, sprintf("%.2f s", t), sprintf("%.1f ms", t * 1e3))
  }
  cores <- parallel::detectCores()
  load_average <- tryCatch(readLines("/proc/loadavg", n = 1L),
                           error = function(e) "unknown")
  n <- as.numeric(Sys.getenv("QUORIN_BENCH_THREAD_ROWS", "1e6"))
  scaling <- threads_scaling(n)
  cases <- threads_load_cases()
  quiet <- threads_time_cases(cases, 5L)
  loaded <- NULL
  if (.Platform$OS.type == "unix") {
    busy <- busy_start(cores)
    loaded <- tryCatch(threads_time_cases(cases, 9L),
                       finally = busy_stop(busy))
  }
  team <- threads_team()
  rows <- vapply(seq_along(cases), function(k) {
    q <- quiet[[k]]
    l <- if (is.null(loaded)) c(one = NA, team = NA, ratio = NA) else loaded[[k]]
    threads <- if (is.null(cases[[k]]$threads)) team else cases[[k]]$threads
    sprintf("| %s | %s | %d | %d | %s | %s | %.2f | %s | %s | %.2f |",
            cases[[k]]$what,
            format(cases[[k]]$work, scientific = TRUE, digits = 2),
            Quorin:::default_threads(cases[[k]]$work), threads,
            fmt(q[["one"]]), fmt(q[["team"]]), q[["ratio"]],
            fmt(l[["one"]]), fmt(l[["team"]]), l[["ratio"]])
  }, character(1))
  c(sprintf(paste("Machine: %d cores; load average %s when the section started.",
                  "Times are medians over interleaved rounds, ratios medians of",
                  "the per-round ratios."), cores, load_average),
    "",
    sprintf(paste("A fit at lambda = 1e5 on %s x 50 (%d evaluations), beside",
                  "glm.fit on the same rows (%s, one run); target: 8 threads at",
                  "least 5 x one thread."),
            format(scaling$n, big.mark = ",", scientific = FALSE),
            scaling$evaluations, fmt(scaling$glm)),
    "",
    "| threads | fit | speed-up over one thread | ratio to glm.fit |",
    "|---|---|---|---|",
    sprintf("| %s | %s | %.2f | %.3f |", names(scaling$seconds),
            fmt(scaling$seconds), scaling$speedup,
            scaling$seconds / scaling$glm),
    "",
    sprintf(paste("Under load: %d busy processes (one per core), started by the",
                  "benchmark. One thread against the default threads where",
                  "they are more than one (one per %s of work, rows x columns",
                  "of a pass, up to %d), and against the team of %d below %s",
                  "of work, where a default fit takes one thread; target:",
                  "under load, the team never slower than one thread."), cores,
            format(Quorin:::thread_work, scientific = TRUE), team, team,
            format(Quorin:::single_thread_work, scientific = TRUE)),
    "",
    "| case | work | default threads | team timed | quiet: one thread | team | team / one | loaded: one thread | team | team / one |",
    "|---|---|---|---|---|---|---|---|---|---|",
    rows)
}

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages(library(Quorin))
  cat(threads_section(), sep = "\n")
}
