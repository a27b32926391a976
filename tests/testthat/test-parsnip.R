# The parsnip engine "quorin" of svm_linear().
skip_if_not_installed("parsnip")
skip_if_not_installed("MASS")

quorin_svm <- function(...) {
  parsnip::set_mode(parsnip::set_engine(parsnip::svm_linear(...), "quorin"),
                    "classification")
}

# A fitted object, short of how it was called and how its design was built
# (parsnip builds the matrix itself, so the formula's traces are not there).
fitted_parts <- function(fit) {
  fit[setdiff(names(fit), c("call", "x", "columns", "terms", "xlevels",
                            "contrasts", "na.action", "named_columns"))]
}

test_that("cost is the C of an SVM: the engine fits quorin() at lambda = cost * n", {
  train <- MASS::Pima.tr
  cost <- 0.15
  parsnip_fit <- parsnip::fit(quorin_svm(cost = cost), type ~ ., data = train)
  engine <- parsnip::extract_fit_engine(parsnip_fit)
  direct <- quorin(type ~ ., data = train, lambda = 0.15 * 200)
  expect_s3_class(engine, "quorin")
  expect_identical(fitted_parts(engine), fitted_parts(direct))
  expect_equal(model.matrix(engine), model.matrix(direct), ignore_attr = TRUE)
  # The mean minimises 1/2 ||m||^2 + C sum_i E hinge_i at the fitted scale,
  # the SVM's objective averaged over the Gaussian: its gradient
  # m - C sum_i pnorm(g_i / sigma_i) y_i x_i vanishes.
  x <- cbind(1, scale(as.matrix(train[, 1:7])))
  y <- ifelse(train$type == "Yes", 1, -1)
  margin <- 1 - y * drop(x %*% engine$mean)
  sigma <- engine$scale * sqrt(rowSums(x^2))
  gradient <- engine$mean - cost * colSums(stats::pnorm(margin / sigma) * y * x)
  expect_lt(max(abs(gradient)), 1e-4 * max(abs(engine$mean)))
})

test_that("case weights are quorin()'s weights; frequency weights its counts", {
  skip_if_not_installed("hardhat")
  train <- MASS::Pima.tr
  train$w <- rep(c(1L, 2L, 0L, 3L), 50)
  repeated <- quorin(type ~ ., data = train[rep(seq_len(200), train$w), 1:8],
                     lambda = 0.1 * sum(train$w), prior = "zero")
  cases <- list(importance = hardhat::importance_weights(train$w),
                frequency = hardhat::frequency_weights(train$w))
  for (kind in names(cases)) {
    train$case <- cases[[kind]]
    # rows repeated are dealt to a learned prior's share otherwise
    svm_model <- parsnip::set_mode(parsnip::set_engine(
      parsnip::svm_linear(cost = 0.1), "quorin", prior = "zero"),
      "classification")
    fitted <- parsnip::fit(svm_model,
                           type ~ npreg + glu + bp + skin + bmi + ped + age,
                           data = train, case_weights = train$case)
    engine <- parsnip::extract_fit_engine(fitted)
    expect_equal(unname(coef(engine)), unname(coef(repeated)), tolerance = 1e-8,
                 label = kind)
    expect_identical(engine$weighing$frequency, kind == "frequency")
  }
  # Counts are counted by the bounds; importance weights are not.
  expect_equal(engine$error_bound, repeated$error_bound, tolerance = 1e-8)
  expect_identical(stats::nobs(engine), 300)
})

test_that("predictions are quorin()'s classes, probabilities and scores", {
  train <- MASS::Pima.tr
  test <- MASS::Pima.te[1:40, ]
  parsnip_fit <- parsnip::fit(quorin_svm(cost = 0.05), type ~ ., data = train)
  direct <- quorin(type ~ ., data = train, lambda = 0.05 * 200)
  classes <- predict(parsnip_fit, test)
  expect_named(classes, ".pred_class")
  expect_identical(classes$.pred_class, unname(predict(direct, test, type = "class")))
  prob <- predict(parsnip_fit, test, type = "prob")
  expect_named(prob, c(".pred_No", ".pred_Yes"))
  expect_identical(prob$.pred_Yes, unname(predict(direct, test, type = "prob")))
  expect_equal(prob$.pred_No + prob$.pred_Yes, rep(1, nrow(test)))
  raw <- predict(parsnip_fit, test, type = "raw")
  expect_equal(unname(raw), unname(predict(direct, test)))

  # more than two classes: jointly, as quorin() fits them
  multi_fit <- parsnip::fit(quorin_svm(cost = 0.1), Species ~ ., data = iris)
  multi <- quorin(Species ~ ., data = iris, lambda = 0.1 * 150)
  expect_s3_class(parsnip::extract_fit_engine(multi_fit), "quorin_joint")
  expect_identical(coef(parsnip::extract_fit_engine(multi_fit)), coef(multi))
  rows <- iris[c(1:3, 51:53, 101:103), ]
  prob <- predict(multi_fit, rows, type = "prob")
  expect_named(prob, paste0(".pred_", levels(iris$Species)))
  expect_equal(as.matrix(prob), unname(predict(multi, rows, type = "prob")),
               ignore_attr = TRUE)
  expect_identical(predict(multi_fit, rows)$.pred_class,
                   unname(predict(multi, rows, type = "class")))
})

