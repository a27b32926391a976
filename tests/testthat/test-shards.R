# Fits over shards held by the nodes of a cluster: the fit of the rows put
# together, to the bit from one run to the next and on any number of
# threads per node; faults that end a fit at once, naming the node and the
# shard; an interrupt that leaves the cluster usable.

skip_on_cran()
skip_if_not_installed("parallel")

cl <- local_cluster(3)
withr::defer(stop_cluster(cl), teardown_env())

test_that("the nodes load this build of the package", {
  here <- find.package("Quorin")
  there <- parallel::clusterCall(cl, function() find.package("Quorin"))
  expect_identical(unique(unlist(there)), here)
})

test_that("shards are split in runs over the nodes, and print by node", {
  fx <- shards_fixture()
  sh <- shards_of(cl, fx)
  expect_identical(sh$assignment, list(1:2, 3L, 4:5))
  expect_equal(dim(sh), c(160, 4))
  expect_identical(sh$rows, as.integer(diff(fx$cuts)))
  shown <- capture.output(print(sh))
  expect_match(shown[1L], "5 shards on 3 nodes, 160 rows of 4 dense columns")
  rows <- read.table(text = shown[-1L], header = TRUE)
  expect_identical(rows$rows, c(41L, 34L, 85L))
  expect_identical(rows$shards, c("1-2", "3", "4-5"))
  expect_identical(rows$positive, c(sum(fx$y[1:41] == "up"),
                                    sum(fx$y[42:75] == "up"),
                                    sum(fx$y[76:160] == "up")))
})

test_that("a fit over shards is the fit of the rows put together", {
  # Uneven shards, one of a single row and one of a single class, on nodes
  # of one and two shards; a column aliased in all but one shard.
  fx <- shards_fixture()
  cases <- expand.grid(task = c("classification", "ranking"),
                       kind = c("dense", "sparse"),
                       optimizer = c("lbfgs", "descent", "sampled"),
                       stringsAsFactors = FALSE)
  for (kind in c("dense", "sparse")) {
    sh <- shards_of(cl, fx, kind)
    whole <- all_rows(fx, kind)
    for (k in which(cases$kind == kind)) {
      cs <- cases[k, ]
      args <- list(task = cs$task, lambda = 15, prior = "zero")
      # The descent's steps of fixed length bounce about the optimum once
      # they reach it, where sums that differ in their last bits (these, or
      # those of the same rows in another order) drift apart: 25 steps stay
      # short of it.
      if (cs$optimizer != "lbfgs") {
        args <- c(args, optimizer = "descent", iterations = 25,
                  if (cs$optimizer == "sampled") list(batch_size = 23))
      }
      set.seed(8)
      one <- suppressMessages(do.call(quorin, c(list(whole, fx$y), args)))
      set.seed(8)
      sharded <- suppressMessages(do.call(quorin, c(list(sh), args)))
      label <- paste(cs, collapse = " ")
      expect_same_fit(sharded, one, label)
      expect_identical(sharded$aliased, one$aliased, label = label)
      expect_equal(summary(sharded)[c("training_error", "training_auc")],
                   summary(one)[c("training_error", "training_auc")],
                   tolerance = 1e-12, label = label)
    }
  }
})

test_that("a selection over shards is the selection over the rows put together", {
  fx <- shards_fixture()
  sh <- shards_of(cl, fx)
  for (task in c("classification", "ranking")) {
    grid <- c(3, 10, 30, 90)
    one <- suppressWarnings(quorin_select(fx$x, fx$y, lambda = grid, task = task, prior = "zero"))
    sharded <- suppressWarnings(quorin_select(sh, lambda = grid, task = task, prior = "zero"))
    expect_equal(sharded$selection, one$selection, tolerance = 1e-10, label = task)
    expect_s3_class(sharded, c("quorin_select", "quorin_sharded", "quorin", "quorin_fit"),
                    exact = TRUE)
    expect_same_fit(sharded, one, task)
  }
  # by a bound, the calibration of the value it chooses
  for (criterion in c("error", "hinge", "balanced")) {
    one <- suppressWarnings(quorin_select(fx$x, fx$y, lambda = grid, prior = "zero",
                                          criterion = criterion))
    sharded <- suppressWarnings(quorin_select(sh, lambda = grid,
                                              criterion = criterion))
    expect_equal(sharded$selection, one$selection, tolerance = 1e-10,
                 label = criterion)
    expect_equal(sharded$calibration, one$calibration, tolerance = 1e-8,
                 label = criterion)
  }
})

