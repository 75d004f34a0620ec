"""Record dicts going out of brumel, and records read back from dicts and Rows."""

import collections
import gc
import math
import tracemalloc
import types

import pytest
from pyspark.sql import Row

import brumel
from forms import canon, unchanged
from hostile import Boom, FloatSub, HitRow, RaisingGetDict, RaisingRow, RaisingSeq
from records import analysis, hit

# distinct values: a field read from the wrong place shows
A = (1.0, 2.0, 3.0, 4.0)


class Duck:
    """Looks like a Row but isn't one."""

    def __init__(self, fields):
        self.fields = fields

    def asDict(self, recursive=False):
        return dict(self.fields)


def non_dict_row(value):
    class R(Row):
        def asDict(self, recursive=False):
            return value

    return R


# --------------------------------------------------------------------------
# Output forms


@pytest.mark.parametrize(
    "args, keys",
    [
        pytest.param(([1.5], [-2], [0.0]), ["t", "x", "y", "as_"], id="no-flag"),
        pytest.param(([1.5], [-2], [0.0], [0]), ["t", "x", "y", "as_", "flag"], id="flag-zero"),
        pytest.param(([1.5], [-2], [0.0], [-7]), ["t", "x", "y", "as_", "flag"], id="flag-negative"),
    ],
)
def test_hit_dict_form(args, keys):
    (h,) = brumel.zip_to_hits(*args)
    assert list(h) == keys
    assert [type(h[k]) for k in ("t", "x", "y")] == [float, float, float]
    assert (h["t"], h["x"], h["y"]) == (1.5, -2.0, 0.0)
    assert h["as_"] == {}
    if "flag" in keys:
        assert type(h["flag"]) is int and h["flag"] == args[3][0]


@pytest.mark.parametrize(
    "flags, keys",
    [
        pytest.param({}, ["comb", "as_"], id="no-flag"),
        pytest.param({"flag": 0}, ["comb", "as_", "flag"], id="flag-zero"),
    ],
)
def test_combined_dict_form(flags, keys):
    (c,) = brumel.combine([hit(as_={"e": analysis(*A)}, **flags)], 1)
    assert list(c) == keys
    (h,) = c["comb"]
    assert list(h) == ["t", "x", "y", "as_"] + list(flags)
    for a in (c["as_"]["e"], h["as_"]["e"]):
        assert list(a) == ["pz", "px", "py", "ke"]
        assert all(type(v) is float for v in a.values())
    if flags:
        assert type(c["flag"]) is int and c["flag"] == 0


def test_results_are_new_objects():
    shared = hit(t=1.0, as_={"e": analysis(*A)}, flag=4)
    hits = [shared, hit(t=2.0, as_={"e": analysis(*A)}), hit(t=3.0, as_={"e": analysis(*A)})]
    res = brumel.combine(hits, 2)
    # hit 0 sits in combinations (0,1) and (0,2): equal dicts, same flag, no object reuse
    h01, h02 = res[0]["comb"][0], res[1]["comb"][0]
    assert h01 == h02 and h01["flag"] == h02["flag"] == 4
    assert h01 is not h02 and h01["as_"] is not h02["as_"]
    assert h01["as_"]["e"] is not h02["as_"]["e"]

    c = {"comb": [shared], "as_": {"k": analysis(*A)}, "flag": 1}
    first, second = brumel.as_minsqsum(c), brumel.as_minsqsum(c)
    assert first == second and first is not second
    assert first["comb"] is not second["comb"]
    assert first["comb"][0] is not second["comb"][0]
    assert first["as_"]["k"] is not second["as_"]["k"]
    assert first["comb"][0] is not shared and first["as_"] is not c["as_"]


BAD_KEY = {b"\xff": analysis(*A)}
BAD_KEYS = {b"\xff": analysis(*A), "ok": analysis(*A)}  # with a good key, built before or after


NON_UTF8_CALLS = [
    pytest.param(lambda: brumel.as_minsqsum({"comb": [], "as_": BAD_KEY}), id="combined-as_"),
    pytest.param(lambda: brumel.as_minsqsum({"comb": [hit(as_=BAD_KEYS)]}), id="comb-hit-as_"),
    pytest.param(lambda: brumel.combine([hit(as_=BAD_KEYS)], 1), id="combine"),
    pytest.param(lambda: brumel.filter_duphits([{"comb": [hit(as_=BAD_KEYS)]}]), id="filter"),
]