test_that("a sparse design goes through fit_xy() and predict() as it is", {
  set.seed(11)
  x <- Matrix::rsparsematrix(120, 30, 0.15)
  colnames(x) <- paste0("w", seq_len(ncol(x)))
  y <- factor(ifelse(as.vector(x %*% stats::rnorm(30)) > 0, "pos", "neg"))
  sparse_fit <- parsnip::fit_xy(quorin_svm(cost = 0.2), x = x, y = y)
  engine <- parsnip::extract_fit_engine(sparse_fit)
  expect_s4_class(engine$x, "dgCMatrix")
  direct <- quorin(x, y, lambda = 0.2 * 120)
  expect_identical(fitted_parts(engine), fitted_parts(direct))
  prob <- predict(sparse_fit, x[1:10, ], type = "prob")
  expect_identical(prob$.pred_pos, unname(predict(direct, x[1:10, ], type = "prob")))
})

test_that("engine arguments reach quorin(), and those that cannot are errors", {
  train <- MASS::Pima.tr
  svm_model <- parsnip::set_engine(parsnip::svm_linear(cost = 0.1), "quorin",
                              prior_var = 2, epsilon = 0.01, threads = 1)
  engine <- parsnip::extract_fit_engine(
    parsnip::fit(parsnip::set_mode(svm_model, "classification"), type ~ ., data = train))
  expect_identical(engine$settings[c("lambda", "prior_var", "epsilon", "threads")],
                   list(lambda = 20, prior_var = 2, epsilon = 0.01, threads = 1L))
  # no cost: quorin()'s own default
  default <- parsnip::extract_fit_engine(
    parsnip::fit(quorin_svm(), type ~ ., data = train))
  expect_identical(default$settings$lambda, quorin(type ~ ., data = train)$settings$lambda)
  # which is the error bound's choice over a grid
  expect_identical(nrow(default$selection), 15L)
  cases <- list(
    list(svm_model = quorin_svm(cost = -1), message = "`cost` must be a single positive finite number; it is -1"),
    list(svm_model = parsnip::set_engine(quorin_svm(cost = 1), "quorin", lambda = 3),
         message = "`lambda` is not an engine argument: the engine sets it from `cost`"),
    list(svm_model = parsnip::set_engine(quorin_svm(cost = 1), "quorin", task = "ranking"),
         message = "`task` is not an engine argument"),
    list(svm_model = parsnip::set_engine(quorin_svm(cost = 1), "quorin", prior.var = 3),
         message = "unused arguments: prior.var")
  )
  for (case in cases) {
    expect_error(parsnip::fit(case$svm_model, type ~ ., data = train), case$message,
                 fixed = TRUE)
  }
})

test_that("the bounds are reached from the parsnip fit and from a workflow", {
  skip_if_not_installed("workflows")
  train <- MASS::Pima.tr
  parsnip_fit <- parsnip::fit(quorin_svm(cost = 0.1), type ~ ., data = train)
  engine <- parsnip::extract_fit_engine(parsnip_fit)
  expect_identical(generics::glance(parsnip_fit)$error_bound, engine$error_bound)
  flow <- workflows::add_model(workflows::add_formula(workflows::workflow(), type ~ .),
                               quorin_svm(cost = 0.1))
  flow_fit <- generics::fit(flow, data = train)
  expect_identical(generics::glance(flow_fit)$error_bound, engine$error_bound)
  expect_identical(generics::tidy(flow_fit)$estimate, unname(coef(engine)))
})

test_that("the engine is registered whichever of the two packages is loaded first", {
  registered <- function(code) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                   stdout = TRUE, stderr = FALSE,
                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    utils::tail(out, 1L)
  }
  check <- "cat(sum(parsnip::show_engines('svm_linear')$engine == 'quorin'))"
  expect_identical(registered(paste0("library(Quorin); ", check)), "1")
  expect_identical(registered(paste0("loadNamespace('parsnip'); library(Quorin); ", check)), "1")
  # once only, however often it is asked for
  Quorin:::register_parsnip_engine()
  expect_identical(sum(parsnip::show_engines("svm_linear")$engine == "quorin"), 1L)
})

test_that("tune_grid() tunes cost over the range of dials::cost()", {
  skip_if_not_installed("tune")
  skip_if_not_installed("rsample")
  skip_if_not_installed("dials")
  set.seed(5)
  folds <- rsample::vfold_cv(MASS::Pima.tr, v = 3)
  grid <- data.frame(cost = c(2^-10, 0.15, 2^5))
  expect_true(all(grid$cost >= 2^dials::cost()$range$lower &
                    grid$cost <= 2^dials::cost()$range$upper))
  svm_model <- quorin_svm(cost = tune::tune())
  lambda_of <- function(x) parsnip::extract_fit_engine(x)$settings$lambda
  tuned <- tune::tune_grid(svm_model, type ~ ., resamples = folds, grid = grid,
                           control = tune::control_grid(extract = lambda_of))
  expect_true(all(vapply(tuned$.notes, nrow, integer(1)) == 0L))
  metrics <- tune::collect_metrics(tuned)
  expect_setequal(metrics$cost, grid$cost)
  expect_false(anyNA(metrics$mean))
  # each fold's fit at lambda = cost * (the fold's training rows)
  for (k in seq_len(nrow(folds))) {
    extracted <- tuned$.extracts[[k]]
    rows <- nrow(rsample::analysis(folds$splits[[k]]))
    expect_equal(unlist(extracted$.extracts), extracted$cost * rows)
  }
})
