# quorin_caret(), the model definition of caret's train().
skip_if_not_installed("caret")
skip_if_not_installed("MASS")
# Attached (as train() attaches it, through foreach) before the runs whose
# warnings are counted: what it and its dependencies say while loading is
# not the run's.
suppressWarnings(suppressPackageStartupMessages(library(caret)))

pima_x <- as.matrix(MASS::Pima.tr[, 1:7])

test_that("resampling over the default grid runs without warnings", {
  set.seed(21)
  run <- with_warnings(caret::train(type ~ ., data = MASS::Pima.tr,
                                    method = quorin_caret()))
  expect_identical(run$warnings, character())
  trained <- run$value
  # the grid: quorin()'s choice by the held-out error among its default
  # grid, with the values two steps of that grid on either side
  chosen <- quorin(pima_x, MASS::Pima.tr$type)
  best <- which(chosen$selection$selected)
  grid <- chosen$selection$lambda
  step <- log(grid[2L]) - log(grid[1L])
  expect_equal(trained$results$lambda, grid[best] * exp(2 * step * (-1):1),
               tolerance = 1e-12)
  expect_false(anyNA(trained$results$Accuracy))
  # the final model is quorin()'s at the lambda kept
  direct <- quorin(pima_x, MASS::Pima.tr$type, lambda = trained$bestTune$lambda)
  expect_identical(coef(trained$finalModel), coef(direct))
  test <- MASS::Pima.te[1:30, ]
  expect_identical(predict(trained, test), unname(predict(direct, test, type = "class")))
  prob <- predict(trained, test, type = "prob")
  expect_identical(names(prob), c("No", "Yes"))
  expect_equal(prob$Yes, unname(predict(direct, test, type = "prob")))
  expect_equal(prob$No, 1 - prob$Yes)
})

test_that("class probabilities serve a ROC metric, for a given grid too", {
  set.seed(22)
  control <- caret::trainControl(method = "cv", number = 4, classProbs = TRUE,
                                 summaryFunction = caret::twoClassSummary)
  run <- with_warnings(caret::train(
    type ~ ., data = MASS::Pima.tr, method = quorin_caret(), metric = "ROC",
    trControl = control, tuneGrid = data.frame(lambda = c(5, 30, 200))))
  expect_identical(run$warnings, character())
  expect_identical(run$value$results$lambda, c(5, 30, 200))
  expect_true(all(run$value$results$ROC > 0.7))
})

test_that("missing values imputed by caret's preprocessing reach the grid imputed too", {
  # caret builds the grid from the raw x, before preProcess has run: the
  # grid is chosen on x with its columns' medians put in, as medianImpute
  # then trains on.
  gappy <- pima_x
  gappy[c(3, 50, 120), "glu"] <- NA
  gappy[7, "bmi"] <- NA
  filled <- gappy
  for (j in c("glu", "bmi")) {
    filled[is.na(filled[, j]), j] <- stats::median(gappy[, j], na.rm = TRUE)
  }
  set.seed(23)
  run <- with_warnings(caret::train(
    gappy, MASS::Pima.tr$type, method = quorin_caret(),
    preProcess = "medianImpute",
    trControl = caret::trainControl(method = "cv", number = 3)))
  expect_identical(run$warnings, character())
  chosen <- quorin(filled, MASS::Pima.tr$type)
  grid <- chosen$selection$lambda
  step <- log(grid[2L]) - log(grid[1L])
  expect_equal(run$value$results$lambda,
               chosen$settings$lambda * exp(2 * step * (-1):1),
               tolerance = 1e-12)
  expect_false(anyNA(run$value$results$Accuracy))
})

test_that("a random search draws lambda over the range of the default grid", {
  set.seed(23)
  trained <- caret::train(
    type ~ ., data = MASS::Pima.tr, method = quorin_caret(), tuneLength = 5,
    trControl = caret::trainControl(method = "cv", number = 3, search = "random"))
  range <- range(quorin_select(pima_x, MASS::Pima.tr$type)$selection$lambda)
  expect_length(trained$results$lambda, 5L)
  expect_true(all(trained$results$lambda >= range[1] &
                    trained$results$lambda <= range[2]))
})

test_that("varImp() is the absolute weight of each standardised feature", {
  trained <- caret::train(type ~ ., data = MASS::Pima.tr, method = quorin_caret(),
                          tuneGrid = data.frame(lambda = 30),
                          trControl = caret::trainControl(method = "none"))
  importance <- caret::varImp(trained, scale = FALSE)$importance
  # a coefficient times its column's deviation: the weight of the column
  # scaled to unit variance
  expected <- abs(coef(trained$finalModel)[-1L] * apply(pima_x, 2, stats::sd))
  expect_equal(importance$Overall, unname(expected), tolerance = 1e-10)
  expect_identical(rownames(importance), colnames(pima_x))

  # more than two classes: one column per class
  multi <- caret::train(Species ~ ., data = iris, method = quorin_caret(),
                        tuneGrid = data.frame(lambda = 20),
                        trControl = caret::trainControl(method = "none"))
  importance <- caret::varImp(multi, scale = FALSE)$importance
  expect_identical(names(importance), levels(iris$Species))
  coefficients <- coef(multi$finalModel)[-1L, ]
  expect_equal(as.matrix(importance),
               abs(coefficients * apply(iris[, 1:4], 2, stats::sd)),
               ignore_attr = TRUE, tolerance = 1e-10)
  expect_identical(levels(predict(multi, iris[1:5, ])), levels(iris$Species))

  # an aliased column counts for nothing
  x <- cbind(pima_x, constant = 1)
  fit <- suppressMessages(quorin_caret()$fit(x, MASS::Pima.tr$type, wts = NULL,
                                             param = data.frame(lambda = 30)))
  importance <- quorin_caret()$varImp(fit)
  expect_identical(importance["constant", "Overall"], 0)
})

test_that("train()'s weights are the weights of the fit", {
  w <- rep(c(1, 3, 0, 2), 50)
  trained <- caret::train(type ~ ., data = MASS::Pima.tr, method = quorin_caret(),
                          weights = w, tuneGrid = data.frame(lambda = 30),
                          trControl = caret::trainControl(method = "none"))
  direct <- quorin(type ~ ., data = MASS::Pima.tr, weights = w, lambda = 30)
  expect_equal(unname(coef(trained$finalModel)), unname(coef(direct)),
               tolerance = 1e-12)
  expect_identical(weights(trained$finalModel), w)
})
