"""brumel against broken pyspark installs, each in its own interpreter.

The stand-in packages under standins/ shadow the real pyspark through PYTHONPATH.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

CHILDREN = Path(__file__).parent / "children"
STANDINS = Path(__file__).parent / "standins"


def run_with_standin(name, script, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(STANDINS / name), env.get("PYTHONPATH")) if p
    )
    proc = subprocess.run(
        [sys.executable, script],
        env=env,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    # guard: the stand-in, not the installed pyspark, was the one imported
    assert out["pyspark"].startswith(str(STANDINS / name)), out["pyspark"]
    return out


IMPORT_SCRIPT = CHILDREN / "pyspark_import_fails.py"


@pytest.mark.parametrize(
    "standin, exc_type, message, standin_class",
    [
        pytest.param("no_sql", "ModuleNotFoundError", "No module named 'pyspark.sql'", False, id="missing"),
        pytest.param("sql_import_error", "ImportError", "no sql here", False, id="import-error"),
        pytest.param("sql_custom_error", "SqlUnavailable", "sql is switched off", True, id="custom-error"),
    ],
)
def test_import_fails_with_sql_error(tmp_path, standin, exc_type, message, standin_class):
    res = run_with_standin(standin, IMPORT_SCRIPT, tmp_path)
    assert res["type"] == exc_type
    assert res["message"] == message
    assert res["standin_class"] is standin_class
    assert res["in_modules"] is False


# Probes run in this order in one interpreter: Row resolution is module-wide,
# so what one probe leaves behind is what the next one sees.
NO_ROW_SCRIPT = CHILDREN / "pyspark_without_row.py"

A = {"pz": 1.0, "px": 2.0, "py": 3.0, "ke": 4.0}
HIT_OUT = {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {"e": A}}
COMB_OUT = {"comb": [HIT_OUT], "as_": {"k": A}}


@pytest.fixture(scope="module")
def no_row_probes(tmp_path_factory):
    return run_with_standin("no_row", NO_ROW_SCRIPT, tmp_path_factory.mktemp("no_row"))["probes"]


@pytest.mark.parametrize(
    "probe, result",
    [
        pytest.param("zip_to_hits", [{"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}}], id="zip_to_hits"),
        pytest.param("combine-dicts", [{"comb": [HIT_OUT], "as_": {"e": A}}], id="combine"),
        pytest.param("combine-dicts-white-list", [{"comb": [HIT_OUT], "as_": {"e": A}}], id="combine-white-list"),
        pytest.param("filter-dicts", [COMB_OUT], id="filter_duphits"),
        pytest.param("minsqsum-dict", COMB_OUT, id="as_minsqsum"),
        pytest.param("minsqsum-dict-converting", {"comb": [HIT_OUT], "as_": {}}, id="as_minsqsum-converting"),
        pytest.param("minsqsum-dict-white-list", COMB_OUT, id="as_minsqsum-white-list"),
        pytest.param("dicts-after-failures", [{"comb": [HIT_OUT], "as_": {"e": A}}], id="after-failures"),
    ],
)
def test_no_row_dict_only_calls_work(no_row_probes, probe, result):
    assert no_row_probes[probe] == ["ok", result]


@pytest.mark.parametrize(
    "probe",
    [
        pytest.param("minsqsum-list", id="as_minsqsum-list"),
        pytest.param("minsqsum-list-again", id="again"),
        pytest.param("minsqsum-empty-list", id="as_minsqsum-empty-list"),
        pytest.param("combine-tuple-hit", id="combine-tuple"),
        pytest.param("filter-none", id="filter_duphits-none"),
        pytest.param("as_-value-list", id="as_-value"),
    ],
)
def test_no_row_non_dict_raises_attribute_error(no_row_probes, probe):
    exc_type, message = no_row_probes[probe]
    assert exc_type == "AttributeError"
    assert "Row" in message


def test_row_lookup_error_passes_through(no_row_probes):
    assert no_row_probes["row-lookup-raises"] == ["LookupError", "row lookup broke"]


def test_row_resolved_late_then_held(no_row_probes):
    # nothing was cached by the failed lookups, so a Row added later is found
    assert no_row_probes["minsqsum-list-resolved"] == ["ok", [COMB_OUT]]
    assert no_row_probes["standin-row-record"] == ["ok", COMB_OUT]
    # once found, the class is kept: replacing it on the module changes nothing
    assert no_row_probes["new-row-class-ignored"][0] == "TypeError"
    assert no_row_probes["held-row-class-used"] == ["ok", COMB_OUT]


# A stand-in Row shaped like pyspark's (a tuple with __fields__) but with an asDict of its
# own: brumel reads only pyspark's own Rows natively, so this one must be asked.
TUPLE_ROW_SCRIPT = CHILDREN / "pyspark_tuple_row.py"


def test_standin_row_of_the_same_shape_is_asked(tmp_path):
    out = run_with_standin("no_row", TUPLE_ROW_SCRIPT, tmp_path)
    assert out["combined"] == {"comb": [{"t": 10.0, "x": 2.0, "y": 3.0, "as_": {}}], "as_": {}}
