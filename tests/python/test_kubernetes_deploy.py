"""The Kubernetes manifests under deploy/kubernetes, offline: both
renderings (KEDA, plain HPA) against the Kubernetes, KEDA and
Prometheus-operator schemas; the names and numbers that tie the objects to
each other and to the programs; the alerts and the autoscaling formula under
promtool; and the probe paths and metric names against the real programs.
"""

import json
import os
import re
import shutil
import sys

import pytest
import yaml

sys.path.insert(0, os.path.dirname(__file__))

from kube_manifests import (  # noqa: E402
    ADAPTER_RULES,
    ALERT_RULES,
    REPO,
    VARIANTS,
    autoscaler_triggers,
    container,
    env_of,
    label_matchers,
    objects_of,
    one,
    promtool,
    render,
    scaling_rules,
    validate,
)
from local_stack import (  # noqa: E402
    IMAGE_MODEL,
    TEXT_MODEL,
    Process,
    cli,
    free_port,
    make_video,
    requires_local_tools,
    start_local_api,
    wait_connected,
    wait_for,
)
from prometheus_server import http_get  # noqa: E402

DEPLOY_TESTS = REPO / "tests/deploy"
AUTOSCALER_KINDS = {"ScaledObject", "HorizontalPodAutoscaler"}
# Beyond the drain limit, the time a replica needs to post the retryable
# error outputs of what it still holds and exit before the kubelet kills it.
DRAIN_MARGIN_SEC = 15
# Labels that the scrape adds (target labels) or histograms carry, which no
# program's own samples need to show.
TARGET_LABELS = {"namespace", "job", "pod", "instance", "le"}
PROGRAMS = {"text-model": TEXT_MODEL, "image-model": IMAGE_MODEL}


@pytest.fixture(scope="module")
def rendered():
    """variant -> (YAML stream, objects)."""
    streams = {variant: render(directory) for variant, directory in VARIANTS.items()}
    return {variant: (stream, objects_of(stream)) for variant, stream in streams.items()}


def pod_labels(deployment):
    return deployment["spec"]["template"]["metadata"]["labels"]


def selects(selector, labels):
    assert set(selector) == {"matchLabels"}, f"only matchLabels selectors expected: {selector}"
    return selector["matchLabels"] and selector["matchLabels"].items() <= labels.items()


def drain_limit(deployment):
    return int(env_of(deployment)["TESSARO_DRAIN_TIMEOUT_SEC"]["value"])


def health_port(deployment):
    """(the port name every probe uses, {port name: number}) of the
    runner container."""
    c = container(deployment)
    names = {p["httpGet"]["port"] for p in
             (c["startupProbe"], c["livenessProbe"], c["readinessProbe"])}
    assert len(names) == 1, f"the probes name different ports: {names}"
    ports = {p["name"]: p["containerPort"] for p in c["ports"]}
    return names.pop(), ports


def autoscaler(objects):
    found = [o for o in objects if o["kind"] in AUTOSCALER_KINDS]
    assert len(found) == 1, f"{[o['kind'] for o in found]}: one autoscaler per rendering"
    return found[0]


def scale_down_window(scaler):
    spec = scaler["spec"]
    if scaler["kind"] == "ScaledObject":
        spec = spec["advanced"]["horizontalPodAutoscalerConfig"]
    return spec["behavior"]["scaleDown"]["stabilizationWindowSeconds"]


def alert_expressions():
    groups = yaml.safe_load(ALERT_RULES.read_text())["groups"]
    return [rule["expr"] for group in groups for rule in group["rules"]]


# --- Schemas ---------------------------------------------------------------


@pytest.mark.parametrize("variant", VARIANTS)
def test_every_object_passes_its_schema(rendered, variant):
    stream, objects = rendered[variant]
    status, output = validate(stream)
    assert status == 0, output
    passed = re.findall(r"^ok .*$", output, re.M)
    assert len(passed) == len(objects), output


