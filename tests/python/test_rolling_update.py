"""A rolling update of a runner's replicas under load, on loopback.

Three replicas of the text model serve one runner of a local API while
clients submit predict, generate and stream items one after another. The
replicas are then replaced one at a time, as a Kubernetes Deployment with
maxSurge 1 and maxUnavailable 0 does it: a new replica starts, and once its
readiness probe answers 200 the oldest one gets SIGTERM, says it is not
ready, finishes the items in hand and exits 0 within its grace period. No
item may be lost, fail, or run twice; the latency the update adds is
reported.

The replicas are text-model processes, or pods that `podman play kube`
plays from the runner's own Deployment (deploy/kubernetes/runner), one
Deployment per replica, on the host's network; stopping a pod as the
kubelet does, with the Deployment's grace period, shows that its probes,
environment and security settings drain a replica cleanly.
"""

import os
import signal
import statistics
import subprocess
import sys
import threading
import time
import uuid
from dataclasses import dataclass, field

import grpc
import pytest
import yaml

sys.path.insert(0, os.path.dirname(__file__))

from local_stack import (  # noqa: E402
    BUILD,
    TEXT_MODEL,
    Process,
    free_port,
    local_api_modules,
    probe,
    requires_local_tools,
    start_local_api,
    wait_for,
)
from runner_image import (  # noqa: E402
    env_value,
    played_runner_deployment,
    podman,
    podman_env,
    require_image,
)
from tessaro_grpc import resources_pb2, service_pb2, status_code_pb2  # noqa: E402

pytestmark = requires_local_tools

RUNNER_ID = "rolling-text-runner"
REPLICAS = 3
WORKERS = 2  # of each replica
SUBMITTERS = 4  # fewer than the workers: the baseline does not queue
GRACE_S = 150  # the pod's terminationGracePeriodSeconds
# Items take 300 to 400 ms, in the model or, for a stream, between its
# client's chunks, so that a replica told to stop has some in hand.
STEP_MS = 100
# Safety bounds of the load; the test stops it long before.
MAX_ITEMS_PER_SUBMITTER = 200
MAX_LOAD_S = 90
KINDS = ("predict", "generate", "stream")


def now_ms():
    return int(time.time() * 1000)


def text_input(input_id, text):
    item_input = resources_pb2.Input(id=input_id)
    item_input.data.text.raw = text
    return item_input


def model_output(*outputs):
    """A RunnerItemOutput that succeeded with `outputs`, (input id, Data)
    pairs, as the text model posts it."""
    posted = service_pb2.RunnerItemOutput()
    response = posted.multi_output_response
    response.status.code = status_code_pb2.SUCCESS
    for input_id, data in outputs:
        output = response.outputs.add()
        output.status.code = status_code_pb2.SUCCESS
        output.input.id = input_id
        output.data.CopyFrom(data)
    return posted


def text_data(text, int_value=0):
    data = resources_pb2.Data(int_value=int_value)
    data.text.raw = text
    return data


@dataclass
class Plan:
    """What a client sends for one item and what the model answers."""
    method: int
    chunks: list  # lists of Inputs; the first goes with the submission
    expected: list  # the RunnerItemOutputs, in order


def plan_item(kind, item_id):
    """Every text carries the item id, so that an output posted for the
    wrong item shows. Items have one input each: a replica runs at most as
    many inputs at once as it has workers (TESSARO_MAX_BATCH_SIZE), and an
    item of more would hold up the other worker's and blur the latency the
    update adds."""
    if kind == "predict":
        text = f"{item_id} héllo wörld"
        inputs = [text_input("text", f"sleep:{4 * STEP_MS} {text}")]
        expected = [model_output(("text", text_data(text[::-1], len(text))))]
        return Plan(resources_pb2.UNARY_UNARY, [inputs], expected)
    if kind == "generate":
        words = [item_id, "alpha", "béta", "γ"]
        inputs = [text_input("words", f"sleep:{STEP_MS} " + " ".join(words))]
        expected = [model_output(("words", text_data(w))) for w in words]
        return Plan(resources_pb2.UNARY_STREAMING, [inputs], expected)
    chunks = [[text_input(f"c{k}", f"{item_id} chunk {k}")] for k in range(4)]
    expected = [model_output((c[0].id, c[0].data)) for c in chunks]
    return Plan(resources_pb2.STREAMING_STREAMING, chunks, expected)


