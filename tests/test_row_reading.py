"""Rows of pyspark's own class are read without running asDict, and give what it gives."""

import collections
import json
import pathlib
import pickle
import subprocess
import sys

import pytest
from pyspark.sql import Row
from pyspark.sql.types import _create_row

import brumel
from forms import canon
from hostile import HitRow
from records import analysis

A = analysis(1.0, 2.0, 3.0, 4.0)
B = analysis(-1.0, 0.5, 0.25, 9.0)


class OwnAsDict(Row):
    """A Row subclass with an asDict of its own: it must still be asked."""

    def asDict(self, recursive=False):
        fields = Row.asDict(self, recursive)
        if "t" in fields:
            fields["t"] = fields["t"] + 100.0
        return fields


class ListSub(list):
    pass


def outcome(call):
    """A comparable form of what a call gave: its result, or its exception."""
    try:
        return "ok", canon(call())
    except Exception as error:  # noqa: BLE001 - the kind of exception is the point
        if "incompatible function arguments" in str(error):  # its text shows the arguments
            return "rejected", None
        return type(error).__name__, str(error)


def spark_like(value):
    """As Spark hands Rows over: unpickled, field names fresh strs, one names list per type."""
    return pickle.loads(pickle.dumps(value))


def hit_row(t=1.0, **more):
    fields = {"t": t, "x": 2.0, "y": 3.0, "as_": {"e": Row(**A), "mu": Row(**B)}, "flag": 1}
    fields.update(more)
    return Row(**fields)


# Hits as Rows of every shape asDict(True) has an answer for.
HIT_ROWS = {
    "literal": hit_row(),
    "spark-like": spark_like(hit_row()),
    "no-flag-no-as_": Row(t=1.0, x=2.0, y=3.0),
    "fields-in-other-order": Row(as_={"e": Row(**A)}, y=3.0, flag=2, x=2.0, t=1.0),
    "duplicate-names": _create_row(["t", "x", "y", "t"], (1.0, 2.0, 3.0, 9.0)),
    "more-values-than-names": _create_row(["t", "x", "y"], (1.0, 2.0, 3.0, 4.0)),
    "more-names-than-values": _create_row(["t", "x", "y", "flag"], (1.0, 2.0, 3.0)),
    "names-a-tuple": _create_row(("t", "x", "y"), (1.0, 2.0, 3.0)),
    "positional-class": Row("t", "x", "y")(1.0, 2.0, 3.0),
    "as_-a-row": Row(t=1.0, x=2.0, y=3.0, as_=Row(e=Row(**A))),
    "as_-an-ordered-dict": hit_row(as_=collections.OrderedDict(e=Row(**A))),
    "as_-value-own-asdict": hit_row(as_={"e": OwnAsDict(**A)}),
    "as_-value-dict": hit_row(as_={"e": dict(A)}),
    "extra-nested": hit_row(extra=[Row(a=1), {"b": [Row(c=HitRow(d=2.0))]}, ListSub([Row(e=3)])]),
    "extra-tuple-and-bytes": hit_row(extra=(Row(a=1),), blob=b"x", none=None),
    # asDict(True) refuses these: the call must end with its error
    "no-names": Row(1.0, 2.0, 3.0),
    "extra-no-names": hit_row(extra=Row(1, 2)),
    "nested-no-names": hit_row(as_={"e": Row(1.0, 2.0, 3.0, 4.0)}),
    "unhashable-name": _create_row([["t"], "x"], (1.0, 2.0)),
    # asDict(True) gives a dict the hit loader rejects
    "flag-none": hit_row(flag=None),
    "as_-list": hit_row(as_=[Row(**A)]),
}


def as_dicts(value):
    """What the dict path is given: asDict(True) where the Row path reads a Row."""
    if isinstance(value, Row):
        return value.asDict(True)
    if isinstance(value, (list, tuple)):
        return [as_dicts(v) for v in value]
    return value


PLACES = {
    "hits": lambda h: brumel.combine([h, h], 1),
    "comb": lambda h: brumel.as_minsqsum({"comb": [h]}),
    "comb-of-combined-row": lambda h: brumel.filter_duphits([Row(comb=[h], as_={"k": Row(**A)})]),
    "combined-arg": lambda h: brumel.as_minsqsum(Row(comb=[h], as_={"k": Row(**B)}, flag=3)),
}


