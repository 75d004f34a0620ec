"""Thousands of calls, successful and failing, leave no references and no memory behind."""

import ctypes
import gc
import itertools
import mmap
import sys
import tracemalloc

import pytest
from pyspark.sql import Row

import brumel
from hostile import SANITIZED, Boom, RaisingGetDict, RaisingRow, RaisingSeq, RaisingSet
from memory import HAS_MALLINFO2, anonymous, heap_in_use

pytestmark = pytest.mark.slow

CALLS = 1500
WARMUP = 150
# A leak grows in every window of CALLS calls; noise (a cache or free list filling, an
# arena's first pages, pages faulted back in after reclaim) grows a figure once, in one
# window at most. A figure leaks when it grows beyond its slack in every window.
WINDOWS = 2

# The smallest block pymalloc hands out is 16 bytes and malloc's is 32, so anything
# left behind per call adds up to 24 kB (Python) or 48 kB (native heap) over CALLS
# calls; the slack only absorbs free lists and caches filling up (a failing call's
# exception machinery filled 9.5 kB once on a loaded 3.12).
TRACED_SLACK = 16 * 1024
HEAP_SLACK = 16 * 1024
# Anonymous pages (memory.anonymous): coarse, but they see every allocator; this catches
# 700 bytes or more per call, less than one lost converted record.
RSS_SLACK = 1024 * 1024
SLACKS = {"traced": TRACED_SLACK, "heap": HEAP_SLACK, "resident": RSS_SLACK}
# ASan holds freed memory in quarantine: process figures mean nothing under it
MEASURED = {"traced"} if SANITIZED else set(SLACKS)


# --------------------------------------------------------------------------
# Inputs made of fresh objects, so their reference counts are ours alone: no
# small-int cache, no interned or constant strs and floats.


def fresh_float(k):
    return float(f"{k}.25")


def fresh_int(k):
    return int(f"7{k:06d}")


def fresh_key(k):
    return "".join(["hyp", str(k)])


class Inputs:
    """The arguments of one case, and nested objects of them to watch."""

    def __init__(self):
        self.watched = []

    def watch(self, obj):
        self.watched.append(obj)
        return obj


def fresh_analysis(k):
    return {"pz": fresh_float(k), "px": 0.5, "py": -1.0, "ke": 2.0}


def hits(inp, n=4, keys=2, bad_key=False, last=None):
    flag = inp.watch(fresh_int(n))
    key = inp.watch(fresh_key(0))
    value = inp.watch(fresh_analysis(9))
    out = []
    for i in range(n):
        as_ = {key: value, **{fresh_key(j): fresh_analysis(j) for j in range(1, keys)}}
        if bad_key:
            as_[b"\xff"] = fresh_analysis(1)
        h = {"t": fresh_float(i), "x": 0.0, "y": 0.0, "as_": as_, "flag": flag}
        out.append(Row(**h) if i % 2 else h)
    inp.watch(out[0])
    inp.watch(out[0]["as_"])
    inp.watch(out[1])  # a Row
    if last is not None:
        out.append(last)
    return inp.watch(out)


def combined(inp, bad_key=False, n=3):
    records = []
    for i in range(n):
        comb = [{"t": fresh_float(10 * i + j), "x": 0.0, "y": 0.0,
                 "as_": {fresh_key(j): fresh_analysis(j)}} for j in range(2)]
        as_ = {fresh_key(5): fresh_analysis(5), fresh_key(6): fresh_analysis(6)}
        if bad_key:
            as_ = {b"\xff": fresh_analysis(1)}
        c = {"comb": comb, "as_": as_, "flag": fresh_int(i)}
        records.append(Row(**c) if i == 1 else c)
    inp.watch(records[0]["comb"][0])
    inp.watch(records[1])
    return inp.watch(records)


def hits_with_keys(n, keys):
    return [{"t": fresh_float(i), "x": 0.0, "y": 0.0,
             "as_": {fresh_key(j): fresh_analysis(j) for j in range(keys)}} for i in range(n)]


def columns(inp, flag=False, bad=None):
    t = inp.watch([fresh_float(i) for i in range(10)])
    cols = [t, inp.watch([fresh_float(i) for i in range(10)]), bad or t]
    if flag:
        shared = inp.watch(fresh_int(3))
        cols.append(inp.watch([shared] * 10))
    return cols


def case(*args, id):
    """One line of the table: a builder of (function, args) and the error it must raise."""
    return pytest.param(args, id=id)


