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
# default budget of the pair cache, and one that holds every pair), with
# its evaluations counted and timed, and a fit at the lambda it chose,
# beside glm.fit on the same rows; one evaluation on one thread and on 8,
# without kept distances and from them, of all the rows and of a fold's
# (a fifth of the rows weighed 0, as cross-validation weighs them).
kernels_ranking <- function() {
  set.seed(30)
  n <- 2.4e4  # then 1e4 of each label
  p <- 50
  x <- matrix(stats::rnorm(n * p), n, p)
  y <- ifelse(drop(x %*% stats::rnorm(p)) + stats::rnorm(n) > 0, 1, -1)
  keep <- c(which(y > 0)[1:1e4], which(y < 0)[1:1e4])
  x <- x[keep, ]
  y <- y[keep]
  fit <- function(cache, ...) function() {
    withr::with_options(list(quorin.pair_cache = cache),
      Quorin::quorin(x, y, task = "ranking", threads = 8L, progress = FALSE, ...))
  }
  inside <- NULL
  chosen <- NULL
  t <- model_rounds(list(
    glm = function() suppressWarnings(stats::glm.fit(cbind(1, x), y > 0,
                                                     family = stats::binomial())),
    default = function() {
      inside <<- kernels_time_in("model_sums", function() {
        chosen <<- fit(256)()$settings$lambda
      })
    },
    whole = fit(1024),
    one = function() fit(256, lambda = chosen)()), 1L)
  ns <- asNamespace("Quorin")
  fold <- rep(1, length(y))
  fold[seq(1, length(y), by = 5)] <- 0
  evaluation <- function(threads, budget, weights) {
    model <- ns$model_build(x, "ranking", seq_len(p), TRUE, NULL, NULL,
                            as.integer(threads), list(pair_budget = budget))
    on.exit(ns$model_free(model))
    ns$model_labels(model, y)
    ns$model_weights(model, weights)
    at <- rep(0.01, p + 1L)
    ns$model_sums(model, at, 0.5, 0L)  # keeps what the budget holds
    system.time(for (k in 1:3) ns$model_sums(model, at, 0.5, 0L))[["elapsed"]] / 3
  }
  cases <- expand.grid(threads = c(1L, 8L), budget = c(0, 2^31),
                       rows = c("all", "fold"), stringsAsFactors = FALSE)
  cases$time <- vapply(seq_len(nrow(cases)), function(k) {
    evaluation(cases$threads[k], cases$budget[k],
               if (cases$rows[k] == "fold") fold)
  }, numeric(1))
  list(fits = t, inside = inside, evaluations = cases)
}

# The share of a default joint fit (K = 10, n = 2e4, p = 20) in its
# summaries (and their number), on the default threads and on one;
# predict's calibrated probabilities (type = "prob") and the drawn
# classifier's vote (type = "vote", on the default threads and on one) at
# K = 20 beside nnet::multinom's predict of the same new rows, in
# interleaved rounds.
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
    c(total = t[["total"]], summaries = t[["inside"]], calls = t[["calls"]])
  }
  set.seed(10)
  ten <- classes(2e4, 20, 10)
  shares <- list(default = in_summaries(ten, NULL), one = in_summaries(ten, 1L))
  set.seed(20)
  twenty <- classes(1e4, 20, 20)
  fit <- Quorin::quorin(twenty$x, twenty$y, progress = FALSE)
  one <- fit
  one$settings$threads <- 1L
  multinom <- nnet::multinom(y ~ x, data = data.frame(x = I(twenty$x), y = twenty$y),
                             trace = FALSE, MaxNWts = 1e5)
  new <- data.frame(x = I(twenty$x))
  t <- model_rounds(list(
    prob = function() stats::predict(fit, twenty$x, type = "prob"),
    vote = function() stats::predict(fit, twenty$x, type = "vote"),
    vote_one = function() stats::predict(one, twenty$x, type = "vote"),
    multinom = function() for (k in 1:10) stats::predict(multinom, new, type = "probs")), 5L)
  t[["multinom"]] <- t[["multinom"]] / 10
  list(shares = shares, vote = t, threads = fit$settings$threads)
}

# kernels_joint()'s lines of the section.
kernels_joint_lines <- function(joint) {
  fmt <- kernels_fmt
  share <- function(s) sprintf("%.1f%%", 100 * s[["summaries"]] / s[["total"]])
  v <- joint$vote
  sprintf(paste("A default joint fit, K = 10, n = 2e4, p = 20 (lambda by five-fold cross-validation): %s on the default threads, %s of it in its %d summaries; %s on one thread, %s in the summaries (target < 20%%); the fold fits count no drawn error (their bounds are not read), so that the one summary whose errors are counted is the fit's. At K = 20 on 1e4 new rows, against %s for nnet::multinom's predict of the same rows: predict(type = \"prob\") (calibrated) %s, %.1f x; the drawn classifier's vote (type = \"vote\") %s on the default threads (%d), %.1f x, and %s on one thread, %.1f x (target <= 5). What bounds the vote: each row's probabilities take, for every class within 12 sigma of the top, an erfc and a step of a product for every factor Phi(u) below 8.3 of the 54 nodes that carry weight (some 2,500 per row here), where multinom's predict takes K p products and K exp."),
          fmt(joint$shares$default[["total"]]), share(joint$shares$default),
          as.integer(joint$shares$default[["calls"]]),
          fmt(joint$shares$one[["total"]]), share(joint$shares$one),
          fmt(v[["multinom"]]), fmt(v[["prob"]]), v[["prob"]] / v[["multinom"]],
          fmt(v[["vote"]]), joint$threads, v[["vote"]] / v[["multinom"]],
          fmt(v[["vote_one"]]), v[["vote_one"]] / v[["multinom"]])
}