test_that("folds over shards are the folds of the rows put together", {
  # Held-out errors, the walk's choice and the calibration: the nodes deal
  # their rows to the folds from the class counts before their first shard
  # (shards of one class and of one row among them), a fold's fit weighs
  # its rows 0 on the nodes and draws from the fold's weights, and the
  # nodes count the held-out rows (for ranking the pairs in a fold, across
  # nodes) and send their out-of-fold scores.
  set.seed(21)
  given <- sample(rep(1:4, length.out = 160))
  weighted <- function(k, part) {
    part$weights <- fixture$w[(fixture$cuts[k] + 1):fixture$cuts[k + 1]]
    part
  }
  cases <- list(
    list(classes = 2L, kind = "dense", args = list()),
    list(classes = 2L, kind = "sparse", args = list(folds = given)),
    list(classes = 2L, kind = "dense", weights = TRUE,
         args = list(class_weights = "balanced", folds = 3)),
    list(classes = 2L, kind = "sparse", weights = TRUE, sampled = TRUE,
         args = list(folds = given)),
    list(classes = 2L, kind = "dense", args = list(task = "ranking")),
    list(classes = 2L, kind = "sparse", weights = TRUE,
         args = list(task = "ranking", folds = given)),
    list(classes = 2L, kind = "dense", sampled = TRUE,
         args = list(task = "ranking", folds = 3)),
    list(classes = 3L, kind = "dense", args = list()),
    list(classes = 3L, kind = "sparse", weights = TRUE,
         args = list(folds = given, class_weights = c(high = 2))),
    list(classes = 3L, kind = "dense", sampled = TRUE, args = list(folds = 4)))
  new_rows <- shards_fixture()$x[c(2, 60, 77, 150), ]
  for (case in cases) {
    fx <- shards_fixture(classes = case$classes)
    set.seed(13)
    fx$w <- sample(c(0, 0.5, 1, 2.5), 160, replace = TRUE)
    give_fixture(cl, fx)
    sh <- quorin_shards(cl, shard_loader(case$kind, if (isTRUE(case$weights))
      weighted), 1:5)
    whole <- all_rows(fx, case$kind)
    w <- if (isTRUE(case$weights)) fx$w
    label <- paste(case$classes, case$kind, names(case$args),
                   if (isTRUE(case$weights)) "weighted",
                   if (isTRUE(case$sampled)) "sampled")
    args <- case$args
    if (isTRUE(case$sampled)) {
      args <- c(args, optimizer = "descent", iterations = 20, batch_size = 17)
    }
    fits <- list(
      default = function(x, ...) quorin(x, ..., prior = "zero"),
      given = function(x, ...) quorin(x, ..., lambda = 20, prior = "zero"),
      selection = function(x, ...) quorin_select(x, ..., lambda = c(2, 20, 200), prior = "zero"))
    for (how in names(fits)) {
      set.seed(3)
      one <- suppressWarnings(do.call(fits[[how]],
                                      c(list(whole, fx$y, weights = w), args)))
      after_one <- runif(1)
      set.seed(3)
      sharded <- suppressWarnings(do.call(fits[[how]], c(list(sh), args)))
      at <- paste(label, how)
      expect_identical(runif(1), after_one, label = at)
      expect_equal(sharded$heldout, one$heldout, tolerance = 1e-10, label = at)
      expect_equal(sharded$selection, one$selection, tolerance = 1e-10,
                   label = at)
      expect_same_fit(sharded, one, at)
      expect_equal(sharded$calibration, one$calibration, tolerance = 1e-8,
                   label = at)
      if (!identical(case$args$task, "ranking")) {
        newdata <- as_kind(new_rows, case$kind)
        expect_equal(predict(sharded, newdata, type = "prob"),
                     predict(one, newdata, type = "prob"), tolerance = 1e-8,
                     label = at)
      }
    }
  }
})