CASES = [
    # zip_to_hits
    case(lambda inp: (brumel.zip_to_hits, columns(inp)), None, id="zip-ok"),
    case(lambda inp: (brumel.zip_to_hits, columns(inp, flag=True)), None, id="zip-flag-ok"),
    case(lambda inp: (brumel.zip_to_hits, columns(inp, bad=[1.0, "2", 3.0])),
         TypeError, id="zip-rejected"),
    case(lambda inp: (brumel.zip_to_hits, columns(inp, bad=inp.watch(RaisingSeq([1.0, 2.0], 1)))),
         Boom, id="zip-sequence-raises"),
    # combine
    case(lambda inp: (brumel.combine, [hits(inp), 2]), None, id="combine-ok"),
    case(lambda inp: (brumel.combine, [hits(inp), 2, inp.watch({fresh_key(0), "x"})]),
         None, id="combine-white-list-ok"),
    case(lambda inp: (brumel.combine, [hits(inp, last={"t": 1.0, "x": 0.0, "y": None}), 2]),
         TypeError, id="combine-rejected"),
    case(lambda inp: (brumel.combine, [hits(inp, last=RaisingRow(t=1.0, x=0.0, y=0.0)), 2]),
         Boom, id="combine-asDict-raises"),
    case(lambda inp: (brumel.combine, [hits(inp, last=RaisingGetDict(t=1.0, x=0.0, y=0.0)), 2]),
         Boom, id="combine-getitem-raises"),
    case(lambda inp: (brumel.combine, [hits(inp), 2, inp.watch(RaisingSet({"a"}))]),
         Boom, id="combine-white-list-raises"),
    case(lambda inp: (brumel.combine, [hits(inp), 0]), IndexError, id="combine-r-zero"),
    case(lambda inp: (brumel.combine, [hits(inp, bad_key=True), 2]), UnicodeDecodeError,
         id="combine-not-utf8"),
    # 2**31 hypothesis tuples in one combination
    case(lambda inp: (brumel.combine, [inp.watch(hits_with_keys(32, 2)), 31]), ValueError,
         id="combine-too-many-tuples"),
    # C(64, 32) combinations: more than a vector can hold
    case(lambda inp: (brumel.combine, [inp.watch(hits_with_keys(64, 1)), 32]), MemoryError,
         id="combine-too-many-combinations"),
    # as_minsqsum
    case(lambda inp: (brumel.as_minsqsum, [combined(inp)[0]]), None, id="minsq-one-ok"),
    case(lambda inp: (brumel.as_minsqsum, [combined(inp)[1], {fresh_key(6)}]), None,
         id="minsq-one-white-list-ok"),
    case(lambda inp: (brumel.as_minsqsum, [combined(inp)]), None, id="minsq-list-ok"),
    case(lambda inp: (brumel.as_minsqsum, [combined(inp), inp.watch({fresh_key(5)})]),
         None, id="minsq-list-white-list-ok"),
    case(lambda inp: (brumel.as_minsqsum, [combined(inp) + [{"comb": None}]]),
         TypeError, id="minsq-rejected"),
    case(lambda inp: (brumel.as_minsqsum, [combined(inp), None]), TypeError,
         id="minsq-white-list-rejected"),
    case(lambda inp: (brumel.as_minsqsum, [combined(inp) + [RaisingRow(comb=[])]]),
         Boom, id="minsq-asDict-raises"),
    case(lambda inp: (brumel.as_minsqsum, [combined(inp, bad_key=True)[0]]),
         UnicodeDecodeError, id="minsq-not-utf8"),
    # filter_duphits
    case(lambda inp: (brumel.filter_duphits, [combined(inp)]), None, id="filter-ok"),
    case(lambda inp: (brumel.filter_duphits, [combined(inp) + [{"comb": [{"t": 1.0}]}]]),
         TypeError, id="filter-rejected"),
    case(lambda inp: (brumel.filter_duphits, [combined(inp) + [RaisingGetDict(comb=[])]]),
         Boom, id="filter-getitem-raises"),
    case(lambda inp: (brumel.filter_duphits, [combined(inp, bad_key=True)]),
         UnicodeDecodeError, id="filter-not-utf8"),
]


def repeat(function, args, error, times):
    # try/except, not pytest.raises: that keeps a little memory per use
    for _ in range(times):
        try:
            function(*args)
        except Exception as raised:
            if error is None or type(raised) is not error:
                raise
        else:
            if error is not None:
                raise AssertionError(f"no {error.__name__}")


