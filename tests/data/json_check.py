"""Checks documents written by sk.toJSON against what they should hold.

Input file: records of
    <byte count>\n<document bytes>\n<expected value as a Python expression>\n
The expression uses F(hex) for a number (float.hex of the exact double),
S(hex) for a Lua string (its bytes; text when they are UTF-8, else the list
of byte values) and K(hex) for an object key (always UTF-8).

Every document must be UTF-8 text that Python's json module parses without
NaN or Infinity, and equal the expected value with strict types: booleans
are not numbers, integral numbers below 2**53 are JSON integers, every other
finite number reads back as the very same double.
"""
import json
import sys


def F(h):
    return float.fromhex(h)


def S(h):
    b = bytes.fromhex(h)
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        return list(b)


def K(h):
    return bytes.fromhex(h).decode("utf-8")


def reject(name):
    raise ValueError("non-standard constant " + name)


def same(got, want, path="$"):
    """None when equal, else a description of the first difference."""
    if want is None or isinstance(want, bool):
        return None if got is want else f"{path}: {got!r} is not {want!r}"
    if isinstance(want, float):
        if isinstance(got, bool) or not isinstance(got, (int, float)):
            return f"{path}: {got!r} is not a number"
        if want.is_integer() and abs(want) < 2.0**53:
            if not isinstance(got, int):
                return f"{path}: {got!r} should be an integer"
        elif not isinstance(got, float):
            return f"{path}: {got!r} should be a float"
        if float(got) != want:
            return f"{path}: {got!r} reads back as {float(got).hex()}, not {want.hex()}"
        return None
    if isinstance(want, int):
        if isinstance(got, bool) or not isinstance(got, int) or got != want:
            return f"{path}: {got!r} is not {want!r}"
        return None
    if isinstance(want, str):
        return None if isinstance(got, str) and got == want else f"{path}: {got!r} is not {want!r}"
    if isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            return f"{path}: {got!r} is not a list of {len(want)}"
        for i, (g, w) in enumerate(zip(got, want)):
            d = same(g, w, f"{path}[{i}]")
            if d:
                return d
        return None
    if isinstance(want, dict):
        if not isinstance(got, dict) or got.keys() != want.keys():
            return f"{path}: {got!r} does not have the keys {sorted(want)!r}"
        for k in want:
            d = same(got[k], want[k], f"{path}.{k!r}")
            if d:
                return d
        return None
    return f"{path}: cannot compare with {want!r}"


def main():
    data = open(sys.argv[1], "rb").read()
    pos = 0
    count = 0
    failures = 0
    while pos < len(data):
        nl = data.index(b"\n", pos)
        size = int(data[pos:nl])
        doc = data[nl + 1 : nl + 1 + size]
        pos = nl + 1 + size + 1
        nl = data.index(b"\n", pos)
        expr = data[pos:nl].decode("ascii")
        pos = nl + 1
        count += 1
        try:
            got = json.loads(doc.decode("utf-8"), parse_constant=reject)
        except ValueError as e:
            failures += 1
            print(f"document {count}: not JSON ({e}): {doc[:200]!r}")
            continue
        d = same(got, eval(expr))
        if d:
            failures += 1
            print(f"document {count}: {d}: {doc[:200]!r}")
    print(f"json_check: {count} documents, {failures} failed")
    sys.exit(1 if failures or count == 0 else 0)


main()
