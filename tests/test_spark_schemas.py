"""The shipped Spark types: Spark builds DataFrames of brumel's records with them, the
Rows it hands back go into brumel as the dicts would, and brumel's results fit them; the
columns path's are brumel_arrow's, and Parquet goes from either side to the other."""
import pathlib
import re
import subprocess
import sys

import pytest

import brumel
import brumel_spark
from forms import canon

try:  # the columns path's tests need them; the record types' don't
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    import brumel_arrow
except ImportError:
    pa = None
needs_arrow = pytest.mark.skipif(pa is None, reason="needs pyarrow and NumPy")

# A JVM and its Python workers under the sanitizer preload are out of reach.
pytestmark = [pytest.mark.slow, pytest.mark.no_sanitizer]

TYPES = [
    pytest.param(brumel_spark.ANALYSIS_RESULT_DDL, brumel_spark.analysis_result_type, id="analysis"),
    pytest.param(brumel_spark.HIT_DDL, brumel_spark.hit_type, id="hit"),
    pytest.param(brumel_spark.HIT_WITHOUT_FLAG_DDL, lambda: brumel_spark.hit_type(flag=False),
                 id="hit-without-flag"),
    pytest.param(brumel_spark.COMBINED_HIT_DDL, brumel_spark.combined_hit_type, id="combined"),
    pytest.param(brumel_spark.HITS_DDL, brumel_spark.hits_type, id="hits"),
]
SCHEMAS = [
    pytest.param(brumel_spark.INPUT_DDL, brumel_spark.input_schema, id="input"),
    pytest.param(brumel_spark.OUTPUT_DDL, brumel_spark.output_schema, id="output"),
    pytest.param(brumel_spark.OUTPUT_WITH_HIT_VALUES_DDL, lambda: brumel_spark.output_schema(hit_values=True),
                 id="output-with-hit-values"),
]
# The columns path's Spark types and what brumel_arrow calls them.
ARROW_NAMES = [
    pytest.param(brumel_spark.analysis_result_type, "ANALYSIS_TYPE", id="analysis"),
    pytest.param(brumel_spark.hit_type, "HIT_TYPE", id="hit"),
    pytest.param(brumel_spark.hits_type, "HITS_TYPE", id="hits"),
    pytest.param(brumel_spark.input_schema, "INPUT_SCHEMA", id="input"),
    pytest.param(brumel_spark.output_schema, "OUTPUT_SCHEMA", id="output"),
    pytest.param(lambda: brumel_spark.output_schema(hit_values=True), "OUTPUT_WITH_HIT_VALUES_SCHEMA",
                 id="output-with-hit-values"),
]


def analysed_hits(flags):
    """Hits with two hypotheses each, as a user's analysis would give them."""
    t, x, y = [1.0, 1.4, 2.0], [2.0, -1.0, 3.0], [0.5, 0.0, -0.5]
    hits = brumel.zip_to_hits(t, x, y, *([flags] if flags else []))
    for hit in hits:
        hit["as_"] = {name: {"pz": 0.1 * m, "px": m * hit["x"], "py": -m * hit["y"], "ke": m}
                      for name, m in [("H+", 1.0), ("D+", 2.0)]}
    return hits


def column(spark, ddl, values):
    """values as one DataFrame column of the type ddl, and back as Rows."""
    return [row.v for row in spark.createDataFrame([(v,) for v in values], f"v {ddl}").collect()]


def test_import_needs_no_pyspark():
    code = "import sys, brumel_spark; brumel_spark.HIT_DDL; print('pyspark' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.split() == ["False"]


@pytest.mark.parametrize("ddl, struct_type", TYPES)
def test_ddl_and_struct_type_agree(spark, ddl, struct_type):
    parsed = spark.createDataFrame([], f"v {ddl}").schema["v"].dataType
    assert parsed == struct_type()


@pytest.mark.parametrize("ddl, struct_type", SCHEMAS)
def test_schema_ddl_and_struct_type_agree(spark, ddl, struct_type):
    assert spark.createDataFrame([], ddl).schema == struct_type()


def arrow_of(spark_type):
    """A Spark type as the Arrow type of the same fields: names, types and nullability
    (a map's keys are never null in either)."""
    from pyspark.sql import types as st

    if isinstance(spark_type, st.StructType):
        return pa.struct([pa.field(f.name, arrow_of(f.dataType), f.nullable) for f in spark_type])
    if isinstance(spark_type, st.ArrayType):
        return pa.list_(pa.field("item", arrow_of(spark_type.elementType), spark_type.containsNull))
    if isinstance(spark_type, st.MapType):
        return pa.map_(arrow_of(spark_type.keyType),
                       pa.field("value", arrow_of(spark_type.valueType), spark_type.valueContainsNull))
    return {st.DoubleType(): pa.float64(), st.IntegerType(): pa.int32(), st.LongType(): pa.int64(),
            st.StringType(): pa.string()}[spark_type]


@needs_arrow
@pytest.mark.parametrize("spark_type, arrow_name", ARROW_NAMES)
def test_columns_types_are_brumel_arrows(spark_type, arrow_name):
    expected = getattr(brumel_arrow, arrow_name)
    found = arrow_of(spark_type())
    if isinstance(expected, pa.Schema):
        found = pa.schema(list(found))
    assert found == expected, f"{found}\n!= {expected}"


