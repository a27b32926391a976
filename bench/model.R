# The model of a fit's data, as quorin() uses it: a dense default fit beside
# glm.fit on one and on 8 threads, the time it spends outside the risk
# evaluations, the memory it adds, a selection over the default grid beside
# one fit, a ranking fit beside glm.fit on the same rows, the default number
# of threads beside one thread over sizes, a wide sparse design, and every
# result identical on 1, 2, 3 and 8 threads. Sourced by bench/bench.R, which
# puts model_section() into bench/results.md; run on its own (Rscript
# bench/model.R, from the package root) it prints the section.

model_synthetic <- function(n, p, seed, sd = 1) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  y <- ifelse(drop(X %*% stats::rnorm(p, sd = sd)) + stats::rnorm(n) > 0,
              1, -1)
  list(x = X, y = y)
}

# Medians over interleaved rounds, each closure once per round.
model_rounds <- function(closures, times) {
  r <- t(replicate(times, vapply(closures, function(f) {
    system.time(f())[["elapsed"]]
  }, numeric(1))))
  apply(r, 2L, stats::median)
}

glm_fit <- function(d) {
  function() suppressWarnings(stats::glm.fit(cbind(1, d$x), d$y > 0,
                                             family = stats::binomial()))
}

quorin_fit_of <- function(d, ...) {
  function() Quorin::quorin(d$x, d$y, progress = FALSE, ...)
}

# A fit's time in the passes of its risk evaluations (model_sums()), by
# wrapping the entry for the duration of one fit.
time_in_evaluations <- function(fit) {
  ns <- asNamespace("Quorin")
  inner <- get("model_sums", envir = ns)
  spent <- 0
  wrapped <- function(...) {
    start <- proc.time()[["elapsed"]]
    on.exit(spent <<- spent + proc.time()[["elapsed"]] - start)
    inner(...)
  }
  unlockBinding("model_sums", ns)
  assign("model_sums", wrapped, envir = ns)
  on.exit({
    assign("model_sums", inner, envir = ns)
    lockBinding("model_sums", ns)
  })
  total <- system.time(value <- fit())[["elapsed"]]
  list(total = total, inside = spent, value = value)
}

# Where a default fit's time goes, one thread: the column statistics, the
# build of the model (the standardised copy of X), one evaluation (times
# the fit's number of them) and the summary, each a median of 7 calls.
fit_parts <- function(d, fit) {
  ns <- asNamespace("Quorin")
  median_of <- function(f) {
    stats::median(replicate(7L, system.time(f())[["elapsed"]]))
  }
  st <- fit$standardization
  center <- unname(st$center[-1L])
  spread <- unname(st$scale[-1L])
  columns <- seq_len(ncol(d$x))
  build <- function() {
    ns$model_build(d$x, "classification", columns, TRUE, center, spread, 1L,
                   NULL)
  }
  model <- build()
  on.exit(ns$model_free(model))
  ns$model_labels(model, d$y)
  at <- rep(0.01, ncol(d$x) + 1L)
  c(stats = median_of(function() ns$column_stats(d$x, 1L)),
    build = median_of(function() ns$model_free(build())),
    evaluation = median_of(function() ns$model_sums(model, at, 0.5, 0L)),
    summary = median_of(function() ns$model_summary(model, at, 0.5)))
}

# The evaluations that `fit()` makes: calls of the evaluation entry.
evaluations_of <- function(fit) {
  ns <- asNamespace("Quorin")
  inner <- get("model_sums", envir = ns)
  calls <- 0L
  unlockBinding("model_sums", ns)
  assign("model_sums", function(...) {
    calls <<- calls + 1L
    inner(...)
  }, envir = ns)
  on.exit({
    assign("model_sums", inner, envir = ns)
    lockBinding("model_sums", ns)
  })
  fit()
  calls
}

# kB of a line of /proc/self/status.
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# In a child process: the data of `problem`, then the peak resident memory
# that one default fit adds to it (the high-water mark reset after making
# the data), and the size of the data, in MiB.
model_memory_child <- function(problem) {
  suppressPackageStartupMessages(library(Quorin))
  d <- switch(problem,
    dense = model_synthetic(1e5, 50, 5),
    wide = {
      set.seed(9)
      p <- 1e7
      list(x = Matrix::sparseMatrix(i = rep(1:100, each = 2),
                                    j = sample.int(p, 200), x = stats::rnorm(200),
                                    dims = c(100, p)),
           y = rep(c(1, -1), 50))
    })
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  seconds <- system.time(suppressMessages(
    Quorin::quorin(d$x, d$y, threads = 1L, progress = FALSE)))[["elapsed"]]
  peak <- status_kb("VmHWM")
  cat(sprintf("%.3f %.0f %.0f %.3f\n", seconds, before, peak,
              as.numeric(utils::object.size(d$x)) / 1024))
}

