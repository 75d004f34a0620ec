"""The columnar chain (brumel_arrow) against vectorised NumPy and the record chain.

Run from the repository root, with brumel and pyarrow installed:

    python bench/columnar.py            # about four minutes
    python bench/columnar.py --quick    # a smoke run
    python bench/columnar.py --baseline /work/base/build/dev   # another build's kernel beside
    PYTHONPATH=build/dev ../venv-numba/bin/python bench/columnar.py   # with numba's contenders

Load
    Events of the time-of-flight simulation of examples/coincidence.py at n hits x k
    hypotheses = 5x3, 12x4, 20x5 (three fragments plus n - 3 background hits; the example's
    fragments plus S2+ and C2+), r = 3, the example's cut |sum p| < 0.02. Every contender
    starts from the same flat NumPy columns (one entry per hit: event number, t, x, y, flag,
    and pz, px, py, ke per hypothesis) and ends with the kept combinations, so the conversion
    in and out is inside the timing:

    columnar      hits_from_numpy -> combine_best -> pyarrow.compute cut -> filter_duphits ->
                  the kept table's columns as NumPy arrays; all events in one table.
    numpy/event   per event: every (combination, tuple) summed by broadcasting, from +0.0 in
                  comb order, the first hit's hypothesis fastest; argmin of the square sums;
                  the cut; filter_duphits as a loop over the few survivors. Combination
                  index arrays are made once per n, outside the timing.
    numpy/batch   the same over blocks of events at once (all events of a case share n),
                  about 2^16 tuples a block: larger blocks run slower, out of cache.
    record        per event: zip_to_hits and the as_ dicts, brumel.combine -> as_minsqsum ->
                  cut -> filter_duphits (the example's chain).

    combine_best alone, on the events as one table, is timed against the floor of its tuple
    search (bench/floor_tuples.c, built here by the C compiler: each combination's best tuple
    found by a hand loop over the kernel's own layout, the map items' pz, px, py columns,
    with the sums of the first two hits made once per pair into a table padded with NaN to
    whole vectors, the square sums four a vector with AVX2 (two without), their least kept in
    registers and found in the pass that holds it; no keys, no rows); "floor rows" is that
    search writing each combination's row as combine_best's columns hold it (row, comb, t, the
    joined key, the sums, the flag), into storage sized once, set beside combine_best with
    keep=[] (the same columns; checked equal to the bit) and, with --baseline DIR,
    against the kernel of another build (DIR/brumel_arrow/_kernel*, called through this
    build's brumel_arrow, so it must take the same arguments).

    With numba installed (a bench-only dependency, never brumel's: run this script with a
    Python that has it and brumel on PYTHONPATH), two contenders compiled by numba.njit:

    numba         the same search as the floor over values[event, hit, hypothesis, field],
                  plus the kept tuple's sums.
    numba chain   the whole chain in one loop over the buffers of the Arrow table of hits
                  (row and map offsets, t, the items' pz, px, py, ke as NumPy views, made
                  once): per combination the best tuple, the first two hits' sums made once
                  per pair; the cut on its square sum; filter_duphits' rule over each event's
                  survivors (a random order, greedy on the times). It is set beside "chain":
                  ours, Arrow in and Arrow out (combine_best with the cut fused, max_momentum=,
                  then filter_duphits), and "chain unfused" (combine_best, the pyarrow.compute
                  cut, filter_duphits), from the same table.

    Before timing, the best tuple of every combination is checked to be the same in all four
    chains, the floor and numba's search, the fused cut to be pyarrow's cut of the uncut result,
    and the survivors of the cut with their best tuples
    (keys and sums) the same in numba's chain, to the bit (the NumPy chains hold the key as
    hypothesis indices, not text: that only favours them).

Timing
    time.perf_counter; a repeat times every contender once on all events of the case, the
    order rotated from repeat to repeat; the figure is the best of the repeats per event.
    Compute floor: tuples x operations, with tuples = C(n, 3) k^3 and 12 floating-point
    operations per tuple that no exact method can skip (two additions for each of pz, px and
    py in comb order, three products and two additions for the square sum, one comparison);
    ke is summed for the kept tuple only. "ops/cycle" is that count over the time of
    combine_best alone (timed the same way), at the machine's nominal clock: the scalar
    floating-point units of a current x86 core retire about 2 to 4 such operations a cycle,
    the vector units two to four times as many. Cycles per tuple are at that nominal clock
    too (perf stat's cycle counter is not read: virtual machines often lack it).
"""
from __future__ import annotations

