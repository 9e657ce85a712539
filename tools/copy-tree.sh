#!/usr/bin/env bash
# Copies the checkout into DEST: the tracked files and the untracked ones git
# does not ignore, so uncommitted edits come along and build products (object
# files, libraries, check directories) do not.
#
#   tools/copy-tree.sh DEST
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DEST" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
(cd "$root" && git ls-files -z -c -o --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -x -C "$1"
