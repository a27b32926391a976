# More than two classes, one against the rest (multiclass = "ovr"): K
# classifiers of one class against the rest, each at the lambda given.

test_that("each class's classifier is the binary fit of that class against the rest, at epsilon / K", {
  split <- iris_split()
  # the K fits share one model of the data, labelled for each class in turn
  made <- models_built(quorin(Species ~ ., data = split$train, iterations = 60,
                              epsilon = 0.06, lambda = 14, multiclass = "ovr", prior = "zero"))
  expect_identical(made$models, 1L)
  fit <- made$value
  expect_s3_class(fit, c("quorin_multi", "quorin_fit"), exact = TRUE)
  expect_identical(fit$classes, levels(iris$Species))
  expect_identical(fit$settings$epsilon, 0.06)
  # the classes' fits are calibrated on the folds of the K classes
  folds <- Quorin:::stratified_folds(as.integer(split$train$Species), 5L,
                                     numeric(3))
  for (level in fit$classes) {
    one <- quorin(Species == level ~ ., data = split$train, iterations = 60,
                  epsilon = 0.02, lambda = 14, folds = folds, prior = "zero")
    single <- fit$fits[[level]]
    expect_s3_class(single, c("quorin", "quorin_fit"), exact = TRUE)
    expect_identical(single$settings$epsilon, 0.02)
    expect_identical(coef(single), coef(one))
    expect_identical(single$bound, one$bound)
    expect_identical(single$scale, one$scale)
    expect_identical(fit$bound[[level]], one$bound)
    expect_identical(fit$coefficients[, level], coef(one))
    # what works on a binary fit works on each
    expect_identical(predict(single, split$test, type = "prob"),
                     predict(one, split$test, type = "prob"))
    expect_identical(summary(single)$training_error, summary(one)$training_error)
  }
  expect_identical(dim(coef(fit)), c(5L, 3L))
  expect_identical(dimnames(coef(fit)),
                   list(names(coef(fit$fits[[1]])), fit$classes))
})

test_that("predict gives the K scores, the class of the largest and normalised probabilities", {
  split <- iris_split()
  fit <- quorin(Species ~ ., data = split$train, iterations = 60, lambda = 14,
                multiclass = "ovr")
  new <- split$test
  link <- predict(fit, new)
  singles <- sapply(fit$fits, predict, newdata = new)
  expect_equal(unname(link), unname(singles), tolerance = 1e-12)
  expect_identical(colnames(link), fit$classes)
  expect_identical(rownames(link), rownames(new))
  classes <- predict(fit, new, type = "class")
  expect_identical(levels(classes), fit$classes)
  expect_identical(as.character(unname(classes)),
                   fit$classes[apply(link, 1, which.max)])
  prob <- predict(fit, new, type = "vote")
  drawn <- sapply(fit$fits, predict, newdata = new, type = "vote")
  expect_equal(unname(prob), unname(drawn / rowSums(drawn)), tolerance = 1e-12)
  expect_equal(unname(rowSums(prob)), rep(1, nrow(new)), tolerance = 1e-12)
  # without newdata: the training rows
  expect_identical(predict(fit), fitted(fit))
  expect_identical(nrow(predict(fit, type = "prob")), nrow(split$train))
  # a zero row scores 0 for every class without an intercept: the first wins
  plain <- quorin(Species ~ . - 1, data = split$train, standardize = FALSE,
                  multiclass = "ovr")
  zero <- new[1:2, ]
  zero[1, 1:4] <- 0
  expect_identical(unname(predict(plain, zero)[1, ]), c(0, 0, 0))
  expect_identical(as.character(predict(plain, zero, type = "class")[1]), "setosa")
  expect_equal(unname(predict(plain, zero, type = "vote")[1, ]), rep(1 / 3, 3))
  # rows far from every class still get probabilities
  far <- new[1:2, ]
  far[, 1:4] <- far[, 1:4] * 1e3
  expect_false(anyNA(predict(fit, far, type = "prob")))
  expect_false(anyNA(predict(fit, far, type = "vote")))
})

