# More than two classes fitted jointly, and the default lambda chosen by the
# error bound: test accuracy beside nnet::multinom and one against the rest
# (today's default lambda and the selection), the error bound against the
# drawn classifier's test error (exact from predict(type = "prob"), and by
# Monte Carlo draws of the weights on the held-out rows), the time of a
# joint fit beside multinom's on one thread and how it grows with K, and
# the time of a default fit (the selection) beside one fit. Sourced by
# bench/bench.R, which puts joint_section() into bench/results.md; on its
# own (Rscript bench/joint.R, from the package root) it prints the section.

joint_sets <- function() {
  sets <- list(iris = list(data = datasets::iris, response = "Species"))
  if (requireNamespace("mlbench", quietly = TRUE)) {
    e <- new.env()
    utils::data("Vehicle", "Glass", "Vowel", "Satellite", package = "mlbench",
                envir = e)
    vowel <- e$Vowel
    vowel$V1 <- NULL  # the speaker
    sets$Vehicle <- list(data = e$Vehicle, response = "Class")
    sets$Glass <- list(data = droplevels(e$Glass), response = "Type")
    sets$Vowel <- list(data = vowel, response = "Class")
    sets$Satellite <- list(data = e$Satellite, response = "classes")
  }
  sets
}

# Five stratified 70/30 splits.
joint_splits <- function(y, seed, splits = 5L) {
  set.seed(seed)
  lapply(seq_len(splits), function(k) {
    unlist(lapply(split(seq_along(y), y), function(rows) {
      rows[sample.int(length(rows), round(0.7 * length(rows)))]
    }), use.names = FALSE)
  })
}

# The drawn classifier's test error by `draws` draws of the K weight
# vectors, each predicting every held-out row.
joint_drawn_error <- function(fit, test, draws = 200L) {
  x <- stats::model.matrix(stats::delete.response(fit$terms), test)
  st <- fit$standardization
  z <- sweep(sweep(x, 2L, st$center), 2L, st$scale, "/")
  y <- as.integer(test[[as.character(fit$terms[[2L]])]])
  mean(vapply(seq_len(draws), function(d) {
    W <- fit$mean + matrix(stats::rnorm(length(fit$mean), sd = fit$scale),
                           nrow(fit$mean))
    mean(max.col(z %*% W, ties.method = "first") != y)
  }, numeric(1)))
}

joint_accuracy <- function(sets) {
  rows <- list()
  for (name in names(sets)) {
    set <- sets[[name]]
    data <- set$data
    y <- data[[set$response]]
    formula <- stats::as.formula(paste(set$response, "~ ."))
    for (k in seq_along(train_sets <- joint_splits(y, seed = 19))) {
      train <- data[train_sets[[k]], ]
      test <- data[-train_sets[[k]], ]
      truth <- test[[set$response]]
      joint <- Quorin::quorin(formula, data = train, progress = FALSE)
      ovr <- Quorin::quorin(formula, data = train, multiclass = "ovr",
                            progress = FALSE)
      old <- Quorin::quorin(formula, data = train, multiclass = "ovr",
                            lambda = sqrt(4 * nrow(train) / 2),
                            progress = FALSE)
      multinom <- nnet::multinom(formula, data = train, trace = FALSE,
                                 maxit = 1000)
      prob <- stats::predict(joint, test, type = "prob")
      drawn <- mean(1 - prob[cbind(seq_along(truth), as.integer(truth))])
      set.seed(k)
      rows[[length(rows) + 1L]] <- data.frame(
        set = name, split = k, n = nrow(train), p = ncol(data) - 1L,
        K = nlevels(y),
        joint = mean(stats::predict(joint, test, type = "class") == truth),
        ovr = mean(stats::predict(ovr, test, type = "class") == truth),
        ovr_old = mean(stats::predict(old, test, type = "class") == truth),
        multinom = mean(stats::predict(multinom, test) == truth),
        bound = joint$error_bound, drawn = drawn,
        drawn_mc = joint_drawn_error(joint, test),
        ovr_bound = ovr$error_bound, lambda = joint$settings$lambda,
        at_edge = joint$settings$lambda %in% range(joint$selection$lambda))
    }
  }
  do.call(rbind, rows)
}

joint_rounds <- function(closures, times) {
  r <- matrix(replicate(times, vapply(closures, function(f) {
    system.time(f())[["elapsed"]]
  }, numeric(1))), nrow = times, byrow = TRUE)
  stats::setNames(apply(r, 2L, stats::median), names(closures))
}

