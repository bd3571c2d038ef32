"""The runner under faults, end to end.

The example text model runs as a child process against a local API, both on
loopback, and the test breaks things around it the way production does:

- the API dies (SIGKILL) and comes back on the same port and data, again and
  again, while items flow: the runner must come back within seconds of each
  return, answer no item twice, and keep its threads and descriptors flat;
- a burst of cancellations (repeated ids, unknown ids, items just handed
  out) while slow items hold every worker: nothing deadlocks, every slow
  item ends cancelled, every worker is free again and the abort pool stays
  at its size;
- SIGTERM at a random moment while items run: the runner exits 0 within
  30 s and answers (or cancels) every item it had taken.

What happened to each item is read from the local API (state, outputs,
timestamps), over gRPC with Python modules generated from
proto/tessaro_local/local_api.proto by the build's own protoc.
"""

import contextlib
import errno
import importlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import grpc
import pytest

BUILD = Path(os.environ.get("TESSARO_BUILD_DIR", "build")).resolve()
ROOT = Path(__file__).resolve().parents[2]
LOCAL_API = BUILD / "tools/local_api/tessaro-local-api"
TEXT_MODEL = BUILD / "examples/text_model/text-model"

pytestmark = pytest.mark.skipif(
    not all(p.exists() for p in (LOCAL_API, TEXT_MODEL)),
    reason="the local API or the text model is not built",
)

from tessaro_grpc import resources_pb2  # noqa: E402

# Credentials the runs hand the runner and the API. Every child logs at
# DEBUG with EXTRA_LOGS on, and none of these may appear in any line of
# output or in any file a run writes (logs, the API's database).
PAT = "pat-secret-5f1e2d9a"
SESSION_TOKEN = "session-secret-9c8b7a61"
AUTHORIZATION_VALUE = "task-credential-3e4f5a27"
SECRETS = (PAT, SESSION_TOKEN, AUTHORIZATION_VALUE)

PREDICT = resources_pb2.UNARY_UNARY
GENERATE = resources_pb2.UNARY_STREAMING


# ---------------------------------------------------------------------------
# Generic helpers


def wait_for(condition, timeout, what, interval=0.05):
    """Polls `condition` until it returns something true; fails after
    `timeout` seconds naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            names.append(Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip())
    return names


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Child:
    """A child process whose output goes to files in the test's directory."""

    def __init__(self, argv, directory, name, env=None):
        self.name = name
        self.out_path = directory / f"{name}.out"
        self.err_path = directory / f"{name}.err"
        argv = [str(a) for a in argv]
        # A binary being relinked is missing (or busy) for a moment.
        deadline = time.monotonic() + 60
        while True:
            try:
                with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                    self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                                 stderr=err, env=env)
                break
            except OSError as e:
                if e.errno not in (errno.ENOENT, errno.ETXTBSY) or time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def output(self):
        return self.out_path.read_text(errors="replace")

    def log(self, tail=4000):
        """Standard error, its last `tail` characters (None: all)."""
        text = self.err_path.read_text(errors="replace")
        return text if tail is None else text[-tail:]

    def kill(self):
        """SIGKILL and reap."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def children(tmp_path):
    """Starts child processes; every one is killed and reaped at the end,
    however the test ended."""
    started = []

    def spawn(argv, name, env=None):
        env = dict(os.environ if env is None else env, LOG_LEVEL="DEBUG", EXTRA_LOGS="true")
        child = Child(argv, tmp_path, name, env)
        started.append(child)
        return child

    yield spawn
    for child in started:
        child.kill()
    leaks = [(str(path.relative_to(tmp_path)), secret)
             for path in sorted(tmp_path.rglob("*")) if path.is_file()
             for secret in SECRETS if secret.encode() in path.read_bytes()]
    assert not leaks, f"secrets written in the clear: {leaks}"


# ---------------------------------------------------------------------------
# The local API's own gRPC service, from Python


def _tool(cache_key, name):
    cache = BUILD / "CMakeCache.txt"
    if cache.exists():
        m = re.search(rf"^{cache_key}:FILEPATH=(.+)$", cache.read_text(errors="replace"), re.M)
        if m and Path(m.group(1)).exists():
            return m.group(1)
    return shutil.which(name)


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    """tessaro_local.local_api_pb2 and _pb2_grpc: the build's, if it makes
    them, else generated here with the protoc and gRPC plugin the build
    used, beside the build's tessaro_grpc modules they import."""
    try:
        return (importlib.import_module("tessaro_local.local_api_pb2"),
                importlib.import_module("tessaro_local.local_api_pb2_grpc"))
    except ImportError:
        sys.modules.pop("tessaro_local", None)
    protoc = _tool("PROTOC", "protoc")
    plugin = _tool("GRPC_PYTHON_PLUGIN", "grpc_python_plugin")
    if not protoc or not plugin:
        pytest.skip("protoc or grpc_python_plugin is missing: no Python client of the local API")
    out = tmp_path_factory.mktemp("local_api_py")
    subprocess.run([protoc, f"-I{ROOT / 'proto'}", f"--python_out={out}", f"--grpc_out={out}",
                    f"--plugin=protoc-gen-grpc={plugin}", "tessaro_local/local_api.proto"],
                   check=True, capture_output=True, timeout=60)
    sys.path.insert(0, str(out))
    try:
        return (importlib.import_module("tessaro_local.local_api_pb2"),
                importlib.import_module("tessaro_local.local_api_pb2_grpc"))
    finally:
        sys.path.remove(str(out))


