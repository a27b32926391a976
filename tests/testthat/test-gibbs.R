# The joint model's Gibbs risk, the drawn classifier's error on each row:
# its objective and gradient against adaptive quadrature in R, finite
# differences and threads; the joint fit refined on it from the hinge
# optimum, its records, its sampled descent and its checks.

gibbs_model_of <- function(x, y, K, ...) {
  model <- joint_model_of(x, y, K, ...)
  ns_model$model_risk(model, "gibbs")
  model
}

# The risk's rule written out: the Gauss-Hermite rule of `points` nodes for
# N(0, 1) from the eigenvalues and eigenvectors of its Jacobi matrix, its
# `kept` central nodes with their weights summed to 1 again, and the cuts
# past which a factor is 1 and below which a row is lost.
plain_risk_rule <- function(points, kept) {
  i <- seq_len(points - 1L)
  J <- matrix(0, points, points)
  J[cbind(i, i + 1L)] <- J[cbind(i + 1L, i)] <- sqrt(i)
  e <- eigen(J, symmetric = TRUE)
  central <- sort(order(abs(e$values))[seq_len(kept)])
  w <- e$vectors[1L, central]^2
  list(nodes = e$values[central], weights = w / sum(w), one = 6.5, lost = -9)
}

# The plain rule of the size that the model takes for K classes.
risk_rule_of <- function(K) {
  rule <- ns_model$gibbs_risk_rule(as.integer(K))
  plain_risk_rule(rule$points, length(rule$nodes))
}

# A row's drawn error by a rule, its factors past `one` taken as 1.
rule_error <- function(a, rule) {
  if (min(a) < rule$lost) return(1)
  1 - sum(rule$weights * vapply(rule$nodes, function(t) {
    u <- a + t
    prod(stats::pnorm(u[u < rule$one]))
  }, numeric(1)))
}

test_that("the risk's rule is a Gauss-Hermite rule cut to its centre, within 1e-4 of the integral for every K", {
  for (K in c(3L, 4L, 5L, 6L, 8L, 10L, 11L, 20L, 26L, 30L, 40L, 45L)) {
    code <- ns_model$gibbs_risk_rule(K)
    plain <- risk_rule_of(K)
    expect_equal(code$nodes, plain$nodes, tolerance = 1e-12, label = K)
    expect_equal(code$weights, plain$weights, tolerance = 1e-11, label = K)
    expect_equal(sum(code$weights), 1, tolerance = 1e-15, label = K)
    # equal shifts from lost to won, and spread ones; the steepest
    # integrands are those of many close classes
    set.seed(K)
    shifts <- c(lapply(seq(-3, 7, by = 0.5), rep, K - 1L),
                replicate(8L, stats::runif(K - 1L, -3, 8), simplify = FALSE),
                replicate(8L, c(stats::runif(1L, -2, 2),
                                stats::runif(K - 2L, 0, 4)), simplify = FALSE))
    worst <- max(vapply(shifts, function(a) {
      abs(rule_error(a, plain) - (1 - vote_by_integration(c(0, -a), 1)[1]))
    }, numeric(1)))
    expect_lt(worst, 1e-4, label = sprintf("the largest error at K = %d", K))
  }
  # given a size, the whole rule of it
  whole <- ns_model$gibbs_risk_rule(5L, 12L)
  expect_identical(whole$points, 12L)
  expect_equal(whole$nodes, plain_risk_rule(12L, 12L)$nodes, tolerance = 1e-12)
})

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
    rule <- risk_rule_of(cs$K)
    want <- gibbs_plain(m, cs$s, z, fx$y, cs$K, 2, 7, rule = rule)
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
    at <- gibbs_plain(m, cs$s, z, fx$y, cs$K, 2, 7, rows, rule = rule)
    expect_equal(drawn$objective, at$objective, tolerance = 1e-12, label = label)
    expect_equal(drawn$gradient, at$gradient, tolerance = 1e-9, label = label)
    set.seed(3)
    sums <- ns_model$model_sums(model, m, cs$s, 11L)
    expect_identical(ns_model$model_sums_at(model, m, cs$s, as.integer(rows),
                                            integer()), sums, label = label)
  }
})

