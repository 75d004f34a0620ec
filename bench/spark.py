"""Events per second through the example's Spark paths: brumel against the plain-Python model.

Run from the repository root, with brumel and the demo extras installed (Java 17 too):

    python bench/spark.py                      # 20,000 events, best of 5, local[*]: about 2 min
    python bench/spark.py --events 5000 --repeats 2    # a quick look
    python bench/spark.py --master local[4] --partitions 8
    python bench/spark.py --scale 1000000 10000000   # the columns path at scale: about 10 min

Scale (--scale N ...)
    The columns path Parquet to Parquet, as the example runs it (run_spark_parquet): N events
    drawn with NumPy (bench/events.py, the example's distributions; written once under
    build/bench/ and reused) read with spark.read.parquet, the results written with
    df.write.parquet; nothing comes back to the driver. The job runs once on the smallest
    dataset untimed first. Beside it, each in a child process of its own (for its own peak
    RSS), the in-process contenders over the same Parquet with pyarrow.dataset, results to
    Parquet: the example's columns_result per batch in a pool of one thread per core, the
    same in one thread (the example's stream engine, run_stream), and the chain as streams
    (combine_best_batches -> the cut -> filter_duphits_batches, the kept combinations written:
    less output than the example's results). One timed run each; the driver's peak RSS is
    the Python driver's and the local JVM's (driver and executors in one) high-water marks.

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
import collections
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "tests"), str(ROOT / "bench")]

import brumel  # noqa: E402
import coincidence  # noqa: E402
import reference  # noqa: E402
from _timing import best_times  # noqa: E402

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


# --- at scale: Parquet to Parquet --------------------------------------------------------

def peak_rss_kib(pid="self") -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def threads_job(events_path, results_path, cut, threads):
    """columns_result per batch in a pool of threads, the results written in order; at most
    two batches a thread in flight."""
    from concurrent.futures import ThreadPoolExecutor

    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    os.makedirs(results_path, exist_ok=True)
    with ThreadPoolExecutor(threads) as pool, \
            pq.ParquetWriter(os.path.join(results_path, "part-0.parquet"), coincidence.RESULT_PARQUET_SCHEMA) as out:
        pending = collections.deque()
        for batch in ds.dataset(events_path).to_batches(**coincidence.one_batch_at_a_time()):
            pending.append(pool.submit(coincidence.columns_result, batch, cut))
            if len(pending) >= 2 * threads:
                out.write_batch(pending.popleft().result())
        while pending:
            out.write_batch(pending.popleft().result())


def chain_job(events_path, results_path, cut):
    """The chain as streams: combine_best_batches, the cut, filter_duphits_batches."""
    import brumel_arrow
    import pyarrow.compute as pc
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    def conserving(best):
        for batch in best:
            squared = pc.add(pc.add(pc.power(batch["pz"], 2.0), pc.power(batch["px"], 2.0)),
                             pc.power(batch["py"], 2.0))
            yield batch.filter(pc.less(squared, cut * cut))

    os.makedirs(results_path, exist_ok=True)
    scan = ds.dataset(events_path).scanner(columns=["hits"], **coincidence.one_batch_at_a_time())
    best = brumel_arrow.combine_best_batches(scan.to_reader(), 3)
    with pq.ParquetWriter(os.path.join(results_path, "part-0.parquet"), brumel_arrow.OUTPUT_SCHEMA) as out:
        for batch in brumel_arrow.filter_duphits_batches(conserving(best)):
            out.write_batch(batch)


def child(kind, events_path, results_path, cut, threads) -> None:
    start = time.perf_counter()
    if kind == "threads":
        threads_job(events_path, results_path, cut, threads)
    elif kind == "stream":
        coincidence.run_stream(events_path, results_path, cut)
    else:
        chain_job(events_path, results_path, cut)
    print(json.dumps({"seconds": time.perf_counter() - start, "peak_rss_kib": peak_rss_kib()}))


def scale(args, cut) -> None:
    import events as bench_events

    sizes = sorted(args.scale)
    for n in sizes:  # in a child: the driver's peak RSS is the job's alone
        subprocess.run([sys.executable, str(ROOT / "bench" / "events.py"), str(n)], check=True)
    paths = {n: bench_events.dataset_path(n) for n in sizes}
    out = ROOT / "build" / "bench" / "results"
    load_before = os.getloadavg()[0]
    rows = []
    spark = coincidence.start_spark(args.master)
    try:
        jvm = spark.sparkContext._gateway.proc.pid
        coincidence.run_spark_parquet(spark, str(paths[sizes[0]]), str(out), cut)  # warm-up
        for n in sizes:
            start = time.perf_counter()
            coincidence.run_spark_parquet(spark, str(paths[n]), str(out), cut)
            rows.append((n, f"Spark {args.master}, columns", time.perf_counter() - start,
                         f"driver {peak_rss_kib() / 1024:,.0f} MiB, JVM {peak_rss_kib(jvm) / 1024:,.0f} MiB"))
            shutil.rmtree(out, ignore_errors=True)
    finally:
        spark.stop()
    threads = os.cpu_count()
    for n in sizes:
        for kind, label in (("threads", f"in-process, {threads} threads"), ("stream", "in-process stream, 1 thread"),
                            ("chain", "streams chain, 1 thread")):
            if kind != "threads" and n > args.one_thread_limit:
                continue
            done = subprocess.run([sys.executable, __file__, "--child", kind, str(paths[n]), str(out),
                                   "--threads", str(threads)], check=True, capture_output=True, text=True)
            figures = json.loads(done.stdout.splitlines()[-1])
            rows.append((n, label, figures["seconds"], f"{figures['peak_rss_kib'] / 1024:,.0f} MiB"))
            shutil.rmtree(out, ignore_errors=True)
    print(f"{os.cpu_count()} cores, load average before the run {load_before:.1f}")
    print(f"| events | contender | seconds | events/s | peak RSS |")
    print(f"|---:|---|---:|---:|---|")
    for n, label, seconds, rss in rows:
        print(f"| {n:,} | {label} | {seconds:.1f} | {n / seconds:,.0f} | {rss} |")


def main(argv=None) -> None:
    if argv is None and sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], sys.argv[4], 0.02, int(sys.argv[6]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=20000, help="events in the DataFrame")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per contender (best counts)")
    parser.add_argument("--master", default="local[*]", help="Spark master URL")
    parser.add_argument("--partitions", type=int, default=0,
                        help="partitions (0: Spark's default parallelism)")
    parser.add_argument("--in-process-events", type=int, default=2000,
                        help="events of the one-core in-process run")
    parser.add_argument("--scale", type=int, nargs="+", metavar="N",
                        help="instead: the columns path Parquet to Parquet on N events, against in-process")
    parser.add_argument("--one-thread-limit", type=int, default=1_000_000,
                        help="with --scale: the one-thread contenders run up to this many events")
    args = parser.parse_args(argv)
    cut = 0.02
    if args.scale:
        scale(args, cut)
        return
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
