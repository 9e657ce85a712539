#!/usr/bin/env bash
# R CMD check --as-cran on a tarball built from a clean copy of the checkout
# (tools/copy-tree.sh: no object files of earlier builds). Fails when the
# check ends with an ERROR or a WARNING; NOTEs are printed for review.
#
#   tools/check.sh
#
# The CRAN incoming checks that need the network are off, and there is no
# PDF manual (no LaTeX here).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tools/copy-tree.sh" "$work/src" || exit 1
cd "$work" || exit 1
if ! R CMD build --no-manual src >build.log 2>&1; then
  cat build.log
  exit 1
fi
tarball=$(ls blockmeans_*.tar.gz)
_R_CHECK_CRAN_INCOMING_REMOTE_=false R CMD check --as-cran --no-manual \
  "$tarball" >check.log 2>&1
status=$?
cat check.log
if [ -f blockmeans.Rcheck/00check.log ] &&
   ! grep -q -E '^Status: .*(ERROR|WARNING)' blockmeans.Rcheck/00check.log; then
  [ "$status" -eq 0 ] || echo "!! R CMD check exited with $status" >&2
else
  echo "!! R CMD check: ERROR or WARNING" >&2
  # the tests' own output when they failed
  cat blockmeans.Rcheck/tests/*.Rout.fail 2>/dev/null | tail -40
  status=1
fi
exit "$status"
