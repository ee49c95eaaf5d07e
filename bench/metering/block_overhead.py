#!/usr/bin/env python3
"""Extra instructions of metering per executed block and per loop iteration.

Takes three builds of the same workload (block_workload.cc): metered (the register-resident
default), metered in the simple form that updates the thread's words in memory in every block
(-fuel-per-block-memory), and plain.

Static figures, from the disassembly (any architecture llvm-objdump reads, so also the AArch64
cross build): the instructions of the single-block loop of `fnv` per iteration in each build, and
the metering instructions on each function's call-free paths.

Dynamic figures (x86-64, callgrind): executed instructions of each build. In the simple form every
metered block has exactly one `xor` into the thread-pointer-relative signature word, so that
instruction's execution count is the number of metered block executions, the same in both metered
builds (same blocks, same source). The differences to plain, divided by it, are the extra
instructions per block; the same for `fnv` alone, divided by its iterations, per loop iteration.

usage: block_overhead.py METERED SIMPLE PLAIN [--objdump TOOL] [--static-only]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

LOOP_FUNCTION = "fnv"
LOOP_ITERATIONS = 8 * (1 << 15)  # rounds x sizeof digits in block_workload.cc
# The workload's patterns, each measured on its own: a single-block loop, branchy digit parsing,
# binary search (inlined std::binary_search) and call-dense branchy code.
PATTERNS = ["fnv", "sum_numbers", "count_found", "call_dense"]


def disassemble(binary, objdump):
    """{function name: [(address, mnemonic, operands)]} of the binary's text."""
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C", binary], check=True,
                          capture_output=True, text=True).stdout
    functions = {}
    current = None
    header = re.compile(r"^([0-9a-f]+) <(.+)>:$")
    line = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
    for row in text.splitlines():
        if m := header.match(row):
            current = functions.setdefault(m.group(2), [])
        elif current is not None and (m := line.match(row)):
            # Literal pools (AArch64) are data between functions, not instructions.
            if m.group(2).startswith(".") or m.group(2) == "udf":
                continue
            current.append((int(m.group(1), 16), m.group(2), m.group(3)))
    return functions


def function_named(functions, name):
    """The body of the function whose demangled name contains `name(`."""
    for full, body in functions.items():
        if re.search(r"(^|[:\s])" + re.escape(name) + r"\(", full):
            return body
    return None


def loop_body(body):
    """Instructions of the innermost conditional backward branch's range: the loop of a
    single-block loop."""
    best = None
    for index, (address, mnemonic, operands) in enumerate(body):
        m = re.search(r"(?:0x)?([0-9a-f]+) <", operands)
        conditional = (mnemonic.startswith("j") and mnemonic not in ("jmp", "jmpq")) or \
            mnemonic.startswith("b.") or mnemonic in ("cbz", "cbnz", "tbz", "tbnz")
        if not m or not conditional:  # the loop's own latch, not the commit path's way back
            continue
        target = int(m.group(1), 16)
        if target > address:
            continue
        start = next((i for i, ins in enumerate(body) if ins[0] == target), None)
        if start is not None and (best is None or index - start < best[1] - best[0]):
            best = (start, index)
    return body[best[0]:best[1] + 1] if best else None


def is_memory_access(mnemonic, operands):
    operands = re.sub(r"<.*>|#.*", "", operands)  # symbolic targets and comments
    if mnemonic.startswith(("ld", "st")) or mnemonic in ("prfm",):
        return True  # AArch64 loads and stores
    return "(" in operands or "%fs:" in operands  # x86-64 memory operands (lea excepted below)


RUNTIME = re.compile(r"__commit_tls|__check_fuel|__pelmo|pelmo_host|pelmo::metering")


def workload_functions(functions):
    """The workload's own functions (metered copies under their source names), runtime excluded."""
    out = {}
    for full, body in functions.items():
        name = re.sub(r"\s*\(?\.pelmo_metered\)?", "", full)
        if not RUNTIME.search(name) and "@plt" not in name:
            out[name] = body
    return out


def block_updates(functions, simple):
    """Metered blocks in the simple form's code: one signature update each (x86-64: the xor into
    the thread-pointer-relative word; AArch64: an `eor`, counted against the plain build)."""
    count = 0
    for body in functions.values():
        for _, mnemonic, operands in body:
            if mnemonic.startswith("xor") and "%fs:" in operands:
                count += 1
            elif mnemonic == "eor":
                count += 1
    return count


