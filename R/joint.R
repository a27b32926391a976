# More than two classes fitted jointly: one Gaussian over the K weight
# vectors, w_k ~ N(m_k, s^2 I) independently, whose drawn classifier
# predicts the class of the largest score; its native model is the
# "joint" kind (src/model/joint_risk.h). The default for K > 2 classes;
# ovr.R keeps one classifier per class against the rest.

#' Joint fits of more than two classes
#'
#' A factor response with \eqn{K > 2} levels is fitted, by default
#' (`multiclass = "joint"`), as one Gaussian over \eqn{K} weight vectors:
#' \eqn{w_k \sim N(m_k, s^2 I)}{w_k ~ N(m_k, s^2 I)} independently, one
#' intercept per class, the prior \eqn{N(0, \sigma^2 I)}{N(0, prior_var I)}
#' on each. A classifier drawn from it predicts the class of the largest
#' score \eqn{\langle w_k, x \rangle}{<w_k, x>}. [quorin()] and
#' [quorin_select()] return such a fit as an object of class
#' `"quorin_joint"`; `multiclass = "ovr"` gives one classifier per class
#' against the rest instead ([quorin_multi]).
#'
#' @section The risk:
#' A row \eqn{x} of class \eqn{y} has one hinge term for every other class
#' \eqn{k}, on the margin \eqn{\langle w_y - w_k, x \rangle}{<w_y - w_k, x>}.
#' Under the Gaussian that margin is normal with mean
#' \eqn{z_y - z_k}{z_y - z_k}, \eqn{z_k = \langle m_k, x \rangle}{z_k = <m_k,
#' x>}, and variance \eqn{2 s^2 \|x\|^2}{2 s^2 ||x||^2}, so each term is the
#' smoothed hinge of the two-class fit, \eqn{g\Phi(g/\sigma) +
#' \sigma\phi(g/\sigma)}{g pnorm(g / sigma) + sigma dnorm(g / sigma)} with
#' \eqn{g = 1 - (z_y - z_k)} and \eqn{\sigma = \sqrt{2} s \|x\|}{sigma =
#' sqrt(2) s ||x||}. The risk is the mean over the rows of the sum of their
#' \eqn{K - 1} terms, and the fit minimises \eqn{\mathrm{KL}(Q \| P)}{KL(Q ||
#' P)} plus `lambda` times it, as the two-class fit does. For two classes
#' the margin \eqn{w_2 - w_1} is \eqn{N(m_2 - m_1, 2 s^2 I)}, so the risk is
#' that of the two-class fit with mean \eqn{m_2 - m_1} and scale
#' \eqn{\sqrt{2} s}. That is `risk = "hinge"`.
#'
#' The sum charges a row for every class that comes close to its own, not
#' for the one that wins; with many classes its optimum stops short (on 26
#' letters, a training error of .26 whatever `lambda`). With `risk =
#' "gibbs"`, the default, the fit then minimises, from that optimum,
#' \eqn{\mathrm{KL}(Q \| P)}{KL(Q || P)} plus `lambda` times the Gibbs risk:
#' the mean over the rows of \eqn{1 - P(y \mid x)}{1 - P(y | x)}, the
#' training error of the drawn classifier, the very quantity of the error
#' bound, with its exact gradient. The objective takes that integral by a
#' rule of its own, far coarser than the vote's below: the central 8 to 14
#' nodes of a Gauss-Hermite rule of 10 to 32 (more with more classes),
#' factors \eqn{\Phi(u)}{pnorm(u)} with \eqn{u > 6.5} taken as 1 and rows
#' whose class lies more than \eqn{9\sigma}{9 sigma} below another's as lost,
#' which keeps each row's error within \eqn{10^{-4}}{1e-4} of the integral
#' (measured against adaptive quadrature up to 40 classes). The fit's
#' `objective` therefore may differ from \eqn{\mathrm{KL}(Q \| P)}{KL(Q ||
#' P)} plus `lambda` times `gibbs_error` by up to `lambda` times that
#' error; `gibbs_error`, and with it the error bound, always come from the
#' vote's accurate rule at the point the fit returns. The bound holds for
#' every Gaussian however it was found, and this objective is its own
#' trade-off. The Gibbs risk is not convex: starting from the hinge optimum,
#' which is unique, keeps the fit a function of its data and `lambda`. Each
#' evaluation costs a few times one of the hinges (the rule's nodes for
#' every factor that is not 1), and the fit takes more iterations: some two
#' to three times the time of the hinge fit alone (see bench/results.md).
#'
#' At large `lambda` the refinement is slow to settle: the spread
#' \eqn{s\|x\|}{s ||x||} shrinks, the risk of the rows near a boundary
#' curves like \eqn{\lambda / (n s^2)}{lambda / (n s^2)} while the
#' directions that no row constrains curve like \eqn{1 / \sigma^2}{1 /
#' prior_var} (on Vehicle at `lambda = 1e4`, Hessian eigenvalues from 1 to
#' \eqn{6 \times 10^5}{6e5}, ten times the hinge fit's range), and L-BFGS
#' crawls along a non-convex valley. The refinement therefore keeps 100
#' corrections rather than 10, and stops once an iteration changes its
#' objective by less than \eqn{10^{-7}}{1e-7} of it (or `tolerance`, if
#' larger): a thousand times below what its rule resolves of the Gibbs
#' objective (`lambda` times \eqn{10^{-4}}{1e-4}, some \eqn{10^{-4}}{1e-4}
#' of the objective on the sets measured). Against refinements run to
#' \eqn{10^{-10}}{1e-10} with no limit, the default fits on six data sets
#' kept their test accuracy within .001 and their error bounds within
#' .0002. The hinge fit before it keeps `tolerance`. Both may take up to
#' `iterations` iterations.
#'
#' The fit's `objective` is the Gibbs objective, its `hinge_risk` the
#' smoothed hinge risk where it ended, its `iterations` and `evaluations`
#' those of both fits; `print()` and `summary()` say which risk it
#' minimised. With the descent (`optimizer = "descent"`, or `batch_size >
#' 0`) both fits run `iterations` steps, and a sampled fit takes twice the
#' values of R's stream that one fit takes.
#'
#' @section The error bound:
#' With \eqn{\sigma = s \|x\|}{sigma = s ||x||}, a drawn classifier picks
#' class \eqn{c} with probability
#' \deqn{P(c \mid x) = E_t \prod_{k \ne c} \Phi\left(\frac{z_c - z_k}{\sigma}
#' + t\right), \quad t \sim N(0, 1),}{P(c | x) = E_t prod_{k != c}
#' pnorm((z_c - z_k) / sigma + t), t ~ N(0, 1),}
#' a one-dimensional integral (given the noise \eqn{t} of class \eqn{c}, the
#' others must stay below it), which is taken by Gauss-Hermite quadrature:
#' 32 nodes for 3 classes, 40 for 4, 48 for 5, 64 up to 10 classes, 96 up to
#' 20, 128 up to 40 and 160 beyond, which keeps each probability within
#' about \eqn{3 \times 10^{-11}}{3e-11} of the integral up to 70 classes
#' (measured against adaptive quadrature up to 40 classes, and against a
#' rule of 400 nodes beyond: \eqn{3 \times 10^{-10}}{3e-10} at 130 classes,
#' \eqn{2 \times 10^{-9}}{2e-9} at 256; nodes of weight below
#' \eqn{10^{-18}}{1e-18} and factors \eqn{\Phi(u)} with \eqn{u > 8.3},
#' which are 1 within \eqn{5 \times 10^{-17}}{5e-17}, are left out). Classes whose score lies more than
#' \eqn{12\sigma}{12 sigma} below another's get probability 0 (the integral
#' is below \eqn{10^{-17}}{1e-17}). A row with \eqn{x = 0} ties every class:
#' each gets \eqn{1/K}. These are `predict(type = "prob")`; their sum over
#' the classes is 1 up to the same accuracy.
#'
#' The training rate \eqn{\hat r}{r} of the drawn classifier is the mean of
#' \eqn{1 - P(y \mid x)}{1 - P(y | x)} over the rows (`gibbs_error`), and its
#' misclassification rate \eqn{R(Q)} on a new observation satisfies, with
#' probability at least \eqn{1 - \epsilon}{1 - epsilon}, the PAC-Bayes-kl
#' bound
#' \deqn{\mathrm{kl}(\hat r \| R(Q)) \le \frac{\mathrm{KL}(Q \| P) +
#' \log(2\sqrt{n}/\epsilon)}{n},}{kl(r || R(Q)) <= (KL(Q || P) +
#' log(2 sqrt(n) / epsilon)) / n,}
#' with \eqn{\mathrm{KL}(Q \| P)}{KL(Q || P)} the sum of the divergences of
#' the \eqn{K} blocks: a bound on the multiclass error itself, with no union
#' over the classes (`error_bound`). It holds for every \eqn{Q} at once, so
#' that choosing `lambda` by it costs nothing. The mean classifier of
#' `predict(type = "class")`, the class of the largest mean score, is the
#' plurality vote of the drawn classifiers (the class with the largest mean
#' score has the largest probability); where it errs, the true class has at
#' most probability 1/2, so its error is at most `2 * error_bound`. The
#' joint fit has no hinge bound (`bound` is `NA`): the certificate is the
#' error bound.
#'
#' @section Methods:
#' The methods of every fit apply ([predict.quorin()], [coef()], [vcov()],
#' [confint()], [residuals()], the tidiers): `predict()` with `type =
#' "link"` gives the \eqn{K} mean scores (a matrix), `"class"` the class of
#' the largest (a factor, the first of tied ones), `"prob"` the \eqn{K}
#' probabilities that a drawn classifier predicts each class (a matrix);
#' `coef()` is the \eqn{p \times K}{p x K} matrix of coefficients;
#' `vcov()` is block diagonal (the \eqn{K} blocks are independent) and
#' `confint()` an array of terms by bounds by classes; `residuals()` the
#' indicator of each class minus its probability.
#'
#' @param object,x a joint fit.
#' @param which for `plot()`: `"scores"`, the margin of every training row
#'   (its class's score less the largest other) by class; or
#'   `"coefficients"`, each class's weights under the Gaussian.
#' @param main,xlab as for [plot.quorin()][quorin-methods].
#' @param ... nothing: any other argument is an error, which says what
#'   takes its place where glm, glmnet, LiblineaR or e1071 use the name;
#'   for `plot()` graphical parameters.
#' @return An object of class `"quorin_joint"`, a list with
#'   \item{coefficients}{a matrix, one column per class, of the means on the
#'     scale of the columns as given, `NA` for aliased columns.}
#'   \item{mean}{the means as the fit saw them (standardised), a matrix.}
#'   \item{scale}{the scale \eqn{s} shared by every weight, or `NULL` when
#'     `fit_scale = FALSE`.}
#'   \item{error_bound, gibbs_error}{the bound on the misclassification rate
#'     of a drawn classifier and its training value.}
#'   \item{bound}{`NA`: no hinge bound.}
#'   \item{hinge_risk, kl, objective, converged, iterations, evaluations}{as
#'     for [quorin()].}
#'   \item{classes, task, settings, call, n, x, y}{the levels, the task, the
#'     settings (with the `lambda` used), the call, the data and the classes
#'     as a factor.}
#'   \item{selection}{when `lambda` was chosen by the error bound (the
#'     default), the values tried with their error bounds.}
#' @examples
#' fit <- quorin(Species ~ ., data = iris)
#' fit
#' coef(fit)
#' table(predict(fit, type = "class"), iris$Species)
#' head(predict(fit, type = "prob"))
#' @name quorin_joint
NULL

