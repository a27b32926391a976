# Times the risk models inside whole fits against the floor of their work and
# against the straightforward evaluation, and writes the table to
# bench/results.md. Run from the package root after installing the package
# and bench, MASS and e1071 (`make bench` does all that). The module
# functions run on one thread;
# takes a few minutes. C1 and C2 are also timed on threads, through the fit
# that quorin() calls. QUORIN_BENCH_CASES (e.g. "C3" or "C1,C2") times only
# those risk-model cases (C1 to C4) and prints their rows, without the
# memory and users' sections and without writing bench/results.md.
# QUORIN_BENCH_MEMORY=child is used internally.
suppressPackageStartupMessages({
  library(Quorin)
  library(bench)
})
ns <- asNamespace("Quorin")
classify <- ns$GDHingeCxx
rank_pairs <- ns$GDHingeAUCCxx
cases <- Sys.getenv("QUORIN_BENCH_CASES")
cases <- if (nzchar(cases)) toupper(trimws(strsplit(cases, ",")[[1]])) else NULL
unknown <- setdiff(cases, c("C1", "C2", "C3", "C4"))
if (length(unknown)) {
  stop("QUORIN_BENCH_CASES: unknown case(s) ", paste(unknown, collapse = ", "),
       "; the cases are C1, C2, C3 and C4", call. = FALSE)
}
wanted <- function(case) is.null(cases) || case %in% cases

# The memory child: one classification fit of the C1 size (or only the data,
# for the baseline), run under /usr/bin/time -v by the parent.
if (identical(Sys.getenv("QUORIN_BENCH_MEMORY"), "child")) {
  set.seed(1)
  X <- matrix(rnorm(1e5 * 100), 1e5, 100)
  y <- matrix(ifelse(X[, 1] + rnorm(1e5) > 0, 1, -1))
  if (identical(Sys.getenv("QUORIN_BENCH_FIT"), "1")) {
    invisible(classify(matrix(c(rep(0, 100), log(0.1))), X, y, 5L, 10, 1,
                       FALSE, 0L, 1L, 0.05))
  }
  quit(save = "no")
}

Rcpp::sourceCpp(file.path("bench", "floor.cpp"), rebuild = FALSE,
                showOutput = FALSE)
# The straightforward evaluation that the tests hold the package to, from
# the same cache (QUORIN_CACHE_DIR).
source(file.path("tests", "testthat", "helper-straightforward.R"))
straightforward_fit <- straightforward(
  file.path("tests", "testthat", "straightforward.cpp"))$fit

# Risk-model evaluations in a call = values it took from R's stream (one
# per classification evaluation), counted exactly.
evaluations <- function(call) {
  set.seed(99)
  call()
  after <- .Random.seed
  set.seed(99)
  k <- 0L
  while (!identical(.Random.seed, after)) {
    stats::runif(1)
    k <- k + 1L
    if (k > 1e6) stop("stream count not found")
  }
  k
}

synthetic <- function(n, p, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  y <- ifelse(drop(X %*% rnorm(p)) + rnorm(n) > 0, 1, -1)
  list(X = X, Y = matrix(y))
}

start_point <- function(p) matrix(c(rep(0, p), log(0.1)))

# z = g / sigma of every classification term at the fitted point.
hinge_z <- function(X, y, m, s) {
  y <- drop(y)
  (1 - y * drop(X %*% m)) / (s * abs(y) * sqrt(rowSums(X^2)))
}

fmt_time <- function(t) {
  ifelse(t >= 1, sprintf("%.2f s", t),
         ifelse(t >= 1e-3, sprintf("%.2f ms", t * 1e3),
                sprintf("%.1f µs", t * 1e6)))
}

rows <- list()
add_row <- function(case, package, floor, target, ratio = package / floor,
                    note = "", floor_calls = NA, ratio_calls = NA,
                    obvious = NA) {
  rows[[length(rows) + 1L]] <<- data.frame(
    case = case, package = package, floor = floor, ratio = ratio,
    target = target, floor_calls = floor_calls, ratio_calls = ratio_calls,
    obvious = obvious, note = note, stringsAsFactors = FALSE)
}

