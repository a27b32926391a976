test_that("each bad argument is refused by name before any estimator runs", {
  d <- interface_data(n = 20)
  x <- d$x
  y <- d$y
  with_na <- x; with_na[3, "b"] <- NA
  with_inf <- x; with_inf[5, "a"] <- Inf
  words <- data.frame(a = x[, "a"], b = letters[1:20])
  cases <- list(
    list(args = list(x, y[-1]), message = "`x` has 20 rows but `y` has 19 values"),
    list(args = list(with_na, y), message = "`x` has missing values (column b)"),
    list(args = list(with_inf, y), message = "`x` has infinite values (column a)"),
    list(args = list(words, y), message = "`x` has non-numeric columns: b"),
    list(args = list(matrix("1", 20, 2), y), message = "`x` must be a numeric matrix or a data frame of numeric columns; it is character matrix"),
    list(args = list(x[, 0], y, intercept = FALSE), message = "`x` has no columns"),
    list(args = list(x[0, ], y[0]), message = "`x` has no rows"),
    list(args = list(cbind("(Intercept)" = 1, x), y), message = "`x` already has a column named \"(Intercept)\""),
    list(args = list(x, rep(1, 20)), message = "`y` has a single class"),
    list(args = list(x, y, lambda = 0), message = "`lambda` must be a single positive finite number; it is 0"),
    list(args = list(x, y, lambda = -2), message = "`lambda` must be a single positive finite number; it is -2"),
    list(args = list(x, y, lambda = Inf), message = "`lambda` must be a single positive finite number; it is Inf"),
    list(args = list(x, y, lambda = NA_real_), message = "`lambda` must be a single positive finite number; it is NA"),
    list(args = list(x, y, lambda = c(1, 2)), message = "`lambda` must be a single positive finite number; it is of length 2"),
    list(args = list(x, y, lambda = "1"), message = "`lambda` must be a single positive finite number; it is \"1\""),
    list(args = list(x, y, prior_var = 0), message = "`prior_var` must be a single positive finite number; it is 0"),
    list(args = list(x, y, prior_var = -1), message = "`prior_var` must be a single positive finite number"),
    list(args = list(x, y, epsilon = 0), message = "`epsilon` must be a single number strictly between 0 and 1; it is 0"),
    list(args = list(x, y, epsilon = 1), message = "`epsilon` must be a single number strictly between 0 and 1; it is 1"),
    list(args = list(x, y, epsilon = 1.5), message = "`epsilon` must be a single number strictly between 0 and 1"),
    list(args = list(x, y, iterations = -1), message = "`iterations` must be a single non-negative whole number; it is -1"),
    list(args = list(x, y, iterations = 2.5), message = "`iterations` must be a single non-negative whole number; it is 2.5"),
    list(args = list(x, y, batch_size = -3), message = "`batch_size` must be a single non-negative whole number; it is -3"),
    list(args = list(x, y, batch_size = 0.5), message = "`batch_size` must be a single non-negative whole number; it is 0.5"),
    list(args = list(x, y, init = c(0, 0)), message = "`init` must have length 3 (the starting mean, one entry per column of the design) or 4 (the mean, then the log-scale); it has 2"),
    list(args = list(x, y, init = rep(0, 5)), message = "`init` must have length 3 (the starting mean"),
    list(args = list(x, y, init = rep(0, 4), fit_scale = FALSE), message = "`init` must have length 3 (the starting mean, one entry per column of the design; no log-scale since fit_scale = FALSE); it has 4"),
    list(args = list(x, y, init = c(0, NA, 0)), message = "`init` must be numeric with finite values"),
    list(args = list(x, y, line_search = NA), message = "`line_search` must be TRUE or FALSE; it is NA"),
    list(args = list(x, y, fit_scale = "yes"), message = "`fit_scale` must be TRUE or FALSE; it is \"yes\""),
    list(args = list(x, y, intercept = 1), message = "`intercept` must be TRUE or FALSE; it is 1"),
    list(args = list(x, y, standardize = c(TRUE, FALSE)), message = "`standardize` must be TRUE or FALSE; it is of length 2"),
    list(args = list(x, y, prior.var = 2), message = "unused arguments: prior.var")
  )
  set.seed(11)
  for (case in cases) {
    before <- stream_state()
    expect_error(do.call(quorin, case$args), case$message, fixed = TRUE)
    expect_identical(stream_state(), before)
  }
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
    list(args = list(~ a + b, data = frame), message = "`formula` needs a response"),
    list(args = list(three ~ a + b, data = frame, task = "ranking"),
         message = "ranking needs two classes; `y` has 3: \"p\", \"q\", \"r\""),
    list(args = list(text ~ a, data = frame), message = "found character values: \"u\", \"v\""),
    list(args = list(label ~ a, data = missing_label, na.action = na.pass),
         message = "`y` has 1 missing values"),
    list(args = list(label ~ a, data = missing_a, na.action = na.pass),
         message = "`x` has missing values (column a)"),
    list(args = list(label ~ a, data = frame, lambda = -1),
         message = "`lambda` must be a single positive finite number")
  )
  for (case in cases) {
    expect_error(do.call(quorin, case$args), case$message, fixed = TRUE)
  }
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
