# Labels as users have them, coded to the -1/+1 the estimators expect, and
# back. The coding is remembered so that predictions answer in the user's
# own labels.

# Shows at most a handful of the distinct values found, for messages.
show_values <- function(values, most = 6L) {
  values <- unique(values)
  shown <- if (is.character(values) || is.factor(values)) {
    paste0("\"", utils::head(as.character(values), most), "\"")
  } else {
    format(utils::head(values, most), trim = TRUE)
  }
  paste0(paste(shown, collapse = ", "),
         if (length(values) > most) sprintf(", ... (%d in all)", length(values)))
}

# Returns the labels as -1/+1 and how to turn signs back into them: a
# two-level factor (its second level positive, as in glm), logical, 0/1 or
# -1/+1 numbers.
encode_labels <- function(y) {
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (is.data.frame(y) && ncol(y) == 1L) y <- y[[1L]]
  if (!is.null(y) && (!is.atomic(y) || is.matrix(y))) {
    fail("`y` must be a vector or a factor, one label per observation; it is a %s",
         class(y)[1L])
  }
  if (is.null(y) || length(y) == 0L) {
    fail("`y` has no values")
  }
  if (is.raw(y) || is.complex(y)) {
    fail("`y` must be a two-level factor, logical, 0/1 or -1/+1; it is %s", typeof(y))
  }
  if (anyNA(y)) {
    fail("`y` has %d missing values", sum(is.na(y)))
  }
  # The distinct values, tested in place of every label.
  found <- sort(unique(if (is.factor(y)) as.character(y) else y))
  if (is.factor(y)) {
    y <- droplevels(y)
    if (nlevels(y) > 2L) {
      fail("`y` must have two classes; found %d: %s", nlevels(y),
           show_values(levels(y)))
    }
    kind <- "factor"
    levels <- levels(y)
    positive <- as.integer(y) == 2L
  } else if (is.logical(y)) {
    kind <- "logical"
    levels <- c(FALSE, TRUE)
    positive <- y
  } else if (is.numeric(y) && all(found %in% c(0, 1))) {
    kind <- "zero_one"
    levels <- c(0, 1)
    positive <- y == 1
  } else if (is.numeric(y) && all(found %in% c(-1, 1))) {
    kind <- "plus_minus"
    levels <- c(-1, 1)
    positive <- y == 1
  } else {
    hint <- if (is.character(y)) {
      "; code them as a factor, factor(y), whose second level is the positive class"
    } else {
      " (more than two classes need a factor)"
    }
    fail(paste0("`y` must be a two-level factor, logical, 0/1 or -1/+1;",
                " found %s values: %s%s"),
         class(y)[1L], show_values(found), hint)
  }
  if (all(positive) || !any(positive)) {
    fail("`y` has a single class (%s); both classes are needed",
         show_values(found))
  }
  list(y = 2 * positive - 1, labels = list(kind = kind, levels = levels))
}

# How many labels there are, and how many of each class: what the bounds,
# the box of L-BFGS and the checks need of them. The labels of a design
# held by the nodes of a cluster are known by these counts alone
# (shards.R).
label_counts <- function(y) UseMethod("label_counts")

label_counts.default <- function(y) {
  signs <- if (is.numeric(y) || is.logical(y)) sign_counts(y) else
    c(sum(y > 0), sum(y < 0))
  c(all = length(y), positive = signs[1L], negative = signs[2L])
}

# The classes of a multiclass fit are neither positive nor negative.
label_counts.factor <- function(y) {
  c(all = length(y), positive = NA, negative = NA)
}

# Positive scores give the positive class; a score of exactly 0 the negative.
decode_labels <- function(positive, labels) {
  switch(labels$kind,
         factor = factor(labels$levels[1L + positive], levels = labels$levels),
         logical = positive,
         zero_one = as.numeric(positive),
         plus_minus = ifelse(positive, 1, -1))
}

# A factor of more than two classes, one classifier per level: each level
# needs rows, or its classifier would have no positive to learn from.
check_classes <- function(y) {
  if (anyNA(y)) fail("`y` has %d missing values", sum(is.na(y)))
  empty <- levels(y)[tabulate(y, nlevels(y)) == 0L]
  if (length(empty) > 0L) {
    fail(paste("`y` has no rows of class %s among the rows fitted (after",
               "`subset` and missing values); drop the level with droplevels()",
               "to fit the other classes"), show_values(empty))
  }
  y
}
