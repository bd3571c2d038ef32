"""The runner image (scripts/build-image) under podman, against a local API
on the host.

Every container shares the host's network, so the models reach the local API
on loopback and the tests reach the models' probes and metrics the same way.
podman reads the containers.conf that scripts/build-image writes beside the
image's build files. Without the image these tests fail, saying how to build
it; TESSARO_SKIP_IMAGE_TESTS=1 skips them instead.
"""

import os
import re
import subprocess
import sys
import time
import urllib.error
import uuid

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from local_stack import (  # noqa: E402
    CLI,
    check_text_model_serves_every_method,
    cli,
    free_port,
    make_video,
    requires_local_tools,
    start_local_api,
    wait_connected,
    wait_for,
)
from prometheus_server import http_get, promtool_check_metrics  # noqa: E402
from runner_image import IMAGE, podman, require_image  # noqa: E402

pytestmark = requires_local_tools

# What `podman stop` grants before SIGKILL; a clean stop takes a fraction.
GRACE_SECONDS = 30
PROBES = ("/healthz/startup", "/healthz/liveness", "/healthz/readiness")


@pytest.fixture(scope="module", autouse=True)
def image():
    require_image()


@pytest.fixture
def local_api(tmp_path):
    api, address = start_local_api(tmp_path, tmp_path / "data")
    yield address
    assert api.stop() == 0


@pytest.fixture
def run_container():
    """Starts containers of the image on the host's network; removes them
    all afterwards, whatever happened."""
    names = []

    def run(*argv, options=()):
        name = f"tessaro-test-{uuid.uuid4().hex[:12]}"
        names.append(name)
        podman("run", "--detach", "--name", name, "--network", "host", *options, IMAGE, *argv)
        return name

    yield run
    for name in names:
        podman("rm", "--force", "--time", "0", name, check=False)


def get(port, path):
    """(status, body) of a GET on loopback; status None while nothing
    listens."""
    try:
        status, _, body = http_get(f"http://127.0.0.1:{port}{path}", timeout=5)
        return status, body
    except (urllib.error.URLError, ConnectionError):
        return None, ""


def logs(name):
    result = podman("logs", name, check=False)
    return (result.stdout + result.stderr)[-3000:]


def stop_cleanly(name):
    """Stops the container as `podman stop` does, and checks that it exits
    with status 0 long before the grace period ends."""
    started = time.monotonic()
    podman("stop", "--time", GRACE_SECONDS, name, timeout=GRACE_SECONDS + 30)
    took = time.monotonic() - started
    state = podman("inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}", name).stdout
    assert state.split() == ["exited", "0"], f"{state}\n{logs(name)}"
    assert took < GRACE_SECONDS / 3, f"the stop took {took:.1f} s\n{logs(name)}"


def processes(name):
    """(command, state) of every process in the container."""
    listed = podman("top", name, "pid", "comm", "state").stdout.splitlines()
    rows = [line.split() for line in listed[1:] if line.strip()]
    return [(row[1], row[-1]) for row in rows]


def uid_in(name):
    return podman("exec", name, "id", "-u").stdout.strip()


@pytest.mark.parametrize("program,front", [("text-model", "cpp"), ("text_model.py", "python")])
def test_text_model_serves_probes_metrics_and_items(local_api, run_container, program, front):
    port = free_port()
    name = run_container(program, "--base-url", local_api, "--workers", "2",
                         options=["--env", f"TESSARO_HEALTH_PORT={port}"])
    wait_connected(local_api, f"the containerised {program}")
    for probe in PROBES:
        wait_for(lambda: get(port, probe)[0] == 200, what=f"{probe} to answer 200")

    check_text_model_serves_every_method(local_api)

    status, metrics = get(port, "/metrics")
    assert status == 200
    assert re.search(rf'^tessaro_runner_build_info{{.*front="{front}".*}} 1$', metrics, re.M)
    assert "tessaro_runner_items_total" in metrics
    assert promtool_check_metrics(metrics) == ""

    assert uid_in(name) == "10001"
    stop_cleanly(name)