# The object of a joint fit: its coefficients a matrix of one column per
# class, no hinge bound, its classes.
new_quorin_joint <- function(fit, problem, settings, call) {
  classes <- levels(problem$y)
  at <- fitted_positions(problem)
  coefficients <- matrix(NA_real_, length(problem$aliased), length(classes),
                         dimnames = list(names(problem$aliased), classes))
  coefficients[at, ] <- fit$coefficients
  fit_object(c(fit_elements(fit, coefficients, bound = NA_real_),
               list(classes = classes)),
             fit, problem, settings, call, "quorin_joint",
             task = classification_task$name)
}

# The box of L-BFGS-B for K classes (see lbfgs_box(), whose reasoning this
# follows): a row's terms are K - 1 hinges whose vectors, in the K blocks,
# are x and -x, of length sqrt(2) |x|. So the derivative of the risk in a
# weight of column j is at most (K - 1) mean|x_j|, the risk at the prior
# at most (K - 1) (1 + s0 sqrt(2) mean|x| phi0), and the derivative in s
# is zero only for s >= P / (lambda (K - 1) sqrt(2) mean|x| phi0 + P /
# sigma), P = K p the number of weights.
joint_box <- function(design, settings, K) {
  column_rms <- design$fit_rms
  n <- design$size
  prior_var <- settings$prior_var
  lambda <- settings$lambda
  P <- K * length(column_rms)
  log_norm <- 0.5 * log(2) + log_norm2(column_rms)
  log_phi0 <- stats::dnorm(0, log = TRUE)
  log_risk0 <- log(K - 1) + log_prior_risk(settings, n, log_norm)
  ball <- exp(log(2) + 0.5 * (log(2) + log(prior_var) + log(lambda) + log_risk0))
  each <- exp(log(2) + log(prior_var) + log(lambda) + log(K - 1) +
                log(column_rms))
  limit <- rep(mean_limit(each, ball, settings), K)
  free <- rep(Inf, P)
  if (!settings$fit_scale) {
    return(list(lower = -limit, upper = limit, scale_lower = -free,
                scale_upper = free))
  }
  log_sigma <- 0.5 * log(prior_var)
  log_low <- log(P) - log_sum_exp(log(lambda) + log(K - 1) + log_norm + log_phi0,
                                  log(P) - log_sigma) - log(2)
  log_low <- max(log_low, 0.5 * log(.Machine$double.xmin))
  list(lower = c(-limit, log_low), upper = c(limit, log_sigma),
       scale_lower = c(-free, log_low), scale_upper = c(free, log_sigma))
}

