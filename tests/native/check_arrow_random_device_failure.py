"""Run with the failing random device preloaded: brumel_arrow.filter_duphits must raise,
also on an empty table; combine_best needs no device."""
import pyarrow as pa

import brumel_arrow

for rows in ([], [0], [0, 0]):
    table = pa.table({"row": pa.array(rows, pa.int64()), "t": pa.array([[1.0]] * len(rows), pa.list_(pa.float64()))})
    try:
        result = brumel_arrow.filter_duphits(table)
    except RuntimeError as error:
        assert type(error) is RuntimeError, type(error)
        assert str(error) == "random_device could not be read", str(error)
    else:
        raise AssertionError(f"filter_duphits of {len(rows)} rows returned {result}")

assert brumel_arrow.combine_best(pa.table({"hits": pa.array([], brumel_arrow.HITS_TYPE)}), 1).num_rows == 0
print("brumel_arrow.filter_duphits raised RuntimeError for every call")
