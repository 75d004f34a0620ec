"""Suite-wide settings: the second run of the suite against a sanitizer build."""

import os

import pytest

# tools/test.sh sets this to the directory of an ASan/UBSan build of the module.
SANITIZED = os.environ.get("BRUMEL_SANITIZED", "")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_sanitizer: needs the plain build (a JVM, an address-space limit, a slow tool)")
    if SANITIZED:
        import brumel
        import brumel_arrow._kernel

        # A stale PYTHONPATH would quietly test the plain build instead.
        expected = [(brumel, SANITIZED), (brumel_arrow._kernel, os.path.join(SANITIZED, "brumel_arrow"))]
        for module, directory in expected:
            if os.path.dirname(os.path.realpath(module.__file__)) != os.path.realpath(directory):
                raise pytest.UsageError(f"{module.__name__} comes from {module.__file__}, not from {directory}")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="not run against the sanitizer build")
    for item in items:
        if item.get_closest_marker("no_sanitizer"):
            item.add_marker(skip)
