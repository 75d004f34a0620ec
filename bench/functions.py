"""Time each of brumel's four functions against the plain-Python model and the floor.

Run from the repository root, with brumel installed:

    python bench/functions.py              # full run, about two minutes
    python bench/functions.py --quick      # smoke run: short repeats, a few seconds per case
    python bench/functions.py --markdown   # print the table as Markdown (for bench/README.md)

The table is what a user needs (time per call, against plain Python, memory); the project's
targets are reported below it and described in bench/README.md.

Loads
    Events of the time-of-flight simulation of examples/coincidence.py (three fragments plus
    background hits), analysed under k particle hypotheses, as the example's chain does:
    - zip_to_hits: columns of 100, 1,000 and 10,000 hits (t, x, y; no flags);
    - combine: n = 6, 12, 20 hits with k = 3, 4, 5 hypotheses, r = 3;
    - as_minsqsum: combine's output for those events (C(n, 3) records of k^3 entries each);
    - filter_duphits: as_minsqsum's output, uncut (C(n, 3) records, the largest load the
      chain can give it), plus one case after the example's momentum cut (|sum p| < 0.02).

Contenders, side by side in one run
    brumel  the module's whole call, conversion of the arguments and of the result included;
    model   tests/reference.py, the plain-Python model of the same rules, on the same input;
    floor   pickle.loads of the pickled result: the C-level cost of building that output.
            "floor (own)" is brumel's own output, whose key strs are shared (one str per
            distinct key text in a result list; pickle memoizes them, so they load once);
            "floor (model)" is the model's equal output, whose joined keys are not shared.
    filter_duphits draws a fresh random order per call, so its output (and so its floor) is
    that of one call; its cost is mostly reading the input, which no floor of the output shows.

Timing
    time.perf_counter, with the cyclic garbage collector enabled as in real use (gc.collect()
    runs once before each timed block, outside it, so each block starts from the same state).
    A repeat times one block per contender, the order rotated from repeat to repeat, so that
    machine noise hits all alike; a block is a fixed number of calls, chosen per contender so
    that it lasts >= 0.2 s (0.02 s with --quick). Each call's result replaces the previous
    one, so freeing a result (a real cost) is inside the timed region for every contender.
    The figure is the best block of 7 repeats (2 with --quick), divided by its calls.
    brumel pauses the collector while it builds a result list and pickle.loads does not: on
    large outputs that is a good part of brumel's lead over the floor.

Memory, each case in a fresh subprocess (one for brumel, one for the model)
    RSS: after a warm-up call on a tiny load of the same function (so code pages and one-off
    set-up are not counted), the input is built, garbage is collected, free heap is
    handed back to the system (malloc_trim), the peak-RSS mark is reset (/proc/self/clear_refs)
    and VmRSS is read; one call follows, then VmHWM. The growth VmHWM - VmRSS is the peak of
    the whole call: Python objects, the native heap, and the result, which is alive at the end.
    Page-granular, and memory the allocators kept from building the input can be reused
    unseen, so small cases read low: readings under 128 KiB show as "< 128 KiB". Without
    clear_refs, ru_maxrss is used instead (it reads 0 when building the input peaked higher).
    Python: tracemalloc's peak over a second call, the result included; it sees only
    allocations through Python's allocators, not the native heap.
"""
from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import pickle
import platform
import random
import resource
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

import brumel

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "tests")]
import coincidence  # noqa: E402
import reference  # noqa: E402
from _timing import best_blocks  # noqa: E402

# The example's fragments, and two doubly charged ones for k = 4 and 5.
HYPOTHESES = {**coincidence.FRAGMENTS, "S2+": (32.0, 2.0), "C2+": (12.0, 2.0)}
CUT = 0.02  # the example's default momentum cut, u mm/ns


def simulate_event(rng, background):
    """Columns t, x, y of one three-body break-up plus background hits."""
    t, x, y, _ = coincidence.simulate_event(rng, background)
    return t, x, y


# ---- loads ---------------------------------------------------------------------------------

EVENTS = [(6, 3), (12, 4), (20, 5)]
ZIP_SIZES = [100, 1_000, 10_000]
R = 3


