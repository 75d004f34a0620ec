"""brumel's chain on columnar data: combinations of the hits of Arrow tables without a
Python object per tuple.

    best = brumel_arrow.combine_best(table, 3)           # as_minsqsum(combine(hits, 3)) per row
    cut = best.filter(pc.less(psum_squared, 0.02 ** 2))  # your cut, in pyarrow.compute
    kept = brumel_arrow.filter_duphits(cut)              # no hit used twice within a row
    kept["event"]                                        # the row's other columns, carried

combine_best_batches and filter_duphits_batches do the same over a stream of record batches
(a pyarrow.dataset scanner's reader, say), one batch at a time.

pyarrow (>= 14) and NumPy are imported on first use, so importing this package is cheap
(and works without them: pip install 'brumel[arrow]' adds them).
"""
from typing import TYPE_CHECKING, Any, List

__all__ = ["combine_best", "filter_duphits", "hits_from_numpy",
           "combine_best_batches", "filter_duphits_batches",
           "ANALYSIS_TYPE", "HIT_TYPE", "HITS_TYPE", "INPUT_SCHEMA", "OUTPUT_SCHEMA",
           "OUTPUT_WITH_HIT_VALUES_SCHEMA"]

if TYPE_CHECKING:
    from ._chain import (ANALYSIS_TYPE, HIT_TYPE, HITS_TYPE, INPUT_SCHEMA, OUTPUT_SCHEMA,
                         OUTPUT_WITH_HIT_VALUES_SCHEMA, combine_best, filter_duphits,
                         hits_from_numpy)
    from ._stream import combine_best_batches, filter_duphits_batches

    __version__: str

_STREAMS = ("combine_best_batches", "filter_duphits_batches")


def __getattr__(name: str) -> Any:
    if name in __all__:
        try:
            from . import _chain, _stream
        except ImportError as error:
            if (error.name or "").partition(".")[0] not in ("numpy", "pyarrow"):
                raise
            missing = ModuleNotFoundError if isinstance(error, ModuleNotFoundError) else ImportError
            raise missing(f"brumel_arrow.{name} needs pyarrow (>= 14) and NumPy, which the extra "
                          f"'arrow' installs: pip install 'brumel[arrow]' ({error})",
                          name=error.name) from error
        return getattr(_stream if name in _STREAMS else _chain, name)
    if name == "__version__":  # the installed distribution's, as brumel's and brumel_spark's
        from importlib.metadata import PackageNotFoundError, version

        try:
            value = version("brumel")
        except PackageNotFoundError:
            raise AttributeError("brumel_arrow has no __version__: no distribution 'brumel' "
                                 "is installed") from None
        globals()["__version__"] = value
        return value
    raise AttributeError(f"module 'brumel_arrow' has no attribute {name!r}")


def __dir__() -> List[str]:
    # The package's names, not the typing helpers this file imports.
    return sorted({n for n in globals() if n.startswith("__")} | set(__all__))
