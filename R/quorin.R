#' PAC-Bayesian Gaussian linear classifiers and rankers
#'
#' Fits a Gaussian \eqn{N(m, s^2 I)} over the weights \eqn{w} of a linear
#' score \eqn{\langle x, w \rangle}{<x, w>} by minimising the
#' Kullback-Leibler divergence to the prior \eqn{N(0, \sigma^2 I)}
#' (\eqn{\sigma^2} = `prior_var`) plus `lambda` times the hinge risk averaged
#' over the Gaussian, with a quasi-Newton method (L-BFGS) or a normalised
#' gradient descent (see Optimizers). It reports two PAC-Bayesian bounds, each holding with
#' probability at least `1 - epsilon` over the draw of the training sample:
#' the error bound, on the error of a classifier (or scorer) drawn from the
#' fitted Gaussian, and the hinge bound, on the expected smoothed hinge risk
#' that the fit minimises.
#'
#' `lambda` weighs the data against the prior: a larger \eqn{\lambda} means
#' *less* regularisation, the opposite of the \eqn{\lambda} of glmnet, which
#' multiplies the penalty.
#'
#' The classification task averages the hinge loss \eqn{(1 - y \langle x, w
#' \rangle)_+}{(1 - y <x, w>)+} over the observations; the ranking task
#' averages it over all pairs of one positive and one negative observation
#' (a surrogate of the area under the ROC curve), so its cost grows with the
#' product of the class sizes. A factor response with more than two levels
#' gives one Gaussian over the weight vectors of all classes, fitted jointly
#' (see [quorin_joint]), or with `multiclass = "ovr"` one classifier per
#' class against the rest (see [quorin_multi]); ranking needs two classes.
#'
#' @section Defaults:
#' * `lambda = NULL`: chosen for the classifier that [predict()] returns,
#'   by the held-out error of the mean classifier (for ranking the held-out
#'   pair error of the mean scorer: a held-out pair has both its rows in
#'   the fold), cross-validated over `folds`: five folds stratified by class
#'   by default, or for large data (a fifth of at least 20,000 rows, whose
#'   error is then measured to about 0.0035) one held-out fifth alone. The
#'   folds are the same on every call for the same data (rows are dealt to
#'   them class by class, each run of rows of a class in an order fixed by a
#'   hash of the run) and leave R's random stream alone. Every fold is a set
#'   of rows that weigh 0 in the fits of the others, on the one model of
#'   the data (no copy of `x` is made per fold). The grid is that of
#'   [quorin_select()] (fifteen values from 5% of the hinge bound's limit
#'   \eqn{\sqrt{D / \sigma^2}}{sqrt(D / prior_var)} to \eqn{D /
#'   \sigma^2}{D / prior_var}, \eqn{D = 4n} for classification and \eqn{D
#'   = 2(n - 1)} for ranking), walked in increasing order, each fold's fits
#'   warm-started from its fit at the value before and stopped at a
#'   relative change of the objective of \eqn{10^{-5}}{1e-5}. From 2,000
#'   rows the walk ends once the held-out error has risen for good (above
#'   its smallest by more than that smallest's standard error at three
#'   successive values) or has stopped falling (not below its smallest at
#'   four successive values, once it has fallen below its first); the
#'   values left are `NA` in `selection`. Below 2,000 rows the whole grid is
#'   walked: its fits are cheap, and the error of a small sample too noisy
#'   to stop on. The value of the smallest
#'   held-out error is chosen (among equal errors, the one whose calibrated
#'   held-out probabilities have the smallest log loss) and fitted on all
#'   the rows at `tolerance`. The error bound holds for every Gaussian at
#'   once, so the choice costs it nothing; the hinge bound is computed at
#'   `epsilon / 15`, so that it holds at `epsilon` for the value chosen.
#'   The fit records the grid with its held-out errors (`selection`) and
#'   the value chosen (`settings$lambda`). With class weights the held-out
#'   error weighs the rows as the fit does (with `"balanced"`, the
#'   balanced error). Choosing by a bound instead stays available:
#'   [quorin_select()] with `criterion = "error"`, `"balanced"` or
#'   `"hinge"`. A classification fit of fewer than 8 observations takes
#'   \eqn{\sqrt{D / (2\sigma^2)}}{sqrt(D / (2 prior_var))}, halfway to the
#'   limit in \eqn{t = 1 - \sigma^2\lambda^2/D}{t = 1 - prior_var lambda^2 /
#'   D} (\eqn{t = 1/2}).
#' * `folds = NULL`: the folds described above; a number of folds
#'   (stratified, all held out in turn), or one fold id per row (as
#'   cv.glmnet's `foldid`).
#' * `calibrate = TRUE`: `predict(type = "prob")` is calibrated on the
#'   held-out scores (see Probabilities); a given `lambda` is calibrated
#'   from folds fitted at that `lambda` too, which costs as many fits more
#'   as folds are held out (loose ones, at a relative change of
#'   \eqn{10^{-5}}{1e-5}); `FALSE` spares them (unless `prior =
#'   "better"` needs them to weigh a learned prior's classifier, see
#'   Prior), and leaves the fit with the drawn classifier's vote only
#'   (`type = "vote"`).
#' * `prior = "better"`: the error bound's prior is that of the objective,
#'   \eqn{N(0, \sigma^2 I)}{N(0, prior_var I)}, or one learned from three
#'   rows in ten where its bound is smaller and its mean classifier errs
#'   about as little on held-out rows (see Prior).
#' * `prior_var = 1`: a unit-variance prior on the weights of standardised
#'   features, where a unit weight is a strong effect.
#' * `standardize = TRUE`: the prior is isotropic, so it only makes sense when
#'   the features share a scale; on raw features with very different ranges
#'   the fit is poor.
#' * `optimizer`: `"lbfgs"` when `batch_size = 0`, `"descent"` otherwise
#'   (see Optimizers).
#' * `iterations = 500`: for `"lbfgs"` a limit that fits rarely come near
#'   (they usually converge within a few dozen iterations); for `"descent"`
#'   the number of steps, of length \eqn{(i + 100)^{-0.7}}{(i + 100)^-0.7},
#'   after which the bound of a data set of a few hundred rows no longer
#'   moves in its third decimal.
#' * `tolerance = 1e-10`: close to the precision of the objective's sums,
#'   so that the fit stops where further iterations would only move the
#'   objective by its rounding.
#' * `batch_size = 0`: every term at every step, so the fit is deterministic
#'   and leaves R's random number stream alone;
#'   a positive value estimates each gradient from that many terms drawn with
#'   replacement (and then uses the constant step
#'   \eqn{\sqrt{p + 1} / \sqrt{\mathrm{iterations} + 1}}{sqrt(p + 1) / sqrt(iterations + 1)}),
#'   which is cheaper for large ranking problems but makes the fit and its
#'   bound random (they follow R's random number stream: use [set.seed()]).
#'   Such a fit takes one value of the stream (two for ranking) for every
#'   evaluation of the objective or of its gradient, that is
#'   `iterations + 1` evaluations without the line search; a fit with
#'   `batch_size = 0` takes none, and leaves [.Random.seed] as it was, as
#'   [glm()] does.
#' * `fit_scale = TRUE`: the scale is part of what the bound trades off;
#'   with `FALSE` it stays fixed at \eqn{1/n}.
#' * `epsilon = 0.05`: the bounds hold with probability at least 95% over
#'   the draw of the training sample.
#' * `init = NULL`: the descent starts at the prior, mean 0 and scale
#'   \eqn{\sigma}.
#'
#' @section Probabilities:
#' `predict(type = "prob")` is calibrated: the out-of-fold scores of the
#' mean classifier (those of each fold's rows by the fit of the other folds,
#' at the `lambda` chosen) are mapped to probabilities by a logistic (Platt)
#' curve, \eqn{P(y = 1 \mid x) = 1 / (1 + e^{-(a + b \langle x, m
#' \rangle)})}{P(y = 1 | x) = plogis(a + b <x, m>)}, for two classes, and
#' for \eqn{K} classes by one temperature and a bias per class,
#' \eqn{P(k \mid x) \propto e^{t z_k + b_k}}{P(k | x) proportional to
#' exp(t z_k + b_k)}, or by a multinomial logistic of the \eqn{K} scores,
#' \eqn{P(k \mid x) \propto e^{b_k + \langle w_k, z \rangle}}{P(k | x)
#' proportional to exp(b_k + <w_k, z>)} (with a ridge of one row's weight on
#' the \eqn{w_k}), whichever has the smaller AIC on the held-out rows (the
#' multinomial's \eqn{K^2 - 1} parameters pay where those rows are few;
#' `fit$calibration$method` says which). Every curve is fitted by maximum
#' likelihood with one pseudo-observation of each class (Platt's targets),
#' so that scores that separate the classes on the training rows still get
#' probabilities short of 0 and 1. They are never exactly 0 or 1. The
#' drawn classifier's vote, the probability under the fitted Gaussian that
#' a classifier drawn from it predicts each class, is `type = "vote"`: it
#' is what the error bound is about, and it is close to a step function
#' (the Gaussian is narrow), so it is no estimate of how likely a class is.
#'
#' @section Optimizers:
#' `optimizer = "lbfgs"` minimises the objective over \eqn{(m, \log s)}{(m,
#' log s)}, over which it is smooth (over \eqn{m} alone with `fit_scale =
#' FALSE`), by R's own L-BFGS-B, the routine that [stats::optim()] runs for
#' `method = "L-BFGS-B"`, on the objective and its gradient from one pass
#' over the terms each. It is called from C with the arguments optim would
#' give it, so that a fit takes optim's iterates without an R call per
#' evaluation; an interrupt or an error during a fit reaches R as from any
#' other R function. It stops when an iteration changes the objective by less than
#' `tolerance` relative to its size (L-BFGS-B's `factr` is
#' `tolerance / .Machine$double.eps`), or after `iterations` iterations,
#' with a warning of class `"quorin_not_converged"` that the fit has not
#' converged. The fit records `converged`, `iterations` and `evaluations`,
#' and `print()` and `summary()` report them, as [glm()] reports its
#' convergence. It needs every term at every step, so it refuses
#' `batch_size > 0`.
#'
#' L-BFGS-B searches within a box that holds every stationary point of the
#' objective, so that it changes no optimum: the scale between
#' \eqn{p / (\lambda \bar r \phi(0) + p / \sigma)}{p / (lambda rbar
#' dnorm(0) + p / sigma)} (\eqn{\bar r}{rbar} a bound on the mean length of
#' the terms) and \eqn{\sigma}, but not below the square root of the
#' smallest normal double, where the objective's \eqn{\log s^2}{log(s^2)}
#' ends; and, when a first run meets a trial point where the objective
#' overflows (a very large `lambda`, a very small `prior_var`), each weight
#' within \eqn{2 \sigma^2 \lambda}{2 prior_var lambda} times a bound on its
#' terms' mean size, the objective then divided by its value at the start.
#' Any finite `lambda` below about \eqn{10^{307}}{1e307} thus fits. A start
#' outside the box is moved onto it.
#'
#' `optimizer = "descent"` is the estimators' normalised gradient descent:
#' exactly `iterations` steps against the gradient, of decreasing length
#' (with `batch_size = 0`) or of constant length (with sampled gradients),
#' each found by a backtracking line search with `line_search = TRUE`. It
#' has no convergence test (`converged` is `NA`) and typically stops short of
#' the optimum: its objective, hence both bounds, are at best those of
#' `"lbfgs"`.
#'
#' @section Standardising:
#' With `standardize = TRUE` every column but the intercept is centred on its
#' mean and divided by its standard deviation (with `intercept = FALSE` it is
#' only divided by its root mean square, so that a zero row stays zero);
#' aliased columns are left out (see Aliased columns). The Gaussian, its mean
#' `mean`, its scale and `init` live on that standardised scale. [coef()] and
#' `predict(type = "link")` are on the scale of the columns as given: the
#' coefficients are the mean transformed back, so that the score of a row is
#' the same on both scales. [predict()] applies the training means and
#' deviations to new data. Strictly, both bounds take the standardisation
#' as fixed in advance, although its means and deviations come from the same
#' sample: the prior, isotropic on the standardised scale, then depends a
#' little on the data. `standardize = FALSE` (with features already on a
#' common scale) gives the strict statement.
#'
#' @section Aliased columns:
#' A column that cannot move any score is left out of the fit, with a message
#' naming it, and gets coefficient `NA`, as [glm()] reports an aliased
#' column: beside the intercept, a constant column (it only shifts every score
#' as the intercept does); with `intercept = FALSE`, a column of zeros (a
#' constant non-zero column then plays the intercept's part and is kept). The
#' column counts neither in the dimension \eqn{p} of the bound nor in `init`,
#' and [predict()] ignores it.
#'
#' @section Sparse designs:
#' A sparse `x` (a `dgCMatrix` of the Matrix package; other Matrix classes
#' are converted to it, and its slots are checked before they are read) is
#' fitted without ever forming a dense copy: it is read in place, a
#' row-compressed copy of it made only where drawn terms or pairs need rows,
#' each term costs the non-zeros of its row (or of the pair's two rows), and
#' standardising is implicit, the centred rows following from the sparse
#' rows and the column means. The fit is the one of the dense matrix with
#' the same entries. The formula
#' method builds a dense design unless `sparse = TRUE`, which suits factors
#' with many levels (one-hot columns). [predict()] takes dense or sparse
#' `newdata` whichever the fit was given.
#'
#' A sparse `x` without column names gives unnamed coefficients (the
#' intercept first): a design of millions of columns would otherwise make
#' millions of names. A dense `x` without names gets `x1`, `x2`, and so on.
#' Either way [predict()] then takes the columns of `newdata` by position.
#'
#' @section Ranking's memory:
#' A full pass of a ranking fit forms the term of every pair, and each term
#' needs the pair's distance \eqn{\|x_i - x_j\|}{||x_i - x_j||}. The first
#' pass keeps the distances of as many positives (each with every negative)
#' as the option `quorin.pair_cache` allows, in MiB (256 by default, 8 bytes
#' a pair: 33.5 million pairs), and later passes read those and compute the
#' others again, also the passes of the other fits of the call (the folds
#' of cross-validation, the grid). A pair with a row of weight 0 forms no
#' term, so a fold's fit computes only its own pairs' distances beyond
#' those kept. A larger budget makes a large fit faster, at that memory;
#' 0 keeps none. The results are the same whatever the budget: a kept
#' distance is the one computed.
#'
#' @section Threads:
#' The passes of a fit over its data (the risk and its gradient, the
#' statistics of the columns, the copy of a dense design, the summary) are
#' cut into blocks that a team of `threads` threads shares; every sum adds
#' its blocks in an order fixed by the data alone, so the results are the
#' same, to the last bit, on any number of threads. The thread that calls
#' takes blocks from the start and the others join as the system runs them,
#' so that on a machine whose cores are all busy a team costs about what
#' one thread does. By default (`threads = NULL` and no option
#' `quorin.threads`) a fit takes one thread per \eqn{2.5 \times 10^4}{2.5e4}
#' of its work, the rows (for ranking the pairs) times the columns: one
#' thread below \eqn{5 \times 10^4}{5e4}, where a team saves little, and
#' at most half the cores available to the process, at most 8. A larger
#' number than the cores available is cut to them, with a message the
#' first time in a session.
#'
#' To run several fits side by side (with parallel, mirai or future), give
#' each worker its share of the cores, for instance `options(quorin.threads
#' = 1)` in every worker, or `threads` times the number of workers at most
#' the cores: teams that together ask for more threads than there are cores
#' take turns on them, and each runs slower than it would alone.
#'
#' @section Vector widths:
#' The arithmetic on the rows of a dense design (their scores, their
#' distances, the gradient's sums) runs in the widest vector registers that
#' the processor has, chosen when the fit starts: AVX-512 or AVX2 on x86-64
#' where there are (not on Windows), else SSE2, and plain doubles elsewhere.
#' Every width adds
#' the same products in the same order, and none fuses a product with its
#' sum, so a fit gives the same results, to the last bit, on machines of
#' different widths (given the same C library: the normal distribution's
#' functions are the C library's, two lanes at a time on every x86-64
#' machine). The environment variable `QUORIN_LANES` (1, 2, 4 or 8) asks
#' for fewer lanes, to compare them or to measure what the wider ones save.
#'
#' @section Warnings:
#' Every warning of the package has the class `"quorin_warning"` and one of
#' these, so that a loop of fits can silence one kind, or all, with
#' [withCallingHandlers()] and [invokeRestart()]`("muffleWarning")`:
#' * `"quorin_not_converged"`: an L-BFGS fit used up `iterations` before
#'   the objective settled, or stopped early; see Optimizers.
#' * `"quorin_no_error_bound"`: a classification fit of fewer than 8
#'   observations has no error bound (`NA`).
#' * `"quorin_selection_at_edge"`: [quorin_select()] chose the smallest or
#'   the largest value of its grid; a smaller bound may lie beyond it.
#' * `"quorin_grid_past_limit"`: [quorin_select()] with `criterion =
#'   "hinge"` was given values of `lambda` at or past the limit of the hinge
#'   bound, which it does not fit.
#' * `"quorin_small_lambda"`: a `lambda` below a tenth of the smallest value
#'   of [quorin_select()]'s default grid, which leaves the weights near the
#'   prior's 0 (a value on glmnet's scale, say).
#'
#' A fit past that limit raises no warning: its hinge bound is `NA`, and
#' `print()` and `summary()` say why; its error bound, which has no such
#' limit, is the certificate of record.
#'
#' @section Weights:
#' `weights` weighs the rows of the fit: its risk is the weighted mean of
#' the terms (for ranking a pair weighs the product of its two rows'
#' weights), and the standardisation, the columns left out as aliased and
#' the fixed scale \eqn{1/n} are those of the rows so weighted. A weight says
#' how many rows its row stands for, relative to the lightest: the weights
#' are scaled so that the smallest positive one is 1. So multiplying every
#' weight by a constant changes nothing, equal weights give the unweighted
#' fit (to the bit), whole weights with a 1 among them give exactly the fit
#' of the rows repeated that many times (at a given `lambda`), and a weight
#' 0 leaves its row out of the fit. With `batch_size > 0` the descent draws
#' each term in proportion to its weight (rather than uniformly, each then
#' weighed): the estimate of the gradient keeps the variance it has
#' without weights, and with whole weights the draws are exactly those of
#' the rows repeated (with 0/1 weights those of the rows of weight 1).
#'
#' `class_weights` multiplies the weight of every row of a class: a vector
#' named by the classes (the levels of a factor, or `"FALSE"`/`"TRUE"`,
#' `"0"`/`"1"`, `"-1"`/`"1"` for other labels; a class not named weighs 1),
#' or `"balanced"`, where each class weighs \eqn{1/K} of the risk (its rows'
#' weights, or their number, summing alike). With class weights and no
#' `lambda`, the held-out error that chooses `lambda` weighs the rows as the
#' fit does (see Defaults): with `"balanced"` it is the balanced error, so
#' that the choice asks for a small error on every class, as the weights
#' do. [quorin_select()] can choose by the balanced error bound instead
#' (`criterion = "balanced"`), which like the error bound holds for every
#' Gaussian at once. Ranking has no class weights: every pair holds one
#' row of each class.
#'
#' The bounds are certificates of the sample as it was drawn, each row
#' once: whatever the weights, `error_bound` is the bound on the
#' *unweighted* misclassification rate of a classifier drawn from the
#' fitted Gaussian, from its training rate over the \eqn{n} rows counted
#' once each, and the hinge bound starts from the unweighted hinge risk.
#' Since the error bound holds for every Gaussian at once, however it was
#' fitted, the weights change what is fitted, not what is certified. Only
#' counts are counted otherwise: with `frequency = TRUE` the weights must be
#' whole numbers, each the number of identical observations its row stands
#' for, and the bounds (the fit too) count each row that many times, as
#' those observations: \eqn{n} is then the sum of the weights.
#'
#' `class_error_bound` is the error bound of each class: a bound on the
#' error rate of a drawn classifier on the rows of that class, the kl bound
#' of the error bound over that class's \eqn{n_k} rows alone, at
#' \eqn{\epsilon / K}{epsilon / K} each so that all \eqn{K} hold together
#' with probability at least \eqn{1 - \epsilon}{1 - epsilon} (`NA` for a
#' class of fewer than 8 rows); `balanced_error_bound` is their mean, a
#' bound on the balanced error (the mean of the classes' error rates). They
#' are conditional on the labels (the rows of a class are a sample of that
#' class), and like the error bound they hold for every Gaussian at once.
#'
#' @section Missing values:
#' The formula method drops rows with missing values by `na.action` (the
#' option `na.action` by default, as for [glm()]); `print()` and `summary()`
#' report how many. With [na.exclude()], `predict()` without `newdata`,
#' `fitted()`, `residuals()` and `augment()` give `NA` in their place.
#'
#' @section Prior:
#' The error bound's prior \eqn{P} is chosen by `prior`:
#' * `"zero"`: \eqn{N(0, \sigma^2 I)}{N(0, prior_var I)}, the prior of the
#'   objective, and the bound counts all \eqn{n} observations.
#' * `"learned"`: a prior learned from a share of the rows, as Ambroladze,
#'   Parrado-Hernández & Shawe-Taylor (2006, "Tighter PAC-Bayes bounds"),
#'   Parrado-Hernández et al. (2012, JMLR 13) and Pérez-Ortiz et al. (2021,
#'   JMLR 22) learn it. Three rows in ten of every class (dealt as the folds
#'   are, see Defaults: the same rows on every call for the same labels,
#'   and R's random stream is left alone) are fitted alone, at the `lambda`
#'   of the smallest held-out error over folds of those rows (or at the
#'   `lambda` given), and their fit \eqn{N(m_0, s_0^2 I)}{N(m0, s0^2 I)}
#'   gives five priors \eqn{N(m_0, v s_0^2 I)}{N(m0, v s0^2 I)}, \eqn{v}
#'   from 1/64 to 4 by factors of 4, paid for by the union bound (each at
#'   `epsilon / 5`). For each, the Gaussian is fitted on every row at the
#'   `lambda` of the fit, with the divergence to that prior in the
#'   objective (the objective of the zero prior at \eqn{m - m_0}{m - m0},
#'   with \eqn{v s_0^2}{v s0^2} for \eqn{\sigma^2}{prior_var}), and its
#'   error bound counts only the other rows (for ranking the pairs of two
#'   such rows; with weights, those rows as the bounds count them, see
#'   Weights). The prior depends on none of those rows, and the bound holds
#'   for every Gaussian at once, so a Gaussian fitted on all the rows may be
#'   certified by it. The smallest of the five bounds is the fit's.
#' * `"better"`, the default: the zero prior's bound at `epsilon / 2` and
#'   each learned one's at `epsilon / 10`, so that all six hold together at
#'   `epsilon`. The learned fits whose bound is below the zero prior's are
#'   tried in the order of their bounds, and the first whose mean
#'   classifier errs about as little as the zero prior's on held-out rows
#'   is kept: cross-validated at the same `lambda` over the same folds (its
#'   folds' fits with the divergence to the learned prior), its error over
#'   the held-out rows that did not learn the prior may exceed the zero
#'   prior's over the same rows by 0.01, or by twice the standard error of
#'   the difference where that is smaller (that of the rows on which one
#'   of the two errs and the other not). Its probabilities are calibrated
#'   on its own out-of-fold scores over those rows. Otherwise the zero
#'   prior's fit is kept as it is. A learned prior pulls the mean towards
#'   \eqn{m_0}{m0}, a fit of fewer rows, and the tighter its bound the
#'   harder: without that check the mean classifier lost .03 to .09 of
#'   test accuracy on the sets of K classes of bench/accuracy.R. With it,
#'   the bound can never be worse than the zero prior's alone by more than
#'   what halving `epsilon` costs (\eqn{\log(2) / n}{log(2) / n} more in the
#'   complexity term) and is lower where the rows allow.
#'   `"better"` takes the zero prior over shards (whose nodes hold the
#'   rows), with `optimizer = "descent"` (whose objective has the prior's
#'   mean at 0), and where the other rows would leave a class out or the
#'   classification bound fewer than 8 observations; `"learned"` is an
#'   error there.
#'
#' The hinge bound stays the zero prior's, over every row. The error bound
#' of each class and the balanced bound (see Weights) have the prior and the
#' rows of the error bound. `print()`, `summary()` and `glance()` say which
#' prior the certificate has, how many observations its bound counted, each
#' candidate's bound and the held-out errors that were compared. The
#' share, the variances and the allowance were chosen by measurement on
#' ten random halves of six published sets (bench/prior.R) and five splits
#' of the sets of bench/accuracy.R (bench/results.md): a share of 0.3
#' beside 0.2 and 0.4; variances of the learned fit's scale rather than
#' `prior_var`, which left most of the divergence (that of the scale) where
#' it was; the mean \eqn{m_0}{m0} rather than \eqn{1.5 m_0}{1.5 m0}, whose
#' classifiers were worse and bounds no better. The default's cost in time
#' is a cross-validation over the share, five fits on all the rows, and a
#' cross-validation at one `lambda` per learned fit tried: on the sets of
#' bench/prior.R (100 to 2,500 rows) 1.4 to 2.2 times the time of `prior =
#' "zero"`, and at 100,000 rows of 50 columns on one thread 0.97 s
#' against 0.43 s (the share's folds then hold out one part alone).
#'
#' Strictly, the learned prior depends on the other rows through the
#' standardisation (see Standardising) and, by the stratification, through
#' how many rows of each class the share holds.
#'
#' @section Error bound:
#' Let \eqn{Q = N(m, s^2 I)}{Q = N(m, s^2 I)} be the fitted Gaussian on the
#' standardised scale (with `fit_scale = FALSE`, \eqn{s = 1/n}), \eqn{P} the
#' prior (the zero prior here; see Prior for the learned one) and \eqn{x} a row on that scale, intercept included. A classifier
#' drawn from \eqn{Q} errs on \eqn{(x, y)} with probability
#' \eqn{\Phi(-y\langle x, m \rangle / (s \|x\|))}{pnorm(-y <x, m> / (s ||x||))}
#' (1/2 for a zero row); the mean of this over the training rows is its
#' training rate \eqn{\hat r}{r}, `gibbs_error`. With
#' \deqn{\mathrm{KL}(Q \| P) = \frac{1}{2}\left(\frac{p s^2}{\sigma^2} +
#' \frac{\|m\|^2}{\sigma^2} - p + p \log\frac{\sigma^2}{s^2}\right)}{KL(Q || P)
#' = (p s^2 / prior_var + ||m||^2 / prior_var - p + p log(prior_var / s^2)) / 2}
#' (\eqn{p} columns, the intercept included), the misclassification rate
#' \eqn{R(Q)} of a classifier drawn from \eqn{Q} on a new observation
#' satisfies, with probability at least \eqn{1 - \epsilon}{1 - epsilon},
#' \deqn{\mathrm{kl}(\hat r \| R(Q)) \le \frac{\mathrm{KL}(Q \| P) +
#' \log(2\sqrt{n} / \epsilon)}{n},}{kl(r || R(Q)) <= (KL(Q || P) +
#' log(2 sqrt(n) / epsilon)) / n,}
#' \eqn{\mathrm{kl}}{kl} being the divergence of two Bernoulli laws (the
#' PAC-Bayes-kl bound, Seeger 2002, in the form of Maurer 2004; it needs
#' \eqn{n \ge 8}{n >= 8}, and is `NA` with a warning below). `error_bound`
#' is the largest \eqn{R}{R} allowed, found by bisection to \eqn{10^{-10}}{1e-10}.
#'
#' For ranking the error is the pair error of a drawn scorer: the
#' probability that it scores a positive observation below a negative one,
#' one minus its AUC; its training value is the mean over the \eqn{n_+ n_-}{n+ n-}
#' pairs of \eqn{\Phi(-\langle x_i - x_j, m \rangle / (s \|x_i - x_j\|))}{pnorm(-<x_i - x_j, m> / (s ||x_i - x_j||))}
#' (1/2 for equal rows). The pairs share observations, so the bound is the
#' chromatic PAC-Bayes bound for bipartite ranking (Ralaivola, Szafranski
#' and Stempfel, 2010): with \eqn{k = \min(n_+, n_-)}{k = min(n+, n-)},
#' \eqn{\mathrm{kl}(\hat r \| R(Q)) \le (\mathrm{KL}(Q \| P) + \log((k +
#' 1) / \epsilon)) / k}{kl(r || R(Q)) <= (KL(Q || P) + log((k + 1) / epsilon)) / k}.
#'
#' In either task the error bound holds for every \eqn{Q} at once, whatever
#' the data and `lambda` made of it, so choosing `lambda` by it costs nothing
#' ([quorin_select()]); a choice among prior variances does. (The hinge
#' bound, in which `lambda` appears, holds for one value of `lambda` fixed
#' in advance.) The mean classifier of
#' `predict(type = "class")` is the majority vote of \eqn{Q}: it errs only
#' where a drawn classifier errs with probability at least 1/2, so its
#' misclassification rate is at most twice \eqn{R(Q)}{R(Q)}, hence at most
#' `2 * error_bound` with the same probability (for ranking, one minus the
#' AUC of the mean scorer is at most twice the drawn one's). The error bound
#' is computed exactly from all training terms, also with `batch_size > 0`.
#'
#' @section Hinge bound:
#' Each term of the risk is the hinge loss \eqn{(1 - \langle a, w
#' \rangle)_+}{(1 - <a, w>)+} of a vector \eqn{a}: \eqn{a = y x} for an
#' observation \eqn{x} with label \eqn{y = \pm 1}{y = +1 or -1}
#' (classification), and \eqn{a = 2(x_i - x_j)} for a pair of a positive
#' \eqn{x_i} and a negative \eqn{x_j} (ranking), \eqn{x} on the
#' standardised scale with the intercept. Averaged over \eqn{w \sim N(m, s^2
#' I)}{w ~ N(m, s^2 I)} it is \eqn{g\Phi(g/\sigma) + \sigma\phi(g/\sigma)}{g
#' pnorm(g / sigma) + sigma dnorm(g / sigma)} with \eqn{g = 1 - \langle a, m
#' \rangle}{g = 1 - <a, m>} and \eqn{\sigma = s\|a\|}{sigma = s ||a||}; \eqn{r}
#' is its mean over the terms. With \eqn{\mathrm{KL}}{KL} the
#' Kullback-Leibler divergence of the fitted Gaussian from the prior and
#' \eqn{D} as under Defaults, the hinge bound is
#' \deqn{r + \frac{1}{\lambda}\left(\mathrm{KL} + \frac{\lambda^2}{D} -
#' \frac{1}{2}\log t - \log\epsilon\right).}{r + (KL + lambda^2 / D -
#' log(t) / 2 - log(epsilon)) / lambda.}
#' The estimator's own objective drops the constant
#' \eqn{\frac{p}{2}(\log\sigma^2 - 1)}{(p/2)(log(prior_var) - 1)} of the
#' divergence (\eqn{p} columns, the intercept included); `quorin()` adds it
#' back, since without it the value would fall below the bound for
#' `prior_var` above \eqn{e}. When \eqn{t \le 0}{t <= 0} the hinge bound
#' does not exist: it is `NA`, and `print()` and `summary()` name the limit
#' that `lambda` must stay under (no warning is raised). With `batch_size > 0` the risk, hence the hinge bound, is
#' estimated from sampled terms. The smoothed hinge loss is at least the
#' 0-1 loss of a drawn classifier but unbounded, so this bound is often above
#' 1 and is no error bound; it is the quantity that the fit trades off.
#'
#' @param x a numeric matrix or a data frame of numeric columns, one row per
#'   observation (a numeric vector is one column), or a sparse matrix of the
#'   Matrix package (see Sparse designs); or shards of a data set held by
#'   the nodes of a cluster ([quorin_shards()]), without `y`.
#' @param y the labels: a factor with two levels (the second is the positive
#'   class, as in [glm()]), a logical vector (`TRUE` positive), or numbers
#'   that are all 0/1 or all -1/+1 (1 positive). A factor with more than two
#'   levels, each with rows, gives a multiclass fit ([quorin_multi]).
#' @param task `"classification"` or `"ranking"`.
#' @param lambda the temperature: the weight of the empirical risk against
#'   the KL divergence, so that a larger value regularises less (unlike
#'   glmnet's \eqn{\lambda}). `NULL` chooses it by the held-out error of
#'   the mean classifier over a grid, as described under Defaults.
#' @param prior_var the variance \eqn{\sigma^2} of the Gaussian prior of every
#'   weight, at least the smallest normal double (`.Machine$double.xmin`):
#'   the fitted scale, close to \eqn{\sigma} for so tight a prior, is
#'   squared by the objective.
#' @param optimizer `"lbfgs"` (the default when `batch_size = 0`) or
#'   `"descent"` (the default, and the only choice, when `batch_size > 0`);
#'   see Optimizers.
#' @param iterations for `"lbfgs"`, the largest number of iterations; for
#'   `"descent"`, the number of steps. 0 returns the start.
#' @param tolerance the convergence tolerance of `"lbfgs"`: it stops once an
#'   iteration changes the objective by less than `tolerance` times the
#'   objective's size (at least 1). Not used by `"descent"`.
#' @param line_search for `"descent"`, whether each step length comes from a
#'   backtracking line search on the full objective (an error with
#'   `"lbfgs"`, which finds its own).
#' @param batch_size the number of terms (observations, or pairs for ranking)
#'   drawn for each gradient, at most their number; 0 uses them all.
#' @param fit_scale whether to fit the scale \eqn{s} of the Gaussian; if
#'   `FALSE` it stays at \eqn{1/n}.
#' @param epsilon the confidence parameter: each bound holds with
#'   probability at least `1 - epsilon`.
#' @param intercept whether to add a constant column, named `"(Intercept)"`.
#'   The formula method also drops it for a formula with `- 1` or `+ 0`. For
#'   ranking a constant cancels in every pair, so its weight is pulled to 0
#'   and only enters the divergence; `intercept = FALSE` drops that
#'   dimension.
#' @param standardize whether to standardise the columns before fitting; see
#'   Standardising.
#' @param init the starting mean, one value per column of the design (the
#'   intercept first), on the standardised scale when `standardize` is
#'   `TRUE`, optionally followed by the logarithm of the starting scale when
#'   `fit_scale` is `TRUE`. `NULL` starts at the prior. With `"lbfgs"` a
#'   start outside the box of the search (see Optimizers) is moved onto it;
#'   with `"descent"` the log-scale must lie between -354.2 and 354.9, where
#'   the scale and its square are positive finite doubles.
#' @param progress whether to show a progress bar (from the cli package)
#'   for fits and selections that take more than a couple of seconds; by
#'   default only in interactive sessions.
#' @param multiclass for a factor of more than two levels: `"joint"`, one
#'   Gaussian over the \eqn{K} weight vectors, whose drawn classifier
#'   predicts the class of the largest score, with an error bound on that
#'   prediction ([quorin_joint]); or `"ovr"`, one classifier per class
#'   against the rest ([quorin_multi]).
#' @param risk what the joint fit of more than two classes minimises
#'   beside the divergence: `"gibbs"` (its default), the Gibbs risk, the
#'   training error of the classifier drawn from the Gaussian, which the
#'   error bound is about, minimised from the optimum of `"hinge"`, the
#'   smoothed hinge of every margin (convex, with one optimum); see
#'   [quorin_joint], section The risk. `NULL` takes the fit's own: the
#'   other fits minimise the hinge risk only.
#' @param threads the number of threads of the fit's passes over the data;
#'   see Threads. `NULL` takes the option `quorin.threads`, and without it
#'   chooses from the work.
#' @param class_weights `NULL`, `"balanced"` or weights named by the
#'   classes, which multiply the weights of their rows; see Weights.
#' @param frequency whether `weights` are counts of identical observations,
#'   which the bounds then count too; see Weights.
#' @param folds the folds of the held-out error that chooses `lambda` and
#'   calibrates the probabilities: `NULL`, a number of folds, or one fold id
#'   per row; see Defaults.
#' @param calibrate whether `predict(type = "prob")` is calibrated on
#'   held-out scores (see Probabilities); `FALSE` spares the folds' fits of
#'   a given `lambda`.
#' @param prior the prior of the error bound: `"better"` (the default),
#'   `"zero"` or `"learned"`; see Prior.
#' @param weights `NULL`, or one non-negative finite weight per row (in the
#'   formula method a column of `data`, evaluated as [glm()] evaluates its
#'   `weights`, with `subset` and `na.action` applied): the weight of each
#'   row in the fit; see Weights.
#' @param ... for the default method, nothing (a misspelt argument is an
#'   error); for the formula method, the arguments of the default method from
#'   `task` on. Arguments of [glm()] that have no counterpart here, such as
#'   `family` or `offset`, are errors that say what takes their
#'   place.
#' @param formula a formula `response ~ terms`, as for [glm()].
#' @param sparse whether the formula method builds a sparse design
#'   ([Matrix::sparse.model.matrix()]) instead of a dense one (the default);
#'   see Sparse designs.
#' @param data,subset,na.action as for [glm()]: where to find the variables,
#'   which rows to use, and what to do with missing values.
#'
#' @return An object of class `"quorin"` (for more than two classes
#'   `"quorin_joint"`, see [quorin_joint], or `"quorin_multi"`, see
#'   [quorin_multi]), a list with
#'   \item{coefficients}{the named mean of the Gaussian on the scale of the
#'     columns as given (see Standardising), `NA` for aliased columns.}
#'   \item{mean}{the fitted mean as the descent saw it (standardised), for
#'     the columns fitted.}
#'   \item{scale}{the fitted scale \eqn{s} (not its logarithm), or `NULL`
#'     when `fit_scale = FALSE`.}
#'   \item{error_bound}{the bound on the misclassification rate of a
#'     classifier drawn from the fitted Gaussian (ranking: on the pair error,
#'     one minus the AUC, of a drawn scorer); see Error bound.}
#'   \item{gibbs_error}{the training value of that error, which the error
#'     bound starts from.}
#'   \item{class_error_bound, balanced_error_bound, class_gibbs_error}{for
#'     classification, the error bound of each class (named by class), their
#'     mean, and each class's training error of a drawn classifier; see
#'     Weights; `NULL` for ranking.}
#'   \item{bound}{the hinge bound, on the expected smoothed hinge risk, `NA`
#'     when it does not exist; see Hinge bound.}
#'   \item{hinge_risk}{the training smoothed hinge risk at the fitted
#'     Gaussian, which the hinge bound starts from (for a joint fit with
#'     `risk = "gibbs"` not what it minimised: see [quorin_joint]).}
#'   \item{kl}{the Kullback-Leibler divergence of the fitted Gaussian from
#'     the prior, in full.}
#'   \item{objective}{the objective that the optimizer minimised, at the
#'     fitted Gaussian (a sampled estimate with `batch_size > 0`): the
#'     divergence without its constant plus `lambda` times the risk of
#'     `settings$risk`.}
#'   \item{converged}{for `"lbfgs"`, whether the fit met `tolerance` before
#'     `iterations` ran out; `NA` for `"descent"`.}
#'   \item{iterations}{the iterations made (the steps, for `"descent"`).}
#'   \item{evaluations}{the passes over the terms, each giving the
#'     objective and its gradient (for `"descent"`, `NA` with the line
#'     search).}
#'   \item{task, settings, call}{the task, the settings used (with the
#'     `lambda` actually used), and the call.}
#'   \item{prior}{the prior of the error bound (see Prior): `prior` as
#'     asked, `chosen` (`"zero"` or `"learned"`), the observations `rows`
#'     that its bound counted, the rows `share` that learned the prior (0
#'     without), for a learned prior its factor `eta`, its factor `var` of
#'     the learned scale squared, its `mean` as the optimizer sees it (on
#'     the standardised scale, the \eqn{K} blocks one after the other; a
#'     list by class against the rest) and its variance `prior_var`, and
#'     `candidates`, a data frame of every candidate's prior, `eta`, `var`,
#'     `rows`, `epsilon`, `kl`, `gibbs_error` (the training error that
#'     its bound starts from, over its rows), `error_bound` and
#'     `heldout_error` (of the mean classifier, over the held-out rows that
#'     did not learn the prior; NA for the candidates not compared).}
#'   \item{selection, selection_criterion, selection_epsilon}{when `lambda`
#'     was chosen (the default): the grid with each value's error bound and
#'     hinge bound, the criterion, and the level at which the bounds of the
#'     value chosen hold.}
#'   \item{labels}{how the labels were given and their levels.}
#'   \item{weights, weighing}{the weights as given (`NULL` without; also
#'     [weights()]), and how the fit and its bounds weigh the rows: the
#'     weights of the risk (`fit`, scaled), the counts of the bounds
#'     (`bound`), the observations the bounds count (`n`), the class
#'     weights; `NULL` without weights and class weights.}
#'   \item{n, x, y}{the number of observations, the data on the scale given
#'     (for the default method `x` itself: the intercept's column of ones is
#'     not stored, [model.matrix()] adds it) and the labels coded -1/+1.}
#'   \item{standardization}{the centres and scales of the columns fitted, or
#'     `NULL`.}
#'   \item{aliased}{a logical vector, one value per column of the design:
#'     `TRUE` for the columns left out (see Aliased columns).}
#'   \item{terms, xlevels, contrasts, na.action}{for the formula method.}
#'
#' @seealso [predict.quorin()], [summary.quorin()], [quorin_select()],
#'   [quorin_multi], [residuals()][quorin-methods], [plot.quorin()],
#'   [tidy()][quorin-tidy].
#' @examples
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   fit <- quorin(type ~ ., data = MASS::Pima.tr)
#'   fit
#'   head(predict(fit, MASS::Pima.te, type = "prob"))
#'   mean(predict(fit, MASS::Pima.te, type = "class") != MASS::Pima.te$type)
#'
#'   # The same fit from a matrix and the labels
#'   x <- as.matrix(MASS::Pima.tr[, 1:7])
#'   coef(quorin(x, MASS::Pima.tr$type))
#'
#'   # Ranking: a scorer for the area under the ROC curve
#'   ranker <- quorin(type ~ glu + bmi + ped + age, data = MASS::Pima.tr,
#'                    task = "ranking", iterations = 200)
#'   summary(ranker)
#' }
#' @include settings.R
#' @export
quorin <- function(x, ...) UseMethod("quorin")

