# The joint model's Gibbs risk, the drawn classifier's error on each row:
# its objective and gradient against adaptive quadrature in R, finite
# differences and threads; the joint fit refined on it from the hinge
# optimum, its records, its sampled descent and its checks.

gibbs_model_of <- function(x, y, K, ...) {
  model <- joint_model_of(x, y, K, ...)
  ns_model$model_risk(model, "gibbs")
  model
}

test_that("the Gibbs objective and gradient are the plain-R ones, dense and sparse, full, drawn and given", {
  # spreads from wide to narrow: at s = 0.04 rows lie far in the tails, and
  # some are lost to another class (shifts below -12)
  cases <- expand.grid(K = c(3L, 5L), s = c(0.5, 0.04), kind = data_kinds,
                       design = c("standardised", "plain"),
                       stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    fx <- joint_fixture(cs$K, 4L, seed = cs$K, n = 30L)
    d <- if (cs$design == "standardised") {
      list(TRUE, colMeans(fx$x), apply(fx$x, 2L, stats::sd))
    } else list(FALSE, NULL, NULL)
    z <- plain_design(fx$x, d[[1]], d[[2]], d[[3]])
    set.seed(r)
    m <- rnorm(ncol(z) * cs$K, sd = 0.6)
    label <- sprintf("K = %d, s = %g, %s, %s", cs$K, cs$s, cs$kind, cs$design)
    model <- gibbs_model_of(as_kind(fx$x, cs$kind), fx$y, cs$K, d[[1]], d[[2]],
                            d[[3]], tuning = list(rows = 4, terms = 3, chunk = 2))
    want <- gibbs_plain(m, cs$s, z, fx$y, cs$K, 2, 7)
    ev <- model_evaluation(model, m, cs$s)
    expect_equal(ev$objective, want$objective, tolerance = 1e-12, label = label)
    expect_equal(ev$gradient, want$gradient, tolerance = 1e-9, label = label)
    # the gradient is that of the quadrature the value takes
    native <- function(theta) {
      model_evaluation(model, theta[-length(theta)], theta[length(theta)])$objective
    }
    expect_equal(ev$gradient, numeric_gradient(native, c(m, cs$s), h = 1e-7),
                 tolerance = 1e-6, label = label)
    # drawn rows, and the same rows given
    set.seed(3)
    drawn <- model_evaluation(model, m, cs$s, batch = 11L)
    set.seed(3)
    rows <- drawn_terms("classification", fx$y, 11L)$terms
    at <- gibbs_plain(m, cs$s, z, fx$y, cs$K, 2, 7, rows)
    expect_equal(drawn$objective, at$objective, tolerance = 1e-12, label = label)
    expect_equal(drawn$gradient, at$gradient, tolerance = 1e-9, label = label)
    set.seed(3)
    sums <- ns_model$model_sums(model, m, cs$s, 11L)
    expect_identical(ns_model$model_sums_at(model, m, cs$s, as.integer(rows),
                                            integer()), sums, label = label)
  }
})

test_that("the Gibbs risk of a row is the error that the model's summary counts, and the hinge comes back unchanged", {
  fx <- joint_fixture(4L, 6L, seed = 12, n = 80L)
  for (kind in data_kinds) {
    model <- joint_model_of(as_kind(fx$x, kind), fx$y, 4L)
    set.seed(4)
    m <- rnorm(28, sd = 0.5)
    hinge <- ns_model$model_sums(model, m, 0.2)
    ns_model$model_risk(model, "gibbs")
    gibbs <- ns_model$model_sums(model, m, 0.2)
    expect_equal(gibbs$value, ns_model$model_summary(model, m, 0.2)$error,
                 tolerance = 1e-14, label = kind)
    ns_model$model_risk(model, "hinge")
    expect_identical(ns_model$model_sums(model, m, 0.2), hinge, label = kind)
  }
  binary <- model_of(fx$x, "classification", ifelse(fx$y == 1, 1, -1))
  expect_error(ns_model$model_risk(binary, "gibbs"),
               "the Gibbs risk is the joint model's", fixed = TRUE)
  expect_error(ns_model$model_risk(model, "drawn"),
               "risk must be \"hinge\" or \"gibbs\"", fixed = TRUE)
})

test_that("the Gibbs risk's passes are the same to the bit on 1 and 2 threads", {
  fx <- joint_fixture(6L, 5L, seed = 6, n = 300L)
  for (kind in data_kinds) {
    x <- as_kind(fx$x, kind)
    one <- gibbs_model_of(x, fx$y, 6L, tuning = list(rows = 7, terms = 5))
    two <- gibbs_model_of(x, fx$y, 6L, threads = 2L,
                          tuning = list(rows = 7, terms = 5))
    set.seed(1)
    m <- rnorm(36, sd = 0.4)
    expect_identical(model_evaluation(two, m, 0.1), model_evaluation(one, m, 0.1),
                     label = kind)
    set.seed(2)
    drawn_one <- model_evaluation(one, m, 0.1, batch = 90L)
    set.seed(2)
    expect_identical(model_evaluation(two, m, 0.1, batch = 90L), drawn_one,
                     label = kind)
  }
  frame <- data.frame(fx$x, class = factor(fx$y))
  one <- quorin(class ~ ., data = frame, lambda = 300, risk = "gibbs", threads = 1)
  two <- quorin(class ~ ., data = frame, lambda = 300, risk = "gibbs", threads = 2)
  for (part in c("coefficients", "scale", "error_bound", "gibbs_error",
                 "hinge_risk", "objective", "iterations")) {
    expect_identical(two[[part]], one[[part]], label = part)
  }
})