test_that("the out-of-fold scores gathered for the calibration are bounded", {
  # Past calibration_rows held-out rows, every stride-th row of each fold
  # (by its rank among the fold's rows, in the order of all the rows) is
  # gathered: the curve is that of a plain-R fit on those rows of the
  # out-of-fold scores of the rows put together.
  ns <- asNamespace("Quorin")
  bound <- ns$calibration_rows
  unlockBinding("calibration_rows", ns)
  assign("calibration_rows", 45, envir = ns)
  on.exit({
    assign("calibration_rows", bound, envir = ns)
    lockBinding("calibration_rows", ns)
  })
  for (classes in c(2L, 3L)) {
    fx <- shards_fixture(classes = classes)
    sh <- shards_of(cl, fx)
    sharded <- suppressWarnings(quorin(sh, lambda = 20, folds = 3))
    # the out-of-fold scores of the rows put together, as their
    # cross-validation leaves them for the calibration
    seen <- new.env()
    suppressMessages(trace("calibrated_on", where = ns, print = FALSE,
                           tracer = bquote(assign("kept", cv$calibration,
                                                  envir = .(seen)))))
    one <- suppressWarnings(quorin(fx$x, fx$y, lambda = 20, folds = 3, prior = "zero"))
    suppressMessages(untrace("calibrated_on", where = ns))
    kept <- seen$kept
    oof <- kept$scores
    classes_of <- if (classes == 2L) as.integer(fx$y == "up") + 1L else
      as.integer(fx$y)
    ids <- ns$stratified_folds(classes_of, 3L, numeric(max(classes_of)))
    # every fourth row (the stride ceiling(160 / 45)) of each fold in order
    rows <- unlist(lapply(1:3, function(f) {
      held <- which(ids == f)
      held[(seq_along(held) - 1) %% 4 == 0]
    }))
    expect_lte(length(rows), 45 + 3)
    calibrate <- if (classes == 2L) {
      function(rows) ns$calibrate_two_classes(oof, fx$y == "up", rep(1, 160), rows)
    } else function(rows) ns$calibrate_classes(oof, fx$y, rep(1, 160), rows)
    expected <- calibrate(rows)
    if (classes == 2L) {
      # the curve itself, against glm on the gathered rows
      positive <- fx$y[rows] == "up"
      target <- ifelse(positive, (sum(positive) + 1) / (sum(positive) + 2),
                       1 / (sum(!positive) + 2))
      glm_fit <- suppressWarnings(glm(target ~ oof[rows], family = binomial))
      expect_equal(sharded$calibration$coefficients,
                   unname(coef(glm_fit)), tolerance = 1e-6)
    }
    expect_equal(sharded$calibration, expected, tolerance = 1e-8,
                 label = classes)
    # the curve of every held-out row is another
    expect_false(isTRUE(all.equal(sharded$calibration$coefficients,
                                  calibrate(kept$rows)$coefficients)))
    expect_equal(sharded$heldout, one$heldout, tolerance = 1e-10)
  }
})

