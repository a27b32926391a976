# When the package is loaded: the parsnip engine is registered now if parsnip
# is loaded, or else as soon as it is.
.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("parsnip")) register_parsnip_quietly()
  setHook(packageEvent("parsnip", "onLoad"), register_parsnip_quietly)
  invisible()
}
