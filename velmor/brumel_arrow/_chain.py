"""pyarrow's side of brumel_arrow: the types and their checks; the batches go to the kernel
and its results come back through the Arrow C Data Interface."""
from __future__ import annotations

import math
import numbers
import operator
import os
import sys
from typing import Any, Iterable, Mapping, NoReturn, Optional, Sequence, Tuple

import numpy as np
import pyarrow as pa
from numpy.typing import ArrayLike

from ._kernel import array_address as _array_address
from ._kernel import combine_best_arrays as _combine_arrays
from ._kernel import combine_best_stream as _combine_stream
from ._kernel import filter_duphits_arrays as _filter_arrays
from ._kernel import stream_schema as _stream_schema

#: One analysis result, and one hit: the fields of brumel's records in their order, which
#: brumel_spark's types share, so that Parquet written with one reads as the other.
ANALYSIS_TYPE = pa.struct([("pz", pa.float64()), ("px", pa.float64()), ("py", pa.float64()),
                           ("ke", pa.float64())])
HIT_TYPE = pa.struct([("t", pa.float64()), ("x", pa.float64()), ("y", pa.float64()),
                      ("as_", pa.map_(pa.string(), ANALYSIS_TYPE)), ("flag", pa.int32())])
#: The type of the input column ``hits``: one list of hits per row (an event).
HITS_TYPE = pa.list_(HIT_TYPE)
#: What hits_from_numpy makes; combine_best reads only ``hits``.
INPUT_SCHEMA = pa.schema([("event", pa.int64()), ("hits", HITS_TYPE)])
#: What combine_best returns: one row per combination that has a best tuple.
OUTPUT_SCHEMA = pa.schema([
    ("row", pa.int64()),
    ("comb", pa.list_(pa.int32())),
    ("t", pa.list_(pa.float64())),
    ("key", pa.string()),
    ("pz", pa.float64()),
    ("px", pa.float64()),
    ("py", pa.float64()),
    ("ke", pa.float64()),
    ("flag", pa.int32()),
])
#: What combine_best(..., hit_values=True) returns: OUTPUT_SCHEMA and, on comb's offsets,
#: each combined hit's own values of the hypothesis its tuple chose.
OUTPUT_WITH_HIT_VALUES_SCHEMA = pa.schema([
    *OUTPUT_SCHEMA,
    ("hit_pz", pa.list_(pa.float64())),
    ("hit_px", pa.list_(pa.float64())),
    ("hit_py", pa.list_(pa.float64())),
    ("hit_ke", pa.list_(pa.float64())),
])

_INT32_MAX = 2**31 - 1
_INT64_MAX = 2**63 - 1
_UINT64_MAX = 2**64 - 1
_ANALYSIS_FIELDS = ("pz", "px", "py", "ke")
_import_batch_at = pa.RecordBatch._import_from_c
_import_schema = pa.Schema._import_from_c_capsule
_import_array = pa.Array._import_from_c_capsule


# --- reading ---------------------------------------------------------------

def _arrow_data(data: Any) -> Any:
    """What a producer without the Arrow PyCapsule interface offers instead: an awkward
    Array's Arrow table, an older DuckDB relation's ``arrow()``, an older polars
    DataFrame's ``to_arrow()``. Others pass as they are."""
    awkward = sys.modules.get("awkward")  # an awkward Array implies it is imported
    if awkward is not None and isinstance(data, awkward.Array):
        return awkward.to_arrow_table(data, extensionarray=False)
    if not hasattr(data, "__arrow_c_stream__"):
        package = type(data).__module__.partition(".")[0]
        if package == "duckdb" and hasattr(data, "arrow"):
            return data.arrow()
        if package == "polars" and hasattr(data, "to_arrow"):
            return data.to_arrow()
    return data