@dataclass
class Outcome:
    """What a client saw of one item."""
    item_id: str
    kind: str
    expected: list
    states: list = field(default_factory=list)  # ItemInfo of each state event
    outputs: list = field(default_factory=list)  # (output_index, RunnerItemOutput)
    errors: list = field(default_factory=list)  # calls to the local API that failed
    ends: list = field(default_factory=list)  # the states among `states` that end the item
    done: bool = False

    def final(self):
        """The ItemInfo of the item's end, or None."""
        return self.ends[-1] if self.ends else None


class Load:
    """Clients that each submit one item after another, following each to
    its end, until stopped (or a bound is reached).

    Threads: start() starts one per submitter; stop() joins them.
    """

    def __init__(self, pb, stub):
        self._pb = pb
        self._stub = stub
        self._lock = threading.Lock()
        self._outcomes = []
        self._stop = threading.Event()
        self._threads = []

    def start(self):
        for n in range(SUBMITTERS):
            thread = threading.Thread(target=self._submit, args=(n,), name=f"submitter-{n}")
            thread.start()
            self._threads.append(thread)

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()
        self._threads.clear()

    def outcomes(self):
        with self._lock:
            return list(self._outcomes)

    def finished_since(self, since_ms):
        return sum(1 for o in self.outcomes()
                   if o.done and o.final() is not None and o.final().finished_at_ms >= since_ms)

    def _submit(self, n):
        deadline = time.monotonic() + MAX_LOAD_S
        for count in range(MAX_ITEMS_PER_SUBMITTER):
            if self._stop.is_set() or time.monotonic() > deadline:
                return
            # Each submitter starts with another kind: all run at once.
            self._run(f"s{n}-{count}", KINDS[(n + count) % len(KINDS)])

    def _run(self, item_id, kind):
        pb = self._pb
        plan = plan_item(kind, item_id)
        outcome = Outcome(item_id, kind, plan.expected)
        with self._lock:
            self._outcomes.append(outcome)
        try:
            self._stub.SubmitItem(
                pb.SubmitItemRequest(method_type=plan.method, inputs=plan.chunks[0],
                                     item_id=item_id),
                timeout=30)
            # Followed from the start: every state change is seen.
            events = self._stub.FollowItem(pb.FollowItemRequest(item_id=item_id), timeout=60)
        except grpc.RpcError as e:
            outcome.errors.append(f"submitting: {e.code().name}: {e.details()}")
            outcome.done = True
            return
        try:
            for k, chunk in enumerate(plan.chunks[1:], 1):
                # The client's think time between chunks keeps the stream
                # open long enough to be in hand when its replica stops.
                time.sleep(STEP_MS / 1000)
                self._stub.SendChunk(
                    pb.SendChunkRequest(item_id=item_id, inputs=chunk,
                                        end=k == len(plan.chunks) - 1),
                    timeout=30)
        except grpc.RpcError as e:
            outcome.errors.append(f"sending a chunk: {e.code().name}: {e.details()}")
        try:
            for event in events:
                if event.HasField("state"):
                    outcome.states.append(event.state)
                else:
                    outcome.outputs.append((event.output_index, event.output))
        except grpc.RpcError as e:
            outcome.errors.append(f"following: {e.code().name}: {e.details()}")
        outcome.ends = [s for s in outcome.states
                        if s.state in (pb.SUCCEEDED, pb.FAILED, pb.CANCELLED)]
        outcome.done = True


class ProcessReplica:
    """A text-model process serving the runner, with its own probe port."""

    runner_id = RUNNER_ID
    workers = WORKERS
    grace_s = GRACE_S

    def __init__(self, directory, address, number):
        self.id = f"replica-{number}"
        self.health_port = free_port()
        self.process = Process(
            [TEXT_MODEL, "--base-url", address, "--runner-id", RUNNER_ID, "--workers", WORKERS,
             "--health-port", self.health_port],
            directory, self.id, env=dict(os.environ, TESSARO_RUNNER_REPLICA_ID=self.id))

    def running(self):
        return self.process.proc.poll() is None

    def ready(self):
        assert self.running(), f"{self.id} exited: {self.process.errors()[-2000:]}"
        return probe(self.health_port) == 200

    def sigterm(self):
        self.process.proc.send_signal(signal.SIGTERM)

    def wait_exit(self, timeout):
        """The exit status once the replica exits; None when it was still
        running after `timeout` seconds and had to be killed."""
        try:
            return self.process.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.proc.kill()
            self.process.proc.wait()
            return None

    def stop(self):
        return self.process.stop()

    def log(self):
        return self.process.output() + self.process.errors()


