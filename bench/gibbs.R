# The joint fit's two risks, in one run: the smoothed hinges of every
# margin (risk = "hinge") and the drawn classifier's error refined from the
# hinge optimum (risk = "gibbs"), beside nnet::multinom on standardised
# columns: test accuracy, training error of the mean classifier and time,
# at a few lambda values and at the lambda of the default selection, on
# LetterRecognition (26 classes; 5,000 training rows drawn with
# set.seed(1), the next 5,000 others as test rows) and on Vehicle,
# Satellite, Vowel, Glass and iris (5 seeded stratified 70/30 splits, as
# bench/joint.R makes them); then the time of one fit at n = 2e4, K = 10,
# p = 20 under both risks. Every fit on one thread; the sets run side by
# side in forked processes. Sourced by bench/bench.R, which puts
# gibbs_section() into bench/results.md; on its own (Rscript bench/gibbs.R,
# from the package root) it prints the section.

source(file.path("bench", "joint.R"))

gibbs_lambdas <- c(1e2, 1e3, 1e4)

gibbs_sets <- function() {
  sets <- joint_sets()
  e <- new.env()
  utils::data("LetterRecognition", package = "mlbench", envir = e)
  letters <- e$LetterRecognition
  set.seed(1)
  train <- sample(nrow(letters), 5000)
  test <- setdiff(seq_len(nrow(letters)), train)[seq_len(5000)]
  c(list(LetterRecognition = list(data = letters, response = "lettr",
                                  splits = list(list(train = train,
                                                     test = test)))),
    lapply(sets, function(set) {
      y <- set$data[[set$response]]
      set$splits <- lapply(joint_splits(y, seed = 19), function(train) {
        list(train = train, test = setdiff(seq_along(y), train))
      })
      set
    }))
}

# multinom on the columns standardised by the training rows.
gibbs_multinom <- function(formula, train, test, response) {
  features <- setdiff(names(train), response)
  centre <- vapply(train[features], mean, numeric(1))
  spread <- vapply(train[features], stats::sd, numeric(1))
  standardised <- function(data) {
    data[features] <- Map(function(v, a, b) (v - a) / b, data[features],
                          centre, spread)
    data
  }
  fit <- nnet::multinom(formula, data = standardised(train), trace = FALSE,
                        maxit = 1000, MaxNWts = 1e5)
  list(train = stats::predict(fit, standardised(train)),
       test = stats::predict(fit, standardised(test)))
}

gibbs_set_rows <- function(name, set) {
  formula <- stats::as.formula(paste(set$response, "~ ."))
  rows <- list()
  for (k in seq_along(set$splits)) {
    train <- set$data[set$splits[[k]]$train, ]
    test <- set$data[set$splits[[k]]$test, ]
    truth <- test[[set$response]]
    known <- train[[set$response]]
    row <- function(fit_name, lambda, seconds, train_class, test_class,
                    fit = NULL) {
      data.frame(set = name, split = k, n = nrow(train),
                 K = nlevels(known), fit = fit_name, lambda = lambda,
                 accuracy = mean(test_class == truth),
                 training_error = mean(train_class != known),
                 seconds = seconds,
                 gibbs_error = if (is.null(fit)) NA else fit$gibbs_error,
                 error_bound = if (is.null(fit)) NA else fit$error_bound,
                 scale = if (is.null(fit)) NA else fit$scale,
                 iterations = if (is.null(fit)) NA else fit$iterations,
                 chosen = if (is.null(fit)) NA else fit$settings$lambda)
    }
    seconds <- system.time(peer <- gibbs_multinom(formula, train, test,
                                                  set$response))[["elapsed"]]
    rows[[length(rows) + 1L]] <- row("multinom", NA, seconds, peer$train,
                                     peer$test)
    for (risk in c("hinge", "gibbs")) {
      for (lambda in c(gibbs_lambdas, NA)) {
        given <- if (is.na(lambda)) NULL else lambda
        seconds <- system.time(fit <- suppressWarnings(Quorin::quorin(
          formula, data = train, lambda = given, risk = risk, threads = 1,
          progress = FALSE)))[["elapsed"]]
        rows[[length(rows) + 1L]] <- row(
          risk, lambda, seconds, stats::predict(fit, type = "class"),
          stats::predict(fit, test, type = "class"), fit)
      }
    }
  }
  do.call(rbind, rows)
}

