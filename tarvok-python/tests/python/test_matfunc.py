"""Matrix functions computed on the host: determinant, exponential, rank and
pseudo-inverse, against float64 NumPy and SciPy."""

import numpy as np
import pytest
import scipy.linalg

from conftest import EPS, matrix, read


def well_conditioned(n, seed):
    rng = np.random.default_rng(seed)
    return (np.eye(n) + rng.standard_normal((n, n)) / (2 * np.sqrt(n))).astype(np.float32)


@pytest.mark.parametrize("values, want", [
    (np.eye(2), 1.0),
    ([[1, 2, 3], [1, 2, 3], [0, 1, 5]], 0.0),
    ([[0, 1], [1, 0]], -1.0),
    ([[1, 0], [0, 1e-12]], np.float32(1e-12)),
])
def test_det_exact_cases(rd, device, values, want):
    d = matrix(rd, device, values).det()
    assert d.shape == [1]
    assert d.tolist() == [float(np.float32(want))]


@pytest.mark.parametrize("values, want", [
    (np.diag([1e20, 1e20, 1e-20, 1e-20]), 1.0),
    (np.diag([1e-25, 1e-25, 1e25, 1e25]), 1.0),
    ([[np.nan]], np.nan),
    ([[2, np.nan], [np.nan, 2]], np.nan),
    ([[1, 2], [np.inf, 4]], np.nan),
])
def test_det_of_scaled_and_non_finite_matrices(rd, device, values, want):
    got = matrix(rd, device, values).det().tolist()[0]
    if np.isnan(want):
        assert np.isnan(got)
    else:
        assert got == pytest.approx(want, rel=4 * EPS)


@pytest.mark.parametrize("n", [1, 5, 40])
def test_det_against_numpy(rd, device, n):
    a = well_conditioned(n, n)
    want = np.linalg.det(a.astype(np.float64))
    got = matrix(rd, device, a).det().tolist()[0]
    assert got == pytest.approx(want, rel=20 * n * EPS)


def uniform_near_maximum(shape, seed):
    return (np.random.default_rng(seed).uniform(-1, 1, shape) * 3e38).astype(np.float32)


# Entries up to 3e38: the elimination's differences overflow where the
# determinant need not. ±inf when the determinant passes the float range,
# a finite value when it does not; 0 only below the range or when singular.
@pytest.mark.parametrize("values", [
    uniform_near_maximum((4, 4), 5), uniform_near_maximum((4, 4), 5) / 3, uniform_near_maximum((4, 4), 9),
    uniform_near_maximum((50, 50), 1),
    np.diag([3e38, 1e-38]), [[3e38]], [[3e38, 3e38], [3e38, 3e38]], [[3e38, -3e38], [3e38, 3e38]],
    [[0, 3e38, 0], [1e-30, 0, 0], [0, 0, 2]], 1e-30 * np.eye(3), -1e-30 * np.eye(3),
], ids=lambda v: "x".join(map(str, np.shape(v))))
def test_det_near_the_float_maximum(rd, device, values):
    a = np.asarray(values, dtype=np.float32)
    sign, log = np.linalg.slogdet(a.astype(np.float64))
    want = np.float32(sign * np.exp(log)) if log < 89 else np.float32(sign * np.inf)
    got = np.float32(matrix(rd, device, a).det().tolist()[0])
    if np.isfinite(want) and want != 0:
        assert got == pytest.approx(want, rel=20 * len(a) * EPS)
    else:
        assert got == want and np.signbit(got) == np.signbit(want)


@pytest.mark.parametrize("n", [1, 4, 30])
def test_matexp_against_scipy(rd, device, n):
    a = np.random.default_rng(n).standard_normal((n, n)).astype(np.float32)
    want = scipy.linalg.expm(a.astype(np.float64))
    for got in (matrix(rd, device, a).matexp(), rd.matexp(matrix(rd, device, a))):
        assert got.shape == [n, n]
        np.testing.assert_allclose(read(got), want, atol=50 * n * EPS * np.abs(want).max())