# A joint fit on Vehicle beside multinom (to convergence, and at its
# default of 100 iterations), one thread; the default fit (the selection)
# beside one fit at the lambda it chose.
joint_timing <- function(sets) {
  vehicle <- sets$Vehicle$data
  chosen <- Quorin::quorin(Class ~ ., data = vehicle, threads = 1,
                           progress = FALSE)
  lambda <- chosen$settings$lambda
  times <- joint_rounds(list(
    joint = function() Quorin::quorin(Class ~ ., data = vehicle, lambda = lambda,
                                      threads = 1, progress = FALSE),
    default = function() Quorin::quorin(Class ~ ., data = vehicle, threads = 1,
                                        progress = FALSE),
    ovr = function() Quorin::quorin(Class ~ ., data = vehicle, lambda = lambda,
                                    multiclass = "ovr", threads = 1,
                                    progress = FALSE),
    multinom = function() nnet::multinom(Class ~ ., data = vehicle,
                                         trace = FALSE, maxit = 1000),
    multinom100 = function() nnet::multinom(Class ~ ., data = vehicle,
                                            trace = FALSE)), 7L)
  list(times = times, lambda = lambda, iterations = chosen$iterations)
}

# Growth with K: synthetic sets of n = 2000 rows and p = 20 columns, K
# n rows of K classes in p columns: Gaussian clouds of sd 1.5 around
# standard normal centres, the classes drawn uniformly.
gaussian_classes <- function(n, p, K) {
  centres <- matrix(stats::rnorm(K * p), K)
  y <- sample.int(K, n, TRUE)
  list(x = centres[y, ] + matrix(stats::rnorm(n * p, sd = 1.5), n), y = y)
}

# Gaussian classes; a fit at lambda = 100 and the time of one evaluation of
# the objective and its gradient.
joint_growth <- function() {
  ns <- asNamespace("Quorin")
  rows <- list()
  for (K in c(3L, 5L, 10L, 20L)) {
    set.seed(K)
    n <- 2000L
    p <- 20L
    classes <- gaussian_classes(n, p, K)
    x <- classes$x
    y <- classes$y
    frame <- data.frame(x, class = factor(y))
    model <- ns$model_build(x, "joint", seq_len(p), TRUE, NULL, NULL, 1L,
                            NULL, K)
    ns$model_labels(model, as.double(y))
    m <- stats::rnorm((p + 1) * K, sd = 0.1)
    evaluation <- joint_rounds(list(function() {
      for (r in 1:20) ns$model_sums(model, m, 0.3)
    }), 5L) / 20
    fit_time <- joint_rounds(list(function() {
      Quorin::quorin(class ~ ., data = frame, lambda = 100, threads = 1,
                     progress = FALSE)
    }), 3L)
    fit <- Quorin::quorin(class ~ ., data = frame, lambda = 100, threads = 1,
                          progress = FALSE)
    summary_time <- joint_rounds(list(function() {
      stats::predict(fit, type = "prob")
    }), 3L)
    ns$model_free(model)
    rows[[length(rows) + 1L]] <- data.frame(K = K, evaluation = evaluation,
                                            fit = fit_time,
                                            evaluations = fit$evaluations,
                                            prob = summary_time)
  }
  do.call(rbind, rows)
}

# Two classes: the default fit (the selection) beside one fit at the lambda
# it chose, one thread.
joint_binary_default <- function() {
  sets <- list(Pima = list(data = MASS::Pima.tr, formula = type ~ .))
  if (requireNamespace("mlbench", quietly = TRUE)) {
    e <- new.env()
    utils::data("Sonar", "Ionosphere", package = "mlbench", envir = e)
    ionosphere <- e$Ionosphere
    ionosphere$V2 <- NULL  # constant
    ionosphere$V1 <- as.numeric(ionosphere$V1)
    sets$Sonar <- list(data = e$Sonar, formula = Class ~ .)
    sets$Ionosphere <- list(data = ionosphere, formula = Class ~ .)
  }
  set.seed(5)
  big <- data.frame(matrix(stats::rnorm(20000 * 30), 20000))
  big$y <- factor(big$X1 + big$X2 + stats::rnorm(20000) > 0)
  sets$synthetic <- list(data = big, formula = y ~ .)
  rows <- list()
  for (name in names(sets)) {
    set <- sets[[name]]
    chosen <- Quorin::quorin(set$formula, data = set$data, threads = 1,
                             progress = FALSE)
    lambda <- chosen$settings$lambda
    times <- joint_rounds(list(
      default = function() Quorin::quorin(set$formula, data = set$data,
                                          threads = 1, progress = FALSE),
      single = function() Quorin::quorin(set$formula, data = set$data,
                                         lambda = lambda, threads = 1,
                                         progress = FALSE)), 5L)
    rows[[length(rows) + 1L]] <- data.frame(set = name, n = nrow(set$data),
                                            default = times[["default"]],
                                            single = times[["single"]])
  }
  do.call(rbind, rows)
}

