"""Reductions, axis reductions, norms and cumulative sums against NumPy."""

import numpy as np
import pytest

from conftest import check_or_refused

F32_MAX = float(np.finfo(np.float32).max)
rng = np.random.default_rng(7)


def up(rd, device, values, shape=None):
    a = rd.Array.from_numpy(np.ascontiguousarray(values, dtype=np.float32).ravel(), device)
    return a.reshape(list(shape if shape is not None else np.shape(values)))


def got(result, shape):
    assert result.shape == list(shape)
    return result.to_numpy().astype(np.float64)


def close_sum(value, want, magnitude, terms):
    """A float32 tree sum against the float64 sum of the same float32 terms."""
    bound = 4 * np.finfo(np.float32).eps * np.maximum(magnitude, 1e-30) * np.log2(max(terms, 2))
    assert np.all(np.abs(value - want) <= bound + np.finfo(np.float32).eps * np.abs(want)), (value, want)


SIZES = [1, 2, 255, 256, 257, 4099, 65536, 65537]


@pytest.mark.parametrize("n", SIZES)
def test_whole_array_reductions(rd, device, n):
    x = rng.uniform(-3.0, 5.0, n).astype(np.float32)
    a = up(rd, device, x)
    x64 = x.astype(np.float64)
    close_sum(got(a.sum(), [1]), x64.sum(), np.abs(x64).sum(), n)
    assert got(a.min(), [1])[0] == x.min()
    assert got(a.max(), [1])[0] == x.max()
    # mean = sum * f32(1 / f32(n))
    factor = np.float64(np.float32(1.0) / np.float32(n))
    close_sum(got(a.mean(), [1]), x64.sum() * factor, np.abs(x64).sum() * factor, n)


def test_whole_array_reductions_take_any_rank(rd, device):
    x = np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32)
    a = up(rd, device, x)
    assert [a.sum().tolist(), a.min().tolist(), a.max().tolist(), a.mean().tolist()] == [[21.0], [1.0], [6.0], [3.5]]
    cube = up(rd, device, np.arange(24), [2, 3, 4])
    assert cube.sum().tolist() == [276.0]
    scalar = up(rd, device, [4.5], [])
    assert scalar.max().tolist() == [4.5] and scalar.mean().tolist() == [4.5]


def test_empty_array_identities(rd, device):
    e = rd.Array([], device)
    assert e.sum().tolist() == [0.0]
    assert e.min().tolist() == [F32_MAX]
    assert e.max().tolist() == [-F32_MAX]
    assert np.isnan(e.mean().tolist()[0])
    assert e.norm_max().tolist() == [-F32_MAX]
    assert e.norm_l1().tolist() == [0.0] and e.norm_l2().tolist() == [0.0]


def test_one_element_nan_and_inf(rd, device):
    nan = rd.Array([float("nan")], device)
    for r in (nan.sum(), nan.min(), nan.max(), nan.mean()):
        assert np.isnan(r.tolist()[0])
    inf = rd.Array([float("inf")], device)
    assert inf.sum().tolist() == [float("inf")] and inf.max().tolist() == [float("inf")]
    assert inf.mean().tolist() == [float("inf")]


def test_minimum_of_infinities_is_the_largest_float(rd, device):
    # The identity of the fold is the largest finite float, and the fold
    # never sees anything smaller.
    assert rd.Array([float("inf")] * 300, device).min().tolist() == [F32_MAX]


def test_mean_examples(rd, device):
    assert rd.Array([1, 2, 3, 4], device).mean().tolist() == [2.5]
    assert rd.Array([0.1], device).mean().tolist() == [float(np.float32(0.1))]


AXIS_SHAPES = [(1, 1), (2, 3), (5, 1), (1, 7), (257, 3), (3, 257), (64, 300), (1000, 2)]


@pytest.mark.parametrize("shape", AXIS_SHAPES)
@pytest.mark.parametrize("axis", [0, 1])
def test_axis_reductions(rd, device, shape, axis):
    x = rng.uniform(-2.0, 3.0, shape).astype(np.float32)
    a = up(rd, device, x)
    x64 = x.astype(np.float64)
    out = [shape[1 - axis]]
    terms = shape[axis]
    magnitude = np.abs(x64).sum(axis=axis)
    close_sum(got(a.sum_axis(axis), out), x64.sum(axis=axis), magnitude, terms)
    close_sum(got(a.mean_axis(axis), out), x64.mean(axis=axis), magnitude / terms, terms)
    np.testing.assert_array_equal(got(a.min_axis(axis), out), x.min(axis=axis))
    np.testing.assert_array_equal(got(a.max_axis(axis), out), x.max(axis=axis))


