"""The Python image model (examples/python/image_model.py): the colour
regions of the C++ image model, videos annotated through the local API by
the script as a program, and inputs that are no JPEG.
"""

import io
import os
import re
import sys
from pathlib import Path

import pytest
from PIL import Image, ImageDraw

HERE = Path(__file__).resolve().parent
EXAMPLE = HERE.parents[1] / "examples/python/image_model.py"
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(EXAMPLE.parent))

from front import import_front  # noqa: E402

tessaro_protocol = import_front()

import image_model  # noqa: E402
from local_stack import (  # noqa: E402
    IMAGE_MODEL, Process, annotated_boxes, check_boxes_on_squares, cli,
    make_square_video, requires_local_tools, start_local_api, wait_for)
from tessaro_grpc import service_pb2, status_code_pb2  # noqa: E402

SUCCESS = status_code_pb2.SUCCESS
FAILURE = status_code_pb2.FAILURE


def paint(width, height, background, rects):
    """A plain RGB image with `rects` [(x, y, w, h, rgb)] painted on it."""
    image = Image.new("RGB", (width, height), background)
    draw = ImageDraw.Draw(image)
    for x, y, w, h, rgb in rects:
        draw.rectangle((x, y, x + w - 1, y + h - 1), fill=rgb)
    return image


def jpeg(width, height, background, rects):
    """paint()'s image as a JPEG, 4:2:0 as video frames are."""
    encoded = io.BytesIO()
    paint(width, height, background, rects).save(encoded, "JPEG", quality=90, subsampling=2)
    return encoded.getvalue()


RED, BLUE, YELLOW, CYAN = (230, 20, 20), (30, 40, 220), (240, 230, 20), (20, 220, 220)
GREYISH = (90, 90, 110)
WHITE, GREY, BLACK = (255,) * 3, (128,) * 3, (0,) * 3
BLANK = jpeg(32, 32, WHITE, [])


# The rectangles (x, y, w, h, rgb) painted on 160x120 pixels, and each
# colour's area: its box (left, top, right, bottom) and pixels.
@pytest.mark.parametrize("background, rects, areas", [
    pytest.param(WHITE, [(40, 30, 40, 30, RED), (100, 72, 48, 40, BLUE), (8, 88, 24, 24, YELLOW)],
                 {"red": ((40, 30, 80, 60), 1200), "yellow": ((8, 88, 32, 112), 576),
                  "blue": ((100, 72, 148, 112), 1920)},
                 id="three colours on white"),
    # Only the larger area of a colour counts, wherever the smaller lies.
    pytest.param(WHITE, [(40, 30, 40, 30, RED), (130, 95, 16, 16, RED)],
                 {"red": ((40, 30, 80, 60), 1200)}, id="two red patches"),
    # Rows of different lengths: the box spans the widest.
    pytest.param(WHITE, [(20, 20, 60, 10, RED), (20, 30, 10, 40, RED)],
                 {"red": ((20, 20, 80, 70), 1000)}, id="an L"),
    pytest.param(GREY, [(10, 10, 50, 50, GREYISH)], {}, id="grey shades only"),
    pytest.param(WHITE, [(5, 5, 3, 3, RED)], {}, id="a speck below the minimum"),
])
def test_regions_lie_where_the_colours_were_painted(background, rects, areas):
    decoded, error = image_model.decode_jpeg(jpeg(160, 120, background, rects))
    assert error is None
    regions = image_model.find_colour_regions(decoded)
    # In the order of the colour wheel.
    assert [r.colour for r in regions] == [c for c in image_model.COLOURS if c in areas]
    for region in regions:
        (left, top, right, bottom), pixels = areas[region.colour]
        found = (region.left * 160, region.top * 120, region.right * 160, region.bottom * 120)
        assert all(abs(f - e) <= 2 for f, e in zip(found, (left, top, right, bottom))), region
        # The JPEG's blur at the edges adds or takes a little.
        assert region.pixels == pytest.approx(pixels, rel=0.1), region
        assert region.density == pytest.approx(pixels / ((right - left) * (bottom - top)),
                                               abs=0.1), region
        assert region.coverage == pytest.approx(pixels / (160 * 120), abs=0.01), region


