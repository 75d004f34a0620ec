"""Time the record path against plain Python and its floors: each function and the example's chain.

Run from the repository root, with brumel installed (a C compiler builds the floor's walker):

    python bench/record_path.py                       # about two minutes
    python bench/record_path.py --quick               # smoke run
    python bench/record_path.py --before OLD.so       # also time another build (or OTHER/build/dev)

Loads
    Events of bench/functions.py (the simulation of examples/coincidence.py), n hits under k
    hypotheses, at 5 × 3 and 12 × 4, as the example's chain has them: combine(hits, 3);
    as_minsqsum on combine's output; filter_duphits on as_minsqsum's output, uncut (every best
    triple); the chain combine → as_minsqsum → momentum cut → filter_duphits
    (coincidence.analyse_hits).

Contenders, side by side in one run
    plain   bench/plain.py: the same functions in plain Python, as a physicist would write them;
    ours    the installed brumel;
    before  (with --before) another build of brumel, loaded from its .so file (or its build dir);
    floor   what no implementation can avoid: reading and checking every input value plus
            building the output, measured as two C walks (bench/floor_walk.c): one that reads
            and checks every value of the input, one that builds a copy of brumel's output
            (new dicts, lists and floats, the same key strs). The chain's floor is the sum of
            its steps' floors.

Fixed cost
    filter_duphits([]) beside combine([], 1), each contender.

Threads
    The chain on events of its own in each of 4 threads, against 1 thread: events per second.

Timing
    time.perf_counter with the cyclic collector on. A repeat times one block per contender, in an
    order rotated from repeat to repeat; a block is a fixed number of calls lasting >= 0.2 s
    (0.02 s with --quick). The figure is the best block of 7 repeats (3 with --quick).
"""
from __future__ import annotations

import os

# pyarrow and pandas (imported by the example) bring NumPy, whose BLAS threads would
# otherwise compete for the cores that the threads below are timed on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import gc
import math
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import brumel

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
import functions  # noqa: E402  (puts examples/ and tests/ on the path)
from _timing import best_blocks, load_build, load_extension, rotated  # noqa: E402
import plain  # noqa: E402
import coincidence  # noqa: E402

CUT = functions.CUT
EVENTS = [(5, 3), (12, 4)]
THREAD_EVENTS = [(5, 3), (8, 4), (12, 4), (20, 5)]
THREADS = 4
PLAIN_THREADED = 12 * 4  # the largest n × k that plain Python is timed on in threads


def floor_walker():
    build = BENCH.parent / "build" / "bench"
    build.mkdir(parents=True, exist_ok=True)
    target = build / ("floor_walk" + sysconfig.get_config_var("EXT_SUFFIX"))
    source = BENCH / "floor_walk.c"
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
                        str(source), "-o", str(target)], check=True)
    return load_extension("floor_walk", target)


# ---- cases ---------------------------------------------------------------------------------

def chain(lib):
    return lambda hits: coincidence.analyse_hits(hits, CUT, lib=lib)[1]


def record_cases(libs, walk, repeats, target):
    """(function, case) -> best times; the floors come from brumel's own outputs."""
    rows = []
    for n, k in EVENTS:
        hits = functions.event_hits(n, k)
        combined = brumel.combine(hits, 3)
        best = brumel.as_minsqsum(combined)
        conserving = [c for c in best if coincidence.momentum_sum_squared(c) < CUT * CUT]
        kept = brumel.filter_duphits(conserving)
        assert plain.combine(hits, 3) == combined and plain.as_minsqsum(combined) == best
        floor = {  # (input, output) of each step
            "combine": (hits, combined),
            "as_minsqsum": (combined, best),
            "filter_duphits": (best, brumel.filter_duphits(best)),
        }
        steps = {
            "combine": lambda lib: (lambda: lib.combine(hits, 3)),
            "as_minsqsum": lambda lib: (lambda: lib.as_minsqsum(combined)),
            "filter_duphits": lambda lib: (lambda: lib.filter_duphits(best)),
            "chain": lambda lib: (lambda: chain(lib)(hits)),
        }
        for step, make in steps.items():
            contenders = {name: make(lib) for name, lib in libs.items()}
            if step == "chain":
                pairs = [(hits, combined), (combined, best), (conserving, kept)]
            else:
                pairs = [floor[step]]
            for i, (given, out) in enumerate(pairs):
                contenders[f"read {i}"] = (lambda g: lambda: walk.read_all(g))(given)
                contenders[f"build {i}"] = (lambda o: lambda: walk.build_like(o))(out)
            t = best_blocks(contenders, repeats, target)
            t["floor"] = sum(v for name, v in t.items() if name.startswith(("read", "build")))
            t["floor read"] = sum(v for name, v in t.items() if name.startswith("read"))
            rows.append((step, f"{n}×{k}", t))
            print(f"timed {step} {n}x{k}", file=sys.stderr, flush=True)
    return rows