def _reader(data: Any, caller: str) -> pa.RecordBatchReader:
    """A Table, RecordBatch, reader or Arrow PyCapsule exporter as a stream of batches."""
    data = _arrow_data(data)
    if isinstance(data, pa.Table):
        return data.to_reader()
    if isinstance(data, pa.RecordBatch):
        return pa.RecordBatchReader.from_batches(data.schema, [data])
    if isinstance(data, pa.RecordBatchReader):
        return data
    if hasattr(data, "__arrow_c_stream__"):
        if hasattr(pa.RecordBatchReader, "from_stream"):  # pyarrow >= 15
            return pa.RecordBatchReader.from_stream(data)
        return pa.RecordBatchReader._import_from_c_capsule(data.__arrow_c_stream__())
    if hasattr(data, "__arrow_c_array__"):
        batch = pa.record_batch(data)
        return pa.RecordBatchReader.from_batches(batch.schema, [batch])
    _refuse(data, caller)


def _refuse(data: Any, caller: str) -> NoReturn:
    raise TypeError(f"{caller}: expected a pyarrow.Table or RecordBatch (or an object with "
                    f"__arrow_c_stream__ or __arrow_c_array__), found {type(data).__name__}")


def _table(data: Any, caller: str) -> pa.Table:
    data = _arrow_data(data)
    if isinstance(data, pa.Table):
        return data
    return _reader(data, caller).read_all()


def _column(batch: Any, name: str, caller: str) -> Any:
    index = batch.schema.get_field_index(name)
    if index < 0:
        names = ", ".join(batch.schema.names) or "none"
        raise ValueError(f"{caller}: no column {name!r} (columns: {names})")
    return batch.column(index)


def _wrong(caller: str, column: str, expected: str, found: Any) -> TypeError:
    return TypeError(f"{caller}: column {column!r} must be {expected}, found {found}")


# The forms read as they are: every list layout, every string layout but binary, floats
# for doubles (exactly), any integer type for an int32 or int64 (its values checked by the
# reader), and an extension type by its storage (awkward's types are extensions).
_is_list_view = getattr(pa.types, "is_list_view", lambda type_: False)  # pyarrow >= 16
_is_large_list_view = getattr(pa.types, "is_large_list_view", lambda type_: False)
_is_string_view = getattr(pa.types, "is_string_view", lambda type_: False)
_is_binary_view = getattr(pa.types, "is_binary_view", lambda type_: False)


def _storage(type_: pa.DataType) -> pa.DataType:
    while isinstance(type_, pa.BaseExtensionType):
        type_ = type_.storage_type
    return type_


def _is_list(type_: pa.DataType) -> bool:
    return (pa.types.is_list(type_) or pa.types.is_large_list(type_) or _is_list_view(type_)
            or _is_large_list_view(type_))


def _is_string(type_: pa.DataType) -> bool:
    return pa.types.is_string(type_) or pa.types.is_large_string(type_) or _is_string_view(type_)


def _is_double(type_: pa.DataType) -> bool:
    return pa.types.is_float64(type_) or pa.types.is_float32(type_)


def _check_integer(caller: str, column: str, expected: str, type_: pa.DataType) -> None:
    if pa.types.is_floating(type_):
        raise TypeError(f"{caller}: column {column!r} must be {expected}, found {type_}; cast it "
                        f"to {expected} first (a float is never read as an integer)")
    if not pa.types.is_integer(type_):
        raise _wrong(caller, column, expected, type_)


def _check_analysis(caller: str, column: str, analysis: pa.DataType) -> None:
    analysis = _storage(analysis)
    if not pa.types.is_struct(analysis):
        raise _wrong(caller, column, f"{ANALYSIS_TYPE}", analysis)
    fields = [analysis.field(i).name for i in range(analysis.num_fields)]
    for name in _ANALYSIS_FIELDS:
        if name not in fields:
            raise _wrong(caller, column, f"{ANALYSIS_TYPE}", analysis)
        if not _is_double(_storage(analysis.field(name).type)):
            raise _wrong(caller, f"{column}.{name}", "double", analysis.field(name).type)


