"""A Python model served by the C++ runner, against a fake API in Python.

The runner runs on a thread of its own while the test (and the fake API's
gRPC threads) keep running on the GIL, so every test also checks that
start() and the waits of the stream iterator release the GIL.
"""

import os
import signal
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from fake_api import FakeApi, wait_for  # noqa: E402
from tessaro_grpc import resources_pb2, service_pb2, status_code_pb2  # noqa: E402

from front import import_front, running  # noqa: E402

tessaro_protocol = import_front()


def item(item_id, method=resources_pb2.UNARY_UNARY, inputs=("hello",)):
    message = service_pb2.RunnerItem(id=item_id)
    message.processing_info.runner_method_type = method
    for text in inputs:
        message.post_model_outputs_request.inputs.add().data.text.raw = text
    return message


def output(text):
    message = service_pb2.RunnerItemOutput()
    message.multi_output_response.outputs.add().data.text.raw = text
    message.multi_output_response.status.code = status_code_pb2.SUCCESS
    return message


def texts(posted):
    return [
        o.data.text.raw
        for request in posted
        for runner_output in request.runner_item_outputs
        for o in runner_output.multi_output_response.outputs
    ]


def inputs_of(runner_item):
    return [i.data.text.raw for i in runner_item.post_model_outputs_request.inputs]


class Model(tessaro_protocol.BaseRunner):
    """Echoes its inputs; the hooks let a test change one operation."""

    predict_hook = None

    def get_runner_item_output_for_status(self, status):
        message = service_pb2.RunnerItemOutput()
        message.multi_output_response.status.CopyFrom(status)
        return message

    def runner_item_predict(self, runner_item):
        if self.predict_hook:
            self.predict_hook(runner_item)
        return output("predict:" + ",".join(inputs_of(runner_item)))

    def runner_item_generate(self, runner_item):
        for text in inputs_of(runner_item):
            for i in range(3):
                yield output(f"generate:{text}:{i}")

    def runner_item_stream(self, requests):
        for request in requests:
            yield output("stream:" + ",".join(inputs_of(request)))


@pytest.fixture
def api():
    fake = FakeApi()
    yield fake
    fake.stop()


def make(cls, api, **kwargs):
    return cls(
        runner_id="r",
        nodepool_id="n",
        compute_cluster_id="c",
        user_id="me",
        pat="test-pat",
        base_url=api.base_url,
        num_parallel_polls=2,
        **kwargs,
    )


def test_unary_generate_and_stream_items_reach_the_python_model(api):
    api.add_work(item("u-1", inputs=("a", "b")))
    api.add_work(item("g-1", resources_pb2.UNARY_STREAMING, inputs=("x",)))
    api.add_work(
        item("s-1", resources_pb2.STREAMING_STREAMING, inputs=("c1",)),
        item("s-1", resources_pb2.STREAMING_STREAMING, inputs=("c2", "c3")),
    )
    with running(make(Model, api)):
        wait_for(lambda: texts(api.posted("u-1")), what="the unary output")
        wait_for(lambda: len(texts(api.posted("g-1"))) == 3, what="the generated outputs")
        wait_for(lambda: len(texts(api.posted("s-1"))) == 2, what="the stream outputs")
    assert texts(api.posted("u-1")) == ["predict:a,b"]
    assert texts(api.posted("g-1")) == [f"generate:x:{i}" for i in range(3)]
    assert texts(api.posted("s-1")) == ["stream:c1", "stream:c2,c3"]


def test_python_exception_becomes_the_items_error_output(api):
    class Failing(Model):
        def predict_hook(self, runner_item):
            if runner_item.id == "bad-1":
                raise ValueError("model exploded 42")

    api.add_work(item("bad-1"))
    api.add_work(item("good-1"))
    with running(make(Failing, api, description="failing model")):
        wait_for(lambda: texts(api.posted("good-1")), what="the next item's output")
        [failure] = wait_for(lambda: api.posted("bad-1"), what="the error output")
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert failure.status.details == "model exploded 42"
    trace = "\n".join(failure.status.stack_trace)
    assert "Traceback" in trace and "predict_hook" in trace
    # The model's own error output, made from the status.
    [runner_output] = failure.runner_item_outputs
    assert "model exploded 42" in runner_output.multi_output_response.status.details


