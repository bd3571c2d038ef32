"""The runner image (scripts/build-image) under podman, for tests that run
it: podman with the build's containers.conf, the check that the image is
there, and the runner's Deployment made playable by `podman play kube` on
one host.

Without the image these tests fail, saying how to build it;
TESSARO_SKIP_IMAGE_TESTS=1 skips them instead.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest
import yaml

from local_stack import BUILD

IMAGE = os.environ.get("TESSARO_IMAGE", "localhost/tessaro-protocol:latest")
CONTAINERS_CONF = BUILD / "image/containers.conf"
SKIP_VARIABLE = "TESSARO_SKIP_IMAGE_TESTS"
RUNNER_KUSTOMIZATION = Path(__file__).resolve().parents[2] / "deploy/kubernetes/runner"


def podman_env():
    return dict(os.environ, CONTAINERS_CONF=str(CONTAINERS_CONF))


def podman(*args, check=True, timeout=120):
    result = subprocess.run(
        ["podman", *[str(a) for a in args]],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=podman_env(),
    )
    if check:
        assert result.returncode == 0, f"podman {' '.join(map(str, args))}: {result.stderr}"
    return result


def require_image():
    """Skips the calling test with TESSARO_SKIP_IMAGE_TESTS=1; fails it,
    saying how to build the image, when podman or the image is missing."""
    if os.environ.get(SKIP_VARIABLE) == "1":
        pytest.skip(f"{SKIP_VARIABLE}=1")
    build_hint = (f"build it with scripts/build-image {BUILD} (or set {SKIP_VARIABLE}=1 to "
                  "skip these tests)")
    if shutil.which("podman") is None:
        pytest.fail(f"podman is not installed (scripts/install-deps installs it); {build_hint}")
    if not CONTAINERS_CONF.exists():
        pytest.fail(f"{CONTAINERS_CONF} is missing; {build_hint}")
    if podman("image", "exists", IMAGE, check=False).returncode != 0:
        pytest.fail(f"the image {IMAGE} is missing; {build_hint}")


def runner_deployment():
    """The runner's Deployment as `kubectl kustomize` renders it."""
    rendered = subprocess.run(["kubectl", "kustomize", str(RUNNER_KUSTOMIZATION)],
                              capture_output=True, text=True, check=True, timeout=60).stdout
    return next(d for d in yaml.safe_load_all(rendered) if d and d["kind"] == "Deployment")


def played_runner_deployment(name, api_base, health_port):
    """The runner's Deployment, changed only where podman on one host needs
    it: its own name, so that each play makes a pod of its own; one replica;
    the host's network, so that the runner reaches a local API on loopback
    and every pod needs a health port of its own (no `ports:`, so the probes
    name the port by number); the local API as base, which needs no token
    (no Secret)."""
    deployment = runner_deployment()
    deployment["metadata"]["name"] = name
    deployment["spec"]["replicas"] = 1
    template = deployment["spec"]["template"]
    template["metadata"]["annotations"]["prometheus.io/port"] = str(health_port)
    pod = template["spec"]
    pod["hostNetwork"] = True
    (runner,) = pod["containers"]
    runner["image"] = IMAGE
    del runner["ports"]
    for probe in ("startupProbe", "livenessProbe", "readinessProbe"):
        runner[probe]["httpGet"]["port"] = health_port
    values = {"TESSARO_API_BASE": api_base, "TESSARO_HEALTH_PORT": str(health_port)}
    env = [e for e in runner["env"] if e["name"] != "TESSARO_PAT"]
    for variable in env:
        if variable["name"] in values:
            variable["value"] = values.pop(variable["name"])
    assert not values, f"the Deployment sets no {sorted(values)}"
    runner["env"] = env
    return deployment


def env_value(deployment, variable):
    """The value the Deployment's runner container gives `variable`."""
    (runner,) = deployment["spec"]["template"]["spec"]["containers"]
    return next(e["value"] for e in runner["env"] if e["name"] == variable)
