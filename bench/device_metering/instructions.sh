#!/bin/sh
# Instructions that device metering adds to each kernel (and device function) of a module, in its
# PTX and in the SASS that ptxas makes of it for sm_90. The module is compiled with and without
# the metering pass; the baseline is the same module shaped by the same optimiser decisions (the
# pass chooses the blocks, which keeps the optimiser from merging or unrolling across them) but
# with no count and no commit, so the difference is exactly the metering's instructions.
#
# What is counted: PTX, the statements of a function's body (no directives, no comments, no
# labels); SASS, nvdisasm's instruction lines less the NOPs that pad a function. A block is what a
# label (or, in PTX, the back end's "// %bb." note) starts; a commit block is one that calls
# __pelmo_device_commit (its call sequence, and in the SASS the commit's own code, which ptxas
# places after the kernel, count as the commit's). Per function the columns are: blocks and
# commits of the metered PTX, the instructions of the baseline and those added, the added
# instructions outside commits per metered block, and the most that one block without a commit
# adds. In the PTX those are the instructions that compute the words a commit reports (the
# metered code alone tells them); in the SASS the blocks of the two builds are compared in order,
# which holds only where ptxas gave both the same blocks (otherwise "?").
#
#   instructions.sh [--max-added N] <clang++> <fuel_pass.so> <include dir> <module.cu> <ptxas>
#                   <nvdisasm> <dir>
# An empty <ptxas> or <nvdisasm> leaves the SASS columns "-". With --max-added (no SASS), the
# exit status is 1 when a block without a commit adds more than N PTX instructions; the blocks at
# fault are listed.
set -eu
max_added=
if [ "${1:-}" = --max-added ]; then
  max_added=$2
  shift 2
fi
clang=$1 pass=$2 include=$3 source=$4 ptxas=$5 nvdisasm=$6 out=$7
mkdir -p "$out"
compile() {  # <ptx> [metering options]
  ptx=$1
  shift
  "$clang" -x cuda -nocudainc -nocudalib --cuda-device-only --cuda-gpu-arch=sm_90 \
    -Wno-unknown-cuda-version -DPELMO_KERNEL_CLANG_DEVICE -std=c++17 -O2 -S "-I$include" \
    "$@" "$source" -o "$ptx"
  if [ -n "$ptxas" ] && [ -n "$nvdisasm" ]; then
    "$ptxas" -arch=sm_90 "$ptx" -o "${ptx%.ptx}.cubin"
    "$nvdisasm" "${ptx%.ptx}.cubin" > "${ptx%.ptx}.sass"
  fi
}
compile "$out/plain.ptx" "-fplugin=$pass" "-fpass-plugin=$pass" -mllvm -fuel-device-markers-only
compile "$out/metered.ptx" "-fplugin=$pass" "-fpass-plugin=$pass" \
  -mllvm "-fuel-device-cost-table=$out/costs"

