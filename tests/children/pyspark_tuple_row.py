"""A stand-in Row shaped like pyspark's, with an asDict of its own; prints the record read,
as JSON."""

import json
import pyspark, pyspark.sql
import brumel

class Row(tuple):
    def __new__(cls, **fields):
        row = tuple.__new__(cls, fields.values())
        row.__fields__ = list(fields)
        return row
    def asDict(self, recursive=False):
        fields = dict(zip(self.__fields__, self))
        fields["t"] = 10.0
        return fields

Row.asDict.__module__ = "pyspark.sql.types"
pyspark.sql.Row = Row
hit = Row(t=1.0, x=2.0, y=3.0)
print(json.dumps({"pyspark": pyspark.__file__,
                  "combined": brumel.as_minsqsum({"comb": [hit]})}))