def _check_hits_type(hits_type: pa.DataType) -> None:
    if hits_type == HITS_TYPE:  # what hits_from_numpy makes: nothing to look into
        return
    caller = "combine_best"
    hits_type = _storage(hits_type)
    if not _is_list(hits_type):
        raise _wrong(caller, "hits", f"{HITS_TYPE}", hits_type)
    hit = _storage(hits_type.value_type)
    if not pa.types.is_struct(hit):
        raise _wrong(caller, "hits", f"{HITS_TYPE}", hits_type)
    names = [hit.field(i).name for i in range(hit.num_fields)]
    for name in ("t", "as_"):
        if name not in names:
            raise _wrong(caller, "hits", f"a list of structs with the field {name!r}", hits_type)
    if not _is_double(_storage(hit.field("t").type)):
        raise _wrong(caller, "hits.t", "double", hit.field("t").type)
    if "flag" in names:
        _check_integer(caller, "hits.flag", "int32", _storage(hit.field("flag").type))
    as_ = _storage(hit.field("as_").type)
    if pa.types.is_struct(as_):  # one field per hypothesis, the key its name
        for i in range(as_.num_fields):
            _check_analysis(caller, f"hits.as_.{as_.field(i).name}", as_.field(i).type)
        return
    if not pa.types.is_map(as_):
        raise _wrong(caller, "hits.as_", f"{HIT_TYPE.field('as_').type} (or a struct with a "
                     f"field of {ANALYSIS_TYPE} per hypothesis)", as_)
    if not _is_string(_storage(as_.key_type)):
        raise _wrong(caller, "hits.as_.key", "string", as_.key_type)
    _check_analysis(caller, "hits.as_.value", as_.item_type)


def _check_timed_rows(table: pa.Table) -> None:
    caller = "filter_duphits"
    row = _column(table, "row", caller)
    _check_integer(caller, "row", "int64", _storage(row.type))
    t = _column(table, "t", caller)
    t_type = _storage(t.type)
    if not (_is_list(t_type) and _is_double(_storage(t_type.value_type))):
        raise _wrong(caller, "t", "list<double>", t.type)
    if row.null_count:
        raise ValueError("filter_duphits: column 'row' holds a null; expected int64 values")


def _has_views(type_: pa.DataType) -> bool:
    if _is_string_view(type_) or _is_binary_view(type_):
        return True
    if pa.types.is_map(type_):
        return _has_views(type_.key_type) or _has_views(type_.item_type)
    if _is_list(type_) or pa.types.is_fixed_size_list(type_):
        return _has_views(type_.value_type)
    if pa.types.is_struct(type_):
        return any(_has_views(type_.field(i).type) for i in range(type_.num_fields))
    return False


def _without_views(type_: pa.DataType) -> pa.DataType:
    """The type with large strings and binaries for their views, which pyarrow can filter."""
    if _is_string_view(type_):
        return pa.large_string()
    if _is_binary_view(type_):
        return pa.large_binary()
    if pa.types.is_map(type_):
        return pa.map_(type_.key_field.with_type(_without_views(type_.key_type)),
                       type_.item_field.with_type(_without_views(type_.item_type)),
                       type_.keys_sorted)
    if pa.types.is_struct(type_):
        return pa.struct([f.with_type(_without_views(f.type)) for f in type_])
    if pa.types.is_list(type_):
        return pa.list_(type_.value_field.with_type(_without_views(type_.value_type)))
    if pa.types.is_fixed_size_list(type_):
        return pa.list_(type_.value_field.with_type(_without_views(type_.value_type)), type_.list_size)
    if _is_list(type_):  # large lists; list views, which pyarrow filters as large lists
        return pa.large_list(type_.value_field.with_type(_without_views(type_.value_type)))
    return type_


def _kept(table: pa.Table, mask: pa.Array) -> pa.Table:
    """table.filter(mask), for the columns pyarrow can't filter too: one with a string or
    binary view in its type is filtered as large strings and cast back to its type. Arrow is
    asked first: looking through the types costs more than the filter of a small table.
    A table of one chunk a column is filtered as its one batch, which gives the same table
    in about half the time (Table.filter dispatches column by column), unless no row is
    kept: Table.filter then gives columns of no chunk."""
    try:
        if table.num_rows and table.num_columns and all(c.num_chunks == 1 for c in table.columns):
            kept = table.to_batches()[0].filter(mask)
            if kept.num_rows:
                return pa.Table.from_batches([kept], schema=table.schema)
        return table.filter(mask)
    except pa.ArrowNotImplementedError:
        if not any(_has_views(field.type) for field in table.schema):
            raise
    columns = []
    for field, column in zip(table.schema, table.columns):
        if _has_views(field.type):
            column = column.cast(_without_views(field.type)).filter(mask).cast(field.type)
        else:
            column = column.filter(mask)
        columns.append(column)
    return pa.Table.from_arrays(columns, schema=table.schema)


