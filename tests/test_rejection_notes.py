"""A rejected call's TypeError keeps its text and gets a note naming the value that failed."""

import pytest
from pyspark.sql import Row

import brumel
from hostile import LateLenFailure, ListRow
from records import analysis, hit

A = analysis(1.0, 2.0, 3.0, 4.0)


def valid_hit(**more):
    """A valid hit with one analysis, unless `more` replaces its fields."""
    return hit(**{"as_": {"e": A}, **more})


def bad_hit_at(i, **more):
    return [valid_hit() for _ in range(i)] + [valid_hit(**more)]


NOTE_CASES = [
    # combine: the hits, their fields and analyses, r, the white list
    pytest.param(lambda: brumel.combine(bad_hit_at(25, flag=None), 2),
                 'hits[25]["flag"]: None is not an int (leave the key out for no flag)',
                 id="flag-none"),
    pytest.param(lambda: brumel.combine([valid_hit(), {"x": 1.0, "y": 1.0}], 1),
                 'hits[1]: the required key "t" is missing', id="no-t"),
    pytest.param(lambda: brumel.combine([valid_hit(t="1.0")], 1),
                 "hits[0][\"t\"]: '1.0' is not a float", id="t-str"),
    pytest.param(lambda: brumel.combine([valid_hit(y=10**400)], 1),
                 'hits[0]["y"]: ' + "1" + "0" * 56 + "... is too large for a float",
                 id="y-int-too-big"),
    pytest.param(lambda: brumel.combine([valid_hit(flag=3.0)], 1),
                 'hits[0]["flag"]: 3.0 is not an int (a float never is)', id="flag-float"),
    pytest.param(lambda: brumel.combine([valid_hit(flag=2**31)], 1),
                 'hits[0]["flag"]: 2147483648 is out of the 32-bit int range', id="flag-over"),
    pytest.param(lambda: brumel.combine([valid_hit(as_=None)], 1),
                 'hits[0]["as_"]: None is not a dict (leave the key out for no analyses)',
                 id="as_-none"),
    pytest.param(lambda: brumel.combine([valid_hit(as_=Row(e=1))], 1),
                 'hits[0]["as_"]: Row(e=1) is not a dict', id="as_-row"),
    pytest.param(lambda: brumel.combine([valid_hit(as_={1: A})], 1),
                 'hits[0]["as_"]: the key 1 is not a str or bytes', id="as_-key-int"),
    pytest.param(lambda: brumel.combine([valid_hit(as_={"e\udc80": A})], 1),
                 "hits[0][\"as_\"]: the key 'e\\udc80' has no UTF-8 form", id="as_-key-no-utf8"),
    pytest.param(lambda: brumel.combine([valid_hit(as_={"e": A, "mu": {"pz": 1.0}})], 1),
                 'hits[0]["as_"]["mu"]: the required key "px" is missing', id="as_-value-short"),
    pytest.param(lambda: brumel.combine([valid_hit(as_={'a"b': dict(A, ke=None)})], 1),
                 'hits[0]["as_"][\'a"b\']["ke"]: None is not a float', id="as_-odd-key"),
    pytest.param(lambda: brumel.combine([valid_hit(), (1.0, 2.0, 3.0)], 1),
                 "hits[1]: (1.0, 2.0, 3.0) is not a dict or a Row", id="tuple-hit"),
    pytest.param(lambda: brumel.combine([ListRow(**valid_hit())], 1),
                 "hits[0]: asDict(True) gave a list, not a dict", id="asdict-list"),
    pytest.param(lambda: brumel.combine([Row(**valid_hit(y=None))], 1),
                 'hits[0]["y"]: None is not a float', id="row-hit"),
    pytest.param(lambda: brumel.combine(valid_hit(), 1),
                 "hits: " + repr(valid_hit())[:57] + "... is not a sequence", id="hits-a-dict"),
    pytest.param(lambda: brumel.combine([valid_hit()], None), "r: None is not an int", id="r-none"),
    pytest.param(lambda: brumel.combine([valid_hit()], 1, ["e"]),
                 "white_list: ['e'] is not a set", id="white-list-list"),
    pytest.param(lambda: brumel.combine(hits=[valid_hit()], r=1, white_list={"e", 1}),
                 "white_list: the element 1 is not a str or bytes", id="white-list-element"),
    # zip_to_hits: the columns
    pytest.param(lambda: brumel.zip_to_hits([1.0, 2.0], [1.0, 2.0], [1.0, "y"]),
                 "y[1]: 'y' is not a float", id="column-element"),
    pytest.param(lambda: brumel.zip_to_hits("ab", [1.0], [1.0]),
                 "t: 'ab' is a str, not a list of values", id="column-str"),
    pytest.param(lambda: brumel.zip_to_hits([1.0], [1.0], [1.0], [1.5]),
                 "flag[0]: 1.5 is not an int (a float never is)", id="flag-column"),
    pytest.param(lambda: brumel.zip_to_hits([1.0], {}, [1.0]), "x: {} is not a sequence",
                 id="column-dict"),
    # as_minsqsum: a record is explained as one, a list as a list
    pytest.param(lambda: brumel.as_minsqsum({"comb": [valid_hit(flag=None)]}),
                 'hit["comb"][0]["flag"]: None is not an int (leave the key out for no flag)',
                 id="minsqsum-record"),
    pytest.param(lambda: brumel.as_minsqsum([{"comb": [valid_hit()]}, {"comb": None}]),
                 'hits[1]["comb"]: None is not a sequence', id="minsqsum-list"),
    pytest.param(lambda: brumel.as_minsqsum({"comb": []}, ["k"]),
                 "white_list: ['k'] is not a set", id="minsqsum-white-list"),
    pytest.param(lambda: brumel.as_minsqsum(None), "hits: None is not a sequence",
                 id="minsqsum-none"),
    pytest.param(lambda: brumel.as_minsqsum(hit={"as_": {}}),
                 'hit: the required key "comb" is missing', id="minsqsum-keyword"),
    # a Row is a record, though also the tuple of its values: the field that failed is named
    pytest.param(lambda: brumel.as_minsqsum(Row(comb=[Row(**valid_hit(as_=[Row(**A)]))])),
                 'hit["comb"][0]["as_"]: [' + repr(A) + "] is not a dict", id="minsqsum-row-hit-row"),
    pytest.param(lambda: brumel.as_minsqsum(Row(comb=[valid_hit()], flag=None), {"e"}),
                 'hit["flag"]: None is not an int (leave the key out for no flag)',
                 id="minsqsum-row-flag"),
    pytest.param(lambda: brumel.as_minsqsum({"comb": Row(**valid_hit())}),
                 'hit["comb"]: ' + repr(Row(**valid_hit()))[:57] + "... is a Row, not a list of records",
                 id="minsqsum-comb-a-row"),
    pytest.param(lambda: brumel.combine(Row(**valid_hit()), 1),
                 "hits: " + repr(Row(**valid_hit()))[:57] + "... is a Row, not a list of records",
                 id="hits-a-row"),
    # filter_duphits
    pytest.param(lambda: brumel.filter_duphits([{"comb": [valid_hit(as_={"e": {**A, "ke": "4"}})]}]),
                 'hits[0]["comb"][0]["as_"]["e"]["ke"]: \'4\' is not a float', id="filter"),
    pytest.param(lambda: brumel.filter_duphits(Row(comb=[valid_hit()])),
                 "hits: " + repr(Row(comb=[valid_hit()]))[:57] + "... is a Row, not a list of records",
                 id="filter-a-row"),
]


@pytest.mark.parametrize("call, note", NOTE_CASES)
def test_rejection_note_names_the_value(call, note):
    with pytest.raises(TypeError) as caught:
        call()
    error = caught.value
    assert type(error) is TypeError
    assert error.__notes__ == [note]
    text = str(error)
    assert "incompatible function arguments" in text and note not in text


@pytest.mark.parametrize("call", [
    pytest.param(lambda: brumel.filter_duphits([], 1), id="no-overload-takes-two"),
    pytest.param(lambda: brumel.combine([], 1, q=1), id="unknown-keyword"),
    pytest.param(lambda: brumel.filter_duphits(LateLenFailure([None])), id="changed-when-read-again"),
])
def test_no_note_when_nothing_can_be_said(call):
    with pytest.raises(TypeError, match="incompatible function arguments") as caught:
        call()
    assert not hasattr(caught.value, "__notes__")


class TypeErrorRow(Row):
    def asDict(self, recursive=False):
        raise TypeError("asDict broke")


def test_type_error_of_an_argument_gets_no_note():
    with pytest.raises(TypeError, match="^asDict broke$") as caught:
        brumel.combine([valid_hit(), TypeErrorRow(**valid_hit())], 1)
    assert not hasattr(caught.value, "__notes__")
