"""Hostile input at every overload.

The model in converter_model.py says, for any argument the strategies in
hostile_strategies.py draw, what brumel must do with it: reject it (TypeError), end the
call with the exception the argument's own code raised, or accept it, in which case the
result must match the model in reference.py. Every call must also leave its arguments
exactly as they were.
"""

import math

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from pyspark.sql import Row

import brumel
import reference
from converter_model import Reject, chosen_overload, invalid
from forms import canon, check_filtered, check_result, sqsum, times
from hostile import LateLenFailure, armed, snap
from hostile_strategies import combine_args, filter_args, minsqsum_args, zip_args
from records import analysis

pytestmark = pytest.mark.slow

NAN = math.nan
EXAMPLES = 200

# --------------------------------------------------------------------------
# What an accepted call must return


def hit_keys(records):
    return [k for c in records for h in c["comb"] for k in h.get("as_", {})]


def check_zip(values, got):
    expected = reference.zip_to_hits(*values)
    assert canon(got.result()) == canon(expected)


def check_combine(values, got):
    try:
        expected = reference.combine(*values)
    except IndexError as error:
        assert_raised(got, type(error), str(error))
        return
    if any(invalid(k) for c in expected for k in list(c["as_"]) + hit_keys([c])):
        assert_raised(got, UnicodeDecodeError)
        return
    result = got.result()
    check_result("combine", result, r=values[1])
    assert canon(result) == canon(expected)


def check_minsqsum(one, values, got):
    white_list = values[1] if len(values) == 2 else None
    records = [values[0]] if one else values[0]
    expected = []  # (record, the keys that may win)
    for c in records:
        sums = {k: sqsum(a) for k, a in c.get("as_", {}).items()
                if white_list is None or k in white_list}
        least = min((s for s in sums.values() if not math.isnan(s)), default=NAN)
        # A NaN met first in hash order is never replaced; otherwise a least sum wins.
        winners = {k for k, s in sums.items() if math.isnan(s) or s == least}
        if winners or one:
            expected.append((c, winners))
    must_fail = any(invalid(k) for c, _ in expected for k in hit_keys([c])) or any(
        winners and all(invalid(k) for k in winners) for _, winners in expected)
    may_fail = must_fail or any(invalid(k) for _, winners in expected for k in winners)
    if got.error is not None and isinstance(got.error, UnicodeDecodeError):
        assert may_fail
        return
    assert not must_fail, "a key that isn't UTF-8 came back"
    result = got.result()
    check_result("as_minsqsum", result, one=one)
    for g, (c, winners) in zip([result] if one else result, expected, strict=True):
        assert canon({**g, "as_": {}}) == canon(reference.combined_dict(c, {}))
        if not winners:
            assert g["as_"] == {}
            continue
        ((key, a),) = g["as_"].items()
        assert key in winners
        assert canon(a) == canon(reference.combined_dict(c)["as_"][key])


def check_filter(values, got):
    (records,) = values
    spoilt = [any(invalid(k) for k in list(c.get("as_", {})) + hit_keys([c]))
              for c in records]
    outputs = [reference.combined_dict(c) for c in records]
    # A record that shares no time with another one is always kept.
    alone = [not any(times(c) & times(d)
                     for j, d in enumerate(outputs) if j != i)
             for i, c in enumerate(outputs)]
    must_fail = any(s and a for s, a in zip(spoilt, alone)) or (records and all(spoilt))
    if got.error is not None and isinstance(got.error, UnicodeDecodeError):
        assert any(spoilt)
        return
    assert not must_fail, "a key that isn't UTF-8 came back"
    result = got.result()
    check_result("filter_duphits", result)
    check_filtered(result, outputs, form=canon)


def check_accepted(name, position, values, got):
    if name == "zip_to_hits":
        check_zip(values, got)
    elif name == "combine":
        check_combine(values, got)
    elif name == "as_minsqsum":
        check_minsqsum(position < 2, values, got)
    else:
        check_filter(values, got)


class Outcome:
    def __init__(self, call):
        self.value = self.error = None
        try:
            self.value = call()
        except Exception as error:
            self.error = error

    def result(self):
        assert self.error is None, f"raised {self.error!r}"
        return self.value


def assert_raised(got, kind, text=None):
    assert type(got.error) is kind, f"expected {kind.__name__}, got {got.error!r} / {got.value!r}"
    if text is not None:
        assert str(got.error) == text


