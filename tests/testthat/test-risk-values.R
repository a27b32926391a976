# The risk models' Obj and Deriv against the plain-R objective and gradient
# and against finite differences, for widths on both sides of the 8 columns
# gathered at a time and of Armadillo's switch to BLAS at 32, with full,
# sampled and empty selections of terms.

widths <- c(1L, 3L, 7L, 8L, 9L, 16L, 17L, 31L, 32L, 33L, 40L)

# Compares one package evaluation of batch size k with the plain-R one over
# the same terms, both from set.seed(seed), and the stream positions after.
expect_evaluation <- function(task, fx, s, k, seed, label) {
  set.seed(seed)
  selection <- evaluation_terms(task, fx$Y, fx$n, k)
  after <- .Random.seed
  expected <- list(
    obj = plain_objective(task, fx$m, s, fx$X, fx$Y, 2, 7, selection),
    grad = plain_gradient(task, fx$m, s, fx$X, fx$Y, 2, 7, selection))
  set.seed(seed)
  obj <- package_objective(task, fx$m, s, fx$X, fx$Y, 2, 7, k)
  expect_identical(.Random.seed, after, label = label)
  set.seed(seed)
  grad <- package_gradient(task, fx$m, s, fx$X, fx$Y, 2, 7, k)
  expect_equal(obj, expected$obj, tolerance = 1e-12, label = label)
  expect_equal(grad, expected$grad, tolerance = 1e-12, label = label)
}

test_that("full and empty evaluations match the plain-R objective and gradient", {
  for (task in tasks) {
    for (p in widths) {
      fx <- value_fixture(task, p, seed = p)
      for (s in c(0.05, 0.9)) {
        for (k in c(0L, fx$n, -3L)) {
          expect_evaluation(task, fx, s, k, seed = p,
                            sprintf("%s, p %d, s %g, batch %d", task, p, s, k))
        }
      }
    }
  }
  # More negatives than the ranking model gathers in one chunk.
  fx <- value_fixture("ranking", 40L, seed = 3, n = 3302L, positives = 2L)
  expect_evaluation("ranking", fx, 0.4, 0L, seed = 3, "ranking, chunked negatives")
})

test_that("sampled evaluations match the plain-R values over the drawn terms", {
  skip_without_draws()
  for (task in tasks) {
    for (p in widths) {
      fx <- value_fixture(task, p, seed = 100 + p)
      for (k in c(1L, 7L, 700L)) {
        for (seed in 1:2) {
          expect_evaluation(task, fx, 0.6, k, seed = 1000 * p + seed,
                            sprintf("%s, p %d, batch %d, seed %d", task, p, k, seed))
        }
      }
    }
  }
})

test_that("Deriv is the derivative of Obj over the same terms", {
  for (task in tasks) {
    for (p in c(3L, 8L, 9L, 33L)) {
      fx <- value_fixture(task, p, seed = 200 + p)
      for (k in c(0L, 7L)) {
        for (s in c(0.2, 1.3)) {
          # With set.seed before each call, a sampled Obj or Deriv sees the
          # same terms wherever it is evaluated.
          f <- function(par) {
            set.seed(p)
            package_objective(task, par[1:p], par[p + 1], fx$X, fx$Y, 2, 7, k)
          }
          set.seed(p)
          grad <- package_gradient(task, fx$m, s, fx$X, fx$Y, 2, 7, k)
          expect_equal(grad, num_grad(f, c(fx$m, s)), tolerance = 1e-7,
                       label = sprintf("%s, p %d, batch %d, s %g", task, p, k, s))
        }
      }
    }
  }
})
