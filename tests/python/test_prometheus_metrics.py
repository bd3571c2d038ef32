"""The runner's and the local API's metrics as a real Prometheus server
stores them.

A local API, a runner (the C++ or the Python text model, or the image
model) and a Prometheus server scraping both every second run as their own
processes; the `tessaro` client sends a known workload, and every count is
read back through Prometheus's query API, so the names, labels and types a
dashboard relies on are checked end to end. promtool checks the raw scrapes.
"""

import importlib.util
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from local_stack import (  # noqa: E402
    IMAGE_MODEL,
    TEXT_MODEL,
    Process,
    cli,
    cli_started,
    free_port,
    make_video,
    requires_local_tools,
    start_local_api,
    wait_connected,
    wait_for,
)
from prometheus_server import http_get, prometheus, promtool_check_metrics  # noqa: E402,F401

pytestmark = requires_local_tools

PYTHON_TEXT_MODEL = Path(__file__).resolve().parents[2] / "examples/python/text_model.py"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
WORKERS = 4

# The workload, sent to a runner process of its own, whose counts start at
# 0. A fast predict takes a millisecond or so; a slow one at least 300 ms
# (the model sleeps that long) and far less than 500 ms on loopback. Of 6
# fast and 4 slow predicts, the 0.9 quantile is the 9th of 10 durations.
# At most 6 lie at or below 0.25 s, so it lies above that bound, and it lies
# at or below 0.5 s as long as 9 of the 10 do, which allows one outlier:
# histogram_quantile() then interpolates within the (0.25, 0.5] bucket of
# the default bounds (0.4375 when every predict takes as long as expected).
FAST_PREDICTS = 6
FAILING_PREDICTS = 2
CANCELLED_GENERATES = 2
GENERATES = 2
STREAMS = 2
SLOW_PREDICTS = 4
SLOW_PREDICT_MS = 300


def finished(process, stdin=None, timeout=60):
    """(exit status, stdout, stderr) of a started `tessaro` command, given
    `stdin` as its whole standard input."""
    out, err = process.communicate(stdin, timeout=timeout)
    return process.returncode, out, err


def run_together(commands, stdin=None):
    """Runs `tessaro` commands at once; their (status, stdout, stderr)."""
    return [finished(process, stdin) for process in commands]


def scrape(port):
    """The text of a raw GET /metrics, checked to be the exposition format."""
    status, content_type, text = http_get(f"http://127.0.0.1:{port}/metrics")
    assert status == 200
    assert content_type == CONTENT_TYPE
    return text


def gauge_in_scrape(port, name):
    for line in scrape(port).splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


class Stack:
    """A local API serving its metrics, one model serving probes and
    metrics, and a Prometheus scraping both (jobs "local_api" and
    "runner"). close() stops what start() started, also after a failure
    midway."""

    def __init__(self, tmp_path, prometheus):
        self.tmp_path = tmp_path
        self.start_prometheus = prometheus
        self.api = self.model = None

    def start(self, model_argv, name, env=None):
        self.api, self.address, self.api_metrics_port = start_local_api(
            self.tmp_path, self.tmp_path / "data", metrics_port=free_port())
        self.runner_port = free_port()
        self.model = Process([*model_argv, "--base-url", self.address, "--workers", WORKERS,
                              "--health-port", self.runner_port], self.tmp_path, name, env=env)
        wait_connected(self.address, name)
        self.prometheus = self.start_prometheus({
            "local_api": [f"127.0.0.1:{self.api_metrics_port}"],
            "runner": [f"127.0.0.1:{self.runner_port}"],
        })
        return self

    def close(self):
        if self.model:
            assert self.model.stop() == 0, self.model.errors()[-2000:]
        if self.api:
            assert self.api.stop() == 0


@pytest.fixture
def stack(tmp_path, prometheus):
    stacks = []

    def start(*args, **kwargs):
        stacks.append(Stack(tmp_path, prometheus))
        return stacks[-1].start(*args, **kwargs)

    yield start
    for s in stacks:
        s.close()


def send_text_workload(stack):
    address = stack.address
    results = run_together([cli_started(address, "predict", f"fast {i}")
                            for i in range(FAST_PREDICTS)])
    assert all(status == 0 for status, _, _ in results), results

    # The model answers an input without text with a FAILURE output, which
    # the client prints; the item itself ends as any other.
    results = run_together([cli_started(address, "predict", "fine", "--empty-input")
                            for _ in range(FAILING_PREDICTS)])
    assert all(status == 0 and "has no text" in out for status, out, _ in results), results

    results = run_together([cli_started(address, "generate", "one two three")
                            for _ in range(GENERATES)])
    assert all(status == 0 for status, _, _ in results), results
    results = run_together([cli_started(address, "stream") for _ in range(STREAMS)], "a\nb\n")
    assert all(status == 0 for status, _, _ in results), results

    # Cancelled once their workers run them (the local API marks an item
    # RUNNING when it hands it over, a moment before a worker starts it),
    # so that the runner counts each as cancelled while running.
    slow = [cli_started(address, "--item-id", f"slow-{i}", "generate", "sleep:60000 never")
            for i in range(CANCELLED_GENERATES)]
    try:
        wait_for(lambda: gauge_in_scrape(stack.runner_port, "tessaro_runner_items_in_flight")
                 == CANCELLED_GENERATES, what="the slow generates to run")
        for i in range(CANCELLED_GENERATES):
            cancelled = cli(address, "cancel", f"slow-{i}")
            assert cancelled.returncode == 0, cancelled.stderr
        results = run_together(slow)
        assert all(status == 6 for status, _, _ in results), results
    finally:
        for process in slow:
            if process.poll() is None:
                process.kill()
                process.communicate()

    results = run_together([cli_started(address, "predict", f"sleep:{SLOW_PREDICT_MS} x")
                            for _ in range(SLOW_PREDICTS)])
    assert all(status == 0 for status, _, _ in results), results


