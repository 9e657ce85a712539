#!/usr/bin/env bash
# Runs the README's test command (Rscript tools/run-tests.R) as on a fresh
# machine: R sees only its own library (base and recommended packages) and
# a private one holding what that command installs, Rcpp and testthat
# with the packages they need; none of the optional packages (data.table,
# bigmemory, nanoparquet, mirai, tidyclust, ...), whose tests must then
# skip. The private library links the packages already installed here
# (they are what the command would install); a package missing here is
# installed into it from CRAN, as the command does.
#
#   bash tools/fresh-lib-tests.sh [filter]
#
# Its count line reads "fresh library: N passed, N failed", so that it is
# not taken for the main test suite's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
# the packages Rcpp and testthat need, found in the libraries R has now
Rscript -e '
  lib <- commandArgs(TRUE)[1]
  ip <- installed.packages()
  base <- rownames(ip)[ip[, "Priority"] %in% c("base", "recommended")]
  need <- unique(c("Rcpp", "testthat", unlist(tools::package_dependencies(
    c("Rcpp", "testthat"), db = ip, recursive = TRUE,
    which = c("Depends", "Imports", "LinkingTo")))))
  need <- setdiff(need, base)
  have <- intersect(need, rownames(ip))
  for (p in have) {
    file.symlink(normalizePath(file.path(ip[p, "LibPath"], p)), file.path(lib, p))
  }
  cat(sprintf("private library: %d packages (%s)\n", length(have), paste(sort(have), collapse = ", ")))
' "$lib"
cd "$root"
# R's own library comes last in .libPaths() whatever these say; R_LIBS is
# the tests' own (run-tests.R puts the package's library there). No site
# or user Renviron file: a site file may add libraries (Debian's adds
# /usr/local/lib/R/site-library); every R process the tests start
# inherits these.
export R_ENVIRON=/dev/null R_ENVIRON_USER=/dev/null R_LIBS="" R_LIBS_SITE="$lib" R_LIBS_USER="$lib"
Rscript -e '
  extra <- c("data.table", "bigmemory", "nanoparquet", "mirai", "tidyclust", "parsnip")
  seen <- extra[vapply(extra, function(p) nzchar(system.file(package = p)), NA)]
  if (length(seen)) stop("optional packages visible: ", paste(seen, collapse = ", "))
  cat("library paths:", .libPaths(), "\n")'
Rscript tools/run-tests.R "$@" 2>&1 |
  sed -E 's/^([0-9]+ passed, [0-9]+ failed)$/fresh library: \1/'