model_memory <- function(problem) {
  out <- tryCatch(system2(file.path(R.home("bin"), "Rscript"),
                          c(file.path("bench", "model.R"), "child", problem),
                          stdout = TRUE, stderr = FALSE),
                  error = function(e) character())
  numbers <- as.numeric(strsplit(utils::tail(out, 1L), " ")[[1L]])
  if (length(numbers) != 4L) return(c(seconds = NA, added = NA, data = NA))
  c(seconds = numbers[1], added = (numbers[3] - numbers[2]) / 1024,
    data = numbers[4] / 1024)
}

# Default threads against one thread, over sizes: per fit, in rounds.
threads_rows <- function() {
  team <- Quorin:::default_threads(Inf)
  sizes <- expand.grid(n = c(1000, 4000, 16000, 64000), p = c(2, 10, 50))
  rows <- lapply(seq_len(nrow(sizes)), function(k) {
    d <- model_synthetic(sizes$n[k], sizes$p[k], 40 + k)
    reps <- max(3L, as.integer(2e5 / (sizes$n[k] * sizes$p[k])))
    one <- function() for (r in seq_len(reps)) quorin_fit_of(d, threads = 1L)()
    many <- function() for (r in seq_len(reps)) quorin_fit_of(d, threads = team)()
    auto <- function() for (r in seq_len(reps)) quorin_fit_of(d)()
    t <- model_rounds(list(one = one, many = many, auto = auto), 5L) / reps
    data.frame(n = sizes$n[k], p = sizes$p[k],
               work = sizes$n[k] * (sizes$p[k] + 1),
               default = Quorin::quorin(d$x, d$y, iterations = 0)$settings$threads,
               one = t[["one"]], many = t[["many"]], auto = t[["auto"]])
  })
  list(team = team, table = do.call(rbind, rows))
}

# Every result of quorin(), dense and sparse, both tasks, identical on 1, 2,
# 3 and 8 threads.
identical_on_threads <- function() {
  d <- model_synthetic(20000L, 20L, 7)
  sparse <- methods::as(d$x * (abs(d$x) > 1), "CsparseMatrix")
  same <- TRUE
  for (x in list(d$x, sparse)) for (task in c("classification", "ranking")) {
    rows <- if (task == "ranking") 1:3000 else seq_len(nrow(d$x))
    fits <- lapply(c(1L, 2L, 3L, 8L), function(threads) {
      fit <- Quorin::quorin(x[rows, ], d$y[rows], task = task, threads = threads,
                            progress = FALSE)
      fit[c("coefficients", "scale", "bound", "error_bound", "objective",
            "rows")]
    })
    same <- same && all(vapply(fits[-1], identical, logical(1), fits[[1]]))
  }
  same
}