def fixed_cases(libs, repeats, target):
    contenders = {}
    for name, lib in libs.items():
        if name == "plain":
            continue
        contenders[f"{name} filter"] = (lambda m: lambda: m.filter_duphits([]))(lib)
        contenders[f"{name} combine"] = (lambda m: lambda: m.combine([], 1))(lib)
    return best_blocks(contenders, repeats, target)


def events_per_second(lib, events, threads, rounds):
    """Each thread runs the chain over its own events `rounds` times; all start together."""
    run = chain(lib)
    start = threading.Barrier(threads + 1)

    def worker(mine):
        start.wait()
        for _ in range(rounds):
            for hits in mine:
                run(hits)

    pool = [threading.Thread(target=worker, args=(events[i],)) for i in range(threads)]
    for t in pool:
        t.start()
    gc.collect()
    start.wait()
    began = time.perf_counter()
    for t in pool:
        t.join()
    elapsed = time.perf_counter() - began
    return threads * rounds * len(events[0]) / elapsed


def thread_cases(libs, repeats, target):
    rows = []
    for n, k in THREAD_EVENTS:
        # 8 events per thread, each thread its own
        events = [[functions.event_hits(n, k) for _ in range(8)] for _ in range(THREADS)]
        once = time.perf_counter()
        chain(brumel)(events[0][0])
        per_event = max(time.perf_counter() - once, 1e-6)
        rounds = max(1, math.ceil(target / (per_event * len(events[0]))))
        best = {}
        # plain Python, for the loss that threads under one lock show without any release
        names = [(name, threads) for name in libs if name != "plain" or n * k <= PLAIN_THREADED
                 for threads in (1, THREADS)]
        for name, threads in rotated(names, repeats):
            eps = events_per_second(libs[name], events, threads, rounds)
            best[name, threads] = max(best.get((name, threads), 0.0), eps)
        rows.append((f"{n}×{k}", best))
        print(f"threads {n}x{k}", file=sys.stderr, flush=True)
    return rows


# ---- report --------------------------------------------------------------------------------

def seconds(t):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t / 1e-9:.3g} ns"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    return "\n".join(lines + ["| " + " | ".join(r) + " |" for r in rows])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer, shorter repeats")
    parser.add_argument("--before", type=Path,
                        help="another brumel build to time too: its .so, or the build dir that holds it")
    args = parser.parse_args(argv)
    repeats, target = (3, 0.02) if args.quick else (7, 0.2)
    libs = {"plain": plain, "ours": brumel}
    if args.before:
        libs["before"] = load_build(args.before, "brumel")
    walk = floor_walker()
    others = [name for name in libs if name != "plain"]

    fixed = fixed_cases(libs, repeats, target)
    print("Fixed cost, per call:\n")
    print(table(["build", "filter_duphits([])", "combine([], 1)", "ratio"],
                [[name, seconds(fixed[f"{name} filter"]), seconds(fixed[f"{name} combine"]),
                  f"{fixed[f'{name} filter'] / fixed[f'{name} combine']:.2f}×"] for name in others]))

    rows = record_cases(libs, walk, repeats, target)
    header = (["step", "n×k", "plain"] + others + [f"plain / {name}" for name in others]
              + ["floor (read + build)", "ours / floor", "read floor"])
    print("\nEach function and the chain, per call:\n")
    print(table(header, [[step, case, seconds(t["plain"])] + [seconds(t[name]) for name in others]
                         + [f"{t['plain'] / t[name]:.2f}×" for name in others]
                         + [seconds(t["floor"]), f"{t['ours'] / t['floor']:.2f}×",
                            seconds(t["floor read"])]
                         for step, case, t in rows]))

    threads = thread_cases(libs, max(3, repeats // 2), target * 2)
    print(f"\nThe chain in {THREADS} threads (own events each) / in 1 thread, events/s:\n")
    names = list(libs)

    def ratio(best, name):
        return f"{best[name, THREADS] / best[name, 1]:.2f}×" if (name, 1) in best else "–"

    print(table(["n×k"] + [f"{name} 1 thread" for name in names]
                + [f"{name} {THREADS} threads / 1" for name in names],
                [[case] + [f"{best[name, 1]:,.0f}" if (name, 1) in best else "–" for name in names]
                 + [ratio(best, name) for name in names]
                 for case, best in threads]))
    print(f"\nBest of {repeats} interleaved blocks of >= {target} s per contender, gc on.")


if __name__ == "__main__":
    main()
