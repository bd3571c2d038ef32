#!/usr/bin/env python3
"""image-model in Python: the example image model served by the runner library.

Each input's data.image.base64 holds the raw bytes of a JPEG; the model
decodes it with Pillow and finds its strongly coloured areas: every pixel
whose strongest and weakest channel differ by at least 96 is classed by hue
as red, yellow, green, cyan, blue or magenta; touching pixels (up, down, left,
right) of one colour form an area, and each colour's largest area, when it
covers at least 16 pixels and 0.2 % of the image, becomes one region.

Outputs of predict (one Output per input, its input.id set to the input's id):
  data.regions, one Region per colour found, with
    region_info.bounding_box  the box of the area, normalised to 0..1
                              (bottom_row and right_col just past the last
                              pixel)
    data.concepts[0]          id and name the colour ("red", ...), value the
                              share of the box the area fills
    value                     the same share
An image without such colours gets an Output without regions. An input that
is not a JPEG image gets an Output whose status is FAILURE, with a
description naming the input and the reason; the response status is then
FAILURE too, with the first such description. Unlike the C++ model, which
decodes what there is of a truncated JPEG, this one fails it (Pillow's
default).

How: Pillow's own operations class the pixels (channel maxima and minima,
the HSV hue through a lookup table; only pixels whose hue byte a border
between two colours runs through are classed in Python), and the areas are
found over runs of one colour within a row, so that Python handles runs,
not pixels. The regions are those of the C++ model, pixel for pixel, when
both decode a JPEG alike (libjpeg-turbo's defaults, as Debian's Pillow
has). A 320x240 frame takes a few milliseconds.

generate yields predict's output once; stream yields it for every chunk.

Videos: a runner made from Python annotates videos as well. Each frame of an
auto-annotation item reaches runner_item_predict as one JPEG input, and the
regions of the colours the task asks for (by concept id, e.g. "red") become
the frame's annotations.

Threads: the model operations run on the runner's worker threads and on
auto-annotation task threads, several at once; the model keeps no mutable
state. Pillow releases the GIL for much of its pixel work.

Run it (flags fall back to the environment variables of the C++ program):
  PYTHONPATH=build/python python3 examples/python/image_model.py \
      --base-url 127.0.0.1:7811 --workers 2
"""

import argparse
import collections
import io
import os
import re
import signal
import sys
import threading

from PIL import Image, ImageChops, UnidentifiedImageError

import tessaro_protocol
from tessaro_grpc import service_pb2, status_code_pb2

PROGRAM = "image-model"
DEFAULT_RUNNER_ID = "local-image-runner"
DEFAULT_BASE_URL = "https://api.tessaro.ai"
# The PAT a local API accepts; used only for a loopback base URL.
LOOPBACK_PAT = "local-pat"

# Larger images are refused rather than decoded, so that one input cannot
# make the model allocate without bound.
MAX_PIXELS = 64 * 1024 * 1024

COLOURS = ("red", "yellow", "green", "cyan", "blue", "magenta")

ColourRegion = collections.namedtuple(
    "ColourRegion", "colour top left bottom right pixels density coverage")
ColourRegion.__doc__ = """One colour's largest area: its box normalised to the
image (0 is the top or left edge, 1 the bottom or right one), its pixels, the
share of the box it fills and the share of the image it covers."""


def _colour_of(r, g, b):
    """The index in COLOURS of a saturated pixel. Each colour owns the sixth
    of the colour wheel centred on it (red spans 330..30 degrees)."""
    strongest, weakest = max(r, g, b), min(r, g, b)
    chroma = strongest - weakest
    # The hue in integers, with `chroma` standing for 60 degrees: 0 is red,
    # chroma yellow, 2 * chroma green, ..., up to 6 * chroma.
    if strongest == r:
        hue = (g - b) % (6 * chroma)
    elif strongest == g:
        hue = 2 * chroma + (b - r)
    else:
        hue = 4 * chroma + (r - g)
    # Shifted by half a sector, so that each colour's sector starts at 0.
    return (2 * hue + chroma) % (12 * chroma) // (2 * chroma)


