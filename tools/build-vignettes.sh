#!/usr/bin/env bash
# Builds the vignettes and puts them where `R CMD INSTALL .` installs them
# from: inst/doc (each vignette's HTML page, its source and its R code) and
# build/vignette.rds (their index, which vignette() reads). With both in the
# checkout, `R CMD INSTALL .` installs the vignettes also on a machine
# without knitr, rmarkdown or pandoc. Needs those three (and the package's
# own dependencies) itself.
#
#   tools/build-vignettes.sh [DIR]
#
# With DIR, the build goes to DIR/inst/doc and DIR/build/vignette.rds
# instead (tools/readme-check.R compares a fresh build with the checkout's).
#
# Run it after changing a vignette or what a vignette shows;
# tools/readme-check.sh fails while inst/doc holds other sources than
# vignettes/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root
if [ $# -ge 1 ]; then
  mkdir -p "$1"
  out=$(cd "$1" && pwd)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tools/copy-tree.sh" "$work/src"
rm -rf "$work/src/inst/doc" "$work/src/build"
cd "$work"
if ! R CMD build --no-manual src >build.log 2>&1; then
  cat build.log
  exit 1
fi
tar -xzf blockmeans_*.tar.gz blockmeans/inst/doc blockmeans/build/vignette.rds
rm -rf "$out/inst/doc"
mkdir -p "$out/inst" "$out/build"
cp -R blockmeans/inst/doc "$out/inst/doc"
cp blockmeans/build/vignette.rds "$out/build/vignette.rds"
echo "vignettes built into $out/inst/doc and $out/build/vignette.rds:"
ls "$out/inst/doc"