@pytest.mark.parametrize("place", sorted(PLACES))
@pytest.mark.parametrize("name", list(HIT_ROWS))
def test_row_gives_what_asdict_gives(place, name):
    call = PLACES[place]
    row = HIT_ROWS[name]
    via_rows = outcome(lambda: call(row))

    def via_dicts():
        fields = row.asDict(True)
        if place == "comb-of-combined-row":
            return brumel.filter_duphits([{"comb": [fields], "as_": {"k": A}}])
        if place == "combined-arg":
            return brumel.as_minsqsum({"comb": [fields], "as_": {"k": B}, "flag": 3})
        return call(fields)

    assert via_rows == outcome(via_dicts)


def test_spark_like_rows_at_every_level():
    hits = spark_like([hit_row(t=float(i)) for i in range(4)])
    assert brumel.combine(hits, 3) == brumel.combine(as_dicts(hits), 3)
    combined = spark_like([Row(comb=hits[:2], as_={"k": Row(**A)}, flag=1)] * 2)
    assert brumel.as_minsqsum(combined) == brumel.as_minsqsum(as_dicts(combined))
    assert canon(brumel.filter_duphits(combined)[0]) == canon(as_dicts(combined)[0] | {
        "comb": brumel.as_minsqsum({"comb": as_dicts(hits[:2])})["comb"]})


def asdict_calls(call):
    """The Python-level asDict calls made during call()."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "asDict":
            calls.append(frame.f_code)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return calls


def test_exact_rows_run_no_asdict():
    hits = [hit_row(t=1.0), spark_like(hit_row(t=2.0))]
    assert asdict_calls(lambda: brumel.combine(hits, 2)) == []
    assert asdict_calls(lambda: brumel.as_minsqsum(Row(comb=hits))) == []


@pytest.mark.parametrize("make, asked", [
    pytest.param(lambda: OwnAsDict(**hit_row().asDict()), 1, id="hit"),
    pytest.param(lambda: hit_row(as_={"e": OwnAsDict(**A)}), 1, id="as_-value"),
    pytest.param(lambda: hit_row(extra=[OwnAsDict(a=1)]), 1, id="nested-in-extra"),
])
def test_row_subclass_is_asked(make, asked):
    row = make()
    calls = asdict_calls(lambda: brumel.combine([row], 1))
    assert calls.count(OwnAsDict.asDict.__code__) == asked
    assert brumel.combine([row], 1) == brumel.combine([row.asDict(True)], 1)


def test_subclass_asdict_result_is_used():
    (c,) = brumel.combine([OwnAsDict(**hit_row().asDict())], 1)
    assert c["comb"][0]["t"] == 101.0


def test_patched_asdict_is_asked(monkeypatch):
    original = Row.asDict
    seen = []

    def patched(self, recursive=False):
        seen.append(self)
        return original(self, recursive)

    monkeypatch.setattr(Row, "asDict", patched)
    row = hit_row()
    assert brumel.combine([row], 1) == brumel.combine([original(row, True)], 1)
    assert seen and seen[0] is row


def test_deep_nesting_raises_recursion_error():
    deep = []
    for _ in range(100_000):
        deep = Row(inner=deep)
    with pytest.raises(RecursionError):
        brumel.combine([hit_row(extra=deep)], 1)


# Nesting in a field is built natively a few levels deep only, then left to pyspark's
# conv: the native recursion took C stack per level past what Python's recursion check
# bounds, and crashed with SIGSEGV (a 1 MiB thread stack on 3.12+; a raised recursion
# limit on 3.11), where pyspark's asDict raises RecursionError or copes.
DEEP_ROW_LISTS = pathlib.Path(__file__).parent / "children" / "deep_row_lists.py"


@pytest.mark.slow
@pytest.mark.parametrize("args", [
    pytest.param(["thread", "20000", "extra"], id="small-stack-ignored-field"),
    pytest.param(["thread", "20000", "as_"], id="small-stack-as_"),
    pytest.param(["thread", "20000", "extra", "dicts"], id="small-stack-dicts"),
    # On 3.10 every Python call takes C stack, and pyspark's own asDict(True) overruns it.
    pytest.param(["main", "200000", "extra"], id="raised-limit-ignored-field",
                 marks=pytest.mark.skipif(sys.version_info < (3, 11),
                                          reason="pyspark's own asDict(True) crashes here")),
])
def test_deep_nesting_gives_what_asdict_gives(args):
    done = subprocess.run([sys.executable, str(DEEP_ROW_LISTS), *args], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, f"child exited with {done.returncode}: {done.stderr[-2000:]}"
    outcomes = json.loads(done.stdout.splitlines()[-1])
    assert outcomes["rows"] == outcomes["dicts"]
