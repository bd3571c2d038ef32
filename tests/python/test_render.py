"""`tessaro render` and `tessaro annotate --render`: the boxes the example
image model found, drawn onto its video by ffmpeg, checked on the decoded
pixels of what was written."""

import os
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from local_stack import (  # noqa: E402
    CLI,
    IMAGE_MODEL,
    Process,
    annotated_boxes,
    cli,
    requires_local_tools,
    start_local_api,
    wait_connected,
)

pytestmark = requires_local_tools

WIDTH, HEIGHT, RATE, SECONDS = 320, 240, 5, 2
FRAME_MS = 1000 // RATE
TILE_WIDTH, PADDING = 320, 4  # of a contact sheet: widest tile, lines between


def make_card_video(path, card):
    """A grey video; with `card`, a red card moves over it and is away from
    0.7 s to 1.3 s. Nothing in it is green, the colour boxes are drawn in."""
    graph = f"color=c=gray:s={WIDTH}x{HEIGHT}:r={RATE}:d={SECONDS}"
    if card:
        graph += (f"[bg];color=c=red:s=60x40:r={RATE}:d={SECONDS}[card];"
                  "[bg][card]overlay=x='30+60*t':y='40+40*t':enable='lt(t,0.7)+gte(t,1.3)'")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", graph,
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", str(path)],
                   check=True, timeout=60)


def run_cli(address, *args, cwd=None, env=None):
    return subprocess.run([str(CLI), "--api", address, *[str(a) for a in args]],
                          capture_output=True, text=True, timeout=120, cwd=cwd, env=env)


def rgb_frames(path):
    """The frames of a video or image, decoded by ffmpeg: (width, height,
    [rgb bytes of each frame])."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", f"file:{path}"],
                           capture_output=True, text=True, check=True, timeout=60)
    width, height = (int(v) for v in probe.stdout.strip().split(","))
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", f"file:{path}",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-fps_mode", "passthrough",
                          "pipe:1"], capture_output=True, check=True, timeout=60).stdout
    size = width * height * 3
    assert len(raw) % size == 0
    return width, height, [raw[i:i + size] for i in range(0, len(raw), size)]


def extent(rgb, width, x0, y0, w, h, match):
    """(left, top, right, bottom) around the pixels of the w*h area at
    (x0, y0) for which match(r, g, b) holds (right and bottom just past
    them); None when none does."""
    xs, ys = [], []
    for y in range(y0, y0 + h):
        row = (y * width + x0) * 3
        for x in range(w):
            r, g, b = rgb[row + 3 * x:row + 3 * x + 3]
            if match(r, g, b):
                xs.append(x)
                ys.append(y - y0)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def is_box(r, g, b):
    return g - max(r, b) > 100


def is_label(r, g, b):
    return min(r, g, b) > 200


def check_box(found, box, w, h):
    """The outline found sits on the annotation's box within 3 pixels."""
    top, left, bottom, right = box
    assert found is not None, f"no box drawn for {box}"
    expected = (left * w, top * h, right * w, bottom * h)
    assert all(abs(f - e) <= 3 for f, e in zip(found, expected)), (found, expected)


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """(address, directory, {time ms: box} of task "card") after a run of
    `annotate --render` on the card video, and a task "blank" on a video
    without cards."""
    tmp = tmp_path_factory.mktemp("render")
    api, address = start_local_api(tmp, tmp / "data")
    model = Process([IMAGE_MODEL, "--base-url", address, "--workers", "2"], tmp, "image-model")
    try:
        wait_connected(address, "image-model")
        # Names ffmpeg would take for an option or a protocol, and labels
        # whose files lie where every character of a filter graph is special.
        make_card_video(tmp / "card:video.mp4", card=True)
        make_card_video(tmp / "blank.mp4", card=False)
        labels_dir = tmp / "we'ird:dir,[a];b\\c%"
        labels_dir.mkdir()
        env = dict(os.environ, TMPDIR=str(labels_dir))
        annotated = run_cli(address, "annotate", "card:video.mp4", "--concept", "red",
                            "--task-id", "card", "--render=-boxes:1.mp4", cwd=tmp, env=env)
        assert annotated.returncode == 0, annotated.stderr
        assert "wrote -boxes:1.mp4" in annotated.stdout
        assert not list(labels_dir.iterdir()), "temporary files left behind"
        # Nothing found: the task fails, leaving its notices only.
        blank = cli(address, "annotate", tmp / "blank.mp4", "--concept", "red", "--task-id",
                    "blank")
        assert "No predicted annotations" in blank.stderr
        yield address, tmp, annotated_boxes(address, "card")
    finally:
        assert model.stop() == 0
        assert api.stop() == 0


