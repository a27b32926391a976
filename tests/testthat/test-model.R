# The model of a fit's data (what quorin() fits): its sums against the
# plain-R objective and gradient of the design it stands for, dense and
# sparse, full and sampled, on any number of threads and however its passes
# are cut into blocks, waves and chunks.

# The designs a model reads: intercept and standardisation, the columns as
# they are, and a scale alone; `columns` leaves one out where there are
# several.
designs <- function(fx) {
  center <- colMeans(fx$x)
  spread <- apply(fx$x, 2L, stats::sd)
  Filter(Negate(is.null), list(
    standardised = list(intercept = TRUE, center = center, scale = spread),
    plain = list(intercept = FALSE),
    scaled = list(intercept = TRUE, scale = spread + 1),
    subset = if (fx$p > 1) list(intercept = TRUE, columns = seq_len(fx$p)[-2],
                                center = center[-2], scale = spread[-2])))
}

build <- function(fx, kind, task, d, ...) {
  columns <- if (is.null(d$columns)) seq_len(fx$p) else d$columns
  model_of(as_kind(fx$x, kind), task, fx$y, d$intercept, d$center, d$scale,
           columns, ...)
}

plain_of <- function(fx, d) {
  columns <- if (is.null(d$columns)) seq_len(fx$p) else d$columns
  plain_design(fx$x, d$intercept, d$center, d$scale, columns)
}

# Passes cut as small as they go: blocks of a few rows, terms and
# positives, tiles of a few negatives, one block of positives per wave,
# and no room for the pairs' distances.
small_blocks <- list(rows = 3, terms = 2, chunk = 2, positives = 2,
                     negatives = 3, wave = 1, pair_budget = 0)

expect_plain_evaluation <- function(model, z, y, m, s, label,
                                    selection = NULL, batch = 0L,
                                    task = "classification") {
  Y <- matrix(y)
  if (is.null(selection)) selection <- full_terms(task, Y, nrow(z))
  ev <- model_evaluation(model, m, s, batch = batch)
  want <- plain_objective(task, m, s, z, Y, 2, 7, selection)
  expect_equal(ev$objective, want, tolerance = 1e-12, label = label)
  expect_equal(ev$gradient, plain_gradient(task, m, s, z, Y, 2, 7, selection),
               tolerance = 1e-12, label = label)
  expect_equal(ev$risk, (want - gauss_regulariser(m, s, 2)) / 7,
               tolerance = 1e-12, label = label)
}

test_that("full evaluations give the plain-R objective, gradient and risk", {
  tunings <- list(default = NULL, small = small_blocks)
  for (task in tasks) for (kind in data_kinds) for (p in c(1L, 7L, 8L, 9L, 31L, 32L, 33L)) {
    fx <- model_fixture(p, seed = p)
    for (name in names(ds <- designs(fx))) {
      d <- ds[[name]]
      z <- plain_of(fx, d)
      set.seed(p)
      m <- rnorm(ncol(z), sd = 0.3)
      for (tuning in names(tunings)) {
        model <- build(fx, kind, task, d, tuning = tunings[[tuning]])
        for (s in c(0.05, 0.9)) {
          # twice: the first pass fills the pairs' distances, the next reads
          for (round in 1:2) {
            expect_plain_evaluation(model, z, fx$y, m, s,
                                    sprintf("%s %s p %d %s %s s %g", task, kind,
                                            p, name, tuning, s), task = task)
          }
        }
      }
    }
  }
})

