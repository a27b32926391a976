# For users: quorin() with each optimizer against glm, e1071's svm and
# LiblineaR where installed (fit time and test error), a ranking fit, and how
# close the L-BFGS objective comes to a long reference optimisation. Sourced
# by bench/bench.R, which puts user_section() into bench/results.md; run on
# its own (Rscript bench/users.R, from the package root) it prints the
# section. Everything runs on one thread but the reference optimisations of
# the largest ranking problem.

users_synthetic <- function(n, p, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  y <- ifelse(drop(X %*% rnorm(p)) + rnorm(n) > 0, 1, -1)
  list(X = X, y = y)
}

# Median elapsed seconds of `reps` runs of f(), and its last value.
timed <- function(f, reps) {
  value <- NULL
  times <- vapply(seq_len(reps), function(k) {
    system.time(value <<- f())[["elapsed"]]
  }, numeric(1))
  list(seconds = stats::median(times), value = value)
}

user_problems <- function() {
  d <- users_synthetic(1.2e5, 50, 5)
  train <- seq_len(1e5)
  features <- setdiff(names(MASS::Pima.tr), "type")
  list(
    "synthetic n = 100,000, p = 50" = list(
      xtr = d$X[train, ], ytr = d$y[train], xte = d$X[-train, ],
      yte = d$y[-train], svm_rows = 5000L, reps = 3L),
    "MASS::Pima.tr -> Pima.te" = list(
      xtr = as.matrix(MASS::Pima.tr[features]),
      ytr = ifelse(MASS::Pima.tr$type == "Yes", 1, -1),
      xte = as.matrix(MASS::Pima.te[features]),
      yte = ifelse(MASS::Pima.te$type == "Yes", 1, -1), svm_rows = NA,
      reps = 21L))
}

# Each method: a label and a function of a problem giving the test scores
# (positive: class +1) of its fit; NULL when its package is missing.
user_methods <- function(pr) {
  # One thread, as the peers get, unless asked for more.
  quorin_with <- function(threads = 1L, ...) function() {
    fit <- Quorin::quorin(pr$xtr, pr$ytr > 0, progress = FALSE,
                          threads = threads, ...)
    stats::predict(fit, pr$xte, type = "link")
  }
  keep <- if (is.na(pr$svm_rows)) seq_along(pr$ytr) else seq_len(pr$svm_rows)
  rows_note <- if (is.na(pr$svm_rows)) "" else
    sprintf(", first %d rows", pr$svm_rows)
  methods <- list(
    "quorin, lbfgs (the default)" = quorin_with(),
    "quorin, lbfgs, 8 threads" = quorin_with(threads = 8L),
    "quorin, descent (500 steps)" = quorin_with(optimizer = "descent"),
    "quorin, descent, batch 100 (2000 steps)" =
      quorin_with(batch_size = 100, iterations = 2000),
    "glm(family = binomial)" = function() {
      train <- data.frame(pr$xtr, y = pr$ytr > 0)
      fit <- suppressWarnings(stats::glm(y ~ ., data = train,
                                         family = stats::binomial))
      stats::predict(fit, data.frame(pr$xte))
    })
  if (requireNamespace("e1071", quietly = TRUE)) {
    methods[[paste0("e1071::svm(kernel = \"linear\")", rows_note)]] <- function() {
      fit <- e1071::svm(pr$xtr[keep, ], factor(pr$ytr[keep]), kernel = "linear")
      as.numeric(as.character(stats::predict(fit, pr$xte)))
    }
  }
  if (requireNamespace("LiblineaR", quietly = TRUE)) {
    liblinear <- function(type) function() {
      centre <- colMeans(pr$xtr)
      spread <- apply(pr$xtr, 2L, stats::sd)
      fit <- LiblineaR::LiblineaR(scale(pr$xtr, centre, spread), pr$ytr,
                                  type = type)
      as.numeric(as.character(stats::predict(
        fit, scale(pr$xte, centre, spread))$predictions))
    }
    methods[["LiblineaR, L2 logistic (type 0)"]] <- liblinear(0L)
    methods[["LiblineaR, L2 hinge SVM (type 3)"]] <- liblinear(3L)
  }
  methods
}

