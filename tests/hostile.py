"""Objects that misbehave while brumel reads them, and a shape check for results.

Shared by the hostile-input, leak and load tests.
"""

import math
import os

from pyspark.sql import Row

# ASan keeps freed memory in quarantine and maps terabytes of shadow memory, so
# memory figures and address-space limits mean nothing under it. tools/test.sh
# sets BRUMEL_SANITIZED for its sanitizer run (see conftest.py).
SANITIZED = bool(os.environ.get("BRUMEL_SANITIZED")) or "libasan" in os.environ.get("LD_PRELOAD", "")

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


class Boom(Exception):
    """Raised by the objects below, so a test can tell their errors from brumel's."""


class HitRow(Row):
    pass


class RaisingRow(Row):
    def asDict(self, recursive=False):
        raise Boom("asDict")


class ListRow(Row):
    """Breaks asDict's contract: gives the field pairs, not a dict."""

    def asDict(self, recursive=False):
        return list(zip(self.__fields__, self))


class RaisingGetDict(dict):
    """Membership works, fetching a present key fails."""

    def __getitem__(self, key):
        raise Boom("getitem")


class RaisingDictRow(Row):
    """asDict gives a dict whose lookups fail."""

    def asDict(self, recursive=False):
        return RaisingGetDict(zip(self.__fields__, self))


class RaisingSeq:
    """A sequence of items whose element `fail_at` can't be read."""

    def __init__(self, items, fail_at=0):
        self.items = list(items)
        self.fail_at = fail_at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise Boom("item")
        return self.items[i]


class RaisingSet(set):
    def __iter__(self):
        raise Boom("iter")


class RaisingNumber:
    """A number whose conversions fail: a converter must reject it, not raise."""

    def __float__(self):
        raise Boom("float")

    def __index__(self):
        raise Boom("index")


class EvilKey:
    """A dict key that collides with `target` and, once armed, fails every comparison.
    Unarmed it equals nothing, so dicts holding it can be built."""

    armed = False

    def __init__(self, target):
        self.target = target

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        if EvilKey.armed:
            raise Boom("eq")
        return NotImplemented

    def __repr__(self):
        return f"EvilKey({self.target!r})"


class Idx:
    """An int only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Idx({self.value})"


class FloatSub(float):
    pass


class HashableBytearray(bytearray):
    def __hash__(self):
        return hash(bytes(self))


# --------------------------------------------------------------------------
# Result shape

ANALYSIS_KEYS = ["pz", "px", "py", "ke"]


def check_analyses(as_):
    assert type(as_) is dict
    for key, a in as_.items():
        assert type(key) is str
        assert type(a) is dict and list(a) == ANALYSIS_KEYS
        assert all(type(v) is float for v in a.values())


def check_flag(rec, keys):
    assert list(rec) in (keys, keys + ["flag"]), list(rec)
    if "flag" in rec:
        assert type(rec["flag"]) is int and INT32_MIN <= rec["flag"] <= INT32_MAX


def check_hit(h):
    assert type(h) is dict
    check_flag(h, ["t", "x", "y", "as_"])
    assert all(type(h[k]) is float for k in "txy")
    check_analyses(h["as_"])


def check_combined(c, r=None):
    assert type(c) is dict
    check_flag(c, ["comb", "as_"])
    assert type(c["comb"]) is list
    if r is not None:
        assert len(c["comb"]) == r
    for h in c["comb"]:
        check_hit(h)
    check_analyses(c["as_"])


def check_result(name, result, r=None, one=False):
    """Asserts that `result` has the form `name` returns."""
    if one:
        check_combined(result)
        assert len(result["as_"]) <= 1
        return
    assert type(result) is list
    for rec in result:
        if name == "zip_to_hits":
            check_hit(rec)
            assert rec["as_"] == {}
        else:
            check_combined(rec, r if name == "combine" else None)
            if name == "as_minsqsum":
                assert len(rec["as_"]) == 1


def times(c):
    """The times a combined hit uses; a NaN time matches nothing."""
    return {h["t"] for h in c["comb"] if not math.isnan(h["t"])}


def check_filtered(kept, records, form=lambda c: c):
    """kept is a maximal subset of records (equal under `form`), in input order, no time
    used twice."""
    forms = [form(c) for c in records]
    positions, j = [], 0
    for c in kept:
        while j < len(records) and forms[j] != form(c):
            j += 1
        assert j < len(records), "not an input record, or out of order"
        positions.append(j)
        j += 1
    used = set()
    for c in kept:
        assert not times(c) & used
        used |= times(c)
    for i, c in enumerate(records):
        if i not in positions:
            assert times(c) & used, "a record that clashes with nothing was dropped"
