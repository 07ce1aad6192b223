"""Runs many cases through one qv_ds_oracle process ("batch" mode); a crash
is still reported against its input."""
import subprocess


def _frame(case):
    head, data = case
    return head.encode() + b" %d\n" % len(data) + data


def _one_process(tool, cases):
    p = subprocess.run([tool, "batch"], input=b"".join(_frame(c) for c in cases), capture_output=True)
    out, at, answers = p.stdout, 0, []
    while len(answers) < len(cases):
        nl = out.find(b"\n", at)
        if nl < 0:
            break
        n = int(out[at:nl])
        if nl + 1 + n > len(out):
            break
        answers.append(out[nl + 1:nl + 1 + n].decode("utf-8", "replace"))
        at = nl + 1 + n
    return p.returncode, answers


def run_all(tool, cases):
    """cases: (head, bytes) pairs, head "json" or "text <type> <legacy>".
    Returns the (exit code, output) of each case, and a complaint or None.
    When the shared process fails, every case runs again alone (a fault can
    show after the case that caused it); if none then fails, the failure of
    the shared process is the complaint."""
    code, answers = _one_process(tool, cases)
    if code == 0 and len(answers) == len(cases):
        return [(0, a) for a in answers], None
    results = []
    for case in cases:
        c, a = _one_process(tool, [case])
        results.append((c, a[0] if a and c == 0 else ""))
    if all(c == 0 for c, _ in results):
        return results, "the batch of %d cases ended with %d after %d answers" % (len(cases), code, len(answers))
    return results, None
