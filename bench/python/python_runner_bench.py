#!/usr/bin/python3
"""Items per second through the Python front, next to the references.

Three clients take unary items from the same loopback API (a C++ server,
bench_api_server), with 1 and then 4 workers:

  python runner   a BaseRunner subclassed in Python whose model does nothing
  grpcio loop     a pure-Python client written with grpcio that performs the
                  runner's call sequence (start message, read the item, post
                  the output, close) without the runner
  C++ runner      the same no-op model written in C++ (its own process)

The server measures each item's latency from sending it to receiving its
output; the Python boundary's share is the Python runner's latency minus the
C++ runner's. The machine's load varies from second to second, so the
clients take turns over several rounds and each figure is the median over
its rounds.

With --paired, a warm-up round (not counted) comes first, the order of the
clients is reversed every other round, and the rounds' own ratios of the
Python runner's items per second to each reference's are printed as lines
scripts/bench collects:

    RATIO <name> median=<x> min=<y> max=<z> rounds=<n>

    /usr/bin/python3 bench/python/python_runner_bench.py [--paired] [seconds per run] [rounds]

The build directory is TESSARO_BUILD_DIR, or build/ beside this tree.
"""

import argparse
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("TESSARO_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
sys.path.insert(0, os.path.join(BUILD_DIR, "python"))
# Before the library reads its settings: no control connection (the
# references have none) and only errors in the log.
os.environ["TESSARO_CONTROL_CHANNEL_ENABLE"] = "false"
os.environ["LOG_LEVEL"] = "ERROR"

import grpc  # noqa: E402
import tessaro_protocol  # noqa: E402
from tessaro_grpc import service_pb2, service_pb2_grpc, status_code_pb2  # noqa: E402

SERVER = os.path.join(BUILD_DIR, "bench", "python", "bench_api_server")
WARM_UP_SECONDS = 0.5


class Api:
    """The bench_api_server child and its command lines."""

    def __init__(self):
        self.process = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True, bufsize=1)
        self.port = int(self.process.stdout.readline().split()[1])
        self.address = f"127.0.0.1:{self.port}"

    def command(self, line):
        self.process.stdin.write(line + "\n")
        return self.process.stdout.readline().split()

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)


def measure(api, seconds):
    """Items per second and latency percentiles over `seconds`, after a
    warm-up, of whatever client runs meanwhile."""
    time.sleep(WARM_UP_SECONDS)
    api.command("reset")
    started = time.monotonic()
    time.sleep(seconds)
    stats = api.command("stats")
    elapsed = time.monotonic() - started
    return int(stats[1]) / elapsed, float(stats[3]), float(stats[5])


class NoopModel(tessaro_protocol.BaseRunner):
    def get_runner_item_output_for_status(self, status):
        message = service_pb2.RunnerItemOutput()
        message.multi_output_response.status.CopyFrom(status)
        return message

    def runner_item_predict(self, runner_item):
        message = service_pb2.RunnerItemOutput()
        message.multi_output_response.status.code = status_code_pb2.SUCCESS
        message.multi_output_response.outputs.add().data.text.raw = "ok"
        return message

    def runner_item_generate(self, runner_item):
        yield self.runner_item_predict(runner_item)

    def runner_item_stream(self, requests):
        for request in requests:
            yield self.runner_item_predict(request)


def run_python_runner(api, workers, seconds):
    model = NoopModel(runner_id="bench", nodepool_id="pool", compute_cluster_id="cluster",
                      user_id="bench-user", pat="bench-pat", base_url=api.address,
                      num_parallel_polls=workers)
    thread = threading.Thread(target=model.start)
    thread.start()
    try:
        return measure(api, seconds)
    finally:
        model.stop()
        thread.join()


def run_cpp_runner(api, workers, seconds):
    child = subprocess.Popen([SERVER, "noop-runner", api.address, str(workers)],
                             stdin=subprocess.PIPE)
    try:
        return measure(api, seconds)
    finally:
        child.stdin.close()
        child.wait(30)


