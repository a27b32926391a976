# Every failure that a caller can reach through the module functions, with
# its message. The risk models' "dot(): objects must have the same number of
# elements" and the size error of the addition need a mean of other than
# p x 1 entries, which the entry points never build (they copy exactly p rows
# of init into a column), so they cannot be reached from R.

index_oob <- "Mat::operator(): index out of bounds"
indices_oob <- "Mat::operator(): indices out of bounds or incorrectly used"

# Each case: the arguments and what the message must be: `msg` exactly, the
# module layer's conversion `words`, or a `pattern`.
shared_error_cases <- function() {
  fx <- task_fixture(n = 6, p = 2)
  a <- function(...) fit_args(fx, ...)
  list(
    # Conversion of the arguments (one wrong argument at a time: the order
    # in which the module layer converts them is its own).
    list(a(init = c(0.1, 0.2, 0)), words = "not a matrix"),
    list(a(X = c(fx$X)), words = "not a matrix"),
    list(a(Y = c(fx$Y)), words = "not a matrix"),
    list(a(Y = as.data.frame(fx$Y)), words = "not a matrix"),
    list(a(X = as.character(fx$X)), words = "not a matrix"),   # dim checked first
    list(a(init = matrix("a")), words = "not compatible with requested type"),
    list(a(X = matrix(as.list(fx$X), 6)), words = "not compatible with requested type"),
    list(a(nbIter = 1:2), words = "expecting a single value"),
    list(a(lambda = c(1, 2)), words = "expecting a single value"),
    list(a(priorVar = numeric(0)), words = "expecting a single value"),
    list(a(lineSearch = c(TRUE, FALSE)), words = "expecting a single value"),
    list(a(epsilon = c(0.1, 0.2, 0.3)), words = "expecting a single value"),
    list(a(lambda = "a"), words = "not compatible with requested type"),
    list(a(nbIter = "2"), words = "not compatible with requested type"),
    list(a(batchSize = "0"), words = "not compatible with requested type"),
    list(a(lineSearch = "yes"), words = "not compatible with requested type"),
    list(a(withScale = list(1)), words = "not compatible with requested type"),
    # The start point.
    list(a(init = matrix(c(0.1, 0.2)), withScale = 1L), msg = index_oob),
    list(a(init = matrix(c(0.1, 0.2)), withScale = -3L), msg = index_oob),
    list(a(init = matrix(0.1), withScale = 0L), msg = indices_oob),
    list(a(init = matrix(0, 3, 0), withScale = 0L), msg = indices_oob),
    list(a(init = matrix(0, 3, 0), withScale = 1L), msg = index_oob),
    list(a(X = matrix(0, 6, 0), withScale = 0L), msg = indices_oob),
    list(a(X = matrix(0, 6, 0), withScale = 1L), msg = indices_oob),
    list(a(X = matrix(0, 6, 0), init = matrix(0, 0, 1), withScale = 1L), msg = index_oob),
    # The terms (for ranking, a label column without columns already fails
    # in the construction of the lists).
    list(a(Y = fx$Y[1:4, , drop = FALSE]), msg = index_oob),
    list(a(Y = matrix(0, 6, 0)), msg = index_oob),
    list(a(X = matrix(0, 0, 2), batchSize = 3L), msg = indices_oob),
    list(a(X = replace(fx$X, 3, NaN)), pattern = domain_pattern),
    list(a(X = replace(fx$X, 3, Inf)), pattern = domain_pattern),
    list(a(init = matrix(c(0, 0, -Inf)), nbIter = 3L), pattern = domain_pattern)
  )
}

expect_failure_message <- function(msg, case, info) {
  if (!is.null(case$msg)) expect_identical(msg, case$msg, info = info)
  if (!is.null(case$words)) expect_conversion_message(msg, case$words, info = info)
  if (!is.null(case$pattern)) expect_match(msg, case$pattern, info = info)
}

test_that("each failure reaches R with its message, the same for both tasks", {
  cases <- shared_error_cases()
  for (task in tasks) {
    for (k in seq_along(cases)) {
      msg <- error_message(estimate(task, cases[[k]][[1]]))
      expect_failure_message(msg, cases[[k]], info = paste(task, "case", k))
    }
  }
})

