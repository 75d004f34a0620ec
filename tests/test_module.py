"""Module object, registrations and the rules every call follows."""
import copy
import importlib
import importlib.metadata
import re

import pytest

import brumel
from hostile import Boom, RaisingLen, RaisingSeq, RaisingSet
from forms import unchanged
from records import analysis, hit

SIGNATURES = {
    "zip_to_hits": [
        "zip_to_hits(t: List[float], x: List[float], y: List[float]) -> List[velmor.Hit]",
        "zip_to_hits(t: List[float], x: List[float], y: List[float], flag: List[int])"
        " -> List[velmor.Hit]",
    ],
    "combine": [
        "combine(hits: List[velmor.Hit], r: int) -> List[velmor.CombinedHit]",
        "combine(hits: List[velmor.Hit], r: int, white_list: Set[str])"
        " -> List[velmor.CombinedHit]",
    ],
    "as_minsqsum": [
        "as_minsqsum(hit: velmor.CombinedHit) -> velmor.CombinedHit",
        "as_minsqsum(hit: velmor.CombinedHit, white_list: Set[str]) -> velmor.CombinedHit",
        "as_minsqsum(hits: List[velmor.CombinedHit]) -> List[velmor.CombinedHit]",
        "as_minsqsum(hits: List[velmor.CombinedHit], white_list: Set[str])"
        " -> List[velmor.CombinedHit]",
    ],
    "filter_duphits": [
        "filter_duphits(hits: List[velmor.CombinedHit]) -> List[velmor.CombinedHit]",
    ],
}
NAMES = ["zip_to_hits", "combine", "as_minsqsum", "filter_duphits"]


def hit_with(t, **pz_by_key):
    """A hit dict; each keyword is a hypothesis key with its pz."""
    return hit(t, 0.0, 0.0, as_={k: analysis(pz, ke=1.0) for k, pz in pz_by_key.items()})


HITS = [hit_with(1.0, k=1.0), hit_with(2.0, k=2.0)]


@pytest.fixture
def hits():
    return copy.deepcopy(HITS)


@pytest.fixture
def combined(hits):
    return brumel.combine(hits, 2)[0]


def numbered(text):
    """The "N. text" lines of a docstring or error message, in order."""
    return re.findall(r"^\s*(\d+)\. (.*)$", text, flags=re.M)


# --- module object -------------------------------------------------------

def test_all_is_the_exact_list():
    assert type(brumel.__all__) is list
    assert brumel.__all__ == NAMES


def test_module_has_no_docstring():
    assert brumel.__name__ == "brumel"
    assert brumel.__doc__ is None


@pytest.mark.parametrize("name", ["brumel", "brumel_arrow", "brumel_spark"])
def test_version_is_the_distributions(name, monkeypatch):
    module = importlib.import_module(name)
    assert module.__version__ == importlib.metadata.version("brumel")
    assert module.__dict__["__version__"] == module.__version__  # looked up once

    def not_installed(distribution):
        raise importlib.metadata.PackageNotFoundError(distribution)

    monkeypatch.delitem(module.__dict__, "__version__")
    monkeypatch.setattr(importlib.metadata, "version", not_installed)
    with pytest.raises(AttributeError, match=f"^{name} has no __version__: no distribution 'brumel' is installed$"):
        module.__version__
    assert not hasattr(module, "__version__")
    with pytest.raises(AttributeError, match=f"^module '{name}' has no attribute 'version'$"):
        module.version


@pytest.mark.parametrize("name", NAMES)
def test_function_belongs_to_module(name):
    assert getattr(brumel, name).__module__ == "brumel"


@pytest.mark.parametrize("name", ["zip_to_hits", "combine", "as_minsqsum"])
def test_overloaded_docstring_numbers_signatures(name):
    doc = getattr(brumel, name).__doc__
    expected = [(str(i), sig) for i, sig in enumerate(SIGNATURES[name], 1)]
    assert numbered(doc) == expected


def test_single_overload_docstring_starts_with_signature():
    doc = brumel.filter_duphits.__doc__
    assert doc.splitlines()[0] == SIGNATURES["filter_duphits"][0]
    assert numbered(doc) == []


# --- rejected calls ------------------------------------------------------

@pytest.mark.parametrize("name, args", [
    pytest.param("zip_to_hits", ([1.0], [1.0], ["y"]), id="zip_to_hits"),
    pytest.param("combine", ([{"t": "x"}], 2), id="combine"),
    pytest.param("as_minsqsum", (None,), id="as_minsqsum"),
    pytest.param("filter_duphits", ([], 1), id="filter_duphits-two-args"),
])
def test_rejection_message_lists_every_overload(name, args):
    with pytest.raises(TypeError) as exc:
        getattr(brumel, name)(*args)
    msg = str(exc.value)
    assert msg.startswith(name + "(): incompatible function arguments")
    # Signatures are shown without the function name.
    expected = [(str(i), sig[len(name):]) for i, sig in enumerate(SIGNATURES[name], 1)]
    assert numbered(msg) == expected


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda: brumel.combine([{"t": "x"}], 2, RaisingSet({"a"})),
                 Boom, id="combine-bad-hits-raising-white-list"),
    pytest.param(lambda: brumel.as_minsqsum({"comb": "bad"}, RaisingSet()),
                 Boom, id="as_minsqsum-bad-hit-raising-white-list"),
    pytest.param(lambda: brumel.zip_to_hits({}, [1.0], RaisingSeq([1.0])),
                 Boom, id="zip-dict-t-raising-getitem-y"),
    pytest.param(lambda: brumel.zip_to_hits({}, [1.0], RaisingLen()),
                 Boom, id="zip-dict-t-raising-len-y"),
    pytest.param(lambda: brumel.zip_to_hits({}, [1.0], [1.0], RaisingSeq([1.0])),
                 Boom, id="zip-dict-t-raising-flag"),
])
def test_later_argument_is_converted_after_earlier_rejection(call, error):
    # A conversion that raises ends the call with its own exception,
    # even though the overload was already lost on an earlier argument.
    with pytest.raises(error):
        call()