# Columns folded along axis 0, whose lanes' float chains once lost two
# digits: relative error against float64 at most four times NumPy float32's
# on the same data, or one unit in the last place.
LONG_COLUMNS = [(10 ** 6, 1), (10 ** 7, 1), (10 ** 6, 3)]


@pytest.mark.parametrize("shape", LONG_COLUMNS)
@pytest.mark.parametrize("name", ["sum", "mean"])
def test_long_columns_within_numpy_float32_error(rd, device, shape, name):
    x = (3.0 + np.random.default_rng(40).standard_normal(shape)).astype(np.float32)
    want = getattr(x.astype(np.float64), name)(axis=0)
    ours = np.max(np.abs(got(getattr(up(rd, device, x), name + "_axis")(0), [shape[1]]) - want) / np.abs(want))
    numpy = np.max(np.abs(getattr(x, name)(axis=0).astype(np.float64) - want) / np.abs(want))
    assert ours <= max(4 * numpy, np.finfo(np.float32).eps), (ours, numpy)


def test_axis_examples(rd, device):
    a = up(rd, device, [[1, 2, 3], [4, 5, 6]])
    assert a.sum_axis(0).tolist() == [5, 7, 9] and a.sum_axis(0).shape == [3]
    assert a.sum_axis(1).tolist() == [6, 15] and a.sum_axis(1).shape == [2]
    assert a.mean_axis(1).tolist() == [2, 5]
    assert a.min_axis(0).tolist() == [1, 2, 3]
    assert a.max_axis(1).tolist() == [3, 6]
    assert a.sum_axis(axis=True).tolist() == [6, 15]


def test_empty_axes(rd, device):
    a = up(rd, device, np.zeros((0, 3)), [0, 3])
    assert a.sum_axis(0).tolist() == [0, 0, 0] and a.sum_axis(0).shape == [3]
    for name in ("min_axis", "max_axis", "mean_axis"):
        with pytest.raises(RuntimeError) as info:
            getattr(a, name)(0)
        assert str(info.value) == f"kernel dispatch failed: {name} is undefined for empty axis 0"
        r = getattr(a, name)(1)
        assert r.shape == [0] and r.tolist() == []
    assert a.sum_axis(1).shape == [0]
    b = up(rd, device, np.zeros((2, 0)), [2, 0])
    assert b.sum_axis(1).tolist() == [0, 0]
    with pytest.raises(RuntimeError, match="^kernel dispatch failed: max_axis is undefined for empty axis 1$"):
        b.max_axis(1)


def test_cumsum_examples(rd, device):
    a = up(rd, device, [[1, 2, 3], [4, 5, 6]])
    r = a.cumsum(1)
    assert r.shape == [2, 3] and r.tolist() == [1, 3, 6, 4, 9, 15]
    assert a.cumsum(0).tolist() == [1, 2, 3, 5, 7, 9]
    assert a.cumsum(axis=0).shape == [2, 3]


@pytest.mark.parametrize("shape, axis", [((3, 1000), 1), ((1000, 3), 0), ((1, 1), 0), ((257, 65), 0),
                                         ((65, 257), 1), ((0, 4), 1), ((4, 0), 0)])
def test_cumsum_against_numpy(rd, device, shape, axis):
    x = rng.uniform(-1.0, 2.0, shape).astype(np.float32)
    a = up(rd, device, x, shape)
    x64 = x.astype(np.float64)
    r = got(a.cumsum(axis), shape).reshape(shape)
    close_sum(r, np.cumsum(x64, axis=axis), np.cumsum(np.abs(x64), axis=axis), shape[axis])


