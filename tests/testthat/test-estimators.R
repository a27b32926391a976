# The classification entry point: result list, start point, objective value
# and bound.

test_that("the result list has its elements in order, 'm' a 1 x p matrix", {
  cases <- list(
    list(p = 1, withScale = 1L, names = c("m", "s", "bound")),
    list(p = 3, withScale = 1L, names = c("m", "s", "bound")),
    list(p = 3, withScale = -3L, names = c("m", "s", "bound")),
    list(p = 1, withScale = 0L, names = c("m", "bound")),
    list(p = 3, withScale = 0L, names = c("m", "bound"))
  )
  for (case in cases) {
    fx <- hinge_fixture(n = 5, p = case$p)
    res <- call_estimator(gd_hinge, hinge_args(fx, withScale = case$withScale))
    info <- paste("p =", case$p, "withScale =", case$withScale)
    expect_type(res, "list")
    expect_identical(names(res), case$names, info = info)
    expect_true(is.matrix(res$m), info = info)
    expect_type(res$m, "double")
    expect_identical(dim(res$m), c(1L, as.integer(case$p)), info = info)
    expect_null(dim(res$bound))
    expect_length(res$bound, 1)
    if (case$withScale != 0) {
      expect_type(res$s, "double")
      expect_null(dim(res$s))
      expect_length(res$s, 1)
    }
  }
})

test_that("any non-zero withScale fits the scale", {
  fx <- hinge_fixture()
  one <- call_estimator(gd_hinge, hinge_args(fx, nbIter = 4L, lineSearch = TRUE))
  for (w in c(-3L, 2L, .Machine$integer.max)) {
    other <- call_estimator(gd_hinge, hinge_args(fx, nbIter = 4L,
                                                 lineSearch = TRUE,
                                                 withScale = w))
    expect_identical(other, one, info = paste("withScale =", w))
  }
})

test_that("init rows and columns beyond the start point are ignored", {
  fx <- hinge_fixture(p = 2)
  start <- c(0.4, -0.1, log(0.3))
  padded <- cbind(c(start, 7, -9), matrix(99, 5, 2))
  for (w in c(1L, 0L)) {
    exact <- if (w != 0) matrix(start) else matrix(start[1:2])
    a <- call_estimator(gd_hinge, hinge_args(fx, init = exact, withScale = w,
                                             nbIter = 3L, lineSearch = TRUE))
    b <- call_estimator(gd_hinge, hinge_args(fx, init = padded, withScale = w,
                                             nbIter = 3L, lineSearch = TRUE))
    expect_identical(b, a, info = paste("withScale =", w))
  }
  # Without the scale, row p is not read at all.
  c1 <- call_estimator(gd_hinge, hinge_args(fx, init = matrix(c(0.4, -0.1, NaN)),
                                            withScale = 0L))
  c2 <- call_estimator(gd_hinge, hinge_args(fx, init = matrix(c(0.4, -0.1)),
                                            withScale = 0L))
  expect_identical(c1, c2)
})

test_that("nbIter <= 0 returns the start point, its scale unclamped", {
  fx <- hinge_fixture(n = 7, p = 3)
  cases <- expand.grid(nbIter = c(0L, -4L), withScale = c(1L, 0L),
                       logScale = c(log(0.7), log(1e-9)))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    start <- c(0.2, -0.3, 0.5, case$logScale)
    res <- call_estimator(gd_hinge, hinge_args(
      fx, init = matrix(start), nbIter = case$nbIter,
      withScale = case$withScale, lineSearch = TRUE))
    info <- paste(names(case), case, collapse = " ")
    expect_identical(res$m, matrix(start[1:3], 1), info = info)
    if (case$withScale != 0) {
      expect_equal(res$s, log(exp(case$logScale)), tolerance = 1e-15,
                   info = info)
    }
  }
})

