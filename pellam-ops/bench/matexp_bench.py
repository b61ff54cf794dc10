"""Host matrix exponential against SciPy's expm on float32 input.

Runs the pellam_ops_matexp_pipe helper (built next to this package in the
build tree) on the same matrices: random ones, n = 64 and 256, infinity norm 5,
and badly scaled ones (huge couplings, a stiff 3 x 3, graded similarities
D·G·D⁻¹ up to n = 128), and prints median times, the ratio ours / SciPy, and
each result's relative error (Frobenius) against expm in float64.

    /usr/bin/python3 pellam-ops/bench/matexp_bench.py [build-dir]
"""

import os
import subprocess
import sys
import time

import numpy as np
import scipy.linalg

REPS = 20


def helper(build):
    return os.path.join(build, "pellam-ops", "pellam_ops_matexp_pipe")


def ours(build, a):
    n = a.shape[0]
    proc = subprocess.run([helper(build), str(REPS)], input=f"{n}\n".encode() + a.tobytes(),
                          capture_output=True, check=True)
    seconds = float(proc.stderr.decode().split()[-1])
    return seconds, np.frombuffer(proc.stdout, dtype=np.float32).reshape(n, n)


def scipy_expm(a):
    scipy.linalg.expm(a)  # warm-up
    times = []
    for _ in range(REPS):
        start = time.perf_counter()
        result = scipy.linalg.expm(a)
        times.append(time.perf_counter() - start)
    return sorted(times)[REPS // 2], result


def relative(x, ref):
    return np.linalg.norm(x.astype(np.float64) - ref) / np.linalg.norm(ref)


def graded_similarity(rng, n, spread):
    g = rng.standard_normal((n, n))
    g *= 2 / np.abs(g).sum(axis=1).max()
    d = 10.0 ** rng.uniform(-spread, spread, n)
    return d[:, None] * g / d[None, :]


def cases():
    rng = np.random.default_rng(7)
    out = []
    for n in (64, 256):
        a = rng.uniform(-1, 1, (n, n))
        out.append((f"random {n}", a * 5.0 / np.abs(a).sum(axis=1).max()))
    out.append(("[[-1, 1e8], [0, -2]]", np.array([[-1, 1e8], [0, -2]])))
    out.append(("[[1, 1e15], [0, 1]]", np.array([[1, 1e15], [0, 1]])))
    out.append(("stiff 3 x 3", np.array([[0, 1e-8, 0], [-(2e10 + 4e8 / 6), -3, 2e10], [200 / 3, 0, -200 / 3]])))
    for n, spread in ((8, 6), (32, 4), (128, 3)):
        out.append((f"graded {n}, 1e+-{spread}", graded_similarity(rng, n, spread)))
    return [(name, a.astype(np.float32)) for name, a in out]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PYTHONPATH", "build").split(os.pathsep)[0]
    build = os.path.dirname(build) if os.path.basename(build) == "python" else build
    if not os.path.exists(helper(build)):
        print(f"skipped: {helper(build)} not built")
        return
    print(f"{'case':<24} {'ours ms':>9} {'scipy ms':>9} {'ratio':>8} {'err ours':>10} {'err scipy':>10}")
    for name, a in cases():
        reference = scipy.linalg.expm(a.astype(np.float64))
        t_ours, x_ours = ours(build, a)
        t_scipy, x_scipy = scipy_expm(a)
        print(f"{name:<24} {t_ours * 1e3:9.3f} {t_scipy * 1e3:9.3f} {t_ours / t_scipy:7.2f}x "
              f"{relative(x_ours, reference):10.2e} {relative(x_scipy, reference):10.2e}")


if __name__ == "__main__":
    main()