joint_section <- function() {
  sets <- joint_sets()
  accuracy <- joint_accuracy(sets)
  timing <- joint_timing(sets)
  growth <- joint_growth()
  binary <- joint_binary_default()
  by_set <- split(accuracy, factor(accuracy$set, levels = names(sets)))
  fmt <- function(v) sprintf("%.3f", v)
  table <- vapply(by_set, function(a) {
    sprintf("| %s (%d x %d, %d) | %s | %s | %s | %s | %s | %s | %s | %s | %d of 5 | %s |",
            a$set[1], a$n[1], a$p[1], a$K[1], fmt(mean(a$multinom)),
            fmt(mean(a$joint)), fmt(mean(a$ovr)), fmt(mean(a$ovr_old)),
            fmt(mean(a$bound)), fmt(mean(a$drawn)), fmt(mean(a$drawn_mc)),
            fmt(mean(pmin(1, a$ovr_bound))), sum(a$bound >= a$drawn_mc & a$bound >= a$drawn),
            paste(sprintf("%.3g", a$lambda), collapse = ", "))
  }, character(1))
  t <- timing$times
  c(sprintf("Test accuracy over 5 stratified 70/30 splits (means), one thread per fit, on %d cores. quorin() with its defaults: the %s fit, lambda chosen by the error bound; one against the rest with the same selection, and at the old default lambda (sqrt(2n), halfway to the hinge bound's limit); nnet::multinom to convergence (maxit = 1000). The error bound of the joint fit, the drawn classifier's test error (exact, the mean of 1 - P(y | x) from predict(type = \"prob\"), and by Monte Carlo, 200 draws of the K weight vectors each predicting every held-out row), and the multiclass bound of one against the rest (the sum of its K bounds, at most 1).",
            parallel::detectCores(), "joint"),
    "",
    "| data (n x p, K) | multinom | joint | one against the rest | one against the rest, old lambda | joint error bound | drawn test error | drawn, Monte Carlo | bound of one against the rest | bound >= drawn error | lambda chosen |",
    "|---|---|---|---|---|---|---|---|---|---|---|",
    table, "",
    sprintf("Time on Vehicle (846 x 18, K = 4), whole data, one thread, medians of 7 interleaved rounds: a joint fit at lambda = %.3g (%d L-BFGS iterations) %.1f ms; multinom to convergence %.1f ms, at its default 100 iterations %.1f ms: the joint fit takes %.2f x multinom's time to convergence (%.2f x its default). One against the rest at that lambda: %.1f ms. The default fit (the walk over the grid of 15 values) %.1f ms, %.2f x the single fit.",
            timing$lambda, timing$iterations, 1e3 * t[["joint"]],
            1e3 * t[["multinom"]], 1e3 * t[["multinom100"]],
            t[["joint"]] / t[["multinom"]], t[["joint"]] / t[["multinom100"]],
            1e3 * t[["ovr"]], 1e3 * t[["default"]], t[["default"]] / t[["joint"]]),
    "",
    "Growth with K (synthetic, n = 2000, p = 20, lambda = 100, one thread): one evaluation of the objective and its gradient, a fit, and the K class probabilities of the 2000 training rows (quadrature).",
    "",
    "| K | per evaluation | per evaluation / (K - 1) | fit | evaluations | predict(type = \"prob\") |",
    "|---|---|---|---|---|---|",
    sprintf("| %d | %.2f ms | %.3f ms | %.1f ms | %d | %.1f ms |", growth$K,
            1e3 * growth$evaluation, 1e3 * growth$evaluation / (growth$K - 1),
            1e3 * growth$fit, growth$evaluations, 1e3 * growth$prob),
    "",
    "Two classes: the default fit (the walk over the grid of 15 values, warm-started on one model) beside one fit at the lambda it chose, one thread, medians of 5 interleaved rounds.",
    "",
    "| data | n | default fit | single fit | ratio |",
    "|---|---|---|---|---|",
    sprintf("| %s | %d | %.1f ms | %.1f ms | %.2f |", binary$set, binary$n,
            1e3 * binary$default, 1e3 * binary$single,
            binary$default / binary$single))
}

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages(library(Quorin))
  cat(joint_section(), sep = "\n")
}