# A sparse fit's L-BFGS at p = 1e5 (n = 1e5, one lambda, one thread), per
# evaluation, in interleaved rounds: R's optim on R closures over
# model_sums() (the fit's path before model_lbfgs()) and model_lbfgs(), the
# same iterates (checked); beside them the native evaluation alone
# (model_sums()) and L-BFGS-B's own work, from optim on a quadratic of the
# same size less the time of the quadratic's arithmetic.
kernels_sparse <- function(rounds = 3L, iterations = 30L) {
  ns <- asNamespace("Quorin")
  d <- sparse_problem(1e5)
  n <- nrow(d$x)
  p <- ncol(d$x) + 1L
  model <- ns$model_build(d$x, "classification", seq_len(ncol(d$x)), TRUE,
                          NULL, NULL, 1L)
  ns$model_labels(model, as.double(d$y))
  lambda <- sqrt(2e5)
  prior_var <- 1
  start <- c(rep(0, p), 0)
  lower <- c(rep(-Inf, p), -30)
  upper <- c(rep(Inf, p), 0)
  control <- list(maxit = iterations, factr = 0, pgtol = 0, lmm = 10L,
                  trace = 1L, REPORT = 1L)
  evaluate <- function(theta) {
    s <- exp(theta[p + 1L])
    both <- ns$evaluation_of(ns$model_sums(model, theta[seq_len(p)], s),
                             theta[seq_len(p)] - 0, s, prior_var, lambda)
    list(value = both$objective,
         gradient = c(both$gradient[seq_len(p)], s * both$gradient[p + 1L]))
  }
  through_optim <- function() {
    last <- NULL
    at <- function(theta) {
      if (is.null(last) || !identical(theta, last$theta)) {
        last <<- c(list(theta = theta), evaluate(theta))
      }
      last
    }
    stats::optim(start, function(theta) at(theta)$value,
                 function(theta) at(theta)$gradient, method = "L-BFGS-B",
                 lower = lower, upper = upper, control = control)
  }
  native <- function() {
    ns$model_lbfgs(model, start, lower, upper, TRUE, 1 / n, 0, prior_var,
                   lambda, control)
  }
  # L-BFGS-B alone: an ill-conditioned quadratic in the same box (a bound
  # anywhere makes L-BFGS-B find the Cauchy point at every iteration),
  # whose value and gradient cost a few vector operations in R.
  w <- exp(seq(0, log(1e4), length.out = p + 1L))
  quadratic <- function() {
    stats::optim(c(rep(1, p), -1), function(x) 0.5 * sum(w * x * x),
                 function(x) w * x, method = "L-BFGS-B", lower = lower,
                 upper = upper,
                 control = control[c("maxit", "factr", "pgtol", "lmm")])
  }
  timed <- function(f) {
    collected <- gc.time()[[1L]]
    took <- system.time(utils::capture.output(found <- f()),
                        gcFirst = FALSE)[["elapsed"]]
    list(time = took, found = found, gc = gc.time()[[1L]] - collected)
  }
  times <- matrix(0, rounds, 4L, dimnames = list(NULL, c("optim", "native", "quadratic", "gc")))
  same <- TRUE
  for (r in seq_len(rounds)) {
    a <- timed(through_optim)
    b <- timed(native)
    q <- timed(quadratic)
    same <- same && identical(a$found$par, b$found$par) &&
      identical(a$found$value, b$found$value) &&
      identical(a$found$counts, b$found$counts)
    times[r, ] <- c(a$time / a$found$counts[[1L]],
                    b$time / b$found$counts[[1L]],
                    q$time / q$found$counts[[1L]],
                    b$gc / b$found$counts[[1L]])
  }
  m <- b$found$par[seq_len(p)]
  s <- exp(b$found$par[p + 1L])
  inside <- stats::median(replicate(10L, system.time(
    ns$model_sums(model, m, s))[["elapsed"]]))
  x <- rep(1, p + 1L)
  arithmetic <- system.time(for (k in 1:100) {
    0.5 * sum(w * x * x)
    w * x
  })[["elapsed"]] / 100
  per <- apply(times, 2L, stats::median)
  # A whole quorin() fit, per evaluation: fits of 2 and 40 iterations, less
  # what both do once.
  fit <- function(iterations) {
    took <- system.time(f <- suppressWarnings(Quorin::quorin(
      d$x, d$y, lambda = lambda, threads = 1L, progress = FALSE,
      iterations = iterations)))[["elapsed"]]
    c(time = took, evaluations = f$evaluations)
  }
  short <- fit(2L)
  long <- fit(40L)
  list(inside = inside, optim = per[["optim"]] - inside,
       fit = (long[["time"]] - short[["time"]]) /
         (long[["evaluations"]] - short[["evaluations"]]),
       native = per[["native"]] - inside,
       lbfgsb = per[["quadratic"]] - arithmetic, gc = per[["gc"]],
       evaluations = b$found$counts[[1L]], same = same, rounds = rounds,
       load = readLines("/proc/loadavg"))
}

