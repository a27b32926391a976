# Every failure that a caller can reach through the classification module
# function, with its exact message. The risk model's "dot(): objects must
# have the same number of elements" and the size error of the addition need
# a mean of other than p x 1 entries, which the entry point never builds (it
# copies exactly p rows of init into a column), so they cannot be reached
# from R.

not_matrix <- "Not a matrix."
single <- function(extent) sprintf("Expecting a single value: [extent=%d].", extent)
incompatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}
index_oob <- "Mat::operator(): index out of bounds"
indices_oob <- "Mat::operator(): indices out of bounds or incorrectly used"
# The NaN is spelt by the platform's number formatting (here "nan" or
# "-nan"); the rest of the text is fixed.
domain_pattern <- paste0(
  "^Error in function boost::math::cdf\\(const normal_distribution<double>&, ",
  "double\\): Random variate x is -?nan, but must be finite!$")

error_cases <- function() {
  fx <- hinge_fixture(n = 6, p = 2)
  one <- list(X = matrix(1), Y = matrix(1), n = 1, p = 1)
  a <- function(...) hinge_args(fx, ...)
  list(
    # Conversion of the arguments (one wrong argument at a time: the order
    # in which the module layer converts them is its own).
    list(a(init = c(0.1, 0.2, 0)), not_matrix),
    list(a(X = c(fx$X)), not_matrix),
    list(a(Y = c(fx$Y)), not_matrix),
    list(a(Y = as.data.frame(fx$Y)), not_matrix),
    list(a(X = as.character(fx$X)), not_matrix),           # dim checked first
    list(a(init = matrix("a")), incompatible("character", "double")),
    list(a(X = matrix(as.list(fx$X), 6)), incompatible("list", "double")),
    list(a(nbIter = 1:2), single(2)),
    list(a(lambda = c(1, 2)), single(2)),
    list(a(priorVar = numeric(0)), single(0)),
    list(a(lineSearch = c(TRUE, FALSE)), single(2)),
    list(a(epsilon = c(0.1, 0.2, 0.3)), single(3)),
    list(a(lambda = "a"), incompatible("character", "double")),
    list(a(nbIter = "2"), incompatible("character", "integer")),
    list(a(batchSize = "0"), incompatible("character", "integer")),
    list(a(lineSearch = "yes"), incompatible("character", "logical")),
    list(a(withScale = list(1)), incompatible("list", "integer")),
    # The start point.
    list(a(init = matrix(c(0.1, 0.2)), withScale = 1L), index_oob),
    list(a(init = matrix(c(0.1, 0.2)), withScale = -3L), index_oob),
    list(a(init = matrix(0.1), withScale = 0L), indices_oob),
    list(a(init = matrix(0, 3, 0), withScale = 0L), indices_oob),
    list(a(init = matrix(0, 3, 0), withScale = 1L), index_oob),
    list(a(X = matrix(0, 6, 0), withScale = 0L), indices_oob),
    list(a(X = matrix(0, 6, 0), withScale = 1L), indices_oob),
    list(a(X = matrix(0, 6, 0), init = matrix(0, 0, 1), withScale = 1L), index_oob),
    # The terms.
    list(a(Y = fx$Y[1:4, , drop = FALSE]), index_oob),
    list(a(Y = matrix(0, 6, 0)), index_oob),
    list(a(X = matrix(0, 0, 2), batchSize = 3L), indices_oob),
    list(a(X = replace(fx$X, 3, NaN)), domain_pattern),
    list(a(X = replace(fx$X, 3, Inf)), domain_pattern),
    list(hinge_args(one, init = matrix(c(1, -Inf)), nbIter = 0L), domain_pattern),
    list(a(init = matrix(c(0, 0, -Inf)), nbIter = 3L), domain_pattern)
  )
}

test_that("each failure reaches R with its exact message", {
  for (case in error_cases()) {
    args <- case[[1]]
    expected <- case[[2]]
    msg <- error_message(call_estimator(gd_hinge, args))
    info <- paste("expected:", expected)
    if (identical(expected, domain_pattern)) {
      expect_match(msg, domain_pattern, info = info)
    } else {
      expect_identical(msg, expected, info = info)
      expect_error(call_estimator(gd_hinge, args),
                   paste0("^", gsub("([][{}()+*^$.|\\\\?])", "\\\\\\1", expected), "$"),
                   info = info)
    }
  }
})

test_that("the conversion messages hold the documented texts", {
  texts <- c("not a matrix", "expecting a single value",
             "not compatible with requested type")
  fx <- hinge_fixture()
  msgs <- c(error_message(call_estimator(gd_hinge, hinge_args(fx, X = c(fx$X)))),
            error_message(call_estimator(gd_hinge, hinge_args(fx, nbIter = 1:2))),
            error_message(call_estimator(gd_hinge, hinge_args(fx, lambda = "a"))))
  for (k in seq_along(texts)) {
    expect_true(grepl(texts[k], tolower(msgs[k]), fixed = TRUE), info = msgs[k])
  }
})

test_that("the same start point is accepted without the scale", {
  fx <- hinge_fixture()
  res <- call_estimator(gd_hinge, hinge_args(fx, init = matrix(c(0.1, 0.2)),
                                             withScale = 0L))
  expect_identical(names(res), c("m", "bound"))
})

test_that("empty or degenerate data without terms to fail on gives no error", {
  # n = 0 over all terms: lambda / 0 times an empty sum is NaN, the bound -1
  # (D = 0), and no error.
  res <- gd_hinge(matrix(c(0.1, 0.2, 0)), matrix(0, 0, 2), matrix(0, 0, 1),
                  2L, 2, 1, FALSE, 0L, 1L, 0.1)
  expect_identical(res$bound, -1)
  expect_true(all(is.nan(res$m)))
  # Zero labels: z = +Inf, each term adds 1 to the risk and nothing else.
  X <- matrix(c(1, 2, 3, -1), 2)
  Y <- matrix(c(0, 0))
  res <- gd_hinge(matrix(c(0.5, 0.5, log(0.3))), X, Y, 0L, 2, 1, FALSE, 0L, 1L, 0.1)
  expected <- gauss_regulariser(c(0.5, 0.5), 0.3, 1) + 2 * 1
  expect_equal(bound_to_obj(res$bound, 2, 1, 0.1, 8), expected, tolerance = 1e-12)
})