@pytest.mark.parametrize("call", NON_UTF8_CALLS)
def test_non_utf8_key_fails_on_output(call):
    with pytest.raises(UnicodeDecodeError):
        call()


@pytest.mark.parametrize("call", NON_UTF8_CALLS)
def test_failed_output_frees_what_it_built(call):
    def fail(times):  # no pytest.raises: it keeps a little memory per use
        for _ in range(times):
            try:
                call()
            except UnicodeDecodeError:
                continue
            raise AssertionError("no UnicodeDecodeError")

    fail(50)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        fail(500)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 20_000  # a lost analysis dict per call would be over 100 kB


RESULT_LISTS = [
    pytest.param(lambda: brumel.zip_to_hits([1.0], [2.0], [3.0]), id="zip_to_hits"),
    pytest.param(lambda: brumel.combine([hit(as_={"e": analysis(*A)})] * 3, 2), id="combine"),
    pytest.param(lambda: brumel.filter_duphits([{"comb": [hit()]}]), id="filter"),
    pytest.param(lambda: brumel.combine([hit(as_=BAD_KEY)], 1), id="failing"),
]


@pytest.mark.parametrize("enabled", [True, False], ids=["gc-on", "gc-off"])
@pytest.mark.parametrize("call", RESULT_LISTS)
def test_collector_state_kept(call, enabled):
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            call()
        except UnicodeDecodeError:
            pass
        assert gc.isenabled() is enabled
    finally:
        gc.enable()


# --------------------------------------------------------------------------
# Hit records read back


MINIMAL = hit()
MINIMAL_OUT = {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}}


def with_out(**more):
    d = dict(MINIMAL_OUT)
    d.update(more)
    return d


HIT_ROUTES = {
    "comb": lambda h: brumel.as_minsqsum({"comb": [h]})["comb"][0],
    "filter": lambda h: brumel.filter_duphits([{"comb": [h]}])[0]["comb"][0],
}


@pytest.fixture(params=sorted(HIT_ROUTES))
def load_hit(request):
    return HIT_ROUTES[request.param]


@pytest.mark.parametrize(
    "given, expected",
    [
        pytest.param(MINIMAL, MINIMAL_OUT, id="minimal"),
        pytest.param(hit(z=5, comb=[], pz=9.0, ke="x"), MINIMAL_OUT, id="extra-keys"),
        pytest.param(hit(flag=3), with_out(flag=3), id="flag"),
        pytest.param(hit(flag=0), with_out(flag=0), id="flag-zero"),
        pytest.param(hit(flag=True), with_out(flag=1), id="flag-true"),
        pytest.param(hit(flag=-2**31), with_out(flag=-2**31), id="flag-min"),
        pytest.param(hit(flag=2**31 - 1), with_out(flag=2**31 - 1), id="flag-max"),
        pytest.param(hit(t=1, x=-2, y=0), with_out(t=1.0, x=-2.0, y=0.0), id="int-fields"),
        pytest.param(hit(t=FloatSub(1.5)), with_out(t=1.5), id="float-subclass"),
        pytest.param(
            hit(t=-0.0, x=math.inf, y=math.nan),
            with_out(t=-0.0, x=math.inf, y=math.nan),
            id="special-floats",
        ),
        pytest.param(hit(as_={}), MINIMAL_OUT, id="as_-empty"),
        pytest.param(
            hit(as_={"e": analysis(*A), "mu": analysis(-1.0, 0.5, -0.0, 1e300)}),
            with_out(as_={"e": analysis(*A), "mu": analysis(-1.0, 0.5, -0.0, 1e300)}),
            id="as_-entries",
        ),
        pytest.param(
            hit(as_={"e": {"pz": 1, "px": 2, "py": True, "ke": 4}}),
            with_out(as_={"e": analysis(1.0, 2.0, 1.0, 4.0)}),
            id="as_-int-fields",
        ),
        pytest.param(
            hit(as_={"e": dict(analysis(*A), t=0.0, flag=1)}),
            with_out(as_={"e": analysis(*A)}),
            id="as_-value-extra-keys",
        ),
        pytest.param(hit(as_={b"e": analysis(*A)}), with_out(as_={"e": analysis(*A)}), id="bytes-key"),
        pytest.param(
            hit(as_={"π".encode(): analysis(*A)}), with_out(as_={"π": analysis(*A)}), id="bytes-key-utf8"
        ),
        pytest.param(
            hit(as_={"e": analysis(1.0, *A[1:]), b"e": analysis(9.0, *A[1:])}),
            with_out(as_={"e": analysis(1.0, *A[1:])}),
            id="str-before-bytes",
        ),
        pytest.param(
            hit(as_={b"e": analysis(9.0, *A[1:]), "e": analysis(1.0, *A[1:])}),
            with_out(as_={"e": analysis(9.0, *A[1:])}),
            id="bytes-before-str",
        ),
        pytest.param(
            hit(as_=collections.OrderedDict(e=analysis(*A))),
            with_out(as_={"e": analysis(*A)}),
            id="as_-dict-subclass",
        ),
        pytest.param(
            hit(as_={"e": Row(**analysis(*A))}), with_out(as_={"e": analysis(*A)}), id="as_-value-row"
        ),
        pytest.param(
            hit(as_={"e": HitRow(**analysis(*A[:3], ke=7.0))}),
            with_out(as_={"e": analysis(*A[:3], ke=7.0)}),
            id="as_-value-row-subclass",
        ),
        pytest.param(
            collections.OrderedDict(hit(flag=2)), with_out(flag=2), id="dict-subclass"
        ),
        # absent keys must not be fetched: a default factory would invent a flag
        pytest.param(
            collections.defaultdict(lambda: 7, MINIMAL), MINIMAL_OUT, id="defaultdict"
        ),
        pytest.param(Row(**MINIMAL), MINIMAL_OUT, id="row"),
        pytest.param(
            Row(t=1.0, x=2.0, y=3.0, as_={"e": analysis(*A)}, flag=3),
            with_out(as_={"e": analysis(*A)}, flag=3),
            id="row-full",
        ),
        pytest.param(HitRow(**hit(flag=5)), with_out(flag=5), id="row-subclass"),
        # asDict(True) flattens the inner Rows, so this as_ arrives as a dict
        pytest.param(
            Row(t=1.0, x=2.0, y=3.0, as_=Row(e=Row(**analysis(*A)))),
            with_out(as_={"e": analysis(*A)}),
            id="row-nested-as_",
        ),
    ],
)
def test_hit_accepted(load_hit, given, expected):
    assert canon(load_hit(given)) == canon(expected)


