"""lu, qr and cholesky against NumPy in float64."""

import numpy as np
import pytest
import scipy.linalg as sla

from conftest import matrix, run_in_threads

rng = np.random.default_rng(5)


def host(array, shape):
    assert array.shape == list(shape)
    return array.to_numpy().astype(np.float64).reshape(shape)


def dominant(n):
    return (rng.uniform(-1, 1, (n, n)) + n * np.eye(n)).astype(np.float32)


def spd(n):
    b = rng.uniform(-1, 1, (n, n))
    return (b @ b.T / n + np.eye(n)).astype(np.float32)


@pytest.mark.parametrize("n, make", [(1, dominant), (3, dominant), (65, dominant), (200, dominant),
                                     (130, lambda n: rng.uniform(-1, 1, (n, n)).astype(np.float32))])
def test_lu(rd, device, n, make):
    a = make(n)
    lower, upper, perm = rd.lu(matrix(rd, device, a))
    assert isinstance(perm, list) and sorted(perm) == list(range(n))
    l, u = host(lower, (n, n)), host(upper, (n, n))
    assert np.all(np.diag(l) == 1.0)
    assert np.all(np.triu(l, 1) == 0.0) and np.all(np.tril(u, -1) == 0.0)
    a64 = a.astype(np.float64)
    assert np.max(np.abs(a64[perm] - l @ u)) <= 1e-5 * n * max(1.0, np.max(np.abs(a64)))


def test_lu_by_keyword_and_of_empty(rd, device):
    lower, upper, perm = rd.lu(a=matrix(rd, device, [[2.0, 1.0], [4.0, 3.0]]))
    assert perm == [1, 0]
    np.testing.assert_array_equal(host(lower, (2, 2)), [[1, 0], [0.5, 1]])
    np.testing.assert_array_equal(host(upper, (2, 2)), [[4, 3], [0, -0.5]])
    empty = rd.Array.from_numpy(np.zeros(0, np.float32), device).reshape([0, 0])
    lower, upper, perm = rd.lu(empty)
    assert lower.shape == [0, 0] and upper.shape == [0, 0] and perm == []


@pytest.mark.parametrize("n", [65, 200])
def test_lu_of_the_reversal_permutation_is_exact(rd, device, n):
    """Its leading blocks are zero: the pivots come from below each panel's
    diagonal block."""
    lower, upper, perm = rd.lu(matrix(rd, device, np.eye(n)[::-1]))
    assert perm == list(range(n - 1, -1, -1))
    np.testing.assert_array_equal(host(lower, (n, n)), np.eye(n))
    np.testing.assert_array_equal(host(upper, (n, n)), np.eye(n))


def test_lu_of_a_uniform_matrix_matches_lapack(rd, device):
    """Entries uniform in [0, 1): pivots chosen inside each panel's diagonal
    block let L and U grow. Partial pivoting bounds L by 1 and keeps the
    residual and max|U| at LAPACK's float32 level."""
    n = 256
    a = np.random.default_rng(4).uniform(0, 1, (n, n)).astype(np.float32)
    lower, upper, perm = rd.lu(matrix(rd, device, a))
    l, u = host(lower, (n, n)), host(upper, (n, n))
    assert np.max(np.abs(l)) == 1.0
    p, l_ref, u_ref = (x.astype(np.float64) for x in sla.lu(a))
    a64 = a.astype(np.float64)
    residual = np.linalg.norm(a64[perm] - l @ u) / np.linalg.norm(a64)
    assert residual <= 10 * np.linalg.norm(a64 - p @ l_ref @ u_ref) / np.linalg.norm(a64)
    assert np.max(np.abs(u)) <= 10 * np.max(np.abs(u_ref))


@pytest.mark.parametrize("m, n", [(4, 2), (64, 64), (200, 33), (97, 70)])
def test_qr(rd, device, m, n):
    a = rng.uniform(-1, 1, (m, n)).astype(np.float32)
    q_arr, r_arr = rd.qr(matrix(rd, device, a))
    q, r = host(q_arr, (m, m)), host(r_arr, (m, n))
    assert np.all(np.tril(r, -1) == 0.0)
    assert np.max(np.abs(a - q @ r)) < 1e-5 * m
    assert np.max(np.abs(q.T @ q - np.eye(m))) < 1e-5 * m
    want = np.linalg.qr(a.astype(np.float64), mode="r")
    signs = np.sign(np.diag(r[:n])) * np.sign(np.diag(want))
    np.testing.assert_allclose(r[:n] * signs[:, None], want, atol=1e-4 * m)


