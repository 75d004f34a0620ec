"""Returns from the main thread while eight daemon threads loop on one brumel call
(sys.argv[1])."""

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
