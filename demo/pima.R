# Pima Indians diabetes, then a larger simulated set: the classifier and the
# ranker, their two bounds beside their test errors, logistic regression for
# comparison, and the error bound against lambda.
library(Quorin)

auc <- function(score, positive) {
  ranks <- rank(score)
  n_pos <- sum(positive)
  (sum(ranks[positive]) - n_pos * (n_pos + 1) / 2) / (n_pos * sum(!positive))
}

# The error bound is on a classifier drawn from the fitted Gaussian, one
# draw per prediction: predict(type = "vote") is its chance of "positive"
# (type = "prob" is the calibrated probability of the mean classifier).
drawn_error <- function(fit, newdata, positive) {
  prob <- predict(fit, newdata, type = "vote")
  mean(ifelse(positive, 1 - prob, prob))
}

# For ranking, the chance that a drawn scorer puts the negative row of a
# pair above the positive one, averaged over the pairs of the new rows (x
# is their design, intercept included; the Gaussian lives on the
# standardised scale of the fit).
drawn_pair_error <- function(fit, x, positive) {
  z <- sweep(sweep(x, 2, fit$standardization$center), 2,
             fit$standardization$scale, "/")
  negative <- t(z[!positive, , drop = FALSE])
  total <- 0
  for (i in which(positive)) {
    difference <- z[i, ] - negative
    length <- sqrt(colSums(difference^2))
    terms <- pnorm(-drop(crossprod(fit$mean, difference)) / (fit$scale * length))
    total <- total + sum(ifelse(length == 0, 0.5, terms))
  }
  total / (sum(positive) * sum(!positive))
}

rows <- character()
number <- function(value) if (is.na(value)) "" else sprintf("%.4f", value)
report <- function(name, mean_error, drawn, fit = NULL) {
  hinge <- if (is.null(fit)) "" else if (is.na(fit$bound)) "past limit" else
    number(fit$bound)
  rows <<- c(rows, sprintf("%-48s %8s %8s %8s %11s", name, number(mean_error),
                           number(drawn),
                           if (is.null(fit)) "" else number(fit$error_bound),
                           hinge))
}
show <- function(title) {
  cat("\n", title, "\n\n", sprintf("%-48s %8s %8s %8s %11s", "", "mean", "drawn",
                                   "error", "hinge"),
      "\n", sprintf("%-48s %8s %8s %8s %11s", "", "(test)", "(test)", "bound",
                    "bound"), "\n", sep = "")
  cat(rows, sep = "\n")
  rows <<- character()
}

## Pima: 200 training rows, 332 test rows
train <- MASS::Pima.tr
test <- MASS::Pima.te
positive <- test$type == "Yes"
test_x <- model.matrix(type ~ ., test)

classifier <- quorin(type ~ ., data = train)  # lambda by the held-out error
halfway <- quorin(type ~ ., data = train, lambda = sqrt(2 * nrow(train)))
chosen <- quorin_select(type ~ ., data = train)  # every lambda, for the plot
ranker <- quorin(type ~ ., data = train, task = "ranking")
chosen_ranker <- quorin_select(type ~ ., data = train, task = "ranking")
logistic <- stats::glm(type ~ ., data = train, family = stats::binomial)
glm_link <- stats::predict(logistic, test)

# How lambda was set, in the names of the rows.
label <- function(task, fit) {
  how <- if (!is.null(fit$selection)) {
    if (identical(fit$selection_criterion, "heldout")) "by held-out error" else
      "by error bound"
  } else
    if (is.null(fit$call$lambda)) "default" else "given"
  sprintf("%s, lambda = %.4g %s", task, fit$settings$lambda, how)
}
for (fit in list(classifier, halfway)) {
  report(label("classification", fit),
         mean(predict(fit, test, type = "class") != test$type),
         drawn_error(fit, test, positive), fit)
}
report("glm(family = binomial)", mean((glm_link > 0) != positive), NA)
log_loss <- function(prob) -mean(log(ifelse(positive, prob, 1 - prob)))
calibrated <- sprintf(
  "Test log loss of the probabilities: quorin %.4f (calibrated, type = \"prob\"), glm %.4f",
  log_loss(predict(classifier, test, type = "prob")),
  log_loss(stats::plogis(glm_link)))
for (fit in list(ranker, chosen_ranker)) {
  report(label("ranking", fit),
         1 - auc(predict(fit, test), positive),
         drawn_pair_error(fit, test_x, positive), fit)
}
report("glm, ranking by its link", 1 - auc(glm_link, positive), NA)
show("Pima.tr -> Pima.te (200 training, 332 test rows)")
cat("\n", calibrated, "\n", sep = "")

## A larger set: 20 features, a linear rule, 5% of the labels flipped
simulate <- function(n, p = 20) {
  x <- matrix(stats::rnorm(n * p), n, p,
              dimnames = list(NULL, paste0("x", seq_len(p))))
  y <- sign(drop(x %*% c(2, -1, 1, rep(0.3, p - 3))))
  flip <- stats::runif(n) < 0.05
  y[flip] <- -y[flip]
  list(x = x, y = y, design = cbind("(Intercept)" = 1, x))
}
set.seed(20)
large <- simulate(5000)
large_test <- simulate(20000)
large_positive <- large_test$y > 0
large_fit <- quorin(large$x, large$y)
large_halfway <- quorin(large$x, large$y, lambda = sqrt(2 * nrow(large$x)))
for (fit in list(large_fit, large_halfway)) {
  report(label("classification", fit),
         mean(sign(predict(fit, large_test$x)) != large_test$y),
         drawn_error(fit, large_test$x, large_positive), fit)
}
# Ranking costs one term per pair: 600 rows make some 90,000 pairs.
ranked <- simulate(600)
large_ranker <- quorin(ranked$x, ranked$y, task = "ranking")
report(label("ranking", large_ranker),
       1 - auc(predict(large_ranker, large_test$x), large_positive),
       drawn_pair_error(large_ranker, large_test$design, large_positive),
       large_ranker)
show(paste("Simulated, best possible error 0.05: 5000 training rows (600 for",
           "ranking), 20000 test rows"))

cat(paste0(
  "\nErrors are misclassification rates, and 1 - AUC for ranking: of the mean",
  "\nscorer (predict(type = \"class\") or the score) and of a scorer drawn from the",
  "\nfitted Gaussian. Both bounds hold with probability at least 0.95. The error",
  "\nbound is on the error of a drawn scorer; the mean scorer's error is at most",
  "\ntwice that. The hinge bound is on the expected smoothed hinge risk, and",
  "\nexists only for lambda below sqrt(D / prior_var). quorin() chose lambda by",
  "\nthe held-out error of the mean classifier, cross-validated over five folds",
  "\n(as quorin_select() does); the error bound, holding for every lambda at",
  "\nonce, needs no correction for the choice. The rows \"given\" fit",
  "\nsqrt(D / (2 prior_var)), halfway to the hinge bound's limit.\n"))

plot_file <- "quorin-select.png"
grDevices::png(plot_file, width = 720, height = 540)
plot(chosen)
invisible(grDevices::dev.off())
cat("Held-out error against lambda drawn in", file.path(getwd(), plot_file), "\n")
