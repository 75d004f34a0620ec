"""The shipped Spark types: Spark builds DataFrames of brumel's records with them, the
Rows it hands back go into brumel as the dicts would, and brumel's results fit them."""
import pathlib
import re
import subprocess
import sys

import pytest

import brumel
import brumel_spark
from forms import canon

# A JVM and its Python workers under the sanitizer preload are out of reach.
pytestmark = [pytest.mark.slow, pytest.mark.no_sanitizer]

TYPES = [
    pytest.param(brumel_spark.ANALYSIS_RESULT_DDL, brumel_spark.analysis_result_type, id="analysis"),
    pytest.param(brumel_spark.HIT_DDL, brumel_spark.hit_type, id="hit"),
    pytest.param(brumel_spark.HIT_WITHOUT_FLAG_DDL, lambda: brumel_spark.hit_type(flag=False),
                 id="hit-without-flag"),
    pytest.param(brumel_spark.COMBINED_HIT_DDL, brumel_spark.combined_hit_type, id="combined"),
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
