# Types of the brumel extension module, for type checkers and editors.
# Installed as the stub-only package brumel-stubs: a single-module distribution
# can't carry a py.typed marker of its own.
#
# Records come in as dicts (or dict subclasses) or pyspark Rows, at every level,
# and go out as new dicts. Type checkers can't express everything brumel
# accepts or rejects:
# - brumel ignores keys it doesn't know; a dict literal with extra keys is an
#   error here (a TypedDict-typed value with extra keys is fine);
# - a Dict[str, Any] is no record here: build records as literals, annotate
#   them with HitInput and the like, or cast;
# - "as_" must be a dict at run time; it is typed here as anything with items()
#   (a Mapping, say) because Dict is invariant and would refuse a dict of
#   results as input;
# - a list parameter takes anything with len() and items by position
#   (SequenceLike: a list, tuple, range, NumPy array, pandas Series), which
#   admits bytes where ints or floats are expected; brumel refuses str and
#   bytes there.

from typing import (
    AbstractSet, Dict, FrozenSet, List, Protocol, Sequence, Set, Tuple, TypeVar, Union, overload,
    type_check_only,
)

from pyspark.sql import Row
from typing_extensions import NotRequired, ReadOnly, TypeAlias, TypedDict

__all__ = ["zip_to_hits", "combine", "as_minsqsum", "filter_duphits"]

# The installed distribution's version, read on first use.
__version__: str

# ---- Output records: always plain dicts, keys in this order ----------------

@type_check_only
class AnalysisResult(TypedDict):
    """The analysis result of a hit under one hypothesis, or a sum of them."""

    pz: float
    px: float
    py: float
    ke: float

@type_check_only
class Hit(TypedDict):
    """A hit. "flag" is present only when the hit has a flag."""

    t: float
    x: float
    y: float
    as_: Dict[str, AnalysisResult]
    flag: NotRequired[int]

@type_check_only
class CombinedHit(TypedDict):
    """A combination of hits; "as_" is keyed by the comma-joined hypothesis keys.
    "flag" is present only when one of the hits has a flag."""

    comb: List[Hit]
    as_: Dict[str, AnalysisResult]
    flag: NotRequired[int]

# ---- Input records ----------------------------------------------------------
# Read-only items: brumel never changes its arguments, and read-only items let
# the output records above (and other TypedDicts with these keys) pass as input.
# mypy knows them from 1.14 on; older ones refuse those records here.

@type_check_only
class AnalysisInput(TypedDict):
    """An analysis result given to brumel: ints are accepted for the floats."""

    pz: ReadOnly[float]
    px: ReadOnly[float]
    py: ReadOnly[float]
    ke: ReadOnly[float]

AnalysisLike: TypeAlias = Union[AnalysisInput, Row]

_K_co = TypeVar("_K_co", covariant=True)
_V_co = TypeVar("_V_co", covariant=True)

@type_check_only
class _ReadOnlyMap(Protocol[_K_co, _V_co]):
    """What brumel reads of an "as_": its items. Unlike Mapping, covariant in the key, so
    that a dict with str keys passes as one with str or bytes keys; and a single type, so
    that a nested dict literal takes its entries' types from it."""

    def items(self) -> AbstractSet[Tuple[_K_co, _V_co]]: ...

_T_co = TypeVar("_T_co", covariant=True)

@type_check_only
class SequenceLike(Protocol[_T_co]):
    """What brumel reads of a list parameter: its len() and its items by position. NumPy
    arrays and pandas Series have both but are no Sequence, so take them as this."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _T_co: ...

# Hypothesis keys are str or bytes (taken as UTF-8).
_Analyses: TypeAlias = _ReadOnlyMap[Union[str, bytes], AnalysisLike]

@type_check_only
class HitInput(TypedDict):
    """A hit given to brumel. Without "as_" it has no analysis results; without
    "flag" it has no flag (None is no value for either)."""

    t: ReadOnly[float]
    x: ReadOnly[float]
    y: ReadOnly[float]
    as_: ReadOnly[NotRequired[_Analyses]]
    flag: ReadOnly[NotRequired[int]]

HitLike: TypeAlias = Union[HitInput, Row]

@type_check_only
class CombinedHitInput(TypedDict):
    """A combined hit given to brumel; only "comb" is required."""

    comb: ReadOnly[Sequence[HitLike]]
    as_: ReadOnly[NotRequired[_Analyses]]
    flag: ReadOnly[NotRequired[int]]

CombinedHitLike: TypeAlias = Union[CombinedHitInput, Row]

# A set or frozenset of keys (str, or bytes); a list or tuple is refused.
WhiteList: TypeAlias = Union[
    Set[str],
    Set[bytes],
    Set[Union[str, bytes]],
    FrozenSet[Union[str, bytes]],
]

# ---- Functions, overloads in the order brumel tries them ---------------------
# Flags and r are 32-bit signed ints at run time; larger ones raise TypeError.

@overload
def zip_to_hits(t: SequenceLike[float], x: SequenceLike[float], y: SequenceLike[float]) -> List[Hit]:
    """Hits from columns of times and positions, one per row of the shortest column.
    Each hit has an empty "as_" and no flag."""

@overload
def zip_to_hits(
    t: SequenceLike[float], x: SequenceLike[float], y: SequenceLike[float], flag: SequenceLike[int]
) -> List[Hit]:
    """Hits from columns of times, positions and flags, one per row of the shortest
    column. Each hit has an empty "as_" and its flag."""

@overload
def combine(hits: SequenceLike[HitLike], r: int) -> List[CombinedHit]:
    """Every combination of r hits with a non-empty "as_", in ascending order of hit
    positions, with the summed results of every tuple of hypotheses under the
    comma-joined keys and the largest flag of its hits.
    r < 0 or r larger than the hits taking part gives []; r == 0 raises IndexError."""

@overload
def combine(hits: SequenceLike[HitLike], r: int, white_list: WhiteList) -> List[CombinedHit]:
    """Like combine(hits, r), with only the hits that have at least one hypothesis key
    in white_list taking part (with all their keys)."""

@overload
def as_minsqsum(hit: CombinedHitLike) -> CombinedHit:
    """The combined hit with only its "as_" entry of smallest pz*pz + px*px + py*py
    ("as_" is empty when it had none)."""

@overload
def as_minsqsum(hit: CombinedHitLike, white_list: WhiteList) -> CombinedHit:
    """The combined hit with only its smallest-square-sum "as_" entry among the keys in
    white_list (joined keys, whole); "as_" is empty when none is left."""

@overload
def as_minsqsum(hits: SequenceLike[CombinedHitLike]) -> List[CombinedHit]:
    """as_minsqsum of each combined hit, dropping those with nothing left."""

@overload
def as_minsqsum(hits: SequenceLike[CombinedHitLike], white_list: WhiteList) -> List[CombinedHit]:
    """as_minsqsum(hit, white_list) of each combined hit, dropping those with nothing
    left."""

def filter_duphits(hits: SequenceLike[CombinedHitLike]) -> List[CombinedHit]:
    """A random maximal set of the combined hits that share no hit (hits are known by
    their time t), in input order. Each call draws a fresh random order from the
    system's random device; RuntimeError when it can't be read."""
