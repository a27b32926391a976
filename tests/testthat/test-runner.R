# The suite's runner (tools/run-tests.R, as `make test` runs it): a file
# that ends R counts as a failure, named, and the files after it still run.

test_that("a test file that ends R is a failure, and the files after it run", {
  runner <- normalizePath(test_path("..", "..", "tools", "run-tests.R"),
                          mustWork = FALSE)
  skip_if_not(file.exists(runner), "not in a checkout")
  dir <- tempfile("suite")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines('test_that("first", expect_true(TRUE))', file.path(dir, "test-a.R"))
  writeLines(c('test_that("second", expect_true(TRUE))',
               'test_that("ends R", tools::pskill(Sys.getpid(), tools::SIGKILL))'),
             file.path(dir, "test-b.R"))
  writeLines(c('test_that("third", { expect_true(TRUE); expect_true(TRUE) })',
               'test_that("fails", expect_true(FALSE))'),
             file.path(dir, "test-c.R"))
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), shQuote(runner), stdout = TRUE,
    stderr = TRUE, env = c(paste0("QUORIN_TEST_DIR=", dir),
                           "QUORIN_TESTS_ONE_PROCESS=")))
  expect_true(any(grepl("^test-b.R ended R", out)), label = paste(out, collapse = "\n"))
  # a, then c's two checks; c's failure and b's end
  expect_identical(utils::tail(out, 1L), "3 passed, 2 failed, 0 skipped")
  expect_identical(attr(out, "status"), 1L)
})
