# K classes fitted jointly: the joint model's objective, gradient and vote
# against plain-R computations, its K = 2 case against the two-class model,
# its error bound, and the fits and methods built on it.

test_that("the joint objective and gradient are the plain-R ones, dense and sparse, full and drawn", {
  tunings <- list(default = NULL,
                  small = list(rows = 3, terms = 2, chunk = 2))
  for (K in c(3L, 5L)) for (p in c(7L, 9L)) for (kind in data_kinds) {
    fx <- joint_fixture(K, p, seed = K * p)
    center <- colMeans(fx$x)
    spread <- apply(fx$x, 2L, stats::sd)
    designs <- list(standardised = list(TRUE, center, spread),
                    plain = list(FALSE, NULL, NULL))
    for (name in names(designs)) {
      d <- designs[[name]]
      z <- plain_design(fx$x, d[[1]], d[[2]], d[[3]])
      set.seed(p)
      m <- rnorm(ncol(z) * K, sd = 0.4)
      s <- 0.3
      objective <- function(theta, rows = seq_len(fx$n), count = length(rows)) {
        joint_plain_objective(theta[-length(theta)], theta[length(theta)], z,
                              fx$y, K, 2, 7, rows, count)
      }
      want <- numeric_gradient(objective, c(m, s))
      for (tuning in names(tunings)) {
        label <- sprintf("K = %d, p = %d, %s, %s, %s", K, p, kind, name, tuning)
        model <- joint_model_of(as_kind(fx$x, kind), fx$y, K, d[[1]],
                                d[[2]], d[[3]], tuning = tunings[[tuning]])
        ev <- model_evaluation(model, m, s)
        expect_equal(ev$objective, objective(c(m, s)), tolerance = 1e-12,
                     label = label)
        expect_equal(ev$gradient, want, tolerance = 1e-7, label = label)
        # drawn rows: those that R's stream selects, as for two classes
        set.seed(3)
        ev <- model_evaluation(model, m, s, batch = 17L)
        set.seed(3)
        rows <- drawn_terms("classification", fx$y, 17L)$terms
        expect_equal(ev$objective, objective(c(m, s), rows), tolerance = 1e-12,
                     label = label)
        expect_equal(ev$gradient,
                     numeric_gradient(function(t) objective(t, rows), c(m, s)),
                     tolerance = 1e-7, label = label)
        # the same rows given, as the nodes of a fit over shards sum theirs
        set.seed(3)
        drawn <- ns_model$model_sums(model, m, s, 17L)
        expect_identical(ns_model$model_sums_at(model, m, s, as.integer(rows),
                                                integer()),
                         drawn, label = label)
      }
    }
  }
})

test_that("the joint model's passes are the same to the bit on 1 and 2 threads", {
  fx <- joint_fixture(4L, 9L, seed = 5, n = 300L)
  for (kind in data_kinds) {
    x <- as_kind(fx$x, kind)
    one <- joint_model_of(x, fx$y, 4L, tuning = list(rows = 7))
    two <- joint_model_of(x, fx$y, 4L, threads = 2L, tuning = list(rows = 7))
    set.seed(1)
    m <- rnorm(40, sd = 0.3)
    expect_identical(model_evaluation(two, m, 0.2), model_evaluation(one, m, 0.2))
    set.seed(2)
    drawn_one <- model_evaluation(one, m, 0.2, batch = 50L)
    set.seed(2)
    expect_identical(model_evaluation(two, m, 0.2, batch = 50L), drawn_one)
    expect_identical(ns_model$model_summary(two, m, 0.2),
                     ns_model$model_summary(one, m, 0.2))
    summary <- ns_model$model_summary(one, m, 0.2)
    expect_identical(
      ns_model$vote_probabilities(matrix(summary$score, ncol = 4), summary$norm, 0.2, 2L),
      ns_model$vote_probabilities(matrix(summary$score, ncol = 4), summary$norm, 0.2, 1L))
  }
  frame <- data.frame(fx$x, class = factor(fx$y))
  one <- quorin(class ~ ., data = frame, threads = 1)
  two <- quorin(class ~ ., data = frame, threads = 2)
  for (part in c("coefficients", "scale", "error_bound", "gibbs_error",
                 "objective", "selection", "rows")) {
    expect_identical(two[[part]], one[[part]], label = part)
  }
  expect_identical(predict(two, frame, type = "prob"),
                   predict(one, frame, type = "prob"))
})

