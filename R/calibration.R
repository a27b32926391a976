# Probabilities that are probabilities: the scores of the mean classifier
# mapped to class probabilities by a curve fitted on held-out scores (the
# out-of-fold scores of the cross-validation), by a logistic (Platt) curve
# for two classes and by a temperature with a bias per class (a
# multinomial logistic of the scores) for more. See ?predict.quorin.

# The targets of Platt's curve: the labels pulled towards 1/2 by one row of
# each class, so that scores that separate the classes give a finite slope.
platt_targets <- function(positive, weights) {
  n_pos <- sum(weights[positive])
  n_neg <- sum(weights[!positive])
  ifelse(positive, (n_pos + 1) / (n_pos + 2), 1 / (n_neg + 2))
}

# Platt's curve P(positive) = plogis(a + b score) on the held-out rows
# `rows`, weighed as the fit weighs them, and the log loss of the labels
# under it.
calibrate_two_classes <- function(scores, positive, weights, rows) {
  s <- scores[rows]
  p <- positive[rows]
  w <- weights[rows]
  keep <- w > 0
  fit <- suppressWarnings(stats::glm.fit(
    cbind(1, s[keep]), platt_targets(p[keep], w[keep]), weights = w[keep],
    family = stats::binomial()))
  curve <- list(method = "logistic", coefficients = unname(fit$coefficients))
  prob <- calibrated_positive(curve, s)
  curve$log_loss <- weighted_log_loss(ifelse(p, prob, 1 - prob), w)
  curve
}

calibrated_positive <- function(curve, scores) {
  clamp_probability(stats::plogis(curve$coefficients[1L] +
                                    curve$coefficients[2L] * scores))
}

# Away from 0 and 1 by the smallest step of a double: a probability is
# never certainty.
clamp_probability <- function(p) {
  pmin(pmax(p, .Machine$double.eps), 1 - .Machine$double.eps)
}

weighted_log_loss <- function(p_true, weights) {
  -sum(weights * log(clamp_probability(p_true))) / sum(weights)
}

# The curve of K classes' scores on a problem's labels, as the kinds call it.
calibrate_on_classes <- function(scores, problem, weights, rows) {
  calibrate_classes(scores, problem$y, weights, rows)
}

# K classes: P(k) proportional to exp(t z_k + b_k) (b_1 = 0), fitted on the
# held-out rows by maximum likelihood with one pseudo-row of each class at
# every score's mean (which keeps t and b finite where the scores separate
# the classes), from t = 1, b = 0.
calibrate_classes <- function(scores, classes, weights, rows) {
  z <- scores[rows, , drop = FALSE]
  y <- as.integer(classes[rows])
  w <- weights[rows]
  keep <- w > 0
  z <- z[keep, , drop = FALSE]
  y <- y[keep]
  w <- w[keep]
  K <- ncol(z)
  prior <- matrix(colMeans(z), K, K, byrow = TRUE)
  z_all <- rbind(z, prior)
  y_all <- c(y, seq_len(K))
  w_all <- c(w, rep(1, K))
  loss <- function(theta) {
    logits <- softmax_logits(z_all, theta)
    -sum(w_all * logits[cbind(seq_along(y_all), y_all)])
  }
  gradient <- function(theta) {
    prob <- exp(softmax_logits(z_all, theta))
    indicator <- outer(y_all, seq_len(K), "==")
    residual <- (prob - indicator) * w_all
    c(sum(residual * z_all), colSums(residual)[-1L])
  }
  found <- stats::optim(c(1, rep(0, K - 1L)), loss, gradient, method = "BFGS",
                        control = list(maxit = 200L))
  curve <- list(method = "multinomial", coefficients = found$par)
  prob <- calibrated_classes(curve, z)
  curve$log_loss <- weighted_log_loss(prob[cbind(seq_along(y), y)], w)
  curve
}

# log P(k) of each row under P(k) proportional to exp(t z_k + b_k).
softmax_logits <- function(z, theta) {
  a <- sweep(theta[1L] * z, 2L, c(0, theta[-1L]), "+")
  top <- apply(a, 1L, max)
  a - (top + log(rowSums(exp(a - top))))
}

calibrated_classes <- function(curve, scores) {
  prob <- clamp_probability(exp(softmax_logits(scores, curve$coefficients)))
  prob / rowSums(prob)
}

# predict(type = "prob") of a fit: its calibrated probabilities (NA where a
# score is missing), an error for a fit without a calibration.
calibrated_probabilities <- function(object, scores) {
  curve <- object$calibration
  if (is.null(curve)) {
    fail(paste("this fit has no calibrated probabilities (it was fitted with",
               "calibrate = FALSE); type = \"vote\" gives the probabilities",
               "of the drawn classifier's vote"))
  }
  if (curve$method == "logistic") return(calibrated_positive(curve, scores))
  prob <- matrix(NA_real_, nrow(scores), ncol(scores),
                 dimnames = dimnames(scores))
  complete <- stats::complete.cases(scores)
  prob[complete, ] <- calibrated_classes(curve, scores[complete, , drop = FALSE])
  prob
}
