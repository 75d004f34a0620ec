"""brumel_arrow in a subinterpreter, after the main interpreter imported brumel. With
sys.argv[1] "kernel": imports its kernel twice in a subinterpreter, then in the main one;
with "package": calls brumel_arrow.combine_best in a subinterpreter, which imports NumPy,
pyarrow and then the kernel. Prints the outcomes, as JSON."""

import json, os, sys, tempfile
import _testcapi
import brumel

out = os.path.join(tempfile.mkdtemp(), "out.json")
# The filter of no batches: a call through the kernel that needs neither NumPy nor pyarrow.
CALL = "[type(c).__name__ for c in _kernel.filter_duphits_arrays([])[:2]]"
code = "import json\n" + {"kernel": '''
try:
    from brumel_arrow import _kernel
except ImportError as error:
    report = [type(error).__name__, str(error)]
else:
    report = ["imported", %s]
''' % CALL, "package": '''
import brumel_arrow, numpy as np
try:
    best = brumel_arrow.combine_best(brumel_arrow.hits_from_numpy(
        np.zeros(2, np.int64), [0.0, 1.0], [0.0, 0.0], [0.0, 0.0], {"a": ([1.0, 1.0],) * 4}), 2)
except ImportError as error:
    report = [type(error).__name__, str(error)]
else:
    report = ["imported", best.num_rows]
'''}[sys.argv[1]] + '''
with open(%r, "w") as f:
    json.dump(report, f)
''' % out
reports = []
for _ in range(2 if sys.argv[1] == "kernel" else 1):
    assert _testcapi.run_in_subinterp(code) == 0
    with open(out) as f:
        reports.append(json.load(f))
if sys.argv[1] == "kernel":
    from brumel_arrow import _kernel
    reports.append(eval(CALL))
print(json.dumps(reports))
