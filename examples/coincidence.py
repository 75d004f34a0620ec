"""Find the fragments of three-body break-ups among detector hits.

A molecule breaks up into three charged fragments whose momenta sum to zero.
A time-of-flight spectrometer with a uniform extraction field of strength E
over a length L pushes every fragment (mass m, charge q) onto a
position-sensitive detector that records the time t and the position x, y of
each hit. For a hypothesis (m, q) the measurement gives back the momentum:

    a  = q E / m                      (acceleration along the field)
    pz = m L / t - m a t / 2          (from L = vz t + a t^2 / 2)
    px = m x / t,   py = m y / t
    ke = (pz^2 + px^2 + py^2) / (2 m)   (times 10364.27 eV per u (mm/ns)^2)

The simulation draws two fragment momenta per component from a normal
distribution of width 0.15 u mm/ns and gives the third the opposite of their
sum. The detector smears each fragment hit with its resolution, a normal
spread of

    sigma_t = 0.2 ns,   sigma_x = sigma_y = 0.1 mm,

and adds random background hits, uniform in 500 ns < t < 2500 ns and
-40 mm < x, y < 40 mm. Each hit carries a quality flag: 0, or 1 when it lies
more than 35 mm from the detector centre; a triple's flag is its worst hit's.

Every hit is analysed under every fragment hypothesis; `combine` forms all
triples, `as_minsqsum` keeps the hypothesis triple whose momenta sum closest
to zero, triples whose momentum sum |p1 + p2 + p3| reaches the cut are dropped
(momentum conservation, the resolution makes true triples miss zero a little),
and `filter_duphits` keeps triples that share no hit. A triple is true when
its hits are the three fragments of the event with the right species; any
other triple is a chance combination.

Units: mass in u, charge in e, time in ns, length in mm, field in V/mm,
momentum in u mm/ns, energy in eV.

Engines: `local` runs the events in this process; `stream` too, but as a
stream of Arrow batches from a Parquet dataset of the events to one of the
results (pyarrow.dataset, the columnar chain of brumel_arrow, a batch in
memory at a time); `spark` runs them as a Spark
DataFrame, one row per event, through `df.rdd.mapPartitions` on the Rows
(`--spark-path rows`), through `df.mapInArrow` on Arrow batches turned into
dicts (`--spark-path arrow`), or through `df.mapInArrow` with the columnar
chain of brumel_arrow on the batches themselves (`--spark-path columns`), which
reads the events from Parquet and writes its results to Parquet, so that only
the counts and the figure's histogram come back to the driver. All give the
results of `local`; only where triples that pass the cut share a hit
does filter_duphits choose at random, alike in every engine.
"""
from __future__ import annotations

import argparse
import contextlib
import itertools
import math
import os
import random
import re
import shutil
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

try:
    from tqdm import tqdm
except ImportError:  # the bar is a nicety: a plain count on stderr instead
    tqdm = None

import brumel
import brumel_arrow
import brumel_spark

ACCELERATION_UNIT = 9.6485e-5  # mm/ns^2 for 1 e V/mm acting on 1 u
ENERGY_UNIT = 10364.27  # eV in 1 u (mm/ns)^2
FRAGMENTS = {"O+": (16.0, 1.0), "C+": (12.0, 1.0), "S+": (32.0, 1.0)}
FIELD = 20.0  # V/mm
LENGTH = 100.0  # mm
MOMENTUM_SPREAD = 0.15  # u mm/ns, per component
TIME_RESOLUTION = 0.2  # ns
POSITION_RESOLUTION = 0.1  # mm
BACKGROUND_TIMES = (500.0, 2500.0)  # ns
DETECTOR_HALF_WIDTH = 40.0  # mm
EDGE_RADIUS = 35.0  # mm: hits beyond it get flag 1

# The Spark column of one event's hits, in the hit type brumel ships (flag: a 32-bit int).
HITS_TYPE = f"array<{brumel_spark.HIT_DDL}>"
EVENTS_SCHEMA = f"event bigint, hits {HITS_TYPE}"

# What every engine returns per event: the best hypothesis triple of every
# combination (deterministic) and whether filter_duphits kept it (random).
RESULT_SCHEMA = (
    "event bigint, candidates array<struct<times:array<double>,species:string,"
    "flag:int,psum:double,kept:boolean>>"
)
RESULT_ARROW_SCHEMA = pa.schema([
    ("event", pa.int64()),
    ("candidates", pa.list_(pa.struct([
        ("times", pa.list_(pa.float64())),
        ("species", pa.string()),
        ("flag", pa.int32()),
        ("psum", pa.float64()),
        ("kept", pa.bool_()),
    ]))),
])

