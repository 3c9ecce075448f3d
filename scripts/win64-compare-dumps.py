#!/usr/bin/python3
"""Compares two raw float32 dumps of the host test's output sample by sample.

Usage:
  scripts/win64-compare-dumps.py REFERENCE OTHER [--tolerance 1e-5]
  scripts/win64-compare-dumps.py --self-test

Passes when both hold the same number of samples, all finite, and no two differ by more than
the tolerance. Always prints the largest difference and where it occurs. The Linux and the
Windows module run the same code; only the C runtimes' tanhf/atanf may differ in the last bits.
"""
import argparse
import array
import math
import os
import sys
import tempfile


def load(path):
    data = array.array("f")
    with open(path, "rb") as f:
        raw = f.read()
    if len(raw) % 4:
        raise ValueError(f"{path}: {len(raw)} bytes is not a whole number of float32 samples")
    data.frombytes(raw)
    if sys.byteorder != "little":
        data.byteswap()
    return data


def compare(reference, other, tolerance):
    """Returns (ok, message)."""
    if len(reference) == 0:
        return False, "the reference dump is empty"
    if len(reference) != len(other):
        return False, f"lengths differ: {len(reference)} and {len(other)} samples"
    largest, where = 0.0, 0
    for i, (a, b) in enumerate(zip(reference, other)):
        if not (math.isfinite(a) and math.isfinite(b)):
            return False, f"non-finite sample at {i}: {a} and {b}"
        d = abs(a - b)
        if d > largest:
            largest, where = d, i
    frame, channel = divmod(where, 2)
    text = (f"{len(reference)} samples, largest difference {largest:.3g} at sample {where} "
            f"(frame {frame}, channel {channel}: {reference[where]!r} vs {other[where]!r}), "
            f"tolerance {tolerance:g}")
    return largest <= tolerance, text


def self_test():
    base = array.array("f", [math.sin(i * 0.01) * 0.8 for i in range(4000)])

    def changed(index, value):
        copy = array.array("f", base)
        copy[index] = value
        return copy

    cases = [
        ("identical", base, True),
        ("last-bit difference", changed(10, base[10] + 3e-6), True),
        ("difference over the tolerance", changed(1234, base[1234] + 2e-5), False),
        ("NaN sample", changed(7, float("nan")), False),
        ("infinite sample", changed(7, float("inf")), False),
        ("shorter dump", base[:-2], False),
    ]
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="krv-dumps-") as work:
        ref_path = os.path.join(work, "reference.f32")
        with open(ref_path, "wb") as f:
            base.tofile(f)
        for name, data, should_pass in cases:
            path = os.path.join(work, "other.f32")
            with open(path, "wb") as f:
                data.tofile(f)
            ok, text = compare(load(ref_path), load(path), 1e-5)
            good = ok == should_pass
            print(f"{'  ok  ' if good else '  FAIL'} {name}: {'passes' if ok else 'fails'} ({text})")
            passed, failed = passed + good, failed + (not good)
        # A truncated file is a read error, not a comparison.
        with open(os.path.join(work, "odd.f32"), "wb") as f:
            f.write(b"\0" * 6)
        try:
            load(os.path.join(work, "odd.f32"))
            print("  FAIL partial sample: accepted")
            failed += 1
        except ValueError:
            print("  ok   partial sample: rejected")
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    parser = argparse.ArgumentParser(description=__doc__.strip().split("\n")[0])
    parser.add_argument("reference")
    parser.add_argument("other")
    parser.add_argument("--tolerance", type=float, default=1e-5)
    args = parser.parse_args()
    try:
        ok, text = compare(load(args.reference), load(args.other), args.tolerance)
    except (OSError, ValueError) as e:
        print(f"compare: {e}")
        return 1
    print(("match: " if ok else "MISMATCH: ") + text)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