# One line per block: "<function> <block> <instructions> <in commit call sequences> <commits>
# <metering>", the last the instructions that compute the words a commit reports: the registers
# stored as a commit's arguments, and back from them every instruction that sets one of them and
# the registers it reads (the counts and constants of the blocks, their copies on the edges).
ptx_blocks() {
  awk 'function flush() {
         if (!inside) return
         nb[name] = b + 1; n_[name, b] = n; seq_[name, b] = seq; com_[name, b] = commits }
       /^\.(visible |weak |extern )*\.(entry|func)/ {
         line = $0; sub(/^(\.[a-z]+[ \t]+)+/, "", line)
         if (line ~ /^\(/) sub(/^\([^)]*\)[ \t]*/, "", line)
         name = line; sub(/[ \t(;].*/, "", name); inside = 0; next }
       name != "" && !inside && /;[ \t]*$/ { name = ""; next }  # a declaration
       name != "" && /^\{/ {
         inside = 1; b = 0; n = 0; seq = 0; commits = 0; call = 0
         if (!(name in seen)) { seen[name] = 1; names[++count] = name }
         next }
       !inside { next }
       /^\}/ { flush(); name = ""; inside = 0; next }
       /^\$L__BB[0-9_]+:/ || /^\/\/ %bb\./ {
         if (n > 0 || b > 0) { flush(); b++; n = 0; seq = 0; commits = 0 }
         next }
       /\{ \/\/ callseq/ { call = 1; body = 0; committing = 0; args = ""; next }
       call && /__pelmo_device_commit/ { committing = 1 }
       call && /\} \/\/ callseq/ {
         if (committing) {
           seq += body; commits++
           k = split(args, regs, " ")
           for (i = 1; i <= k; i++) used[name, regs[i]] = 1
         }
         call = 0; next }
       /;[ \t]*$/ && !/^[ \t]*\./ && !/^[ \t]*\/\// {
         n++
         if (call) {
           body++
           if ($1 ~ /^st\.param/) { r = $NF; sub(/;$/, "", r); args = args " " r }
           next
         }
         # An instruction "<op> <destination>, <sources>": its block, destination and sources.
         line = $0; sub(/^[ \t]*(@!?%p[0-9]+[ \t]+)?/, "", line); sub(/;[ \t]*$/, "", line)
         op = line; sub(/[ \t].*/, "", op); rest = substr(line, length(op) + 1)
         gsub(/[ \t]/, "", rest)
         if (op ~ /^(st|bra|ret|call|bar|red|atom)/ || rest == "") next
         k = split(rest, operands, ",")
         total++; fn[total] = name; bl[total] = b; dst[total] = operands[1]; src[total] = ""
         for (i = 2; i <= k; i++) if (operands[i] ~ /^%/) src[total] = src[total] " " operands[i]
       }
       END {
         do {  # the registers behind the commits, to a fixed point
           grown = 0
           for (i = 1; i <= total; i++) {
             if (metering[i] || !((fn[i], dst[i]) in used)) continue
             metering[i] = 1; grown = 1
             k = split(src[i], regs, " ")
             for (j = 1; j <= k; j++) used[fn[i], regs[j]] = 1
           }
         } while (grown)
         for (i = 1; i <= total; i++) if (metering[i]) m_[fn[i], bl[i]]++
         for (c = 1; c <= count; c++) {
           f = names[c]
           for (j = 0; j < nb[f]; j++) print f, j, n_[f, j], seq_[f, j], com_[f, j], m_[f, j] + 0
         }
       }' "$1"
}
# The same from nvdisasm's listing; the commit's code that ptxas puts after a kernel (a
# subroutine "$<kernel>$__pelmo_device_commit") counts as one commit block of that kernel.
sass_blocks() {
  awk 'function flush() { if (name != "") print name, b, n, seq, commits }
       /^\.text\./ { flush(); name = $1; sub(/^\.text\./, "", name); sub(/:$/, "", name)
                     b = 0; n = 0; seq = 0; commits = 0; sub_ = 0; next }
       /^[ \t]*\.section/ { flush(); name = ""; next }
       name == "" { next }
       /^\$.*\$__pelmo_device_commit:/ { flush(); b++; n = 0; seq = 0; commits = 1; sub_ = 1; next }
       /^\.L_x_[0-9]+:/ { if (n > 0) { flush(); b++; n = 0; seq = 0; commits = 0 }; next }
       /\/\*[0-9a-f]+\*\// && !/[ \t]NOP[ \t]*;/ {
         n++; if (sub_) seq++
         if (/CALL.*__pelmo_device_commit/) commits++ }
       END { flush() }' "$1"
}
# Per function, from the baseline's and the metered code's blocks (in that order, one file):
# "<function> <blocks> <commits> <baseline> <added> <added per block> <largest added>
# <commit instructions>". Where the
# blocks tell their metering instructions (PTX) the largest is the most of them in one block;
# otherwise (SASS) the difference of the blocks taken in order.
compare() {
  awk -v max_added="$max_added" -v what="$2" '
    FNR == 1 { file++ }
    file == 1 { pn[$1] += $3; pb[$1]++; p[$1, $2] = $3; next }
    { mn[$1] += $3; mb[$1]++; mseq[$1] += $4; mc[$1] += $5; c[$1, $2] = $5
      m[$1, $2] = $3; if (NF >= 6) { own[$1] = 1; meter[$1, $2] = $6 }
      if (!($1 in order)) { order[$1] = ++count; names[count] = $1 } }
    END {
      status = 0
      for (i = 1; i <= count; i++) {
        k = names[i]; largest = 0; comparable = (k in own) || pb[k] == mb[k]
        for (j = 0; comparable && j < mb[k]; j++) {
          if (c[k, j] > 0) continue
          added = (k in own) ? meter[k, j] : m[k, j] - p[k, j]
          if (added > largest) largest = added
          if (max_added != "" && added > max_added + 0) {
            printf "%s: %s block %d adds %d instructions\n", what, k, j, added > "/dev/stderr"
            status = 1
          }
        }
        printf "%s %d %d %d %d %.2f %s %d\n", k, mb[k], mc[k], pn[k], mn[k] - pn[k],
               (mn[k] - pn[k] - mseq[k]) / mb[k], comparable ? largest : "?", mseq[k]
      }
      exit status
    }' "$1" "$1.metered"
}
ptx_blocks "$out/plain.ptx" > "$out/ptx.blocks"
ptx_blocks "$out/metered.ptx" > "$out/ptx.blocks.metered"
if [ -n "$max_added" ]; then
  compare "$out/ptx.blocks" PTX > /dev/null
  exit
fi
compare "$out/ptx.blocks" PTX | sort > "$out/ptx.figures"
if [ -f "$out/plain.sass" ] && [ -f "$out/metered.sass" ]; then
  sass_blocks "$out/plain.sass" > "$out/sass.blocks"
  sass_blocks "$out/metered.sass" > "$out/sass.blocks.metered"
  compare "$out/sass.blocks" SASS | sort > "$out/sass.figures"
else
  awk '{ print $1, "-", "-", "-", "-", "-", "-", "-" }' "$out/ptx.figures" > "$out/sass.figures"
fi
printf '%-24s %6s %7s | %5s %5s %9s %7s | %6s %6s %10s %8s\n' function blocks commits \
  ptx +ptx ptx/block ptx/max sass +sass sass/block sass/max
# The SASS per block: the added instructions outside the commit's own code, over the metered
# (PTX) blocks.
join -a 1 -e - -o auto "$out/ptx.figures" "$out/sass.figures" | awk '{
  sass = $12 == "-" ? "-" : sprintf("%+d", $12)
  per_block = $12 == "-" ? "-" : sprintf("%.2f", ($12 - $15) / $2)
  printf "%-24s %6d %7d | %5d %+5d %9.2f %7s | %6s %6s %10s %8s\n", $1, $2, $3, $4, $5, $6, $7,
         $11, sass, per_block, $14 }'
echo "(ptx/max, sass/max: the most one block without a commit adds; \"?\": the SASS blocks of" \
  "the two builds differ)"