# The joint fit on the Gibbs risk: KL(Q || P) plus lambda times the mean
# over the rows of the drawn classifier's error on each, the training rate
# that the error bound is about, minimised from `start`, the optimum of the
# hinge risk (optimum_of()), by the same optimizer. The Gibbs risk is not
# convex; the hinge optimum, unique, makes the fit a function of its data
# and lambda alone. The optimum it returns has the Gibbs objective, the
# smoothed hinge risk at the point it returns (a full pass) and the
# iterations and evaluations of both fits.
gibbs_optimum <- function(model, design, settings, start) {
  model_risk(model, "gibbs")
  on.exit(model_risk(model, "hinge"))
  scale <- gaussian_scale(if (settings$fit_scale) exp(start$s), design$size)
  refine <- settings
  refine$init <- c(start$m, start$s)
  refine$lbfgs_memory <- gibbs_memory
  refine$tolerance <- max(settings$tolerance, gibbs_tolerance)
  shift <- prior_mean_of(settings)
  optimum <- optimum_of(model, design, refine, shifted_box(gibbs_box(
    settings, length(start$m),
    gaussian_kl(start$m - shift, scale, settings$prior_var)), settings))
  model_risk(model, "hinge")
  scale <- gaussian_scale(if (settings$fit_scale) exp(optimum$s), design$size)
  optimum$risk <- evaluation_of(model_sums(model, optimum$m, scale),
                                optimum$m - shift, scale, settings$prior_var,
                                settings$lambda)$risk
  optimum$converged <- start$converged && optimum$converged
  optimum$iterations <- start$iterations + optimum$iterations
  optimum$evaluations <- start$evaluations + optimum$evaluations
  optimum
}

