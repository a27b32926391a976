# What users of glm, glmnet, LiblineaR and e1071 bring to the methods of a
# fit: arguments that would vanish into `...`, glm's covariance and
# likelihood, warnings that flood a loop, missing columns and repeated names.

method_fits <- function() {
  d <- interface_data()
  frame <- d$frame
  frame$three <- factor(cut(frame$a, c(-Inf, 4, 6, Inf)),
                        labels = c("lo", "mid", "hi"))
  list(d = d,
       fit = quorin(label ~ a + b, data = frame, iterations = 40),
       multi = quorin(three ~ a + b, data = frame, iterations = 40,
                      multiclass = "ovr"),
       joint = quorin(three ~ a + b, data = frame, iterations = 40),
       chosen = suppressWarnings(quorin_select(label ~ a + b, data = frame,
                                               lambda = c(2, 4, 8),
                                               iterations = 40)))
}

test_that("a method refuses what it does not use, by name, with the other package's meaning", {
  f <- method_fits()
  new <- f$d$frame[1:5, ]
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(call = quote(predict(fit, newx = new)), says = "`newx` is not an argument of predict(): `newx` is glmnet's and LiblineaR's name for `newdata`"),
    list(call = quote(predict(fit, new, s = 0.01)), says = "`s` is not an argument of predict(): `s` is glmnet's choice of lambda"),
    list(call = quote(predict(fit, new, se.fit = TRUE)), says = "predictions have no standard errors; type = \"prob\""),
    list(call = quote(predict(fit, new, probability = TRUE)), says = "probabilities come with type = \"prob\""),
    list(call = quote(predict(fit, new, type = "response")), says = "it is \"response\": glm's and glmnet's type = \"response\" is type = \"prob\" here"),
    list(call = quote(fitted(fit, newdata = new)), says = "`newdata` is not an argument of fitted(): this is of the training rows"),
    list(call = quote(residuals(fit, type = "deviance")), says = "`type` must be one of \"response\"; it is \"deviance\": the fit has no likelihood"),
    list(call = quote(coef(fit, s = "lambda.min")), says = "`s` is not an argument of coef()"),
    list(call = quote(summary(fit, correlation = TRUE)), says = "`correlation` is not an argument of summary(): the weights are independent"),
    list(call = quote(print(summary(fit), signif.stars = TRUE)), says = "`signif.stars` is not an argument of print(): the coefficients carry no tests"),
    list(call = quote(print(fit, prior.var = 1)), says = "unused arguments: prior.var"),
    list(call = quote(vcov(fit, complete = FALSE)), says = "`complete` is not an argument of vcov()"),
    list(call = quote(confint(fit, trace = TRUE)), says = "`trace` is not an argument of confint(): the intervals are those of the fitted Gaussian"),
    list(call = quote(model.matrix(fit, data = new)), says = "`data` is not an argument of model.matrix()"),
    list(call = quote(plot(fit, xvar = "lambda")), says = "`xvar` is not an argument of plot(): a fit has one lambda"),
    list(call = quote(plot(fit, which = 1)), says = "`which` must be \"scores\" or \"coefficients\"; it is 1"),
    list(call = quote(plot(fit, colour = "red")), says = "unused arguments: colour"),
    list(call = quote(predict(multi, newx = new)), says = "`newx` is glmnet's and LiblineaR's name for `newdata`"),
    list(call = quote(coef(multi, s = 1)), says = "`s` is not an argument of coef()"),
    list(call = quote(residuals(multi, newdata = new)), says = "`newdata` is not an argument of residuals()"),
    list(call = quote(print(summary(multi), signif.stars = FALSE)), says = "the coefficients carry no tests"),
    list(call = quote(plot(multi, label = TRUE)), says = "`label` is not an argument of plot()"),
    list(call = quote(predict(joint, new, se.fit = TRUE)), says = "predictions have no standard errors"),
    list(call = quote(fitted(joint, newdata = new)), says = "`newdata` is not an argument of fitted(): this is of the training rows"),
    list(call = quote(residuals(joint, type = "pearson")), says = "the fit has no likelihood"),
    list(call = quote(summary(joint, correlation = TRUE)), says = "the weights are independent"),
    list(call = quote(print(summary(joint), signif.stars = FALSE)), says = "the coefficients carry no tests"),
    list(call = quote(confint(joint, trace = TRUE)), says = "the intervals are those of the fitted Gaussian"),
    list(call = quote(plot(joint, xvar = "lambda")), says = "`xvar` is not an argument of plot(): a fit has one lambda"),
    list(call = quote(print(chosen, s = 1)), says = "`s` is not an argument of print()"),
    list(call = quote(plot(chosen, xvar = "lambda")), says = "`xvar` is not an argument of plot()")
  )
  for (case in cases) {
    message <- tryCatch({
      eval(case$call, f)
      "no error"
    }, error = conditionMessage)
    expect_true(grepl(case$says, message, fixed = TRUE),
                label = paste(deparse(case$call), "->", message))
  }
  # graphical parameters go through to the plot
  expect_silent(plot(f$fit, col = "grey", border = "red", medlwd = 3, las = 0))
  expect_silent(plot(f$fit, which = "coefficients", pch = 2, cex = 1.5))
  expect_silent(plot(f$multi, which = "coefficients", col = "blue"))
  expect_silent(plot(f$chosen, lwd = 2, ylim = c(0, 1)))
})

