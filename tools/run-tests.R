# Runs the test suite against the installed package and ends with one plain
# line of totals; the exit status is non-zero when any test failed.
suppressPackageStartupMessages(library(testthat))
options(testthat.progress.max_fails = Inf)
# As when developers run the tests: what CRAN would skip runs here.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
results <- as.data.frame(test_dir("tests/testthat", package = "Quorin",
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0L) 1L else 0L)