test_that("the bound at nbIter = 0 gives back the objective at the start", {
  fx <- hinge_fixture(n = 6, p = 2)
  m0 <- c(0.4, -0.7)
  cases <- list(
    list(withScale = 1L, logScale = log(0.5), lambda = 2, priorVar = 1, epsilon = 0.1),
    list(withScale = 1L, logScale = log(2), lambda = 0.5, priorVar = 3, epsilon = 0.5),
    list(withScale = -3L, logScale = log(0.05), lambda = 4, priorVar = 0.2, epsilon = 0.01),
    list(withScale = 0L, logScale = NaN, lambda = 2, priorVar = 1, epsilon = 0.1),
    list(withScale = 0L, logScale = NaN, lambda = 3, priorVar = 0.5, epsilon = 0.9)
  )
  for (case in cases) {
    for (bs in c(0L, fx$n)) {
      res <- call_estimator(gd_hinge, hinge_args(
        fx, init = matrix(c(m0, case$logScale)), nbIter = 0L,
        withScale = case$withScale, lambda = case$lambda,
        priorVar = case$priorVar, epsilon = case$epsilon, batchSize = bs))
      s <- if (case$withScale != 0) exp(case$logScale) else 1 / fx$n
      expected <- hinge_obj(m0, s, fx$X, fx$Y, case$priorVar, case$lambda)
      recovered <- bound_to_obj(res$bound, case$lambda, case$priorVar,
                                case$epsilon, 4 * fx$n)
      info <- paste("withScale", case$withScale, "lambda", case$lambda,
                    "batchSize", bs)
      expect_equal(recovered, expected, tolerance = 1e-12, info = info)
      expect_equal(res$bound, pac_bound(expected, case$lambda, case$priorVar,
                                        case$epsilon, 4 * fx$n),
                   tolerance = 1e-12, info = info)
    }
  }
})

test_that("the bound uses D = 4n and returns -1 where t <= 0", {
  fx <- hinge_fixture(n = 4, p = 2)  # D = 16
  bound_of <- function(..., nbIter = 3L) {
    call_estimator(gd_hinge, hinge_args(fx, nbIter = nbIter, ...))$bound
  }
  start <- hinge_args(fx)$init
  ref <- descent_reference(hinge_model(fx$X, fx$Y, 1, 2), start[1:2],
                           start[3], fx$n, 3L, 0L, FALSE)
  expect_equal(bound_of(), pac_bound(ref$objValue, 2, 1, 0.1, 16),
               tolerance = 1e-12)
  # Another D would give another value: the formula is written out here.
  t <- 1 - 1 * 2^2 / 16
  expect_equal(bound_of(), (4 / 16 + ref$objValue - 0.5 * log(t) - log(0.1)) / 2,
               tolerance = 1e-12)

  minus_one <- list(
    list(lambda = 4, priorVar = 1),          # priorVar lambda^2 == 4n: t = 0
    list(lambda = 2, priorVar = 4),          # t = 0 again
    list(lambda = 2, priorVar = 10),         # t < 0
    list(lambda = NaN, priorVar = 1),
    list(lambda = 2, priorVar = NaN),
    list(lambda = NA_real_, priorVar = 1)
  )
  for (case in minus_one) {
    for (w in c(1L, 0L)) {
      # A NaN setting makes the gradient NaN: only the start is evaluated.
      nb <- if (is.na(case$lambda + case$priorVar)) 0L else 3L
      expect_identical(bound_of(lambda = case$lambda, priorVar = case$priorVar,
                                withScale = w, nbIter = nb),
                       -1, info = paste(c(case, w), collapse = " "))
    }
  }

  # ln(epsilon) enters once, divided by lambda: epsilon = 1 removes it.
  expect_equal(bound_of(epsilon = exp(1)), bound_of(epsilon = 1) - 1 / 2,
               tolerance = 1e-12)
  expect_equal(bound_of(epsilon = 1),
               (4 / 16 + ref$objValue - 0.5 * log(t)) / 2, tolerance = 1e-12)
  expect_identical(bound_of(epsilon = 0), Inf)
  expect_false(is.finite(bound_of(epsilon = -1)))
  expect_false(is.finite(bound_of(lambda = 0)))
})

test_that("batchSize n evaluates like 0, a negative one gives the regulariser", {
  fx <- hinge_fixture(n = 5, p = 3)
  m0 <- c(0.3, -0.4, 0.8)
  for (w in c(1L, 0L)) {
    args <- hinge_args(fx, init = matrix(c(m0, log(0.6))), nbIter = 0L,
                       withScale = w)
    full <- call_estimator(gd_hinge, args)
    same <- call_estimator(gd_hinge, utils::modifyList(args, list(batchSize = fx$n)))
    expect_identical(same, full)
    s <- if (w != 0) 0.6 else 1 / fx$n
    for (bs in c(-1L, -7L)) {
      none <- call_estimator(gd_hinge, utils::modifyList(args, list(batchSize = bs)))
      expect_equal(bound_to_obj(none$bound, 2, 1, 0.1, 4 * fx$n),
                   gauss_regulariser(m0, s, 1), tolerance = 1e-12,
                   info = paste("withScale", w, "batchSize", bs))
    }
  }
})