test_that("the Gibbs risk of a row is the drawn error within the rule's 1e-4, the summary's within 3e-11, and the hinge comes back unchanged", {
  fx <- joint_fixture(4L, 6L, seed = 12, n = 80L)
  z <- plain_design(fx$x)
  for (kind in data_kinds) {
    model <- joint_model_of(as_kind(fx$x, kind), fx$y, 4L)
    set.seed(4)
    m <- rnorm(28, sd = 0.5)
    hinge <- ns_model$model_sums(model, m, 0.2)
    ns_model$model_risk(model, "gibbs")
    Z <- z %*% matrix(m, ncol = 4L)
    exact <- vapply(seq_len(nrow(z)), function(i) {
      1 - vote_by_integration(Z[i, ], 0.2 * sqrt(sum(z[i, ]^2)))[fx$y[i]]
    }, numeric(1))
    risk <- vapply(seq_len(nrow(z)), function(i) {
      ns_model$model_sums_at(model, m, 0.2, i, integer())$value
    }, numeric(1))
    expect_lt(max(abs(risk - exact)), 1e-4, label = kind)
    expect_gt(max(abs(risk - exact)), 1e-9, label = kind)
    expect_equal(ns_model$model_summary(model, m, 0.2)$error, sum(exact),
                 tolerance = 1e-12, label = kind)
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
    c(model_evaluation(model, c(fit$mean), fit$scale, 1, 40), model = model)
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
    # the training error is the summary's, by the vote's rule, not the
    # objective's
    expect_equal(gibbs$gibbs_error, ns_model$model_summary(
      at_end$model, c(gibbs$mean), gibbs$scale)$error / nrow(frame),
      tolerance = 1e-13, label = optimizer)
    expect_lt(abs(gibbs$gibbs_error - at_end$risk), 1e-4, label = optimizer)
    expect_equal(gibbs$hinge_risk, gibbs_objective(gibbs, "hinge")$risk,
                 tolerance = 1e-13, label = optimizer)
    expect_identical(gibbs$settings$risk, "gibbs")
    expect_identical(gibbs$bound, NA_real_)
    expect_gt(gibbs$iterations, hinge$iterations)
  }
  # L-BFGS ends where the Gibbs objective has settled to the refinement's
  # tolerance of 1e-7 (an optimiser of R's own, from there, finds little
  # more, and the gradient is small beside the start's), and from the hinge
  # optimum given as its start where it ends alone
  lbfgs <- quorin(class ~ ., data = frame, lambda = 40, risk = "gibbs")
  expect_true(lbfgs$converged)
  hinge <- quorin(class ~ ., data = frame, lambda = 40, risk = "hinge")
  restarted <- quorin(class ~ ., data = frame, lambda = 40, risk = "gibbs",
                      init = c(hinge$mean, log(hinge$scale)))
  expect_equal(coef(restarted), coef(lbfgs), tolerance = 1e-5)
  at <- gibbs_objective(lbfgs)
  on_log_scale <- function(fit, a) a$gradient * c(rep(1, 24), fit$scale)
  expect_lt(max(abs(on_log_scale(lbfgs, at))),
            5e-5 * max(abs(on_log_scale(hinge, gibbs_objective(hinge)))))
  objective <- function(theta) {
    model_evaluation(at$model, theta[-25L], exp(theta[25L]), 1, 40)$objective
  }
  further <- stats::optim(c(lbfgs$mean, log(lbfgs$scale)), objective,
                          method = "BFGS", control = list(reltol = 1e-14,
                                                          maxit = 2000))
  expect_lt(at$objective - further$value, 1e-8 * at$objective)
  expect_output(print(lbfgs), "Gibbs risk")
  expect_output(print(summary(lbfgs)), "Gibbs risk")
})

test_that("a sampled Gibbs fit takes two descents' values from R's stream, as the model's two descents take them", {
  fx <- joint_fixture(3L, 4L, seed = 8, n = 90L)
  frame <- data.frame(fx$x, class = factor(fx$y))
  set.seed(21)
  fit <- quorin(class ~ ., data = frame, lambda = 30, batch_size = 20,
                iterations = 15, risk = "gibbs", standardize = FALSE,
                calibrate = FALSE)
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
