# Runs the test suite against the installed package and ends with one plain
# line of totals; the exit status is non-zero when any test failed.
#
# The files run one after another in a child R process, which saves each
# file's results as it ends. A file that ends that process (a crash, a
# native stack overflow) counts as a failure, named, and the files after it
# run in a new process: one crash does not silence the rest. With
# QUORIN_TESTS_ONE_PROCESS=true (valgrind, which follows no children) they
# run in this process.
suppressPackageStartupMessages(library(testthat))
options(testthat.progress.max_fails = Inf)
# As when developers run the tests: what CRAN would skip runs here.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
test_path <- Sys.getenv("QUORIN_TEST_DIR", "tests/testthat")
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
reporter <- function() ProgressReporter$new(show_praise = FALSE)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0L && args[1L] == "--child") {
  out <- args[2L]
  for (file in args[-(1:2)]) {
    writeLines(file, file.path(out, "current"))
    results <- as.data.frame(test_file(file.path(test_path, file),
                                       package = "Quorin",
                                       load_package = "installed",
                                       reporter = reporter(),
                                       stop_on_failure = FALSE))
    saveRDS(results, file.path(out, paste0(file, ".rds")))
  }
  quit(status = 0L)
}

totals <- function(results, crashed = character()) {
  passed <- sum(results$passed)
  failed <- sum(results$failed) + sum(results$error) + length(crashed)
  skipped <- sum(results$skipped)
  if (length(crashed) > 0L) {
    cat(sprintf("\nEnded R before its end: %s\n", paste(crashed, collapse = ", ")))
  }
  cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
  quit(status = if (failed > 0L) 1L else 0L)
}

if (identical(Sys.getenv("QUORIN_TESTS_ONE_PROCESS"), "true")) {
  totals(as.data.frame(test_dir(test_path, package = "Quorin",
                                load_package = "installed",
                                reporter = reporter(),
                                stop_on_failure = FALSE)))
}

files <- sort(list.files(test_path, pattern = "^test.*\\.[rR]$"))
out <- tempfile("tests")
dir.create(out)
rscript <- file.path(R.home("bin"), "Rscript")
remaining <- files
crashed <- character()
while (length(remaining) > 0L) {
  unlink(file.path(out, "current"))
  status <- system2(rscript, c(shQuote(self), "--child", shQuote(out),
                               remaining))
  done <- remaining[file.exists(file.path(out, paste0(remaining, ".rds")))]
  remaining <- setdiff(remaining, done)
  if (length(remaining) == 0L) break
  current <- file.path(out, "current")
  ended <- if (file.exists(current)) readLines(current) else remaining[1L]
  cat(sprintf("\n%s ended R (exit status %d); the files after it run in a new process\n",
              ended, status))
  crashed <- c(crashed, ended)
  remaining <- setdiff(remaining, ended)
}
results <- do.call(rbind, lapply(setdiff(files, crashed), function(file) {
  readRDS(file.path(out, paste0(file, ".rds")))
}))
unlink(out, recursive = TRUE)
totals(results, crashed)