def test_qr_of_empty_operands(rd, device):
    three_by_zero = rd.Array.from_numpy(np.zeros(0, np.float32), device).reshape([3, 0])
    q, r = rd.qr(three_by_zero)
    np.testing.assert_array_equal(host(q, (3, 3)), np.eye(3))
    assert r.shape == [3, 0]
    q, r = rd.qr(rd.Array.from_numpy(np.zeros(0, np.float32), device).reshape([0, 0]))
    assert q.shape == [0, 0] and r.shape == [0, 0]


@pytest.mark.parametrize("n", [1, 64, 65, 150])
def test_cholesky(rd, device, n):
    a = spd(n)
    l = host(rd.cholesky(matrix(rd, device, a)), (n, n))
    want = np.linalg.cholesky(a.astype(np.float64))
    assert np.all(np.triu(l, 1) == 0.0)
    np.testing.assert_allclose(l, want, atol=1e-5 * n)


def test_cholesky_of_empty(rd, device):
    empty = rd.Array.from_numpy(np.zeros(0, np.float32), device).reshape([0, 0])
    assert rd.cholesky(empty).shape == [0, 0]


def test_wide_qr_and_operand_type(rd, device):
    wide = matrix(rd, device, np.ones((2, 3)))
    with pytest.raises(RuntimeError, match="^kernel dispatch failed: QR requires m \u2265 n, got shape \\[2, 3\\]$"):
        rd.qr(wide)
    with pytest.raises(TypeError):
        rd.lu([[1.0]])


def eye_with(n, place, value, cols=None):
    a = np.eye(n, cols or n, dtype=np.float32)
    a.flat[place] = value
    return a


def eye_without_column(m, n, col):
    a = np.eye(m, n, dtype=np.float32)
    a[:, col] = 0.0
    return a


LU_PANEL = "LU panel factorisation failed: "
CHOLESKY_PANEL = "Cholesky panel factorisation failed: "

# Failures name places in the whole matrix, also when a later panel meets
# them; a non-finite value that spread there through the updates is named
# where the operand holds it.
NUMERICAL_FAILURES = [
    ("lu", [[1.0, 2.0], [2.0, 4.0]], LU_PANEL + "pivot column 1 is exactly zero"),
    ("lu", eye_with(129, 100 * 129 + 100, 0.0), LU_PANEL + "pivot column 100 is exactly zero"),
    ("lu", [[1.0, 2.0], [3.0, np.inf]], LU_PANEL + "entry 3 is non-finite (inf)"),
    ("lu", eye_with(129, 13000, np.inf), LU_PANEL + "entry 13000 is non-finite (inf)"),
    ("lu", eye_with(129, 13000, -np.inf), LU_PANEL + "entry 13000 is non-finite (-inf)"),
    ("lu", eye_with(129, 13000, np.nan), LU_PANEL + "entry 13000 is non-finite (NaN)"),
    ("lu", eye_with(129, 100 * 129 + 10, np.inf), LU_PANEL + "entry 12910 is non-finite (inf)"),
    ("cholesky", [[4.0, 2.0], [2.0, 1.0]],
     CHOLESKY_PANEL + "pivot 1 is not positive (0); matrix is not positive-definite"),
    ("cholesky", eye_with(200, 130 * 200 + 130, -1.0),
     CHOLESKY_PANEL + "pivot 130 is not positive (-1); matrix is not positive-definite"),
    ("cholesky", eye_with(200, 130 * 200 + 129, np.inf), CHOLESKY_PANEL + "entry 26129 is non-finite (inf)"),
    ("cholesky", eye_with(200, 130 * 200 + 10, np.inf), CHOLESKY_PANEL + "entry 26010 is non-finite (inf)"),
    ("qr", np.ones((4, 2)), "QR pivot column 1 has zero norm: matrix is rank-deficient"),
    ("qr", [[1.0, 2.0], [2.0, 4.0]], "QR pivot column 1 has zero norm: matrix is rank-deficient"),
    ("qr", eye_without_column(50, 40, 35), "QR pivot column 35 has zero norm: matrix is rank-deficient"),
    ("qr", [[np.nan], [1.0]], "QR panel factorisation failed: entry 0 is non-finite (NaN)"),
    ("qr", eye_with(50, 45 * 40 + 3, np.inf, 40), "QR panel factorisation failed: entry 1803 is non-finite (inf)"),
    ("qr", eye_with(129, 13000, np.inf), "QR panel factorisation failed: entry 13000 is non-finite (inf)"),
]


