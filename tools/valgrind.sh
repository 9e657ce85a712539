#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck and fails on any error it
# reports in R or in a process R forks (slow: run it by hand, not in CI).
#
#   tools/valgrind.sh [filter]
#
# The package is installed into a private library with the usual flags. No
# suppressions are needed: R and the package run clean. Processes the tests
# start with a new R (PSOCK workers) are not traced.
#
# Test failures are reported but do not fail the run: valgrind emulates long
# double with double precision, so sums that R accumulates in long double
# can differ in the last bit from those of an untraced worker.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v valgrind >/dev/null ||
  { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
BLOCKMEANS_KEEP_DEBUG=1 tools/build-lib.sh "$work/lib" || exit 1

BLOCKMEANS_TEST_LIB=$work/lib R --vanilla --no-echo \
  -d "valgrind --error-exitcode=42 --track-origins=yes --log-file=$work/valgrind.%p.log" \
  -f tools/run-tests.R --args "$@"
tests=$?
cat "$work"/valgrind.*.log >"$work/valgrind.log"
grep -E 'ERROR SUMMARY' "$work/valgrind.log"
status=0
if [ "$tests" -eq 42 ] || grep -q -E 'ERROR SUMMARY: [1-9]' "$work/valgrind.log"; then
  cat "$work/valgrind.log"
  echo "!! valgrind reported errors" >&2
  status=1
elif [ "$tests" -ne 0 ]; then
  echo "(tests failed under valgrind, see above; valgrind found no errors)"
fi
exit "$status"