test_that("the drawn classifier's vote is the integral, and what draws of the weights give", {
  set.seed(11)
  # rows of K scores far apart, close, tied, and a zero row
  for (K in c(3L, 5L, 12L)) {
    z <- rbind(matrix(rnorm(6 * K, sd = 3), 6), rep(0.5, K), rep(0, K))
    sigma <- c(runif(6, 0.2, 3), 1, 0)
    prob <- ns_model$vote_probabilities(z, sigma, 1, 1L)
    for (i in seq_len(nrow(z) - 1L)) {
      expect_lt(max(abs(prob[i, ] - vote_by_integration(z[i, ], sigma[i]))),
                1e-10, label = sprintf("K = %d, row %d", K, i))
    }
    expect_identical(prob[nrow(z), ], rep(1 / K, K))
  }
  # past 64 classes, whose factors the vote tracks in more than one word:
  # rows where a few classes, or many (a wide spread), are in play
  K <- 70L
  z <- matrix(rnorm(3 * K, sd = 2), 3)
  z[1, c(3, 66, 70)] <- max(z[1, ]) + c(0.1, 0.2, 0.3)
  sigma <- c(0.3, 2, 6)
  prob <- ns_model$vote_probabilities(z, sigma, 1, 1L)
  for (i in seq_len(nrow(z))) {
    expect_lt(max(abs(prob[i, ] - vote_by_integration(z[i, ], sigma[i]))),
              1e-10, label = sprintf("K = 70, row %d", i))
  }
  z <- matrix(rnorm(4 * 130, sd = 2), 4)
  prob <- ns_model$vote_probabilities(z, c(0.3, 1, 4, 12), 1, 1L)
  expect_lt(max(abs(rowSums(prob) - 1)), 1e-8)
  # absolute error within 1e-10 of the integral
  z <- matrix(rnorm(40, sd = 2), 8)
  got <- ns_model$vote_probabilities(z, rep(1, 8), 0.7, 1L)
  want <- t(apply(z, 1L, vote_by_integration, sigma = 0.7))
  expect_lt(max(abs(got - want)), 1e-10)
  expect_lt(max(abs(rowSums(got) - 1)), 1e-10)

  # a joint model's Gibbs probabilities against draws of W
  fx <- joint_fixture(4L, 3L, seed = 9, n = 12L)
  z <- plain_design(fx$x)
  M <- matrix(rnorm(16, sd = 0.8), 4)
  s <- 0.6
  model <- joint_model_of(fx$x, NULL, 4L)
  summary <- ns_model$model_summary(model, c(M), s)
  prob <- ns_model$vote_probabilities(matrix(summary$score, ncol = 4),
                                      summary$norm, s, 1L)
  set.seed(4)
  draws <- 20000
  share <- vote_by_draws(z, M, s, draws)
  # within four standard errors (and 1e-3 for the near-certain ones)
  expect_true(all(abs(share - prob) <= 4 * sqrt(prob * (1 - prob) / draws) + 1e-3))
})

test_that("the vote of each row's own class alone is that column of the whole vote", {
  set.seed(12)
  for (K in c(2L, 3L, 12L)) {
    # apart, close, tied, a zero spread, a class lost below -12 sigma, NA
    z <- rbind(matrix(rnorm(9 * K, sd = 3), 9), rep(0.5, K), rep(1, K),
               c(40, rep(0, K - 1L)), c(NA, rep(0, K - 1L)))
    sigma <- c(runif(9, 0.1, 4), 1, 0, 1, 1)
    y <- c(rep_len(seq_len(K), 10L), 1L, 2L, 2L)
    whole <- ns_model$vote_probabilities(z, sigma, 1, 1L)
    for (threads in 1:2) {
      expect_identical(
        ns_model$vote_probabilities(z, sigma, 1, threads, y),
        whole[cbind(seq_along(y), y)], label = sprintf("K = %d", K))
    }
  }
  expect_identical(ns_model$vote_probabilities(z[0, ], numeric(), 1, 1L,
                                               integer()), numeric())
  for (bad in list(c(y[-1L], 0L), c(y[-1L], NA), c(y[-1L], K + 1L), y[-1L])) {
    expect_error(ns_model$vote_probabilities(z, sigma, 1, 1L, bad),
                 "classes must")
  }
})

