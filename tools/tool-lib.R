# The library the tools' child R processes load blockmeans from:
# BLOCKMEANS_TEST_LIB when set (CI installs there once), else this checkout
# installed into a private library under tempdir(). Sourced by the tools
# that start child R processes.
tool_library <- function() {
  lib <- Sys.getenv("BLOCKMEANS_TEST_LIB")
  if (nzchar(lib)) return(lib)
  lib <- file.path(tempdir(), "lib")
  dir.create(lib)
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  root <- normalizePath(file.path(dirname(script), ".."))
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-test-load",
                    paste0("--library=", shQuote(lib)), shQuote(root)), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("the package did not install")
  lib
}
