# Runs the test suite against the package as it stands in this checkout.
#
#   Rscript tools/run-tests.R [filter]
#
# Installs what the tests need when it is missing (Rcpp, testthat), installs
# the package into a private library (so the tests never see a stale copy),
# runs tests/testthat and ends with a line "N passed, N failed" counting the
# expectations. Exits non-zero on any failure or error.
#
# BLOCKMEANS_TEST_LIB=DIR tests the copy already installed in the library DIR
# instead (the sanitizer and valgrind scripts build their own).

args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1]] else NULL

need <- c("Rcpp", "testthat")
missing <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) install.packages(missing)

root <- normalizePath(".")
if (!file.exists(file.path(root, "DESCRIPTION"))) {
  stop("run this from the package's top directory")
}
lib <- Sys.getenv("BLOCKMEANS_TEST_LIB")
if (nzchar(lib)) {
  lib <- normalizePath(lib, mustWork = TRUE)
} else {
  lib <- file.path(tempdir(), "blockmeans-lib")
  dir.create(lib, showWarnings = FALSE)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", "--preclean",
                      paste0("--library=", shQuote(lib)), shQuote(root)),
                    stdout = file.path(tempdir(), "install.log"),
                    stderr = file.path(tempdir(), "install.log"))
  if (status != 0) {
    cat(readLines(file.path(tempdir(), "install.log")), sep = "\n")
    cat("0 passed, 1 failed\n")
    quit(status = 1)
  }
}
# worker processes started by the tests find the same library
Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = .Platform$path.sep))
.libPaths(c(lib, .libPaths()))

# a checkout is not CRAN: the snapshot tests run
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
library(testthat)
res <- test_dir(file.path(root, "tests", "testthat"), filter = filter,
                package = "blockmeans", load_package = "installed",
                stop_on_failure = FALSE, reporter = ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