def _hits_type(schema: pa.Schema) -> pa.DataType:
    index = schema.get_field_index("hits")
    if index < 0:
        names = ", ".join(schema.names) or "none"
        raise ValueError(f"combine_best: no column 'hits' (columns: {names})")
    checked = schema.field(index).type
    _check_hits_type(checked)
    return checked


def _threads(threads: Any, caller: str) -> int:
    """The threads a call may use: None for the cores this process may run on."""
    if threads is None:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except AttributeError:  # no affinity on this platform
            return os.cpu_count() or 1
    if isinstance(threads, bool):
        raise TypeError(f"{caller}: threads must be an int or None, found bool")
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"{caller}: threads must be an int or None, "
                        f"found {type(threads).__name__}") from None
    if count < 1:
        raise ValueError(f"{caller}: threads must be at least 1, got {count}")
    return min(count, _INT32_MAX)  # far past the parts of any batch


def _seed(seed: Any, caller: str) -> Optional[int]:
    if seed is None:
        return None
    if isinstance(seed, bool):
        raise TypeError(f"{caller}: seed must be an int or None, found bool")
    try:
        value = operator.index(seed)
    except TypeError:
        raise TypeError(f"{caller}: seed must be an int or None, found {type(seed).__name__}") from None
    if not 0 <= value <= _UINT64_MAX:
        raise ValueError(f"{caller}: seed must lie in 0 to 2**64 - 1, got {value}")
    return value


def _is_fixed_width(type_: pa.DataType) -> bool:
    """A type whose values the kernel's threads gather themselves: one fixed-width value a
    row (an extension or dictionary type is not one)."""
    return (pa.types.is_integer(type_) or pa.types.is_floating(type_) or pa.types.is_boolean(type_)
            or pa.types.is_date(type_) or pa.types.is_time(type_) or pa.types.is_timestamp(type_)
            or pa.types.is_duration(type_))


