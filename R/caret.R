# The model definition that caret's train() takes as `method`: a list of
# functions over quorin() fits. caret is only suggested; the list needs
# nothing of it.

#' Quorin as a model of caret's `train()`
#'
#' `quorin_caret()` returns the model definition that `caret::train()` takes
#' as `method`: `train(type ~ ., data = MASS::Pima.tr, method =
#' quorin_caret())` cross-validates [quorin()] classifiers over `lambda`.
#'
#' The one parameter is `lambda`, as in [quorin()] (a larger value
#' regularises less). The default grid is built around the default choice:
#' [quorin()] on the whole training set picks a value from its default grid
#' by its held-out error, and the grid of `tuneLength` values (3 by default)
#' is made of that value and its neighbours two of the default grid's
#' log-spaced steps apart, wide enough that caret's own choice lies inside;
#' a random search (`trainControl(search = "random")`) draws `tuneLength`
#' values log-uniformly over the range of the default grid.
#' That grid is the one of `prior_var = 1`: with another `prior_var`, give
#' `tuneGrid = data.frame(lambda = ...)`.
#'
#' Further arguments of `train()` go on to [quorin()] (`prior_var`,
#' `epsilon`, `threads`, ...). Class predictions are those of the mean
#' classifier, class probabilities those of `predict(type = "prob")`; more
#' than two classes are fitted jointly ([quorin_joint]), or one classifier
#' per class against the rest with `multiclass = "ovr"` ([quorin_multi]).
#' `train()`'s `weights` are passed on as the `weights` of [quorin()]: the fit
#' weighs its rows by them, and its bounds count every row once, as drawn
#' (frequency weights need `frequency = TRUE`, passed on like the other
#' arguments). `varImp()` ranks the
#' features by the absolute value of their weights' means on the
#' standardised scale (the element `mean` of the fit), where they are
#' comparable: one column `Overall`, or one per class for more than two
#' classes; a column left out as aliased has importance 0.
#'
#' @return A list with the elements of a caret model: `label`, `library`,
#'   `type`, `parameters`, `grid`, `loop`, `fit`, `predict`, `prob`,
#'   `varImp`, `levels`, `sort` and `tags`.
#' @seealso [quorin_svm_linear] for the parsnip engine.
#' @examples
#' if (requireNamespace("caret", quietly = TRUE) &&
#'     requireNamespace("MASS", quietly = TRUE)) {
#'   trained <- caret::train(type ~ ., data = MASS::Pima.tr,
#'                           method = quorin_caret(),
#'                           trControl = caret::trainControl(method = "cv",
#'                                                           number = 5))
#'   trained
#'   caret::varImp(trained)
#' }
#' @export
quorin_caret <- function() {
  list(
    label = "PAC-Bayesian Gaussian Linear Classifier",
    library = "Quorin",
    type = "Classification",
    parameters = data.frame(parameter = "lambda", class = "numeric",
                            label = "Temperature (lambda)"),
    grid = caret_grid,
    loop = NULL,
    fit = caret_fit,
    predict = function(modelFit, newdata, preProc = NULL, submodels = NULL) {
      stats::predict(modelFit, newdata, type = "class")
    },
    prob = caret_probabilities,
    varImp = caret_importance,
    levels = function(x) x$obsLevels,
    sort = function(x) x[order(x$lambda), , drop = FALSE],
    tags = c("Linear Classifier", "Bayesian Model", "L2 Regularization")
  )
}

caret_grid <- function(x, y, len = NULL, search = "grid") {
  # caret asks for the grid before it preprocesses x (preProcess =
  # "medianImpute", say): missing values are set to their column's median
  # here, for the choice of the grid only.
  chosen <- quorin(median_filled(x), y)
  default <- chosen$selection$lambda
  if (search == "random") {
    lambda <- exp(stats::runif(len, log(min(default)), log(max(default))))
    return(data.frame(lambda = sort(unique(lambda))))
  }
  # Two steps of the default grid apart: caret's folds are not quorin()'s,
  # and its best value should lie inside the grid rather than at an edge.
  step <- 2 * diff(log(default))[1L]
  data.frame(lambda = chosen$settings$lambda *
               exp(step * (seq_len(len) - ceiling(len / 2))))
}

# x with each numeric column's missing values set to the column's median.
median_filled <- function(x) {
  if (!anyNA(x)) return(x)
  fill <- function(v) {
    if (is.numeric(v) && anyNA(v)) v[is.na(v)] <- stats::median(v, na.rm = TRUE)
    v
  }
  if (is.data.frame(x)) {
    x[] <- lapply(x, fill)
  } else {
    for (j in seq_len(ncol(x))) x[, j] <- fill(x[, j])
  }
  x
}

# train()'s `weights` are the case weights of quorin() (the bounds still
# count every row once, as drawn).
caret_fit <- function(x, y, wts, param, lev, last, classProbs, ...) {
  quorin(x, y, lambda = param$lambda, weights = wts, ...)
}

caret_probabilities <- function(modelFit, newdata, preProc = NULL,
                                submodels = NULL) {
  prob <- stats::predict(modelFit, newdata, type = "prob")
  if (is.null(dim(prob))) prob <- cbind(1 - prob, prob)
  stats::setNames(as.data.frame(unname(prob)), modelFit$obsLevels)
}

caret_importance <- function(object, ...) {
  fits <- class_fits(object)
  if (is.null(fits)) fits <- list(Overall = object)
  as.data.frame(do.call(cbind, lapply(fits, standardised_weights)))
}

# |mean| of every feature, 0 for an aliased one.
standardised_weights <- function(fit) {
  fitted <- !is.na(fit$coefficients)
  weights <- stats::setNames(numeric(length(fitted)), names(fit$coefficients))
  weights[fitted] <- abs(fit$mean)
  weights[names(weights) != "(Intercept)"]
}
