"""pyarrow's side of brumel_arrow: the types, the buffers of each batch as NumPy views for
the kernel, and the kernel's flat results back as Arrow arrays."""
from __future__ import annotations

import operator
from typing import Any, Iterable, Mapping, Optional, Sequence, Tuple

import numpy as np
import pyarrow as pa
from numpy.typing import ArrayLike

from ._kernel import combine_best as _combine_kernel
from ._kernel import filter_duphits_kept as _filter_kernel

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

_INT32_MAX = 2**31 - 1
_INT64_MAX = 2**63 - 1
_ANALYSIS_FIELDS = ("pz", "px", "py", "ke")
_EMPTY_BYTES = np.empty(0, np.uint8)


# --- reading ---------------------------------------------------------------

def _reader(data: Any, caller: str) -> pa.RecordBatchReader:
    """A Table, RecordBatch, reader or Arrow PyCapsule exporter as a stream of batches."""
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
    raise TypeError(f"{caller}: expected a pyarrow.Table or RecordBatch (or an object with "
                    f"__arrow_c_stream__ or __arrow_c_array__), found {type(data).__name__}")


def _schema_and_batches(data: Any, caller: str) -> Tuple[pa.Schema, Iterable[pa.RecordBatch]]:
    """A table or batch is read as it is, not through a reader: pyarrow's reader gives up
    the interpreter lock when it is freed, and a daemon thread that takes it back at
    interpreter exit is ended by an unwind that aborts the process inside pyarrow."""
    if isinstance(data, pa.Table):
        return data.schema, data.to_batches()
    if isinstance(data, pa.RecordBatch):
        return data.schema, [data]
    reader = _reader(data, caller)
    return reader.schema, reader


def _table(data: Any, caller: str) -> pa.Table:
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


def _check_hits_type(hits_type: pa.DataType) -> None:
    caller = "combine_best"
    if not (pa.types.is_list(hits_type) or pa.types.is_large_list(hits_type)):
        raise _wrong(caller, "hits", f"{HITS_TYPE}", hits_type)
    hit = hits_type.value_type
    if not pa.types.is_struct(hit):
        raise _wrong(caller, "hits", f"{HITS_TYPE}", hits_type)
    names = [hit.field(i).name for i in range(hit.num_fields)]
    for name in ("t", "as_"):
        if name not in names:
            raise _wrong(caller, "hits", f"a list of structs with the field {name!r}", hits_type)
    if hit.field("t").type != pa.float64():
        raise _wrong(caller, "hits.t", "double", hit.field("t").type)
    if "flag" in names and hit.field("flag").type != pa.int32():
        raise _wrong(caller, "hits.flag", "int32", hit.field("flag").type)
    as_ = hit.field("as_").type
    expected = f"{HIT_TYPE.field('as_').type}"
    if not pa.types.is_map(as_):
        raise _wrong(caller, "hits.as_", expected, as_)
    if not (pa.types.is_string(as_.key_type) or pa.types.is_large_string(as_.key_type)):
        raise _wrong(caller, "hits.as_.key", "string", as_.key_type)
    analysis = as_.item_type
    if not pa.types.is_struct(analysis):
        raise _wrong(caller, "hits.as_.value", f"{ANALYSIS_TYPE}", analysis)
    fields = [analysis.field(i).name for i in range(analysis.num_fields)]
    for name in _ANALYSIS_FIELDS:
        if name not in fields:
            raise _wrong(caller, "hits.as_.value", f"{ANALYSIS_TYPE}", analysis)
        if analysis.field(name).type != pa.float64():
            raise _wrong(caller, f"hits.as_.value.{name}", "double", analysis.field(name).type)


def _numbers(array: pa.Array, dtype: Any) -> np.ndarray:
    """The values buffer of a fixed-width array as a NumPy view, nulls' slots included."""
    buffer = array.buffers()[1]
    if buffer is None or len(array) == 0:
        return np.zeros(len(array), dtype)
    return np.frombuffer(buffer, dtype, count=array.offset + len(array))[array.offset:]


def _offsets(array: pa.Array) -> np.ndarray:
    return np.asarray(array.offsets.to_numpy(), dtype=np.int64)


def _validity(array: pa.Array) -> Optional[np.ndarray]:
    if array.null_count == 0:
        return None
    return array.is_valid().to_numpy(zero_copy_only=False).view(np.uint8)


def _both(a: Optional[np.ndarray], b: Optional[np.ndarray]) -> Optional[np.ndarray]:
    if a is None or b is None:
        return b if a is None else a
    return a & b


