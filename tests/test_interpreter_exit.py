"""Daemon threads inside brumel's calls while the interpreter exits: the process ends as it
does when they sit in any other lock-releasing C call, with its buffered output written.

Each case runs in a child interpreter whose main thread returns while eight daemon threads
loop on one call, large enough to run without the interpreter lock.
"""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.slow

CHILD = textwrap.dedent(r"""
    import sys, threading, time
    import brumel

    hits = brumel.zip_to_hits([float(i) for i in range(14)], [0.0] * 14, [0.0] * 14)
    for h in hits:
        h["as_"] = {k: {"pz": 1.0, "px": 2.0, "py": 3.0, "ke": 4.0} for k in ("a", "b", "c", "d")}
    column = [0.5] * 200_000
    calls = {
        "combine": lambda: brumel.combine(hits, 3),
        "zip_to_hits": lambda: brumel.zip_to_hits(column, column, column),
    }
    call = calls[sys.argv[1]]
    started = threading.Barrier(9)

    def loop():
        started.wait()
        while True:
            call()

    for _ in range(8):
        threading.Thread(target=loop, daemon=True).start()
    started.wait()
    time.sleep(0.3)
    # Left in the buffer (stdout is a pipe): it must survive the exit.
    print("main thread returns", "x" * 10_000)
""")


@pytest.mark.parametrize("function", ["combine", "zip_to_hits"])
def test_daemon_threads_in_calls_at_exit(function):
    for _ in range(3):  # where it fails, it fails every time
        done = subprocess.run([sys.executable, "-c", CHILD, function], capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout == "main thread returns " + "x" * 10_000 + "\n"
