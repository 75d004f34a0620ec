"""Ctrl-C ends a long native call: the KeyboardInterrupt comes within a fraction of a second,
what the call had built is freed, and the next call works.

Each case runs in a child interpreter; the parent sends SIGINT once the call has run a while.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import brumel

pytestmark = pytest.mark.slow

TESTS = pathlib.Path(__file__).parent
CHILD = TESTS / "children" / "interrupted_call.py"
MB = 2**20

RUNNING = 0.5  # how long the call runs before the signal
ANSWER_WITHIN = 2.0  # generous: the calls ask for signals every 20 ms


@pytest.mark.parametrize("case, after", [
    # the record path, with the lock released
    pytest.param("combine", [[0.0, 1.0], [0.0, 2.0], [1.0, 2.0]], id="combine"),
    pytest.param("combine_best", [[0, 1], [0, 2], [1, 2]], id="combine_best"),
    pytest.param("combine_best-one-tuple", [[0, 1], [0, 2], [1, 2]], id="combine_best-one-tuple"),
])
def test_ctrl_c_ends_a_long_call(case, after):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(brumel.__file__), str(TESTS), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.Popen([sys.executable, CHILD, case], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n", child.communicate(timeout=60)[1][-2000:]
        time.sleep(RUNNING)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=ANSWER_WITHIN)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer to Ctrl-C within {ANSWER_WITHIN} s")
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err[-2000:]
    report = json.loads(out.splitlines()[-1])
    assert "returned" not in report, "the call ended before the signal"
    assert report["interrupted_after"] >= RUNNING, report
    assert abs(report["heap"]) < MB, report
    assert report["after"] == after
