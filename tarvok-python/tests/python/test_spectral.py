"""Spectral functions against float64 NumPy and SciPy."""

import numpy as np
import pytest
import scipy.linalg

from conftest import EPS, matrix, read, run_in_threads


def random(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


@pytest.mark.parametrize("shape", [(4, 2), (2, 4), (6, 6), (40, 17)])
def test_svd_reconstructs_and_matches_numpy(rd, device, shape):
    a = random(shape, sum(shape))
    u, s, vt = rd.svd(matrix(rd, device, a))
    k = min(shape)
    assert (u.shape, s.shape, vt.shape) == ([shape[0], k], [k], [k, shape[1]])
    u, s, vt = read(u), read(s), read(vt)
    want = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    np.testing.assert_allclose(s, want, atol=10 * max(shape) * EPS * want[0])
    np.testing.assert_allclose(u @ np.diag(s) @ vt, a, atol=10 * max(shape) * EPS * want[0])
    np.testing.assert_allclose(u.T @ u, np.eye(k), atol=10 * max(shape) * EPS)
    np.testing.assert_allclose(vt @ vt.T, np.eye(k), atol=10 * max(shape) * EPS)


def test_singular_values_of_rank_deficient_input(rd, device):
    a = matrix(rd, device, [[1, 0], [0, 0]])
    assert rd.singular_values(a).tolist() == [1.0, 0.0]
    with pytest.raises(RuntimeError) as info:
        rd.svd(a)
    assert str(info.value) == ("kernel dispatch failed: SVD decomposition failed: "
                               "Storage error: SVD input is rank-deficient")


@pytest.mark.parametrize("a", [[[3e-13]], 1e-15 * np.array([[2, 1], [1, 3]]), 1e-12 * np.eye(3),
                               1e-30 * random((5, 3), 2)])
def test_svd_of_small_full_rank_matrices(rd, device, a):
    a = np.asarray(a, dtype=np.float32)
    u, s, vt = (read(x) for x in rd.svd(matrix(rd, device, a)))
    want = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    np.testing.assert_allclose(s, want, rtol=10 * max(a.shape) * EPS)
    np.testing.assert_allclose((u * s) @ vt, a, atol=10 * max(a.shape) * EPS * want[0])


@pytest.mark.parametrize("a", [[[1, 0], [0, 0]], [[0, 1, 2], [0, 2, 4]]])
def test_svd_refuses_exactly_rank_deficient_input_at_any_scale(rd, device, a):
    for factor in (2.0 ** -100, 1.0, 2.0 ** 100):
        with pytest.raises(RuntimeError, match="SVD input is rank-deficient$"):
            rd.svd(matrix(rd, device, factor * np.array(a)))


# The rank test is on the computed smallest singular value: rounding lifts
# some singular matrices past it (the README's cases).
@pytest.mark.parametrize("values, refused", [
    ([[1, 1], [1, 1]], False),
    ([[1, 2], [2, 4]], True),
    ("zero column 0", True),
    ("zero column 37", False),
    ("zero column 99", True),
])
def test_svd_rank_test_is_on_the_computed_value(rd, device, values, refused):
    if isinstance(values, str):
        column = int(values.split()[-1])
        values = np.random.default_rng(1).standard_normal((300, 100)).astype(np.float32)
        values[:, column] = 0
    a = matrix(rd, device, values)
    if refused:
        with pytest.raises(RuntimeError, match="SVD input is rank-deficient$"):
            rd.svd(a)
    else:
        s = read(rd.svd(a)[1])
        assert 1e-12 < s.min() < 10 * max(a.shape) * EPS * s.max()


# A large diagonal entry above two small ones with a huge coupling between
# them: singular values 8.4e7, 5.0e5 and 4.5e-24, each to full relative
# accuracy. svd refuses it by its rank rule alone.
def test_uneven_bidiagonal(rd, device):
    a = np.array([[495558.16, 0.54579, 0], [0, -4.7056e-8, -84384880], [0, 0, 8.0635e-9]], dtype=np.float32)
    want = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    np.testing.assert_allclose(read(rd.singular_values(matrix(rd, device, a))), want, rtol=4 * EPS)
    assert matrix(rd, device, a).matrix_rank() == 2
    with pytest.raises(RuntimeError, match="SVD input is rank-deficient$"):
        rd.svd(matrix(rd, device, a))


@pytest.mark.parametrize("shape", [(5, 3), (3, 5), (30, 30)])
def test_singular_values_against_numpy(rd, device, shape):
    a = random(shape, 3)
    got = rd.singular_values(matrix(rd, device, a))
    want = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    assert got.shape == [min(shape)]
    np.testing.assert_allclose(read(got), want, atol=10 * max(shape) * EPS * want[0])


def test_empty_operands(rd, device):
    u, s, vt = rd.svd(matrix(rd, device, np.zeros((0, 5))))
    assert (u.shape, s.shape, vt.shape) == ([0, 0], [0], [0, 0])
    assert rd.singular_values(matrix(rd, device, np.zeros((0, 5)))).shape == [0]


@pytest.mark.parametrize("name", ["svd", "singular_values"])
def test_operand_must_be_an_array(rd, name):
    with pytest.raises(TypeError, match="^argument 'a': "):
        getattr(rd, name)(np.ones((2, 2)))


@pytest.mark.parametrize("shape", [(9000, 1), (1, 9000), (4000, 4)])
def test_svd_of_long_operands_forms_only_the_thin_factors(rd, device, shape):
    a = random(shape, 11)
    u, s, vt = rd.svd(matrix(rd, device, a))
    k = min(shape)
    assert (u.shape, s.shape, vt.shape) == ([shape[0], k], [k], [k, shape[1]])
    u, s, vt = read(u), read(s), read(vt)
    want = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    np.testing.assert_allclose(s, want, rtol=10 * max(shape) * EPS)
    np.testing.assert_allclose(u @ np.diag(s) @ vt, a, atol=30 * max(shape) * EPS * want[0])
    np.testing.assert_allclose(u.T @ u, np.eye(k), atol=30 * max(shape) * EPS)


# 0.3 in four million entries: a float chain of all the squares came out 12 %
# high from svd, 1.7 % from singular_values and 3.4 % from pinv; SciPy's
# float32 SVD is 4e-8 off.
@pytest.mark.parametrize("shape", [(4_000_000, 1), (1, 4_000_000)])
def test_long_constant_column_keeps_its_norm(rd, device, shape):
    a = np.full(shape, 0.3, dtype=np.float32)
    exact = float(np.float32(0.3)) * np.sqrt(a.size)
    x = matrix(rd, device, a)
    found = {
        "svd": read(rd.svd(x)[1])[0],
        "singular_values": read(rd.singular_values(x))[0],
        "pinv": 1 / np.linalg.norm(read(rd.pinv(x)).astype(np.float64)),  # pinv(x) = x/‖x‖²
    }
    for name, value in found.items():
        assert abs(value / exact - 1) <= 1e-5, name


def symmetric(n, seed):
    a = random((n, n), seed)
    return ((a + a.T) / 2).astype(np.float32)


@pytest.mark.parametrize("n", [1, 5, 24])
def test_symmetric_eigen_against_eigh(rd, device, n):
    a = symmetric(n, n)
    values, vectors = rd.symmetric_eigen(matrix(rd, device, a))
    assert (values.shape, vectors.shape) == ([n], [n, n])
    w, v = read(values), read(vectors)
    want = np.linalg.eigvalsh(a.astype(np.float64))
    scale = np.abs(want).max()
    np.testing.assert_allclose(w, want, atol=20 * n * EPS * scale)
    np.testing.assert_allclose(a @ v, v * w, atol=20 * n * EPS * scale)
    np.testing.assert_allclose(v.T @ v, np.eye(n), atol=20 * n * EPS)


def test_symmetric_eigen_of_a_diagonal_and_of_a_non_symmetric_matrix(rd, device):
    values, vectors = rd.symmetric_eigen(matrix(rd, device, np.diag([3.0, 1.0, 2.0])))
    assert values.tolist() == [1.0, 2.0, 3.0]
    assert np.array_equal(np.abs(read(vectors)), np.eye(3)[:, [1, 2, 0]])
    with pytest.raises(RuntimeError, match="^kernel dispatch failed: Symmetric eigendecomposition failed: "):
        rd.symmetric_eigen(matrix(rd, device, [[1, 2], [0, 1]]))


def test_symmetric_eigen_follows_the_scale(rd, device):
    values, vectors = rd.symmetric_eigen(matrix(rd, device, 1e-12 * np.array([[2, 1], [1, 2]])))
    np.testing.assert_allclose(read(values), [1e-12, 3e-12], rtol=4 * EPS)
    np.testing.assert_allclose(np.abs(read(vectors)), np.full((2, 2), np.sqrt(0.5)), rtol=4 * EPS)
    with pytest.raises(RuntimeError, match="symmetric eigensolver input is not symmetric"):
        rd.symmetric_eigen(matrix(rd, device, 1e-13 * np.array([[1, 5], [0, 1]])))


def near_identity(n, delta, multiple):
    g = np.random.default_rng(5).standard_normal((n, n))
    return (multiple * np.eye(n) + delta * (g + g.T) / 2).astype(np.float32)


def expect_near_scipy(rd, device, a, times):
    """Eigenvalues within `times` SciPy float32 eigvalsh's error (and 2 ε·‖A‖₂)
    of float64 ones, the vectors orthonormal and each A·v = λ·v."""
    n = len(a)
    values, vectors = rd.symmetric_eigen(matrix(rd, device, a))
    w, v = read(values).astype(np.float64), read(vectors).astype(np.float64)
    a64 = a.astype(np.float64)
    want = np.linalg.eigvalsh(a64)
    unit = EPS * np.abs(want).max()
    peer = np.max(np.abs(scipy.linalg.eigvalsh(a).astype(np.float64) - want))
    assert np.max(np.abs(w - want)) <= times * peer + 2 * unit
    assert np.linalg.norm(a64 @ v - v * w) <= n * unit
    assert np.linalg.norm(v.T @ v - np.eye(n)) <= n * EPS


# Correlation-like matrices, c·I + δ·S: the eigenvalues lie within about δ·√n
# of c, a spread the solver loses unless the diagonal keeps its digits below
# c. The error is held to about SciPy's float32 eigvalsh's (2 to 7 ε·‖A‖ on
# these), where it once was 10 to 190 ε·‖A‖ (at n = 500, δ = 1e-7, the input's
# diagonal sorted).
@pytest.mark.parametrize("n,delta,multiple", [(200, 1e-6, 1.0), (400, 1e-6, 1.0), (300, 1e-5, 1.0),
                                              (500, 1e-7, 1.0), (100, 1e-5, 1.0), (150, 1e-6, -3.0),
                                              (200, 1e-3, 70.0)])
def test_symmetric_eigen_near_a_multiple_of_the_identity(rd, device, n, delta, multiple):
    expect_near_scipy(rd, device, near_identity(n, delta, multiple), 2)


def rank_one(n, seed):
    u = random(n, seed)
    return np.outer(u, u)


def covariance(n, samples, seed):
    c = np.cov(np.random.default_rng(seed).standard_normal((samples, n)), rowvar=False)
    return ((c + c.T) / 2).astype(np.float32)


# Rank-deficient input, as a principal component analysis of wide data meets
# it: past the rank, the rotations leave rounding only, and the solver
# stops there rather than rotating the rounding away (it once took 1.4 to
# 1.6·n² rotations on these, as many as a full-rank matrix).
@pytest.mark.parametrize("a", [
    rank_one(200, 3),
    covariance(200, 20, 4),
    covariance(150, 75, 5),
    np.ones((200, 200), np.float32),
    1e-20 * covariance(100, 10, 6),
], ids=["u·uᵀ", "covariance of n/10 samples", "covariance of n/2 samples", "all ones", "tiny covariance"])
def test_symmetric_eigen_of_rank_deficient_matrices(rd, device, a):
    expect_near_scipy(rd, device, a, 10)


@pytest.mark.parametrize("n", [8, 40])
def test_symmetric_eigen_accepts_a_rounded_product(rd, device, n):
    a = random((n, n), 30 + n)
    product = rd.matmul(rd.matmul(matrix(rd, device, a), matrix(rd, device, symmetric(n, n))),
                        matrix(rd, device, a.T))
    c = read(product)
    assert (c != c.T).any()
    values, vectors = rd.symmetric_eigen(product)
    lower = (np.tril(c) + np.tril(c, -1).T).astype(np.float64)
    w, v = read(values), read(vectors)
    scale = np.abs(lower).max()
    np.testing.assert_allclose(w, np.linalg.eigvalsh(lower), atol=20 * n * EPS * scale)
    np.testing.assert_allclose(lower @ v, v * w, atol=20 * n * EPS * scale)


@pytest.mark.parametrize("n", [2, 7, 30])
def test_eigenvalues_against_eigvals(rd, device, n):
    a = random((n, n), 10 + n)
    got = rd.eigenvalues(matrix(rd, device, a))
    assert isinstance(got, np.ndarray) and got.dtype == np.complex64 and got.shape == (n,)
    want = np.linalg.eigvals(a.astype(np.float64))
    # As multisets: each value finds its nearest partner.
    tol = 100 * n * EPS * np.abs(want).max()
    for w in want:
        assert np.abs(got - w).min() <= tol, (w, got)


def test_eigenvalues_of_a_rotation_come_as_a_conjugate_pair(rd, device):
    got = rd.eigenvalues(matrix(rd, device, [[0, -1], [1, 0]]))
    assert got.tolist() == [1j, -1j]


@pytest.mark.parametrize("n", [1, 6, 25])
def test_schur_reconstructs(rd, device, n):
    a = random((n, n), 20 + n)
    q, t = (read(x) for x in rd.schur(matrix(rd, device, a)))
    tol = 100 * n * EPS * np.abs(a).max()
    np.testing.assert_allclose(q @ t @ q.T, a, atol=tol)
    np.testing.assert_allclose(q.T @ q, np.eye(n), atol=100 * n * EPS)
    # Quasi-triangular: nothing below the subdiagonal, no two subdiagonal
    # entries in a row.
    assert np.abs(np.tril(t, -2)).max(initial=0) <= tol
    sub = np.abs(np.diag(t, -1)) > tol
    assert not np.any(sub[1:] & sub[:-1])


# Repeated eigenvalues: ones(n) + I has 1 (n - 1 times) and n + 1, and the
# iteration used to give up on it for most n.
@pytest.mark.parametrize("n", [9, 13, 20, 47, 80])
def test_eigenvalues_and_schur_of_ones_plus_identity(rd, device, n):
    a = np.ones((n, n), np.float32) + np.eye(n, dtype=np.float32)
    got = np.sort(rd.eigenvalues(matrix(rd, device, a)).real)
    want = np.r_[np.ones(n - 1), n + 1.0]
    np.testing.assert_allclose(got, want, atol=30 * n * EPS * (2 * n))
    q, t = (read(x).astype(np.float64) for x in rd.schur(matrix(rd, device, a)))
    np.testing.assert_allclose(q @ t @ q.T, a, atol=30 * n * EPS * (2 * n))
    np.testing.assert_allclose(q.T @ q, np.eye(n), atol=30 * n * EPS)


# Nearly equal real eigenvalues in one 2 x 2 block, and rows graded over 40
# decades: the Schur factors reproduce A with Q orthogonal.
@pytest.mark.parametrize("a", [
    np.array([[1, 1e-20], [1, 1]], np.float32),
    np.array([[1, 1e-8], [1e-8, 1]], np.float32),
    np.logspace(20, -20, 50, dtype=np.float32)[:, None] * random((50, 50), 7),
], ids=["1e-20 coupling", "1e-8 couplings", "graded rows"])
def test_schur_of_nearly_equal_and_graded(rd, device, a):
    n = a.shape[0]
    q, t = (read(x).astype(np.float64) for x in rd.schur(matrix(rd, device, a)))
    a = a.astype(np.float64)
    assert np.abs(a - q @ t @ q.T).sum(axis=0).max() <= 30 * n * EPS * np.abs(a).sum(axis=0).max()
    assert np.abs(q.T @ q - np.eye(n)).sum(axis=0).max() <= 30 * n * EPS


def schur_ratios(a, q, t):
    """‖A − Q·T·Qᵀ‖₁ / (n·‖A‖₁·ε) and ‖QᵀQ − I‖₁ / (n·ε)."""
    n = a.shape[0]
    norm1 = lambda m: np.abs(m).sum(axis=0).max()
    return norm1(a - q @ t @ q.T) / (n * EPS * norm1(a)), norm1(q.T @ q - np.eye(n)) / (n * EPS)


# Graded matrices on which the Francis iteration used to stand still: schur
# refused the 3 x 3 one, eigenvalues the 4 x 4 ones.
@pytest.mark.parametrize("a", [
    [[0, -2.9524e-4, -6.6422e20], [-6.1352e-6, -0.011906, 1.2667e12], [0, -1.9511e-4, 0]],
    [[7.35041494e-17, -6.41574793e-09, -8.13269363e-09, -6.21429438e-24],
     [8.44971556e-24, 0.00668262597, -27429880.0, -2.66364855e+20],
     [-3.2754535e-19, -2.43353334e-25, 3.30497267e-21, -3.48066251e-08],
     [699928576.0, -8.29315069e-18, -4.71279732e-21, -6.61074816e+15]],
    [[-2.62928043e-05, -1.80462629e+16, 9.83774921e+11, -9.77957806e-23],
     [8.67002513e-22, -8.00255424e-13, -6.91710949e-24, -9.58258362e-10],
     [-2.40575151e-08, 2.14080128e+21, -9.0212483e+25, -7.84924778e-05],
     [-2.42948128e-23, -0.000406169856, 2.498835e-25, -7.82275669e-15]],
], ids=["3 x 3", "4 x 4 first", "4 x 4 second"])
def test_eigenvalues_and_schur_of_small_graded_matrices(rd, device, a):
    a = np.asarray(a, np.float32)
    got = rd.eigenvalues(matrix(rd, device, a))
    assert got.shape == (a.shape[0],) and np.all(np.isfinite(got))
    q, t = (read(x).astype(np.float64) for x in rd.schur(matrix(rd, device, a)))
    assert max(schur_ratios(a.astype(np.float64), q, t)) <= 30


# Random-exponent upper Hessenberg matrices, entries ±[1, 10)·10^k with k
# uniform in -E … E: about one in twenty failed to converge at E = 25.
@pytest.mark.parametrize("decades", [15, 25])
def test_eigenvalues_and_schur_of_random_exponent_hessenberg(rd, device, decades):
    rng = np.random.default_rng(decades)
    for _ in range(40):
        a = rng.uniform(1, 10, (32, 32)) * 10.0 ** rng.integers(-decades, decades + 1, (32, 32))
        a = np.triu(a * rng.choice([-1.0, 1.0], (32, 32)), -1).astype(np.float32)
        assert np.all(np.isfinite(rd.eigenvalues(matrix(rd, device, a))))
        q, t = (read(x).astype(np.float64) for x in rd.schur(matrix(rd, device, a)))
        assert max(schur_ratios(a.astype(np.float64), q, t)) <= 30


# Triangular matrices in another order: their eigenvalues are diagonal
# entries, which a permutation isolates and both routines return exactly
# (tril(ones(200)) used to give values up to 4.6 away from 1).
@pytest.mark.parametrize("case", ["tril(ones(200))", "lower 80", "permuted upper 80"])
def test_eigenvalues_isolated_by_permutation_are_exact(rd, device, case):
    rng = np.random.default_rng(3)
    if case == "tril(ones(200))":
        a = np.tril(np.ones((200, 200), np.float32))
    elif case == "lower 80":
        a = np.tril(random((80, 80), 4))
    else:
        p = rng.permutation(80)
        a = np.triu(random((80, 80), 5))[np.ix_(p, p)]
    want = np.sort(np.diag(a))
    got = rd.eigenvalues(matrix(rd, device, a))
    assert np.all(got.imag == 0) and np.array_equal(np.sort(got.real), want)
    q, t = (read(x) for x in rd.schur(matrix(rd, device, a)))
    assert np.array_equal(np.sort(np.diag(t)), want) and not np.any(np.tril(t, -1))
    assert np.array_equal(q @ t @ q.T, a) and np.array_equal(q.T @ q, np.eye(a.shape[0]))


def test_square_spectral_functions_of_empty_matrices(rd, device):
    empty = matrix(rd, device, np.zeros((0, 0)))
    assert [x.shape for x in rd.schur(empty)] == [[0, 0], [0, 0]]
    assert [x.shape for x in rd.symmetric_eigen(empty)] == [[0], [0, 0]]
    got = rd.eigenvalues(empty)
    assert got.dtype == np.complex64 and got.shape == (0,)


def test_threads_share_one_device(rd, device):
    inputs = [random((12, 12), 50 + t) for t in range(6)]
    wants = [np.linalg.svd(a.astype(np.float64), compute_uv=False) for a in inputs]

    def work(t):
        a = matrix(rd, device, inputs[t])
        for _ in range(5):
            np.testing.assert_allclose(read(rd.singular_values(a)), wants[t], atol=1e-5 * wants[t][0])
            assert rd.eigenvalues(a).shape == (12,)
            assert a.matrix_rank() == 12

    run_in_threads(6, work)
