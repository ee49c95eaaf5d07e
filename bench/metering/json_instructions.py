#!/usr/bin/env python3
"""Instructions per parse of the JSON workload in each variant, counted by callgrind.

Runs `metering_json_count VARIANT N` for N = 1 and N = 3 under callgrind; half the difference is
the instructions of one parse, without building the text, loading or exiting. Exact and
repeatable, unlike times on a shared machine; the metered variants also carry the memory
accounting that plain and profiled code lack.

usage: json_instructions.py COUNT_BINARY [--valgrind TOOL]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

VARIANTS = re.findall(r"^JSON_VARIANT\((\w+)\)", open(os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "json_variants.inc")).read(), re.M)
# Each metered variant against the plain one built with the same flags.
BASELINE = {"metered": "plain_same_flags", "metered_memory": "plain_same_flags",
            "metered_inline_5000": "plain_inline_5000"}


def instructions(valgrind, binary, variant, parses):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        run = subprocess.run([valgrind, "--tool=callgrind", f"--callgrind-out-file={out}",
                              binary, variant, str(parses)], capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"callgrind failed on {variant}:\n{run.stderr}")
        with open(out) as counts:
            for row in counts:
                if m := re.match(r"^(?:summary|totals): (\d+)", row):
                    return int(m.group(1))
    sys.exit(f"no instruction total for {variant}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--valgrind", default="valgrind")
    args = parser.parse_args()
    per_parse = {v: (instructions(args.valgrind, args.binary, v, 3) -
                     instructions(args.valgrind, args.binary, v, 1)) / 2 for v in VARIANTS}
    plain = per_parse["plain"]
    for variant in VARIANTS:
        line = (f"json {variant:>19}: {per_parse[variant] / 1e6:8.1f}M instructions per parse, "
                f"{per_parse[variant] / plain:.3f} x plain")
        if variant in BASELINE:
            base = BASELINE[variant]
            line += f", {per_parse[variant] / per_parse[base]:.3f} x {base}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
