#!/usr/bin/env bash
# Builds the kernel test against the kernel sources (no R involved) and runs
# it: once with the package's usual -O2, once with FMA enabled and
# contraction forced on the command line, which the kernels' pragma must
# override. Exits non-zero when a build or a run fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kern="$here/../../src/kernels"
out="$here/build"
mkdir -p "$out"
CXX=${CXX:-g++}
srcs=("$here/test_kernels.cpp" "$kern/dispatch.cpp" "$kern/scalar.cpp"
      "$kern/sse2.cpp" "$kern/avx2.cpp" "$kern/neon.cpp" "$kern/sums.cpp")

build_and_run() {
  local name=$1
  shift
  echo "-- $name: $CXX $*"
  "$CXX" -std=gnu++14 -Wall -Wextra "$@" -o "$out/$name" "${srcs[@]}"
  "$out/$name"
}

build_and_run test-O2 -O2
case "$(uname -m)" in
  x86_64|amd64) build_and_run test-O3-fma -O3 -mfma -ffp-contract=fast ;;
  *) build_and_run test-O3-contract -O3 -ffp-contract=fast ;;
esac
