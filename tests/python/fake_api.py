"""A pure-Python fake of the Tessaro API's runner service, for runner tests.

Each ProcessRunnerItems stream from a worker takes the next scripted piece of
work: the fake sends its items (one response per RunnerItem, then
RUNNER_STREAM_END for a streaming script), records every request the runner
posts until the runner half-closes, and ends the stream. A worker that finds
no work long-polls until work is added or the runner goes away. A stream
whose start request names a runner id "control-..." is the control
connection; cancel() sends a cancellation on it. Posted annotations and
task metrics are recorded and accepted.
"""

import queue
import threading
import time
from concurrent import futures

import grpc

from tessaro_grpc import resources_pb2, service_pb2, service_pb2_grpc, status_code_pb2

POLL_SECONDS = 0.05


def wait_for(condition, timeout=20.0, what="condition"):
    """Polls `condition` until it is true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        # Read before the condition: a condition met only after the waiting
        # thread was starved of the GIL past the deadline still fails.
        late = time.monotonic() > deadline
        value = condition()
        if late:
            raise AssertionError(f"timed out waiting for {what}")
        if value:
            return value
        time.sleep(0.01)


def response(items=(), code=status_code_pb2.SUCCESS):
    message = service_pb2.MultiRunnerItemResponse(runner_items=list(items))
    message.status.code = code
    return message


class FakeApi(service_pb2_grpc.TessaroApiServicer):
    def __init__(self):
        self._mu = threading.Condition()
        self._scripts = []  # lists of RunnerItems, one list per stream
        self._posted = []  # every non-start request, in arrival order
        self._control_streams = 0
        self._control = queue.Queue()
        self._annotations = []  # (PostAnnotationsRequest, metadata dict)
        self._metrics = []
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=32))
        service_pb2_grpc.add_TessaroApiServicer_to_server(self, self._server)
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self._server.start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        self._server.stop(grace=0).wait()

    # ---- Scripting -----------------------------------------------------
    def add_work(self, *items):
        """One stream's work: a single item, or the chunks of a stream."""
        with self._mu:
            self._scripts.append(list(items))
            self._mu.notify_all()

    def add_refusal(self, code=grpc.StatusCode.PERMISSION_DENIED):
        """The next stream to take work is ended with `code` instead."""
        with self._mu:
            self._scripts.append(code)
            self._mu.notify_all()

    def cancel(self, item_id):
        item = service_pb2.RunnerItem(id=item_id)
        item.processing_info.status.code = status_code_pb2.RUNNER_ITEM_CANCELLED
        self._control.put(response([item]))

    def posted(self, item_id=None):
        with self._mu:
            return [p for p in self._posted if item_id is None or p.runner_item_id == item_id]

    def annotations(self):
        """Every posted annotation with the metadata of its call, in order."""
        with self._mu:
            return [(a, metadata) for request, metadata in self._annotations
                    for a in request.annotations]

    def metrics(self):
        with self._mu:
            return list(self._metrics)

    def control_streams(self):
        with self._mu:
            return self._control_streams

    # ---- The service ---------------------------------------------------
    def PostAnnotations(self, request, context):
        with self._mu:
            self._annotations.append((request, dict(context.invocation_metadata())))
            self._mu.notify_all()
        reply = service_pb2.MultiAnnotationResponse()
        reply.status.code = status_code_pb2.SUCCESS
        for annotation in request.annotations:
            echoed = reply.annotations.add()
            echoed.CopyFrom(annotation)
            echoed.status.code = status_code_pb2.ANNOTATION_SUCCESS
        return reply

    def PostRunnerReplicaTaskMetrics(self, request, context):
        with self._mu:
            self._metrics.append(request)
        reply = service_pb2.BaseResponse()
        reply.status.code = status_code_pb2.SUCCESS
        return reply

    def ProcessRunnerItems(self, request_iterator, context):
        start = next(request_iterator, None)
        if start is None:
            return
        if start.runner_id.startswith("control-"):
            yield from self._serve_control(context)
            return
        items = self._next_script(context)
        if items is None:
            return
        if isinstance(items, grpc.StatusCode):
            context.abort(items, "refused by the test")
        reader = threading.Thread(target=self._record, args=(request_iterator,))
        reader.start()
        streaming = items[0].processing_info.runner_method_type == resources_pb2.STREAMING_STREAMING
        for i, item in enumerate(items):
            yield response([item])
            # A client that sends its next message only once it has seen the
            # reply to the previous one.
            if streaming and not self._wait_for_posts(item.id, i + 1, context):
                return
        if streaming:
            yield response(code=status_code_pb2.RUNNER_STREAM_END)
        # The runner half-closes once it has posted everything.
        while reader.is_alive() and context.is_active():
            reader.join(POLL_SECONDS)

    def _serve_control(self, context):
        with self._mu:
            self._control_streams += 1
        while context.is_active():
            try:
                yield self._control.get(timeout=POLL_SECONDS)
            except queue.Empty:
                pass

    def _next_script(self, context):
        with self._mu:
            # Checked before taking work too: the stream of a runner that has
            # just stopped must not take (and lose) work added meanwhile.
            while not self._scripts or not context.is_active():
                if not context.is_active():
                    return None
                self._mu.wait(POLL_SECONDS)
            return self._scripts.pop(0)

    def _wait_for_posts(self, item_id, count, context):
        with self._mu:
            while len([p for p in self._posted if p.runner_item_id == item_id]) < count:
                if not context.is_active():
                    return False
                self._mu.wait(POLL_SECONDS)
            return True

    def _record(self, request_iterator):
        try:
            for request in request_iterator:
                with self._mu:
                    self._posted.append(request)
                    self._mu.notify_all()
        except grpc.RpcError:
            pass  # the stream was cancelled
