# A longer fuzz campaign than the test suite's, against the installed
# package: the same generator and checks (tests/testthat/helper-fuzz.R).
#   QUORIN_FUZZ_SECONDS       time budget of each campaign (default 300)
#   QUORIN_FUZZ_CASES         case budget of each campaign (default 1e6)
#   QUORIN_FUZZ_SEED          first seed (default: drawn, and printed)
#   QUORIN_FUZZ_CALL_SECONDS  time limit of a call expected to be short
#                             (default 30; one that may run for hours gets 1)
# The seed of the case being run is kept in fuzz-last-case.txt, so a case
# that takes the session down can be replayed; a rerun with that seed as
# QUORIN_FUZZ_SEED and QUORIN_FUZZ_CASES=1 repeats it alone.
suppressPackageStartupMessages(library(Quorin))
source(file.path("tests", "testthat", "helper-fuzz.R"))

seconds <- fuzz_budget("QUORIN_FUZZ_SECONDS", 300)
cases <- fuzz_budget("QUORIN_FUZZ_CASES", 1e6)
call_seconds <- fuzz_budget("QUORIN_FUZZ_CALL_SECONDS", 30)
seed <- fuzz_budget("QUORIN_FUZZ_SEED", sample.int(1e8, 1L))
log <- "fuzz-last-case.txt"

report <- function(title, bad) {
  counts <- attr(bad, "counts")
  cat(sprintf("%s: %d cases (%s), %d with problems\n", title, sum(counts),
              paste(names(counts), counts, sep = " ", collapse = ", "),
              nrow(bad)))
  if (nrow(bad)) print(utils::head(bad, 50L), right = FALSE)
  nrow(bad)
}

cat(sprintf("fuzz: seed %.0f, %g s and at most %g cases per campaign\n",
            seed, seconds, cases))
problems <- report("module functions",
                   fuzz_native_campaign(seed, cases, seconds, call_seconds, log))
problems <- problems +
  report("quorin()", fuzz_interface_campaign(seed, cases, seconds,
                                             call_seconds, log))
unlink(log)
cat(sprintf("%d passed, %d failed\n", as.integer(problems == 0),
            as.integer(problems > 0)))
quit(status = if (problems > 0) 1L else 0L)