# --- overload choice -----------------------------------------------------

def test_combine_by_keyword_matches_positional(hits):
    assert brumel.combine(hits=hits, r=2) == brumel.combine(hits, 2)


def test_combine_white_list_by_keyword(hits):
    assert (brumel.combine(hits=hits, r=2, white_list={"k"})
            == brumel.combine(hits, 2, {"k"}))


def test_combine_none_white_list_is_rejected(hits):
    with pytest.raises(TypeError, match=r"^combine\(\): incompatible"):
        brumel.combine(hits, 2, None)


def test_combine_r_zero_raises_index_error(hits):
    with pytest.raises(IndexError, match="basic_string::erase"):
        brumel.combine(hits, 0)


def test_as_minsqsum_one_record_gives_one_dict(combined):
    out = brumel.as_minsqsum(combined)
    assert isinstance(out, dict)
    assert out["comb"] == combined["comb"]


def test_as_minsqsum_list_gives_list(combined):
    out = brumel.as_minsqsum([combined, combined])
    assert isinstance(out, list)
    assert out == [brumel.as_minsqsum(combined)] * 2


def test_as_minsqsum_empty_list():
    assert brumel.as_minsqsum([]) == []


@pytest.mark.parametrize("name, kwargs, kind", [
    pytest.param("zip_to_hits", dict(t=[1.0], x=[2.0], y=[3.0]), list, id="zip3"),
    pytest.param("zip_to_hits", dict(t=[1.0], x=[2.0], y=[3.0], flag=[4]), list, id="zip4"),
    pytest.param("combine", dict(hits=HITS, r=1), list, id="combine"),
    pytest.param("combine", dict(hits=HITS, r=1, white_list={"k"}), list, id="combine-wl"),
    pytest.param("as_minsqsum", dict(hit={"comb": [], "as_": {}}), dict, id="minsq-hit"),
    pytest.param("as_minsqsum", dict(hit={"comb": [], "as_": {}}, white_list=set()), dict,
                 id="minsq-hit-wl"),
    pytest.param("as_minsqsum", dict(hits=[]), list, id="minsq-hits"),
    pytest.param("as_minsqsum", dict(hits=[], white_list=set()), list, id="minsq-hits-wl"),
    pytest.param("filter_duphits", dict(hits=[]), list, id="filter"),
])
def test_every_parameter_can_be_given_by_keyword(name, kwargs, kind):
    assert type(getattr(brumel, name)(**kwargs)) is kind


@pytest.mark.parametrize("call", [
    pytest.param(lambda c: brumel.as_minsqsum(hit=[c]), id="list-as-hit"),
    pytest.param(lambda c: brumel.as_minsqsum(hits=c), id="record-as-hits"),
    pytest.param(lambda c: brumel.combine([], 1, r=1), id="r-by-position-and-keyword"),
    pytest.param(lambda c: brumel.zip_to_hits([1.0], [1.0], [1.0], t=[1.0]),
                 id="t-by-position-and-keyword"),
    pytest.param(lambda c: brumel.combine([], 1, q=1), id="unknown-keyword"),
    pytest.param(lambda c: brumel.combine(hits=[], white_list={"k"}), id="r-missing"),
    pytest.param(lambda c: brumel.zip_to_hits([1.0], [1.0]), id="y-missing"),
    pytest.param(lambda c: brumel.zip_to_hits([1.0], [1.0], [1.0], [1], [1]),
                 id="too-many-positional"),
    pytest.param(lambda c: brumel.filter_duphits([c], hits=[c]), id="filter-duplicate"),
])
def test_unmatched_arguments_are_rejected(call, combined):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(combined)


# --- arguments are only read ---------------------------------------------

@pytest.mark.parametrize("name, args", [
    pytest.param("zip_to_hits", ([1, 2.0], (3.0, 4), [5.0, 6.0], [7, 8]), id="zip"),
    pytest.param("combine", ([hit_with(1.0, k=1.0, j=2.0), hit_with(2.0, k=3.0)], 2, {"k", "j"}),
                 id="combine"),
    pytest.param("as_minsqsum", (brumel.combine(HITS, 2), {"k,k"}), id="as_minsqsum"),
    pytest.param("filter_duphits", (brumel.combine(HITS + [hit_with(3.0, k=1.0)], 2),),
                 id="filter_duphits"),
])
def test_call_leaves_arguments_unchanged(name, args):
    unchanged(getattr(brumel, name), *args)
