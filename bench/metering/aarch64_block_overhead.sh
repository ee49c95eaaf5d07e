#!/usr/bin/env bash
# Extra instructions of metering per block and per loop iteration on AArch64, read from the
# disassembly of a cross build of the block workload (plain, metered, and metered in the simple
# per-block-memory form). Needs Debian's arm64 cross libraries and lld (see
# cmake/toolchains/aarch64-linux-gnu.cmake); runs the three builds under qemu-aarch64 when it is
# installed, to check that they agree. (Debian's qemu-user ships no instruction-count plugin, so the
# figures are static.)
#
# usage: aarch64_block_overhead.sh CLANGXX FUEL_PASS SEED SOURCE_ROOT OBJDUMP OUTPUT_DIR
set -euo pipefail
clangxx=$1 pass=$2 seed=$3 root=$4 objdump=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
flags=(--target=aarch64-linux-gnu -std=c++23 -O2 -g0 -I"$root/src" "-DPELMO_FUEL_SEED=$seed")
# The metering runtime (pelmo_metering and the malloc-family host primitives) and the metered
# builds' budget, set from unmetered code (metered code may not touch the counters).
runtime=()
for unit in src/metering/fuel src/metering/accounted_allocation src/metering/runtime/c_library \
            src/metering/malloc_host src/metering/malloc_host_error bench/metering/unlimited_budget; do
  "$clangxx" "${flags[@]}" -fvisibility=hidden -c "$root/$unit.cc" -o "$out/$(basename "$unit").o"
  runtime+=("$out/$(basename "$unit").o")
done
metered=("-fpass-plugin=$pass" -mllvm -inline-threshold=700 -DBLOCK_WORKLOAD_METERED)
build() {  # name, extra flags...
  local name=$1
  shift
  "$clangxx" "${flags[@]}" "$@" -fuse-ld=lld -rdynamic -Wl,-z,now "$here/block_workload.cc" \
    "${runtime[@]}" -o "$out/$name"
}
build plain
build metered "${metered[@]}"
build simple "${metered[@]}" "-fplugin=$pass" -mllvm -fuel-per-block-memory
python3 "$here/block_overhead.py" "$out/metered" "$out/simple" "$out/plain" --objdump "$objdump" \
  --name aarch64 --static-only
if command -v qemu-aarch64 >/dev/null; then
  export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
  results=$(for b in plain metered simple; do qemu-aarch64 "$out/$b"; done | sort -u | wc -l)
  if [ "$results" != 1 ]; then
    echo "the three AArch64 builds disagree under qemu" >&2
    exit 1
  fi
  echo "aarch64: the three builds give the same result under qemu-aarch64"
fi
