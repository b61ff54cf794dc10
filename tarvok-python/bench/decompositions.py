"""lu, qr and cholesky on the GPU against SciPy's float32 LAPACK routines,
measured in the same run.

Each GPU figure includes reading the factors back (that is what makes the
device work finish). `time` is GPU time over SciPy time (below 1: the GPU
path is faster); `resid` is the relative residual of the GPU factors over
SciPy's: ||PA - LU|| / ||A|| for lu, ||A - QR|| / ||A|| for qr and
||A - LL^T|| / ||A|| for cholesky, all in float64 (Frobenius norms). LU
operands are random in [-1, 1) (pivoting happens); Cholesky operands are
B B^T / n + I. The split of the LU between host panels, transfers and GPU
updates comes from the C++ benchmark tarvok_gpu_decomposition_bench.

SciPy runs on one OpenBLAS thread unless OPENBLAS_NUM_THREADS says
otherwise: on a shared machine its spinning worker threads make the
threaded figures meaningless.

    PYTHONPATH=build/python /usr/bin/python3 tarvok-python/bench/decompositions.py [--quick]
        [--sizes 1000,2048] [--routines lu,qr,cholesky]

`--sizes` and `--routines` narrow the square cases (the tall QR case runs
with qr only), for instance to set two builds side by side at a few sizes.
"""

import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402 - after the thread setting
import scipy.linalg as sla  # noqa: E402

import rarudevo as rd  # noqa: E402
from elementwise import best_of  # noqa: E402


def upload(device, values):
    return rd.Array.from_numpy(np.ascontiguousarray(values, dtype=np.float32).ravel(), device).reshape(
        list(values.shape))


def fetch(array):
    return array.to_numpy().astype(np.float64).reshape(array.shape)


def rel(residual, a):
    return np.linalg.norm(residual) / np.linalg.norm(a)


def lu_case(device, a_np):
    a = upload(device, a_np)
    a64 = a_np.astype(np.float64)

    def gpu():
        lower, upper, perm = rd.lu(a)
        return fetch(lower), fetch(upper), perm

    def ref():
        return sla.lu_factor(a_np, check_finite=False)

    lower, upper, perm = gpu()
    gpu_resid = rel(a64[perm] - lower @ upper, a64)
    p, l, u = sla.lu(a_np, check_finite=False)
    ref_resid = rel(a64 - p.astype(np.float64) @ l.astype(np.float64) @ u.astype(np.float64), a64)
    return gpu, ref, gpu_resid, ref_resid


def qr_case(device, a_np):
    a = upload(device, a_np)
    a64 = a_np.astype(np.float64)

    def gpu():
        q, r = rd.qr(a)
        return fetch(q), fetch(r)

    def ref():
        return sla.qr(a_np, check_finite=False)

    q, r = gpu()
    gq, gr = ref()
    return gpu, ref, rel(a64 - q @ r, a64), rel(a64 - gq.astype(np.float64) @ gr.astype(np.float64), a64)


def cholesky_case(device, a_np):
    a = upload(device, a_np)
    a64 = a_np.astype(np.float64)

    def gpu():
        return fetch(rd.cholesky(a))

    def ref():
        return sla.cholesky(a_np, lower=True, check_finite=False)

    l = gpu()
    gl = ref().astype(np.float64)
    return gpu, ref, rel(a64 - l @ l.T, a64), rel(a64 - gl @ gl.T, a64)


def report(label, shape, case, repeats):
    gpu, ref, gpu_resid, ref_resid = case
    g, s = best_of(gpu, repeats), best_of(ref, repeats)
    print(f"{label:<10} {shape:>11} {g * 1e3:>10.1f} {s * 1e3:>10.2f} {g / s:>9.1f} "
          f"{gpu_resid:>10.2e} {ref_resid:>10.2e} {gpu_resid / ref_resid:>7.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--sizes", type=lambda text: [int(n) for n in text.split(",")])
    parser.add_argument("--routines", type=lambda text: text.split(","), default=["lu", "qr", "cholesky"])
    args = parser.parse_args()
    device = rd.Device()
    rng = np.random.default_rng(3)
    sizes = args.sizes or ((256, 512) if args.quick else (256, 512, 1024, 2048))
    print(f"{'routine':<10} {'shape':>11} {'gpu ms':>10} {'scipy ms':>10} {'time':>9} "
          f"{'gpu resid':>10} {'scipy res':>10} {'resid':>7}")
    for n in sizes:
        repeats = 3 if n <= 512 else 1
        a = rng.uniform(-1.0, 1.0, (n, n)).astype(np.float32)
        b = rng.uniform(-1.0, 1.0, (n, n))
        spd = (b @ b.T / n + np.eye(n)).astype(np.float32)
        if "lu" in args.routines:
            report("lu", f"{n}x{n}", lu_case(device, a), repeats)
        if "qr" in args.routines:
            report("qr", f"{n}x{n}", qr_case(device, a), repeats)
        if "cholesky" in args.routines:
            report("cholesky", f"{n}x{n}", cholesky_case(device, spd), repeats)
    if "qr" in args.routines:
        m, n = (1024, 64) if args.quick else (4096, 256)
        report("qr", f"{m}x{n}", qr_case(device, rng.uniform(-1.0, 1.0, (m, n)).astype(np.float32)), 1)


if __name__ == "__main__":
    main()