# The refinement's L-BFGS-B: more corrections than the hinge fit's, for a
# Hessian whose eigenvalues spread over some six decades at large lambda
# (50 left Satellite's default fit of lambda 18020 unsettled at 500),
# and a least tolerance well below the rule's resolution of the Gibbs
# objective (see ?quorin_joint, "The risk").
gibbs_memory <- 100L
gibbs_tolerance <- 1e-7

# The box of L-BFGS-B for the Gibbs risk, from a start whose divergence
# from the prior is `kl`. Every iterate has an objective at most the
# start's, and the risk lies in [0, 1]: so the divergence there is at most
# B = kl + lambda. Then ||m||^2 / (2 prior_var) <= B, and with r = s^2 /
# prior_var, P (r - 1 - log r) / 2 <= B, where r - 1 - log r >= -1 - log r
# and >= r / 2 - 1 (log r <= r / 2): log s >= log sigma - B / P - 1/2 and
# s^2 <= prior_var (4 B / P + 2). Widened twofold, as lbfgs_box().
gibbs_box <- function(settings, P, kl) {
  log_budget <- log_sum_exp(log(kl), log(settings$lambda))
  limit <- rep(exp(log(2) + 0.5 * (log(2) + log(settings$prior_var) +
                                     log_budget)), P)
  free <- rep(Inf, P)
  if (!settings$fit_scale) {
    return(list(lower = -limit, upper = limit, scale_lower = -free,
                scale_upper = free))
  }
  log_sigma <- 0.5 * log(settings$prior_var)
  per <- exp(log_budget - log(P))
  log_low <- max(log_sigma - per - 0.5 - log(2),
                 0.5 * log(.Machine$double.xmin))
  log_high <- log_sigma + 0.5 * log(4 * per + 2) + log(2)
  list(lower = c(-limit, log_low), upper = c(limit, log_high),
       scale_lower = c(-free, log_low), scale_upper = c(free, log_high))
}

