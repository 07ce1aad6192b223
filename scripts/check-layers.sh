#!/usr/bin/env bash
# Fails when a file includes a header of a folder above its own in the order
# of cmake/layers.txt, naming the file, the line and the include. The
# includes in cmake/layer-exceptions.txt are allowed; an exception that no
# longer matches an include fails too, so the list only shrinks.
# Usage: scripts/check-layers.sh [source root]   (default: this checkout)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
exec python3 - "$root" <<'EOF'
import os, re, sys

root = sys.argv[1]
rank = {}
with open(os.path.join(root, "cmake/layers.txt")) as f:
    level = 0
    for line in f:
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        for folder in line:
            rank[folder.rstrip("/")] = level
        level += 1

allowed = {}
with open(os.path.join(root, "cmake/layer-exceptions.txt")) as f:
    for n, line in enumerate(f, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = re.match(r"\s*(\S+)\s+(\S+)\s*:\s*(\S.*)$", line)
        if not m:
            print(f"cmake/layer-exceptions.txt:{n}: expected 'FILE INCLUDE: reason'")
            sys.exit(1)
        allowed[(m.group(1), m.group(2))] = False


def layer_of(path):
    # The longest listed folder holding the path, or None outside the order.
    parts = path.split("/")[:-1]
    while parts:
        folder = "/".join(parts)
        if folder in rank:
            return folder
        parts.pop()
    return None


include = re.compile(r'\s*#\s*include\s*[<"]([^>"]+)[>"]')
faults = []
for top in sorted(rank):
    if "/" in top or not os.path.isdir(os.path.join(root, top)):
        continue
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith((".h", ".hpp", ".c", ".cc", ".cpp", ".inc")):
                continue
            full = os.path.join(dirpath, name)
            path = os.path.relpath(full, root)
            own = layer_of(path)
            with open(full, encoding="utf-8", errors="replace") as src:
                for n, line in enumerate(src, 1):
                    m = include.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    # Includes are written from the root; a bare name is the
                    # including file's own folder.
                    if not os.path.exists(os.path.join(root, target)):
                        local = os.path.join(os.path.dirname(path), target)
                        if os.path.exists(os.path.join(root, local)):
                            target = os.path.normpath(local)
                    other = layer_of(target)
                    if other is None or rank[other] <= rank[own]:
                        continue
                    if (path, m.group(1)) in allowed:
                        allowed[(path, m.group(1))] = True
                        continue
                    faults.append(f"{path}:{n}: includes {m.group(1)} ({other}/ is above {own}/)")

for (path, target), used in sorted(allowed.items()):
    if not used:
        faults.append(f"cmake/layer-exceptions.txt: {path} {target} no longer needs its exception")
for fault in faults:
    print(fault)
if faults:
    print(f"{len(faults)} fault(s) against the order of cmake/layers.txt")
    sys.exit(1)
print(f"layers: every include follows cmake/layers.txt ({len(allowed)} listed exception(s))")
EOF
