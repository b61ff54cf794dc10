"""A seeded sweep of the blocked GPU decompositions (lu, qr, cholesky) and of
the determinant and rank over matrix types and sizes, judged by
LAPACK-style ratios in float64: ‖A − factors‖₁ / (N·‖A‖₁·ε) and
‖QᵀQ − I‖₁ / (N·ε), ε = 2⁻²³, at most 30; the determinant by its error
against float64's, relative to N·ε·κ₁(A)·|det A|, and the rank by NumPy's
rule on float64 singular values. Where a routine refuses a type by design
(QR and LU singular input, Cholesky indefinite input, factors past the float
range), the refusal is expected.

Not collected with the other module tests: CMake runs each routine as a
test entry of its own."""

import numpy as np
import pytest

from conftest import matrix, read

EPS = 2.0 ** -23
THRESHOLD = 30.0
SIZES = (1, 2, 3, 5, 17, 64, 65, 130, 200)
# The largest size runs on these types only, to keep the sweep quick.
LARGE_TYPES = {"random", "cond1e6-geometric", "scaled1e30", "graded-cols", "spd", "rank-deficient",
               "near-maximum", "entries-near-maximum",
               "ones-plus-identity", "clustered-symmetric", "clustered-nonsymmetric", "repeated-complex-pairs"}
FLT_MAX = float(np.finfo(np.float32).max)
# Every routine may refuse a result past the float range, with this text.
PAST_RANGE = "result passes the float range"
LARGE_SIZE = 200

def orthonormal(rng, m, k):
    q, r = np.linalg.qr(rng.standard_normal((m, k)))
    return q * np.sign(np.where(np.diag(r) == 0, 1, np.diag(r)))


def profile(k, cond, kind):
    t = np.arange(k) / max(k - 1, 1)
    if kind == "geometric":
        return cond ** -t
    if kind == "clustered":
        return np.where(np.arange(k) == 0, 1.0, 1.0 / cond)
    return 1.0 - t * (1.0 - 1.0 / cond)


def with_spectrum(rng, n, s, symmetric):
    u = orthonormal(rng, n, n)
    v = u if symmetric else orthonormal(rng, n, n)
    return (u * s) @ v.T


def spd(rng, n):
    return with_spectrum(rng, n, profile(n, 1e3, "geometric"), True)


def grading(n):
    return np.logspace(-20, 20, n) if n > 1 else np.ones(1)


def graded(rng, n, symmetric, rows):
    if symmetric:
        d = np.sqrt(grading(n))
        return d[:, None] * spd(rng, n) * d[None, :]
    a = rng.standard_normal((n, n))
    return a * grading(n)[:, None] if rows else a * grading(n)[None, :]


def two_sided_graded(decades):
    """D·S·D (S symmetric) or D·G·D, D² spanning 10^-decades … 10^decades."""
    def make(rng, n, symmetric):
        a = rng.standard_normal((n, n))
        if symmetric:
            a = np.tril(a) + np.tril(a, -1).T
        d = np.sqrt(np.logspace(-decades, decades, n)) if n > 1 else np.ones(1)
        return d[:, None] * a * d[None, :]
    return make


def graded_entries(rng, n, symmetric):
    """Each entry of its own magnitude 10^u, u uniform in [-24, 24]."""
    a = rng.standard_normal((n, n)) * 10.0 ** rng.uniform(-24, 24, (n, n))
    return np.tril(a) + np.tril(a, -1).T if symmetric else a


def conditioned(cond, kind):
    def make(rng, n, symmetric):
        s = profile(n, cond, kind)
        if symmetric:
            s[1::2] *= -1  # symmetric members are indefinite
        return with_spectrum(rng, n, s, symmetric)
    return make


def random(rng, n, symmetric):
    a = rng.standard_normal((n, n))
    return (a + a.T) / 2 if symmetric else a


def scaled(factor):
    return lambda rng, n, symmetric: factor * (spd(rng, n) if symmetric else rng.standard_normal((n, n)))


def indefinite(rng, n, symmetric):
    s = profile(n, 1e3, "geometric")
    s[::3] *= -1
    return with_spectrum(rng, n, s, True)


def triangular(rng, n, symmetric):
    if symmetric:
        return None
    a = np.triu(rng.uniform(-1, 1, (n, n))) / n
    d = rng.uniform(-1, 1, n)
    np.fill_diagonal(a, np.copysign(1 + np.abs(d), d))
    return a


def near_maximum(rng, n, symmetric):
    """σmax = 0.9·FLT_MAX: every result fits a float."""
    return 0.9 * FLT_MAX * spd(rng, n) if symmetric else with_spectrum(rng, n, 0.9 * FLT_MAX * profile(n, 1e3, "geometric"), False)