# Times every closure once per round, in turn, for `times` rounds, so that a
# change of the machine's load falls on all of them alike; returns a rounds x
# closures matrix of seconds. Ratios are formed per round, then medians.
rounds <- function(closures, times) {
  t(replicate(times, vapply(closures, function(f) {
    start <- bench::hires_time()
    f()
    as.numeric(bench::hires_time() - start)
  }, numeric(1))))
}

# The normal functions' cost depends on their arguments, so the floor takes
# them from the points where the fit evaluates its gradient (the iterate k is
# where a fit with nbIter = k ends).
all_normals <- function(zs) function() for (z in zs) floorNormals(z)

# Rows for one full-evaluation case from its rounds: columns pk, p0 (the
# package with K and 0 iterations), ok, o0 (the straightforward evaluation),
# and normals, pass, calls (floor parts, `normals` over `n_z` argument sets).
full_case <- function(case, r, K, n_z, per_iter_evals = 1, note = "") {
  pkg <- (r[, "pk"] - r[, "p0"]) / K
  obv <- (r[, "ok"] - r[, "o0"]) / K
  normals <- r[, "normals"] / n_z
  floor <- per_iter_evals * (normals + r[, "pass"])
  calls <- per_iter_evals * (normals + r[, "calls"])
  add_row(case, stats::median(pkg), stats::median(floor), "<= 1.3",
          ratio = stats::median(pkg / floor), note = note,
          floor_calls = stats::median(calls),
          ratio_calls = stats::median(pkg / calls),
          obvious = stats::median(obv))
}
cat("Quorin benchmark: cores", parallel::detectCores(), "\n")
load_average <- tryCatch(
  paste(utils::head(strsplit(readLines("/proc/loadavg", n = 1L), " ")[[1]], 3L),
        collapse = ", "),
  error = function(e) "unknown", warning = function(w) "unknown")

# The threaded timings: the evaluations of quorin()'s model of the same
# data (its own kernels, in double precision), at 1, 2, 4 and 8 threads and
# on all cores, each against one thread and against the module function's
# evaluation (the package column of its case) of the same run.
thread_counts <- unique(c(1L, 2L, 4L, 8L, parallel::detectCores()))
thread_rows <- list()
thread_case <- function(case, task, d, module, times, evaluations = 20L) {
  m <- c(0, rnorm(ncol(d$X), sd = 0.05))
  closures <- lapply(stats::setNames(thread_counts, thread_counts), function(t) {
    model <- ns$model_build(d$X, task, seq_len(ncol(d$X)), TRUE, NULL, NULL,
                            as.integer(t))
    ns$model_labels(model, drop(d$Y))
    ns$model_sums(model, m, 0.1)  # the pairs' distances kept
    function() for (k in seq_len(evaluations)) ns$model_sums(model, m, 0.1)
  })
  r <- rounds(closures, times) / evaluations
  for (t in thread_counts) {
    per <- r[, as.character(t)]
    thread_rows[[length(thread_rows) + 1L]] <<- data.frame(
      case = case, threads = t, seconds = stats::median(per),
      speedup = stats::median(r[, "1"] / per),
      over_module = module / stats::median(per), stringsAsFactors = FALSE)
  }
}

## C1 classification, full evaluation, n = 100,000, p = 100
if (wanted("C1")) {
  d <- synthetic(1e5, 100, 1)
  init <- start_point(100)
  fit_c1 <- function(K) classify(init, d$X, d$Y, K, 10, 1, FALSE, 0L, 1L, 0.05)
  obvious_c1 <- function(K) straightforward_fit("classification", init, d$X,
                                               d$Y, K, 10, 1, FALSE, 0L, 1L,
                                               0.05)
  zs <- lapply(0:7, function(k) {
    f <- fit_c1(k)
    hinge_z(d$X, d$Y, t(f$m), exp(f$s))
  })
  fitted <- fit_c1(8L)
  Xt <- t(d$X * drop(d$Y))
  r <- rounds(list(pk = function() fit_c1(8L), p0 = function() fit_c1(0L),
                   ok = function() obvious_c1(8L),
                   o0 = function() obvious_c1(0L),
                   normals = all_normals(zs),
                   pass = function() floorStream(d$X),
                   calls = function() armaTermCalls(Xt, t(fitted$m))), 7L)
  full_case("C1 classification, full, n = 100,000, p = 100", r, 8L, length(zs))
  rm(Xt, zs)
  thread_case("C1 classification, full, n = 100,000, p = 100", "classification",
              d, rows[[length(rows)]]$package, 7L)
}

