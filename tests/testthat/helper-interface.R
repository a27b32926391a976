# A small seeded two-feature problem whose classes overlap, as a data frame
# with a factor response and as a matrix with -1/+1 labels.
interface_data <- function(n = 40, seed = 7) {
  set.seed(seed)
  a <- stats::rnorm(n, 5, 2)
  b <- stats::runif(n, -10, 30)
  score <- 0.8 * (a - 5) + 0.05 * (b - 10) + stats::rnorm(n)
  label <- factor(ifelse(score > 0, "up", "down"), levels = c("down", "up"))
  list(frame = data.frame(a = a, b = b, label = label),
       x = cbind(a = a, b = b),
       y = ifelse(label == "up", 1, -1))
}

# R's random stream moves with every native evaluation that draws terms, so
# an unchanged stream after a sampled fit shows that no estimator was called.
stream_state <- function() get(".Random.seed", envir = globalenv())

# What quorin() adds to the estimator's bound: the constant of the KL
# divergence that the estimator's objective leaves out, divided by lambda.
kl_constant <- function(p, prior_var, lambda) {
  p * (log(prior_var) - 1) / (2 * lambda)
}

# KL(N(m, s^2 I) || N(0, prior_var I)), in full.
gaussian_kl <- function(m, s, prior_var) {
  p <- length(m)
  0.5 * (p * s^2 / prior_var + sum(m^2) / prior_var - p +
           p * log(prior_var / s^2))
}

# The fits of a selection in plain terms: in increasing order of lambda, each
# started from the Gaussian of the one before.
warm_chain <- function(grid, fit_one) {
  fits <- vector("list", length(grid))
  init <- NULL
  for (k in order(grid)) {
    fits[[k]] <- fit_one(grid[k], init)
    init <- c(fits[[k]]$mean, log(fits[[k]]$scale))
  }
  fits
}

# The value and the warnings of an expression.
with_warnings <- function(expr) {
  said <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}
