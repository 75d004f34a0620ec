"""Import a copy of brumel built to claim Python 3.5 and check the refusal."""
import sys

sys.path.insert(0, sys.argv[1])
expected = (
    "Python version mismatch: module was compiled for version 3.5, "
    f"while the interpreter is running version {sys.version_info[0]}.{sys.version_info[1]}."
)
try:
    import brumel
except ImportError as error:
    assert type(error) is ImportError, type(error)
    assert str(error) == expected, str(error)
    assert "brumel" not in sys.modules
else:
    raise AssertionError(f"imported {brumel.__file__} without complaint")
print("refused with:", expected)