import argparse
import contextlib
import math
import os
import pathlib
import platform
import random
import subprocess
import sys
import sysconfig
from itertools import combinations

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
sys.path[:0] = [str(ROOT / "examples")]

import brumel  # noqa: E402
import brumel_arrow  # noqa: E402
import brumel_arrow._chain as chain  # noqa: E402
import coincidence  # noqa: E402
from _timing import best_times, load_build, load_extension  # noqa: E402

HYPOTHESES = {**coincidence.FRAGMENTS, "S2+": (32.0, 2.0), "C2+": (12.0, 2.0)}
CASES = [(5, 3, 2000), (12, 4, 200), (20, 5, 20)]  # n hits, k hypotheses, events
R = 3
CUT = 0.02
OPS_PER_TUPLE = 12
FIELDS = ("pz", "px", "py", "ke")


# ---- the same events for everyone ------------------------------------------------------

def simulate(n, k, events):
    """Flat columns: event, t, x, y, flag, and per hypothesis key (pz, px, py, ke)."""
    rng = random.Random(f"columnar {n}x{k}")
    names = list(HYPOTHESES)[:k]
    ev, t, x, y = [], [], [], []
    for e in range(events):
        te, xe, ye, _ = coincidence.simulate_event(rng, n - 3)
        ev += [e] * n
        t += te
        x += xe
        y += ye
    values = {name: [[] for _ in FIELDS] for name in names}
    for a, b, c in zip(t, x, y):
        for name in names:
            result = coincidence.analyse(a, b, c, *HYPOTHESES[name])
            for column, field in zip(values[name], FIELDS):
                column.append(result[field])
    t, x, y = np.array(t), np.array(x), np.array(y)
    flag = (np.hypot(x, y) > coincidence.EDGE_RADIUS).astype(np.int32)
    analyses = {name: tuple(np.array(c) for c in cols) for name, cols in values.items()}
    return {"event": np.array(ev, np.int64), "t": t, "x": x, "y": y, "flag": flag, "analyses": analyses,
            "n": n, "k": k, "events": events}


# ---- columnar ---------------------------------------------------------------------------

def columnar_chain(d):
    data = brumel_arrow.hits_from_numpy(d["event"], d["t"], d["x"], d["y"], d["analyses"], d["flag"])
    best = brumel_arrow.combine_best(data, R, threads=1)
    sq = pc.add(pc.add(pc.multiply(best["pz"], best["pz"]), pc.multiply(best["px"], best["px"])),
                pc.multiply(best["py"], best["py"]))
    kept = brumel_arrow.filter_duphits(best.filter(pc.less(sq, CUT * CUT)), threads=1)
    comb = kept["comb"].combine_chunks()
    return best, {"row": kept["row"].to_numpy(), "comb": comb.values.to_numpy().reshape(-1, R),
                  "key": kept["key"].to_numpy(zero_copy_only=False), "pz": kept["pz"].to_numpy(),
                  "px": kept["px"].to_numpy(), "py": kept["py"].to_numpy(), "ke": kept["ke"].to_numpy(),
                  "flag": kept["flag"].to_numpy(zero_copy_only=False)}


# ---- NumPy --------------------------------------------------------------------------------

