"""The example's Spark job gives the in-process results, on both paths.

filter_duphits draws a random order, so runs are compared in full only where its
outcome is unique; elsewhere the deterministic part is compared (every
combination's best hypothesis triple, its flag and momentum sum) and the kept
triples are checked to be a maximal set that shares no hit.
"""
import pathlib
import sys

import pytest

import reference

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import coincidence  # noqa: E402

# A JVM and its Python workers under the sanitizer preload are out of reach.
pytestmark = [pytest.mark.slow, pytest.mark.no_sanitizer]


def deterministic(results):
    return [(r["event"], [{k: v for k, v in c.items() if k != "kept"} for c in r["candidates"]])
            for r in results]


def assert_kept_is_maximal_and_disjoint(results, cut):
    for r in results:
        conserving = [c for c in r["candidates"] if c["psum"] < cut]
        kept = [c for c in r["candidates"] if c["kept"]]
        assert all(c["psum"] < cut for c in kept), r["event"]
        used = [t for c in kept for t in c["times"]]
        assert len(used) == len(set(used)), r["event"]
        for c in conserving:
            assert c["kept"] or set(c["times"]) & set(used), r["event"]


@pytest.mark.parametrize("path", ["rows", "arrow", "columns"])
def test_main_on_spark_equals_local(spark, path, tmp_path):
    args = ["--events", "60", "--seed", "7", "--no-figure"]
    local = coincidence.main(args)
    # The guard: after the cut no two triples of an event share a hit, so the filter
    # keeps all of them and whole results must match.
    assert_kept_is_maximal_and_disjoint(local["results"], 0.02)
    for r in local["results"]:
        assert all(c["kept"] == (c["psum"] < 0.02) for c in r["candidates"])

    on_spark = coincidence.main([*args, "--engine", "spark", "--spark-path", path, "--data", str(tmp_path)])
    if path == "columns":  # Parquet to Parquet: the results stay in data/results
        from test_example import parquet_results

        assert on_spark["results"] is None
        assert parquet_results(tmp_path) == local["results"]
        assert on_spark["histogram"] == coincidence.momentum_sum_histogram(local["results"], local["events"], 0.02)
    else:
        assert on_spark["results"] == local["results"]
        assert list(tmp_path.iterdir()) == []
    assert on_spark["found"] == local["found"] >= 0.95
    assert spark.range(3).count() == 3  # main leaves a session it did not start running


# A loose cut keeps many triples that share hits: the filter's outcome is random.
LOOSE_CUT = 1.0


@pytest.fixture(scope="module")
def crowded(spark):
    events = coincidence.simulate(40, 4, seed=3)
    df = coincidence.events_dataframe(spark, events).repartition(3).cache()
    assert df.count() == len(events)
    local = coincidence.run_local(events, LOOSE_CUT)
    assert sum(c["psum"] < LOOSE_CUT for r in local for c in r["candidates"]) > 2 * len(events)
    return df, local


@pytest.mark.parametrize("path, lib", [
    pytest.param(path, lib, id=f"{path}-{name}")
    for path in ("rows", "arrow", "columns")
    for name, lib in (("brumel", coincidence.brumel), ("model", reference))
    if not (path == "columns" and lib is reference)  # the columnar chain is brumel_arrow's own
])
def test_partition_functions_match_in_process(crowded, path, lib):
    df, local = crowded
    results = coincidence.run_spark_job(df, LOOSE_CUT, path, lib)
    assert deterministic(results) == deterministic(local)
    assert_kept_is_maximal_and_disjoint(results, LOOSE_CUT)
