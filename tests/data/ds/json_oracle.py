#!/usr/bin/env python3
"""JSON round trips through json_parse and json_stringify checked by
Python's json module, and malformed inputs that must never crash."""
import json
import math
import random
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oracle_batch import run_all  # noqa: E402

TOOL = sys.argv[1]
rng = random.Random(78)
failures = 0


def run_texts(texts):
    global failures
    results, complaint = run_all(TOOL, [("json", t.encode("utf-8", "surrogatepass")) for t in texts])
    if complaint:
        failures += 1
        print(complaint)
    return [(code, out.strip()) for code, out in results]


def value(depth=0):
    c = rng.randrange(9 if depth < 4 else 6)
    if c == 0:
        return rng.randint(-2 ** 31 + 1, 2 ** 31 - 1)
    if c == 1:
        return rng.choice([0.5, -1e300, 1e-300, 123.456, rng.uniform(-1e9, 1e9)])
    if c == 2:
        return "".join(rng.choice("ab\"\\/\n\t\u00e9\u4e2d\U0001F600 ") for _ in range(rng.randrange(8)))
    if c == 3:
        return rng.choice([True, False])
    if c == 4:
        return None
    if c == 5:
        return rng.choice([2 ** 40, -2 ** 40, 2 ** 62 + 1])
    if c == 6:
        return [value(depth + 1) for _ in range(rng.randrange(5))]
    return {"k%d" % i: value(depth + 1) for i in range(rng.randrange(5))}


def expected(v):
    # What the engine gives back: integers beyond a double's exact range
    # travel as the int64 marker.
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, int):
        if abs(v) > 2 ** 53 and float(v) != v:
            return "@i64@%x$i64$" % (v & 0xFFFFFFFFFFFFFFFF)
        return float(v)
    if isinstance(v, float):
        return v
    if isinstance(v, list):
        return [expected(e) for e in v]
    return {k: expected(e) for k, e in v.items()}


def same(a, b):
    if isinstance(a, float) and isinstance(b, (int, float)) and not isinstance(b, bool):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b and type(a) == type(b)


cases = []
for i in range(150):
    v = value()
    cases.append((v, json.dumps(v, ensure_ascii=rng.random() < 0.5)))
for (v, text), (code, out) in zip(cases, run_texts([t for _, t in cases])):
    if code != 0:
        failures += 1
        print("crash %d on %s" % (code, text))
        continue
    try:
        got = json.loads(out)
    except ValueError:
        failures += 1
        print("not JSON: %s (from %s)" % (out, text))
        continue
    if not same(got, expected(v)):
        failures += 1
        print("round trip of %s gave %s" % (text, out))

# Malformed and hostile inputs: an error or a value, never a crash.
hostile = ["", "[", "{", "{\"a\"", "[1,]", "{\"a\":}", "\"\\u12", "\"\\ud800\"", "nul", "1e99999", "-",
           "[" * 100000, "{\"a\":" * 5000, "\"" + "x" * 100000, "[1] [2]", "\x00", "\"@i64@zz$i64$\"",
           "\"@ref ds_map(99)\"", "\"@ref nothing(1)\"", "\"@ref sprite(\"", "\xff\xfe", "[1e400, -1e400]",
           "{\"a\":1,\"a\":2}", "0" * 10000, "[" + ",".join(["{}"] * 10000) + "]"]
for i in range(200):
    base = json.dumps(value())
    cut = base[:rng.randrange(len(base) + 1)]
    junk = "".join(chr(rng.randrange(1, 256)) for _ in range(rng.randrange(4)))
    hostile.append(cut + junk)
for text, (code, out) in zip(hostile, run_texts(hostile)):
    if code != 0:
        failures += 1
        print("crash %d on %r" % (code, text[:80]))

print("failures: %d" % failures)
sys.exit(1 if failures else 0)
