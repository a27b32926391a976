# Random bad input for the two module functions and for quorin(), and the
# checks that every call must pass: a result of the documented shape or an R
# error with a known, non-empty message, and a usable random stream after.
# tools/fuzz.R runs the same campaign with a larger budget.

fuzz_pick <- function(...) {
  choices <- list(...)
  choices[[sample.int(length(choices), 1L)]]
}

fuzz_special <- c(NA, NaN, Inf, -Inf, 1e308, -1e308, 1e-308, 5e-324, 0, -0)

# Puts a few special values into a numeric matrix.
fuzz_spoil <- function(m, rate = 1) {
  if (length(m) > 0L && runif(1) < 0.5 * rate) {
    k <- sample.int(length(m), min(length(m), sample.int(3L, 1L)))
    m[k] <- sample(fuzz_special, length(k), replace = TRUE)
  }
  m
}

# Changes storage type or shape so that the argument is no longer a plain
# double matrix; `m` is a double matrix.
fuzz_retype <- function(m) {
  switch(sample.int(12L, 1L),
    { suppressWarnings(storage.mode(m) <- "integer"); m },
    { m[] <- m != 0; storage.mode(m) <- "logical"; m },
    { m[] <- m + 1i; m },
    { r <- suppressWarnings(as.raw(abs(m) %% 256)); dim(r) <- dim(m); r },
    { storage.mode(m) <- "character"; m },
    { structure(as.list(m), dim = dim(m)) },
    as.vector(m),
    as.data.frame(m),
    NULL,
    array(m, c(dim(m), 1L)),
    if (length(m)) m[[1L]] else 0,
    list(m))
}

fuzz_scalar <- function(kind, rate = 1) {
  good <- switch(kind,
    nbIter = if (runif(1) < rate) fuzz_pick(0, -1, -1e9, 2.7, NA, 1e10, 200)
             else fuzz_pick(1, 3L, 5, 20),
    batchSize = if (runif(1) < rate) fuzz_pick(-1, -7, 2.9, NA, 1e10, 5000)
                else fuzz_pick(0, 0, 1, 2, 3, 7),
    withScale = fuzz_pick(1L, 0L, -3L, 2.5, NA, TRUE, FALSE),
    lineSearch = fuzz_pick(TRUE, FALSE, NA, 0, 2.5),
    if (runif(1) < rate) {
      fuzz_pick(0, -1, NaN, NA, Inf, -Inf, 1e308, 1e-308, 5e-324)
    } else {
      fuzz_pick(1, 0.5, 0.05, 10)
    })
  if (runif(1) >= 0.15 * rate) return(good)
  fuzz_pick(numeric(0), c(good, good), "1", 1i, as.raw(1), TRUE, NULL,
            list(1), integer(0), matrix(1), factor("a"), mean)
}

# One random call of a module function. `long` marks a call that may
# legitimately outlast the per-call time limit (a huge nbIter).
fuzz_native_case <- function(seed) {
  set.seed(seed)
  suppressWarnings(fuzz_native_draw(seed))
}

