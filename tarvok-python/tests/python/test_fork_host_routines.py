"""Host routines in forked children. A process that has run host matrix
products (their parallel loops start the runtime's workers) and then forks
leaves a child without those workers: each child opens its own Device and
must still compute, through multiprocessing's fork start method and through
os.fork."""

from conftest import run_python

# Runs in a fresh interpreter, so that the forks copy a small process; every
# wait on a child is bounded, so a hung child fails instead of blocking.
SCRIPT = r"""
import multiprocessing
import os
import time

import numpy as np
import rarudevo as rd

N = 128
CALLS = 250  # children used to hang after 100 to 200
LIMIT = 120  # seconds for any one wait


def operand(seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((N, N)) / (4 * np.sqrt(N))).astype(np.float32)


def workers():
    names = (open(f"/proc/self/task/{t}/comm").read() for t in os.listdir("/proc/self/task"))
    return sum(name.startswith("sorvan-worker-") for name in names)


def matexp_many(seed, calls=CALLS):
    device = rd.Device()
    a = rd.Array.from_numpy(operand(seed).ravel(), device).reshape([N, N])
    first = a.matexp().to_numpy()
    for _ in range(calls - 1):
        if not np.array_equal(a.matexp().to_numpy(), first):
            raise AssertionError("results differ between calls")
    return first, workers()


def wait_bounded(pid):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


seeds = range(4)
want = {s: matexp_many(s, calls=1)[0] for s in seeds}
parent_workers = workers()
assert parent_workers > 0

# Each child computes on workers of its own, as many as the parent has.
with multiprocessing.get_context("fork").Pool(len(seeds)) as pool:
    got = pool.map_async(matexp_many, seeds).get(timeout=LIMIT)
for s, (values, count) in zip(seeds, got):
    assert np.array_equal(values, want[s]), f"pool worker {s} differs from the parent"
    assert count == parent_workers, f"pool worker {s} runs {count} workers, the parent {parent_workers}"

children = []
for s in seeds:
    pid = os.fork()
    if pid == 0:
        try:
            values, count = matexp_many(s)
            ok = np.array_equal(values, want[s]) and count == parent_workers
        except BaseException:
            ok = False
        os._exit(0 if ok else 1)
    children.append(pid)
codes = [wait_bounded(pid) for pid in children]
assert codes == [0] * len(seeds), f"os.fork children: {codes}"

# The parent still computes, on the workers it had.
assert np.array_equal(matexp_many(0, calls=2)[0], want[0])
assert workers() == parent_workers
print("ok")
"""


def test_forked_children_run_host_routines_on_their_own_workers():
    assert run_python(SCRIPT).strip() == "ok"
