"""Objects that misbehave while brumel reads them, shared by every test that feeds brumel
something odd (the result checks are in forms.py)."""

import contextlib
import inspect
import os
import types
from fractions import Fraction

import numpy

from pyspark.sql import Row

# ASan keeps freed memory in quarantine and maps terabytes of shadow memory, so
# memory figures and address-space limits mean nothing under it. tools/test.sh
# sets BRUMEL_SANITIZED for its sanitizer run (see conftest.py).
SANITIZED = bool(os.environ.get("BRUMEL_SANITIZED")) or "libasan" in os.environ.get("LD_PRELOAD", "")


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


class RaisingLen:
    """A sequence whose length can't be read."""

    def __len__(self):
        raise Boom("len")

    def __getitem__(self, i):
        return 1.0


class ReversedList(list):
    """A list whose [i] counts from the end and whose iteration raises: read by index, as
    every list is, it holds its items reversed."""

    def __getitem__(self, i):
        return list.__getitem__(self, -1 - i)

    def __iter__(self):
        raise Boom("iter")


class ReversedTuple(tuple):
    """The tuple of the same kind."""

    def __getitem__(self, i):
        return tuple.__getitem__(self, -1 - i)

    def __iter__(self):
        raise Boom("iter")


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
    # A plain bytearray can't be a set element or dict key at all.
    def __hash__(self):
        return hash(bytes(self))


# --------------------------------------------------------------------------
# Looking at hostile objects safely


def snap(v):
    """Everything reachable from v, read without running any of its own code (no
    __getitem__, __iter__, asDict, __eq__): the "unchanged" check for hostile arguments."""
    kind = type(v)
    if isinstance(v, float):
        return kind.__name__, float.hex(v)
    if isinstance(v, (int, str, bytes, bytearray, complex, range, Fraction, type(None))):
        return kind.__name__, repr(v)
    if isinstance(v, dict):
        return kind.__name__, id(v), [(snap(k), snap(x)) for k, x in list(dict.items(v))]
    if isinstance(v, Row):  # a tuple, with its field names beside it
        return (kind.__name__, id(v), getattr(v, "__fields__", None),
                [snap(x) for x in tuple.__iter__(v)])
    if isinstance(v, (list, tuple)):
        items = list.__iter__(v) if isinstance(v, list) else tuple.__iter__(v)
        return kind.__name__, id(v), [snap(x) for x in items]
    if isinstance(v, (set, frozenset)):
        items = set.__iter__(v) if isinstance(v, set) else frozenset.__iter__(v)
        return kind.__name__, id(v), sorted(repr(snap(x)) for x in items)
    if isinstance(v, numpy.ndarray):
        # flat: tolist() of a 2-D array makes new inner lists each time, of new ids
        return kind.__name__, id(v), v.dtype.str, v.shape, [snap(x) for x in v.ravel().tolist()]
    if inspect.isgenerator(v):  # must never be advanced
        return "generator", id(v), inspect.getgeneratorstate(v)
    if isinstance(v, types.MappingProxyType):
        return kind.__name__, id(v), [(snap(k), snap(x)) for k, x in v.items()]
    return kind.__name__, id(v), snap(vars(v)) if hasattr(v, "__dict__") else None


@contextlib.contextmanager
def armed():
    """Every EvilKey fails its comparisons while this lasts."""
    EvilKey.armed = True
    try:
        yield
    finally:
        EvilKey.armed = False


class LateLenFailure:
    """A sequence whose len() works once, then fails."""

    def __init__(self, items):
        self.items = items
        self.lens = 0

    def __len__(self):
        self.lens += 1
        if self.lens > 1:
            raise Boom("len")
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]
