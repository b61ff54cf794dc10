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


def run_python(code):
    """Runs `code` in a fresh interpreter with this one's module path."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
