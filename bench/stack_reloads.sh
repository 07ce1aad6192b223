#!/usr/bin/env bash
# Stack-slot traffic of the interpreter loop, per unit of one VmVsLuaBench
# workload: callgrind's per-instruction counts for VM_Run joined with the
# disassembly. Loads and stores through %rsp are the loop's spill slots (the
# loop keeps no frame pointer; %rbp holds values of its own).
#   stack_reloads.sh BUILD_DIR BENCH UNITS [MIN_PER_UNIT]
#   e.g. stack_reloads.sh build/release BM_Fib32 7049155
# Prints VM_Run's instructions, %rsp loads and stores per unit, then every
# instruction run at least MIN_PER_UNIT times per unit (default 0.5), the
# stack accesses marked S.
set -euo pipefail
b="${1:?build dir}"; bm="${2:?benchmark name}"; units="${3:?units per run}"; min="${4:-0.5}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --dump-instr=yes --dump-line=no --callgrind-out-file="$out/run.cg" \
  --toggle-collect='VM_Exec*' "$b/bench/VmVsLuaBench" --benchmark_filter="^$bm\$" --benchmark_min_time=0 \
  >/dev/null 2>"$out/run.err"
python3 - "$out/run.cg" "$b/bench/VmVsLuaBench" "$units" "$min" <<'PY'
import collections, re, signal, subprocess, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # output cut short by a pager or head
cg, binary, units, least = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
names, counts = {}, collections.Counter()
current, last, skip = "", 0, False
for line in open(cg):
    line = line.rstrip("\n")
    m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?$", line)
    if m:
        if m.group(3):
            names[m.group(2)] = m.group(3)
        if m.group(1) == "fn":
            current = names.get(m.group(2), "")
        continue
    if line.startswith("calls="):
        skip = True  # the next cost line is the call's inclusive cost
        continue
    if not line or line[0] not in "0123456789+-*":
        continue
    parts = line.split()
    a = parts[0]
    if a.startswith("0x"):
        last = int(a, 16)
    elif a[0] in "+-":
        last += int(a, 0)
    elif a != "*":
        last = int(a, 0)
    if skip:
        skip = False
        continue
    if current.startswith("VM_Run(") and len(parts) >= 2:
        counts[last] += int(parts[1])
if not counts:
    sys.exit("no cost in VM_Run (stripped binary or another build?)")
lo, hi = min(counts), max(counts) + 16
dis = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "--start-address=%#x" % lo,
                      "--stop-address=%#x" % hi, binary], capture_output=True, text=True, check=True).stdout
text = {}
for l in dis.splitlines():
    m = re.match(r"\s+([0-9a-f]+):\s+(.*)$", l)
    if m:
        text[int(m.group(1), 16)] = m.group(2)
loads = stores = 0
rows = []
for a, c in sorted(counts.items()):
    t = text.get(a, "?")
    stack = "(%rsp)" in t and not t.startswith(("lea", "push", "pop", "call", "ret"))
    if stack:
        operands = t.split(None, 1)[1] if " " in t else ""
        # AT&T order: a memory source comes first; a compare or test only reads.
        if t.startswith(("cmp", "test")) or re.match(r"-?(0x)?[0-9a-f]*\(%rsp\)", operands):
            loads += c
        else:
            stores += c
    rows.append((a, c, t, stack))
print("VM_Run per unit: %.1f instructions, %.2f stack loads, %.2f stack stores"
      % (sum(counts.values()) / units, loads / units, stores / units))
for a, c, t, stack in rows:
    if c / units >= least:
        print("%8x %8.2f %s %s" % (a, c / units, "S" if stack else " ", t))
PY
