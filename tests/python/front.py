"""The Python front for tests: a build without pybind11 has none, and the
tests that need it are skipped rather than failed."""

import contextlib
import threading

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


@contextlib.contextmanager
def running(model, join_seconds=20):
    """Runs `model.start()` on a thread for the block; then stops the model
    and checks that start() returned, without raising, within
    `join_seconds`."""
    errors = []

    def run():
        try:
            model.start()
        except Exception as e:  # reported by the test's thread
            errors.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    try:
        yield model
    finally:
        model.stop()
        thread.join(join_seconds)
        assert not thread.is_alive(), "start() did not return after stop()"
        assert not errors, errors
