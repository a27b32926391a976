# Installs the R packages named on the command line that are not installed
# yet: Debian's r-cran-* packages when apt can be used (they come built, so
# nothing compiles), CRAN for the rest, into the first library on
# .libPaths(), which the Makefile points at .Rlib. A package from CRAN may
# need newer versions of its dependencies than Debian's: those come from
# CRAN too, into that library, where they take precedence.
# With --system first, the names are programs, installed from the Debian
# package of the same name where apt can be used.
cran <- "https://cloud.r-project.org"
wanted <- commandArgs(trailingOnly = TRUE)
system_programs <- length(wanted) > 0L && wanted[1L] == "--system"
if (system_programs) wanted <- wanted[-1L]

# Presence is checked without loading anything: a namespace loaded here
# could not be replaced by a newer version later in this session.
installed_version <- function(package) {
  path <- find.package(package, quiet = TRUE)
  if (length(path) == 0L) return(NA_character_)
  read.dcf(file.path(path[1L], "DESCRIPTION"), fields = "Version")[1L, 1L]
}
is_installed <- function(packages) {
  !is.na(vapply(packages, installed_version, character(1)))
}

apt_usable <- nzchar(Sys.which("apt-get")) &&
  identical(Sys.getenv("QUORIN_NO_APT"), "") &&
  isTRUE(tryCatch(system2("id", "-u", stdout = TRUE) == "0",
                  error = function(e) FALSE))
apt_updated <- FALSE

# The version of each of `debs` that apt would install, as R writes it
# (no epoch, Debian revision or repacking suffix), named by package; those
# apt has no candidate for are left out: apt-get refuses a whole list for
# one unknown name, and Debian lacks many CRAN packages.
apt_candidates <- function(debs) {
  if (!apt_updated) {
    system2("apt-get", c("update", "-qq"), stdout = FALSE)
    apt_updated <<- TRUE
  }
  policy <- suppressWarnings(system2("apt-cache", c("policy", debs),
                                     stdout = TRUE, stderr = FALSE))
  names <- sub(":$", "", policy[grepl("^[^ ].*:$", policy)])
  candidates <- trimws(sub(".*Candidate:", "", policy[grepl("Candidate:", policy)]))
  if (length(names) != length(candidates)) return(character())
  known <- candidates != "(none)"
  versions <- sub("[+~].*$", "", sub("-[^-]*$", "", sub("^[0-9]+:", "", candidates)))
  stats::setNames(versions, names)[known & names %in% debs]
}

apt_install <- function(debs) {
  known <- names(apt_candidates(debs))
  if (length(known) == 0L) return(invisible())
  message("Installing from Debian: ", paste(known, collapse = " "))
  install <- function(names) {
    system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", names),
            env = "DEBIAN_FRONTEND=noninteractive", stdout = FALSE)
  }
  # Should the list still fail as a whole (a conflict, say), one by one
  # installs all that can be.
  if (install(known) != 0L && length(known) > 1L) for (deb in known) install(deb)
  invisible()
}

if (system_programs) {
  missing <- wanted[!nzchar(Sys.which(wanted))]
  if (length(missing) > 0L && apt_usable) apt_install(missing)
  still <- missing[!nzchar(Sys.which(missing))]
  if (length(still) > 0L) {
    stop("please install: ", paste(still, collapse = ", "), call. = FALSE)
  }
  quit(status = 0L)
}

debian_names <- function(packages) paste0("r-cran-", tolower(packages))

missing <- wanted[!is_installed(wanted)]
if (length(missing) == 0L) quit(status = 0L)
if (apt_usable) {
  apt_install(debian_names(missing))
  missing <- missing[!is_installed(missing)]
}
if (length(missing) == 0L) quit(status = 0L)

db <- utils::available.packages(repos = cran)
unknown <- setdiff(missing, rownames(db))
if (length(unknown) > 0L) {
  stop("not on CRAN: ", paste(unknown, collapse = ", "), call. = FALSE)
}
# What their CRAN versions need and is missing comes from Debian where it
# has it; install.packages() then brings the rest, and replaces what is too
# old, from CRAN.
if (apt_usable) {
  needed <- unlist(tools::package_dependencies(
    missing, db, which = c("Depends", "Imports", "LinkingTo"), recursive = TRUE))
  base <- rownames(utils::installed.packages(priority = "base"))
  absent <- setdiff(unique(needed), base)
  absent <- absent[!is_installed(absent)]
  if (length(absent) > 0L) apt_install(debian_names(absent))
}
message("Installing from CRAN: ", paste(missing, collapse = " "))
utils::install.packages(missing, repos = cran, lib = .libPaths()[1L],
                        Ncpus = max(1L, parallel::detectCores(), na.rm = TRUE))

# Loaded in a fresh session: this one may hold older namespaces.
loads <- function(package) {
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("-e", shQuote(sprintf("loadNamespace('%s')", package))),
                    stdout = FALSE, stderr = FALSE)
  status == 0L
}
still <- missing[!vapply(missing, loads, logical(1))]
if (length(still) > 0L) {
  stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
