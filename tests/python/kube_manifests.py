"""The Kubernetes manifests under deploy/kubernetes as `kubectl kustomize`
renders them, and the autoscaler's replica formula as Prometheus recording
rules that promtool can evaluate.
"""

import re
import shutil
import subprocess
from pathlib import Path

import yaml

REPO = Path(__file__).resolve().parents[2]
KUBERNETES = REPO / "deploy/kubernetes"
# The two renderings: the base with KEDA, and the plain HPA in its place.
VARIANTS = {"keda": KUBERNETES, "hpa": KUBERNETES / "hpa"}
ALERT_RULES = KUBERNETES / "alerts.rules.yml"
ADAPTER_RULES = KUBERNETES / "hpa/prometheus-adapter-rules.yaml"
VALIDATOR = REPO / "tests/deploy/validate.mjs"
KUBECTL = shutil.which("kubectl") or "kubectl"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
NODE = shutil.which("node") or "node"

# KEDA's defaults where a ScaledObject leaves them out.
KEDA_MIN_REPLICAS = 0
KEDA_MAX_REPLICAS = 100


def render(directory):
    """The YAML stream `kubectl kustomize` renders from `directory`."""
    done = subprocess.run([KUBECTL, "kustomize", str(directory)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, f"kubectl kustomize {directory}: {done.stderr}"
    return done.stdout


def validate(stream):
    """(exit status, output) of the schema validator on a YAML stream."""
    assert (VALIDATOR.parent / "node_modules").is_dir(), \
        "the validator's node_modules are missing: run scripts/install-deps"
    done = subprocess.run([NODE, str(VALIDATOR)], input=stream, capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout + done.stderr


def objects_of(stream):
    return [o for o in yaml.safe_load_all(stream) if o is not None]


def one(objects, kind):
    """The only object of `kind`."""
    found = [o for o in objects if o["kind"] == kind]
    assert len(found) == 1, f"{len(found)} objects of kind {kind}"
    return found[0]


def container(deployment):
    containers = deployment["spec"]["template"]["spec"]["containers"]
    assert len(containers) == 1, "the runner pod has one container"
    return containers[0]


def env_of(deployment):
    """The container's environment: name -> its env entry."""
    return {e["name"]: e for e in container(deployment).get("env", [])}


def quantity(text):
    """A Kubernetes quantity ("750m", "8", "1.5") as a number."""
    text = str(text)
    if text.endswith("m"):
        return float(text[:-1]) / 1000
    return float(text)


def label_matchers(query):
    """(label, operator, value) of every matcher in a PromQL expression."""
    return re.findall(r'(\w+)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"', query)


def autoscaler_triggers(objects):
    """The autoscaler of a rendering as (min, max, triggers), each trigger a
    dict of the PromQL query, its target type ("Value" or "AverageValue"),
    target and activation threshold."""
    namespace = one(objects, "Deployment")["metadata"]["namespace"]
    scaled = [o for o in objects if o["kind"] == "ScaledObject"]
    if scaled:
        spec = scaled[0]["spec"]
        triggers = [{
            "query": t["metadata"]["query"],
            "type": t.get("metricType", "AverageValue"),
            "target": float(t["metadata"]["threshold"]),
            "activation": float(t["metadata"].get("activationThreshold", 0)),
        } for t in spec["triggers"] if t["type"] == "prometheus"]
        return (spec.get("minReplicaCount", KEDA_MIN_REPLICAS),
                spec.get("maxReplicaCount", KEDA_MAX_REPLICAS), triggers)

    spec = one(objects, "HorizontalPodAutoscaler")["spec"]
    adapter = {r["name"]["as"]: r["metricsQuery"]
               for r in yaml.safe_load(ADAPTER_RULES.read_text())["externalRules"]}
    triggers = []
    for metric in spec["metrics"]:
        assert metric["type"] == "External", metric
        external = metric["external"]
        name = external["metric"]["name"]
        assert name in adapter, f"no adapter rule serves the external metric {name}"
        # What prometheus-adapter puts for <<.LabelMatchers>>: the HPA's
        # namespace and the metric's selector.
        labels = {"namespace": namespace,
                  **external["metric"].get("selector", {}).get("matchLabels", {})}
        matchers = ",".join(f'{k}="{v}"' for k, v in labels.items())
        target = external["target"]
        value = target["value"] if target["type"] == "Value" else target["averageValue"]
        triggers.append({"query": adapter[name].replace("<<.LabelMatchers>>", matchers),
                         "type": target["type"], "target": quantity(value), "activation": 0.0})
    return spec.get("minReplicas", 1), spec["maxReplicas"], triggers


def scaling_rules(objects):
    """A Prometheus rules file whose scaling:desired_replicas is the replica
    count the rendering's autoscaler asks for: per trigger, for a Value
    target ceil(current replicas * value / target), for an AverageValue
    target ceil(value / target); the largest of these within the bounds.
    A trigger without data counts as 0 (KEDA's ignoreNullValues). With a
    minimum of 0 the count is 0 while no trigger is above its activation
    threshold. (The HPA's 10% tolerance, which keeps the current count for
    a ratio near 1, is left out.) The current replica count is
    kube-state-metrics' kube_deployment_status_replicas."""
    deployment = one(objects, "Deployment")["metadata"]
    current = (f'sum(kube_deployment_status_replicas{{namespace="{deployment["namespace"]}",'
               f'deployment="{deployment["name"]}"}})')
    low, high, triggers = autoscaler_triggers(objects)
    rules = []
    for i, trigger in enumerate(triggers):
        value = f"scaling:trigger_value:m{i}"
        rules.append({"record": value, "expr": f"({trigger['query']}) or vector(0)"})
        if trigger["type"] == "Value":
            desired = f"ceil({current} * {value} / {trigger['target']!r})"
        else:
            assert trigger["type"] == "AverageValue", trigger
            desired = f"ceil({value} / {trigger['target']!r})"
        rules.append({"record": f"scaling:desired_replicas:m{i}", "expr": desired})
    desired = (f'clamp(max({{__name__=~"scaling:desired_replicas:m[0-9]+"}}), '
               f'{max(low, 1)}, {high})')
    if low == 0:
        active = " or ".join(f"(scaling:trigger_value:m{i} > {t['activation']!r})"
                             for i, t in enumerate(triggers))
        desired = f"({desired} and on () ({active})) or on () vector(0)"
    rules.append({"record": "scaling:desired_replicas", "expr": desired})
    return yaml.safe_dump({"groups": [{"name": "scaling", "rules": rules}]}, sort_keys=False)


def promtool(*args):
    """(exit status, output) of a promtool command."""
    done = subprocess.run([PROMTOOL, *map(str, args)], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout + done.stderr
