"""Many items through a Python model leave nothing behind.

A round serves a few hundred unary, generate and stream items (some raising,
some generators closed early, some cancelled) with a fresh runner of four
workers, then stops it. After a warm-up round has grown every pool (the
fake API's gRPC threads, the library's abort pool), a second round must
leave the process exactly as the warm-up left it: the same threads, the same
open descriptors, no live object that the model made or was handed, and the
same reference count on what the model holds. A reference that the binding
fails to drop, once per item, shows up here hundreds of times.
"""

import collections
import contextlib
import gc
import os
import sys
import threading
import weakref
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from fake_api import FakeApi, wait_for  # noqa: E402
from tessaro_grpc import resources_pb2, service_pb2, status_code_pb2  # noqa: E402

from front import import_front, running  # noqa: E402

tessaro_protocol = import_front()

UNARY = resources_pb2.UNARY_UNARY
GENERATE = resources_pb2.UNARY_STREAMING
STREAM = resources_pb2.STREAMING_STREAMING

# What each round serves, by method and by what the model does with it.
WORK = {
    (UNARY, "ok"): 290,
    (UNARY, "fail"): 6,
    (UNARY, "cancel"): 2,
    (GENERATE, "ok"): 20,
    (GENERATE, "fail"): 4,
    (GENERATE, "close"): 6,
    (STREAM, "ok"): 16,
    (STREAM, "fail"): 4,
}

# Held by the model and referenced by everything it makes for an item.
SETTINGS = {"suffix": "!"}


class Marker:
    """Made per item and kept in the frames (and tracebacks) that serve it."""

    def __init__(self, item_id):
        self.item_id = item_id
        self.settings = SETTINGS


class Tracked:
    """Weak references to what one round made or was handed."""

    def __init__(self):
        self._refs = []

    def __call__(self, obj):
        self._refs.append(weakref.ref(obj))
        return obj

    def live(self):
        gc.collect()
        return sum(ref() is not None for ref in self._refs)

    def __len__(self):
        return len(self._refs)


def output(text, marker):
    message = service_pb2.RunnerItemOutput()
    message.multi_output_response.outputs.add().data.text.raw = text + marker.settings["suffix"]
    message.multi_output_response.status.code = status_code_pb2.SUCCESS
    return message


class AbortCallback:
    def __init__(self, waiting):
        self.waiting = waiting

    def __call__(self, item_id):
        event = self.waiting.get(item_id)
        if event:
            event.set()


class LeakModel(tessaro_protocol.BaseRunner):
    def __init__(self, tracked, **options):
        super().__init__(**options)
        self.track = tracked
        self.settings = SETTINGS
        self.finished = []  # item ids, appended once an operation is over
        self.closed = []  # ids of generators closed early
        self.waiting = {}  # item id -> Event set by the abort callback
        tessaro_protocol.register_item_abort_callback(self.track(AbortCallback(self.waiting)))

    def get_runner_item_output_for_status(self, status):
        message = self.track(service_pb2.RunnerItemOutput())
        message.multi_output_response.status.CopyFrom(status)
        return message

    def runner_item_predict(self, runner_item):
        self.track(runner_item)
        marker = self.track(Marker(runner_item.id))
        try:
            kind = runner_item.post_model_outputs_request.inputs[0].data.text.raw
            if kind == "fail":
                raise ValueError(f"{marker.item_id} fails")
            if kind == "cancel":
                event = self.waiting[runner_item.id] = threading.Event()
                assert event.wait(20), "not cancelled"
            return self.track(output(kind, marker))
        finally:
            self.finished.append(runner_item.id)

    def runner_item_generate(self, runner_item):
        return self.track(self._generate(self.track(runner_item)))

    def runner_item_stream(self, requests):
        return self.track(self._stream(self.track(requests)))

    def _generate(self, runner_item):
        marker = self.track(Marker(runner_item.id))
        kind = runner_item.post_model_outputs_request.inputs[0].data.text.raw
        try:
            for i in range(3):
                yield self.track(output(f"{kind}{i}", marker))
                if kind == "fail":
                    raise RuntimeError(f"{marker.item_id} fails")
                if kind == "close":
                    yield "not an output"  # the runner stops pulling and closes us
        except GeneratorExit:
            self.closed.append(runner_item.id)
            raise
        finally:
            self.finished.append(runner_item.id)

    def _stream(self, requests):
        marker = self.track(Marker("stream"))
        item_id = None
        try:
            for request in requests:
                self.track(request)
                item_id = request.id
                kind = request.post_model_outputs_request.inputs[0].data.text.raw
                if kind == "fail":
                    raise RuntimeError(f"{item_id} fails")
                yield self.track(output(kind, marker))
        finally:
            self.finished.append(item_id)


