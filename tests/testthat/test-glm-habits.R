# What glm users take for granted: one row per habit, each checked as glm
# would answer it (or with the error that names what to do instead).

habit_data <- function() {
  d <- interface_data()
  gappy <- d$frame
  gappy$a[c(3, 17, 30)] <- NA
  c(d, list(gappy = gappy, gaps = c(3L, 17L, 30L)))
}

habits <- list(
  "na.exclude pads predict(), fitted() and residuals() with NA" = function(d) {
    fit <- quorin(label ~ a + b, data = d$gappy, na.action = na.exclude,
                  iterations = 30)
    complete <- quorin(label ~ a + b, data = d$gappy[-d$gaps, ], iterations = 30)
    padded <- list(predict(fit), fitted(fit), predict(fit, type = "prob"),
                   predict(fit, type = "class"), residuals(fit))
    for (values in padded) {
      expect_length(values, 40)
      expect_identical(unname(which(is.na(values))), d$gaps)
      expect_identical(names(values), rownames(d$gappy))
    }
    expect_equal(unname(predict(fit)[-d$gaps]), unname(predict(complete)),
                 tolerance = 1e-12)
    # newdata is predicted row for row, as glm does
    expect_length(predict(fit, d$gappy), 40)
    # the option gives the same
    old <- options(na.action = "na.exclude")
    on.exit(options(old))
    by_option <- quorin(label ~ a + b, data = d$gappy, iterations = 30)
    expect_identical(predict(by_option), predict(fit))
  },

  "the rows that na.action left out are reported, as glm reports them" = function(d) {
    for (action in list(na.omit, na.exclude)) {
      fit <- quorin(label ~ a + b, data = d$gappy, na.action = action)
      expect_output(print(fit), "(3 observations deleted due to missingness)",
                    fixed = TRUE)
      expect_output(print(summary(fit)),
                    "(3 observations deleted due to missingness)", fixed = TRUE)
    }
    full <- quorin(label ~ a + b, data = d$frame)
    expect_false(any(grepl("deleted", capture.output(print(summary(full))))))
  },

  "offset() in a formula is refused by name" = function(d) {
    before <- stream_state()
    expect_error(quorin(label ~ a + offset(b), data = d$frame),
                 "`offset()` in the formula is not supported", fixed = TRUE)
    expect_error(quorin_select(label ~ offset(a) + b, data = d$frame),
                 "`offset()` in the formula is not supported", fixed = TRUE)
    expect_identical(stream_state(), before)
  },

  "glm's arguments get a one-line error naming them, never their value" = function(d) {
    w <- rep(1, 40)
    cases <- list(
      list(name = "family", value = quote(binomial), says = "there is no family"),
      list(name = "offset", value = quote(w), says = "no fixed part"),
      list(name = "start", value = quote(c(0, 0, 0)), says = "`init`"),
      list(name = "control", value = quote(list(maxit = 10)), says = "`iterations`"),
      list(name = "maxit", value = 10, says = "is `iterations`"),
      list(name = "thresh", value = 1e-7, says = "is `tolerance`"),
      list(name = "cost", value = 1, says = "lambda = cost * n"),
      list(name = "penalty.factor", value = quote(c(1, 0)), says = "one Gaussian prior"),
      list(name = "nfolds", value = 5, says = "no cross-validation"),
      list(name = "tuneLength", value = 3, says = "quorin_caret()"),
      # not evaluated: the message needs only the name
      list(name = "family", value = quote(no_such_object), says = "no family")
    )
    calls <- list(
      quorin = function(extra) c(list(quote(quorin), quote(label ~ a + b),
                                      data = quote(d$frame)), extra),
      quorin_select = function(extra) c(list(quote(quorin_select),
                                             quote(label ~ a + b),
                                             data = quote(d$frame)), extra),
      default = function(extra) c(list(quote(quorin), quote(d$x), quote(d$y)),
                                  extra)
    )
    for (case in cases) {
      for (caller in names(calls)) {
        extra <- stats::setNames(list(case$value), case$name)
        call <- as.call(calls[[caller]](extra))
        message <- tryCatch(eval(call), error = conditionMessage)
        function_name <- if (caller == "quorin_select") "quorin_select" else "quorin"
        expect_match(message, sprintf("^`%s` is not an argument of %s\\(\\): ",
                                      case$name, function_name),
                     info = paste(caller, case$name))
        expect_match(message, case$says, fixed = TRUE, info = case$name)
        expect_false(grepl("\n", message), info = case$name)
        expect_false(grepl("c(1, 1", message, fixed = TRUE), info = case$name)
        expect_lt(nchar(message), 160)
      }
    }
    # other stray arguments are still named, values unshown
    expect_error(quorin(label ~ a + b, data = d$frame, prior.var = w),
                 "^unused arguments: prior\\.var$")
  },

  "the vignette the README points to is installed" = function(d) {
    found <- utils::vignette("getting-started", package = "Quorin")
    expect_s3_class(found, "vignette")
    expect_match(found$PDF, "[.]html$")
    expect_true(file.exists(file.path(found$Dir, "doc", found$PDF)))
  },

  "a ranking fit gives scores only" = function(d) {
    ranker <- quorin(d$x, d$y, task = "ranking", iterations = 10)
    for (type in c("class", "prob")) {
      expect_error(predict(ranker, type = type),
                   sprintf("a ranking fit gives scores only (type = \"link\"): a ranker has no threshold, hence no type = \"%s\"",
                           type), fixed = TRUE)
      expect_error(predict(ranker, d$x[1:3, ], type = type),
                   "a ranking fit gives scores only", fixed = TRUE)
    }
    expect_length(predict(ranker, type = "link"), 40)
  },

  "plot() draws the training scores of each class, or the weights" = function(d) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    for (task in c("classification", "ranking")) {
      fit <- quorin(d$x, d$frame$label, task = task, iterations = 20)
      expect_invisible(plot(fit))
      scores <- Quorin:::training_scores(fit)
      limits <- graphics::par("usr")[1:2]
      expect_true(limits[1] <= min(scores) && limits[2] >= max(scores))
      # two boxes, at 1 and 2
      expect_equal(graphics::par("usr")[3:4], c(0.42, 2.58), tolerance = 1e-9)
      expect_invisible(plot(fit, which = "coefficients"))
      limits <- graphics::par("usr")[1:2]
      expect_true(limits[1] <= min(fit$mean - 2 * fit$scale) &&
                    limits[2] >= max(fit$mean + 2 * fit$scale))
    }
  },

  "a factor of three levels gives a multiclass fit, joint or one against the rest" = function(d) {
    frame <- d$frame
    frame$three <- factor(cut(frame$a, c(-Inf, 4, 6, Inf)),
                          labels = c("lo", "mid", "hi"))
    fit <- quorin(three ~ b + a, data = frame, iterations = 20)
    expect_s3_class(fit, "quorin_joint")
    expect_identical(levels(predict(fit, type = "class")), c("lo", "mid", "hi"))
    fit <- quorin(three ~ b + a, data = frame, iterations = 20,
                  multiclass = "ovr")
    expect_s3_class(fit, "quorin_multi")
    expect_identical(levels(predict(fit, type = "class")), c("lo", "mid", "hi"))
  },

  "residuals() are y - P(y = 1) and model.matrix() the design" = function(d) {
    fit <- quorin(label ~ a + b, data = d$frame, iterations = 30)
    z <- cbind(1, scale(d$x))
    # the calibrated probability: Platt's curve on the mean score
    curve <- fit$calibration$coefficients
    expected <- (d$y > 0) - stats::plogis(curve[1] + curve[2] * drop(z %*% fit$mean))
    expect_equal(unname(residuals(fit)), unname(expected), tolerance = 1e-12)
    # without a calibration, the drawn classifier's vote
    raw <- quorin(label ~ a + b, data = d$frame, iterations = 30,
                  lambda = fit$settings$lambda, calibrate = FALSE)
    vote <- (d$y > 0) - stats::pnorm(drop(z %*% raw$mean) /
                                       (raw$scale * sqrt(rowSums(z^2))))
    expect_equal(unname(residuals(raw)), unname(vote), tolerance = 1e-12)
    expect_identical(names(residuals(fit)), rownames(d$frame))
    design <- model.matrix(fit)
    expect_identical(unname(design[, , drop = FALSE]), unname(cbind(1, d$x)))
    expect_identical(colnames(design), c("(Intercept)", "a", "b"))
    expect_identical(model.matrix(quorin(d$x, d$y, intercept = FALSE)), d$x)
    ranker <- quorin(d$x, d$y, task = "ranking")
    expect_error(residuals(ranker), "a ranking fit has no residuals", fixed = TRUE)
  },

  "a constant column is left out of the fit with a message, coefficient NA" = function(d) {
    x <- cbind(d$x[, 1, drop = FALSE], k = 3, d$x[, 2, drop = FALSE])
    new <- cbind(a = c(4, 6, 9), k = c(3, 3, 3), b = c(0, 10, -5))
    for (task in c("classification", "ranking")) {
      for (standardize in c(TRUE, FALSE)) {
        without <- quorin(d$x, d$y, task = task, iterations = 40,
                          standardize = standardize)
        expect_message(
          with_k <- quorin(x, d$y, task = task, iterations = 40,
                           standardize = standardize),
          "k constant, hence aliased with the intercept: left out of the fit (coefficient NA)",
          fixed = TRUE)
        expect_identical(names(coef(with_k)), c("(Intercept)", "a", "k", "b"))
        expect_true(is.na(coef(with_k)[["k"]]))
        expect_identical(coef(with_k)[-3], coef(without))
        expect_identical(with_k$bound, without$bound)
        expect_identical(with_k$mean, without$mean)
        expect_identical(unname(with_k$aliased), c(FALSE, FALSE, TRUE, FALSE))
        expect_identical(predict(with_k, new), predict(without, new[, -2]))
        if (task == "classification") {
          expect_identical(predict(with_k, new, type = "prob"),
                           predict(without, new[, -2], type = "prob"))
        }
        expect_output(print(summary(with_k)), "1 not defined, aliased")
      }
    }
    # without an intercept a constant column is the intercept, a zero one is aliased
    kept <- quorin(x, d$y, intercept = FALSE, iterations = 20)
    expect_false(anyNA(coef(kept)))
    zero <- x
    zero[, "k"] <- 0
    expect_message(dropped <- quorin(zero, d$y, intercept = FALSE,
                                     iterations = 20),
                   "k all zero: left out of the fit", fixed = TRUE)
    expect_true(is.na(coef(dropped)[["k"]]))
    expect_identical(coef(dropped)[-2],
                     coef(quorin(d$x, d$y, intercept = FALSE, iterations = 20)))
    # init has one entry per column fitted
    expect_error(suppressMessages(quorin(x, d$y, init = rep(0, 5))),
                 "`init` must have length 3", fixed = TRUE)
    # the formula method and quorin_select() alike
    frame <- d$frame
    frame$k <- 1
    expect_message(by_formula <- quorin(label ~ a + k + b, data = frame,
                                        iterations = 20), "k constant")
    expect_equal(coef(by_formula)[-3],
                 coef(quorin(label ~ a + b, data = frame, iterations = 20)))
    # (both choices fall at the edge of this short grid, with a warning)
    expect_message(chosen <- suppressWarnings(
      quorin_select(x, d$y, lambda = c(2, 4), iterations = 20)), "k constant")
    expect_identical(chosen$selection$bound, suppressWarnings(
      quorin_select(d$x, d$y, lambda = c(2, 4), iterations = 20))$selection$bound)
  },

  "the help states the pair term of the ranking risk and lambda's direction" = function(d) {
    rd <- tools::Rd_db("Quorin")[["quorin.Rd"]]
    text <- paste(capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE))),
                  collapse = " ")
    text <- gsub("\\s+", " ", text)
    expect_match(text, "a = 2(x_i - x_j) for a pair of a positive", fixed = TRUE)
    expect_match(text, "a larger lambda means _less_ regularisation, the opposite",
                 fixed = TRUE)
  },

  "batch_size is at most the number of terms" = function(d) {
    n_pos <- sum(d$y > 0)
    n_neg <- sum(d$y < 0)
    before <- stream_state()
    expect_error(quorin(d$x, d$y, batch_size = 1e9),
                 "`batch_size` must be at most the number of terms, 40 (rows), 0 meaning all of them; it is 1000000000",
                 fixed = TRUE)
    expect_error(quorin(d$x, d$y, batch_size = 41), "terms, 40 (rows)", fixed = TRUE)
    expect_error(quorin(d$x, d$y, task = "ranking", batch_size = n_pos * n_neg + 1),
                 sprintf("terms, %d (pairs of a positive and a negative row, %d x %d)",
                         n_pos * n_neg, n_pos, n_neg), fixed = TRUE)
    expect_error(quorin_select(d$x, d$y, batch_size = 41), "terms, 40 (rows)",
                 fixed = TRUE)
    expect_identical(stream_state(), before)
    expect_s3_class(quorin(d$x, d$y, batch_size = 40, iterations = 2), "quorin")
    expect_s3_class(quorin(d$x, d$y, task = "ranking", iterations = 2,
                           batch_size = n_pos * n_neg), "quorin")
  }
)

for (habit in names(habits)) {
  test_that(habit, {
    d <- habit_data()
    habits[[habit]](d)
  })
}