# The Parquet datasets of the stream engine and the Spark columns path: the events carry the
# simulation's truth, the times of the true fragments in FRAGMENTS order, and the results
# carry it on, so that counting true triples needs no join.
TRUTH_FIELD = pa.field("fragment_t", pa.list_(pa.float64()))
RESULT_PARQUET_SCHEMA = RESULT_ARROW_SCHEMA.append(TRUTH_FIELD)
RESULT_PARQUET_DDL = f"{RESULT_SCHEMA}, fragment_t array<double>"
EVENTS_PER_ROW_GROUP = 5000  # the batches the stream reads and Spark's splits are made of


# --- physics ---------------------------------------------------------------

def time_of_flight(m: float, q: float, pz: float) -> float:
    a = q * FIELD * ACCELERATION_UNIT / m
    v = pz / m
    return (-v + math.sqrt(v * v + 2 * a * LENGTH)) / a


def analyse(t: float, x: float, y: float, m: float, q: float) -> brumel.AnalysisResult:
    a = q * FIELD * ACCELERATION_UNIT / m
    pz = m * LENGTH / t - m * a * t / 2
    px, py = m * x / t, m * y / t
    return {"pz": pz, "px": px, "py": py, "ke": (pz * pz + px * px + py * py) / (2 * m) * ENERGY_UNIT}


def simulate_event(rng: random.Random, background: int) -> tuple[list, list, list, list]:
    """One break-up plus background hits; returns the columns and the true species per hit."""
    p1 = [rng.gauss(0, MOMENTUM_SPREAD) for _ in range(3)]
    p2 = [rng.gauss(0, MOMENTUM_SPREAD) for _ in range(3)]
    momenta = [p1, p2, [-a - b for a, b in zip(p1, p2)]]
    t: list[float] = []
    x: list[float] = []
    y: list[float] = []
    truth: list[str | None] = []
    for name, p in zip(FRAGMENTS, momenta):
        m, q = FRAGMENTS[name]
        tof = time_of_flight(m, q, p[0])
        t.append(tof + rng.gauss(0, TIME_RESOLUTION))
        x.append(p[1] / m * tof + rng.gauss(0, POSITION_RESOLUTION))
        y.append(p[2] / m * tof + rng.gauss(0, POSITION_RESOLUTION))
        truth.append(name)
    for _ in range(background):
        t.append(rng.uniform(*BACKGROUND_TIMES))
        x.append(rng.uniform(-DETECTOR_HALF_WIDTH, DETECTOR_HALF_WIDTH))
        y.append(rng.uniform(-DETECTOR_HALF_WIDTH, DETECTOR_HALF_WIDTH))
        truth.append(None)
    return t, x, y, truth


def simulate(events: int, background: int, seed: int) -> list:
    rng = random.Random(seed)
    return [simulate_event(rng, background) for _ in range(events)]


def event_hits(t: list, x: list, y: list) -> list:
    """The hit records of one event, each analysed under every fragment hypothesis."""
    # Every hit gets a flag: a Spark null would reach brumel as "flag": None, which it rejects.
    flags = [int(math.hypot(a, b) > EDGE_RADIUS) for a, b in zip(x, y)]
    hits = brumel.zip_to_hits(t, x, y, flags)
    for hit in hits:
        hit["as_"] = {name: analyse(hit["t"], hit["x"], hit["y"], m, q) for name, (m, q) in FRAGMENTS.items()}
    return hits


# --- the analysis of one event ---------------------------------------------

def momentum_sum_squared(combined: dict) -> float:
    (p,) = combined["as_"].values()
    return p["pz"] ** 2 + p["px"] ** 2 + p["py"] ** 2


def analyse_hits(hits, cut: float, lib=brumel) -> tuple[list, list]:
    """combine -> as_minsqsum -> momentum-sum cut -> filter_duphits.

    `lib` is anything with brumel's combine, as_minsqsum and filter_duphits
    (the plain-Python model of the tests, for instance). Returns the best
    hypothesis triple of every combination and the triples kept.
    """
    best = lib.as_minsqsum(lib.combine(hits, 3))
    conserving = [c for c in best if momentum_sum_squared(c) < cut * cut]
    return best, lib.filter_duphits(conserving)


def summarise(event: int, best: list, kept: list) -> dict:
    """One event's result as plain values (a RESULT_SCHEMA row)."""
    # brumel knows a hit by its time, so a triple by its three times.
    kept_times = {tuple(h["t"] for h in c["comb"]) for c in kept}
    candidates = []
    for c in best:
        (species,) = c["as_"]
        times = [h["t"] for h in c["comb"]]
        candidates.append({
            "times": times,
            "species": species,
            "flag": c.get("flag"),
            "psum": math.sqrt(momentum_sum_squared(c)),
            "kept": tuple(times) in kept_times,
        })
    return {"event": event, "candidates": candidates}


