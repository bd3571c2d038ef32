"""The health probes, GRPCServer and video annotation, from Python.

Probes are real HTTP requests; GRPCServer serves real TLS with a certificate
made by the test; videos are made by ffmpeg and annotated by a runner with a
Python model against the fake API.
"""

import contextlib
import os
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import grpc
import pytest

sys.path.insert(0, os.path.dirname(__file__))

from fake_api import FakeApi, wait_for  # noqa: E402
from tessaro_grpc import resources_pb2, service_pb2, service_pb2_grpc, status_code_pb2  # noqa: E402

from front import import_front, running  # noqa: E402

tessaro_protocol = import_front()

Handler = tessaro_protocol.HealthProbeRequestHandler
SECRET = "secret-authorization-value-42"


def probe(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as reply:
            return reply.status
    except urllib.error.HTTPError as e:
        return e.code


@pytest.fixture
def flags():
    saved = (Handler.is_alive, Handler.is_ready, Handler.is_startup)
    yield
    Handler.is_alive, Handler.is_ready, Handler.is_startup = saved


@contextlib.contextmanager
def health_server(handler=None):
    server = tessaro_protocol.start_health_server_thread(0, "127.0.0.1", handler)
    try:
        yield server.port
    finally:
        server.stop()


# ---- Health probes -----------------------------------------------------

@pytest.mark.parametrize("flag,path", [
    ("is_alive", "/healthz/liveness"),
    ("is_ready", "/healthz/readiness"),
    ("is_startup", "/healthz/startup"),
])
def test_probes_answer_from_the_flags_python_sets(flags, flag, path):
    with health_server() as port:
        setattr(Handler, flag, False)
        assert probe(port, path) == 500
        setattr(Handler, flag, True)
        assert getattr(Handler, flag) is True
        assert probe(port, path) == 200
        assert probe(port, "/healthz/other") == 404


class ComputedHealth(Handler):
    """Ready while `ready` holds; its liveness check raises."""

    def __init__(self):
        super().__init__()
        self.ready = False
        self.calls = 0

    def handle_readiness_probe(self):
        self.calls += 1
        return self.ready

    def handle_liveness_probe(self):
        raise RuntimeError("liveness check broke")


def test_a_python_handler_answers_on_the_server_thread(flags):
    handler = ComputedHealth()
    Handler.is_ready = True  # the override, not the flag, decides
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        with health_server(handler) as port:
            del handler  # the server keeps the Python object alive
            assert probe(port, "/healthz/readiness") == 500
            # A probe operation that raises reports the probe as failing and
            # the server goes on.
            assert probe(port, "/healthz/liveness") == 500
            Handler.is_startup = True
            assert probe(port, "/healthz/startup") == 200
    finally:
        sys.unraisablehook = old_hook
    assert any("liveness check broke" in str(u.exc_value) for u in unraisable)


def test_a_handler_sees_its_own_state(flags):
    handler = ComputedHealth()
    with health_server(handler) as port:
        assert probe(port, "/healthz/readiness") == 500
        handler.ready = True
        assert probe(port, "/healthz/readiness") == 200
    assert handler.calls == 2


def test_a_stopped_server_refuses_and_a_bad_port_raises():
    with health_server() as port:
        pass
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz/liveness", timeout=5)
    with pytest.raises(ValueError, match="65535"):
        tessaro_protocol.start_health_server_thread(70000)


def test_the_runner_reports_liveness_through_the_probe(flags):
    api = FakeApi()
    try:
        model = Echo(runner_id="r", nodepool_id="n", compute_cluster_id="c", user_id="me",
                     pat="test-pat", base_url=api.base_url, num_parallel_polls=1)
        with health_server() as port:
            assert probe(port, "/healthz/liveness") == 500
            with running(model):
                wait_for(lambda: probe(port, "/healthz/liveness") == 200, what="alive")
            assert probe(port, "/healthz/liveness") == 500
    finally:
        api.stop()


# ---- GRPCServer ----------------------------------------------------------

class Metrics(service_pb2_grpc.TessaroApiServicer):
    """Answers metrics posts; holds each call until `release` is set."""

    def __init__(self):
        self.release = threading.Event()
        self.release.set()
        self.entered = threading.Semaphore(0)

    def PostRunnerReplicaTaskMetrics(self, request, context):
        self.entered.release()
        self.release.wait(20)
        reply = service_pb2.BaseResponse()
        reply.status.code = status_code_pb2.SUCCESS
        return reply


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    key, cert = directory / "key.pem", directory / "cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True)
    return key, cert


@contextlib.contextmanager
def grpc_server(servicer, tls=False, **kwargs):
    server = tessaro_protocol.GRPCServer(**kwargs)
    service_pb2_grpc.add_TessaroApiServicer_to_server(servicer, server.server)
    port = server.add_port_to_server("localhost:0", enable_tls=tls)
    server.start()
    try:
        yield port
    finally:
        servicer.release.set()
        server.stop(0).wait()


def post_metrics(channel, timeout=10):
    stub = service_pb2_grpc.TessaroApiStub(channel)
    return stub.PostRunnerReplicaTaskMetrics(service_pb2.PostRunnerReplicaTaskMetricsRequest(),
                                             timeout=timeout)


def test_grpc_server_serves_tls_with_the_configured_files(certificate, monkeypatch, caplog):
    key, cert = certificate
    monkeypatch.setenv("TLS_KEY_PATH", str(key))
    monkeypatch.setenv("TLS_CERT_PATH", str(cert))
    caplog.set_level("INFO", logger="tessaro_protocol")
    with grpc_server(Metrics(), tls=True, max_workers=2) as port:
        credentials = grpc.ssl_channel_credentials(root_certificates=cert.read_bytes())
        with grpc.secure_channel(f"localhost:{port}", credentials) as channel:
            assert post_metrics(channel).status.code == status_code_pb2.SUCCESS
        with grpc.insecure_channel(f"localhost:{port}") as channel:
            with pytest.raises(grpc.RpcError):
                post_metrics(channel, timeout=5)
    assert "Adding secure port localhost:0" in caplog.text


@pytest.mark.parametrize("variable", ["TLS_KEY_PATH", "TLS_CERT_PATH"])
def test_grpc_server_names_the_tls_file_it_cannot_read(certificate, monkeypatch, variable):
    key, cert = certificate
    monkeypatch.setenv("TLS_KEY_PATH", str(key))
    monkeypatch.setenv("TLS_CERT_PATH", str(cert))
    monkeypatch.setenv(variable, "/nonexistent/file.pem")
    server = tessaro_protocol.GRPCServer(max_workers=1)
    with pytest.raises(RuntimeError, match=f"{variable} file '/nonexistent/file.pem'"):
        server.add_port_to_server("localhost:0", enable_tls=True)


def test_grpc_server_refuses_calls_beyond_workers_and_queue():
    servicer = Metrics()
    servicer.release.clear()
    with grpc_server(servicer, max_workers=1, max_qsize=0) as port:
        with grpc.insecure_channel(f"localhost:{port}") as channel:
            stub = service_pb2_grpc.TessaroApiStub(channel)
            held = stub.PostRunnerReplicaTaskMetrics.future(
                service_pb2.PostRunnerReplicaTaskMetricsRequest(), timeout=20)
            assert servicer.entered.acquire(timeout=10)
            with pytest.raises(grpc.RpcError) as refused:
                post_metrics(channel)
            assert refused.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
            servicer.release.set()
            assert held.result().status.code == status_code_pb2.SUCCESS


def test_grpc_server_options_and_argument_checks():
    server = tessaro_protocol.GRPCServer(max_workers=4, max_msg_length=1024,
                                         compression=grpc.Compression.Gzip)
    assert server.options == [
        ("grpc.max_receive_message_length", 1024),
        ("grpc.http2.min_ping_interval_without_data_ms", 60000),
        ("grpc.keepalive_permit_without_calls", 1),
        ("grpc.default_compression_algorithm", int(grpc.Compression.Gzip)),
    ]
    assert server.max_concurrent_rpcs == 14
    assert tessaro_protocol.GRPCServer(max_workers=1, max_qsize=None).max_concurrent_rpcs is None
    with pytest.raises(ValueError, match="max_workers"):
        tessaro_protocol.GRPCServer(max_workers=0)
    with pytest.raises(ValueError, match="max_qsize"):
        tessaro_protocol.GRPCServer(max_workers=1, max_qsize=-1)


# ---- Videos ----------------------------------------------------------------

class Echo(tessaro_protocol.BaseRunner):
    """Finds a "cat" in every JPEG frame, from Python; echoes text."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.frames = 0
        self.threads = set()

    def get_runner_item_output_for_status(self, status):
        message = service_pb2.RunnerItemOutput()
        message.multi_output_response.status.CopyFrom(status)
        return message

    def runner_item_predict(self, runner_item):
        message = service_pb2.RunnerItemOutput()
        response = message.multi_output_response
        response.status.code = status_code_pb2.SUCCESS
        data = runner_item.post_model_outputs_request.inputs[0].data
        if data.HasField("text"):
            response.outputs.add().data.CopyFrom(data)
            return message
        assert data.image.base64[:2] == b"\xff\xd8", "not a JPEG frame"
        self.frames += 1
        self.threads.add(threading.get_ident())
        region = response.outputs.add().data.regions.add()
        box = region.region_info.bounding_box
        box.top_row, box.left_col, box.bottom_row, box.right_col = 0.1, 0.1, 0.5, 0.5
        found = region.data.concepts.add()
        found.id, found.value = "cat", 0.9
        return message

    def runner_item_generate(self, runner_item):
        yield self.runner_item_predict(runner_item)

    def runner_item_stream(self, requests):
        for request in requests:
            yield self.runner_item_predict(request)


def make_test_pattern_video(tmp_path_factory, name, rate, seconds):
    path = tmp_path_factory.mktemp("video") / name
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         f"testsrc=size=64x48:rate={rate}", "-t", str(seconds), "-c:v", "mpeg4", str(path)],
        check=True, capture_output=True)
    return path


@pytest.fixture(scope="module")
def video(tmp_path_factory):
    """5 frames."""
    return make_test_pattern_video(tmp_path_factory, "clip.mp4", rate=5, seconds=1)


@pytest.fixture(scope="module")
def long_video(tmp_path_factory):
    """Longer than any test waits: 600 frames."""
    return make_test_pattern_video(tmp_path_factory, "long.mp4", rate=10, seconds=60)


def task_request(video_url):
    request = service_pb2.AutoAnnotationRequest()
    task = request.task
    task.id, task.user_id, task.app_id = "abc", "user-1", "app-1"
    task_concept = task.concepts.add()
    task_concept.concept.id, task_concept.concept.value = "cat", 1.0
    config = task_concept.auto_annotation_config
    config.annotation_data_types = resources_pb2.BOUNDING_BOX
    config.threshold_range.lower, config.threshold_range.upper = 0.5, 1.0
    config.threshold_range.is_lower_inclusive = True
    config.threshold_range.is_upper_inclusive = True
    config.status_code = status_code_pb2.ANNOTATION_SUCCESS
    task.input_source.type = resources_pb2.TaskInputSource.INPUT
    task.input_source.id = "input-1"
    task.worker.workers.add().model.model_version.id = "mv-1"
    request.post_model_outputs_request.inputs.add().data.video.url = str(video_url)
    request.authorization_value = SECRET
    return request


def notices(api):
    return [a.data.metadata["runner_notice"] for a, _ in api.annotations()
            if "runner_notice" in a.data.metadata]


def test_a_python_runner_annotates_a_video_item(api_for_videos, video):
    api = api_for_videos
    model = Echo(runner_id="r", nodepool_id="n", compute_cluster_id="c", user_id="me",
                 pat="test-pat", base_url=api.base_url, num_parallel_polls=1)
    item = service_pb2.RunnerItem(id="task-abc-item-1")
    item.processing_info.runner_method_type = resources_pb2.UNARY_UNARY
    item.auto_annotation_request.CopyFrom(task_request(video))
    api.add_work(item)
    with running(model, join_seconds=30):
        wait_for(lambda: "task-completed" in notices(api), what="the task's completion")
    started = [o.multi_output_response.status.description
               for p in api.posted("task-abc-item-1") for o in p.runner_item_outputs]
    assert "Auto-annotation task started." in started
    assert model.frames == 5
    frames = [a.data.frames[0] for a, _ in api.annotations() if a.data.frames]
    assert [f.frame_info.time for f in frames] == [0, 200, 400, 600, 800]
    assert all(f.data.regions[0].data.concepts[0].id == "cat" for f in frames)
    assert all(metadata["authorization"] == f"Key {SECRET}" for _, metadata in api.annotations())


def test_auto_annotation_task_driven_from_python(api_for_videos, video):
    api = api_for_videos
    model = Echo(runner_id="r", nodepool_id="n", compute_cluster_id="c", user_id="me",
                 pat="test-pat", base_url=api.base_url)
    task = tessaro_protocol.AutoAnnotationTask("task-abc-1", task_request(video), model,
                                               base_url=api.base_url)
    assert (task.item_id, task.task_id) == ("task-abc-1", "abc")
    output = task.start()
    assert output.multi_output_response.status.code == status_code_pb2.SUCCESS
    assert output.multi_output_response.status.description == "Auto-annotation task started."
    wait_for(task.is_done, what="the task to finish")
    task.stop()
    assert notices(api)[-1] == "task-completed"
    assert model.frames == 5 and threading.get_ident() not in model.threads

    running = tessaro_protocol.AutoAnnotationTask("task-abc-2", task_request(video), model,
                                                  base_url=api.base_url)
    running.start()
    del running  # dropped while it may still run: stopped and joined, no hang

    bad = task_request(video)
    bad.ClearField("post_model_outputs_request")
    with pytest.raises((ValueError, IndexError)):
        tessaro_protocol.AutoAnnotationTask("task-abc-3", bad, model)
    with pytest.raises(TypeError):
        tessaro_protocol.AutoAnnotationTask("task-abc-4", service_pb2.RunnerItem(), model)


def test_auto_annotation_task_takes_the_documented_arguments(api_for_videos, video):
    # item_id, request and runner by name; the other named options go to the
    # SDK client that uploads the annotations (here: where it uploads them).
    api = api_for_videos
    model = Echo(runner_id="r", nodepool_id="n", compute_cluster_id="c", user_id="me",
                 pat="test-pat", base_url="127.0.0.1:1")
    task = tessaro_protocol.AutoAnnotationTask(item_id="task-abc-1", request=task_request(video),
                                               runner=model, base_url=api.base_url)
    assert task.refresh("task-abc-2", task_request(video)) is None
    assert task.refresh(item_id="task-abc-3", request=task_request(video)) is None
    assert task.item_id == "task-abc-1"
    task.start()
    wait_for(task.is_done, what="the task to finish")
    task.stop()
    assert notices(api)[-1] == "task-completed"
    with pytest.raises(TypeError, match="no_such_option"):
        tessaro_protocol.AutoAnnotationTask("task-abc-4", task_request(video), model,
                                            no_such_option="x")
    with pytest.raises(TypeError):
        task.refresh("task-abc-5", service_pb2.RunnerItem())


def test_a_failing_python_predict_fails_the_task_with_the_errors_text(api_for_videos, video):
    class Failing(Echo):
        def runner_item_predict(self, runner_item):
            raise ValueError("bad")

    api = api_for_videos
    model = Failing(runner_id="r", nodepool_id="n", compute_cluster_id="c", user_id="me",
                    pat="test-pat", base_url=api.base_url)
    task = tessaro_protocol.AutoAnnotationTask("task-abc-1", task_request(video), model,
                                               base_url=api.base_url)
    task.start()
    wait_for(task.is_done, what="the task to fail")
    task.stop()
    [failed] = [a.data.metadata for a, _ in api.annotations()
                if "runner_notice" in a.data.metadata
                and a.data.metadata["runner_notice"] == "task-failed"]
    assert failed["error"] == "bad"



def child_processes():
    pids = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/children") as children:
                pids += children.read().split()
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return pids


# Model code runs on the task's thread while it annotates a video; it may
# stop the runner serving the video, or drop the last reference to a task it
# drives, right there.
def test_model_code_may_stop_its_runner_during_a_video(api_for_videos, video):
    class Stopper(Echo):
        stop_returned = False

        def runner_item_predict(self, runner_item):
            if self.frames == 1:
                self.stop()
                self.stop_returned = True
            return super().runner_item_predict(runner_item)

    api = api_for_videos
    model = Stopper(runner_id="r", nodepool_id="n", compute_cluster_id="c", user_id="me",
                    pat="test-pat", base_url=api.base_url, num_parallel_polls=1)
    item = service_pb2.RunnerItem(id="task-abc-item-1")
    item.processing_info.runner_method_type = resources_pb2.UNARY_UNARY
    item.auto_annotation_request.CopyFrom(task_request(video))
    api.add_work(item)
    thread = threading.Thread(target=model.start, daemon=True)
    thread.start()
    thread.join(30)
    assert not thread.is_alive(), "start() did not return after a stop() from model code"
    assert model.stop_returned


def test_model_code_may_drop_the_task_it_runs_on(api_for_videos, video):
    holder = {}

    class Dropper(Echo):
        def runner_item_predict(self, runner_item):
            if self.frames == 1:
                holder.clear()  # the last reference, on the task's own thread
            return super().runner_item_predict(runner_item)

    api = api_for_videos
    model = Dropper(runner_id="r", nodepool_id="n", compute_cluster_id="c", user_id="me",
                    pat="test-pat", base_url=api.base_url)
    holder["task"] = tessaro_protocol.AutoAnnotationTask("task-abc-1", task_request(video), model,
                                                         base_url=api.base_url)
    holder["task"].start()
    wait_for(lambda: not holder, what="the model to drop the task")
    wait_for(lambda: not child_processes(), what="ffmpeg to be gone")
    assert model.frames < 5


# Leaves the interpreter while a video is being annotated with a Python
# model, by a task driven from Python or by a runner serving a video item on
# a daemon thread: the task thread must not call into the finalizing
# interpreter (which would end it in the middle of C++ code).
EXIT_DURING_A_VIDEO = """
import sys, threading
sys.path.insert(0, sys.argv[1])
import tessaro_protocol
from test_python_services import Echo, task_request

predicted = threading.Event()

class Model(Echo):
    def runner_item_predict(self, runner_item):
        predicted.set()
        return super().runner_item_predict(runner_item)

model = Model(runner_id="r", nodepool_id="n", compute_cluster_id="c", user_id="me",
              pat="test-pat", base_url=sys.argv[2], num_parallel_polls=1)
if sys.argv[4] == "task":
    task = tessaro_protocol.AutoAnnotationTask("task-abc-1", task_request(sys.argv[3]), model,
                                               base_url=sys.argv[2])
    task.start()
else:
    threading.Thread(target=model.start, daemon=True).start()
assert predicted.wait(20)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("driver", ["task", "runner"])
def test_interpreter_exit_during_a_video_is_clean(api_for_videos, long_video, driver):
    api = api_for_videos
    item = service_pb2.RunnerItem(id="task-abc-1")
    item.processing_info.runner_method_type = resources_pb2.UNARY_UNARY
    item.auto_annotation_request.CopyFrom(task_request(long_video))
    api.add_work(item)
    result = subprocess.run(
        [sys.executable, "-c", EXIT_DURING_A_VIDEO, os.path.dirname(__file__), api.base_url,
         str(long_video), driver],
        capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "exiting\n"), result.stderr


@pytest.fixture
def api_for_videos():
    fake = FakeApi()
    yield fake
    fake.stop()