@pytest.fixture
def image_model(local_api, run_container, tmp_path):
    """(address, container, video directory) of the containerised image
    model; videos written to the directory are readable in the container
    under the same path."""
    videos = tmp_path / "videos"
    videos.mkdir()
    videos.chmod(0o755)
    # As in a deployment, the drain limit fits well inside the grace period.
    name = run_container("image-model", "--base-url", local_api, "--workers", "2",
                         options=["--env", "TESSARO_HEALTH_PORT=0",
                                  "--env", "TESSARO_DRAIN_TIMEOUT_SEC=5",
                                  "--volume", f"{videos}:{videos}:ro"])
    wait_connected(local_api, "the containerised image model")
    return local_api, name, videos


def test_image_model_annotates_a_video_and_leaves_no_ffmpeg(image_model):
    address, name, videos = image_model
    video = videos / "video.mp4"
    make_video(video, 2)
    video.chmod(0o644)
    annotated = cli(address, "annotate", video, "--concept", "red", "--concept", "blue",
                    "--task-id", "video1", timeout=120)
    assert annotated.returncode == 0, f"{annotated.stderr}\n{logs(name)}"
    assert re.search(r"task video1 completed: 10 frames, [1-9]\d* annotations",
                     annotated.stdout), annotated.stdout

    # tini reaps whatever the model's ffmpeg children leave behind.
    wait_for(lambda: all(command not in ("ffmpeg", "ffprobe") and state != "Z"
                         for command, state in processes(name)),
             what="no ffmpeg and no zombie in the container")
    assert uid_in(name) == "10001"
    stop_cleanly(name)


def test_image_model_stops_cleanly_while_annotating(image_model):
    address, name, videos = image_model
    video = videos / "long.mp4"
    make_video(video, 600)
    video.chmod(0o644)
    annotating = subprocess.Popen(
        [str(CLI), "--api", address, "annotate", str(video), "--concept", "red", "--task-id",
         "long1", "--sample-ms", "1000"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        wait_for(lambda: any(command == "ffmpeg" for command, _ in processes(name)),
                 what="ffmpeg to decode the video in the container")
        stop_cleanly(name)
    finally:
        annotating.kill()
        annotating.wait()


DEPLOYMENT = """\
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {name}
spec:
  replicas: 1
  selector:
    matchLabels:
      app: {name}
  template:
    metadata:
      labels:
        app: {name}
    spec:
      hostNetwork: true
      containers:
      - name: runner
        image: {image}
        args: ["text-model", "--base-url", "{address}", "--workers", "2"]
        env:
        - name: TESSARO_HEALTH_PORT
          value: "{port}"
        readinessProbe:
          httpGet:
            path: /healthz/readiness
            port: {port}
"""


def test_a_played_deployment_serves_and_stops_cleanly(local_api, tmp_path):
    name = f"tessaro-test-{uuid.uuid4().hex[:12]}"
    port = free_port()
    manifest = tmp_path / "deployment.yaml"
    manifest.write_text(DEPLOYMENT.format(name=name, image=IMAGE, address=local_api, port=port))
    pod, runner = f"{name}-pod-0", f"{name}-pod-0-runner"
    try:
        podman("play", "kube", manifest)
        wait_for(lambda: get(port, "/healthz/readiness")[0] == 200, what="the replica to be ready")
        predicted = cli(local_api, "predict", "replica")
        assert predicted.returncode == 0, predicted.stderr
        assert "acilper" in predicted.stdout

        started = time.monotonic()
        podman("pod", "stop", "--time", GRACE_SECONDS, pod, timeout=GRACE_SECONDS + 30)
        took = time.monotonic() - started
        state = podman("inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}",
                       runner).stdout
        assert state.split() == ["exited", "0"], f"{state}\n{logs(runner)}"
        assert took < GRACE_SECONDS / 3, f"the stop took {took:.1f} s"
    finally:
        podman("play", "kube", "--down", manifest, check=False)
        podman("pod", "rm", "--force", pod, check=False)
