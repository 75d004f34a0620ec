"""The chain over streams of record batches: read one batch, give its result, read the next.

Built on combine_best and filter_duphits, called batch by batch, so a stream of any length
is read in the memory of a batch or two."""
from __future__ import annotations

import itertools
import operator
import sys
from typing import Any, Iterable, Iterator, Optional, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from . import INPUT_SCHEMA, OUTPUT_SCHEMA, OUTPUT_WITH_HIT_VALUES_SCHEMA, combine_best, filter_duphits
from ._chain import _INT64_MAX, _arrow_data, _keep


def _batches(data: Any, caller: str) -> Tuple[Optional[pa.Schema], Iterator[pa.RecordBatch]]:
    """The schema (None when only the batches will tell) and the batches of ``data``, unread."""
    data = _arrow_data(data)
    if isinstance(data, pa.RecordBatchReader):
        return data.schema, iter(data)
    if isinstance(data, pa.Table):
        return data.schema, iter(data.to_batches())
    if isinstance(data, pa.RecordBatch):
        return data.schema, iter([data])
    dataset = sys.modules.get("pyarrow.dataset")  # a Dataset or Scanner implies it is imported
    if dataset is not None and isinstance(data, (dataset.Dataset, dataset.Scanner)):
        reader = (data if isinstance(data, dataset.Scanner) else data.scanner()).to_reader()
        return reader.schema, iter(reader)
    if hasattr(data, "__arrow_c_stream__"):
        if hasattr(pa.RecordBatchReader, "from_stream"):  # pyarrow >= 15
            reader = pa.RecordBatchReader.from_stream(data)
        else:
            reader = pa.RecordBatchReader._import_from_c_capsule(data.__arrow_c_stream__())
        return reader.schema, iter(reader)
    if isinstance(data, Iterable) and not isinstance(data, (str, bytes)):
        return None, _only_batches(iter(data), caller)
    raise TypeError(f"{caller}: expected a pyarrow.RecordBatchReader, an object with "
                    f"__arrow_c_stream__, or an iterable of pyarrow.RecordBatch, found "
                    f"{type(data).__name__}")


def _only_batches(items: Iterator[Any], caller: str) -> Iterator[pa.RecordBatch]:
    for number, item in enumerate(items):
        if not isinstance(item, pa.RecordBatch):
            raise TypeError(f"{caller}: item {number} of the stream is a {type(item).__name__}, "
                            f"expected a pyarrow.RecordBatch")
        yield item


def _one_batch(table: pa.Table) -> pa.RecordBatch:
    batches = table.combine_chunks().to_batches()
    if not batches:
        return pa.RecordBatch.from_pylist([], schema=table.schema)
    return batches[0]


def _white_list(white_list: Any) -> Any:
    """A white list read once, so that an iterator serves every batch; what combine_best
    refuses is passed on as it is, for combine_best to name."""
    if white_list is None or isinstance(white_list, (str, bytes)) or not isinstance(white_list, Iterable):
        return white_list
    return set(white_list)


def combine_best_batches(data: Any, r: int, white_list: Optional[Iterable[str]] = None,
                         *, keep: Optional[Iterable[str]] = None, hit_values: bool = False,
                         threads: Optional[int] = None,
                         max_momentum: Optional[float] = None) -> pa.RecordBatchReader:
    """combine_best over a stream: one batch of combine_best's result per batch of ``data``,
    read as the result is read. ``data`` is a RecordBatchReader
    (``dataset.scanner().to_reader()``), a pyarrow Dataset or Scanner, an object with
    ``__arrow_c_stream__``, a Table, or an iterable of RecordBatches (``dataset.to_batches()``).
    ``row`` counts the rows of the whole stream, so the batches read equal combine_best of all
    the data at once. As with combine_best, the data's other columns (or those ``keep``
    names) are carried, ``hit_values`` adds each hit's values, ``max_momentum`` cuts, and each
    batch's rows are shared by up to ``threads`` threads. r, the white list, keep, threads and
    max_momentum are checked at
    once (an iterable has its first batch read for its schema, unless keep is empty); a
    batch's own faults are raised when it is read."""
    keys = _white_list(white_list)
    # r, the white list, threads and the cut, as combine_best says
    combine_best(INPUT_SCHEMA.empty_table(), r, keys, keep=[], threads=threads,
                 max_momentum=max_momentum)
    r = operator.index(r)
    names = _keep(keep)  # read once, so that an iterator serves every batch
    hit_values = bool(hit_values)
    schema, batches = _batches(data, "combine_best_batches")
    if schema is None and names != ():  # the carried columns are the first batch's
        first = next(batches, None)
        if first is not None:
            schema = first.schema
            batches = itertools.chain([first], batches)
        elif names:
            raise ValueError("combine_best_batches: the stream holds no batch, so no column to "
                             "carry; pass a pyarrow.RecordBatchReader")
    if schema is None:
        out_schema = OUTPUT_WITH_HIT_VALUES_SCHEMA if hit_values else OUTPUT_SCHEMA
    else:  # the hits column and the carried ones, before any batch is combined
        out_schema = combine_best(schema.empty_table(), r, keys, keep=names, hit_values=hit_values,
                                  threads=1).schema
    return pa.RecordBatchReader.from_batches(
        out_schema,
        _combined(batches, r, keys, names, hit_values, threads, max_momentum, out_schema))