def check_text_metrics(stack):
    server = stack.prometheus
    items = "tessaro_runner_items_total"
    expected = {
        ("predict", "ok"): FAST_PREDICTS + SLOW_PREDICTS,
        ("predict", "error"): FAILING_PREDICTS,
        ("generate", "ok"): GENERATES,
        ("generate", "cancelled"): CANCELLED_GENERATES,
        ("stream", "ok"): STREAMS,
    }
    for (method, outcome), count in expected.items():
        server.wait_for_value(f'{items}{{job="runner",method="{method}",outcome="{outcome}"}}',
                              count)
    # And nothing counted twice or under another label.
    server.wait_for_value(f'sum({items}{{job="runner"}})', sum(expected.values()))
    cancellations = "tessaro_runner_cancellations_total"
    server.wait_for_value(f'{cancellations}{{job="runner",phase="while_running"}}',
                          CANCELLED_GENERATES)
    server.wait_for_value(f'{cancellations}{{job="runner",phase="before_start"}}', 0)

    durations = "tessaro_runner_item_duration_seconds"
    predict_ok = '{job="runner",method="predict",outcome="ok"}'
    server.wait_for_value(f"{durations}_count{predict_ok}", FAST_PREDICTS + SLOW_PREDICTS)
    quantile = server.value(
        f"histogram_quantile(0.9, sum by (le) ({durations}_bucket{predict_ok}))")
    assert 0.25 <= quantile <= 0.5, quantile

    # The local API fails an item only on a failed post; a FAILURE output is
    # posted like any other and the item succeeds.
    lapi = "tessaro_local_api_items_total"
    server.wait_for_value(f'{lapi}{{job="local_api",state="succeeded"}}',
                          FAST_PREDICTS + FAILING_PREDICTS + SLOW_PREDICTS + GENERATES + STREAMS)
    server.wait_for_value(f'{lapi}{{job="local_api",state="failed"}}', 0)
    server.wait_for_value(f'{lapi}{{job="local_api",state="cancelled"}}', CANCELLED_GENERATES)
    for gauge, value in (("items_queued", 0), ("items_running", 0), ("runners_connected", 1)):
        server.wait_for_value(f'tessaro_local_api_{gauge}{{job="local_api"}}', value)


def check_scrapes_pass_promtool(*ports):
    for port in ports:
        assert promtool_check_metrics(scrape(port)) == "", f"port {port}"


@pytest.mark.parametrize("front", ["cpp", "python"])
def test_text_model_workload_as_prometheus_sees_it(stack, front):
    if front == "cpp":
        s = stack([TEXT_MODEL], "text-model")
    else:
        front_spec = importlib.util.find_spec("tessaro_protocol")
        if front_spec is None:
            pytest.skip("the Python front (tessaro_protocol) is not built")
        packages = Path(front_spec.origin).parents[1]
        env = dict(os.environ, PYTHONPATH=str(packages))
        s = stack([sys.executable, PYTHON_TEXT_MODEL], "python-text-model", env=env)
    s.prometheus.wait_for_value(f'tessaro_runner_build_info{{job="runner",front="{front}"}}', 1)
    send_text_workload(s)
    check_text_metrics(s)
    check_scrapes_pass_promtool(s.runner_port, s.api_metrics_port)


def test_video_annotation_frames_as_prometheus_sees_it(stack, tmp_path):
    frames = 10
    video = tmp_path / "video.mp4"
    make_video(video, frames // 5)
    s = stack([IMAGE_MODEL], "image-model")
    annotated = cli(s.address, "annotate", video, "--concept", "red", "--task-id", "metrics1",
                    timeout=120)
    assert annotated.returncode == 0, annotated.stderr
    assert f"completed: {frames} frames" in annotated.stdout

    server = s.prometheus
    server.wait_for_value('tessaro_runner_video_tasks_total{job="runner",outcome="completed"}', 1)
    for disposition in ("decoded", "predicted"):
        server.wait_for_value(
            f'tessaro_runner_video_frames_total{{job="runner",disposition="{disposition}"}}',
            frames)
    server.wait_for_value('tessaro_runner_video_tasks_running{job="runner"}', 0)
    check_scrapes_pass_promtool(s.runner_port)
