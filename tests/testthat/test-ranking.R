# What only the ranking estimator does: pairs of a positive and a negative
# observation as terms, and labels read as list memberships.

rank_args <- function(fx, ...) {
  utils::modifyList(list(init = matrix(c(fx$m, fx$logScale)), X = fx$X, Y = fx$Y,
                         nbIter = 0L, lambda = 1, priorVar = 1, lineSearch = FALSE,
                         batchSize = 0L, withScale = 1L, epsilon = 0.05),
                    list(...))
}

test_that("the mean risk runs over the pairs, not over the observations", {
  fx <- rank_fixture()
  args <- rank_args(fx)
  s <- exp(fx$logScale)
  reg <- gauss_regulariser(fx$m, s, 1)
  obj <- objective_of("ranking", estimate("ranking", args), args)
  expect_equal(obj, plain_objective("ranking", fx$m, s, fx$X, fx$Y, 1, 1),
               tolerance = 1e-10)
  # Six pairs shared out over five observations would show.
  expect_gt(abs(obj - (reg + (obj - reg) * 6 / 5)), 1e-3)
})

test_that("a pair of identical rows adds 1 to the risk, 0 to the gradient", {
  # Rows 1 (positive) and 2 (negative) coincide.
  X <- rbind(c(0.4, -0.1), c(0.4, -0.1), c(1.2, 0.7), c(-0.6, 0.9))
  Y <- matrix(c(1, -1, 1, -1))
  others <- list(terms = rbind(c(1, 4), c(3, 2), c(3, 4)), count = 4)
  m <- c(0.5, -0.3)
  s <- 0.7
  lambda <- 2
  args <- list(init = matrix(c(m, log(s))), X = X, Y = Y, nbIter = 0L,
               lambda = lambda, priorVar = 1, lineSearch = FALSE, batchSize = 0L,
               withScale = 1L, epsilon = 0.05)
  # The three other pairs over a divisor of four, plus lambda / 4 for the
  # identical pair.
  expected <- plain_objective("ranking", m, s, X, Y, 1, lambda, others) + lambda / 4
  expect_equal(objective_of("ranking", estimate("ranking", args), args), expected,
               tolerance = 1e-10)
  g <- plain_gradient("ranking", m, s, X, Y, 1, lambda, others)
  step <- estimate("ranking", utils::modifyList(args, list(nbIter = 1L)))
  expect_equal(c(step$m, exp(step$s)) - c(m, s),
               -100^-0.7 * g / sqrt(sum(g^2)), tolerance = 1e-8)
})

test_that("labels other than +1 and -1 that still fit the lists are accepted", {
  # Labels +1, -1, 0: the 0 is listed as a negative but never paired in the
  # full evaluation.
  fx <- rank_fixture()
  y <- matrix(c(1, -1, 0, 1, -1))
  args <- rank_args(fx, Y = y)
  pairs <- list(terms = rbind(c(1, 2), c(1, 5), c(4, 2), c(4, 5)), count = 4)
  expect_equal(objective_of("ranking", estimate("ranking", args), args),
               plain_objective("ranking", fx$m, exp(fx$logScale), fx$X, y, 1, 1, pairs),
               tolerance = 1e-10)
  # A second label column enters only the count of positives: here it adds
  # none, and the lists come from column 0 alone.
  two <- cbind(fx$Y, rep(-1, 5))
  expect_identical(estimate("ranking", rank_args(fx, Y = two)),
                   estimate("ranking", rank_args(fx)))
})