test_that("K classes fitted jointly over shards are the joint fit of the rows put together", {
  fx <- shards_fixture(classes = 3L)
  new_rows <- fx$x[c(3, 50, 120, 160), ]
  for (kind in data_kinds) {
    sh <- shards_of(cl, fx, kind)
    shown <- read.table(text = capture.output(print(sh))[-1L], header = TRUE)
    expect_identical(shown$low, c(sum(fx$y[1:41] == "low"),
                                  sum(fx$y[42:75] == "low"),
                                  sum(fx$y[76:160] == "low")), label = kind)
    whole <- all_rows(fx, kind)
    for (optimizer in c("lbfgs", "descent", "sampled")) {
      args <- list(lambda = 15, prior = "zero")
      if (optimizer != "lbfgs") {
        args <- c(args, optimizer = "descent", iterations = 25,
                  if (optimizer == "sampled") list(batch_size = 23))
      }
      label <- paste(kind, optimizer)
      set.seed(8)
      one <- suppressMessages(do.call(quorin, c(list(whole, fx$y), args)))
      set.seed(8)
      sharded <- suppressMessages(do.call(quorin, c(list(sh), args)))
      expect_s3_class(sharded, c("quorin_sharded", "quorin_joint", "quorin_fit"),
                      exact = TRUE)
      expect_same_fit(sharded, one, label)
      expect_equal(predict(sharded, as_kind(new_rows, kind), type = "prob"),
                   predict(one, as_kind(new_rows, kind), type = "prob"),
                   tolerance = 1e-8, label = label)
      expect_equal(summary(sharded)$classes, summary(one)$classes,
                   tolerance = 1e-12, label = label)
      expect_output(print(sharded), "Rows: 160, in 5 shards on 3 nodes")
    }
  }
  sh <- shards_of(cl, fx)
  grid <- c(3, 10, 30, 90)
  one <- suppressWarnings(quorin_select(fx$x, fx$y, lambda = grid, prior = "zero"))
  sharded <- suppressWarnings(quorin_select(sh, lambda = grid, prior = "zero"))
  expect_equal(sharded$selection, one$selection, tolerance = 1e-10)
  expect_same_fit(sharded, one, "selection")
  expect_same_fit(suppressMessages(quorin(sh, prior = "zero")), suppressMessages(quorin(fx$x, fx$y, prior = "zero")),
                  "default")
})

test_that("weights that load() returns fit as the rows put together with them", {
  # Whole weights (0 in some rows, a shard of weight 0 on one node) and
  # weights that are not whole, with class weights and as counts.
  loader <- function(kind) {
    shard_loader(kind, change = function(k, part) {
      part$weights <- fixture$w[(fixture$cuts[k] + 1):fixture$cuts[k + 1]]
      part
    })
  }
  cases <- list(
    list(classes = 2L, whole = TRUE, args = list()),
    list(classes = 2L, whole = TRUE, args = list(frequency = TRUE)),
    list(classes = 2L, whole = FALSE, args = list(class_weights = "balanced")),
    list(classes = 2L, whole = TRUE, args = list(task = "ranking")),
    list(classes = 2L, whole = FALSE, args = list(task = "ranking")),
    list(classes = 3L, whole = TRUE, args = list(class_weights = c(high = 2))),
    list(classes = 3L, whole = TRUE, args = list(frequency = TRUE)))
  for (case in cases) {
    fx <- shards_fixture(classes = case$classes)
    set.seed(13)
    fx$w <- if (case$whole) sample(0:3, nrow(fx$x), replace = TRUE) else
      round(stats::runif(nrow(fx$x), 0, 2), 3)
    fx$w[1] <- 1
    fx$w[42:75] <- 0
    for (kind in data_kinds) {
      give_fixture(cl, fx)
      sh <- quorin_shards(cl, loader(kind), seq_len(length(fx$cuts) - 1L))
      whole <- all_rows(fx, kind)
      for (optimizer in c("lbfgs", "sampled")) {
        args <- c(list(lambda = 15, prior = "zero"), case$args)
        if (optimizer == "sampled") {
          args <- c(args, optimizer = "descent", iterations = 25,
                    batch_size = 23)
        }
        label <- paste(case$classes, case$whole, names(case$args), kind,
                       optimizer)
        set.seed(8)
        one <- suppressMessages(do.call(quorin, c(list(whole, fx$y,
                                                       weights = fx$w), args)))
        set.seed(8)
        sharded <- suppressMessages(do.call(quorin, c(list(sh), args)))
        expect_same_fit(sharded, one, label)
        expect_equal(sharded$class_error_bound, one$class_error_bound,
                     tolerance = 1e-10, label = label)
        expect_equal(sharded$weighing$n, one$weighing$n, label = label)
        measured <- c("training_error", "training_auc", "classes")
        expect_equal(summary(sharded)[measured], summary(one)[measured],
                     tolerance = 1e-8, label = label)
      }
    }
  }
  # A fit's summary counts its own rows, whatever was fitted since.
  counted <- quorin(sh, lambda = 15, frequency = TRUE, prior = "zero")
  later <- quorin(sh, lambda = 15, prior = "zero")
  expect_equal(summary(counted)$classes,
               summary(quorin(whole, fx$y, weights = fx$w, lambda = 15,
                              frequency = TRUE, prior = "zero"))$classes, tolerance = 1e-8)
  # Shards without weights after shards with them: nothing is left over.
  fx <- shards_fixture()
  sh <- shards_of(cl, fx)
  expect_same_fit(quorin(sh, lambda = 15, prior = "zero"), quorin(fx$x, fx$y, lambda = 15, prior = "zero"),
                  "unweighted")
  expect_error(quorin(sh, lambda = 15, frequency = TRUE, prior = "zero"),
               "`frequency = TRUE` needs weights", fixed = TRUE)
})