# Painted images as they are, for classes and areas down to the pixel.
@pytest.mark.parametrize("rects, areas", [
    # Hues of 29.7 and 30.3 degrees, either side of the border between red
    # and yellow: one hue byte of Pillow's holds both.
    pytest.param([(10, 10, 20, 20, (230, 124, 20)), (60, 10, 20, 30, (230, 126, 20))],
                 {"red": ((10, 10, 30, 30), 400), "yellow": ((60, 10, 80, 40), 600)},
                 id="hues beside a border"),
    pytest.param([(40, 20, 60, 20, CYAN), (40, 40, 60, 30, BLUE), (100, 20, 20, 50, RED)],
                 {"red": ((100, 20, 120, 70), 1000), "cyan": ((40, 20, 100, 40), 1200),
                  "blue": ((40, 40, 100, 70), 1800)},
                 id="touching colours stay apart"),
    # The small squares touch the large one's lower corners only.
    pytest.param([(50, 20, 30, 30, RED), (30, 50, 20, 20, RED), (80, 50, 20, 20, RED)],
                 {"red": ((50, 20, 80, 50), 900)}, id="corners do not join"),
])
def test_pixels_are_classed_and_joined_exactly(rects, areas):
    regions = image_model.find_colour_regions(paint(160, 120, BLACK, rects))
    found = {r.colour: ((round(r.left * 160), round(r.top * 120), round(r.right * 160),
                         round(r.bottom * 120)), r.pixels) for r in regions}
    assert found == areas


@pytest.fixture(scope="module")
def model():
    # Never started: predict is called directly.
    return image_model.ImageModel(runner_id="image-test", nodepool_id="n",
                                  compute_cluster_id="c", user_id="me", pat="test-pat",
                                  base_url="127.0.0.1:1")


@pytest.mark.parametrize("bad, reason", [
    pytest.param(b"hello, world", "not a JPEG image (no start-of-image marker)", id="text"),
    pytest.param(b"", "not a JPEG image (no start-of-image marker)", id="nothing"),
    pytest.param(b"\x89PNG\r\n\x1a\n", "not a JPEG image (no start-of-image marker)", id="PNG"),
    pytest.param(BLANK[:20], "not a readable JPEG image: ", id="cut in the headers"),
    # The headers whole, the scan cut off at its start.
    pytest.param(BLANK[:BLANK.index(b"\xff\xda") + 16], "could not decode the JPEG image: ",
                 id="cut in the scan"),
])
def test_an_input_that_is_not_a_jpeg_fails_naming_itself(model, bad, reason):
    item = service_pb2.RunnerItem(id="bad")
    for input_id, data in (("img-0", jpeg(64, 48, BLACK, [(8, 8, 20, 20, (0, 200, 0))])),
                           ("img-1", bad)):
        item.post_model_outputs_request.inputs.add(id=input_id).data.image.base64 = data
    response = model.runner_item_predict(item).multi_output_response
    assert response.status.code == FAILURE
    assert response.status.description.startswith(f"input 'img-1': {reason}")
    assert response.status.description.endswith(
        "; the image model reads JPEG bytes from data.image.base64")
    good, failed = response.outputs
    # The good image beside it still has its region.
    assert (good.input.id, good.status.code) == ("img-0", SUCCESS)
    assert [c.id for r in good.data.regions for c in r.data.concepts] == ["green"]
    assert (failed.input.id, failed.status.code) == ("img-1", FAILURE)
    assert failed.status.description == response.status.description


@requires_local_tools
@pytest.mark.parametrize("colour, background", [("red", "black"), ("blue", "gray")])
def test_the_script_annotates_a_moving_square_as_the_cpp_model_does(tmp_path, colour,
                                                                    background):
    api, address = start_local_api(tmp_path, tmp_path / "data")
    env = dict(os.environ, PYTHONPATH=str(Path(tessaro_protocol.__file__).parents[1]))
    # By task id, each model serving a runner of its own.
    models = {
        "cxx": Process([IMAGE_MODEL, "--base-url", address, "--workers", "2", "--runner-id",
                        "cxx-image-runner"], tmp_path, "cxx"),
        "python": Process([sys.executable, EXAMPLE, "--base-url", address, "--workers", "2",
                           "--runner-id", "python-image-runner"], tmp_path, "python", env=env),
    }
    try:
        wait_for(lambda: all(re.search(rf"^{task}-image-runner .* yes ",
                                       cli(address, "status").stdout, re.M) for task in models),
                 what="both models to connect")
        assert models["python"].output().splitlines()[0] == (
            f"image-model: serving {address} as runner python-image-runner with 2 workers")
        squares = make_square_video(tmp_path / "square.mp4", colour, background)
        boxes = {}
        for task in models:
            annotated = cli(address, "--runner", f"{task}-image-runner", "annotate",
                            tmp_path / "square.mp4", "--concept", colour, "--task-id", task,
                            timeout=120)
            assert annotated.returncode == 0, annotated.stderr
            assert re.search(rf"completed: {len(squares)} frames, {len(squares)} annotations",
                             annotated.stdout), annotated.stdout
            boxes[task] = annotated_boxes(address, task, colour)
        check_boxes_on_squares(boxes["python"], squares)
        # Both decode the same frames alike and class their pixels alike.
        assert boxes["python"] == boxes["cxx"]
    finally:
        for task, model in models.items():
            assert model.stop() == 0, f"{task}: {model.errors()[-3000:]}"
        assert api.stop() == 0