FINAL = ("SUCCEEDED", "FAILED", "CANCELLED")
# Errors the client retries: the API is being restarted.
API_DOWN = (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.DEADLINE_EXCEEDED)


class LocalApi:
    """A local API child process that can be killed and started again on the
    same port and data directory, and a client of it."""

    def __init__(self, pb, spawn, data_dir):
        self.pb2, self.pb2_grpc = pb
        self.spawn = spawn
        self.data_dir = data_dir
        self.port = 0  # the first start picks one; restarts keep it
        self.address = None
        self.started = []
        self.child = None
        self.channel = None
        self.stub = None

    def start(self):
        self.child = self.spawn(
            [LOCAL_API, "--port", self.port, "--host", "127.0.0.1", "--data-dir", self.data_dir],
            f"local-api-{len(self.started) + 1}")
        self.started.append(self.child)

        def listening():
            assert self.child.running(), f"the local API exited:\n{self.child.log()}"
            return re.search(r"^Local API listening on (\S+):(\d+)", self.child.output(), re.M)

        m = wait_for(listening, 30, "the local API to listen")
        if self.channel is None:
            self.port = int(m.group(2))
            self.address = f"{m.group(1)}:{self.port}"
            # Reconnect quickly once the API is back: the default backoff
            # (up to two minutes) would measure gRPC, not the runner.
            self.channel = grpc.insecure_channel(self.address, options=[
                ("grpc.initial_reconnect_backoff_ms", 100),
                ("grpc.min_reconnect_backoff_ms", 100),
                ("grpc.max_reconnect_backoff_ms", 300),
            ])
            self.stub = self.pb2_grpc.LocalApiStub(self.channel)
        return self

    def kill(self):
        self.child.kill()

    def restart(self):
        self.kill()
        self.start()

    def logs(self):
        """Standard error of every start so far, oldest first."""
        return "".join(child.log(tail=None) for child in self.started)

    def close(self):
        if self.channel is not None:
            self.channel.close()

    # -- calls; each retries while the API is down, up to `patience` s --

    def call(self, method, request, patience=30.0):
        deadline = time.monotonic() + patience
        while True:
            try:
                return getattr(self.stub, method)(request, timeout=5)
            except grpc.RpcError as e:
                if e.code() not in API_DOWN or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def submit(self, item_id, text, method=PREDICT):
        request = self.pb2.SubmitItemRequest(method_type=method, item_id=item_id)
        request.inputs.add().data.text.raw = text
        try:
            return self.call("SubmitItem", request).item
        except grpc.RpcError as e:
            # A submission the API stored before it died, retried.
            if e.code() != grpc.StatusCode.ALREADY_EXISTS:
                raise
            return self.get(item_id)

    def submit_task(self, item_id):
        """An auto-annotation item carrying a task credential."""
        request = self.pb2.SubmitItemRequest(method_type=PREDICT, item_id=item_id)
        task = request.auto_annotation_request
        task.task.id = item_id.split("-")[1]
        task.post_model_outputs_request.inputs.add().data.video.url = "/nonexistent/video.mp4"
        task.authorization_value = AUTHORIZATION_VALUE
        return self.call("SubmitItem", request).item

    def get(self, item_id):
        return self.call("GetItem", self.pb2.GetItemRequest(item_id=item_id)).item

    def state(self, item_id):
        return self.pb2.ItemState.Name(self.get(item_id).state)

    def items(self):
        return list(self.call("ListItems", self.pb2.ListItemsRequest(limit=0)).items)

    def runner(self, replica_id):
        for r in self.call("ListRunners", self.pb2.ListRunnersRequest()).runners:
            if r.runner_replica_id == replica_id:
                return r
        return None

    def outputs(self, item_id):
        """The stored outputs of an item that is over."""
        events = self.stub.FollowItem(self.pb2.FollowItemRequest(item_id=item_id), timeout=10)
        return [e.output for e in events if e.HasField("output")]

    def wait_final(self, item_id, timeout, what=None):
        def final():
            item = self.get(item_id)
            return item if self.pb2.ItemState.Name(item.state) in FINAL else None

        return wait_for(final, timeout, what or f"item {item_id} to end")