class _Carried:
    """The input columns a result carries (their positions in the input's schema): the ones
    of fixed-width values gathered by the kernel into its result batches (``gathered``), the
    others taken by Arrow; for those, per result batch, where its rows are: the batch or
    table holding them and the row number of its first row."""

    def __init__(self, schema: pa.Schema, keep: Optional[Tuple[str, ...]], base: pa.Schema):
        if keep is None:
            self.positions = [i for i, name in enumerate(schema.names) if name != "hits"]
        else:
            self.positions = [_kept_position(schema, name, keep[:n]) for n, name in enumerate(keep)]
        self.fields = [schema.field(i) for i in self.positions]
        taken = base.names
        for field in self.fields:
            if field.name in taken:
                raise ValueError(f"combine_best: the data's column {field.name!r} has the name "
                                 f"of an output column; name the columns to carry with keep= "
                                 f"(keep=[] carries none)")
        self.gathered = [i for i, field in zip(self.positions, self.fields) if _is_fixed_width(field.type)]
        self.taken = len(self.gathered) < len(self.positions)
        # What the kernel's batches hold: base's columns, then the gathered ones as the C Data
        # Interface gives fields (no metadata).
        self.kernel_schema = base
        for i, field in zip(self.positions, self.fields):
            if i in self.gathered:
                self.kernel_schema = self.kernel_schema.append(
                    field if field.metadata is None else field.remove_metadata())
        self.sources: list = []

    def _misplaced(self, batch: pa.RecordBatch) -> Optional[Tuple[int, Any, pa.Field]]:
        for i, field in zip(self.positions, self.fields):
            found = batch.schema.field(i) if i < batch.num_columns else None
            if found is None or found.name != field.name or found.type != field.type:
                return i, found, field
        return None

    def gathered_of(self, batch: pa.RecordBatch) -> list:
        """The columns the kernel gathers from a reader's batch: none from a batch that
        check() refuses."""
        return self.gathered if self.gathered and self._misplaced(batch) is None else []

    def check(self, batch: pa.RecordBatch, number: int) -> None:
        """A reader's batch holds the carried columns where and as its schema says."""
        misplaced = self._misplaced(batch)
        if misplaced is not None:
            i, found, field = misplaced
            shown = "nothing" if found is None else f"{found.name!r} of type {found.type}"
            raise TypeError(f"combine_best: batch {number} holds {shown} at column {i}, "
                            f"where the schema has {field.name!r} of type {field.type}")

    def add_sources(self, results: list, batches: list, first_row: int) -> None:
        """Where the rows of each of ``results`` are, the kernel's of ``batches``: in the
        batch it came from (or, were the kernel's parts to span batches, those batches)."""
        if not self.taken:
            return
        if len(batches) == 1:
            self.sources += [(batches[0], first_row)] * len(results)
            return
        starts = np.cumsum([first_row] + [b.num_rows for b in batches])
        for result in results:
            rows = result.column(0).to_numpy()
            if len(rows) == 0:  # there is a batch: the kernel gives a result per batch or part
                self.sources.append((batches[0], first_row))
                continue
            lo, hi = (int(np.searchsorted(starts, x, "right")) - 1 for x in (rows.min(), rows.max()))
            source = batches[lo] if lo == hi else pa.Table.from_batches(batches[lo:hi + 1])
            self.sources.append((source, int(starts[lo])))

    def table(self, results: list, base: pa.Schema) -> pa.Table:
        """The result batches as a table, the carried columns after theirs: the gathered ones
        as the kernel's batches hold them (after base's columns), the others each result's
        rows of them, taken by Arrow."""
        if not self.gathered:
            table = pa.Table.from_batches(results, schema=base)
            columns = []
        elif not self.taken and all(f.metadata is None for f in self.fields):
            return pa.Table.from_batches(results, schema=self.kernel_schema)  # the table as it is
        else:
            table = pa.Table.from_batches(results, schema=self.kernel_schema)
            columns = table.columns
            table = table.select(list(range(len(base))))
        if not self.positions:
            return table
        rows = ([result.column(0) if first_row == 0 else pa.array(result.column(0).to_numpy() - first_row)
                 for result, (_, first_row) in zip(results, self.sources)] if self.taken else [])
        native = iter(columns[len(base):])
        for i, field in zip(self.positions, self.fields):
            if i in self.gathered:
                table = table.append_column(field, next(native))
                continue
            chunks: list = []
            for (source, _), taken in zip(self.sources, rows):
                column = source.column(i).take(taken)
                chunks += column.chunks if isinstance(column, pa.ChunkedArray) else [column]
            table = table.append_column(field, pa.chunked_array(chunks, field.type))
        return table


def _kept_position(schema: pa.Schema, name: str, before: Tuple[str, ...]) -> int:
    if name == "hits":
        raise ValueError("combine_best: keep names 'hits', the column combined, which is not carried")
    if name in before:
        raise ValueError(f"combine_best: keep names {name!r} twice")
    found = schema.get_all_field_indices(name)
    if len(found) != 1:
        columns = ", ".join(schema.names) or "none"
        what = "no column" if not found else f"{len(found)} columns"
        raise ValueError(f"combine_best: keep names {name!r}, {what} of the data (columns: {columns})")
    return found[0]


def _keep(keep: Any) -> Optional[Tuple[str, ...]]:
    if keep is None:
        return None
    if isinstance(keep, (str, bytes)) or not isinstance(keep, Iterable):
        raise TypeError(f"combine_best: keep must be a sequence of column names, found {type(keep).__name__}")
    names = tuple(keep)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"combine_best: keep must hold column names (str), found {type(name).__name__}")
    return names


def _imported(out: list) -> list:
    """The result batches of one kernel call, which share one schema: imported once, not
    once a batch (with a batch a part, that was half the calling thread's hand-over), and
    one schema object spares the table its comparison batch by batch."""
    if not out:
        return []
    schema = _import_schema(out[0][0])
    return [_import_batch_at(_array_address(array), schema) for _, array in out]