def test_a_worker_thread_keeps_its_python_thread_state_from_item_to_item(api):
    # Python knows each worker thread by one thread state for the thread's
    # life, so thread-local data lasts from one item to the next (and no
    # state is made and dropped per item).
    local = threading.local()
    fresh_states = []

    class Counting(Model):
        def predict_hook(self, runner_item):
            if not hasattr(local, "items"):
                local.items = 0
                fresh_states.append(runner_item.id)
            local.items += 1

    ids = [f"tl-{i}" for i in range(12)]
    for item_id in ids:
        api.add_work(item(item_id))
    with running(make(Counting, api)):
        wait_for(lambda: all(texts(api.posted(i)) for i in ids), what="every output")
    assert 1 <= len(fresh_states) <= 2, fresh_states


def test_a_worker_ended_by_an_error_leaves_start_only_after_the_others_end(api):
    # The refusal ends start(), but the other worker's item in hand is still
    # finished and posted before start() returns: no thread of the runner
    # calls the model after it, and the runner can then go with the GIL held.
    import gc

    in_predict = threading.Event()
    predict_done = threading.Event()

    class Slow(Model):
        def predict_hook(self, runner_item):
            in_predict.set()
            wait_for(self.is_stop, what="the runner to stop")
            predict_done.set()

    api.add_work(item("held-1"))
    model = make(Slow, api)
    refuse = threading.Thread(target=lambda: (in_predict.wait(20), api.add_refusal()))
    refuse.start()
    with pytest.raises(Exception):
        model.start()
    refuse.join()
    assert predict_done.is_set(), "start() returned while a worker was still in the model"
    assert texts(api.posted("held-1")) == ["predict:hello"]
    del model
    gc.collect()


class Raising(Model):
    """Raises RuntimeError("boom") from whichever operation serves an item."""

    def runner_item_predict(self, runner_item):
        raise RuntimeError("boom")

    def runner_item_generate(self, runner_item):
        yield output("before")
        raise RuntimeError("boom")

    def runner_item_stream(self, requests):
        for request in requests:
            raise RuntimeError("boom")
        yield output("never")


@pytest.mark.parametrize("method", [
    resources_pb2.UNARY_UNARY, resources_pb2.UNARY_STREAMING, resources_pb2.STREAMING_STREAMING,
], ids=["predict", "generate", "stream"])
def test_a_python_errors_text_is_its_message_and_its_type_is_in_the_trace(api, method):
    # The text of an error is what str() of it gives, as what() is for a C++
    # model; the exception's type belongs to the traceback's last line.
    api.add_work(item("boom-1", method))
    with running(make(Raising, api)):
        [failure] = wait_for(
            lambda: [p for p in api.posted("boom-1") if p.status.details], what="the error output")
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert (failure.status.details, failure.status.internal_details) == ("boom", "boom")
    assert failure.status.stack_trace[-1] == ""
    assert failure.status.stack_trace[-2] == "RuntimeError: boom"
    assert failure.status.stack_trace[0] == "Traceback (most recent call last):"


def test_generator_stopped_early_is_closed(api, monkeypatch):
    # One permit for the whole runner: an item that kept its permit would
    # leave every later item waiting.
    monkeypatch.setenv("TESSARO_MAX_BATCH_SIZE", "1")
    closed = threading.Event()

    class BadYield(Model):
        def runner_item_generate(self, runner_item):
            try:
                yield output("first")
                yield "not an output"
                yield output("never")
            finally:
                closed.set()

    api.add_work(item("g-bad", resources_pb2.UNARY_STREAMING))
    with running(make(BadYield, api)):
        wait_for(
            lambda: any(p.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
                        for p in api.posted("g-bad")),
            what="the error output",
        )
        assert closed.wait(20), "the generator's finally block did not run"
        api.add_work(item("g-next", resources_pb2.UNARY_STREAMING))
        wait_for(lambda: "first" in texts(api.posted("g-next")), what="the next item")
    failure = [p for p in api.posted("g-bad") if p.status.details][-1]
    assert "TypeError" in failure.status.details and "str" in failure.status.details
    assert "never" not in texts(api.posted("g-bad"))


