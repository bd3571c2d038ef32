"""Runner library: Python model code derives from BaseRunner.

The C++ runner does all protocol work; the model operations
(runner_item_predict, runner_item_generate, runner_item_stream and
get_runner_item_output_for_status) take and return the generated
tessaro_grpc.service_pb2 messages.

    class MyModel(tessaro_protocol.BaseRunner):
        def runner_item_predict(self, runner_item): ...
        def runner_item_generate(self, runner_item): yield ...
        def runner_item_stream(self, requests): for r in requests: yield ...
        def get_runner_item_output_for_status(self, status): ...

    MyModel(runner_id=..., nodepool_id=..., compute_cluster_id=...,
            user_id=..., pat=..., base_url=...).start()

Threads: the model operations run on the runner's worker threads, several
at once, each holding the GIL only while it runs Python code; a worker
thread is known to Python from its first item to its end, so threading.local
data lasts from one item to the next. start() runs
with the GIL released until the runner stops; stop() may be called from any
thread, also from model code. A Python exception in a model operation
becomes the item's error output (str() of it as the details, its traceback,
which names its type, as the stack trace) and the runner goes on; an output generator that the runner stops pulling early is
closed, so its finally blocks run. get_item_id() names the item of the
calling worker thread (None on other threads).

Signals: constructing a runner installs the library's SIGTERM handler, which
replaces a Python one: SIGTERM stops every runner of the process gracefully
(the items in hand are finished and posted, then start() returns). While a
start() runs, Ctrl-C belongs to the library, not to Python: every runner
whose start() runs is force-stopped and the process exits with status 130
at once (_exit), without a KeyboardInterrupt: Python finally blocks and
atexit handlers do not run and output Python has not flushed is lost.
Python's SIGINT handling is restored when the last running start() returns
(runners may run at once, each on a thread of its own).

Health and serving: start_health_server_thread() answers a container
orchestrator's probes from HealthProbeRequestHandler's class-wide flags
(is_alive, is_ready, is_startup), which the runner keeps up to date;
GRPCServer configures a grpcio server for services of the model's own.

Videos: a runner annotates the video of an item that carries an
auto-annotation request with its own runner_item_predict, and uploads the
annotations (AutoAnnotationTask(item_id, request, runner, base_url=...)
drives one such task directly).

Metrics: GET /metrics of the health server serves the process's Prometheus
metrics, the runner's (tessaro_runner_*) and model code's own, which it adds
through tessaro_protocol.metrics in prometheus_client's style:

    from tessaro_protocol import metrics
    tokens = metrics.Counter("my_model_tokens_total", "Tokens made.", ["kind"])
    tokens.labels("output").inc(n)

Counter, Gauge and Histogram raise ValueError at once for an invalid name or
label name, a name registered as another type, or bad buckets; metrics.scrape()
gives the text that /metrics serves.

Exit: an interpreter that exits while runners still run (on daemon
threads) or AutoAnnotationTasks still annotate stops them gracefully first,
from an atexit handler (a task's pending annotations are still uploaded;
wait for is_done() to annotate the whole video). After that handler the
library's threads no longer call into Python: abort callbacks are dropped
and probe handlers answer from the flags.
"""
import sys

# The extension first: it holds the C++ code generated from the same .proto
# files as tessaro_grpc, and the Python message classes made once it is
# loaded are backed by that code instead of by messages built from
# descriptors at run time, which parse and serialize several times slower
# (every item crosses the boundary so). The extension imports the message
# modules itself; tessaro_grpc loads the extension first in turn, for model
# code that imports the messages before this package.
from tessaro_protocol._tessaro_protocol import (
    AutoAnnotationTask,
    BaseRunner,
    HealthProbeRequestHandler,
    HealthServerThread,
    RequestIterator,
    extract_task_id_from_runner_item_id,
    get_item_id,
    metrics,
    register_item_abort_callback,
    shutdown_abort_executor,
    start_health_server_thread,
    __version__,
)
import tessaro_grpc.service_pb2  # noqa: F401  (the model operations' arguments)
import tessaro_grpc.status_pb2  # noqa: F401
from tessaro_protocol.grpc_server import GRPCServer

# The compiled submodule, importable by its public name as well
# ("from tessaro_protocol.metrics import Counter").
sys.modules[__name__ + ".metrics"] = metrics

__all__ = [
    "AutoAnnotationTask",
    "BaseRunner",
    "GRPCServer",
    "HealthProbeRequestHandler",
    "HealthServerThread",
    "RequestIterator",
    "extract_task_id_from_runner_item_id",
    "get_item_id",
    "metrics",
    "register_item_abort_callback",
    "shutdown_abort_executor",
    "start_health_server_thread",
]
