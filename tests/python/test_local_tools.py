"""The local API, the example models and the command-line client, end to end.

Every part runs as its own process, as a user would start it: the local API
on a free loopback port with a temporary data directory, the example text and
image models pointed at it, and the `tessaro` client driving them.
"""

import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from local_stack import (  # noqa: E402
    CLI,
    IMAGE_MODEL,
    LOCAL_API,
    TEXT_MODEL,
    Process,
    check_text_model_serves_every_method,
    cli,
    make_video,
    requires_local_tools,
    start_local_api,
    wait_connected,
    wait_for,
)

pytestmark = requires_local_tools


class Stack:
    """A local API with one example model connected to it, which takes
    every item not routed elsewhere."""

    def __init__(self, tmp_path, model):
        self.tmp = tmp_path
        self.data_dir = tmp_path / "data"
        self.api, self.address = start_local_api(tmp_path, self.data_dir)
        self.model = Process([model, "--base-url", self.address, "--workers", "2"], tmp_path,
                             model.name)
        wait_connected(self.address, model.name)

    def close(self):
        assert self.model.stop() == 0, self.model.err_path.read_text(errors="replace")[-2000:]
        assert self.api.stop() == 0


@pytest.fixture
def text_stack(tmp_path):
    stack = Stack(tmp_path, TEXT_MODEL)
    yield stack
    stack.close()


@pytest.fixture
def image_stack(tmp_path):
    stack = Stack(tmp_path, IMAGE_MODEL)
    yield stack
    stack.close()


def test_two_models_side_by_side_each_serve_only_their_items(tmp_path):
    api, address = start_local_api(tmp_path, tmp_path / "data")
    models = [Process([model, "--base-url", address, "--workers", "2"], tmp_path, model.name)
              for model in (TEXT_MODEL, IMAGE_MODEL)]
    try:
        wait_for(lambda: len(re.findall(r"^local-(text|image)-runner .* yes ",
                                        cli(address, "status").stdout, re.M)) == 2,
                 what="both models to connect")
        # The image model fails any item that is not one JPEG: a text item
        # that reached it would fail.
        for word in ("one", "two", "three", "four"):
            echoed = cli(address, "--runner", "local-text-runner", "predict", word)
            assert echoed.returncode == 0, echoed.stderr
            assert word[::-1] in echoed.stdout
        video = tmp_path / "video.mp4"
        make_video(video, 1)
        annotated = cli(address, "--runner", "local-image-runner", "annotate", video,
                        "--concept", "red", "--task-id", "side", timeout=120)
        assert annotated.returncode == 0, annotated.stderr
        assert "task side completed: 5 frames" in annotated.stdout

        # Nobody serves this runner id: the item waits, then is given up
        # naming the runner it waited for.
        lonely = cli(address, "--runner", "nobody", "--pickup-timeout", "0.5", "predict", "hi")
        assert lonely.returncode == 5, lonely.stderr
        assert lonely.stderr.startswith("error: runner nobody did not pick up item")
        assert len(lonely.stderr.strip().splitlines()) == 1

        status = cli(address, "status").stdout
        assert re.search(r"^local-text-runner\s+\S+\s+\S+\s+\S+\s+2 ", status, re.M), status
        served_by = {line.split()[0]: line.split()[3]
                     for line in status.splitlines() if line.startswith("item-")}
        assert sorted(served_by.values()).count("local-text-runner") == 4, status
        assert re.search(r"^\(any\)\s+0\s+yes", status, re.M), status
    finally:
        for model in models:
            assert model.stop() == 0, model.errors()
        assert api.stop() == 0


def test_predict_generate_and_stream(text_stack):
    address = text_stack.address
    check_text_model_serves_every_method(address)

    # An input without text gets the model's FAILURE output beside the
    # others' outputs.
    mixed = cli(address, "predict", "fine", "--empty-input")
    assert mixed.returncode == 0, mixed.stderr
    assert "enif" in mixed.stdout
    assert "error: FAILURE: an input without id has no text" in mixed.stdout


