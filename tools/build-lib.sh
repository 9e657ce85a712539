#!/usr/bin/env bash
# Installs the package, as it stands in this checkout, into the private
# library LIB, building it from a copy of the tree so that its object files
# never mix with the ones in src/.
#
#   tools/build-lib.sh LIB [MAKEVARS]
#
# MAKEVARS, when given, becomes R_MAKEVARS_USER for the build (compiler and
# linker flags of a sanitizer build, say). The copy is tools/copy-tree.sh's:
# uncommitted edits are built, stray objects are not. The install log goes to
# LIB/install.log.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 LIB [MAKEVARS]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
lib=$(cd "$1" && pwd)
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
"$root/tools/copy-tree.sh" "$src"
if [ $# -ge 2 ]; then
  export R_MAKEVARS_USER
  R_MAKEVARS_USER=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
fi
if ! R CMD INSTALL --no-multiarch --library="$lib" "$src" \
    >"$lib/install.log" 2>&1; then
  cat "$lib/install.log"
  echo "installing into $lib failed" >&2
  exit 1
fi