def grpcio_call(stub):
    """One item the way the runner takes it, in plain grpcio."""
    requests = queue.SimpleQueue()

    def request_stream():
        while (request := requests.get()) is not None:
            yield request

    start = service_pb2.PostRunnerItemOutputsRequest(runner_id="bench")
    start.status.code = status_code_pb2.RUNNER_STREAM_START
    requests.put(start)
    responses = stub.ProcessRunnerItems(
        request_stream(), metadata=[("x-request-id", "plain"), ("authorization", "Key bench-pat")],
        timeout=300)
    response = next(responses)
    output = service_pb2.PostRunnerItemOutputsRequest(
        runner_item_id=response.runner_items[0].id)
    output.status.code = status_code_pb2.SUCCESS
    output.runner_item_outputs.add().multi_output_response.outputs.add().data.text.raw = "ok"
    requests.put(output)
    requests.put(None)
    for _ in responses:
        pass


def run_grpcio_loop(api, workers, seconds):
    stop = threading.Event()
    channel = grpc.insecure_channel(api.address)
    stub = service_pb2_grpc.TessaroApiStub(channel)

    def worker():
        while not stop.is_set():
            grpcio_call(stub)

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for t in threads:
        t.start()
    try:
        return measure(api, seconds)
    finally:
        stop.set()
        for t in threads:
            t.join()
        channel.close()


def print_paired(name, ratios):
    """A RATIO line: the median and the range of the rounds' ratios."""
    print(f"RATIO {name} median={statistics.median(ratios):.4f} min={min(ratios):.4f} "
          f"max={max(ratios):.4f} rounds={len(ratios)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=float, default=2.0, help="seconds per run")
    parser.add_argument("rounds", nargs="?", type=int, default=5)
    parser.add_argument("--paired", action="store_true",
                        help="a warm-up round first, alternating order, RATIO lines")
    args = parser.parse_args()
    seconds, rounds = args.seconds, args.rounds
    clients = [("grpcio loop", run_grpcio_loop), ("python runner", run_python_runner),
               ("C++ runner", run_cpp_runner)]
    references = {"grpcio loop": "python_vs_grpcio", "C++ runner": "python_vs_cpp"}
    api = Api()
    if args.paired:
        print(f"{rounds} rounds of {seconds:.1f} s each after a warm-up round, in alternating "
              f"order; medians over the rounds")
    else:
        print(f"{rounds} rounds of {seconds:.1f} s each; medians over the rounds")
    print(f"{'client':<16} {'workers':>7} {'items/s':>10} {'p50 us':>9} {'p99 us':>9}")
    try:
        for workers in (1, 4):
            results = {name: [] for name, _ in clients}
            ratios = {name: [] for name in references}
            for round_ in range(rounds + 1 if args.paired else rounds):
                order = clients[::-1] if args.paired and round_ % 2 == 1 else clients
                measured = {name: run(api, workers, seconds) for name, run in order}
                if args.paired and round_ == 0:
                    continue  # warm-up
                for name, figures in measured.items():
                    results[name].append(figures)
                for name in references:
                    ratios[name].append(measured["python runner"][0] / measured[name][0])
            medians = {name: [statistics.median(r[i] for r in rs) for i in range(3)]
                       for name, rs in results.items()}
            for name, (rate, p50, p99) in medians.items():
                print(f"{name:<16} {workers:>7} {rate:>10.0f} {p50:>9.0f} {p99:>9.0f}")
            py, loop, cpp = (medians[n] for n in ("python runner", "grpcio loop", "C++ runner"))
            print(f"  python runner: {py[0] / loop[0]:.1f}x the grpcio loop, "
                  f"{100 * py[0] / cpp[0]:.0f} % of the C++ runner; "
                  f"Python boundary adds p50 {py[1] - cpp[1]:.0f} us, p99 {py[2] - cpp[2]:.0f} us")
            if args.paired:
                for name, prefix in references.items():
                    print_paired(f"{prefix}_w{workers}", ratios[name])
    finally:
        api.close()


if __name__ == "__main__":
    main()
