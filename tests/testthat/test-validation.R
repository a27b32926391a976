test_that("each bad argument is refused by name before any estimator runs", {
  d <- interface_data(n = 20)
  x <- d$x
  y <- d$y
  with_na <- x; with_na[3, "b"] <- NA
  with_inf <- x; with_inf[5, "a"] <- Inf
  words <- data.frame(a = x[, "a"], b = letters[1:20])
  cases <- list(
    "x, y[-1]" = list(x, y[-1]),
    "with_na, y" = list(with_na, y),
    "with_inf, y" = list(with_inf, y),
    "words, y" = list(words, y),
    "matrix(\"1\", 20, 2), y" = list(matrix("1", 20, 2), y),
    "x[, 0], y, intercept = FALSE" = list(x[, 0], y, intercept = FALSE),
    "x[, 0], y" = list(x[, 0], y),
    "x, y, task = NA" = list(x, y, task = NA),
    "x, y, task = \"regression\"" = list(x, y, task = "regression"),
    "x, rep(c(\"no\", \"yes\"), 10)" = list(x, rep(c("no", "yes"), 10)),
    "x[0, ], y[0]" = list(x[0, ], y[0]),
    "cbind(\"(Intercept)\" = 1, x), y" = list(cbind("(Intercept)" = 1, x), y),
    "x, rep(1, 20)" = list(x, rep(1, 20)),
    "x, y, lambda = 0" = list(x, y, lambda = 0),
    "x, y, lambda = -2" = list(x, y, lambda = -2),
    "x, y, lambda = Inf" = list(x, y, lambda = Inf),
    "x, y, lambda = NA_real_" = list(x, y, lambda = NA_real_),
    "x, y, lambda = c(1, 2)" = list(x, y, lambda = c(1, 2)),
    "x, y, lambda = \"1\"" = list(x, y, lambda = "1"),
    "x, y, prior_var = 0" = list(x, y, prior_var = 0),
    "x, y, prior_var = -1" = list(x, y, prior_var = -1),
    "x, y, epsilon = 0" = list(x, y, epsilon = 0),
    "x, y, epsilon = 1" = list(x, y, epsilon = 1),
    "x, y, epsilon = 1.5" = list(x, y, epsilon = 1.5),
    "x, y, iterations = -1" = list(x, y, iterations = -1),
    "x, y, iterations = 2.5" = list(x, y, iterations = 2.5),
    "x, y, batch_size = -3" = list(x, y, batch_size = -3),
    "x, y, batch_size = 0.5" = list(x, y, batch_size = 0.5),
    "x, y, init = c(0, 0)" = list(x, y, init = c(0, 0)),
    "x, y, init = rep(0, 5)" = list(x, y, init = rep(0, 5)),
    "x, y, init = rep(0, 4), fit_scale = FALSE" = list(x, y, init = rep(0, 4), fit_scale = FALSE),
    "x, y, init = c(0, NA, 0)" = list(x, y, init = c(0, NA, 0)),
    "x, y, line_search = NA" = list(x, y, line_search = NA),
    "x, y, fit_scale = \"yes\"" = list(x, y, fit_scale = "yes"),
    "x, y, intercept = 1" = list(x, y, intercept = 1),
    "x, y, standardize = c(TRUE, FALSE)" = list(x, y, standardize = c(TRUE, FALSE)),
    "x, y, prior.var = 2" = list(x, y, prior.var = 2)
  )
  set.seed(11)
  messages <- vapply(cases, function(args) {
    before <- stream_state()
    message <- error_message(do.call(quorin, args))
    expect_identical(stream_state(), before)
    message
  }, character(1))
  # each message whole, as users read it
  expect_snapshot(cat(sprintf("quorin(%s):\n  %s\n", names(messages), messages),
                      sep = ""))
  # the detector works: a fit that does run and draws terms moves the stream
  before <- stream_state()
  quorin(x, y, iterations = 1, batch_size = 5)
  expect_false(identical(stream_state(), before))
})

test_that("the formula method names the response and checks its data", {
  d <- interface_data(n = 20)
  frame <- d$frame
  frame$three <- factor(rep(c("p", "q", "r"), length.out = 20))
  frame$text <- rep(c("u", "v"), 10)
  missing_label <- frame
  missing_label$label[4] <- NA
  missing_a <- frame
  missing_a$a[2] <- NA
  cases <- list(
    "~ a + b, data = frame" = list(~ a + b, data = frame),
    "three ~ a + b, data = frame, task = \"ranking\"" = list(three ~ a + b, data = frame, task = "ranking"),
    "text ~ a, data = frame" = list(text ~ a, data = frame),
    "label ~ a, data = missing_label, na.action = na.pass" = list(label ~ a, data = missing_label, na.action = na.pass),
    "label ~ a, data = missing_a, na.action = na.pass" = list(label ~ a, data = missing_a, na.action = na.pass),
    "label ~ a, data = frame, lambda = -1" = list(label ~ a, data = frame, lambda = -1)
  )
  messages <- vapply(cases, function(args) error_message(do.call(quorin, args)),
                     character(1))
  expect_snapshot(cat(sprintf("quorin(%s):\n  %s\n", names(messages), messages),
                      sep = ""))
})

test_that("a bound that cannot be formed is NA, and print and summary name the limit", {
  d <- interface_data(n = 20)
  cases <- list(
    # t = 0 exactly: prior_var * lambda^2 = 4n = 80
    list(task = "classification", prior_var = 5, lambda = 4,
         message = "prior_var * lambda^2 must stay below 4n = 80, that is lambda below 4 with prior_var = 5"),
    list(task = "classification", prior_var = 1, lambda = 100,
         message = "4n = 80, that is lambda below 8.944"),
    # ranking: 2(n - 1) = 38
    list(task = "ranking", prior_var = 2, lambda = 5,
         message = "prior_var * lambda^2 must stay below 2(n - 1) = 38, that is lambda below 4.359 with prior_var = 2")
  )
  # the error bound is the certificate of record: past the limit the fit
  # says why it has no hinge bound, and raises no warning
  for (case in cases) {
    expect_no_warning(
      fit <- quorin(d$x, d$y, task = case$task, prior_var = case$prior_var,
                    lambda = case$lambda))
    expect_true(is.na(fit$bound))
    expect_false(identical(fit$bound, -1))
    expect_true(is.finite(fit$error_bound))
    for (shown in list(capture.output(print(fit)),
                       capture.output(print(summary(fit))))) {
      text <- gsub("\\s+", " ", paste(shown, collapse = " "))
      expect_match(text, "Hinge bound: not available: prior_var * lambda^2",
                   fixed = TRUE)
      expect_match(text, case$message, fixed = TRUE)
    }
  }
  # just inside the limit the bound is there, and no warning
  expect_no_warning(fit <- quorin(d$x, d$y, prior_var = 5, lambda = 3.99))
  expect_true(is.finite(fit$bound))
})