def _best_batches(data: Any, r: int, keys: Optional[set], keep: Optional[Tuple[str, ...]],
                  base: pa.Schema, threads: int,
                  max_square_sum: Optional[float]) -> Tuple[list, Optional[_Carried]]:
    """The kernel's result batches and the columns they carry (None: none). The batches of a table or of
    a reader go to the kernel through the C Data Interface, another producer's stream whole
    through the C Stream Interface, unless columns are carried: then as a pyarrow reader's.
    The type is checked here, once."""
    data = _arrow_data(data)
    hit_values = base is OUTPUT_WITH_HIT_VALUES_SCHEMA

    def batches_of(data: Any, carried: _Carried) -> Tuple[list, _Carried]:
        batches = data.to_batches() if isinstance(data, pa.Table) else [data]
        out = _imported(_combine_arrays(r, 0, keys, [b.__arrow_c_array__() for b in batches],
                                        threads, hit_values, max_square_sum, carried.gathered))
        carried.add_sources(out, batches, 0)
        return out, carried

    def reader_batches(data: pa.RecordBatchReader, checked: pa.DataType,
                       carried: _Carried) -> Tuple[list, _Carried]:
        # A reader made from batches passes them on as they come: each is read by its own
        # type. Iterated here, not by the kernel: see _kernel's producing().
        out: list = []
        first_row = 0
        for number, batch in enumerate(data):
            hits = _column(batch, "hits", "combine_best")
            if hits.type != checked:
                _check_hits_type(hits.type)
                checked = hits.type
            results = _imported(_combine_arrays(r, first_row, keys, [batch.__arrow_c_array__()],
                                                threads, hit_values, max_square_sum,
                                                carried.gathered_of(batch)))
            if carried.positions:
                carried.check(batch, number)
                carried.add_sources(results, [batch], first_row)
            out += results
            first_row += batch.num_rows
        return out, carried

    if isinstance(data, (pa.Table, pa.RecordBatch)):
        _hits_type(data.schema)
        return batches_of(data, _Carried(data.schema, keep, base))
    if isinstance(data, pa.RecordBatchReader):
        checked = _hits_type(data.schema)
        return reader_batches(data, checked, _Carried(data.schema, keep, base))
    if hasattr(data, "__arrow_c_stream__"):
        stream = data.__arrow_c_stream__()
        schema = pa.Schema._import_from_c_capsule(_stream_schema(stream))
        checked = _hits_type(schema)
        carried = _Carried(schema, keep, base)
        if carried.positions:
            reader = pa.RecordBatchReader._import_from_c_capsule(stream)
            return reader_batches(reader, checked, carried)
        return _imported(_combine_stream(r, keys, stream, threads, hit_values,
                                         max_square_sum)), None
    if hasattr(data, "__arrow_c_array__"):
        if hasattr(data, "__arrow_c_schema__"):
            schema = pa.schema(data)
            _hits_type(schema)
            carried = _Carried(schema, keep, base)
            if not carried.positions:
                return (_imported(_combine_arrays(r, 0, keys, [data.__arrow_c_array__()], threads,
                                                  hit_values, max_square_sum)),
                        None)
            batch = pa.record_batch(data)
            if batch.schema == schema:
                return batches_of(batch, carried)
            return _best_batches(batch, r, keys, keep, base, threads, max_square_sum)
        return _best_batches(pa.record_batch(data), r, keys, keep, base, threads, max_square_sum)
    _refuse(data, "combine_best")


def _white_list(white_list: Any) -> Optional[set]:
    if white_list is None:
        return None
    if isinstance(white_list, (str, bytes)) or not isinstance(white_list, Iterable):
        raise TypeError(f"combine_best: white_list must be a set of str, found {type(white_list).__name__}")
    keys = set(white_list)
    for key in keys:
        if not isinstance(key, (str, bytes)):
            raise TypeError(f"combine_best: white_list must hold str, found {type(key).__name__}")
    return keys


def _max_square_sum(max_momentum: Any, caller: str) -> Optional[float]:
    """The cut's bound on a square sum: max_momentum squared, in double, as the cut on the
    result's columns computes it."""
    if max_momentum is None:
        return None
    if isinstance(max_momentum, bool) or not isinstance(max_momentum, numbers.Real):
        raise TypeError(f"{caller}: max_momentum must be a float or None, "
                        f"found {type(max_momentum).__name__}")
    value = float(max_momentum)
    if math.isnan(value) or value < 0:
        raise ValueError(f"{caller}: max_momentum must be at least 0 (or inf), got {value!r}")
    return value * value


