"""Results past the float range. Finite input whose factors or values do not
fit a float is refused by every decomposition, spectral routine and matrix
function, with an error naming the routine; just inside the range the
results stay finite and accurate."""

import numpy as np
import pytest

from conftest import EPS, matrix, read

BIG = 3e38
FLT_MAX = float(np.finfo(np.float32).max)


def function(name):
    return lambda rd, a: getattr(rd, name)(a)


def method(name):
    return lambda rd, a: getattr(a, name)()


def overflowing_update(n):
    """The first panel's update doubles 3e38 at [64, 64]: U[64, 64] = 6e38,
    though the operand holds nothing past the range."""
    a = np.eye(n)
    a[0, 64], a[64, 0], a[64, 64] = BIG, -1.0, BIG
    return a


def tiny_leading_pivot(n):
    """1e-30 at [0, 0] and 1 below the first panel's diagonal block, 3e38
    right of it: pivoting inside the block would take 1e-30 and a
    multiplier of 1e30; pivoting over the column takes the 1."""
    a = np.eye(n)
    a[0, 0], a[0, 64], a[64, 0] = 1e-30, BIG, 1.0
    return a


# (call, operand, the routine's failure text, the place named)
PAST_RANGE = [
    ("lu", function("lu"), [[1, BIG], [-1, BIG]], "LU decomposition failed", "packed factor entry [1, 1] is inf"),
    ("lu-update", function("lu"), overflowing_update(65), "LU decomposition failed",
     "packed factor entry [64, 64] is inf"),
    ("qr", function("qr"), [[BIG], [BIG]], "QR decomposition failed", "packed factor entry [0, 0] is -inf"),
    ("hessenberg", function("hessenberg"), [[0, BIG, BIG], [BIG, 0, 0], [BIG, 0, 0]], "Hessenberg reduction failed",
     "H entry [0, 1] is -inf"),
    ("schur", function("schur"), [[BIG, BIG], [BIG, BIG]], "Schur decomposition failed", "T entry [0, 0] is inf"),
    # Its zero eigenvalues, 39 times, leave couplings that underflow in the
    # iteration before T passes the range.
    ("schur-rank-one", function("schur"), np.full((40, 40), 1e37), "Schur decomposition failed",
     "T entry [0, 0] is inf"),
    ("eigenvalues", function("eigenvalues"), [[BIG, BIG], [BIG, BIG]], "General eigenvalues failed",
     "eigenvalues entry [0] is (inf, 0)"),
    ("svd", function("svd"), [[BIG], [BIG]], "SVD decomposition failed", "singular values entry [0] is inf"),
    ("singular_values", function("singular_values"), [[BIG], [BIG]], "Singular values failed",
     "singular values entry [0] is inf"),
    ("bidiagonalize", function("bidiagonalize"), [[BIG], [BIG]], "Bidiagonalization failed",
     "B entry [0, 0] is -inf"),
    ("col_piv_qr", function("col_piv_qr"), [[BIG], [BIG]], "ColPivQR decomposition failed",
     "R entry [0, 0] is -inf"),
    ("symmetric_eigen", function("symmetric_eigen"), [[BIG, BIG], [BIG, BIG]],
     "Symmetric eigendecomposition failed", "eigenvalues entry [1] is inf"),
    ("bunch_kaufman", function("bunch_kaufman"), [[BIG, BIG], [BIG, -BIG]], "Bunch-Kaufman decomposition failed",
     "D entry [1, 1] is -inf"),
    ("full_piv_lu", function("full_piv_lu"), [[BIG, BIG], [BIG, -BIG]], "FullPivLU decomposition failed",
     "packed factor entry [1, 1] is -inf"),
    ("pinv", function("pinv"), 1e-39 * np.eye(2), "Pseudoinverse failed", "pseudo-inverse entry [0, 0] is inf"),
    ("Array.pinv", method("pinv"), 1e-39 * np.eye(2), "Pseudoinverse failed", "pseudo-inverse entry [0, 0] is inf"),
    ("matexp", function("matexp"), [[100.0]], "Matrix exponential failed", "exp(A) entry [0, 0] is inf"),
    ("Array.matexp", method("matexp"), [[0, 1e30, 0], [0, 0, 1e30], [0, 0, 0]], "Matrix exponential failed",
     "exp(A) entry [0, 0] is NaN"),
    # e^(4.46e8) and e^100 beside norms of 1.7e21 and 1e30.
    ("matexp-graded", function("matexp"), [[-1.70093e21, 4.3776e-16], [0.0036196, 4.45968e8]],
     "Matrix exponential failed", "exp(A) entry [0, 0] is inf"),
    ("matexp-stiff", function("matexp"), [[-1e30, 1], [1, 100]], "Matrix exponential failed",
     "exp(A) entry [1, 1] is inf"),
]


