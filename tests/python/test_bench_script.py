"""scripts/bench, the table of the paired benchmarks, on its quickest run.

The figures themselves mean nothing on a loaded machine; what is checked is
that a benchmark runs in its paired mode and that its figures reach the
table, and that a benchmark which does not run fails the report.
"""

import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BENCH = ROOT / "scripts" / "bench"
BUILD = Path(os.environ.get("TESSARO_BUILD_DIR", "build")).resolve()

# | label | before | median | min..max (1 round) | target | holds? |, of a
# ratio.
ROW = re.compile(r"^\| (?P<label>[^|]+?) +\| [^|]+ \| (?P<median>[0-9.]+)(?: %|x) +"
                 r"\| (?P<min>[0-9.]+)\.\.(?P<max>[0-9.]+)(?: %|x) \(1 round\) +"
                 r"\| [<>]=? [0-9.]+ ?(?:%|x) +\| (?P<holds>yes|no) +\|$", re.M)

# A row shown for comparison: a figure with no target.
COMPARISON_ROW = re.compile(r"^\| (?P<label>[^|]+?) +\| [^|]+ \| (?P<median>[0-9.]+)(?: %|x) +"
                            r"\| [^|]+ \(1 round\) +\| - +\| - +\|$", re.M)


def run_bench(args, build_dir, out_dir, **settings):
    env = dict(os.environ, BUILD_DIR=str(build_dir), BENCH_SKIP_BUILD="1",
               BENCH_OUT=str(out_dir), **settings)
    env.pop("ROUNDS", None)
    return subprocess.run([str(BENCH), *args], env=env, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.skipif(not (BUILD / "bench" / "runner" / "loop_bench").exists(),
                    reason="the benchmarks are not built")
def test_quick_run_tabulates_the_chosen_benchmark(tmp_path):
    run = run_bench(["--quick", "loop_bench"], BUILD, tmp_path)
    assert run.returncode == 0, run.stderr
    rows = [m.groupdict() for m in ROW.finditer(run.stdout)]
    assert [row["label"] for row in rows] == [
        "loop_bench: runner / plain gRPC items/s, 1 worker",
        "loop_bench: runner / plain gRPC items/s, 4 workers",
        "loop_bench: runner / plain gRPC p99, 4 workers",
    ], run.stdout
    for row in rows:
        assert float(row["min"]) <= float(row["median"]) <= float(row["max"]), row
        assert float(row["median"]) > 0, row
    # The runner against the minimal plain client, the earlier reference.
    comparisons = [m.groupdict() for m in COMPARISON_ROW.finditer(run.stdout)]
    assert [row["label"] for row in comparisons] == [
        "loop_bench: runner / minimal plain client items/s, 1 worker",
        "loop_bench: runner / minimal plain client items/s, 4 workers",
        "loop_bench: runner / minimal plain client p99, 4 workers",
    ], run.stdout
    assert all(float(row["median"]) > 0 for row in comparisons), run.stdout
    # The benchmark's own table is kept beside its paired figures.
    output = (tmp_path / "loop_bench.txt").read_text()
    assert re.search(r"^plain gRPC client +4 ", output, re.M), output
    assert re.search(r"^plain, minimal wire +4 ", output, re.M), output
    assert re.search(r"^RATIO runner_vs_plain_p99_w4 median=\S+ min=\S+ max=\S+ rounds=1$",
                     output, re.M), output
    # Pinned to two CPUs where there are more, as the targets assume, and
    # taking them for all the machine has.
    cpus = sorted(os.sched_getaffinity(0))
    expected = "On all" if len(cpus) <= 2 else f"On CPUs {cpus[0]},{cpus[1]} of"
    assert expected in run.stdout, run.stdout
    if len(cpus) > 2:
        assert "took for all" in run.stdout, run.stdout
        assert "LD_PRELOAD=" + str(BUILD / "bench" / "libbench_cpu_count_preload.so") in run.stderr


@pytest.mark.skipif(not (BUILD / "bench" / "libbench_cpu_count_preload.so").exists(),
                    reason="the benchmarks are not built")
def test_a_pinned_process_reads_the_count_of_cpus_it_is_pinned_to():
    cpu = sorted(os.sched_getaffinity(0))[0]
    library = BUILD / "bench" / "libbench_cpu_count_preload.so"
    read = ("import os; print(os.cpu_count(), os.sysconf('SC_NPROCESSORS_CONF'), "
            "len(os.sched_getaffinity(0)))")
    run = subprocess.run(["taskset", "-c", str(cpu), "/usr/bin/python3", "-c", read],
                         env=dict(os.environ, LD_PRELOAD=str(library)), capture_output=True,
                         text=True, timeout=60, check=True)
    assert run.stdout.split() == ["1", "1", "1"], run.stdout


@pytest.mark.parametrize("args, returncode, stdout", [
    (["--quick", "no_such_bench"], 2, r"\A\Z"),
    # No benchmark programs in an empty build directory: reported, and failed.
    (["--quick", "task_bench"], 1,
     r"^\| whole task / ffmpeg alone fps +\| 84 % +\| - .*\| FAILED +\|$"),
], ids=["unknown benchmark", "benchmark not built"])
def test_unknown_or_unrunnable_benchmark_fails_the_report(tmp_path, args, returncode, stdout):
    run = run_bench(args, tmp_path / "empty-build", tmp_path / "out")
    assert run.returncode == returncode, run.stdout + run.stderr
    assert re.search(stdout, run.stdout, re.M), run.stdout


@pytest.mark.parametrize("setting, error", [
    ({"BENCH_CPUS": "100000"}, "cannot run on CPUs '100000'"),
    ({"BENCH_CPU_COUNT": "some"}, "BENCH_CPU_COUNT must be pinned or machine, not 'some'"),
], ids=["CPUs it cannot run on", "unknown CPU count"])
def test_bad_settings_fail_at_once(tmp_path, setting, error):
    run = run_bench(["--quick", "loop_bench"], tmp_path / "empty-build", tmp_path / "out",
                    **setting)
    assert run.returncode == 2, run.stdout + run.stderr
    assert error in run.stderr, run.stderr
