"""Pseudo-inverses and singular values against NumPy in float64."""

import numpy as np
import pytest

from probe_client import EPS, run


def with_singular_values(rows, cols, s, seed):
    rng = np.random.default_rng(seed)
    k = min(rows, cols)
    u, _ = np.linalg.qr(rng.standard_normal((rows, k)))
    v, _ = np.linalg.qr(rng.standard_normal((cols, k)))
    return ((u * np.asarray(s, dtype=np.float64)) @ v.T).astype(np.float32)


def rank_deficient(rows, cols, rank, seed):
    # Small integers: the product is exact in float32, so the rank is exact.
    rng = np.random.default_rng(seed)
    b = rng.integers(-3, 4, size=(rows, rank))
    c = rng.integers(-3, 4, size=(rank, cols))
    return (b @ c).astype(np.float32)


WELL_CONDITIONED = [(8, 5), (5, 8), (12, 12), (30, 7), (1, 4)]


@pytest.mark.parametrize("shape", WELL_CONDITIONED)
def test_pinv_well_conditioned(shape):
    rows, cols = shape
    k = min(rows, cols)
    a = with_singular_values(rows, cols, np.linspace(4.0, 0.5, k), seed=rows * 31 + cols)
    got = run("pinv", a)
    want = np.linalg.pinv(a.astype(np.float64))
    # Condition number 8: the float32 result is good to a few hundred ε.
    assert np.max(np.abs(got - want)) <= 400 * max(rows, cols) * EPS * np.max(np.abs(want))


@pytest.mark.parametrize("shape,rank", [((8, 6), 3), ((6, 8), 2), ((10, 10), 9), ((7, 4), 1)])
def test_pinv_exactly_rank_deficient(shape, rank):
    a = rank_deficient(*shape, rank, seed=rank)
    got = run("pinv", a)
    want = np.linalg.pinv(a.astype(np.float64))
    s = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    kappa = s[0] / s[rank - 1]
    assert np.max(np.abs(got - want)) <= 100 * kappa * max(shape) * EPS * np.max(np.abs(want))


def jordan(n):
    return np.eye(n, k=1, dtype=np.float32)


SINGULAR_VALUE_CASES = {
    "jordan2": np.array([[0, 1], [0, 0]], dtype=np.float32),
    "jordan6": jordan(6),
    "zero_first_column": np.hstack([np.zeros((5, 1)), np.arange(15).reshape(5, 3) % 4]).astype(np.float32),
    "rank_deficient_wide": rank_deficient(5, 9, 2, seed=4),
    "graded": with_singular_values(9, 6, np.logspace(0, -6, 6), seed=5),
    "tiny": with_singular_values(6, 6, np.linspace(3, 1, 6), seed=6) * np.float32(1e-25),
    "small": with_singular_values(7, 5, np.linspace(3, 1, 5), seed=7) * np.float32(1e-15),
    "large": with_singular_values(5, 7, np.linspace(3, 1, 5), seed=8) * np.float32(1e15),
    "huge": with_singular_values(6, 6, np.linspace(3, 1, 6), seed=9) * np.float32(1e25),
}


@pytest.mark.parametrize("name", sorted(SINGULAR_VALUE_CASES))
def test_singular_values(name):
    a = SINGULAR_VALUE_CASES[name]
    want = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    got = run("singular_values", a)[0]
    assert np.max(np.abs(got - want)) <= 4 * max(a.shape) * EPS * want[0]


def test_svd_values_of_huge_matrices():
    a = SINGULAR_VALUE_CASES["huge"]
    want = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    got = run("svd_values", a)[0]
    assert np.max(np.abs(got - want)) <= 4 * max(a.shape) * EPS * want[0]