def event_hits(n, k):
    """Hits of one event, analysed under k hypotheses; the same in every process."""
    rng = random.Random(f"event {n}x{k}")
    hits = brumel.zip_to_hits(*simulate_event(rng, n - 3))
    names = list(HYPOTHESES)[:k]
    for h in hits:
        h["as_"] = {name: coincidence.analyse(h["t"], h["x"], h["y"], *HYPOTHESES[name])
                    for name in names}
    return hits


def columns(size):
    rng = random.Random(f"columns {size}")
    t, x, y = [], [], []
    while len(t) < size:
        for col, more in zip((t, x, y), simulate_event(rng, 17)):
            col.extend(more)
    return t[:size], x[:size], y[:size]


def case_args(function, case):
    """The arguments of one case: (function, case label) -> tuple."""
    if function == "zip_to_hits":
        return columns(int(case.replace(",", "")))
    n, k = map(int, case.split()[0].split("x"))
    hits = event_hits(n, k)
    if function == "combine":
        return hits, R
    combined = brumel.combine(hits, R)
    if function == "as_minsqsum":
        return (combined,)
    best = brumel.as_minsqsum(combined)
    if case.endswith("cut"):
        best = [c for c in best if coincidence.momentum_sum_squared(c) < CUT * CUT]
    return (best,)


CASES = (
    [("zip_to_hits", f"{size:,}") for size in ZIP_SIZES]
    + [(f, f"{n}x{k}") for f in ("combine", "as_minsqsum", "filter_duphits") for n, k in EVENTS]
    + [("filter_duphits", f"{EVENTS[-1][0]}x{EVENTS[-1][1]} cut")]
)
DETERMINISTIC = {"zip_to_hits", "combine", "as_minsqsum"}
# Tiny loads that run the same code paths, so that the memory measurement counts no first-call
# costs while leaving little freed memory behind for the measured call to reuse unseen.
WARM_UP = {"zip_to_hits": "10", "combine": "4x2", "as_minsqsum": "4x2", "filter_duphits": "4x2"}


def implementation(function, name):
    return getattr(brumel if name == "brumel" else reference, function)


# ---- memory, in a fresh subprocess ---------------------------------------------------------

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def _reset_peak_rss():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measure_memory(function, case, name):
    """Peak RSS growth and tracemalloc peak of one call, in bytes; run in a fresh process."""
    fn = implementation(function, name)
    fn(*case_args(function, WARM_UP[function]))
    args = case_args(function, case)
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    if _reset_peak_rss():
        before = _status_kib("VmRSS")
        out = fn(*args)
        rss = _status_kib("VmHWM") - before
    else:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        out = fn(*args)
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    del out
    gc.collect()
    tracemalloc.start()
    out = fn(*args)
    py = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del out
    return {"rss": max(rss, 0) * 1024, "py": py}


def memory_in_subprocess(function, case, name):
    cmd = [sys.executable, str(Path(__file__).resolve()), "--memory-of", function, case, name]
    done = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


# ---- timing --------------------------------------------------------------------------------

def time_case(function, case, repeats, target):
    args = case_args(function, case)
    b_fn, m_fn = implementation(function, "brumel"), implementation(function, "model")
    b_out, m_out = b_fn(*args), m_fn(*args)
    if function in DETERMINISTIC and b_out != m_out:
        raise AssertionError(f"{function} {case}: brumel and the model disagree")
    own = pickle.dumps(b_out, protocol=pickle.HIGHEST_PROTOCOL)
    theirs = pickle.dumps(m_out, protocol=pickle.HIGHEST_PROTOCOL)
    records = len(args[0]), len(b_out)
    del b_out, m_out
    contenders = {
        "brumel": lambda: b_fn(*args),
        "model": lambda: m_fn(*args),
        "floor_own": lambda: pickle.loads(own),
        "floor_model": lambda: pickle.loads(theirs),
    }
    return best_blocks(contenders, repeats, target), records


# ---- report --------------------------------------------------------------------------------

def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    try:
        from importlib.metadata import version
        brumel_version = version("brumel")
    except Exception:
        brumel_version = "unknown"
    return (f"{cpu}, {os.cpu_count()} cores; {platform.python_implementation()} "
            f"{platform.python_version()}; brumel {brumel_version}")


def seconds(t):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t / 1e-9:.3g} ns"


RSS_NOISE = 128 * 1024  # below this, page granularity and reused free memory swamp the reading


