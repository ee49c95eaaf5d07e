#!/bin/sh
# Instructions that device metering adds to each kernel of a module, in its PTX and in the SASS
# that ptxas makes of it for sm_90: the module compiled with and without the metering pass, the
# kernels' instructions counted (PTX: statements of the entry's body; SASS: cuobjdump's
# instruction lines), and the difference shared out over the blocks that the pass metered in the
# kernel's own code and in what it inlined.
#   instructions.sh <clang++> <fuel_pass.so> <include dir> <module.cu> <ptxas> <cuobjdump> <dir>
set -eu
clang=$1 pass=$2 include=$3 source=$4 ptxas=$5 cuobjdump=$6 out=$7
mkdir -p "$out"
compile() {  # <ptx> [metering options]
  ptx=$1
  shift
  "$clang" -x cuda -nocudainc -nocudalib --cuda-device-only --cuda-gpu-arch=sm_90 \
    -Wno-unknown-cuda-version -DPELMO_KERNEL_CLANG_DEVICE -std=c++17 -O2 -S "-I$include" \
    "$@" "$source" -o "$ptx"
  "$ptxas" -arch=sm_90 "$ptx" -o "${ptx%.ptx}.cubin"
}
# The baseline is the same module shaped by the same optimiser decisions (the pass chooses the
# blocks, which keeps the optimiser from merging or unrolling across them) but with no count and
# no commit: the difference is exactly the metering's instructions.
compile "$out/plain.ptx" "-fplugin=$pass" "-fpass-plugin=$pass" -mllvm -fuel-device-markers-only
compile "$out/metered.ptx" "-fplugin=$pass" "-fpass-plugin=$pass" \
  -mllvm "-fuel-device-cost-table=$out/costs"

# Per kernel: "<kernel> <statements> <basic blocks> <statements of commit call sequences>
# <commits>", the statements of the entry's body (no directives, no comments).
ptx_counts() {
  awk '/^\.visible \.entry/ { name = $3; sub(/\(.*/, "", name); inside = 0; next }
       name != "" && !inside && /;[ \t]*$/ { name = ""; next }  # a declaration
       name != "" && /^\{/ { inside = 1; n = 0; blocks = 0; seq = 0; commits = 0; call = 0; next }
       inside && /^\}/ { print name, n, blocks, seq, commits; name = ""; inside = 0; next }
       inside && (/^\$L__BB/ || /^\/\/ %bb\./) { blocks++ }
       inside && /\{ \/\/ callseq/ { call = 1; body = 0 }
       inside && call && /;[ \t]*$/ && !/^[ \t]*\.(reg|param)/ { body++ }
       inside && call && /__pelmo_device_commit/ { commits++; committing = 1 }
       inside && call && /\} \/\/ callseq/ { if (committing) seq += body; call = 0; committing = 0 }
       inside && /;[ \t]*$/ && !/^[ \t]*\./ && !/^[ \t]*\/\// { n++ }' "$1"
}
# SASS instructions of each kernel: "<kernel> <count>" ("-" without cuobjdump).
sass_counts() {
  if [ -z "$cuobjdump" ]; then
    ptx_counts "$2" | awk '{ print $1, "-" }'
    return
  fi
  "$cuobjdump" -sass "$1" | awk '/Function :/ { name = $3; next }
       /\/\*[0-9a-f]+\*\// && name != "" { n[name]++ }
       END { for (k in n) print k, n[k] }'
}
ptx_counts "$out/plain.ptx" | sort > "$out/plain.ptx.n"
ptx_counts "$out/metered.ptx" | sort > "$out/metered.ptx.n"
sass_counts "$out/plain.cubin" "$out/plain.ptx" | sort > "$out/plain.sass.n"
sass_counts "$out/metered.cubin" "$out/metered.ptx" | sort > "$out/metered.sass.n"
printf '%-24s %6s %7s %7s %7s %7s %7s %9s %9s\n' kernel blocks commits ptx +ptx sass +sass \
  ptx/block sass/block
# The added statements outside the commits' call sequences, per PTX basic block of the metered
# kernel; the SASS figure shares all added instructions, commits included, the same way.
join "$out/plain.ptx.n" "$out/metered.ptx.n" | join - "$out/plain.sass.n" |
  join - "$out/metered.sass.n" | awk '{
    k = $1; p = $2; mp = $6; blocks = $7; seq = $8; commits = $9; s = $10; ms = $11
    per_block = (mp - p - seq) / blocks
    if (s == "-") {
      printf "%-24s %6d %7d %7d %+7d %7s %7s %9.2f %9s\n", k, blocks, commits, p, mp - p, "-",
             "-", per_block, "-"
    } else {
      printf "%-24s %6d %7d %7d %+7d %7d %+7d %9.2f %9.2f\n", k, blocks, commits, p, mp - p, s,
             ms - s, per_block, (ms - s) / blocks
    }
  }'
