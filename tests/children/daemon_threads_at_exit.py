"""Returns from the main thread while eight daemon threads loop on one brumel or
brumel_arrow call (sys.argv[1])."""

import sys, threading, time
import brumel


def record_calls():
    hits = brumel.zip_to_hits([float(i) for i in range(14)], [0.0] * 14, [0.0] * 14)
    for h in hits:
        h["as_"] = {k: {"pz": 1.0, "px": 2.0, "py": 3.0, "ke": 4.0} for k in ("a", "b", "c", "d")}
    column = [0.5] * 200_000
    return {
        "combine": lambda: brumel.combine(hits, 3),
        "zip_to_hits": lambda: brumel.zip_to_hits(column, column, column),
    }


def arrow_calls():
    # Inputs on which the kernel's work outweighs pyarrow's around it.
    import numpy as np
    import pyarrow as pa
    import brumel_arrow

    zeros = np.zeros(14)
    four = (zeros + 1.0, zeros + 2.0, zeros + 3.0, zeros + 4.0)
    event = brumel_arrow.hits_from_numpy(np.zeros(14, np.int64), np.arange(14.0), zeros, zeros,
                                         {k: four for k in "abcd"})
    m = 20_000
    times = pa.ListArray.from_arrays(pa.array(np.arange(m + 1, dtype=np.int32) * 3),
                                     pa.array(np.arange(3 * m) % 5000.0))
    rows = pa.table({"row": pa.array(np.arange(m) % 100, pa.int64()), "t": times})
    return {
        "combine_best": lambda: brumel_arrow.combine_best(event, 5),
        "filter_duphits": lambda: brumel_arrow.filter_duphits(rows),
    }


name = sys.argv[1]
call = (arrow_calls() if name in ("combine_best", "filter_duphits") else record_calls())[name]
call()  # the first calls of threads at once are another test's (test_concurrency.py)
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
