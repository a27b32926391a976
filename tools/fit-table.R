# A table of quorin() results of every kind (two classes, K classes jointly
# and one against the rest, ranking; dense, sparse and over shards; both
# optimizers; a given lambda, the default and quorin_select()), with what
# their methods print and predict, for checking that a rework of the code
# changes no result:
#
#   Rscript tools/fit-table.R save before.rds   # on the old code
#   Rscript tools/fit-table.R compare before.rds  # on the new: identical()?
#
# Only what users see is compared: the environments of formulas and the
# cluster inside a fit over shards are left out, and so are classes the
# rework adds (QUORIN_NEW_CLASSES, comma-separated).
suppressPackageStartupMessages({
  library(Quorin)
  library(Matrix)
})
options(quorin.threads = 2L, warn = 1)

pima <- MASS::Pima.tr
test <- MASS::Pima.te
x <- as.matrix(pima[, 1:7])
y <- pima$type
sparse_x <- as(x, "CsparseMatrix")
iris_x <- as.matrix(iris[, 1:4])

quietly <- function(expr) suppressWarnings(suppressMessages(expr))

seeded <- function(seed, expr) {
  set.seed(seed)
  value <- quietly(expr)
  list(value = value, after = runif(1))
}

fits <- function() {
  list(
    pima_default = quietly(quorin(type ~ ., data = pima)),
    pima_lambda = quietly(quorin(type ~ ., data = pima, lambda = 30)),
    pima_fixed_scale = quietly(quorin(type ~ ., data = pima, lambda = 30,
                                      fit_scale = FALSE)),
    pima_descent = quietly(quorin(type ~ ., data = pima, lambda = 30,
                                  optimizer = "descent", iterations = 100)),
    pima_line_search = quietly(quorin(type ~ ., data = pima, lambda = 30,
                                      optimizer = "descent", iterations = 30,
                                      line_search = TRUE)),
    pima_sampled = seeded(1, quorin(type ~ ., data = pima, lambda = 30,
                                    batch_size = 20, iterations = 100)),
    pima_default_descent = quietly(quorin(type ~ ., data = pima,
                                          optimizer = "descent",
                                          iterations = 50)),
    pima_select = quietly(quorin_select(type ~ ., data = pima)),
    pima_select_hinge = quietly(quorin_select(type ~ ., data = pima,
                                              criterion = "hinge")),
    pima_matrix = quietly(quorin(x, y, lambda = 30)),
    pima_no_intercept = quietly(quorin(x, y, lambda = 30, intercept = FALSE)),
    pima_unstandardized = quietly(quorin(x, y, lambda = 30,
                                         standardize = FALSE)),
    sparse_default = quietly(quorin(sparse_x, y)),
    sparse_lambda = quietly(quorin(sparse_x, y, lambda = 30)),
    sparse_descent = quietly(quorin(sparse_x, y, lambda = 30,
                                    optimizer = "descent", iterations = 100)),
    sparse_sampled = seeded(2, quorin(sparse_x, y, lambda = 30,
                                      batch_size = 20, iterations = 100)),
    sparse_formula = quietly(quorin(type ~ ., data = pima, lambda = 30,
                                    sparse = TRUE)),
    joint_default = quietly(quorin(Species ~ ., data = iris)),
    joint_lambda = quietly(quorin(Species ~ ., data = iris, lambda = 50)),
    joint_descent = quietly(quorin(Species ~ ., data = iris, lambda = 50,
                                   optimizer = "descent", iterations = 100)),
    joint_sampled = seeded(3, quorin(Species ~ ., data = iris, lambda = 50,
                                     batch_size = 30, iterations = 100)),
    joint_sparse = quietly(quorin(as(iris_x, "CsparseMatrix"), iris$Species,
                                  lambda = 50)),
    joint_select = quietly(quorin_select(Species ~ ., data = iris)),
    ovr_default = quietly(quorin(Species ~ ., data = iris,
                                 multiclass = "ovr")),
    ovr_lambda = quietly(quorin(Species ~ ., data = iris, lambda = 50,
                                multiclass = "ovr")),
    ovr_descent = quietly(quorin(Species ~ ., data = iris, lambda = 50,
                                 multiclass = "ovr", optimizer = "descent",
                                 iterations = 100)),
    ovr_select = quietly(quorin_select(Species ~ ., data = iris,
                                       multiclass = "ovr")),
    ovr_select_hinge = quietly(quorin_select(Species ~ ., data = iris,
                                             multiclass = "ovr",
                                             criterion = "hinge")),
    ranking_default = quietly(quorin(type ~ ., data = pima,
                                     task = "ranking")),
    ranking_lambda = quietly(quorin(type ~ ., data = pima, task = "ranking",
                                    lambda = 10)),
    ranking_descent = quietly(quorin(type ~ ., data = pima, task = "ranking",
                                     lambda = 10, optimizer = "descent",
                                     iterations = 50)),
    ranking_sampled = seeded(4, quorin(type ~ ., data = pima,
                                       task = "ranking", lambda = 10,
                                       batch_size = 100, iterations = 50)),
    ranking_sparse = quietly(quorin(sparse_x, y, task = "ranking",
                                    lambda = 10)),
    ranking_select = quietly(quorin_select(type ~ ., data = pima,
                                           task = "ranking"))
  )
}

