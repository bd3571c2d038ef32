"""The local API, the example models and the `tessaro` client as the
processes a user starts, for tests that drive them end to end.

Every process writes its output to files in the test's directory (a pipe
that nobody reads could fill and stall it) and is stopped with SIGTERM.
"""

import http.client
import importlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("TESSARO_BUILD_DIR", "build")).resolve()
LOCAL_API = BUILD / "tools/local_api/tessaro-local-api"
CLI = BUILD / "tools/cli/tessaro"
TEXT_MODEL = BUILD / "examples/text_model/text-model"
IMAGE_MODEL = BUILD / "examples/image_model/image-model"
PROTO_ROOT = Path(__file__).resolve().parents[2] / "proto"

requires_local_tools = pytest.mark.skipif(
    not all(p.exists() for p in (LOCAL_API, CLI, TEXT_MODEL, IMAGE_MODEL)),
    reason="the local API, the client or the example models are not built",
)


def wait_for(condition, timeout=30.0, what="condition"):
    """Polls `condition` until it returns something true, and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def free_port():
    """A loopback port free at the time of the call."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A child process whose output goes to files, stopped with SIGTERM."""

    def __init__(self, argv, directory, name, env=None):
        self.out_path = directory / f"{name}.out"
        self.err_path = directory / f"{name}.err"
        self.proc = subprocess.Popen(
            [str(a) for a in argv],
            stdin=subprocess.DEVNULL,
            stdout=open(self.out_path, "wb"),
            stderr=open(self.err_path, "wb"),
            env=env,
        )

    def output(self):
        return self.out_path.read_text(errors="replace")

    def errors(self):
        return self.err_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError(f"{self.proc.args[0]} did not stop on SIGTERM")
        return self.proc.returncode


def start_local_api(tmp_path, data_dir, name="local-api", metrics_port=None):
    """(Process, address) of a local API on a free port; with
    `metrics_port`, also (Process, address, metrics port), the port read
    from its start line."""
    argv = [LOCAL_API, "--port", "0", "--data-dir", data_dir]
    if metrics_port is not None:
        argv += ["--metrics-port", metrics_port]
    api = Process(argv, tmp_path, name)

    def listening():
        assert api.proc.poll() is None, api.errors()
        return re.search(r"^Local API listening on (\S+).*$", api.output(), re.M)

    line = wait_for(listening, what="the local API to listen")
    if metrics_port is None:
        return api, line.group(1)
    served = re.search(r"metrics on port (\d+)", line.group(0))
    assert served, f"no metrics port in {line.group(0)!r}"
    return api, line.group(1), int(served.group(1))


def cli(address, *args, stdin=None, timeout=60):
    return subprocess.run(
        [str(CLI), "--api", address, *[str(a) for a in args]],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def check_text_model_serves_every_method(address):
    """Runs a predict, a generate and a stream of the example text model
    through the client against the local API at `address`, checking each
    answer."""
    predicted = cli(address, "predict", "Hello, Tessaro!")
    assert predicted.returncode == 0, predicted.stderr
    assert "!orasseT ,olleH" in predicted.stdout

    generated = cli(address, "generate", "the quick brown fox")
    assert generated.returncode == 0, generated.stderr
    words = [line for line in generated.stdout.splitlines() if not line.startswith(" ")]
    assert words[:4] == ["the", "quick", "brown", "fox"]

    streamed = cli(address, "stream", stdin="one\ntwo\nthree\n")
    assert streamed.returncode == 0, streamed.stderr
    chunks = [line for line in streamed.stdout.splitlines() if not line.startswith(" ")]
    assert chunks == ["one", "two", "three"]


def cli_started(address, *args):
    """A `tessaro` command running in the background; communicate() ends it."""
    return subprocess.Popen(
        [str(CLI), "--api", address, *[str(a) for a in args]],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def wait_connected(address, what):
    """Waits until the local API lists a runner with its calls open."""
    wait_for(lambda: re.search(r"^local-\S+-runner .* yes ", cli(address, "status").stdout, re.M),
             what=f"{what} to connect")


def make_video(path, seconds):
    """A test-pattern video of 5 frames a second."""
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc=size=160x120:rate=5", "-t", str(seconds), "-c:v", "libx264", "-pix_fmt",
         "yuv420p", str(path)],
        check=True,
        timeout=60,
    )