def is_true(candidate: dict, t: list, truth: list) -> bool:
    """Whether a candidate is the event's fragment triple with the right species."""
    species = {ti: name for ti, name in zip(t, truth) if name}
    names = candidate["species"].split(",")
    return len(set(names)) == 3 and all(species.get(ti) == n for ti, n in zip(candidate["times"], names))


# --- engines -----------------------------------------------------------------

def run_local(events: list, cut: float, lib=brumel) -> list:
    # The bar shows only on a terminal, and only once a run has lasted a second.
    bar = events if tqdm is None else tqdm(events, desc="events", unit="ev", delay=1.0, disable=None, leave=False)
    return [summarise(i, *analyse_hits(event_hits(t, x, y), cut, lib)) for i, (t, x, y, _) in enumerate(bar)]


def progress(batches, total: int, desc: str):
    """The batches as they come, with a bar of the events done (tqdm's, where it is installed;
    otherwise a count on stderr every few seconds, on a terminal)."""
    if tqdm is not None:
        with tqdm(total=total, desc=desc, unit="ev", delay=1.0, disable=None, leave=False) as bar:
            for batch in batches:
                yield batch
                bar.update(batch.num_rows)
        return
    done, shown = 0, time.monotonic()
    for batch in batches:
        yield batch
        done += batch.num_rows
        if sys.stderr.isatty() and time.monotonic() - shown > 5:
            say(f"{desc}: {done:,} of {total:,} events")
            shown = time.monotonic()


def rows_partition(cut: float, lib=brumel, to_dicts: bool = False):
    """The per-partition function for `df.rdd.mapPartitions`: Rows in, result dicts out.

    brumel reads the Rows itself; the plain-Python model needs dicts (`to_dicts`).
    A null field reaches brumel as None, which it rejects: hits with a null flag
    would need `{k: v for k, v in h.asDict(True).items() if v is not None}`.
    """
    def analyse_rows(rows):
        for row in rows:
            hits = [h.asDict(True) for h in row.hits] if to_dicts else row.hits
            yield summarise(row.event, *analyse_hits(hits, cut, lib))
    return analyse_rows


def arrow_partition(cut: float, lib=brumel):
    """The per-partition function for `df.mapInArrow`: Arrow batches in and out."""
    def analyse_batches(batches):
        for batch in batches:
            events = batch.to_pylist()
            # A map comes as (key, value) pairs and brumel takes only a dict for "as_";
            # dict() of the pairs is ten times faster than to_pylist(maps_as_pydicts=...).
            for event in events:
                for hit in event["hits"]:
                    hit["as_"] = dict(hit["as_"])
            out = [summarise(e["event"], *analyse_hits(e["hits"], cut, lib)) for e in events]
            yield pa.RecordBatch.from_pylist(out, schema=RESULT_ARROW_SCHEMA)
    return analyse_batches


def columns_result(batch, cut: float, threads=None) -> pa.RecordBatch:
    """The chain on one Arrow batch of events with brumel_arrow, its rows shared by `threads`
    threads (None: every core): a RESULT_ARROW_SCHEMA batch."""
    # keep=[]: the candidates go to their events by row
    best = brumel_arrow.combine_best(batch, 3, keep=[], threads=threads)
    # As momentum_sum_squared computes it, so the cut and psum match the other paths to the bit.
    squared = pc.add(pc.add(pc.power(best["pz"], 2.0), pc.power(best["px"], 2.0)), pc.power(best["py"], 2.0))
    best = best.append_column("candidate", pa.array(range(best.num_rows), pa.int64()))
    kept = brumel_arrow.filter_duphits(best.filter(pc.less(squared, cut * cut)), threads=threads)
    candidates = pa.StructArray.from_arrays(
        [best["t"].combine_chunks(), best["key"].combine_chunks(), best["flag"].combine_chunks(),
         pc.sqrt(squared).combine_chunks(),
         pc.is_in(best["candidate"], value_set=kept["candidate"]).combine_chunks()],
        fields=list(RESULT_ARROW_SCHEMA.field("candidates").type.value_type))
    # Candidates come in row order; a row's count places its list.
    counts = np.bincount(best["row"].to_numpy(), minlength=len(batch))
    offsets = pa.array(np.concatenate([[0], np.cumsum(counts)]).astype(np.int32))
    columns = [batch.column("event"), pa.ListArray.from_arrays(offsets, candidates)]
    if TRUTH_FIELD.name not in batch.schema.names:
        return pa.RecordBatch.from_arrays(columns, schema=RESULT_ARROW_SCHEMA)
    truth = batch.column(TRUTH_FIELD.name).cast(TRUTH_FIELD.type)
    return pa.RecordBatch.from_arrays([*columns, truth], schema=RESULT_PARQUET_SCHEMA)


