"""Decompositions computed on the host, against float64 NumPy and SciPy."""

import numpy as np
import pytest

from conftest import EPS, matrix, read


def test_bidiagonalize_reconstructs(rd, device):
    a = np.random.default_rng(4).standard_normal((7, 4)).astype(np.float32)
    u, b, v = (read(x) for x in rd.bidiagonalize(matrix(rd, device, a)))
    assert (u.shape, b.shape, v.shape) == ((7, 7), (7, 4), (4, 4))
    assert np.all(np.triu(np.tril(b, 1)) == b)
    tol = 20 * 7 * EPS * np.abs(a).max()
    np.testing.assert_allclose(u @ b @ v.T, a, atol=tol)
    np.testing.assert_allclose(u.T @ u, np.eye(7), atol=20 * 7 * EPS)
    np.testing.assert_allclose(v.T @ v, np.eye(4), atol=20 * 7 * EPS)


def test_bidiagonalize_without_columns_gives_the_identity(rd, device):
    u, b, v = rd.bidiagonalize(matrix(rd, device, np.zeros((3, 0))))
    assert (u.shape, b.shape, v.shape) == ([3, 3], [3, 0], [0, 0])
    assert read(u).tolist() == np.eye(3).tolist()


@pytest.mark.parametrize("shape, text", [
    ((2, 3), "kernel dispatch failed: Bidiagonalization requires m ≥ n, got shape [2, 3]"),
    ((6000, 1), "accelerator allocation failed: Bidiagonalization factor U of shape [6000, 6000] needs "
                "144000000 bytes; the device binds at most 134217728 bytes"),
])
def test_bidiagonalize_refusals(rd, device, shape, text):
    with pytest.raises(RuntimeError) as info:
        rd.bidiagonalize(matrix(rd, device, np.ones(shape)))
    assert str(info.value) == text


def test_full_factor_size_overflow_is_refused_before_allocating(rd, device):
    huge = rd.Array([], device).reshape([2**32, 0])
    with pytest.raises(RuntimeError) as info:
        rd.bidiagonalize(huge)
    assert str(info.value) == ("accelerator allocation failed: Buffer byte size calculation overflows "
                               "(elements: 4294967296 x 4294967296, element size: 4)")


