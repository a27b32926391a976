# A text-like sparse problem: n = 10^5 rows, p = 10^5 columns, 50 non-zeros
# per row (word counts of one), labels from a planted linear rule with noise.
# quorin() on the dgCMatrix beside LiblineaR's hinge SVM on the same matrix
# (its default, and single fits of both optimizers):
# fit time and test error in this process, peak memory each in a fresh child
# process. Sourced by bench/bench.R, which puts sparse_section() into
# bench/results.md; run on its own (Rscript bench/sparse.R, from the package
# root) it prints the section. One thread throughout.

sparse_problem <- function(n, p = 1e5, per_row = 50L, seed = 1L) {
  set.seed(seed)
  rule <- stats::rnorm(p)
  set.seed(seed + n)
  x <- Matrix::sparseMatrix(i = rep(seq_len(n), each = per_row),
                            j = sample.int(p, n * per_row, replace = TRUE),
                            x = 1, dims = c(n, p))
  x@x[] <- 1  # a word drawn twice in a row still counts once
  score <- as.vector(x %*% rule)
  noise <- stats::rnorm(n, sd = 0.5 * stats::sd(score))
  list(x = x, y = ifelse(score + noise > 0, 1, -1))
}

sparse_train <- function() sparse_problem(1e5)
sparse_test <- function() sparse_problem(2e4)

# LiblineaR reads rows; its own conversion of a dgCMatrix goes through a
# dense matrix, so it is given the row-compressed copy (converted in its
# timing).
sparse_methods <- function() {
  fitted <- function(...) {
    function(x, y) {
      fit <- Quorin::quorin(x, y > 0, threads = 1L, progress = FALSE, ...)
      function(new) stats::predict(fit, new, type = "link")
    }
  }
  # quorin()'s default chooses lambda by the error bound, a walk over its
  # grid (a descent makes its iterations at every value walked); one fit at
  # lambda = sqrt(2 n) is the time of a single fit.
  one_fit <- sqrt(2 * 1e5)
  methods <- list(
    "quorin, L-BFGS" = fitted(),
    "quorin, L-BFGS, one fit at lambda = sqrt(2n)" = fitted(lambda = one_fit),
    "quorin, descent (500 iterations), one fit at lambda = sqrt(2n)" =
      fitted(optimizer = "descent", lambda = one_fit))
  if (requireNamespace("LiblineaR", quietly = TRUE)) {
    methods[["LiblineaR, L2 hinge SVM (type 3)"]] <- function(x, y) {
      rows <- methods::as(x, "RsparseMatrix")
      fit <- LiblineaR::LiblineaR(rows, y, type = 3L)
      function(new) {
        as.numeric(as.character(stats::predict(
          fit, methods::as(new, "RsparseMatrix"))$predictions))
      }
    }
  }
  methods
}

# kB of a line of /proc/self/status.
proc_status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# In a child process: the training data, then the peak resident memory that
# one fit adds to it (the high-water mark is reset after the data are made).
sparse_memory_child <- function(method) {
  suppressPackageStartupMessages(library(Quorin))
  train <- sparse_train()
  invisible(gc())
  before <- proc_status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  invisible(sparse_methods()[[method]](train$x, train$y))
  peak <- proc_status_kb("VmHWM")
  cat(sprintf("%.0f %.0f %.0f\n", before, peak,
              as.numeric(utils::object.size(train$x)) / 1024))
}

sparse_memory <- function(method) {
  out <- tryCatch(system2(file.path(R.home("bin"), "Rscript"),
                          c(file.path("bench", "sparse.R"), "child",
                            shQuote(method)), stdout = TRUE, stderr = FALSE),
                  error = function(e) character())
  numbers <- as.numeric(strsplit(utils::tail(out, 1L), " ")[[1L]])
  if (length(numbers) != 3L) return(c(before = NA, peak = NA, data = NA))
  stats::setNames(numbers / 1024, c("before", "peak", "data"))
}

sparse_section <- function() {
  train <- sparse_train()
  test <- sparse_test()
  data_mb <- as.numeric(utils::object.size(train$x)) / 2^20
  rows <- lapply(names(sparse_methods()), function(name) {
    method <- sparse_methods()[[name]]
    seconds <- system.time(predictor <- method(train$x, train$y))[["elapsed"]]
    error <- mean(sign(predictor(test$x)) != test$y)
    memory <- sparse_memory(name)
    data.frame(method = name, seconds = seconds, error = error,
               extra = memory[["peak"]] - memory[["before"]],
               stringsAsFactors = FALSE)
  })
  table <- do.call(rbind, rows)
  check <- stats::median(vapply(1:5, function(k) {
    system.time(Quorin:::check_sparse_x(train$x))[["elapsed"]]
  }, numeric(1)))
  reference <- table$seconds[grepl("^LiblineaR", table$method)]
  ratio <- if (length(reference) == 1L) table$seconds / reference else NA
  c(sprintf(paste("Training: n = 100,000, p = 100,000, 50 non-zeros per row",
                  "(a dgCMatrix of %.0f MiB); test: 20,000 rows of the same",
                  "rule. One thread; %d cores on the machine. Peak memory:",
                  "what one fit adds to the resident set of a fresh process",
                  "that holds the training data (high-water mark reset after",
                  "making them)."), data_mb, parallel::detectCores()),
    "",
    "| method | fit time | time / LiblineaR's | peak memory added | / size of x | test error |",
    "|---|---|---|---|---|---|",
    sprintf("| %s | %.2f s | %s | %.0f MiB | %.2f | %.4f |", table$method,
            table$seconds, ifelse(is.na(ratio), "", sprintf("%.2f", ratio)),
            table$extra, table$extra / data_mb, table$error),
    "",
    sprintf(paste("Checking the dgCMatrix's slots before any native code reads them",
                  "(Matrix's validity method and the end of `p`) takes %.1f ms, %.1f%%",
                  "of the L-BFGS fit."), 1e3 * check,
            100 * check / table$seconds[table$method == "quorin, L-BFGS"]),
    "",
    "Targets: peak memory at most 3 x the size of x plus O(p); fit time within 2 x LiblineaR's.")
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) == 2L && args[1L] == "child") {
    sparse_memory_child(args[2L])
  } else {
    cat(sparse_section(), sep = "\n")
  }
}
