"""Loops without any read-back (uploads, conversions, failed calls) hold
their memory flat: each runs in a fresh interpreter that reports how far its
resident set grew past the loop's first iteration."""

import os

import pytest

from conftest import run_python

# The sanitizers' allocators keep freed memory resident on purpose.
pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", "") or
                                "tsan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's allocator keeps freed memory resident")

# name: (setup, one iteration of the loop using i, iterations, bound in MiB).
# Without a bound on work in flight they grow by about 380, 37 and 48 MiB.
LOOPS = {
    "seeded uploads of 16 MiB": ("", "rd.uniform_with_seed([4 << 20], 0, 1, i, d)", 24, 96),
    "conversions of 256 floats": ("x = np.ones(256, np.float32)", "rd.Array.from_numpy(x, d)", 20000, 12),
    "failed spmv length checks": (
        "s = rd.SparseMatrix.from_dense(rd.Array([1.0, 2.0, 3.0, 4.0], d).reshape([2, 2]))\n"
        "v = rd.Array([1.0, 2.0, 3.0], d)",
        "try:\n        rd.spmv(s, v)\n    except RuntimeError:\n        pass", 40000, 12),
}

CHILD = """
import numpy as np
import rarudevo as rd

def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

d = rd.Device()
{setup}

def step(i):
    {body}

step(0)
base = peak = resident_mib()
for i in range(1, {count}):
    step(i)
    if i % 64 == 0:
        peak = max(peak, resident_mib())
print(max(peak, resident_mib()) - base)
"""


@pytest.mark.parametrize("name", list(LOOPS))
def test_loop_without_read_back_stays_flat(name):
    setup, body, count, bound = LOOPS[name]
    grown = float(run_python(CHILD.format(setup=setup, body=body, count=count)))
    assert grown < bound, f"{name}: resident set grew {grown:.1f} MiB"