@pytest.fixture
def api(pb, children, tmp_path):
    local_api = LocalApi(pb, children, tmp_path / "data").start()
    yield local_api
    local_api.close()


def start_runner(spawn, api, replica_id, workers):
    """The text model against `api` with a known replica id (so that its
    items can be told from others'), once all its calls are open."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TESSARO_") and k != "MAX_CONN_ERROR_INTERVAL_SEC"}
    env["TESSARO_RUNNER_REPLICA_ID"] = replica_id
    env["TESSARO_PAT"] = PAT
    env["TESSARO_SESSION_TOKEN"] = SESSION_TOKEN
    runner = spawn([TEXT_MODEL, "--base-url", api.address, "--workers", workers],
                   f"text-model-{replica_id}", env)

    def connected():
        assert runner.running(), f"the text model exited:\n{runner.log()}"
        r = api.runner(replica_id)
        return r is not None and r.open_work_calls == workers and r.control_connected

    wait_for(connected, 30, "the text model to open its work and control calls")
    return runner


def expected_outputs(method, text):
    """The texts of the outputs the text model posts for a one-input item:
    predict, one output with the text after a sleep: prefix reversed;
    generate, one output per word of it."""
    if text.startswith("sleep:"):
        text = text.split(None, 1)[1]
    return [text[::-1]] if method == PREDICT else text.split()


def check_outputs(api, item, method, text):
    """An item that succeeded has exactly the outputs asked for, each once
    and in order; any other has a prefix of them (it was cut short)."""
    outputs = api.outputs(item.item_id)
    assert len(outputs) == item.output_count, item
    got = [o.multi_output_response.outputs[0].data.text.raw for o in outputs]
    want = expected_outputs(method, text)
    if api.pb2.ItemState.Name(item.state) == "SUCCEEDED":
        assert got == want, (item, got)
    else:
        assert got == want[:len(got)], (item, got)


def assert_every_worker_serves(api, prefix, workers, when):
    """Submits one 1.5 s item per worker and checks that they all ran at
    the same time: no worker is still busy with an earlier item (a cancelled
    one, or one whose call broke). Returns the items' ids."""
    ids = [f"{prefix}-{i}" for i in range(workers)]
    for item_id in ids:
        api.submit(item_id, "sleep:1500 ok")
    done = [api.wait_final(i, 30, f"{i} to end ({when})") for i in ids]
    assert all(api.pb2.ItemState.Name(d.state) == "SUCCEEDED" for d in done), done
    spans = [(d.item_id, d.started_at_ms, d.finished_at_ms) for d in done]
    assert max(d.started_at_ms for d in done) < min(d.finished_at_ms for d in done), (
        f"{when}: fewer than {workers} workers took work; one stayed busy: {spans}")
    return ids