def item(item_id, method, kind):
    message = service_pb2.RunnerItem(id=item_id)
    message.processing_info.runner_method_type = method
    message.post_model_outputs_request.inputs.add().data.text.raw = kind
    return message


class CountingApi(FakeApi):
    """Counts the streams it serves: a stream of a runner that has stopped
    may still be waiting for work, and would take (and lose) the next
    round's first items."""

    def __init__(self):
        super().__init__()
        self._streams_mu = threading.Lock()
        self._streams = 0

    def streams(self):
        with self._streams_mu:
            return self._streams

    def ProcessRunnerItems(self, request_iterator, context):
        with self._streams_mu:
            self._streams += 1
        try:
            yield from super().ProcessRunnerItems(request_iterator, context)
        finally:
            with self._streams_mu:
                self._streams -= 1


def serve_round(api, name):
    """Serves WORK with a fresh runner, stops it, and returns what the round
    made and a weak reference to the model."""
    wait_for(lambda: api.streams() == 0, what="the end of the last runner's streams")
    tracked = Tracked()
    model = LeakModel(tracked, runner_id=f"leaks-{name}", nodepool_id="n", compute_cluster_id="c",
                      user_id="me", pat="test-pat", base_url=api.base_url, num_parallel_polls=4)
    served = set()  # ids of the items whose outputs must arrive
    controls = api.control_streams()
    with running(model):
        wait_for(lambda: api.control_streams() > controls, what="the control connection")
        for (method, kind), count in WORK.items():
            for i in range(count):
                item_id = f"{name}-{method}-{kind}-{i}"
                if method == STREAM:
                    # Fails, if it does, on its last chunk: the fake API sends
                    # the next chunk only after the previous one's output.
                    api.add_work(item(item_id, method, "ok"), item(item_id, method, kind))
                else:
                    api.add_work(item(item_id, method, kind))
                if kind == "cancel":
                    wait_for(lambda: item_id in model.waiting, what=f"{item_id} in the model")
                    api.cancel(item_id)
                else:
                    served.add(item_id)
        wait_for(lambda: len(model.finished) == sum(WORK.values()), what="every item")
    tessaro_protocol.register_item_abort_callback(None)

    # The round did what it should, or its counts below prove nothing.
    assert served <= {p.runner_item_id for p in api.posted()}
    assert len(model.closed) == WORK[GENERATE, "close"]
    assert len(tracked) > 2 * sum(WORK.values())
    return tracked, weakref.ref(model)


def pool_threads():
    """The fake API's gRPC server threads, which grow on demand up to 32."""
    return sum(t.name.startswith("ThreadPoolExecutor") for t in threading.enumerate())


def threads_by_name(pool):
    """The process's threads by their kernel name (Python threads all go by
    the interpreter's), less the `pool` threads."""
    names = collections.Counter()
    for task in os.listdir("/proc/self/task"):
        with contextlib.suppress(FileNotFoundError):  # a thread that just ended
            names[Path(f"/proc/self/task/{task}/comm").read_text().strip()] += 1
    python = Path("/proc/self/comm").read_text().strip()
    names[python] -= pool
    return names


def process_state():
    gc.collect()
    pool = pool_threads()
    return {
        "python threads": threading.active_count() - pool,
        "threads": threads_by_name(pool),
        "descriptors": len(os.listdir("/proc/self/fd")),
        "references to the model's settings": sys.getrefcount(SETTINGS),
        "references to the model class": sys.getrefcount(LeakModel),
    }


def steady_state():
    """The process state, once two readings in a row agree: threads of
    earlier tests' gRPC servers may still be ending."""
    state = process_state()
    return state if state == process_state() else None


def test_rounds_of_items_leave_no_threads_descriptors_or_objects_behind():
    api = CountingApi()
    try:
        serve_round(api, "warm-up")
        # gRPC closes a connection's server end, and its threads end, a
        # little after the runner has gone.
        wait_for(lambda: api.streams() == 0, what="the end of the warm-up's streams")
        baseline = wait_for(steady_state, what="a steady state")
        tracked, model = serve_round(api, "measured")
        try:
            wait_for(lambda: process_state() == baseline, timeout=5, what="the baseline")
        except AssertionError:
            pass  # the comparison below shows the difference
        assert process_state() == baseline
        assert model() is None, "the model outlived its runner"
        assert tracked.live() == 0, "objects of the round are still alive"
    finally:
        api.stop()