test_that("failures and their absence where the tasks differ", {
  fx <- task_fixture(n = 6, p = 2)
  one_obs <- list(X = matrix(1), Y = matrix(1), p = 1)
  # d = 2 (x_1 - x_2) = (1, 0) for the first pair; with m = (1, 5) g is 0.
  pair_rows <- list(X = rbind(c(0.5, 0), c(0, 0), c(0.25, 1)), Y = matrix(c(1, -1, -1)),
                    p = 2)
  no_error <- NA_character_
  cases <- list(
    # g = 1 - 1 = 0 with s = 0 in the final Obj; ranking has no pair to fail on.
    list(fit_args(one_obs, init = matrix(c(1, -Inf)), nbIter = 0L),
         classification = domain_pattern, ranking = no_error),
    list(fit_args(pair_rows, init = matrix(c(1, 5, -Inf)), nbIter = 0L),
         ranking = domain_pattern),
    list(fit_args(pair_rows, init = matrix(c(1, 5, -Inf)), nbIter = 1L),
         ranking = domain_pattern),
    # Sampling draws classification rows from X alone, ranking rows from the
    # lists of all labels.
    list(fit_args(fx, X = fx$X[1, , drop = FALSE], Y = matrix(c(1, -1, -1)),
                  batchSize = 2L),
         classification = no_error, ranking = indices_oob),
    list(fit_args(fx, Y = matrix(rep(1, 6)), batchSize = 2L),
         classification = no_error, ranking = index_oob),
    list(fit_args(fx, Y = matrix(rep(-1, 6)), nbIter = 2L, batchSize = 7L,
                  withScale = 0L),
         classification = no_error, ranking = index_oob))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    for (task in intersect(tasks, names(cs))) {
      info <- paste(task, "case", k)
      msg <- error_message(estimate(task, cs[[1]]))
      if (is.na(cs[[task]])) {
        expect_identical(msg, no_error, info = info)
      } else if (identical(cs[[task]], domain_pattern)) {
        expect_match(msg, domain_pattern, info = info)
      } else {
        expect_identical(msg, cs[[task]], info = info)
      }
    }
  }
  # s = 0 without g = 0 is no error: ln(0) makes the objective, and so the
  # bound, +Inf.
  for (task in tasks) {
    res <- estimate(task, fit_args(pair_rows, init = matrix(c(0.3, 5, -Inf)),
                                   nbIter = 0L, lambda = 1))
    expect_identical(res$bound, Inf, info = task)
  }
})

test_that("ranking labels that overflow a list fail in construction, before init", {
  X <- matrix(c(0.1, 0.4, -0.3), 3, 1)
  good_init <- matrix(c(0.2, 0))
  bad_init <- matrix(0, 0, 1)  # fails with another message
  call <- function(init, y) {
    error_message(estimate("ranking", list(init = init, X = X, Y = matrix(y),
                                           nbIter = 0L, lambda = 1, priorVar = 1,
                                           lineSearch = FALSE, batchSize = 0L,
                                           withScale = 0L, epsilon = 0.05)))
  }
  expect_identical(call(bad_init, c(1, -1, -1)), indices_oob)
  for (y in list(c(1, 0, 0), c(1, 1, -2), c(1.5, 0.5, -1), c(0, 0, 0) + 0.2)) {
    for (init in list(good_init, bad_init)) {
      expect_identical(call(init, y), index_oob, info = paste(y, collapse = " "))
    }
  }
})

test_that("ranking labels whose sum cannot count positives are rejected before sizing", {
  X <- matrix(c(0.1, 0.4, -0.3), 3, 1)
  call <- function(init, Y) {
    estimate("ranking", list(init = init, X = X, Y = Y, nbIter = 0L, lambda = 1,
                             priorVar = 1, lineSearch = FALSE, batchSize = 0L,
                             withScale = 1L, epsilon = 0.05))
  }
  prefix <- "HingeAUC: labels must be +1 (positive) or -1 (negative); "
  cases <- list(
    list(Y = matrix(c(5, 5, 5)), sum = "9"),
    list(Y = cbind(c(1, 1, -1), c(1, 1, 1)), sum = "5"),
    list(Y = matrix(c(-3, -3, 1)), sum = "-1"),
    list(Y = matrix(c(2, 2, 2.5)), sum = "4.75"),
    list(Y = matrix(c(1, Inf, -1)), sum = "inf")
  )
  for (cs in cases) {
    for (init in list(matrix(c(0.2, 0)), matrix(0, 0, 0))) {
      expect_identical(error_message(call(init, cs$Y)),
                       paste0(prefix, "their sum implies ", cs$sum,
                              " positives among 3 observations"))
    }
  }
  # A NaN label makes the sum NaN, however the platform spells it.
  expect_match(error_message(call(matrix(c(0.2, 0)), matrix(c(1, NaN, -1)))),
               paste0("^", gsub("([().+])", "\\\\\\1", prefix),
                      "their sum implies -?(nan|NaN) positives among 3 observations$"))
  # Just inside the limits: sums of -0.5 and of n + 0.5 positives.
  expect_no_error(call(matrix(c(0.2, 0)), matrix(c(-1, -1, -2))))
  expect_no_error(call(matrix(c(0.2, 0)), cbind(c(1, 1, 1), c(-1, -1, 0))))
})