# ---------------------------------------------------------------------------
# The API dies and comes back


class Flow(threading.Thread):
    """One client that keeps one item in flight: it submits a predict or a
    generate, waits until the item ends, and submits the next, riding out
    API restarts. Bounded in items and in time."""

    MAX_ITEMS = 500
    ITEM_PATIENCE = 60.0  # an item the runner never ends is a fault

    def __init__(self, api, index, stop):
        super().__init__(name=f"flow-{index}", daemon=True)
        self.api = api
        self.index = index
        self.stop = stop
        self.random = random.Random(index)
        self.items = {}  # item id -> (method, text)
        self.current = None
        self.finished = 0
        self.error = None

    def run(self):
        try:
            for n in range(self.MAX_ITEMS):
                if self.stop.is_set():
                    return
                item_id = f"flow-{self.index}-{n}"
                # Slow enough that a kill often lands while items run.
                pause = self.random.randint(20, 200)
                if self.random.random() < 0.5:
                    method, text = PREDICT, f"sleep:{pause} f{self.index}x{n}"
                else:
                    method, text = GENERATE, f"sleep:{pause // 3} a{n} b{n} c{n}"
                self.items[item_id] = (method, text)
                self.current = item_id
                self.api.submit(item_id, text, method)
                self.api.wait_final(item_id, self.ITEM_PATIENCE)
                self.finished += 1
        except BaseException as e:  # reported by the test
            self.error = e


RESTARTS = 5
RESTART_WORKERS = 3
ITEMS_BETWEEN_RESTARTS = 4  # per client


