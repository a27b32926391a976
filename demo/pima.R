# Pima Indians diabetes: fit the classifier and the ranker on MASS::Pima.tr
# through quorin(), compare them on MASS::Pima.te with logistic regression,
# print the bounds and draw the bound against lambda.
library(Quorin)
train <- MASS::Pima.tr
test <- MASS::Pima.te
positive <- test$type == "Yes"

auc <- function(score, positive) {
  ranks <- rank(score)
  n_pos <- sum(positive)
  (sum(ranks[positive]) - n_pos * (n_pos + 1) / 2) / (n_pos * sum(!positive))
}

classifier <- quorin_select(type ~ ., data = train)
ranker <- quorin(type ~ ., data = train, task = "ranking")
logistic <- stats::glm(type ~ ., data = train, family = stats::binomial)
glm_link <- stats::predict(logistic, test)

cat("Pima.tr -> Pima.te (", nrow(train), "training,", nrow(test), "test rows)\n\n")
cat(sprintf("%-34s %10s %10s %10s\n", "", "test error", "test AUC", "bound"))
cat(sprintf("%-34s %10.4f %10.4f %10.4f\n", "quorin classification (selected)",
            mean(predict(classifier, test, type = "class") != test$type),
            auc(predict(classifier, test), positive), classifier$bound))
cat(sprintf("%-34s %10s %10.4f %10.4f\n", "quorin ranking", "",
            auc(predict(ranker, test), positive), ranker$bound))
cat(sprintf("%-34s %10.4f %10.4f %10s\n", "glm(family = binomial)",
            mean((glm_link > 0) != positive), auc(glm_link, positive), ""))
cat(sprintf(paste0("\nBounds hold with probability at least %.2f; the",
                   " classifier's lambda = %.4g was chosen\namong %d values",
                   " by the bound, each at epsilon / %d.\n"),
            1 - classifier$selection_epsilon, classifier$settings$lambda,
            nrow(classifier$selection), nrow(classifier$selection)))
cat(sprintf("Fitted scale s: classification %.4f, ranking %.4f\n",
            classifier$scale, ranker$scale))

plot_file <- "quorin-select.png"
grDevices::png(plot_file, width = 720, height = 540)
plot(classifier)
invisible(grDevices::dev.off())
cat("Bound against lambda drawn in", file.path(getwd(), plot_file), "\n")
