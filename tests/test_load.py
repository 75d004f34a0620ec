"""Many threads hammer every overload for a few seconds with valid and invalid input,
each on shared inputs and on its own: every result equals the one computed alone
beforehand and holds only its caller's data, every invalid call raises its error."""

import copy
import random
import threading
import time
import traceback

from pyspark.sql import Row

import brumel
from hostile import Boom, RaisingGetDict, RaisingRow, check_filtered

THREADS = 12
DURATION = 3.0  # seconds of hammering


def analysis(rng):
    # random values: no two square sums tie, so each minimum is unique
    return {"pz": rng.uniform(-2, 2), "px": rng.uniform(-2, 2), "py": rng.uniform(-2, 2),
            "ke": rng.uniform(0, 5)}


class Inputs:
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
                 "as_": {k: analysis(rng) for k in keys[:1 + i % 3]}}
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
                                 "as_": {b"\xff": analysis(rng)}}]
        self.too_many_tuples = [{"t": self.base + i, "x": 0.0, "y": 0.0,
                                 "as_": {keys[0]: analysis(rng), keys[1]: analysis(rng)}}
                                for i in range(32)]
        self.too_many_combinations = [{"t": self.base + i, "x": 0.0, "y": 0.0,
                                       "as_": {keys[0]: analysis(rng)}} for i in range(64)]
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


def check(inputs, name, got, expected, forms):
    if name == "filter":
        check_filtered(got, forms)
    else:
        assert got == expected[name], name
    # nothing from another owner's inputs
    assert set(values(got, "t")) <= inputs.times, name
    assert all(k.startswith(inputs.prefix) for key in keys(got) for k in key.split(",")), name


def test_threads_under_load():
    shared = Inputs(-1)
    owners = [shared] + [Inputs(k) for k in range(THREADS)]
    expected = {id(o): alone(o) for o in owners}
    forms = {id(o): [brumel.filter_duphits([c])[0] for c in o.combos] for o in owners}
    for o in owners:
        check_filtered(expected[id(o)]["filter"], forms[id(o)])
        assert expected[id(o)]["filter-disjoint"] == brumel.filter_duphits(o.free)
    snapshot = copy.deepcopy([vars(o) for o in owners])

    errors, counts = [], [0] * THREADS
    start = threading.Barrier(THREADS)

    def worker(k):
        mine = [(o, list(o.calls().items())) for o in (owners[k + 1], shared)]
        rng = random.Random(k)
        try:
            start.wait()
            deadline = time.monotonic() + DURATION
            while time.monotonic() < deadline:
                inputs, calls = mine[rng.random() < 0.3]
                name, call = calls[rng.randrange(len(calls))]
                if name in ERRORS:
                    try:
                        call()
                    except ERRORS[name]:
                        pass
                    else:
                        raise AssertionError(f"{name}: no {ERRORS[name].__name__}")
                else:
                    check(inputs, name, call(), expected[id(inputs)], forms[id(inputs)])
                counts[k] += 1
        except BaseException:
            errors.append(f"thread {k}:\n{traceback.format_exc()}")

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, "\n".join(errors[:3])
    assert all(c > 50 for c in counts), counts
    after = [vars(o) for o in owners]
    assert after == snapshot
