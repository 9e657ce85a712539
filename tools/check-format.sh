#!/usr/bin/env bash
# Checks that the C++ of src/ and tests/native is formatted as .clang-format
# says; lists each file that is not, with the first lines that differ.
#
#   bash tools/check-format.sh          # check (exit 1 when a file differs)
#   bash tools/check-format.sh --fix    # rewrite the files in place
#
# CLANG_FORMAT=path picks the binary (default: clang-format on the PATH).
# The versions of clang-format format a few constructs differently: CI uses
# Debian's (apt-get install clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
cf=${CLANG_FORMAT:-clang-format}
if ! command -v "$cf" >/dev/null; then
  echo "clang-format not found: apt-get install clang-format" >&2
  exit 2
fi
fix=0
[ "${1:-}" = "--fix" ] && fix=1
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'src/**/*.cpp' \
  'src/**/*.h' 'tests/native/*.cpp' 'tests/native/*.h' | sort -u)
bad=0
for f in "${files[@]}"; do
  if [ "$fix" = 1 ]; then
    "$cf" --style=file -i "$f"
    continue
  fi
  if ! out=$("$cf" --style=file "$f" | diff -u "$f" - 2>&1); then
    bad=$((bad + 1))
    echo "$f is not formatted:"
    printf '%s\n' "$out" | sed -n '3,12p'
  fi
done
[ "$fix" = 1 ] && { echo "formatted ${#files[@]} files with $("$cf" --version)"; exit 0; }
if [ "$bad" -gt 0 ]; then
  echo "$bad of ${#files[@]} files differ from .clang-format ($("$cf" --version)); bash tools/check-format.sh --fix formats them"
  exit 1
fi
echo "all ${#files[@]} files match .clang-format"