# check_objective_range() for K classes: the rows' norms as for two, and
# lambda times the risk at the prior (K - 1 terms per row, each of spread
# sqrt(2) s |x|) below half the largest double.
check_joint_range <- function(design, settings, K) {
  two <- settings
  two$task <- classification_task
  two$lambda <- 1
  check_objective_range(design, two, NULL)
  check_lambda_below_limit(settings$lambda, log(K - 1) + log_prior_risk(
    settings, design$size, 0.5 * log(2) + log_norm2(design$fit_rms)))
}

# The rows' K scores and norms: the training rows', or those of new rows
# from a native model of them with the fit's columns and standardisation;
# NA where new rows have missing values.
joint_rows <- function(object, newdata = NULL) {
  if (is.null(newdata)) {
    rows <- object$rows
    names <- rownames(object$x)
  } else {
    x <- new_design(object, newdata)
    design <- list(x = x, columns = object$columns,
                   intercept = object$settings$intercept,
                   standardization = object$standardization)
    model <- design_model(design, "joint", object$settings$threads,
                          classes = length(object$classes))
    on.exit(model_free(model), add = TRUE)
    summary <- model_summary(model, as.double(object$mean), joint_scale(object))
    rows <- list(score = matrix(summary$score, ncol = length(object$classes)),
                 norm = summary$norm)
    names <- rownames(x)
  }
  score <- rows$score
  score[is.na(score)] <- NA_real_
  dimnames(score) <- list(names, object$classes)
  list(score = score, norm = rows$norm)
}

joint_scale <- function(object) fit_scale_of(object)

# The probability that a drawn classifier predicts each class.
joint_probabilities <- function(object, rows) {
  prob <- vote_probabilities(unname(rows$score), rows$norm, joint_scale(object),
                             object$settings$threads)
  prob[is.na(prob)] <- NA_real_
  dimnames(prob) <- dimnames(rows$score)
  prob
}

scored_rows.quorin_joint <- function(object, newdata = NULL) {
  joint_rows(object, newdata)
}

predicted.quorin_joint <- function(object, rows, type) {
  switch(type,
    link = rows$score,
    class = largest_score(object, rows$score),
    prob = calibrated_probabilities(object, rows$score),
    vote = joint_probabilities(object, rows))
}

