"""The packages users install: the Python front's wheel in a virtual
environment of its own, the Debian packages on /usr, and the one version
that every program and package names.

The packages come from TESSARO_PACKAGES_DIR (scripts/test builds them there
before pytest) or, without it, from scripts/package run here on the build
tree. The Debian packages are installed only on a disposable machine, as
root with TESSARO_DISPOSABLE_MACHINE=1 (as .ci/run sets it in CI): they go
into /usr and are purged again.
"""

import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import local_stack  # noqa: E402
from local_stack import (  # noqa: E402
    BUILD, CLI, IMAGE_MODEL, LOCAL_API, TEXT_MODEL, Process, annotated_boxes,
    check_boxes_on_squares, check_text_model_serves_every_method, cli, make_square_video,
    requires_local_tools, start_local_api, wait_connected)

ROOT = Path(__file__).resolve().parents[2]
PYTHON_EXAMPLE = ROOT / "examples/python/text_model.py"
PYTHON_IMAGE_EXAMPLE = ROOT / "examples/python/image_model.py"
DEB_NAMES = {"libtessaro-protocol-dev", "tessaro-tools", "python3-tessaro-protocol"}
# The Debian packages install these programs on PATH.
PROGRAMS = ("tessaro", "tessaro-local-api", "text-model", "image-model")

pytestmark = [
    requires_local_tools,
    pytest.mark.skipif(not (BUILD / "python/tessaro_protocol/__init__.py").exists(),
                       reason="the Python front is not built"),
]


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"^project\(tessaro_protocol VERSION (\S+)", text, re.M).group(1)


