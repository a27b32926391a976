# The two tasks, as objects that are asked rather than branched on (as a
# glm family is): what the hinge bound divides by, the error bound's
# complexity term, how long the terms' vectors are, how many terms there
# are and how much work they are, and how the task speaks of its bounds.
# A fit records the task by its name (`task`); task_of() finds the object.

task_of <- function(name) {
  switch(name, classification = classification_task, ranking = ranking_task)
}

# A task object, or the task of that name.
as_task <- function(task) if (is.character(task)) task_of(task) else task

classification_task <- list(
  name = "classification",
  # the kind of the native model of two classes
  native = "classification",
  # D of the hinge bound, and its formula in words
  denominator = function(n) 4 * n,
  denominator_text = "4n",
  # A term's vector is y x: its mean length is at most the rows'.
  spread = function(counts) 1,
  # The terms, for batch_size, and the work of a pass, for the threads.
  terms = function(counts) {
    list(count = counts[["all"]], what = "rows")
  },
  work = function(problem, columns) as.double(nrow(problem$x)) * columns,
  # The longest row must stay below the largest double (its log given).
  check_lengths = function(log_rows) {
    if (log_rows >= log(.Machine$double.xmax)) {
      fail(paste("`x` is too large for the objective: its rows may be up to %s long, and",
                 "must be shorter than the largest double; divide `x` by a",
                 "constant or use standardize = TRUE"),
           format_log(log_rows))
    }
  },
  error_bound = function(gibbs, kl, counts, epsilon) {
    rows_error_bound(gibbs, kl, counts[["all"]], epsilon)
  },
  check_error_bound = function(n) {
    if (n < 8L) {
      fail(paste("the error bound needs at least 8 observations; there are %d",
                 "(criterion = \"hinge\" does not)"), n)
    }
  },
  # quorin() chooses lambda by the error bound where there is one.
  chooses_lambda = function(n) n >= 8L,
  # Any weights: a class of weight 0 only leaves the fit to the other.
  check_weighing = function(weighing, y) invisible(),
  error_text = "bound on the misclassification rate of a classifier drawn from the fitted Gaussian, from its training rate",
  hinge_text = "bound on the expected smoothed hinge risk",
  # Its scores have a threshold: classes, probabilities and residuals.
  classifies = TRUE,
  # What summary() measures of the mean scorer on the training rows, each
  # row counted once or `counted` times.
  training_measure = function(scores, y, counted = NULL) {
    wrong <- (scores > 0) != (y > 0)
    list(training_error = if (is.null(counted)) mean(wrong) else
      sum(counted * wrong) / sum(counted))
  }
)

ranking_task <- list(
  name = "ranking",
  native = "ranking",
  denominator = function(n) 2 * (n - 1),
  denominator_text = "2(n - 1)",
  # A pair's vector is 2 (x_i - x_j): its mean length is bounded through
  # the class sizes.
  spread = function(counts) {
    n <- counts[["all"]]
    2 * (sqrt(n / counts[["positive"]]) + sqrt(n / counts[["negative"]]))
  },
  terms = function(counts) {
    list(count = counts[["positive"]] * counts[["negative"]],
         what = sprintf("pairs of a positive and a negative row, %d x %d",
                        counts[["positive"]], counts[["negative"]]))
  },
  work = function(problem, columns) {
    counts <- label_counts(problem$y)
    as.double(counts[["positive"]]) * counts[["negative"]] * columns
  },
  # A pair's difference is at most twice the longest row, and its square is
  # summed as it is.
  check_lengths = function(log_rows) {
    if (log(4) + log_rows >= 0.5 * log(.Machine$double.xmax)) {
      fail(paste("`x` is too large for the objective: its pair differences may be",
                 "up to %s long, and must have squares below the largest double",
                 "(lengths below %s); divide `x` by a constant or use",
                 "standardize = TRUE"),
           format_log(log(4) + log_rows),
           format(sqrt(.Machine$double.xmax), digits = 3))
    }
  },
  error_bound = function(gibbs, kl, counts, epsilon) {
    pairs_error_bound(gibbs, kl, min(counts[["positive"]], counts[["negative"]]),
                      epsilon)
  },
  check_error_bound = function(n) invisible(),
  chooses_lambda = function(n) n >= 8L,
  # Every pair has a row of each class, so class weights change nothing,
  # and a class of weight 0 leaves no pair.
  check_weighing = function(weighing, y) {
    if (is.null(weighing)) return(invisible())
    if (!is.null(weighing$class_weights)) {
      fail(paste("`class_weights` cannot weigh the classes of a ranking fit:",
                 "every pair has one row of each class, so they would",
                 "scale every pair alike"))
    }
    counts <- fit_counts(list(weighing = weighing), y)
    for (side in c("positive", "negative")) {
      if (!(counts[[side]] > 0)) {
        fail(paste("`weights` are zero on every %s row: a ranking fit pairs",
                   "a positive with a negative row, and no pair would count"),
             side)
      }
    }
    invisible()
  },
  error_text = "bound on the pair error (one minus the AUC) of a scorer drawn from the fitted Gaussian, from its training pair error",
  hinge_text = "bound on the expected smoothed pairwise hinge risk",
  # A ranker has no threshold.
  classifies = FALSE,
  training_measure = function(scores, y, counted = NULL) {
    list(training_auc = auc(scores, y, counted))
  }
)
