# Whatever reaches the estimators, the session survives with a result of the
# documented shape or an R error with a known message. Budgets are counts of
# cases, capped in time; `make fuzz` raises them (tools/fuzz.R).

test_that("random bad input to the module functions gives results or clean errors", {
  cases <- fuzz_budget("QUORIN_FUZZ_CASES", 3000)
  seconds <- fuzz_budget("QUORIN_FUZZ_SECONDS", 20)
  call_seconds <- fuzz_budget("QUORIN_FUZZ_CALL_SECONDS", 30)
  seed <- fuzz_budget("QUORIN_FUZZ_SEED", 20261222)
  bad <- fuzz_native_campaign(seed, cases, seconds, call_seconds)
  counts <- attr(bad, "counts")
  expect_identical(bad$problem[seq_len(min(nrow(bad), 5L))], character(0),
                   label = paste("problems at seeds", paste(bad$seed, collapse = " ")))
  # The mixture reaches the optimisers, not only the argument checks.
  expect_gt(counts[["value"]], 0.1 * sum(counts))
  expect_gt(counts[["error"]], 0.1 * sum(counts))
})

# Inputs at the edges that a random campaign rarely reaches, with what each
# must give.
test_that("inputs at the limits stop, fail cleanly or give a sane value", {
  X <- cbind(c(1, -1, 2, -2), 1)
  Y <- matrix(c(1, -1, 1, -1))
  init <- matrix(0, 3, 1)
  cases <- list(
    # 2^31 - 1 iterations must stop when R is interrupted.
    list(fun = "GDHingeCxx",
         args = list(init, X, Y, .Machine$integer.max, 1, 1, TRUE, 0, 1, 0.05),
         kind = "interrupted"),
    list(fun = "GDHingeAUCCxx",
         args = list(init, X, Y, .Machine$integer.max, 1, 1, FALSE, 2, 0, 0.05),
         kind = "interrupted"),
    # Label sums far outside 0..n cannot size the pair lists.
    list(fun = "GDHingeAUCCxx",
         args = list(init, X, matrix(c(1e300, -1, 1, -1)), 5, 1, 1, FALSE, 0, 1, 0.05),
         kind = "error", pattern = "^HingeAUC: labels must be"),
    list(fun = "GDHingeAUCCxx",
         args = list(init, X, matrix(-1e300, 4, 1), 5, 1, 1, FALSE, 0, 1, 0.05),
         kind = "error", pattern = "^HingeAUC: labels must be"),
    list(fun = "GDHingeAUCCxx",
         args = list(init, X, matrix(1, 4, 3), 5, 1, 1, FALSE, 0, 1, 0.05),
         kind = "error", pattern = "^HingeAUC: labels must be"),
    list(fun = "GDHingeAUCCxx",
         args = list(init, X, matrix(c(NaN, 1, -1, 1)), 5, 1, 1, FALSE, 0, 1, 0.05),
         kind = "error", pattern = "^HingeAUC: labels must be"),
    # A sampled pair past the end of X fails as a row of X out of range.
    list(fun = "GDHingeAUCCxx",
         args = list(init, X[1:2, ], Y, 3, 1, 1, FALSE, 1, 1, 0.05),
         kind = "error",
         message = "Mat::operator(): indices out of bounds or incorrectly used"),
    # One evaluation of 2^31 - 1 terms with nothing to draw from.
    list(fun = "GDHingeCxx",
         args = list(init, X[0, , drop = FALSE], Y, 1, 1, 1, FALSE,
                     .Machine$integer.max, 1, 0.05),
         kind = "error",
         message = "Mat::operator(): indices out of bounds or incorrectly used"),
    # A gradient of norm 0 (zero rows at the prior's optimum) leaves the
    # iterate in place.
    list(fun = "GDHingeCxx",
         args = list(init, matrix(0, 4, 2), Y, 10, 1, 1, TRUE, 0, 1, 0.05),
         kind = "value", fitted_m = matrix(0, 1, 2), fitted_s = 0))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    cs$long <- identical(cs$kind, "interrupted")
    fuzz_quiet()
    out <- fuzz_native_call(cs, seconds = 30)
    fuzz_loud()
    label <- sprintf("limit case %d (%s)", k, cs$fun)
    expect_identical(out$kind, cs$kind, label = label)
    if (!is.null(cs$pattern)) expect_match(out$message, cs$pattern, label = label)
    if (!is.null(cs$message)) expect_identical(out$message, cs$message, label = label)
    if (!is.null(cs$fitted_m)) {
      expect_identical(out$value$m, cs$fitted_m, label = label)
      expect_identical(out$value$s, cs$fitted_s, label = label)
    }
    expect_true(is.finite(runif(1)), label = label)
  }
})

test_that("random bad input to quorin() gives a \"quorin\" object or a clean error", {
  cases <- fuzz_budget("QUORIN_FUZZ_CASES", 600)
  seconds <- fuzz_budget("QUORIN_FUZZ_SECONDS", 8)
  call_seconds <- fuzz_budget("QUORIN_FUZZ_CALL_SECONDS", 30)
  seed <- fuzz_budget("QUORIN_FUZZ_SEED", 20261222)
  bad <- fuzz_interface_campaign(seed, cases, seconds, call_seconds)
  counts <- attr(bad, "counts")
  expect_identical(bad$problem[seq_len(min(nrow(bad), 5L))], character(0),
                   label = paste("problems at seeds", paste(bad$seed, collapse = " ")))
  expect_gt(counts[["value"]] + counts[["error"]], 0)
})
