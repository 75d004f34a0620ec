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

The columns path (brumel_arrow) has its types here too, field by field those of
brumel_arrow, so that Parquet written by Spark reads in pyarrow as brumel_arrow's and
the other way round: HITS_DDL / hits_type() is its HITS_TYPE (of HIT_DDL, its HIT_TYPE;
ANALYSIS_RESULT_DDL is its ANALYSIS_TYPE), INPUT_DDL / input_schema() its INPUT_SCHEMA,
OUTPUT_DDL / output_schema() its OUTPUT_SCHEMA, what combine_best returns, followed by
the columns it carries (here the event), and OUTPUT_WITH_HIT_VALUES_DDL /
output_schema(hit_values=True) its OUTPUT_WITH_HIT_VALUES_SCHEMA:

    def best(batches):
        for batch in batches:
            yield from brumel_arrow.combine_best(batch, 3, threads=1).to_batches()  # a task per core

    events = spark.read.schema(brumel_spark.INPUT_DDL).parquet(path)
    combinations = events.mapInArrow(best, f"{brumel_spark.OUTPUT_DDL}, event bigint")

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
    from pyspark.sql.types import ArrayType, MapType, StructType

__all__ = [
    "ANALYSIS_RESULT_DDL", "HIT_DDL", "HIT_WITHOUT_FLAG_DDL", "COMBINED_HIT_DDL",
    "HITS_DDL", "INPUT_DDL", "OUTPUT_DDL", "OUTPUT_WITH_HIT_VALUES_DDL",
    "analysis_result_type", "hit_type", "combined_hit_type",
    "hits_type", "input_schema", "output_schema",
]

# flag is Spark's 32-bit int, the range brumel takes; a bigint would let values through
# that brumel refuses.
ANALYSIS_RESULT_DDL = "struct<pz:double,px:double,py:double,ke:double>"
_ANALYSES_DDL = f"map<string,{ANALYSIS_RESULT_DDL}>"
HIT_WITHOUT_FLAG_DDL = f"struct<t:double,x:double,y:double,as_:{_ANALYSES_DDL}>"
HIT_DDL = f"struct<t:double,x:double,y:double,as_:{_ANALYSES_DDL},flag:int>"
COMBINED_HIT_DDL = f"struct<comb:array<{HIT_DDL}>,as_:{_ANALYSES_DDL},flag:int>"

# The columns path: a column's type, and two schemas (as createDataFrame, mapInArrow and
# DataFrameReader.schema take them).
HITS_DDL = f"array<{HIT_DDL}>"
INPUT_DDL = f"event bigint, hits {HITS_DDL}"
_OUTPUT_FIELDS = (("row", "bigint"), ("comb", "array<int>"), ("t", "array<double>"),
                  ("key", "string"), ("pz", "double"), ("px", "double"), ("py", "double"),
                  ("ke", "double"), ("flag", "int"))
OUTPUT_DDL = ", ".join(f"{name} {type_}" for name, type_ in _OUTPUT_FIELDS)
_HIT_VALUE_FIELDS = tuple((f"hit_{name}", "array<double>") for name in ("pz", "px", "py", "ke"))
OUTPUT_WITH_HIT_VALUES_DDL = ", ".join(f"{name} {type_}"
                                       for name, type_ in _OUTPUT_FIELDS + _HIT_VALUE_FIELDS)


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


def hits_type() -> ArrayType:
    """HITS_DDL as a pyspark ArrayType: brumel_arrow's HITS_TYPE."""
    from pyspark.sql.types import ArrayType

    return ArrayType(hit_type())


def input_schema() -> StructType:
    """INPUT_DDL as a pyspark StructType: brumel_arrow's INPUT_SCHEMA."""
    from pyspark.sql.types import LongType, StructField, StructType

    return StructType([StructField("event", LongType()), StructField("hits", hits_type())])


def output_schema(hit_values: bool = False) -> StructType:
    """OUTPUT_DDL as a pyspark StructType: brumel_arrow's OUTPUT_SCHEMA; with hit_values
    OUTPUT_WITH_HIT_VALUES_DDL, its OUTPUT_WITH_HIT_VALUES_SCHEMA."""
    from pyspark.sql.types import (ArrayType, DoubleType, IntegerType, LongType, StringType,
                                   StructField, StructType)

    types = {"bigint": LongType(), "int": IntegerType(), "double": DoubleType(),
             "string": StringType(), "array<int>": ArrayType(IntegerType()),
             "array<double>": ArrayType(DoubleType())}
    fields = _OUTPUT_FIELDS + (_HIT_VALUE_FIELDS if hit_values else ())
    return StructType([StructField(name, types[type_]) for name, type_ in fields])


if TYPE_CHECKING:
    __version__: str
else:  # hidden from type checkers, for which it would make every name exist
    def __getattr__(name: str) -> str:
        # The installed distribution's version, read on first use: importing
        # importlib.metadata costs far more than this module.
        if name == "__version__":
            from importlib.metadata import PackageNotFoundError, version

            try:
                value = version("brumel")
            except PackageNotFoundError:
                raise AttributeError("brumel_spark has no __version__: no distribution 'brumel' "
                                     "is installed") from None
            globals()["__version__"] = value
            return value
        raise AttributeError(f"module 'brumel_spark' has no attribute {name!r}")