@pytest.mark.parametrize("n", [1, 256, 257, 4099])
@pytest.mark.parametrize("two_d", [False, True])
def test_norms(rd, device, n, two_d):
    x = rng.uniform(-3.0, 3.0, n).astype(np.float32)
    shape = (n // 4, 4) if two_d and n % 4 == 0 else (1, n) if two_d else (n,)
    a = up(rd, device, x, shape)
    x64 = x.astype(np.float64)
    close_sum(got(a.norm_l1(), [1]), np.abs(x64).sum(), np.abs(x64).sum(), n)
    np.testing.assert_allclose(got(a.norm_l2(), [1]), np.linalg.norm(x64), rtol=2e-6 * np.log2(n + 1) + 1e-7)
    assert got(a.norm_max(), [1])[0] == np.abs(x).max()


def test_norm_examples(rd, device):
    a = rd.Array([3, -4], device)
    assert (a.norm_l1().tolist(), a.norm_l2().tolist(), a.norm_max().tolist()) == ([7], [5], [4])


# Plain squares in float32, as NumPy's float32 norm: overflow from 2**64 and
# underflow from 2**-75 down, with NumPy's values on either side.
@pytest.mark.parametrize("values", [
    [2.0 ** 64], [np.nextafter(np.float32(2.0 ** 64), np.float32(0))],
    [2.0 ** -75], [np.nextafter(np.float32(2.0 ** -75), np.float32(1))], [1e-22],
    np.random.default_rng(3).standard_normal(10000) * 1e18,
])
def test_norm_l2_range_is_numpys(rd, device, values):
    x = np.asarray(values, dtype=np.float32)
    assert got(up(rd, device, x).norm_l2(), [1])[0] == np.linalg.norm(x)


FUNCTIONS = ["sum", "min", "max", "mean", "norm_l1", "norm_l2", "norm_max"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_module_functions_run_the_methods(rd, device, name):
    x = rng.uniform(-1.0, 1.0, (33, 17)).astype(np.float32)
    a = up(rd, device, x)
    assert getattr(rd, name)(a).tolist() == getattr(a, name)().tolist()
    assert getattr(rd, name)(a=a).tolist() == getattr(a, name)().tolist()
    with pytest.raises(TypeError, match="^argument 'a': "):
        getattr(rd, name)([1.0, 2.0])


AXIS_METHODS = ["sum_axis", "mean_axis", "min_axis", "max_axis", "cumsum"]


@pytest.mark.parametrize("name", AXIS_METHODS)
def test_axis_and_rank_messages(rd, device, name):
    matrix = up(rd, device, np.ones((2, 3)))
    with pytest.raises(ValueError) as info:
        getattr(matrix, name)(2)
    assert str(info.value) == f"{name} axis must be 0 or 1, got 2"
    # The rank is checked before the axis.
    for shape in ([6], [1, 2, 3], []):
        a = up(rd, device, np.ones(int(np.prod(shape))), shape)
        for axis in (0, 5):
            with pytest.raises(ValueError) as info:
                getattr(a, name)(axis)
            assert str(info.value) == f"{name} requires a 2D array"
    empty = up(rd, device, np.zeros(0), [0])
    with pytest.raises(ValueError, match=f"^{name} requires a 2D array$"):
        getattr(empty, name)(7)
    zero_by_three = up(rd, device, np.zeros(0), [0, 3])
    with pytest.raises(ValueError, match=f"^{name} axis must be 0 or 1, got 9$"):
        getattr(zero_by_three, name)(9)


@pytest.mark.parametrize("name", AXIS_METHODS)
def test_axis_argument_errors(rd, device, name):
    matrix = up(rd, device, np.ones((2, 3)))
    for bad, error in [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("0", TypeError)]:
        with pytest.raises(error, match="^argument 'axis': "):
            getattr(matrix, name)(bad)
    with pytest.raises(TypeError):
        getattr(matrix, name)()


@pytest.mark.parametrize("name", ["norm_l1", "norm_l2", "norm_max"])
@pytest.mark.parametrize("shape", [[2, 2, 2], [], [1, 1, 1, 1]])
def test_norm_rank_message(rd, device, name, shape):
    a = up(rd, device, np.ones(int(np.prod(shape))), shape)
    for call in (getattr(a, name), lambda: getattr(rd, name)(a)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "norm only supports 1D or 2D arrays"


def test_beyond_one_dispatch_never_gives_zeros(rd, device):
    rows = 65536 + 3
    x = rng.uniform(0.5, 1.5, (rows, 2)).astype(np.float32)
    a = up(rd, device, x)
    check_or_refused(lambda: a.sum_axis(1).to_numpy(), x.astype(np.float64).sum(axis=1), 1e-6)
    check_or_refused(lambda: a.mean_axis(1).to_numpy(), x.astype(np.float64).mean(axis=1), 1e-6)
    check_or_refused(lambda: a.cumsum(1).to_numpy(), np.cumsum(x, axis=1).ravel(), 1e-6)
    big = np.full(1 << 24, 0.5, dtype=np.float32)
    b = rd.Array.from_numpy(big, device)
    check_or_refused(lambda: b.sum().to_numpy(), [float(1 << 23)], 1e-6)