def test_cancellation_reaches_the_python_abort_callback(api):
    seen = []
    aborted = []
    abort_called = threading.Event()

    def on_abort(item_id):
        aborted.append(item_id)
        abort_called.set()

    class Slow(Model):
        def predict_hook(self, runner_item):
            seen.append(tessaro_protocol.get_item_id())
            # Released only by the cancellation.
            abort_called.wait(20)

    tessaro_protocol.register_item_abort_callback(on_abort)
    try:
        api.add_work(item("slow-1"))
        with running(make(Slow, api)):
            wait_for(lambda: api.control_streams() and seen, what="the item and the control call")
            api.cancel("slow-1")
            assert abort_called.wait(20), "the abort callback was not called"
    finally:
        tessaro_protocol.register_item_abort_callback(None)
    assert seen == ["slow-1"]
    assert aborted == ["slow-1"]
    assert tessaro_protocol.get_item_id() is None



# Leaves the interpreter while the model works on an item on a daemon
# thread: the exit hook must stop the runner gracefully (the item's output
# is still posted) and the exit must not crash.
EXIT_WHILE_RUNNING = """
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import tessaro_protocol

served = threading.Event()

class Model(tessaro_protocol.BaseRunner):
    def runner_item_predict(self, runner_item):
        from test_python_runner import output
        served.set()
        time.sleep(0.3)
        return output("done")

model = Model(runner_id="r", nodepool_id="n", compute_cluster_id="c", user_id="me",
              pat="test-pat", base_url=sys.argv[2], num_parallel_polls=2)
threading.Thread(target=model.start, daemon=True).start()
assert served.wait(20)
print("exiting", flush=True)
"""