#' @rdname quorin
#' @export
quorin.default <- function(x, y, ...) {
  check_dots(...)
  settings <- mget(setting_names)
  fit_problem(design_default(x, y, settings$intercept, weights), settings,
              generic_call(match.call(), "quorin"))
}
formals(quorin.default) <- c(alist(x = , y = ), setting_defaults,
                             alist(weights = NULL, ... = ))

#' @rdname quorin
#' @export
quorin.formula <- function(formula, data, subset, na.action, weights,
                           intercept, sparse = FALSE, ...) {
  frame <- model_frame(match.call(expand.dots = FALSE), parent.frame())
  fit_problem(design_formula(frame, intercept, sparse),
              settings_from(..., caller = "quorin"),
              generic_call(match.call(), "quorin"))
}
formals(quorin.formula)["intercept"] <- defaults_of("intercept")

# Every fit goes through these steps: the data checked and the labels coded,
# the settings checked and the kind of the fit chosen (check_settings()),
# then one fit at a given lambda, or the selection of the default.
fit_problem <- function(problem, settings, call) {
  problem <- check_problem(problem, settings)
  settings <- check_settings(settings, problem)
  n <- problem_rows(problem)
  if (is.null(settings$lambda)) {
    if (settings$task$chooses_lambda(n)) {
      return(select_default(problem, settings, call))
    }
    settings$lambda <- default_lambda(settings$task, n, settings$prior_var)
  }
  unique_warnings(fit_given(problem, settings, call))
}

