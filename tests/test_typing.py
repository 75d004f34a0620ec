"""The shipped type stub: installed where type checkers look, consistent with the
module, and giving the types and errors users should see."""
import ast
import importlib.metadata
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import brumel

pytest.importorskip("mypy")

# Type checkers read pyspark's sources for Row; that is most of the run time.
pytestmark = [pytest.mark.slow, pytest.mark.no_sanitizer]

SOURCE_STUB = pathlib.Path(__file__).resolve().parent.parent / "velmor" / "brumel.pyi"
README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"
INSTALLED_STUB = pathlib.Path(brumel.__file__).parent / "brumel-stubs" / "__init__.pyi"

# stubtest can check names, __all__ and that the functions exist, not their
# signatures: pybind11 functions have no __text_signature__.
ALLOWLIST = r"""
# Type aliases exist for type checkers only, and an alias can't be marked
# @type_check_only as the TypedDicts are.
brumel\.(AnalysisLike|HitLike|CombinedHitLike|WhiteList)
"""

# The snippets go through the mypy of this interpreter (the newest the test extra allows)
# and, where tools/test.sh provides it, a Python that has the oldest one.
OLDEST_MYPY_PYTHON = os.environ.get("BRUMEL_OLDEST_MYPY_PYTHON", "")
MYPY_FLOOR = re.search(r'"mypy>=([\d.]+)', PYPROJECT.read_text()).group(1)
# mypy parses with its own interpreter: one older than this one can fail on the syntax of
# this interpreter's packages (numpy's stubs, for one).
OLDEST_MYPY_RUNS_ON = tuple(json.loads(subprocess.run(
    [OLDEST_MYPY_PYTHON, "-c", "import json, sys; print(json.dumps(sys.version_info[:2]))"],
    capture_output=True, text=True, check=True).stdout)) if OLDEST_MYPY_PYTHON else None
OLDEST_MYPY_USABLE = bool(OLDEST_MYPY_PYTHON) and OLDEST_MYPY_RUNS_ON >= sys.version_info[:2]
MYPYS = [pytest.param("newest", id="newest-mypy"),
         pytest.param("oldest", id="oldest-mypy", marks=pytest.mark.skipif(
             not OLDEST_MYPY_USABLE, reason="BRUMEL_OLDEST_MYPY_PYTHON not set, or it is an "
             "older Python than this one"))]

PRELUDE = """\
from typing_extensions import assert_type  # typing has it from 3.11 on
from pyspark.sql import Row
import brumel
from brumel import CombinedHit, Hit

hits = brumel.zip_to_hits([1.0, 2.0], [0.0, 0.0], [0.0, 0.0])
combined = brumel.combine(hits, 2)
"""
CASE_LINE = PRELUDE.count("\n") + 1

# Each line is checked after PRELUDE, in a file of its own.
GOOD = [
    pytest.param("assert_type(brumel.zip_to_hits([1, 2], [0, 0], [0, 0], flag=[3]), list[Hit])",
                 id="zip_to_hits-int-columns"),
    pytest.param("assert_type(brumel.combine([Row(t=1.0, x=0.0, y=0.0)], 1, frozenset({b'k'})),"
                 " list[CombinedHit])", id="combine-rows-frozenset"),
    pytest.param("assert_type(brumel.as_minsqsum({'comb': [{'t': 1, 'x': 0.0, 'y': 0.0}]}),"
                 " CombinedHit)", id="as_minsqsum-dict"),
    pytest.param("assert_type(brumel.as_minsqsum(Row(comb=[]), {'k'}), CombinedHit)",
                 id="as_minsqsum-row"),
    pytest.param("assert_type(brumel.as_minsqsum(combined), list[CombinedHit])",
                 id="as_minsqsum-results"),
    pytest.param("assert_type(brumel.as_minsqsum(hits=[Row(comb=[])]), list[CombinedHit])",
                 id="as_minsqsum-rows"),
    pytest.param("assert_type(brumel.filter_duphits(combined)[0]['comb'][0].get('flag'),"
                 " int | None)", id="flag-not-required"),
    pytest.param("h: brumel.HitInput = {'t': 1.0, 'x': 0.0, 'y': 0.0,"
                 " 'as_': {'H+': {'pz': 0.0, 'px': 0.0, 'py': 0.0, 'ke': 0}}}",
                 id="hit-input-nested-literal"),
    pytest.param("h: brumel.HitInput = {'t': 1.0, 'x': 0.0, 'y': 0.0, 'as_': hits[0]['as_']}",
                 id="hit-input-as-of-a-result"),
    pytest.param("import numpy as np; assert_type(brumel.zip_to_hits(np.arange(2.0), np.zeros(2),"
                 " range(2), np.zeros(2, np.int32)), list[Hit])", id="zip_to_hits-numpy-columns"),
    pytest.param("import brumel_arrow, brumel_spark; assert_type((brumel.__version__,"
                 " brumel_arrow.__version__, brumel_spark.__version__), tuple[str, str, str])",
                 id="versions"),
]
BAD = [
    pytest.param("brumel.combine(hits, '3')", id="r-str"),
    pytest.param("brumel.combine(hits, 2, ['k'])", id="white-list-list"),
    pytest.param("brumel.combine([{'x': 0.0, 'y': 0.0}], 1)", id="hit-without-t"),
    pytest.param("brumel.combine([{'t': 1.0, 'x': 0.0, 'y': 0.0, 'flag': None}], 1)",
                 id="flag-none"),
    pytest.param("brumel.filter_duphits('comb')", id="hits-str"),
    pytest.param("brumel.zip_to_hits('ab', [0.0], [0.0])", id="column-str"),
    pytest.param("brumel.as_minsqsum(combined, {'k'}, 3)", id="too-many-arguments"),
    pytest.param("brumel.combine([{'t': 1.0, 'x': 0.0, 'y': 0.0, 'as_': [('k', combined[0]['as_']['k'])]}],"
                 " 1)", id="as-pairs"),  # what pyarrow's to_pylist() gives for a map
    pytest.param("h: brumel.HitInput = {'t': 1.0, 'x': 0.0, 'y': 0.0, 'as_': {1: hits[0]['as_']['k']}}",
                 id="as-int-key"),
]