test_that("the fold fits of the cross-validation count no drawn error; the fit it returns does", {
  # model_summary(errors = FALSE): the same scores and norms, nothing counted
  fx <- joint_fixture(4L, 5L, seed = 6)
  two <- labelled_rows(40, 5, 6, labels = "shuffled")
  m <- rnorm(24, sd = 0.3)
  for (kind in data_kinds) {
    models <- list(joint = list(joint_model_of(as_kind(fx$x, kind), fx$y, 4L), m),
                   classification = list(model_of(as_kind(two$x, kind),
                                                  "classification", two$y), m[1:6]),
                   ranking = list(model_of(as_kind(two$x, kind), "ranking", two$y),
                                  m[1:6]))
    for (name in names(models)) {
      model <- models[[name]][[1]]
      at <- models[[name]][[2]]
      with <- ns_model$model_summary(model, at, 0.4)
      without <- ns_model$model_summary(model, at, 0.4, errors = FALSE)
      expect_gt(with$error, 0)
      expect_identical(without[c("score", "norm")], with[c("score", "norm")],
                       label = name)
      expect_identical(c(without$error, without$terms), c(0, 0), label = name)
    }
  }
  # a default fit: errors in the one summary whose bounds it reports
  ns <- asNamespace("Quorin")
  real <- ns$model_summary
  asked <- logical()
  unlockBinding("model_summary", ns)
  assign("model_summary", function(model, m, s, rows = TRUE, weights = NULL,
                                   groups = NULL, errors = TRUE) {
    asked <<- c(asked, errors)
    real(model, m, s, rows, weights, groups, errors)
  }, envir = ns)
  on.exit({
    assign("model_summary", real, envir = ns)
    lockBinding("model_summary", ns)
  })
  fit <- quorin(Species ~ ., data = iris, prior = "zero")
  expect_identical(sum(asked), 1L)
  expect_gt(sum(!asked), 10L)
  expect_false(is.na(fit$error_bound))
})

test_that("two classes jointly are the two-class model of the margin w_2 - w_1 ~ N(m_2 - m_1, 2 s^2 I)", {
  fx <- joint_fixture(2L, 7L, seed = 2)
  for (kind in data_kinds) {
    x <- as_kind(fx$x, kind)
    joint <- joint_model_of(x, fx$y, 2L)
    binary <- model_of(x, "classification", ifelse(fx$y == 2, 1, -1))
    set.seed(8)
    m1 <- rnorm(8, sd = 0.3)
    m2 <- rnorm(8, sd = 0.3)
    s <- 0.25
    a <- ns_model$model_sums(joint, c(m1, m2), s)
    b <- ns_model$model_sums(binary, m2 - m1, sqrt(2) * s)
    expect_identical(a$count, b$count)
    expect_equal(a$value, b$value, tolerance = 1e-13)
    expect_equal(a$gradient, c(-b$gradient, b$gradient), tolerance = 1e-13)
    expect_equal(a$scale, sqrt(2) * b$scale, tolerance = 1e-13)
    # the drawn classifier's errors and its probability of class 2
    ja <- ns_model$model_summary(joint, c(m1, m2), s)
    jb <- ns_model$model_summary(binary, m2 - m1, sqrt(2) * s)
    expect_equal(ja$error, jb$error, tolerance = 1e-10)
    prob <- ns_model$vote_probabilities(matrix(ja$score, ncol = 2), ja$norm, s, 1L)
    z <- jb$score / (sqrt(2) * s * jb$norm)
    z[jb$norm == 0] <- 0
    expect_equal(prob[, 2], stats::pnorm(z), tolerance = 1e-10)
  }
})

