"""What brumel_arrow costs around its kernel, per call: combine_best on a one-row table,
filter_duphits on a ten-row table, and combine_best on ten rows sliced from a table of
100,000 rows against the same ten rows as a table of their own (a slice costs what it
covers).

    python bench/wrapper.py [--quick] BUILD_DIR [BUILD_DIR ...]

Each build dir (e.g. build/dev and another tree's build) is timed in its own child
interpreter, the children taking turns round after round, in an order rotated from round to
round; each figure is the best of its rounds, of the mean of many calls.
"""
import subprocess
import sys

from _timing import rotated

CHILD = r'''
import os, sys, time
import numpy as np, pyarrow as pa
import brumel_arrow as ba

# An editable install's import hook comes before PYTHONPATH: it would time itself instead.
if not os.path.realpath(ba.__file__).startswith(os.path.realpath(sys.argv[2]) + os.sep):
    sys.exit(f"brumel_arrow comes from {ba.__file__}, not from the build dir {sys.argv[2]}")

def event(n_events, hits_per_event):
    n = n_events * hits_per_event
    zeros = np.zeros(n)
    four = (zeros + 1.0, zeros + 2.0, zeros + 3.0, zeros + 4.0)
    return ba.hits_from_numpy(np.repeat(np.arange(n_events), hits_per_event), np.arange(n * 1.0),
                              zeros, zeros, {"a": four, "b": four})

one = event(1, 3)
big = event(100_000, 3)
ten = event(10, 3)
best = ba.combine_best(event(5, 3), 2)   # 15 rows
calls = int(sys.argv[1])

def per_call(f):
    f()
    start = time.perf_counter()
    for _ in range(calls):
        f()
    return (time.perf_counter() - start) / calls * 1e6

cases = {
    "combine_best, 1 row of 3 hits, r=2": lambda: ba.combine_best(one, 2),
    "combine_best, 10 rows (a table of its own)": lambda: ba.combine_best(ten, 2),
    "combine_best, 10 rows sliced from 100,000": lambda: ba.combine_best(big.slice(50_000, 10), 2),
    "filter_duphits, 15 rows": lambda: ba.filter_duphits(best),
}
for name, f in cases.items():
    print(f"{name}\t{per_call(f):.1f}")
'''


def main():
    args = [a for a in sys.argv[1:] if a != "--quick"]
    quick = len(args) != len(sys.argv) - 1
    rounds, calls = (2, 200) if quick else (7, 2000)
    best = {}
    for build in rotated(args, rounds):
        done = subprocess.run([sys.executable, "-c", CHILD, str(calls), build], text=True,
                              capture_output=True, env={"PYTHONPATH": build})
        if done.returncode != 0:
            raise SystemExit(done.stderr)
        for line in done.stdout.splitlines():
            name, us = line.split("\t")
            key = (name, build)
            best[key] = min(best.get(key, float("inf")), float(us))
    names = list(dict.fromkeys(name for name, _ in best))
    print("| case | " + " | ".join(args) + " |")
    print("|---|" + "---|" * len(args))
    for name in names:
        print(f"| {name} | " + " | ".join(f"{best[(name, b)]:.1f} µs" for b in args) + " |")


if __name__ == "__main__":
    main()
