# Weights and the certified error of every class, on imbalanced data: an
# imbalanced synthetic set (15 % positives, 3,000 training rows, 40,000
# test rows; five seeds) and mlbench's LetterRecognition, vowels against the
# other letters (19 % vowels), where the default fit never predicts a
# vowel. For quorin() without weights and with class_weights = "balanced",
# beside glm fitted with balancing weights: the balanced test error of the
# mean classifier, the drawn classifier's test error on each class beside
# that class's certificate, the balanced certificate and the time of the
# fits; then what weights cost a fit (whole and 0/1 weights beside the
# rows repeated and the rows left out). Sourced by bench/bench.R, which
# puts weights_section() into bench/results.md; on its own (Rscript
# bench/weights.R, from the package root) it prints the section.

weights_imbalanced <- function(n, seed, p = 10L, share = 0.15) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p,
              dimnames = list(NULL, paste0("x", seq_len(p))))
  w <- c(1, -0.7, 0.5, -0.3, rep(0, p - 4L))
  score <- drop(x %*% w) + stats::rnorm(n)
  y <- factor(ifelse(score > stats::quantile(score, 1 - share), "pos", "neg"),
              levels = c("neg", "pos"))
  list(x = x, y = y)
}

weights_problems <- function() {
  problems <- lapply(1:5, function(seed) {
    d <- weights_imbalanced(43000L, seed)
    train <- seq_len(3000L)
    list(name = sprintf("synthetic, 15%% positive, seed %d", seed),
         xtr = d$x[train, ], ytr = d$y[train], xte = d$x[-train, ],
         yte = d$y[-train])
  })
  if (requireNamespace("mlbench", quietly = TRUE)) {
    e <- new.env()
    utils::data("LetterRecognition", package = "mlbench", envir = e)
    letters <- e$LetterRecognition
    x <- as.matrix(letters[, -1L])
    storage.mode(x) <- "double"
    y <- factor(ifelse(letters$lettr %in% c("A", "E", "I", "O", "U"), "vowel",
                       "other"), levels = c("other", "vowel"))
    set.seed(29)
    train <- sample.int(nrow(x), 16000L)
    problems$letters <- list(name = "LetterRecognition, vowels (19%)",
                             xtr = x[train, ], ytr = y[train],
                             xte = x[-train, ], yte = y[-train])
  }
  problems
}

# The error of each class and their mean, from predictions and labels.
balanced_errors <- function(predicted, y) {
  errors <- vapply(levels(y), function(k) mean(predicted[y == k] != k),
                   numeric(1))
  c(errors, balanced = mean(errors))
}

# The drawn classifier's test error on each class (exact, from
# predict(type = "prob")).
drawn_errors <- function(fit, x, y) {
  positive <- stats::predict(fit, x, type = "prob")
  wrong <- ifelse(y == levels(y)[2L], 1 - positive, positive)
  errors <- vapply(levels(y), function(k) mean(wrong[y == k]), numeric(1))
  c(errors, balanced = mean(errors))
}