test_that("vcov() is the covariance of the coefficients of weights drawn from the fitted Gaussian", {
  d <- interface_data()
  x <- cbind(d$x, k = 3)                     # k is aliased with the intercept
  set.seed(11)
  on.exit(set.seed(NULL))
  for (intercept in c(TRUE, FALSE)) {
    for (standardize in c(TRUE, FALSE)) {
      label <- paste("intercept", intercept, "standardize", standardize)
      fit <- suppressMessages(quorin(x, d$y, intercept = intercept,
                                     standardize = standardize, iterations = 60))
      design <- model.matrix(fit)[, !fit$aliased, drop = FALSE]
      fitted_scale <- if (standardize) {
        centring <- fit$standardization
        sweep(sweep(design, 2L, centring$center), 2L, centring$scale, "/")
      } else design
      # draws on the fitted scale, carried to the columns as given by
      # matching the scores of every training row
      draws <- matrix(rnorm(40000 * length(fit$mean), fit$mean, fit$scale),
                      ncol = 40000)
      coefficients <- qr.solve(design, fitted_scale %*% draws)
      expected <- stats::cov(t(coefficients))
      reported <- vcov(fit)
      kept <- !fit$aliased
      expect_identical(dimnames(reported), list(names(coef(fit)), names(coef(fit))))
      expect_true(all(is.na(reported[!kept, ])) && all(is.na(reported[, !kept])))
      normaliser <- sqrt(outer(diag(expected), diag(expected)))
      expect_lt(max(abs(reported[kept, kept] - expected) / normaliser), 0.03,
                label = label)
      # each central interval holds its share of the drawn coefficients
      intervals <- confint(fit, level = 0.8)
      expect_identical(colnames(intervals), c("10 %", "90 %"))
      inside <- coefficients >= intervals[kept, 1] & coefficients <= intervals[kept, 2]
      expect_lt(max(abs(rowMeans(inside) - 0.8)), 0.01, label = label)
      expect_true(all(is.na(intervals[!kept, ])))
      expect_identical(confint(fit, "a", level = 0.8), intervals["a", , drop = FALSE])
      expect_identical(confint(fit, 2, level = 0.8), intervals[2, , drop = FALSE])
    }
  }
  expect_error(confint(fit, level = 95), "`level` must be a single number strictly between 0 and 1")
  expect_error(confint(fit, "z"), "`parm` names no coefficient: z")
})

test_that("a multiclass fit's covariance is block diagonal, one block per class", {
  f <- method_fits()
  covariance <- vcov(f$multi)
  terms <- names(coef(f$multi)[, 1])
  expect_identical(rownames(covariance),
                   paste(rep(f$multi$classes, each = 3), terms, sep = ":"))
  for (k in seq_along(f$multi$classes)) {
    rows <- (k - 1) * 3 + 1:3
    expect_identical(unname(covariance[rows, rows]),
                     unname(vcov(f$multi$fits[[k]])))
    expect_true(all(covariance[rows, -rows] == 0))
  }
  intervals <- confint(f$multi, level = 0.9)
  expect_identical(dim(intervals), c(3L, 2L, 3L))
  expect_identical(intervals[, , "mid"], confint(f$multi$fits$mid, level = 0.9))
})

test_that("glm's likelihood methods say that the fit has no likelihood", {
  f <- method_fits()
  for (fit in list(f$fit, f$multi, f$joint, f$chosen)) {
    for (what in c("logLik", "AIC", "BIC", "deviance", "df.residual", "anova",
                   "drop1")) {
      expect_error(do.call(what, list(fit)),
                   sprintf("a quorin fit has no likelihood, hence no %s(): ", what),
                   fixed = TRUE)
    }
    expect_error(stats::step(fit, trace = 0),
                 "a quorin fit has no likelihood, hence no step() nor extractAIC(): ",
                 fixed = TRUE)
  }
  # A fit of a matrix has no terms, which step() asks for first.
  expect_error(stats::step(quorin(f$d$x, f$d$y, iterations = 40), trace = 0),
               "has no terms (fit a formula for them); nor has any quorin fit a likelihood",
               fixed = TRUE)
  expect_error(AIC(f$fit), "compare fits by their bounds", fixed = TRUE)
})