def test_runner_rides_out_api_restarts_without_duplicates_or_leaks(api, children):
    runner = start_runner(children, api, "restarts", RESTART_WORKERS)
    # A task item takes the credential through the API and the runner (the
    # text model annotates no videos, so the item fails).
    api.submit_task("task-cred1-1")
    item = api.wait_final("task-cred1-1", 20)
    assert api.pb2.ItemState.Name(item.state) == "FAILED", item
    stop = threading.Event()
    flows = [Flow(api, i, stop) for i in range(RESTART_WORKERS)]
    for flow in flows:
        flow.start()
    first = None
    try:
        for k in range(RESTARTS):
            # Kill once work has flowed since the last return, and while the
            # runner holds an item, so that work is cut off in flight.
            marks = [f.finished + ITEMS_BETWEEN_RESTARTS for f in flows]

            def flowed_and_an_item_runs():
                assert all(f.error is None for f in flows), [f.error for f in flows]
                return all(f.finished >= m for f, m in zip(flows, marks)) and any(
                    f.current and api.state(f.current) == "RUNNING" for f in flows)

            wait_for(flowed_and_an_item_runs, 30, f"items to flow before kill {k + 1}")
            api.restart()
            assert runner.running(), runner.log()

            probe = f"probe-{k}"
            api.submit(probe, "probe abc")
            item = api.wait_final(probe, 20, f"the runner to answer {probe} after restart {k + 1}")
            assert api.pb2.ItemState.Name(item.state) == "SUCCEEDED", item
            check_outputs(api, item, PREDICT, "probe abc")
            if k == 0:
                first = (thread_count(runner.pid), fd_count(runner.pid))
    finally:
        stop.set()
        for flow in flows:
            flow.join(timeout=Flow.ITEM_PATIENCE + 10)
    assert all(not f.is_alive() for f in flows), "a client thread is stuck"
    assert all(f.error is None for f in flows), [f.error for f in flows]

    # Four more restarts than at the first measurement. Each restart makes
    # the runner replace its channel and every call on it, so a leak grows
    # by at least one thread or descriptor per restart, four in all. gRPC
    # itself starts executor and timer threads on demand and retires them
    # lazily, and the old channel's socket may still be closing while its
    # replacement connects: up to 3 more of either are noise, not a leak.
    # The counts are polled so that such transients can settle.
    threads_first, fds_first = first
    wait_for(lambda: thread_count(runner.pid) <= threads_first + 3, 10,
             f"the thread count to settle (after the first restart {threads_first}, "
             f"now {thread_count(runner.pid)}: {sorted(thread_names(runner.pid))})")
    wait_for(lambda: fd_count(runner.pid) <= fds_first + 3, 10,
             f"the descriptor count to settle (after the first restart {fds_first}, "
             f"now {fd_count(runner.pid)})")

    # The control connection is back too: a cancellation reaches the model
    # again and frees its worker. (It waits a few seconds before it
    # reconnects.) The item is cancelled once the model has posted, so the
    # cancellation finds it running, not on its way.
    wait_for(lambda: api.runner("restarts").control_connected, 20,
             "the control connection to be back after the last restart")
    words = " ".join(f"w{i}" for i in range(300))
    api.submit("cancel-after-restarts", f"sleep:200 {words}", GENERATE)
    wait_for(lambda: api.get("cancel-after-restarts").output_count > 0, 20,
             "the cancellable item to post")
    api.call("CancelItem", api.pb2.CancelItemRequest(item_id="cancel-after-restarts"))
    free = assert_every_worker_serves(api, "after-restarts", RESTART_WORKERS,
                                      "after the restarts and a cancellation")

    # Every item ended exactly once, with each answer it asked for once.
    # Items the runner held when the API was killed were failed by the
    # API's next start (no call is left to answer them on); nothing else
    # may fail.
    asked = {i: t for f in flows for i, t in f.items.items()}
    asked.update({f"probe-{k}": (PREDICT, "probe abc") for k in range(RESTARTS)})
    asked["cancel-after-restarts"] = (GENERATE, f"sleep:200 {words}")
    asked.update({i: (PREDICT, "sleep:1500 ok") for i in free})
    items = [i for i in api.items() if i.item_id != "task-cred1-1"]
    assert sorted(i.item_id for i in items) == sorted(asked)
    failed = []
    for item in items:
        state = api.pb2.ItemState.Name(item.state)
        assert state in ("SUCCEEDED", "FAILED", "CANCELLED"), item
        assert state != "CANCELLED" or item.item_id == "cancel-after-restarts", item
        if state == "FAILED":
            assert item.error == "local API restarted while the item ran", item
            failed.append(item.item_id)
        check_outputs(api, item, *asked[item.item_id])
    # Only the items in hand at a kill can be lost with it.
    assert len(failed) <= RESTARTS * RESTART_WORKERS, failed
    # The runner never posted for an item its call did not carry (a replay
    # across a reconnection), nor broke another rule.
    logs = api.logs()
    assert not re.search(r"posted outputs for unknown item|malformed status|over the .*limit",
                         logs), logs[-4000:]
    assert runner.running(), runner.log()


# ---------------------------------------------------------------------------
# A burst of cancellations


CANCEL_WORKERS = 4
CANCEL_ROUNDS = 5
CANCELS_PER_ROUND = 2000  # 10 000 in all
PICKUP_RACES_PER_ROUND = 60
ABORT_POOL_SIZE = 4  # the library's abort pool (runner/cancellation.cc)


