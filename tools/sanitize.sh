#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs a command against that build, failing on any sanitizer report.
#
#   tools/sanitize.sh                          # the whole test suite
#   tools/sanitize.sh Rscript tools/fuzz.R --seed 1 --cases 3000
#   tools/sanitize.sh Rscript tools/gctorture.R
#
# The build goes into a private library through its own R_MAKEVARS_USER
# file. R itself is not instrumented, so the ASan runtime is preloaded into
# every process the command starts (worker processes included), leaks are not
# reported (R keeps memory until exit by design), and undefined behaviour
# aborts at the first report. ASan writes its reports to a file per process,
# so one from a process whose output is discarded still fails the run;
# UBSan's go to the output, where they are looked for too.
#
# BLOCKMEANS_SAN_LIB=DIR keeps the build in DIR and reuses it when DIR holds
# one already (CI builds once for the tests and the fuzzer).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ $# -gt 0 ] || set -- Rscript tools/run-tests.R

asan=$(g++ -print-file-name=libasan.so)
[ -e "$asan" ] || { echo "no ASan runtime found (g++ -print-file-name)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=${BLOCKMEANS_SAN_LIB:-$work/lib}
logs=$work/reports
mkdir -p "$logs"

export LD_PRELOAD=$asan
export ASAN_OPTIONS=detect_leaks=0:log_path=$logs/asan
export UBSAN_OPTIONS=print_stacktrace=1

if [ ! -d "$lib/blockmeans" ]; then
  san='-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined'
  cat >"$work/Makevars" <<MK
CFLAGS = -g -O1 $san
CXXFLAGS = -g -O1 $san
CXX11FLAGS = -g -O1 $san
CXX14FLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
CXX20FLAGS = -g -O1 $san
LDFLAGS = $san
BLOCKMEANS_KEEP_DEBUG = 1
MK
  tools/build-lib.sh "$lib" "$work/Makevars" || exit 1
fi
# a build that silently dropped the flags would make every run pass
if ! nm -D "$lib/blockmeans/libs/blockmeans.so" | grep __asan_ >/dev/null; then
  echo "$lib/blockmeans was not built with the sanitizers" >&2
  exit 1
fi

BLOCKMEANS_TEST_LIB=$lib "$@" 2>&1 | tee "$work/output"
status=${PIPESTATUS[0]}

if compgen -G "$logs/*" >/dev/null; then
  cat "$logs"/*
  echo "!! sanitizer reports above" >&2
  status=1
fi
if grep -q -E 'runtime error|ERROR: AddressSanitizer' "$work/output"; then
  echo "!! sanitizer report in the output" >&2
  status=1
fi
exit "$status"