class PodReplica:
    """A pod that `podman play kube` plays from the runner's Deployment, as
    the kubelet would run one replica; its runner container's entrypoint
    (tini) passes the stop's SIGTERM on. The replica id is the pod's name,
    which the Deployment hands the runner."""

    def __init__(self, directory, address, number):
        name = f"tessaro-rolling-{uuid.uuid4().hex[:8]}-{number}"
        self.health_port = free_port()
        deployment = played_runner_deployment(name, address, self.health_port)
        self.runner_id = env_value(deployment, "TESSARO_RUNNER_ID")
        self.workers = int(env_value(deployment, "TESSARO_WORKERS"))
        self.grace_s = deployment["spec"]["template"]["spec"]["terminationGracePeriodSeconds"]
        self.id = self.container = None  # podman names them when it plays the pod
        self.manifest = directory / f"{name}.yaml"
        self.manifest.write_text(yaml.safe_dump(deployment))
        self._stopping = None  # the `podman pod stop` under way
        self._exit_status = None

    def play(self):
        played = podman("play", "kube", self.manifest).stdout.split()
        pod = played[played.index("Pod:") + 1]
        self.id = podman("pod", "inspect", "--format", "{{.Name}}", pod).stdout.strip()
        self.container = f"{self.id}-runner"

    def running(self):
        state = podman("inspect", "--format", "{{.State.Running}}", self.container, check=False)
        return state.stdout.strip() == "true"

    def ready(self):
        if probe(self.health_port) == 200:
            return True
        assert self.running(), f"{self.id} exited: {self.log()[-2000:]}"
        return False

    def sigterm(self):
        self._stopping = subprocess.Popen(
            ["podman", "pod", "stop", "--time", str(self.grace_s), self.id],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True, env=podman_env())

    def wait_exit(self, timeout):
        """The runner container's exit status once the pod stopped; None
        when the stop outlasted `timeout` seconds."""
        if self._stopping.returncode is not None:
            return self._exit_status
        try:
            # Past the grace period podman kills the container itself.
            _, errors = self._stopping.communicate(timeout=timeout + 30)
        except subprocess.TimeoutExpired:
            self._stopping.kill()
            self._stopping.communicate()
            return None
        assert self._stopping.returncode == 0, f"podman pod stop {self.id}: {errors}"
        state = podman("inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}",
                       self.container).stdout.split()
        self._exit_status = int(state[1]) if state[0] == "exited" else None
        return self._exit_status

    def stop(self):
        if self._stopping is None:
            self.sigterm()
        return self.wait_exit(self.grace_s)

    def remove(self):
        podman("play", "kube", "--down", self.manifest, check=False)
        if self.id is not None:
            podman("pod", "rm", "--force", "--time", "0", self.id, check=False)

    def log(self):
        logs = podman("logs", self.container, check=False)
        return logs.stdout + logs.stderr


@dataclass
class Drain:
    """How one old replica stopped."""
    replica: str
    sigterm_ms: int
    readiness: object  # its probe's answer once it stopped taking work; None: no answer
    exit_code: object  # None: still running after the grace period
    seconds: float


def runner_state(pb, stub, replica):
    """The local API's RunnerInfo of a replica, or None."""
    for runner in stub.ListRunners(pb.ListRunnersRequest(), timeout=10).runners:
        if runner.runner_id == replica.runner_id and runner.runner_replica_id == replica.id:
            return runner
    return None


def fresh_item_on(pb, stub, replica_id):
    """Whether the replica started an item in the last STEP_MS: one it will
    still have in hand for a while."""
    now = now_ms()
    return any(item.state == pb.RUNNING and item.runner_replica_id == replica_id
               and now - item.started_at_ms < STEP_MS
               for item in stub.ListItems(pb.ListItemsRequest(limit=0), timeout=10).items)


def terminate(pb, stub, replica):
    """SIGTERMs the replica, checks its readiness once it stops taking work,
    and waits for it to exit."""
    sigterm_ms = now_ms()
    started = time.monotonic()
    replica.sigterm()
    # The runner handles the signal on a thread of its own, and until then
    # it may still answer ready. Closing its control connection shows it
    # began to stop; it may as well have said not ready or exited first.

    def stopping():
        if not replica.running() or probe(replica.health_port) != 200:
            return True
        state = runner_state(pb, stub, replica)
        return state is None or not state.control_connected

    wait_for(stopping, timeout=replica.grace_s, what=f"{replica.id} to begin stopping")
    readiness = probe(replica.health_port) if replica.running() else "exited"
    exit_code = replica.wait_exit(replica.grace_s - (time.monotonic() - started))
    return Drain(replica.id, sigterm_ms, readiness, exit_code, time.monotonic() - started)


