#!/usr/bin/env bash
# pelmo-bench's own cost per run: 1000 runs of the shipped (retired) plug-in with one worker, the
# batch's wall time less the sum of the runs' own wall times (each from its fork to its reaping,
# so process start and instance generation are the run's), divided by the runs. Then the
# throughput of the same 1000 runs with 1, 2, 4, 8 and 14 workers (or WORKERS="..."), each the
# best of REPEAT (default 3) batches.
#   batch_overhead.sh PELMO_BENCH
set -euo pipefail
bench=$1
runs=${RUNS:-1000}
repeat=${REPEAT:-3}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# "ran N in X s with W workers, the runs' own wall time Y s" from pelmo-bench's last line.
batch() {  # workers -> "wall own"
  rm -f "$dir/r.jsonl"
  "$bench" run --seeds "$runs" --jobs "$1" -o "$dir/r.jsonl" 2>&1 >/dev/null |
    sed -n 's/.*ran [0-9]* in \([0-9.]*\) s with [0-9]* workers, the runs.* own wall time \([0-9.]*\) s/\1 \2/p'
}

best_overhead=""
for _ in $(seq "$repeat"); do
  read -r wall own < <(batch 1)
  overhead=$(awk -v w="$wall" -v o="$own" -v n="$runs" 'BEGIN { printf "%.3f", (w - o) / n * 1000 }')
  if [ -z "$best_overhead" ] || awk -v a="$overhead" -v b="$best_overhead" 'BEGIN { exit !(a < b) }'; then
    best_overhead=$overhead; best_wall=$wall; best_own=$own
  fi
done
echo "one worker, $runs runs: batch ${best_wall} s, runs' own ${best_own} s, overhead ${best_overhead} ms per run (best of $repeat)"

for workers in ${WORKERS:-1 2 4 8 14}; do
  best=""
  for _ in $(seq "$repeat"); do
    read -r wall own < <(batch "$workers")
    if [ -z "$best" ] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$wall; fi
  done
  awk -v w="$best" -v n="$runs" -v j="$workers" \
    'BEGIN { printf "%2d workers: %6.3f s for %d runs, %7.1f runs/s\n", j, w, n, n / w }'
done