test_that("the joint error bound is the kl-bound of the summed divergence of the K blocks", {
  split <- iris[c(1:35, 51:85, 101:135), ]
  fit <- quorin(Species ~ ., data = split, lambda = 40, prior = "zero")
  expect_s3_class(fit, c("quorin_joint", "quorin_fit"), exact = TRUE)
  st <- fit$standardization
  x <- sweep(sweep(model.matrix(fit), 2L, st$center), 2L, st$scale, "/")
  z <- x %*% fit$mean
  sigma <- fit$scale * sqrt(rowSums(x^2))
  y <- as.integer(split$Species)
  right <- vapply(seq_len(nrow(x)), function(i) {
    vote_by_integration(z[i, ], sigma[i])[y[i]]
  }, numeric(1))
  gibbs <- mean(1 - right)
  expect_equal(fit$gibbs_error, gibbs, tolerance = 1e-9)
  kl <- sum(vapply(1:3, function(k) coordinate_kl(fit$mean[, k], fit$scale, 1),
                   numeric(1)))
  expect_equal(fit$kl, kl, tolerance = 1e-12)
  n <- nrow(x)
  expect_equal(fit$error_bound,
               upper_kl_root(gibbs, (kl + log(2 * sqrt(n) / 0.05)) / n),
               tolerance = 1e-8)
  expect_true(is.na(fit$bound))
  # the Gibbs probabilities of the training rows, and summary()'s drawn
  # error by class from each row's own class's probability
  expect_equal(predict(fit, type = "vote")[cbind(seq_len(n), y)], right,
               tolerance = 1e-9)
  expect_equal(summary(fit)$classes$gibbs_error,
               vapply(1:3, function(k) mean(1 - right[y == k]), numeric(1)),
               tolerance = 1e-9)
})

test_that("the joint error bound covers the drawn classifier's error over simulated sets", {
  centres <- matrix(c(0, 0, 1.5, 0, 0, 1.5), 2)
  draw <- function(n) {
    y <- sample(1:3, n, TRUE)
    x <- t(centres[, y]) + matrix(rnorm(2 * n, sd = 1.2), n)
    data.frame(x1 = x[, 1], x2 = x[, 2], class = factor(y))
  }
  held <- 0
  for (seed in 1:12) {
    set.seed(seed)
    train <- draw(80)
    test <- draw(20000)
    fit <- quorin(class ~ ., data = train, iterations = 200)
    prob <- predict(fit, test, type = "prob")
    risk <- mean(1 - prob[cbind(seq_len(nrow(test)), as.integer(test$class))])
    held <- held + (fit$error_bound >= risk)
  }
  # at epsilon = 0.05 a failure is possible but rare; none on these seeds
  expect_identical(held, 12)
})

test_that("quorin() fits K classes jointly by default, one against the rest on request", {
  split <- iris[c(1:35, 51:85, 101:135), ]
  test <- iris[-c(1:35, 51:85, 101:135), ]
  fit <- quorin(Species ~ ., data = split, lambda = 30, prior = "zero")
  expect_identical(fit$settings$multiclass, "joint")
  expect_identical(dim(coef(fit)), c(5L, 3L))
  expect_identical(dimnames(coef(fit)), list(names(coef(fit)[, 1]),
                                             levels(iris$Species)))
  link <- predict(fit, test)
  st <- fit$standardization
  x <- sweep(sweep(cbind(1, as.matrix(test[, 1:4])), 2L, st$center), 2L,
             st$scale, "/")
  expect_equal(unname(link), unname(x %*% fit$mean), tolerance = 1e-12)
  # the coefficients give the same scores on the scale given
  expect_equal(unname(link), unname(cbind(1, as.matrix(test[, 1:4])) %*% coef(fit)),
               tolerance = 1e-10)
  expect_identical(predict(fit, test, type = "class"),
                   stats::setNames(factor(levels(iris$Species)[max.col(link, "first")],
                                          levels(iris$Species)), rownames(test)))
  prob <- predict(fit, test, type = "prob")
  expect_equal(unname(rowSums(prob)), rep(1, nrow(test)), tolerance = 1e-10)
  expect_identical(predict(fit), fitted(fit))
  indicator <- outer(as.integer(split$Species), 1:3, "==")
  expect_equal(unname(residuals(fit)), unname(indicator - predict(fit, type = "prob")))
  # one against the rest is today's multiclass fit
  ovr <- quorin(Species ~ ., data = split, lambda = 30, multiclass = "ovr", prior = "zero")
  expect_s3_class(ovr, c("quorin_multi", "quorin_fit"), exact = TRUE)
  expect_identical(coef(ovr)[, "setosa"],
                   coef(quorin(Species == "setosa" ~ ., data = split, lambda = 30,
                               epsilon = 0.05 / 3, prior = "zero")))
  expect_error(quorin(Species ~ ., data = split, multiclass = "crammer", prior = "zero"),
               "`multiclass` must be one of \"joint\", \"ovr\"; it is \"crammer\"",
               fixed = TRUE)
  # a joint start has K blocks
  expect_error(quorin(Species ~ ., data = split, lambda = 30, init = rep(0, 5), prior = "zero"),
               "`init` must have length 15", fixed = TRUE)
})

