"""The example analysis, run in-process through its main()."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import coincidence  # noqa: E402

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def test_help_documents_every_option(capsys):
    with pytest.raises(SystemExit) as exit_:
        coincidence.main(["--help"])
    assert exit_.value.code == 0
    out = capsys.readouterr().out
    assert "pz = m L / t - m a t / 2" in out  # the physics comes with the options
    for action in coincidence.build_parser()._actions:
        assert action.help, action.dest
        for option in action.option_strings:
            assert option in out


def test_defaults_find_the_true_triple(capsys):
    report = coincidence.main(["--no-figure"])
    assert report["found"] >= 0.95
    assert "events/s" in capsys.readouterr().out


@pytest.mark.parametrize("args, written", [
    pytest.param([], ["coincidence.png"], id="default-path"),
    pytest.param(["--figure", "sums.png"], ["sums.png"], id="given-path"),
    pytest.param(["--no-figure"], [], id="none"),
])
def test_figure(tmp_path, monkeypatch, args, written):
    monkeypatch.chdir(tmp_path)
    coincidence.main(["--events", "20", *args])
    assert sorted(p.name for p in tmp_path.iterdir()) == written
    for name in written:
        assert (tmp_path / name).read_bytes()[:8] == PNG_MAGIC


def test_simulation_is_seeded():
    assert coincidence.simulate(3, 2, seed=5) == coincidence.simulate(3, 2, seed=5)
    assert coincidence.simulate(3, 2, seed=5) != coincidence.simulate(3, 2, seed=6)
