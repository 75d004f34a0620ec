"""The example analysis, run in-process through its main()."""
import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "coincidence.py"
sys.path.insert(0, str(EXAMPLE.parent))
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


@pytest.fixture
def no_run(monkeypatch):
    """The run itself, which a refused argument must never reach."""
    def run(*args):
        raise AssertionError("the run started")
    monkeypatch.setattr(coincidence, "simulate", run)


@pytest.mark.parametrize("args, named", [
    pytest.param(["--events", "-5"], "--events", id="events-negative"),
    pytest.param(["--events", "many"], "--events", id="events-not-a-number"),
    pytest.param(["--background", "-1"], "--background", id="background-negative"),
    pytest.param(["--cut", "-1"], "--cut", id="cut-negative"),
    pytest.param(["--cut", "0"], "--cut", id="cut-zero"),
    pytest.param(["--cut", "inf"], "--cut", id="cut-inf"),
    pytest.param(["--cut", "nan"], "--cut", id="cut-nan"),
    pytest.param(["--master", "foo"], "--master", id="master-unknown"),
    pytest.param(["--master", "local[0]"], "--master", id="master-no-threads"),
    pytest.param(["--master", "local[x]"], "--master", id="master-threads-not-a-number"),
    pytest.param(["--master", "spark://host"], "--master", id="master-no-port"),
    pytest.param(["--engine", "spark", "--master", "yarn"], "--master", id="master-yarn-unconfigured"),
    pytest.param(["--figure", "missing/sums.png"], "--figure", id="figure-directory-missing"),
    pytest.param(["--figure", "."], "--figure", id="figure-a-directory"),
    pytest.param(["--figure", "sums.xyz"], "--figure", id="figure-format-unknown"),
    pytest.param(["--engine", "nope"], "--engine", id="argparse-own-error"),
])
def test_bad_argument_is_refused_before_the_run(tmp_path, monkeypatch, capsys, no_run, args, named):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("HADOOP_CONF_DIR", raising=False)
    monkeypatch.delenv("YARN_CONF_DIR", raising=False)
    with pytest.raises(SystemExit) as exit_:
        coincidence.main(args)
    assert exit_.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.count("\n") == 1 and err.endswith("\n"), err
    assert f"error: argument {named}: " in err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("master", [
    "local", "local[4]", "local[*]", "local[4,2]", "local[*, 3]", "local-cluster[2,1,1024]",
    "spark://host:7077", "spark://10.0.0.1:7077,10.0.0.2:7077", "spark://[::1]:7077", "yarn",
    "k8s://https://host:6443", "mesos://host:5050",
])
def test_master_url_forms_spark_takes(master):
    assert coincidence.build_parser().parse_args(["--master", master]).master == master


def test_figure_that_fails_to_save_keeps_the_report(tmp_path, monkeypatch, capsys):
    def full_disk(*args):
        raise OSError(28, "No space left on device")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(coincidence, "plot_momentum_sums", full_disk)
    with pytest.raises(SystemExit) as exit_:
        coincidence.main(["--events", "20", "--figure", "sums.png"])
    assert exit_.value.code == 1
    out, err = capsys.readouterr()
    assert "throughput:" in out and "true fragment triple found" in out
    last = err.splitlines()[-1]
    assert "sums.png" in last and "No space left on device" in last


@pytest.mark.slow
@pytest.mark.no_sanitizer  # as every Spark test: spark-class hangs with the runtimes preloaded
def test_spark_that_fails_to_start_is_one_line(tmp_path):
    """No Java behind JAVA_HOME: the gateway exits at once, and the example says so in a line."""
    env = {**os.environ, "JAVA_HOME": str(tmp_path / "no-java")}
    done = subprocess.run([sys.executable, str(EXAMPLE), "--engine", "spark", "--events", "3", "--no-figure"],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert done.returncode == 1
    assert "Traceback" not in done.stderr
    assert done.stdout == ""
    assert done.stderr.splitlines()[-1].startswith("coincidence.py: error: Spark did not start on local[*]: ")


def parquet_results(data):
    """The results a Parquet run left in data/results, as main returns them in process."""
    import pyarrow.dataset as ds

    table = ds.dataset(pathlib.Path(data) / "results").to_table(columns=["event", "candidates"])
    return sorted(table.to_pylist(), key=lambda r: r["event"])


@pytest.mark.parametrize("bar", ["tqdm", "plain-count"])
def test_stream_gives_the_local_results(tmp_path, monkeypatch, capsys, bar):
    if bar == "plain-count":
        monkeypatch.setattr(coincidence, "tqdm", None)
    args = ["--events", "60", "--seed", "7"]
    local = coincidence.main([*args, "--no-figure"])
    report = [line for line in capsys.readouterr().out.splitlines() if not line.startswith("throughput")]
    # After the cut no two triples of an event share a hit: the filter has one outcome.
    streamed = coincidence.main([*args, "--engine", "stream", "--data", str(tmp_path),
                                 "--figure", str(tmp_path / "sums.png")])
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if not line.startswith("throughput")] == [*report, f"figure: {tmp_path / 'sums.png'}"]
    assert streamed["results"] is None
    assert parquet_results(tmp_path) == local["results"]
    assert streamed["found"] == local["found"] >= 0.95
    assert streamed["histogram"] == coincidence.momentum_sum_histogram(local["results"], local["events"], 0.02)
    assert (tmp_path / "sums.png").read_bytes()[:8] == PNG_MAGIC


def test_stream_leaves_no_data_unless_asked(tmp_path, monkeypatch):
    monkeypatch.setattr(coincidence.tempfile, "tempdir", str(tmp_path))
    coincidence.main(["--events", "5", "--engine", "stream", "--no-figure"])
    assert list(tmp_path.iterdir()) == []


def test_stream_replaces_an_earlier_runs_data(tmp_path):
    args = ["--engine", "stream", "--data", str(tmp_path), "--no-figure"]
    coincidence.main(["--events", "30", *args])
    for name in ("events", "results"):  # files as a Spark run names its parts
        (tmp_path / name / "part-0.parquet").rename(tmp_path / name / "part-00003-spark.parquet")
    coincidence.main(["--events", "12", *args])
    assert [r["event"] for r in parquet_results(tmp_path)] == list(range(12))
