# Weights of the rows: the fit of the rows repeated for whole weights, of
# the rows left out for weights 0, the weighted sums of the native model
# against their plain-R form, draws in proportion to the weights, the
# certificates of the rows as drawn, the error bound of every class against
# an independent inversion and over seeded simulations, and bad weights
# refused by name.

fit_args <- function(case) {
  args <- list(lambda = 12)
  if (case$fit == "ranking") args$task <- "ranking"
  if (case$fit == "ovr") args$multiclass <- "ovr"
  switch(case$optimizer,
    lbfgs = args,
    descent = c(args, optimizer = "descent", iterations = 30),
    sampled = c(args, batch_size = 17, iterations = 30))
}

test_that("whole weights fit as the rows repeated, and a weight 0 as the row left out", {
  cases <- expand.grid(kind = data_kinds,
                       fit = c("two", "joint", "ovr", "ranking"),
                       optimizer = c("lbfgs", "descent", "sampled"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    label <- paste(case, collapse = " ")
    fx <- weighted_fixture(classes = if (case$fit %in% c("joint", "ovr")) 3L)
    x <- as_kind(fx$x, case$kind)
    args <- fit_args(case)
    # rows repeated are dealt to a learned prior's share otherwise
    fit <- function(...) {
      set.seed(3)
      suppressMessages(do.call(quorin, c(list(...), args, prior = "zero")))
    }
    repeated <- fit(x[fx$repeated, ], fx$y[fx$repeated])
    weighted <- fit(x, fx$y, weights = fx$w)
    counted <- fit(x, fx$y, weights = fx$w, frequency = TRUE)
    for (one in list(weighted, counted)) {
      expect_equal(unname(coef(one)), unname(coef(repeated)), tolerance = 1e-8,
                   label = label)
      expect_equal(one$objective, repeated$objective, tolerance = 1e-10,
                   label = label)
    }
    # Counts are counted by the bounds too; the weights are not.
    expect_equal(counted$error_bound, repeated$error_bound, tolerance = 1e-8,
                 label = label)
    expect_equal(counted$class_error_bound, repeated$class_error_bound,
                 tolerance = 1e-8, label = label)
    expect_equal(counted$bound, repeated$bound, tolerance = 1e-8, label = label)
    expect_equal(counted$hinge_risk, repeated$hinge_risk, tolerance = 1e-8,
                 label = label)
    certified <- function(f) {
      if (is.null(f$fits)) return(f$error_bound)
      vapply(f$fits, function(one) one$error_bound, numeric(1))
    }
    expect_false(isTRUE(all.equal(certified(weighted), certified(repeated))),
                 label = label)
  }
})

test_that("the fixed scale is 1/n of the rows the weights stand for", {
  fx <- weighted_fixture()
  for (optimizer in c("lbfgs", "descent")) {
    args <- list(lambda = 12, fit_scale = FALSE, optimizer = optimizer,
                 iterations = 40)
    repeated <- do.call(quorin, c(list(fx$x[fx$repeated, ], fx$y[fx$repeated]), args))
    weighted <- do.call(quorin, c(list(fx$x, fx$y, weights = fx$w), args))
    expect_equal(coef(weighted), coef(repeated), tolerance = 1e-8, label = optimizer)
    expect_identical(Quorin:::fit_scale_of(weighted), 1 / length(fx$repeated))
  }
})

test_that("weights are relative: scaled, or all equal, they change nothing", {
  fx <- weighted_fixture()
  plain <- quorin(fx$x, fx$y, lambda = 12)
  equal <- quorin(fx$x, fx$y, lambda = 12, weights = rep(2.5, 60))
  for (what in c("coefficients", "error_bound", "bound", "class_error_bound",
                 "objective", "scale")) {
    expect_identical(equal[[what]], plain[[what]], label = what)
  }
  expect_null(equal$weighing$fit)
  base <- quorin(fx$x, fx$y, lambda = 12, weights = fx$w)
  scaled <- quorin(fx$x, fx$y, lambda = 12, weights = fx$w / 7)
  expect_equal(coef(scaled), coef(base), tolerance = 1e-12)
  expect_identical(weights(scaled), fx$w / 7)
})

test_that("a weighted evaluation is the weighted sum of its terms written out", {
  # Weights that are not whole, zeros among them, and a zero row.
  for (task in c("classification", "ranking")) {
    fx <- model_fixture(4L, seed = 21)
    set.seed(4)
    w <- round(stats::runif(fx$n, 0, 3), 3) * (stats::runif(fx$n) > 0.2)
    center <- colMeans(fx$x)
    scale <- apply(fx$x, 2L, stats::sd)
    z <- plain_design(fx$x, center = center, scale = scale)
    m <- stats::rnorm(fx$p + 1L, sd = 0.4)
    s <- 0.3
    expected <- weighted_plain_sums(task, z, fx$y, w, m, s)
    values <- list()
    for (kind in data_kinds) {
      for (threads in c(1L, 3L)) {
        model <- model_of(as_kind(fx$x, kind), task, fx$y, center = center,
                          scale = scale, threads = threads,
                          tuning = list(rows = 7, terms = 5, positives = 3))
        ns_model$model_weights(model, w)
        sums <- ns_model$model_sums(model, m, s)
        values[[paste(kind, threads)]] <- sums
        label <- paste(task, kind, threads)
        expect_equal(sums$count, expected$count, tolerance = 1e-14, label = label)
        expect_equal(sums$value, expected$value, tolerance = 1e-12, label = label)
        expect_equal(sums$gradient, expected$gradient, tolerance = 1e-12,
                     label = label)
        expect_equal(sums$scale, expected$scale, tolerance = 1e-12, label = label)
      }
    }
    expect_identical(values[["dense 1"]], values[["dense 3"]])
    expect_identical(values[["sparse 1"]], values[["sparse 3"]])
    # NULL weights: every term once again.
    ns_model$model_weights(model, NULL)
    expect_equal(ns_model$model_sums(model, m, s)$value,
                 weighted_plain_sums(task, z, fx$y, rep(1, fx$n), m, s)$value,
                 tolerance = 1e-12)
  }
})

test_that("a weighted joint evaluation is the weighted sum of its rows' terms", {
  fx <- joint_fixture(3L, 3L, seed = 5)
  set.seed(6)
  w <- round(stats::runif(fx$n, 0, 2), 2) * (stats::runif(fx$n) > 0.25)
  z <- plain_design(fx$x)
  m <- stats::rnorm(3L * (fx$p + 1L), sd = 0.5)
  s <- 0.4
  # The objective over the rows weighed: a term counts with its row's
  # weight, whole weights (times 100) as repeated rows, which the plain
  # objective takes.
  counts <- round(100 * w)
  expected <- joint_plain_objective(m, s, z, fx$y, 3L, 2, 7,
                                    rows = rep(seq_len(fx$n), counts))
  for (kind in data_kinds) {
    model <- joint_model_of(as_kind(fx$x, kind), fx$y, 3L)
    ns_model$model_weights(model, counts / 100)
    found <- model_evaluation(model, m, s)
    expect_equal(found$objective, expected, tolerance = 1e-12, label = kind)
    f <- function(theta) {
      model_evaluation(model, theta[-length(theta)], theta[length(theta)])$objective
    }
    expect_equal(found$gradient, numeric_gradient(f, c(m, s)), tolerance = 1e-6,
                 label = kind)
  }
})

test_that("sampled evaluations draw in proportion to the weights, one seed each", {
  fx <- model_fixture(3L, seed = 8)
  m <- c(0.2, -0.4, 0.3, 0.1)
  s <- 0.5
  whole <- sample(0:3, fx$n, replace = TRUE)
  real <- round(stats::runif(fx$n, 0, 2), 4) * (whole > 0)
  for (w in list(whole, real)) {
    model <- model_of(fx$x, "classification", fx$y)
    ns_model$model_weights(model, as.double(w))
    set.seed(12)
    drawn <- ns_model$model_sums(model, m, s, 25L)
    after <- runif(1)
    set.seed(12)
    u <- runif(1, 0, 2147483647)
    expect_identical(runif(1), after)
    # The rows of the draws, found from the seed apart from the package.
    rows <- if (identical(w, whole)) {
      row_at_points(mt_draws(u, sum(w) - 1L, 25L), w)
    } else {
      row_at_points(mt_points(u, 25L) * Reduce(`+`, w), w)
    }
    expect_true(all(w[rows] > 0))
    expect_identical(drawn, ns_model$model_sums_at(model, m, s, rows, integer()))
  }
  # Their mean is the weighted mean of the terms.
  model <- model_of(fx$x, "ranking", fx$y)
  ns_model$model_weights(model, real)
  full <- ns_model$model_sums(model, m, s)
  set.seed(2)
  means <- replicate(400, {
    sums <- ns_model$model_sums(model, m, s, 50L)
    sums$value / sums$count
  })
  expect_lt(abs(mean(means) - full$value / full$count),
            4 * stats::sd(means) / sqrt(length(means)))
})

test_that("the bounds count every row once, as drawn, whatever the weights", {
  fx <- weighted_fixture(n = 80L)
  fit <- quorin(fx$x, fx$y, lambda = 12, weights = fx$w, prior = "zero")
  g <- fitted_gaussian(fit)
  y <- ifelse(fx$y > 0, 1, -1)
  gibbs <- direct_gibbs("classification", g$x, y, g$m, g$s)
  expect_equal(fit$gibbs_error, gibbs, tolerance = 1e-12)
  kl <- coordinate_kl(g$m, g$s, 1)
  expect_equal(fit$error_bound,
               upper_kl_root(gibbs, (kl + log(2 * sqrt(80) / 0.05)) / 80),
               tolerance = 1e-9)
  # The hinge bound starts from the risk of every row once, at the fit.
  risk <- weighted_plain_sums("classification", g$x, y, rep(1, 80), g$m, g$s)
  expect_equal(fit$hinge_risk, risk$value / 80, tolerance = 1e-12)
  expect_equal(fit$bound, fit$hinge_risk + (kl + 12^2 / 320 -
                 0.5 * log(1 - 12^2 / 320) - log(0.05)) / 12,
               tolerance = 1e-12)
})

test_that("each class's error bound is the kl bound over its rows at epsilon / K", {
  d <- imbalanced_rows(300, seed = 2)
  two <- quorin(d$x, d$y, lambda = 25, weights = rep(c(1, 2), 150), prior = "zero")
  g <- fitted_gaussian(two)
  y <- ifelse(d$y > 0, 1, -1)
  kl <- coordinate_kl(g$m, g$s, 1)
  by_class <- function(rows, K, gibbs) {
    n <- length(rows)
    upper_kl_root(gibbs, (kl + log(2 * sqrt(n) / (0.05 / K))) / n)
  }
  expected <- vapply(c(-1, 1), function(label) {
    rows <- which(y == label)
    by_class(rows, 2, direct_gibbs("classification", g$x[rows, ], y[rows],
                                   g$m, g$s))
  }, numeric(1))
  expect_equal(unname(two$class_error_bound), expected, tolerance = 1e-9)
  expect_identical(names(two$class_error_bound), c("0", "1"))
  expect_equal(two$balanced_error_bound, mean(expected), tolerance = 1e-9)

  # K classes jointly: a row's error is 1 - P(its class), by quadrature.
  split <- iris_split()
  joint <- quorin(Species ~ ., data = split$train, lambda = 40, prior = "zero")
  g <- fitted_gaussian(joint)
  M <- matrix(g$m, ncol = 3)
  kl <- sum(apply(M, 2L, coordinate_kl, s = g$s, prior_var = 1))
  z <- g$x %*% M
  norms <- sqrt(rowSums(g$x^2))
  wrong <- vapply(seq_len(nrow(z)), function(i) {
    1 - vote_by_integration(z[i, ], g$s * norms[i])[as.integer(split$train$Species)[i]]
  }, numeric(1))
  expected <- vapply(levels(iris$Species), function(level) {
    rows <- which(split$train$Species == level)
    by_class(rows, 3, mean(wrong[rows]))
  }, numeric(1))
  expect_equal(joint$class_error_bound, expected, tolerance = 1e-8)
  expect_equal(joint$balanced_error_bound, mean(expected), tolerance = 1e-8)
})

test_that("the classes' bounds rarely fall below their classes' true errors", {
  # Seeded simulations: the error of a drawn classifier on each class, from
  # a large sample of the same law, against the bound of that class. The
  # bounds of a simulation fail together in at most epsilon of them.
  test <- imbalanced_rows(40000, seed = 999)
  epsilon <- 0.2
  failed <- vapply(seq_len(40), function(run) {
    d <- imbalanced_rows(250, seed = run)
    fit <- quorin(d$x, d$y, lambda = 30, epsilon = epsilon,
                  class_weights = "balanced", standardize = FALSE)
    scores <- drop(cbind(1, test$x) %*% fit$mean)
    norms <- sqrt(1 + rowSums(test$x^2))
    sign <- ifelse(test$y > 0, 1, -1)
    error <- stats::pnorm(-sign * scores / (fit$scale * norms))
    truth <- c(mean(error[test$y == 0]), mean(error[test$y == 1]))
    any(fit$class_error_bound < truth) || fit$balanced_error_bound < mean(truth)
  }, logical(1))
  expect_lte(sum(failed), 40 * epsilon)
})

test_that("class weights weigh the held-out error that chooses lambda; the balanced error bound chooses by request", {
  d <- imbalanced_rows(400, seed = 5)
  fit <- quorin(d$x, d$y, class_weights = "balanced")
  expect_identical(fit$selection_criterion, "heldout")
  # the held-out error is the balanced one: each class's errors weigh as
  # its rows weigh in the fit (test-heldout.R holds it to a plain-R
  # cross-validation)
  unweighted <- quorin(d$x, d$y)
  expect_false(identical(fit$selection$heldout_error,
                         unweighted$selection$heldout_error))
  # each class weighs half the risk
  w <- fit$weighing$fit
  expect_equal(sum(w[d$y == 1]), sum(w[d$y == 0]), tolerance = 1e-12)
  expect_match(capture.output(print(fit)), "chosen by the held-out error",
               all = FALSE)
  named <- quorin(d$x, d$y, lambda = 20, class_weights = c("1" = 3))
  expect_equal(unname(named$weighing$fit), ifelse(d$y == 1, 3, 1))
  # by request, the balanced error bound

  chosen <- suppressWarnings(quorin_select(d$x, d$y, lambda = c(5, 20, 80),
                                           criterion = "balanced"))
  expect_identical(chosen$settings$lambda,
                   chosen$selection$lambda[which.min(chosen$selection$balanced_error_bound)])
  expect_error(quorin_select(d$x, d$y, task = "ranking", criterion = "balanced"),
               "needs the error bounds of the classes", fixed = TRUE)
  expect_error(quorin_select(Species ~ ., data = iris, multiclass = "ovr",
                             criterion = "balanced"),
               "one classifier per class against the rest", fixed = TRUE)
})

test_that("print, summary and glance give the classes' bounds", {
  d <- imbalanced_rows(200, seed = 3)
  fit <- quorin(d$x, d$y, lambda = 20, class_weights = "balanced")
  shown <- capture.output(print(fit))
  expect_match(shown, "^By class: +0 [0-9.]+, 1 [0-9.]+; balanced", all = FALSE)
  expect_match(shown, "class weights, balanced", all = FALSE)
  s <- summary(fit)
  expect_identical(s$classes$error_bound, unname(fit$class_error_bound))
  expect_equal(s$classes$n, c(sum(d$y == 0), sum(d$y == 1)))
  glance <- generics::glance(fit)
  expect_identical(glance$balanced_error_bound, fit$balanced_error_bound)
  expect_identical(c(glance$error_bound_0, glance$error_bound_1),
                   unname(fit$class_error_bound))
  joint <- generics::glance(quorin(Species ~ ., data = iris, lambda = 30))
  expect_true(all(paste0("error_bound_", levels(iris$Species)) %in% names(joint)))
  counted <- quorin(d$x, d$y, lambda = 20, weights = rep(1:2, 100),
                    frequency = TRUE)
  expect_identical(stats::nobs(counted), 300)
  expect_match(capture.output(print(summary(counted))),
               "standing for 300 observations", all = FALSE)
})

test_that("formula weights are a column of data, with subset and na.action applied", {
  frame <- data.frame(labelled_rows(50, 2, seed = 9, labels = "rule")$x,
                      y = labelled_rows(50, 2, seed = 9, labels = "rule")$y,
                      w = rep(1:5, 10))
  frame$w[3] <- NA
  fit <- quorin(y ~ X1 + X2, data = frame, weights = w, lambda = 10,
                subset = X1 > -1.5)
  kept <- which(frame$X1 > -1.5 & !is.na(frame$w))
  direct <- quorin(as.matrix(frame[kept, 1:2]), frame$y[kept],
                   weights = frame$w[kept], lambda = 10)
  expect_equal(unname(coef(fit)), unname(coef(direct)), tolerance = 1e-12)
  expect_identical(weights(fit), as.double(frame$w[kept]))
})

test_that("bad weights are refused by name, in one line", {
  fx <- weighted_fixture(n = 20L)
  frame <- data.frame(fx$x, y = fx$y)
  w <- fx$w
  cases <- list(
    negative = quote(quorin(fx$x, fx$y, weights = replace(w, 4, -2))),
    missing = quote(quorin(fx$x, fx$y, weights = replace(w, 2:3, NA))),
    infinite = quote(quorin(fx$x, fx$y, weights = replace(w, 5, Inf))),
    short = quote(quorin(fx$x, fx$y, weights = w[-1])),
    zero = quote(quorin(fx$x, fx$y, weights = 0 * w)),
    text = quote(quorin(fx$x, fx$y, weights = as.character(w))),
    factor = quote(quorin(fx$x, fx$y, weights = factor(w))),
    absent = quote(quorin(y ~ X1, data = frame, weights = no_such_column)),
    frame_length = quote(quorin(y ~ X1, data = frame, weights = w[-1])),
    fraction = quote(quorin(fx$x, fx$y, weights = w + 0.5, frequency = TRUE)),
    no_counts = quote(quorin(fx$x, fx$y, frequency = TRUE)),
    unnamed = quote(quorin(fx$x, fx$y, class_weights = c(1, 2))),
    unknown = quote(quorin(fx$x, fx$y, class_weights = c(yes = 2))),
    nonpositive = quote(quorin(fx$x, fx$y, class_weights = c("1" = 0))),
    word = quote(quorin(fx$x, fx$y, class_weights = "equal")),
    empty_class = quote(quorin(fx$x, fx$y, weights = w * (fx$y > 0),
                               class_weights = "balanced")),
    ranked_classes = quote(quorin(fx$x, fx$y, task = "ranking",
                                  class_weights = "balanced")),
    ranked_zero = quote(quorin(fx$x, fx$y, task = "ranking",
                               weights = w * (fx$y > 0))),
    select = quote(quorin_select(fx$x, fx$y, weights = -w)))
  before <- if (exists(".Random.seed", globalenv())) .Random.seed
  for (name in names(cases)) {
    message <- tryCatch({
      eval(cases[[name]])
      NA_character_
    }, error = conditionMessage)
    expect_false(is.na(message), label = name)
    expect_false(grepl("\n", message), label = name)
    expect_match(message, "class_weights|weights|frequency", label = name)
  }
  expect_snapshot({
    for (name in names(cases)) {
      tryCatch(eval(cases[[name]]), error = function(e) {
        cat(name, ": ", conditionMessage(e), "\n", sep = "")
      })
    }
  })
  expect_identical(if (exists(".Random.seed", globalenv())) .Random.seed, before)
})
