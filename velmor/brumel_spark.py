"""Spark types of brumel's records, for DataFrames whose rows brumel reads or returns.

Spark can't infer them: from nested dicts pyspark 4 refuses to infer a schema, and
pyspark 3.5 takes a hit for a map of doubles, which turns its flag and its as_ into
nulls. Give the type explicitly, as a DDL string or as a StructType:

    from brumel_spark import HIT_DDL
    df = spark.createDataFrame(rows, f"event bigint, hits array<{HIT_DDL}>")

    import brumel_spark
    schema = StructType([StructField("hits", ArrayType(brumel_spark.hit_type()))])

One hit type serves both ways: brumel reads a hit's fields by name, and returns its
hits with these fields. Field order follows brumel's output records.

Spark has no "absent" field, only null, and brumel refuses a field that holds None
(a null flag is not "no flag"). So every hit read from a DataFrame of HIT_DDL must
have a flag; hits without flags take HIT_WITHOUT_FLAG_DDL (or hit_type(flag=False)).
On output a record without a flag simply gets a null one.

The StructTypes are built on call, from pyspark.sql.types alone: no JVM is needed,
and importing this module imports no pyspark.
"""
from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from pyspark.sql.types import MapType, StructType

__all__ = [
    "ANALYSIS_RESULT_DDL", "HIT_DDL", "HIT_WITHOUT_FLAG_DDL", "COMBINED_HIT_DDL",
    "analysis_result_type", "hit_type", "combined_hit_type",
]

# flag is Spark's 32-bit int, the range brumel takes; a bigint would let values through
# that brumel refuses.
ANALYSIS_RESULT_DDL = "struct<pz:double,px:double,py:double,ke:double>"
_ANALYSES_DDL = f"map<string,{ANALYSIS_RESULT_DDL}>"
HIT_WITHOUT_FLAG_DDL = f"struct<t:double,x:double,y:double,as_:{_ANALYSES_DDL}>"
HIT_DDL = f"struct<t:double,x:double,y:double,as_:{_ANALYSES_DDL},flag:int>"
COMBINED_HIT_DDL = f"struct<comb:array<{HIT_DDL}>,as_:{_ANALYSES_DDL},flag:int>"


def analysis_result_type() -> StructType:
    """ANALYSIS_RESULT_DDL as a pyspark StructType."""
    from pyspark.sql.types import DoubleType, StructField, StructType

    return StructType([StructField(name, DoubleType()) for name in ("pz", "px", "py", "ke")])


def _analyses_type() -> MapType:
    from pyspark.sql.types import MapType, StringType

    return MapType(StringType(), analysis_result_type())


def hit_type(flag: bool = True) -> StructType:
    """HIT_DDL as a pyspark StructType; HIT_WITHOUT_FLAG_DDL with flag=False."""
    from pyspark.sql.types import DoubleType, IntegerType, StructField, StructType

    fields = [StructField(name, DoubleType()) for name in ("t", "x", "y")]
    fields.append(StructField("as_", _analyses_type()))
    if flag:
        fields.append(StructField("flag", IntegerType()))
    return StructType(fields)


def combined_hit_type() -> StructType:
    """COMBINED_HIT_DDL as a pyspark StructType."""
    from pyspark.sql.types import ArrayType, IntegerType, StructField, StructType

    return StructType([
        StructField("comb", ArrayType(hit_type())),
        StructField("as_", _analyses_type()),
        StructField("flag", IntegerType()),
    ])
