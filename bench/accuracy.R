# The default fit beside the peers users would otherwise pick: test accuracy
# and test log loss over five seeded stratified 70/30 splits of two-class
# and K-class sets (means), against glm or nnet::multinom on standardised
# columns, cv.glmnet, and LiblineaR with its cost chosen by 5-fold
# cross-validation (logistic regression, and the hinge machine: L2-loss for
# two classes, Crammer-Singer for more); with the error bound of the
# default fit beside the drawn classifier's test error on every split.
# Sourced by bench/bench.R, which puts accuracy_section() into
# bench/results.md; on its own (Rscript bench/accuracy.R, from the package
# root) it prints the section. Every fit runs on one thread.

accuracy_sets <- function() {
  sets <- list()
  pima <- rbind(MASS::Pima.tr, MASS::Pima.te)
  sets$Pima <- list(x = as.matrix(pima[, 1:7]), y = pima$type)
  sets$iris <- list(x = as.matrix(iris[, 1:4]), y = iris$Species)
  if (requireNamespace("mlbench", quietly = TRUE)) {
    e <- new.env()
    utils::data("Ionosphere", "Sonar", "BreastCancer", "Vehicle", "Satellite",
                "Glass", "Vowel", "LetterRecognition", package = "mlbench",
                envir = e)
    ion <- e$Ionosphere
    ion$V2 <- NULL  # constant
    ion$V1 <- as.numeric(as.character(ion$V1))
    sets$Ionosphere <- list(x = as.matrix(ion[, -ncol(ion)]), y = ion$Class)
    sets$Sonar <- list(x = as.matrix(e$Sonar[, 1:60]), y = e$Sonar$Class)
    bc <- stats::na.omit(e$BreastCancer[, -1])
    sets$BreastCancer <- list(
      x = sapply(bc[, 1:9], function(v) as.numeric(as.character(v))),
      y = bc$Class)
    sets$Vehicle <- list(x = as.matrix(e$Vehicle[, 1:18]), y = e$Vehicle$Class)
    sets$Satellite <- list(x = as.matrix(e$Satellite[, 1:36]),
                           y = e$Satellite$classes)
    glass <- droplevels(e$Glass)
    sets$Glass <- list(x = as.matrix(glass[, 1:9]), y = glass$Type)
    vowel <- e$Vowel
    sets$Vowel <- list(x = as.matrix(vowel[, 2:10]), y = vowel$Class)
    # 26 classes with 5,000 training rows per split
    set.seed(26)
    letters26 <- e$LetterRecognition[sample(nrow(e$LetterRecognition), 7143), ]
    sets$LetterRecognition <- list(x = as.matrix(letters26[, -1]),
                                   y = letters26$lettr)
  }
  sets
}

# Five stratified 70/30 splits (the training rows of each).
accuracy_splits <- function(y, seed, splits = 5L) {
  set.seed(seed)
  lapply(seq_len(splits), function(k) {
    unlist(lapply(split(seq_along(y), y), function(rows) {
      rows[sample.int(length(rows), round(0.7 * length(rows)))]
    }), use.names = FALSE)
  })
}

# Mean log loss of class probabilities (a vector of the second class's for
# two classes, else a matrix by class), kept away from log(0).
log_loss <- function(prob, y) {
  if (is.null(dim(prob))) prob <- cbind(1 - prob, prob)
  p <- prob[cbind(seq_along(y), as.integer(y))]
  -mean(log(pmax(p, 1e-15)))
}

# The probability type that gives the drawn classifier's vote.
vote_type <- function() {
  types <- eval(formals(utils::getS3method("predict", "quorin_fit",
                                           envir = asNamespace("Quorin")))$type)
  if ("vote" %in% types) "vote" else "prob"
}

peer_fits <- function(xtr, ytr, xte, yte) {
  two <- nlevels(ytr) == 2L
  center <- colMeans(xtr)
  spread <- apply(xtr, 2L, stats::sd)
  spread[spread == 0] <- 1
  ztr <- scale(xtr, center, spread)
  zte <- scale(xte, center, spread)
  out <- list()
  if (two) {
    frame <- data.frame(y = ytr, ztr)
    g <- suppressWarnings(stats::glm(y ~ ., family = stats::binomial, data = frame))
    prob <- stats::predict(g, data.frame(zte), type = "response")
    out$glm <- c(accuracy = mean((prob > 0.5) == (yte == levels(yte)[2L])),
                 log_loss = log_loss(prob, yte))
  } else {
    m <- nnet::multinom(y ~ ., data = data.frame(y = ytr, ztr), trace = FALSE,
                        maxit = 1000, MaxNWts = 1e5)
    prob <- stats::predict(m, data.frame(zte), type = "probs")
    out$multinom <- c(accuracy = mean(levels(ytr)[max.col(prob)] == yte),
                      log_loss = log_loss(prob, yte))
  }
  if (requireNamespace("glmnet", quietly = TRUE)) {
    cv <- glmnet::cv.glmnet(ztr, ytr, family = if (two) "binomial" else
      "multinomial", nfolds = 5)
    prob <- stats::predict(cv, zte, s = "lambda.min", type = "response")
    if (!two) prob <- prob[, , 1L]
    predicted <- if (two) levels(ytr)[1L + (prob > 0.5)] else
      levels(ytr)[max.col(prob)]
    out$cv.glmnet <- c(accuracy = mean(predicted == yte),
                       log_loss = log_loss(drop(prob), yte))
  }
  if (requireNamespace("LiblineaR", quietly = TRUE)) {
    costs <- 2^seq(-6, 6, by = 2)
    best_cost <- function(type) {
      accuracy <- vapply(costs, function(cost) {
        LiblineaR::LiblineaR(ztr, ytr, type = type, cost = cost, cross = 5)
      }, numeric(1))
      costs[which.max(accuracy)]
    }
    logistic <- LiblineaR::LiblineaR(ztr, ytr, type = 0, cost = best_cost(0))
    p <- stats::predict(logistic, zte, proba = TRUE)
    prob <- p$probabilities[, levels(ytr), drop = FALSE]
    out$LiblineaR_logistic <- c(accuracy = mean(p$predictions == yte),
                                log_loss = log_loss(prob, yte))
    hinge_type <- if (two) 2 else 4
    hinge <- LiblineaR::LiblineaR(ztr, ytr, type = hinge_type,
                                  cost = best_cost(hinge_type))
    out[[if (two) "LiblineaR_svm" else "LiblineaR_cs"]] <- c(
      accuracy = mean(stats::predict(hinge, zte)$predictions == yte),
      log_loss = NA)
  }
  out
}