# Each class's block of a joint fit, as a two-class fit's fields: what the
# covariance and the intervals of one Gaussian read.
class_blocks <- function(object) {
  lapply(stats::setNames(object$classes, object$classes), function(level) {
    structure(list(mean = object$mean[, level], scale = object$scale,
                   n = object$n, weighing = object$weighing,
                   coefficients = object$coefficients[, level],
                   standardization = object$standardization,
                   settings = object$settings, aliased = object$aliased),
              class = c("quorin", "quorin_fit"))
  })
}

class_fits.quorin_joint <- function(object) class_blocks(object)

describe_joint_error_bound <- function(object) {
  if (is.na(object$error_bound)) {
    return("not available: it needs at least 8 observations")
  }
  sprintf(paste("%s, bound on the misclassification rate of a classifier",
                "drawn from the fitted Gaussian (the class of its largest",
                "score), from its training rate %s; holds with probability",
                "at least %s"),
          format(object$error_bound, digits = 5),
          format(object$gibbs_error, digits = 4),
          format(1 - overall_epsilon(object)))
}

fit_title.quorin_joint <- function(x) {
  sprintf("Quorin classification fit of %d classes, jointly: a Gaussian over their weight vectors\n",
          length(x$classes))
}

coefficients_title.quorin_joint <- function(x) {
  sub("the mean", "the means", coefficients_heading(x$aliased))
}

# What the joint fit minimised, beside KL(Q || P).
describe_risk <- function(object) {
  if (!identical(object$settings$risk, "gibbs")) {
    return(paste("the smoothed hinge of every margin <w_y - w_k, x>",
                 "(risk = \"hinge\")"))
  }
  sprintf(paste("the Gibbs risk, the drawn classifier's training error (risk =",
                "\"gibbs\"), minimised from the optimum of the smoothed hinges;",
                "the smoothed hinge risk where it ended: %s"),
          format(object$hinge_risk, digits = 4))
}

print_details.quorin_joint <- function(x, digits) {
  cat("\nScale s:", describe_scale(x), "\n")
  cat_labelled("Risk:        ", describe_risk(x), 13L)
  cat_labelled("Error bound: ", describe_joint_error_bound(x), 13L)
  print_class_bounds(x, 13L)
  cat_labelled("Lambda:      ", describe_lambda(x), 13L)
  cat_labelled("Optimizer:   ", describe_convergence(list(x)), 13L)
}

#' @rdname quorin_joint
#' @export
summary.quorin_joint <- function(object, ...) {
  check_dots(..., caller = "summary")
  training <- class_training(object)
  per_class <- data.frame(class = object$classes, n = training$n,
                          training_error = training$training_error,
                          gibbs_error = training$gibbs_error,
                          error_bound = unname(object$class_error_bound),
                          row.names = NULL)
  structure(list(call = object$call, classes = per_class,
                 class_error_bound = object$class_error_bound,
                 balanced_error_bound = object$balanced_error_bound,
                 weights_text = describe_weights(object),
                 observations = counted_rows(object),
                 coefficients = object$coefficients, scale = object$scale,
                 scale_text = describe_scale(object),
                 training_error = training$overall,
                 gibbs_error = object$gibbs_error,
                 error_bound = object$error_bound,
                 error_bound_text = describe_joint_error_bound(object),
                 risk_text = describe_risk(object),
                 kl = object$kl, epsilon = overall_epsilon(object),
                 lambda_text = describe_lambda(object),
                 n = object$n, settings = object$settings,
                 converged = object$converged, iterations = object$iterations,
                 evaluations = object$evaluations,
                 convergence_text = describe_convergence(list(object)),
                 prior = object$prior, prior_text = describe_prior(object),
                 na.action = object$na.action, aliased = object$aliased),
            class = c("summary.quorin_joint", "summary.quorin_fit"))
}

# On the training rows, by class: their number, the error of the mean
# classifier and that of a drawn one; and the mean classifier's error over
# all of them. A fit over shards counts them on its nodes (shards.R).
class_training <- function(object) UseMethod("class_training")

