# Evaluations against their floor, and what surrounds them: one dense
# evaluation at every vector width beside one read of X and the vector erfc
# and exp of its terms; ranking beyond its pair cache beside glm.fit; the
# share of a joint fit's time in its summaries and predict's vote beside
# nnet::multinom; a sparse fit's time outside its evaluations. Sourced by
# bench/bench.R, which puts kernels_section() into bench/results.md; run on
# its own (Rscript bench/kernels.R, from the package root) it prints the
# section. Medians of interleaved rounds; ratios within one run.

# What `fit()` takes in all, and in the calls of the entry `name` of the
# namespace (wrapped for the duration), with their number.
kernels_time_in <- function(name, fit) {
  ns <- asNamespace("Quorin")
  inner <- get(name, envir = ns)
  spent <- 0
  calls <- 0L
  unlockBinding(name, ns)
  assign(name, function(...) {
    start <- proc.time()[["elapsed"]]
    on.exit({
      spent <<- spent + proc.time()[["elapsed"]] - start
      calls <<- calls + 1L
    })
    inner(...)
  }, envir = ns)
  on.exit({
    assign(name, inner, envir = ns)
    lockBinding(name, ns)
  })
  total <- system.time(fit())[["elapsed"]]
  c(total = total, inside = spent, calls = calls)
}

kernels_fmt <- function(t) {
  ifelse(t >= 1, sprintf("%.2f s", t), sprintf("%.1f ms", t * 1e3))
}

# One evaluation (objective and gradient) of a dense classification model
# of n x p on one thread at each width the machine runs, beside one read
# of X and the two- and four-lane vector erfc and exp of n terms.
kernels_dense <- function(n, p) {
  ns <- asNamespace("Quorin")
  set.seed(p)
  x <- matrix(stats::rnorm(n * p), n, p)
  y <- ifelse(x[, 1L] + stats::rnorm(n) > 0, 1, -1)
  z <- stats::rnorm(n, sd = 2)
  at <- stats::rnorm(p + 1L, sd = 0.1)
  widest <- ns$row_lanes()[["machine"]]
  lanes <- Filter(function(l) l <= widest, c(2L, 4L, 8L))
  models <- lapply(lanes, function(l) {
    withr::with_envvar(c(QUORIN_LANES = l), {
      model <- ns$model_build(x, "classification", seq_len(p), TRUE,
                              rep(0, p), rep(1, p), 1L, NULL)
      ns$model_labels(model, y)
      model
    })
  })
  on.exit(for (m in models) ns$model_free(m))
  # ten calls per timing, for the clock's resolution
  ten <- function(f) function() for (k in 1:10) f()
  closures <- c(
    stats::setNames(lapply(models, function(m) {
      ten(function() ns$model_sums(m, at, 0.5, 0L))
    }), paste0("lanes", lanes)),
    list(read = ten(function() floorStream(x)),
         math2 = ten(function() floorVectorTerms(z, 2L)),
         math4 = ten(function() floorVectorTerms(z, 4L))))
  t <- model_rounds(closures, 7L) / 10
  floor2 <- max(t[["read"]], t[["math2"]])
  floor4 <- max(t[["read"]], t[["math4"]])
  structure(data.frame(case = sprintf("n = %s, p = %d", format(n, big.mark = ","), p),
             lanes = lanes, time = t[paste0("lanes", lanes)],
             read = t[["read"]], math2 = t[["math2"]], math4 = t[["math4"]],
             over2 = t[paste0("lanes", lanes)] / floor2,
             over4 = t[paste0("lanes", lanes)] / floor4),
            load = kernels_load())
}

kernels_load <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = ", ")
}

