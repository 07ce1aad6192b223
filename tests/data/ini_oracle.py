#!/usr/bin/env python3
"""INI files written through the ini_* builtins, read by Python's
configparser and by our own reader: every section and key in first-write
order, values whole (1e300 included), line breaks refused."""
import configparser
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "ds"))
from oracle_batch import run_all  # noqa: E402

TOOL = sys.argv[1]
rng = random.Random(79)
failures = 0


def fail(what):
    global failures
    failures += 1
    print("FAIL:", what)


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def unesc(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == "\\" and i + 1 < len(s):
            out.append({"n": "\n", "r": "\r", "t": "\t"}.get(s[i + 1], s[i + 1]))
            i += 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


def run(mode, inputs):
    """Every input through one tool process; a failing case is named."""
    results, complaint = run_all(TOOL, [(mode, data) for data in inputs])
    if complaint:
        fail("%s: %s" % (mode, complaint))
    for (code, _), data in zip(results, inputs):
        if code != 0:
            fail("%s exited %d on %r" % (mode, code, data))
    return [out.encode("latin-1") for _, out in results]


NAME = "abcXYZ019_- .,!$&()*+/<>?@^{|}~"
VALUE = NAME + "=#;:'[]%\\\t"


def word(chars, n):
    s = "".join(rng.choice(chars) for _ in range(n))
    return s.strip(" \t") or "k"


trials = []
for trial in range(60):
    commands, model = [], {}
    for _ in range(rng.randrange(1, 25)):
        section = word(NAME, rng.randrange(1, 5)).strip()
        if section.upper() == "DEFAULT":
            continue
        key = word(NAME, rng.randrange(1, 6))
        c = rng.randrange(10)
        if c < 6:
            value = "".join(rng.choice(VALUE) for _ in range(rng.randrange(0, 12)))
            commands.append("s\t%s\t%s\t%s" % (esc(section), esc(key), esc(value)))
            model.setdefault(section, {})[key] = value
        elif c < 8:
            number = rng.choice([0.0, -2.5, 1e300, -1e300, 123456.789, rng.uniform(-1e6, 1e6)])
            commands.append("r\t%s\t%s\t%r" % (esc(section), esc(key), number))
            # Whole: 1e300 keeps all of its 301 digits.
            model.setdefault(section, {})[key] = "%f" % number
        elif c < 9:
            # A line break anywhere is refused: nothing is stored.
            bad = rng.choice(["a\r\nb", "x\n", "\ry"])
            commands.append("s\t%s\t%s\t%s" % (esc(section), esc(key), esc(bad)))
        else:
            commands.append("d\t%s\t%s" % (esc(section), esc(key)))
            if key in model.get(section, {}):
                del model[section][key]
    trials.append((commands, model))

written = run("write", [("\n".join(c) + "\n").encode() for c, _ in trials])
for (commands, model), out in zip(trials, written):
    text = out.decode("latin-1")
    if "\n" in text.replace("\r\n", ""):
        fail("a line ends without CR LF: %r" % text)

    with tempfile.NamedTemporaryFile("wb", suffix=".ini", delete=False) as f:
        f.write(out)
    try:
        parser = configparser.ConfigParser(interpolation=None, strict=True, delimiters=("=",),
                                           comment_prefixes=(), empty_lines_in_values=False)
        parser.optionxform = str
        parser.read(f.name, encoding="latin-1")
    except configparser.Error as e:
        fail("configparser refused our output: %s\n%r" % (e, text))
        continue
    finally:
        os.unlink(f.name)

    if parser.sections() != list(model.keys()):
        fail("sections %r != %r" % (parser.sections(), list(model.keys())))
    for section, keys in model.items():
        if not parser.has_section(section):
            continue
        got = dict(parser.items(section))
        if list(got.keys()) != list(keys.keys()):
            fail("keys of %r: %r != %r" % (section, list(got.keys()), list(keys.keys())))
        for key, value in keys.items():
            raw = got.get(key)
            if raw is None or not (raw.startswith('"') and raw.endswith('"')) or raw[1:-1] != value:
                fail("%r/%r: %r, wrote %r" % (section, key, raw, value))

# Our own reader gives back every key.
for (_, model), back in zip(trials, run("read", written)):
    ours = [tuple(unesc(field) for field in line.split("\t")) for line in back.decode("latin-1").splitlines()]
    want = [(s, k, v) for s, keys in model.items() for k, v in keys.items()]
    if ours != want:
        fail("our reader: %r != %r" % (ours, want))

print("ini oracle: %d failures" % failures)
sys.exit(1 if failures else 0)
