# The engine "quorin" of parsnip's svm_linear(). parsnip is only suggested:
# the engine is registered whenever parsnip is loaded, before or after this
# package, so that loading Quorin alone costs nothing of parsnip's.

#' Quorin as an engine of parsnip's `svm_linear()`
#'
#' With the parsnip package installed, `parsnip::svm_linear() |>
#' parsnip::set_engine("quorin") |> parsnip::set_mode("classification")`
#' fits a Gaussian linear classifier with [quorin()]. (`svm_linear()` leaves
#' its mode unknown until it is set, whatever the engine, and parsnip does
#' not fit a model of unknown mode.) The engine is registered when parsnip
#' is loaded and Quorin is, whichever comes first. `quorin_svm_linear()` is
#' the function that parsnip calls; there is no need to call it directly.
#'
#' @section The cost:
#' `cost` is the \eqn{C} of a linear support vector machine, which minimises
#' \eqn{\frac{1}{2}\|w\|^2 + C \sum_i (1 - y_i \langle x_i, w
#' \rangle)_+}{||w||^2 / 2 + C sum_i (1 - y_i <x_i, w>)+}. `quorin()`
#' minimises the divergence from the prior plus \eqn{\lambda} times the
#' *mean* hinge loss, averaged over the Gaussian; with `prior_var = 1` the
#' divergence holds \eqn{\frac{1}{2}\|m\|^2}{||m||^2 / 2}, so its objective
#' is that of the machine, for the mean \eqn{m}, when
#' \deqn{\lambda = C n,}{lambda = C n,}
#' \eqn{n} being the number of training rows, and this is the `lambda` that
#' the engine passes on. (As in LiblineaR's L2-regularised hinge machine the
#' intercept is penalised like any weight; unlike there, the features are
#' standardised first, unless `standardize = FALSE`, and the hinge is
#' averaged over the Gaussian.) With another `prior_var`, `cost` is still
#' \eqn{\lambda / n}{lambda / n}. The hinge bound needs \eqn{\lambda <
#' \sqrt{4n / \sigma^2}}{lambda < sqrt(4n / prior_var)}, that is \eqn{C <
#' 2 / \sqrt{n \sigma^2}}{C < 2 / sqrt(n prior_var)}; past that limit it is
#' `NA` and the error bound remains. A missing `cost` gives [quorin()]'s
#' default: `lambda` chosen by the error bound. `cost` is tunable (`cost = tune()`), over the range of
#' `dials::cost()` by default. With case weights \eqn{n} is the number of
#' rows that the weights stand for: their sum once the lightest row weighs 1
#' (see [quorin()], section Weights), for counts their sum.
#'
#' @section Case weights:
#' The engine takes the case weights of tidymodels: `fit(svm_model, ..., case_weights
#' = w)` with `w` a column of `hardhat::importance_weights()` (the fit weighs
#' its rows by them; the bounds count every row once, as drawn) or of
#' `hardhat::frequency_weights()` (counts of identical rows: the fit and the
#' bounds count each row that many times, `frequency = TRUE` of [quorin()]).
#' parsnip hands frequency weights to the engine as whole numbers of type
#' integer and importance weights as doubles, which is how the engine tells
#' them apart (an engine argument `frequency` overrides it).
#'
#' @section Engine arguments:
#' Arguments of [quorin()] other than `lambda` and `task` go through
#' `parsnip::set_engine()`: `set_engine("quorin", prior_var = 2, epsilon =
#' 0.01, threads = 4)`, say. The engine takes matrices and sparse matrices
#' (a `dgCMatrix`, through `parsnip::fit_xy()`), and factor outcomes of two
#' classes or more (more than two are fitted jointly, see [quorin_joint], or
#' with the engine argument `multiclass = "ovr"` one classifier per class
#' against the rest, see [quorin_multi]).
#'
#' @section Predictions and the bounds:
#' `predict()` of the parsnip fit gives `.pred_class`, the class of the mean
#' classifier (`type = "class"`); `.pred_<level>`, the probabilities of
#' `predict.quorin(type = "prob")` (`type = "prob"`); and the scores
#' (`type = "raw"`). `parsnip::extract_fit_engine()` gives the [quorin()] fit
#' itself, with its bounds; `glance()` of the parsnip fit, or of a workflow
#' holding it, is the one-row summary of [glance.quorin()][quorin-tidy],
#' with `error_bound`, and `tidy()` the coefficients.
#'
#' @param x the design: a numeric matrix (parsnip makes it from a formula,
#'   without an intercept) or a sparse matrix of the Matrix package.
#' @param y the outcome, a factor.
#' @param cost the cost \eqn{C} of the support vector machine, a single
#'   positive number, or `NULL` for [quorin()]'s default `lambda`; see The
#'   cost.
#' @param weights the case weights that parsnip passes on, or `NULL`; see
#'   Case weights.
#' @param ... further arguments of [quorin()] (not `lambda` nor `task`).
#' @return A fit of [quorin()], of class `"quorin"`, `"quorin_joint"` or
#'   `"quorin_multi"`.
#' @examples
#' if (requireNamespace("parsnip", quietly = TRUE) &&
#'     requireNamespace("MASS", quietly = TRUE)) {
#'   svm_model <- parsnip::set_engine(parsnip::svm_linear(cost = 0.15), "quorin")
#'   svm_model <- parsnip::set_mode(svm_model, "classification")
#'   fitted <- parsnip::fit(svm_model, type ~ ., data = MASS::Pima.tr)
#'   head(predict(fitted, MASS::Pima.te, type = "prob"))
#'   parsnip::extract_fit_engine(fitted)$error_bound
#' }
#' @export
quorin_svm_linear <- function(x, y, cost = NULL, weights = NULL, ...) {
  given <- dot_names(...)
  if ("lambda" %in% given) {
    fail("`lambda` is not an engine argument: the engine sets it from `cost`, as lambda = cost * n")
  }
  if ("task" %in% given) {
    fail("`task` is not an engine argument: svm_linear() classifies (ranking has no classes to predict)")
  }
  frequency <- if ("frequency" %in% given) list(...)$frequency else
    is.integer(weights)
  rows <- NROW(x)
  if (!is.null(weights)) {
    weights <- check_weights(weights, rows)
    rows <- if (isTRUE(frequency)) sum(weights) else
      sum(weights) / min(weights[weights > 0])
  }
  lambda <- if (!is.null(cost)) check_positive(cost, "cost") * rows
  fit <- if ("frequency" %in% given) {
    quorin(x, y, lambda = lambda, weights = weights, ...)
  } else {
    quorin(x, y, lambda = lambda, weights = weights, frequency = frequency, ...)
  }
  fit$call <- match.call()
  fit
}

