test_that("labels are coded to -1/+1 and decoded back to the user's labels", {
  cases <- list(
    list(y = factor(c("No", "Yes", "No", "Yes")), coded = c(-1, 1, -1, 1)),
    # the second level is the positive class, whatever the alphabet says
    list(y = factor(c("b", "a", "a"), levels = c("b", "a")), coded = c(-1, 1, 1)),
    list(y = c(TRUE, FALSE, FALSE, TRUE), coded = c(1, -1, -1, 1)),
    list(y = c(0, 1, 1, 0, 1), coded = c(-1, 1, 1, -1, 1)),
    list(y = c(1L, 0L, 0L), coded = c(1, -1, -1)),
    list(y = c(-1, 1, 1, -1), coded = c(-1, 1, 1, -1)),
    list(y = matrix(c(1, -1, -1)), coded = c(1, -1, -1)),
    list(y = data.frame(z = c(FALSE, TRUE)), coded = c(-1, 1))
  )
  for (case in cases) {
    coded <- Quorin:::encode_labels(case$y)
    expect_identical(coded$y, case$coded)
    back <- Quorin:::decode_labels(coded$y > 0, coded$labels)
    expected <- if (is.matrix(case$y)) drop(case$y) else case$y
    if (is.data.frame(expected)) expected <- expected[[1]]
    if (is.integer(expected)) expected <- as.numeric(expected)
    expect_identical(back, expected)
  }
  # an unused level is dropped, the two used ones keep their order
  three <- factor(c("lo", "hi", "lo"), levels = c("lo", "mid", "hi"))
  coded <- Quorin:::encode_labels(three)
  expect_identical(coded$y, c(-1, 1, -1))
  expect_identical(coded$labels$levels, c("lo", "hi"))
})

test_that("predict(type = \"class\") answers in the labels of the fit", {
  d <- interface_data()
  up <- d$frame$label == "up"
  forms <- list(d$frame$label, up, as.numeric(up), ifelse(up, 1, -1),
                factor(ifelse(up, "yes", "no")))
  reference <- quorin(d$x, d$y, iterations = 30)
  for (y in forms) {
    fit <- quorin(d$x, y, iterations = 30)
    expect_equal(coef(fit), coef(reference))
    classes <- predict(fit, type = "class")
    expect_identical(class(classes), class(y))
    if (is.factor(y)) expect_identical(levels(classes), levels(y))
    positive <- predict(fit) > 0
    expect_identical(unname(classes), Quorin:::decode_labels(positive, fit$labels))
    expect_identical(sort(unique(unname(classes))), sort(unique(y)))
  }
})

test_that("labels of any other kind are refused, showing the values found", {
  cases <- list(
    list(y = c(1, 2, 3, 1), message = "`y` must be a two-level factor, logical, 0/1 or -1/+1; found numeric values: 1, 2, 3"),
    list(y = c(-1, 0, 1, 1), message = "found numeric values: -1, 0, 1"),
    list(y = c("a", "b", "a", "b"), message = "found character values: \"a\", \"b\""),
    list(y = factor(c("x", "y", "z", "x")), message = "`y` must have two classes; found 3: \"x\", \"y\", \"z\""),
    list(y = c(0.5, 1.5, 0.5, 1.5), message = "found numeric values: 0.5, 1.5"),
    list(y = c(1, 1, 1, 1), message = "`y` has a single class (1)"),
    list(y = factor(c("No", "No", "No", "No"), levels = c("No", "Yes")),
         message = "`y` has a single class (\"No\")"),
    list(y = c(TRUE, NA, FALSE, TRUE), message = "`y` has 1 missing values"),
    list(y = list(1, -1, 1, -1), message = "`y` must be a vector or a factor, one label per observation; it is a list"),
    list(y = matrix(c(1, -1), 4, 2), message = "`y` must be a vector or a factor, one label per observation; it is a matrix")
  )
  x <- matrix(c(1, 2, 3, 4, 2, 1, 0, 1), ncol = 2)
  for (case in cases) {
    expect_error(Quorin:::encode_labels(case$y), case$message, fixed = TRUE)
    # a factor of more than two classes is the multiclass fit's
    if (is.factor(case$y) && nlevels(case$y) > 2L) {
      expect_s3_class(suppressWarnings(quorin(x, case$y, iterations = 5)),
                      "quorin_joint")
    } else {
      expect_error(quorin(x, case$y), case$message, fixed = TRUE)
    }
  }
})

test_that("a score of exactly 0 predicts the negative class in every label coding", {
  d <- interface_data()
  x <- d$x
  x[1, ] <- 0  # without an intercept a zero row scores exactly 0
  up <- d$frame$label == "up"
  codings <- list(
    list(y = d$frame$label, negative = factor("down", levels = c("down", "up"))),
    list(y = up, negative = FALSE),
    list(y = as.numeric(up), negative = 0),
    list(y = ifelse(up, 1, -1), negative = -1))
  new <- rbind(c(0, 0), c(1, 1), c(-1, -1))
  colnames(new) <- colnames(x)
  for (coding in codings) {
    info <- class(coding$y)[1]
    fit <- quorin(x, coding$y, iterations = 30, intercept = FALSE)
    expect_identical(unname(predict(fit, new)[1]), 0, info = info)
    classes <- unname(predict(fit, new, type = "class"))
    expect_identical(classes[1], coding$negative, info = info)
    # The other two rows score on either side of 0: both classes come back.
    expect_identical(sort(unique(classes[2:3])), sort(unique(coding$y)), info = info)
    expect_identical(unname(predict(fit, type = "class")[1]), coding$negative,
                     info = info)
  }
})