# Pillow's HSV hue byte h stands for the hues from h/255 to (h+1)/255 of the
# circle. Most bytes lie inside one colour's sector; the six that a border
# (an odd twelfth) runs through are marked _ON_A_BORDER, and their pixels
# are classed from their RGB values, so that every pixel gets the colour
# _colour_of() gives it.
_ON_A_BORDER = len(COLOURS) + 1
_BORDER_BYTES = {(2 * k + 1) * 255 // 12 for k in range(len(COLOURS))}
# 1 + the colour index of each hue byte; 0 stays for "no colour".
_HUE_TO_LABEL = [
    _ON_A_BORDER if h in _BORDER_BYTES
    else int(((h + 0.5) * 12 / 255 + 1) // 2) % len(COLOURS) + 1
    for h in range(256)
]
# A run of one colour's label.
_RUN = re.compile(rb"([\x01-\x06])\1*")


def _label(rgb, min_chroma):
    """The labels of `rgb`'s pixels, a row after another: 1 + the colour
    index of each saturated pixel, 0 for the others."""
    r, g, b = rgb.split()
    strongest = ImageChops.lighter(ImageChops.lighter(r, g), b)
    weakest = ImageChops.darker(ImageChops.darker(r, g), b)
    saturated = ImageChops.subtract(strongest, weakest).point(
        [255 if chroma >= min_chroma else 0 for chroma in range(256)])
    hues = rgb.convert("HSV").getchannel("H").point(_HUE_TO_LABEL)
    labels = ImageChops.darker(hues, saturated).tobytes()
    border = labels.find(_ON_A_BORDER)
    if border < 0:
        return labels
    labels = bytearray(labels)
    pixels = rgb.tobytes()
    while border >= 0:
        labels[border] = _colour_of(*pixels[3 * border:3 * border + 3]) + 1
        border = labels.find(_ON_A_BORDER, border + 1)
    return labels


def _largest_areas(labels, width, height):
    """{colour byte: [pixels, top, left, bottom, right]} of each colour's
    largest 4-connected area (bottom and right inclusive), the first in
    raster order on a tie.

    Works on runs of one colour within a row, which Python handles at C speed
    through the regular expression: runs of one colour in neighbouring rows
    that share a column belong to one area (union-find over the runs)."""
    runs = []  # (colour, row, first column, column past the last)
    parent = []

    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    above = []  # indices of the previous row's runs, left to right
    for y in range(height):
        start = y * width
        row = []
        k = 0
        for match in _RUN.finditer(labels, start, start + width):
            index = len(runs)
            colour, x0, x1 = labels[match.start()], match.start() - start, match.end() - start
            runs.append((colour, y, x0, x1))
            parent.append(index)
            while k < len(above) and runs[above[k]][3] <= x0:
                k += 1
            j = k
            while j < len(above) and runs[above[j]][2] < x1:
                if runs[above[j]][0] == colour:
                    a, b = root(above[j]), root(index)
                    parent[max(a, b)] = min(a, b)
                j += 1
            row.append(index)
        above = row

    areas = {}  # root -> extent, in the raster order of the areas' first runs
    for index, (colour, y, x0, x1) in enumerate(runs):
        area = areas.setdefault(root(index), [colour, 0, y, x0, y, x1 - 1])
        area[1] += x1 - x0
        area[3] = min(area[3], x0)
        area[4] = y
        area[5] = max(area[5], x1 - 1)
    largest = {}
    for colour, *extent in areas.values():
        if extent[0] > largest.get(colour, [0])[0]:
            largest[colour] = extent
    return largest


def find_colour_regions(rgb, min_chroma=96, min_fraction=0.002, min_pixels=16):
    """The ColourRegions of the RGB image `rgb`, in the order of COLOURS."""
    width, height = rgb.size
    image_pixels = width * height
    largest = _largest_areas(_label(rgb, min_chroma), width, height)
    regions = []
    for colour in sorted(largest):
        pixels, top, left, bottom, right = largest[colour]
        if pixels < min_pixels or pixels < min_fraction * image_pixels:
            continue
        box_pixels = (bottom - top + 1) * (right - left + 1)
        regions.append(ColourRegion(
            colour=COLOURS[colour - 1], top=top / height, left=left / width,
            bottom=(bottom + 1) / height, right=(right + 1) / width, pixels=pixels,
            density=pixels / box_pixels, coverage=pixels / image_pixels))
    return regions


def decode_jpeg(jpeg):
    """(RGB image, None), or (None, why `jpeg` could not be decoded)."""
    # Every JPEG starts with the SOI marker; checking it first gives a clear
    # message for text or PNG bytes.
    if len(jpeg) < 3 or jpeg[:2] != b"\xff\xd8":
        return None, "not a JPEG image (no start-of-image marker)"
    try:
        image = Image.open(io.BytesIO(jpeg), formats=["JPEG"])
    except UnidentifiedImageError:  # its text would name a BytesIO object
        return None, "not a readable JPEG image: no JPEG headers"
    except Exception as e:  # noqa: BLE001 - Pillow raises several kinds
        return None, f"not a readable JPEG image: {e}"
    width, height = image.size
    if width <= 0 or height <= 0 or width * height > MAX_PIXELS:
        return None, f"JPEG image of {width}x{height} pixels is empty or too large"
    try:
        return image.convert("RGB"), None
    except Exception as e:  # noqa: BLE001
        return None, f"could not decode the JPEG image: {e}"


def _input_name(model_input):
    return f"input '{model_input.id}'" if model_input.id else "an input without id"


def _add_region(found, data):
    region = data.regions.add()
    box = region.region_info.bounding_box
    box.top_row, box.left_col = found.top, found.left
    box.bottom_row, box.right_col = found.bottom, found.right
    region.value = found.density
    concept = region.data.concepts.add(id=found.colour, name=found.colour)
    concept.value = found.density


class ImageModel(tessaro_protocol.BaseRunner):
    def get_runner_item_output_for_status(self, status):
        out = service_pb2.RunnerItemOutput()
        out.multi_output_response.status.CopyFrom(status)
        return out

    def runner_item_predict(self, runner_item):
        out = service_pb2.RunnerItemOutput()
        response = out.multi_output_response
        response.status.code = status_code_pb2.SUCCESS
        for model_input in runner_item.post_model_outputs_request.inputs:
            output = response.outputs.add()
            output.status.code = status_code_pb2.SUCCESS
            output.input.id = model_input.id
            image, error = decode_jpeg(model_input.data.image.base64)
            if error:
                description = (f"{_input_name(model_input)}: {error}; the image model reads "
                               "JPEG bytes from data.image.base64")
                output.status.code = status_code_pb2.FAILURE
                output.status.description = description
                # The first failure names itself in the response status.
                if response.status.code != status_code_pb2.FAILURE:
                    response.status.code = status_code_pb2.FAILURE
                    response.status.description = description
                continue
            for found in find_colour_regions(image):
                _add_region(found, output.data)
        return out

    def runner_item_generate(self, runner_item):
        yield self.runner_item_predict(runner_item)

    def runner_item_stream(self, requests):
        for chunk in requests:
            yield self.runner_item_predict(chunk)


# ---- The program ------------------------------------------------------------


def is_loopback_base_url(base_url):
    """Whether the host of `base_url` ("host:port", "http://host:port",
    "https://host", "[::1]:port") is a loopback address."""
    for scheme in ("https://", "http://"):
        if base_url.startswith(scheme):
            base_url = base_url[len(scheme):]
    if base_url.startswith("["):
        close = base_url.find("]")
        host = base_url if close < 0 else base_url[1:close]
    else:
        host = re.split("[:/]", base_url, maxsplit=1)[0]
    return host in ("localhost", "::1") or host.startswith("127.")


def _int_in(low, high):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is not in [{low}, {high}]")
        return value

    return parse


def parse_flags(argv):
    """The command line; every flag falls back to an environment variable
    (argparse also checks a default taken from there)."""
    env = os.environ.get
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Example Tessaro runner: finds strongly coloured areas in JPEG images")
    parser.add_argument("--base-url", default=env("TESSARO_API_BASE", DEFAULT_BASE_URL),
                        help="The Tessaro API: https://host[:port], http://host:port or "
                        "host:port (TESSARO_API_BASE)")
    parser.add_argument("--runner-id", default=env("TESSARO_RUNNER_ID", DEFAULT_RUNNER_ID),
                        help="Id of the runner to serve (TESSARO_RUNNER_ID)")
    parser.add_argument("--nodepool-id", default=env("TESSARO_NODEPOOL_ID", "local-nodepool"),
                        help="Nodepool of the runner (TESSARO_NODEPOOL_ID)")
    parser.add_argument("--compute-cluster-id",
                        default=env("TESSARO_COMPUTE_CLUSTER_ID", "local-cluster"),
                        help="Compute cluster of the runner (TESSARO_COMPUTE_CLUSTER_ID)")
    parser.add_argument("--user-id", default=env("TESSARO_USER_ID", "local-user"),
                        help="Owner of the runner (TESSARO_USER_ID)")
    # No default shown: the value is a secret.
    parser.add_argument("--pat", default=env("TESSARO_PAT", ""),
                        help="Personal access token (TESSARO_PAT; for a loopback base URL "
                        f"{LOOPBACK_PAT} when unset)")
    parser.add_argument("--workers", type=_int_in(1, 256), default=env("TESSARO_WORKERS", "4"),
                        help="Worker threads that poll for work (TESSARO_WORKERS)")
    parser.add_argument("--health-port", type=_int_in(0, 65535),
                        default=env("TESSARO_HEALTH_PORT", "0"),
                        help="Port of the health probes; 0: none (TESSARO_HEALTH_PORT)")
    parser.add_argument("--version", action="version",
                        version=f"{PROGRAM} {tessaro_protocol.__version__}")
    return parser.parse_args(argv)


class InterruptToStop:
    """Turns Ctrl-C into the graceful stop of SIGTERM.

    While start() runs, the library answers SIGINT by ending the process at
    once; a model program should rather finish the work in hand. SIGINT is
    blocked in every thread (threads inherit the mask of the thread that
    starts them, so this must come before any other thread exists), and a
    thread of our own takes it with sigwait() and raises SIGTERM. A second
    Ctrl-C quits at once with 130.
    """

    def __init__(self):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        self._done = False
        # A daemon: an exit that skips close() must not wait for it.
        self._thread = threading.Thread(target=self._watch, name="sigint-watch", daemon=True)
        self._thread.start()

    def close(self):
        self._done = True
        signal.pthread_kill(self._thread.ident, signal.SIGINT)
        self._thread.join()

    def _watch(self):
        interrupts = 0
        while True:
            signal.sigwait({signal.SIGINT})
            if self._done:
                return
            interrupts += 1
            if interrupts == 1:
                print("Interrupted: finishing the work in hand (interrupt again to quit now)",
                      file=sys.stderr, flush=True)
                os.kill(os.getpid(), signal.SIGTERM)
            else:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(130)


def main(argv=None):
    """Serves the image model until SIGTERM or Ctrl-C. Returns the exit
    status: 0 after a graceful stop, 1 when the runner could not be made or
    failed, 2 for bad flags (argparse exits with it itself)."""
    flags = parse_flags(sys.argv[1:] if argv is None else argv)
    pat = flags.pat or (LOOPBACK_PAT if is_loopback_base_url(flags.base_url) else None)
    # Else: a session token from TESSARO_SESSION_TOKEN, or the runner refuses.
    interrupts = InterruptToStop()
    health = None
    try:
        model = ImageModel(
            runner_id=flags.runner_id,
            nodepool_id=flags.nodepool_id,
            compute_cluster_id=flags.compute_cluster_id,
            user_id=flags.user_id,
            base_url=flags.base_url,
            pat=pat,
            num_parallel_polls=flags.workers,
        )
        line = (f"{PROGRAM}: serving {flags.base_url} as runner {flags.runner_id} "
                f"with {flags.workers} workers")
        if flags.health_port > 0:
            health = tessaro_protocol.start_health_server_thread(flags.health_port)
            line += f", health probes on port {health.port}"
        # The model is loaded: the probes may report the process started and
        # ready. The runner itself keeps is_alive.
        tessaro_protocol.HealthProbeRequestHandler.is_startup = True
        tessaro_protocol.HealthProbeRequestHandler.is_ready = True
        print(line, flush=True)
        model.start()
        tessaro_protocol.HealthProbeRequestHandler.is_ready = False
    except Exception as e:  # noqa: BLE001 - any failure is the runner's
        print(f"{PROGRAM}: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        if health is not None:
            health.stop()
        interrupts.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