# Objects the validator must fail, each with its complaint: validated in
# one stream, as a rendering is.
BAD_OBJECTS = [
    ("apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w}\n",
     "unknown kind: example.com/v1 Widget w"),
    # A known kind under a group version no schema package has.
    ("apiVersion: keda.sh/v1\nkind: ScaledObject\nmetadata: {name: s}\n",
     "unknown kind: keda.sh/v1 ScaledObject s"),
    ("apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d}\nspec:\n"
     "  selector: {matchLabels: {a: b}}\n"
     "  template: {spec: {containers: [{name: c, ports: [{containerPort: health}]}]}}\n",
     "invalid: apps/v1 Deployment d: data/spec/template/spec/containers/0/ports/0/containerPort"),
    ("apiVersion: keda.sh/v1alpha1\nkind: ScaledObject\nmetadata: {name: s}\n"
     "spec: {triggers: [{type: prometheus, metadata: {query: up}}]}\n",
     "invalid: keda.sh/v1alpha1 ScaledObject s: data/spec must have required property"),
    ("apiVersion: monitoring.coreos.com/v1\nkind: PodMonitor\nmetadata: {name: p}\n"
     "spec: {selector: {}, podMetricsEndpoints: [{port: 8080}]}\n",
     "invalid: monitoring.coreos.com/v1 PodMonitor p: data/spec/podMetricsEndpoints/0/port"),
]


@pytest.fixture(scope="module")
def bad_objects_verdict():
    return validate("---\n".join(stream for stream, _ in BAD_OBJECTS))


@pytest.mark.parametrize("stream, complaint", BAD_OBJECTS)
def test_validator_fails_what_it_cannot_vouch_for(bad_objects_verdict, stream, complaint):
    status, output = bad_objects_verdict
    assert status == 1, output
    assert complaint in output
    assert "ok " not in output


def test_validator_fails_an_empty_rendering():
    status, output = validate("# nothing\n")
    assert status == 1, output
    assert "no objects" in output


# --- What ties the objects together -----------------------------------------


def test_each_rendering_has_one_autoscaler_and_the_same_runner(rendered):
    keda, hpa = (rendered[v][1] for v in ("keda", "hpa"))
    assert autoscaler(keda)["kind"] == "ScaledObject"
    assert autoscaler(hpa)["kind"] == "HorizontalPodAutoscaler"
    rest = [[o for o in objects if o["kind"] not in AUTOSCALER_KINDS] for objects in (keda, hpa)]
    assert rest[0] == rest[1]
    # Either one scales by the same signals within the same bounds and pace.
    assert autoscaler_triggers(keda) == autoscaler_triggers(hpa)
    assert (autoscaler(keda)["spec"]["advanced"]["horizontalPodAutoscalerConfig"]["behavior"]
            == autoscaler(hpa)["spec"]["behavior"])


@pytest.mark.parametrize("variant", VARIANTS)
def test_objects_select_the_runner_pods(rendered, variant):
    objects = rendered[variant][1]
    deployment = one(objects, "Deployment")
    labels = pod_labels(deployment)
    namespace = deployment["metadata"]["namespace"]
    assert {o["metadata"].get("namespace") for o in objects} == {namespace}

    assert selects(deployment["spec"]["selector"], labels)
    assert selects(one(objects, "PodDisruptionBudget")["spec"]["selector"], labels)
    target = autoscaler(objects)["spec"]["scaleTargetRef"]
    assert (target["kind"], target["name"]) == ("Deployment", deployment["metadata"]["name"])

    monitor = one(objects, "PodMonitor")["spec"]
    assert selects(monitor["selector"], labels)
    port_name, ports = health_port(deployment)
    annotations = deployment["spec"]["template"]["metadata"]["annotations"]
    for endpoint in monitor["podMetricsEndpoints"]:
        assert endpoint["port"] == port_name
        assert endpoint["path"] == annotations["prometheus.io/path"]
    assert annotations["prometheus.io/port"] == str(ports[port_name])
    assert env_of(deployment)["TESSARO_HEALTH_PORT"]["value"] == str(ports[port_name])

    # The job label the scrape gives the runners is what the autoscaling
    # queries select, in the rendering's namespace.
    job = labels[monitor["jobLabel"]]
    for trigger in autoscaler_triggers(objects)[2]:
        matchers = label_matchers(trigger["query"])
        assert matchers, trigger["query"]
        for label, operator, value in matchers:
            assert operator == "=", trigger["query"]
            assert value == {"namespace": namespace, "job": job}[label], trigger["query"]
        if "tessaro_runner_" in trigger["query"]:
            assert ("job", "=", job) in matchers, "another deployment's runners would count"