shard_fits <- function() {
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(x, y) {
    assign("rows", list(x = x, y = y), envir = globalenv())
    NULL
  }, x, y)
  load <- function(k) {
    at <- which(rep(1:4, length.out = nrow(rows$x)) == k)
    list(x = rows$x[at, , drop = FALSE], y = rows$y[at])
  }
  environment(load) <- globalenv()
  shards <- quorin_shards(cl, load, 1:4)
  # seen() while the nodes still hold the rows: summary() counts on them
  lapply(list(
    shards_lambda = quietly(quorin(shards, lambda = 30)),
    shards_default = quietly(quorin(shards)),
    shards_ranking = quietly(quorin(shards, task = "ranking", lambda = 10)),
    shards_sampled = seeded(5, quorin(shards, lambda = 30, batch_size = 20,
                                      iterations = 50)),
    shards_select = quietly(quorin_select(shards))
  ), seen)
}

# What users see of a fit: the object (without environments and clusters)
# and what its methods give.
seen <- function(fit) {
  if (is.list(fit) && !inherits(fit, "quorin") && !is.null(fit$value)) {
    return(list(fit = seen(fit$value), after = fit$after))
  }
  new_classes <- strsplit(Sys.getenv("QUORIN_NEW_CLASSES"), ",")[[1L]]
  sharded <- inherits(fit, "quorin_sharded")
  ranking <- identical(fit$task, "ranking")
  multi <- inherits(fit, c("quorin_joint", "quorin_multi"))
  newdata <- if (sharded || is.null(fit$terms)) {
    if (inherits(fit, c("quorin_joint", "quorin_multi"))) iris_x[1:20, ] else
      x[1:20, ]
  } else if (multi) iris[1:20, ] else test[1:20, ]
  if (inherits(fit$x, "dgCMatrix") && is.null(fit$terms)) {
    newdata <- as(newdata, "CsparseMatrix")
  }
  methods <- list(
    print = utils::capture.output(print(fit)),
    summary = utils::capture.output(print(summary(fit))),
    link = predict(fit, newdata),
    class = if (!ranking) predict(fit, newdata, type = "class"),
    prob = if (!ranking) predict(fit, newdata, type = "prob"),
    coef = coef(fit),
    vcov = vcov(fit),
    fitted = if (!sharded) fitted(fit),
    residuals = if (!sharded && !ranking) residuals(fit),
    glance = generics::glance(fit),
    tidy = generics::tidy(fit))
  object <- unclass(fit)
  object$terms <- NULL
  if (sharded) object$x <- NULL
  if (!is.null(object$fits)) {
    object$fits <- lapply(object$fits, function(one) {
      one <- unclass(one)
      one$terms <- NULL
      one
    })
  }
  list(class = setdiff(class(fit), new_classes), object = object,
       terms = if (!is.null(fit$terms)) deparse(stats::formula(fit$terms)),
       methods = methods)
}

table_now <- function() c(lapply(fits(), seen), shard_fits())

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L || !(args[1L] %in% c("save", "compare"))) {
  stop("usage: Rscript tools/fit-table.R save|compare FILE")
}
now <- table_now()
if (args[1L] == "save") {
  saveRDS(now, args[2L])
  cat(sprintf("%d fits saved to %s\n", length(now), args[2L]))
} else {
  before <- readRDS(args[2L])
  same <- vapply(names(before), function(k) identical(before[[k]], now[[k]]),
                 logical(1))
  for (k in names(before)[!same]) {
    cat(sprintf("%s differs:\n", k))
    for (part in c("class", "object", "terms", "methods")) {
      a <- before[[k]][[part]]
      b <- now[[k]][[part]]
      if (!identical(a, b)) {
        if (is.list(a)) {
          for (f in union(names(a), names(b))) {
            if (!identical(a[[f]], b[[f]])) cat("  ", part, "$", f, "\n", sep = "")
          }
        } else cat("  ", part, "\n", sep = "")
      }
    }
  }
  missing <- setdiff(names(before), names(now))
  if (length(missing) > 0L) cat("missing:", missing, "\n")
  cat(sprintf("%d of %d fits identical\n", sum(same), length(same)))
  quit(status = if (all(same) && length(missing) == 0L) 0L else 1L)
}