test_that("the same shards on the same nodes give the same bits, on any threads", {
  # Enough rows (pairs) for the nodes' passes to span many blocks.
  sizes <- list(classification = c(0, 9000, 21000, 30000),
                ranking = c(0, 300, 700, 1000))
  for (task in names(sizes)) {
    fx <- shards_fixture(cuts = sizes[[task]], single = 0L, seed = 2)
    one <- shards_of(cl, fx, threads = 1L)
    first <- quorin(one, lambda = 40, task = task)
    kept <- c("mean", "scale", "objective", "gibbs_error")
    expect_identical(quorin(one, lambda = 40, task = task)[kept], first[kept],
                     label = task)
    three <- shards_of(cl, fx, threads = 3L)
    expect_identical(quorin(three, lambda = 40, task = task)[kept], first[kept],
                     label = task)
  }
})

test_that("the nodes' sums are added in the order of their shards", {
  # Each node's sums are those of a model of its rows alone, added as they
  # come in node order; any other order gives other bits for these rows.
  # The rows of ranking's smaller class are relayed 40 at a time, so that
  # each node keeps several chunks of every other node's, in order.
  fx <- shards_fixture(cuts = c(0, 300, 900, 1200), single = 0L, seed = 3)
  sh <- shards_of(cl, fx)
  ns <- asNamespace("Quorin")
  relay <- ns$relay_bytes
  unlockBinding("relay_bytes", ns)
  assign("relay_bytes", 8 * 5 * 40, envir = ns)
  on.exit({
    assign("relay_bytes", relay, envir = ns)
    lockBinding("relay_bytes", ns)
  })
  for (task in c("classification", "ranking")) {
    fit <- quorin(sh, lambda = 25, task = task, iterations = 0)
    design <- list(x = sh, columns = fit$columns, intercept = TRUE,
                   standardization = fit$standardization)
    model <- ns$design_model(design, task, 1L)
    set.seed(4)
    m <- rnorm(5, sd = 0.4)
    got <- ns$model_sums(model, m, 0.3)
    errors <- ns$model_summary(model, m, 0.3, FALSE)$error
    ns$model_free(model)
    st <- fit$standardization
    smaller <- if (sum(fx$y == "up") <= sum(fx$y == "down")) "up" else "down"
    parts <- lapply(1:3, function(k) {
      rows <- (fx$cuts[k] + 1):fx$cuts[k + 1]
      if (task == "ranking") {
        rows <- c(which(fx$y == smaller), rows[fx$y[rows] != smaller])
      }
      z <- fx$x[rows, fit$columns, drop = FALSE]
      node <- model_of(z, task, ifelse(fx$y[rows] == "up", 1, -1),
                       center = unname(st$center[-1]), scale = unname(st$scale[-1]))
      list(sums = ns$model_sums(node, m, 0.3),
           error = ns$model_summary(node, m, 0.3, FALSE)$error)
    })
    added <- parts[[1L]]$sums
    for (part in parts[-1L]) {
      added <- Map(`+`, added, part$sums)
    }
    expect_identical(got[c("count", "value", "gradient", "scale")],
                     added[c("count", "value", "gradient", "scale")], label = task)
    # the nodes' error sums too, in node order
    node_errors <- vapply(parts, `[[`, numeric(1), "error")
    in_order <- 0
    for (e in node_errors) in_order <- in_order + e
    expect_identical(errors, in_order, label = paste(task, "errors"))
  }
})