def clean_env(**extra):
    """The environment without the build tree's Python packages."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env.update(extra)
    return env


def run(argv, **kwargs):
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=600,
                          **kwargs)
    assert done.returncode == 0, f"{argv}: {done.stdout[-3000:]}{done.stderr[-3000:]}"
    return done.stdout


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """{"wheel": path, <Debian package name>: path}."""
    given = os.environ.get("TESSARO_PACKAGES_DIR")
    if given:
        directory = Path(given)
    else:
        directory = tmp_path_factory.mktemp("packages")
        run([ROOT / "scripts/package", directory], env={**os.environ, "BUILD_DIR": str(BUILD)})
    found = {"wheel": p for p in directory.glob("*.whl")}
    for deb in directory.glob("*.deb"):
        found[run(["dpkg-deb", "-f", deb, "Package"]).strip()] = deb
    assert set(found) == {"wheel"} | DEB_NAMES, f"packages in {directory}: {sorted(found)}"
    return found


def tree_files(root):
    return {str(p.relative_to(root)) for p in root.rglob("*")}


def serve_text_model(tmp_path, model_argv, env=None):
    """Runs the three methods of a text model started with `model_argv`
    against a fresh local API."""
    api, address = start_local_api(tmp_path, tmp_path / "data")
    model = Process([*model_argv, "--base-url", address, "--workers", "2"], tmp_path, "model",
                    env=env)
    try:
        wait_connected(address, "the text model")
        check_text_model_serves_every_method(address)
    finally:
        assert model.stop() == 0, model.errors()[-3000:]
        assert api.stop() == 0, api.errors()[-3000:]


def annotate_with_image_model(tmp_path, model_argv, env=None):
    """Annotates a video of a moving red square with an image model started
    with `model_argv`, against a fresh local API, and checks its boxes."""
    api, address = start_local_api(tmp_path, tmp_path / "data")
    model = Process([*model_argv, "--base-url", address, "--workers", "2"], tmp_path, "model",
                    env=env)
    try:
        wait_connected(address, "the image model")
        squares = make_square_video(tmp_path / "square.mp4")
        annotated = cli(address, "--runner", "local-image-runner", "annotate",
                        tmp_path / "square.mp4", "--concept", "red", "--task-id", "square",
                        timeout=120)
        assert annotated.returncode == 0, annotated.stderr
        assert f"completed: {len(squares)} frames" in annotated.stdout, annotated.stdout
        check_boxes_on_squares(annotated_boxes(address, "square"), squares)
    finally:
        assert model.stop() == 0, model.errors()[-3000:]
        assert api.stop() == 0, api.errors()[-3000:]


def test_wheel_serves_from_a_venv_and_uninstalls_whole(packages, tmp_path):
    wheel = packages["wheel"]
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert wheel.name.endswith(f"-{tag}-{tag}-linux_x86_64.whl"), wheel.name
    with zipfile.ZipFile(wheel) as archive:
        [metadata] = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        fields = archive.read(metadata).decode()
    assert re.search(r"^Requires-Python: >=3\.\d+$", fields, re.M), fields
    requires = re.findall(r"^Requires-Dist: ([A-Za-z0-9_-]+)", fields, re.M)
    assert sorted(requires) == ["grpcio", "protobuf"], fields

    # Debian's grpcio and protobuf satisfy the wheel's dependencies.
    venv = tmp_path / "venv"
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv])
    python = venv / "bin/python"
    before = tree_files(venv)
    run([python, "-m", "pip", "install", "--no-index", "--quiet", wheel], env=clean_env())

    # The examples as a user's own scripts, beside nothing of the project.
    model_dir = tmp_path / "model"
    model_dir.mkdir()
    script = shutil.copy(PYTHON_EXAMPLE, model_dir)
    image_script = shutil.copy(PYTHON_IMAGE_EXAMPLE, model_dir)
    imported = run([python, "-c", "import tessaro_protocol; print(tessaro_protocol.__file__)"],
                   env=clean_env(), cwd=model_dir)
    assert imported.startswith(str(venv / "lib")), imported
    serve_text_model(tmp_path, [python, script], env=clean_env())
    (tmp_path / "video").mkdir()
    annotate_with_image_model(tmp_path / "video", [python, image_script], env=clean_env())

    run([python, "-m", "pip", "uninstall", "--yes", "--quiet", "tessaro-protocol"],
        env=clean_env())
    assert tree_files(venv) == before


def test_debian_packages_have_no_lintian_errors(packages):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed (scripts/install-deps installs it)")
    debs = [packages[name] for name in sorted(DEB_NAMES)]
    done = subprocess.run(["lintian", "--tag-display-limit", "0", *map(str, debs)],
                          capture_output=True, text=True, timeout=600)
    errors = [line for line in done.stdout.splitlines() if line.startswith("E:")]
    assert not errors, done.stdout
    # Exit status 2 is a failure of lintian itself.
    assert done.returncode in (0, 1), done.stderr


@pytest.mark.skipif(not (os.geteuid() == 0 and os.environ.get("TESSARO_DISPOSABLE_MACHINE") == "1"),
                    reason="installs into /usr: only as root on a disposable machine "
                    "(TESSARO_DISPOSABLE_MACHINE=1)")
def test_debian_packages_install_build_serve_and_purge(packages, tmp_path, monkeypatch):
    installed = run(["dpkg-query", "-W", "-f", "${Package} ${Status}\\n"]).splitlines()
    already = [line for line in installed
               if line.split()[0] in DEB_NAMES and "not-installed" not in line]
    assert not already, f"installed before the test: {already}"
    debs = [packages[name] for name in sorted(DEB_NAMES)]
    # What the packages hold, and which of those paths (shared directories
    # such as /usr/bin) were there before them.
    paths = set()
    for deb in debs:
        for line in run(["dpkg-deb", "-c", deb]).splitlines():
            path = line.split(maxsplit=5)[5].split(" -> ")[0].lstrip(".").rstrip("/")
            if path:
                paths.add(path)
    existed = {p for p in paths if os.path.lexists(p)}

    try:
        run(["dpkg", "-i", *debs])
        listed = set()
        for name in DEB_NAMES:
            listed |= set(run(["dpkg", "-L", name]).split())
        assert paths <= listed

        outside = tmp_path / "outside"
        run(["cmake", "-S", ROOT / "tests/install/outside_project", "-B", outside, "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
             "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF"])
        cache = (outside / "CMakeCache.txt").read_text()
        assert re.search(r"^tessaro_protocol_DIR:PATH=/usr/lib/", cache, re.M), cache
        run(["cmake", "--build", outside])
        # The outside programs against the fake API (the driver is built
        # with the C++ tests).
        e2e = BUILD / "tests/install/install_e2e_test"
        if e2e.exists():
            run([e2e, outside / "upper_echo", outside / "upper_echo_pkgconfig"])

        for program in PROGRAMS:
            assert shutil.which(program) == f"/usr/bin/{program}"
        assert run(["tessaro", "--version"]).split() == ["tessaro", project_version()]
        monkeypatch.setattr(local_stack, "LOCAL_API", Path("/usr/bin/tessaro-local-api"))
        monkeypatch.setattr(local_stack, "CLI", Path("/usr/bin/tessaro"))
        for name in ("cxx", "python"):
            (tmp_path / name).mkdir()
        serve_text_model(tmp_path / "cxx", ["text-model"])
        imported = run(["/usr/bin/python3", "-c",
                        "import tessaro_protocol; print(tessaro_protocol.__file__)"],
                       env=clean_env(), cwd=tmp_path)
        assert imported.startswith("/usr/lib/python3/dist-packages/"), imported
        serve_text_model(tmp_path / "python", ["/usr/bin/python3", PYTHON_EXAMPLE],
                         env=clean_env())
    finally:
        run(["dpkg", "--purge", *sorted(DEB_NAMES)])
    assert {p for p in paths if os.path.lexists(p)} == existed
    for directory in ("/usr/lib/python3/dist-packages/tessaro_protocol",
                      "/usr/include/tessaro_protocol"):
        assert not os.path.lexists(directory)


def test_every_program_and_package_names_the_project_version(packages):
    version = project_version()
    found = {}
    for program in (CLI, LOCAL_API, TEXT_MODEL, IMAGE_MODEL):
        found[program.name] = run([program, "--version"]).split()
    for script in (PYTHON_EXAMPLE, PYTHON_IMAGE_EXAMPLE):
        found[script.name] = run([sys.executable, script, "--version"],
                                 env=clean_env(PYTHONPATH=str(BUILD / "python"))).split()
    found["__version__"] = run(
        [sys.executable, "-c", "import tessaro_protocol; print(tessaro_protocol.__version__)"],
        env=clean_env(PYTHONPATH=str(BUILD / "python"))).split()
    with zipfile.ZipFile(packages["wheel"]) as archive:
        [metadata] = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        found["wheel"] = re.findall(r"^Version: (\S+)$", archive.read(metadata).decode(), re.M)
    for name in DEB_NAMES:
        found[name] = run(["dpkg-deb", "-f", packages[name], "Version"]).split()
    found["pkg-config"] = re.findall(r"^Version: (\S+)$",
                                     (BUILD / "tessaro_protocol.pc").read_text(), re.M)
    expected = {name: [version] for name in found}
    for program in (CLI, LOCAL_API, TEXT_MODEL, IMAGE_MODEL):
        expected[program.name] = [program.name, version]
    expected["text_model.py"] = ["text-model", version]
    expected["image_model.py"] = ["image-model", version]
    assert found == expected
    assert f"## [{version}]" in (ROOT / "CHANGELOG.md").read_text()