weights_compare <- function(pr) {
  timed <- function(f) {
    value <- NULL
    seconds <- system.time(value <- f())[["elapsed"]]
    list(value = value, seconds = seconds)
  }
  plain <- timed(function() Quorin::quorin(pr$xtr, pr$ytr, threads = 1L))
  balanced <- timed(function() {
    Quorin::quorin(pr$xtr, pr$ytr, class_weights = "balanced", threads = 1L)
  })
  counts <- table(pr$ytr)
  w <- as.double(length(pr$ytr) / (2 * counts[as.character(pr$ytr)]))
  glm_fit <- timed(function() {
    stats::glm(y ~ ., data = data.frame(pr$xtr, y = pr$ytr),
               family = stats::quasibinomial(), weights = w)
  })
  glm_class <- factor(ifelse(stats::predict(glm_fit$value, data.frame(pr$xte),
                                            type = "response") > 0.5,
                             levels(pr$ytr)[2L], levels(pr$ytr)[1L]),
                      levels = levels(pr$ytr))
  row <- function(label, fit, seconds) {
    mean_errors <- balanced_errors(stats::predict(fit, pr$xte, type = "class"),
                                   pr$yte)
    drawn <- drawn_errors(fit, pr$xte, pr$yte)
    bounds <- c(fit$class_error_bound, balanced = fit$balanced_error_bound)
    data.frame(problem = pr$name, fit = label,
               test_error = mean(stats::predict(fit, pr$xte, type = "class") != pr$yte),
               balanced_test_error = mean_errors[["balanced"]],
               drawn_negative = drawn[[1L]], bound_negative = bounds[[1L]],
               drawn_positive = drawn[[2L]], bound_positive = bounds[[2L]],
               drawn_balanced = drawn[["balanced"]],
               balanced_bound = bounds[["balanced"]],
               holds = all(drawn <= bounds), lambda = fit$settings$lambda,
               seconds = seconds, stringsAsFactors = FALSE)
  }
  glm_errors <- balanced_errors(glm_class, pr$yte)
  rbind(row("quorin, no weights", plain$value, plain$seconds),
        row("quorin, class_weights = \"balanced\"", balanced$value,
            balanced$seconds),
        data.frame(problem = pr$name, fit = "glm, balancing weights",
                   test_error = mean(glm_class != pr$yte),
                   balanced_test_error = glm_errors[["balanced"]],
                   drawn_negative = NA, bound_negative = NA,
                   drawn_positive = NA, bound_positive = NA,
                   drawn_balanced = NA, balanced_bound = NA, holds = NA,
                   lambda = NA, seconds = glm_fit$seconds,
                   stringsAsFactors = FALSE))
}

# What weights cost one fit at a given lambda (one thread, medians of
# interleaved rounds): whole weights beside the rows repeated, 0/1 weights
# (a fifth of the rows 0, as a fold of cross-validation leaves out) beside
# the rows of weight 1, and both beside the unweighted fit.
weights_cost <- function(rounds = 5L) {
  set.seed(7)
  n <- 1e5
  p <- 50L
  x <- matrix(stats::rnorm(n * p), n, p)
  y <- ifelse(drop(x %*% stats::rnorm(p)) + stats::rnorm(n) > 0, 1, -1)
  whole <- sample(1:3, n, replace = TRUE)
  fold <- as.double(rep_len(1:5, n) != 1)
  repeated <- rep(seq_len(n), whole)
  kept <- which(fold > 0)
  fits <- list(
    unweighted = function() Quorin::quorin(x, y, lambda = 300, threads = 1L),
    whole = function() Quorin::quorin(x, y, lambda = 300, weights = whole,
                                      threads = 1L),
    repeated = function() Quorin::quorin(x[repeated, ], y[repeated],
                                         lambda = 300, threads = 1L),
    fold = function() Quorin::quorin(x, y, lambda = 300, weights = fold,
                                     threads = 1L),
    left_out = function() Quorin::quorin(x[kept, ], y[kept], lambda = 300,
                                         threads = 1L))
  times <- matrix(NA_real_, rounds, length(fits),
                  dimnames = list(NULL, names(fits)))
  last <- list()
  for (r in seq_len(rounds)) {
    for (k in names(fits)) {
      times[r, k] <- system.time(last[[k]] <- fits[[k]]())[["elapsed"]]
    }
  }
  list(seconds = apply(times, 2L, stats::median), repeated = length(repeated),
       evaluations = vapply(last, function(f) f$evaluations, integer(1)),
       same = c(whole = max(abs(coef(last$whole) - coef(last$repeated))),
                fold = max(abs(coef(last$fold) - coef(last$left_out)))))
}

