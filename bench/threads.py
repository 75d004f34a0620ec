"""brumel_arrow.combine_best on several threads (threads=) against one, side by side.

Run from the repository root, with brumel and pyarrow installed:

    python bench/threads.py            # about a minute
    python bench/threads.py --quick    # a smoke run

Load
    4,000 events of the time-of-flight simulation of bench/columnar.py at 12 hits x 4
    hypotheses (220 combinations of 64 tuples each, r = 3), as one table of one batch.

    threads=N     combine_best(table, 3, threads=N), N = 1, 2, 4, 8 and every core this
                  process may use: the kernel shares the batch's rows out over N threads.
                  The table's event column is carried, gathered by the kernel's threads
                  with their rows; with keep=[] (1 and every core) the call carries none.
    the cut       combine_best(table, 3, keep=[], max_momentum=0.02, threads=N) for N = 1, 8
                  and every core: the chain's cut; a few hundred rows, most combinations
                  dropped by their hits' boxes unsearched, the rest searched: work that
                  needs little memory but the input's, to show how the threads scale
                  without the rows' memory.
    pool/one      the table as batches of 125 events, combine_best(batch, 3, threads=1) on
                  each: by one caller in turn, and by a thread pool of as many callers as
                  cores (the kernel runs without the interpreter lock).
    processes     after the rest, as many processes as cores, each timing
                  combine_best(table, 3, threads=1) at once: what the cores give when each
                  runs a whole call of its own, nothing shared. Their calls per second over
                  one call's alone is the speed-up this machine allows on all its cores (on
                  a machine whose cores slow when all are busy, well under their count), the
                  ceiling to set the threads beside.

    Every result is checked to be the one of threads=1 before timing.
    On a virtual machine, the host's steal while the calls ran is printed: the share of the
    time the cores wanted to work that the host did not give them, which bounds every
    all-core figure.

Timing
    time.perf_counter; a repeat times every contender once, the order rotated from repeat to
    repeat; the figure is the best of the repeats. The machine's load average (other work on
    it) is printed before and after: a speed-up is bounded by the cores left free.
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import pathlib
import platform
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pyarrow as pa

sys.path[:0] = [str(pathlib.Path(__file__).resolve().parent)]

import brumel_arrow  # noqa: E402
import columnar  # noqa: E402
from _timing import best_times  # noqa: E402

R = 3
BATCH = 125


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min), {five:.2f} (5 min)"


def cpu_ticks():
    """The machine's CPU time so far, by kind, from /proc/stat (None elsewhere)."""
    try:
        with open("/proc/stat") as stat:
            fields = stat.readline().split()
    except OSError:
        return None
    names = ("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal")
    return dict(zip(names, map(int, fields[1:9])))


def steal(before, after):
    """The share of the cores' working time between two readings that a virtual machine's
    host took (steal): time this machine wanted to run but was not given. On a host that
    lends its cores out, it bounds every all-core figure."""
    if before is None or after is None:
        return "not known"
    spent = {k: after[k] - before[k] for k in before}
    wanted = sum(spent.values()) - spent["idle"] - spent["iowait"]
    return f"{spent['steal'] / wanted:.0%}" if wanted else "not known"


def _process_times(path, repeats, barrier, out):
    """One of the processes: threads=1 calls on the table at `path`, timed once every process
    is ready."""
    data = pa.ipc.open_file(pa.memory_map(path)).read_all()
    brumel_arrow.combine_best(data, R, threads=1)
    barrier.wait()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        brumel_arrow.combine_best(data, R, threads=1)
        times.append(time.perf_counter() - start)
    out.put(times)


