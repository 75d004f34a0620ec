"""Many threads call every overload at once, with valid and invalid input: on the very same
input objects, or each on inputs of its own (and now and then on shared ones). Every result
equals the one computed alone beforehand and holds only its caller's data, every invalid call
raises its error, and no input is changed. Then two result builds interleaved by Python code,
and brumel_arrow's first calls in many threads at once."""

import copy
import json
import pathlib
import random
import subprocess
import sys
import threading
import traceback

import pytest
from pyspark.sql import Row

import brumel
from forms import check_filtered
from hostile import Boom, RaisingGetDict, RaisingRow
from records import random_analysis

pytestmark = pytest.mark.slow

THREADS = 16

# --------------------------------------------------------------------------
# One set of inputs, read by every thread at once: Rows side by side with dicts, a Row
# nested in a hit's analyses, long columns.

rng = random.Random(20240611)


rng = random.Random(20240611)


def make_hit(i):
    h = {"t": 0.5 * i, "x": rng.uniform(-1, 1), "y": rng.uniform(-1, 1),
         "as_": {k: random_analysis(rng) for k in ("H+", "D+", "He+")}}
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
    {"t": 98.0, "x": 0.0, "y": 0.0, "as_": {"mu": random_analysis(rng)}, "flag": 40},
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

