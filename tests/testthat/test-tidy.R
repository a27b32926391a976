test_that("tidy() gives each coefficient with its spread under the fitted Gaussian", {
  d <- interface_data()
  for (standardize in c(TRUE, FALSE)) {
    for (intercept in c(TRUE, FALSE)) {
      fit <- quorin(d$x, d$y, iterations = 40, standardize = standardize,
                    intercept = intercept)
      table <- Quorin:::tidy.quorin_fit(fit, conf.int = TRUE, conf.level = 0.9)
      expect_identical(table$term, names(coef(fit)))
      expect_identical(table$estimate, unname(coef(fit)))
      # the coefficients are a linear map of the mean: their covariance is
      # s^2 A A', A found column by column from the map itself
      map <- sapply(seq_along(fit$mean), function(j) {
        unit <- replace(numeric(length(fit$mean)), j, 1)
        Quorin:::original_scale(stats::setNames(unit, names(fit$mean)),
                                fit$standardization, intercept)
      })
      expect_equal(table$std.error, unname(fit$scale * sqrt(rowSums(map^2))),
                   tolerance = 1e-12)
      expect_equal(table$conf.high - table$estimate,
                   stats::qnorm(0.95) * table$std.error, tolerance = 1e-12)
      expect_equal(table$estimate - table$conf.low,
                   table$conf.high - table$estimate, tolerance = 1e-12)
    }
  }
  # the spread of drawn coefficients agrees (standardised fit, intercept)
  fit <- quorin(d$x, d$y, iterations = 40)
  set.seed(8)
  draws <- t(replicate(4000, Quorin:::original_scale(
    fit$mean + stats::rnorm(3, sd = fit$scale), fit$standardization, TRUE)))
  spread <- Quorin:::tidy.quorin_fit(fit)$std.error
  expect_true(all(abs(apply(draws, 2, stats::sd) / spread - 1) < 0.06))
  # an aliased column has NA
  x <- cbind(d$x, k = 2)
  aliased <- suppressMessages(quorin(x, d$y))
  table <- Quorin:::tidy.quorin_fit(aliased)
  expect_true(is.na(table$estimate[4]) && is.na(table$std.error[4]))
  expect_false(anyNA(table$std.error[1:3]))
})

test_that("glance() has one row of the fit's numbers", {
  d <- interface_data()
  fit <- quorin(d$x, d$y, iterations = 30)
  row <- Quorin:::glance.quorin(fit)
  expect_identical(nrow(row), 1L)
  expect_identical(row$nobs, 40L)
  expect_identical(row$bound, fit$bound)
  expect_identical(row$training_error, summary(fit)$training_error)
  expect_identical(row$error_bound, fit$error_bound)
  expect_true(is.na(row$training_auc))
  ranker <- quorin(d$x, d$y, task = "ranking")
  row <- Quorin:::glance.quorin(ranker)
  expect_identical(row$training_auc, summary(ranker)$training_auc)
  expect_true(is.na(row$training_error))
  chosen <- suppressWarnings(quorin_select(d$x, d$y, lambda = c(2, 4),
                                           iterations = 10))
  expect_identical(Quorin:::glance.quorin(chosen)$epsilon, 0.05)
  multi <- quorin(Species ~ ., data = iris, iterations = 20, multiclass = "ovr")
  row <- Quorin:::glance.quorin_multi(multi)
  expect_identical(row$classes, 3L)
  expect_identical(row$bound_sum, sum(multi$bound))
})

test_that("augment() adds scores, probabilities, classes and residuals, padded as the data", {
  d <- interface_data()
  gappy <- d$frame
  gappy$a[c(5, 6)] <- NA
  for (action in list(na.omit, na.exclude)) {
    fit <- quorin(label ~ a + b, data = gappy, na.action = action,
                  iterations = 30)
    added <- Quorin:::augment.quorin_fit(fit, data = gappy)
    expect_identical(nrow(added), 40L)
    expect_identical(added[names(gappy)], gappy)
    expect_identical(which(is.na(added$.fitted)), c(5L, 6L))
    expect_equal(added$.fitted[-(5:6)], unname(predict(fit, gappy[-(5:6), ])),
                 tolerance = 1e-12)
    expect_equal(added$.prob[-(5:6)],
                 unname(predict(fit, gappy[-(5:6), ], type = "prob")),
                 tolerance = 1e-12)
    expect_identical(added$.class[-(5:6)],
                     unname(predict(fit, gappy[-(5:6), ], type = "class")))
    expect_identical(levels(added$.class), c("down", "up"))
    expect_equal(added$.resid[-(5:6)],
                 unname(residuals(fit)[!is.na(residuals(fit))]), tolerance = 1e-12)
    # the rows of the fit alone
    expect_identical(nrow(Quorin:::augment.quorin_fit(fit, data = gappy[-(5:6), ])), 38L)
    expect_error(Quorin:::augment.quorin_fit(fit, data = gappy[1:10, ]),
                 "`data` has 10 rows; the fit has 38 (2 more were left out for missing values)",
                 fixed = TRUE)
  }
  new <- Quorin:::augment.quorin_fit(fit, newdata = d$frame[1:4, ])
  expect_identical(names(new), c(names(d$frame), ".fitted", ".prob", ".class"))
  plain <- Quorin:::augment.quorin_fit(quorin(d$x, d$y))
  expect_identical(names(plain), c("a", "b", ".fitted", ".prob", ".class", ".resid"))
  ranker <- Quorin:::augment.quorin_fit(quorin(d$x, d$y, task = "ranking"))
  expect_identical(names(ranker), c("a", "b", ".fitted"))
  multi <- quorin(Species ~ ., data = iris, iterations = 20, multiclass = "ovr")
  added <- Quorin:::augment.quorin_fit(multi, data = iris)
  expect_identical(added$.class, unname(predict(multi, type = "class")))
  expect_equal(added$.prob_virginica, unname(predict(multi, type = "prob")[, 3]))
  tidied <- Quorin:::tidy.quorin_fit(multi)
  expect_identical(nrow(tidied), 15L)
  expect_identical(tidied$estimate[tidied$class == "setosa"],
                   unname(coef(multi)[, "setosa"]))
})

test_that("the methods are registered for the generics package", {
  skip_if_not_installed("generics")
  d <- interface_data()
  fit <- quorin(d$x, d$y)
  expect_identical(generics::tidy(fit), Quorin:::tidy.quorin_fit(fit))
  expect_identical(generics::glance(fit), Quorin:::glance.quorin(fit))
  expect_identical(generics::augment(fit), Quorin:::augment.quorin_fit(fit))
  multi <- quorin(Species ~ ., data = iris, multiclass = "ovr")
  expect_identical(generics::tidy(multi), Quorin:::tidy.quorin_fit(multi))
  expect_identical(generics::augment(multi, newdata = iris[1:3, ]),
                   Quorin:::augment.quorin_fit(multi, newdata = iris[1:3, ]))
})