# The line of the section on the sparse fit, from kernels_sparse().
kernels_sparse_line <- function(sparse) {
  fmt <- kernels_fmt
  sprintf(paste("A sparse fit's L-BFGS at p = 1e5 (n = 1e5, one lambda, one thread, 10 corrections; %d evaluations, %d interleaved rounds, load average %s): per evaluation %s inside the native evaluation; outside it %s with R's optim on R closures (%.0f%% of the total) and %s with R's L-BFGS-B run from C on the native objective (%.0f%%), the same iterates%s (R's collection of garbage during those runs: %s per evaluation). L-BFGS-B's own work, timed on a quadratic of the same size, is %s per evaluation: it bounds the time outside at %.0f%% of the total. A whole quorin() fit of these rows takes %s per evaluation (%.0f%% outside the native evaluation)."),
          sparse$evaluations, sparse$rounds,
          paste(strsplit(sparse$load, " ")[[1L]][1:3], collapse = ", "),
          fmt(sparse$inside), fmt(sparse$optim),
          100 * sparse$optim / (sparse$inside + sparse$optim),
          fmt(sparse$native),
          100 * sparse$native / (sparse$inside + sparse$native),
          if (sparse$same) " to the bit" else " (NOT to the bit)",
          fmt(sparse$gc),
          fmt(sparse$lbfgsb),
          100 * sparse$lbfgsb / (sparse$inside + sparse$lbfgsb),
          fmt(sparse$fit), 100 * (1 - sparse$inside / sparse$fit))
}

# The lines of bench/results.md that kernels_ranking()'s results make.
kernels_ranking_lines <- function(ranking) {
  fmt <- kernels_fmt
  ev <- ranking$evaluations$time
  sprintf(paste("Ranking, 1e4 + 1e4 rows of p = 50, a default fit on 8 threads: %s with the default pair cache (256 MiB, a third of the pairs), %s with all pairs kept (1024 MiB); glm.fit on the same rows %s: %.1f x and %.1f x glm.fit (target <= 15).",
                "The default fit makes %d evaluations (five folds' fits along the grid, then the fit at the lambda chosen), %s in them, %s outside them (the summaries of the fold fits, R's L-BFGS-B). A fit at the lambda chosen alone: %s, %.1f x glm.fit.",
                "One evaluation, on 1 and 8 threads: without kept distances %s and %s (a fold's: %s and %s); from the kept distances %s and %s (a fold's: %s and %s).",
                "The evaluations alone, each at a fold's time from kept distances on 8 threads, would take %s: %.0f x glm.fit."),
          fmt(ranking$fits[["default"]]), fmt(ranking$fits[["whole"]]),
          fmt(ranking$fits[["glm"]]),
          ranking$fits[["default"]] / ranking$fits[["glm"]],
          ranking$fits[["whole"]] / ranking$fits[["glm"]],
          as.integer(ranking$inside[["calls"]]), fmt(ranking$inside[["inside"]]),
          fmt(ranking$inside[["total"]] - ranking$inside[["inside"]]),
          fmt(ranking$fits[["one"]]), ranking$fits[["one"]] / ranking$fits[["glm"]],
          fmt(ev[1]), fmt(ev[2]), fmt(ev[5]), fmt(ev[6]),
          fmt(ev[3]), fmt(ev[4]), fmt(ev[7]), fmt(ev[8]),
          fmt(ranking$inside[["calls"]] * ev[8]),
          ranking$inside[["calls"]] * ev[8] / ranking$fits[["glm"]])
}

kernels_section <- function() {
  dense50 <- kernels_dense(1e6, 50L)
  dense10 <- kernels_dense(1e6, 10L)
  dense <- rbind(dense50, dense10)
  ranking <- kernels_ranking()
  joint <- kernels_joint()
  sparse <- kernels_sparse()
  fmt <- kernels_fmt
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
    kernels_ranking_lines(ranking),
    "",
    kernels_joint_lines(joint),
    "",
    kernels_sparse_line(sparse))
}

if (sys.nframe() == 0L) {
  suppressPackageStartupMessages(library(Quorin))
  Rcpp::sourceCpp(file.path("bench", "floor.cpp"), rebuild = FALSE,
                  showOutput = FALSE)
  source(file.path("bench", "sparse.R"))
  source(file.path("bench", "model.R"))  # model_rounds()
  cat(kernels_section(), sep = "\n")
}
