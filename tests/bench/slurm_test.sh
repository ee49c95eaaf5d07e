#!/usr/bin/env bash
# A single-node Slurm cluster started here (munged, slurmctld and slurmd in a temporary folder, on
# ports of their own), a 4-task job array running one shard of a batch per task, and the merge of
# the shards compared with the same batch run locally. Exits 77 (skipped) where the cluster cannot
# be set up: Slurm or munge not installed, not root, or a daemon that does not start.
#   slurm_test.sh PELMO_BENCH PLUGIN
set -uo pipefail
bench=$(realpath "$1")
plugin=$(realpath "$2")

skip() { echo "SKIPPED: $*"; exit 77; }
for program in munged slurmctld slurmd sbatch scontrol python3; do
  command -v "$program" >/dev/null || skip "$program is not installed (scripts/bootstrap installs Slurm and munge)"
done
[ "$(id -u)" -eq 0 ] || skip "a test cluster's slurmd runs as root"

dir=$(mktemp -d /tmp/pelmo-slurm.XXXXXX)
chmod 700 "$dir"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# munge: a key of our own, its socket in the folder.
dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none
chmod 400 "$dir/munge.key"
munged --foreground --force --key-file="$dir/munge.key" --socket="$dir/munge.socket" \
  --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munged.seed" \
  > "$dir/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$dir/munge.socket" ] && break; sleep 0.1; done
[ -S "$dir/munge.socket" ] || skip "munged did not start: $(tail -n 3 "$dir/munged.log" 2>/dev/null)"

port=$((20000 + $$ % 20000))
mkdir -p "$dir/state" "$dir/spool"
cat > "$dir/slurm.conf" <<CONF
ClusterName=pelmotest
SlurmctldHost=localhost
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge.socket
SlurmctldPort=$port
SlurmdPort=$((port + 1))
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/pgid
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
SlurmdTimeout=30
InactiveLimit=0
NodeName=localhost CPUs=4 State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$dir/slurm.conf"
slurmctld -D -i -f "$SLURM_CONF" > "$dir/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N localhost -f "$SLURM_CONF" > "$dir/slurmd.out" 2>&1 &
pids+=($!)
ready=0
for _ in $(seq 100); do
  if scontrol show node localhost 2>/dev/null | grep -q "State=IDLE"; then ready=1; break; fi
  sleep 0.2
done
[ "$ready" -eq 1 ] || skip "the test cluster did not come up: $(tail -n 3 "$dir/slurmctld.log" "$dir/slurmd.log" 2>/dev/null)"

# The batch: the example solver over 8 seeds and two hyperparameter sets.
batch=(--plugin "$plugin" --with-absent-hyperparameters --hyperparameters '{"batch_size": 4}'
       --seeds 8 --jobs 1)
cat > "$dir/array.sh" <<JOB
#!/usr/bin/env bash
exec "$bench" run $(printf '%q ' "${batch[@]}") --shard "\$SLURM_ARRAY_TASK_ID/4" -o "$dir/shard-\$SLURM_ARRAY_TASK_ID.jsonl"
JOB
if ! sbatch --wait --array=0-3 --output="$dir/task-%a.log" --chdir="$dir" "$dir/array.sh" \
     > "$dir/sbatch.out" 2>&1; then
  cat "$dir/sbatch.out" "$dir"/task-*.log
  echo "FAILED: the job array did not succeed"
  exit 1
fi
"$bench" merge -o "$dir/merged.jsonl" "$dir"/shard-{0,1,2,3}.jsonl || { echo "FAILED: merge"; exit 1; }
"$bench" run "${batch[@]}" -o "$dir/local.jsonl" || { echo "FAILED: the local run"; exit 1; }

python3 - "$dir/merged.jsonl" "$dir/local.jsonl" <<'PY'
import json, sys
def rows(path):
    lines = [json.loads(line) for line in open(path)]
    for line in lines:
        line.pop("wall_time_seconds", None)
    return lines
merged, local = rows(sys.argv[1]), rows(sys.argv[2])
if merged != local or len(local) != 1 + 16:
    sys.exit(f"FAILED: the merged shards ({len(merged)} lines) differ from the local run ({len(local)})")
print(f"the 4 tasks' shards merge into the local run's {len(local) - 1} rows")
PY
