"""Reductions, norms and dense products on the GPU against NumPy, measured in
the same run.

Every GPU figure includes the read-back of the result, which is what makes
the GPU work finish. Ratios are GPU time over NumPy time (below 1: the GPU
path is faster); for matmul the rates are GFLOP/s (2 n^3 per product) against
NumPy's float32 `@`, and for kron the bandwidth counts the bytes written.
The software Vulkan driver is far below a tuned BLAS: the figures track
progress and regressions. Products with a narrow side run one workgroup per
16 x 16 output tile, most of it idle: their rows time a 10^6-row matrix
against NumPy, and `spmv` of the same matrix beside the matrix-vector one.

    PYTHONPATH=build/python /usr/bin/python3 tarvok-python/bench/linalg.py [--quick]
        [--products] [--sizes 1000,2048]

`--products` runs the products alone and `--sizes` narrows the matmul sizes,
for instance to set two builds side by side.
"""

import argparse

import numpy as np

import rarudevo as rd
from elementwise import best_of


def upload(device, values):
    return rd.Array.from_numpy(np.ascontiguousarray(values, dtype=np.float32).ravel(), device).reshape(
        list(values.shape))


def row(label, size, gpu, ref):
    print(f"{label:<24} {size:>12} {gpu * 1e3:>10.3f} {ref * 1e3:>10.3f} {gpu / ref:>10.2f}")


def reductions(device, rng, repeats, n):
    x_np = rng.uniform(-1.0, 1.0, (n, n)).astype(np.float32)
    x = upload(device, x_np)
    flat = rd.Array.from_numpy(x_np.ravel(), device)
    print(f"{'reduction':<24} {'shape':>12} {'gpu ms':>10} {'numpy ms':>10} {'gpu/numpy':>10}")
    cases = [
        ("sum", lambda: x.sum().to_numpy(), lambda: x_np.sum()),
        ("sum_axis(0)", lambda: x.sum_axis(0).to_numpy(), lambda: x_np.sum(axis=0)),
        ("sum_axis(1)", lambda: x.sum_axis(1).to_numpy(), lambda: x_np.sum(axis=1)),
        ("norm_l2", lambda: flat.norm_l2().to_numpy(), lambda: np.linalg.norm(x_np.ravel())),
        ("norm_l2 (matrix)", lambda: x.norm_l2().to_numpy(), lambda: np.linalg.norm(x_np)),
    ]
    for label, gpu, ref in cases:
        try:
            row(label, f"{n}x{n}", best_of(gpu, repeats), best_of(ref, repeats))
        except RuntimeError as err:
            print(f"{label:<24} {f'{n}x{n}':>12} refused: {err}")


def matmuls(device, rng, repeats, sizes):
    print(f"\n{'matmul':<24} {'n':>12} {'gpu GF/s':>10} {'numpy GF/s':>10} {'numpy/gpu':>10}")
    for n in sizes:
        a_np = rng.uniform(-1.0, 1.0, (n, n)).astype(np.float32)
        b_np = rng.uniform(-1.0, 1.0, (n, n)).astype(np.float32)
        a, b = upload(device, a_np), upload(device, b_np)
        flops = 2.0 * n ** 3
        g = best_of(lambda: a.matmul(b).to_numpy(), repeats if n < 1024 else 2)
        c = best_of(lambda: a_np @ b_np, repeats)
        print(f"{'matmul':<24} {n:>12} {flops / g / 1e9:>10.2f} {flops / c / 1e9:>10.2f} {g / c:>10.1f}")


