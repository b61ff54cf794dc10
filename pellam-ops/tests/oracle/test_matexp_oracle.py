"""Matrix exponentials of badly scaled matrices against SciPy's expm in float64."""

import numpy as np
import pytest
import scipy.linalg

from probe_client import run


def graded_similarity(n, spread, seed):
    """D·G·D⁻¹ for a standard normal G of norm 2 and D = diag(10^k), k in ±spread:
    exp is D·exp(G)·D⁻¹, its entries as badly scaled as the matrix's."""
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((n, n))
    g *= 2 / np.abs(g).sum(axis=1).max()
    d = 10.0 ** rng.uniform(-spread, spread, n)
    return (d[:, None] * g / d[None, :]).astype(np.float32)


def stiff():
    return np.array([[0, 1e-8, 0], [-(2e10 + 4e8 / 6), -3, 2e10], [200 / 3, 0, -200 / 3]], dtype=np.float32)


# (name, matrix, largest relative error in the Frobenius norm)
CASES = [
    ("decay with a huge coupling", np.array([[-1, 1e8], [0, -2]], dtype=np.float32), 1e-4),
    ("Jordan block with a huge coupling", np.array([[1, 1e15], [0, 1]], dtype=np.float32), 1e-4),
    ("stiff 3 x 3", stiff(), 1e-3),
    ("graded 4 x 4", graded_similarity(4, 6, 1), 1e-4),
    ("graded 8 x 8", graded_similarity(8, 4, 2), 1e-4),
]


@pytest.mark.parametrize("name,a,tol", CASES, ids=[c[0] for c in CASES])
def test_badly_scaled_matrices(name, a, tol):
    want = scipy.linalg.expm(a.astype(np.float64))
    got = run("matexp", a)
    assert np.linalg.norm(got - want) <= tol * np.linalg.norm(want)
