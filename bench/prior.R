# The certificate of prior = "better", the default (the better of the zero
# prior's and a learned prior's, each at epsilon / 2, where the learned
# prior's classifier errs about as little on held-out rows) beside the zero
# prior's, on ten
# random 50/50 splits of pima, breast (the original Wisconsin set),
# ionosphere, sonar, waveform (class 1 against the rest, 5,000 rows of
# mlbench's generator) and spam (kernlab): the error bound of each, the
# drawn classifier's test error (exact, from predict(type = "vote")), which
# prior it chose and the time of both fits. Sourced by
# bench/bench.R, which puts prior_section() into bench/results.md; on its
# own (Rscript bench/prior.R, from the package root) it prints the section.

prior_sets <- function() {
  e <- new.env()
  data <- function(name, package) {
    utils::data(list = name, package = package, envir = e)
    e[[name]]
  }
  numeric_frame <- function(d) {
    for (j in seq_along(d)) {
      if (is.factor(d[[j]])) d[[j]] <- as.numeric(as.character(d[[j]]))
    }
    d
  }
  pima <- data("PimaIndiansDiabetes", "mlbench")
  breast <- stats::na.omit(data("BreastCancer", "mlbench")[, -1L])
  ionosphere <- data("Ionosphere", "mlbench")[, -2L]
  sonar <- data("Sonar", "mlbench")
  set.seed(5000)
  waveform <- mlbench::mlbench.waveform(5000)
  spam <- data("spam", "kernlab")
  list(
    pima = list(x = as.matrix(pima[, -9L]), y = pima$diabetes),
    breast = list(x = as.matrix(numeric_frame(breast[, -10L])),
                  y = breast$Class),
    ionosphere = list(x = as.matrix(numeric_frame(ionosphere[, -34L])),
                      y = ionosphere$Class),
    sonar = list(x = as.matrix(sonar[, -61L]), y = sonar$Class),
    waveform = list(x = waveform$x,
                    y = factor(waveform$classes == 1L,
                               labels = c("other", "class 1"))),
    spam = list(x = as.matrix(spam[, -58L]), y = spam$type))
}

# The drawn classifier's test error: the mean over the test rows of the
# probability that a classifier drawn from the fit errs there.
prior_drawn_error <- function(fit, x, y) {
  vote <- stats::predict(fit, x, type = "vote")
  mean(ifelse(y == levels(y)[2L], 1 - vote, vote))
}

prior_compare <- function(sets = prior_sets(), splits = 10L) {
  rows <- list()
  for (name in names(sets)) {
    d <- sets[[name]]
    for (split in seq_len(splits)) {
      set.seed(split)
      train <- sample.int(nrow(d$x), nrow(d$x) %/% 2L)
      timed <- function(prior) {
        fit <- NULL
        seconds <- system.time(fit <- Quorin::quorin(
          d$x[train, ], d$y[train], prior = prior, progress = FALSE))[["elapsed"]]
        list(fit = fit, seconds = seconds)
      }
      zero <- timed("zero")
      better <- timed("better")
      rows[[length(rows) + 1L]] <- data.frame(
        set = name, split = split, n = length(train),
        zero = zero$fit$error_bound, default = better$fit$error_bound,
        chosen = better$fit$prior$chosen,
        drawn = prior_drawn_error(better$fit, d$x[-train, ], d$y[-train]),
        drawn_zero = prior_drawn_error(zero$fit, d$x[-train, ], d$y[-train]),
        seconds_zero = zero$seconds, seconds = better$seconds)
    }
  }
  do.call(rbind, rows)
}

prior_section <- function(results = prior_compare()) {
  by_set <- split(results, factor(results$set, unique(results$set)))
  table <- vapply(by_set, function(r) {
    c(n = r$n[1L], zero = mean(r$zero), default = mean(r$default),
      gain = mean(r$zero - r$default), learned = mean(r$chosen == "learned"),
      drawn = mean(r$drawn), drawn_zero = mean(r$drawn_zero),
      holds = mean(r$default >= r$drawn), seconds_zero = mean(r$seconds_zero),
      seconds = mean(r$seconds))
  }, numeric(10))
  large <- table["n", ] >= 300
  rows <- sprintf("| %s | %d | %.3f | %.3f | %+.3f | %d / %d | %.3f | %.3f | %.0f %% | %.2f s | %.2f s |",
                  colnames(table), as.integer(table["n", ]), table["zero", ],
                  table["default", ], -table["gain", ],
                  as.integer(round(table["learned", ] * lengths(lapply(by_set, `[[`, "split")))),
                  lengths(lapply(by_set, `[[`, "split")),
                  table["drawn", ], table["drawn_zero", ],
                  100 * table["holds", ], table["seconds_zero", ],
                  table["seconds", ])
  c(sprintf(paste(
    "Ten random 50/50 splits of each set (set.seed(1) to set.seed(10)), both",
    "fits on the training half with every other setting at its default;",
    "`zero` is the error bound of prior = \"zero\", `better` that of",
    "prior = \"better\", the default (the better of the zero prior's and",
    "the learned prior's certificates, each at epsilon / 2, where the",
    "learned prior's mean classifier errs about as little on held-out",
    "rows), both at epsilon =",
    "0.05, means over the splits. `drawn` is the better fit's drawn",
    "classifier's test error on the other half (`drawn zero` the zero",
    "prior's fit's), `holds` the share of splits where the better bound",
    "is at least it. Machine: %d cores, load average %s when the section",
    "started."), parallel::detectCores(), prior_load),
    "",
    "| set | training rows | zero | better | change | learned chosen | drawn | drawn zero | holds | time zero | time better |",
    "|---|---|---|---|---|---|---|---|---|---|---|",
    rows, "",
    sprintf(paste(
      "Targets: over the sets of at least 300 training rows (%s) the better",
      "bound is lower by %.3f on average (target: at least 0.02); the",
      "largest rise of a set's mean is %+.3f (target: at most 0.01); the",
      "bound is at least the drawn classifier's test error on %.0f %% of the",
      "%d splits (target: at least 95 %%)."),
      paste(colnames(table)[large], collapse = ", "),
      mean(table["gain", large]), max(-table["gain", ]),
      100 * mean(results$default >= results$drawn), nrow(results)))
}

prior_load <- tryCatch(
  format(utils::read.table("/proc/loadavg")[[1L]]),
  error = function(e) "unknown")

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages(library(Quorin))
  cat(prior_section(), sep = "\n")
}
