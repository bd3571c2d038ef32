"""The Python front for tests: a build without pybind11 has none, and the
tests that need it are skipped rather than failed."""

import pytest


def import_front():
    """The tessaro_protocol package; skips the calling test module when it
    is not built. Call at module level."""
    try:
        import tessaro_protocol
    except ModuleNotFoundError as e:
        if e.name != "tessaro_protocol":
            raise
        pytest.skip("the Python front (tessaro_protocol) is not built", allow_module_level=True)
    return tessaro_protocol