test_that("a Gibbs fit starts from the hinge optimum, lowers the Gibbs objective from there and records what it minimised", {
  fx <- joint_fixture(4L, 5L, seed = 31, n = 120L)
  frame <- data.frame(fx$x, class = factor(fx$y))
  gibbs_objective <- function(fit, risk = "gibbs") {
    st <- fit$standardization
    model <- joint_model_of(fx$x, fx$y, 4L, TRUE, st$center[-1L], st$scale[-1L])
    ns_model$model_risk(model, risk)
    model_evaluation(model, c(fit$mean), fit$scale, 1, 40)
  }
  for (optimizer in c("lbfgs", "descent")) {
    args <- list(class ~ ., data = frame, lambda = 40, optimizer = optimizer,
                 iterations = if (optimizer == "descent") 60 else 500)
    hinge <- do.call(quorin, c(args, risk = "hinge"))
    gibbs <- do.call(quorin, c(args, risk = "gibbs"))
    at_start <- gibbs_objective(hinge)
    at_end <- gibbs_objective(gibbs)
    expect_lt(at_end$objective, at_start$objective - 0.1)
    # what the fit says it minimised, and the hinge risk where it ended
    expect_equal(gibbs$objective, at_end$objective, tolerance = 1e-12,
                 label = optimizer)
    expect_equal(gibbs$gibbs_error, at_end$risk, tolerance = 1e-13,
                 label = optimizer)
    expect_equal(gibbs$hinge_risk, gibbs_objective(gibbs, "hinge")$risk,
                 tolerance = 1e-13, label = optimizer)
    expect_identical(gibbs$settings$risk, "gibbs")
    expect_identical(gibbs$bound, NA_real_)
    expect_gt(gibbs$iterations, hinge$iterations)
  }
  # L-BFGS ends where the gradient of the Gibbs objective vanishes, and
  # from the hinge optimum given as its start where it ends alone
  lbfgs <- quorin(class ~ ., data = frame, lambda = 40, risk = "gibbs")
  expect_true(lbfgs$converged)
  hinge <- quorin(class ~ ., data = frame, lambda = 40, risk = "hinge")
  restarted <- quorin(class ~ ., data = frame, lambda = 40, risk = "gibbs",
                      init = c(hinge$mean, log(hinge$scale)))
  expect_equal(coef(restarted), coef(lbfgs), tolerance = 1e-5)
  at <- gibbs_objective(lbfgs)
  expect_lt(max(abs(at$gradient * c(rep(1, 24), lbfgs$scale))), 1e-3)
  expect_output(print(lbfgs), "Gibbs risk")
  expect_output(print(summary(lbfgs)), "Gibbs risk")
})

test_that("a sampled Gibbs fit takes two descents' values from R's stream, as the model's two descents take them", {
  fx <- joint_fixture(3L, 4L, seed = 8, n = 90L)
  frame <- data.frame(fx$x, class = factor(fx$y))
  set.seed(21)
  fit <- quorin(class ~ ., data = frame, lambda = 30, batch_size = 20,
                iterations = 15, risk = "gibbs", standardize = FALSE)
  expect_identical(runif(1), stream_after(21, 2 * 16))
  model <- joint_model_of(fx$x, fx$y, 3L)
  set.seed(21)
  start <- ns_model$model_descend(model, c(rep(0, 15), 0), 15L, 1, 30, FALSE,
                                  20L, TRUE)
  ns_model$model_risk(model, "gibbs")
  end <- ns_model$model_descend(model, c(start$m, start$s), 15L, 1, 30, FALSE,
                                20L, TRUE)
  expect_identical(c(fit$mean), end$m)
  expect_identical(log(fit$scale), end$s)
  expect_equal(fit$iterations, 30)
})

test_that("the risk setting: the joint fit's choice, refused for two classes and one against the rest", {
  two <- labelled_rows(40, 3, 2)
  split <- iris[c(1:35, 51:85, 101:135), ]
  expect_snapshot(error = TRUE, {
    quorin(two$x, two$y, risk = "gibbs")
    quorin(Species ~ ., data = split, multiclass = "ovr", risk = "gibbs")
    quorin(Species ~ ., data = split, risk = "drawn")
  })
  expect_identical(quorin(two$x, two$y, lambda = 5)$settings$risk, "hinge")
  expect_identical(quorin(Species ~ ., data = split, lambda = 5)$settings$risk,
                   "gibbs")
})
