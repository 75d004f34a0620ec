"""combine on pyspark Rows against combine on dicts of the same hits, side by side.

Run from the repository root, with brumel installed:

    python bench/rows.py            # about half a minute
    python bench/rows.py --quick    # a few seconds
    python bench/rows.py --baseline OTHER/brumel.cpython-311-x86_64-linux-gnu.so
                                    # another build of the module beside it, in the same run
                                    # (or its build dir: --baseline OTHER/build/dev)

Load
    One event of examples/coincidence.py: 5 hits, each analysed under 4 hypotheses (the
    example's three fragments and S2+), combined with r = 3 as the example's chain does.

Contenders, side by side in one run (each is combine(hits, 3) on the same hits)
    dicts (literal)   the hits as dict literals make them: field names are interned strs;
    rows (literal)    the same hits as Row(**fields), "as_" a dict of Row(**analysis);
    dicts (Spark)     the Rows below turned into dicts by asDict(True) beforehand, untimed;
    rows (Spark)      the hits as Spark hands them to Python: a pickled round trip of the
                      Rows, so field names are fresh strs and the Rows of one struct type
                      share one list of field names, as Spark's unpickled Rows do.

    With --baseline, each contender runs on that build too (loaded from its file as a
    second module), interleaved with the rest.

Timing
    time.perf_counter with the collector enabled. A repeat times one block per contender,
    the order rotated from repeat to repeat so that machine noise hits all alike; a block is
    a fixed number of calls lasting >= 0.2 s (0.02 s with --quick). The figure is the best
    block of 9 repeats (3 with --quick), divided by its calls.
"""
from __future__ import annotations

import argparse
import pickle
import random
import sys
from pathlib import Path

from pyspark.sql import Row

import brumel

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "bench")]
import coincidence  # noqa: E402
from _timing import best_blocks, load_build  # noqa: E402

HYPOTHESES = {**coincidence.FRAGMENTS, "S2+": (32.0, 2.0)}
N, R = 5, 3


def event_dicts():
    rng = random.Random("rows bench")
    t, x, y, _ = coincidence.simulate_event(rng, N - 3)
    flags = [int(a > 0) for a in x]
    hits = brumel.zip_to_hits(t, x, y, flags)
    for h in hits:
        h["as_"] = {name: coincidence.analyse(h["t"], h["x"], h["y"], *mq)
                    for name, mq in HYPOTHESES.items()}
    return hits


def as_rows(hits):
    return [Row(t=h["t"], x=h["x"], y=h["y"], flag=h["flag"],
                as_={k: Row(**a) for k, a in h["as_"].items()}) for h in hits]


def contenders():
    dicts = event_dicts()
    rows = as_rows(dicts)
    spark_rows = pickle.loads(pickle.dumps(rows))
    spark_dicts = [r.asDict(True) for r in spark_rows]
    assert brumel.combine(rows, R) == brumel.combine(dicts, R) == brumel.combine(spark_rows, R)
    return {
        "dicts (literal)": dicts,
        "rows (literal)": rows,
        "dicts (Spark)": spark_dicts,
        "rows (Spark)": spark_rows,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--baseline", help="another build to time beside this one: its module's file, "
                        "or the build dir that holds it")
    args = parser.parse_args()
    least, repeats = (0.02, 3) if args.quick else (0.2, 9)

    builds = {"": brumel}
    if args.baseline:
        builds[" baseline"] = load_build(args.baseline, "brumel")
    loads = {name + build: (lambda c=module.combine, h=hits: c(h, R)) for build, module in builds.items()
             for name, hits in contenders().items()}
    best = best_blocks(loads, repeats, least)

    print(f"combine(hits, {R}), {N} hits x {len(HYPOTHESES)} hypotheses, best of {repeats}")
    for build, module in builds.items():
        print(f"{module.__file__}:")
        for kind in ("literal", "Spark"):
            rows, dicts = best[f"rows ({kind}){build}"], best[f"dicts ({kind}){build}"]
            print(f"  {kind:8} dicts {dicts * 1e6:7.2f} us   rows {rows * 1e6:7.2f} us"
                  f"   rows / dicts {rows / dicts:.3f}")


if __name__ == "__main__":
    main()