class_training.default <- function(object) {
  rows <- joint_rows(object)
  predicted <- largest_score(object, rows$score)
  y <- as.integer(object$y)
  # each row's own class's probability alone
  right <- vote_probabilities(unname(rows$score), rows$norm,
                              joint_scale(object), object$settings$threads, y)
  classes <- seq_along(object$classes)
  wrong <- predicted != object$y
  # The rows as the bounds count them: each once, or its count.
  counted <- object$weighing$bound
  share <- if (is.null(counted)) function(v, k) mean(v[y == k]) else
    function(v, k) sum(counted[y == k] * v[y == k]) / sum(counted[y == k])
  list(n = if (is.null(counted)) tabulate(y, length(object$classes)) else
         vapply(classes, function(k) sum(counted[y == k]), numeric(1)),
       training_error = vapply(classes, function(k) share(wrong, k), numeric(1)),
       gibbs_error = vapply(classes, function(k) share(1 - right, k),
                            numeric(1)),
       overall = if (is.null(counted)) mean(wrong) else
         sum(counted * wrong) / sum(counted))
}

summary_header.summary.quorin_joint <- function(x) {
  list(title = sprintf("Quorin classification fit of %d classes, jointly\n",
                       nrow(x$classes)),
       observations = sprintf("\n%d observations%s\n", x$n, counted_text(x)),
       coefficients = sub("the mean", "the means",
                          coefficients_heading(x$aliased)))
}

print_details.summary.quorin_joint <- function(x, digits) {
  cat("\nScale s:        ", x$scale_text, "\n")
  cat(sprintf(paste0("\nBy class (training error of the mean classifier, and ",
                     "of a drawn one, with the bound\non the latter at ",
                     "epsilon / %d):\n"), nrow(x$classes) * levels_divisor(x)))
  print(x$classes, digits = digits, row.names = FALSE)
  cat_labelled("Risk:           ", x$risk_text, 16L)
  cat_labelled("Error bound:    ", x$error_bound_text, 16L)
  cat_labelled("Balanced bound: ", sprintf(paste(
    "%s, the mean of the classes' bounds, on the mean of their error",
    "rates; all hold together with probability at least %s"),
    format(x$balanced_error_bound, digits = 5), format(1 - x$epsilon)), 16L)
  if (!is.null(x$weights_text)) cat_labelled("Weights:        ", x$weights_text, 16L)
  cat("KL divergence:  ", format(x$kl, digits = digits),
      "(of the fitted Gaussian from the prior, summed over the classes)\n")
  cat("Training error: ", format(x$training_error, digits = digits),
      "(of the mean classifier, predict(type = \"class\"))\n")
  cat_labelled("Lambda:         ", x$lambda_text, 16L)
  cat_labelled("Optimizer:      ", x$convergence_text, 16L)
}

#' @rdname quorin_joint
#' @export
plot.quorin_joint <- function(x, which = c("scores", "coefficients"),
                              main = NULL, xlab = NULL, ...) {
  check_graphical_dots(..., caller = "plot")
  which <- check_plot_which(which)
  if (which == "coefficients") {
    old <- graphics::par(mfrow = grDevices::n2mfrow(length(x$classes)))
    on.exit(graphics::par(old))
    for (block in names(blocks <- class_blocks(x))) {
      plot_weights(blocks[[block]], if (is.null(main)) block else main, xlab, ...)
    }
    return(invisible(x))
  }
  score <- joint_rows(x)$score
  y <- as.integer(x$y)
  own <- score[cbind(seq_along(y), y)]
  score[cbind(seq_along(y), y)] <- -Inf
  margin <- own - apply(score, 1L, max)
  boxes <- split(margin, x$y)
  labels <- axis_labels(names(boxes))
  old <- graphics::par(mar = labels$mar)
  on.exit(graphics::par(old))
  do.call(graphics::boxplot, c(list(boxes), with_defaults(
    list(horizontal = TRUE, las = 1, cex.axis = labels$cex,
         main = if (is.null(main)) "Training margins by class" else main,
         xlab = if (is.null(xlab)) "own score less the largest other" else xlab),
    ...)))
  graphics::abline(v = 0, lty = 2, col = "grey50")
  invisible(x)
}