# A default ranking fit of 1e4 + 1e4 rows of p = 50 on 8 threads (the
# default budget of the pair cache, and one that holds every pair) beside
# glm.fit on the same rows, and one evaluation on one thread and on 8.
kernels_ranking <- function() {
  set.seed(30)
  n <- 2.4e4  # then 1e4 of each label
  p <- 50
  x <- matrix(stats::rnorm(n * p), n, p)
  y <- ifelse(drop(x %*% stats::rnorm(p)) + stats::rnorm(n) > 0, 1, -1)
  keep <- c(which(y > 0)[1:1e4], which(y < 0)[1:1e4])
  x <- x[keep, ]
  y <- y[keep]
  fit <- function(cache) function() {
    withr::with_options(list(quorin.pair_cache = cache),
      Quorin::quorin(x, y, task = "ranking", threads = 8L, progress = FALSE))
  }
  t <- model_rounds(list(
    glm = function() suppressWarnings(stats::glm.fit(cbind(1, x), y > 0,
                                                     family = stats::binomial())),
    default = fit(256), whole = fit(1024)), 1L)
  ns <- asNamespace("Quorin")
  evaluation <- function(threads) {
    model <- ns$model_build(x, "ranking", seq_len(p), TRUE, NULL, NULL,
                            as.integer(threads), list(pair_budget = 0))
    on.exit(ns$model_free(model))
    ns$model_labels(model, y)
    at <- rep(0.01, p + 1L)
    system.time(ns$model_sums(model, at, 0.5, 0L))[["elapsed"]]
  }
  list(fits = t, one = evaluation(1L), eight = evaluation(8L))
}

# The share of a default joint fit (K = 10, n = 2e4, p = 20) in its
# summaries, on the default threads and on one; predict's vote at K = 20
# beside nnet::multinom's predict of the same new rows.
kernels_joint <- function() {
  classes <- function(n, p, K) {
    x <- matrix(stats::rnorm(n * p), n, p)
    w <- matrix(stats::rnorm(p * K), p, K)
    list(x = x, y = factor(max.col(x %*% w + matrix(stats::rnorm(n * K), n, K))))
  }
  in_summaries <- function(d, threads) {
    t <- kernels_time_in("model_summary", function() {
      Quorin::quorin(d$x, d$y, threads = threads, progress = FALSE)
    })
    c(total = t[["total"]], summaries = t[["inside"]])
  }
  set.seed(10)
  ten <- classes(2e4, 20, 10)
  shares <- list(default = in_summaries(ten, NULL), one = in_summaries(ten, 1L))
  set.seed(20)
  twenty <- classes(1e4, 20, 20)
  fit <- Quorin::quorin(twenty$x, twenty$y, progress = FALSE)
  multinom <- nnet::multinom(y ~ x, data = data.frame(x = I(twenty$x), y = twenty$y),
                             trace = FALSE, MaxNWts = 1e5)
  new <- data.frame(x = I(twenty$x))
  t <- model_rounds(list(
    quorin = function() stats::predict(fit, twenty$x, type = "prob"),
    multinom = function() for (k in 1:10) stats::predict(multinom, new, type = "probs")), 5L)
  t[["multinom"]] <- t[["multinom"]] / 10
  list(shares = shares, vote = t)
}

# A sparse fit at p = 1e5 (bench/sparse.R's problem) at one lambda: the
# time per evaluation inside the native evaluation and outside it (R's
# L-BFGS-B, the R code around each call), from the difference of fits of 2
# and 40 iterations, and optim's own share by Rprof.
kernels_sparse <- function() {
  d <- sparse_problem(1e5)
  timed <- function(iterations) {
    kernels_time_in("model_sums", function() {
      suppressWarnings(Quorin::quorin(d$x, d$y, lambda = sqrt(2e5),
                                      threads = 1L, progress = FALSE,
                                      iterations = iterations))
    })
  }
  short <- timed(2L)
  long <- timed(40L)
  calls <- long[["calls"]] - short[["calls"]]
  inside <- (long[["inside"]] - short[["inside"]]) / calls
  outside <- ((long[["total"]] - long[["inside"]]) -
              (short[["total"]] - short[["inside"]])) / calls
  profile <- tempfile()
  utils::Rprof(profile, interval = 0.002)
  Quorin::quorin(d$x, d$y, lambda = sqrt(2e5), threads = 1L, progress = FALSE)
  utils::Rprof(NULL)
  self <- utils::summaryRprof(profile)$by.self
  rownames(self) <- gsub("\"", "", rownames(self))
  unlink(profile)
  total <- sum(self$self.time)
  optim <- if (".External2" %in% rownames(self)) self[".External2", "self.time"] else 0
  native <- sum(self[intersect(rownames(self), c("model_sums", "model_build",
                                                 "model_summary", "column_stats")),
                     "self.time"])
  list(inside = inside, outside = outside, optim = optim / total,
       glue = (total - optim - native) / total)
}

