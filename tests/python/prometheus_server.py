"""A real Prometheus server for tests: it scrapes the targets a test names
every second, and the test reads what it stored through the HTTP query API.

    def test_something(prometheus):
        server = prometheus({"runner": ["127.0.0.1:9100"]})
        server.wait_for_value('sum(my_counter_total)', 3)

The `prometheus` fixture starts servers on free loopback ports with a data
directory of their own and stops them at teardown (SIGTERM, then SIGKILL).
Skips the test when /usr/bin/prometheus is not installed.
"""

import json
import math
import os
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"

# Prometheus starts in about a second and scrapes every second; these only
# bound a failure.
START_TIMEOUT = 30.0
WAIT_TIMEOUT = 30.0
POLL_INTERVAL = 0.1


def free_port():
    """A loopback port free at the time of the call."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=10):
    """(status, Content-Type, body text) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.headers.get("Content-Type"), reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode(errors="replace")


def promtool_check_metrics(text):
    """promtool's complaints about an exposition text; empty when it passes."""
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                             text=True, timeout=30)
    if checked.returncode == 0:
        return ""
    return (checked.stdout + checked.stderr).strip() or f"exit status {checked.returncode}"


class PrometheusServer:
    """One Prometheus process scraping static targets, {job: [host:port]}.

    Threads: used from the test's thread only."""

    def __init__(self, directory, targets):
        self.directory = directory
        self.targets = targets
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        directory.mkdir(parents=True, exist_ok=True)
        self.log_path = directory / "prometheus.log"
        config = directory / "prometheus.yml"
        # JSON is YAML; no YAML library needed.
        config.write_text(json.dumps({
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s",
                       "evaluation_interval": "1s"},
            "scrape_configs": [
                {"job_name": job, "static_configs": [{"targets": list(addresses)}]}
                for job, addresses in targets.items()
            ],
        }, indent=2))
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [PROMETHEUS, f"--config.file={config}",
                 f"--storage.tsdb.path={directory / 'data'}",
                 f"--web.listen-address=127.0.0.1:{self.port}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            self._wait_ready()
            for job in targets:
                self.wait_for_value(f'min(up{{job="{job}"}})', 1, timeout=START_TIMEOUT)
        except BaseException:
            self.stop()
            raise

    def log(self):
        return self.log_path.read_text(errors="replace")

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"prometheus exited with {self.proc.returncode}:\n"
                                     f"{self.log()[-3000:]}")
            try:
                if http_get(f"{self.url}/-/ready", timeout=2)[0] == 200:
                    return
            except OSError:
                pass  # not listening yet
            if time.monotonic() > deadline:
                raise AssertionError(f"prometheus not ready in {START_TIMEOUT} s:\n"
                                     f"{self.log()[-3000:]}")
            time.sleep(POLL_INTERVAL)

    def query(self, expr):
        """The result of an instant query: a list of {"metric", "value"}
        for a vector, the [time, value] pair for a scalar."""
        status, _, body = http_get(f"{self.url}/api/v1/query?"
                                   + urllib.parse.urlencode({"query": expr}))
        reply = json.loads(body)
        if status != 200 or reply.get("status") != "success":
            raise AssertionError(f"query {expr!r} failed ({status}): {body}")
        return reply["data"]["result"]

    def value(self, expr):
        """The one value `expr` has now; None when it has no sample."""
        result = self.query(expr)
        if result and isinstance(result[0], dict):
            if len(result) > 1:
                raise AssertionError(f"{expr!r} has {len(result)} series: {result}")
            result = result[0]["value"]
        return float(result[1]) if result else None

    def wait_until(self, expr, condition, what, timeout=WAIT_TIMEOUT):
        """Polls `expr` until condition(value) holds; returns that value.
        Fails with the last value seen."""
        deadline = time.monotonic() + timeout
        while True:
            seen = self.value(expr)
            if seen is not None and condition(seen):
                return seen
            if time.monotonic() > deadline:
                raise AssertionError(f"{expr} is {seen} after {timeout} s, expected {what}")
            time.sleep(POLL_INTERVAL)

    def wait_for_value(self, expr, expected, timeout=WAIT_TIMEOUT):
        return self.wait_until(expr, lambda v: math.isclose(v, expected, abs_tol=1e-9),
                               str(expected), timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def prometheus(tmp_path):
    """Starts a PrometheusServer for the given targets; each is stopped at
    teardown."""
    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip("prometheus is not installed")
    servers = []

    def start(targets):
        server = PrometheusServer(tmp_path / f"prometheus-{len(servers)}", targets)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()