def latency_ms(info):
    return info.finished_at_ms - info.submitted_at_ms


def added_latency(outcomes, update_start_ms, update_end_ms):
    """(worst added ms, baseline p50 ms, update max ms), from the kind of
    item whose slowest one that overlapped the update took longest beyond
    the median of its kind before the update."""
    worst = None
    for kind in KINDS:
        ends = [o.final() for o in outcomes if o.kind == kind and o.final() is not None]
        baseline = [latency_ms(e) for e in ends if e.finished_at_ms < update_start_ms]
        during = [latency_ms(e) for e in ends
                  if e.submitted_at_ms <= update_end_ms and e.finished_at_ms >= update_start_ms]
        if not baseline or not during:
            continue
        p50 = statistics.median(baseline)
        candidate = (max(during) - p50, p50, max(during))
        if worst is None or candidate[0] > worst[0]:
            worst = candidate
    return worst


def item_problems(pb, outcome, listed):
    """What went wrong with one item, as its client and the local API's list
    saw it; empty when it ran once and succeeded with the model's outputs."""
    problems = list(outcome.errors)
    if len(outcome.ends) != 1:
        problems.append(f"{len(outcome.ends)} ends seen")
    for end in outcome.ends:
        if end.state != pb.SUCCEEDED:
            problems.append(f"ended {pb.ItemState.Name(end.state)}: {end.error}")
    indices = [index for index, _ in outcome.outputs]
    if indices != list(range(len(indices))):
        problems.append(f"output indices {indices}")
    posted = [output for _, output in outcome.outputs]
    if len(posted) != len(outcome.expected):
        problems.append(f"{len(posted)} outputs, {len(outcome.expected)} expected")
    elif posted != outcome.expected:
        problems.append("outputs differ from the model's")
    if listed is None:
        problems.append("not listed by the local API")
    elif listed.state != pb.SUCCEEDED or listed.output_count != len(outcome.expected):
        problems.append(f"listed {pb.ItemState.Name(listed.state)} with "
                        f"{listed.output_count} outputs")
    return problems


def item_story(pb, outcome, api_log, replicas):
    """An item's states, the local API's log lines about it, and the last
    lines of the replicas it ran on: what a failure report needs."""
    lines = [f"item {outcome.item_id} ({outcome.kind}):"]
    for state in outcome.states:
        lines.append(f"  {pb.ItemState.Name(state.state)} replica={state.runner_replica_id!r} "
                     f"started={state.started_at_ms} finished={state.finished_at_ms} "
                     f"outputs={state.output_count} error={state.error!r}")
    lines += [f"  api: {line}" for line in api_log.splitlines()
              if f"Item {outcome.item_id} " in line or f"item {outcome.item_id}" in line]
    for replica_id in sorted({s.runner_replica_id for s in outcome.states} - {""}):
        if replica_id in replicas:
            lines += [f"  {replica_id}: {line}"
                      for line in replicas[replica_id].log().splitlines()[-12:]]
    return "\n".join(lines)


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    """The local API's own messages and stub."""
    return local_api_modules(tmp_path_factory.mktemp("local_api_modules"))


@pytest.fixture
def start_replica(replica_kind, tmp_path):
    """start_replica(address, number) starts a replica of the kind the test
    runs with and returns it; pods are removed afterwards, whatever
    happened."""
    if replica_kind == "process":
        yield lambda address, number: ProcessReplica(tmp_path, address, number)
        return
    require_image()
    pods = []

    def play(address, number):
        pod = PodReplica(tmp_path, address, number)
        pods.append(pod)
        pod.play()
        return pod

    try:
        yield play
    finally:
        for pod in pods:
            pod.remove()


@pytest.fixture
def local_api(tmp_path, pb):
    """(Process, stub) of a local API."""
    api, address = start_local_api(tmp_path, tmp_path / "data")
    channel = grpc.insecure_channel(address)
    try:
        yield api, address, pb[1].LocalApiStub(channel)
    finally:
        channel.close()
        assert api.stop() == 0, api.errors()[-2000:]