@pytest.mark.parametrize("name, values, message", NUMERICAL_FAILURES)
def test_numerical_failures(rd, device, name, values, message):
    with pytest.raises(RuntimeError) as info:
        getattr(rd, name)(matrix(rd, device, values))
    assert str(info.value) == "kernel dispatch failed: " + message


def test_qr_factors_a_dependent_column_left_with_a_rounding_residue(rd, device):
    q, r = (host(x, (2, 2)) for x in rd.qr(matrix(rd, device, [[1, 1], [1, 1]])))
    assert 0 < abs(r[1, 1]) <= 4 * np.finfo(np.float32).eps
    np.testing.assert_allclose(q @ r, np.ones((2, 2)), atol=4 * np.finfo(np.float32).eps)


def test_extreme_magnitudes_in_qr(rd, device):
    for scale in (1e20, 1e-25):
        a = (rng.uniform(-1, 1, (6, 3)) * scale).astype(np.float32)
        q, r = rd.qr(matrix(rd, device, a))
        q, r = host(q, (6, 6)), host(r, (6, 3))
        assert np.all(np.isfinite(r))
        assert np.max(np.abs(a - q @ r)) < 1e-5 * np.max(np.abs(a))


def graded(m, n, low, high, seed):
    """Standard normal columns scaled by 10^low ... 10^high."""
    a = np.random.default_rng(seed).standard_normal((m, n))
    return (a * np.logspace(low, high, n)).astype(np.float32)


@pytest.mark.parametrize("a", [
    np.array([[1, 1e10, 1e30], [1, -1e10, 1e30], [1, 1e10, -1e30]], np.float32),
    graded(32, 32, 0, 20, 1), graded(32, 32, -20, 20, 2), graded(256, 48, 0, 20, 3),
    graded(300, 64, -20, 20, 4), graded(1024, 64, -20, 20, 5), graded(1024, 64, -35, 35, 6),
], ids=lambda a: "x".join(map(str, a.shape)))
def test_qr_of_graded_columns(rd, device, a):
    m, n = a.shape
    q_arr, r_arr = rd.qr(matrix(rd, device, a))
    q, r = host(q_arr, (m, m)), host(r_arr, (m, n))
    assert np.all(np.isfinite(q)) and np.all(np.isfinite(r))
    eps = 2.0 ** -23
    a64 = a.astype(np.float64)
    residual = np.linalg.norm(a64 - q[:, :n] @ r[:n]) / (n * np.linalg.norm(a64) * eps)
    orthogonality = np.max(np.abs(q[:, :n].T @ q[:, :n] - np.eye(n))) / (m * eps)
    assert residual <= 30 and orthogonality <= 30


def test_qr_refuses_factors_beyond_the_float_range(rd, device):
    with pytest.raises(RuntimeError, match=r"QR decomposition failed: result passes the float range: "
                                           r"packed factor entry \[0, 0\] is -inf"):
        rd.qr(matrix(rd, device, [[3e38], [3e38]]))


def test_sizes_past_the_device_limits(rd, device):
    tall = rd.Array.zeros(10000, device).reshape([10000, 1])
    with pytest.raises(RuntimeError, match=r"^accelerator allocation failed: Q of shape \[10000, 10000\]"):
        rd.qr(tall)


def test_threads_share_one_device(rd, device):
    a = dominant(150)
    want = [host(x, (150, 150)) for x in rd.lu(matrix(rd, device, a))[:2]]

    def work(_):
        lower, upper, _perm = rd.lu(matrix(rd, device, a))
        np.testing.assert_array_equal(host(lower, (150, 150)), want[0])
        np.testing.assert_array_equal(host(upper, (150, 150)), want[1])

    run_in_threads(4, work)
