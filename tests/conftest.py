"""Suite-wide settings: the hypothesis profile, the second run of the suite against a
sanitizer build (tests marked no_sanitizer are skipped there), and the one Spark session
of the Spark tests."""

import os
import pathlib
import sys

import pytest

import hostile

# tools/test.sh sets this to the directory of an ASan/UBSan build of the module.
SANITIZED = os.environ.get("BRUMEL_SANITIZED", "")


# One profile for every property test: example counts stay per test; no deadline, since
# timings mean nothing on a loaded machine or under a sanitizer. The oldest-pyspark venv
# runs only tests that need no hypothesis, and has none.
try:
    from hypothesis import settings
except ImportError:
    pass
else:
    settings.register_profile("brumel", deadline=None)
    settings.load_profile("brumel")


def pytest_configure(config):
    if SANITIZED:
        import brumel
        import brumel_arrow._kernel

        # A stale PYTHONPATH would quietly test the plain build instead.
        expected = [(brumel, SANITIZED), (brumel_arrow._kernel, os.path.join(SANITIZED, "brumel_arrow"))]
        for module, directory in expected:
            if os.path.dirname(os.path.realpath(module.__file__)) != os.path.realpath(directory):
                raise pytest.UsageError(f"{module.__name__} comes from {module.__file__}, not from {directory}")


def pytest_collection_modifyitems(config, items):
    if not hostile.SANITIZED:
        return
    skip = pytest.mark.skip(reason="not run against the sanitizer build")
    for item in items:
        if item.get_closest_marker("no_sanitizer"):
            item.add_marker(skip)


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for every Spark test: starting one takes seconds."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
    import coincidence
    import reference

    with pytest.MonkeyPatch.context() as mp:
        # start_spark points the workers at this interpreter and the driver at loopback.
        mp.delenv("PYSPARK_PYTHON", raising=False)
        mp.delenv("SPARK_LOCAL_IP", raising=False)
        session = coincidence.start_spark("local[2]")
    conf = session.sparkContext.getConf()
    assert conf.get("spark.ui.enabled") == "false"
    session.sparkContext.addPyFile(reference.__file__)  # the model runs on the workers too
    yield session
    session.stop()
