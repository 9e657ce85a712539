#!/usr/bin/env bash
# Builds the kernel test against the kernel sources (no R involved) and runs
# it: once with the package's usual -O2, once with FMA enabled and
# contraction forced on the command line, which the kernels' pragma must
# override (and the object code is searched for fused instructions), and
# once under ThreadSanitizer for the threaded passes (BLOCKMEANS_NO_TSAN=1
# skips that build where the compiler lacks it). Exits non-zero when a build
# or a run fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kern="$here/../../src/kernels"
out="$here/build"
mkdir -p "$out"
CXX=${CXX:-g++}
srcs=("$here/test_kernels.cpp" "$kern/dispatch.cpp" "$kern/scalar.cpp"
      "$kern/sse2.cpp" "$kern/avx2.cpp" "$kern/avx512.cpp" "$kern/neon.cpp" "$kern/sums.cpp"
      "$kern/threads.cpp" "$kern/seed.cpp" "$kern/weighted.cpp" "$kern/within.cpp")

build_and_run() {
  local name=$1
  shift
  echo "-- $name: $CXX $*"
  "$CXX" -std=gnu++14 -Wall -Wextra -pthread "$@" -o "$out/$name" "${srcs[@]}"
  "$out/$name"
}

build_and_run test-O2 -O2
case "$(uname -m)" in
  x86_64|amd64)
    build_and_run test-O3-fma -O3 -mfma -ffp-contract=fast
    # the kernels' code itself: no fused multiply-add anywhere in it
    if command -v objdump >/dev/null; then
      fused=$(objdump -d --no-show-raw-insn "$out/test-O3-fma" |
                grep -E -c '\svf(n)?m(add|sub)' || true)
      echo "-- fused multiply-add instructions in test-O3-fma: $fused"
      [ "$fused" -eq 0 ] || exit 1
    fi
    ;;
  *) build_and_run test-O3-contract -O3 -ffp-contract=fast ;;
esac
if [ "${BLOCKMEANS_NO_TSAN:-0}" != 1 ]; then
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
    build_and_run test-tsan -O1 -g -fsanitize=thread
fi