# The fit at a given lambda; a classifier's probabilities calibrated on the
# out-of-fold scores of folds fitted at this lambda too (as many fits more
# as there are folds held out; calibrate = FALSE spares them where the
# prior does not need them).
fit_given <- function(problem, settings, call) {
  kind <- settings$kind
  design <- fit_design(problem, settings$standardize)
  model <- kind$model(design, problem, settings)
  on.exit(model_free(model), add = TRUE)
  calibrates <- settings$task$classifies && settings$calibrate
  # "better" weighs a learned prior's classifier against the zero prior's on
  # held-out rows, so it needs the folds even where nothing is calibrated
  cv <- plan <- NULL
  if (calibrates || settings$prior == "better") {
    plan <- fold_plan(problem, settings$folds)
    cv <- cross_validate(design, model, problem, settings, settings$lambda,
                         plan)
  }
  certified <- prior_certified(design, model, problem, settings,
                               settings$epsilon, plan = plan, heldout = cv)
  object <- kind$object(certified$fit, problem, settings, call)
  object$prior <- certified$prior
  if (calibrates) {
    cv <- calibrating_cv(certified, cv)
    object$heldout <- heldout_plan_of(plan)
    object$heldout$error <- unname(cv$error[1L, 1L])
    object <- calibrated_on(object, kind, cv)
  }
  object
}