test_that("terms far from their margins (|z| past 40) take their limits", {
  fx <- model_fixture(7L, seed = 16)
  d <- designs(fx)$standardised
  z <- plain_of(fx, d)
  set.seed(16)
  m <- rnorm(ncol(z), sd = 0.3)
  for (task in tasks) for (kind in data_kinds) {
    model <- build(fx, kind, task, d)
    label <- paste(task, kind)
    # at s = 0.01 some terms lie within 40 spreads of their margin, most
    # beyond, on both sides
    pairs <- full_terms(task, matrix(fx$y), fx$n)
    a <- term_vectors(task, z, matrix(fx$y), pairs$terms)
    far <- abs((1 - drop(a %*% m)) / (0.01 * sqrt(rowSums(a^2))))
    expect_true(any(far < 40) && any(far > 40), label = label)
    expect_plain_evaluation(model, z, fx$y, m, 0.01, label, task = task)
    got <- ns_model$model_summary(model, m, 0.01)
    expect_equal(got$error / got$terms, direct_gibbs(task, z, fx$y, m, 0.01),
                 tolerance = 1e-12, label = label)
  }
})

test_that("a copy of X large enough for pages of its own gives the plain-R values", {
  # 12,000 x 50 doubles (4.6 MiB) are held in pages mapped for the copy: on
  # one thread all at once, on several by the threads that write them,
  # from a page table's boundary
  set.seed(41)
  n <- 12000L
  x <- matrix(rnorm(n * 50L, mean = 3), n, 50L)
  y <- ifelse(x[, 1] + rnorm(n) > 3, 1, -1)
  center <- colMeans(x)
  spread <- apply(x, 2L, sd)
  z <- plain_design(x, TRUE, center, spread)
  m <- rnorm(51L, sd = 0.1)
  for (threads in c(1L, 3L)) {
    label <- sprintf("mapped copy, %d threads", threads)
    model <- model_of(x, "classification", y, TRUE, center, spread,
                      threads = threads)
    expect_plain_evaluation(model, z, y, m, 0.2, label)
    rows <- ns_model$model_summary(model, m, 0.2)
    expect_equal(rows$score, drop(z %*% m), tolerance = 1e-12, label = label)
    expect_equal(rows$norm, sqrt(rowSums(z^2)), tolerance = 1e-12,
                 label = label)
    ns_model$model_free(model)
  }
})

test_that("passes of more blocks than a round of the team's partial sums give the plain-R values", {
  # blocks of one row, term and positive: 200 blocks of rows and 100 of
  # drawn terms per chunk, more than the 64 whose partial sums lie side by
  # side in memory
  fx <- model_fixture(5L, seed = 21, n = 200L)
  d <- designs(fx)$standardised
  z <- plain_of(fx, d)
  m <- seq(-0.4, 0.5, length.out = ncol(z))
  tuning <- list(rows = 1, terms = 1, chunk = 100, positives = 1,
                 negatives = 7)
  models <- list()
  for (task in tasks) for (kind in data_kinds) {
    label <- paste(task, kind)
    models[[label]] <- build(fx, kind, task, d, threads = 3L, tuning = tuning)
    expect_plain_evaluation(models[[label]], z, fx$y, m, 0.3, label,
                            task = task)
  }
  skip_without_draws()
  for (task in tasks) for (kind in data_kinds) {
    label <- paste(task, kind)
    set.seed(5)
    selection <- drawn_terms(task, fx$y, 333L)
    set.seed(5)
    expect_plain_evaluation(models[[label]], z, fx$y, m, 0.3,
                            paste(label, "sampled"), selection, batch = 333L,
                            task = task)
  }
})

test_that("sampled evaluations give the plain-R values of the drawn terms", {
  skip_without_draws()
  for (task in tasks) for (kind in data_kinds) for (p in c(3L, 9L, 33L)) {
    fx <- model_fixture(p, seed = 40 + p)
    d <- designs(fx)$standardised
    z <- plain_of(fx, d)
    m <- seq(-0.5, 0.5, length.out = ncol(z))
    for (tuning in list(NULL, small_blocks)) {
      model <- build(fx, kind, task, d, tuning = tuning)
      for (k in c(1L, 7L, 333L)) {
        set.seed(k)
        selection <- drawn_terms(task, fx$y, k)
        after <- .Random.seed
        set.seed(k)
        label <- sprintf("%s %s p %d batch %d", task, kind, p, k)
        expect_plain_evaluation(model, z, fx$y, m, 0.6, label, selection,
                                batch = k, task = task)
        expect_identical(.Random.seed, after, label = label)
      }
    }
  }
})

