"""brumel's chain on columnar data: combinations of the hits of Arrow tables without a
Python object per tuple.

    best = brumel_arrow.combine_best(table, 3)           # as_minsqsum(combine(hits, 3)) per row
    cut = best.filter(pc.less(psum_squared, 0.02 ** 2))  # your cut, in pyarrow.compute
    kept = brumel_arrow.filter_duphits(cut)              # no hit used twice within a row

pyarrow (>= 14) and NumPy are imported on first use, so importing this package is cheap.
"""
from typing import TYPE_CHECKING, Any, List

__all__ = ["combine_best", "filter_duphits", "hits_from_numpy",
           "ANALYSIS_TYPE", "HIT_TYPE", "HITS_TYPE", "INPUT_SCHEMA", "OUTPUT_SCHEMA"]

if TYPE_CHECKING:
    from ._chain import (ANALYSIS_TYPE, HIT_TYPE, HITS_TYPE, INPUT_SCHEMA, OUTPUT_SCHEMA,
                         combine_best, filter_duphits, hits_from_numpy)


def __getattr__(name: str) -> Any:
    if name in __all__:
        from . import _chain

        return getattr(_chain, name)
    raise AttributeError(f"module 'brumel_arrow' has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