# The moving square of make_square_video(): frame size, frames a second,
# length in seconds and side in pixels.
SQUARE_WIDTH, SQUARE_HEIGHT, SQUARE_RATE, SQUARE_SECONDS, SQUARE_SIDE = 320, 240, 5, 2, 40


def make_square_video(path, colour="red", background="black"):
    """A video of a solid square of `colour` moving over `background`, and
    {frame time ms: (top, left, bottom, right) of the square in pixels}.
    Its corner goes from (20, 40) 80 px a second right and 40 px down, on
    even pixels, where the overlay puts it exactly."""
    size = f"{SQUARE_WIDTH}x{SQUARE_HEIGHT}"
    side = SQUARE_SIDE
    clip = f"r={SQUARE_RATE}:d={SQUARE_SECONDS}"
    graph = (f"color=c={background}:s={size}:{clip}[bg];color=c={colour}:s={side}x{side}:{clip}"
             "[square];[bg][square]overlay=x='20+80*t':y='40+40*t'")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", graph,
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", str(path)],
                   check=True, timeout=60)
    frame_ms = 1000 // SQUARE_RATE
    squares = {}
    for i in range(SQUARE_RATE * SQUARE_SECONDS):
        x, y = 20 + 80 * i // SQUARE_RATE, 40 + 40 * i // SQUARE_RATE
        squares[i * frame_ms] = (y, x, y + side, x + side)
    return squares


def annotated_boxes(address, task, colour="red"):
    """{frame time ms: (top, left, bottom, right)} of the `colour` boxes in
    `tessaro annotations`, normalised; one per frame."""
    listed = cli(address, "annotations", task)
    assert listed.returncode == 0, listed.stderr
    boxes = {}
    for found in re.finditer(rf"^ *(\d+) ms {colour} \S+ box \[top (\S+), left (\S+), "
                             r"bottom (\S+), right (\S+)\]$", listed.stdout, re.M):
        assert int(found[1]) not in boxes, listed.stdout
        boxes[int(found[1])] = tuple(float(found[i]) for i in range(2, 6))
    return boxes


def check_boxes_on_squares(boxes, squares, pixels=2):
    """Every frame has a box, each within `pixels` of its frame's square."""
    assert set(boxes) == set(squares), (sorted(boxes), sorted(squares))
    scale = (SQUARE_HEIGHT, SQUARE_WIDTH) * 2
    for ms, box in sorted(boxes.items()):
        found = tuple(v * s for v, s in zip(box, scale))
        assert all(abs(f - e) <= pixels for f, e in zip(found, squares[ms])), (ms, found,
                                                                             squares[ms])


def probe(port, path="/healthz/readiness"):
    """The HTTP status a loopback health server answers `path` with; None
    when nothing answers (the server is not up, or has gone)."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as reply:
            return reply.status
    except urllib.error.HTTPError as e:
        return e.code
    except (OSError, http.client.HTTPException):
        return None


def local_api_modules(directory):
    """(local_api_pb2, local_api_pb2_grpc): the Python code of the local
    API's own service. The build makes none (only the C++ client uses it),
    so protoc writes it into `directory`; it imports tessaro_grpc from the
    build's python directory, which must be on the path."""
    if "tessaro_local.local_api_pb2_grpc" not in sys.modules:
        plugin = shutil.which("grpc_python_plugin")
        assert plugin, "grpc_python_plugin (protobuf-compiler-grpc) is not installed"
        subprocess.run(
            ["protoc", f"-I{PROTO_ROOT}", f"--python_out={directory}", f"--grpc_out={directory}",
             f"--plugin=protoc-gen-grpc={plugin}",
             str(PROTO_ROOT / "tessaro_local/local_api.proto")],
            check=True,
            timeout=60,
        )
        sys.path.insert(0, str(directory))
    return (importlib.import_module("tessaro_local.local_api_pb2"),
            importlib.import_module("tessaro_local.local_api_pb2_grpc"))