## C2 ranking, full evaluation, 500 + 500, p = 100
if (wanted("C2")) {
  init <- start_point(100)
  d <- synthetic(1000, 100, 2)
  d$Y[] <- rep(c(1, -1), each = 500)
  fit_c2 <- function(K) rank_pairs(init, d$X, d$Y, K, 10, 1, FALSE, 0L, 1L,
                                   0.05)
  obvious_c2 <- function(K) straightforward_fit("ranking", init, d$X, d$Y, K,
                                               10, 1, FALSE, 0L, 1L, 0.05)
  P <- t(d$X[d$Y == 1, ])
  N <- t(d$X[d$Y == -1, ])
  pair_z <- function(f) {
    m <- drop(f$m)
    g <- 1 - 2 * outer(drop(crossprod(P, m)), drop(crossprod(N, m)), "-")
    r <- 2 * sqrt(outer(colSums(P^2), colSums(N^2), "+") - 2 * crossprod(P, N))
    as.vector(t(g / (exp(f$s) * r)))
  }
  zs <- lapply(0:3, function(k) pair_z(fit_c2(k)))
  m <- drop(fit_c2(4L)$m)
  r <- rounds(list(pk = function() fit_c2(4L), p0 = function() fit_c2(0L),
                   ok = function() obvious_c2(4L),
                   o0 = function() obvious_c2(0L),
                   normals = all_normals(zs),
                   pass = function() floorPairs(P, N, m),
                   calls = function() armaPairCalls(P, N, matrix(m))), 5L)
  full_case("C2 ranking, full, 500 + 500, p = 100", r, 4L, length(zs))
  thread_case("C2 ranking, full, 500 + 500, p = 100", "ranking", d,
              rows[[length(rows)]]$package, 5L)
}

