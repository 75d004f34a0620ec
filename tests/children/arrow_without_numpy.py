"""brumel_arrow where some modules can't be imported (argv[1]: their names, by commas), as
if not installed: a finder refuses them. Prints JSON: the names dir() gives, and per way
of first use the error's type, message, name and cause's type."""
import json
import sys

BLOCKED = sys.argv[1].split(",")


class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in BLOCKED:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, Refuse())
import brumel_arrow  # noqa: E402

report = {"dir": dir(brumel_arrow)}
for way, use in [("attribute", lambda: brumel_arrow.combine_best),
                 ("from-import", lambda: exec("from brumel_arrow import INPUT_SCHEMA", {}))]:
    try:
        use()
        report[way] = None
    except ImportError as error:
        report[way] = [type(error).__name__, str(error), error.name, type(error.__cause__).__name__]
report["imported"] = sorted(m for m in BLOCKED if m in sys.modules)
print(json.dumps(report))
