"""Which calls give up the interpreter lock: the long ones, whose native work pays for the
hand-over, and not the short ones, whose hand-over would cost more than it gains."""

import sys
import threading

import pytest

import brumel
from records import analysis


def hits(n, keys):
    out = brumel.zip_to_hits([float(i) for i in range(n)], [0.0] * n, [0.0] * n)
    for h in out:
        h["as_"] = {k: analysis(1.0, 2.0, 3.0, 4.0) for k in keys}
    return out


SMALL = hits(5, "abc")
LARGE = hits(12, "abcd")  # 220 combinations of 64 tuples
# 1728 tuples, few for their count, but each joins 6 kB of keys
LONG_KEYS = hits(3, [c * 2000 for c in "abcdefghijkl"])
COLUMN = [0.5] * 100_000
REPEATS = 10


@pytest.mark.parametrize(
    "call, releases",
    [
        pytest.param(lambda: brumel.combine(LARGE, 3), True, id="combine-large"),
        pytest.param(lambda: brumel.zip_to_hits(COLUMN, COLUMN, COLUMN), True, id="zip-large"),
        pytest.param(lambda: brumel.combine(LONG_KEYS, 3), True, id="combine-long-keys"),
        pytest.param(lambda: brumel.combine(LONG_KEYS, 3, {"a" * 2000}), True,
                     id="combine-long-keys-white-list"),
        pytest.param(lambda: brumel.combine(SMALL, 3), False, id="combine-small"),
        pytest.param(lambda: brumel.as_minsqsum(brumel.combine(SMALL, 2)), False,
                     id="as_minsqsum-small"),
        pytest.param(lambda: brumel.filter_duphits([]), False, id="filter_duphits-empty"),
    ],
)
def test_lock_given_up_only_for_long_work(call, releases):
    # With no forced switches, this thread runs again during the call only if the call
    # gives up the lock; otherwise only once the other thread has ended.
    interval = sys.getswitchinterval()
    started = threading.Event()
    state = {"done": False}

    def worker():
        started.set()
        # Several calls: a thread woken by the first hand-over may be scheduled only
        # after that call's native part has ended, on a loaded machine.
        for _ in range(REPEATS):
            call()
        state["done"] = True

    sys.setswitchinterval(1000.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        started.wait()
        ran_during_call = not state["done"]
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert ran_during_call == releases
