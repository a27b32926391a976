# Installs the R packages named on the command line that are not installed
# yet: Debian's r-cran-* packages when apt can be used, CRAN otherwise (into
# the first library on .libPaths(), which the Makefile points at .Rlib).
# With --system first, the names are programs, installed from the Debian
# package of the same name where apt can be used.
wanted <- commandArgs(trailingOnly = TRUE)
system_programs <- length(wanted) > 0L && wanted[1L] == "--system"
if (system_programs) {
  wanted <- wanted[-1L]
  missing <- wanted[!nzchar(Sys.which(wanted))]
} else {
  missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
}
if (length(missing) == 0L) quit(status = 0L)

apt_usable <- nzchar(Sys.which("apt-get")) &&
  identical(Sys.getenv("QUORIN_NO_APT"), "") &&
  isTRUE(tryCatch(system2("id", "-u", stdout = TRUE) == "0",
                  error = function(e) FALSE))
if (system_programs) {
  if (apt_usable) {
    message("Installing from Debian: ", paste(missing, collapse = " "))
    system2("apt-get", c("update", "-qq"), stdout = FALSE)
    system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", missing),
            env = "DEBIAN_FRONTEND=noninteractive", stdout = FALSE)
  }
  still <- missing[!nzchar(Sys.which(missing))]
  if (length(still) > 0L) {
    stop("please install: ", paste(still, collapse = ", "), call. = FALSE)
  }
  quit(status = 0L)
}
if (apt_usable) {
  debs <- paste0("r-cran-", tolower(missing))
  message("Installing from Debian: ", paste(debs, collapse = " "))
  system2("apt-get", c("update", "-qq"), stdout = FALSE)
  system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", debs),
          env = "DEBIAN_FRONTEND=noninteractive", stdout = FALSE)
  missing <- missing[!vapply(missing, requireNamespace, logical(1),
                             quietly = TRUE)]
}
if (length(missing) > 0L) {
  message("Installing from CRAN: ", paste(missing, collapse = " "))
  utils::install.packages(missing, repos = "https://cloud.r-project.org",
                          lib = .libPaths()[1L])
}
still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
if (length(still) > 0L) {
  stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