# --- the chain ---------------------------------------------------------------

def combine_best(data: Any, r: int, white_list: Optional[Iterable[str]] = None,
                 *, keep: Optional[Iterable[str]] = None, hit_values: bool = False,
                 threads: Optional[int] = None, max_momentum: Optional[float] = None) -> pa.Table:
    """Per row of ``data``, every combination of ``r`` of its ``hits`` reduced to its best
    hypothesis tuple: what ``brumel.as_minsqsum(brumel.combine(hits, r))`` gives, as a table
    of OUTPUT_SCHEMA. A white list holds whole joined keys, as as_minsqsum's does: only those
    tuples are considered. With ``hit_values`` the table is of OUTPUT_WITH_HIT_VALUES_SCHEMA.
    Each combination carries its row's values of the data's other columns (``event``, say),
    after those; ``keep`` names the ones carried, in their order ([]: none). Reads the data
    batch by batch, each batch's rows shared by up to ``threads`` threads (None: every core
    this process may use); the result is the same for every count, in row order, in one
    result batch per part of a batch. With ``max_momentum`` (a float >= 0, or inf) only the
    combinations whose ``pz*pz + px*px + py*py`` is below ``max_momentum * max_momentum``
    get a row: the cut of that sum on the whole result, to the bit, without making the rows
    it drops."""
    r = operator.index(r)
    if r < 1:
        raise ValueError(f"combine_best: r must be at least 1, got {r}")
    r = min(r, _INT32_MAX)  # no row holds more hits
    keys = _white_list(white_list)
    threads = _threads(threads, "combine_best")
    max_square_sum = _max_square_sum(max_momentum, "combine_best")
    base = OUTPUT_WITH_HIT_VALUES_SCHEMA if hit_values else OUTPUT_SCHEMA
    out, carried = _best_batches(data, r, keys, _keep(keep), base, threads, max_square_sum)
    return pa.Table.from_batches(out, schema=base) if carried is None else carried.table(out, base)


def filter_duphits(table: Any, threads: Optional[int] = None, seed: Optional[int] = None) -> pa.Table:
    """Per value of ``row``, a random maximal set of rows whose ``t`` share no time, as
    brumel.filter_duphits keeps combinations; all columns carried through, in input order.
    An int ``seed`` (0 to 2**64 - 1) gives the same rows at every call, on every machine and
    for every ``threads``: each row value's order is drawn from the seed and that value.
    Without one, each call draws its seed from the system's random device. The row values
    are shared by up to ``threads`` threads (None: every core this process may use)."""
    threads = _threads(threads, "filter_duphits")
    seed = _seed(seed, "filter_duphits")
    table = _table(table, "filter_duphits")
    _check_timed_rows(table)
    batches = [b.__arrow_c_array__() for b in table.to_batches()]
    # A table of one batch comes back as the kernel's copy of its kept rows, where it knows
    # every column's type: a filter in pyarrow costs several times the call.
    schema, mask, taken = _filter_arrays(batches, threads, seed, len(batches) == 1)
    if taken is not None:
        kept = pa.RecordBatch._import_from_c_capsule(batches[0][0], taken)
        return pa.Table.from_batches([kept], schema=table.schema)
    return _kept(table, _import_array(schema, mask))


# --- the NumPy way in --------------------------------------------------------

