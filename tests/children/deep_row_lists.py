"""Reads a pyspark Row whose field holds lists (or dicts) nested `depth` deep, in a thread
with a 1 MiB stack or in the main thread with the recursion limit raised; prints, as JSON,
what brumel gave for the Row and for the dict that pyspark's own asDict(True) makes of it.

    deep_row_lists.py thread|main DEPTH FIELD [lists|dicts]
"""

import json
import sys
import threading

from pyspark.sql import Row

import brumel


def outcome(call):
    try:
        return ["ok", call()]
    except Exception as error:  # noqa: BLE001 - the kind of exception is the point
        return [type(error).__name__]


def nested(depth, kind):
    value = []
    for _ in range(depth):
        value = [value] if kind == "lists" else {"k": value}
    return value


def read(field, value, out):
    row = Row(t=1.0, x=2.0, y=3.0, **{field: value})
    out["rows"] = outcome(lambda: brumel.as_minsqsum({"comb": [row]}))
    try:
        fields = row.asDict(True)
    except RecursionError:
        out["dicts"] = ["RecursionError"]
    else:
        out["dicts"] = outcome(lambda: brumel.as_minsqsum({"comb": [fields]}))


where, depth, field = sys.argv[1], int(sys.argv[2]), sys.argv[3]
value = nested(depth, sys.argv[4] if len(sys.argv) > 4 else "lists")
out = {}
if where == "thread":
    threading.stack_size(1 << 20)
    reader = threading.Thread(target=read, args=(field, value, out))
    reader.start()
    reader.join()
else:
    sys.setrecursionlimit(1_000_000)
    read(field, value, out)
print(json.dumps(out))
