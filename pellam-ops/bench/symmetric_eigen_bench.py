"""symmetric_eigen: time on ordinary and rank-deficient symmetric matrices and
accuracy near a multiple of the identity, on rank-deficient input and on the
matrices of spectral methods (second differences, graph Laplacians,
smoothing penalties, kernels, a spectrum with a small tail), against SciPy's
float32 eigh/eigvalsh.

    symmetric_eigen_bench.py [--baseline DIR] [--rounds R] [--confirm C]
                             [--sizes N ...]
                             [--kinds normal u·uᵀ cov/10 ones ridge u·uᵀ+0
                                      ones+0 "spread u·uᵀ"]
                             [--sections accuracy graded timing]

Each timing runs in a fresh interpreter on the module in PYTHONPATH (and, with
--baseline, on the module in DIR, the two alternated round by round); the
median of the rounds is shown with the ratio new / baseline. The time is the
calling thread's CPU time, where the host solver runs: on a shared machine
it moves far less than the wall clock. A rank-deficient matrix (u·uᵀ, the
covariance of n/10 samples, all ones, the two with a zero row, and u·uᵀ of
a u with every seventh entry a thousandth) must take no longer than a few
rotations per entry of its nonzero block: its time is checked against that of
a normal matrix of the same size in the same run, and a line says SLOW where
it is not below a third of it. Against the baseline each round runs the two
builds one after the other (each first in every other round), so a round's
ratio new / baseline sees much the same load on both; the line gives the
median of the rounds' ratios and the middle half of them. Load alone moves
the median of a few rounds by more than 1.15 (normal) or 1.3 (the others): a
case whose median passes that is run for more rounds, C in all, and said
SLOW if the median of all C still passes it. A burst of load moves one or
two rounds, not the median. Errors are in units of ε·‖A‖₂ against float64
eigenvalues of the same float32 matrix; residual ‖AV − VΛ‖_F/(n‖A‖₂ε) and
orthogonality ‖VᵀV − I‖_F/(nε). For the second difference and the path
Laplacian a row ends with the smallest nonzero eigenvalue's error in % against
its closed form, 2 − 2·cos(π/(n + 1)) and 2 − 2·cos(π/n), and the path's
Fiedler vector's angle to cos((i + ½)π/n).

The graded section takes covariances of features on scales 1e-3 to 1e3 with
a few near copies, and D·H·D over 10 decades with pairs of nearly equal rows
in H: for each, the worst error of the eigenvalues that ε-relative changes of
the entries move by at most 50 ε (|v|ᵀ|A||v| ≤ 50·|λ|), in units of ε·|λ|,
against a long double Jacobi of the same float32 matrix; then the largest
|VᵀV − I| in ε on a ridge-regularised covariance.
"""

import argparse
import os
import subprocess
import sys

os.environ["OPENBLAS_NUM_THREADS"] = "1"
import numpy as np  # noqa: E402  (after the thread limit)
import scipy.linalg  # noqa: E402

EPS = float(np.finfo(np.float32).eps)

TIMED = """
import sys, time, numpy as np, rarudevo as rd
sys.path.insert(0, sys.argv[3])
from symmetric_eigen_bench import KINDS
a = KINDS[sys.argv[2]](int(sys.argv[1]))
n = len(a)
device = rd.Device()
x = rd.Array.from_numpy(a.ravel(), device).reshape([n, n])
start = time.thread_time()
w, v = rd.symmetric_eigen(x)
w.to_numpy()
print(time.thread_time() - start)
"""

FIGURES = """
import sys, numpy as np, rarudevo as rd
a = np.load(sys.argv[1])
n = len(a)
device = rd.Device()
w, v = rd.symmetric_eigen(rd.Array.from_numpy(a.ravel(), device).reshape([n, n]))
np.save(sys.argv[2], np.concatenate([w.to_numpy(), v.to_numpy()]))
"""


def near_identity(n, delta, multiple=1.0):
    g = np.random.default_rng(5).standard_normal((n, n))
    return (multiple * np.eye(n) + delta * (g + g.T) / 2).astype(np.float32)


def normal(n):
    g = np.random.default_rng(n).standard_normal((n, n))
    return ((g + g.T) / 2).astype(np.float32)


def rank_one(n):
    u = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    return np.outer(u, u)


def spread_rank_one(n):
    """u·uᵀ with every seventh entry of u a thousandth: rows over three
    decades."""
    u = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    u[::7] *= np.float32(1e-3)
    return np.outer(u, u)