test_that("the column statistics of the shards are merged in the order of the shards", {
  # Five shards on three nodes (1-2, 3, 4-5): each node merges its shards'
  # statistics in order, the driver the nodes' in node order; the merge of
  # two is not associative in doubles, so the tree is pinned whole.
  fx <- shards_fixture()
  set.seed(9)
  fx$x[, 1:3] <- fx$x[, 1:3] * 10^runif(nrow(fx$x) * 3, -4, 4)
  sh <- shards_of(cl, fx)
  ns <- asNamespace("Quorin")
  stats <- lapply(1:5, function(k) {
    ns$column_stats(fx$x[(fx$cuts[k] + 1):fx$cuts[k + 1], , drop = FALSE], 1L)
  })
  merge <- ns$column_stats_merged
  by_nodes <- merge(merge(merge(stats[[1]], stats[[2]]), stats[[3]]),
                    merge(stats[[4]], stats[[5]]))
  expect_identical(sh$stats, by_nodes)
  reversed <- merge(merge(merge(stats[[5]], stats[[4]]), stats[[3]]),
                    merge(stats[[2]], stats[[1]]))
  expect_false(identical(reversed$m2, by_nodes$m2))
})

test_that("shards that do not fit together are refused, naming the shard", {
  fx <- shards_fixture()
  give_fixture(cl, fx)
  refused <- list(
    list(change = function(k, part) {
      if (k == 4) colnames(part$x)[2] <- "B"
      part
    }, error = "shard 4 on node 3 does not have the columns of shard 1: it lacks b; it has B besides"),
    list(change = function(k, part) {
      if (k == 2) part$x <- part$x[, 1:3, drop = FALSE]
      part
    }, error = "shard 2 on node 1 does not have the columns of shard 1: it lacks d"),
    list(change = function(k, part) {
      colnames(part$x) <- NULL
      if (k == 3) part$x <- part$x[, 1:3, drop = FALSE]
      part
    }, error = "shard 3 on node 2 has 3 columns but shard 1 4"),
    list(change = function(k, part) {
      if (k == 3) stop("no such file")
      part
    }, error = "shard 3 on node 2: load\\(\\) failed: no such file"),
    list(change = function(k, part) {
      if (k == 5) part$x[3, "c"] <- NA
      part
    }, error = "shard 5 on node 3: `x` has missing values \\(column c\\)"),
    list(change = function(k, part) {
      if (k == 1) part$y <- part$y[-1]
      part
    }, error = "shard 1 on node 1: `y` must hold one label per row of `x`"),
    list(change = function(k, part) {
      if (k == 2) part$y <- factor("odd", levels = c("down", "up", "odd"))
      part
    }, error = "the labels of shard 2 have the levels"),
    list(change = function(k, part) {
      if (k == 5) part$x <- methods::as(part$x, "CsparseMatrix")
      part
    }, error = "shard 5 on node 3 is sparse but shard 1 is dense"))
  for (case in refused) {
    expect_error(quorin_shards(cl, shard_loader("dense", case$change), 1:5),
                 case$error)
  }
  # The same columns in another order are taken by name.
  reordered <- shard_loader("dense", function(k, part) {
    if (k == 2) part$x <- part$x[, 4:1, drop = FALSE]
    part
  })
  sh <- quorin_shards(cl, reordered, 1:5)
  expect_equal(coef(quorin(sh, lambda = 15, prior = "zero")),
               coef(quorin(fx$x, fx$y, lambda = 15, prior = "zero")), tolerance = 1e-8)
})

test_that("the training rows of a sharded fit stay on the nodes", {
  fx <- shards_fixture()
  sh <- shards_of(cl, fx)
  fit <- quorin(sh, lambda = 15, prior = "zero")
  one <- quorin(fx$x, fx$y, lambda = 15, prior = "zero")
  expect_equal(predict(fit, fx$x[1:9, ], type = "prob"),
               predict(one, fx$x[1:9, ], type = "prob"), tolerance = 1e-8)
  for (call in list(quote(predict(fit)), quote(fitted(fit)),
                    quote(residuals(fit)), quote(model.matrix(fit)),
                    quote(plot(fit)))) {
    expect_error(eval(call), "stay on the nodes", label = deparse(call))
  }
  expect_output(print(fit), "Rows: 160, in 5 shards on 3 nodes")
})

