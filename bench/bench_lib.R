# For the bench scripts, run from the top of the repository: installs the
# package as it stands in this checkout (tools/build-lib.sh) into a private
# library under a new temporary directory, and puts that library first on
# the library path. `marker` is a file of the checkout that the script
# needs (it stops when run from elsewhere). Returns list(lib, work).
bench_library <- function(marker) {
  root <- normalizePath(".")
  stopifnot(file.exists(file.path(root, marker)))
  work <- tempfile("bench-")
  dir.create(work)
  lib <- file.path(work, "lib")
  if (system2("bash", c(file.path(root, "tools", "build-lib.sh"), lib)) != 0) {
    stop("installing the package failed")
  }
  .libPaths(c(lib, .libPaths()))
  list(lib = lib, work = work)
}