def batched_and_kron(device, rng, repeats):
    print(f"\n{'operation':<24} {'shape':>12} {'gpu ms':>10} {'numpy ms':>10} {'gpu/numpy':>10}")
    a_np = rng.uniform(-1.0, 1.0, (64, 32, 32)).astype(np.float32)
    b_np = rng.uniform(-1.0, 1.0, (64, 32, 32)).astype(np.float32)
    a, b = upload(device, a_np), upload(device, b_np)
    row("batched_matmul", "64x32x32", best_of(lambda: a.batched_matmul(b).to_numpy(), repeats),
        best_of(lambda: np.matmul(a_np, b_np), repeats))
    a_np = rng.uniform(-1.0, 1.0, (2, 8, 500000)).astype(np.float32)
    b_np = rng.uniform(-1.0, 1.0, (2, 500000, 4)).astype(np.float32)
    a, b = upload(device, a_np), upload(device, b_np)
    row("batched_matmul", "2x8x5e5x4", best_of(lambda: a.batched_matmul(b).to_numpy(), repeats),
        best_of(lambda: np.matmul(a_np, b_np), repeats))

    p_np = rng.uniform(-1.0, 1.0, (64, 64)).astype(np.float32)
    q_np = rng.uniform(-1.0, 1.0, (32, 32)).astype(np.float32)
    p, q = upload(device, p_np), upload(device, q_np)
    g = best_of(lambda: p.kron(q).to_numpy(), repeats)
    c = best_of(lambda: np.kron(p_np, q_np), repeats)
    row("kron", "64x64 * 32x32", g, c)
    written = 4.0 * p_np.size * q_np.size
    print(f"{'kron bandwidth':<24} {'':>12} {written / g / 1e9:>9.2f}G {written / c / 1e9:>9.2f}G  (bytes written/s)")


def narrow_products(device, rng):
    """Products of a 10^6 x 3 matrix: each takes about a second on the
    software driver, so one timed call after the warm-up."""
    print(f"\n{'narrow product':<24} {'shape':>12} {'gpu ms':>10} {'numpy ms':>10} {'gpu/numpy':>10}")
    rows = 10 ** 6
    x_np = rng.uniform(-1.0, 1.0, (rows, 3)).astype(np.float32)
    v_np = rng.uniform(-1.0, 1.0, (3, 1)).astype(np.float32)
    x, v = upload(device, x_np), upload(device, v_np)
    row("matmul", "1e6x3 @ 3x1", best_of(lambda: x.matmul(v).to_numpy(), 1), best_of(lambda: x_np @ v_np, 3))
    s = rd.SparseMatrix.from_dense(x)
    v_flat = rd.Array.from_numpy(v_np.ravel(), device)
    row("spmv (same matrix)", "1e6x3 @ 3", best_of(lambda: rd.spmv(s, v_flat).to_numpy(), 3),
        best_of(lambda: x_np @ v_np, 3))
    xt_np = np.ascontiguousarray(x_np.T)
    xt = upload(device, xt_np)
    row("matmul X^T X", "3x1e6 @ 1e6x3", best_of(lambda: xt.matmul(x).to_numpy(), 1),
        best_of(lambda: xt_np @ x_np, 3))
    ones_np = np.ones((rows, 1), dtype=np.float32)
    w_np = rng.uniform(-1.0, 1.0, (1, 3)).astype(np.float32)
    ones, w = upload(device, ones_np), upload(device, w_np)
    row("matmul outer", "1e6x1 @ 1x3", best_of(lambda: ones.matmul(w).to_numpy(), 1),
        best_of(lambda: ones_np @ w_np, 3))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--products", action="store_true")
    parser.add_argument("--sizes", type=lambda text: [int(n) for n in text.split(",")])
    args = parser.parse_args()
    device = rd.Device()
    rng = np.random.default_rng(3)
    repeats = 3 if args.quick else 5
    if not args.products:
        reductions(device, rng, repeats, 1024 if args.quick else 4096)
    sizes = args.sizes or ((128, 256) if args.quick else (128, 256, 512, 1024, 2048))
    matmuls(device, rng, repeats, sizes)
    batched_and_kron(device, rng, repeats)
    narrow_products(device, rng)


if __name__ == "__main__":
    main()
