"""Sparse products, dense-sparse conversions and seeded random arrays
against SciPy and NumPy, measured in the same run.

SpMV and SpMM time K products followed by one read-back (the read-back makes
the queued work finish), against SciPy's float32 `csr @ x` K times. Rates:
GFLOP/s counts 2 flops per stored entry and right-hand side; GB/s counts the
bytes a product must move once (values, column indices, row pointers, the
right-hand side and the output). The ratio column is GPU time over peer time
(below 1: faster). A SparseMatrix can only be made from a dense Array, so
the column count is capped to keep the dense form within one device buffer.
The software Vulkan driver is far below a tuned library: the figures track
progress and regressions.

    PYTHONPATH=build/python /usr/bin/python3 tarvok-python/bench/sparse.py [--quick]
"""

import sys
import time

import numpy as np
from scipy.sparse import csr_matrix

import rarudevo as rd
from elementwise import best_of

DENSE_LIMIT = 1 << 26  # floats in one device buffer
BINDING_LIMIT = 1 << 25  # floats in one storage binding


def upload(device, values):
    return rd.Array.from_numpy(np.ascontiguousarray(values, dtype=np.float32).ravel(), device).reshape(
        list(values.shape))


def random_sparse(rng, rows, per_row):
    cols = min(max(4 * per_row, 64), max(DENSE_LIMIT // rows, per_row))
    dense = np.zeros((rows, cols), dtype=np.float32)
    # Repeated picks fall together: the stored count per row is reported.
    picks = rng.integers(0, cols, (rows, per_row))
    dense[np.arange(rows)[:, None], picks] = rng.uniform(0.5, 1, picks.shape).astype(np.float32)
    return dense


def products(device, rng, repeats, sizes, k):
    print(f"{'product':<10} {'rows':>8} {'nnz/row':>8} {'rhs':>4} {'gpu GF/s':>9} {'gpu GB/s':>9} "
          f"{'scipy GF/s':>10} {'gpu/scipy':>10}")
    for rows in sizes:
        for per_row in (5, 50):
            dense = random_sparse(rng, rows, per_row)
            ref = csr_matrix(dense)
            nnz = ref.nnz
            s = rd.SparseMatrix.from_dense(upload(device, dense))
            for rhs in (1, 16, 64):
                if rows * rhs > BINDING_LIMIT:
                    continue
                b_np = rng.uniform(-1, 1, (dense.shape[1], rhs)).astype(np.float32)
                if rhs == 1:
                    b_np = b_np[:, 0]
                    b = rd.Array.from_numpy(b_np, device)
                    gpu = lambda: [rd.spmv(s, b) for _ in range(k)][-1].to_numpy()
                else:
                    b = upload(device, b_np)
                    gpu = lambda: [rd.spmm(s, b) for _ in range(k)][-1].to_numpy()
                peer = lambda: [ref @ b_np for _ in range(k)]
                label = "spmv" if rhs == 1 else "spmm"
                try:
                    g = best_of(gpu, repeats) / k
                except RuntimeError as err:  # past the device's binding limits
                    print(f"{label:<10} {rows:>8} {nnz / rows:>8.1f} {rhs:>4} refused: {err}")
                    continue
                c = best_of(peer, repeats) / k
                flops = 2.0 * nnz * rhs
                moved = 4.0 * (2 * nnz + rows + 1 + b_np.size + rows * rhs)
                print(f"{label:<10} {rows:>8} {nnz / rows:>8.1f} {rhs:>4} {flops / g / 1e9:>9.2f} {moved / g / 1e9:>9.2f} "
                      f"{flops / c / 1e9:>10.2f} {g / c:>10.2f}")


def long_rows(device, rng, repeats, k):
    """Rows far longer than one run of the kernels' sums: a single row of
    stored entries, one invocation walking all of it."""
    print(f"\n{'long row':<10} {'stored':>10} {'rhs':>4} {'gpu ms':>10} {'scipy ms':>10} {'gpu/scipy':>10}")
    for label, stored, rhs in [("spmv", 2 * 10 ** 6, 1), ("spmm", 10 ** 6, 1)]:
        row = rng.uniform(0.5, 1, (1, stored)).astype(np.float32)
        s = rd.SparseMatrix.from_dense(upload(device, row))
        ref = csr_matrix(row)
        if label == "spmv":
            b_np = rng.uniform(-1, 1, stored).astype(np.float32)
            b = rd.Array.from_numpy(b_np, device)
            gpu = lambda: [rd.spmv(s, b) for _ in range(k)][-1].to_numpy()
        else:
            b_np = rng.uniform(-1, 1, (stored, rhs)).astype(np.float32)
            b = upload(device, b_np)
            gpu = lambda: [rd.spmm(s, b) for _ in range(k)][-1].to_numpy()
        g = best_of(gpu, repeats) / k
        c = best_of(lambda: [ref @ b_np for _ in range(k)], repeats) / k
        print(f"{label:<10} {stored:>10} {rhs:>4} {g * 1e3:>10.2f} {c * 1e3:>10.2f} {g / c:>10.2f}")


def conversions(device, rng, repeats, rows):
    print(f"\n{'conversion':<10} {'shape':>14} {'gpu ms':>10} {'scipy ms':>10} {'gpu/scipy':>10}")
    dense = random_sparse(rng, rows, 20)
    a = upload(device, dense)
    s = rd.SparseMatrix.from_dense(a)
    ref = csr_matrix(dense)
    shape = f"{dense.shape[0]}x{dense.shape[1]}"
    for label, gpu, peer in [("from_dense", lambda: rd.SparseMatrix.from_dense(a).nnz, lambda: csr_matrix(dense)),
                             ("to_dense", lambda: s.to_dense().to_numpy(), lambda: ref.toarray())]:
        g, c = best_of(gpu, repeats), best_of(peer, repeats)
        print(f"{label:<10} {shape:>14} {g * 1e3:>10.2f} {c * 1e3:>10.2f} {g / c:>10.2f}")


def random_arrays(device, repeats, n):
    print(f"\n{'random':<18} {'values':>10} {'gpu M/s':>10} {'numpy M/s':>10} {'gpu/numpy':>10}")
    gen = np.random.default_rng(3)
    for label, gpu, peer in [
        ("uniform_with_seed", lambda: rd.uniform_with_seed([n], 0.0, 1.0, 7, device).to_numpy(),
         lambda: gen.random(n, dtype=np.float32)),
        ("normal_with_seed", lambda: rd.normal_with_seed([n], 0.0, 1.0, 7, device).to_numpy(),
         lambda: gen.standard_normal(n, dtype=np.float32)),
    ]:
        g, c = best_of(gpu, repeats), best_of(peer, repeats)
        print(f"{label:<18} {n:>10} {n / g / 1e6:>10.1f} {n / c / 1e6:>10.1f} {g / c:>10.2f}")


def main():
    quick = "--quick" in sys.argv
    device = rd.Device()
    rng = np.random.default_rng(1)
    repeats = 3 if quick else 5
    products(device, rng, repeats, (10_000, 100_000) if quick else (10_000, 100_000, 1_000_000), 10)
    long_rows(device, rng, repeats, 10)
    conversions(device, rng, repeats, 100_000)
    random_arrays(device, repeats, 1 << 22)


if __name__ == "__main__":
    main()