def numpy_setup(d):
    """Per-event arrays: values[e, hit, hypothesis, field], times, flags; combination indices."""
    n, k, events = d["n"], d["k"], d["events"]
    names = list(d["analyses"])
    values = np.empty((events, n, k, 4))
    for j, name in enumerate(names):
        for f in range(4):
            values[:, :, j, f] = d["analyses"][name][f].reshape(events, n)
    combos = np.array(list(combinations(range(n), R)), np.intp)
    return {"values": values, "t": d["t"].reshape(events, n), "flag": d["flag"].reshape(events, n),
            "combos": combos, "k": k}


def numpy_best(values, combos, k):
    """values[E, n, k, 4] -> per (event, combination): best flat tuple index and its sums."""
    v = values[:, combos]  # E, m, 3, k, 4
    # Tuples in record order: axes (hit2, hit1, hit0), the first hit's hypothesis fastest.
    s = (0.0 + v[:, :, 0, None, None, :, :]) + v[:, :, 1, None, :, None, :]
    s = s + v[:, :, 2, :, None, None, :]  # E, m, k, k, k, 4
    s = s.reshape(s.shape[0], s.shape[1], k ** 3, 4)
    pz, px, py = s[..., 0], s[..., 1], s[..., 2]
    sq = (pz * pz + px * px) + py * py
    best = sq.argmin(axis=2)
    sums = np.take_along_axis(s, best[:, :, None, None], axis=2)[:, :, 0, :]
    return best, sums


def numpy_filter(rng, rows, times):
    """filter_duphits over the survivors: per row value, a random order, greedy."""
    kept = np.zeros(len(rows), bool)
    order = np.lexsort((rng.random(len(rows)), rows))
    used, current = set(), None
    for i in order:
        if rows[i] != current:
            used, current = set(), rows[i]
        ts = times[i]
        if not any(x in used for x in ts):
            kept[i] = True
            used.update(x for x in ts if x == x)
    return kept