test_that("a full evaluation leaves R's random stream alone", {
  fx <- model_fixture(4L, seed = 2)
  for (task in tasks) for (kind in data_kinds) {
    model <- build(fx, kind, task, designs(fx)$standardised)
    set.seed(1)
    before <- .Random.seed
    model_evaluation(model, rep(0.1, 5), 0.5)
    ns_model$model_summary(model, rep(0.1, 5), 0.5)
    expect_identical(.Random.seed, before, label = paste(task, kind))
  }
})

test_that("the gradient is the derivative of the objective", {
  fx <- model_fixture(9L, seed = 5)
  for (task in tasks) for (kind in data_kinds) {
    model <- build(fx, kind, task, designs(fx)$standardised)
    m <- seq(-0.4, 0.4, length.out = 10)
    for (s in c(0.2, 1.3)) {
      f <- function(par) model_evaluation(model, par[1:10], par[11])$objective
      expect_equal(model_evaluation(model, m, s)$gradient, num_grad(f, c(m, s)),
                   tolerance = 1e-7, label = paste(task, kind, s))
    }
  }
})

test_that("dense and sparse models agree", {
  fx <- model_fixture(12L, seed = 8)
  for (task in tasks) for (name in names(ds <- designs(fx))) {
    d <- ds[[name]]
    models <- lapply(stats::setNames(data_kinds, data_kinds),
                     function(kind) build(fx, kind, task, d))
    m <- seq(-0.3, 0.6, length.out = ncol(plain_of(fx, d)))
    run <- function(model) {
      set.seed(3)
      list(full = model_evaluation(model, m, 0.4),
           sampled = model_evaluation(model, m, 0.4, batch = 50L),
           summary = ns_model$model_summary(model, m, 0.4),
           descent = ns_model$model_descend(model, c(m, log(0.4)), 20L, 2, 7,
                                            FALSE, 0L, TRUE),
           stream = .Random.seed)
    }
    expect_equal(run(models$sparse), run(models$dense), tolerance = 1e-12,
                 label = paste(task, name))
  }
})

test_that("every result is identical on 1, 2, 3 and 8 threads", {
  fx <- model_fixture(10L, seed = 9, n = 90L)
  for (task in tasks) for (kind in data_kinds) for (tuning in list(NULL, small_blocks)) {
    d <- designs(fx)$standardised
    m <- seq(-0.3, 0.6, length.out = 11)
    run <- function(threads) {
      model <- build(fx, kind, task, d, threads = threads, tuning = tuning)
      set.seed(4)
      list(full = model_evaluation(model, m, 0.4),
           sampled = model_evaluation(model, m, 0.4, batch = 77L),
           summary = ns_model$model_summary(model, m, 0.4),
           descent = ns_model$model_descend(model, c(m, log(0.4)), 30L, 2, 7,
                                            TRUE, 0L, TRUE),
           sampled_descent = ns_model$model_descend(model, m, 30L, 2, 7, FALSE,
                                                    13L, FALSE),
           stream = .Random.seed)
    }
    one <- run(1L)
    for (threads in c(2L, 3L, 8L)) {
      expect_identical(run(threads), one,
                       label = sprintf("%s %s %d threads %s", task, kind,
                                       threads, if (is.null(tuning)) "" else "small"))
    }
  }
})