class ThreadSampler(threading.Thread):
    """Samples the threads of a process until stopped: the most seen in all,
    and the most of the abort pool's."""

    def __init__(self, pid):
        super().__init__(name="thread-sampler", daemon=True)
        self.pid = pid
        self.done = threading.Event()
        self.max_threads = 0
        self.max_abort_threads = 0

    def run(self):
        while not self.done.wait(0.01):
            with contextlib.suppress(OSError):
                names = thread_names(self.pid)
                self.max_threads = max(self.max_threads, len(names))
                self.max_abort_threads = max(self.max_abort_threads,
                                             sum(n.startswith("abort-") for n in names))

    def stop(self):
        self.done.set()
        self.join(timeout=10)


def test_a_burst_of_cancellations_frees_every_worker(api, children):
    runner = start_runner(children, api, "cancels", CANCEL_WORKERS)
    rng = random.Random(20240611)
    # Warm up: every worker and the client side of gRPC have served once.
    for i in range(CANCEL_WORKERS):
        api.submit(f"warm-{i}", "warm")
    for i in range(CANCEL_WORKERS):
        assert api.pb2.ItemState.Name(api.wait_final(f"warm-{i}", 20).state) == "SUCCEEDED"
    baseline = thread_count(runner.pid)

    sampler = ThreadSampler(runner.pid)
    sampler.start()
    try:
        for r in range(CANCEL_ROUNDS):
            # One slow item per worker, and more queued behind them: each
            # cancelled running item frees a worker, which is handed a
            # queued one that the burst may cancel just as it gets there.
            running = [f"slow-{r}-{i}" for i in range(CANCEL_WORKERS)]
            queued = [f"queued-{r}-{i}" for i in range(3 * CANCEL_WORKERS)]
            for n, item_id in enumerate(running + queued):
                api.submit(item_id, "sleep:60000 x", PREDICT if n % 2 else GENERATE)
            wait_for(lambda: all(api.state(i) == "RUNNING" for i in running), 20,
                     f"round {r}'s slow items to run")

            slow = running + queued
            unknown = [f"no-such-item-{r}-{i}" for i in range(20)]
            ids = slow + unknown
            ids += [rng.choice(slow) for _ in range(CANCELS_PER_ROUND - len(ids))]
            rng.shuffle(ids)
            # As fast as the API takes them: all in flight at once.
            futures = [(i, api.stub.CancelItem.future(api.pb2.CancelItemRequest(item_id=i),
                                                      timeout=20)) for i in ids]
            for item_id, future in futures:
                if item_id in unknown:
                    with pytest.raises(grpc.RpcError) as e:
                        future.result()
                    assert e.value.code() == grpc.StatusCode.NOT_FOUND, item_id
                else:
                    assert api.pb2.ItemState.Name(future.result().item.state) == "CANCELLED"
            for item_id in slow:
                assert api.state(item_id) == "CANCELLED", item_id
            assert runner.running(), runner.log()
            # No worker is still busy with a cancelled item: a worker stuck
            # in a 60 s sleep, or on the call of a cancelled item, leaves
            # one of these waiting for another to finish.
            assert_every_worker_serves(api, f"after-burst-{r}", CANCEL_WORKERS,
                                       f"after the burst of round {r}")

            # Cancellations that reach the runner together with their item:
            # each item is cancelled the moment the API hands it out, so the
            # notice on the control connection races the item on its work
            # call.
            for j in range(PICKUP_RACES_PER_ROUND):
                item_id = f"race-{r}-{j}"
                api.submit(item_id, "sleep:60000 x", PREDICT if j % 2 else GENERATE)
                wait_for(lambda: api.state(item_id) != "QUEUED", 20, f"{item_id} to be taken",
                         interval=0)
                cancelled = api.call("CancelItem", api.pb2.CancelItemRequest(item_id=item_id))
                assert api.pb2.ItemState.Name(cancelled.item.state) == "CANCELLED", cancelled
            assert_every_worker_serves(api, f"after-races-{r}", CANCEL_WORKERS,
                                       f"after the items cancelled on pickup in round {r}")
    finally:
        sampler.stop()

    # The abort pool never grows past its size, however many cancellations
    # come. Beyond it, gRPC may start a few executor threads on demand while
    # the control connection delivers a burst: 4 more at most.
    assert sampler.max_abort_threads <= ABORT_POOL_SIZE, sampler.max_abort_threads
    assert sampler.max_threads <= baseline + ABORT_POOL_SIZE + 4, (
        baseline, sampler.max_threads, sorted(thread_names(runner.pid)))
    assert "Abort callback raised" not in runner.log(tail=None)