def columns_partition(cut: float):
    """The per-partition function for `df.mapInArrow` with brumel_arrow: no Python object
    per hit, combination or tuple."""
    def analyse_columns(batches):
        for batch in batches:
            yield columns_result(batch, cut, threads=1)  # Spark runs a task per core
    return analyse_columns


def collect_as_arrow(df) -> pa.Table:
    """A result DataFrame's rows on the driver as one Arrow table, without Row objects."""
    if hasattr(df, "toArrow"):  # pyspark >= 4
        return df.toArrow()
    return pa.Table.from_batches(df._collect_as_arrow(), schema=RESULT_ARROW_SCHEMA)


def start_spark(master: str = "local[*]"):
    from pyspark.sql import SparkSession

    if master.startswith("local"):
        # Python workers run this interpreter, which has brumel; the driver stays on loopback.
        os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
        os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    spark = (
        SparkSession.builder.master(master)
        .appName("coincidence")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.memory", "4g")  # a million events' DataFrame lives in the driver
        .config("spark.ui.showConsoleProgress", str(sys.stderr.isatty()).lower())
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    # Executors import this module when they unpickle its partition functions.
    spark.sparkContext.addPyFile(os.path.abspath(__file__))
    return spark


def events_dataframe(spark, events: list):
    """One row per event: its id and its analysed hits (the as_ computed here, on the driver)."""
    rows = [(i, event_hits(t, x, y)) for i, (t, x, y, _) in enumerate(events)]
    return spark.createDataFrame(rows, EVENTS_SCHEMA)


def collect_dicts(df) -> list:
    """A DataFrame's rows as dicts on the driver: through Arrow, with no Row objects, where
    pyspark has DataFrame.toArrow (4.0 and later); as Rows turned into dicts before."""
    if hasattr(df, "toArrow"):
        return df.toArrow().to_pylist()
    return [row.asDict(True) for row in df.collect()]


def events_table(events: list) -> pa.Table:
    """The events as brumel_arrow's input table (event, hits), the as_ computed with NumPy:
    the operations of `analyse` in its order, element by element, so the same bits."""
    counts = np.array([len(t) for t, _, _, _ in events], np.int64)
    t, x, y = (np.fromiter(itertools.chain.from_iterable(e[i] for e in events), np.float64, int(counts.sum()))
               for i in range(3))
    analyses = {}
    for name, (m, q) in FRAGMENTS.items():
        a = q * FIELD * ACCELERATION_UNIT / m
        pz = m * LENGTH / t - m * a * t / 2
        px, py = m * x / t, m * y / t
        analyses[name] = (pz, px, py, (pz * pz + px * px + py * py) / (2 * m) * ENERGY_UNIT)
    flag = (np.hypot(x, y) > EDGE_RADIUS).astype(np.int32)
    return brumel_arrow.hits_from_numpy(np.repeat(np.arange(len(events)), counts), t, x, y, analyses, flag)


def run_spark_job(df, cut: float, path: str, lib=brumel) -> list:
    """Runs the analysis over an events DataFrame; the results, sorted by event."""
    if path == "rows":
        results = df.rdd.mapPartitions(rows_partition(cut, lib, to_dicts=lib is not brumel)).collect()
    elif path == "arrow":
        results = collect_dicts(df.mapInArrow(arrow_partition(cut, lib), RESULT_SCHEMA))
    elif path == "columns":
        if lib is not brumel:
            raise ValueError("the columns path runs brumel_arrow only")
        results = collect_as_arrow(df.mapInArrow(columns_partition(cut), RESULT_SCHEMA)).to_pylist()
    else:
        raise ValueError(f"unknown Spark path {path!r}")
    return sorted(results, key=lambda r: r["event"])


# --- Parquet in, Parquet out -------------------------------------------------

def fresh_directory(path: str) -> None:
    """An empty directory at path: a dataset is every file in it, and an earlier run's
    files would join this one's."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def write_events(events: list, directory: str) -> str:
    """The events as a Parquet dataset (events_table and their truth); returns its path."""
    import pyarrow.parquet as pq

    table = events_table(events)
    truth = pa.array([[ti for ti, name in zip(t, names) if name] for t, _, _, names in events], TRUTH_FIELD.type)
    path = os.path.join(directory, "events")
    fresh_directory(path)
    pq.write_table(table.append_column(TRUTH_FIELD, truth), os.path.join(path, "part-0.parquet"),
                   row_group_size=EVENTS_PER_ROW_GROUP)
    return path


def run_stream(events_path: str, results_path: str, cut: float) -> None:
    """The columns path in this process: a batch of events at a time from Parquet, its
    results to Parquet; memory holds a batch, whatever the number of events."""
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    dataset = ds.dataset(events_path)
    fresh_directory(results_path)
    with pq.ParquetWriter(os.path.join(results_path, "part-0.parquet"), RESULT_PARQUET_SCHEMA) as writer:
        for batch in progress(dataset.to_batches(**one_batch_at_a_time()), dataset.count_rows(), "batches of events"):
            writer.write_batch(columns_result(batch, cut))


def one_batch_at_a_time() -> dict:
    """A scan's options that read a batch when it is asked for: by default pyarrow.dataset
    reads ahead on its threads, buffered files whole, as fast as it can, and a slower
    consumer then holds in memory much of the dataset (2.3 GB of 1M events' 0.7 GB files)."""
    import pyarrow.dataset as ds

    return {"use_threads": False, "batch_readahead": 0, "fragment_readahead": 1,
            "fragment_scan_options": ds.ParquetFragmentScanOptions(pre_buffer=False)}


def run_spark_parquet(spark, events_path: str, results_path: str, cut: float) -> None:
    """The columns path on Spark, Parquet to Parquet: nothing but the job's end comes back."""
    df = spark.read.parquet(events_path)
    df.mapInArrow(columns_partition(cut), RESULT_PARQUET_DDL).write.mode("overwrite").parquet(results_path)


def candidate_truth(batch) -> tuple:
    """Per candidate of a batch of results with their truth: its event's place in the batch,
    its psum, whether it was kept and whether it is true (is_true, on columns)."""
    candidates = batch.column("candidates")
    counts = pc.fill_null(pc.list_value_length(candidates), 0).to_numpy()
    flat = pc.list_flatten(candidates)
    psum = flat.field("psum").to_numpy(zero_copy_only=False)
    kept = flat.field("kept").to_numpy(zero_copy_only=False)
    n = len(flat)
    times = pc.list_flatten(flat.field("times")).to_numpy().reshape(n, 3)
    names = pc.list_flatten(pc.split_pattern(flat.field("species"), ","))
    species = pc.fill_null(pc.index_in(names, value_set=pa.array(list(FRAGMENTS))), -1).to_numpy().reshape(n, 3)
    event = np.repeat(np.arange(len(batch)), counts)
    fragment_t = pc.list_flatten(batch.column(TRUTH_FIELD.name)).to_numpy().reshape(-1, len(FRAGMENTS))[event]
    right = np.take_along_axis(fragment_t, np.maximum(species, 0), axis=1) == times
    distinct = (species[:, 0] != species[:, 1]) & (species[:, 0] != species[:, 2]) & (species[:, 1] != species[:, 2])
    true = (species >= 0).all(axis=1) & distinct & right.all(axis=1)
    return event, psum, kept, true


def batch_counts(batch) -> list:
    """Events whose true triple was kept, chance triples kept, true and chance candidates, and
    the least and greatest momentum sum above 0 (NaN: none): what the report and the
    figure's bins need."""
    event, psum, kept, true = candidate_truth(batch)
    found = int(np.count_nonzero(np.bincount(event[kept & true], minlength=len(batch))))
    positive = psum[psum > 0]
    lo, hi = (float(positive.min()), float(positive.max())) if positive.size else (math.nan, math.nan)
    return [found, int(np.count_nonzero(kept & ~true)), int(true.sum()), int((~true).sum()), lo, hi]


def batch_histogram(batch, bins: list) -> tuple:
    """The histograms of the true and the chance candidates' momentum sums of a batch."""
    _, psum, _, true = candidate_truth(batch)
    return np.histogram(psum[true], bins)[0], np.histogram(psum[~true], bins)[0]


COUNTS_DDL = "found bigint, chance_kept bigint, n_true bigint, n_chance bigint, lo double, hi double"


def parquet_summary(batches_twice, cut: float) -> dict:
    """The report's counts and the figure's histogram from batches of results, read twice
    (``batches_twice(f)`` gives f applied to every batch): once for the bins, once to fill them."""
    counts = np.array(batches_twice(batch_counts, None), dtype=np.float64).reshape(-1, 6)
    found, chance_kept, n_true, n_chance = (int(v) for v in counts[:, :4].sum(axis=0))
    lo, hi = np.nanmin(counts[:, 4], initial=np.inf), np.nanmax(counts[:, 5], initial=-np.inf)
    bins = histogram_bins(None if not np.isfinite(lo) else float(lo), None if not np.isfinite(hi) else float(hi), cut)
    true_counts = np.zeros(len(bins) - 1, np.int64)
    chance_counts = np.zeros(len(bins) - 1, np.int64)
    for t, c in batches_twice(batch_histogram, bins):
        true_counts += np.asarray(t, np.int64)
        chance_counts += np.asarray(c, np.int64)
    return {"found": found, "chance_kept": chance_kept,
            "histogram": (bins, true_counts.tolist(), chance_counts.tolist(), n_true, n_chance)}


def stream_summary(results_path: str, cut: float) -> dict:
    import pyarrow.dataset as ds

    dataset = ds.dataset(results_path)
    return parquet_summary(lambda f, bins: [f(b) if bins is None else f(b, bins)
                                            for b in dataset.to_batches(**one_batch_at_a_time())], cut)


def spark_summary(spark, results_path: str, cut: float) -> dict:
    """parquet_summary on Spark: a row per batch comes to the driver, no candidate."""
    df = spark.read.parquet(results_path)

    def per_batch(f, bins):
        if bins is None:
            def counts(batches):
                for batch in batches:
                    yield pa.RecordBatch.from_pylist([dict(zip(COUNTS_DDL_NAMES, batch_counts(batch)))])
            return [list(row) for row in df.mapInArrow(counts, COUNTS_DDL).collect()]

        def histograms(batches):
            for batch in batches:
                t, c = batch_histogram(batch, bins)
                yield pa.RecordBatch.from_pylist([{"t": t.tolist(), "c": c.tolist()}])
        return [(row.t, row.c) for row in df.mapInArrow(histograms, "t array<bigint>, c array<bigint>").collect()]
    return parquet_summary(per_batch, cut)


COUNTS_DDL_NAMES = [part.split()[0] for part in COUNTS_DDL.split(",")]


# --- report ------------------------------------------------------------------

def histogram_bins(lo_sum, hi_sum, cut: float) -> list:
    """Bins of 15 a decade over the decades of the momentum sums above 0 (lo_sum, hi_sum:
    their least and greatest, None when there are none) and the cut."""
    if lo_sum is None:
        lo_sum = hi_sum = cut
    lo = 10 ** math.floor(math.log10(min(lo_sum, cut)))
    hi = 10 ** math.ceil(math.log10(max(hi_sum, cut)))
    return np.geomspace(lo, hi, 15 * round(math.log10(hi / lo)) + 1).tolist()


def momentum_sum_histogram(results: list, events: list, cut: float) -> tuple:
    """The figure's data: the bins, the true and the chance combinations per bin, and their
    numbers in all."""
    true_sums: list[float] = []
    chance_sums: list[float] = []
    for result, (t, _, _, truth) in zip(results, events):
        for c in result["candidates"]:
            (true_sums if is_true(c, t, truth) else chance_sums).append(c["psum"])
    sums = [s for s in true_sums + chance_sums if s > 0]
    bins = histogram_bins(min(sums), max(sums), cut) if sums else histogram_bins(None, None, cut)
    return (bins, np.histogram(true_sums, bins)[0].tolist(), np.histogram(chance_sums, bins)[0].tolist(),
            len(true_sums), len(chance_sums))


def plot_momentum_sums(results: list, events: list, cut: float, path: str, title: str) -> None:
    plot_histogram(momentum_sum_histogram(results, events, cut), cut, path, title)


def plot_histogram(histogram: tuple, cut: float, path: str, title: str) -> None:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    bins, true_counts, chance_counts, n_true, n_chance = histogram
    fig = Figure(figsize=(7, 4.5))
    FigureCanvasAgg(fig)
    ax = fig.subplots()
    ax.hist(bins[:-1], bins=bins, weights=chance_counts, histtype="stepfilled", alpha=0.5, color="tab:gray",
            label=f"chance combinations ({n_chance})")
    ax.hist(bins[:-1], bins=bins, weights=true_counts, histtype="step", linewidth=2, color="tab:blue",
            label=f"true triple, right species ({n_true})")
    ax.axvline(cut, color="tab:red", linestyle="--", label=f"cut {cut:g} u mm/ns")
    ax.set_xscale("log")
    ax.set_yscale("log")  # shows how close the chance tail comes to the cut
    peak = max(max(t + c for t, c in zip(true_counts, chance_counts)), 1)
    ax.set_ylim(0.5, 30 * peak)  # room for the legend
    ax.set_xlabel("|p1 + p2 + p3| of the best hypothesis triple (u mm/ns)")
    ax.set_ylabel("combinations per bin")
    ax.set_title(title)
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=120)


class _HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line: the usage would bury the message, and --help has it.
        self.exit(2, f"{self.prog}: error: {message}\n")


def count(text: str) -> int:
    """A number of things: a whole number, 0 or more."""
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"a whole number of 0 or more is expected, not {text!r}")
    return value