def static_report(name, binaries, objdump):
    code = {label: disassemble(binary, objdump) for label, binary in binaries.items()}
    own = {label: workload_functions(functions) for label, functions in code.items()}
    shared = set(own["plain"]) & set(own["simple"]) & set(own["metered"])
    sizes = {label: sum(len(own[label][f]) for f in shared) for label in own}
    blocks = block_updates({f: own["simple"][f] for f in shared}, True)
    if not any(m.startswith("xor") and "%fs:" in o
               for f in shared for _, m, o in own["simple"][f]):
        blocks -= block_updates({f: own["plain"][f] for f in shared}, False)
    if blocks > 0:
        for label in ("simple", "metered"):
            print(f"{name} {label:>8}: {(sizes[label] - sizes['plain']) / blocks:.2f} extra "
                  f"instructions per metered block in the code ({len(shared)} functions, "
                  f"{blocks} metered blocks, commits and flushes included)")
    # Per pattern, in the code: the function's extra instructions against its metered blocks.
    for pattern in PATTERNS:
        bodies = {label: function_named(own[label], pattern) for label in own}
        if not all(bodies.values()):
            continue
        blocks = block_updates({pattern: bodies["simple"]}, True)
        if not any(m.startswith("xor") and "%fs:" in o for _, m, o in bodies["simple"]):
            blocks -= block_updates({pattern: bodies["plain"]}, False)
        if blocks <= 0:
            continue
        figures = ", ".join(f"{label} {(len(bodies[label]) - len(bodies['plain'])) / blocks:.2f}"
                            for label in ("simple", "metered"))
        print(f"{name} {pattern:>12}: extra instructions per metered block in the code: "
              f"{figures} ({blocks} metered blocks)")
    loops = {}
    for label, functions in code.items():
        body = function_named(functions, LOOP_FUNCTION)
        loops[label] = loop_body(body) if body else None
    if not all(loops.values()):
        print(f"{name}: loop of {LOOP_FUNCTION} not found")
        return
    plain = len(loops["plain"])
    for label in ("simple", "metered"):
        extra = len(loops[label]) - plain
        memory = sum(1 for _, m, o in loops[label] if m != "lea" and is_memory_access(m, o)) - \
            sum(1 for _, m, o in loops["plain"] if m != "lea" and is_memory_access(m, o))
        print(f"{name} {label:>8}: single-block loop {len(loops[label])} instructions per "
              f"iteration, plain {plain}: {extra} extra, {memory} of them memory accesses")


def callgrind(binary, workdir, name):
    out = os.path.join(workdir, name + ".callgrind")
    subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--dump-line=no",
                    "--callgrind-out-file=" + out, binary],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def parse(path):
    """Total Ir, self Ir per instruction address, and self Ir per function name."""
    per_address = {}
    per_function = {}
    names = {}
    total = 0
    address = 0
    function = None
    skip_next = False
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
                continue
            if line.startswith("cfn="):  # names a function id for later references
                m = re.match(r"cfn=\((\d+)\) (.*)", line)
                if m:
                    names[m.group(1)] = m.group(2)
                continue
            if line.startswith("fn="):
                m = re.match(r"fn=\((\d+)\)(?: (.*))?", line)
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    function = names.get(m.group(1))
                else:
                    function = line[3:]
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
                cost = int(rest.split()[0])
                per_address[address] = per_address.get(address, 0) + cost
                if function:
                    per_function[function] = per_function.get(function, 0) + cost
    return total, per_address, per_function


def block_update_addresses(binary, objdump):
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", binary], check=True,
                          capture_output=True, text=True).stdout
    pattern = re.compile(r"^\s*([0-9a-f]+):\s+xorq?\s+%\w+,\s*%fs:\S+")
    return {int(m.group(1), 16) for m in map(pattern.match, text.splitlines()) if m}


def function_cost(per_function, name):
    return sum(cost for full, cost in per_function.items()
               if re.search(r"(^|[:\s])" + re.escape(name) + r"\(", full))


def dynamic_report(binaries, objdump):
    with tempfile.TemporaryDirectory() as workdir:
        runs = {label: parse(callgrind(binary, workdir, label))
                for label, binary in binaries.items()}
    updates = block_update_addresses(binaries["simple"], objdump)
    # A non-PIE build loads at the addresses objdump shows; a PIE build at 0x108000 + address
    # under valgrind. Take whichever base makes the update instructions match.
    blocks = 0
    for base in (0, 0x108000):
        blocks = max(blocks, sum(runs["simple"][1].get(base + a, 0) for a in updates))
    if blocks == 0:
        sys.exit("no metered block executions found")
    plain_total = runs["plain"][0]
    plain_loop = function_cost(runs["plain"][2], LOOP_FUNCTION)
    print(f"instructions executed: plain {plain_total}, metered {runs['metered'][0]}, "
          f"simple {runs['simple'][0]}")
    print(f"metered block executions: {blocks}")
    for label in ("simple", "metered"):
        extra = (runs[label][0] - plain_total) / blocks
        loop = (function_cost(runs[label][2], LOOP_FUNCTION) - plain_loop) / LOOP_ITERATIONS
        print(f"x86-64 {label:>8}: {extra:.2f} extra instructions per metered block, "
              f"{loop:.2f} per iteration of the single-block loop")
    # Per pattern: the function's own instructions (callees excluded) against its own metered
    # block executions, counted at the simple form's updates inside it.
    simple_code = disassemble(binaries["simple"], objdump)
    for pattern in PATTERNS:
        body = function_named(workload_functions(simple_code), pattern)
        if body is None:
            continue
        own = {address for address, _, _ in body} & updates
        executed = max(sum(runs["simple"][1].get(base + a, 0) for a in own)
                       for base in (0, 0x108000))
        if executed == 0:
            continue
        plain = function_cost(runs["plain"][2], pattern)
        figures = ", ".join(
            f"{label} {(function_cost(runs[label][2], pattern) - plain) / executed:.2f}"
            for label in ("simple", "metered"))
        print(f"x86-64 {pattern:>12}: extra instructions per metered block: {figures} "
              f"({executed} block executions)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("metered")
    parser.add_argument("simple")
    parser.add_argument("plain")
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--name", default="x86-64")
    parser.add_argument("--static-only", action="store_true")
    args = parser.parse_args()
    binaries = {"metered": args.metered, "simple": args.simple, "plain": args.plain}
    static_report(args.name, binaries, args.objdump)
    if not args.static_only:
        dynamic_report(binaries, args.objdump)


if __name__ == "__main__":
    main()
