"""Runs one case (sys.argv[1], JSON) of combine, of brumel_arrow.combine_best on one row of
the same hits ("arrow"), or of a failing call of brumel_arrow's kernel in a process that
never imports brumel ("kernel"), under a lowered RLIMIT_AS; prints a report, as JSON."""

import ctypes, gc, json, resource, sys, threading
from memory import address_space, heap_in_use  # tests/, on the PYTHONPATH the test gives

case = json.loads(sys.argv[1])
if case.get("kernel"):
    from brumel_arrow import _kernel

    # a negative first row: a C++ exception, made into a ValueError
    def failing_call():
        _kernel.combine_best_arrays(1, -1, None, [])
else:
    import brumel

    def failing_call():
        brumel.combine([], 0)

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]


def hits(n, keys):
    names = [f"k{j}" for j in range(keys)] if isinstance(keys, int) else keys
    return [{"t": float(i), "x": 0.0, "y": 0.0,
             "as_": {name: {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.0} for name in names}}
            for i in range(n)]


big = hits(case["n"], case["keys"])
white_list = case.get("white_list")
report = {}
if case.get("arrow"):
    # pyarrow and its allocator set up before the limit
    import brumel_arrow
    import pyarrow as pa

    row = [dict(h, as_=list(h["as_"].items())) for h in big]
    table = pa.table({"hits": pa.array([row], brumel_arrow.HITS_TYPE)})
    brumel_arrow.combine_best(table, 1)


def first_exception():
    try:
        failing_call()
    except BaseException as error:
        report["error"] = [type(error).__name__, str(error)]


# Started before the limit: a new thread needs memory for its stack.
go = threading.Event()


def work():
    go.wait()
    if case["cold"] == "thread":
        first_exception()


worker = threading.Thread(target=work)
worker.start()
gc.collect()
blocks, heap = sys.getallocatedblocks(), heap_in_use()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + case["margin"] * 2**20, hard))
try:
    if case["cold"]:
        # leave malloc nothing at all, with "bare" not even a 32-byte block
        for size in (2**20, 2**16, 2**12, 2**8, 32) + ((1,) if case.get("bare") else ()):
            while libc.malloc(size):
                pass
        if case["cold"] == "thread":
            go.set()
            worker.join()
        else:
            first_exception()
    elif case.get("arrow"):
        result = brumel_arrow.combine_best(table, case["r"], white_list)
        report["returned"] = result.num_rows
        del result
    else:
        result = (brumel.combine(big, case["r"]) if white_list is None
                  else brumel.combine(big, case["r"], set(white_list)))
        report["returned"] = len(result)
        report["keys"] = sorted(len(c["as_"]) for c in result)
except BaseException as error:
    report["error"] = [type(error).__name__, str(error)]
    report["cause"] = type(error.__cause__).__name__
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
go.set()
worker.join()
if case["cold"]:
    print(json.dumps(report))
    sys.exit()
gc.collect()
report["blocks"] = sys.getallocatedblocks() - blocks
report["heap"] = heap_in_use() - heap
report["gc"] = gc.isenabled()
report["after"] = brumel.combine(hits(3, 2)[:2], 2)
print(json.dumps(report))
