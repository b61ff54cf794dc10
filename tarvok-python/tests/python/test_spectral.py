"""Spectral functions against float64 NumPy and SciPy."""

import numpy as np
import pytest

from test_matfunc import EPS, matrix, read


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
def test_shape_checks_and_non_finite_input(rd, device, name):
    with pytest.raises(ValueError) as info:
        getattr(rd, name)(rd.Array([1.0, 2.0], device))
    assert str(info.value) == f"{name} requires a 2D matrix"
    with pytest.raises(TypeError, match="^argument 'a': "):
        getattr(rd, name)(np.ones((2, 2)))
    with pytest.raises(RuntimeError, match=r"^kernel dispatch failed: (SVD decomposition|Singular values) failed: "):
        getattr(rd, name)(matrix(rd, device, [[1, np.inf], [0, 1]]))


def test_full_factor_past_the_device_limits_is_refused(rd, device):
    # The tall side's U is formed in full: 6000 x 6000 floats exceed one binding.
    with pytest.raises(RuntimeError) as info:
        rd.svd(matrix(rd, device, np.ones((6000, 1))))
    assert str(info.value) == ("accelerator allocation failed: SVD factor U of shape [6000, 6000] needs "
                               "144000000 bytes; the device binds at most 134217728 bytes")