weights_section <- function() {
  table <- do.call(rbind, lapply(weights_problems(), weights_compare))
  cost <- weights_cost()
  format3 <- function(v) ifelse(is.na(v), "", sprintf("%.3f", v))
  rows <- sprintf("| %s | %s | %s | %s | %s / %s | %s / %s | %s / %s | %s | %s | %.2f s |",
                  table$problem, table$fit, format3(table$test_error),
                  format3(table$balanced_test_error),
                  format3(table$drawn_negative), format3(table$bound_negative),
                  format3(table$drawn_positive), format3(table$bound_positive),
                  format3(table$drawn_balanced), format3(table$balanced_bound),
                  ifelse(is.na(table$holds), "", ifelse(table$holds, "yes", "NO")),
                  ifelse(is.na(table$lambda), "", format(signif(table$lambda, 3))),
                  table$seconds)
  # The targets, per problem: the balanced fit within .02 of glm's balanced
  # error, its certificates holding, and its balanced certificate tighter
  # than the unweighted fit's.
  targets <- do.call(rbind, lapply(split(table, table$problem), function(t) {
    weighted <- t[t$fit == "quorin, class_weights = \"balanced\"", ]
    unweighted <- t[t$fit == "quorin, no weights", ]
    glm_fit <- t[t$fit == "glm, balancing weights", ]
    data.frame(problem = t$problem[1L],
               gap = weighted$balanced_test_error - glm_fit$balanced_test_error,
               holds = weighted$holds && unweighted$holds,
               tighter = weighted$balanced_bound < unweighted$balanced_bound,
               stringsAsFactors = FALSE)
  }))
  target_rows <- sprintf("| %s | %+.3f | %s | %s |", targets$problem,
                         targets$gap, ifelse(targets$holds, "yes", "NO"),
                         ifelse(targets$tighter, "yes", "NO"))
  s <- cost$seconds
  c(sprintf("Machine: %d cores, load average %s when the section started; every fit on one thread.",
            parallel::detectCores(),
            paste(utils::head(scan(file = "/proc/loadavg", what = "", quiet = TRUE), 3L),
                  collapse = " ")),
    "",
    "Test errors of the mean classifier (predict(type = \"class\")); for each class (negative, positive) the drawn classifier's test error (exact, from predict(type = \"prob\")) beside that class's certificate (class_error_bound, each at epsilon / 2), and their mean beside the balanced certificate; whether all three hold on the test rows; lambda as chosen (with class weights by the balanced error bound).",
    "",
    "| problem | fit | test error | balanced test error | negative: drawn / bound | positive: drawn / bound | balanced: drawn / bound | holds | lambda | time |",
    "|---|---|---|---|---|---|---|---|---|---|",
    rows, "",
    "The targets: the balanced test error of class_weights = \"balanced\" less glm's with balancing weights (within .02), the certificates of both quorin fits holding on the test rows, and the balanced certificate tighter with class weights than without.",
    "",
    "| problem | balanced error, quorin - glm | certificates hold | balanced certificate tighter |",
    "|---|---|---|---|",
    target_rows, "",
    sprintf(paste("What weights cost one L-BFGS fit at lambda = 300 (n = 100,000, p = 50, one thread, medians of 5 interleaved rounds): unweighted %.2f s (%d evaluations); whole weights 1 to 3 %.2f s (%d), the rows they stand for repeated (%s rows) %.2f s (%d), largest difference of the coefficients %.1e; 0/1 weights with a fifth of the rows 0 %.2f s (%d), the rows of weight 1 alone %.2f s (%d), largest difference %.1e.",
                  "A row of weight 0 forms no term, but its score is still read in the pass over the rows."),
            s[["unweighted"]], cost$evaluations[["unweighted"]], s[["whole"]],
            cost$evaluations[["whole"]], format(cost$repeated, big.mark = ","),
            s[["repeated"]], cost$evaluations[["repeated"]], cost$same[["whole"]],
            s[["fold"]], cost$evaluations[["fold"]], s[["left_out"]],
            cost$evaluations[["left_out"]], cost$same[["fold"]]))
}

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages(library(Quorin))
  cat(weights_section(), sep = "\n")
}