test_that("the joint fit's optimum is where an independent optimiser of the plain objective ends", {
  fx <- joint_fixture(3L, 2L, seed = 21, n = 40L)
  frame <- data.frame(fx$x, class = factor(fx$y))
  fit <- quorin(class ~ ., data = frame, lambda = 12, standardize = FALSE,
                risk = "hinge")
  z <- plain_design(fx$x)
  f <- function(theta) {
    joint_plain_objective(theta[-10], exp(theta[10]), z, fx$y, 3L, 1, 12)
  }
  reference <- stats::optim(rep(0, 10), f, method = "BFGS",
                            control = list(reltol = 1e-14, maxit = 2000))
  expect_equal(c(fit$mean), reference$par[-10], tolerance = 1e-4)
  expect_equal(log(fit$scale), reference$par[10], tolerance = 1e-4)
  expect_lt(fit$objective - reference$value, 1e-8 * abs(reference$value))
})

test_that("the methods of a joint fit: summary, vcov, confint, tidy, glance, augment, plot and their checks", {
  gappy <- iris
  gappy$Sepal.Width[c(2, 60)] <- NA
  fit <- quorin(Species ~ ., data = gappy, lambda = 20, na.action = na.exclude)
  expect_identical(dim(predict(fit)), c(150L, 3L))
  expect_identical(unname(which(is.na(predict(fit, type = "class")))), c(2L, 60L))
  expect_identical(dim(residuals(fit)), c(150L, 3L))
  s <- summary(fit)
  expect_s3_class(s, "summary.quorin_joint")
  expect_identical(s$classes$n, c(49L, 49L, 50L))
  kept <- !is.na(predict(fit, type = "class"))
  expect_equal(s$training_error,
               mean(predict(fit, type = "class")[kept] != iris$Species[kept]))
  expect_output(print(s), "By class")
  expect_output(print(fit), "jointly")
  # K blocks of s^2 A A', one per class, nothing between them
  v <- vcov(fit)
  expect_identical(dim(v), c(15L, 15L))
  expect_identical(rownames(v)[6:7], c("versicolor:(Intercept)",
                                       "versicolor:Sepal.Length"))
  expect_identical(unname(v[1:5, 6:10]), matrix(0, 5, 5))
  st <- fit$standardization
  A <- diag(1 / st$scale)
  A[1, -1] <- -st$center[-1] / st$scale[-1]
  expect_equal(unname(v[11:15, 11:15]), fit$scale^2 * tcrossprod(A),
               tolerance = 1e-12)
  ci <- confint(fit, level = 0.9)
  expect_identical(dim(ci), c(5L, 2L, 3L))
  expect_equal(ci[, 2, "virginica"],
               coef(fit)[, "virginica"] + stats::qnorm(0.95) * sqrt(diag(v)[11:15]),
               tolerance = 1e-12)
  tidied <- Quorin:::tidy.quorin_fit(fit)
  expect_identical(tidied$estimate[tidied$class == "setosa"],
                   unname(coef(fit)[, "setosa"]))
  row <- Quorin:::glance.quorin_joint(fit)
  expect_identical(row$error_bound, fit$error_bound)
  expect_identical(row$classes, 3L)
  added <- Quorin:::augment.quorin_fit(fit, data = gappy)
  expect_identical(nrow(added), 150L)
  expect_equal(added$.prob_setosa[kept], unname(predict(fit, type = "prob")[kept, 1]))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit))
  expect_invisible(plot(fit, which = "coefficients", col = "red"))
  # arguments of other packages are refused with their meaning here
  expect_error(predict(fit, newx = iris), "`newx` is glmnet's and LiblineaR's name for `newdata`",
               fixed = TRUE)
  expect_error(coef(fit, s = "lambda.min"), "`s` is glmnet's choice of lambda",
               fixed = TRUE)
  expect_error(predict(fit, type = "response"), "type = \"prob\" here", fixed = TRUE)
  expect_error(plot(fit, which = 2), "glm's numbered diagnostic plots", fixed = TRUE)
  expect_error(logLik(fit), "has no likelihood", fixed = TRUE)
  expect_error(vcov(fit, complete = TRUE), "aliased columns are always there",
               fixed = TRUE)
})