# The observations of a problem that its bounds count: its rows, or the sum
# of the counts of frequency weights.
problem_rows <- function(problem) {
  bound_rows(problem$weighing, nrow(problem$x))
}

# The object of a two-class fit.
new_quorin <- function(fit, problem, settings, call) {
  fit_object(fit_elements(fit, with_aliased(fit$coefficients, problem$aliased,
                                            fitted_positions(problem))),
             fit, problem, settings, call, "quorin")
}

# The elements of a fit of one Gaussian, in their order: a joint fit of K
# classes brings its coefficients' matrix and no hinge bound.
fit_elements <- function(fit, coefficients, bound = fit$bound) {
  list(
    coefficients = coefficients,
    mean = fit$mean,
    scale = fit$scale,
    bound = bound,
    error_bound = fit$error_bound,
    gibbs_error = fit$gibbs_error,
    class_error_bound = fit$class_error_bound,
    balanced_error_bound = fit$balanced_error_bound,
    class_gibbs_error = fit$class_gibbs_error,
    hinge_risk = fit$hinge_risk,
    kl = fit$kl,
    objective = fit$objective,
    converged = fit$converged,
    iterations = fit$iterations,
    evaluations = fit$evaluations)
}

# The one constructor of a fit object: a kind's own elements first, then
# those of the problem, the settings and the fit that every fit has, in
# their order (`omit` those a kind has no use for), classed as the kind and
# as every fit, "quorin_fit".
fit_object <- function(first, fit, problem, settings, call, class,
                       task = settings$task$name, omit = character()) {
  rest <- list(
    task = task,
    settings = settings[recorded_settings],
    call = call,
    labels = problem$labels,
    n = nrow(problem$x),
    x = problem$x,
    y = problem$y,
    weights = problem$weights,
    weighing = problem$weighing,
    standardization = fit$standardization,
    rows = fit$rows,
    columns = problem$fitted,
    terms = problem$terms,
    xlevels = problem$xlevels,
    contrasts = problem$contrasts,
    na.action = problem$na.action,
    named_columns = problem$named,
    aliased = problem$aliased)
  structure(c(first, rest[setdiff(names(rest), omit)]),
            class = c(class, "quorin_fit"))
}

