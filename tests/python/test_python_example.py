"""The Python text model (examples/python/text_model.py): the same outputs as
the C++ text model, cancellable slow mode, and the script as a program.
"""

import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
EXAMPLE = HERE.parents[1] / "examples/python/text_model.py"
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(EXAMPLE.parent))

from fake_api import FakeApi, wait_for  # noqa: E402
from tessaro_grpc import resources_pb2, service_pb2, status_code_pb2  # noqa: E402

from front import import_front, running  # noqa: E402

tessaro_protocol = import_front()

import text_model  # noqa: E402

UNARY = resources_pb2.UNARY_UNARY
GENERATE = resources_pb2.UNARY_STREAMING
STREAM = resources_pb2.STREAMING_STREAMING
SUCCESS = status_code_pb2.SUCCESS
FAILURE = status_code_pb2.FAILURE


def item(item_id, method, texts):
    message = service_pb2.RunnerItem(id=item_id)
    message.processing_info.runner_method_type = method
    for i, text in enumerate(texts):
        model_input = message.post_model_outputs_request.inputs.add(id=f"in-{i}")
        model_input.data.text.raw = text
    return message


def responses(posted):
    return [p.runner_item_outputs[0].multi_output_response for p in posted]


def outputs(posted):
    """Per post: (input id, status code, text, int_value) of each output."""
    return [[(o.input.id, o.status.code, o.data.text.raw, o.data.int_value) for o in r.outputs]
            for r in responses(posted)]


# ---- The text helpers -------------------------------------------------------


@pytest.mark.parametrize("text, reversed_text, count, words", [
    ("", "", 0, []),
    ("ab c", "c ba", 4, ["ab", "c"]),
    # Characters of two, three and four bytes in UTF-8 stay whole.
    ("héllo wörld", "dlröw olléh", 11, ["héllo", "wörld"]),
    (" €1\t\n🙂x  ", "  x🙂\n\t1€ ", 9, ["€1", "🙂x"]),
    # Only ASCII whitespace splits words.
    ("a\u00a0b\u2003c d", "d c\u2003b\u00a0a", 7, ["a\u00a0b\u2003c", "d"]),
])
def test_reverse_count_and_split_work_on_code_points(text, reversed_text, count, words):
    assert text_model.reverse_code_points(text) == reversed_text
    assert len(text) == count
    assert text_model.split_words(text) == words


@pytest.mark.parametrize("text, delay_ms, rest", [
    ("sleep:250 a b", 250, "a b"),
    ("sleep:7", 7, ""),
    ("sleep:0\tx", 0, "x"),
    ("sleep:12ab c", 0, "sleep:12ab c"),
    ("sleep:-5 c", 0, "sleep:-5 c"),
    ("sleep: 5", 0, "sleep: 5"),
    ("asleep:5 c", 0, "asleep:5 c"),
    ("sleep:+5 c", 0, "sleep:+5 c"),
    ("sleep:\u0665 c", 0, "sleep:\u0665 c"),  # an Arabic-Indic five is no digit here
    ("sleep:5\n", 5, ""),
    ("sleep:99999999999999999999 c", 0, "sleep:99999999999999999999 c"),  # beyond int64
])
def test_slow_prefix_is_read_only_when_well_formed(text, delay_ms, rest):
    assert text_model.parse_slow_text(text) == (delay_ms, rest)


# ---- The model, served ------------------------------------------------------


class ObservedTextModel(text_model.TextModel):
    """Notes how each predict and generate ended, by item id."""

    def __init__(self, **options):
        super().__init__(**options)
        self.ended = {}

    def runner_item_predict(self, runner_item):
        out = super().runner_item_predict(runner_item)
        self.ended[runner_item.id] = out
        return out

    def runner_item_generate(self, runner_item):
        count = 0
        try:
            for out in super().runner_item_generate(runner_item):
                count += 1
                yield out
        except GeneratorExit:
            self.ended[runner_item.id] = f"closed after {count}"
            raise
        self.ended[runner_item.id] = f"returned after {count}"


@pytest.fixture(scope="module")
def served():
    api = FakeApi()
    model = ObservedTextModel(runner_id="text-test", nodepool_id="n", compute_cluster_id="c",
                              user_id="me", pat="test-pat", base_url=api.base_url,
                              num_parallel_polls=2)
    try:
        with running(model):
            yield api, model
    finally:
        tessaro_protocol.register_item_abort_callback(None)
        api.stop()


@pytest.mark.parametrize("work, expected", [
    pytest.param(
        [item("p-1", UNARY, ["héllo, wörld", "sleep:1 abc"])],
        # The count rides in int_value, without the slow-mode prefix.
        [[("in-0", SUCCESS, "dlröw ,olléh", 12), ("in-1", SUCCESS, "cba", 3)]],
        id="predict"),
    pytest.param(
        [item("g-1", GENERATE, ["the quick\tbrown\n fox", " jumps "])],
        [[("in-0", SUCCESS, w, 0)] for w in ("the", "quick", "brown", "fox")]
        + [[("in-1", SUCCESS, "jumps", 0)]],
        id="generate"),
    pytest.param(
        [item("s-1", STREAM, ["one", "uno"]), item("s-1", STREAM, ["two"])],
        [[("in-0", SUCCESS, "one", 0), ("in-1", SUCCESS, "uno", 0)],
         [("in-0", SUCCESS, "two", 0)]],
        id="stream"),
])
def test_posts_what_the_cpp_text_model_posts(served, work, expected):
    api, _ = served
    item_id = work[0].id
    api.add_work(*work)
    wait_for(lambda: len(api.posted(item_id)) == len(expected), what=f"the outputs of {item_id}")
    posted = api.posted(item_id)
    assert outputs(posted) == expected
    assert [r.status.code for r in responses(posted)] == [SUCCESS] * len(expected)