@pytest.mark.parametrize("variant", VARIANTS)
def test_removal_waits_for_the_drain(rendered, variant):
    objects = rendered[variant][1]
    deployment = one(objects, "Deployment")
    drain = drain_limit(deployment)
    grace = deployment["spec"]["template"]["spec"]["terminationGracePeriodSeconds"]
    assert grace >= drain + DRAIN_MARGIN_SEC
    scaler = autoscaler(objects)
    assert scale_down_window(scaler) > drain
    if scaler["kind"] == "ScaledObject":
        assert scaler["spec"]["cooldownPeriod"] > drain


def test_the_pat_comes_from_a_secret(rendered):
    deployment = one(rendered["keda"][1], "Deployment")
    pat = env_of(deployment)["TESSARO_PAT"]
    assert "value" not in pat
    assert set(pat["valueFrom"]) == {"secretKeyRef"}


# --- promtool ----------------------------------------------------------------


@pytest.mark.parametrize("variant", VARIANTS)
def test_the_prometheusrule_carries_the_rules_file(rendered, variant):
    rule = one(rendered[variant][1], "PrometheusRule")
    assert rule["spec"] == yaml.safe_load(ALERT_RULES.read_text()), \
        "runner/prometheusrule.yaml is out of date: run deploy/kubernetes/update-prometheusrule"


def test_alerts_fire_when_they_should():
    status, output = promtool("check", "rules", ALERT_RULES)
    assert status == 0, output
    status, output = promtool("test", "rules", DEPLOY_TESTS / "alerts_test.yml")
    assert status == 0, output


@pytest.mark.parametrize("variant", VARIANTS)
def test_autoscaler_asks_for_the_expected_replicas(rendered, variant, tmp_path):
    rules = tmp_path / "scaling.rules.yml"
    rules.write_text(scaling_rules(rendered[variant][1]))
    status, output = promtool("check", "rules", rules)
    assert status == 0, output + rules.read_text()
    shutil.copy(DEPLOY_TESTS / "scaling_test.yml", tmp_path)
    status, output = promtool("test", "rules", tmp_path / "scaling_test.yml")
    assert status == 0, output + rules.read_text()


# --- The real programs -------------------------------------------------------


def program_env(deployment, api_base, port):
    """The process environment the Deployment gives its container, with
    the API and the health port moved to loopback ports of this test."""
    env = dict(os.environ)
    for name, entry in env_of(deployment).items():
        if "value" in entry:
            env[name] = entry["value"]
        elif "secretKeyRef" in entry["valueFrom"]:
            env[name] = "test-secret"
        else:
            env[name] = "tessaro-text-runner-0"  # the pod's name
    env["TESSARO_API_BASE"] = api_base
    env["TESSARO_HEALTH_PORT"] = str(port)
    return env


