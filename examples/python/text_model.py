#!/usr/bin/env python3
"""text-model in Python: the example text model served by the runner library.

predict reverses each input's text and counts its characters, generate
streams the words of the text one output at a time, stream echoes every
chunk the client sends.

Outputs (one Output per input, its input.id set to the input's id):
  predict   data.text.raw   = the text reversed, by Unicode code point
            data.int_value  = number of code points in the text
  generate  one RunnerItemOutput per word (split at ASCII whitespace), in
            order over all inputs, each with one Output whose data.text.raw
            is the word
  stream    one RunnerItemOutput per chunk, its Outputs carrying the chunk's
            inputs' data unchanged
An input without text gets an Output whose status is FAILURE, with a
description naming the input; the response status is then FAILURE too, with
the first such description. generate of such an item yields only that
failure.

Slow mode, for trying out cancellation: a text that starts with "sleep:<ms>"
followed by whitespace (or nothing) makes predict wait <ms> milliseconds for
that input and generate wait <ms> before each of its words. The prefix
itself is not reversed, counted or split. A cancelled item stops waiting at
once, and predict then fails with "cancelled". generate checks for a
cancellation before every word, waiting or not, so a very long text stops
as promptly.

Threads: the model operations run on the runner's worker threads, several at
once; they share only the model's ItemCancellations, which guards itself.

Run it (flags fall back to the environment variables of the C++ program):
  PYTHONPATH=build/python python3 examples/python/text_model.py \
      --base-url 127.0.0.1:7811 --workers 2
"""

import argparse
import collections
import contextlib
import os
import re
import signal
import sys
import threading

import tessaro_protocol
from tessaro_grpc import service_pb2, status_code_pb2

PROGRAM = "text-model"
DEFAULT_RUNNER_ID = "local-text-runner"
DEFAULT_BASE_URL = "https://api.tessaro.ai"
# The PAT a local API accepts; used only for a loopback base URL.
LOOPBACK_PAT = "local-pat"

# ASCII whitespace only: str.split() would also split at Unicode spaces,
# which the C++ model keeps inside a word.
_SPACE = " \t\n\r\f\v"
_WORD = re.compile(f"[^{_SPACE}]+")
# [0-9], not \d: other scripts' digits do not make a delay. The number must
# be followed by whitespace or the end of the text.
_SLOW_PREFIX = re.compile(f"sleep:(-?[0-9]+)(?=[{_SPACE}]|\\Z)")
_INT64_MAX = 2**63 - 1


def reverse_code_points(text):
    """`text` with its code points in reverse order (combining marks end up
    before their base character)."""
    return text[::-1]


def split_words(text):
    """The maximal runs of characters other than ASCII whitespace."""
    return _WORD.findall(text)


def parse_slow_text(text):
    """(delay in ms, rest of the text) of a "sleep:<ms>" prefix; (0, text)
    when there is none. A number that is negative or does not fit an int64
    is no prefix: the text stays whole."""
    match = _SLOW_PREFIX.match(text)
    if not match:
        return 0, text
    ms = int(match.group(1))
    if ms < 0 or ms > _INT64_MAX:
        return 0, text
    return ms, text[match.end():].lstrip(_SPACE)


class CancelToken:
    """The cancelled flag of one item in progress."""

    def __init__(self):
        self._cancelled = threading.Event()

    def cancelled(self):
        return self._cancelled.is_set()

    def sleep_for(self, ms):
        """Waits `ms` milliseconds unless the item is cancelled first; False
        when it was cancelled (before or during the wait)."""
        # Event.wait() refuses timeouts beyond TIMEOUT_MAX.
        return not self._cancelled.wait(min(ms / 1000.0, threading.TIMEOUT_MAX))

    def cancel(self):
        self._cancelled.set()


class ItemCancellations:
    """Which items the model is serving, so that a cancellation from the API
    reaches the code that works on one. cancel() runs on the library's abort
    pool while a worker waits on the item's token."""

    # Cancellations of items not being served yet that are remembered: the
    # library may run the abort callback just before the worker that took
    # the item gets to begin(), which then hands out a cancelled token.
    REMEMBERED_CANCELLATIONS = 1000

    def __init__(self):
        self._mu = threading.Lock()
        self._items = {}  # item id -> [token, open scopes]
        self._early = collections.OrderedDict()  # cancelled before begin()

    @contextlib.contextmanager
    def begin(self, item_id):
        """Registers `item_id` as being served while the block runs and
        yields its token. Scopes of one id share a token; an empty id (work
        outside a request) gets one of its own that nothing cancels."""
        if not item_id:
            yield CancelToken()
            return
        with self._mu:
            entry = self._items.get(item_id)
            if entry is None:
                entry = self._items[item_id] = [CancelToken(), 0]
                if self._early.pop(item_id, None) is not None:
                    entry[0].cancel()
            entry[1] += 1
        try:
            yield entry[0]
        finally:
            with self._mu:
                entry[1] -= 1
                if entry[1] == 0:
                    del self._items[item_id]

    def __contains__(self, item_id):
        """Whether `item_id` is being served."""
        with self._mu:
            return item_id in self._items

    def cancel(self, item_id):
        """Cancels `item_id`, now or when it begins; idempotent."""
        with self._mu:
            entry = self._items.get(item_id)
            if entry is None and item_id:
                self._early[item_id] = True
                while len(self._early) > self.REMEMBERED_CANCELLATIONS:
                    self._early.popitem(last=False)
        if entry:
            entry[0].cancel()