test_that("the descent over the model is the plain-R descent", {
  skip_without_draws()
  fx <- model_fixture(5L, seed = 12)
  d <- designs(fx)$standardised
  z <- plain_of(fx, d)
  # Sampled steps take the modules' seeds; full ones none, and the plain
  # descent's full steps are compared on their values alone, over fewer
  # steps: normalised steps on a small gradient magnify the last bits.
  for (task in tasks) for (kind in data_kinds) for (batch in c(0L, 9L)) {
    model <- build(fx, kind, task, d)
    init <- c(rep(0.1, ncol(z)), log(0.5))
    steps <- if (batch == 0L) 15L else 40L
    set.seed(6)
    got <- ns_model$model_descend(model, init, steps, 2, 7, FALSE, batch, TRUE)
    after <- .Random.seed
    set.seed(6)
    want <- descent_reference(task_model(task, z, matrix(fx$y), 2, 7),
                              init[seq_len(ncol(z))], init[ncol(z) + 1L],
                              fx$n, steps, batch, FALSE)
    label <- paste(task, kind, batch)
    expect_equal(got$m, want$m, tolerance = 1e-10, label = label)
    expect_equal(got$s, want$s, tolerance = 1e-10, label = label)
    expect_equal(got$objective, want$objValue, tolerance = 1e-10, label = label)
    if (batch > 0L) expect_identical(after, .Random.seed, label = label)
  }
})

test_that("fits that share a model get their own labels", {
  fx <- model_fixture(6L, seed = 13)
  d <- designs(fx)$standardised
  other <- rev(fx$y)
  m <- seq(-0.2, 0.3, length.out = 7)
  for (task in tasks) for (kind in data_kinds) {
    shared <- build(fx, kind, task, d)
    first <- model_evaluation(shared, m, 0.3)
    ns_model$model_labels(shared, other)
    second <- model_evaluation(shared, m, 0.3)
    alone <- fx
    alone$y <- other
    expect_identical(second, model_evaluation(build(alone, kind, task, d), m, 0.3),
                     label = paste(task, kind))
    expect_false(identical(first, second))
    expect_identical(ns_model$model_summary(shared, m, 0.3),
                     ns_model$model_summary(build(alone, kind, task, d), m, 0.3),
                     label = paste(task, kind))
  }
})

test_that("a summary gives the rows' scores and norms and the drawn error", {
  fx <- model_fixture(7L, seed = 14)
  for (task in tasks) for (kind in data_kinds) for (name in c("standardised", "plain"))
  for (small in c(FALSE, TRUE)) {
    d <- designs(fx)[[name]]
    z <- plain_of(fx, d)
    m <- seq(-0.5, 0.5, length.out = ncol(z))
    model <- build(fx, kind, task, d, tuning = if (small) small_blocks)
    got <- ns_model$model_summary(model, m, 0.3)
    label <- paste(task, kind, name, if (small) "small blocks")
    expect_equal(got$score, drop(z %*% m), tolerance = 1e-13, label = label)
    expect_equal(got$norm, sqrt(rowSums(z^2)), tolerance = 1e-13, label = label)
    expect_equal(got$error / got$terms,
                 direct_gibbs(task, z, fx$y, m, 0.3), tolerance = 1e-12,
                 label = label)
  }
  # without labels (new rows to predict): scores and norms only
  model <- model_of(fx$x, "classification", NULL)
  got <- ns_model$model_summary(model, rep(0.1, 8), 0.3)
  expect_identical(got$terms, 0)
  expect_error(ns_model$model_sums(model, rep(0.1, 8), 0.3), "no labels",
               fixed = TRUE)
})

