# Builds the vignettes into inst/doc with the package as installed in the
# library on .libPaths() (the Makefile's .Rlib): R CMD INSTALL from a
# checkout installs built vignettes but does not build them, so the Makefile
# installs, runs this, and installs again (the compiled code is reused).
out <- file.path("inst", "doc")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
for (file in list.files("vignettes", pattern = "[.]Rmd$", full.names = TRUE)) {
  tools::buildVignette(file, dir = out, tangle = TRUE, quiet = TRUE)
}
