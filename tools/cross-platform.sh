#!/usr/bin/env bash
# The same bits on every platform: builds the native kernel test
# (tests/native) with the host's gcc and clang and with gcc and clang for
# aarch64, runs those builds (the aarch64 ones under qemu), and compares the
# digests of every output of every path, of the row-range and threaded
# passes and of the plain loops (labels, centers, counts, norms, center
# norms, within-SS, as bit patterns) across all of them: they must be one
# and the same. Every object of these builds and of two more with
# contraction forced on is searched for fused multiply-add instructions,
# which must not be there.
#
# Each build also checks each of its paths against the plain loops on its
# own (that is tests/native/run.sh's check); the digests catch what that
# cannot: a compiler that rounds the loops themselves differently.
#
# Installs the compilers and qemu with apt-get where they are missing (CI
# runs as root on a fresh machine). Prints how many values it compared;
# exits non-zero on any difference, fused instruction, failed build or run.
#
#   tools/cross-platform.sh            all builds
#   KEEP=dir tools/cross-platform.sh   keeps the objects and outputs in dir
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kern="$here/../src/kernels"
native="$here/../tests/native"
if [ -n "${KEEP:-}" ]; then
  out=$KEEP
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi

# what is needed, and the Debian package that brings it
need=()
have() { command -v "$1" >/dev/null 2>&1; }
have g++ || need+=(g++)
have clang++ || need+=(clang)
have aarch64-linux-gnu-g++ || need+=(g++-aarch64-linux-gnu)
have aarch64-linux-gnu-objdump || need+=(binutils-aarch64-linux-gnu)
[ -e /usr/aarch64-linux-gnu/lib/libc.a ] || need+=(libc6-dev-arm64-cross)
have qemu-aarch64-static || need+=(qemu-user-static)
have objdump || need+=(binutils)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  if [ "$(id -u)" != 0 ] ||
     ! { apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
           --no-install-recommends "${need[@]}"; } >"$out/apt.log" 2>&1; then
    tail -n 20 "$out/apt.log" 2>/dev/null || true
    echo "cross-platform: could not install ${need[*]} (needs root and apt-get)"
    exit 1
  fi
fi

srcs=("$native/test_kernels.cpp" "$kern/dispatch.cpp" "$kern/scalar.cpp"
      "$kern/sse2.cpp" "$kern/avx2.cpp" "$kern/avx512.cpp" "$kern/neon.cpp"
      "$kern/sums.cpp"
      "$kern/threads.cpp" "$kern/seed.cpp" "$kern/weighted.cpp" "$kern/within.cpp")
# x86-64 FMA (FMA3 and FMA4) and aarch64's scalar and vector forms
fused_x86='vf(n?m(add|sub)|madd|msub)[a-z0-9]*'
fused_a64='f(n?m(add|sub)|ml[as])'

# name | compiler | flags | runner | architecture | run it. The "contract"
# builds force contraction on the command line, which the kernels' pragma
# must override; they are only searched for fused instructions, which is
# what the pragma decides (tests/native/run.sh runs the x86-64 one, and an
# emulated run costs over a minute). Clang disregards the pragma under
# -ffp-contract=fast by design, so it is built with its defaults only.
builds=(
  "gcc-x86_64|g++|-O2||x86|run"
  "gcc-x86_64-contract|g++|-O3 -mfma -ffp-contract=fast||x86|"
  "clang-x86_64|clang++|-O2||x86|run"
  "gcc-aarch64|aarch64-linux-gnu-g++|-O2 -static|qemu-aarch64-static|a64|run"
  "gcc-aarch64-contract|aarch64-linux-gnu-g++|-O3 -ffp-contract=fast -static|qemu-aarch64-static|a64|"
  "clang-aarch64|clang++ --target=aarch64-linux-gnu|-O2 -static|qemu-aarch64-static|a64|run"
)
nruns=0