GOOD = hit(as_={"e": analysis(*A)})

HIT_REJECT_ROUTES = {
    "comb": lambda h: brumel.as_minsqsum({"comb": [GOOD, h]}),
    "filter": lambda h: brumel.filter_duphits([{"comb": [GOOD, h]}]),
    "combine": lambda h: brumel.combine([GOOD, h], 1),
}


@pytest.mark.parametrize("route", sorted(HIT_REJECT_ROUTES))
@pytest.mark.parametrize(
    "bad",
    [
        pytest.param({"x": 2.0, "y": 3.0}, id="no-t"),
        pytest.param({"t": 1.0, "y": 3.0}, id="no-x"),
        pytest.param({"t": 1.0, "x": 2.0}, id="no-y"),
        pytest.param(hit(t="1.0"), id="t-str"),
        pytest.param(hit(t=None), id="t-none"),
        pytest.param(hit(y=10**400), id="y-int-too-big"),
        pytest.param(hit(flag=None), id="flag-none"),
        pytest.param(hit(flag=3.0), id="flag-float"),
        pytest.param(hit(flag=2**31), id="flag-over"),
        pytest.param(hit(flag=-2**31 - 1), id="flag-under"),
        pytest.param(hit(flag=2**100), id="flag-huge"),
        pytest.param(hit(flag="3"), id="flag-str"),
        pytest.param(hit(as_=None), id="as_-none"),
        pytest.param(hit(as_=Row(e=Row(**analysis(*A)))), id="as_-row"),
        pytest.param(hit(as_=[("e", analysis(*A))]), id="as_-pairs"),
        pytest.param(hit(as_=types.MappingProxyType({"e": analysis(*A)})), id="as_-mappingproxy"),
        pytest.param(
            hit(as_={"e": analysis(*A), "mu": {"pz": 1.0, "px": 2.0, "py": 3.0}}), id="as_-no-ke"
        ),
        pytest.param(hit(as_={"e": None}), id="as_-value-none"),
        pytest.param(hit(as_={"e": analysis(1.0, "2", 3.0, 4.0)}), id="as_-value-str-field"),
        pytest.param(hit(as_={1: analysis(*A)}), id="as_-key-int"),
        pytest.param(hit(as_={None: analysis(*A)}), id="as_-key-none"),
        pytest.param(hit(as_={"e\udc80": analysis(*A)}), id="as_-key-lone-surrogate"),
    ],
)
def test_hit_rejected(route, bad):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        HIT_REJECT_ROUTES[route](bad)