## C3 classification, batchSize = 64, p = 50: n = 10^4 against n = 10^6, and
## each against the floor of its batches
if (wanted("C3")) {
  init50 <- start_point(50)
  small <- synthetic(1e4, 50, 3)
  large <- synthetic(1e6, 50, 3)
  obvious_classify <- function(...) straightforward_fit("classification", ...)
  batch_fit <- function(d, estimator) function(K) {
    estimator(init50, d$X, d$Y, K, 10, 1, FALSE, 64L, 1L, 0.05)
  }
  # Iterations per fit. At n = 10^6 a module fit spends seconds on its copy
  # of X before the first iteration, a tenth of a second more or less from
  # fit to fit: the package runs long enough for that not to count.
  K3 <- c(sp = 20000L, lp = 200000L, so = 20000L, lo = 20000L)
  fits <- list(sp = batch_fit(small, classify),
               lp = batch_fit(large, classify),
               so = batch_fit(small, obvious_classify),
               lo = batch_fit(large, obvious_classify))
  closures <- unlist(lapply(names(fits), function(nm) {
    stats::setNames(list(function() fits[[nm]](K3[[nm]]),
                         function() fits[[nm]](0L)),
                    paste0(nm, c("k", "0")))
  }), recursive = FALSE)
  # The floor's batches, in the package's layout, at a point halfway
  # through the package's run at the same n.
  batch_floor <- function(d, fit, K) {
    Xt <- t(d$X * drop(d$Y))
    norms <- sqrt(colSums(Xt^2))
    point <- fit(K %/% 2L)
    m <- drop(point$m)
    s <- exp(point$s)
    list(plain = function() floorBatches(Xt, norms, m, s, K, 64L, 1L),
         calls = function() floorBatches(Xt, norms, m, s, K, 64L, 1L, TRUE))
  }
  floors <- c(stats::setNames(batch_floor(small, fits$sp, K3[["sp"]]),
                              c("sf", "sc")),
              stats::setNames(batch_floor(large, fits$lp, K3[["lp"]]),
                              c("lf", "lc")))
  r <- rounds(c(closures, floors), 5L)
  per <- function(nm) (r[, paste0(nm, "k")] - r[, paste0(nm, "0")]) / K3[[nm]]
  floor_of <- function(nm, K) r[, nm] / K
  sf <- floor_of("sf", K3[["sp"]])
  sc <- floor_of("sc", K3[["sp"]])
  lf <- floor_of("lf", K3[["lp"]])
  lc <- floor_of("lc", K3[["lp"]])
  add_row("C3 classification, batch 64, p = 50: n = 10^4",
          stats::median(per("sp")), stats::median(sf), "",
          ratio = stats::median(per("sp") / sf),
          floor_calls = stats::median(sc),
          ratio_calls = stats::median(per("sp") / sc),
          obvious = stats::median(per("so")))
  add_row("C3 classification, batch 64, p = 50: n = 10^6 (floor: n = 10^4)",
          stats::median(per("lp")), stats::median(per("sp")), "<= 1.2",
          ratio = stats::median(per("lp") / per("sp")),
          obvious = stats::median(per("lo")))
  add_row("C3 classification, batch 64, p = 50: n = 10^6 (floor: its batches)",
          stats::median(per("lp")), stats::median(lf), "<= 1.2",
          ratio = stats::median(per("lp") / lf),
          floor_calls = stats::median(lc),
          ratio_calls = stats::median(per("lp") / lc),
          obvious = stats::median(per("lo")),
          note = sprintf(paste0(
            "C3's floor (floorBatches in bench/floor.cpp): per iteration 64 ",
            "rows drawn by Boost's Mersenne Twister (seeded once) with the ",
            "package's index distribution, every cache line of each row ",
            "(p x n, labels multiplied in) and its cached norm asked for ",
            "before the first term, then a plain dot product and the normal ",
            "functions per term; its calls column adds a source seeded per ",
            "batch and Armadillo's dot; the 64 random rows take the floor ",
            "from %s at n = 10^4 to %s at n = 10^6 (%.2fx), the package from ",
            "%s to %s (%.2fx), the straightforward evaluation %.2fx"),
            fmt_time(stats::median(sf)), fmt_time(stats::median(lf)),
            stats::median(lf / sf), fmt_time(stats::median(per("sp"))),
            fmt_time(stats::median(per("lp"))),
            stats::median(per("lp") / per("sp")),
            stats::median(per("lo") / per("so"))))
  rm(small, large, fits, closures, floors)
}

## C4 line search, n = 10,000, p = 20
if (wanted("C4")) {
  d <- synthetic(1e4, 20, 4)
  init20 <- start_point(20)
  fit_c4 <- function(K) classify(init20, d$X, d$Y, K, 10, 1, TRUE, 0L, 1L, 0.05)
  K4 <- 20L
  obvious_c4 <- function(K) straightforward_fit("classification", init20, d$X,
                                               d$Y, K, 10, 1, TRUE, 0L, 1L,
                                               0.05)
  evals <- (evaluations(function() fit_c4(K4)) -
              evaluations(function() fit_c4(0L))) / K4
  zs <- lapply(c(0L, 5L, 10L, 15L, 19L), function(k) {
    f <- fit_c4(k)
    hinge_z(d$X, d$Y, t(f$m), exp(f$s))
  })
  fitted <- fit_c4(K4)
  Xt <- t(d$X * drop(d$Y))
  r <- rounds(list(pk = function() fit_c4(K4), p0 = function() fit_c4(0L),
                   ok = function() obvious_c4(K4),
                   o0 = function() obvious_c4(0L),
                   normals = all_normals(zs),
                   pass = function() floorStream(d$X),
                   calls = function() armaTermCalls(Xt, t(fitted$m))), 5L)
  full_case("C4 line search, n = 10,000, p = 20", r, K4, length(zs),
            per_iter_evals = evals,
            note = sprintf("C4 makes %.1f evaluations per iteration", evals))
}

