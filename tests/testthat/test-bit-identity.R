# The risk models read X through gathered row-major blocks. They must give
# exactly what the obvious evaluation gives (kept in the internal module
# "QuorinReference"): values, errors and the values taken from R's stream.

ref <- asNamespace("Quorin")

# Runs `f(reference)` from the same seed for both evaluations and returns the
# result (or the error message) together with the stream state afterwards.
both <- function(f) {
  lapply(c(package = FALSE, reference = TRUE), function(reference) {
    set.seed(20240611)
    out <- tryCatch(f(reference), error = function(e) conditionMessage(e))
    list(out = out, seed = .Random.seed)
  })
}

expect_same_bits <- function(f, label) {
  r <- both(f)
  expect_identical(r$package, r$reference, label = label)
}

# Labels from a noisy linear rule, so that fits have something to find.
fixture <- function(n, p, seed, scale = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p) * scale
  y <- ifelse(drop(X %*% rnorm(p)) + rnorm(n) > 0, 1, -1)
  list(X = X, Y = matrix(y), p = p)
}

test_that("objectives and gradients match the obvious evaluation bit for bit", {
  # p < 32, = 32 and > 32 cross Armadillo's switch to BLAS for dot and norm;
  # the block sizes (rows per block) do not divide the n used here.
  cases <- expand.grid(p = c(3L, 31L, 32L, 33L, 120L), n = c(1L, 45L, 1001L),
                       batch = c(0L, 1L, 64L, 333L, -2L), model = 0:1)
  cases$batch[cases$batch == 333L & cases$n == 45L] <- 45L  # batch = n: full
  cases <- cases[!(cases$model == 1L & cases$n == 1001L & cases$batch == 0L), ]
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- fixture(cs$n, cs$p, seed = k)
    if (cs$model == 1L && cs$n > 1L) d$Y[1:2] <- c(1, -1)  # both classes
    set.seed(k)
    m <- matrix(rnorm(cs$p, sd = 0.3))
    for (s in c(0.05, 1.7)) {
      label <- sprintf("model %d, n %d, p %d, batch %d, s %g",
                       cs$model, cs$n, cs$p, cs$batch, s)
      expect_same_bits(function(r) ref$riskObj(cs$model, r, m, s, d$X, d$Y,
                                               2, 7, cs$batch), label)
      expect_same_bits(function(r) ref$riskDeriv(cs$model, r, m, s, d$X, d$Y,
                                                 2, 7, cs$batch), label)
    }
  }
})

test_that("awkward numbers and labels give the same bits and the same errors", {
  d <- fixture(40, 36, seed = 7)
  X <- d$X
  X[3, ] <- X[3, ] * 1e160   # squares overflow: rescaled norm, infinite r
  X[5, ] <- X[5, ] * 1e-170  # squares underflow to 0
  X[8, ] <- 0                # zero row: z = +Inf
  X[9, 4] <- NaN
  m <- matrix(seq(-1, 1, length.out = 36) / 10)
  y_odd <- d$Y
  y_odd[c(2, 6)] <- c(0.5, 0)  # used as multipliers by the classifier
  cases <- list(
    list(model = 0L, X = X[-9, ], Y = y_odd[-9, , drop = FALSE], s = 0.3),
    list(model = 0L, X = X, Y = d$Y, s = 0.3),                 # NaN z
    list(model = 0L, X = X[-9, ], Y = d$Y[-9, , drop = FALSE], s = 0),
    list(model = 1L, X = X[-9, ], Y = d$Y[-9, , drop = FALSE], s = 0.3),
    list(model = 1L, X = X, Y = d$Y, s = 0.3),                 # NaN z
    list(model = 0L, X = X[-9, ], Y = d$Y[1:20, , drop = FALSE], s = 0.3),
    list(model = 1L, X = X[-9, ], Y = d$Y[1:20, , drop = FALSE], s = 0.3),
    list(model = 1L, X = X[1:20, ], Y = d$Y, s = 0.3),         # Y longer
    list(model = 0L, X = X[-9, ], Y = d$Y[-9, , drop = FALSE], s = 0.3,
         m = m[-1, , drop = FALSE]),                            # wrong m
    list(model = 1L, X = X[-9, ], Y = d$Y[-9, , drop = FALSE], s = 0.3,
         m = t(m)),                                             # m a row
    list(model = 1L, X = X[-9, ], Y = matrix(c(1, -1, 0), 39, 1), s = 0.3),
    list(model = 0L, X = X[0, ], Y = d$Y[0, , drop = FALSE], s = 0.3)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    mk <- if (is.null(cs$m)) m else cs$m
    for (batch in c(0L, 5L)) {
      label <- sprintf("case %d, batch %d", k, batch)
      expect_same_bits(function(r) ref$riskObj(cs$model, r, mk, cs$s, cs$X,
                                               cs$Y, 1, 3, batch), label)
      expect_same_bits(function(r) ref$riskDeriv(cs$model, r, mk, cs$s, cs$X,
                                                 cs$Y, 1, 3, batch), label)
    }
  }
})

