import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

# The helpers shared with the binding layer's tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))


# The float32 machine epsilon: tolerances of the host-computed routines scale with it.
EPS = np.finfo(np.float32).eps


def matrix(rd, device, values):
    """An Array of the values' shape."""
    values = np.asarray(values, dtype=np.float32)
    return rd.Array.from_numpy(values.ravel(), device).reshape(list(values.shape))


def read(a):
    """An Array's values in its own shape."""
    return a.to_numpy().reshape(a.shape)


@pytest.fixture(scope="session")
def rd():
    import rarudevo
    return rarudevo


@pytest.fixture(scope="session")
def device(rd):
    return rd.Device()


# A sanitizer build's interpreter needs its runtime preloaded, even in a
# child given an environment of its own.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def fresh_interpreter(code, *args, **kwargs):
    """Runs `code` with `args` in a fresh interpreter; the finished process."""
    if "env" in kwargs:
        kept = {k: os.environ[k] for k in SANITIZER_VARIABLES if k in os.environ}
        kwargs["env"] = {**kwargs["env"], **kept}
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=300,
                          **kwargs)


def run_python(code, **kwargs):
    """Runs `code` in a fresh interpreter; its standard output once it exits 0."""
    run = fresh_interpreter(code, **kwargs)
    assert run.returncode == 0, run.stderr
    return run.stdout


def run_in_threads(count, work):
    """Runs work(t) on `count` threads that start together; asserts none failed."""
    barrier = threading.Barrier(count)
    failures = []

    def body(t):
        try:
            barrier.wait()
            work(t)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append((t, repr(e)))

    threads = [threading.Thread(target=body, args=(t,)) for t in range(count)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []


def check_or_refused(compute, want, rtol):
    """Past the device's dispatch limits a kernel either works or says so."""
    try:
        value = compute()
    except RuntimeError as e:
        assert str(e).startswith("kernel dispatch failed: "), str(e)
        return
    np.testing.assert_allclose(value, want, rtol=rtol)
