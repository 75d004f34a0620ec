"""Events of the example's simulation in bulk: examples/coincidence.py's simulate_event with its
distributions, drawn with NumPy for all events at once (not its random stream: other
numbers, the same physics), written as a Parquet dataset of the example's events (event,
hits, fragment_t) and reused by later runs.

    python bench/events.py 1000000            # build/bench/events-1000000-b2-s1/
"""
from __future__ import annotations

import argparse
import pathlib
import shutil
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

import brumel_arrow  # noqa: E402
import coincidence as co  # noqa: E402

EVENTS_PER_FILE = 500_000
EVENTS_PER_ROW_GROUP = 20_000


def time_of_flight(m: float, q: float, pz: np.ndarray) -> np.ndarray:
    a = q * co.FIELD * co.ACCELERATION_UNIT / m
    v = pz / m
    return (-v + np.sqrt(v * v + 2 * a * co.LENGTH)) / a


def simulate(rng: np.random.Generator, events: int, background: int) -> tuple:
    """t, x, y per hit (event by event: the fragments in FRAGMENTS order, then the
    background) and the fragments' times per event."""
    p1 = rng.normal(0, co.MOMENTUM_SPREAD, (events, 3))
    p2 = rng.normal(0, co.MOMENTUM_SPREAD, (events, 3))
    momenta = [p1, p2, -p1 - p2]
    per_event = len(co.FRAGMENTS) + background
    t = np.empty((events, per_event))
    x = np.empty((events, per_event))
    y = np.empty((events, per_event))
    for j, (name, p) in enumerate(zip(co.FRAGMENTS, momenta)):
        m, q = co.FRAGMENTS[name]
        tof = time_of_flight(m, q, p[:, 0])
        t[:, j] = tof + rng.normal(0, co.TIME_RESOLUTION, events)
        x[:, j] = p[:, 1] / m * tof + rng.normal(0, co.POSITION_RESOLUTION, events)
        y[:, j] = p[:, 2] / m * tof + rng.normal(0, co.POSITION_RESOLUTION, events)
    b = slice(len(co.FRAGMENTS), None)
    t[:, b] = rng.uniform(*co.BACKGROUND_TIMES, (events, background))
    x[:, b] = rng.uniform(-co.DETECTOR_HALF_WIDTH, co.DETECTOR_HALF_WIDTH, (events, background))
    y[:, b] = rng.uniform(-co.DETECTOR_HALF_WIDTH, co.DETECTOR_HALF_WIDTH, (events, background))
    return t, x, y, t[:, :len(co.FRAGMENTS)].copy()


def events_table(first: int, t: np.ndarray, x: np.ndarray, y: np.ndarray, fragment_t: np.ndarray) -> pa.Table:
    """The example's events table (co.events_table's as_ arithmetic) with their truth."""
    events, per_event = t.shape
    t, x, y = t.ravel(), x.ravel(), y.ravel()
    analyses = {}
    for name, (m, q) in co.FRAGMENTS.items():
        a = q * co.FIELD * co.ACCELERATION_UNIT / m
        pz = m * co.LENGTH / t - m * a * t / 2
        px, py = m * x / t, m * y / t
        analyses[name] = (pz, px, py, (pz * pz + px * px + py * py) / (2 * m) * co.ENERGY_UNIT)
    flag = (np.hypot(x, y) > co.EDGE_RADIUS).astype(np.int32)
    event = np.repeat(np.arange(first, first + events), per_event)
    table = brumel_arrow.hits_from_numpy(event, t, x, y, analyses, flag)
    k = fragment_t.shape[1]
    truth = pa.ListArray.from_arrays(pa.array(np.arange(events + 1, dtype=np.int32) * k),
                                     pa.array(fragment_t.ravel()))
    return table.append_column(co.TRUTH_FIELD, truth)


def dataset_path(events: int, background: int = 2, seed: int = 1) -> pathlib.Path:
    return ROOT / "build" / "bench" / f"events-{events}-b{background}-s{seed}"


def ensure(events: int, background: int = 2, seed: int = 1) -> pathlib.Path:
    """The dataset of these events, written unless a complete one is there."""
    path = dataset_path(events, background, seed)
    if (path / "_COMPLETE").exists():
        return path
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    rng = np.random.default_rng(seed)
    start = time.perf_counter()
    for number, first in enumerate(range(0, events, EVENTS_PER_FILE)):
        n = min(EVENTS_PER_FILE, events - first)
        table = events_table(first, *simulate(rng, n, background))
        pq.write_table(table, path / f"part-{number:04d}.parquet", row_group_size=EVENTS_PER_ROW_GROUP)
        print(f"  events {first + n:,} of {events:,} written ({time.perf_counter() - start:.0f} s)",
              file=sys.stderr, flush=True)
    (path / "_COMPLETE").write_text(f"{events}\n")
    return path


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("events", type=int)
    parser.add_argument("--background", type=int, default=2)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    path = ensure(args.events, args.background, args.seed)
    size = sum(f.stat().st_size for f in path.glob("*.parquet"))
    print(f"{path} ({size / 2**20:,.0f} MiB)")


if __name__ == "__main__":
    main()
