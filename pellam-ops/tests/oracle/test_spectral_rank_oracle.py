"""Eigenvalues, symmetric eigenvalues and rank decisions against NumPy in float64."""

from fractions import Fraction

import numpy as np
import pytest
import scipy.linalg

from probe_client import EPS, run


def eigenvalue_conditions(a):
    """The eigenvalues of a and their condition numbers 1 / |yᴴx| (unit x, y)."""
    w, vr = np.linalg.eig(a)
    vl = np.linalg.inv(vr).conj().T
    vr = vr / np.linalg.norm(vr, axis=0)
    vl = vl / np.linalg.norm(vl, axis=0)
    return w, 1.0 / np.abs(np.sum(vl.conj() * vr, axis=0))


def nonsymmetric(seed):
    rng = np.random.default_rng(seed)
    out = [rng.standard_normal((n, n)) for n in (3, 8, 25, 60, 120)]
    out.append(np.triu(rng.standard_normal((10, 10))))
    out.append(rng.standard_normal((30, 30)) * 1e3)
    out.append(rng.standard_normal((20, 20)) * 1e-30)  # squares underflow without the prescale
    return [a.astype(np.float32) for a in out]


def balanced(a):
    """LAPACK's balancing of a (scaling only), the similarity whose norm and
    eigenvalue conditions bound what a balancing eigensolver can reach."""
    with np.errstate(invalid="ignore"):  # the unused permutation output
        return scipy.linalg.matrix_balance(a.astype(np.float64), permute=False)[0]


def expect_same_spectrum(got, a, similar=None):
    """got are a's eigenvalues within the conditioning-scaled rounding of a
    backward-stable solver run on `similar` (a itself by default)."""
    a64 = a.astype(np.float64) if similar is None else similar
    want, cond = eigenvalue_conditions(a64)
    tol = list(8 * a.shape[0] * EPS * np.linalg.norm(a64, 2) * cond)
    want = list(want)
    # Nearest-neighbour matching of the two multisets, each within its own
    # conditioning-scaled tolerance.
    for z in got:
        k = int(np.argmin([abs(z - w) for w in want]))
        assert abs(z - want[k]) <= tol[k]
        want.pop(k)
        tol.pop(k)


def expect_eigenvalues_match(a, similar=None):
    v = run("eigenvalues", a)
    got = v[:, 0] + 1j * v[:, 1]
    expect_same_spectrum(got, a, similar)
    for k, z in enumerate(got):
        if z.imag > 0:
            assert got[k + 1] == np.conj(z)
        if z.imag < 0:
            assert got[k - 1] == np.conj(z)


@pytest.mark.parametrize("index", range(8))
def test_eigenvalues_match_numpy(index):
    expect_eigenvalues_match(nonsymmetric(5)[index])


def test_eigenvalues_of_many_random_matrices():
    # About one standard normal 12 x 12 matrix in 200 (seed 45 among them)
    # once ended a sweep on a bulge whose squares were subnormal.
    cases = [np.random.default_rng(45).standard_normal((12, 12))]
    rng = np.random.default_rng(2024)
    cases += [rng.standard_normal((n, n)) for n in rng.integers(6, 31, size=200)]
    for a in cases:
        expect_eigenvalues_match(a.astype(np.float32))


def graded_columns(n, decades, seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, n)) * np.logspace(-decades, decades, n)).astype(np.float32)


# Columns scaled over 1e±8 and more lose the small eigenvalues' digits (and
# at 7 x 7 the convergence) unless the matrix is balanced first; at 1e±20 the
# Hessenberg reflectors of the balanced matrix need squares summed in scaled
# units.
@pytest.mark.parametrize("n,decades", [(5, 8), (7, 8), (5, 16), (7, 16), (5, 20), (7, 20)])
def test_eigenvalues_of_matrices_with_graded_columns(n, decades):
    for seed in range(40):
        a = graded_columns(n, decades, seed)
        expect_eigenvalues_match(a, balanced(a))


def exact_determinant(a):
    """det(a) in rational arithmetic (fraction-free elimination)."""
    m = [[Fraction(float(x)) for x in row] for row in a]
    n, sign, previous = len(m), 1, Fraction(1)
    for k in range(n - 1):
        pivot = next((i for i in range(k, n) if m[i][k] != 0), None)
        if pivot is None:
            return 0.0
        if pivot != k:
            m[k], m[pivot], sign = m[pivot], m[k], -sign
        for i in range(k + 1, n):
            for j in range(k + 1, n):
                m[i][j] = (m[i][j] * m[k][k] - m[i][k] * m[k][j]) / previous
        previous = m[k][k]
    return sign * float(m[n - 1][n - 1])