def test_boxes_show_where_and_when_they_were_found(stack):
    _, tmp, boxes = stack
    # Frames with the card, frames without it in between, and a box of
    # each: a box that outlived its frame would show on the card's absence.
    assert set(boxes) == {0, 200, 400, 600, 1400, 1600, 1800}, boxes
    width, height, frames = rgb_frames(tmp / "-boxes:1.mp4")
    assert (width, height, len(frames)) == (WIDTH, HEIGHT, RATE * SECONDS)
    for i, rgb in enumerate(frames):
        found = extent(rgb, width, 0, 0, width, height, is_box)
        label = extent(rgb, width, 0, 0, width, height, is_label)
        if i * FRAME_MS in boxes:
            check_box(found, boxes[i * FRAME_MS], width, height)
            assert label is not None, f"no label on frame {i}"
        else:
            assert found is None and label is None, f"frame {i}: {found} {label}"


def test_contact_sheet_has_a_tile_per_annotated_frame(stack):
    address, tmp, boxes = stack
    rendered = run_cli(address, "render", "card", "card:video.mp4", "--sheet", "sheet.png",
                       cwd=tmp)
    assert rendered.returncode == 0, rendered.stderr
    assert "wrote sheet.png: 7 tiles, 3x3" in rendered.stdout
    with open(tmp / "sheet.png", "rb") as png:
        assert struct.unpack(">II", png.read(24)[16:24]) == (3 * TILE_WIDTH + 2 * PADDING,
                                                            3 * HEIGHT + 2 * PADDING)
    width, _, (sheet,) = rgb_frames(tmp / "sheet.png")
    times = sorted(boxes)
    for tile in range(9):
        x0, y0 = tile % 3 * (WIDTH + PADDING), tile // 3 * (HEIGHT + PADDING)
        found = extent(sheet, width, x0, y0, WIDTH, HEIGHT, is_box)
        if tile < len(times):
            check_box(found, boxes[times[tile]], WIDTH, HEIGHT)
        else:
            assert extent(sheet, width, x0, y0, WIDTH, HEIGHT,
                          lambda r, g, b: max(r, g, b) > 16) is None, f"tile {tile} not blank"


@pytest.mark.parametrize("task, video, output, message", [
    ("blank", "blank.mp4", "out.mp4",
     "error: task blank has no boxes to draw: none of its "),
    ("nosuchtask", "blank.mp4", "out.mp4", "error: task nosuchtask has no annotations"),
    ("card", "missing.mp4", "out.mp4", "error: cannot read video missing.mp4: No such file"),
    ("card", "garbage.mp4", "out.mp4", "error: ffmpeg could not render garbage.mp4: "),
    ("card", "card:video.mp4", "missing/out.mp4", "error: cannot write missing/out.mp4: "),
    ("card", "card:video.mp4", ".", "error: cannot write .: a directory"),
])
def test_bad_input_is_one_line_and_writes_nothing(stack, tmp_path, task, video, output,
                                                  message):
    address, tmp, _ = stack
    for name in ("blank.mp4", "card:video.mp4"):
        os.link(tmp / name, tmp_path / name)
    (tmp_path / "garbage.mp4").write_bytes(b"not a video\n" * 100)
    before = set(os.listdir(tmp_path))
    failed = run_cli(address, "render", task, video, "-o", output, cwd=tmp_path)
    assert failed.returncode == 1
    assert failed.stderr.startswith(message), failed.stderr
    assert len(failed.stderr.strip().splitlines()) == 1, failed.stderr
    assert set(os.listdir(tmp_path)) == before