user_fits <- function() {
  rows <- list()
  for (name in names(problems <- user_problems())) {
    pr <- problems[[name]]
    for (label in names(methods <- user_methods(pr))) {
      set.seed(1)
      run <- timed(methods[[label]], pr$reps)
      rows[[length(rows) + 1L]] <- data.frame(
        data = name, method = label, seconds = run$seconds,
        error = mean((run$value > 0) != (pr$yte > 0)),
        stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

# Ranking at 1,500 + 1,500 rows, p = 57: fit time and test AUC.
ranking_fits <- function() {
  set.seed(57)
  n <- 4000L
  X <- matrix(rnorm(n * 57), n, 57)
  y <- ifelse(drop(X %*% rnorm(57, sd = 0.3)) + rnorm(n) > 0, 1, -1)
  train <- c(which(y > 0)[1:1500], which(y < 0)[1:1500])
  test <- setdiff(seq_len(n), train)
  auc <- function(score, label) {
    r <- rank(score)
    pos <- label > 0
    (sum(r[pos]) - sum(pos) * (sum(pos) + 1) / 2) / (sum(pos) * sum(!pos))
  }
  rows <- list()
  for (optimizer in c("lbfgs", "descent")) {
    elapsed <- system.time(fit <- Quorin::quorin(
      X[train, ], y[train], task = "ranking", optimizer = optimizer,
      threads = 1L, progress = FALSE))[["elapsed"]]
    rows[[optimizer]] <- data.frame(
      optimizer = optimizer, seconds = elapsed, objective = fit$objective,
      evaluations = fit$evaluations,
      auc = auc(stats::predict(fit, X[test, ]), y[test]),
      stringsAsFactors = FALSE)
  }
  do.call(rbind, rows)
}

# The optimum by stats::optim's BFGS from the start, restarted from its own
# result until the value settles: the plain-R objective (tests' helper) where
# its terms fit in memory, else the package's evaluation on `threads`
# threads (the same bits on any number of threads).
reference_optimum <- function(task, x, y, prior_var, lambda, fit_scale,
                              plain, threads) {
  p <- ncol(x)
  n <- nrow(x)
  scale_of <- function(theta) if (fit_scale) exp(theta[p + 1L]) else 1 / n
  if (plain) {
    Y <- matrix(y)
    both <- function(theta) {
      s <- scale_of(theta)
      list(value = plain_objective(task, theta[seq_len(p)], s, x, Y,
                                   prior_var, lambda),
           gradient = plain_gradient(task, theta[seq_len(p)], s, x, Y,
                                     prior_var, lambda))
    }
  } else {
    model <- Quorin:::model_build(x, task, seq_len(p), FALSE, NULL, NULL,
                                  as.integer(threads))
    Quorin:::model_labels(model, as.double(y))
    both <- function(theta) {
      m <- theta[seq_len(p)]
      s <- scale_of(theta)
      out <- Quorin:::evaluation_of(Quorin:::model_sums(model, m, s), m, s,
                                    prior_var, lambda)
      list(value = out$objective, gradient = out$gradient)
    }
  }
  last <- NULL
  at <- function(theta) {
    if (is.null(last) || !identical(theta, last$theta)) {
      last <<- c(list(theta = theta), both(theta))
    }
    last
  }
  value <- function(theta) at(theta)$value
  gradient <- function(theta) {
    g <- at(theta)$gradient
    if (fit_scale) c(g[seq_len(p)], scale_of(theta) * g[p + 1L]) else
      g[seq_len(p)]
  }
  theta <- numeric(p + fit_scale)
  previous <- Inf
  evaluations <- 0L
  for (round in 1:10) {
    run <- stats::optim(theta, value, gradient, method = "BFGS",
                        control = list(reltol = 1e-15, maxit = 5000))
    evaluations <- evaluations + run$counts[["function"]]
    theta <- run$par
    if (previous - run$value <= 1e-15 * abs(run$value)) break
    previous <- run$value
  }
  list(value = run$value, evaluations = evaluations)
}

# The L-BFGS objective of quorin() against the reference, and that of 500
# descent steps, on the design quorin() fits by default (intercept, then the
# standardised columns).
accuracy_case <- function(data, task, x, y, fit_scale, plain, threads = 1L) {
  z <- cbind("(Intercept)" = 1, scale(x))
  fit <- function(...) {
    Quorin::quorin(z, y, task = task, fit_scale = fit_scale, intercept = FALSE,
                   standardize = FALSE, progress = FALSE, ...)
  }
  lbfgs <- fit()
  descent <- fit(optimizer = "descent")
  lambda <- lbfgs$settings$lambda
  reference <- reference_optimum(task, z, y, 1, lambda, fit_scale, plain,
                                 threads)
  data.frame(data = data, task = task, fit_scale = fit_scale,
             lbfgs = lbfgs$objective, evaluations = lbfgs$evaluations,
             reference = reference$value,
             reference_evaluations = reference$evaluations,
             relative = (lbfgs$objective - reference$value) /
               abs(reference$value),
             descent = descent$objective, stringsAsFactors = FALSE)
}

accuracy_cases <- function() {
  features <- setdiff(names(MASS::Pima.tr), "type")
  pima_x <- as.matrix(MASS::Pima.tr[features])
  pima_y <- ifelse(MASS::Pima.tr$type == "Yes", 1, -1)
  big <- users_synthetic(20000, 50, 20)
  # 1e8 pairs at n = 20,000: the reference and the descent take an hour on
  # one thread; QUORIN_BENCH_LARGE_RANKING=true runs them on 8.
  large_ranking <- identical(Sys.getenv("QUORIN_BENCH_LARGE_RANKING"), "true")
  ranking_rows <- if (large_ranking) 20000L else 2000L
  rows <- list()
  for (fit_scale in c(TRUE, FALSE)) {
    rows[[length(rows) + 1L]] <- accuracy_case(
      "Pima.tr", "classification", pima_x, pima_y, fit_scale, TRUE)
    rows[[length(rows) + 1L]] <- accuracy_case(
      "Pima.tr", "ranking", pima_x, pima_y, fit_scale, TRUE)
    rows[[length(rows) + 1L]] <- accuracy_case(
      "synthetic n = 20,000, p = 50", "classification", big$X, big$y,
      fit_scale, TRUE)
    rows[[length(rows) + 1L]] <- accuracy_case(
      sprintf("synthetic n = %s, p = 50", format(ranking_rows, big.mark = ",")),
      "ranking", big$X[seq_len(ranking_rows), ], big$y[seq_len(ranking_rows)],
      fit_scale, FALSE, threads = 8L)
  }
  do.call(rbind, rows)
}

user_section <- function() {
  fits <- user_fits()
  glm_time <- fits$seconds[fits$method == "glm(family = binomial)"]
  names(glm_time) <- fits$data[fits$method == "glm(family = binomial)"]
  ranking <- ranking_fits()
  accuracy <- accuracy_cases()
  fmt <- function(t) {
    ifelse(t >= 1, sprintf("%.2f s", t), sprintf("%.1f ms", t * 1e3))
  }
  c("Fit time (median of 3 runs, 21 for Pima; one thread unless the method says otherwise) and test error.",
    "The ratio is to glm's time on the same data in the same run; target for quorin()'s default on the synthetic set: <= 0.5.",
    "",
    "| data | method | fit time | ratio to glm | test error |",
    "|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %.2f | %.4f |", fits$data, fits$method,
            fmt(fits$seconds), fits$seconds / glm_time[fits$data],
            fits$error),
    "",
    "Ranking, 1,500 + 1,500 training rows (2.25 million pairs), p = 57, one thread (target <= 10 s for the default), test AUC on the other 1,000 rows:",
    "",
    "| optimizer | fit time | objective | evaluations | test AUC |",
    "|---|---|---|---|---|",
    sprintf("| %s | %s | %.6f | %s | %.4f |", ranking$optimizer,
            fmt(ranking$seconds), ranking$objective,
            ifelse(is.na(ranking$evaluations), "",
                   as.character(ranking$evaluations)), ranking$auc),
    "",
    "Objective of quorin()'s L-BFGS fit against a reference (stats::optim BFGS from the start at reltol 1e-15, restarted until it settles; on the plain-R objective of tests/testthat/helper-oracle.R, or for ranking on the synthetic set on the package's evaluation, 8 threads), and of 500 descent steps. Target: relative difference <= 1e-8, and L-BFGS never above the descent.",
    "",
    "| data | task | fit_scale | L-BFGS | evaluations | reference | its evaluations | relative difference | descent (500 steps) |",
    "|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %.10f | %d | %.10f | %d | %.1e | %.10f |",
            accuracy$data, accuracy$task, accuracy$fit_scale, accuracy$lbfgs,
            accuracy$evaluations, accuracy$reference,
            accuracy$reference_evaluations, accuracy$relative,
            accuracy$descent))
}

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages(library(Quorin))
  source(file.path("tests", "testthat", "helper-oracle.R"))
  cat(sprintf("Machine: %d cores, R %s\n\n", parallel::detectCores(),
              getRversion()))
  cat(user_section(), sep = "\n")
}