@pytest.mark.parametrize("call, values, routine, place", [c[1:] for c in PAST_RANGE], ids=[c[0] for c in PAST_RANGE])
def test_results_past_the_float_range_are_refused(rd, device, call, values, routine, place):
    a = np.asarray(values, dtype=np.float32)
    assert np.all(np.isfinite(a))
    with pytest.raises(RuntimeError) as info:
        call(rd, matrix(rd, device, a))
    assert str(info.value) == f"kernel dispatch failed: {routine}: result passes the float range: {place}"


def near_maximum(n, symmetric, definite, seed):
    """σmax = 0.9·FLT_MAX, singular values falling geometrically to 1e-3 of it."""
    rng = np.random.default_rng(seed)
    u = np.linalg.qr(rng.standard_normal((n, n)))[0]
    v = u if symmetric else np.linalg.qr(rng.standard_normal((n, n)))[0]
    s = 0.9 * FLT_MAX * np.logspace(0, -3, n)
    if symmetric and not definite:
        s[1::2] *= -1
    return np.asarray((u * s) @ v.T, dtype=np.float32)


def ratio(a, f):
    a = a.astype(np.float64)
    return np.linalg.norm(a - f, 1) / (max(a.shape) * np.linalg.norm(a, 1) * EPS)


def wide(*arrays):
    return [read(x).astype(np.float64) for x in arrays]


def just_inside_lu(rd, a):
    lower, upper, perm = rd.lu(a)
    l, u = wide(lower, upper)
    return [l, u], [ratio(read(a)[perm], l @ u)]


def just_inside_qr(rd, a):
    q, r = wide(*rd.qr(a))
    return [q, r], [ratio(read(a), q @ r)]


def just_inside_cholesky(rd, a):
    (l,) = wide(rd.cholesky(a))
    return [l], [ratio(read(a), l @ l.T)]


def just_inside_similarity(name):
    def check(rd, a):
        q, t = wide(*getattr(rd, name)(a))
        return [q, t], [ratio(read(a), q @ t @ q.T)]
    return check


def just_inside_svd(rd, a):
    u, s, vt = wide(*rd.svd(a))
    return [u, s, vt], [ratio(read(a), (u * s) @ vt)]


def just_inside_values(name, reference):
    def check(rd, a):
        got = getattr(rd, name)(a)
        got = np.sort_complex(got) if isinstance(got, np.ndarray) else np.sort(read(got).astype(np.float64))
        want = reference(read(a).astype(np.float64))
        scale = np.abs(want).max() * len(want) * EPS
        return [got], [np.abs(got - want).max() / scale]
    return check


def just_inside_bidiagonalize(rd, a):
    u, b, v = wide(*rd.bidiagonalize(a))
    return [u, b, v], [ratio(read(a), u @ b @ v.T)]


def just_inside_col_piv_qr(rd, a):
    q, r, perm = rd.col_piv_qr(a)
    q, r = wide(q, r)
    return [q, r], [ratio(read(a)[:, perm], q @ r)]