# The class probabilities of a fit, one column per level, as parsnip wants
# them (it adds the prefix ".pred_").
probability_columns <- function(result, object) {
  if (is.null(dim(result))) result <- cbind(1 - result, result)
  stats::setNames(as.data.frame(unname(result)), object$lvl)
}

engine_registered <- function() {
  "quorin" %in% parsnip::show_engines("svm_linear")$engine
}

register_parsnip_engine <- function() {
  if (engine_registered()) return(invisible())
  model <- "svm_linear"
  mode <- "classification"
  parsnip::set_model_engine(model, mode = mode, eng = "quorin")
  parsnip::set_dependency(model, eng = "quorin", pkg = "Quorin", mode = mode)
  parsnip::set_model_arg(model, eng = "quorin", parsnip = "cost",
                         original = "cost",
                         func = list(pkg = "dials", fun = "cost"),
                         has_submodel = FALSE)
  parsnip::set_fit(model, eng = "quorin", mode = mode, value = list(
    interface = "matrix", protect = c("x", "y", "weights"),
    func = c(pkg = "Quorin", fun = "quorin_svm_linear"), defaults = list()))
  parsnip::set_encoding(model, eng = "quorin", mode = mode, options = list(
    predictor_indicators = "traditional", compute_intercept = FALSE,
    remove_intercept = TRUE, allow_sparse_x = TRUE))
  prediction <- function(type, post = NULL) {
    list(pre = NULL, post = post, func = c(pkg = "stats", fun = "predict"),
         args = list(object = quote(object$fit), newdata = quote(new_data),
                     type = type))
  }
  parsnip::set_pred(model, eng = "quorin", mode = mode, type = "class",
                    value = prediction("class"))
  parsnip::set_pred(model, eng = "quorin", mode = mode, type = "prob",
                    value = prediction("prob", probability_columns))
  parsnip::set_pred(model, eng = "quorin", mode = mode, type = "raw",
                    value = prediction("link"))
  invisible()
}

# A failure here must not stop parsnip from loading.
register_parsnip_quietly <- function(...) {
  tryCatch(register_parsnip_engine(), error = function(e) {
    warning("the parsnip engine \"quorin\" could not be registered: ",
            conditionMessage(e), call. = FALSE)
  })
}