def numpy_chain(s, block):
    values, combos, k = s["values"], s["combos"], s["k"]
    rng = np.random.default_rng()
    outs, bests = [], []
    for start in range(0, values.shape[0], block):
        best, sums = numpy_best(values[start:start + block], combos, k)
        sq = (sums[..., 0] * sums[..., 0] + sums[..., 1] * sums[..., 1]) + sums[..., 2] * sums[..., 2]
        e, c = np.nonzero(sq < CUT * CUT)
        rows = e + start
        times = s["t"][rows[:, None], combos[c]]
        kept = numpy_filter(rng, rows, times.tolist())
        digits = np.stack([best[e, c] % k, best[e, c] // k % k, best[e, c] // (k * k)], axis=1)
        outs.append({"row": rows[kept], "comb": combos[c[kept]], "key": digits[kept],
                     "sums": sums[e[kept], c[kept]], "flag": s["flag"][rows[kept][:, None], combos[c[kept]]].max(1)})
        bests.append((best, sums))
    return bests, outs


# ---- record -------------------------------------------------------------------------------

def record_chain(d):
    n, names = d["n"], list(d["analyses"])
    cols = {name: [c.tolist() for c in d["analyses"][name]] for name in names}
    t, x, y, flag = d["t"].tolist(), d["x"].tolist(), d["y"].tolist(), d["flag"].tolist()
    out = []
    for e in range(d["events"]):
        lo = e * n
        hits = brumel.zip_to_hits(t[lo:lo + n], x[lo:lo + n], y[lo:lo + n], flag[lo:lo + n])
        for i, h in enumerate(hits, lo):
            h["as_"] = {name: {"pz": c[0][i], "px": c[1][i], "py": c[2][i], "ke": c[3][i]}
                        for name, c in cols.items()}
        best = brumel.as_minsqsum(brumel.combine(hits, R))
        conserving = [c for c in best if coincidence.momentum_sum_squared(c) < CUT * CUT]
        out.append((best, brumel.filter_duphits(conserving)))
    return out


# ---- the floor and another build --------------------------------------------------------------

def floor_tuples():
    build = ROOT / "build" / "bench"
    build.mkdir(parents=True, exist_ok=True)
    target = build / ("floor_tuples" + sysconfig.get_config_var("EXT_SUFFIX"))
    source = BENCH / "floor_tuples.c"
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["cc", "-O3", "-ffp-contract=off", "-shared", "-fPIC",
                        "-I" + sysconfig.get_paths()["include"], str(source), "-o", str(target)], check=True)
    return load_extension("floor_tuples", target)


def flat_entries(d):
    """The map items' columns as the kernel reads them: entry h * k + j is hypothesis j of hit h."""
    names = list(d["analyses"])
    return [np.ascontiguousarray(np.stack([d["analyses"][name][f] for name in names], axis=1).ravel())
            for f in range(4)]


def floor_best(floor, d):
    pz, px, py, _ = flat_entries(d)
    n, k, events = d["n"], d["k"], d["events"]
    out = np.empty(events * math.comb(n, R), np.int64)
    return lambda: floor.best(pz, px, py, events, n, k, out), out


def floor_rows(floor, d):
    """The floor's search plus each combination's row written as combine_best's columns hold it
    (keep=[]), into storage sized once for every combination; the run and its columns."""
    pz, px, py, ke = flat_entries(d)
    n, k, events = d["n"], d["k"], d["events"]
    names = [name.encode() for name in d["analyses"]]
    lengths = np.tile(np.array([len(name) for name in names], np.int32), events * n)
    key_offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    key_bytes = b"".join(names) * (events * n) + bytes(16)  # room for its 16-byte copies
    rows = events * math.comb(n, R)
    out = {"best": np.empty(rows, np.int64), "row": np.empty(rows, np.int64),
           "comb": np.empty(R * rows, np.int32), "comb_offsets": np.empty(rows + 1, np.int32),
           "t": np.empty(R * rows), "key_offsets": np.empty(rows + 1, np.int32),
           "key_bytes": np.empty(rows * (R * int(lengths.max()) + R - 1) + 16, np.uint8),
           **{f: np.empty(rows) for f in FIELDS},
           "flag": np.empty(rows, np.int32), "flag_bitmap": np.empty((rows + 7) // 8, np.uint8)}
    t, flag = np.ascontiguousarray(d["t"]), np.ascontiguousarray(d["flag"], np.int32)

    def run():
        return floor.best_rows(pz, px, py, ke, t, flag, key_offsets, key_bytes, events, n, k,
                               *out.values())
    return run, out


def check_floor_rows(floor, d, data):
    run, out = floor_rows(floor, d)
    size = run()
    best = brumel_arrow.combine_best(data, R, threads=1, keep=[])
    same = (best["row"].to_numpy().tolist() == out["row"].tolist()
            and best["flag"].to_numpy().tolist() == out["flag"].tolist()
            and best["comb"].combine_chunks().values.to_numpy().tolist() == out["comb"].tolist()
            and best["t"].combine_chunks().values.to_numpy().tobytes() == out["t"].tobytes()
            and best["key"].combine_chunks().buffers()[2].to_pybytes()[:size]
            == out["key_bytes"][:size].tobytes()
            and all(best[f].to_numpy().tobytes() == out[f].tobytes() for f in FIELDS))
    assert same, "the floor's rows differ from combine_best's"


def numba_search():
    """The floor's search in numba, with the kept tuple's sums; None without numba."""
    try:
        import numba
    except ImportError:
        return None

    @numba.njit
    def search(values, combos, best, sums):
        events, k = values.shape[0], values.shape[2]
        table = k * k
        pz, px, py = np.empty(table), np.empty(table), np.empty(table)
        for e in range(events):
            a0, b0 = -1, -1
            for c in range(combos.shape[0]):
                a, b, h = combos[c, 0], combos[c, 1], combos[c, 2]
                if a != a0 or b != b0:  # the table of the first two hits, per pair
                    a0, b0 = a, b
                    for d1 in range(k):
                        for d0 in range(k):
                            pz[d0 + k * d1] = (0.0 + values[e, a, d0, 0]) + values[e, b, d1, 0]
                            px[d0 + k * d1] = (0.0 + values[e, a, d0, 1]) + values[e, b, d1, 1]
                            py[d0 + k * d1] = (0.0 + values[e, a, d0, 2]) + values[e, b, d1, 2]
                least, at = np.inf, 0
                for d2 in range(k):
                    lz, lx, ly = values[e, h, d2, 0], values[e, h, d2, 1], values[e, h, d2, 2]
                    for i in range(table):
                        z, x, y = pz[i] + lz, px[i] + lx, py[i] + ly
                        sq = (z * z + x * x) + y * y
                        if sq < least:
                            least, at = sq, i + table * d2
                row = e * combos.shape[0] + c
                best[row] = at
                digits = (at % k, at // k % k, at // table)
                for f in range(4):
                    sums[row, f] = ((0.0 + values[e, a, digits[0], f]) + values[e, b, digits[1], f]) \
                        + values[e, h, digits[2], f]

    return search


def numba_chain_of():
    """The whole chain in numba over the kernel's flat arrays (the Arrow buffers of the hits:
    row and map offsets, t, the items' pz, px, py, ke): per combination the best tuple, the
    first two hits' sums made once per pair; the cut on its square sum; filter_duphits' rule
    over the survivors of each event. None without numba."""
    try:
        import numba
    except ImportError:
        return None

    @numba.njit
    def chain(row_offsets, map_offsets, t, pz, px, py, ke, cut2, seed, out_row, out_comb, out_order,
              out_sums, kept):
        np.random.seed(seed)
        most = 0
        for h in range(len(map_offsets) - 1):
            most = max(most, map_offsets[h + 1] - map_offsets[h])
        tz, tx, ty = np.empty(most * most), np.empty(most * most), np.empty(most * most)
        used = np.empty(3 * len(out_row))
        m = 0
        for e in range(len(row_offsets) - 1):
            h0, h1 = row_offsets[e], row_offsets[e + 1]
            start = m
            for a in range(h0, h1):
                ea, ka = map_offsets[a], map_offsets[a + 1] - map_offsets[a]
                for b in range(a + 1, h1):
                    eb, kb = map_offsets[b], map_offsets[b + 1] - map_offsets[b]
                    size = ka * kb
                    for d1 in range(kb):
                        for d0 in range(ka):
                            tz[d0 + ka * d1] = (0.0 + pz[ea + d0]) + pz[eb + d1]
                            tx[d0 + ka * d1] = (0.0 + px[ea + d0]) + px[eb + d1]
                            ty[d0 + ka * d1] = (0.0 + py[ea + d0]) + py[eb + d1]
                    for c in range(b + 1, h1):
                        ec, kc = map_offsets[c], map_offsets[c + 1] - map_offsets[c]
                        z, x, y = tz[0] + pz[ec], tx[0] + px[ec], ty[0] + py[ec]
                        least, at = (z * z + x * x) + y * y, 0
                        if least == least:  # a NaN first tuple stays
                            for d2 in range(kc):
                                lz, lx, ly = pz[ec + d2], px[ec + d2], py[ec + d2]
                                for i in range(size):
                                    z, x, y = tz[i] + lz, tx[i] + lx, ty[i] + ly
                                    sq = (z * z + x * x) + y * y
                                    if sq < least:
                                        least, at = sq, i + size * d2
                        if least < cut2:
                            d0, d1, d2 = at % ka, at // ka % kb, at // size
                            out_row[m] = e
                            out_comb[m, 0], out_comb[m, 1], out_comb[m, 2] = a - h0, b - h0, c - h0
                            out_order[m] = at
                            for f, col in enumerate((pz, px, py, ke)):
                                out_sums[m, f] = ((0.0 + col[ea + d0]) + col[eb + d1]) + col[ec + d2]
                            m += 1
            # filter_duphits over the event's survivors: a random order, greedy on the times
            held = 0
            for v in np.random.permutation(m - start):
                i = start + v
                clash = False
                for j in range(3):
                    tj = t[h0 + out_comb[i, j]] + 0.0
                    for u in range(held):
                        clash = clash or used[u] == tj
                kept[i] = not clash
                if not clash:
                    for j in range(3):
                        tj = t[h0 + out_comb[i, j]] + 0.0
                        if tj == tj:
                            used[held] = tj
                            held += 1
        return m

    return chain


def numba_chain_job(chain_fn, data):
    """numba's chain on the buffers of the hits of `data` (views, made once)."""
    hits = data.column("hits").combine_chunks()
    items = hits.values.field("as_")
    combos = sum(math.comb(len(row), R) for row in hits.to_pylist())
    args = (hits.offsets.to_numpy().astype(np.int64), items.offsets.to_numpy().astype(np.int64),
            hits.values.field("t").to_numpy(),
            *(items.items.field(f).to_numpy() for f in FIELDS), CUT * CUT)
    out = (np.empty(combos, np.int64), np.empty((combos, 3), np.int64), np.empty(combos, np.int64),
           np.empty((combos, 4)), np.zeros(combos, np.bool_))

    def run():
        m = chain_fn(*args, random.getrandbits(31), *out)
        return [o[:m] for o in out]
    return run


def arrow_chain(data):
    """Our chain, Arrow in and Arrow out: combine_best with the cut fused, filter_duphits."""
    return brumel_arrow.filter_duphits(brumel_arrow.combine_best(data, R, threads=1, max_momentum=CUT),
                                       threads=1)


def arrow_cut(best):
    sq = pc.add(pc.add(pc.multiply(best["pz"], best["pz"]), pc.multiply(best["px"], best["px"])),
                pc.multiply(best["py"], best["py"]))
    return best.filter(pc.less(sq, CUT * CUT))


def arrow_chain_unfused(data):
    """The same with the cut in pyarrow.compute on every combination's row."""
    return brumel_arrow.filter_duphits(arrow_cut(brumel_arrow.combine_best(data, R, threads=1)), threads=1)


def numba_best(search, s):
    values = np.ascontiguousarray(s["values"])
    rows = values.shape[0] * len(s["combos"])
    best, sums = np.empty(rows, np.int64), np.empty((rows, 4))
    return lambda: search(values, s["combos"], best, sums), best, sums


@contextlib.contextmanager
def kernel_of(module):
    """This build's brumel_arrow over another build's kernel."""
    saved = chain._combine_arrays
    chain._combine_arrays = module.combine_best_arrays
    try:
        yield
    finally:
        chain._combine_arrays = saved


def combine_with(module, data):
    def run():
        with kernel_of(module):
            return brumel_arrow.combine_best(data, R, threads=1)
    return run


# ---- the check and the timing ---------------------------------------------------------------

def check_same_best(d, s, floor, baseline, search, numba_chain):
    best, _ = columnar_chain(d)
    names = list(d["analyses"])
    col = best.to_pydict()
    got = [(r, tuple(c), key, *(col[f][i] for f in FIELDS)) for i, (r, c, key) in
           enumerate(zip(col["row"], col["comb"], col["key"]))]
    records = []
    for e, (b, _) in enumerate(record_chain(d)):
        for c in b:
            ((key, a),) = c["as_"].items()
            pos = tuple(int(np.flatnonzero(s["t"][e] == h["t"])[0]) for h in c["comb"])
            records.append((e, pos, key, *(a[f] for f in FIELDS)))
    assert got == records, "columnar and record chains differ"
    for block in (1, 64):
        bests, _ = numpy_chain(s, block)
        best_idx = np.concatenate([b for b, _ in bests]).ravel()
        sums = np.concatenate([x for _, x in bests]).reshape(-1, 4)
        k = d["k"]
        keys = [",".join(names[i] for i in (b % k, b // k % k, b // (k * k))) for b in best_idx.tolist()]
        assert keys == [g[2] for g in got] and sums.tolist() == [list(g[3:]) for g in got], \
            f"numpy chain (block {block}) differs"
    run, out = floor_best(floor, d)
    run()
    assert out.tolist() == best_idx.tolist(), "the floor's best tuples differ"
    if search is not None:
        run, found, found_sums = numba_best(search, s)
        run()
        assert found.tolist() == best_idx.tolist() and found_sums.tolist() == sums.tolist(), \
            "numba's best tuples differ"
    data = brumel_arrow.hits_from_numpy(d["event"], d["t"], d["x"], d["y"], d["analyses"], d["flag"])
    assert brumel_arrow.combine_best(data, R, threads=1, max_momentum=CUT).equals(arrow_cut(best)), \
        "the fused cut differs from pyarrow's"
    if baseline is not None:
        assert combine_with(baseline, data)().equals(best), "the baseline's combine_best differs"
    if numba_chain is not None:
        row, comb, order, sums, kept = numba_chain_job(numba_chain, data)()
        k = d["k"]
        mine = [g for g in got if (g[3] * g[3] + g[4] * g[4]) + g[5] * g[5] < CUT * CUT]
        theirs = [(r, tuple(c), ",".join(names[i] for i in (o % k, o // k % k, o // (k * k))), *x)
                  for r, c, o, x in zip(row.tolist(), comb.tolist(), order.tolist(), sums.tolist())]
        assert mine == theirs, "numba's chain finds other best tuples"


def nominal_ghz():
    try:
        with open("/proc/cpuinfo") as f:
            mhz = [float(line.split(":")[1]) for line in f if line.startswith("cpu MHz")]
        return max(mhz) / 1000
    except (OSError, ValueError):
        return 3.0


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer events and repeats")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--baseline", metavar="DIR",
                        help="a build directory whose brumel_arrow kernel is timed beside this one's")
    args = parser.parse_args(argv)
    repeats = 2 if args.quick else args.repeats
    ghz = nominal_ghz()
    floor = floor_tuples()
    baseline = load_build(args.baseline, "brumel_arrow._kernel") if args.baseline else None
    search = numba_search()
    numba_chain = numba_chain_of()
    rows = []
    for n, k, events in CASES:
        if args.quick:
            events = max(events // 10, 2)
        d = simulate(n, k, events)
        s = numpy_setup(d)
        check_same_best(d, s, floor, baseline, search, numba_chain)
        tuples = math.comb(n, R) * k ** R
        block = max(1, 2**16 // tuples)
        data = brumel_arrow.hits_from_numpy(d["event"], d["t"], d["x"], d["y"], d["analyses"], d["flag"])
        check_floor_rows(floor, d, data)
        jobs = {"columnar": lambda: columnar_chain(d), "numpy/event": lambda: numpy_chain(s, 1),
                "numpy/batch": lambda: numpy_chain(s, block), "record": lambda: record_chain(d),
                "kernel": lambda: brumel_arrow.combine_best(data, R, threads=1),
                "kernel keep=[]": lambda: brumel_arrow.combine_best(data, R, threads=1, keep=[]),
                "floor": floor_best(floor, d)[0], "floor rows": floor_rows(floor, d)[0],
                "chain": lambda: arrow_chain(data), "chain unfused": lambda: arrow_chain_unfused(data)}
        if baseline is not None:
            jobs["baseline"] = combine_with(baseline, data)
        if search is not None:
            jobs["numba"] = numba_best(search, s)[0]
            jobs["numba chain"] = numba_chain_job(numba_chain, data)
        t = {name: v / events for name, v in best_times(jobs, repeats).items()}
        ops_per_cycle = tuples * OPS_PER_TUPLE / (t["kernel"] * ghz * 1e9)
        rows.append((f"{n}×{k}", tuples, block, t, ops_per_cycle))

    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, {ghz:.2f} GHz nominal, "
          f"Python {platform.python_version()}, NumPy {np.__version__}, pyarrow {pa.__version__}; "
          f"best of {repeats}, per event, one core")
    print()
    print("| n×k | tuples/event | columnar | numpy/event | numpy/batch (events/block) | record "
          "| numpy/event ÷ columnar | numpy/batch ÷ columnar | record ÷ columnar "
          "| combine_best alone | ns/tuple | ops/cycle |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for case, tuples, block, t, ops_per_cycle in rows:
        c = t["columnar"]
        print(f"| {case} | {tuples:,} | {fmt(c)} | {fmt(t['numpy/event'])} | {fmt(t['numpy/batch'])} ({block}) "
              f"| {fmt(t['record'])} | {t['numpy/event'] / c:.1f}× | {t['numpy/batch'] / c:.1f}× "
              f"| {t['record'] / c:.0f}× | {fmt(t['kernel'])} | {t['kernel'] / tuples * 1e9:.2f} "
              f"| {ops_per_cycle:.1f} |")
    print()
    print("combine_best alone" + (f" (this build, and {args.baseline})" if baseline else "")
          + ", ns per tuple, against the floor of its tuple search:")
    print()
    print("| n×k | combine_best | " + ("baseline | baseline ÷ combine_best | " if baseline else "")
          + "floor | combine_best ÷ floor | keep=[] | floor rows | keep=[] ÷ floor rows |"
          + (" numba | numba ÷ combine_best |" if search else ""))
    print("|---|---:|" + ("---:|---:|" if baseline else "") + "---:|---:|---:|---:|---:|"
          + ("---:|---:|" if search else ""))
    for case, tuples, block, t, ops_per_cycle in rows:
        ns = {name: t[name] / tuples * 1e9 for name in t}
        other = f"{ns['baseline']:.2f} | {t['baseline'] / t['kernel']:.2f}× | " if baseline else ""
        jit = f" {ns['numba']:.2f} | {t['numba'] / t['kernel']:.2f}× |" if search else ""
        print(f"| {case} | {ns['kernel']:.2f} | {other}{ns['floor']:.2f} | {t['kernel'] / t['floor']:.2f}× "
              f"| {ns['kernel keep=[]']:.2f} | {ns['floor rows']:.2f} "
              f"| {t['kernel keep=[]'] / t['floor rows']:.2f}× |{jit}")
    print()
    print(f"The chain, Arrow in and Arrow out: combine_best with the cut fused (max_momentum=), "
          f"filter_duphits; unfused: the cut in pyarrow.compute between them. Against numba's chain "
          f"on the same buffers; per event, and per tuple in ns and in cycles at {ghz:.2f} GHz:")
    print()
    print("| n×k | chain | chain unfused | " + ("numba chain | numba chain ÷ chain | numba chain ÷ unfused | "
                                                 if search else "")
          + "chain ns/tuple | chain cycles/tuple | combine_best cycles/tuple | floor cycles/tuple |"
          + (" numba chain cycles/tuple |" if search else ""))
    print("|---|---:|---:|" + ("---:|---:|---:|" if search else "") + "---:|---:|---:|---:|"
          + ("---:|" if search else ""))
    for case, tuples, block, t, ops_per_cycle in rows:
        ns = {name: t[name] / tuples * 1e9 for name in t}
        jit = (f"{fmt(t['numba chain'])} | {t['numba chain'] / t['chain']:.2f}× "
               f"| {t['numba chain'] / t['chain unfused']:.2f}× | " if search else "")
        jit_cycles = f" {ns['numba chain'] * ghz:.2f} |" if search else ""
        print(f"| {case} | {fmt(t['chain'])} | {fmt(t['chain unfused'])} | {jit}{ns['chain']:.2f} "
              f"| {ns['chain'] * ghz:.2f} | {ns['kernel'] * ghz:.2f} | {ns['floor'] * ghz:.2f} |{jit_cycles}")


if __name__ == "__main__":
    main()