# Norms far above their eigenvalues: exponentiated balanced, to SciPy's
# float64 result within the relative (Frobenius) error given.
@pytest.mark.parametrize("values, tol", [
    ([[-1, 1e8], [0, -2]], 1e-4),
    ([[1, 1e15], [0, 1]], 1e-4),
    ([[0, 1e-8, 0], [-(2e10 + 4e8 / 6), -3, 2e10], [200 / 3, 0, -200 / 3]], 1e-3),
])
def test_matexp_of_badly_scaled_matrices(rd, device, values, tol):
    a = np.asarray(values, dtype=np.float32)
    want = scipy.linalg.expm(a.astype(np.float64))
    got = read(rd.matexp(matrix(rd, device, a))).astype(np.float64)
    assert np.linalg.norm(got - want) <= tol * np.linalg.norm(want)


# Large norms: the squarings lose bits (1-norm relative errors 2.4e-5, 4.0e-5
# and 3.0e-4 against SciPy's float64 result, as the README states).
@pytest.mark.parametrize("values, tol", [
    ([[0, 1], [-39, -40]], 3e-5),
    ([[-49, 24], [-64, 31]], 5e-5),
    ([[-131, 19, 18], [-390, 56, 54], [-387, 57, 52]], 4e-4),
])
def test_matexp_of_large_norm_matrices(rd, device, values, tol):
    a = np.asarray(values, dtype=np.float32)
    want = scipy.linalg.expm(a.astype(np.float64))
    got = read(rd.matexp(matrix(rd, device, a))).astype(np.float64)
    assert np.linalg.norm(got - want, 1) <= tol * np.linalg.norm(want, 1)


# Norms of 1e6 to 1e30 beside an eigenvalue near 0 that makes the
# exponential: to V·e^Λ·V⁻¹ in float64 (eigenvalues far apart, eigenvectors
# well conditioned), where SciPy's float64 expm of the coupled ones loses
# that eigenvalue too.
FAR_BELOW_THE_NORM = [
    ("growth", [[-1e21, 0], [0, 1]]),
    ("decay", [[-1e21, 0], [0, -10]]),
    ("coupled growth", [[-1e30, 1], [1, 10]]),
    ("coupled decay", [[-1e30, 1], [1, -60]]),
    ("unequal coupling", [[-1e21, 5], [3, 1]]),
    ("norm 1e6", [[-1e6, 1], [1, 1]]),
    ("3 x 3 pair", [[-1e21, 1e20, 0], [1e20, -1e21, 1], [0, 1, -0.5]]),
    ("3 x 3 graded", [[-1e30, 0, 1], [0, 1e-10, 1e-20], [1e20, 1e-20, -3]]),
]


@pytest.mark.parametrize("values", [c[1] for c in FAR_BELOW_THE_NORM], ids=[c[0] for c in FAR_BELOW_THE_NORM])
def test_matexp_of_eigenvalues_far_below_the_norm(rd, device, values):
    a = np.asarray(values, dtype=np.float32)
    w, v = np.linalg.eig(a.astype(np.float64))
    want = ((v * np.exp(w)) @ np.linalg.inv(v)).real
    got = read(rd.matexp(matrix(rd, device, a))).astype(np.float64)
    assert np.linalg.norm(got - want, 1) <= 2e-6 * np.linalg.norm(want, 1)


def test_matexp_of_zero_and_empty(rd, device):
    assert read(matrix(rd, device, np.zeros((3, 3))).matexp()).tolist() == np.eye(3).tolist()
    empty = matrix(rd, device, np.zeros((0, 0)))
    assert empty.matexp().shape == [0, 0] and rd.matexp(empty).shape == [0, 0]


def exact_rank(n, rank, seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, rank)) @ rng.standard_normal((rank, n))).astype(np.float32)


@pytest.mark.parametrize("n, rank", [(5, 2), (20, 10), (64, 32), (12, 12)])
def test_matrix_rank_of_exact_rank_float32_matrices(rd, device, n, rank):
    a = exact_rank(n, rank, n)
    got = matrix(rd, device, a).matrix_rank()
    assert type(got) is int
    assert got == rank == np.linalg.matrix_rank(a)