test_that("a summary after an evaluation reads that pass's scores only at its point", {
  fx <- model_fixture(7L, seed = 17)
  d <- designs(fx)$standardised
  z <- plain_of(fx, d)
  m <- seq(-0.5, 0.5, length.out = ncol(z))
  for (kind in data_kinds) {
    model <- build(fx, kind, "classification", d)
    for (at in list(m, rev(m))) {
      model_evaluation(model, m, 0.3)
      got <- ns_model$model_summary(model, at, 0.3)
      expect_equal(got$score, drop(z %*% at), tolerance = 1e-13, label = kind)
      expect_equal(got$error / got$terms,
                   direct_gibbs("classification", z, fx$y, at, 0.3),
                   tolerance = 1e-12, label = kind)
    }
    # a sampled evaluation leaves the last whole pass's scores as they were
    set.seed(3)
    model_evaluation(model, rev(m), 0.3, batch = 5L)
    expect_equal(ns_model$model_summary(model, rev(m), 0.3)$score,
                 drop(z %*% rev(m)), tolerance = 1e-13, label = kind)
  }
})

test_that("a freed model is refused", {
  fx <- model_fixture(3L, seed = 15)
  model <- build(fx, "dense", "classification", designs(fx)$plain)
  ns_model$model_free(model)
  expect_error(model_evaluation(model, rep(0, 3), 0.5), "no longer valid",
               fixed = TRUE)
})

test_that("a model is built only for a task it holds, named as R names it", {
  fx <- model_fixture(3L, seed = 19)
  columns <- seq_len(fx$p)
  dense <- function(task, classes = 0L) {
    function() ns_model$model_build(fx$x, task, columns, TRUE, NULL, NULL, 1L,
                                    NULL, classes)
  }
  shards <- function(task) {
    function() ns_model$shards_model_build(task, 60, 20, 40, 4L, identity,
                                           identity, identity, identity)
  }
  every <- "task must be \"classification\", \"ranking\" or \"joint\""
  refused <- list(
    list(build = dense("multiclass", 3L), says = every),
    list(build = dense(""), says = every),
    list(build = dense("joint", 1L),
         says = "classes must be at least 2 for a joint model"),
    list(build = shards("multiclass"), says = every))
  for (case in refused) {
    expect_error(case$build(), case$says, fixed = TRUE)
  }
  for (task in c("classification", "ranking")) {
    expect_s3_class(dense(task)(), "quorin_model")
  }
  for (task in c("classification", "ranking", "joint")) {
    expect_s3_class(shards(task)(), "quorin_model")
  }
  joint <- dense("joint", 3L)()
  ns_model$model_labels(joint, rep_len(1:3, fx$n))
  expect_length(ns_model$model_sums(joint, rep(0, 3 * (fx$p + 1)), 0.5)$gradient,
                3 * (fx$p + 1))
})

# Thread identity holds for any fixed order, so the order itself is pinned:
# each term's sums from model_sums_at(), added in term order within blocks
# of `rows` terms and the blocks' sums in block order, are the bits of the
# pass; magnitudes that span six decades make any other order differ.
test_that("a dense pass adds its terms in blocks, and the blocks in order, bit for bit", {
  set.seed(3)
  n <- 50
  x <- matrix(rnorm(n * 3) * 10^runif(n * 3, -3, 3), n, 3)
  y <- rep_len(c(1, -1, -1), n)
  m <- c(0.3, -0.2, 0.5, 0.1)
  block <- 8
  blocks <- split(seq_len(n), ceiling(seq_len(n) / block))
  for (threads in 1:2) {
    model <- model_of(x, "classification", y, threads = threads,
                      tuning = list(rows = block, terms = block))
    pass <- ns_model$model_sums(model, m, 0.7)
    terms <- lapply(seq_len(n), function(i) {
      ns_model$model_sums_at(model, m, 0.7, i, integer())
    })
    added <- function(field, order) {
      total <- 0
      for (b in order) {
        part <- 0
        for (i in b) part <- part + terms[[i]][[field]]
        total <- total + part
      }
      total
    }
    for (field in c("value", "gradient")) {
      label <- paste(field, threads, "threads")
      expect_identical(pass[[field]], added(field, blocks), label = label)
      # the fixture tells the orders apart
      expect_false(identical(added(field, rev(blocks)), added(field, blocks)),
                   label = label)
    }
  }
})