test_that("every warning has its class, and each class is in the help", {
  d <- interface_data()
  small <- interface_data(n = 6)
  raised <- list(
    quorin_not_converged = function() quorin(d$x, d$y, iterations = 1),
    quorin_no_error_bound = function() quorin(small$x, small$y, iterations = 5),
    quorin_small_lambda = function() quorin(d$x, d$y, lambda = 1e-4),
    quorin_selection_at_edge = function() quorin_select(d$x, d$y, lambda = c(1, 2),
                                                        iterations = 20),
    quorin_grid_past_limit = function() quorin_select(d$x, d$y, lambda = c(2, 50),
                                                      criterion = "hinge",
                                                      iterations = 20)
  )
  rd <- tools::Rd_db("Quorin")[["quorin.Rd"]]
  help <- paste(capture.output(tools::Rd2txt(rd)), collapse = " ")
  for (class in names(raised)) {
    seen <- list()
    withCallingHandlers(raised[[class]](), warning = function(w) {
      seen[[length(seen) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    kinds <- vapply(seen, function(w) class(w)[1L], character(1))
    expect_true(class %in% kinds, label = class)
    for (w in seen) {
      expect_s3_class(w, "quorin_warning")
      expect_match(help, sprintf("\"%s\"", class(w)[1L]), fixed = TRUE)
    }
  }
  # past the hinge bound's limit, single fits and multiclass ones stay quiet
  frame <- d$frame
  frame$three <- factor(cut(frame$a, c(-Inf, 4, 6, Inf)))
  expect_no_warning(quorin(d$x, d$y, lambda = 100, iterations = 300))
  expect_no_warning(quorin(three ~ a + b, data = frame, lambda = 100,
                           iterations = 300, multiclass = "ovr"))
  expect_no_warning(quorin(three ~ a + b, data = frame, lambda = 100,
                           iterations = 300))
  expect_output(print(quorin(three ~ a + b, data = frame, lambda = 100,
                             iterations = 300, multiclass = "ovr")),
                "Hinge bounds not available: prior_var * lambda^2 must stay below",
                fixed = TRUE)
})

test_that("a column missing everywhere is named when the model frame has no rows", {
  d <- interface_data()
  frame <- d$frame
  frame$empty <- NA_real_
  expect_error(quorin(label ~ a + empty, data = frame),
               "the model frame has no rows to fit: empty is missing in every row",
               fixed = TRUE)
  frame$void <- NA
  expect_error(quorin_select(label ~ ., data = frame),
               "empty, void are missing in every row", fixed = TRUE)
  gappy <- d$frame
  gappy$a[1:20] <- NA
  gappy$b[21:40] <- NA
  expect_error(quorin(label ~ a + b, data = gappy),
               "every row misses a value of a (20 rows), b (20 rows)", fixed = TRUE)
  expect_error(quorin(label ~ a + b, data = d$frame, subset = a > 100),
               "the model frame has no rows to fit (`subset` selects none)",
               fixed = TRUE)
  # columns that are not in the formula do not matter
  expect_s3_class(quorin(label ~ a + b, data = frame, iterations = 100), "quorin")
})

test_that("repeated column names are refused, dense and sparse, at the fit and in newdata", {
  d <- interface_data()
  x <- cbind(d$x, a = d$x[, "b"] * 2)
  for (sparse in c(FALSE, TRUE)) {
    given <- if (sparse) Matrix::Matrix(x, sparse = TRUE) else x
    expect_error(quorin(given, d$y),
                 "`x` has repeated column names: a; columns are matched by name in predict(newdata = )",
                 fixed = TRUE)
    expect_error(quorin_select(given, d$y), "`x` has repeated column names: a",
                 fixed = TRUE)
    fit <- quorin(if (sparse) Matrix::Matrix(d$x, sparse = TRUE) else d$x, d$y,
                  iterations = 20)
    new <- cbind(d$x[1:4, ], a = 0)
    if (sparse) new <- Matrix::Matrix(new, sparse = TRUE)
    expect_error(predict(fit, new), "`newdata` has repeated column names: a",
                 fixed = TRUE)
    # distinct names, in any order, give the training rows' predictions
    expect_equal(predict(fit, d$x[1:4, c("b", "a")]), predict(fit)[1:4])
  }
  unnamed <- cbind(1, 2 * d$x[, 1], d$x)
  expect_error(quorin(unnamed, d$y, intercept = FALSE),
               "`x` has repeated column names: \"\" (no name)", fixed = TRUE)
})
