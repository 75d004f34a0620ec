"""combine under an address-space limit: a result that can't fit fails as a memory error,
leaves nothing behind and the interpreter carries on; a request that gives nothing, or that
no result could hold, is answered at once in little memory (by combine_best too).

Each case runs in a child interpreter that lowers its own RLIMIT_AS after its imports.
"""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import brumel

# ASan's shadow memory can't live under RLIMIT_AS
pytestmark = [pytest.mark.slow, pytest.mark.no_sanitizer]

MB = 2**20

TESTS = pathlib.Path(__file__).parent
CHILD = TESTS / "children" / "memory_limit.py"


def run_child(**case):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(brumel.__file__), str(TESTS), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, CHILD, json.dumps(case)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"child exited with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.splitlines()[-1])


AFTER = [{"comb": [{"t": float(i), "x": 0.0, "y": 0.0, "as_": {
    f"k{j}": {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.0} for j in range(2)}} for i in range(2)],
          "as_": {f"k{a},k{b}": {"pz": 2.0, "px": 0.0, "py": 0.0, "ke": 0.0}
                  for a in range(2) for b in range(2)}}]

# Building the dicts in Python fails at whichever object can't be made; each of these
# reports the MemoryError, as itself or as its cause.
OUT_OF_MEMORY = {
    "MemoryError": None,
    "TypeError": "Unable to convert function return value to a Python type!",
    "RuntimeError": "Could not allocate ",
}


@pytest.mark.parametrize("n, r, keys, margin, native", [
    # 58905 combinations of 81 tuples: about 650 MB before any dict is made
    pytest.param(36, 4, 3, 200, True, id="building-combinations"),
    # C(200, 4) combinations: the result list alone would take 6 GB
    pytest.param(200, 4, 1, 200, True, id="reserving-the-list"),
    # about 150 MB natively, then 260 MB more of dicts
    pytest.param(40, 3, 4, 280, False, id="building-the-dicts"),
])
def test_result_too_big(n, r, keys, margin, native):
    report = run_child(n=n, r=r, keys=keys, margin=margin, cold=False)
    assert "returned" not in report, "the call returned despite the limit"
    kind, text = report["error"]
    if native:
        assert kind == "MemoryError"
    else:
        assert kind in OUT_OF_MEMORY, report
        assert kind == "MemoryError" or report["cause"] == "MemoryError", report
        assert OUT_OF_MEMORY[kind] is None or text.startswith(OUT_OF_MEMORY[kind]), report
    # Everything built was freed: the Python blocks and the native heap are back.
    assert abs(report["blocks"]) < 1000, report
    assert abs(report["heap"]) < 4 * MB, report
    assert report["gc"] is True
    assert report["after"] == AFTER


@pytest.mark.parametrize("n, r, joined", [
    # 2**25 tuples join to 26 keys (24 to 49 commas): a bucket per tuple is 256 MiB
    pytest.param(25, 25, [26], id="one-combination"),
    # 21 combinations of 2**20 tuples and 21 keys each: 8 MiB of buckets apiece
    pytest.param(21, 20, [21] * 21, id="many-combinations"),
])
def test_few_joined_keys_fit(n, r, joined):
    # Keys made of commas and empty keys: the result needs a few kB.
    report = run_child(n=n, r=r, keys=["", ","], margin=64, cold=False)
    assert "error" not in report, report
    assert report["keys"] == joined
    assert report["after"] == AFTER


@pytest.mark.parametrize("arrow, r", [
    pytest.param(False, 10**8, id="combine-1e8"),
    pytest.param(False, 2**31 - 1, id="combine-2^31-1"),
    pytest.param(True, 10**8, id="combine_best-1e8"),
    pytest.param(True, 2**31 - 1, id="combine_best-2^31-1"),
    # taken as 2^31 - 1: no row holds more hits
    pytest.param(True, 2**40, id="combine_best-2^40"),
])
@pytest.mark.parametrize("white_list", [None, ["k0"]], ids=["all", "white-list"])
def test_r_beyond_the_hits_gives_nothing_at_once(arrow, r, white_list):
    # Nothing of the call may be sized by r: 8 bytes per unit of r would be 800 MB.
    report = run_child(n=3, r=r, keys=1, margin=64, cold=False, arrow=arrow, white_list=white_list)
    assert report.get("returned") == 0, report
    assert report["after"] == AFTER


@pytest.mark.parametrize("n, r, figure", [
    pytest.param(40, 20, "137846528820", id="C(40,20)"),
    pytest.param(46342, 2, "1073767311", id="just-past-2^31-hits"),
    pytest.param(2000, 1000, "more than 18446744073709551615", id="beyond-64-bits"),
])
def test_combinations_no_result_holds_are_refused(n, r, figure):
    # The rows of a batch would grow until memory is gone; the row is refused before its work.
    report = run_child(n=n, r=r, keys=1, margin=200, cold=False, arrow=True)
    assert report.get("error") == [
        "ValueError", f"combine_best: row 0: r = {r} over {n} hits gives {figure} combinations; "
        f"one result holds at most 2147483647 hits, {(2**31 - 1) // r} combinations of {r}"], report
    assert report["after"] == AFTER


# The error of each module's failing call when there is memory for it; the kernel's is
# called in a process that never imports brumel, whose import would prepare the thread.
FIRST_ERRORS = {
    "brumel": ["IndexError", "basic_string::erase"],
    "kernel": ["ValueError", "brumel_arrow: first_row must be at least 0, got -1"],
}


@pytest.mark.parametrize("module", ["brumel", "kernel"])
@pytest.mark.parametrize("where, bare", [
    pytest.param("main", False, id="main"),
    pytest.param("thread", False, id="thread"),
    # not even room for the IndexError's message: a MemoryError, made by pybind11's
    # exception translation, which must not need memory of its own
    pytest.param("main", True, id="main-bare"),
    pytest.param("thread", True, id="thread-bare"),
])
def test_first_exception_under_exhaustion(where, bare, module):
    # The first C++ exception a thread throws makes glibc allocate libstdc++'s
    # thread-local data; with no memory left that must not take the process down.
    report = run_child(n=0, r=0, keys=0, margin=64, cold=where, bare=bare,
                       kernel=module == "kernel")
    # Python 3.13 may find no memory for the IndexError itself, nor the kernel for its
    # message: a MemoryError is as sound.
    assert report["error"] == FIRST_ERRORS[module] or report["error"][0] == "MemoryError", report
