#!/usr/bin/env bash
# Checks that man/ (and NAMESPACE) are what roxygen2 makes of the comments
# in R/: regenerates them on a copy and fails on any difference, so the
# roxygen comments stay the one source of the help.
#
#   bash tools/check-docs.sh          # check (exit 1 on a difference)
#   bash tools/check-docs.sh --fix    # write the regenerated files here
#
# Needs roxygen2 (Debian: apt-get install r-cran-roxygen2); the version
# DESCRIPTION's RoxygenNote names writes the same files byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! Rscript -e 'quit(status = !requireNamespace("roxygen2", quietly = TRUE))' >/dev/null 2>&1; then
  echo "roxygen2 is not installed: apt-get install r-cran-roxygen2" >&2
  exit 2
fi
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -R DESCRIPTION NAMESPACE R man "$copy"/
# the R files are sourced, not built: no compiler is needed
(cd "$copy" && Rscript -e 'roxygen2::roxygenise(roclets = c("rd", "namespace"), load_code = roxygen2::load_source)' \
  >"$copy/roxygen.log" 2>&1) || { cat "$copy/roxygen.log"; exit 1; }
if grep -q "Warning\|warning" "$copy/roxygen.log"; then
  echo "roxygen2 warned:"
  grep -A3 "Warning\|warning" "$copy/roxygen.log"
  exit 1
fi
if [ "${1:-}" = "--fix" ]; then
  rm -f man/*.Rd
  cp "$copy"/man/*.Rd man/
  cp "$copy"/NAMESPACE NAMESPACE
  echo "man/ and NAMESPACE written from the roxygen comments"
  exit 0
fi
if diff -ru --exclude=figures man "$copy/man" && diff -u NAMESPACE "$copy/NAMESPACE"; then
  echo "man/ and NAMESPACE match the roxygen comments ($(Rscript -e 'cat(format(packageVersion("roxygen2")))'))"
else
  echo "man/ or NAMESPACE differ from the roxygen comments in R/: edit the comments, then bash tools/check-docs.sh --fix"
  exit 1
fi
