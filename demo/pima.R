# Pima Indians diabetes: fit the classifier and the ranker on MASS::Pima.tr,
# compare them on MASS::Pima.te with logistic regression, print the bounds.
ns <- asNamespace("Quorin")
train <- MASS::Pima.tr
test <- MASS::Pima.te
features <- setdiff(names(train), "type")
centre <- colMeans(train[features])
spread <- apply(train[features], 2, stats::sd)
design <- function(d) cbind(1, scale(as.matrix(d[features]), centre, spread))
x_train <- design(train)
x_test <- design(test)
y_train <- ifelse(train$type == "Yes", 1, -1)
y_test <- ifelse(test$type == "Yes", 1, -1)

auc <- function(score, y) {
  ranks <- rank(score)
  n_pos <- sum(y > 0)
  n_neg <- sum(y <= 0)
  (sum(ranks[y > 0]) - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)
}

start <- matrix(c(rep(0, ncol(x_train)), log(0.1)))
set.seed(1)
classifier <- ns$GDHingeCxx(start, x_train, matrix(y_train), 500L, 10, 1,
                            FALSE, 0L, 1L, 0.05)
ranker <- ns$GDHingeAUCCxx(start, x_train, matrix(y_train), 300L, 10, 1,
                           FALSE, 0L, 1L, 0.05)
logistic <- stats::glm(type ~ ., data = train, family = stats::binomial)
link_glm <- stats::predict(logistic, test)

score_cls <- drop(x_test %*% t(classifier$m))
score_rank <- drop(x_test %*% t(ranker$m))
cat("Pima.tr -> Pima.te (", nrow(train), "training,", nrow(test), "test rows)\n\n")
cat(sprintf("%-28s %10s %10s\n", "", "test error", "test AUC"))
cat(sprintf("%-28s %10.4f %10.4f\n", "Quorin classification",
            mean(sign(score_cls) != y_test), auc(score_cls, y_test)))
cat(sprintf("%-28s %10s %10.4f\n", "Quorin ranking", "", auc(score_rank, y_test)))
cat(sprintf("%-28s %10.4f %10.4f\n", "glm(family = binomial)",
            mean((link_glm > 0) != (y_test > 0)), auc(link_glm, y_test)))
cat(sprintf("\nPAC-Bayesian bound (epsilon = 0.05): classification %.4f, ranking %.4f\n",
            classifier$bound, ranker$bound))
cat(sprintf("fitted scale s: classification %.4f, ranking %.4f\n",
            exp(classifier$s), exp(ranker$s)))
