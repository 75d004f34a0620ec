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

        # A stale PYTHONPATH would quietly test the plain build instead.
        if os.path.dirname(os.path.realpath(brumel.__file__)) != os.path.realpath(SANITIZED):
            raise pytest.UsageError(f"brumel comes from {brumel.__file__}, not from {SANITIZED}")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="not run against the sanitizer build")
    for item in items:
        if item.get_closest_marker("no_sanitizer"):
            item.add_marker(skip)
