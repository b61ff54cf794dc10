import subprocess
import sys

import pytest


@pytest.fixture(scope="session")
def rd():
    import rarudevo
    return rarudevo


@pytest.fixture(scope="session")
def device(rd):
    return rd.Device()


def run_python(code, **kwargs):
    """Runs `code` in a fresh interpreter; its standard output once it exits 0."""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, **kwargs)
    assert run.returncode == 0, run.stderr
    return run.stdout