@pytest.mark.parametrize("values, want", [
    ([[1, 2, 3], [1, 2, 3], [0, 1, 5]], 2),
    ([[1, 0], [0, 1e-12]], 1),
    (np.zeros((3, 4)), 0),
    # The threshold σmax · max(m, n) · ε must not overflow near the float range.
    ([[3e38, 0], [0, 3e38]], 2),
])
def test_matrix_rank_exact_cases(rd, device, values, want):
    assert matrix(rd, device, values).matrix_rank() == want


def float32_rank(a):
    """NumPy's rule on float64 singular values, with float32's epsilon."""
    s = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    return int(np.sum(s > s[0] * max(a.shape) * EPS))


def graded_lines(shape, by_row, seed):
    """Normal entries with rows or columns graded from 1e-20 to 1e20."""
    a = np.random.default_rng(seed).standard_normal(shape)
    g = np.logspace(-20, 20, shape[0] if by_row else shape[1])
    return (a * (g[:, None] if by_row else g[None, :])).astype(np.float32)


# The bidiagonal QR behind the rank used to cycle on these without converging.
@pytest.mark.parametrize("shape, by_row, seed", [
    ((2, 2), False, 0), ((3, 3), False, 36), ((3, 3), False, 46), ((6, 3), False, 28), ((2, 4), True, 10),
])
def test_matrix_rank_of_graded_matrices(rd, device, shape, by_row, seed):
    a = graded_lines(shape, by_row, seed)
    want = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    got = read(rd.singular_values(matrix(rd, device, a)))
    np.testing.assert_allclose(got, want, rtol=0, atol=4 * max(len(want), 2) * EPS * want[0])
    assert matrix(rd, device, a).matrix_rank() == float32_rank(a)


# σmax passes the float range before any entry does.
@pytest.mark.parametrize("values, want", [
    ([[3e38], [3e38]], 1),
    (3e38 * np.array([[1, 1, 1], [1, -1, 1], [1, 1, -1]]), 3),
    (uniform_near_maximum((2000, 50), 2), 50),
    (uniform_near_maximum((100000, 8), 3), 8),
    (np.vstack([uniform_near_maximum((3, 40), 4)] * 20), 3),
    (3e38 * np.array([[1, 1], [1, 1 + 2 ** -10]]), 2),
], ids=lambda v: "x".join(map(str, np.shape(v))) if np.ndim(v) else str(v))
def test_matrix_rank_near_the_float_maximum(rd, device, values, want):
    a = np.asarray(values, dtype=np.float32)
    assert float32_rank(a) == want
    assert matrix(rd, device, a).matrix_rank() == want


@pytest.mark.parametrize("shape, rank", [((6, 3), 3), ((3, 6), 3), ((8, 8), 4)])
def test_pinv_against_numpy(rd, device, shape, rank):
    rng = np.random.default_rng(rank)
    a = (rng.standard_normal((shape[0], rank)) @ rng.standard_normal((rank, shape[1]))).astype(np.float32)
    # The float32 cut-off: singular values below it are rounding, not rank.
    want = np.linalg.pinv(a.astype(np.float64), rcond=max(shape) * EPS)
    for got in (matrix(rd, device, a).pinv(), rd.pinv(matrix(rd, device, a))):
        assert got.shape == [shape[1], shape[0]]
        np.testing.assert_allclose(read(got), want, atol=1e3 * max(shape) * EPS * np.abs(want).max())


def test_pinv_of_empty_operands(rd, device):
    assert matrix(rd, device, np.zeros((4, 0))).pinv().shape == [0, 4]
    assert rd.pinv(matrix(rd, device, np.zeros((0, 3)))).shape == [3, 0]


@pytest.mark.parametrize("name", ["matexp", "pinv"])
def test_function_operand_must_be_an_array(rd, name):
    with pytest.raises(TypeError, match="^argument 'a': "):
        getattr(rd, name)([[1.0]])


def test_host_failures_and_empty_operands(rd, device):
    for call, shape in [(lambda a: a.det(), (0, 0)), (lambda a: a.matrix_rank(), (0, 3))]:
        with pytest.raises(RuntimeError) as info:
            call(matrix(rd, device, np.zeros(shape)))
        assert str(info.value) == ("kernel dispatch failed: matrix rank is undefined for empty matrix with shape "
                                   f"[{shape[0]}, {shape[1]}]")
