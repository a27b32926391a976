# Weights of the rows of a fit (see ?quorin, section Weights): the weights
# given (`weights`), the weights of the classes (`class_weights`), and
# whether the weights are counts of identical rows (`frequency`), checked
# and turned into what a fit reads: the weights of its risk, the weights of
# its bounds, and the numbers of rows that each stands for.
#
# The weighing of a problem (NULL without weights and class weights):
#   given          the weights as given, or NULL
#   weighted       whether rows were given weights (by the nodes too)
#   class_weights  the weight of each class (named), or NULL
#   balanced       whether class_weights was "balanced"
#   frequency      whether the weights are counts
#   fit            the weights of the risk, the lightest row 1 (see
#                  weighing_of()); NULL when they are all equal (the
#                  unweighted fit, exactly)
#   bound          the weights that the bounds count: the counts, or NULL
#                  (every row once, as drawn)
#   n              the observations that the bounds count
#   size           the rows that the fit's weights stand for, their sum:
#                  the n of the fixed scale 1/n

# One finite non-negative number per row, not all zero (`some_weight`);
# NULL stays NULL.
check_weights <- function(weights, n, what = "`x`", some_weight = TRUE) {
  if (is.null(weights)) return(NULL)
  if (is.data.frame(weights) && ncol(weights) == 1L) weights <- weights[[1L]]
  if (is.matrix(weights) && ncol(weights) == 1L) weights <- drop(weights)
  if (is.factor(weights) || !(is.numeric(weights) || is.logical(weights))) {
    fail("`weights` must be numbers, one non-negative weight per row; it is %s",
         if (is.factor(weights)) "a factor" else
           if (is.atomic(weights)) sprintf("a %s vector", typeof(weights)) else
             sprintf("a %s", class(weights)[1L]))
  }
  weights <- as.double(unclass(weights))
  if (length(weights) != n) {
    fail("`weights` must have one value per row of %s (%d); it has %d", what,
         n, length(weights))
  }
  if (anyNA(weights)) {
    fail("`weights` has %d missing values; give every row a weight (0 leaves it out of the fit)",
         sum(is.na(weights)))
  }
  if (any(is.infinite(weights))) {
    fail("`weights` has %d infinite values; weights must be finite",
         sum(is.infinite(weights)))
  }
  if (any(weights < 0)) {
    fail("`weights` must be non-negative; %d are negative (the first, row %d: %s)",
         sum(weights < 0), which(weights < 0)[1L],
         format(weights[weights < 0][1L]))
  }
  if (some_weight && all(weights == 0)) {
    fail("`weights` are all zero: no row would count in the fit")
  }
  weights
}

# Frequency weights count identical rows: whole numbers.
check_frequency <- function(frequency, weights) {
  frequency <- check_flag(frequency, "frequency")
  if (!frequency) return(FALSE)
  if (is.null(weights)) {
    fail("`frequency = TRUE` needs `weights`, the number of times each row was observed")
  }
  odd <- which(weights != round(weights))
  if (length(odd) > 0L) {
    fail(paste("`weights` must be whole numbers with frequency = TRUE (each",
               "the count of identical rows); row %d has %s"),
         odd[1L], format(weights[odd[1L]]))
  }
  TRUE
}

# The classes of coded labels, as the class weights and the per-class bounds
# name them: the levels of a factor of K classes, or those of two classes
# (the negative first).
class_names <- function(labels) {
  if (identical(labels$kind, "classes")) return(labels$levels)
  as.character(labels$levels)
}

# Each row's class, numbered as class_names() lists them.
class_numbers <- function(y) {
  if (is.factor(y)) as.integer(y) else as.integer(y > 0) + 1L
}

# NULL, "balanced", or positive finite weights named by classes (a class
# not named weighs 1).
check_class_weights <- function(class_weights, classes) {
  if (is.null(class_weights)) return(NULL)
  shown <- show_values(classes)
  if (is.character(class_weights)) {
    if (identical(class_weights, "balanced")) return("balanced")
    fail("`class_weights` must be \"balanced\" or numbers named by the classes (%s); it is %s",
         shown, show_one(class_weights))
  }
  if (!is.numeric(class_weights) || length(class_weights) == 0L ||
      is.null(names(class_weights)) || any(names(class_weights) == "")) {
    fail("`class_weights` must be \"balanced\" or numbers named by the classes (%s)",
         shown)
  }
  named <- names(class_weights)
  unknown <- setdiff(named, classes)
  if (length(unknown) > 0L) {
    fail("`class_weights` names %s, which %s not a class of `y` (%s)",
         show_values(unknown), if (length(unknown) == 1L) "is" else "are",
         shown)
  }
  if (anyDuplicated(named)) {
    fail("`class_weights` names %s more than once",
         show_values(named[duplicated(named)]))
  }
  if (any(!is.finite(class_weights)) || any(class_weights <= 0)) {
    fail("`class_weights` must be positive and finite; it is %s",
         paste(sprintf("\"%s\" = %s", named, format(class_weights)),
               collapse = ", "))
  }
  weights <- stats::setNames(rep(1, length(classes)), classes)
  weights[named] <- as.double(class_weights)
  weights
}