def _reached(lists: pa.Array) -> Tuple[np.ndarray, pa.Array, Optional[int]]:
    """The offsets of a list or map array rebased to the part of its values they reach, that
    part, and where it starts in the values: slices of one table share their child arrays,
    and a batch reads only its own part. Offsets whose ends leave their values come as they
    are, with all the values and no start, for the kernel to refuse."""
    offsets = _offsets(lists)
    values = lists.values
    if len(offsets) == 0:
        return np.zeros(1, np.int64), values.slice(0, 0), 0
    first, last = int(offsets[0]), int(offsets[-1])
    if not 0 <= first <= last <= len(values):
        return offsets, values, None
    if first == 0 and last == len(values):
        return offsets, values, 0
    return offsets - first, values.slice(first, last - first), first


def _spread(valid: Optional[np.ndarray], offsets: np.ndarray, first: Optional[int]) -> Optional[np.ndarray]:
    """Per value of the next level, whether the list holding it is valid (None: all are, or
    the offsets are unsound and the kernel refuses them)."""
    if valid is None or first is None:
        return None
    lengths = np.diff(offsets)
    if lengths.size and lengths.min() < 0:
        return None
    return np.repeat(valid.astype(bool), lengths)


def _first_null(array: pa.Array, where: Optional[np.ndarray]) -> Optional[int]:
    """The first null of ``array`` where ``where`` holds (None: everywhere), if any."""
    if array.null_count == 0:
        return None
    valid = array.is_valid().to_numpy(zero_copy_only=False)
    bad = ~valid if where is None else (~valid & where.astype(bool))
    return int(np.argmax(bad)) if bad.any() else None


def _no_nulls(array: pa.Array, where: Optional[np.ndarray], column: str, expected: str,
              first: Optional[int] = 0) -> None:
    """Nulls are an error in a number the chain needs, except under a null parent. The
    position is in the child array the batch's column holds (``first``: the start of
    ``array`` there)."""
    position = _first_null(array, where)
    if position is not None:
        raise ValueError(f"combine_best: column {column!r} holds a null at position "
                         f"{(first or 0) + position}; expected {expected} values")


def _string_buffers(keys: pa.Array) -> Tuple[np.ndarray, np.ndarray]:
    width = np.int64 if pa.types.is_large_string(keys.type) else np.int32
    _, offsets_buffer, data_buffer = keys.buffers()
    if offsets_buffer is None or len(keys) == 0:
        return np.zeros(1, np.int64), _EMPTY_BYTES
    offsets = np.frombuffer(offsets_buffer, width, count=keys.offset + len(keys) + 1)
    offsets = np.asarray(offsets[keys.offset:], dtype=np.int64)
    data = _EMPTY_BYTES if data_buffer is None else np.frombuffer(data_buffer, np.uint8)
    return offsets, data


def _utf8_keys(keys: pa.Array, where: Optional[np.ndarray], first: Optional[int],
               key_offsets: np.ndarray, key_bytes: np.ndarray) -> None:
    """The keys a tuple joins become text of the result: each one the rows reach must be
    UTF-8, as the record path's are. pyarrow's full validation checks them."""
    if where is not None and where.all():
        where = None
    reached = keys if where is None else keys.filter(pa.array(where))
    try:
        reached.validate(full=True)
        return
    except pa.ArrowInvalid:
        pass
    lo, hi = 0, len(reached)  # a failing range: halve it down to the failing key
    while hi - lo > 1:
        mid = (lo + hi) // 2
        try:
            reached.slice(lo, mid - lo).validate(full=True)
            lo = mid
        except pa.ArrowInvalid:
            hi = mid
    if lo >= len(reached):
        return
    at = lo if where is None else int(np.flatnonzero(where)[lo])
    raw = key_bytes[key_offsets[at]:key_offsets[at + 1]].tobytes()
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as error:
        shown = repr(raw[:40]) + ("..." if len(raw) > 40 else "")
        raise ValueError(f"combine_best: column 'hits.as_.key' holds {shown} at position "
                         f"{(first or 0) + at}, which is not UTF-8 ({error.reason}); expected "
                         f"string values") from error
    # Not a text fault: the kernel judges the offsets.