perf <- do.call(rbind, rows)
threads_table <- do.call(rbind, thread_rows)

# Some cases only: their rows, and nothing written.
if (!is.null(cases)) {
  shown <- perf
  for (col in c("package", "floor", "floor_calls", "obvious")) {
    shown[[col]] <- ifelse(is.na(shown[[col]]), "", fmt_time(shown[[col]]))
  }
  print(shown[setdiff(names(shown), "note")], right = FALSE, digits = 3)
  if (!is.null(threads_table)) print(threads_table, digits = 3)
  notes <- perf$note[nzchar(perf$note)]
  if (length(notes)) cat("Notes:", notes, sep = "\n")
  quit(save = "no")
}

## Peak memory of a C1 fit, against the same process without the fit
peak_memory <- function(fit) {
  time_bin <- "/usr/bin/time"
  if (!file.exists(time_bin)) return(NA_real_)
  out <- tempfile()
  script <- file.path("bench", "bench.R")
  status <- system2(time_bin, c("-v", file.path(R.home("bin"), "Rscript"),
                                script),
                    stdout = FALSE, stderr = out,
                    env = c("QUORIN_BENCH_MEMORY=child",
                            paste0("QUORIN_BENCH_FIT=", as.integer(fit))))
  lines <- readLines(out)
  kb <- sub(".*: *", "", grep("Maximum resident set size", lines, value = TRUE))
  as.numeric(kb) / 1024
}
if (!file.exists("/usr/bin/time") && nzchar(Sys.which("apt-get")) &&
    isTRUE(tryCatch(system2("id", "-u", stdout = TRUE) == "0",
                    error = function(e) FALSE))) {
  system2("apt-get", c("update", "-qq"), stdout = FALSE, stderr = FALSE)
  system2("apt-get", c("install", "-y", "-qq", "time"), stdout = FALSE,
          stderr = FALSE, env = "DEBIAN_FRONTEND=noninteractive")
}
mem_base <- peak_memory(FALSE)
mem_fit <- peak_memory(TRUE)
x_mb <- 1e5 * 100 * 8 / 2^20

## For users (bench/users.R): quorin() against glm, e1071 and LiblineaR,
## ranking, and the optimum the L-BFGS fit reaches
source(file.path("bench", "users.R"))
source(file.path("tests", "testthat", "helper-oracle.R"))
user_md <- user_section()

## A text-like sparse problem (bench/sparse.R): quorin() beside LiblineaR
source(file.path("bench", "sparse.R"))
sparse_md <- sparse_section()

## The model of a fit's data (bench/model.R): quorin()'s targets
source(file.path("bench", "model.R"))
model_md <- model_section()

## Fits over shards held by the nodes of a cluster (bench/shards.R)
source(file.path("bench", "shards.R"))
shards_md <- shards_section()

## Threads: a fit's speed-up on 8 threads, and the default threads under
## load (bench/threads.R)
source(file.path("bench", "threads.R"))
threads_md <- threads_section()

## More than two classes jointly, and the default lambda (bench/joint.R):
## beside nnet::multinom and one against the rest
source(file.path("bench", "joint.R"))
joint_md <- joint_section()

## Evaluations against their floor, ranking beyond its cache, the joint
## fit's summaries and vote, the sparse fit outside its evaluations
## (bench/kernels.R)
source(file.path("bench", "kernels.R"))
kernels_md <- kernels_section()

## The joint fit's two risks, the hinge and the Gibbs risk (bench/gibbs.R),
## beside nnet::multinom
source(file.path("bench", "gibbs.R"))
gibbs_md <- gibbs_section()

## Weights and the certified error of every class (bench/weights.R): on
## imbalanced data beside glm with balancing weights
source(file.path("bench", "weights.R"))
weights_md <- weights_section()

## The default fit beside the peers (bench/accuracy.R): test accuracy and
## log loss over seeded splits of two-class and K-class sets
source(file.path("bench", "accuracy.R"))
accuracy_md <- accuracy_section()

