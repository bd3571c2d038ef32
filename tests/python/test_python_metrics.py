"""Model code's own Prometheus metrics through tessaro_protocol.metrics.

Every metric lands in the process's one registry, which this pytest process
shares with every other test module: each test uses names of its own, and
reads values from the text that the registry serves, as a scraper does.
"""

import math
import os
import re
import sys
import urllib.request

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from fake_api import FakeApi, wait_for  # noqa: E402
from tessaro_grpc import resources_pb2, service_pb2, status_code_pb2  # noqa: E402

from front import import_front, running  # noqa: E402

tessaro_protocol = import_front()
metrics = tessaro_protocol.metrics

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def unescape(value):
    return re.sub(r'\\(.)', lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def samples(text):
    """{(name, frozenset of (label, value)): value} of a text exposition."""
    found = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, f"not a sample line: {line!r}"
        name, labels, value = match.groups()
        pairs = frozenset((k, unescape(v)) for k, v in LABEL.findall(labels or ""))
        found[(name, pairs)] = float(value)
    return found


def value(text, name, **labels):
    """The sample's value, or None when the series is not there."""
    return samples(text).get((name, frozenset(labels.items())))


# ---- Registration and label errors --------------------------------------

def register_twice(first, second):
    first()
    second()


@pytest.mark.parametrize("make,message", [
    pytest.param(lambda: metrics.Counter("1digit_total", "Help."), "Invalid metric name",
                 id="name starts with a digit"),
    pytest.param(lambda: metrics.Gauge("has space", "Help."), "Invalid metric name",
                 id="name with a space"),
    pytest.param(lambda: metrics.Histogram("__reserved", "Help."), "Invalid metric name",
                 id="reserved name"),
    pytest.param(lambda: metrics.Counter("pym_no_help_total", ""), "needs a help text",
                 id="no documentation"),
    pytest.param(lambda: metrics.Counter("pym_bad_label_total", "Help.", ["bad-label"]),
                 "Invalid label name", id="label name with a dash"),
    pytest.param(lambda: metrics.Gauge("pym_reserved_label", "Help.", ["__x"]),
                 "Invalid label name", id="reserved label name"),
    pytest.param(lambda: metrics.Gauge("pym_twice_label", "Help.", ["a", "a"]), "given twice",
                 id="label name twice"),
    pytest.param(lambda: metrics.Histogram("pym_le_label", "Help.", ["le"]), "'le'",
                 id="histogram label le"),
    pytest.param(lambda: register_twice(lambda: metrics.Counter("pym_conflict", "Help."),
                                        lambda: metrics.Gauge("pym_conflict", "Help.")),
                 "already registered as a counter, not a gauge", id="type conflict"),
    pytest.param(lambda: metrics.Gauge("process_open_fds", "Help."), "the library's own",
                 id="a process metric's name"),
    pytest.param(lambda: metrics.Gauge("tessaro_runner_build_info", "Help."), "the library's own",
                 id="build info's name"),
    pytest.param(
        lambda: register_twice(lambda: metrics.Counter("pym_relabel_total", "Help.", ["a"]),
                               lambda: metrics.Counter("pym_relabel_total", "Help.", ["b"])),
        r"already registered with label names \(a\)", id="other label names"),
    pytest.param(
        lambda: register_twice(lambda: metrics.Histogram("pym_rebucket", "Help.", buckets=[1, 2]),
                               lambda: metrics.Histogram("pym_rebucket", "Help.", buckets=[1, 3])),
        "already registered with buckets", id="other buckets"),
    pytest.param(lambda: metrics.Histogram("pym_unordered", "Help.", buckets=[1, 0.5]),
                 "strictly increase", id="decreasing buckets"),
    pytest.param(lambda: metrics.Histogram("pym_repeated", "Help.", buckets=[1, 1]),
                 "strictly increase", id="repeated bucket"),
    pytest.param(lambda: metrics.Histogram("pym_no_bounds", "Help.", buckets=[]),
                 "at least one bucket", id="no buckets"),
    pytest.param(lambda: metrics.Histogram("pym_nan", "Help.", buckets=[float("nan")]), "NaN",
                 id="NaN bucket"),
    pytest.param(lambda: metrics.set_duration_buckets([0.1, 0.01]), "strictly increase",
                 id="decreasing duration buckets"),
])
def test_invalid_registrations_raise_value_error(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.fixture(scope="module")
def labelled():
    return metrics.Counter("pym_labelled_total", "Labelled.", ["kind", "code"])


@pytest.fixture(scope="module")
def plain():
    return metrics.Counter("pym_plain_total", "Plain.")


@pytest.mark.parametrize("use,message", [
    (lambda c, p: c.labels("a"), "Expected values for the labels"),
    (lambda c, p: c.labels("a", "b", "c"), "Expected values for the labels"),
    (lambda c, p: c.labels(kind="a", other="b"), "Expected values for the labels"),
    (lambda c, p: c.labels(kind="a"), "Expected values for the labels"),
    (lambda c, p: c.labels("a", code="b"), "either by position or by name"),
    (lambda c, p: c.inc(), r"has label names \(kind, code\)"),
    (lambda c, p: p.labels("a"), "has no label names"),
    (lambda c, p: p.inc(-1), "only goes up"),
    (lambda c, p: p.inc(float("nan")), "only goes up"),
    (lambda c, p: c.labels("a", "b").inc(-0.5), "only goes up"),
])
def test_wrong_label_values_and_amounts_raise_value_error(labelled, plain, use, message):
    with pytest.raises(ValueError, match=message):
        use(labelled, plain)
    assert value(metrics.scrape(), "pym_plain_total") == 0


# ---- Values as scraped -------------------------------------------------

def test_counter_gauge_and_histogram_values_show_in_the_scrape():
    requests = metrics.Counter("pym_requests_total", "Requests by kind.", ["kind", "code"])
    requests.labels("text", 200).inc()
    requests.labels(kind="text", code="200").inc(2.5)
    requests.labels("quote\"back\\slash\nline", "500").inc()
    assert requests.labels("text", "200") is requests.labels(code=200, kind="text")

    depth = metrics.Gauge("pym_queue_depth", "Items waiting.")
    depth.set(10)
    depth.inc(3)
    depth.dec()
    per_model = metrics.Gauge("pym_loaded", "Loaded models.", ["model"])
    per_model.labels("small").set(-2)

    latency = metrics.Histogram("pym_latency_seconds", "Latency.", ["stage"],
                                buckets=[0.1, 1, float("inf")])
    for observed in (0.05, 0.1, 0.5, 5):
        latency.labels("decode").observe(observed)

    text = metrics.scrape()
    assert value(text, "pym_requests_total", kind="text", code="200") == 3.5
    assert value(text, "pym_requests_total", kind="quote\"back\\slash\nline", code="500") == 1
    assert value(text, "pym_queue_depth") == 12
    assert value(text, "pym_loaded", model="small") == -2
    # Cumulative buckets with an upper bound that is inclusive; one +Inf only.
    assert [value(text, "pym_latency_seconds_bucket", stage="decode", le=le)
            for le in ("0.1", "1", "+Inf")] == [2, 3, 4]
    assert value(text, "pym_latency_seconds_count", stage="decode") == 4
    assert math.isclose(value(text, "pym_latency_seconds_sum", stage="decode"), 5.65)
    assert text.count('pym_latency_seconds_bucket{stage="decode",le="+Inf"}') == 1
    assert "# TYPE pym_requests_total counter" in text
    assert "# HELP pym_latency_seconds Latency." in text


def test_a_metric_without_labels_is_there_at_zero_and_registering_again_shares_it():
    first = metrics.Counter("pym_shared_total", "Shared.")
    assert value(metrics.scrape(), "pym_shared_total") == 0
    second = metrics.Counter("pym_shared_total", "Shared.")
    first.inc()
    second.inc(2)
    assert value(metrics.scrape(), "pym_shared_total") == 3


@pytest.fixture
def restored_settings():
    saved = (metrics.duration_buckets(), metrics.enabled())
    yield
    metrics.set_duration_buckets(saved[0])
    metrics.set_enabled(saved[1])


def test_histograms_default_to_the_duration_buckets(restored_settings):
    assert metrics.duration_buckets()[0] > 0
    metrics.set_duration_buckets([0.5, 2])
    assert metrics.duration_buckets() == [0.5, 2]
    metrics.Histogram("pym_default_buckets_seconds", "Default buckets.").observe(1)
    text = metrics.scrape()
    bounds = {dict(labels)["le"] for (name, labels) in samples(text)
              if name == "pym_default_buckets_seconds_bucket"}
    assert bounds == {"0.5", "2", "+Inf"}
    metrics.set_enabled(False)
    assert metrics.enabled() is False
    metrics.set_enabled(True)
    assert metrics.enabled() is True


def test_build_info_names_the_python_front():
    build_info = [(dict(labels), v) for (name, labels), v in samples(metrics.scrape()).items()
                  if name == "tessaro_runner_build_info"]
    assert len(build_info) == 1
    labels, v = build_info[0]
    assert labels["front"] == "python"
    assert labels["version"]
    assert v == 1


def test_the_submodule_imports_by_its_public_name():
    from tessaro_protocol.metrics import Counter, scrape
    assert Counter is metrics.Counter and scrape is metrics.scrape
    assert "metrics" in tessaro_protocol.__all__
    assert metrics.CONTENT_TYPE == "text/plain; version=0.0.4; charset=utf-8"


# ---- Served over HTTP with the runner's ---------------------------------

class CountingModel(tessaro_protocol.BaseRunner):
    """Counts its predicts in a metric of its own."""

    predicted = metrics.Counter("pym_model_predicts_total", "Predicts the model answered.",
                                ["shape"])

    def get_runner_item_output_for_status(self, status):
        message = service_pb2.RunnerItemOutput()
        message.multi_output_response.status.CopyFrom(status)
        return message

    def runner_item_predict(self, runner_item):
        self.predicted.labels("text").inc()
        message = service_pb2.RunnerItemOutput()
        message.multi_output_response.outputs.add().data.text.raw = "ok"
        message.multi_output_response.status.code = status_code_pb2.SUCCESS
        return message


def predict_item(item_id):
    message = service_pb2.RunnerItem(id=item_id)
    message.processing_info.runner_method_type = resources_pb2.UNARY_UNARY
    message.post_model_outputs_request.inputs.add().data.text.raw = "hello"
    return message


def get_metrics(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as reply:
        return reply.status, reply.headers["Content-Type"], reply.read().decode()


def test_get_metrics_serves_the_models_metrics_with_the_runners():
    api = FakeApi()
    server = tessaro_protocol.start_health_server_thread(0, "127.0.0.1")
    try:
        model = CountingModel(runner_id="r", nodepool_id="n", compute_cluster_id="c",
                              user_id="me", pat="test-pat", base_url=api.base_url)
        ok = {"method": "predict", "outcome": "ok"}
        before = value(get_metrics(server.port)[2], "tessaro_runner_items_total", **ok) or 0
        api.add_work(predict_item("metrics-1"))
        with running(model):
            wait_for(lambda: api.posted("metrics-1"), what="the predict's output")
            # The runner counts the item once its output is posted.
            wait_for(lambda: value(get_metrics(server.port)[2], "tessaro_runner_items_total",
                                   **ok) == before + 1, what="the runner's item count")
        status, content_type, text = get_metrics(server.port)
    finally:
        server.stop()
        api.stop()
    assert status == 200
    assert content_type == "text/plain; version=0.0.4; charset=utf-8"
    assert value(text, "pym_model_predicts_total", shape="text") == 1
    assert value(text, "tessaro_runner_build_info", front="python",
                 version=metrics.scrape().split('version="')[1].split('"')[0]) == 1
    # The runner's own series exist from its creation, at 0 where nothing happened.
    assert value(text, "tessaro_runner_items_total", method="stream", outcome="cancelled") == 0
    assert value(text, "process_start_time_seconds") > 0
