"""Seeded random arrays: reproducibility, the generator's first values,
moments, bounds and argument errors."""

import numpy as np
import pytest
from scipy import stats

MASK = (1 << 64) - 1


def xorshift_uniforms(seed, n):
    """The first n uniforms of the generator, in Python integers."""
    s = seed or 0x9E3779B97F4A7C15
    out = []
    for _ in range(n):
        s ^= s >> 12
        s ^= (s << 25) & MASK
        s ^= s >> 27
        out.append(((s * 0x2545F4914F6CDD1D) & MASK) >> 11)
    return np.array(out, dtype=np.float64) * 2.0 ** -53


def test_values_follow_the_generator(rd, device):
    for seed in (0, 1, 12345, 2 ** 64 - 1):
        low, high = np.float32(-2.5), np.float32(4.0)
        want = xorshift_uniforms(seed, 8).astype(np.float32) * (high - low) + low
        got = rd.uniform_with_seed([8], -2.5, 4.0, seed, device).to_numpy()
        np.testing.assert_array_equal(got, want)


def test_reproducible_across_calls_shapes_and_devices(rd, device):
    a = rd.uniform_with_seed([2, 3], 0.0, 1.0, 7, device)
    assert a.shape == [2, 3]
    assert rd.uniform_with_seed([2, 3], 0.0, 1.0, 7, device).tolist() == a.tolist()
    assert rd.uniform_with_seed((6,), 0.0, 1.0, 7, device).tolist() == a.tolist()
    other = rd.Device()
    assert rd.uniform_with_seed([2, 3], 0.0, 1.0, 7, other).tolist() == a.tolist()
    n = rd.normal_with_seed([4, 5], 1.0, 2.0, 9, device)
    assert rd.normal_with_seed(shape=[20], mean=1.0, std_dev=2.0, seed=9, device=other).tolist() == n.tolist()
    assert (rd.normal_with_seed([5], 0.0, 1.0, 0, device).tolist()
            == rd.normal_with_seed([5], 0.0, 1.0, 0x9E3779B97F4A7C15, device).tolist())


def test_normal_moments_and_distribution(rd, device):
    n = 1_000_000
    z = rd.normal_with_seed([n], 0.0, 1.0, 2024, device).to_numpy().astype(np.float64)
    assert abs(z.mean()) < 5 / np.sqrt(n)
    assert abs(z.var() - 1.0) < 5 * np.sqrt(2.0 / n)
    assert stats.kstest(z, "norm").pvalue > 1e-3
    scaled = rd.normal_with_seed([1000], 3.0, 0.5, 2024, device).to_numpy()
    np.testing.assert_array_equal(scaled, z[:1000].astype(np.float32) * np.float32(0.5) + np.float32(3.0))


def test_uniform_bounds(rd, device):
    # One unit in the last place of slack: u * (high - low) + low rounds.
    # Bounds further apart than the largest float still give finite values.
    big = float(np.finfo(np.float32).max)
    for low, high in [(-1.0, 1.0), (3.0, 3.5), (10.0, -10.0), (-3e38, 3e38), (3e38, -3e38), (-big, big)]:
        u = rd.uniform_with_seed([100_000], low, high, 5, device).to_numpy().astype(np.float64)
        lo, hi = np.float32(min(low, high)), np.float32(max(low, high))
        assert np.isfinite(u).all()
        with np.errstate(over="ignore"):
            assert u.min() >= np.nextafter(lo, np.float32(-np.inf))
            assert u.max() <= np.nextafter(hi, np.float32(np.inf))
        spread = (float(hi) - float(lo)) / 8
        assert u.min() < float(lo) + spread and u.max() > float(hi) - spread
    assert rd.uniform_with_seed([3], 2.0, 2.0, 5, device).tolist() == [2.0] * 3
    assert rd.uniform_with_seed([4], 1, 3, 0, device).shape == [4]
    assert rd.normal_with_seed([3], 1.5, 0.0, 5, device).tolist() == [1.5] * 3


def test_empty_shapes(rd, device):
    assert rd.uniform_with_seed([0], 0.0, 1.0, 1, device).tolist() == []
    empty = rd.normal_with_seed([3, 0], 0.0, 1.0, 1, device)
    assert empty.shape == [3, 0] and empty.tolist() == []
    # Extents past any host layout, with nothing to draw.
    for shape in ([2 ** 64 - 1, 0], [0, 2 ** 63]):
        huge = rd.uniform_with_seed(shape, 0.0, 1.0, 1, device)
        assert huge.shape == shape and huge.tolist() == []


def test_rank_errors(rd, device):
    for shape, rank in [([], 0), ([2, 2, 2], 3)]:
        for f in (rd.uniform_with_seed, rd.normal_with_seed):
            with pytest.raises(RuntimeError) as e:
                f(shape, 0.0, 1.0, 1, device)
            assert str(e.value) == f"kernel dispatch failed: RNG only supports 1D or 2D shapes, got rank {rank}"


def test_argument_errors(rd, device):
    with pytest.raises(OverflowError):
        rd.uniform_with_seed([4], 0.0, 1.0, -1, device)
    with pytest.raises(OverflowError):
        rd.uniform_with_seed([4], 0.0, 1.0, 2 ** 64, device)
    with pytest.raises(OverflowError):
        rd.normal_with_seed([-1], 0.0, 1.0, 1, device)
    with pytest.raises(TypeError):
        rd.normal_with_seed("12", 0.0, 1.0, 1, device)
    with pytest.raises(TypeError, match="'low'"):
        rd.uniform_with_seed([4], "0", 1.0, 1, device)
    with pytest.raises(TypeError, match="'device'"):
        rd.uniform_with_seed([4], 0.0, 1.0, 1, "gpu")


def test_shapes_beyond_the_device_are_refused(rd, device):
    with pytest.raises(RuntimeError) as e:
        rd.uniform_with_seed([100000, 100000], 0.0, 1.0, 1, device)
    assert str(e.value).startswith(
        "accelerator allocation failed: buffer of 40000000000 bytes exceeds the device's maximum buffer size")
    with pytest.raises(RuntimeError) as e:
        rd.normal_with_seed([2 ** 62, 4], 0.0, 1.0, 1, device)
    assert str(e.value) == ("accelerator allocation failed: random array of shape [4611686018427387904, 4] "
                            "overflows the byte size of 4-byte elements")