quorin_default <- function(xtr, ytr, xte, yte) {
  seconds <- system.time(fit <- suppressWarnings(suppressMessages(
    quorin(xtr, ytr, threads = 1))))[["elapsed"]]
  predicted <- stats::predict(fit, xte, type = "class")
  prob <- stats::predict(fit, xte, type = "prob")
  vote <- stats::predict(fit, xte, type = vote_type())
  if (is.null(dim(vote))) vote <- cbind(1 - vote, vote)
  drawn <- 1 - mean(vote[cbind(seq_along(yte), as.integer(yte))])
  list(scores = c(accuracy = mean(predicted == yte), log_loss = log_loss(prob, yte)),
       bound = fit$error_bound, drawn = drawn, seconds = seconds,
       lambda = fit$settings$lambda)
}

# `over` maps the splits (lapply; parallel::mclapply to run them at once).
accuracy_table <- function(sets = accuracy_sets(), splits = 5L, over = lapply) {
  rows <- list()
  for (name in names(sets)) {
    set <- sets[[name]]
    y <- droplevels(as.factor(set$y))
    results <- over(accuracy_splits(y, seed = 7, splits), function(train) {
      args <- list(set$x[train, , drop = FALSE], y[train],
                   set$x[-train, , drop = FALSE], y[-train])
      list(quorin = do.call(quorin_default, args),
           peers = do.call(peer_fits, args))
    })
    peers <- names(results[[1L]]$peers)
    mean_of <- function(get) mean(vapply(results, get, numeric(1)))
    row <- data.frame(
      set = name, classes = nlevels(y), train = round(0.7 * length(y)),
      quorin_accuracy = mean_of(function(r) r$quorin$scores[["accuracy"]]),
      quorin_log_loss = mean_of(function(r) r$quorin$scores[["log_loss"]]),
      quorin_seconds = mean_of(function(r) r$quorin$seconds),
      bound_holds = sprintf("%d of %d", sum(vapply(results, function(r) {
        isTRUE(r$quorin$bound >= r$quorin$drawn)
      }, logical(1))), length(results)),
      mean_bound = mean_of(function(r) r$quorin$bound),
      mean_drawn = mean_of(function(r) r$quorin$drawn),
      stringsAsFactors = FALSE)
    for (peer in peers) {
      row[[paste0(peer, "_accuracy")]] <-
        mean_of(function(r) r$peers[[peer]][["accuracy"]])
      row[[paste0(peer, "_log_loss")]] <-
        mean_of(function(r) r$peers[[peer]][["log_loss"]])
    }
    accuracy_cols <- grep("_accuracy$", names(row), value = TRUE)
    peer_accuracy <- unlist(row[setdiff(accuracy_cols, "quorin_accuracy")])
    row$best_peer <- sub("_accuracy$", "", names(which.max(peer_accuracy)))
    row$best_peer_accuracy <- max(peer_accuracy)
    row$gap <- row$quorin_accuracy - row$best_peer_accuracy
    rows[[name]] <- row
  }
  rows
}

accuracy_section <- function() {
  rows <- accuracy_table()
  fmt <- function(v) if (is.na(v)) "-" else sprintf("%.3f", v)
  lines <- c(
    "## The default fit beside the peers",
    "",
    sprintf(paste("Five seeded stratified 70/30 splits per set (means); %d",
                  "cores, every fit on one thread. Peers on standardised",
                  "columns: glm (two classes) or nnet::multinom (more),",
                  "cv.glmnet (5 folds, lambda.min), LiblineaR with cost by",
                  "5-fold CV over 2^(-6..6): logistic, and the hinge machine",
                  "(L2-loss for two classes, Crammer-Singer for more)."),
            parallel::detectCores()),
    "",
    "| set | classes | train | quorin acc | best peer acc | gap | quorin log loss | glm/multinom log loss | error bound (mean) | drawn test error (mean) | bound holds | quorin s |",
    "|---|---|---|---|---|---|---|---|---|---|---|---|")
  for (row in rows) {
    base <- if (row$classes == 2L) row$glm_log_loss else row$multinom_log_loss
    lines <- c(lines, sprintf(
      "| %s | %d | %d | %s | %s (%s) | %+.3f | %s | %s | %s | %s | %s | %.2f |",
      row$set, row$classes, row$train, fmt(row$quorin_accuracy),
      fmt(row$best_peer_accuracy), row$best_peer, row$gap,
      fmt(row$quorin_log_loss), fmt(base), fmt(row$mean_bound),
      fmt(row$mean_drawn), row$bound_holds, row$quorin_seconds))
  }
  c(lines, "")
}

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages(library(Quorin))
  cat(accuracy_section(), sep = "\n")
}