test_that("on iris the test accuracy is near a multinomial fit's", {
  skip_if_not_installed("nnet")
  split <- iris_split()
  chosen <- quorin_select(Species ~ ., data = split$train, multiclass = "ovr")
  accuracy <- mean(predict(chosen, split$test, type = "class") ==
                     split$test$Species)
  multinomial <- nnet::multinom(Species ~ ., data = split$train, trace = FALSE)
  reference <- mean(predict(multinomial, split$test) == split$test$Species)
  # one hyperplane per class cannot single out versicolor as well as a
  # multinomial fit does; 0.87 against 0.93 on this split
  expect_gt(accuracy, reference - 0.1)
  expect_gt(accuracy, 0.8)
})

test_that("quorin_select chooses one lambda for all K, each bound at epsilon / (K G)", {
  split <- iris_split()
  grid <- c(2, 6, 15)
  # each class's chain of warm-started fits, at the hinge level
  chains <- lapply(levels(iris$Species), function(level) {
    warm_chain(grid, function(lambda, init) {
      quorin(Species == level ~ ., data = split$train, lambda = lambda,
             iterations = 40, epsilon = 0.01, init = init, prior = "zero")
    })
  })
  hinge <- t(sapply(chains, function(fits) sapply(fits, `[[`, "bound")))
  for (criterion in c("hinge", "error")) {
    chosen <- suppressWarnings(
      quorin_select(Species ~ ., data = split$train, lambda = grid,
                    iterations = 40, epsilon = 0.09, criterion = criterion,
                    multiclass = "ovr", prior = "zero"))
    expect_s3_class(chosen, c("quorin_select", "quorin_multi", "quorin_fit"), exact = TRUE)
    # the error bounds hold for every lambda at once: each at epsilon / K
    errors <- t(sapply(seq_along(chains), function(k) {
      level <- levels(iris$Species)[k]
      sapply(seq_along(grid), function(g) {
        quorin(Species == level ~ ., data = split$train, lambda = grid[g],
               iterations = 40, epsilon = 0.03,
               init = chains[[k]][[g]]$settings$init, prior = "zero")$error_bound
      })
    }))
    each <- if (criterion == "hinge") hinge else errors
    expect_equal(unname(chosen$selection_bounds), unname(t(each)),
                 tolerance = 1e-12)
    expect_equal(chosen$selection$bound, colSums(hinge), tolerance = 1e-12)
    expect_equal(chosen$selection$error_bound, pmin(1, colSums(errors)),
                 tolerance = 1e-12)
    best <- which.min(colSums(each))
    expect_identical(chosen$selection$selected, seq_along(grid) == best)
    expect_identical(chosen$settings$lambda, grid[best])
    expect_identical(chosen$fits[[1]]$settings$epsilon, 0.01)
    expect_identical(chosen$selection_epsilon, 0.09)
    expect_output(print(chosen), sprintf(
      "by the sum of the 3 %s bounds:\n  the error bounds are each at epsilon / 3, the hinge bounds at\n  epsilon / (3 x 3) = 0.01",
      criterion), fixed = TRUE)
    expect_output(print(chosen), "at least 0.91")
    expect_output(print(chosen),
                  "error bounds at level 0.03, hinge bounds at 0.01", fixed = TRUE)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(chosen))
})

test_that("the multiclass error bound is the sum of the K error bounds, at most 1", {
  fits <- function(...) lapply(list(...), function(b) list(error_bound = b))
  expect_equal(Quorin:::multiclass_error_bound(fits(0.1, 0.2, 0.05)), 0.35,
               tolerance = 1e-15)
  expect_identical(Quorin:::multiclass_error_bound(fits(0.5, 0.4, 0.3)), 1)
  expect_identical(Quorin:::multiclass_error_bound(list(list(), list(error_bound = 0.1))),
                   NA_real_)
  fit <- quorin(Species ~ ., data = iris, iterations = 20, multiclass = "ovr")
  expect_identical(fit$error_bound,
                   Quorin:::multiclass_error_bound(fit$fits))
  expect_output(print(fit), "Multiclass error bound:")

  # the reason: a wrong largest score needs at least one of the K drawn
  # classifiers to err, on every row and every draw
  st <- fit$fits[[1]]$standardization
  z <- sweep(sweep(model.matrix(fit), 2L, st$center), 2L, st$scale, "/")
  set.seed(4)
  for (draw in 1:50) {
    scores <- sapply(fit$fits, function(one) {
      drop(z %*% (one$mean + stats::rnorm(length(one$mean), sd = one$scale)))
    })
    wrong <- max.col(scores, ties.method = "first") != as.integer(iris$Species)
    errs <- rowSums(sapply(seq_along(fit$fits), function(k) {
      (scores[, k] > 0) != (as.integer(iris$Species) == k)
    }))
    expect_true(all(errs[wrong] >= 1))
  }
})

