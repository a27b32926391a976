# The seeded fixtures of the tests, made in one place.

# The one maker of labelled rows: n x p standard normal features, times
# `scale` and rounded to `digits` when given, changed by `edit(x)` (a zero
# row, a column of zeros), then labels of both classes:
#   "cycle"     +1, -1, -1, ... in row order (1, 2, ..., K with `classes`);
#   "shuffled"  that cycle in a random order;
#   "rule"      the sign of a noisy linear score x w + noise e, w drawn when
#               `weights` is NULL;
# or a vector of labels, as given.
labelled_rows <- function(n, p, seed, labels = "cycle", scale = 1,
                          digits = NULL, edit = NULL, weights = NULL,
                          noise = 1, classes = NULL) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p) * scale
  if (!is.null(digits)) x <- round(x, digits)
  if (!is.null(edit)) x <- edit(x)
  cycle <- if (is.null(classes)) rep_len(c(1, -1, -1), n) else
    rep_len(seq_len(classes), n)
  y <- if (!is.character(labels)) labels else switch(labels,
    cycle = cycle,
    shuffled = sample(cycle),
    rule = {
      w <- if (is.null(weights)) rnorm(p) else weights
      ifelse(drop(x %*% w) + noise * rnorm(n) > 0, 1, -1)
    })
  list(x = x, y = y, n = n, p = p)
}

# A zero row (z = +Inf in every term of it) and a first column of mostly
# zeros, so that a sparse form has empty stretches.
with_zero_row <- function(row, zero_column = TRUE) {
  function(x) {
    x[row, ] <- 0
    if (zero_column) x[sample(nrow(x), nrow(x) %/% 2), 1] <- 0
    x
  }
}

# The data kinds of the model of a fit's data, and a design in each.
data_kinds <- c("dense", "sparse")

as_kind <- function(x, kind) {
  if (kind == "sparse") methods::as(x, "CsparseMatrix") else x
}

# Small seeded fixture for the module functions: n observations, p
# features, labels +1, -1, -1, ... (both classes from n = 2 on).
task_fixture <- function(n = 6, p = 2, seed = 11) {
  fx <- labelled_rows(n, p, seed, digits = 2)
  list(X = fx$x, Y = matrix(fx$y), n = n, p = p)
}

# Labels from a noisy linear rule, so that fits have something to find.
rule_fixture <- function(n, p, seed, scale = 1) {
  fx <- labelled_rows(n, p, seed, labels = "rule", scale = scale)
  list(X = fx$x, Y = matrix(fx$y), p = p)
}

# The same, with named columns, for whole fits.
named_rule_fixture <- function(n, p, seed) {
  fx <- labelled_rows(n, p, seed, labels = "rule")
  colnames(fx$x) <- paste0("v", seq_len(p))
  list(x = fx$x, y = fx$y)
}

# Two features whose labels follow x1 - x2 / 2 with noise, and for
# classification a leading column of ones.
lbfgs_fixture <- function(task, n = 60, seed = 3) {
  fx <- labelled_rows(n, 2, seed, labels = "rule", weights = c(1, -0.5))
  X <- if (task == "classification") cbind(1, fx$x) else fx$x
  list(X = X, Y = matrix(fx$y), y = fx$y)
}

# Two features whose labels follow x1 - x2 with noise, a column of ones and
# a start for the module functions.
interrupt_fixture <- function(n) {
  fx <- labelled_rows(n, 2, 11, labels = "rule", weights = c(1, -1),
                      noise = 0.5)
  list(X = cbind(fx$x, 1), Y = matrix(fx$y),
       init = matrix(c(0.1, -0.2, 0, log(0.5)), 4, 1))
}

# n rows with labels of both classes, a zero row and a column of mostly
# zeros (so that the sparse form has empty stretches).
model_fixture <- function(p, seed, n = 60L) {
  labelled_rows(n, p, seed, labels = "shuffled", digits = 2,
                edit = with_zero_row(5))
}

# n rows of K classes (each present), with a zero row and a column of
# mostly zeros.
joint_fixture <- function(K, p, seed, n = 50L) {
  fx <- labelled_rows(n, p, seed, labels = "shuffled", digits = 2,
                      edit = with_zero_row(4), classes = K)
  c(fx, list(K = K))
}

# n observations with labels of both classes and one zero row (z = +Inf),
# and a mean m; 600 rows span more than one gathered block of the
# classifier at any width.
value_fixture <- function(task, p, seed,
                          n = if (task == "classification") 600L else 90L,
                          positives = NULL) {
  labels <- if (is.null(positives)) "shuffled" else
    rep(c(1, -1), c(positives, n - positives))
  fx <- labelled_rows(n, p, seed, labels = labels,
                      edit = with_zero_row(5, zero_column = FALSE))
  list(X = fx$x, Y = matrix(fx$y), n = n, m = rnorm(p, sd = 0.3))
}

# Five observations in two features: positives are rows 1 and 4, negatives
# rows 2, 3 and 5, so there are six pairs but five observations.
rank_fixture <- function() {
  X <- rbind(c(0.3, -1.2), c(-0.5, 0.4), c(1.1, 0.2), c(0.8, -0.6),
             c(-0.9, -0.3))
  list(X = X, Y = matrix(c(1, -1, -1, 1, -1)), m = c(0.4, -0.7),
       logScale = log(0.6))
}

# Columns at the edges of the doubles, for the column statistics.
stats_fixture <- function(n, seed) {
  set.seed(seed)
  x <- cbind(
    normal = rnorm(n),
    offset = 1e6 + rnorm(n),          # centring cancels 12 digits
    counts = rpois(n, 0.3),            # mostly zeros
    huge = rnorm(n) * 1e307,           # squares overflow
    edges = sample(c(-1, 1), n, TRUE) * 1e308,
    tiny = rnorm(n) * 1e-300,          # squares underflow
    constant = 7,
    zero = 0)
  x
}

# Iris split by class into `per_class` training rows of each and the rest.
iris_split <- function(seed = 1, per_class = 35) {
  set.seed(seed)
  rows <- unlist(lapply(split(seq_len(nrow(iris)), iris$Species), sample,
                        per_class))
  list(train = iris[rows, ], test = iris[-rows, ])
}

# Rows with whole weights from 0 to 3 (row 1 weighing 1, so that the
# lightest row of positive weight is 1), and the rows they stand for: each
# repeated as often as its weight. Two classes from a noisy rule, or K
# classes (`classes`) as a factor.
weighted_fixture <- function(n = 60L, p = 3L, seed = 7, classes = NULL) {
  fx <- labelled_rows(n, p, seed, digits = 2,
                      labels = if (is.null(classes)) "rule" else "shuffled",
                      classes = classes)
  if (!is.null(classes)) fx$y <- factor(fx$y, labels = letters[seq_len(classes)])
  fx$w <- sample(0:3, n, replace = TRUE)
  fx$w[1] <- 1
  fx$repeated <- rep(seq_len(n), fx$w)
  fx
}

# Imbalanced rows of two classes from a noisy linear rule, for the bounds of
# each class: `share` of them positive, in expectation.
imbalanced_rows <- function(n, seed, share = 0.15, p = 3L) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  shift <- stats::qnorm(1 - share) * sqrt(2.25)
  y <- ifelse(drop(x %*% c(1, -0.5, rep(0, p - 2L))) + rnorm(n) > shift, 1, 0)
  list(x = x, y = y)
}