# How much goes wrong in one case varies, so that deep paths are reached too.
fuzz_native_draw <- function(seed) {
  rate <- sample(c(0.05, 0.3, 1), 1L)
  odd <- function(prob) runif(1) < prob * rate
  n <- sample(c(0L, 1L, 2L, 3L, 5L, 12L), 1L)
  p <- sample(c(0L, 1L, 2L, 3L), 1L)
  X <- matrix(round(rnorm(n * p), 2), n, p)
  X <- fuzz_spoil(X, rate)
  if (odd(0.1)) X <- X * 1e200

  ny <- if (odd(0.4)) fuzz_pick(max(n - 1L, 0L), n + 2L, 0L) else n
  labels <- sample(c(-1, 1), ny, replace = TRUE)
  if (odd(0.25) && ny > 0L) {
    k <- sample.int(ny, 1L)
    labels[k] <- sample(c(0, 2, -3, 0.5, NA, NaN, Inf, 1e300, -1e300), 1L)
  }
  ky <- if (odd(0.3)) fuzz_pick(2L, 0L) else 1L
  Y <- matrix(rep(labels, ky), ny, ky)

  ni <- if (odd(0.4)) max(0L, fuzz_pick(p, p - 1L, p + 5L, 0L)) else p + 1L
  ki <- if (odd(0.3)) fuzz_pick(2L, 0L) else 1L
  init <- matrix(round(rnorm(ni * ki, sd = 0.5), 2), ni, ki)
  init <- fuzz_spoil(init, rate)
  if (odd(0.15)) X <- fuzz_retype(X)
  if (odd(0.15)) Y <- fuzz_retype(Y)
  if (odd(0.15)) init <- fuzz_retype(init)

  args <- list(init, X, Y, fuzz_scalar("nbIter", rate),
               fuzz_scalar("lambda", rate), fuzz_scalar("priorVar", rate),
               fuzz_scalar("lineSearch", rate), fuzz_scalar("batchSize", rate),
               fuzz_scalar("withScale", rate), fuzz_scalar("epsilon", rate))
  long <- FALSE
  if (odd(0.01)) {
    args[[4L]] <- fuzz_pick(.Machine$integer.max, 1e9)
    long <- TRUE
  }
  # A single evaluation of 2^31 - 1 terms cannot be interrupted; it is only
  # tried where it fails before its first term.
  if (odd(0.01)) {
    args[[4L]] <- 1
    args[[8L]] <- .Machine$integer.max
    args[[2L]] <- matrix(0, 0L, max(p, 1L))
  }
  list(fun = fuzz_pick("GDHingeCxx", "GDHingeAUCCxx"), args = args,
       long = long, seed = seed)
}

# The messages of the arguments that the module layer cannot convert (it
# reports one of them: the order of conversion is the compiler's). Matrices
# need a "dim" of length 2 and one of five types; scalars length 1 and the
# same types.
fuzz_conversion_errors <- function(args) {
  convertible <- c("logical", "integer", "double", "complex", "raw")
  messages <- character(0)
  for (k in seq_along(args)) {
    a <- args[[k]]
    msg <- if (k <= 3L && length(attr(a, "dim")) != 2L) {
      "not a matrix"
    } else if (k > 3L && length(a) != 1L) {
      "expecting a single value"
    } else if (!typeof(a) %in% convertible) {
      "not compatible with requested type"
    }
    messages <- c(messages, msg)
  }
  unique(messages)
}

# Rcpp's conversion messages differ in case and detail between its
# versions; their words are stable.
fuzz_same_conversion <- function(actual, expected) {
  grepl(expected, tolower(actual), fixed = TRUE)
}

fuzz_known_messages <- c(
  "Mat::operator(): index out of bounds",
  "Mat::operator(): indices out of bounds or incorrectly used",
  "dot(): objects must have the same number of elements")
fuzz_known_patterns <- c(
  "^addition: incompatible matrix dimensions: [0-9]+x[0-9]+ and [0-9]+x[0-9]+$",
  paste0("^Error in function boost::math::cdf\\(const normal_distribution",
         "<double>&, double\\): Random variate x is .+, but must be finite!$"),
  "^HingeAUC: labels must be \\+1 \\(positive\\) or -1 \\(negative\\)")

# Armadillo's "error: ..." lines and R's time-limit notes go nowhere while
# the cases run.
fuzz_quiet <- function() {
  quiet <- file(nullfile(), open = "wt")
  sink(quiet, type = "message")
  sink(quiet, type = "output")
  invisible(quiet)
}

fuzz_loud <- function() {
  quiet <- getConnection(sink.number(type = "message"))
  sink(type = "output")
  sink(type = "message")
  close(quiet)
}