def test_bytearray_key_rejected():
    with pytest.raises(TypeError):
        brumel.as_minsqsum({"comb": [hit(as_={bytearray(b"e"): analysis(*A)})]})


# --------------------------------------------------------------------------
# CombinedHit records read back


CH_ROUTES = {
    "arg": brumel.as_minsqsum,
    "list": lambda c: brumel.filter_duphits([c])[0],
}


@pytest.fixture(params=sorted(CH_ROUTES))
def load_combined(request):
    return CH_ROUTES[request.param]


FULL = {
    "comb": [hit(t=1.0, as_={"e": analysis(*A)}, flag=-1),
             hit(t=5.0, as_={"mu": analysis(2.0, *A[1:]), "e": analysis(3.0, *A[1:])})],
    "as_": {"e,mu": analysis(0.5, 0.25, 0.125, 9.0)},
    "flag": 2**31 - 1,
}


@pytest.mark.parametrize(
    "given, expected",
    [
        pytest.param({"comb": []}, {"comb": [], "as_": {}}, id="empty-comb"),
        pytest.param(
            {"comb": (MINIMAL,)}, {"comb": [MINIMAL_OUT], "as_": {}}, id="comb-tuple"
        ),
        pytest.param({"comb": [], "flag": 0}, {"comb": [], "as_": {}, "flag": 0}, id="flag-zero"),
        pytest.param({"comb": [], "flag": True}, {"comb": [], "as_": {}, "flag": 1}, id="flag-true"),
        pytest.param(
            {"comb": [], "as_": {b"e,mu": analysis(*A)}},
            {"comb": [], "as_": {"e,mu": analysis(*A)}},
            id="bytes-key",
        ),
        pytest.param(
            {"flag": 2, "as_": {}, "comb": [], "t": 1.0, "pz": 3.0},
            {"comb": [], "as_": {}, "flag": 2},
            id="extra-keys-any-order",
        ),
        pytest.param(FULL, FULL, id="full"),
        pytest.param(collections.OrderedDict(FULL), FULL, id="dict-subclass"),
        pytest.param(
            Row(comb=[Row(**hit(flag=-1))], as_={"k": Row(**analysis(*A))}, flag=2),
            {"comb": [with_out(flag=-1)], "as_": {"k": analysis(*A)}, "flag": 2},
            id="row",
        ),
        pytest.param(
            HitRow(comb=[HitRow(**MINIMAL)]), {"comb": [MINIMAL_OUT], "as_": {}}, id="row-subclass"
        ),
        pytest.param(
            {"comb": [Row(**MINIMAL), HitRow(**hit(t=7.0))]},
            {"comb": [MINIMAL_OUT, with_out(t=7.0)], "as_": {}},
            id="rows-in-comb",
        ),
    ],
)
def test_combined_accepted(load_combined, given, expected):
    assert canon(load_combined(given)) == canon(expected)


@pytest.mark.parametrize("route", sorted(CH_ROUTES))
@pytest.mark.parametrize(
    "bad",
    [
        pytest.param({"as_": {}, "flag": 1}, id="no-comb"),
        pytest.param({"comb": None}, id="comb-none"),
        pytest.param({"comb": {}}, id="comb-dict"),
        pytest.param({"comb": set()}, id="comb-set"),
        pytest.param({"comb": (h for h in [MINIMAL])}, id="comb-generator"),
        pytest.param({"comb": [MINIMAL, {"t": 1.0}]}, id="comb-bad-hit"),
        pytest.param({"comb": [], "flag": None}, id="flag-none"),
        pytest.param({"comb": [], "flag": 3.0}, id="flag-float"),
        pytest.param({"comb": [], "flag": 2**31}, id="flag-over"),
        pytest.param({"comb": [], "as_": None}, id="as_-none"),
        pytest.param({"comb": [], "as_": Row(k=Row(**analysis(*A)))}, id="as_-row"),
        pytest.param({"comb": [], "as_": {"k": {"pz": 1.0, "px": 2.0, "py": 3.0}}}, id="as_-no-ke"),
    ],
)
def test_combined_rejected(route, bad):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        CH_ROUTES[route](bad)


# --------------------------------------------------------------------------
# The same reading rules at every place a record can sit


