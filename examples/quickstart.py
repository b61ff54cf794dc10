"""A first tour of rarudevo: arrays on the GPU next to NumPy.

Run with `make demo`, or from the repository root:
    PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py
"""

import numpy as np

import rarudevo as rd


def show(label, got, want):
    got = np.asarray(got, dtype=np.float32)
    want = np.asarray(want, dtype=np.float32)
    worst = float(np.max(np.abs(got - want))) if got.size else 0.0
    print(f"{label:<22} {np.array2string(got[:4], precision=5, suppress_small=True):<44} "
          f"numpy {np.array2string(want[:4], precision=5):<44} max |diff| {worst:.3g}")


def matrix(array):
    return array.to_numpy().reshape(array.shape)


def main():
    device = rd.Device()
    print(f"device backend: {device.backend_name}")

    rng = np.random.default_rng(2024)
    x_np = rng.uniform(0.5, 2.0, 100_000).astype(np.float32)
    y_np = rng.uniform(-1.0, 1.0, 100_000).astype(np.float32)
    x = rd.Array.from_numpy(x_np, device)
    y = rd.Array.from_numpy(y_np, device)
    print(f"x: {x.len} elements, shape {x.shape}")

    print("\nelement-wise operators (first four elements shown)")
    show("x + y", (x + y).to_numpy(), x_np + y_np)
    show("x - y", (x - y).to_numpy(), x_np - y_np)
    show("x * y", (x * y).to_numpy(), x_np * y_np)
    show("y / x", (y / x).to_numpy(), y_np / x_np)
    show("x ** y", (x ** y).to_numpy(), x_np ** y_np)
    show("3 - x", (3 - x).to_numpy(), np.float32(3) - x_np)
    show("2 ** y", (2 ** y).to_numpy(), np.float32(2) ** y_np)

    print("\nmath methods and module functions")
    show("x.exp()", x.exp().to_numpy(), np.exp(x_np))
    show("x.log()", x.log().to_numpy(), np.log(x_np))
    show("rd.sin(y)", rd.sin(y).to_numpy(), np.sin(y_np))
    show("rd.sqrt(x)", rd.sqrt(x).to_numpy(), np.sqrt(x_np))
    show("y.abs().neg()", y.abs().neg().to_numpy(), -np.abs(y_np))

    print("\nreductions and products (float32 on the GPU, float64 in NumPy)")
    a_np = rng.uniform(-1.0, 1.0, (300, 200)).astype(np.float32)
    b_np = rng.uniform(-1.0, 1.0, (200, 120)).astype(np.float32)
    a = rd.Array.from_numpy(a_np.ravel(), device).reshape([300, 200])
    b = rd.Array.from_numpy(b_np.ravel(), device).reshape([200, 120])
    a64, b64 = a_np.astype(np.float64), b_np.astype(np.float64)
    show("a.sum()", a.sum().to_numpy(), [a64.sum()])
    show("rd.max(a)", rd.max(a).to_numpy(), [a64.max()])
    show("a.mean_axis(0)", a.mean_axis(0).to_numpy(), a64.mean(axis=0))
    show("a.cumsum(1)", a.cumsum(1).to_numpy(), np.cumsum(a64, axis=1).ravel())
    show("a.norm_l2()", a.norm_l2().to_numpy(), [np.linalg.norm(a64)])
    product = a.matmul(b)
    print(f"a.matmul(b): shape {a.shape} x {b.shape} -> {product.shape}")
    show("a.matmul(b)", product.to_numpy(), (a64 @ b64).ravel())
    show("rd.dot(x, y)", rd.dot(x, y).to_numpy(), [x_np.astype(np.float64) @ y_np.astype(np.float64)])

    print("\ndecompositions (factors multiplied back on the host)")
    s_np = rng.uniform(-1.0, 1.0, (64, 64)).astype(np.float32)
    spd_np = s_np @ s_np.T + 64 * np.eye(64, dtype=np.float32)
    s = rd.Array.from_numpy(s_np.ravel(), device).reshape([64, 64])
    spd = rd.Array.from_numpy(spd_np.ravel(), device).reshape([64, 64])
    s64 = s_np.astype(np.float64)
    lower, upper, perm = rd.lu(s)
    show("rd.lu(s): L @ U", (matrix(lower) @ matrix(upper)).ravel(), s_np[perm].ravel())
    q, r = rd.qr(s)
    show("rd.qr(s): Q @ R", (matrix(q) @ matrix(r)).ravel(), s_np.ravel())
    chol = rd.cholesky(spd)
    show("rd.cholesky: L @ L.T", (matrix(chol) @ matrix(chol).T).ravel(), spd_np.ravel())
    show("rd.singular_values", rd.singular_values(s).to_numpy(), np.linalg.svd(s64, compute_uv=False))
    show("rd.eigenvalues |w|", np.sort(np.abs(rd.eigenvalues(s))), np.sort(np.abs(np.linalg.eigvals(s64))))
    show("s.pinv() @ s", s.pinv().matmul(s).to_numpy(), np.eye(64).ravel())
    print(f"s.det() {s.det().tolist()[0]:.6g}  numpy {np.linalg.det(s64):.6g};  s.matrix_rank() {s.matrix_rank()}")

    print("\nsparse products and seeded random arrays")
    dense_np = np.where(rng.uniform(size=(200, 300)) < 0.02, rng.uniform(-1, 1, (200, 300)), 0).astype(np.float32)
    sparse = rd.SparseMatrix.from_dense(rd.Array.from_numpy(dense_np.ravel(), device).reshape([200, 300]))
    v_np = rng.uniform(-1.0, 1.0, 300).astype(np.float32)
    print(f"SparseMatrix: shape {sparse.shape}, {sparse.nnz} stored entries")
    show("rd.spmv(sparse, v)", rd.spmv(sparse, rd.Array.from_numpy(v_np, device)).to_numpy(),
         dense_np.astype(np.float64) @ v_np.astype(np.float64))
    u = rd.uniform_with_seed([2, 3], -1.0, 1.0, 7, device)
    n = rd.normal_with_seed([100_000], 0.0, 1.0, 7, device).to_numpy()
    print(f"uniform_with_seed([2, 3], -1, 1, seed 7) {np.array2string(u.to_numpy(), precision=4)}")
    print(f"normal_with_seed, 100000 draws: mean {n.mean():.4f}, std {n.std():.4f}")

    print("\nshapes and read-back")
    m = rd.Array([1, 2, 3, 4, 5, 6], device).reshape([2, 3])
    print(f"m.shape {m.shape}, (m * 10).tolist() {(m * 10).tolist()}")
    try:
        m + rd.Array([1, 2, 3], device)
    except ValueError as e:
        print(f"m + [3 elements]: ValueError: {e}")


if __name__ == "__main__":
    main()