model_section <- function() {
  fmt <- function(t) {
    ifelse(t >= 1, sprintf("%.2f s", t), sprintf("%.1f ms", t * 1e3))
  }
  dense <- model_synthetic(1e5, 50, 5)
  ranking <- local({
    d <- model_synthetic(14000, 50, 57, sd = 0.3)
    keep <- c(which(d$y > 0)[1:5000], which(d$y < 0)[1:5000])
    list(x = d$x[keep, ], y = d$y[keep])
  })
  # The default fit chooses lambda by the error bound (a walk over the
  # grid); the single fit is the one at the lambda it chose.
  one_fit <- quorin_fit_of(dense, threads = 1L)()
  lambda <- one_fit$selection$lambda[one_fit$selection$selected]
  single_fit <- quorin_fit_of(dense, threads = 1L, lambda = lambda)()
  fit_times <- model_rounds(list(
    glm = glm_fit(dense),
    one = quorin_fit_of(dense, threads = 1L),
    single = quorin_fit_of(dense, threads = 1L, lambda = lambda),
    eight = quorin_fit_of(dense, threads = 8L),
    single_eight = quorin_fit_of(dense, threads = 8L, lambda = lambda),
    select = function() Quorin::quorin_select(dense$x, dense$y, threads = 1L,
                                              progress = FALSE)), 3L)
  chosen <- Quorin::quorin_select(dense$x, dense$y, threads = 1L,
                                  progress = FALSE)
  profile <- time_in_evaluations(quorin_fit_of(dense, threads = 1L))
  single_profile <- time_in_evaluations(quorin_fit_of(dense, threads = 1L,
                                                      lambda = lambda))
  parts <- fit_parts(dense, one_fit)
  select_evaluations <- evaluations_of(function() {
    Quorin::quorin_select(dense$x, dense$y, threads = 1L, progress = FALSE)
  })
  rank_times <- model_rounds(list(
    glm = glm_fit(ranking),
    quorin = function() Quorin::quorin(ranking$x, ranking$y, task = "ranking",
                                       threads = 1L, progress = FALSE)), 1L)
  memory <- model_memory("dense")
  wide <- model_memory("wide")
  teams <- threads_rows()
  identical_fits <- identical_on_threads()
  c(sprintf(paste("Dense: n = 100,000, p = 50 (a %.0f MiB X); ranking: 5,000 + 5,000 rows",
                  "of p = 50. Times are medians of interleaved rounds (3, 1 for ranking),",
                  "ratios to glm.fit's time in the same run."),
            object.size(dense$x) / 2^20),
    "",
    "| what | time | ratio | target |",
    "|---|---|---|---|",
    sprintf("| glm.fit, n = 100,000, p = 50 | %s | 1.00 | |", fmt(fit_times[["glm"]])),
    sprintf("| quorin(), default fit (lambda by the error bound), one thread | %s | %.3f x glm.fit | <= 0.25 |",
            fmt(fit_times[["one"]]), fit_times[["one"]] / fit_times[["glm"]]),
    sprintf("| quorin(), default fit, 8 threads | %s | %.3f x glm.fit | <= 0.12 |",
            fmt(fit_times[["eight"]]), fit_times[["eight"]] / fit_times[["glm"]]),
    sprintf("| quorin(lambda = %.4g), the single fit at that lambda, one thread (%d evaluations) | %s | %.3f x glm.fit | |",
            lambda, single_fit$evaluations, fmt(fit_times[["single"]]),
            fit_times[["single"]] / fit_times[["glm"]]),
    sprintf("| the single fit, 8 threads | %s | %.3f x glm.fit | |",
            fmt(fit_times[["single_eight"]]),
            fit_times[["single_eight"]] / fit_times[["glm"]]),
    sprintf("| quorin_select(), default grid of %d, one thread | %s | %.2f x the default fit, %.2f x the single fit | <= 4 |",
            nrow(chosen$selection), fmt(fit_times[["select"]]),
            fit_times[["select"]] / fit_times[["one"]],
            fit_times[["select"]] / fit_times[["single"]]),
    sprintf("| glm.fit, ranking rows | %s | 1.00 | |", fmt(rank_times[["glm"]])),
    sprintf("| quorin(task = \"ranking\"), one thread | %s | %.1f x glm.fit | <= 100 |",
            fmt(rank_times[["quorin"]]), rank_times[["quorin"]] / rank_times[["glm"]]),
    "",
    sprintf(paste("Time outside the risk evaluations of the default fit, one thread: %s of %s",
                  "(%.0f%%; target <= 15%%), measured by timing every call of the",
                  "evaluation entry (model_sums()) during one fit: the rest is the column",
                  "statistics, the copy of X (with the mapping of its pages), the",
                  "summary and R's own work."),
            fmt(profile$total - profile$inside), fmt(profile$total),
            100 * (profile$total - profile$inside) / profile$total),
    "",
    sprintf(paste("The same for the single fit at lambda = %.4g: %s of %s (%.0f%%)."),
            lambda, fmt(single_profile$total - single_profile$inside),
            fmt(single_profile$total),
            100 * (single_profile$total - single_profile$inside) /
              single_profile$total),
    "",
    sprintf(paste("Its parts, each timed alone (medians of 7 calls): the column statistics",
                  "%s, the build of the model (the standardised copy of X) %s, one",
                  "evaluation %s (%d of them: %s), the summary %s."),
            fmt(parts[["stats"]]), fmt(parts[["build"]]), fmt(parts[["evaluation"]]),
            single_fit$evaluations, fmt(single_fit$evaluations * parts[["evaluation"]]),
            fmt(parts[["summary"]])),
    "",
    sprintf(paste("The selection over the default grid of %d values makes one model and",
                  "%d evaluations, against %d for the default fit's walk and %d for",
                  "the single fit: each value of the grid is a fit of its own, from the",
                  "previous value's optimum, to the fit's tolerance."),
            nrow(chosen$selection), select_evaluations,
            evaluations_of(quorin_fit_of(dense, threads = 1L)),
            single_fit$evaluations),
    "",
    sprintf(paste("Peak memory added by the default fit (a fresh process holding X, its",
                  "high-water mark reset, then one fit): %.0f MiB, %.2f x the %.0f MiB of",
                  "X (target <= 1.3)."), memory[["added"]],
            memory[["added"]] / memory[["data"]], memory[["data"]]),
    "",
    sprintf(paste("A sparse 100 x 10^7 design with 200 non-zeros (a %.0f MiB dgCMatrix):",
                  "a default fit in %s, adding %.0f MiB to peak memory."),
            wide[["data"]], fmt(wide[["seconds"]]), wide[["added"]]),
    "",
    sprintf(paste("Default threads against one thread and against a team of %d (the",
                  "default above the threshold of %s rows x columns), time per fit:"),
            teams$team, format(Quorin:::single_thread_work, scientific = TRUE)),
    "",
    "| n | p | work | default threads | one thread | team | default | default / one |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %d | %d | %s | %d | %s | %s | %s | %.2f |", teams$table$n,
            teams$table$p, format(teams$table$work, scientific = TRUE),
            teams$table$default, fmt(teams$table$one), fmt(teams$table$many),
            fmt(teams$table$auto), teams$table$auto / teams$table$one),
    "",
    sprintf("Every result identical on 1, 2, 3 and 8 threads (dense and sparse, both tasks): %s.",
            if (identical_fits) "yes" else "NO"))
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) == 2L && args[1L] == "child") {
    model_memory_child(args[2L])
  } else {
    suppressPackageStartupMessages(library(Quorin))
    cat(model_section(), sep = "\n")
  }
}
