# The straightforward evaluation of straightforward.cpp, compiled with
# Rcpp::sourceCpp on first use and kept in a cache: QUORIN_CACHE_DIR when it
# is set (the Makefile sets it to .cache/ in the checkout), else this
# session's tempdir(). A cache entry is named by the source's digest and the
# versions it was built against, and holds its own copy of the source, so
# every copy of the tests (R CMD check runs one) finds the same entry and a
# changed source is compiled afresh. bench/bench.R uses this file too.

straightforward_cache <- function(source) {
  root <- Sys.getenv("QUORIN_CACHE_DIR")
  if (!nzchar(root)) root <- tempdir()
  versions <- vapply(c("Rcpp", "RcppArmadillo", "BH"),
                     function(p) as.character(utils::packageVersion(p)), "")
  file.path(root, sprintf("straightforward-%s-R%s-%s",
                          substr(unname(tools::md5sum(source)), 1L, 16L),
                          getRversion(), paste(versions, collapse = "-")))
}

# The R functions objective(), gradient() and fit() of the compiled source
# (their arguments are in straightforward.cpp), in an environment of their
# own.
compile_straightforward <- function(source) {
  dir <- straightforward_cache(source)
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  copy <- file.path(dir, "straightforward.cpp")
  if (!file.exists(copy) && !file.copy(source, copy)) {
    stop("cannot write the straightforward evaluation into ", dir,
         call. = FALSE)
  }
  env <- new.env(parent = baseenv())
  Rcpp::sourceCpp(copy, env = env, cacheDir = dir, showOutput = FALSE,
                  verbose = FALSE)
  env
}

straightforward <- local({
  compiled <- NULL
  function(source = testthat::test_path("straightforward.cpp")) {
    if (is.null(compiled)) compiled <<- compile_straightforward(source)
    compiled
  }
})

# Compiling needs the headers that the package was built against and a C++
# compiler with make; without them (a binary install) the comparison cannot
# run.
skip_without_toolchain <- function() {
  testthat::skip_if_not_installed("RcppArmadillo")
  testthat::skip_if_not_installed("BH")
  cxx <- tryCatch(system2(file.path(R.home("bin"), "R"),
                          c("CMD", "config", "CXX"), stdout = TRUE,
                          stderr = FALSE),
                  error = function(e) "", warning = function(w) "")
  compiler <- strsplit(trimws(paste(cxx, collapse = " ")), "[[:space:]]+")[[1]]
  if (length(compiler) == 0L || !nzchar(Sys.which(compiler[1L]))) {
    testthat::skip("no C++ compiler to build the straightforward evaluation")
  }
  make <- strsplit(trimws(Sys.getenv("MAKE", "make")), "[[:space:]]+")[[1]]
  if (length(make) == 0L || !nzchar(Sys.which(make[1L]))) {
    testthat::skip("no make to build the straightforward evaluation")
  }
}
