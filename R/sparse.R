# Sparse designs: a Matrix object for `x` or `newdata` is kept sparse from
# the checks to the fit. The native model reads the dgCMatrix in place;
# standardising is implicit (the centred rows are never formed), so nothing
# of size n x p is allocated.

#' @importClassesFrom Matrix dgCMatrix
#' @importFrom Matrix sparse.model.matrix
NULL

is_sparse <- function(x) methods::is(x, "Matrix")

# Any Matrix object as a dgCMatrix (double, general, column-compressed).
as_dgc <- function(x, name = "x") {
  if (methods::is(x, "dgCMatrix")) return(x)
  converted <- tryCatch(
    methods::as(methods::as(methods::as(x, "dMatrix"), "generalMatrix"),
                "CsparseMatrix"),
    error = unless_time_limit(NULL))
  if (!methods::is(converted, "dgCMatrix")) {
    fail("`%s` is a %s, which cannot be converted to a numeric sparse matrix (dgCMatrix)",
         name, class(x)[1L])
  }
  converted
}

# The sparse counterpart of check_x(): a dgCMatrix whose slots agree, checked
# before native code reads them (a `p` edited by hand would send it past
# the ends of `i` and `x`). Matrix's validity method checks that `p` starts
# at 0 and never decreases and that the row indices are in range and
# increasing within each column, in C; it accepts a `p` that ends short of
# the values, which is refused here too.
check_sparse_x <- function(x, name = "x") {
  x <- as_dgc(x, name)
  problem <- tryCatch({
    methods::validObject(x)
    if (x@p[length(x@p)] != length(x@i)) {
      "the last element of its 'p' slot is not the number of values"
    }
  }, error = function(e) sub("^invalid class .* object: ", "", conditionMessage(e)))
  if (!is.null(problem)) {
    fail("`%s` is not a valid dgCMatrix: %s", name, problem)
  }
  x
}