test_that("a class without rows, a ranking task and a too large batch are refused", {
  before <- stream_state()
  expect_error(quorin(Species ~ ., data = iris, subset = Species != "setosa"),
               "`y` has no rows of class \"setosa\" among the rows fitted (after `subset` and missing values); drop the level with droplevels()",
               fixed = TRUE)
  expect_error(quorin(iris[51:150, 1:4], iris$Species[51:150]),
               "`y` has no rows of class \"setosa\"", fixed = TRUE)
  expect_error(quorin_select(Species ~ ., data = iris, subset = Species != "virginica"),
               "`y` has no rows of class \"virginica\"", fixed = TRUE)
  expect_error(quorin(Species ~ ., data = iris, task = "ranking"),
               "ranking needs two classes; `y` has 3: \"setosa\", \"versicolor\", \"virginica\"",
               fixed = TRUE)
  expect_error(quorin_select(Species ~ ., data = iris, task = "ranking"),
               "ranking needs two classes", fixed = TRUE)
  expect_error(quorin(Species ~ ., data = iris, batch_size = 151),
               "terms, 150 (rows)", fixed = TRUE)
  expect_identical(stream_state(), before)
  # dropping the level fits the others
  two <- droplevels(iris[iris$Species != "setosa", ])
  expect_s3_class(quorin(Species ~ ., data = two), "quorin")
})

test_that("summary, missing values and aliased columns work for K classes", {
  gappy <- iris
  gappy$Sepal.Width[c(2, 60, 140)] <- NA
  gappy$one <- 1
  expect_message(
    fit <- quorin(Species ~ ., data = gappy, na.action = na.exclude,
                  multiclass = "ovr",
                  iterations = 30),
    "one constant, hence aliased")
  expect_true(all(is.na(coef(fit)["one", ])))
  expect_identical(nobs(fit), 147L)
  link <- predict(fit)
  expect_identical(dim(link), c(150L, 3L))
  expect_identical(unname(which(is.na(link[, 1]))), c(2L, 60L, 140L))
  expect_identical(unname(which(is.na(predict(fit, type = "class")))),
                   c(2L, 60L, 140L))
  expect_identical(dim(residuals(fit)), c(150L, 3L))
  kept <- !is.na(link[, 1])
  indicator <- outer(as.integer(iris$Species[kept]), 1:3, "==")
  expect_equal(unname(residuals(fit)[kept, ]),
               unname(indicator - predict(fit, type = "prob")[kept, ]),
               tolerance = 1e-12)
  s <- summary(fit)
  expect_s3_class(s, "summary.quorin_multi")
  expect_equal(s$training_error,
               mean(predict(fit, type = "class")[kept] != iris$Species[kept]))
  expect_identical(s$classes$n, c(49L, 49L, 49L))
  expect_equal(s$classes$hinge_bound, unname(fit$bound))
  expect_equal(s$classes$error_bound,
               unname(vapply(fit$fits, `[[`, numeric(1), "error_bound")))
  out <- capture.output(print(s))
  expect_true(any(grepl("(3 observations deleted due to missingness)", out,
                        fixed = TRUE)))
  expect_true(any(grepl("1 not defined, aliased", out, fixed = TRUE)))
  expect_true(any(grepl("versicolor", out)))
  expect_identical(formula(fit), Species ~ Sepal.Length + Sepal.Width +
                     Petal.Length + Petal.Width + one)
  expect_identical(model.matrix(fit), fit$x)
})
