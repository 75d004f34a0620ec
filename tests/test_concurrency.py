"""All four functions called at once from many threads on the very same input objects."""

import copy
import json
import random
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
from pyspark.sql import Row

import brumel
from hostile import check_filtered

THREADS = 16
ROUNDS = 4

rng = random.Random(20240611)


def ah():
    # random values: no two square sums tie, so each minimum is unique
    return {"pz": rng.uniform(-2, 2), "px": rng.uniform(-2, 2), "py": rng.uniform(-2, 2),
            "ke": rng.uniform(0, 5)}


def make_hit(i):
    h = {"t": 0.5 * i, "x": rng.uniform(-1, 1), "y": rng.uniform(-1, 1),
         "as_": {k: ah() for k in ("H+", "D+", "He+")}}
    if i % 3:
        h["flag"] = i - 6
    if i % 4 == 0:
        return Row(**h)
    if i % 4 == 1:
        h["as_"]["D+"] = Row(**h["as_"]["D+"])
    return h


def mixed(records):
    """Every third record as a Row, so both forms are read side by side."""
    return [Row(**r) if i % 3 == 0 else r for i, r in enumerate(records)]


COLUMNS = ([0.5 * i for i in range(300)], [float(-i) for i in range(300)],
           [rng.uniform(-1, 1) for _ in range(300)], [i - 150 for i in range(300)])
# the last two: one never combined, one left out by the white list
HITS = [make_hit(i) for i in range(12)] + [
    {"t": 99.0, "x": 0.0, "y": 0.0, "as_": {}},
    {"t": 98.0, "x": 0.0, "y": 0.0, "as_": {"mu": ah()}, "flag": 40},
]
WHITE = {"He+", "X"}
TRIPLES = mixed(brumel.combine(HITS, 3))
ONE_ROW, ONE_DICT = TRIPLES[6], TRIPLES[7]
ONE_WHITE = {"He+,H+,D+", "D+,D+,D+", "H+"}
COMBOS = mixed(brumel.combine(HITS, 2))
COMBO_WHITE = {"H+,D+", "D+,H+", "He+,He+"}
FREE = mixed([{"comb": [{"t": 1000.0 + 2 * i, "x": 0.0, "y": 0.0},
                        {"t": 1001.0 + 2 * i, "x": 1.0, "y": 1.0}], "flag": i}
              for i in range(40)])

INPUTS = (COLUMNS, HITS, WHITE, ONE_ROW, ONE_DICT, ONE_WHITE, COMBOS, COMBO_WHITE, FREE)

CALLS = {
    "zip3": lambda: brumel.zip_to_hits(*COLUMNS[:3]),
    "zip4": lambda: brumel.zip_to_hits(*COLUMNS),
    "combine": lambda: brumel.combine(HITS, 3),
    "combine-white": lambda: brumel.combine(HITS, 3, WHITE),
    "minsq-one": lambda: brumel.as_minsqsum(ONE_ROW),
    "minsq-one-white": lambda: brumel.as_minsqsum(ONE_DICT, ONE_WHITE),
    "minsq-list": lambda: brumel.as_minsqsum(COMBOS),
    "minsq-list-white": lambda: brumel.as_minsqsum(COMBOS, COMBO_WHITE),
    "filter-free": lambda: brumel.filter_duphits(FREE),
    "filter": lambda: brumel.filter_duphits(COMBOS),
}


def test_threads_share_inputs():
    snapshot = copy.deepcopy(INPUTS)
    expected = {name: call() for name, call in CALLS.items()}
    # each combination in output form, to check the filtered subsets against
    forms = [brumel.filter_duphits([c])[0] for c in COMBOS]
    check_filtered(expected["filter"], forms)
    assert expected["filter-free"] == [brumel.filter_duphits([c])[0] for c in FREE]
    assert len(expected["combine"]) == 286 and len(expected["combine-white"]) == 220
    assert len(expected["minsq-one-white"]["as_"]) == 1
    assert 0 < len(expected["minsq-list-white"]) < len(COMBOS)

    names = list(CALLS)
    start = threading.Barrier(THREADS)

    def worker(k):
        start.wait()
        for r in range(ROUNDS):
            # each thread starts at another call, so different functions overlap
            for j in range(len(names)):
                name = names[(k + r + j) % len(names)]
                got = CALLS[name]()
                if name == "filter":
                    check_filtered(got, forms)
                else:
                    assert got == expected[name], name
        return k

    with ThreadPoolExecutor(THREADS) as pool:
        assert sorted(pool.map(worker, range(THREADS))) == list(range(THREADS))

    assert INPUTS == snapshot
    # repr also sees Row field names, which Row equality ignores; set order is hash order
    assert [repr(x) for x in INPUTS if not isinstance(x, set)] == \
           [repr(x) for x in snapshot if not isinstance(x, set)]


# Two result builds interleaved by Python code that the first one calls: a codec error
# handler registered as "strict", which decoding a non-UTF-8 bytes key reaches. Thread A
# waits inside the handler until B's build is inside it too, and B waits there until A
# has returned. Then a single-record result is built on its own.
INTERLEAVED = r"""
import codecs, json, sys, threading
import brumel

BAD = b"\xff"
A = {"pz": 1.0, "px": 2.0, "py": 3.0, "ke": 4.0}
a_inside, b_inside, a_returned = threading.Event(), threading.Event(), threading.Event()
reached = []


def handler(error):
    if not isinstance(error, UnicodeDecodeError) or error.object != BAD:
        raise error
    name = threading.current_thread().name
    reached.append(name)
    if name == "A":
        a_inside.set()
        b_inside.wait(20)
    else:
        b_inside.set()
        a_returned.wait(20)
    return (name, error.end)


codecs.register_error("strict", handler)
results = {}


def build(name):
    if name == "B":
        a_inside.wait(20)
    results[name] = brumel.as_minsqsum([{"comb": [], "as_": {BAD: A}}])
    if name == "A":
        a_returned.set()


threads = [threading.Thread(target=build, args=(name,), name=name) for name in "AB"]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
results["one"] = brumel.as_minsqsum({"comb": [], "as_": {"k": A}})
print(json.dumps({"reached": reached, "results": results}))
"""


def test_result_builds_interleaved_by_python_code():
    done = subprocess.run([sys.executable, "-c", INTERLEAVED], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, f"child exited with {done.returncode}: {done.stderr[-2000:]}"
    report = json.loads(done.stdout)
    if not report["reached"]:
        pytest.skip("this Python decodes strictly without asking the error handler registry")
    assert report["reached"] == ["A", "B"]
    a = {"pz": 1.0, "px": 2.0, "py": 3.0, "ke": 4.0}
    # each build decoded its key through its own thread's handler call
    assert report["results"] == {"A": [{"comb": [], "as_": {"A": a}}],
                                 "B": [{"comb": [], "as_": {"B": a}}],
                                 "one": {"comb": [], "as_": {"k": a}}}