@pytest.fixture(params=CASES)
def leak_case(request):
    build, error = request.param
    inp = Inputs()
    function, args = build(inp)
    inp.watched.extend(a for a in args if a is not None and not isinstance(a, int))
    return function, args, error, inp.watched


def figures():
    # tracemalloc's own bookkeeping lives on the native heap too
    tracing = tracemalloc.get_tracemalloc_memory()
    return {"traced": tracemalloc.get_traced_memory()[0],
            "heap": (heap_in_use() if HAS_MALLINFO2 else 0) - tracing,
            "resident": anonymous() - tracing}


def measure(function, args, error, watched):
    """Runs WARMUP calls, then WINDOWS windows of CALLS calls: the reference counts of
    `watched` before and after the windows, and each figure's growth in every window."""
    tracemalloc.start()
    try:
        repeat(function, args, error, WARMUP)
        gc.collect()
        refs = [sys.getrefcount(o) for o in watched]
        marks = [figures()]
        for _ in range(WINDOWS):
            repeat(function, args, error, CALLS)
            gc.collect()
            marks.append(figures())
        refs_after = [sys.getrefcount(o) for o in watched]
    finally:
        tracemalloc.stop()
    grown = {name: [after[name] - before[name] for before, after in zip(marks, marks[1:])]
             for name in SLACKS}
    return refs, refs_after, grown


def leaking(grown):
    """The figures that grew beyond their slack in every window."""
    return {name for name in MEASURED if min(grown[name]) >= SLACKS[name]}


def test_nothing_left_behind(leak_case):
    """One pass measures all three: references, Python memory and process memory."""
    function, args, error, watched = leak_case
    refs, refs_after, grown = measure(function, args, error, watched)
    assert refs_after == refs
    assert leaking(grown) == set(), grown


# --------------------------------------------------------------------------
# The check itself: what leaks in every call fails it, in the figures that see it, and
# what grows once passes. Each leaker gives back what it took when its test ends.

_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.free.argtypes = [ctypes.c_void_p]
PAGE = mmap.PAGESIZE
TOTAL_CALLS = WARMUP + WINDOWS * CALLS


class Leaker:
    def __init__(self):
        self.calls = itertools.count()
        self.kept = []

    def release(self):
        self.kept.clear()


class PythonObjects(Leaker):
    """Keeps a 1 kB bytearray per call (its buffer on the native heap)."""

    def __call__(self):
        self.kept.append(bytearray(1024))


class NativeBlocks(Leaker):
    """Loses a 1 kB malloc block per call, which Python never sees."""

    def __init__(self):
        super().__init__()
        self.blocks = (ctypes.c_void_p * TOTAL_CALLS)()  # made before the first measure

    def __call__(self):
        self.blocks[next(self.calls)] = _libc.malloc(1024)

    def release(self):
        for block in self.blocks:
            _libc.free(block)


class Pages(Leaker):
    """Touches one more page of an anonymous mapping per call: no allocator sees it."""

    def __init__(self):
        super().__init__()
        self.mapping = mmap.mmap(-1, TOTAL_CALLS * PAGE, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        self.base = ctypes.addressof(ctypes.c_char.from_buffer(self.mapping))

    def __call__(self):
        ctypes.memset(self.base + next(self.calls) * PAGE, 1, 1)

    def release(self):
        self.mapping.close()


class Once(Leaker):
    """Keeps 4 MiB at one call of the first window: a one-off, as a cache filling."""

    def __call__(self):
        if next(self.calls) == WARMUP + CALLS // 2:
            self.kept.append(bytearray(4 << 20))


@pytest.mark.parametrize("leaker, caught_by", [
    pytest.param(PythonObjects, {"traced", "heap"}, id="python-objects"),
    pytest.param(NativeBlocks, {"heap"}, id="native-blocks", marks=pytest.mark.no_sanitizer),
    pytest.param(Pages, {"resident"}, id="pages", marks=pytest.mark.no_sanitizer),
])
def test_the_check_fails_a_leak(leaker, caught_by):
    """Each figure that sees the leak fails it (the resident one may see a heap leak only once
    the heap's free pages are used up)."""
    leak = leaker()
    try:
        _, _, grown = measure(leak, [], None, [])
    finally:
        leak.release()
    assert caught_by & MEASURED <= leaking(grown), grown


def test_the_check_passes_a_one_off():
    leak = Once()
    try:
        _, _, grown = measure(leak, [], None, [])
    finally:
        leak.release()
    assert max(grown["traced"]) > 4 << 20  # it grew, once
    assert leaking(grown) == set(), grown
