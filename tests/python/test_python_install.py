"""`cmake --install` puts both packages where the interpreter imports them."""

import os
import subprocess
import sys
import sysconfig

import pytest

BUILD_DIR = os.environ.get("TESSARO_BUILD_DIR", "")


@pytest.mark.skipif(
    not os.path.exists(os.path.join(BUILD_DIR, "python", "tessaro_protocol", "__init__.py")),
    reason="the Python front is not built")
def test_installed_packages_import_without_the_build_tree(tmp_path):
    subprocess.run(["cmake", "--install", BUILD_DIR, "--component", "python"],
                   env={**os.environ, "DESTDIR": str(tmp_path)}, check=True,
                   capture_output=True)
    site = str(tmp_path) + sysconfig.get_path("platlib")
    assert sorted(os.listdir(site)) == ["tessaro_grpc", "tessaro_protocol"]
    program = ("import tessaro_protocol, tessaro_grpc.service_pb2_grpc;"
               "print(tessaro_protocol.__file__);"
               "print(tessaro_protocol.BaseRunner, tessaro_protocol.GRPCServer)")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = site
    done = subprocess.run([sys.executable, "-c", program], env=env, cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(os.path.join(site, "tessaro_protocol"))
