"""Comparisons and result checks shared by the tests: one comparable form of records, one
"arguments unchanged" check, and the small measures several tests take of results."""

import copy
import math

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def canon(x):
    """x (a record, a list of them, the arguments of a call, any nesting of those) in a form
    that compares exactly: floats bit for bit (-0.0 apart from 0.0, NaN equal to NaN), every
    other value with its exact type, the keys of records in order; `as_` maps come back in
    hash order, so only their entries are sorted."""
    if isinstance(x, dict):
        out = []
        for k, v in x.items():
            if k == "as_" and isinstance(v, dict):
                v = sorted((repr(key), canon(a)) for key, a in v.items())
            else:
                v = canon(v)
            out.append((k, v))
        return out
    if type(x) is list:
        return [canon(v) for v in x]
    if isinstance(x, (list, tuple)):
        fields = getattr(x, "__fields__", None)  # a Row's field names, which its == ignores
        return (type(x).__name__, fields, [canon(v) for v in x])
    if isinstance(x, (set, frozenset)):
        return [type(x).__name__, sorted(repr(canon(v)) for v in x)]
    if type(x) is float:
        return ("float", x.hex())
    return (type(x).__name__, repr(x))


def unchanged(fn, *args):
    """fn(*args), checking that it left its arguments as they were."""
    before = copy.deepcopy(args)
    result = fn(*args)
    assert canon(args) == canon(before), "the call changed its arguments"
    return result


def times(c):
    """The times a combined hit uses; a NaN time matches nothing."""
    return {float(h["t"]) for h in c["comb"] if not math.isnan(h["t"])}


def sqsum(a):
    """The square sum as_minsqsum ranks an analysis by, in its order of additions."""
    pz, px, py = float(a["pz"]), float(a["px"]), float(a["py"])
    return (pz * pz + px * px) + py * py


def subsequence(got, want):
    """The positions in want of got's items, matched in order; None if got isn't one."""
    positions, j = [], 0
    for g in got:
        while j < len(want) and want[j] != g:
            j += 1
        if j == len(want):
            return None
        positions.append(j)
        j += 1
    return positions


# --------------------------------------------------------------------------
# Result shapes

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
