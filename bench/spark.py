"""Events per second through the example's Spark paths: brumel against the plain-Python model.

Run from the repository root, with brumel and the demo extras installed (Java 17 too):

    python bench/spark.py                      # 20,000 events, best of 5, local[*]: about 2 min
    python bench/spark.py --events 5000 --repeats 2    # a quick look
    python bench/spark.py --master local[4] --partitions 8

Load
    The events of examples/coincidence.py at its defaults (three fragments plus 2 background
    hits, seed 1), one row per event with the hits column of the example; the as_ maps are
    computed on the driver while building the DataFrame, which is cached and counted before
    any timing. Each partition function runs combine(hits, 3) -> as_minsqsum -> momentum-sum
    cut -> filter_duphits per event and returns the example's result record.

Contenders, side by side in one run on the same cached DataFrame
    rows  brumel   df.rdd.mapPartitions: brumel reads the Rows Spark hands over;
    rows  model    the same, tests/reference.py's functions on row.asDict(True) per hit;
    arrow brumel   df.mapInArrow: each batch to dicts (to_pylist), results back through
                   pa.RecordBatch.from_pylist;
    arrow model    the same, with tests/reference.py's functions.
    columns        df.mapInArrow with brumel_arrow's columnar chain on each batch as it comes
                   (examples/coincidence.py's columns_partition); brumel only, the model has
                   no such form.
    in-process     for scale: the same analysis on one core of the driver, on the hit dicts.

Timing
    A job is forced by a write to Spark's "noop" sink, without bringing results to the
    driver. All paths hand their results back to the JVM, as a job that keeps them must: the
    rows path through createDataFrame(rdd, schema) (pickled rows), the arrow and columns
    paths as Arrow batches. So the paths compare like for like, as do brumel and the model within a path.
    Each contender runs once untimed first (Python workers start, modules import).
    A repeat times every contender once, the order rotated from repeat to repeat so that
    machine noise hits all alike; the figure is the best of the repeats.
"""
from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "tests")]

import brumel  # noqa: E402
import coincidence  # noqa: E402
import reference  # noqa: E402

LIBS = {"brumel": brumel, "model": reference}


def rows_job(df, cut, lib):
    f = coincidence.rows_partition(cut, lib, to_dicts=lib is not brumel)
    # Back into a DataFrame, as a job that keeps its results would: like the arrow path,
    # the results then cross to the JVM.
    out = df.sparkSession.createDataFrame(df.rdd.mapPartitions(f), coincidence.RESULT_SCHEMA,
                                          verifySchema=False)
    return lambda: out.write.format("noop").mode("overwrite").save()


def arrow_job(df, cut, lib):
    f = coincidence.arrow_partition(cut, lib)
    out = df.mapInArrow(f, coincidence.RESULT_SCHEMA)
    return lambda: out.write.format("noop").mode("overwrite").save()


def columns_job(df, cut):
    out = df.mapInArrow(coincidence.columns_partition(cut), coincidence.RESULT_SCHEMA)
    return lambda: out.write.format("noop").mode("overwrite").save()


def in_process_job(hits, cut, lib):
    def job():
        return [coincidence.summarise(i, *coincidence.analyse_hits(h, cut, lib)) for i, h in enumerate(hits)]
    return job


def best_times(jobs: dict, repeats: int) -> dict:
    for job in jobs.values():
        job()  # warm-up
    best = {name: float("inf") for name in jobs}
    names = list(jobs)
    for r in range(repeats):
        for name in names[r % len(names):] + names[:r % len(names)]:
            start = time.perf_counter()
            jobs[name]()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=20000, help="events in the DataFrame")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per contender (best counts)")
    parser.add_argument("--master", default="local[*]", help="Spark master URL")
    parser.add_argument("--partitions", type=int, default=0,
                        help="partitions (0: Spark's default parallelism)")
    parser.add_argument("--in-process-events", type=int, default=2000,
                        help="events of the one-core in-process run")
    args = parser.parse_args(argv)
    cut = 0.02
    load_before = os.getloadavg()[0]  # other work on the machine; the run itself adds its own
    events = coincidence.simulate(args.events, 2, seed=1)

    spark = coincidence.start_spark(args.master)
    try:
        spark.sparkContext.addPyFile(reference.__file__)
        partitions = args.partitions or spark.sparkContext.defaultParallelism
        df = coincidence.events_dataframe(spark, events).repartition(partitions).cache()
        assert df.count() == args.events
        jobs = {}
        for lib_name, lib in LIBS.items():
            jobs[("rows", lib_name)] = rows_job(df, cut, lib)
            jobs[("arrow", lib_name)] = arrow_job(df, cut, lib)
        jobs[("columns", "brumel")] = columns_job(df, cut)
        best = best_times(jobs, args.repeats)
    finally:
        spark.stop()

    hits = [coincidence.event_hits(t, x, y) for t, x, y, _ in events[:args.in_process_events]]
    local = best_times({("in-process", n): in_process_job(hits, cut, lib) for n, lib in LIBS.items()},
                       args.repeats)

    print(f"{args.events:,} events ({len(hits):,} in-process), {partitions} partitions on {args.master},"
          f" {os.cpu_count()} cores, best of {args.repeats}; load average before the run {load_before:.1f}")
    print(f"{'path':<22}{'brumel ev/s':>13}{'model ev/s':>13}{'brumel/model':>14}")
    for label, key, n, times in [("rows (mapPartitions)", "rows", args.events, best),
                                 ("arrow (mapInArrow)", "arrow", args.events, best),
                                 ("columns (brumel_arrow)", "columns", args.events, best),
                                 ("in-process, 1 core", "in-process", len(hits), local)]:
        b = n / times[(key, "brumel")]
        if (key, "model") not in times:
            print(f"{label:<22}{b:>13,.0f}{'-':>13}{'-':>14}")
            continue
        m = n / times[(key, "model")]
        print(f"{label:<22}{b:>13,.0f}{m:>13,.0f}{b / m:>13.2f}x")


if __name__ == "__main__":
    main()