# ---------------------------------------------------------------------------
# SIGTERM at a random moment


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("moment", ["busy", "idle"])
def test_sigterm_at_a_random_moment_answers_every_item_taken(api, children, moment, seed):
    """busy: the signal lands at a moment drawn from the seed while items
    run and wait (before the first pickup, in the middle of an item, as a
    worker asks for more). idle: it lands when every worker waits for work,
    just as a client submits more items, which the API may hand to the
    workers of the stopping runner."""
    rng = random.Random(seed)
    runner = start_runner(children, api, f"sigterm-{moment}-{seed}", 3)
    asked = {}  # item id -> (method, text)
    # busy: about five seconds of work for three workers, so the signal
    # always finds items running and items waiting.
    for n in range(15 if moment == "busy" else 3):
        if rng.random() < 0.5:
            method, text = PREDICT, f"sleep:{rng.randint(200, 1500)} p{n}"
        else:
            method, text = GENERATE, f"sleep:{rng.randint(50, 400)} a{n} b{n} c{n}"
        asked[f"term-{n}"] = (method, text)
        api.submit(f"term-{n}", text, method)
    if moment == "busy":
        # A moment drawn from the seed, not tied to any event.
        time.sleep(rng.uniform(0.0, 2.0))
        # A cancellation just before the signal frees a worker, which asks
        # for more work as the runner stops.
        running = [i.item_id for i in api.items()
                   if api.pb2.ItemState.Name(i.state) == "RUNNING"]
        if running:
            api.call("CancelItem", api.pb2.CancelItemRequest(item_id=rng.choice(running)))
    else:
        wait_for(lambda: all(api.state(i) == "SUCCEEDED" for i in asked), 20,
                 "the first items to be answered")
        wait_for(lambda: api.runner(f"sigterm-{moment}-{seed}").open_work_calls == 3, 10,
                 "every worker to wait for work")
    signalled_ms = time.time() * 1000
    runner.proc.send_signal(signal.SIGTERM)
    if moment == "idle":
        for n in range(3):
            asked[f"late-{n}"] = (PREDICT, f"late {n}")
            api.submit(f"late-{n}", f"late {n}")
    try:
        status = runner.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the runner did not exit within 30 s of SIGTERM:\n{runner.log()}")
    assert status == 0, runner.log()

    # The API sees the runner's last calls end a moment after it exits.
    wait_for(lambda: not any(api.pb2.ItemState.Name(i.state) == "RUNNING" for i in api.items()),
             10, "no item to be running any more")
    for item in api.items():
        state = api.pb2.ItemState.Name(item.state)
        if not item.runner_replica_id:
            # Never taken: still there for another runner.
            assert state == "QUEUED", item
            continue
        # Taken: answered in full (not cut short by the stop), or cancelled;
        # not lost with a call the stopping runner dropped.
        assert state in ("SUCCEEDED", "CANCELLED"), (
            f"{item.item_id} was handed to the runner {item.started_at_ms - signalled_ms:.0f} ms "
            f"after the signal and ended {state}: {item.error}")
        check_outputs(api, item, *asked[item.item_id])
        # A stopping runner takes no new work. (The margin covers a worker
        # whose call the API answered just as the signal arrived.)
        assert item.started_at_ms < signalled_ms + 1000, (item, signalled_ms)