def random(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


@pytest.mark.parametrize("n", [1, 6, 30])
def test_hessenberg_against_scipy(rd, device, n):
    import scipy.linalg
    a = random((n, n), n)
    q, h = (read(x) for x in rd.hessenberg(matrix(rd, device, a)))
    want_h = scipy.linalg.hessenberg(a.astype(np.float64))
    tol = 50 * n * EPS * np.abs(a).max()
    assert np.all(np.tril(h, -2) == 0)
    np.testing.assert_allclose(q @ h @ q.T, a, atol=tol)
    np.testing.assert_allclose(q.T @ q, np.eye(n), atol=50 * n * EPS)
    # Unique up to the signs of Q's columns.
    np.testing.assert_allclose(np.abs(h), np.abs(want_h), atol=tol)


def test_hessenberg_of_a_tiny_column_beside_unit_entries(rd, device):
    a = np.array([[1, 1, 1], [1e-20, 1, 1], [1e-20, 1, 1]], np.float32)
    q, h = (read(x) for x in rd.hessenberg(matrix(rd, device, a)))
    assert np.all(np.isfinite(q)) and np.all(np.isfinite(h))
    a64 = a.astype(np.float64)
    assert np.linalg.norm(q @ h @ q.T - a64) / (3 * np.linalg.norm(a64) * EPS) <= 30
    np.testing.assert_allclose(np.sort(rd.eigenvalues(matrix(rd, device, a)).real), [0, 1, 2], atol=30 * 3 * EPS)
    q, t = (read(x) for x in rd.schur(matrix(rd, device, a)))
    assert np.linalg.norm(q @ t @ q.T - a64) / (3 * np.linalg.norm(a64) * EPS) <= 30


def graded_rows(n, low, high, seed):
    return random((n, n), seed) * np.logspace(low, high, n)[:, None]


@pytest.mark.parametrize("values", [
    random((6, 6), 1),
    np.outer(np.arange(1, 5), np.arange(2, 6)),
    graded_rows(7, -20, 20, 2),
    graded_rows(30, 0, 20, 3).T,
])
def test_full_piv_lu_reconstructs(rd, device, values):
    n = values.shape[0]
    l, u, rows, cols = rd.full_piv_lu(matrix(rd, device, values))
    assert sorted(rows) == list(range(n)) and sorted(cols) == list(range(n))
    l, u = read(l).astype(np.float64), read(u).astype(np.float64)
    assert np.all(np.diag(l) == 1) and np.all(np.triu(l, 1) == 0) and np.all(np.tril(u, -1) == 0)
    assert np.abs(l).max() <= 1
    a = values.astype(np.float32).astype(np.float64)[rows][:, cols]
    assert np.linalg.norm(a - l @ u, 1) <= 30 * n * EPS * np.linalg.norm(a, 1)


@pytest.mark.parametrize("shape, rank", [((4, 2), 2), ((6, 6), 6), ((8, 5), 3), ((3, 7), 3)])
def test_col_piv_qr_reconstructs_and_reveals_rank(rd, device, shape, rank):
    rng = np.random.default_rng(rank)
    a = (rng.standard_normal((shape[0], rank)) @ rng.standard_normal((rank, shape[1]))).astype(np.float32)
    q, r, perm = rd.col_piv_qr(matrix(rd, device, a))
    assert (q.shape, r.shape) == ([shape[0]] * 2, list(shape)) and sorted(perm) == list(range(shape[1]))
    q, r = read(q), read(r)
    tol = 50 * max(shape) * EPS * np.abs(a).max()
    np.testing.assert_allclose(a[:, perm], q @ r, atol=tol)
    np.testing.assert_allclose(q.T @ q, np.eye(shape[0]), atol=50 * max(shape) * EPS)
    assert np.count_nonzero(np.abs(np.diag(r)) > tol) == rank


def cancelling_columns(n, factor, scale, decades, seed):
    """Column j is factor·c plus its own normal part of size scale·10^(−decades·j/(n−1))."""
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((n, 1))
    return (factor * c + scale * 10.0 ** (-decades * np.arange(n) / (n - 1)) * rng.standard_normal((n, n)))


# Once the common part is taken out, the pivots are what is left: |R_kk| rose
# again 9 to 17 times and strayed from σ_k by up to 10^3 when the factorisation
# stopped at the rank; SciPy's float32 QR stays within 10^0.8 on both.
@pytest.mark.parametrize("factor, scale, decades", [(1.0, 1e-6, 0.0), (1e3, 1.0, 4.0)])
def test_col_piv_qr_of_cancelling_columns_keeps_the_diagonal_falling(rd, device, factor, scale, decades):
    for seed in range(3):
        a = cancelling_columns(30, factor, scale, decades, seed).astype(np.float32)
        _, r, _ = rd.col_piv_qr(matrix(rd, device, a))
        d = np.abs(np.diag(read(r))).astype(np.float64)
        assert np.all(d[1:] <= d[:-1] * (1 + 30 * EPS)), seed
        sigma = np.linalg.svd(a.astype(np.float64), compute_uv=False)
        assert np.abs(np.log10(d / sigma)).max() < 2, seed


def test_bunch_kaufman_of_a_symmetric_indefinite_matrix(rd, device):
    b = random((7, 7), 3)
    a = (b + b.T).astype(np.float32)
    a[0, 0] = 0  # forces a 2 x 2 pivot first
    l, d, perm = rd.bunch_kaufman(matrix(rd, device, a))
    assert sorted(perm) == list(range(7))
    l, d = read(l), read(d)
    np.testing.assert_allclose(a[perm][:, perm], l @ d @ l.T, atol=50 * 7 * EPS * np.abs(a).max())


def two_sided_graded(n, decades, seed):
    """D·S·D with S symmetric standard normal and D spanning 10^-decades … 10^decades."""
    s = np.random.default_rng(seed).standard_normal((n, n))
    d = 10.0 ** np.linspace(-decades, decades, n)
    return (d[:, None] * ((s + s.T) / 2) * d[None, :]).astype(np.float32)


def ldl_ratio(a, l, d, perm):
    """‖PAPᵀ − LDLᵀ‖₁ / (n·ε·‖A‖₁) in double; NaN when a factor is not finite."""
    a, l, d = (np.asarray(x, np.float64) for x in (a, l, d))
    pap = a[perm][:, perm] if perm is not None else a
    return np.linalg.norm(pap - l @ d @ l.T, 1) / (len(a) * EPS * np.linalg.norm(a, 1))


# Entries 1e-24 … 1e24 (two seeds that gave NaN factors) and 1e-30 … 1e30 (a
# false singular 2 x 2 pivot); SciPy's float32 ldl on the same matrices beside.
@pytest.mark.parametrize("n, decades, seed", [(10, 12, 402), (10, 12, 446), (50, 15, 0), (50, 15, 1)])
def test_bunch_kaufman_of_graded_matrices_as_scipy(rd, device, n, decades, seed):
    import scipy.linalg
    a = two_sided_graded(n, decades, seed)
    l, d, perm = rd.bunch_kaufman(matrix(rd, device, a))
    l, d = read(l), read(d)
    assert np.all(np.isfinite(l)) and np.all(np.isfinite(d))
    ratio = ldl_ratio(a, l, d, perm)
    sl, sd, _ = scipy.linalg.ldl(a)
    assert ratio <= 100 and ratio <= 10 * max(ldl_ratio(a, sl, sd, None), 0.01)


def test_bunch_kaufman_accepts_what_rounding_left_asymmetric(rd, device):
    x = random((30, 30), 5)
    product = x.T @ (np.diag(random(30, 6)) @ x)  # formed in float32
    assert np.any(product != product.T)
    one_ulp = np.array([[1, 0.1], [np.nextafter(np.float32(0.1), np.float32(1)), 1]], np.float32)
    for a in (one_ulp, product):
        l, d, perm = rd.bunch_kaufman(matrix(rd, device, a))
        assert ldl_ratio(a, read(l), read(d), perm) <= 30
        rd.symmetric_eigen(matrix(rd, device, a))


def test_empty_operands(rd, device):
    square = matrix(rd, device, np.zeros((0, 0)))
    assert [x.shape for x in rd.hessenberg(square)] == [[0, 0], [0, 0]]
    assert [getattr(x, "shape", x) for x in rd.full_piv_lu(square)] == [[0, 0], [0, 0], [], []]
    assert [getattr(x, "shape", x) for x in rd.bunch_kaufman(square)] == [[0, 0], [0, 0], []]
    for shape in [(3, 0), (0, 3)]:
        assert [getattr(x, "shape", x) for x in rd.col_piv_qr(matrix(rd, device, np.zeros(shape)))] == \
            [[0, 0], [0, 0], []]


def test_col_piv_qr_refuses_a_q_past_the_device_limits(rd, device):
    with pytest.raises(RuntimeError) as info:
        rd.col_piv_qr(matrix(rd, device, np.ones((6000, 1))))
    assert str(info.value) == ("accelerator allocation failed: ColPivQR factor Q of shape [6000, 6000] needs "
                               "144000000 bytes; the device binds at most 134217728 bytes")


