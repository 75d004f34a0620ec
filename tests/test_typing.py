"""The shipped type stub: installed where type checkers look, consistent with the
module, and giving the types and errors users should see."""
import ast
import importlib.metadata
import pathlib
import re
import subprocess
import sys

import pytest

import brumel

pytest.importorskip("mypy")

# Type checkers read pyspark's sources for Row; that is most of the run time.
pytestmark = pytest.mark.no_sanitizer

SOURCE_STUB = pathlib.Path(__file__).resolve().parent.parent / "velmor" / "brumel.pyi"
README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
INSTALLED_STUB = pathlib.Path(brumel.__file__).parent / "brumel-stubs" / "__init__.pyi"

# stubtest can check names, __all__ and that the functions exist, not their
# signatures: pybind11 functions have no __text_signature__.
ALLOWLIST = r"""
# Type aliases exist for type checkers only, and an alias can't be marked
# @type_check_only as the TypedDicts are.
brumel\.(AnalysisLike|HitLike|CombinedHitLike|WhiteList)
"""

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
]
BAD = [
    pytest.param("brumel.combine(hits, '3')", id="r-str"),
    pytest.param("brumel.combine(hits, 2, ['k'])", id="white-list-list"),
    pytest.param("brumel.combine([{'x': 0.0, 'y': 0.0}], 1)", id="hit-without-t"),
    pytest.param("brumel.combine([{'t': 1.0, 'x': 0.0, 'y': 0.0, 'flag': None}], 1)",
                 id="flag-none"),
    pytest.param("brumel.filter_duphits('comb')", id="hits-str"),
    pytest.param("brumel.as_minsqsum(combined, {'k'}, 3)", id="too-many-arguments"),
]


def case_lines():
    for param in GOOD + BAD:
        yield param.id, param.values[0]


def snippet_file(case_id):
    return re.sub(r"\W", "_", case_id) + ".py"


@pytest.fixture(scope="module")
def checks(tmp_path_factory):
    """stubtest, and one mypy run over every snippet, side by side: each spends most
    of its time reading pyspark. Gives {"stubtest": (rc, out), "mypy": {file: [lines]}}."""
    root = tmp_path_factory.mktemp("typing")
    (root / "allowlist.txt").write_text(ALLOWLIST)
    files = []
    for case_id, line in case_lines():
        (root / snippet_file(case_id)).write_text(PRELUDE + line + "\n")
        files.append(snippet_file(case_id))
    readme_code = re.search(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    (root / "readme.py").write_text(readme_code.group(1))
    files.append("readme.py")

    def start(*args):
        return subprocess.Popen([sys.executable, "-m", *args], cwd=root, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    stubtest = start("mypy.stubtest", "brumel", "--allowlist", "allowlist.txt")
    mypy = start("mypy", "--strict", "--no-error-summary", "--hide-error-context",
                 "--no-color-output", "--cache-dir", str(root / "cache"), *files)
    stubtest_out = stubtest.communicate(timeout=240)[0]
    mypy_out = mypy.communicate(timeout=240)[0]
    assert mypy.returncode in (0, 1), mypy_out  # 2: mypy itself failed
    by_file = {name: [] for name in files}
    for out_line in mypy_out.splitlines():
        name = out_line.split(":", 1)[0]
        assert name in by_file, mypy_out
        by_file[name].append(out_line)
    return {"stubtest": (stubtest.returncode, stubtest_out), "mypy": by_file}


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


@pytest.mark.parametrize("line", GOOD + [pytest.param(None, id="readme-example")])
def test_good_calls_have_their_types(checks, request, line):
    name = "readme.py" if line is None else snippet_file(request.node.callspec.id)
    assert checks["mypy"][name] == []


@pytest.mark.parametrize("line", BAD)
def test_bad_calls_are_errors(checks, request, line):
    name = snippet_file(request.node.callspec.id)
    at_line = f"{name}:{CASE_LINE}:"
    assert [m for m in checks["mypy"][name] if not m.startswith(at_line)] == []
    assert any(m.startswith(at_line + " error:") for m in checks["mypy"][name]), line