COMBINED_FIELDS = {"comb": [hit(as_={"e": analysis(*A)})], "as_": {"k": analysis(*A)}, "flag": 1}
HIT_FIELDS = hit(as_={"e": analysis(*A)}, flag=2)
AH_FIELDS = analysis(-1.0, 0.5, 2.0, 8.0)

PLACES = {
    "combined-arg": (COMBINED_FIELDS, brumel.as_minsqsum),
    "combined-in-list": (COMBINED_FIELDS, lambda x: brumel.filter_duphits([x])),
    "hit-in-comb": (HIT_FIELDS, lambda x: brumel.as_minsqsum({"comb": [x]})),
    "hit-in-hits": (HIT_FIELDS, lambda x: brumel.combine([x], 1)),
    "as_-value": (AH_FIELDS, lambda x: brumel.as_minsqsum({"comb": [], "as_": {"k": x}})),
}


@pytest.fixture(params=list(PLACES))
def place(request):
    return PLACES[request.param]


def fresh_optional_names(fields):
    """The record with "as_" and "flag" keyed by equal strs that aren't the interned ones."""
    return {("".join(k) if k in ("as_", "flag") else k): v for k, v in fields.items()}


@pytest.mark.parametrize(
    "wrap",
    [
        pytest.param(collections.OrderedDict, id="dict-subclass"),
        pytest.param(lambda d: Row(**d), id="row"),
        pytest.param(lambda d: HitRow(**d), id="row-subclass"),
        pytest.param(fresh_optional_names, id="optional-names-not-interned"),
    ],
)
def test_record_forms_accepted_everywhere(place, wrap):
    fields, call = place
    assert call(wrap(fields)) == call(fields)


@pytest.mark.parametrize(
    "wrap",
    [
        pytest.param(lambda d: tuple(d.values()), id="tuple"),
        pytest.param(lambda d: list(d.values()), id="list"),
        pytest.param(lambda d: collections.namedtuple("Rec", list(d))(**d), id="namedtuple"),
        pytest.param(types.MappingProxyType, id="mappingproxy"),
        pytest.param(lambda d: None, id="none"),
        pytest.param(Duck, id="duck-asDict"),
    ],
)
def test_not_records(place, wrap):
    fields, call = place
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(wrap(fields))


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(None, id="none"),
        pytest.param([("t", 1.0)], id="pairs"),
        pytest.param(types.MappingProxyType(dict(HIT_FIELDS, **COMBINED_FIELDS, **AH_FIELDS)), id="mappingproxy"),
    ],
)
def test_asdict_returning_non_dict_rejects(place, value):
    fields, call = place
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(non_dict_row(value)(**fields))


@pytest.mark.parametrize(
    "wrap",
    [
        pytest.param(lambda d: RaisingRow(**d), id="asDict-raises"),
        pytest.param(RaisingGetDict, id="getitem-raises"),
    ],
)
def test_conversion_error_ends_call(place, wrap):
    fields, call = place
    with pytest.raises(Boom):
        call(wrap(fields))


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(brumel.as_minsqsum, id="combined-arg"),
        pytest.param(lambda c: brumel.filter_duphits([c]), id="combined-in-list"),
    ],
)
def test_comb_sequence_error_ends_call(call):
    with pytest.raises(Boom, match="item"):
        call({"comb": RaisingSeq([None])})


def test_asdict_called_with_true():
    calls = []

    class Recording(Row):
        def asDict(self, *args, **kwargs):
            calls.append((args, kwargs))
            return Row.asDict(self, *args, **kwargs)

    out = brumel.as_minsqsum({"comb": [Recording(**MINIMAL)]})
    assert out["comb"] == [MINIMAL_OUT]
    assert calls and all(c == ((True,), {}) for c in calls)


# --------------------------------------------------------------------------
# Inputs are only read


def test_inputs_unchanged():
    h = hit(
        t=1,
        as_=collections.OrderedDict([(b"e", analysis(*A)), ("mu", Row(**analysis(5.0, *A[1:])))]),
        flag=True,
        extra=[1, 2],
    )
    c = {"comb": [h, Row(**hit(t=9.0))], "as_": {"k": analysis(*A)}, "flag": 3, "note": "x"}
    unchanged(brumel.as_minsqsum, c)
    unchanged(brumel.as_minsqsum, [c], {"k"})
    unchanged(brumel.filter_duphits, [c, c])
    unchanged(brumel.combine, [h, h], 2)