fuzz_as_int <- function(v) suppressWarnings(as.integer(v))

# Runs one call under a time limit, with console output and warnings
# swallowed. Returns the outcome and what the checks need.
fuzz_run <- function(fun, args, seconds) {
  seed_before <- get(".Random.seed", envir = globalenv())
  outcome <- withCallingHandlers(
    tryCatch({
      setTimeLimit(elapsed = seconds, transient = TRUE)
      value <- do.call(fun, args)
      setTimeLimit()
      list(kind = "value", value = value)
    },
    interrupt = function(e) list(kind = "interrupted"),
    error = function(e) {
      msg <- conditionMessage(e)
      if (grepl("reached (session )?elapsed time limit", msg)) {
        list(kind = "interrupted")
      } else {
        list(kind = "error", message = msg, call = conditionCall(e))
      }
    },
    finally = setTimeLimit()),
    warning = function(w) invokeRestart("muffleWarning"))
  outcome$seed_before <- seed_before
  outcome$seed_after <- get(".Random.seed", envir = globalenv())
  outcome
}

# Problems with one native call's outcome, as strings (none: all is well).
fuzz_native_problems <- function(case, outcome) {
  args <- case$args
  problems <- character(0)
  u <- tryCatch(runif(1), error = function(e) NA_real_)
  if (!isTRUE(u > 0 && u < 1)) problems <- c(problems, "runif() fails after the call")
  expected <- fuzz_conversion_errors(args)
  if (outcome$kind == "interrupted") {
    if (!case$long) problems <- c(problems, "a short call was interrupted (hang?)")
    return(problems)
  }
  if (outcome$kind == "error") {
    msg <- outcome$message
    if (!is.character(msg) || length(msg) != 1L || !nzchar(msg))
      return(c(problems, "error without a message"))
    if (length(expected)) {
      if (!any(vapply(expected, fuzz_same_conversion, logical(1), actual = msg)))
        problems <- c(problems, sprintf("expected '%s', got '%s'",
                                        paste(expected, collapse = "' or '"), msg))
      if (!identical(outcome$seed_before, outcome$seed_after))
        problems <- c(problems, "a conversion error moved the random stream")
    } else if (!msg %in% fuzz_known_messages &&
               !any(vapply(fuzz_known_patterns, grepl, logical(1), x = msg))) {
      problems <- c(problems, sprintf("unexpected message '%s'", msg))
    }
    return(problems)
  }
  if (length(expected))
    return(c(problems, sprintf("returned although '%s' was due", expected[1L])))
  v <- outcome$value
  p <- ncol(args[[2L]])
  scaled <- !identical(fuzz_as_int(args[[9L]]), 0L)
  want <- if (scaled) c("m", "s", "bound") else c("m", "bound")
  if (!is.list(v) || !identical(names(v), want))
    return(c(problems, paste("result names:", paste(names(v), collapse = ","))))
  if (!is.double(v$m) || !identical(dim(v$m), c(1L, p)))
    problems <- c(problems, "m is not a 1 x p double matrix")
  if (scaled && !(is.double(v$s) && length(v$s) == 1L))
    problems <- c(problems, "s is not one double")
  if (!(is.double(v$bound) && length(v$bound) == 1L))
    return(c(problems, "bound is not one double"))
  n <- nrow(args[[2L]])
  D <- if (case$fun == "GDHingeCxx") 4 * n else 2 * (n - 1)
  lambda <- suppressWarnings(as.double(args[[5L]]))
  prior_var <- suppressWarnings(as.double(args[[6L]]))
  formable <- isTRUE(1 - prior_var * lambda^2 / D > 0)
  if (!formable && !identical(v$bound, -1))
    problems <- c(problems, "bound is not -1 although it cannot be formed")
  if (identical(outcome$seed_before, outcome$seed_after))
    problems <- c(problems, "a fit did not move the random stream")
  problems
}