test_that("whole fits of 200 iterations match the obvious evaluation", {
  cases <- list(
    list(model = 0L, n = 2500L, p = 12L, batch = 0L, ls = FALSE, scale = 1L),
    list(model = 0L, n = 2500L, p = 48L, batch = 0L, ls = FALSE, scale = 1L),
    list(model = 0L, n = 2500L, p = 48L, batch = 64L, ls = FALSE, scale = 1L),
    list(model = 0L, n = 300L, p = 20L, batch = 300L, ls = FALSE, scale = 0L),
    list(model = 0L, n = 40L, p = 6L, batch = 0L, ls = TRUE, scale = 1L),
    list(model = 0L, n = 40L, p = 40L, batch = 16L, ls = TRUE, scale = 0L),
    list(model = 1L, n = 200L, p = 10L, batch = 0L, ls = FALSE, scale = 1L),
    list(model = 1L, n = 200L, p = 45L, batch = 0L, ls = FALSE, scale = 0L),
    list(model = 1L, n = 400L, p = 45L, batch = 50L, ls = FALSE, scale = 1L),
    list(model = 1L, n = 14L, p = 5L, batch = 0L, ls = TRUE, scale = 1L),
    list(model = 1L, n = 14L, p = 36L, batch = 9L, ls = TRUE, scale = 0L),
    # more negative rows than fit in one gathered chunk (43 rows at p = 3000)
    list(model = 1L, n = 65L, p = 3000L, batch = 0L, ls = FALSE, scale = 1L,
         positives = 5L)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    d <- fixture(cs$n, cs$p, seed = 100 + k)
    if (!is.null(cs$positives)) {
      d$Y[] <- rep(c(1, -1), c(cs$positives, cs$n - cs$positives))
    }
    init <- matrix(c(rep(0, cs$p), log(0.1)))
    label <- sprintf("fit %d: model %d, n %d, p %d, batch %d, line search %s",
                     k, cs$model, cs$n, cs$p, cs$batch, cs$ls)
    r <- both(function(reference) {
      ref$riskFit(cs$model, reference, init, d$X, d$Y, 200L, 5, 1, cs$ls,
                  cs$batch, cs$scale, 0.05)
    })
    expect_identical(r$package, r$reference, label = label)
    expect_true(all(is.finite(r$package$out$m)), label = label)
  }
})

test_that("the estimator modules are the package's evaluation", {
  d <- fixture(150, 34, seed = 3)
  init <- matrix(c(rep(0, 34), log(0.2)))
  for (model in 0:1) {
    estimator <- if (model == 0L) ref$GDHingeCxx else ref$GDHingeAUCCxx
    set.seed(5)
    direct <- estimator(init, d$X, d$Y, 40L, 5, 1, FALSE, 20L, 1L, 0.05)
    after <- .Random.seed
    set.seed(5)
    inner <- ref$riskFit(model, FALSE, init, d$X, d$Y, 40L, 5, 1, FALSE, 20L,
                         1L, 0.05)
    expect_identical(direct, inner)
    expect_identical(.Random.seed, after)
  }
})
