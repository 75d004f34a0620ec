"""brumel's chain on columnar data: combinations of the hits of Arrow tables without a
Python object per tuple.

    best = brumel_arrow.combine_best(table, 3)           # as_minsqsum(combine(hits, 3)) per row
    cut = best.filter(pc.less(psum_squared, 0.02 ** 2))  # your cut, in pyarrow.compute
    kept = brumel_arrow.filter_duphits(cut)              # no hit used twice within a row

combine_best_batches and filter_duphits_batches do the same over a stream of record batches
(a pyarrow.dataset scanner's reader, say), one batch at a time.

pyarrow (>= 14) and NumPy are imported on first use, so importing this package is cheap.
"""
from typing import TYPE_CHECKING, Any, List

__all__ = ["combine_best", "filter_duphits", "hits_from_numpy",
           "combine_best_batches", "filter_duphits_batches",
           "ANALYSIS_TYPE", "HIT_TYPE", "HITS_TYPE", "INPUT_SCHEMA", "OUTPUT_SCHEMA"]

if TYPE_CHECKING:
    from ._chain import (ANALYSIS_TYPE, HIT_TYPE, HITS_TYPE, INPUT_SCHEMA, OUTPUT_SCHEMA,
                         combine_best, filter_duphits, hits_from_numpy)
    from ._stream import combine_best_batches, filter_duphits_batches

_STREAMS = ("combine_best_batches", "filter_duphits_batches")


def __getattr__(name: str) -> Any:
    if name in _STREAMS:
        from . import _stream

        return getattr(_stream, name)
    if name in __all__:
        from . import _chain

        return getattr(_chain, name)
    raise AttributeError(f"module 'brumel_arrow' has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