# A call that may run for hours is stopped after a second; any other gets
# `seconds`, generous, so that only a real hang outlasts it.
fuzz_limit <- function(case, seconds) if (case$long) 1 else seconds

fuzz_native_call <- function(case, seconds) {
  fun <- get(case$fun, envir = asNamespace("Quorin"))
  fuzz_run(fun, case$args, fuzz_limit(case, seconds))
}

# Runs native cases seed, seed + 1, ... until `cases` are done or `seconds`
# have passed. Returns a data frame with one row per case that had problems,
# and the counts of outcomes in attribute "counts". `log`, when given, is a
# file that holds the seed of the case about to run (what a crash leaves).
fuzz_native_campaign <- function(seed, cases, seconds, call_seconds = 30,
                                 log = NULL) {
  fuzz_quiet()
  on.exit(fuzz_loud())
  deadline <- proc.time()[["elapsed"]] + seconds
  counts <- c(value = 0L, error = 0L, interrupted = 0L)
  bad <- list()
  k <- 0L
  while (k < cases && proc.time()[["elapsed"]] < deadline) {
    case <- fuzz_native_case(seed + k)
    if (!is.null(log)) writeLines(as.character(case$seed), log)
    outcome <- fuzz_native_call(case, call_seconds)
    counts[[outcome$kind]] <- counts[[outcome$kind]] + 1L
    problems <- fuzz_native_problems(case, outcome)
    if (length(problems)) {
      bad[[length(bad) + 1L]] <- data.frame(
        seed = case$seed, fun = case$fun,
        problem = paste(problems, collapse = "; "))
    }
    k <- k + 1L
  }
  result <- if (length(bad)) do.call(rbind, bad) else
    data.frame(seed = integer(0), fun = character(0), problem = character(0))
  attr(result, "counts") <- counts
  result
}

# quorin() with random arguments; only the arguments drawn are passed.
fuzz_interface_case <- function(seed) {
  set.seed(seed)
  suppressWarnings(fuzz_interface_draw(seed))
}

fuzz_interface_draw <- function(seed) {
  rate <- sample(c(0.05, 0.3, 1), 1L)
  odd <- function(prob) runif(1) < prob * rate
  n <- if (odd(0.3)) sample(c(0L, 1L, 2L), 1L) else sample(c(6L, 15L), 1L)
  p <- if (odd(0.3)) 0L else sample(c(1L, 2L, 3L), 1L)
  x <- fuzz_spoil(matrix(round(rnorm(n * p), 2), n, p), rate)
  if (odd(0.2)) x <- fuzz_retype(x)
  ny <- if (odd(0.3)) fuzz_pick(max(n - 1L, 0L), n + 1L) else n
  classes <- if (odd(0.4)) {
    fuzz_pick(c("a", "b", "c"), 1, c(NA, 1), c(2, 3, 4))
  } else {
    fuzz_pick(c(-1, 1), c(0, 1), c("a", "b"), c(TRUE, FALSE))
  }
  y <- sample(classes, ny, replace = TRUE)
  if (runif(1) < 0.3 && !is.logical(y)) y <- factor(y)
  if (odd(0.1)) y <- fuzz_retype(matrix(as.numeric(ny), ny, 1L))
  args <- list(x = x, y = y)
  optional <- list(
    task = if (odd(0.5)) fuzz_pick("rank", "nonsense", NA, 1, character(0))
           else fuzz_pick("classification", "ranking"),
    lambda = fuzz_scalar("lambda", rate), prior_var = fuzz_scalar("priorVar", rate),
    iterations = fuzz_scalar("nbIter", rate),
    line_search = fuzz_scalar("lineSearch", rate),
    batch_size = fuzz_scalar("batchSize", rate),
    fit_scale = fuzz_scalar("lineSearch", rate),
    epsilon = fuzz_scalar("epsilon", rate),
    intercept = fuzz_scalar("lineSearch", rate),
    standardize = fuzz_scalar("lineSearch", rate),
    init = fuzz_pick(NULL, numeric(0), rnorm(p), rnorm(p + 1L), rnorm(p + 2L),
                     rnorm(p + 5L), "a", c(NA, 1, 2)))
  chosen <- optional[runif(length(optional)) < 0.3]
  args <- c(args, chosen[!vapply(chosen, is.null, logical(1))])
  if (odd(0.02)) args$iterations <- 1e9
  iterations <- tryCatch(suppressWarnings(as.numeric(args$iterations)),
                         error = function(e) NA_real_)
  long <- length(iterations) == 1L && isTRUE(iterations > 1e4)
  list(args = args, formula = runif(1) < 0.25, long = long, seed = seed)
}