def _combine_batch(hits: pa.Array, r: int, first_row: int, white_list: Optional[set]) -> pa.RecordBatch:
    row_offsets, hit_structs, first_hit = _reached(hits)
    row_valid = _validity(hits)
    as_ = hit_structs.field("as_")
    hit_valid = _both(_validity(hit_structs), _validity(as_))
    takes_part = _both(_spread(row_valid, row_offsets, first_hit), hit_valid)
    t = hit_structs.field("t")
    _no_nulls(t, takes_part, "hits.t", "double", first_hit)
    flag = flag_valid = None
    if hit_structs.type.get_field_index("flag") >= 0:
        flags = hit_structs.field("flag")
        flag, flag_valid = _numbers(flags, np.int32), _validity(flags)

    map_offsets, entries, first_entry = _reached(as_)
    entry_reached = _spread(takes_part, map_offsets, first_entry)
    keys, analyses = entries.field(0), entries.field(1)
    if _first_null(keys, entry_reached) is not None:
        raise ValueError("combine_best: column 'hits.as_.key' holds a null; expected string values")
    key_offsets, key_bytes = _string_buffers(keys)
    _utf8_keys(keys, entry_reached, first_entry, key_offsets, key_bytes)
    _no_nulls(analyses, entry_reached, "hits.as_.value", "struct", first_entry)
    columns = []
    for name in _ANALYSIS_FIELDS:
        column = analyses.field(name)
        _no_nulls(column, entry_reached, f"hits.as_.value.{name}", "double", first_entry)
        columns.append(_numbers(column, np.float64))

    (row, comb_offsets, comb, times, out_key_offsets, out_key_bytes, pz, px, py, ke, out_flag,
     flag_bitmap) = _combine_kernel(
        r, first_row, row_offsets, row_valid, hit_valid, _numbers(t, np.float64), flag,
        flag_valid, map_offsets, key_offsets, key_bytes, columns[0], columns[1], columns[2], columns[3],
        white_list)

    n = len(row)
    list_offsets = pa.array(comb_offsets)
    return pa.RecordBatch.from_arrays([
        pa.array(row),
        pa.ListArray.from_arrays(list_offsets, pa.array(comb)),
        pa.ListArray.from_arrays(list_offsets, pa.array(times)),
        pa.Array.from_buffers(pa.string(), n, [None, pa.py_buffer(out_key_offsets),
                                               pa.py_buffer(out_key_bytes)]),
        pa.array(pz), pa.array(px), pa.array(py), pa.array(ke),
        pa.Array.from_buffers(pa.int32(), n, [None if flag_bitmap is None else pa.py_buffer(flag_bitmap),
                                              pa.py_buffer(out_flag)]),
    ], schema=OUTPUT_SCHEMA)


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


# --- the chain ---------------------------------------------------------------

def combine_best(data: Any, r: int, white_list: Optional[Iterable[str]] = None) -> pa.Table:
    """Per row of ``data``, every combination of ``r`` of its ``hits`` reduced to its best
    hypothesis tuple: what ``brumel.as_minsqsum(brumel.combine(hits, r))`` gives, as a table
    of OUTPUT_SCHEMA. A white list holds whole joined keys, as as_minsqsum's does: only those
    tuples are considered. Reads the data batch by batch."""
    r = operator.index(r)
    if r < 1:
        raise ValueError(f"combine_best: r must be at least 1, got {r}")
    r = min(r, _INT32_MAX)  # no row holds more hits
    keys = _white_list(white_list)
    schema, batches = _schema_and_batches(data, "combine_best")
    index = schema.get_field_index("hits")
    if index < 0:
        names = ", ".join(schema.names) or "none"
        raise ValueError(f"combine_best: no column 'hits' (columns: {names})")
    checked = schema.field(index).type
    _check_hits_type(checked)
    out = []
    first_row = 0
    for batch in batches:
        # A reader made from batches passes them on as they come: each is read by its own type.
        hits = _column(batch, "hits", "combine_best")
        if hits.type != checked:
            _check_hits_type(hits.type)
            checked = hits.type
        out.append(_combine_batch(hits, r, first_row, keys))
        first_row += batch.num_rows
    return pa.Table.from_batches(out, schema=OUTPUT_SCHEMA)


def filter_duphits(table: Any) -> pa.Table:
    """Per value of ``row``, a random maximal set of rows whose ``t`` share no time, as
    brumel.filter_duphits keeps combinations; all columns carried through, in input order."""
    table = _table(table, "filter_duphits")
    row = _column(table, "row", "filter_duphits")
    if not pa.types.is_integer(row.type):
        raise _wrong("filter_duphits", "row", "int64", row.type)
    t = _column(table, "t", "filter_duphits")
    if not ((pa.types.is_list(t.type) or pa.types.is_large_list(t.type))
            and t.type.value_type == pa.float64()):
        raise _wrong("filter_duphits", "t", "list<double>", t.type)
    if row.null_count:
        raise ValueError("filter_duphits: column 'row' holds a null; expected int64 values")
    rows = np.asarray(row.to_numpy(), dtype=np.int64)
    times = t.combine_chunks() if t.num_chunks != 1 else t.chunk(0)
    if len(times) == 0:
        times = pa.array([], t.type)
    t_offsets, values, _ = _reached(times)
    kept = _filter_kernel(rows, t_offsets, _validity(times), _numbers(values, np.float64),
                          _validity(values))
    return table.filter(pa.array(kept.view(np.bool_)))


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