test_that("a node killed during a fit ends it within seconds, naming it", {
  fx <- shards_fixture(cuts = c(0, 2000, 4000), single = 0L)
  killed <- local_cluster(2)
  on.exit(stop_cluster(killed))
  sh <- shards_of(killed, fx)
  pid <- parallel::clusterCall(killed, Sys.getpid)[[2L]]
  system(sprintf("sleep 1; kill -9 %d", pid), wait = FALSE)
  took <- system.time(err <- tryCatch(
    quorin(sh, lambda = 15, optimizer = "descent", iterations = 1e7, prior = "zero"),
    error = function(e) conditionMessage(e)))[["elapsed"]]
  expect_match(err, "node 2 \\(shard 2\\) did not answer")
  expect_lt(took, 15)
  expect_error(quorin(sh, lambda = 15, prior = "zero"), "node 2 \\(shard 2\\) of these shards stopped answering")
  # Made again from the same load() on a new cluster, the fit is whole.
  fresh <- local_cluster(2)
  on.exit(stop_cluster(fresh), add = TRUE)
  again <- shards_of(fresh, fx)
  expect_same_fit(quorin(again, lambda = 15, prior = "zero"), quorin(fx$x, fx$y, lambda = 15, prior = "zero"),
                  "rebuilt")
})

# Ctrl-C reaches every process of the terminal's group, the nodes of a
# local cluster with the driver: the signal goes to all of them here.
test_that("a time limit or Ctrl-C stops a fit over shards at once, on PSOCK and mirai, and the next fit is whole", {
  fx <- shards_fixture(cuts = c(0, 1000, 2000, 3000), single = 0L)
  clusters <- list(psock = cl)
  if (requireNamespace("mirai", quietly = TRUE)) {
    clusters$mirai <- local_cluster(3, "mirai")
    on.exit(stop_cluster(clusters$mirai))
  }
  for (kind in names(clusters)) {
    cluster <- clusters[[kind]]
    sh <- shards_of(cluster, fx)
    before <- quorin(sh, lambda = 15)
    pids <- cluster_pids(cluster)
    # Long whatever the machine: a round per step.
    calls <- list(
      fit = quote(quorin(sh, lambda = 15, optimizer = "descent",
                         iterations = 1e7)),
      selection = quote(quorin_select(sh, optimizer = "descent",
                                      iterations = 1e6)))
    for (what in names(calls)) for (by in c("time limit", "signal")) {
      label <- paste(kind, what, by)
      took <- system.time(how <- interrupt_after(1, eval(calls[[what]]),
                                                 by = by, pids = pids))
      expect_identical(how, stopped_by(by), label = label)
      expect_lt(took[["elapsed"]], 30, label = label)  # a hang detector
      # The answers left behind are read: the user's own call to the
      # cluster gets its own answer.
      expect_identical(parallel::clusterCall(cluster, function() "mine"),
                       rep(list("mine"), 3), label = label)
      expect_identical(quorin(sh, lambda = 15)[c("mean", "scale")],
                       before[c("mean", "scale")], label = label)
    }
  }
})

test_that("a node that stops answering ends the fit after the round's limit, naming it", {
  fx <- shards_fixture(cuts = c(0, 2000, 4000), single = 0L)
  kinds <- c("psock", if (requireNamespace("mirai", quietly = TRUE)) "mirai")
  for (kind in kinds) {
    stopped <- local_cluster(2, kind)
    sh <- shards_of(stopped, fx, timeout = 4)
    pids <- cluster_pids(stopped)
    # mirai gives a call to any daemon: every one stops there.
    halted <- if (kind == "psock") pids[2L] else pids
    # The stopped processes are killed, not continued: a mirai socket
    # closed while its daemons answer calls left from before may wait on
    # them for good.
    on.exit({
      tools::pskill(halted, tools::SIGKILL)
      stop_cluster(stopped)
    })
    send_interrupt(1, halted, signal = "STOP")
    took <- system.time(err <- tryCatch(
      quorin(sh, lambda = 15, optimizer = "descent", iterations = 1e7),
      error = function(e) conditionMessage(e)))[["elapsed"]]
    named <- if (kind == "psock") "node 2 \\(shard 2\\)" else
      "node [12] \\(shard [12]\\)(, node 2 \\(shard 2\\))?"
    # within 4 s, or ten times the slowest round if a busy machine made
    # that longer
    expect_match(err, paste(named, "did not answer within [0-9.]+ s"), label = kind)
    expect_lt(took, 30, label = kind)  # a hang detector
    # The next fit on these shards ends at once.
    expect_error(quorin(sh, lambda = 15),
                 paste(named, "of these shards stopped answering"), label = kind)
    tools::pskill(halted, tools::SIGKILL)
    stop_cluster(stopped)
    on.exit()
  }
})

