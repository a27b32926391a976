# The sampled terms are those of a Mersenne Twister seeded with the truncated
# value of runif(1, 0, 2147483647), drawn through a uniform integer
# distribution: reproduced here by a separately compiled generator.

test_that("sampled terms follow the seeded Mersenne Twister draws", {
  skip_on_cran()
  skip_if_not_installed("BH")
  draws <- Rcpp::cppFunction(depends = "BH", includes = c(
    "#include <boost/random/mersenne_twister.hpp>",
    "#include <boost/random/uniform_int_distribution.hpp>"), '
    IntegerVector draws(double u, int hi, int k) {
      boost::random::mt19937 engine(static_cast<uint32_t>(static_cast<int>(u)));
      boost::random::uniform_int_distribution<int> index(0, hi);
      IntegerVector out(k);
      for (int i = 0; i < k; ++i) out[i] = index(engine);
      return out;
    }')
  fx <- hinge_fixture(n = 7, p = 3, seed = 9)
  m <- c(0.3, -0.2, 0.5)
  s <- 0.7
  init <- matrix(c(m, log(s)))
  pos <- which(fx$Y == 1)
  neg <- which(fx$Y == -1)
  for (seed in 1:10) {
    set.seed(seed)
    rows <- draws(runif(1, 0, 2147483647), nrow(fx$X) - 1L, 5L) + 1L
    expected <- hinge_obj(m, s, fx$X, fx$Y, 2, 3, rows, 5)
    set.seed(seed)
    fit <- gd_hinge(init, fx$X, fx$Y, 0L, 3, 2, FALSE, 5L, 1L, 0.05)
    expect_equal(bound_to_obj(fit$bound, 3, 2, 0.05, 4 * nrow(fx$X)), expected,
                 tolerance = 1e-12, info = seed)

    # ranking: the positive source is seeded first, each pair draws from it
    # and then from the negative one
    set.seed(seed)
    a <- draws(runif(1, 0, 2147483647), length(pos) - 1L, 4L) + 1L
    b <- draws(runif(1, 0, 2147483647), length(neg) - 1L, 4L) + 1L
    pairs <- cbind(pos[a], neg[b])
    expected <- rank_objective_r(m, s, fx$X, drop(fx$Y), pairs, 1, 2)
    set.seed(seed)
    fit <- Quorin:::GDHingeAUCCxx(init, fx$X, fx$Y, 0L, 2, 1, FALSE, 4L, 1L, 0.05)
    expect_equal(rank_objective_from_bound(fit$bound, 2, 1, 0.05, nrow(fx$X)),
                 expected, tolerance = 1e-12, info = seed)
  }
})
