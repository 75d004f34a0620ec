"""Runs one long call (case sys.argv[1]) until the parent's Ctrl-C (SIGINT), then a small
one of the same function; prints a report, as JSON."""

import gc, json, signal, sys, threading, time  # threading: the call asks it for the main thread
import brumel
from memory import heap_in_use  # tests/, on the PYTHONPATH the test gives
from records import analysis, hit

case = sys.argv[1]
# A shell starts background children with SIGINT ignored, and then Python leaves it so.
signal.signal(signal.SIGINT, signal.default_int_handler)


def hits(n, keys):
    return [hit(float(i), as_={k: analysis(1.0, 0.5, 0.25, 1.0) for k in keys}) for i in range(n)]


if case == "combine":
    # one combination of 2^20 tuples after another, of 53130; the tuples join to 21 keys
    big = hits(25, ["", ","])

    def call():
        return brumel.combine(big, 20)

    def small():
        return [[h["t"] for h in c["comb"]] for c in brumel.combine(hits(3, "a"), 2)]
else:
    import brumel_arrow
    import pyarrow as pa

    def table(n, keys):
        rows = [[dict(h, as_=list(h["as_"].items())) for h in hits(n, keys)]]
        return pa.table({"hits": pa.array(rows, brumel_arrow.HITS_TYPE)})

    # combinations of 4096 tuples, of 487635; or 330791175 combinations of one tuple each,
    # none of them listed; or 64 rows of 91390 combinations of 1296 tuples, on four threads
    threaded = case == "combine_best-threads"
    args = {"combine_best": (table(60, "abcdefgh"), 4),
            "combine_best-one-tuple": (table(300, "a"), 4, {"none"}),
            "combine_best-threads": (pa.Table.from_batches([table(40, "abcdef").to_batches()[0]] * 64), 4)}[case]

    def call():
        return brumel_arrow.combine_best(*args, threads=4) if threaded else brumel_arrow.combine_best(*args)

    small_table = table(3, "a")

    def small():
        return brumel_arrow.combine_best(small_table, 2).column("comb").to_pylist()

small()  # whatever is made once per process, made before the heap is taken
gc.collect()
heap = heap_in_use()
report = {}
print("calling", flush=True)
start = time.monotonic()
try:
    call()
    report["returned"] = True
except KeyboardInterrupt:
    report["interrupted_after"] = time.monotonic() - start
gc.collect()
report["heap"] = heap_in_use() - heap
report["after"] = small()
print(json.dumps(report))