## The default prior's certificate beside the zero prior's (bench/prior.R),
## on ten random splits of six sets of mlbench and kernlab
source(file.path("bench", "prior.R"))
prior_md <- prior_section()

## The table
blas <- La_library()
blas_line <- sessionInfo()$BLAS
perf_md <- c(
  "| case | package per iteration | floor | ratio | target | floor + dot/norm calls | ratio to that | straightforward evaluation |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %.2f | %s | %s | %s | %s |", perf$case,
          fmt_time(perf$package), fmt_time(perf$floor), perf$ratio,
          perf$target,
          ifelse(is.na(perf$floor_calls), "", fmt_time(perf$floor_calls)),
          ifelse(is.na(perf$ratio_calls), "",
                 sprintf("%.2f", perf$ratio_calls)),
          ifelse(is.na(perf$obvious), "",
                 sprintf("%s (%.2fx)", fmt_time(perf$obvious),
                         perf$obvious / perf$package))))
thread_md <- c(
  "| case | threads | per evaluation | speed-up over 1 thread | over the module function's evaluation |",
  "|---|---|---|---|---|",
  sprintf("| %s | %d | %s | %.2f | %.2f |", threads_table$case,
          threads_table$threads, fmt_time(threads_table$seconds),
          threads_table$speedup, threads_table$over_module))
notes <- perf$note[nzchar(perf$note)]
mem_md <- if (is.na(mem_fit)) {
  "Peak memory: /usr/bin/time is not available on this machine."
} else {
  sprintf(paste0("Peak memory (maximum resident set, /usr/bin/time -v) of a C1 ",
                 "fit (5 iterations): %.0f MiB; the same process without the ",
                 "fit: %.0f MiB; difference %.0f MiB, against %.0f MiB for one ",
                 "copy of X."), mem_fit, mem_base, mem_fit - mem_base, x_mb)
}
machine <- sprintf("Machine: %d cores (%s), R %s; BLAS: %s; LAPACK: %s.",
                   parallel::detectCores(), R.version$platform,
                   getRversion(), blas_line, blas)
md <- c("# Quorin benchmark", "", machine, "", "## Risk-model evaluations", "",
        "Per iteration: (T(K) - T(0)) / K from whole fits. All timings of a case are taken in interleaved rounds; the table shows medians over the rounds, ratios are medians of the per-round ratios.",
        "Floor: the normal distribution function and density per term, on the arguments of the fit's iterates (precomputed), plus one pass over X (C1, C4) or over the pairs (C2).",
        "Floor + dot/norm calls: the normal functions plus the Armadillo `norm`/`dot` calls each term must make to keep its bits, on contiguous rows.",
        "Straightforward evaluation: the same fits through tests/testthat/straightforward.cpp, the evaluation that the bit-identity test holds the package to (speed-up in brackets).",
        "", perf_md, "", paste0("Notes: ", paste(notes, collapse = "; "), "."), "",
        "## Threads", "",
        sprintf(paste("C1 and C2 through the model that quorin() fits (its own kernels, in double precision; the module functions keep one thread), an evaluation of the objective and its gradient at 1, 2, 4 and 8 threads and on all %d cores, in interleaved rounds; the ratios per round against 1 thread, and against the module function's evaluation of the same case. The machine may be shared with other work: the load average was %s when the benchmark started."),
                parallel::detectCores(), load_average),
        "", thread_md, "",
        "### A fit on threads, and threads under load", "", threads_md, "",
        mem_md, "", "## The model of a fit's data", "", model_md, "",
        "## For users", "", user_md, "",
        "## A sparse text-like problem", "", sparse_md, "",
        "## Fits over shards", "", shards_md, "",
        "## More than two classes jointly, and the default lambda", "",
        joint_md, "",
        "## Evaluations nearer the floor", "", kernels_md, "",
        "## The joint fit's risk: the hinge or the Gibbs risk", "",
        gibbs_md, "",
        "## Weights, and a certified error for every class", "",
        weights_md, "",
        accuracy_md, "",
        "## A learned prior: the certificate of prior = \"better\"", "", prior_md, "")
writeLines(md, file.path("bench", "results.md"))
cat(md, sep = "\n")