def best_tuples(best):
    """combine_best's rows or as_minsqsum's records as (times, key, analysis, flag)."""
    if isinstance(best, pa.Table):
        return [(r["t"], r["key"], {f: r[f] for f in ("pz", "px", "py", "ke")}, r["flag"])
                for r in best.to_pylist()]
    return [([h["t"] for h in c["comb"]], *next(iter(c["as_"].items())), c.get("flag")) for c in best]


@needs_arrow
def test_parquet_from_spark_reads_as_brumel_arrows(spark, tmp_path):
    hits = analysed_hits([0, 3, -1])
    path = str(tmp_path / "events")
    spark.createDataFrame([(7, hits)], brumel_spark.INPUT_DDL).write.parquet(path)
    table = pq.read_table(path)
    assert table.schema == brumel_arrow.INPUT_SCHEMA
    assert best_tuples(brumel_arrow.combine_best(table, 2)) == \
        best_tuples(brumel.as_minsqsum(brumel.combine(hits, 2)))


@needs_arrow
def test_parquet_from_pyarrow_reads_as_the_spark_types(spark, tmp_path):
    t, x = np.array([1.0, 1.4, 2.0, 0.5, 0.7]), np.array([2.0, -1.0, -1.5, 3.0, -3.0])
    zero = np.zeros(5)
    table = brumel_arrow.hits_from_numpy(np.array([0, 0, 0, 4, 4]), t, x, zero, {
        "H+": (zero, x, zero, zero), "D+": (zero, 2 * x, zero, 0.5 * t)}, flag=np.array([0, 1, 0, 0, 2]))
    path = str(tmp_path / "events.parquet")
    pq.write_table(table, path)
    events = spark.read.parquet(path)
    assert events.schema == brumel_spark.input_schema()

    def best(batches):  # one file this small is one partition: rows count as in the table
        for batch in batches:
            yield from brumel_arrow.combine_best(batch, 2).to_batches()

    combinations = events.mapInArrow(best, f"{brumel_spark.OUTPUT_DDL}, event bigint")  # event carried
    assert combinations.schema == brumel_spark.output_schema().add("event", "long")
    assert [row.asDict() for row in combinations.collect()] == \
        brumel_arrow.combine_best(table, 2).to_pylist()


@pytest.mark.parametrize("flags, ddl", [
    pytest.param([0, 3, -1], brumel_spark.HIT_DDL, id="flags"),
    pytest.param(None, brumel_spark.HIT_WITHOUT_FLAG_DDL, id="no-flags"),
])
def test_rows_of_nested_dicts_analyse_as_the_dicts(spark, flags, ddl):
    hits = analysed_hits(flags)
    rows = column(spark, ddl, hits)
    assert [row.asDict(True) for row in rows] == hits
    for lib_input in (rows, [row.asDict(True) for row in rows]):
        assert canon(brumel.combine(lib_input, 2)) == canon(brumel.combine(hits, 2))


def test_a_null_flag_is_no_missing_flag(spark):
    # What the docs warn of: hits without a flag under HIT_DDL get a null, which brumel refuses.
    rows = column(spark, brumel_spark.HIT_DDL, analysed_hits(None))
    assert rows[0].flag is None
    with pytest.raises(TypeError):
        brumel.combine(rows, 2)


@pytest.mark.parametrize("flags", [pytest.param([0, 3, -1], id="flags"), pytest.param(None, id="no-flags")])
@pytest.mark.parametrize("ddl, result", [
    pytest.param(brumel_spark.HIT_DDL, lambda hits: hits, id="hits"),
    pytest.param(brumel_spark.COMBINED_HIT_DDL, lambda hits: brumel.combine(hits, 2), id="combine"),
    pytest.param(brumel_spark.COMBINED_HIT_DDL,
                 lambda hits: brumel.as_minsqsum(brumel.combine(hits, 2)), id="as_minsqsum"),
    pytest.param(brumel_spark.COMBINED_HIT_DDL,
                 lambda hits: brumel.filter_duphits(brumel.combine(hits, 1)), id="filter_duphits"),
])
def test_results_fit_the_output_types(spark, flags, ddl, result):
    records = result(analysed_hits(flags))
    back = [row.asDict(True) for row in column(spark, ddl, records)]

    def with_null_flags(rec):  # Spark has no absent field: a missing flag comes back null
        rec = {**rec, "flag": rec.get("flag")}
        if "comb" in rec:
            rec["comb"] = [with_null_flags(h) for h in rec["comb"]]
        return rec

    assert back == [with_null_flags(r) for r in records]


def test_readme_example(spark):
    readme = pathlib.Path(__file__).resolve().parent.parent / "README.md"
    (code,) = [c for c in re.findall(r"```python\n(.*?)```", readme.read_text(encoding="utf-8"), re.S)
               if "brumel_spark" in c]
    names = {"spark": spark}
    exec(compile(code, str(readme), "exec"), names)
    pairs = [row.asDict(True) for row in names["pairs"].collect()]
    assert pairs == [{"event": 1, "pair": c}
                     for c in brumel.as_minsqsum(brumel.combine(names["hits"], 2))]