def heavy_first_eigenvalues(a):
    """Float64 eigenvalues of a graded matrix, taken with its large end first:
    in the order it is given, float64 NumPy loses the small eigenvalues as
    well. Their product is held against the exact determinant."""
    b = balanced(a)
    order = np.argsort(-(np.linalg.norm(b, axis=0) + np.linalg.norm(b, axis=1)), kind="stable")
    want = np.linalg.eigvals(b[np.ix_(order, order)])
    assert abs(np.prod(want).real / exact_determinant(a) - 1) <= 1e-6
    return want


# Eigenvalues spread over 1e±20 with the columns: each one, the smallest
# too, within a relative error set by its conditioning under rounding of the
# entries (up to about 1e-4 here; typically 1e-6), which a normwise test
# cannot see.
@pytest.mark.parametrize("n,decades", [(5, 8), (7, 8), (5, 20), (7, 20)])
def test_small_eigenvalues_of_graded_columns_keep_their_digits(n, decades):
    worst = []
    for seed in range(20):
        a = graded_columns(n, decades, seed)
        want = heavy_first_eigenvalues(a)
        v = run("eigenvalues", a)
        got = v[:, 0] + 1j * v[:, 1]
        errors = [np.min(np.abs(got - w)) / abs(w) for w in want]
        assert max(errors) <= 2e-2
        worst.append(max(errors))
    assert np.median(worst) <= 1e-4


def test_schur_form_of_a_nearly_cyclic_permutation():
    # Rounding residue below the subdiagonal once held one entry of this
    # matrix's Schur iteration a few ulps above absorption for good.
    rng = np.random.default_rng(1555)
    rng.integers(3, 70)
    rng.random()
    a = (np.roll(np.eye(68), 1, axis=0) + 1e-6 * rng.standard_normal((68, 68))).astype(np.float32)
    t = run("schur_t", a)
    expect_same_spectrum(np.linalg.eigvals(t), a)


@pytest.mark.parametrize("n,scale", [(4, 1.0), (20, 1e-3), (50, 1.0), (90, 1e3), (40, 1e25)])
def test_symmetric_eigenvalues_match_numpy(n, scale):
    rng = np.random.default_rng(n)
    b = rng.standard_normal((n, n)) * scale
    a = ((b + b.T) / 2).astype(np.float32)
    a = np.triu(a) + np.triu(a, 1).T  # symmetric to the bit
    got = run("symmetric_eigenvalues", a)[0]
    a64 = a.astype(np.float64)
    want = np.linalg.eigvalsh(a64)
    assert np.max(np.abs(got - want)) <= 4 * n * EPS * np.linalg.norm(a64, 2)


def exact_rank(rng, m, n, r):
    # Small integers: the product is exact in float32, so the rank is exact.
    left = rng.integers(-8, 9, size=(m, r)).astype(np.float64)
    right = rng.integers(-8, 9, size=(r, n)).astype(np.float64)
    return (left @ right).astype(np.float32)


def rank_cases():
    rng = np.random.default_rng(7)
    cases = [(exact_rank(rng, m, n, r), r) for m, n, r in ((50, 50, 10), (80, 40, 39), (40, 80, 5), (64, 64, 63), (100, 100, 50))]
    # Real-valued factors: the float32 rounding of the product is noise of
    # about eps relative, which a rank decision must see through.
    for m, n, r in ((60, 60, 20), (30, 30, 29)):
        cases.append(((rng.standard_normal((m, r)) @ rng.standard_normal((r, n))).astype(np.float32), r))
    return cases


@pytest.mark.parametrize("index", range(7))
def test_rank_of_low_rank_float32_matrices(index):
    a, r = rank_cases()[index]
    assert int(np.linalg.matrix_rank(a.astype(np.float64), tol=max(a.shape) * EPS * np.linalg.norm(a, 2))) == r
    assert int(run("col_piv_qr_rank", a)[0, 0]) == r
    if a.shape[0] == a.shape[1]:
        assert int(run("full_piv_lu_rank", a)[0, 0]) == r
