"""Imports brumel beside a broken pyspark stand-in; prints how the import failed, as JSON."""

import json, sys
import pyspark
res = {"pyspark": pyspark.__file__}
try:
    import brumel
except BaseException as e:
    res.update(type=type(e).__name__, message=str(e),
               standin_class=type(e) is getattr(pyspark, "SqlUnavailable", None),
               in_modules="brumel" in sys.modules)
else:
    res.update(type=None)
print(json.dumps(res))
