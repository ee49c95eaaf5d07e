#!/usr/bin/env python3
"""Instructions a wrapper adds to a call, measured with callgrind.

Runs the workload (call_workload.cc) under callgrind with the stub libraries on LD_LIBRARY_PATH
and prints, per call, the instructions of a call through the wrapper, of a call through a plain
function pointer, and their difference, for an unmetered driver wrapper and a metered cuBLAS one.
The goal for the unmetered fast path is at most 4 extra instructions.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

GOAL = 4


def dump_totals(out_file):
    """Instruction totals of callgrind's dumps, in dump order, keyed by the dump's trigger."""
    totals = {}
    directory, base = os.path.split(out_file)
    dumps = sorted((f for f in os.listdir(directory) if f.startswith(base + ".")),
                   key=lambda f: int(f.rsplit(".", 1)[1]))
    for name in dumps:
        trigger, total = None, None
        with open(os.path.join(directory, name)) as stream:
            for line in stream:
                if line.startswith("desc: Trigger: Client Request: "):
                    trigger = line.split(": ", 3)[3].strip()
                m = re.match(r"(?:summary|totals): (\d+)", line)
                if m:
                    total = int(m.group(1))
        if trigger is not None and total is not None:
            totals[trigger] = total
    return totals


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("workload")
    parser.add_argument("--libs", required=True, help="folder of the stub libraries")
    parser.add_argument("--valgrind", default="valgrind")
    parser.add_argument("--calls", type=int, default=100000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        out_file = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, LD_LIBRARY_PATH=args.libs)
        subprocess.run([args.valgrind, "--tool=callgrind", "--callgrind-out-file=" + out_file,
                        args.workload, str(args.calls)],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        totals = dump_totals(out_file)

    ok = True
    for library, metered in (("driver", False), ("cublas", True)):
        direct = totals["direct " + library] / args.calls
        wrapper = totals["wrapper " + library] / args.calls
        extra = wrapper - direct
        line = (f"{library} wrapper ({'metered' if metered else 'unmetered'}): "
                f"{wrapper:.2f} instructions per call, direct call {direct:.2f}, "
                f"extra {extra:.2f}")
        if not metered:
            line += f" (goal <= {GOAL})"
            ok = ok and extra <= GOAL
        print(line)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