def _success():
    out = service_pb2.RunnerItemOutput()
    out.multi_output_response.status.code = status_code_pb2.SUCCESS
    return out


def _failure(description):
    out = service_pb2.RunnerItemOutput()
    out.multi_output_response.status.code = status_code_pb2.FAILURE
    out.multi_output_response.status.description = description
    return out


def _add_output(out, model_input):
    output = out.multi_output_response.outputs.add()
    output.status.code = status_code_pb2.SUCCESS
    output.input.id = model_input.id
    return output


def _no_text_error(model_input):
    name = f"input '{model_input.id}'" if model_input.id else "an input without id"
    return f"{name} has no text; the text model reads data.text.raw"


def _fail(out, output, description):
    """Marks `output` failed and the whole response with it, unless an
    earlier failure already named itself there."""
    output.status.code = status_code_pb2.FAILURE
    output.status.description = description
    status = out.multi_output_response.status
    if status.code != status_code_pb2.FAILURE:
        status.code = status_code_pb2.FAILURE
        status.description = description


def _inputs(runner_item):
    return runner_item.post_model_outputs_request.inputs


class TextModel(tessaro_protocol.BaseRunner):
    def __init__(self, **options):
        super().__init__(**options)
        # Public: a host program may ask which items are being served.
        self.cancellations = ItemCancellations()
        # Process-wide: the last model made owns it. The callback holds the
        # registry, not the model, and runs on the library's abort pool.
        tessaro_protocol.register_item_abort_callback(self.cancellations.cancel)

    def get_runner_item_output_for_status(self, status):
        out = service_pb2.RunnerItemOutput()
        out.multi_output_response.status.CopyFrom(status)
        return out

    def runner_item_predict(self, runner_item):
        with self.cancellations.begin(tessaro_protocol.get_item_id()) as token:
            out = _success()
            for model_input in _inputs(runner_item):
                output = _add_output(out, model_input)
                if not model_input.data.HasField("text"):
                    _fail(out, output, _no_text_error(model_input))
                    continue
                delay, text = parse_slow_text(model_input.data.text.raw)
                if delay > 0 and not token.sleep_for(delay):
                    return _failure("cancelled")
                output.data.text.raw = reverse_code_points(text)
                output.data.int_value = len(text)
            return out

    def runner_item_generate(self, runner_item):
        # The body runs when the worker pulls the first output, on the worker
        # thread that knows the item's id.
        for model_input in _inputs(runner_item):
            if not model_input.data.HasField("text"):
                out = _success()
                _fail(out, _add_output(out, model_input), _no_text_error(model_input))
                yield out
                return
        with self.cancellations.begin(tessaro_protocol.get_item_id()) as token:
            for model_input in _inputs(runner_item):
                delay, text = parse_slow_text(model_input.data.text.raw)
                for word in split_words(text):
                    # After a cancellation the library may go on pulling, so
                    # the generator ends by itself rather than make the rest.
                    go_on = token.sleep_for(delay) if delay > 0 else not token.cancelled()
                    if not go_on:
                        return
                    out = _success()
                    _add_output(out, model_input).data.text.raw = word
                    yield out

    def runner_item_stream(self, requests):
        for chunk in requests:
            out = _success()
            for model_input in _inputs(chunk):
                _add_output(out, model_input).data.CopyFrom(model_input.data)
            yield out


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
        prog=PROGRAM, description="Example Tessaro runner: reverses, splits and echoes text")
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
    """Serves the text model until SIGTERM or Ctrl-C. Returns the exit
    status: 0 after a graceful stop, 1 when the runner could not be made or
    failed, 2 for bad flags (argparse exits with it itself)."""
    flags = parse_flags(sys.argv[1:] if argv is None else argv)
    pat = flags.pat or (LOOPBACK_PAT if is_loopback_base_url(flags.base_url) else None)
    # Else: a session token from TESSARO_SESSION_TOKEN, or the runner refuses.
    interrupts = InterruptToStop()
    health = None
    try:
        model = TextModel(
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