fuzz_interface_call <- function(case, seconds) {
  quorin <- get("quorin", envir = asNamespace("Quorin"))
  args <- case$args
  if (case$formula) {
    x <- args$x
    y <- args$y
    rest <- args[setdiff(names(args), c("x", "y"))]
    data <- tryCatch(data.frame(target = y, as.data.frame(x)),
                     error = function(e) NULL)
    if (is.null(data)) return(list(kind = "skipped"))
    return(fuzz_run(quorin, c(list(target ~ ., data = data), rest),
                    fuzz_limit(case, seconds)))
  }
  fuzz_run(quorin, args, fuzz_limit(case, seconds))
}

fuzz_interface_problems <- function(case, outcome) {
  problems <- character(0)
  u <- tryCatch(runif(1), error = function(e) NA_real_)
  if (!isTRUE(u > 0 && u < 1)) problems <- "runif() fails after the call"
  if (outcome$kind == "error" &&
      !(is.character(outcome$message) && length(outcome$message) == 1L &&
        nzchar(outcome$message)))
    problems <- c(problems, "error without a message")
  # The package's own errors (fail()) carry no call; one with a call is R's
  # (or a dependency's), which names nothing that the user passed.
  if (outcome$kind == "error" && !is.null(outcome$call))
    problems <- c(problems, sprintf("R's own message '%s' (from %s)",
                                    outcome$message,
                                    paste(deparse(outcome$call), collapse = " ")))
  if (outcome$kind == "value" &&
      !inherits(outcome$value, "quorin_fit"))
    problems <- c(problems, "result is not of class \"quorin_fit\"")
  if (outcome$kind == "interrupted" && !case$long)
    problems <- c(problems, "a short call was interrupted (hang?)")
  problems
}

fuzz_interface_campaign <- function(seed, cases, seconds, call_seconds = 30,
                                    log = NULL) {
  fuzz_quiet()
  on.exit(fuzz_loud())
  deadline <- proc.time()[["elapsed"]] + seconds
  counts <- c(value = 0L, error = 0L, interrupted = 0L, skipped = 0L)
  bad <- list()
  k <- 0L
  while (k < cases && proc.time()[["elapsed"]] < deadline) {
    case <- fuzz_interface_case(seed + k)
    if (!is.null(log)) writeLines(paste("quorin", case$seed), log)
    outcome <- fuzz_interface_call(case, call_seconds)
    counts[[outcome$kind]] <- counts[[outcome$kind]] + 1L
    problems <- if (outcome$kind == "skipped") character(0) else
      fuzz_interface_problems(case, outcome)
    if (length(problems)) {
      bad[[length(bad) + 1L]] <- data.frame(
        seed = case$seed, problem = paste(problems, collapse = "; "))
    }
    k <- k + 1L
  }
  result <- if (length(bad)) do.call(rbind, bad) else
    data.frame(seed = integer(0), problem = character(0))
  attr(result, "counts") <- counts
  result
}

fuzz_budget <- function(variable, default) {
  value <- suppressWarnings(as.numeric(Sys.getenv(variable, "")))
  if (length(value) == 1L && is.finite(value) && value > 0) value else default
}