test_that("a node that is gone when the shards are made is named as unreachable", {
  gone <- local_cluster(2)
  on.exit(stop_cluster(gone))
  pid <- cluster_pids(gone)[2L]
  tools::pskill(pid, tools::SIGKILL)
  while (file.exists(file.path("/proc", pid))) Sys.sleep(0.05)
  expect_error(quorin_shards(gone, function(k) NULL, 1:2),
               "node 2 of `cluster` \\(host localhost\\) cannot be reached \\(.+\\): its process has ended")
})

# Calls routed as mirai's daemons take them under load: the package check
# goes to processes 1, 2, 3, then the first round's call for node 2 reaches
# process 1 again (which is node 1 already) and is sent again.
test_that("a call that reached a process which had answered already is sent again", {
  fx <- shards_fixture()
  give_fixture(cl, fx)
  routed <- routed_cluster(cl, c(1L, 2L, 3L, 1L, 1L, 2L, 3L))
  sh <- quorin_shards(routed, shard_loader(), seq_len(length(fx$cuts) - 1L))
  expect_same_fit(quorin(sh, lambda = 15, prior = "zero"), quorin(fx$x, fx$y, lambda = 15, prior = "zero"),
                  "routed")
})

test_that("mirai's clusters hold shards too, whichever daemon takes a call", {
  skip_if_not_installed("mirai")
  fx <- shards_fixture()
  daemons <- local_cluster(3, "mirai")
  on.exit(stop_cluster(daemons))
  sh <- shards_of(daemons, fx)
  for (task in c("classification", "ranking")) {
    set.seed(2)
    one <- quorin(fx$x, fx$y, lambda = 15, task = task, batch_size = 11,
                  iterations = 40, prior = "zero")
    set.seed(2)
    sharded <- quorin(sh, lambda = 15, task = task, batch_size = 11,
                      iterations = 40, prior = "zero")
    expect_same_fit(sharded, one, task)
    # the calibration's folds drew as the rows put together draw
    expect_equal(sharded$heldout, one$heldout, tolerance = 1e-10, label = task)
    expect_equal(sharded$calibration, one$calibration, tolerance = 1e-8,
                 label = task)
    # the folds of the default's walk and its calibration
    one <- suppressWarnings(quorin(fx$x, fx$y, task = task, folds = 4, prior = "zero"))
    sharded <- suppressWarnings(quorin(sh, task = task, folds = 4))
    expect_equal(sharded$selection, one$selection, tolerance = 1e-10,
                 label = task)
    expect_equal(sharded$calibration, one$calibration, tolerance = 1e-8,
                 label = task)
    expect_same_fit(sharded, one, paste(task, "default"))
  }
  three <- shards_fixture(classes = 3L)
  sh <- shards_of(daemons, three)
  expect_same_fit(suppressMessages(quorin(sh, lambda = 15, prior = "zero")),
                  suppressMessages(quorin(three$x, three$y, lambda = 15, prior = "zero")),
                  "joint")
  grid <- c(3, 10, 30)
  sharded <- suppressWarnings(quorin_select(sh, lambda = grid))
  one <- suppressWarnings(quorin_select(three$x, three$y, lambda = grid,
                                        prior = "zero"))
  expect_equal(sharded$selection, one$selection, tolerance = 1e-10)
  expect_equal(predict(sharded, three$x[1:5, ], type = "prob"),
               predict(one, three$x[1:5, ], type = "prob"), tolerance = 1e-8)
})