def size(b):
    for unit, scale in (("MiB", 2**20), ("KiB", 2**10)):
        if b >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b} B"


# The project's goals (bench/README.md); reported apart from the table, which is for users.
TARGETS = {"combine": ("floor_own", 1.0), "as_minsqsum": ("model", 5.0), "filter_duphits": ("model", 5.0)}


def target_met(function, t):
    ref, bound = TARGETS[function]
    if ref == "floor_own":
        return "met" if t["brumel"] <= bound * t["floor_own"] else "missed"
    return "met" if t["model"] >= bound * t["brumel"] else "missed"


def target_lines(timed):
    lines = ["Targets: combine ≤ 1.0× the floor of its own output; as_minsqsum and filter_duphits "
             "≥ 5× faster than the model."]
    for function, case, t in timed:
        if function in TARGETS:
            lines.append(f"  {function} {case}: {target_met(function, t)}")
    return lines


HEADER = ["function", "case (n×k)", "records in", "records out", "brumel / call", "model / brumel",
          "brumel / floor (own)", "brumel / floor (model)", "py peak brumel / model",
          "RSS peak brumel / model"]


def row(function, case, t, records, mem):
    records_in, records_out = records
    return [function, case.replace("x", "×"), f"{records_in:,}", f"{records_out:,}",
            seconds(t["brumel"]), f"{t['model'] / t['brumel']:.2f}×",
            f"{t['brumel'] / t['floor_own']:.2f}×",
            f"{t['brumel'] / t['floor_model']:.2f}×",
            f"{size(mem['brumel']['py'])} / {size(mem['model']['py'])}",
            " / ".join(size(mem[name]["rss"]) if mem[name]["rss"] >= RSS_NOISE else f"< {size(RSS_NOISE)}"
                       for name in ("brumel", "model"))]


def footnotes(repeats, target):
    return [
        "case: hits × hypotheses, r = 3 (zip_to_hits: hits); the inputs of as_minsqsum and "
        "filter_duphits are the chain's: combine's output, and as_minsqsum's output (uncut, "
        f"or after the cut |Σp| < {CUT}).",
        "floor: pickle.loads of the pickled result (own: brumel's, with shared key strs; "
        "model: the model's equal output); filter_duphits' floor is that of one random draw.",
        f"Time: best of {repeats} interleaved repeats of ≥ {target} s per contender, gc enabled, "
        "freeing the previous result inside the timing. Memory: one call in a fresh process; "
        "py = tracemalloc peak, RSS = peak RSS growth, result included.",
    ]


def render(rows, markdown):
    if markdown:
        lines = ["| " + " | ".join(HEADER) + " |", "|" + "|".join("---" for _ in HEADER) + "|"]
        lines += ["| " + " | ".join(r) + " |" for r in rows]
        return "\n".join(lines)
    widths = [max(len(r[i]) for r in [HEADER] + rows) for i in range(len(HEADER))]

    def fmt(r):
        return "  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))

    return "\n".join([fmt(HEADER), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer, shorter repeats (smoke run)")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--memory-of", nargs=3, metavar=("FUNCTION", "CASE", "IMPL"),
                        help=argparse.SUPPRESS)  # the memory subprocess
    args = parser.parse_args(argv)
    if args.memory_of:
        print(json.dumps(measure_memory(*args.memory_of)))
        return

    repeats, target = (2, 0.02) if args.quick else (7, 0.2)
    start = time.perf_counter()
    memory = {}
    for function, case in CASES:
        memory[function, case] = {name: memory_in_subprocess(function, case, name)
                                  for name in ("brumel", "model")}
        print(f"memory  {function} {case}", file=sys.stderr, flush=True)
    rows = []
    timed = []
    for function, case in CASES:
        t, records = time_case(function, case, repeats, target)
        rows.append(row(function, case, t, records, memory[function, case]))
        timed.append((function, case, t))
        print(f"timed   {function} {case}: {seconds(t['brumel'])}", file=sys.stderr, flush=True)
    elapsed = time.perf_counter() - start

    print(f"Machine: {machine()}")
    print()
    print(render(rows, args.markdown))
    print()
    for note in footnotes(repeats, target):
        print(("- " if args.markdown else "") + note)
    print()
    print("\n".join(target_lines(timed)))
    print()
    print(f"Run took {elapsed:.0f} s.")


if __name__ == "__main__":
    main()