kernels_section <- function() {
  dense50 <- kernels_dense(1e6, 50L)
  dense10 <- kernels_dense(1e6, 10L)
  dense <- rbind(dense50, dense10)
  ranking <- kernels_ranking()
  joint <- kernels_joint()
  sparse <- kernels_sparse()
  fmt <- kernels_fmt
  share <- function(s) sprintf("%.0f%%", 100 * s[["summaries"]] / s[["total"]])
  c(sprintf("This section alone, by `Rscript bench/kernels.R` (%s cores; load average %s when it started).",
            parallel::detectCores(),
            paste(utils::tail(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], 3L), collapse = ", ")),
    "",
    sprintf("One dense evaluation (objective and gradient), one thread, at each vector width the machine runs (QUORIN_LANES), beside one read of X and the vector erfc and exp of n terms: the two-lane functions the package calls (the same bits on every x86-64 machine) and glibc's four-lane ones (which the package does not call: their last bits differ from the two-lane ones'). Targets: within 1.5 x of the floor at p = 50, 2 x at p = 10. Load average after the cases: %s (p = 50), %s (p = 10).",
            attr(dense50, "load"), attr(dense10, "load")),
    "",
    "| case | lanes | evaluation | read X | erfc + exp, 2 lanes | erfc + exp, 4 lanes | / floor (2 lanes) | / floor (4 lanes) |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %d | %s | %s | %s | %s | %.2f | %.2f |", dense$case,
            dense$lanes, fmt(dense$time), fmt(dense$read), fmt(dense$math2),
            fmt(dense$math4), dense$over2, dense$over4),
    "",
    sprintf(paste("Ranking, 1e4 + 1e4 rows of p = 50, a default fit on 8 threads: %s with the default pair cache (256 MiB, a third of the pairs), %s with all pairs kept (1024 MiB); glm.fit on the same rows %s: %.1f x and %.1f x glm.fit (target <= 15). One evaluation without the cache: %s on one thread, %s on 8.")
            , fmt(ranking$fits[["default"]]), fmt(ranking$fits[["whole"]]),
            fmt(ranking$fits[["glm"]]),
            ranking$fits[["default"]] / ranking$fits[["glm"]],
            ranking$fits[["whole"]] / ranking$fits[["glm"]],
            fmt(ranking$one), fmt(ranking$eight)),
    "",
    sprintf(paste("A default joint fit, K = 10, n = 2e4, p = 20: %s on the default threads, %s of it in the summaries; %s on one thread, %s in the summaries (target < 20%%). Predict's vote (type = \"prob\") at K = 20 on 1e4 rows: %s, against %s for nnet::multinom's predict of the same rows: %.1f x (target <= 5)."),
            fmt(joint$shares$default[["total"]]), share(joint$shares$default),
            fmt(joint$shares$one[["total"]]), share(joint$shares$one),
            fmt(joint$vote[["quorin"]]), fmt(joint$vote[["multinom"]]),
            joint$vote[["quorin"]] / joint$vote[["multinom"]]),
    "",
    sprintf(paste("A sparse fit at p = 1e5 (n = 1e5, one lambda, one thread): per evaluation %s inside the native evaluation and %s outside it (%.0f%% of the total); by Rprof, optim's own code (L-BFGS-B with 10 corrections) is %.0f%% of the fit and the R code around it %.0f%%."),
            fmt(sparse$inside), fmt(sparse$outside),
            100 * sparse$outside / (sparse$inside + sparse$outside),
            100 * sparse$optim, 100 * sparse$glue))
}

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages(library(Quorin))
  Rcpp::sourceCpp(file.path("bench", "floor.cpp"), rebuild = FALSE,
                  showOutput = FALSE)
  source(file.path("bench", "sparse.R"))
  source(file.path("bench", "model.R"))  # model_rounds()
  cat(kernels_section(), sep = "\n")
}
