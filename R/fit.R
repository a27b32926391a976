# The internal fitting function: a design matrix and -1/+1 labels in, the
# fitted Gaussian and its bound out (what glm.fit is to glm). Settings come
# checked (check_settings()); nothing here looks at how the user gave them.
quorin_fit <- function(x, y, settings, intercept) {
  centring <- if (settings$standardize) standardization(x, intercept)
  result <- native_fit(to_fitted_scale(x, centring), y, settings)
  mean <- stats::setNames(as.vector(result$m), colnames(x))
  list(coefficients = original_scale(mean, centring, intercept),
       mean = mean,
       scale = if (settings$fit_scale) exp(result$s),
       bound = hinge_bound(result$bound, settings$task, nrow(x), ncol(x),
                           settings$prior_var, settings$lambda),
       standardization = centring)
}

# Centres and scales of the non-intercept columns (see ?quorin).
standardization <- function(x, intercept) {
  columns <- if (intercept) seq_len(ncol(x))[-1L] else seq_len(ncol(x))
  center <- stats::setNames(rep(0, ncol(x)), colnames(x))
  spread <- stats::setNames(rep(1, ncol(x)), colnames(x))
  block <- x[, columns, drop = FALSE]
  if (intercept) {
    center[columns] <- colMeans(block)
    deviation <- apply(block, 2L, stats::sd)
  } else {
    deviation <- sqrt(colMeans(block^2))
  }
  deviation[!is.finite(deviation) | deviation <= 0] <- 1
  spread[columns] <- deviation
  list(center = center, scale = spread)
}

to_fitted_scale <- function(x, standardization) {
  if (is.null(standardization)) return(x)
  x <- sweep(x, 2L, standardization$center)
  sweep(x, 2L, standardization$scale, "/")
}

# The mean on the scale of the columns as given: the same score for every
# row on both scales.
original_scale <- function(mean, standardization, intercept) {
  if (is.null(standardization)) return(mean)
  coefficients <- mean / standardization$scale
  if (intercept) {
    coefficients[1L] <- mean[1L] -
      sum(coefficients[-1L] * standardization$center[-1L])
  }
  coefficients
}
