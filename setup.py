"""Builds the Python front, tessaro_protocol and the generated tessaro_grpc
modules, with the project's own CMake build; pyproject.toml holds the rest of
the package's metadata.

The extension is configured and built in a CMake tree of its own under the
setuptools build directory, only its targets (ccache, when CMake finds it,
keeps rebuilds short; CMAKE_BUILD_PARALLEL_LEVEL sets the jobs). Given
TESSARO_CMAKE_BUILD_DIR, the targets are built in that tree instead, which
scripts/package uses to build C++ only once. The wheel holds exactly what
`cmake --install --component python` installs, stripped.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
PACKAGES = ("tessaro_protocol", "tessaro_grpc")
TARGETS = ("_tessaro_protocol", "tessaro_protocol_python", "tessaro_grpc_python")


def project_version():
    """The version project() sets in the top-level CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"^project\(\s*tessaro_protocol\s+VERSION\s+([0-9][0-9.]*)", text, re.M)
    if not match:
        raise RuntimeError("no project(tessaro_protocol VERSION x.y.z) in CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    """Builds the Python targets with CMake and copies the installed
    packages into the wheel's tree."""

    def run(self):
        temp = Path(self.build_temp).resolve()
        given = os.environ.get("TESSARO_CMAKE_BUILD_DIR")
        if given:
            tree = Path(given).resolve()
        else:
            tree = temp / "cmake"
            self.configure(tree)
        subprocess.run(["cmake", "--build", str(tree), "--target", *TARGETS], check=True)

        staging = temp / "staging"
        shutil.rmtree(staging, ignore_errors=True)
        subprocess.run(["cmake", "--install", str(tree), "--component", "python", "--strip"],
                       env={**os.environ, "DESTDIR": str(staging)}, check=True,
                       stdout=subprocess.DEVNULL)
        inits = list(staging.glob("**/tessaro_protocol/__init__.py"))
        if len(inits) != 1:
            raise RuntimeError(f"cmake --install put {len(inits)} tessaro_protocol packages "
                               f"under {staging}")
        site = inits[0].parent.parent
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        module = site / "tessaro_protocol" / f"_tessaro_protocol{suffix}"
        if not module.exists():
            raise RuntimeError(f"{tree} built the extension for another interpreter than "
                               f"{sys.executable}: no {module.name}")
        out = Path(self.build_lib)
        for package in PACKAGES:
            shutil.rmtree(out / package, ignore_errors=True)
            shutil.copytree(site / package, out / package)

    def configure(self, tree):
        # The flags of a development build, so that ccache finds its objects;
        # TESSARO_CMAKE_ARGS adds more.
        args = ["cmake", "-S", str(ROOT), "-B", str(tree),
                "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DTESSARO_BUILD_TESTS=OFF", "-DTESSARO_BUILD_BENCHMARKS=OFF",
                f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja") and not (tree / "CMakeCache.txt").exists():
            args += ["-G", "Ninja"]
        args += shlex.split(os.environ.get("TESSARO_CMAKE_ARGS", ""))
        subprocess.run(args, check=True)


setup(
    version=project_version(),
    packages=[],
    py_modules=[],
    # Built by CMakeBuild; named here so that the wheel is tagged for this
    # interpreter and platform.
    ext_modules=[Extension("tessaro_protocol._tessaro_protocol", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the CMake trees, not among them.
    options={"build": {"build_base": "build/wheel"}},
    zip_safe=False,
)
