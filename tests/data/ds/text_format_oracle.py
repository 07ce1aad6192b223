#!/usr/bin/env python3
"""The container text form written by an independent encoder, for every
record version, read by the engine and written back (version 0)."""
import os
import random
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oracle_batch import run_all  # noqa: E402

TOOL = sys.argv[1]
rng = random.Random(1978)

# Values: ("n", float) ("s", str) ("i32", int) ("i64", int) ("b", float)
# ("u",) ("ref", int) ("a", [values]).


def i32(v):
    return struct.pack("<i", v)


def enc0(v):
    k = v[0]
    if k == "n":
        return i32(0) + struct.pack("<d", v[1])
    if k == "b":
        return i32(13) + struct.pack("<d", v[1])
    if k == "s":
        b = v[1].encode()
        return i32(1) + i32(len(b)) + b
    if k == "a":
        return i32(2) + i32(len(v[1])) + b"".join(enc0(e) for e in v[1])
    if k == "i64":
        return i32(10) + struct.pack("<q", v[1])
    if k == "ref":
        return i32(15) + struct.pack("<q", v[1])
    if k == "i32":
        return i32(7) + i32(v[1])
    if k == "u":
        return i32(5)
    raise ValueError(k)


def enc3(v):
    # Version 3: arrays of one element carry a second count; others are rows.
    if v[0] != "a":
        return enc0(v)
    items = v[1]
    if all(e[0] == "a" for e in items) and len(items) != 1:
        return i32(2) + i32(len(items)) + b"".join(i32(len(r[1])) + b"".join(enc3(e) for e in r[1]) for r in items)
    return i32(2) + i32(1) + i32(len(items)) + b"".join(enc3(e) for e in items)


def enc2(v):
    # Version 2: numbers, strings and arrays of rows only.
    if v[0] == "n":
        return enc0(v)
    if v[0] == "s":
        return enc0(v)
    rows = v[1]
    return i32(2) + i32(len(rows)) + b"".join(i32(len(r[1])) + b"".join(enc2(e) for e in r[1]) for r in rows)


def enc_legacy(v):
    return i32(0) + struct.pack("<d", 0.0) + i32(len(v[1].encode())) + v[1].encode()


def scalar(allow_all=True):
    c = rng.randrange(8 if allow_all else 2)
    if c == 0:
        return ("n", rng.choice([0.0, -0.0, 1.5, -1e300, float(rng.randint(-99, 99)), rng.random()]))
    if c == 1:
        return ("s", "".join(rng.choice("ab\u00e9z \u4e2d") for _ in range(rng.randrange(6))))
    if c == 2:
        return ("i32", rng.randint(-2 ** 31, 2 ** 31 - 1))
    if c == 3:
        return ("i64", rng.randint(-2 ** 63, 2 ** 63 - 1))
    if c == 4:
        return ("b", rng.choice([0.0, 1.0]))
    if c == 5:
        return ("u",)
    if c == 6:
        return ("ref", (0x2000001 << 32) | rng.randrange(100))
    return ("a", [scalar() for _ in range(rng.randrange(4))])


def hexs(b):
    return b.hex().upper()


failures = 0
checks = []


def check(name, type_, text, expected, legacy=False):
    checks.append((name, type_, text, expected, legacy))


def run_checks():
    global failures
    cases = [("text %d %d" % (type_, 1 if legacy else 0), text.encode()) for _, type_, text, _, legacy in checks]
    results, complaint = run_all(TOOL, cases)
    if complaint:
        failures += 1
        print(complaint)
    for (name, _, text, expected, _), (code, got) in zip(checks, results):
        if code != 0:
            failures += 1
            print("%s: crash %d reading %s" % (name, code, text))
        elif got.strip() != expected:
            failures += 1
            print("%s: read %s\n  got      %s\n  expected %s" % (name, text, got.strip(), expected))


def crc(data):
    return zlib.crc32(data) ^ 0xFFFFFFFF


def key_hash_bytes(v):
    if v[0] == "s":
        return v[1].encode()
    return struct.pack("<d", v[1])


for trial in range(40):
    n = rng.randrange(6)
    vals = [scalar() for _ in range(n)]
    body = i32(n) + b"".join(enc0(v) for v in vals)
    # Version 0 reads back to the very same text for stack and list.
    check("stack v0", 3, hexs(i32(103) + body), hexs(i32(103) + body))
    check("list v0", 2, hexs(i32(303) + body), hexs(i32(303) + body))
    # Priority: priorities then values.
    prios = [scalar() for _ in range(n)]
    prec = i32(503) + i32(n) + b"".join(enc0(v) for v in prios) + b"".join(enc0(v) for v in vals)
    check("priority v0", 6, hexs(prec), hexs(prec))
    # Queue: tail, head, slot count, every slot; empty slots are the number 0.
    head = rng.randrange(3)
    slots = [("n", 0.0)] * head + vals
    qrec = i32(203) + i32(len(slots)) + i32(head) + i32(len(slots)) + b"".join(enc0(v) for v in slots)
    check("queue v0", 4, hexs(qrec), hexs(qrec))
    # Grid: width, height, cells column by column.
    w, h = rng.randrange(4), rng.randrange(4)
    cells = [scalar() for _ in range(w * h)]
    grec = i32(603) + i32(w) + i32(h) + b"".join(enc0(v) for v in cells)
    check("grid v0", 5, hexs(grec), hexs(grec))
    # Map: unique string or number keys; written back in bucket order.
    keys, seen = [], set()
    for _ in range(n):
        k = ("s", "k%d" % rng.randrange(1000)) if rng.random() < 0.7 else ("n", float(rng.randrange(50)))
        if (k[0], k[1]) not in seen:
            seen.add((k[0], k[1]))
            keys.append(k)
    entries = [(k, scalar()) for k in keys]
    mrec = i32(403) + i32(len(entries)) + b"".join(enc0(k) + enc0(v) for k, v in entries)
    order = sorted(range(len(entries)), key=lambda i: (crc(key_hash_bytes(entries[i][0])) & 255, i))
    mexp = i32(403) + i32(len(entries)) + b"".join(enc0(entries[i][0]) + enc0(entries[i][1]) for i in order)
    check("map v0", 1, hexs(mrec), hexs(mexp))
    # Versions 3 and 2 on lists of arrays; legacy strings.
    arrays = [("a", [scalar(False) for _ in range(rng.randrange(4))]) for _ in range(n)]
    rows = [("a", [("a", [scalar(False) for _ in range(rng.randrange(3))]) for _ in range(rng.randrange(1, 3))])
            for _ in range(n)]
    for tag, value_list, enc in (("v3 plain", arrays, enc3), ("v3 rows", rows, enc3), ("v2 rows", rows, enc2)):
        rid = 302 if enc is enc3 else 301
        text = i32(rid) + i32(n) + b"".join(enc(v) for v in value_list)
        expected = i32(303) + i32(n) + b"".join(enc0(v) for v in value_list)
        check("list " + tag, 2, hexs(text), hexs(expected))
    strings = [("s", "t%d" % i) for i in range(n)]
    text = i32(303) + i32(n) + b"".join(enc_legacy(v) for v in strings)
    check("list legacy", 2, hexs(text), hexs(i32(303) + i32(n) + b"".join(enc0(v) for v in strings)), legacy=True)

# Texts of another container's ids are refused.
check("wrong id", 3, hexs(i32(303) + i32(0)), "REFUSED")
run_checks()
print("failures: %d" % failures)
sys.exit(1 if failures else 0)