def momentum_cut(text: str) -> float:
    """The cut: a momentum above zero (at 0 nothing passes, and the figure's log axis has no place
    for it), finite (an infinite or NaN cut passes everything or nothing)."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"a finite momentum above 0 is expected, not {text!r}")
    return value


# The master URL forms Spark takes (SparkContext, SparkSubmit): N threads, F task failures.
_HOST_PORT = r"(?:[^\s:/,\[\]]+|\[[0-9A-Fa-f:.]+\]):[0-9]{1,5}"
MASTER_FORMS = re.compile(
    r"local|local\[(?:[1-9][0-9]*|\*)(?:\s*,\s*[0-9]+)?\]"
    r"|local-cluster\[\s*[1-9][0-9]*\s*,\s*[1-9][0-9]*\s*,\s*[1-9][0-9]*\s*\]"
    rf"|spark://{_HOST_PORT}(?:,{_HOST_PORT})*"
    r"|yarn|k8s://\S+|mesos://\S+")


def master_url(text: str) -> str:
    if not MASTER_FORMS.fullmatch(text):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a Spark master URL (local, local[N], local[*], local[N,F],"
            " spark://HOST:PORT, yarn, k8s://..., mesos://...)")
    return text


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(description=__doc__, formatter_class=_HelpFormatter)
    parser.add_argument("--events", type=count, default=200, help="number of simulated events")
    parser.add_argument("--background", type=count, default=2, help="random hits per event")
    parser.add_argument("--seed", type=int, default=1, help="seed of the simulation")
    parser.add_argument("--cut", type=momentum_cut, default=0.02, help="largest momentum sum kept, u mm/ns")
    parser.add_argument("--figure", default="coincidence.png", metavar="PATH",
                        help="PNG of the momentum sums of true and chance combinations")
    parser.add_argument("--no-figure", action="store_true", help="write no figure")
    parser.add_argument("--engine", choices=["local", "stream", "spark"], default="local",
                        help="run the events in this process, in this process as a stream of Arrow"
                             " batches Parquet to Parquet, or as a Spark DataFrame")
    parser.add_argument("--spark-path", choices=["rows", "arrow", "columns"], default="columns",
                        help="with --engine spark: mapPartitions on Rows, mapInArrow on Arrow batches as"
                             " dicts, or mapInArrow with brumel_arrow's columnar chain")
    parser.add_argument("--master", type=master_url, default="local[*]",
                        help="with --engine spark: the Spark master URL")
    parser.add_argument("--data", metavar="DIR",
                        help="with --engine stream, or spark on the columns path: the directory of the"
                             " Parquet datasets DIR/events and DIR/results, kept after the run (on a"
                             " cluster, one every node sees); default: a temporary one, removed")
    return parser


def check_figure(parser: argparse.ArgumentParser, path: str) -> None:
    """Refuses a figure that could not be written, before the run rather than after it."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    directory = os.path.dirname(path) or "."
    extension = os.path.splitext(path)[1][1:].lower()
    if os.path.isdir(path):
        parser.error(f"argument --figure: {path} is a directory")
    if not os.path.isdir(directory):
        parser.error(f"argument --figure: no directory {directory}")
    if not os.access(directory, os.W_OK | os.X_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        parser.error(f"argument --figure: {path} can't be written")
    if extension and extension not in FigureCanvasAgg.get_supported_filetypes():
        parser.error(f"argument --figure: no figure format {extension!r}"
                     f" ({', '.join(sorted(FigureCanvasAgg.get_supported_filetypes()))})")


def check_master(parser: argparse.ArgumentParser, master: str) -> None:
    """What Spark would refuse only after its start: the environment the master needs."""
    if master == "yarn" and not (os.environ.get("HADOOP_CONF_DIR") or os.environ.get("YARN_CONF_DIR")):
        parser.error("argument --master: yarn needs HADOOP_CONF_DIR or YARN_CONF_DIR set")
    if master.startswith("mesos://"):
        from pyspark import __version__ as pyspark_version

        if int(pyspark_version.split(".")[0]) >= 4:
            parser.error(f"argument --master: pyspark {pyspark_version} has no Mesos support (3.5 has)")


def spark_failure(failure: Exception) -> str:
    """The first line of why Spark did not start: the Java exception's, when there is one."""
    try:
        text = str(getattr(failure, "java_exception", None) or failure)
    except Exception:  # the JVM may have gone with the answer
        text = ""
    lines = text.strip().splitlines()
    return lines[0] if lines else type(failure).__name__


def say(message: str) -> None:
    """What the run is doing, on stderr: the report on stdout stays as it is."""
    print(message, file=sys.stderr, flush=True)


def main(argv=None) -> dict:
    parser = build_parser()
    args = parser.parse_args(argv)
    if not args.no_figure:
        check_figure(parser, args.figure)
    if args.engine == "spark":
        check_master(parser, args.master)
    if args.data is not None and os.path.exists(args.data) and not os.path.isdir(args.data):
        parser.error(f"argument --data: {args.data} is not a directory")
    say(f"simulating {args.events} events ...")
    events = simulate(args.events, args.background, args.seed)
    parquet = args.engine == "stream" or (args.engine == "spark" and args.spark_path == "columns")
    with (tempfile.TemporaryDirectory(prefix="coincidence-") if parquet and args.data is None
          else contextlib.nullcontext(args.data if parquet else None)) as data:
        return _run(parser, args, events, data)


def _run(parser, args, events: list, data) -> dict:
    summary = None  # the counts and the histogram, where no results come back
    if data is not None:
        say(f"writing the events to Parquet in {data} ...")
        begin = time.perf_counter()
        events_path, results_path = write_events(events, data), os.path.join(data, "results")
        written = time.perf_counter() - begin
    if args.engine == "stream":
        say(f"analysing {args.events} events in this process, Parquet to Parquet ...")
        start = time.perf_counter()
        run_stream(events_path, results_path, args.cut)
        elapsed = time.perf_counter() - start
        results = None
        summary = stream_summary(results_path, args.cut)
        setup = f" (stream of Arrow batches, Parquet to Parquet; not counted: events written {written:.1f} s)"
    elif args.engine == "local":
        say(f"analysing {args.events} events in this process ...")
        start = time.perf_counter()
        results = run_local(events, args.cut)
        elapsed = time.perf_counter() - start
        setup = ""
    else:
        from pyspark.sql import SparkSession

        started_here = SparkSession.getActiveSession() is None
        if started_here:
            say(f"starting Spark on {args.master} (a JVM; some seconds) ...")
        begin = time.perf_counter()
        try:
            spark = start_spark(args.master)
        except Exception as failure:
            parser.exit(1, f"{parser.prog}: error: Spark did not start on {args.master}:"
                           f" {spark_failure(failure)}\n")
        ready = time.perf_counter()
        try:
            if data is not None:
                say(f"running the Spark job ({args.spark_path} path, Parquet to Parquet) ...")
                start = time.perf_counter()
                run_spark_parquet(spark, events_path, results_path, args.cut)
                elapsed = time.perf_counter() - start
                results = None
                summary = spark_summary(spark, results_path, args.cut)
                built = f"events written to Parquet {written:.1f} s"
            else:
                say("building the DataFrame of the events on the driver ...")
                df = events_dataframe(spark, events)
                say(f"running the Spark job ({args.spark_path} path) ...")
                start = time.perf_counter()
                results = run_spark_job(df, args.cut, args.spark_path)
                elapsed = time.perf_counter() - start
                built = f"DataFrame built on the driver {start - ready:.1f} s"
        finally:
            if started_here:
                spark.stop()
        setup = (f" (Spark {args.spark_path} path, the job with the Python workers' start;"
                 f" not counted: session start {ready - begin:.1f} s, {built})")

    if summary is not None:
        found, chance_kept = summary["found"], summary["chance_kept"]
    else:
        found = sum(
            any(c["kept"] and is_true(c, t, truth) for c in result["candidates"])
            for result, (t, _, _, truth) in zip(results, events)
        )
        chance_kept = sum(
            sum(c["kept"] and not is_true(c, t, truth) for c in result["candidates"])
            for result, (t, _, _, truth) in zip(results, events)
        )
    n = max(args.events, 1)
    print(f"{args.events} events, {args.background} background hits each")
    print(f"throughput: {args.events / elapsed:,.0f} events/s{setup}")
    print(f"true fragment triple found with the right species: {found / n:.1%}")
    print(f"chance triples kept: {chance_kept / n:.3f} per event")
    if not args.no_figure:
        say(f"drawing the figure {args.figure} ...")
        sys.stdout.flush()  # the report is out whatever becomes of the figure
        title = f"{args.events} events, {args.background} background hits each"
        try:
            if summary is not None:
                plot_histogram(summary["histogram"], args.cut, args.figure, title)
            else:
                plot_momentum_sums(results, events, args.cut, args.figure, title)
        except OSError as failure:
            parser.exit(1, f"{parser.prog}: error: the figure {args.figure} was not written"
                           f" (the report above stands): {failure}\n")
        print(f"figure: {args.figure}")
    # Where the results stay in Parquet, "results" is None and "data" their directory.
    return {"results": results, "events": events, "found": found / n, "throughput": args.events / elapsed,
            "data": args.data, "histogram": (summary or {}).get("histogram")}


if __name__ == "__main__":
    main()
