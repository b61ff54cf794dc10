"""symmetric_eigen: time on ordinary and rank-deficient symmetric matrices and
accuracy near a multiple of the identity and on rank-deficient input, against
SciPy's float32 eigh/eigvalsh.

    symmetric_eigen_bench.py [--baseline DIR] [--rounds R] [--sizes N ...]
                             [--kinds normal u·uᵀ cov/10 ones]

Each timing runs in a fresh interpreter on the module in PYTHONPATH (and, with
--baseline, on the module in DIR, the two alternated round by round); the
median of the rounds is shown with the ratio new / baseline. The time is the
calling thread's CPU time, where the host solver runs: on a shared machine
it moves far less than the wall clock. A rank-deficient matrix (u·uᵀ, the
covariance of n/10 samples, all ones) must take no longer than a few
rotations per entry of its nonzero block: its time is checked against that of
a normal matrix of the same size in the same run, and a line says SLOW where
it is not below a third of it, or where the ratio to the baseline passes 1.15
(normal) or 1.3 (rank-deficient). Errors are in units of ε·‖A‖₂ against float64
eigenvalues of the same float32 matrix; residual ‖AV − VΛ‖_F/(n‖A‖₂ε) and
orthogonality ‖VᵀV − I‖_F/(nε).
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


def covariance(n, samples=None):
    x = np.random.default_rng(n).standard_normal((samples or max(n // 10, 2), n))
    c = np.cov(x, rowvar=False)
    return ((c + c.T) / 2).astype(np.float32)


def ones(n):
    return np.ones((n, n), np.float32)


# The timed matrices, by name; all but the normal one rank-deficient.
KINDS = {"normal": normal, "u·uᵀ": rank_one, "cov/10": covariance, "ones": ones}


CASES = [("I + 1e-6·S", near_identity(200, 1e-6)), ("I + 1e-6·S", near_identity(400, 1e-6)),
         ("I + 1e-5·S", near_identity(300, 1e-5)), ("I + 1e-7·S", near_identity(500, 1e-7)),
         ("I + 1e-5·S", near_identity(100, 1e-5)), ("I + S", near_identity(100, 1.0)),
         ("-3·I + 1e-6·S", near_identity(150, 1e-6, -3.0)), ("70·I + 1e-3·S", near_identity(200, 1e-3, 70.0)),
         ("normal", normal(100)), ("normal", normal(300)), ("normal", normal(500)),
         ("u·uᵀ", rank_one(500)), ("cov of n/10", covariance(500)), ("cov of n/2", covariance(300, 150)),
         ("ones", ones(500))]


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


def accuracy(builds, scratch):
    head = f"{'matrix':>14} {'n':>4} | {'SciPy eigvalsh':>14} {'SciPy eigh res/orth':>19}"
    for label, _ in builds:
        head += f" | {label + ' error':>15} {'res':>5} {'orth':>5}"
    print(head)
    for name, a in CASES:
        row = f"{name:>14} {len(a):4d} | {figures(a, scipy.linalg.eigvalsh(a).astype(np.float64), None)[0]:14.1f}"
        sw, sv = scipy.linalg.eigh(a)
        _, res, orth = figures(a, sw.astype(np.float64), sv.astype(np.float64))
        row += f" {res:9.2f} {orth:9.2f}"
        for _, path in builds:
            error, res, orth = figures(a, *ours(path, a, scratch))
            row += f" | {error:15.1f} {res:5.2f} {orth:5.2f}"
        print(row, flush=True)


def timing(builds, sizes, kinds, rounds):
    print(f"\nsymmetric_eigen, CPU seconds (median of {rounds}, alternated)")
    here = os.path.dirname(os.path.abspath(__file__))
    times = {(label, kind, n): [] for label, _ in builds for kind in kinds for n in sizes}
    for n in sizes:
        for _ in range(rounds):
            for kind in kinds:
                for label, path in builds:
                    times[(label, kind, n)].append(float(run(path, TIMED, str(n), kind, here)))
    for n in sizes:
        for kind in kinds:
            medians = [np.median(times[(label, kind, n)]) for label, _ in builds]
            line = f"{kind:>7} n = {n:5d}: " + "  ".join(f"{label} {m:8.3f}" for (label, _), m in zip(builds, medians))
            if len(builds) == 2:
                ratio = medians[0] / medians[1]
                line += f"  ratio {ratio:.3f}"
                if ratio > (1.15 if kind == "normal" else 1.3):
                    line += "  SLOW against the baseline"
            normal_median = np.median(times[(builds[0][0], "normal", n)]) if "normal" in kinds else None
            if kind != "normal" and normal_median is not None and medians[0] > normal_median / 3:
                line += f"  SLOW: above a third of the normal matrix's {normal_median:.3f}"
            print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", help="PYTHONPATH of the build to compare with")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="*", default=[500, 1000])
    parser.add_argument("--kinds", nargs="*", default=list(KINDS), choices=list(KINDS))
    args = parser.parse_args()
    builds = [("new", os.environ.get("PYTHONPATH", "build/python"))]
    if args.baseline:
        builds.append(("old", args.baseline))
    import tempfile
    with tempfile.TemporaryDirectory() as scratch:
        accuracy(builds, scratch)
    timing(builds, args.sizes, args.kinds, args.rounds)


if __name__ == "__main__":
    main()
