"""Python threads sharing one device."""

import numpy as np

from conftest import run_in_threads

THREADS = 8
ROUNDS = 20


def test_threads_on_one_shared_device(rd, device):
    rng = np.random.default_rng(99)
    inputs = [rng.uniform(0.5, 2.0, 1000 + 37 * t).astype(np.float32) for t in range(THREADS)]
    shared = rd.Array.from_numpy(np.full(5, 3.0, dtype=np.float32), device)

    def work(t):
        x = inputs[t]
        for r in range(ROUNDS):
            a = rd.Array.from_numpy(x, device)
            s = float(r + 1)
            got = ((a + a) * s - a).to_numpy()
            np.testing.assert_array_equal(got, (x + x) * np.float32(s) - x)
            np.testing.assert_allclose((s / a).sqrt().to_numpy(),
                                       np.sqrt(np.float32(1) / x * np.float32(s)), rtol=1e-6)
            np.testing.assert_allclose(rd.exp(a.log()).to_numpy(), x, rtol=1e-5)
            assert (shared + float(t)).tolist() == [3.0 + t] * 5
            assert rd.Array(list(x[:10]), device).reshape([2, 5]).tolist() == list(map(float, x[:10]))
            z = rd.Array.zeros(len(x), device)
            np.testing.assert_array_equal((z + a).to_numpy(), x)

    run_in_threads(THREADS, work)