# The coefficients of the fitted columns, with NA for the aliased ones (as
# glm reports them); `at` are the fitted ones' positions, where known.
with_aliased <- function(coefficients, aliased, at = which(!aliased)) {
  if (length(at) == length(aliased)) return(coefficients)
  full <- rep(NA_real_, length(aliased))
  full[at] <- coefficients
  names(full) <- names(aliased)
  full
}

# The call as the user wrote it, under the generic's name.
generic_call <- function(call, name) {
  call[[1L]] <- as.name(name)
  call
}

# The model frame of a formula-method call, evaluated where the call was made.
# Unused levels of factor features are dropped, as glm does; those of the
# response are kept, so that a class left without rows is reported rather
# than silently fitted as one class fewer.
model_frame <- function(call, env) {
  keep <- match(c("formula", "data", "subset", "na.action", "weights"),
                names(call), 0L)
  call <- call[c(1L, keep)]
  call$drop.unused.levels <- FALSE
  call[[1L]] <- quote(stats::model.frame)
  if (!is.null(call$weights)) check_weights_found(call, env)
  frame <- tryCatch(eval(call, env), error = function(e) {
    if (is_time_limit(e)) stop(e)
    fail("`formula` and `data` do not make a model frame: %s", conditionMessage(e))
  })
  if (nrow(frame) == 0L) explain_no_rows(call, env)
  response <- attr(attr(frame, "terms"), "response")
  for (k in setdiff(seq_along(frame), response)) {
    if (is.factor(frame[[k]])) frame[[k]] <- frame[[k]][, drop = TRUE]
  }
  frame
}

