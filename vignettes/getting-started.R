## ----setup, include = FALSE---------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>", fig.width = 6,
                      fig.height = 4.5)
have_mass <- requireNamespace("MASS", quietly = TRUE)
knitr::opts_chunk$set(eval = have_mass)

## -----------------------------------------------------------------------------
library(Quorin)
train <- MASS::Pima.tr
test <- MASS::Pima.te

## -----------------------------------------------------------------------------
fit <- quorin(type ~ ., data = train)
fit

## -----------------------------------------------------------------------------
summary(fit)

## -----------------------------------------------------------------------------
head(predict(fit, test, type = "prob"))
table(predicted = predict(fit, test, type = "class"), actual = test$type)

## -----------------------------------------------------------------------------
chosen <- quorin_select(type ~ ., data = train)
chosen$selection
plot(chosen)

## -----------------------------------------------------------------------------
ranker <- quorin(type ~ ., data = train, task = "ranking")
summary(ranker)

## -----------------------------------------------------------------------------
auc <- function(score, positive) {
  ranks <- rank(score)
  n_pos <- sum(positive)
  (sum(ranks[positive]) - n_pos * (n_pos + 1) / 2) / (n_pos * sum(!positive))
}
logistic <- glm(type ~ ., data = train, family = binomial)
positive <- test$type == "Yes"
glm_link <- predict(logistic, test)
data.frame(
  model = c("quorin, classification", "quorin, ranking", "glm"),
  test_error = c(mean(predict(chosen, test, type = "class") != test$type),
                 NA,
                 mean((glm_link > 0) != positive)),
  test_auc = c(auc(predict(chosen, test), positive),
               auc(predict(ranker, test), positive),
               auc(glm_link, positive)),
  bound = c(chosen$bound, ranker$bound, NA)
)

