"""Imports brumel twice in a subinterpreter, then in the main one; prints the outcomes, as
JSON."""

import json, os, sys, tempfile
import _testcapi

out = os.path.join(tempfile.mkdtemp(), "out.json")
code = '''
import json
try:
    import brumel
except ImportError as error:
    report = [type(error).__name__, str(error)]
else:
    report = ["imported", brumel.as_minsqsum({"comb": [], "as_": {}})]
with open(%r, "w") as f:
    json.dump(report, f)
''' % out
reports = []
for _ in range(2):
    assert _testcapi.run_in_subinterp(code) == 0
    with open(out) as f:
        reports.append(json.load(f))
import brumel
reports.append(brumel.as_minsqsum({"comb": [], "as_": {}}))
print(json.dumps(reports))