def test_interpreter_exit_stops_a_running_runner(api):
    import subprocess

    api.add_work(item("exit-1"))
    result = subprocess.run(
        [sys.executable, "-c", EXIT_WHILE_RUNNING, os.path.dirname(__file__), api.base_url],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "exiting\n"
    assert texts(api.posted("exit-1")) == ["done"]


# Runs the runner on the main thread, as a model program does, with a
# predict that takes `sys.argv[3]` seconds.
SIGNALLED_PROGRAM = """
import sys, time
sys.path.insert(0, sys.argv[1])
import tessaro_protocol
from test_python_runner import output

class Model(tessaro_protocol.BaseRunner):
    def runner_item_predict(self, runner_item):
        print("predicting", flush=True)
        time.sleep(float(sys.argv[3]))
        return output("done")

Model(runner_id="r", nodepool_id="n", compute_cluster_id="c", user_id="me",
      pat="test-pat", base_url=sys.argv[2], num_parallel_polls=2).start()
print("start returned", flush=True)
"""


@pytest.mark.parametrize(
    "signum, predict_seconds, returncode, stdout_tail, posted",
    [
        # SIGTERM: a graceful stop; the item in hand is finished and posted.
        (signal.SIGTERM, 0.5, 0, "start returned\n", ["done"]),
        # Ctrl-C: the runner's interrupt rule ends the process at once with
        # 130, even while Python code runs on a worker.
        (signal.SIGINT, 60, 130, "", []),
    ],
)
def test_signals_during_a_python_predict(api, signum, predict_seconds, returncode, stdout_tail,
                                         posted):
    import subprocess

    api.add_work(item("sig-1"))
    child = subprocess.Popen(
        [sys.executable, "-c", SIGNALLED_PROGRAM, os.path.dirname(__file__), api.base_url,
         str(predict_seconds)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "predicting\n"
        child.send_signal(signum)
        stdout, stderr = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == returncode, stderr
    assert stdout == stdout_tail
    assert texts(api.posted("sig-1")) == posted


# Two runners serve at once, each started on a thread of its own; those
# named in sys.argv[3] stop before the test interrupts the process.
TWO_RUNNERS_INTERRUPTED = """
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import tessaro_protocol
from test_python_runner import Model

class Polling(Model):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.polling = threading.Event()

    def check_admission(self):  # called once the loop runs, Ctrl-C handling included
        self.polling.set()
        return True

runners = {}
for runner_id in ("first", "second"):
    model = Polling(runner_id=runner_id, nodepool_id="n", compute_cluster_id="c", user_id="me",
                    pat="test-pat", base_url=sys.argv[2], num_parallel_polls=1)
    thread = threading.Thread(target=model.start)
    thread.start()
    assert model.polling.wait(20)
    runners[runner_id] = (model, thread)
for runner_id in sys.argv[3].split(","):
    if runner_id:
        model, thread = runners[runner_id]
        model.stop()
        thread.join()
try:
    print("ready", flush=True)
    # Short sleeps: Python runs its handler in the main thread only between
    # bytecodes, and a SIGINT the kernel gives another thread does not wake
    # a long wait of the main thread.
    for _ in range(300):
        time.sleep(0.1)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


@pytest.mark.parametrize("stopped_first, returncode, force_stops, stdout", [
    # Ctrl-C reaches every runner still started, then ends the process.
    ("", 130, 2, "ready\n"),
    ("first", 130, 1, "ready\n"),
    ("second", 130, 1, "ready\n"),
    # Once the last start() has returned, Ctrl-C is Python's again.
    ("first,second", 0, 0, "ready\nKeyboardInterrupt\n"),
    ("second,first", 0, 0, "ready\nKeyboardInterrupt\n"),
])
def test_ctrl_c_with_two_runners(api, stopped_first, returncode, force_stops, stdout):
    import subprocess

    child = subprocess.Popen(
        [sys.executable, "-c", TWO_RUNNERS_INTERRUPTED, os.path.dirname(__file__), api.base_url,
         stopped_first],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        child.send_signal(signal.SIGINT)
        rest, stderr = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == returncode, stderr
    assert "ready\n" + rest == stdout
    assert stderr.count("Force stopping runner...") == force_stops, stderr


# SIGTERM stops runner `a`, whose worker is in a Python predict, while the
# main thread destroys runner `b` (holding the GIL that the predict needs to
# finish).
SIGTERM_WHILE_A_RUNNER_GOES = """
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import tessaro_protocol
from test_python_runner import Model, output

predicting = threading.Event()
b_gone = threading.Event()

class Slow(Model):
    def runner_item_predict(self, runner_item):
        predicting.set()
        b_gone.wait(20)  # the stop of `a` waits for this predict meanwhile
        return output("done")

def make(runner_id):
    return Slow(runner_id=runner_id, nodepool_id="n", compute_cluster_id="c", user_id="me",
                pat="test-pat", base_url=sys.argv[2], num_parallel_polls=2)

a, b = make("a"), make("b")
thread = threading.Thread(target=a.start)
thread.start()
assert predicting.wait(20)
os.kill(os.getpid(), signal.SIGTERM)
while not a.is_stop():  # the stop is under way and waits for the predict
    time.sleep(0.001)
del b
b_gone.set()
thread.join()
print("stopped", flush=True)
"""


def test_sigterm_stop_and_destroying_another_runner_do_not_deadlock(api):
    import subprocess

    api.add_work(item("term-1"))
    result = subprocess.run(
        [sys.executable, "-c", SIGTERM_WHILE_A_RUNNER_GOES, os.path.dirname(__file__),
         api.base_url],
        capture_output=True,
        text=True,
        timeout=20,
    )
    assert (result.returncode, result.stdout) == (0, "stopped\n"), result.stderr
    assert texts(api.posted("term-1")) == ["done"]
