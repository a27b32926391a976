# Builds the vignettes into inst/doc with the package as installed in the
# library on .libPaths() (the Makefile's .Rlib): R CMD INSTALL from a
# checkout installs built vignettes but does not build them, so the Makefile
# installs, runs this, and installs again (the compiled code is reused).
# Each is woven and tangled in a scratch copy, leaving vignettes/ untouched.
out <- file.path("inst", "doc")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
for (file in list.files("vignettes", pattern = "[.]Rmd$", full.names = TRUE)) {
  scratch <- tempfile("vignette")
  dir.create(scratch)
  copy <- file.path(scratch, basename(file))
  file.copy(file, copy)
  built <- tools::buildVignette(copy, dir = scratch, tangle = TRUE, quiet = TRUE)
  file.copy(file.path(scratch, built), out, overwrite = TRUE)
  unlink(scratch, recursive = TRUE)
}
