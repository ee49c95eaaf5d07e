#!/usr/bin/env python3
"""Extra instructions per executed metered block, from callgrind.

Runs the metered and the plain build of the same workload under callgrind, counts the executed
instructions of each, and counts how often the metered build ran a block update (on x86-64 every
metered block has exactly one `xor` into the thread-pointer-relative signature word, so its
execution count is the number of metered block executions). Prints the difference per block.

usage: block_overhead.py METERED_BINARY PLAIN_BINARY [--objdump TOOL]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def callgrind(binary, workdir, name):
    out = os.path.join(workdir, name + ".callgrind")
    subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--dump-line=no",
                    "--callgrind-out-file=" + out, binary],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def parse(path):
    """Total Ir, and Ir per instruction address of the main object (self cost only)."""
    per_address = {}
    total = 0
    address = 0
    skip_next = False
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
                continue
            if line.startswith("calls="):
                skip_next = True  # the next cost line is the call's inclusive cost
                continue
            if not line or not (line[0] in "+-*" or line.startswith("0x")):
                continue
            field, _, rest = line.partition(" ")
            if field.startswith("0x"):
                address = int(field, 16)
            elif field.startswith("+"):
                address += int(field[1:], 16 if field[1:].startswith("0x") else 10)
            elif field.startswith("-"):
                address -= int(field[1:], 16 if field[1:].startswith("0x") else 10)
            if skip_next:
                skip_next = False
                continue
            if rest:
                per_address[address] = per_address.get(address, 0) + int(rest.split()[0])
    return total, per_address


def block_update_addresses(binary, objdump):
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", binary], check=True,
                          capture_output=True, text=True).stdout
    pattern = re.compile(r"^\s*([0-9a-f]+):\s+xorq\s+%\w+, %fs:\S+")
    return {int(m.group(1), 16) for m in map(pattern.match, text.splitlines()) if m}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("metered")
    parser.add_argument("plain")
    parser.add_argument("--objdump", default="objdump")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        metered_total, metered_costs = parse(callgrind(args.metered, workdir, "metered"))
        plain_total, _ = parse(callgrind(args.plain, workdir, "plain"))
    updates = block_update_addresses(args.metered, args.objdump)
    # A non-PIE build loads at the addresses objdump shows; a PIE build at 0x108000 + address
    # under valgrind. Take whichever base makes the update instructions match.
    blocks = 0
    for base in (0, 0x108000):
        blocks = max(blocks, sum(metered_costs.get(base + a, 0) for a in updates))
    if blocks == 0:
        sys.exit("no metered block executions found")
    extra = metered_total - plain_total
    print(f"instructions executed: metered {metered_total}, plain {plain_total}")
    print(f"metered block executions: {blocks}")
    print(f"extra instructions per metered block: {extra / blocks:.2f}")


if __name__ == "__main__":
    main()
