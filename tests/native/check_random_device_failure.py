"""Run with the failing random device preloaded: filter_duphits must raise, nothing else."""
import brumel

record = {"comb": [{"t": 1.0, "x": 0.0, "y": 0.0}]}
for hits in ([], [record], [record, record]):
    try:
        result = brumel.filter_duphits(hits)
    except RuntimeError as error:
        assert type(error) is RuntimeError, type(error)
        assert str(error) == "random_device could not be read", str(error)
    else:
        raise AssertionError(f"filter_duphits({hits!r}) returned {result!r}")

# The interpreter and the other functions carry on.
assert brumel.as_minsqsum(record) == {"comb": [{"t": 1.0, "x": 0.0, "y": 0.0, "as_": {}}], "as_": {}}
assert len(brumel.combine(brumel.zip_to_hits([1.0], [2.0], [3.0]), 1)) == 0
print("filter_duphits raised RuntimeError for every call")
