"""Decompositions computed on the host, against float64 NumPy and SciPy."""

import numpy as np
import pytest

from test_matfunc import EPS, matrix, read


def test_bidiagonalize_reconstructs(rd, device):
    a = np.random.default_rng(4).standard_normal((7, 4)).astype(np.float32)
    u, b, v = (read(x) for x in rd.bidiagonalize(matrix(rd, device, a)))
    assert (u.shape, b.shape, v.shape) == ((7, 7), (7, 4), (4, 4))
    assert np.all(np.triu(np.tril(b, 1)) == b)
    tol = 20 * 7 * EPS * np.abs(a).max()
    np.testing.assert_allclose(u @ b @ v.T, a, atol=tol)
    np.testing.assert_allclose(u.T @ u, np.eye(7), atol=20 * 7 * EPS)
    np.testing.assert_allclose(v.T @ v, np.eye(4), atol=20 * 7 * EPS)


def test_bidiagonalize_without_columns_gives_the_identity(rd, device):
    u, b, v = rd.bidiagonalize(matrix(rd, device, np.zeros((3, 0))))
    assert (u.shape, b.shape, v.shape) == ([3, 3], [3, 0], [0, 0])
    assert read(u).tolist() == np.eye(3).tolist()


@pytest.mark.parametrize("shape, text", [
    ((2, 3), "kernel dispatch failed: Bidiagonalization requires m ≥ n, got shape [2, 3]"),
    ((6000, 1), "accelerator allocation failed: Bidiagonalization factor U of shape [6000, 6000] needs "
                "144000000 bytes; the device binds at most 134217728 bytes"),
])
def test_bidiagonalize_refusals(rd, device, shape, text):
    with pytest.raises(RuntimeError) as info:
        rd.bidiagonalize(matrix(rd, device, np.ones(shape)))
    assert str(info.value) == text


def test_full_factor_size_overflow_is_refused_before_allocating(rd, device):
    huge = rd.Array([], device).reshape([2**32, 0])
    with pytest.raises(RuntimeError) as info:
        rd.bidiagonalize(huge)
    assert str(info.value) == ("accelerator allocation failed: Buffer byte size calculation overflows "
                               "(elements: 4294967296 x 4294967296, element size: 4)")


def test_bidiagonalize_checks_and_non_finite_input(rd, device):
    with pytest.raises(ValueError) as info:
        rd.bidiagonalize(rd.Array([1.0], device))
    assert str(info.value) == "bidiagonalize requires a 2D matrix"
    with pytest.raises(RuntimeError, match="^kernel dispatch failed: Bidiagonalization failed: "):
        rd.bidiagonalize(matrix(rd, device, [[1, 0], [np.nan, 1]]))