def with_zero_row(a):
    """a with a zero row and column in the middle: an isolated node, a
    constant variable."""
    m = len(a) // 2
    return np.insert(np.insert(a, m, 0, axis=0), m, 0, axis=1)


def covariance(n, samples=None):
    x = np.random.default_rng(n).standard_normal((samples or max(n // 10, 2), n))
    c = np.cov(x, rowvar=False)
    return ((c + c.T) / 2).astype(np.float32)


def ones(n):
    return np.ones((n, n), np.float32)


def ridge(n):
    """The covariance of n/10 samples plus 1e-2·‖C‖₂·I."""
    c = covariance(n).astype(np.float64)
    return (c + 1e-2 * np.linalg.norm(c, 2) * np.eye(n)).astype(np.float32)


def near_copies(features, copies, closeness, seed, middle=True):
    """Covariance of 5·features correlated samples of features whose standard
    deviations spread over 1e-3 … 1e3, the last `copies` of them another
    feature (those in the middle of the scale, or any) plus noise
    `closeness` times its scale, the columns then shuffled."""
    rng = np.random.default_rng(seed)
    samples, base = 5 * features, features - copies
    z = rng.standard_normal((samples, base)) @ (0.5 * rng.standard_normal((base, base)) + np.eye(base))
    scale = np.logspace(-3, 3, base)
    x = z * scale
    sources = [base // 2 + c if middle else int(rng.integers(base)) for c in range(copies)]
    extra = [x[:, j] + closeness * scale[j] * rng.standard_normal(samples) for j in sources]
    x = np.column_stack([x] + extra)[:, rng.permutation(features)]
    c = np.cov(x, rowvar=False)
    return ((c + c.T) / 2).astype(np.float32)


def near_equal_rows(n, pairs, closeness, seed):
    """D·H·D over 10 decades, H = G·Gᵀ/(n + 5) of standard normal G whose rows
    2k, 2k + 1 differ by `closeness` for k < pairs; the pairs take the middle
    of the grading, and rows and columns are then shuffled."""
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((n, n + 5))
    for k in range(pairs):
        g[2 * k + 1] = g[2 * k] + closeness * g[2 * k + 1]
    middle = n // 2 - pairs
    steps = np.concatenate([np.arange(middle, middle + 2 * pairs),
                            rng.permutation(np.r_[0:middle, middle + 2 * pairs:n])])
    d = 10.0 ** (-5.0 * steps / (n - 1))
    a = d[:, None] * (g @ g.T / (n + 5)) * d[None, :]
    order = rng.permutation(n)
    a = a[order][:, order]
    return ((a + a.T) / 2).astype(np.float32)


def graded_cases():
    cases = [("20 features, 2 near copies", near_copies(20, 2, 1e-3, 3)),
             ("60 features, 2 near copies", near_copies(60, 2, 1e-2, 3)),
             ("D·H·D n 20, 2 pairs", near_equal_rows(20, 2, 1e-3, 2))]
    seed = 10
    for features in (10, 20, 30, 40, 60):
        for copies in (1, 2, 3):
            for closeness in (1e-2, 1e-3):
                seed += 1
                # Copies of features in the middle of the scale, or anywhere.
                middle = seed % 3 != 0
                cases.append((f"{features} features, {copies} copies {closeness:g}{'' if middle else ' any'}",
                              near_copies(features, copies, closeness, seed, middle)))
    for n in (24, 50, 100, 20):
        seed += 1
        cases.append((f"D·H·D n {n}, {max(1, n // 10)} pairs 1e-4",
                      near_equal_rows(n, max(1, n // 10), 1e-4, seed)))
    return cases


def long_double_jacobi(a):
    """Eigenvalues and eigenvectors of symmetric a by cyclic Jacobi in long
    double, rotating while |a_pq| > ε·√|a_pp·a_qq|: relatively accurate on
    graded positive definite matrices."""
    w = np.array(a, dtype=np.longdouble)
    n = len(w)
    v = np.eye(n, dtype=np.longdouble)
    eps = np.finfo(np.longdouble).eps
    for _ in range(60):
        rotated = False
        for p in range(n):
            for q in range(p + 1, n):
                apq, app, aqq = w[p, q], w[p, p], w[q, q]
                if abs(apq) <= eps * np.sqrt(abs(app * aqq)):
                    continue
                rotated = True
                zeta = (aqq - app) / (2 * apq)
                t = (1 if zeta >= 0 else -1) / (abs(zeta) + np.sqrt(1 + zeta * zeta))
                c = 1 / np.sqrt(1 + t * t)
                s = t * c
                x, y = w[:, p].copy(), w[:, q].copy()
                w[:, p], w[:, q] = c * x - s * y, s * x + c * y
                x, y = w[p, :].copy(), w[q, :].copy()
                w[p, :], w[q, :] = c * x - s * y, s * x + c * y
                w[p, p], w[q, q] = app - t * apq, aqq + t * apq
                w[p, q] = w[q, p] = 0
                x, y = v[:, p].copy(), v[:, q].copy()
                v[:, p], v[:, q] = c * x - s * y, s * x + c * y
        if not rotated:
            break
    return np.diag(w).astype(np.float64), v.astype(np.float64)


def well_determined_error(a, w, ref):
    """Worst |λ − λ_ref|/(ε·|λ_ref|) over the eigenvalues that ε-relative
    changes of the entries move by at most 50 ε, and how many there are."""
    values, vectors = ref
    spread = np.einsum("ik,ij,jk->k", np.abs(vectors), np.abs(a.astype(np.float64)), np.abs(vectors)) / np.abs(values)
    order = np.argsort(values)
    values, spread = values[order], spread[order]
    good = spread <= 50
    error = np.abs(np.sort(w) - values) / (EPS * np.abs(values))
    return error[good].max(), int(good.sum())


def second_difference(n, corner=2.0):
    """tridiag(−1, 2, −1), or with corners 1 the Laplacian of a path graph."""
    a = 2 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)
    a[0, 0] = a[-1, -1] = corner
    return a.astype(np.float32)


def cycle_laplacian(n):
    a = second_difference(n).astype(np.float64)
    a[0, -1] = a[-1, 0] = -1
    return a.astype(np.float32)


def smoothing_penalty(n, weight=None):
    """D2ᵀD2 of the (n − 2) × n second difference D2, or I + weight·D2ᵀD2."""
    d = np.zeros((n - 2, n))
    for i in range(n - 2):
        d[i, i:i + 3] = (1, -2, 1)
    p = d.T @ d
    return (p if weight is None else np.eye(n) + weight * p).astype(np.float32)


def biharmonic(n):
    """The 1-4-6-4-1 difference band."""
    a = 6 * np.eye(n) - 4 * (np.eye(n, k=1) + np.eye(n, k=-1)) + np.eye(n, k=2) + np.eye(n, k=-2)
    return a.astype(np.float32)


def rbf(n, bandwidth, seed=0):
    x = np.random.default_rng(seed).uniform(size=n)
    return np.exp(-(x[:, None] - x[None, :]) ** 2 / (2 * bandwidth ** 2)).astype(np.float32)


def gaussian_grid(n, bandwidth):
    x = np.linspace(0, 1, n)
    return np.exp(-(x[:, None] - x[None, :]) ** 2 / (2 * bandwidth ** 2)).astype(np.float32)


def matern(n, length=0.2, seed=0):
    """Matérn 3/2 kernel of n sorted uniform points."""
    x = np.sort(np.random.default_rng(seed).uniform(size=n))
    r = np.sqrt(3) * np.abs(x[:, None] - x[None, :]) / length
    return ((1 + r) * np.exp(-r)).astype(np.float32)


def small_tail(n, seed=0):
    """Q·diag(half U(1, 2), half 1e-3·U(−1, 1))·Qᵀ."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    w = np.concatenate([rng.uniform(1, 2, n - n // 2), 1e-3 * rng.uniform(-1, 1, n // 2)])
    a = (q * w) @ q.T
    return ((a + a.T) / 2).astype(np.float32)


# The timed matrices, by name; all but the normal one rank-deficient or, the
# ridge, a rank-deficient one lifted into a cluster.
KINDS = {"normal": normal, "u·uᵀ": rank_one, "cov/10": covariance, "ones": ones, "ridge": ridge,
         "u·uᵀ+0": lambda n: with_zero_row(rank_one(n)), "ones+0": lambda n: with_zero_row(ones(n)),
         "spread u·uᵀ": spread_rank_one}


CASES = [("I + 1e-6·S", near_identity(200, 1e-6)), ("I + 1e-6·S", near_identity(400, 1e-6)),
         ("I + 1e-5·S", near_identity(300, 1e-5)), ("I + 1e-7·S", near_identity(500, 1e-7)),
         ("I + 1e-5·S", near_identity(100, 1e-5)), ("I + S", near_identity(100, 1.0)),
         ("-3·I + 1e-6·S", near_identity(150, 1e-6, -3.0)), ("70·I + 1e-3·S", near_identity(200, 1e-3, 70.0)),
         ("normal", normal(100)), ("normal", normal(300)), ("normal", normal(500)),
         ("u·uᵀ", rank_one(500)), ("cov of n/10", covariance(500)), ("cov of n/2", covariance(300, 150)),
         ("ones", ones(500)),
         # Spectral methods: small eigenvalues far below what their rows are
         # computed from, yet determined to ε·‖A‖₂.
         ("second diff", second_difference(500)), ("second diff", second_difference(1000)),
         ("path Laplacian", second_difference(500, 1.0)), ("path Laplacian", second_difference(1000, 1.0)),
         ("cycle Laplacian", cycle_laplacian(500)), ("D2ᵀD2", smoothing_penalty(500)),
         ("I + 1600·D2ᵀD2", smoothing_penalty(800, 1600.0)), ("biharmonic", biharmonic(200)),
         ("RBF h 0.3", rbf(500, 0.3)), ("Gauss grid 0.1", gaussian_grid(500, 0.1)), ("Matérn 3/2", matern(800)),
         ("small tail", small_tail(500))]


def run(path, code, *args):
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True, check=True)
    return out.stdout


def figures(a, w, v):
    a64 = a.astype(np.float64)
    n = len(a)
    norm = np.linalg.norm(a64, 2)
    error = np.max(np.abs(np.sort(w) - np.linalg.eigvalsh(a64))) / (EPS * norm)
    if v is None:
        return error, None, None
    residual = np.linalg.norm(a64 @ v - v * w) / (n * norm * EPS)
    orthogonality = np.linalg.norm(v.T @ v - np.eye(n)) / (n * EPS)
    return error, residual, orthogonality


def ours(path, a, scratch):
    np.save(os.path.join(scratch, "a.npy"), a)
    run(path, FIGURES, os.path.join(scratch, "a.npy"), os.path.join(scratch, "out.npy"))
    out = np.load(os.path.join(scratch, "out.npy")).astype(np.float64)
    n = len(a)
    return out[:n], out[n:].reshape(n, n)


def closed_form(name, n):
    """The smallest nonzero eigenvalue and, for a path, its vector (the
    Fiedler vector), where a closed form gives them."""
    if name == "second diff":
        return 2 - 2 * np.cos(np.pi / (n + 1)), None
    if name == "path Laplacian":
        return 2 - 2 * np.cos(np.pi / n), np.cos((np.arange(n) + 0.5) * np.pi / n)
    return None


def against_closed_form(name, w, v):
    """The smallest nonzero eigenvalue's error in %, and the Fiedler vector's
    angle in radians."""
    known = closed_form(name, len(w))
    if known is None:
        return ""
    value, vector = known
    order = np.argsort(w)
    k = 0 if vector is None else 1
    text = f"  λ {100 * abs(w[order[k]] - value) / value:.2g} %"
    if vector is not None:
        x = v[:, order[k]]
        text += f" {np.arccos(min(1.0, abs(x @ vector) / np.linalg.norm(x) / np.linalg.norm(vector))):.2g} rad"
    return text


def accuracy(builds, scratch):
    head = f"{'matrix':>15} {'n':>4} | {'SciPy eigvalsh':>14} {'SciPy eigh res/orth':>19}"
    for label, _ in builds:
        head += f" | {label + ' error':>15} {'res':>5} {'orth':>5}"
    print(head)
    for name, a in CASES:
        row = f"{name:>15} {len(a):4d} | {figures(a, scipy.linalg.eigvalsh(a).astype(np.float64), None)[0]:14.1f}"
        sw, sv = scipy.linalg.eigh(a)
        _, res, orth = figures(a, sw.astype(np.float64), sv.astype(np.float64))
        row += f" {res:9.2f} {orth:9.2f}"
        tail = against_closed_form(name, sw.astype(np.float64), sv.astype(np.float64))
        if tail:
            tail = "  SciPy eigh" + tail
        for label, path in builds:
            w, v = ours(path, a, scratch)
            error, res, orth = figures(a, w, v)
            row += f" | {error:15.1f} {res:5.2f} {orth:5.2f}"
            more = against_closed_form(name, w, v)
            if more:
                tail += f"  {label}" + more
        print(row + tail, flush=True)


def graded(builds, scratch):
    head = f"{'matrix':>32} {'n':>4} {'kept':>4}"
    for label, _ in builds:
        head += f" | {label + ' error':>12}"
    print("\ngraded, well-determined eigenvalues: worst error in ε·|λ| against long double Jacobi")
    print(head)
    worst = {label: 0.0 for label, _ in builds}
    for name, a in graded_cases():
        ref = long_double_jacobi(a)
        row = ""
        for label, path in builds:
            error, kept = well_determined_error(a, ours(path, a, scratch)[0], ref)
            worst[label] = max(worst[label], error)
            row += f" | {error:12.1f}"
        print(f"{name:>32} {len(a):4d} {kept:4d}" + row, flush=True)
    print("worst: " + "  ".join(f"{label} {value:.1f}" for label, value in worst.items()))
    a = ridge(500)
    line = "cov of n/10 + 1e-2·‖C‖₂·I, n 500, max |VᵀV − I|/ε:"
    for label, path in builds:
        v = ours(path, a, scratch)[1]
        line += f"  {label} {np.abs(v.T @ v - np.eye(len(a))).max() / EPS:.2f}"
    print(line, flush=True)


def slower_limit(kind):
    return 1.15 if kind == "normal" else 1.3


def round_ratios(times, builds, kind, n):
    """new / baseline of each round: the two ran one after the other, under
    much the same load."""
    return np.divide(*(times[(label, kind, n)] for label, _ in builds))


def timing(builds, sizes, kinds, rounds, confirm):
    print(f"\nsymmetric_eigen, CPU seconds (median of {rounds} alternated rounds; "
          f"{confirm} where the ratio to the baseline passes its limit)")
    here = os.path.dirname(os.path.abspath(__file__))
    times = {(label, kind, n): [] for label, _ in builds for kind in kinds for n in sizes}

    def one_round(n, kind):
        # Each build goes first in every other round, so neither always
        # meets what the other left in the caches and the clock's state.
        order = builds if len(times[(builds[0][0], kind, n)]) % 2 == 0 else builds[::-1]
        for label, path in order:
            times[(label, kind, n)].append(float(run(path, TIMED, str(n), kind, here)))

    def ratio(n, kind):
        return np.median(round_ratios(times, builds, kind, n))

    for n in sizes:
        for _ in range(rounds):
            for kind in kinds:
                one_round(n, kind)
    if len(builds) == 2:
        for n in sizes:
            for kind in kinds:
                if ratio(n, kind) > slower_limit(kind):
                    for _ in range(confirm - len(times[(builds[0][0], kind, n)])):
                        one_round(n, kind)
    for n in sizes:
        for kind in kinds:
            medians = [np.median(times[(label, kind, n)]) for label, _ in builds]
            line = f"{kind:>11} n = {n:5d}: " + "  ".join(f"{label} {m:8.3f}" for (label, _), m in zip(builds, medians))
            if len(builds) == 2:
                ratios = round_ratios(times, builds, kind, n)
                low, high = np.percentile(ratios, [25, 75])
                line += f"  ratio {np.median(ratios):.3f} (middle half {low:.2f}-{high:.2f} of {len(ratios)} rounds)"
                if np.median(ratios) > slower_limit(kind):
                    line += f"  SLOW against the baseline: median above {slower_limit(kind)}"
            normal_median = np.median(times[(builds[0][0], "normal", n)]) if "normal" in kinds else None
            if kind != "normal" and normal_median is not None and medians[0] > normal_median / 3:
                line += f"  SLOW: above a third of the normal matrix's {normal_median:.3f}"
            print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", help="PYTHONPATH of the build to compare with")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--confirm", type=int, default=7,
                        help="rounds in all for a case whose ratio to the baseline passes its limit")
    parser.add_argument("--sizes", type=int, nargs="*", default=[500, 1000])
    parser.add_argument("--kinds", nargs="*", default=list(KINDS), choices=list(KINDS))
    sections = ["accuracy", "graded", "timing"]
    parser.add_argument("--sections", nargs="*", default=sections, choices=sections)
    args = parser.parse_args()
    builds = [("new", os.environ.get("PYTHONPATH", "build/python"))]
    if args.baseline:
        builds.append(("old", args.baseline))
    import tempfile
    with tempfile.TemporaryDirectory() as scratch:
        if "accuracy" in args.sections:
            accuracy(builds, scratch)
        if "graded" in args.sections:
            graded(builds, scratch)
    if "timing" in args.sections:
        timing(builds, args.sizes, args.kinds, args.rounds, args.confirm)


if __name__ == "__main__":
    main()