test_that("quorin_select() chooses lambda for a joint fit by the error bound; the hinge criterion is refused", {
  split <- iris[c(1:35, 51:85, 101:135), ]
  grid <- c(3000, 10, 75, 300)
  for (risk in c("hinge", "gibbs")) {
    chosen <- quorin_select(Species ~ ., data = split, lambda = grid, risk = risk,
                            criterion = "error", prior = "zero")
    expect_s3_class(chosen, c("quorin_select", "quorin_joint", "quorin_fit"),
                    exact = TRUE)
    fits <- warm_chain(grid, function(lambda, init) {
      quorin(Species ~ ., data = split, lambda = lambda, init = init, risk = risk, prior = "zero")
    })
    errors <- vapply(fits, `[[`, numeric(1), "error_bound")
    expect_equal(chosen$selection$error_bound, errors, tolerance = 1e-12,
                 label = risk)
    best <- which.min(errors)
    expect_identical(chosen$settings$lambda, grid[best], label = risk)
    expect_identical(coef(chosen), coef(fits[[best]]), label = risk)
    expect_identical(chosen$settings$risk, risk)
  }
  # no union over the grid: the bounds and the fit at epsilon itself
  expect_identical(chosen$settings$epsilon, 0.05)
  expect_output(print(chosen), "the choice costs nothing")
  expect_output(print(quorin_select(Species ~ ., data = split, lambda = grid, prior = "zero")),
                "the\n  choice costs it nothing")
  expect_error(quorin_select(Species ~ ., data = split, criterion = "hinge", prior = "zero"),
               "criterion = \"hinge\" needs hinge bounds, which the joint fit of 3 classes does not have",
               fixed = TRUE)
})

test_that("a joint fit without lambda chooses its risk with lambda by the held-out error", {
  fit <- quorin(Species ~ ., data = iris, prior = "zero")
  errors <- fit$selection[c("heldout_error_hinge", "heldout_error_gibbs")]
  walked <- which(!is.na(errors$heldout_error_hinge))
  expect_identical(walked, which(!is.na(errors$heldout_error_gibbs)))
  # the smallest held-out error of either risk, and that risk's fit
  best <- which(fit$selection$selected)
  risk <- fit$settings$risk
  expect_identical(errors[[paste0("heldout_error_", risk)]][best],
                   min(unlist(errors[walked, ])))
  for (risk_given in c("hinge", "gibbs")) {
    one <- quorin(Species ~ ., data = iris, risk = risk_given, prior = "zero")
    full <- quorin_select(Species ~ ., data = iris, risk = risk_given, prior = "zero")
    # a risk given is the only one walked, with the same fold fits as the
    # selection's
    walked <- which(!is.na(one$selection$heldout_error))
    expect_identical(one$selection$heldout_error[walked],
                     full$selection$heldout_error[walked], label = risk_given)
    expect_identical(one$settings$risk, risk_given)
    expect_true(one$converged, label = risk_given)
  }
  at <- quorin(Species ~ ., data = iris, risk = risk,
               lambda = fit$settings$lambda, prior = "zero")
  expect_equal(coef(fit), coef(at), tolerance = 1e-4)
})