def test_cancelling_a_long_item(text_stack):
    address = text_stack.address
    long_item = subprocess.Popen(
        [str(CLI), "--api", address, "--item-id", "long-1", "generate", "sleep:60000 long"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        wait_for(
            lambda: re.search(r"^long-1 .*RUNNING", cli(address, "status").stdout, re.M),
            what="the long item to run",
        )
        cancelled = cli(address, "cancel", "long-1")
        assert cancelled.returncode == 0, cancelled.stderr
        assert "CANCELLED" in cancelled.stdout
        _, err = long_item.communicate(timeout=30)
        assert long_item.returncode == 6
        assert err.strip() == "error: item long-1 was cancelled"
    finally:
        if long_item.poll() is None:
            long_item.kill()
            long_item.wait()


def test_outputs_survive_a_restart_of_the_local_api(text_stack, tmp_path):
    assert cli(text_stack.address, "--item-id", "kept-1", "predict", "abc").returncode == 0
    assert text_stack.api.stop() == 0

    api, address = start_local_api(tmp_path, text_stack.data_dir, "local-api-again")
    text_stack.api = api  # the fixture stops this one
    shown = cli(address, "show", "kept-1")
    assert shown.returncode == 0, shown.stderr
    assert "cba" in shown.stdout
    # A second local API on the same data is refused, with one clear line.
    second = subprocess.run(
        [str(LOCAL_API), "--port", "0", "--data-dir", str(text_stack.data_dir)],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert second.returncode == 2
    assert len(second.stderr.strip().splitlines()) == 1, second.stderr


def test_annotating_a_generated_video_stores_boxes(image_stack, tmp_path):
    video = tmp_path / "video.mp4"
    make_video(video, 2)
    # A second run of the same task id reports its own progress, not the
    # first run's end.
    for run in (1, 2):
        annotated = cli(image_stack.address, "annotate", video, "--concept", "red", "--concept",
                        "green", "--concept", "blue", "--task-id", "video1", timeout=120)
        assert annotated.returncode == 0, annotated.stderr
        assert f"task video1: item task-video1-{run} submitted" in annotated.stdout
        assert re.search(r"task video1 completed: 10 frames, [1-9]\d* annotations",
                         annotated.stdout), annotated.stdout

    listed = cli(image_stack.address, "annotations", "video1")
    assert listed.returncode == 0, listed.stderr
    boxes = [line for line in listed.stdout.splitlines() if " box [" in line]
    assert boxes
    assert "notice task-completed" in listed.stdout


def test_cancelling_a_running_video_task_stops_it_in_the_runner(image_stack, tmp_path):
    video = tmp_path / "long.mp4"
    make_video(video, 600)
    address = image_stack.address
    annotating = subprocess.Popen(
        [str(CLI), "--api", address, "annotate", str(video), "--concept", "red", "--task-id",
         "long1", "--sample-ms", "1000"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # The task runs once its start output is in.
        wait_for(
            lambda: re.search(r"^task-long1-1 +annotate +RUNNING +\S+ +1 ",
                              cli(address, "status").stdout, re.M),
            what="the task to run",
        )
        cancelled = cli(address, "cancel", "--task", "long1")
        assert cancelled.returncode == 0, cancelled.stderr
        assert "task-long1-1 (task long1): CANCELLED, runner" in cancelled.stdout
        _, err = annotating.communicate(timeout=30)
        assert annotating.returncode == 6, err
        assert err.strip() == "error: task long1 (item task-long1-1) was cancelled"
        wait_for(lambda: "Stopping auto-annotation task 'long1'" in
                 image_stack.model.err_path.read_text(errors="replace") +
                 image_stack.model.output(),
                 what="the runner to stop the task")

        again = cli(address, "cancel", "task-long1-1")
        assert again.returncode == 7
        assert "is over already (CANCELLED)" in again.stderr
    finally:
        if annotating.poll() is None:
            annotating.kill()
            annotating.wait()


def test_a_file_that_is_no_video_fails_the_annotation_clearly(image_stack, tmp_path):
    garbage = tmp_path / "garbage.mp4"
    garbage.write_bytes(b"this is not a video" * 100)
    failed = cli(image_stack.address, "annotate", garbage, "--concept", "red")
    assert failed.returncode == 1
    assert len(failed.stderr.strip().splitlines()) == 1, failed.stderr
    assert "ffprobe failed" in failed.stderr


def test_errors_are_one_line_with_an_exit_status(tmp_path):
    # Nothing listens here.
    missing = cli("127.0.0.1:1", "status")
    assert missing.returncode == 3
    assert missing.stderr.startswith("error: no local API at 127.0.0.1:1")
    assert len(missing.stderr.strip().splitlines()) == 1

    api, address = start_local_api(tmp_path, tmp_path / "data")
    try:
        unknown = cli(address, "cancel", "no-such-item")
        assert unknown.returncode == 4
        assert len(unknown.stderr.strip().splitlines()) == 1

        # No runner: the item is given up (and cancelled) after the limit.
        lonely = cli(address, "--pickup-timeout", "0.5", "predict", "anyone?")
        assert lonely.returncode == 5
        assert "no runner picked up item" in lonely.stderr

        not_a_video = cli(address, "annotate", tmp_path / "missing.mp4", "--concept", "red")
        assert not_a_video.returncode == 1
        assert "cannot read video" in not_a_video.stderr

        # Runners read a task id back from its item id up to the first "-".
        video = tmp_path / "v.mp4"
        video.write_bytes(b"")
        dashed = cli(address, "annotate", video, "--concept", "red", "--task-id", "my-task")
        assert dashed.returncode == 1
        assert "contains '-'" in dashed.stderr

        over = cli(address, "cancel", "no-such-item")
        assert over.returncode == 4
        nothing = cli(address, "cancel", "--task", "no-such-task")
        assert nothing.returncode == 4
        assert len(nothing.stderr.strip().splitlines()) == 1
    finally:
        assert api.stop() == 0