CASES = [
    pytest.param("zip_to_hits", zip_args(False), id="zip_to_hits"),
    pytest.param("zip_to_hits", zip_args(True), id="zip_to_hits-flag"),
    pytest.param("combine", combine_args(False), id="combine"),
    pytest.param("combine", combine_args(True), id="combine-white-list"),
    pytest.param("as_minsqsum", minsqsum_args(False, False), id="as_minsqsum-one"),
    pytest.param("as_minsqsum", minsqsum_args(False, True), id="as_minsqsum-one-white-list"),
    pytest.param("as_minsqsum", minsqsum_args(True, False), id="as_minsqsum-list"),
    pytest.param("as_minsqsum", minsqsum_args(True, True), id="as_minsqsum-list-white-list"),
    pytest.param("filter_duphits", filter_args(), id="filter_duphits"),
]


@pytest.mark.parametrize("name, arguments", CASES)
@settings(max_examples=EXAMPLES,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(data=st.data())
def test_hostile_arguments(name, arguments, data):
    args = data.draw(arguments)
    before = snap(args)
    with armed():
        got = Outcome(lambda: getattr(brumel, name)(*args))
        assert snap(args) == before, "the call changed its arguments"
        try:
            position, values = chosen_overload(name, args)
        except Reject:
            event("rejected")
            assert_raised(got, TypeError)
            assert str(got.error).startswith(f"{name}(): incompatible function arguments")
            return
        except Exception as error:  # raised by the arguments' own code
            event(f"raised {type(error).__name__}")
            assert_raised(got, type(error), str(error))
            return
    event(f"accepted: {type(got.error).__name__ if got.error else 'result'}")
    check_accepted(name, position, values, got)


# --------------------------------------------------------------------------
# Conversion code that changes what is being read: any outcome will do but a
# crash, an internal error or a malformed result.

AH = analysis(1.0)


def plain_hit(t, **more):
    return {"t": t, "x": 0.0, "y": 0.0, "as_": {"a": dict(AH)}, **more}


@pytest.mark.parametrize("call, items", [
    pytest.param(lambda s: brumel.zip_to_hits(s, [1.0], [1.0]), [1.0], id="column"),
    pytest.param(lambda s: brumel.combine(s, 1), [plain_hit(1.0)], id="hits"),
    pytest.param(lambda s: brumel.filter_duphits([{"comb": s}]), [plain_hit(1.0)], id="comb"),
    pytest.param(brumel.as_minsqsum, [{"comb": []}], id="records"),
])
def test_length_read_once(call, items):
    # A second len() that failed used to be left pending: SystemError, or worse.
    assert call(LateLenFailure(items)) == call(items)


class Clearing(Row):
    """Empties `target` while it is read."""

    target = None

    def asDict(self, recursive=False):
        Clearing.target.clear()
        return Row.asDict(self, recursive)


class Extending(Row):
    target = None

    def asDict(self, recursive=False):
        Extending.target.extend([{"comb": []}] * 1000)
        return Row.asDict(self, recursive)


class ClearingFloat:
    target = None

    def __float__(self):
        ClearingFloat.target.clear()
        return 1.0


def clears_hits():
    hits = [Clearing(**plain_hit(1.0)), plain_hit(2.0)]
    return hits, lambda: brumel.combine(hits, 1)


def clears_as_():
    as_ = {"a": Clearing(**AH), **{f"k{i}": dict(AH) for i in range(40)}}
    return as_, lambda: brumel.combine([plain_hit(1.0, as_=as_)], 1)


def clears_record():
    rec = plain_hit(1.0, x=ClearingFloat())
    return rec, lambda: brumel.combine([rec], 1)


def extends_records():
    records = [{"comb": [plain_hit(1.0)]}] * 3
    records.append(Extending(comb=[]))
    return records, lambda: brumel.filter_duphits(records)


@pytest.mark.parametrize("case", [
    pytest.param(clears_hits, id="asDict-empties-hits"),
    pytest.param(clears_as_, id="asDict-empties-as_"),
    pytest.param(clears_record, id="float-empties-record"),
    pytest.param(extends_records, id="asDict-extends-records"),
])
def test_input_changed_while_read(case):
    target, call = case()
    Clearing.target = Extending.target = ClearingFloat.target = target
    try:
        result = call()
    except SystemError:
        raise
    except Exception:
        return
    check_result("filter_duphits" if case is extends_records else "combine", result, r=1)
