# Probabilities that are probabilities: the scores of the mean classifier
# mapped to class probabilities by a curve fitted on held-out scores (the
# out-of-fold scores of the cross-validation), by a logistic (Platt) curve
# for two classes and, for more, by a temperature with a bias per class or
# a multinomial logistic of the K scores, whichever has the smaller AIC.
# See ?predict.quorin.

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

# K classes: two curves fitted on the held-out rows by maximum likelihood,
# with one pseudo-row of each class at every score's mean (which keeps them
# finite where the scores separate the classes):
# - "temperature": P(k) proportional to exp(t z_k + b_k) (b_1 = 0), from
#   t = 1, b = 0;
# - "multinomial": P(k) proportional to exp(b_k + <w_k, z>) (b_1 = 0,
#   w_1 = 0), a multinomial logistic of the K scores, from the temperature's
#   optimum, with a ridge of `calibration_ridge` on the w_k;
# and the one of the smaller AIC (twice the weighed negative log-likelihood
# plus twice the parameters) is kept: the multinomial's K^2 - 1
# parameters pay where the held-out rows are few (`methods` limits the
# choice).
calibrate_classes <- function(scores, classes, weights, rows,
                              methods = c("temperature", "multinomial")) {
  z <- scores[rows, , drop = FALSE]
  y <- as.integer(classes[rows])
  w <- weights[rows]
  keep <- w > 0
  z <- z[keep, , drop = FALSE]
  y <- y[keep]
  w <- w[keep]
  K <- ncol(z)
  # the rows with one pseudo-row of each class at the scores' mean
  rows_of <- list(z = rbind(z, matrix(colMeans(z), K, K, byrow = TRUE)),
                  y = c(y, seq_len(K)), w = c(w, rep(1, K)))
  temperature <- fitted_curve(rows_of, "temperature", c(1, rep(0, K - 1L)))
  candidates <- list(temperature = temperature)
  if ("multinomial" %in% methods) {
    # from the temperature's optimum: w_k = t (e_k - e_1), the same curve
    t <- temperature$coefficients[1L]
    slopes <- t * (diag(K) - outer(rep(1, K), c(1, rep(0, K - 1L))))
    candidates$multinomial <- fitted_curve(
      rows_of, "multinomial", c(temperature$coefficients[-1L], slopes[-1L, ]))
  }
  candidates <- candidates[methods]
  log_loss_of <- function(curve) {
    prob <- calibrated_classes(curve, z)
    weighted_log_loss(prob[cbind(seq_along(y), y)], w)
  }
  aic <- vapply(candidates, function(curve) {
    2 * sum(w) * log_loss_of(curve) + 2 * length(curve$coefficients)
  }, numeric(1))
  curve <- candidates[[which.min(aic)]]
  curve$log_loss <- log_loss_of(curve)
  curve$aic <- aic
  curve
}

# The curve of `method` of the smallest weighed negative log-likelihood of
# the rows (z, y, w), by BFGS from `start`: for "temperature" theta is
# (t, b_2..b_K); for "multinomial", the biases b_2..b_K and then the K - 1
# rows w_2..w_K of the slopes by column (w_1 = 0), with their ridge.
fitted_curve <- function(rows, method, start) {
  K <- ncol(rows$z)
  indicator <- outer(rows$y, seq_len(K), "==")
  slopes <- function(theta) theta[-seq_len(K - 1L)]
  ridge <- if (method == "multinomial") calibration_ridge else 0
  terms <- function(theta) {
    a <- class_logits(list(method = method, coefficients = theta), rows$z)
    list(loss = -sum(rows$w * a[cbind(seq_along(rows$y), rows$y)]),
         residual = (exp(a) - indicator) * rows$w)
  }
  value <- function(theta) {
    terms(theta)$loss +
      if (ridge > 0) ridge / 2 * sum(slopes(theta)^2) else 0
  }
  gradient <- function(theta) {
    r <- terms(theta)$residual
    if (method == "temperature") return(c(sum(r * rows$z), colSums(r)[-1L]))
    c(colSums(r)[-1L], crossprod(r, rows$z)[-1L, ]) +
      c(rep(0, K - 1L), ridge * slopes(theta))
  }
  found <- stats::optim(start, value, gradient, method = "BFGS",
                        control = list(maxit = 500L))
  list(method = method, coefficients = found$par)
}

# Keeps the multinomial's weights finite where some class's scores separate
# it from the others on the held-out rows; weighs as much as one row.
calibration_ridge <- 1

# log P(k) of each row under a curve of K classes.
class_logits <- function(curve, z) {
  K <- ncol(z)
  theta <- curve$coefficients
  # each column's bias added as sweep() adds it, and each row's largest
  # logit by max.col() (exact, the first of ties): apply() over the rows
  # and sweep()'s aperm() were most of a default joint fit's time
  bias <- function(a, b) a + rep(b, each = nrow(a))
  a <- if (curve$method == "temperature") {
    bias(theta[1L] * z, c(0, theta[-1L]))
  } else {
    slopes <- rbind(0, matrix(theta[-seq_len(K - 1L)], K - 1L, K))
    bias(z %*% t(slopes), c(0, theta[seq_len(K - 1L)]))
  }
  top <- a[cbind(seq_len(nrow(a)), max.col(a, ties.method = "first"))]
  a - (top + log(rowSums(exp(a - top))))
}

calibrated_classes <- function(curve, scores) {
  prob <- clamp_probability(exp(class_logits(curve, scores)))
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