status=0
runs=()
for b in "${builds[@]}"; do
  IFS='|' read -r name cxx flags runner arch run <<<"$b"
  dir="$out/$name"
  mkdir -p "$dir"
  echo "-- $name: $cxx $flags"
  # the sources in parallel
  objs=()
  pids=()
  for s in "${srcs[@]}"; do
    o="$dir/$(basename "${s%.cpp}").o"
    # shellcheck disable=SC2086
    $cxx -std=gnu++14 -Wall -Wextra -pthread $flags -c -o "$o" "$s" &
    pids+=($!)
    objs+=("$o")
  done
  ok=1
  for pid in "${pids[@]}"; do
    wait "$pid" || ok=0
  done
  # shellcheck disable=SC2086
  [ $ok = 1 ] && $cxx $flags -pthread -o "$dir/test" "${objs[@]}" || ok=0
  if [ $ok = 0 ]; then
    echo "!! $name: build failed"
    status=1
    continue
  fi
  if [ "$arch" = a64 ]; then
    dump=aarch64-linux-gnu-objdump pat=$fused_a64
  else
    dump=objdump pat=$fused_x86
  fi
  for o in "${objs[@]}"; do
    fused=$("$dump" -d --no-show-raw-insn "$o" |
            grep -cwE "$pat" || true)
    if [ "$fused" != 0 ]; then
      echo "!! $name: $fused fused multiply-add instructions in $(basename "$o"):"
      "$dump" -d --no-show-raw-insn "$o" | grep -wE "$pat" | head -n 3 || true
      status=1
    fi
  done
  # the run goes on while the next builds compile (the emulated ones take
  # a minute or more each)
  if [ -n "$run" ]; then
    # shellcheck disable=SC2086
    $runner "$dir/test" --digests >"$dir/out" 2>&1 &
    runs+=("$name $!")
    nruns=$((nruns + 1))
  fi
done

for r in "${runs[@]}"; do
  read -r name pid <<<"$r"
  dir="$out/$name"
  if ! wait "$pid"; then
    grep '^MISMATCH' "$dir/out" | head -n 6 || true
    grep -v -e '^digest ' -e '^MISMATCH' "$dir/out" || true
    echo "!! $name: the kernel test failed"
    status=1
  else
    echo "-- $name: $(grep -v '^digest ' "$dir/out")"
  fi
  sed -n "s/^digest /$name /p" "$dir/out" >>"$out/digests"
done

# Lines "build path kind hash values": per kind, one hash and one count
# throughout, and every build must have reported every kind. A difference
# lists, per digest, the builds and paths that gave it.
if [ ! -s "$out/digests" ]; then
  echo "cross-platform: no digests"
  exit 1
fi
awk -v nbuilds="$nruns" '
  { d = $4 " (" $5 " values)"; seen[$1] = 1; runs[$1 " " $2] = 1
    if (!(($3, d) in who)) { nd[$3]++; digest[$3, nd[$3]] = d }
    if (!($3 in nk)) { nk[$3] = 1; kind[++kinds] = $3 }
    w = who[$3, d]
    if (w ~ ("(^|; )" $1 ":")) who[$3, d] = w " " $2
    else who[$3, d] = (w == "" ? "" : w "; ") $1 ": " $2
    count[$3, d]++
    values += $5 }
  END {
    nb = 0; for (b in seen) nb++
    nr = 0; for (r in runs) nr++
    bad = 0
    if (nb != nbuilds) { printf "!! digests from %d of %d builds run\n", nb, nbuilds; bad++ }
    for (i = 1; i <= kinds; i++) {
      kd = kind[i]
      if (nd[kd] == 1) continue
      printf "!! %s differs, %d digests:\n", kd, nd[kd]
      for (j = 1; j <= nd[kd]; j++) {
        d = digest[kd, j]
        printf "   %s from %s\n", d, who[kd, d]
        if (j > 1) bad += count[kd, d]
      }
    }
    printf "cross-platform: %d builds run, %d path runs (the plain loops included), %d kinds of output: %d values compared, %d of %d digests differ\n",
           nb, nr, kinds, values, bad, NR
    exit bad > 0
  }' "$out/digests" || status=1
exit $status