def processes_at_once(data, count, repeats):
    """The best call time of each of `count` processes running threads=1 calls at once."""
    context = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "events.arrow")
        with pa.OSFile(path, "wb") as sink, pa.ipc.new_file(sink, data.schema) as writer:
            writer.write_table(data)
        barrier, out = context.Barrier(count), context.Queue()
        workers = [context.Process(target=_process_times, args=(path, repeats, barrier, out))
                   for _ in range(count)]
        for worker in workers:
            worker.start()
        bests = [min(out.get()) for _ in workers]
        for worker in workers:
            worker.join()
    return bests


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer events and repeats")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--events", type=int, default=4000)
    args = parser.parse_args(argv)
    repeats = 2 if args.quick else args.repeats
    events = 400 if args.quick else args.events
    all_cores = cores()

    d = columnar.simulate(12, 4, events)
    data = brumel_arrow.hits_from_numpy(d["event"], d["t"], d["x"], d["y"], d["analyses"], d["flag"])
    data = data.combine_chunks()
    batches = data.to_batches(max_chunksize=BATCH)
    counts = sorted({1, 2, 4, 8, all_cores})
    jobs = {f"threads={n}": (lambda n=n: brumel_arrow.combine_best(data, R, threads=n)) for n in counts}
    # keep=[]: the kernel's part alone, without the carried event
    for n in (1, all_cores):
        jobs[f"threads={n}, keep=[]"] = lambda n=n: brumel_arrow.combine_best(data, R, keep=[], threads=n)

    cut_counts = sorted({1, 8, all_cores})
    for n in cut_counts:
        jobs[f"cut, threads={n}"] = lambda n=n: brumel_arrow.combine_best(
            data, R, keep=[], max_momentum=columnar.CUT, threads=n)

    def one_caller():
        return [brumel_arrow.combine_best(b, R, threads=1) for b in batches]

    pool = ThreadPoolExecutor(all_cores)

    def pool_of_callers():
        return list(pool.map(lambda b: brumel_arrow.combine_best(b, R, threads=1), batches))

    jobs["one caller"] = one_caller
    jobs["pool of callers"] = pool_of_callers

    want = {"table": jobs["threads=1"](), "batches": one_caller(),
            "kernel": jobs["threads=1, keep=[]"](), "cut": jobs["cut, threads=1"]()}
    for name, job in jobs.items():
        got = job()
        if name.startswith("cut"):
            assert got.equals(want["cut"]), name
        elif "keep" in name:
            assert got.equals(want["kernel"]), name
        elif isinstance(got, list):
            assert all(a.equals(b) for a, b in zip(got, want["batches"], strict=True)), name
        else:
            assert got.equals(want["table"]), name
    before = load()
    ticks = [cpu_ticks()]
    t = best_times(jobs, repeats)
    pool.shutdown()
    ticks.append(cpu_ticks())
    bests = processes_at_once(data, all_cores, repeats)
    ticks.append(cpu_ticks())
    after = load()

    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores ({all_cores} usable), "
          f"Python {platform.python_version()}, pyarrow {pa.__version__}; {events:,} events of 12x4, "
          f"r = {R}; best of {repeats}")
    print(f"before: {before}; after: {after}")
    print(f"the host's steal of the cores' working time: {steal(ticks[0], ticks[1])} while the "
          f"calls were timed, {steal(ticks[1], ticks[2])} while the processes ran")
    print()
    print("| combine_best | time | events/s | speed-up vs threads=1 | 0.6 x threads (up to 16) |")
    print("|---|---:|---:|---:|---:|")
    one = t["threads=1"]
    for n in counts:
        s = t[f"threads={n}"]
        print(f"| threads={n} | {columnar.fmt(s)} | {events / s:,.0f} | {one / s:.2f}× | {0.6 * min(n, 16):.1f}× |")
    ceiling = one * sum(1 / b for b in bests)
    print(f"| {all_cores} processes at once, threads=1 each (best call {columnar.fmt(min(bests))} "
          f"to {columnar.fmt(max(bests))}) | | {events * sum(1 / b for b in bests):,.0f} | "
          f"{ceiling:.2f}× | |")
    print()
    print(f"threads={all_cores} gives {one / t[f'threads={all_cores}'] / ceiling:.0%} of what "
          f"{all_cores} processes give together.")
    print()
    print("| combine_best, keep=[] (no carried column) | time | events/s | speed-up vs threads=1 |")
    print("|---|---:|---:|---:|")
    for n in (1, all_cores):
        s = t[f"threads={n}, keep=[]"]
        print(f"| threads={n} | {columnar.fmt(s)} | {events / s:,.0f} | {t['threads=1, keep=[]'] / s:.2f}× |")
    print()
    print(f"| the cut (max_momentum={columnar.CUT}, keep=[]: {want['cut'].num_rows:,} rows) | time | speed-up vs threads=1 |")
    print("|---|---:|---:|")
    for n in cut_counts:
        s = t[f"cut, threads={n}"]
        print(f"| threads={n} | {columnar.fmt(s)} | {t['cut, threads=1'] / s:.2f}× |")
    print()
    print(f"| {len(batches)} batches of {BATCH} events, threads=1 each | time | events/s | speed-up vs one caller |")
    print("|---|---:|---:|---:|")
    for name in ("one caller", "pool of callers"):
        label = name if name == "one caller" else f"pool of {all_cores} callers"
        print(f"| {label} | {columnar.fmt(t[name])} | {events / t[name]:,.0f} | {t['one caller'] / t[name]:.2f}× |")


if __name__ == "__main__":
    main()