# The weighing of a problem whose labels are coded (problem$y, its classes
# in problem$labels), from the weights given with it and the settings
# class_weights and frequency.
#
# Weights say how many rows each row stands for, relative to the lightest:
# they are scaled so that the smallest positive weight is 1. So the fit
# does not change when every weight is multiplied by a constant (weights
# such as 1 / n_k fit as well as n / n_k), equal weights are the unweighted
# fit (the fit weights are then NULL, and the fit is the unweighted one to
# the bit), whole weights with a 1 among them fit exactly as the rows
# repeated (their standardisation too, and the fixed scale 1/n with n the
# rows repeated), and a weight 0 leaves its row out. Counts (frequency =
# TRUE) are taken as they are; class weights then scale the classes up
# from the lightest.
weighing_of <- function(problem, settings) {
  given <- problem$weights
  frequency <- check_frequency(settings$frequency, given)
  classes <- class_names(problem$labels)
  class_weights <- check_class_weights(settings$class_weights, classes)
  if (is.null(given) && is.null(class_weights)) return(NULL)
  class <- class_numbers(problem$y)
  raw <- if (is.null(given)) rep(1, length(class)) else given
  balanced <- identical(class_weights, "balanced")
  if (balanced) {
    # Each class weighs 1/K of the risk, whatever the weights within it.
    totals <- vapply(seq_along(classes), function(k) sum(raw[class == k]),
                     numeric(1))
    if (any(totals == 0)) {
      fail("`class_weights = \"balanced\"` needs weight in every class; the weights of class %s are all zero",
           show_values(classes[totals == 0]))
    }
    class_weights <- stats::setNames(1 / (length(classes) * totals), classes)
  }
  fit <- raw
  if (!is.null(class_weights)) {
    scaled <- if (frequency) class_weights / min(class_weights) else
      class_weights
    fit <- raw * unname(scaled[class])
  }
  if (!frequency) fit <- fit / min(fit[fit > 0])
  list(given = given, weighted = !is.null(given),
       class_weights = class_weights, balanced = balanced,
       frequency = frequency,
       fit = if (!all(fit == 1)) fit,
       bound = if (frequency) given,
       n = if (frequency) sum(given) else length(class),
       size = sum(fit))
}

# The observations that the bounds of a problem, a design or a fit count.
bound_rows <- function(weighing, n) if (is.null(weighing)) n else weighing$n

# The rows that the fit's weights stand for: the fixed scale is 1 / this.
scale_rows <- function(weighing, n) if (is.null(weighing)) n else weighing$size

# The scale of a fit's Gaussian: fitted, or fixed at 1 / scale_rows().
fit_scale_of <- function(object) {
  gaussian_scale(object$scale, scale_rows(object$weighing, object$n))
}

# How many rows there are of each label, as weights count them: for the
# bounds (`which = "bound"`) or for the risk of the fit ("fit"). NULL
# weights count every row once.
weighted_counts <- function(y, weights) {
  if (is.null(weights)) return(label_counts(y))
  if (is.factor(y)) return(c(all = sum(weights), positive = NA, negative = NA))
  c(all = sum(weights), positive = sum(weights[y > 0]),
    negative = sum(weights[y < 0]))
}

# The observations that the bounds of a fit count.
counted_rows <- function(object) bound_rows(object$weighing, object$n)

# The weights of a fit in words, for print() and summary(); NULL without.
describe_weights <- function(object) {
  w <- object$weighing
  if (is.null(w)) return(NULL)
  parts <- character()
  if (isTRUE(w$frequency)) {
    parts <- sprintf(paste("frequency weights: each row counts as often as its",
                           "weight, in the fit and in the bounds (%s",
                           "observations in %d rows)"),
                     format(w$n, big.mark = ","), object$n)
  } else if (isTRUE(w$weighted)) {
    parts <- paste("given: the fit weighs its rows by them; the bounds count",
                   "every row once, as drawn")
  }
  if (!is.null(w$class_weights)) {
    shown <- w$class_weights / min(w$class_weights)
    parts <- c(parts, sprintf("class weights%s: %s", if (w$balanced) ", balanced"
                              else "", paste(names(shown), format(shown, digits = 3),
                                             sep = " ", collapse = ", ")))
  }
  paste(parts, collapse = "; ")
}

# The error bounds of the classes and the balanced error bound, in words;
# NULL where the fit has none (ranking).
describe_class_bounds <- function(object) {
  bounds <- object$class_error_bound
  if (is.null(bounds)) return(NULL)
  K <- length(bounds)
  shown <- ifelse(is.na(bounds), "NA (fewer than 8 rows)",
                  format(bounds, digits = 4))
  sprintf(paste("%s; balanced %s (bounds on the error rate of a drawn",
                "classifier on each class, each at epsilon / %d, and on their",
                "mean; together they hold with probability at least %s)"),
          paste(names(bounds), shown, sep = " ", collapse = ", "),
          if (is.na(object$balanced_error_bound)) "NA" else
            format(object$balanced_error_bound, digits = 4),
          K * levels_divisor(object), format(1 - overall_epsilon(object)))
}

# Each class's rows as the bounds count them, the training error of a
# drawn classifier on them and its bound, for summary().
class_bound_table <- function(object, n) {
  data.frame(class = names(object$class_error_bound), n = unname(n),
             gibbs_error = unname(object$class_gibbs_error),
             error_bound = unname(object$class_error_bound),
             row.names = NULL, stringsAsFactors = FALSE)
}

#' @importFrom stats weights
#' @export
weights.quorin_fit <- function(object, ...) {
  check_dots(..., caller = "weights")
  object$weights
}