def samples(scrape):
    """name -> list of label dicts, of an exposition text's samples."""
    found = {}
    for line in scrape.splitlines():
        match = re.match(r"^(\w+)(?:\{(.*)\})? ", line)
        if match:
            found.setdefault(match.group(1), []).append(
                dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', match.group(2) or "")))
    return found


def scrape_of(port):
    status, content_type, text = http_get(f"http://127.0.0.1:{port}/metrics")
    assert status == 200
    assert content_type.startswith("text/plain")
    return text


@pytest.fixture(scope="module")
def programs(rendered, tmp_path_factory):
    """The Deployment's program started with its environment (its API a
    loopback port where nothing listens), and a local API serving its
    metrics with the image model running a short video task on it, so that
    its video metrics exist. Yields (deployment's program, its health port,
    {program: scrape})."""
    tmp = tmp_path_factory.mktemp("programs")
    deployment = one(rendered["keda"][1], "Deployment")
    started = []
    try:
        port = free_port()
        program = PROGRAMS[container(deployment)["args"][0]]
        runner = Process([program], tmp, "deployment-runner",
                         env=program_env(deployment, f"127.0.0.1:{free_port()}", port))
        started.append(runner)

        api, address, api_metrics_port = start_local_api(tmp, tmp / "data",
                                                         metrics_port=free_port())
        started.append(api)
        image_port = free_port()
        image = Process([IMAGE_MODEL, "--base-url", address, "--workers", "2", "--health-port",
                         image_port], tmp, "image-model")
        started.append(image)
        wait_connected(address, "image-model")
        video = tmp / "video.mp4"
        make_video(video, 1)
        annotated = cli(address, "annotate", video, "--concept", "red", "--task-id", "k8s")
        assert annotated.returncode == 0, annotated.stderr
        wait_for(lambda: runner.proc.poll() is None and f"probes on port {port}" in
                 runner.output(), what="the Deployment's program to start")
        scrapes = {"deployment": scrape_of(port), "image-model": scrape_of(image_port),
                   "local-api": scrape_of(api_metrics_port)}
        yield runner, port, scrapes
    finally:
        for process in reversed(started):
            assert process.stop() == 0, process.errors()[-2000:]


@requires_local_tools
def test_the_program_serves_the_probes_and_reads_the_env(rendered, programs):
    runner, port, _ = programs
    deployment = one(rendered["keda"][1], "Deployment")
    c = container(deployment)
    for probe in ("startupProbe", "livenessProbe", "readinessProbe"):
        path = c[probe]["httpGet"]["path"]
        wait_for(lambda: http_get(f"http://127.0.0.1:{port}{path}")[0] == 200,
                 what=f"{path} to answer 200")
    assert http_get(f"http://127.0.0.1:{port}/healthz/none")[0] == 404

    env = env_of(deployment)
    assert (f"as runner {env['TESSARO_RUNNER_ID']['value']} with "
            f"{env['TESSARO_WORKERS']['value']} workers") in runner.output()
    logs = [line for line in (runner.output() + runner.errors()).splitlines()
            if line.startswith("{")]
    assert logs and all(json.loads(line)["message"] for line in logs), \
        "LOG_FORMAT=json writes JSON lines"


@requires_local_tools
@pytest.mark.parametrize("variant", VARIANTS)
def test_rules_and_queries_read_exported_metrics(rendered, programs, variant):
    scrapes = programs[2]
    exported = {}
    for scrape in scrapes.values():
        for name, label_sets in samples(scrape).items():
            exported.setdefault(name, []).extend(label_sets)
    queries = [t["query"] for t in autoscaler_triggers(rendered[variant][1])[2]]
    # The runners' utilisation is the Deployment's own program's.
    deployment_metrics = samples(scrapes["deployment"])
    for query in queries:
        for name in re.findall(r"\btessaro_runner_\w+", query):
            assert name in deployment_metrics, f"{name} is not in the runner's scrape"

    for expr in alert_expressions() + queries:
        for name, selector in re.findall(r"(?<![\w:])(tessaro_\w+)(?![\w:])(\{[^}]*\})?", expr):
            assert name in exported, f"{name} of {expr!r} is in no scrape"
            for label, _, value in label_matchers(selector):
                if label in TARGET_LABELS:
                    continue
                assert any(s.get(label) == value for s in exported[name]), \
                    f'no {name} sample has {label}="{value}"'

