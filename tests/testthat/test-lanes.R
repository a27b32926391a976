# The row kernels of every vector width give the same results to the bit
# (src/model/row_kernels.h): each width that this machine runs, forced
# through QUORIN_LANES when the model is built, against the kernels without
# vector registers.

lanes_here <- function() {
  widest <- ns_model$row_lanes()[["machine"]]
  Filter(function(l) l <= widest, c(1L, 2L, 4L, 8L))
}

with_lanes <- function(lanes, code) {
  withr::local_envvar(QUORIN_LANES = as.character(lanes))
  force(code)
}

test_that("QUORIN_LANES picks the kernels of a model, up to the machine's widest", {
  widest <- ns_model$row_lanes()[["machine"]]
  expect_true(widest %in% c(1L, 2L, 4L, 8L))
  cases <- list(
    list(asked = "1", lanes = 1L),
    list(asked = "3", lanes = min(2L, widest)),
    list(asked = "4", lanes = min(4L, widest)),
    list(asked = "16", lanes = widest),
    list(asked = "", lanes = widest),
    list(asked = "none", lanes = widest)
  )
  for (case in cases) {
    chosen <- with_lanes(case$asked, ns_model$row_lanes()[["chosen"]])
    expect_identical(chosen, case$lanes, info = case$asked)
  }
})

# Widths of rows around the kernels' edges: below one register, exactly
# eight, a tail after whole groups of eight, and more than the eight
# registers that the gradient's sums keep at a time (64 with eight lanes).
lane_cases <- list(
  list(task = "classification", p = 1L, intercept = TRUE),
  list(task = "classification", p = 8L, intercept = FALSE),
  list(task = "classification", p = 13L, intercept = TRUE),
  list(task = "classification", p = 75L, intercept = FALSE),
  list(task = "ranking", p = 13L, intercept = TRUE),
  list(task = "ranking", p = 3L, intercept = FALSE),
  list(task = "joint", p = 13L, intercept = TRUE),
  list(task = "joint", p = 70L, intercept = FALSE)
)

# A model's full and drawn sums and its summary, built with `lanes`.
lane_results <- function(case, lanes) {
  d <- labelled_rows(301, case$p, seed = 40 + case$p,
                     classes = if (case$task == "joint") 3L)
  with_lanes(lanes, {
    model <- ns_model$model_build(d$x, case$task, seq_len(case$p),
                                  case$intercept, NULL, NULL, 1L, NULL,
                                  if (case$task == "joint") 3L else 0L)
    on.exit(ns_model$model_free(model))
    ns_model$model_labels(model, as.double(d$y))
    k <- (case$p + case$intercept) * if (case$task == "joint") 3L else 1L
    set.seed(3)
    m <- rnorm(k, sd = 0.3)
    set.seed(11)
    list(full = ns_model$model_sums(model, m, 0.4, 0L),
         drawn = ns_model$model_sums(model, m, 0.4, 17L),
         summary = ns_model$model_summary(model, m, 0.4))
  })
}

test_that("every width's sums and summaries are those without vector registers, to the bit", {
  widths <- lanes_here()
  for (case in lane_cases) {
    plain <- lane_results(case, 1L)
    for (lanes in widths[-1L]) {
      expect_identical(lane_results(case, lanes), plain,
                       info = sprintf("%s, p = %d, %d lanes", case$task,
                                      case$p, lanes))
    }
  }
})

test_that("a default fit is the same at every width", {
  widths <- lanes_here()
  d <- labelled_rows(400, 11, seed = 9, labels = "rule")
  fit_at <- function(lanes, task) {
    with_lanes(lanes, quorin(d$x, d$y, task = task, progress = FALSE,
                             threads = 1L))
  }
  for (task in c("classification", "ranking")) {
    plain <- fit_at(1L, task)
    for (lanes in widths[-1L]) {
      expect_identical(coef(fit_at(lanes, task)), coef(plain),
                       info = sprintf("%s, %d lanes", task, lanes))
      expect_identical(fit_at(lanes, task)$error_bound, plain$error_bound)
    }
  }
})

# A pass of many blocks: the sums of the terms' values and scales run four
# blocks of 8192 rows at a time, with the blocks that are left one at a
# time, and each row asks for rows ahead of it up to the last row.
test_that("a long pass agrees with the plain sums at every width and on threads", {
  n <- 2L * 4L * 8192L + 3L * 8192L + 5L
  d <- labelled_rows(n, 3L, seed = 31)
  z <- plain_design(d$x)
  m <- c(0.2, -0.7, 0.4, 0.9)
  expected <- weighted_plain_sums("classification", z, d$y, rep(1, n), m, 0.6)
  first <- NULL
  for (lanes in lanes_here()) for (threads in c(1L, 3L)) {
    sums <- with_lanes(lanes, {
      model <- model_of(d$x, "classification", d$y, threads = threads)
      on.exit(ns_model$model_free(model))
      ns_model$model_sums(model, m, 0.6, 0L)
    })
    info <- sprintf("%d lanes, %d threads", lanes, threads)
    expect_equal(sums$value, expected$value, tolerance = 1e-12, info = info)
    expect_equal(sums$scale, expected$scale, tolerance = 1e-12, info = info)
    expect_equal(sums$gradient, expected$gradient, tolerance = 1e-12, info = info)
    if (is.null(first)) first <- sums
    expect_identical(sums, first, info = info)
  }
})