# One fit at n = 2e4, K = 10, p = 20 (Gaussian classes), under each risk,
# at two lambda values, one thread; medians of 3 interleaved rounds.
gibbs_timing <- function() {
  set.seed(10)
  n <- 20000L
  p <- 20L
  K <- 10L
  classes <- gaussian_classes(n, p, K)
  y <- classes$y
  frame <- data.frame(classes$x, class = factor(y))
  rows <- list()
  for (lambda in c(1e3, 1e4)) {
    fits <- list()
    times <- joint_rounds(list(
      hinge = function() fits$hinge <<- Quorin::quorin(
        class ~ ., data = frame, lambda = lambda, risk = "hinge", threads = 1,
        progress = FALSE),
      gibbs = function() fits$gibbs <<- Quorin::quorin(
        class ~ ., data = frame, lambda = lambda, risk = "gibbs", threads = 1,
        progress = FALSE)), 3L)
    rows[[length(rows) + 1L]] <- data.frame(
      lambda = lambda, hinge = times[["hinge"]], gibbs = times[["gibbs"]],
      hinge_iterations = fits$hinge$iterations,
      gibbs_iterations = fits$gibbs$iterations,
      hinge_error = mean(stats::predict(fits$hinge, type = "class") != frame$class),
      gibbs_error = mean(stats::predict(fits$gibbs, type = "class") != frame$class))
  }
  do.call(rbind, rows)
}

gibbs_section <- function() {
  sets <- gibbs_sets()
  load <- utils::read.table("/proc/loadavg")[[1L]]
  results <- parallel::mclapply(names(sets), function(name) {
    gibbs_set_rows(name, sets[[name]])
  }, mc.cores = min(length(sets), 6L), mc.preschedule = FALSE)
  failed <- vapply(results, inherits, logical(1), "try-error")
  if (any(failed)) stop(results[failed][[1L]])
  accuracy <- do.call(rbind, results)
  timing <- gibbs_timing()
  key <- function(a) ifelse(a$fit == "multinom", "multinom",
                            sprintf("%s %s", a$fit, ifelse(is.na(a$lambda), "default",
                                                           format(a$lambda))))
  accuracy$key <- key(accuracy)
  keys <- unique(accuracy$key)
  by_set <- split(accuracy, factor(accuracy$set, levels = names(sets)))
  cell <- function(a, what, digits = 3) {
    vapply(keys, function(k) {
      sprintf(paste0("%.", digits, "f"), mean(a[a$key == k, what]))
    }, character(1))
  }
  line <- function(a, what, digits = 3) {
    sprintf("| %s (%d, %d) | %s |", a$set[1], a$n[1], a$K[1],
            paste(cell(a, what, digits), collapse = " | "))
  }
  header <- c(sprintf("| data (training rows, K) | %s |",
                      paste(keys, collapse = " | ")),
              paste0("|", strrep("---|", length(keys) + 1L)))
  chosen <- vapply(by_set, function(a) {
    sprintf("%s: hinge %s; gibbs %s", a$set[1],
            paste(sprintf("%.3g", a$chosen[a$key == "hinge default"]), collapse = ", "),
            paste(sprintf("%.3g", a$chosen[a$key == "gibbs default"]), collapse = ", "))
  }, character(1))
  c(sprintf(paste("On %d cores, load average %.1f at the start; every fit on one thread, the",
                  "six sets side by side. Means over the splits (LetterRecognition one",
                  "split, the others 5)."), parallel::detectCores(), load),
    "", "Test accuracy:", "", header, vapply(by_set, line, character(1), "accuracy"),
    "", "Training error of the mean classifier:", "", header,
    vapply(by_set, line, character(1), "training_error"),
    "", "Seconds per fit:", "", header,
    vapply(by_set, line, character(1), "seconds", 2L),
    "", "Error bound of the joint fits (multinom has none):", "", header,
    vapply(by_set, line, character(1), "error_bound"),
    "", "Lambda chosen by the default selection (error bound), by split:", "",
    paste0("- ", chosen),
    "", "One fit at n = 2e4, K = 10, p = 20 (Gaussian classes), one thread, medians of 3 interleaved rounds:", "",
    "| lambda | hinge | gibbs | ratio | iterations hinge | iterations gibbs (both stages) | training error hinge | gibbs |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %.0e | %.2f s | %.2f s | %.1f | %d | %d | %.4f | %.4f |", timing$lambda,
            timing$hinge, timing$gibbs, timing$gibbs / timing$hinge,
            timing$hinge_iterations, timing$gibbs_iterations, timing$hinge_error,
            timing$gibbs_error))
}

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages(library(Quorin))
  cat(gibbs_section(), sep = "\n")
}