@pytest.mark.parametrize("method, expected", [
    # The other inputs still get their outputs.
    pytest.param(UNARY, [[("in-0", SUCCESS, "enif", 4), ("picture", FAILURE, "", 0)]],
                 id="predict"),
    # generate yields only the failure.
    pytest.param(GENERATE, [[("picture", FAILURE, "", 0)]], id="generate"),
])
def test_an_input_without_text_fails_naming_itself(served, method, expected):
    api, _ = served
    work = item(f"text-model-no-text-{method}", method, ["fine"])
    work.post_model_outputs_request.inputs.add(id="picture")
    api.add_work(work)
    [posted] = wait_for(lambda: api.posted(work.id), what="the failure")
    [response] = responses([posted])
    assert outputs([posted]) == expected
    description = "input 'picture' has no text; the text model reads data.text.raw"
    assert response.status.code == FAILURE and response.status.description == description
    assert response.outputs[-1].status.description == description


@pytest.mark.parametrize("method, ended", [
    pytest.param(UNARY, lambda out: out.multi_output_response.status.description == "cancelled",
                 id="predict"),
    # Ends by itself, not closed by the runner, before its first word.
    pytest.param(GENERATE, lambda out: out == "returned after 0", id="generate"),
])
def test_a_cancellation_ends_a_slow_items_sleep(served, method, ended):
    api, model = served
    # Ids are unique: the runner skips an id it has recently aborted.
    work = item(f"text-model-slow-{method}", method, ["sleep:60000 a b"])
    wait_for(api.control_streams, what="the control connection")
    api.add_work(work)
    wait_for(lambda: work.id in model.cancellations, what="the item's sleep")
    cancelled_at = time.monotonic()
    api.cancel(work.id)
    wait_for(lambda: work.id in model.ended, timeout=10, what="the sleep's end")
    assert time.monotonic() - cancelled_at < 10
    assert ended(model.ended[work.id]), model.ended[work.id]
    assert work.id not in model.cancellations


# ---- The program ------------------------------------------------------------


@pytest.mark.parametrize("signum, pat", [
    (signal.SIGTERM, "pat-from-the-environment-5a1t"),
    # Without a PAT, a loopback API gets the local one, a secret all the same.
    (signal.SIGINT, None),
])
def test_the_script_serves_and_stops_gracefully_on_a_signal(tmp_path, signum, pat):
    api = FakeApi()
    env = dict(os.environ,
               PYTHONPATH=str(Path(tessaro_protocol.__file__).parents[1]),
               TESSARO_API_BASE=api.base_url,
               TESSARO_RUNNER_ID="program-test",
               EXTRA_LOGS="true")
    env.pop("TESSARO_PAT", None)
    if pat:
        env["TESSARO_PAT"] = pat
    with socket.socket() as probe_socket:  # a free port for the probes
        probe_socket.bind(("127.0.0.1", 0))
        health_port = probe_socket.getsockname()[1]
    stderr_path = tmp_path / "stderr"
    with open(stderr_path, "w") as stderr:
        # Output goes to a file: the library's logs could fill a pipe.
        child = subprocess.Popen(
            [sys.executable, str(EXAMPLE), "--workers", "1", "--health-port", str(health_port)],
            env=env, stdout=subprocess.PIPE, stderr=stderr, text=True)
    try:
        assert child.stdout.readline() == (
            f"text-model: serving {api.base_url} as runner program-test with 1 workers, "
            f"health probes on port {health_port}\n")
        with urllib.request.urlopen(f"http://127.0.0.1:{health_port}/healthz/readiness",
                                    timeout=10) as reply:
            assert reply.status == 200
        api.add_work(item("prog-1", UNARY, ["stressed"]))
        posted = wait_for(lambda: api.posted("prog-1"), what="the program's output")
        assert outputs(posted) == [[("in-0", SUCCESS, "desserts", 8)]]
        child.send_signal(signum)
        stdout, _ = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()
        api.stop()
    logged = stdout + stderr_path.read_text()
    assert child.returncode == 0, logged
    assert (pat or text_model.LOOPBACK_PAT) not in logged
    if signum == signal.SIGINT:
        assert "Interrupted: finishing the work in hand" in logged


def test_a_cancellation_before_the_item_begins_still_cancels_it():
    # The library may run the abort callback just before the worker that
    # took the item begins serving it.
    cancellations = text_model.ItemCancellations()
    cancellations.cancel("early")
    cancellations.cancel("early")
    with cancellations.begin("early") as token:
        assert token.cancelled()
    with cancellations.begin("early") as token:
        assert not token.cancelled()  # remembered once
    for i in range(text_model.ItemCancellations.REMEMBERED_CANCELLATIONS + 1):
        cancellations.cancel(f"gone-{i}")
    with cancellations.begin("gone-0") as token:
        assert not token.cancelled()
    with cancellations.begin("gone-1") as token:
        assert token.cancelled()
