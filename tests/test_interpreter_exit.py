"""Daemon threads inside brumel's and brumel_arrow's calls while the interpreter exits: the
process ends as it does when they sit in any other lock-releasing C call, with its buffered
output written.

Each case runs in a child interpreter whose main thread returns while eight daemon threads
loop on one call, large enough to run without the interpreter lock.
"""

import pathlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.slow

CHILD = pathlib.Path(__file__).parent / "children" / "daemon_threads_at_exit.py"


@pytest.mark.parametrize("function", ["combine", "zip_to_hits", "combine_best", "filter_duphits"])
def test_daemon_threads_in_calls_at_exit(function):
    if function in ("combine_best", "filter_duphits"):
        pytest.importorskip("pyarrow")
    for _ in range(3):  # where it fails, it fails every time
        done = subprocess.run([sys.executable, CHILD, function], capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout == "main thread returns " + "x" * 10_000 + "\n"