def entries_near_maximum(rng, n, symmetric):
    """Entries up to 3e38: σmax, a determinant, R and U may pass the float range."""
    a = rng.uniform(-3e38, 3e38, (n, n))
    return (a + a.T) / 2 if symmetric else a


def rank_deficient(rng, n, symmetric):
    r = n // 2
    b = rng.integers(-4, 5, (n, r)).astype(np.float64)
    return b @ (b.T if symmetric else rng.integers(-4, 5, (r, n)))


def ones_plus_identity(rng, n, symmetric):
    return np.ones((n, n)) + np.eye(n)


def three_clusters(rng, n, symmetric):
    """Eigenvalues (singular values when not symmetric) -1, 0.5 and 2, each
    spread by about 1e-6 of its value."""
    w = np.array([-1.0, 0.5, 2.0])[np.arange(n) % 3] * (1 + 1e-6 * rng.standard_normal(n))
    return with_spectrum(rng, n, w, symmetric)


def clustered_nonsymmetric(rng, n, symmetric):
    """X·diag(1, ..., 1, 2, ..., 2)·X⁻¹ with cond(X) below 3."""
    if symmetric or n < 2:
        return None
    u, v = orthonormal(rng, n, 2).T
    x = np.eye(n) + 0.5 * np.outer(u, v)
    w = np.where(np.arange(n) < n // 2, 1.0, 2.0)
    return (x * w) @ (np.eye(n) - 0.5 * np.outer(u, v))


def graded_hessenberg(rng, n, symmetric):
    """Upper Hessenberg, its columns graded from 1 to 1e30."""
    if symmetric:
        return None
    return np.triu(rng.standard_normal((n, n)), -1) * np.logspace(0, 30, n)[None, :]


def near_equal_blocks(rng, n, symmetric):
    """2 x 2 diagonal blocks with nearly equal real eigenvalues."""
    a = np.zeros((n, n))
    for k in range(0, n, 2):
        d = rng.uniform(1, 2)
        a[k, k] = d
        if k + 1 == n:
            break
        b, c = 1e-20 * rng.uniform(1, 2), rng.uniform(1, 2)
        if symmetric or k % 6 == 4:
            b = c = 1e-4 * rng.uniform(1, 2)
        elif k % 6 == 2:
            b, c = c, b
        a[k, k + 1], a[k + 1, k], a[k + 1, k + 1] = b, c, d * (1 + 1e-7 * rng.uniform(1, 2))
    return a


def repeated_complex_pairs(rng, n, symmetric):
    """Q·B·Qᵀ with B the 2 x 2 blocks [[1, 2], [-2, 1]] and [[-0.5, 1], [-1, -0.5]]
    in turn: two complex pairs, each repeated exactly n / 4 times."""
    if symmetric:
        return None
    b = np.zeros((n, n))
    for k in range(0, n, 2):
        d, c = (1.0, 2.0) if k % 4 == 0 else (-0.5, 1.0)
        b[k, k] = d
        if k + 1 < n:
            b[k, k + 1], b[k + 1, k], b[k + 1, k + 1] = c, -c, d
    q = orthonormal(rng, n, n)
    return q @ b @ q.T


def random_exponent_entries(rng, shape, decades=20):
    """±[1, 10)·10^k, the exponent k uniform in -decades..decades."""
    signs = rng.choice([-1.0, 1.0], shape)
    return signs * rng.uniform(1, 10, shape) * 10.0 ** rng.integers(-decades, decades + 1, shape)


def uneven_bidiagonal(rng, n, symmetric):
    """Upper bidiagonal, each entry of its own exponent: large, small and tiny
    entries side by side, huge couplings between small ones."""
    if symmetric:
        return None
    a = np.diag(random_exponent_entries(rng, n))
    a[np.arange(n - 1), np.arange(1, n)] = random_exponent_entries(rng, n - 1)
    return a


def random_exponent(hessenberg):
    """Dense entries each of its own exponent within ±25 decades; upper
    Hessenberg when asked."""
    def make(rng, n, symmetric):
        if hessenberg and symmetric:
            return None
        a = random_exponent_entries(rng, (n, n), decades=25)
        if hessenberg:
            a = np.triu(a, -1)
        return np.tril(a) + np.tril(a, -1).T if symmetric else a
    return make


def permuted_triangular(lower):
    """The triangular type with its rows and columns in a random order, or
    transposed: eigenvalues a permutation isolates."""
    def make(rng, n, symmetric):
        u = triangular(rng, n, symmetric)
        if u is None:
            return None
        if lower:
            return u.T
        p = rng.permutation(n)
        a = np.empty_like(u)
        a[np.ix_(p, p)] = u
        return a
    return make


# name -> (generator, positive definite when symmetric, exactly rank-deficient)
TYPES = {"random": (random, False, False)}
for _cond in (1e2, 1e4, 1e6):
    for _kind in ("geometric", "clustered", "arithmetic"):
        TYPES[f"cond1e{round(np.log10(_cond))}-{_kind}"] = (conditioned(_cond, _kind), False, False)
TYPES.update({
    "scaled1e-30": (scaled(1e-30), True, False),
    "scaled1e30": (scaled(1e30), True, False),
    "graded-rows": (lambda rng, n, s: graded(rng, n, s, True), True, False),
    "graded-cols": (lambda rng, n, s: None if s else graded(rng, n, s, False), True, False),
    "two-sided-graded1e24": (two_sided_graded(24), False, False),
    "two-sided-graded1e30": (two_sided_graded(30), False, False),
    "graded-entries": (graded_entries, False, False),
    "spd": (lambda rng, n, s: spd(rng, n), True, False),
    "symmetric-indefinite": (indefinite, False, False),
    "triangular": (triangular, False, False),
    "rank-deficient": (rank_deficient, False, True),
    "near-maximum": (near_maximum, True, False),
    "entries-near-maximum": (entries_near_maximum, False, False),
    "ones-plus-identity": (ones_plus_identity, True, False),
    "clustered-symmetric": (three_clusters, False, False),
    "clustered-nonsymmetric": (clustered_nonsymmetric, False, False),
    "graded-hessenberg": (graded_hessenberg, False, False),
    "near-equal-2x2-blocks": (near_equal_blocks, True, False),
    "repeated-complex-pairs": (repeated_complex_pairs, False, False),
})
TYPES["uneven-bidiagonal"] = (uneven_bidiagonal, False, False)
TYPES["random-exponent"] = (random_exponent(False), False, False)
TYPES["random-exponent-hessenberg"] = (random_exponent(True), False, False)
TYPES["permuted-triangular"] = (permuted_triangular(False), False, False)
TYPES["lower-triangular"] = (permuted_triangular(True), False, False)


def block_singular_permutation(rng, n, symmetric):
    """A permutation with entries of random sign and magnitude in [1, 2)
    whose leading blocks are singular: row i holds column i + ⌈n/2⌉ mod n,
    or column n − 1 − i when symmetric. Its LU and QR are exact."""
    rows = np.arange(n)
    cols = n - 1 - rows if symmetric else (rows + (n + 1) // 2) % n
    values = rng.uniform(1, 2, n) * rng.choice([-1.0, 1.0], n)
    if symmetric:
        values = np.minimum(values, values[::-1])  # equal in mirrored places
    a = np.zeros((n, n))
    a[rows, cols] = values
    return a


TYPES["block-singular-permutation"] = (block_singular_permutation, False, False)
LARGE_TYPES.add("block-singular-permutation")


def uniform(rng, n, symmetric):
    """Entries uniform in [0, 1): one singular value near n/2, the others of
    order √n. Pivots chosen within a panel's diagonal block grow U here."""
    a = rng.uniform(0, 1, (n, n))
    return (a + a.T) / 2 if symmetric else a


TYPES["uniform"] = (uniform, False, False)
LARGE_TYPES.add("uniform")


def norm1(a):
    return np.max(np.sum(np.abs(a), axis=0)) if a.size else 0.0


def ratio(residual, scale):
    if np.isnan(residual):
        return np.nan
    if scale == 0:
        return 0.0 if residual == 0 else np.inf
    return residual / scale


def residual_ratio(a, f):
    return ratio(norm1(a - f), max(a.shape) * norm1(a) * EPS)


def orthogonality_ratio(q):
    return ratio(norm1(q.T @ q - np.eye(q.shape[1])), max(q.shape) * EPS)


def unit_scale_smallest(a):
    top = np.max(np.abs(a))
    if top == 0:
        return 0.0
    return np.linalg.svd(a, compute_uv=False)[-1] / 2.0 ** np.floor(np.log2(top))


def check_lu(rd, device, a):
    lower, upper, perm = rd.lu(matrix(rd, device, a))
    l, u = read(lower).astype(np.float64), read(upper).astype(np.float64)
    return [("PA - LU", residual_ratio(a[perm], l @ u))]


def check_qr(rd, device, a):
    q, r = (read(x).astype(np.float64) for x in rd.qr(matrix(rd, device, a)))
    return [("A - QR", residual_ratio(a, q @ r)), ("QtQ - I", orthogonality_ratio(q))]


def check_cholesky(rd, device, a):
    l = read(rd.cholesky(matrix(rd, device, a))).astype(np.float64)
    return [("A - LLt", residual_ratio(a, l @ l.T))]


def check_det(rd, device, a):
    got = float(np.float32(matrix(rd, device, a).det().tolist()[0]))
    sign, log = np.linalg.slogdet(a)
    if log > np.log(FLT_MAX):
        return [("det past the float range is ±inf", 0.0 if got == sign * np.inf else np.inf)]
    want = sign * np.exp(log)
    cond = np.linalg.cond(a, 1)
    if cond * EPS < 1:
        scale = len(a) * EPS * cond * abs(want)
    else:
        # Singular at float32's precision: the determinant is rounding, of the
        # order of the product of the rows' norms (Hadamard's bound).
        scale = len(a) * EPS * np.exp(np.sum(np.log(np.linalg.norm(a, axis=1))))
    scale = max(scale, 2.0 ** -149)  # below the float range: 0
    return [("det - det64", ratio(abs(got - want), scale))]


def check_rank(rd, device, a):
    got = matrix(rd, device, a).matrix_rank()
    s = np.linalg.svd(a, compute_uv=False)
    threshold = s[0] * max(a.shape) * EPS
    # Singular values within rounding of the threshold may fall either side.
    low = int(np.sum(s > threshold * THRESHOLD))
    high = int(np.sum(s > threshold / THRESHOLD))
    return [("rank outside NumPy's", 0.0 if low <= got <= high else np.inf)]


def singular_refusal(a, positive_definite, exactly_deficient):
    """'ok' or 'either': a refusal needs a pivot or a column that rounding
    left exactly zero, so singular input may go either way, its factors then
    still judged."""
    return "either" if exactly_deficient or unit_scale_smallest(a) <= 1e-9 else "ok"


def indefinite_refusal(a, positive_definite, exactly_deficient):
    if positive_definite:
        return "ok"
    w = np.linalg.eigvalsh(a)
    return "refused" if w[0] < -1e-3 * np.max(np.abs(w)) else "either"


def never_refused(a, positive_definite, exactly_deficient):
    return "ok"


def past_range_possible(expectation, margin=1.0):
    """'either' where a factor may not fit a float: σmax past the range, or
    within `margin` of it."""
    def expect(a, positive_definite, exactly_deficient):
        if np.linalg.norm(a, 2) > FLT_MAX / margin:
            return "either"
        return expectation(a, positive_definite, exactly_deficient)
    return expect


# name -> (check, symmetric operands, expectation, text every refusal holds,
#          also tall operands: two members of the type stacked)
ROUTINES = {
    "lu": (check_lu, False, past_range_possible(singular_refusal), "is exactly zero", False),
    "qr": (check_qr, False, past_range_possible(singular_refusal), "rank-deficient", True),
    "cholesky": (check_cholesky, True, past_range_possible(indefinite_refusal), "not positive-definite", False),
    "det": (check_det, False, never_refused, None, False),
    "matrix_rank": (check_rank, False, never_refused, None, True),
}


def judge(check, rd, device, a, expect, refusal, where):
    """What is wrong with the routine's answer for a, as failure lines."""
    try:
        ratios = check(rd, device, a)
    except RuntimeError as error:
        expected = refusal is not None and refusal in str(error) or PAST_RANGE in str(error)
        return [f"{where} refused: {error}"] if expect == "ok" or not expected else []
    failures = [f"{where} accepted; a refusal was expected"] if expect == "refused" else []
    return failures + [f"{where} {measure}: ratio {value:.3g}" for measure, value in ratios
                       if not value <= THRESHOLD]


@pytest.mark.parametrize("routine", ROUTINES)
def test_ratios_stay_below_thirty(rd, device, routine):
    check, symmetric, expectation, refusal, tall = ROUTINES[routine]
    failures = []
    seed = 1000
    for name, (make, positive_definite, exactly_deficient) in TYPES.items():
        for n in SIZES:
            if n >= LARGE_SIZE and name not in LARGE_TYPES:
                continue
            seed += 1
            raw = make(np.random.default_rng(seed), n, symmetric)
            if raw is None:
                continue
            operands = [raw]
            if tall and n < LARGE_SIZE:
                operands.append(np.vstack([raw, make(np.random.default_rng(seed + 50000), n, symmetric)]))
            for operand in operands:
                a = np.asarray(operand, dtype=np.float32).astype(np.float64)
                where = f"({routine}, {name}, {a.shape[0]}x{a.shape[1]})"
                failures += judge(check, rd, device, a, expectation(a, positive_definite, exactly_deficient),
                                  refusal, where)
    assert not failures, "\n".join(failures)