def hits_from_numpy(event: ArrayLike, t: ArrayLike, x: ArrayLike, y: ArrayLike,
                    analyses: Mapping[str, Sequence[ArrayLike]],
                    flag: Optional[ArrayLike] = None) -> pa.Table:
    """A table of INPUT_SCHEMA from flat columns, one entry per hit: its event number, t, x,
    y, optionally its flag, and per hypothesis key the four arrays (pz, px, py, ke). One row
    per event number, ascending; a hit's as_ holds every hypothesis, in the mapping's order."""
    numbers = np.asarray(event)
    if numbers.ndim != 1 or not (np.issubdtype(numbers.dtype, np.integer) or numbers.size == 0):
        raise TypeError(f"hits_from_numpy: event must be a 1-d array of integers, found {numbers.dtype}")
    if numbers.dtype.kind == "u" and numbers.size and numbers.max() > _INT64_MAX:
        at = int(np.argmax(numbers > _INT64_MAX))
        raise ValueError(f"hits_from_numpy: event number {int(numbers[at])} (hit {at}) lies "
                         f"outside the int64 range of INPUT_SCHEMA's event")
    events_of_hits = numbers.astype(np.int64)
    n = len(events_of_hits)

    def floats(name: str, values: Any) -> np.ndarray:
        array = np.asarray(values, dtype=np.float64)
        if array.shape != (n,):
            raise ValueError(f"hits_from_numpy: {name} has shape {array.shape}, expected ({n},)")
        return array

    columns = {name: floats(name, values) for name, values in (("t", t), ("x", x), ("y", y))}
    keys = list(analyses)
    fields: dict = {name: [] for name in _ANALYSIS_FIELDS}
    for key in keys:
        if not isinstance(key, str):
            raise TypeError(f"hits_from_numpy: a hypothesis key must be a str, found {type(key).__name__}")
        four = analyses[key]
        if len(four) != 4:
            raise ValueError(f"hits_from_numpy: hypothesis {key!r} needs four arrays (pz, px, py, ke)")
        for name, values in zip(_ANALYSIS_FIELDS, four):
            fields[name].append(floats(f"{key}.{name}", values))
    flags: Optional[np.ndarray] = None
    if flag is not None:
        flags = np.asarray(flag)
        if flags.shape != (n,) or not (np.issubdtype(flags.dtype, np.integer) or n == 0):
            raise TypeError(f"hits_from_numpy: flag must be {n} integers, found {flags.dtype} {flags.shape}")
        if n and (flags.min() < -2**31 or flags.max() > _INT32_MAX):
            raise ValueError("hits_from_numpy: a flag lies outside the 32-bit range")
        flags = flags.astype(np.int32)

    ordered = n == 0 or bool(np.all(events_of_hits[1:] >= events_of_hits[:-1]))
    order = None if ordered else np.argsort(events_of_hits, kind="stable")
    if order is not None:
        events_of_hits = events_of_hits[order]
        columns = {name: values[order] for name, values in columns.items()}
        fields = {name: [values[order] for values in arrays] for name, arrays in fields.items()}
        flags = None if flags is None else flags[order]
    events, starts = np.unique(events_of_hits, return_index=True)
    event_offsets = np.append(starts, n).astype(np.int32 if n <= _INT32_MAX else np.int64)

    # Entry h * k + j is hypothesis j of hit h.
    k = len(keys)
    encoded = [key.encode() for key in keys]
    lengths = np.array([len(b) for b in encoded], dtype=np.int64)
    key_offsets = np.zeros(n * k + 1, dtype=np.int64)
    np.cumsum(np.tile(lengths, n), out=key_offsets[1:])
    if key_offsets[-1] > _INT32_MAX:
        raise ValueError("hits_from_numpy: the keys of all hits exceed 2^31 - 1 bytes; pass fewer hits")
    key_array = pa.Array.from_buffers(pa.string(), n * k, [None, pa.py_buffer(key_offsets.astype(np.int32)),
                                                           pa.py_buffer(b"".join(encoded) * n)])
    items = pa.StructArray.from_arrays(
        [pa.array(np.stack(fields[name], axis=1).ravel() if k else np.empty(0)) for name in _ANALYSIS_FIELDS],
        fields=list(ANALYSIS_TYPE))
    map_offsets = np.arange(n + 1, dtype=np.int64) * k
    as_ = pa.MapArray.from_arrays(pa.array(map_offsets.astype(np.int32)), key_array, items)
    children = {name: pa.array(values) for name, values in columns.items()}
    children.update(flag=pa.nulls(n, pa.int32()) if flags is None else pa.array(flags), as_=as_)
    hit_structs = pa.StructArray.from_arrays([children[f.name] for f in HIT_TYPE], fields=list(HIT_TYPE))
    hits = pa.ListArray.from_arrays(pa.array(event_offsets), hit_structs)
    return pa.Table.from_arrays([pa.array(events), hits], schema=INPUT_SCHEMA)
