"""The first calls of brumel_arrow's kernel, in many threads at once (sys.argv[1] threads,
released together): half start with combine_best, half with filter_duphits. Prints what each
thread found, as JSON: the 15 pairs of six hits, and the three of them that filter_duphits
keeps (every maximal set of disjoint pairs of six hits holds three)."""

import json, sys, threading
import numpy as np
import pyarrow as pa
import brumel_arrow

zeros = np.zeros(6)
four = (zeros + 1.0, zeros + 2.0, zeros + 3.0, zeros + 4.0)
event = brumel_arrow.hits_from_numpy(np.zeros(6, np.int64), np.arange(6.0), zeros, zeros,
                                     {"a": four, "b": four})
# combine_best(event, 2)'s rows and times, made without the kernel: the 15 pairs of six hits
pairs = [(a, b) for a in range(6) for b in range(a + 1, 6)]
rows = pa.table({"row": pa.array([0] * len(pairs), pa.int64()),
                 "t": pa.array([[float(a), float(b)] for a, b in pairs])})
threads = int(sys.argv[1])
released = threading.Barrier(threads)
found = []


def first_calls(combine_first):
    released.wait()
    if combine_first:
        best = brumel_arrow.combine_best(event, 2)
        found.append([best.num_rows, brumel_arrow.filter_duphits(best).num_rows])
    else:
        kept = brumel_arrow.filter_duphits(rows)
        found.append([brumel_arrow.combine_best(event, 2).num_rows, kept.num_rows])


workers = [threading.Thread(target=first_calls, args=(i % 2 == 0,)) for i in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
print(json.dumps(found))
