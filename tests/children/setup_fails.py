"""Imports brumel while the setup fails (a preload makes it), then again; prints both, as
JSON."""

import json, sys
import pyspark.sql
report = {}
try:
    import brumel
except ImportError as error:
    args = [a if type(a) is str else repr(a) for a in error.args]
    report["error"] = [type(error).__name__, args, str(error),
                       type(error.__cause__).__name__, "brumel" in sys.modules]
# the failure is gone, so the next import sets the module up
import brumel
report["after"] = brumel.as_minsqsum({"comb": [], "as_": {}})
print(json.dumps(report))
