"""Objects that misbehave while brumel reads them, shared by every test that feeds brumel
something odd (the result checks are in forms.py)."""

import os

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
