#!/usr/bin/env python3
"""Independent check of the ds_map key hash and walk order on 1000 keys."""
import random
import struct
import subprocess
import sys
import zlib


def register(data):
    # The CRC-32 register without its final inversion.
    return zlib.crc32(data) ^ 0xFFFFFFFF


def key_bytes(kind, text):
    if kind == "s":
        return text.encode()
    return struct.pack("<d", float(text))


def main():
    tool = sys.argv[1]
    rng = random.Random(78)
    keys = []
    for i in range(1000):
        if i % 3 == 0:
            keys.append(("n", repr(rng.choice([rng.randint(-5000, 5000), rng.uniform(-1e6, 1e6)]) * 1.0)))
        else:
            n = rng.randint(0, 12)
            keys.append(("s", "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789_") for _ in range(n))))
    keys.append(("s", "abc"))
    keys.append(("n", "1.0"))
    lines = "".join("%s:%s\n" % k for k in keys)
    out = subprocess.run([tool, "order"], input=lines, capture_output=True, text=True, check=True).stdout
    seen = {}
    for index, (kind, text) in enumerate(keys):
        value = text if kind == "s" else struct.pack("<d", float(text))
        if (kind, value) not in seen:
            seen[(kind, value)] = (index, kind, text)
    expected = sorted(seen.values(), key=lambda e: (register(key_bytes(e[1], e[2])) & 255, e[0]))
    got = out.splitlines()
    if len(got) != len(expected):
        print("count %d, expected %d" % (len(got), len(expected)))
        return 1
    for (index, kind, text), line in zip(expected, got):
        h = register(key_bytes(kind, text))
        hexhash, key = line.split(" ", 1)
        gkind, gtext = key.split(":", 1)
        same = gkind == kind and (gtext == text if kind == "s" else float(gtext) == float(text))
        if not same or int(hexhash, 16) != h:
            print("expected %08x %s:%s, got %s" % (h, kind, text, line))
            return 1
    if register(b"abc") != 0xCADBBE3D or register(struct.pack("<d", 1.0)) != 0x3807EC16:
        print("oracle's own register is wrong")
        return 1
    print("%d keys in order" % len(got))
    return 0


if __name__ == "__main__":
    sys.exit(main())
