"""How the import of brumel and of brumel_arrow's kernel fails: in a subinterpreter, and
when setting up the module raises. Each case runs in a child interpreter, with a time
limit."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

CHILDREN = Path(__file__).parent / "children"
NATIVE = Path(__file__).parent / "native"


def run_child(script, *args, env=None, timeout=60):
    done = subprocess.run([sys.executable, script, *args], capture_output=True, text=True,
                          env=env, timeout=timeout)
    assert done.returncode == 0, f"child exited with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.splitlines()[-1])


# The first import in a subinterpreter used to wait forever for the main interpreter's
# lock. Now it is refused, except where CPython itself runs the setup in the main
# interpreter and hands the subinterpreter a copy (3.13), which must then work on dicts.
# The main interpreter imports it afterwards as usual.
SUBINTERPRETER = CHILDREN / "subinterpreter_import.py"


def test_subinterpreter_import_refused():
    if not hasattr(pytest.importorskip("_testcapi"), "run_in_subinterp"):
        pytest.skip("no way to run a subinterpreter on this Python")
    refused = ["ImportError",
               "brumel can't be imported in a subinterpreter; import it in the main interpreter"]
    copied = ["imported", {"comb": [], "as_": {}}]
    first, second, main = run_child(SUBINTERPRETER)
    assert first in (refused, copied)
    if sys.version_info < (3, 13):
        assert first == refused
    assert second == first
    assert main == {"comb": [], "as_": {}}


# The same for brumel_arrow's kernel, even after the main interpreter imported brumel:
# imported on its own, and by brumel_arrow's first use, whose ImportError the user sees
# (where pyarrow itself can be imported in a subinterpreter: not on 3.10 and 3.11).
KERNEL_SUBINTERPRETER = CHILDREN / "kernel_subinterpreter_import.py"


@pytest.mark.parametrize("way, copied", [
    pytest.param("kernel", ["imported", ["PyCapsule", "PyCapsule"]], id="kernel"),
    pytest.param("package", ["imported", 1], id="package", marks=pytest.mark.skipif(
        sys.version_info < (3, 12), reason="pyarrow's import waits forever in a subinterpreter")),
])
def test_kernel_subinterpreter_import_refused(way, copied):
    if not hasattr(pytest.importorskip("_testcapi"), "run_in_subinterp"):
        pytest.skip("no way to run a subinterpreter on this Python")
    if way == "package":
        pytest.importorskip("pyarrow")
    refused = ["ImportError",
               "brumel_arrow can't be imported in a subinterpreter; import it in the main interpreter"]
    first, *rest = run_child(KERNEL_SUBINTERPRETER, way)
    assert first in (refused, copied)
    if sys.version_info < (3, 13):
        assert first == refused
    # imported again there, then in the main interpreter
    assert rest == ([first, copied[1]] if way == "kernel" else [])


@pytest.fixture(scope="module")
def failing_intern(tmp_path_factory):
    """A preload library whose first interning of "asDict" fails with MemoryError."""
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("no g++ to build the preload library")
    library = tmp_path_factory.mktemp("preload") / "failing_intern.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", f"-I{sysconfig.get_paths()['include']}",
                    "-o", str(library), str(NATIVE / "failing_intern.cpp"), "-ldl"], check=True)
    return library


SETUP_FAILS = CHILDREN / "setup_fails.py"


def test_setup_error_gives_its_message(failing_intern):
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), str(failing_intern)) if p)
    report = run_child(SETUP_FAILS, env=dict(os.environ, LD_PRELOAD=preload))
    if "error" not in report:
        pytest.skip("this interpreter's own symbols can't be interposed (a static libpython)")
    text = "no memory to intern asDict"
    assert report["error"] == ["ImportError", [text], text, "MemoryError", False]
    assert report["after"] == {"comb": [], "as_": {}}


# brumel_arrow imports NumPy and pyarrow on first use; without them, that use names the
# extra that installs them, and the import and dir() still work.
ARROW_WITHOUT = CHILDREN / "arrow_without_numpy.py"


@pytest.mark.parametrize("blocked, missing", [
    pytest.param("numpy,pyarrow", "numpy", id="neither"),
    pytest.param("pyarrow", "pyarrow", id="no-pyarrow"),
])
def test_arrow_without_its_extra_names_it(blocked, missing):
    report = run_child(ARROW_WITHOUT, blocked)
    assert {"Any", "List", "TYPE_CHECKING"} & set(report["dir"]) == set()
    assert {"combine_best", "HITS_TYPE", "__all__"} <= set(report["dir"])
    for way, name in [("attribute", "combine_best"), ("from-import", "INPUT_SCHEMA")]:
        assert report[way] == [
            "ModuleNotFoundError",
            f"brumel_arrow.{name} needs pyarrow (>= 14) and NumPy, which the extra 'arrow' "
            f"installs: pip install 'brumel[arrow]' (No module named '{missing}')",
            missing, "ModuleNotFoundError"]
    assert report["imported"] == []
