"""Element-wise operations on the GPU against NumPy, measured in the same run.

Each GPU figure includes the read-back of the result (to_numpy), which is
what makes the GPU work finish; the ratio is GPU time over NumPy time, so
below 1 means the GPU path is faster. The fixed cost of one small call is
the time of `a + b` on one-element arrays, submitted without read-back.

    PYTHONPATH=build/python /usr/bin/python3 tarvok-python/bench/elementwise.py [--quick]
"""

import sys
import time

import numpy as np

import rarudevo as rd


def best_of(fn, repeats):
    fn()  # warm: pipelines are built on first use
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def run_size(device, rng, n, repeats):
    x_np = rng.uniform(0.5, 2.0, n).astype(np.float32)
    y_np = rng.uniform(0.5, 2.0, n).astype(np.float32)
    x = rd.Array.from_numpy(x_np, device)
    y = rd.Array.from_numpy(y_np, device)
    cases = [
        ("a + b", lambda: (x + y).to_numpy(), lambda: x_np + y_np),
        ("a * 2.5", lambda: (x * 2.5).to_numpy(), lambda: x_np * np.float32(2.5)),
        ("a / b", lambda: (x / y).to_numpy(), lambda: x_np / y_np),
        ("a ** b", lambda: (x ** y).to_numpy(), lambda: x_np ** y_np),
        ("exp(a)", lambda: rd.exp(x).to_numpy(), lambda: np.exp(x_np)),
        ("2 - a", lambda: (2.0 - x).to_numpy(), lambda: np.float32(2) - x_np),
    ]
    for label, gpu, ref in cases:
        g = best_of(gpu, repeats)
        c = best_of(ref, repeats)
        print(f"{label:<12} {n:>10} {g * 1e3:>10.3f} {c * 1e3:>10.3f} {g / c:>10.2f}")


def main():
    quick = "--quick" in sys.argv
    device = rd.Device()
    rng = np.random.default_rng(1)
    exponents = (16, 20) if quick else (16, 20, 24)
    repeats = 3 if quick else 7

    print(f"{'operation':<12} {'elements':>10} {'gpu ms':>10} {'numpy ms':>10} {'gpu/numpy':>10}")
    for e in exponents:
        n = 1 << e
        try:
            run_size(device, rng, n, repeats)
        except RuntimeError as err:
            # One dispatch covers at most 65535 workgroups of 256 elements.
            largest = 65535 * 256
            print(f"{'':<12} {n:>10} refused: {err}; measuring {largest} elements instead")
            run_size(device, rng, largest, repeats)

    one_a = rd.Array([1.0], device)
    one_b = rd.Array([2.0], device)
    np_a = np.ones(1, dtype=np.float32)
    calls = 200 if quick else 2000

    def many_gpu():
        for _ in range(calls):
            one_a + one_b

    def many_numpy():
        for _ in range(calls):
            np_a + np_a

    g = best_of(many_gpu, repeats) / calls
    c = best_of(many_numpy, repeats) / calls
    one_a.tolist()
    print(f"\nfixed cost of one small call: {g * 1e6:.1f} us (numpy {c * 1e6:.2f} us, ratio {g / c:.1f})")


if __name__ == "__main__":
    main()
