"""Many live devices in one process, and a process near the kernel's cap on
memory mappings (vm.max_map_count): every device works, or what cannot be
had is refused with RuntimeError; never a signal. Each case runs in a fresh
interpreter under a time limit."""

import textwrap

import pytest

from conftest import fresh_interpreter

# The work of one device: element-wise, QR and SpMV on a 48 x 48 operand,
# checked against NumPy.
USE_A_DEVICE = textwrap.dedent("""
    import numpy as np
    import rarudevo as rd

    def maps():
        with open("/proc/self/maps") as f:
            return sum(1 for _ in f)

    def use(device, seed):
        host = np.random.default_rng(seed).standard_normal((48, 48)).astype(np.float32)
        a = rd.Array.from_numpy(host.ravel(), device).reshape([48, 48])
        root = (a * 1.5 + a).abs().sqrt()
        np.testing.assert_allclose(root.to_numpy(), np.sqrt(np.abs(2.5 * host)).ravel(), rtol=1e-5)
        q, r = rd.qr(a)
        np.testing.assert_allclose(q.matmul(r).to_numpy(), host.ravel(), atol=1e-4)
        y = rd.spmv(rd.SparseMatrix.from_dense(a), rd.Array([1.0] * 48, device))
        np.testing.assert_allclose(y.to_numpy(), host.sum(axis=1), atol=1e-4)
        return a, root, q, r, y
""")


def run_ok(*code, args=()):
    """Runs USE_A_DEVICE and then each piece of `code` in a fresh interpreter."""
    run = fresh_interpreter("".join([USE_A_DEVICE, *map(textwrap.dedent, code)]), *args)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    return run.stdout


def test_a_process_keeps_a_hundred_and_twenty_devices_in_use():
    # Each device once cost some 1,300 driver mappings: the 46th was killed.
    out = run_ok("""
        kept = []
        for i in range(120):
            device = rd.Device()
            kept.append((device, use(device, i)))
        print(len(kept))
    """)
    assert out == "120\n"


def test_a_device_in_use_costs_a_handful_of_mappings():
    # Past the few WebGPU devices that the devices share.
    out = run_ok("""
        kept = [(device, use(device, 0)) for device in [rd.Device() for _ in range(8)]]
        before = maps()
        for i in range(20):
            device = rd.Device()
            kept.append((device, use(device, i)))
        print((maps() - before) / 20)
    """)
    assert float(out) < 10


@pytest.mark.parametrize("round", range(2))
def test_sixty_four_threads_each_with_a_device_of_its_own(round):
    # Each thread runs the module's ordinary calls in an order of its own.
    out = run_ok("""
        import threading

        count = 64
        start = threading.Barrier(count)
        outcome = [None] * count

        def work(t):
            try:
                start.wait()
                device = rd.Device()
                a, *_ = use(device, t)
                host = a.to_numpy().reshape(48, 48)
                s = rd.Array.from_numpy((host @ host.T + 48 * np.eye(48, dtype=np.float32)).ravel(), device)
                s = s.reshape([48, 48])
                flat = a.reshape([48 * 48])
                calls = [
                    lambda: a - a, lambda: a / 2.0, lambda: a ** 2.0, lambda: a.exp(), lambda: a.cos(),
                    lambda: a.abs().log(), lambda: a.sum(), lambda: a.max(), lambda: a.mean_axis(0),
                    lambda: a.min_axis(1), lambda: a.cumsum(1), lambda: a.norm_l2(), lambda: a.norm_max(),
                    lambda: a.matmul(a), lambda: flat.dot(flat), lambda: a.trace(), lambda: a.matpow(3),
                    lambda: rd.lu(s)[0], lambda: rd.cholesky(s), lambda: rd.svd(a)[1], lambda: a.det(),
                    lambda: rd.symmetric_eigen(s)[0], lambda: rd.uniform_with_seed([48, 48], 0.0, 1.0, t, device),
                    lambda: rd.spmm(rd.SparseMatrix.from_dense(a), a),
                ]
                for k in np.random.default_rng(t).permutation(len(calls)):
                    calls[k]().tolist()
                outcome[t] = "ok"
            except RuntimeError as e:
                outcome[t] = str(e)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(count)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        print(sorted(set(outcome)))
    """)
    assert out == "['ok']\n"


# Fills the process's mappings to `spare` below the cap with one-page shared
# mappings, and releases them on `release()`.
NEAR_THE_CAP = textwrap.dedent("""
    import mmap, sys

    limit = int(open("/proc/sys/vm/max_map_count").read())
    spare = int(sys.argv[1])
    filler = []

    def fill():
        while maps() < limit - spare:
            filler.extend(mmap.mmap(-1, 4096) for _ in range((limit - spare - maps()) // 2 + 1))

    def release():
        filler.clear()

    def outcome(work):
        try:
            work()
            return "works"
        except RuntimeError as e:
            return str(e)
""")

def limit():
    with open("/proc/sys/vm/max_map_count") as f:
        return int(f.read())


@pytest.mark.skipif(limit() > 300_000, reason="the cap on mappings is too high to reach in a test")
def test_near_the_cap_on_mappings_devices_and_kernels_are_refused_not_killed():
    # 1,000 mappings to spare: a device of its own would fit the driver, but
    # its first kernels would map some 1,300 more.
    out = run_ok(NEAR_THE_CAP, """
        fill()
        print(outcome(rd.Device))
        release()
        device = rd.Device()
        a, *_ = use(device, 0)
        fill()
        print(outcome(lambda: use(device, 1)))
        print(outcome(lambda: a.exp()))
        print(outcome(lambda: rd.Array([1.0], device)))
        other = outcome(rd.Device)  # shares the open WebGPU device: maps nothing
        print(other)
        print(outcome(lambda: a.tolist()))  # a pooled read-back buffer: likewise
        print(outcome(lambda: use(rd.Device(), 2)))
        release()
        use(device, 3)
        use(rd.Device(), 4)
        print("after")
    """, args=["1000"])
    lines = out.splitlines()
    assert len(lines) == 8, out
    assert lines[0].startswith("accelerator device creation failed: the process holds "), lines[0]
    assert f" of the {limit()} memory mappings the kernel allows (vm.max_map_count); opening a device may need " \
        in lines[0], lines[0]
    for line in lines[1:4] + lines[6:7]:
        assert line.startswith("accelerator allocation failed: the process holds "), line
        assert " memory mappings the kernel allows (vm.max_map_count); " in line, line
    assert lines[4:6] + lines[7:] == ["works", "works", "after"]