@pytest.mark.parametrize("replica_kind", ["process", "podman-play-kube"])
def test_rolling_update_under_load_runs_every_item_once(pb, local_api, start_replica,
                                                        replica_kind, record_property):
    messages = pb[0]
    api, address, stub = local_api
    replicas = {}  # every replica started, by id
    serving = []  # oldest first
    drains = []
    load = Load(messages, stub)
    try:
        for number in range(1, REPLICAS + 1):
            replica = start_replica(address, number)
            replicas[replica.id] = replica
            serving.append(replica)
        for replica in serving:
            wait_for(replica.ready, what=f"{replica.id} to be ready")
            wait_for(lambda: getattr(runner_state(messages, stub, replica),
                                     "open_work_calls", 0) == replica.workers,
                     what=f"{replica.id} to poll for work")

        load.start()
        # A baseline of a few items of each kind.
        start_ms = now_ms()
        wait_for(lambda: load.finished_since(start_ms) >= 4 * len(KINDS),
                 what="the baseline items")

        update_start_ms = now_ms()
        for number in range(REPLICAS + 1, 2 * REPLICAS + 1):
            new = start_replica(address, number)
            replicas[new.id] = new
            wait_for(new.ready, what=f"{new.id} to be ready")
            serving.append(new)
            old = serving.pop(0)
            # A stop with nothing in hand drains nothing.
            wait_for(lambda: fresh_item_on(messages, stub, old.id),
                     what=f"an item to start on {old.id}")
            drains.append(terminate(messages, stub, old))
        update_end_ms = now_ms()

        wait_for(lambda: load.finished_since(update_end_ms) >= 2 * SUBMITTERS,
                 what="items after the update")
    finally:
        load.stop()
        final_exits = {r.id: r.stop() for r in replicas.values()}

    outcomes = load.outcomes()
    worst = added_latency(outcomes, update_start_ms, update_end_ms)
    assert worst is not None, "no item of a kind both before and during the update"
    added, p50, update_max = worst
    line = (f"rolling update of {replica_kind} replicas: worst added latency {added:.0f} ms "
            f"(baseline p50 {p50:.0f} ms, update max {update_max:.0f} ms), {len(outcomes)} items")
    print(line)
    (BUILD / f"rolling_update_report-{replica_kind}.txt").write_text(line + "\n")
    record_property("worst_added_latency_ms", round(added))
    record_property("baseline_p50_ms", round(p50))
    record_property("update_max_ms", round(update_max))
    record_property("items", len(outcomes))

    # Everything that went wrong, in one report: an item gone wrong is best
    # read beside how the replicas stopped.
    failures = []
    listed = {i.item_id: i for i in stub.ListItems(messages.ListItemsRequest(limit=0)).items}
    api_log = api.output() + api.errors()
    for outcome in outcomes:
        problems = item_problems(messages, outcome, listed.get(outcome.item_id))
        if problems:
            failures.append("; ".join(problems) + "\n" +
                            item_story(messages, outcome, api_log, replicas))
    unknown = sorted(set(listed) - {o.item_id for o in outcomes})
    if unknown:
        failures.append(f"items no client submitted: {unknown}")
    for drain in drains:
        if drain.exit_code != 0 or drain.seconds >= replicas[drain.replica].grace_s:
            failures.append(f"{drain.replica} exited {drain.exit_code} after "
                            f"{drain.seconds:.1f} s:\n" + replicas[drain.replica].log()[-3000:])
        if drain.readiness == 200:
            failures.append(f"{drain.replica} answered ready while it stopped")
    # An update that stopped no replica with work in hand tested no drain.
    if not any(o.final() is not None and o.final().runner_replica_id == d.replica
               and o.final().started_at_ms <= d.sigterm_ms < o.final().finished_at_ms
               for o in outcomes for d in drains):
        failures.append("no replica had an item in hand when it got SIGTERM")
    for replica in serving:
        if final_exits[replica.id] != 0:
            failures.append(f"{replica.id} exited {final_exits[replica.id]}")
    timeline = "\n".join(f"{d.replica}: SIGTERM at {d.sigterm_ms} ms, exit {d.exit_code} after "
                         f"{d.seconds:.2f} s, readiness once stopping: {d.readiness}"
                         for d in drains)
    assert not failures, (f"{len(failures)} failures, {len(outcomes)} items:\n" +
                          "\n".join(failures[:12]) + "\n" + timeline)