def just_inside_full_piv_lu(rd, a):
    lower, upper, rows, cols = rd.full_piv_lu(a)
    l, u = wide(lower, upper)
    return [l, u], [ratio(read(a)[rows][:, cols], l @ u)]


def just_inside_symmetric_eigen(rd, a):
    values, vectors = wide(*rd.symmetric_eigen(a))
    return [values, vectors], [ratio(read(a), (vectors * values) @ vectors.T)]


def just_inside_bunch_kaufman(rd, a):
    lower, d, perm = rd.bunch_kaufman(a)
    l, d = wide(lower, d)
    return [l, d], [ratio(read(a)[perm][:, perm], l @ d @ l.T)]


def just_inside_pinv(rd, a):
    (p,) = wide(rd.pinv(a))
    want = np.linalg.pinv(read(a).astype(np.float64))
    return [p], [np.linalg.norm(p - want, 1) / (len(p) * np.linalg.norm(want, 1) * EPS)]


# name -> (check, kind of operand)
JUST_INSIDE = {
    "lu": (just_inside_lu, "general"),
    "qr": (just_inside_qr, "general"),
    "cholesky": (just_inside_cholesky, "definite"),
    "hessenberg": (just_inside_similarity("hessenberg"), "general"),
    "schur": (just_inside_similarity("schur"), "general"),
    "svd": (just_inside_svd, "general"),
    "singular_values": (just_inside_values("singular_values", lambda a: np.sort(np.linalg.svd(a)[1])), "general"),
    "eigenvalues": (just_inside_values("eigenvalues", lambda a: np.sort_complex(np.linalg.eigvals(a))), "general"),
    "bidiagonalize": (just_inside_bidiagonalize, "general"),
    "col_piv_qr": (just_inside_col_piv_qr, "general"),
    "full_piv_lu": (just_inside_full_piv_lu, "general"),
    "symmetric_eigen": (just_inside_symmetric_eigen, "symmetric"),
    "bunch_kaufman": (just_inside_bunch_kaufman, "symmetric"),
    "pinv": (just_inside_pinv, "general"),
}


# Partial pivoting keeps U within a few times the operand's largest entry.
@pytest.mark.parametrize("a", [3e36 * np.random.default_rng(6).standard_normal((100, 100)), tiny_leading_pivot(65)],
                         ids=["normal-times-3e36", "tiny-leading-pivot"])
def test_lu_near_the_top_of_the_range(rd, device, a):
    results, ratios = just_inside_lu(rd, matrix(rd, device, a))
    assert all(np.all(np.isfinite(r)) for r in results)
    assert max(ratios) <= 30


# The blocked drivers' trailing updates sum a panel's products, which may
# pass the range before the factors do (the QR of seed 2). Partial pivoting
# keeps the LU's U below 0.19·FLT_MAX on these operands (seeds 1 to 11, in
# float64).
BLOCKED = ("lu", "qr", "cholesky")


@pytest.mark.parametrize("name, n, seed", [(name, 4, 2) for name in JUST_INSIDE] + [(name, 130, 8) for name in BLOCKED])
def test_results_just_inside_the_float_range_stay_finite_and_accurate(rd, device, name, n, seed):
    check, kind = JUST_INSIDE[name]
    a = near_maximum(n, kind != "general", kind == "definite", seed)
    results, ratios = check(rd, matrix(rd, device, a))
    assert all(np.all(np.isfinite(r)) for r in results)
    assert max(ratios) <= 30


def test_matexp_just_inside_the_float_range(rd, device):
    # e^88 ≈ 1.65e38, judged as the sweep judges exp: n·ε·‖A‖ relative.
    got = read(rd.matexp(matrix(rd, device, np.diag([88.0, 1.0]))))
    assert np.all(np.isfinite(got))
    assert got[0, 0] == pytest.approx(np.exp(88.0), rel=30 * 2 * 88 * EPS)