def case_lines():
    for param in GOOD + BAD:
        yield param.id, param.values[0]


def snippet_file(case_id):
    return re.sub(r"\W", "_", case_id) + ".py"


@pytest.fixture(scope="module")
def checks(tmp_path_factory):
    """stubtest, and one run of each mypy over every snippet, side by side: each spends
    most of its time reading pyspark.
    Gives {"stubtest": (rc, out), "mypy": {"newest" or "oldest": {file: [lines]}}}."""
    root = tmp_path_factory.mktemp("typing")
    (root / "allowlist.txt").write_text(ALLOWLIST)
    files = []
    for case_id, line in case_lines():
        (root / snippet_file(case_id)).write_text(PRELUDE + line + "\n")
        files.append(snippet_file(case_id))
    readme_code = re.search(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    (root / "readme.py").write_text(readme_code.group(1))
    files.append("readme.py")

    def start(python, *args):
        return subprocess.Popen([python, "-m", *args], cwd=root, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def start_mypy(python, which):
        # Both check against this interpreter's packages: brumel's stub, pyspark.
        return start(python, "mypy", "--strict", "--no-error-summary", "--hide-error-context",
                     "--no-color-output", "--python-executable", sys.executable,
                     "--cache-dir", str(root / f"cache-{which}"), *files)

    stubtest = start(sys.executable, "mypy.stubtest", "brumel", "--allowlist", "allowlist.txt")
    mypys = {"newest": start_mypy(sys.executable, "newest")}
    if OLDEST_MYPY_USABLE:
        mypys["oldest"] = start_mypy(OLDEST_MYPY_PYTHON, "oldest")
    stubtest_out = stubtest.communicate(timeout=240)[0]
    results = {}
    for which, mypy in mypys.items():
        out = mypy.communicate(timeout=240)[0]
        assert mypy.returncode in (0, 1), out  # 2: mypy itself failed
        by_file = {name: [] for name in files}
        for out_line in out.splitlines():
            name = out_line.split(":", 1)[0]
            assert name in by_file, out
            by_file[name].append(out_line)
        results[which] = by_file
    return {"stubtest": (stubtest.returncode, stubtest_out), "mypy": results}


def test_oldest_mypy_is_the_declared_floor():
    if not OLDEST_MYPY_PYTHON:
        pytest.skip("BRUMEL_OLDEST_MYPY_PYTHON not set")
    version = subprocess.run([OLDEST_MYPY_PYTHON, "-m", "mypy", "--version"], capture_output=True,
                             text=True, check=True).stdout
    def release(text):
        return [int(part) for part in text.split(".")] + [0] * (3 - text.count(".") - 1)

    assert release(version.split()[1]) == release(MYPY_FLOOR), version


def test_stub_package_is_installed_beside_the_module():
    shipped = {str(f) for f in importlib.metadata.files("brumel")}
    assert {"brumel-stubs/__init__.pyi", "brumel-stubs/py.typed"} <= shipped
    assert (INSTALLED_STUB.parent / "py.typed").is_file()
    assert INSTALLED_STUB.read_text() == SOURCE_STUB.read_text(), \
        "the installed stub is not velmor/brumel.pyi: reinstall"


def test_stubtest_passes(checks):
    rc, out = checks["stubtest"]
    assert rc == 0, out


def test_overloads_match_the_runtime_signatures():
    # What stubtest can't check: the overloads, their order and parameter names,
    # against the signature lines of the runtime docstrings.
    tree = ast.parse(INSTALLED_STUB.read_text())
    in_stub = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            in_stub.setdefault(node.name, []).append([a.arg for a in node.args.args])
    at_runtime = {}
    for name in brumel.__all__:
        for match in re.finditer(rf"^(?:\d+\. )?{name}\((.*)\) ->",
                                 getattr(brumel, name).__doc__, re.M):
            at_runtime.setdefault(name, []).append(re.findall(r"(\w+):", match.group(1)))
    assert in_stub == at_runtime


def case_id(request, mypy):
    return request.node.callspec.id.removeprefix(f"{mypy}-mypy-")


@pytest.mark.parametrize("line", GOOD + [pytest.param(None, id="readme-example")])
@pytest.mark.parametrize("mypy", MYPYS)
def test_good_calls_have_their_types(checks, request, mypy, line):
    name = "readme.py" if line is None else snippet_file(case_id(request, mypy))
    assert checks["mypy"][mypy][name] == []


@pytest.mark.parametrize("line", BAD)
@pytest.mark.parametrize("mypy", MYPYS)
def test_bad_calls_are_errors(checks, request, mypy, line):
    name = snippet_file(case_id(request, mypy))
    at_line = f"{name}:{CASE_LINE}:"
    assert [m for m in checks["mypy"][mypy][name] if not m.startswith(at_line)] == []
    assert any(m.startswith(at_line + " error:") for m in checks["mypy"][mypy][name]), line