# `weights` of the formula method is a column of `data` (or a variable
# where the call was made), evaluated as model.frame() evaluates it; one
# that is not found is named, as model.frame()'s own error does not say
# which argument it was.
check_weights_found <- function(call, env) {
  data <- if (is.null(call$data)) environment(eval(call$formula, env)) else
    eval(call$data, env)
  found <- tryCatch(list(value = eval(call$weights, data, env)),
                    error = function(e) NULL)
  if (is.null(found)) {
    fail("`weights` = %s is neither a column of `data` nor a variable where the model is fitted",
         paste(deparse(call$weights), collapse = " "))
  }
  rows <- if (is.data.frame(data)) nrow(data) else NA_integer_
  if (!is.na(rows) && !is.null(found$value) && NROW(found$value) != rows) {
    fail("`weights` must have one value per row of `data` (%d); it has %d",
         rows, NROW(found$value))
  }
}

# A model frame left without rows: by the variables that are missing
# everywhere, or those that leave no row complete between them, or by the
# subset.
explain_no_rows <- function(call, env) {
  call$na.action <- quote(stats::na.pass)
  frame <- eval(call, env)
  if (nrow(frame) == 0L) {
    fail("the model frame has no rows to fit%s",
         if (is.null(call$subset)) "" else " (`subset` selects none)")
  }
  missing <- vapply(frame, function(v) sum(is.na(v)), numeric(1))
  empty <- names(frame)[missing == nrow(frame)]
  if (length(empty) > 0L) {
    fail("the model frame has no rows to fit: %s %s missing in every row",
         name_list(empty), if (length(empty) == 1L) "is" else "are")
  }
  gappy <- names(frame)[missing > 0]
  fail("the model frame has no rows to fit: every row misses a value of %s",
       name_list(sprintf("%s (%d rows)", gappy, missing[missing > 0])))
}