SHARED_CALLS = {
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


# --------------------------------------------------------------------------
# Inputs of one owner each: times and keys no other owner uses, valid and invalid calls.

class Owner:
    """The inputs of one owner: times and keys no other owner uses."""

    def __init__(self, owner):
        rng = random.Random(owner)
        self.base = 1000.0 * (owner + 1)
        self.prefix = f"o{owner}:"
        n = 7
        self.times = {self.base + i for i in range(n)} | {self.base + 500 + i for i in range(12)}
        self.columns = ([self.base + i for i in range(n)], [rng.uniform(-1, 1) for _ in range(n)],
                        [rng.uniform(-1, 1) for _ in range(n)], [owner * 100 + i for i in range(n)])
        keys = [self.prefix + k for k in ("H+", "D+", "He+")]
        hits = []
        for i in range(n):
            h = {"t": self.base + i, "x": rng.uniform(-1, 1), "y": 0.0,
                 "as_": {k: random_analysis(rng) for k in keys[:1 + i % 3]}}
            if i % 2:
                h["flag"] = owner * 100 + i
            hits.append(Row(**h) if i % 3 == 0 else h)
        self.hits = hits
        self.white = {keys[1], "nothing"}
        combos = brumel.combine(hits, 2)
        self.combos = [Row(**c) if i % 4 == 0 else c for i, c in enumerate(combos)]
        self.combo_white = {f"{keys[0]},{keys[1]}", f"{keys[1]},{keys[0]}"}
        self.free = [{"comb": [{"t": self.base + 500 + i, "x": 0.0, "y": 0.0}], "flag": i}
                     for i in range(12)]
        # invalid ones
        self.bad_hits = hits + [{"t": self.base, "x": 0.0, "y": "0"}]
        self.raising_hits = hits + [RaisingRow(t=self.base, x=0.0, y=0.0)]
        self.not_utf8 = hits + [{"t": self.base, "x": 0.0, "y": 0.0,
                                 "as_": {b"\xff": random_analysis(rng)}}]
        self.too_many_tuples = [{"t": self.base + i, "x": 0.0, "y": 0.0,
                                 "as_": {keys[0]: random_analysis(rng), keys[1]: random_analysis(rng)}}
                                for i in range(32)]
        self.too_many_combinations = [{"t": self.base + i, "x": 0.0, "y": 0.0,
                                       "as_": {keys[0]: random_analysis(rng)}} for i in range(64)]
        self.raising_combos = self.combos + [RaisingGetDict(comb=[])]

    def calls(self):
        """Every call on these inputs, by name; ERRORS says which must fail."""
        return {
            "zip3": lambda: brumel.zip_to_hits(*self.columns[:3]),
            "zip4": lambda: brumel.zip_to_hits(*self.columns),
            "combine": lambda: brumel.combine(self.hits, 2),
            "combine-white-list": lambda: brumel.combine(self.hits, 3, self.white),
            "minsq-one": lambda: brumel.as_minsqsum(self.combos[0]),
            "minsq-one-white-list": lambda: brumel.as_minsqsum(self.combos[6], self.combo_white),
            "minsq-list": lambda: brumel.as_minsqsum(self.combos),
            "minsq-list-white-list": lambda: brumel.as_minsqsum(self.combos, self.combo_white),
            "filter": lambda: brumel.filter_duphits(self.combos),
            "filter-disjoint": lambda: brumel.filter_duphits(self.free),
            "zip-rejected": lambda: brumel.zip_to_hits(self.columns[0], ["x"], []),
            "combine-rejected": lambda: brumel.combine(self.bad_hits, 2),
            "combine-r-zero": lambda: brumel.combine(self.hits, 0),
            "combine-asDict-raises": lambda: brumel.combine(self.raising_hits, 2),
            "combine-not-utf8": lambda: brumel.combine(self.not_utf8, 1),
            "combine-too-many-tuples": lambda: brumel.combine(self.too_many_tuples, 31),
            "combine-too-many-combinations":
                lambda: brumel.combine(self.too_many_combinations, 32),
            "minsq-rejected": lambda: brumel.as_minsqsum(self.combos, ["not", "a", "set"]),
            "filter-getitem-raises": lambda: brumel.filter_duphits(self.raising_combos),
        }


ERRORS = {
    "zip-rejected": TypeError, "combine-rejected": TypeError, "combine-r-zero": IndexError,
    "combine-asDict-raises": Boom, "combine-not-utf8": UnicodeDecodeError,
    "combine-too-many-tuples": ValueError, "combine-too-many-combinations": MemoryError,
    "minsq-rejected": TypeError, "filter-getitem-raises": Boom,
}


def alone(inputs):
    """What each call gives when nothing else runs."""
    expected = {}
    for name, call in inputs.calls().items():
        if name in ERRORS:
            continue
        expected[name] = call()
    return expected


def values(x, name):
    """Every value under key `name` anywhere in x."""
    if isinstance(x, list):
        return [v for item in x for v in values(item, name)]
    if isinstance(x, dict):
        own = [x[name]] if name in x else []
        return own + [v for item in x.values() for v in values(item, name)]
    return []


def keys(x):
    """Every key of every "as_" anywhere in x."""
    if isinstance(x, list):
        return [k for item in x for k in keys(item)]
    if isinstance(x, dict):
        inner = [keys(v) for name, v in x.items() if name != "as_"]
        return list(x.get("as_", {})) + [k for found in inner for k in found]
    return []


def check_owned(inputs, name, got):
    """Nothing in `got` from another owner's inputs."""
    assert set(values(got, "t")) <= inputs.times, name
    assert all(k.startswith(inputs.prefix) for key in keys(got) for k in key.split(",")), name



# --------------------------------------------------------------------------


def shared_set():
    """(calls, expected, forms, owner) of the one shared set of inputs."""
    expected = {name: call() for name, call in SHARED_CALLS.items()}
    # each combination in output form, to check the filtered subsets against
    forms = [brumel.filter_duphits([c])[0] for c in COMBOS]
    check_filtered(expected["filter"], forms)
    assert expected["filter-free"] == [brumel.filter_duphits([c])[0] for c in FREE]
    assert len(expected["combine"]) == 286 and len(expected["combine-white"]) == 220
    assert len(expected["minsq-one-white"]["as_"]) == 1
    assert 0 < len(expected["minsq-list-white"]) < len(COMBOS)
    return list(SHARED_CALLS.items()), expected, forms, None


def owned_set(owner):
    calls = owner.calls()
    expected = alone(owner)
    forms = [brumel.filter_duphits([c])[0] for c in owner.combos]
    check_filtered(expected["filter"], forms)
    assert expected["filter-disjoint"] == brumel.filter_duphits(owner.free)
    return list(calls.items()), expected, forms, owner


# calls per thread: the shared calls are the long ones
@pytest.mark.parametrize("sharing, calls_per_thread", [
    pytest.param("shared", 40, id="shared"),
    pytest.param("own", 400, id="own"),
])
def test_threads(sharing, calls_per_thread):
    if sharing == "shared":
        inputs = INPUTS
        sets = [[shared_set()]] * THREADS
    else:
        owners = [Owner(-1)] + [Owner(k) for k in range(THREADS)]
        inputs = [vars(o) for o in owners]
        common = owned_set(owners[0])
        sets = [[owned_set(owners[k + 1]), common] for k in range(THREADS)]
    snapshot = copy.deepcopy(inputs)

    errors, counts = [], [0] * THREADS
    start = threading.Barrier(THREADS)

    def worker(k):
        pick = random.Random(k)
        try:
            start.wait()
            for i in range(calls_per_thread):
                # mostly its own inputs, now and then the shared ones
                calls, expected, forms, owner = sets[k][len(sets[k]) > 1 and pick.random() < 0.3]
                # each thread starts at another call, so different functions overlap
                name, call = calls[(k + i) % len(calls)]
                if name in ERRORS:
                    try:
                        call()
                    except ERRORS[name]:
                        pass
                    else:
                        raise AssertionError(f"{name}: no {ERRORS[name].__name__}")
                else:
                    got = call()
                    if name == "filter":
                        check_filtered(got, forms)
                    else:
                        assert got == expected[name], name
                    if owner is not None:
                        check_owned(owner, name, got)
                counts[k] += 1
        except BaseException:
            errors.append(f"thread {k}:\n{traceback.format_exc()}")

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, "\n".join(errors[:3])
    assert counts == [calls_per_thread] * THREADS
    assert inputs == snapshot
    if sharing == "shared":
        # repr also sees Row field names, which Row equality ignores; set order is hash order
        assert [repr(x) for x in inputs if not isinstance(x, set)] == \
               [repr(x) for x in snapshot if not isinstance(x, set)]


# Two result builds interleaved by Python code that the first one calls: a codec error
# handler registered as "strict", which decoding a non-UTF-8 bytes key reaches. Thread A
# waits inside the handler until B's build is inside it too, and B waits there until A
# has returned. Then a single-record result is built on its own.
INTERLEAVED = pathlib.Path(__file__).parent / "children" / "interleaved_builds.py"


def test_result_builds_interleaved_by_python_code():
    done = subprocess.run([sys.executable, INTERLEAVED], capture_output=True, text=True,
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


# The first calls of brumel_arrow in threads released together, in a fresh process each
# run: they used to deadlock inside pybind11's lazy set-up of NumPy's API (nearly every run
# with eight threads, one in two or three with two).
FIRST_KERNEL_CALLS = pathlib.Path(__file__).parent / "children" / "first_kernel_calls.py"


@pytest.mark.parametrize("threads", [2, 8])
def test_first_kernel_calls_in_many_threads(threads):
    pytest.importorskip("pyarrow")
    for _ in range(5):
        done = subprocess.run([sys.executable, FIRST_KERNEL_CALLS, str(threads)],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"child exited with {done.returncode}: {done.stderr[-2000:]}"
        assert json.loads(done.stdout) == [[15, 3]] * threads
