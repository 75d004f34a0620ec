"""Probes brumel beside a pyspark stand-in without a Row, in order; prints each outcome, as
JSON."""

import json
import pyspark, pyspark.sql
import brumel

A = {"pz": 1.0, "px": 2.0, "py": 3.0, "ke": 4.0}
HIT = {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {"e": A}}
COMB = {"comb": [HIT], "as_": {"k": A}}

class StandinRow:
    def __init__(self, fields):
        self.fields = fields
    def asDict(self, recursive=False):
        return dict(self.fields)

class OtherRow:
    __init__ = StandinRow.__init__
    asDict = StandinRow.asDict

def getattr_raises(name):
    raise LookupError("row lookup broke")

def set_getattr():
    pyspark.sql.__getattr__ = getattr_raises

def resolve_standin():
    del pyspark.sql.__getattr__
    pyspark.sql.Row = StandinRow

def swap_row():
    pyspark.sql.Row = OtherRow

probes = [
    ("zip_to_hits", lambda: brumel.zip_to_hits([1.0], [2.0], [3.0])),
    ("combine-dicts", lambda: brumel.combine([HIT], 1)),
    ("combine-dicts-white-list", lambda: brumel.combine([HIT], 1, {"e"})),
    ("filter-dicts", lambda: brumel.filter_duphits([COMB])),
    ("minsqsum-dict", lambda: brumel.as_minsqsum(COMB)),
    ("minsqsum-dict-converting", lambda: brumel.as_minsqsum({"comb": [dict(HIT, t=1)]})),
    ("minsqsum-dict-white-list", lambda: brumel.as_minsqsum(COMB, {"k"})),
    ("minsqsum-list", lambda: brumel.as_minsqsum([COMB])),
    ("minsqsum-list-again", lambda: brumel.as_minsqsum([COMB])),
    ("minsqsum-empty-list", lambda: brumel.as_minsqsum([])),
    ("combine-tuple-hit", lambda: brumel.combine([(1.0, 2.0, 3.0)], 1)),
    ("filter-none", lambda: brumel.filter_duphits([None])),
    ("as_-value-list", lambda: brumel.as_minsqsum({"comb": [], "as_": {"k": [1.0, 2.0, 3.0, 4.0]}})),
    ("dicts-after-failures", lambda: brumel.combine([HIT], 1)),
    ("set-getattr", set_getattr),
    ("row-lookup-raises", lambda: brumel.as_minsqsum([])),
    ("resolve-standin", resolve_standin),
    ("minsqsum-list-resolved", lambda: brumel.as_minsqsum([COMB])),
    ("standin-row-record", lambda: brumel.as_minsqsum(StandinRow(COMB))),
    ("swap-row", swap_row),
    ("new-row-class-ignored", lambda: brumel.as_minsqsum(OtherRow(COMB))),
    ("held-row-class-used", lambda: brumel.as_minsqsum(StandinRow(COMB))),
]

res = {"pyspark": pyspark.__file__, "probes": {}}
for name, probe in probes:
    try:
        value = probe()
    except Exception as e:
        res["probes"][name] = [type(e).__name__, str(e)]
    else:
        res["probes"][name] = ["ok", value]
print(json.dumps(res))
