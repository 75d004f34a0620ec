"""The README's example runs and prints what it says it prints."""
import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def readme_example():
    """The README's first example and the lines it says it prints."""
    text = README.read_text(encoding="utf-8")
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    return code, [line[2:] for line in code.splitlines() if line.startswith("# ")]


def test_readme_example_prints_its_comments():
    code, expected = readme_example()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, str(README), "exec"), {})
    assert out.getvalue().splitlines() == expected