test_that("sampled evaluations draw terms with replacement, reproducibly", {
  fx <- hinge_fixture(n = 3, p = 2, seed = 5)
  m0 <- c(0.5, -0.9)
  s0 <- 0.4
  args <- hinge_args(fx, init = matrix(c(m0, log(s0))), nbIter = 0L)
  obj_of <- function(res) bound_to_obj(res$bound, 2, 1, 0.1, 4 * fx$n)
  # Objective over the multiset `idx` of rows, as a sampled evaluation of
  # length(idx) terms would give it.
  over <- function(idx) hinge_obj(m0, s0, fx$X, fx$Y, 1, 2, idx)
  singles <- vapply(1:3, over, numeric(1))
  pairs <- expand.grid(i = 1:3, j = 1:3)
  pairs <- pairs[pairs$i <= pairs$j, ]
  doubles <- mapply(function(i, j) over(c(i, j)), pairs$i, pairs$j)
  expect_gt(min(diff(sort(singles))), 1e-6)  # all distinguishable
  expect_gt(min(diff(sort(doubles))), 1e-6)

  which_of <- function(value, candidates) {
    hit <- which(abs(candidates - value) < 1e-10)
    if (length(hit) == 1) hit else NA_integer_
  }
  seen1 <- seen2 <- integer(0)
  for (seed in 1:40) {
    set.seed(seed)
    one <- call_estimator(gd_hinge, utils::modifyList(args, list(batchSize = 1L)))
    set.seed(seed)
    again <- call_estimator(gd_hinge, utils::modifyList(args, list(batchSize = 1L)))
    expect_identical(again, one)
    seen1 <- c(seen1, which_of(obj_of(one), singles))
    two <- call_estimator(gd_hinge, utils::modifyList(args, list(batchSize = 2L)))
    seen2 <- c(seen2, which_of(obj_of(two), doubles))
  }
  expect_false(anyNA(seen1))
  expect_setequal(unique(seen1), 1:3)
  expect_false(anyNA(seen2))
  expect_true(any(pairs$i[seen2] == pairs$j[seen2]))  # a row drawn twice
  expect_true(any(pairs$i[seen2] != pairs$j[seen2]))

  # More terms than observations is allowed.
  set.seed(3)
  many <- call_estimator(gd_hinge, utils::modifyList(args, list(batchSize = 50L)))
  expect_true(is.finite(many$bound))
})

test_that("the final objective is a sampled estimate at the returned point", {
  fx <- hinge_fixture(n = 4, p = 2, seed = 8)
  for (w in c(1L, 0L)) {
    for (seed in 1:5) {
      set.seed(seed)
      res <- call_estimator(gd_hinge, hinge_args(fx, nbIter = 3L, batchSize = 1L,
                                                 withScale = w,
                                                 lineSearch = TRUE))
      m <- drop(res$m)
      s <- if (w != 0) exp(res$s) else 1 / fx$n
      candidates <- vapply(seq_len(fx$n), function(i) {
        hinge_obj(m, s, fx$X, fx$Y, 1, 2, i)
      }, numeric(1))
      obj <- bound_to_obj(res$bound, 2, 1, 0.1, 4 * fx$n)
      expect_lt(min(abs(candidates - obj)), 1e-10)
      set.seed(seed)
      expect_identical(call_estimator(gd_hinge, hinge_args(
        fx, nbIter = 3L, batchSize = 1L, withScale = w, lineSearch = TRUE)), res)
    }
  }
})

test_that("scalar arguments follow R's coercion rules", {
  fx <- hinge_fixture()
  base <- call_estimator(gd_hinge, hinge_args(fx, nbIter = 2L, lineSearch = TRUE))
  cases <- list(
    list(nbIter = 2.9),                      # truncated toward zero
    list(lineSearch = 3),                    # any non-zero value is true
    list(lineSearch = NA),
    list(withScale = TRUE),
    list(batchSize = 0.7, withScale = 1.5)
  )
  for (case in cases) {
    res <- call_estimator(gd_hinge, do.call(hinge_args, c(list(fx, nbIter = 2L,
                                                          lineSearch = TRUE),
                                                     case)))
    expect_identical(res, base, info = paste(names(case), case, collapse = " "))
  }
  integer_data <- call_estimator(gd_hinge, hinge_args(
    fx, X = matrix(as.integer(round(fx$X * 100)), fx$n),
    Y = matrix(as.integer(fx$Y))))
  double_data <- call_estimator(gd_hinge, hinge_args(
    fx, X = round(fx$X * 100), Y = fx$Y))
  expect_identical(integer_data, double_data)
})