# The design of the default method: x as given (no copy, and no column of
# ones: the intercept is virtual), every column a feature.
design_default <- function(x, y, intercept, weights = NULL) {
  intercept <- check_flag(intercept, "intercept")
  named <- !is.null(colnames(x))
  x <- check_x(x)
  if (nrow(x) == 0L) fail("`x` has no rows")
  if (ncol(x) == 0L) {
    fail("`x` has no columns; a fit of the intercept alone is quorin(y ~ 1, data = )")
  }
  check_unique_names(colnames(x), "x")
  if (intercept && "(Intercept)" %in% colnames(x)) {
    fail("`x` already has a column named \"(Intercept)\"; drop it or use intercept = FALSE")
  }
  list(x = x, y = y, intercept = intercept, columns = seq_len(ncol(x)),
       named = named, weights = weights)
}

# The design of a formula: its model matrix, whose "(Intercept)" column
# (when the formula has one) the fit reads as the virtual intercept.
design_formula <- function(frame, intercept, sparse = FALSE) {
  intercept <- check_flag(intercept, "intercept")
  sparse <- check_flag(sparse, "sparse")
  terms <- attr(frame, "terms")
  if (attr(terms, "response") == 0L) {
    fail("`formula` needs a response on its left-hand side")
  }
  if (!is.null(attr(terms, "offset"))) {
    fail("`offset()` in the formula is not supported: the score <x, w> has no fixed part; use the variable as a feature")
  }
  if (!intercept) attr(terms, "intercept") <- 0L
  if (nrow(frame) == 0L) fail("the model frame has no rows to fit")
  x <- tryCatch(
    if (sparse) check_sparse_x(sparse.model.matrix(terms, frame)) else
      stats::model.matrix(terms, frame),
    error = function(e) {
      if (is_time_limit(e) || is.null(conditionCall(e))) stop(e)
      fail("the variables of `formula` do not make a design: %s", conditionMessage(e))
    })
  has_intercept <- attr(terms, "intercept") == 1L
  list(x = x, y = stats::model.response(frame),
       weights = stats::model.weights(frame),
       intercept = has_intercept,
       columns = seq_len(ncol(x) - has_intercept) + has_intercept,
       terms = terms, xlevels = stats::.getXlevels(terms, frame),
       contrasts = attr(x, "contrasts"),
       na.action = attr(frame, "na.action"))
}
