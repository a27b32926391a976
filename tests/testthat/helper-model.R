# How the tests reach the model of a fit's data (src/model.cpp), and the
# plain design that it stands for.

ns_model <- asNamespace("Quorin")

# The model of `task` over the columns `columns` of x (a matrix or a
# dgCMatrix), with an intercept and standardisation as given, labelled y.
model_of <- function(x, task, y, intercept = TRUE, center = NULL,
                     scale = NULL, columns = seq_len(ncol(x)), threads = 1L,
                     tuning = NULL) {
  model <- ns_model$model_build(x, task, as.integer(columns), intercept,
                                center, scale, as.integer(threads), tuning)
  if (!is.null(y)) ns_model$model_labels(model, as.double(y))
  model
}

# The design that the model stands for, written out: the intercept's ones,
# then the columns, centred and scaled.
plain_design <- function(x, intercept = TRUE, center = NULL, scale = NULL,
                         columns = seq_len(ncol(x))) {
  z <- as.matrix(x)[, columns, drop = FALSE]
  if (!is.null(center)) z <- sweep(z, 2L, center)
  if (!is.null(scale)) z <- sweep(z, 2L, scale, "/")
  if (intercept) z <- cbind(1, z)
  unname(z)
}

# Objective, gradient and mean risk of the model at (m, s), from its sums.
model_evaluation <- function(model, m, s, prior_var = 2, lambda = 7,
                             batch = 0L) {
  sums <- ns_model$model_sums(model, as.double(m), s, as.integer(batch))
  ns_model$evaluation_of(sums, as.double(m), s, prior_var, lambda)
}

# The terms that a model's evaluation of batch size k takes: every term in
# order for k = 0 (no seed taken), else k draws after the evaluation's
# seeds, as the modules draw them (evaluation_terms()).
drawn_terms <- function(task, y, k) {
  n <- length(y)
  if (k == 0L) return(full_terms(task, matrix(y), n))
  u <- runif(seeds_per_evaluation(task), 0, 2147483647)
  if (task == "classification") {
    return(list(terms = mt_draws(u, n - 1L, k) + 1L, count = k))
  }
  pos <- which(y > 0)
  neg <- which(y < 0)
  a <- mt_draws(u[1], length(pos) - 1L, k) + 1L
  b <- mt_draws(u[2], length(neg) - 1L, k) + 1L
  list(terms = cbind(pos[a], neg[b]), count = k)
}

# The training error of a scorer drawn from N(m, s^2 I) over the rows of x
# as they are (no intercept added, nothing standardised), from the model's
# summary.
model_gibbs <- function(task, x, y, m, s, threads = 1L) {
  model <- model_of(x, task, y, intercept = FALSE, threads = threads)
  summary <- ns_model$model_summary(model, as.double(m), s)
  summary$error / summary$terms
}

# The value of `expr` and the number of native models it built.
models_built <- function(expr) {
  counter <- new.env()
  counter$n <- 0L
  suppressMessages(trace("model_build", where = ns_model, print = FALSE,
                         tracer = bquote(assign("n", get("n", .(counter)) + 1L,
                                                envir = .(counter)))))
  on.exit(suppressMessages(untrace("model_build", where = ns_model)))
  value <- expr
  list(value = value, models = counter$n)
}

# The k points of [0, 1) with 53 random bits that a Mersenne Twister
# seeded with the truncated u gives (Boost's generate_canonical): the draws
# in proportion to weights that are not whole. Compiled apart from the
# package, once per session, on first use.
mt_points <- local({
  compiled <- NULL
  function(u, k) {
    if (is.null(compiled)) {
      compiled <<- Rcpp::cppFunction(depends = "BH", includes = c(
        "#include <boost/random/mersenne_twister.hpp>",
        "#include <boost/random/generate_canonical.hpp>"), '
        NumericVector points(double u, int k) {
          boost::random::mt19937 engine(static_cast<uint32_t>(static_cast<int>(u)));
          NumericVector out(k);
          for (int i = 0; i < k; ++i) {
            out[i] = boost::random::generate_canonical<double, 53>(engine);
          }
          return out;
        }')
    }
    compiled(u, k)
  }
})

# The row (1-based) whose share of the weights' range holds each point:
# the first whose cumulative weight, summed in row order, is above it.
row_at_points <- function(points, w) {
  cumulative <- Reduce(`+`, w, accumulate = TRUE)
  findInterval(points, cumulative) + 1L
}

# The sums of a model's terms with weights w, written out: each term's
# smoothed hinge value, its gradient's mean part -Phi a and its scale part
# phi |a|, times its weight (w_i, or w_i w_j for a pair), over the design z
# (intercept included) and labels y; "count" is the sum of the weights.
weighted_plain_sums <- function(task, z, y, w, m, s) {
  terms <- full_terms(task, matrix(y), nrow(z))
  A <- term_vectors(task, z, matrix(y), terms$terms)
  weight <- if (task == "classification") w else
    w[terms$terms[, 1]] * w[terms$terms[, 2]]
  r <- sqrt(rowSums(A^2))
  g <- 1 - drop(A %*% m)
  z <- g / (s * r)
  list(count = sum(weight),
       value = sum(weight * (g * pnorm(z) + s * r * dnorm(z))),
       gradient = -colSums(weight * pnorm(z) * A),
       scale = sum(weight * dnorm(z) * r))
}