def _combined(batches: Iterator[pa.RecordBatch], r: int, keys: Any, names: Any, hit_values: bool,
              threads: Optional[int], max_momentum: Optional[float],
              schema: pa.Schema) -> Iterator[pa.RecordBatch]:
    first_row = 0
    for number, batch in enumerate(batches):
        best = combine_best(batch, r, keys, keep=names, hit_values=hit_values, threads=threads,
                            max_momentum=max_momentum)
        if not best.schema.equals(schema):
            raise TypeError(f"combine_best_batches: batch {number} gives the schema "
                            f"{best.schema.to_string(show_schema_metadata=False)!r}, unlike the "
                            f"stream's {schema.to_string(show_schema_metadata=False)!r}")
        if first_row:
            row = best.schema.get_field_index("row")
            best = best.set_column(row, best.schema.field(row), pc.add(best.column(row), first_row))
        yield _one_batch(best)
        first_row += batch.num_rows


def filter_duphits_batches(data: Any, threads: Optional[int] = None,
                           seed: Optional[int] = None) -> pa.RecordBatchReader:
    """filter_duphits over a stream, such as combine_best_batches gives: per value of ``row``,
    a random maximal set of rows whose ``t`` share no time, every column carried through in
    input order. The combinations of one row value may span batches: each batch's trailing
    row value is held back and filtered with the batches that continue it, so a result batch
    comes per batch read, and one more for the last row value. Row values must not decrease
    from one batch to the next (a ValueError names them when they do). ``data`` is what
    combine_best_batches takes; an iterable of batches has its first batch read at once, for
    its schema. threads and seed are filter_duphits', given to each batch's call: a seed
    keeps the rows filter_duphits keeps of the whole table, whatever the batches."""
    # threads and seed, as filter_duphits says, before any batch is read (no device read yet)
    filter_duphits(pa.table({"row": pa.array([], pa.int64()),
                             "t": pa.array([], pa.list_(pa.float64()))}), threads,
                   0 if seed is None else seed)
    schema, batches = _batches(data, "filter_duphits_batches")
    if schema is None:
        first = next(batches, None)
        if first is None:
            raise ValueError("filter_duphits_batches: the stream holds no batch, so no schema; "
                             "pass a pyarrow.RecordBatchReader")
        schema = first.schema
        batches = _same_schema(itertools.chain([first], batches), schema)
    filter_duphits(schema.empty_table(), 1, seed)  # the columns row and t, before any batch is read
    return pa.RecordBatchReader.from_batches(schema, _filtered(batches, schema, threads, seed))


def _same_schema(batches: Iterator[pa.RecordBatch], schema: pa.Schema) -> Iterator[pa.RecordBatch]:
    for number, batch in enumerate(batches):
        if not batch.schema.equals(schema):
            raise TypeError(f"filter_duphits_batches: batch {number} has the schema "
                            f"{batch.schema.to_string(show_schema_metadata=False)!r}, "
                            f"unlike the first batch's "
                            f"{schema.to_string(show_schema_metadata=False)!r}")
        yield batch


def _row_values(batch: pa.RecordBatch) -> np.ndarray:
    row = batch.column(batch.schema.get_field_index("row"))
    if row.null_count:
        filter_duphits(batch)  # refuses it, in its own words
    values = row.to_numpy()
    # an unsigned value past int64 would wrap to a negative row here
    if values.dtype.kind == "u" and values.size and values.max() > _INT64_MAX:
        filter_duphits(batch)
    return np.asarray(values, dtype=np.int64)


def _held_back(rows: np.ndarray) -> int:
    """Where the part that may go on in the next batch starts: at or before the first of the
    greatest row value, such that no row value before it comes again after it."""
    first_top = int(np.argmax(rows == rows.max()))
    if first_top == 0:
        return 0
    before = np.maximum.accumulate(rows[:first_top])            # greatest of rows[:s], s = 1..
    after = np.minimum.accumulate(rows[::-1])[::-1][1:first_top + 1]  # least of rows[s:]
    apart = np.flatnonzero(before < after)
    return int(apart[-1]) + 1 if apart.size else 0


def _filtered(batches: Iterator[pa.RecordBatch], schema: pa.Schema, threads: Optional[int],
              seed: Optional[int]) -> Iterator[pa.RecordBatch]:
    pending = schema.empty_table()  # the rows held back, whose row values may go on
    pending_rows = np.empty(0, np.int64)
    greatest: Optional[int] = None
    for batch in batches:
        rows = _row_values(batch)
        if rows.size and greatest is not None and int(rows.min()) < greatest:
            raise ValueError(f"filter_duphits_batches: row {int(rows.min())} comes after row "
                             f"{greatest} of an earlier batch; row values must not decrease from "
                             f"one batch to the next (filter_duphits takes the whole table)")
        work = pa.Table.from_batches([*pending.to_batches(), batch], schema=schema)
        work_rows = np.concatenate([pending_rows, rows])
        if work_rows.size == 0:
            yield _one_batch(work)
            continue
        greatest = int(work_rows.max())
        split = _held_back(work_rows)
        pending, pending_rows = work.slice(split), work_rows[split:]
        yield _one_batch(filter_duphits(work.slice(0, split), threads, seed))
    if pending.num_rows:
        yield _one_batch(filter_duphits(pending, threads, seed))
