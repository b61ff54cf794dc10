"""Array core: construction, read-back, reshape and their errors."""

import sys

import numpy as np
import pytest

from conftest import run_python


def test_from_list_tuple_and_numpy(rd, device):
    assert rd.Array([1, 2.5, True], device).tolist() == [1.0, 2.5, 1.0]
    assert rd.Array((0.5, -0.25), device).tolist() == [0.5, -0.25]
    a = rd.Array(np.array([1.0, 2.0, 3.0]), device)
    assert a.shape == [3] and a.len == 3
    assert a.tolist() == [1.0, 2.0, 3.0]


def test_values_round_to_float32(rd, device):
    assert rd.Array([0.1, 1e39, -1e39, 1e-50], device).tolist() == [
        float(np.float32(0.1)), float("inf"), float("-inf"), 0.0]


def test_empty_array(rd, device):
    a = rd.Array([], device)
    assert a.shape == [0] and a.len == 0
    assert a.tolist() == []
    n = a.to_numpy()
    assert n.dtype == np.float32 and n.shape == (0,)


@pytest.mark.parametrize("data", ["abc", "", 5, None, {1: 2}])
def test_data_must_be_a_sequence_of_numbers(rd, device, data):
    with pytest.raises(TypeError, match="^argument 'data': "):
        rd.Array(data, device)


def test_zero_dimensional_data_says_what_was_wrong(rd, device):
    with pytest.raises(TypeError) as info:
        rd.Array(np.array(3.0), device)
    assert str(info.value) == "argument 'data': expected a sequence of numbers: iteration over a 0-d array"


def test_python_code_run_by_conversion_cannot_free_the_items():
    # Each case frees an item while the conversion reads it: unless the
    # conversion holds its items, a crash, or garbage as data.
    out = run_python(
        "import rarudevo as rd\n"
        "d = rd.Device()\n"
        "class Clears:\n"
        "    def __float__(self):\n"
        "        data.clear(); data.extend([object()] * 1000); return 1.0\n"
        "data = [Clears()] + [float(i) for i in range(2, 64)]\n"
        "print(rd.Array(data, d).tolist() == [1.0] + [float(i) for i in range(2, 64)])\n"
        "class Grows:\n"
        "    def __index__(self):\n"
        "        shape.extend([object()] * 1000); return 2\n"
        "shape = [Grows(), 3]\n"
        "print(rd.Array([0.0] * 6, d).reshape(shape).shape)\n")
    assert out.split("\n")[:2] == ["True", "[2, 3]"]


def test_non_numeric_item(rd, device):
    with pytest.raises(TypeError, match="^argument 'data': item 1: "):
        rd.Array([1.0, "x"], device)


@pytest.mark.parametrize("dev", [1, "webgpu", None, [1]])
def test_device_argument_type(rd, dev):
    with pytest.raises(TypeError, match="^argument 'device': "):
        rd.Array([1.0], dev)


def test_data_is_converted_before_the_device(rd):
    with pytest.raises(TypeError, match="^argument 'data': "):
        rd.Array("x", 1)


def test_keywords(rd, device):
    assert rd.Array(device=device, data=[2.0]).tolist() == [2.0]
    assert rd.Array.zeros(device=device, len=2).tolist() == [0.0, 0.0]


def test_constructor_arity(rd, device):
    with pytest.raises(TypeError):
        rd.Array([1.0])
    with pytest.raises(TypeError):
        rd.Array([1.0], device, 3)


def test_zeros(rd, device):
    z = rd.Array.zeros(3, device)
    assert z.shape == [3] and z.tolist() == [0.0, 0.0, 0.0]
    assert rd.Array.zeros(0, device).tolist() == []


@pytest.mark.parametrize("length, error", [(-1, OverflowError), (2**64, OverflowError), (2.0, TypeError)])
def test_zeros_length_errors(rd, device, length, error):
    with pytest.raises(error, match="^argument 'len': "):
        rd.Array.zeros(length, device)


@pytest.mark.parametrize("length", [2**62, 2**64 - 1])
def test_zeros_byte_size_overflow(rd, device, length):
    with pytest.raises(RuntimeError, match="^accelerator allocation failed: "):
        rd.Array.zeros(length, device)


def test_zeros_beyond_the_buffer_limit(rd, device):
    # One float more than a 256 MiB buffer holds.
    with pytest.raises(RuntimeError, match="^accelerator allocation failed: "):
        rd.Array.zeros(2**26 + 1, device)


def test_upload_beyond_the_buffer_limit(rd, device):
    big = np.zeros(2**26 + 1, dtype=np.float32)
    with pytest.raises(RuntimeError, match="^accelerator allocation failed: "):
        rd.Array.from_numpy(big, device)


def test_from_numpy(rd, device):
    src = np.arange(5, dtype=np.float32) / 3
    a = rd.Array.from_numpy(src, device)
    assert a.shape == [5]
    out = a.to_numpy()
    assert out.dtype == np.float32 and out.ndim == 1
    np.testing.assert_array_equal(out, src)
    assert not np.shares_memory(out, src)


def test_from_numpy_keywords(rd, device):
    a = rd.Array.from_numpy(device=device, arr=np.ones(2, dtype=np.float32))
    assert a.tolist() == [1.0, 1.0]


@pytest.mark.parametrize("arr", [
    np.zeros(3, dtype=np.float64),
    np.zeros(3, dtype=np.int32),
    np.zeros(3, dtype=np.float16),
    np.zeros((2, 3), dtype=np.float32),
    np.zeros((), dtype=np.float32),
    np.zeros(3, dtype=np.dtype(np.float32).newbyteorder()),   # same type number, swapped bytes
    [1.0, 2.0],
    "abc",
])
def test_from_numpy_refuses_other_objects(rd, device, arr):
    with pytest.raises(TypeError, match="^argument 'arr': "):
        rd.Array.from_numpy(arr, device)


def test_from_numpy_refuses_strided_and_misaligned(rd, device):
    strided = np.arange(10, dtype=np.float32)[::2]
    with pytest.raises(ValueError) as info:
        rd.Array.from_numpy(strided, device)
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    raw = np.zeros(4 * 4 + 1, dtype=np.uint8)
    misaligned = raw[1:].view(np.float32)
    assert not misaligned.flags.aligned
    with pytest.raises(ValueError, match="^The given array is not contiguous or is misaligned.$"):
        rd.Array.from_numpy(misaligned, device)


def test_from_numpy_empty_views_need_no_contiguity(rd, device):
    a = rd.Array.from_numpy(np.zeros(0, dtype=np.float32), device)
    assert a.shape == [0] and a.tolist() == []
    b = rd.Array.from_numpy(np.arange(4, dtype=np.float32)[3:0], device)
    assert b.shape == [0]


def test_from_numpy_reads_only_and_copies(rd, device):
    src = np.arange(4, dtype=np.float32)
    src.flags.writeable = False
    a = rd.Array.from_numpy(src, device)
    assert a.tolist() == [0.0, 1.0, 2.0, 3.0]


def test_reshape_shares_the_buffer(rd, device):
    a = rd.Array([1, 2, 3, 4, 5, 6], device)
    b = a.reshape([2, 3])
    assert b.shape == [2, 3] and b.len == 6
    assert a.tolist() == b.tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert a.shape == [6]
    c = b.reshape((3, 2)).reshape(shape=[6, 1, 1])
    assert c.shape == [6, 1, 1]
    np.testing.assert_array_equal(c.to_numpy(), np.arange(1, 7, dtype=np.float32))


def test_reshape_to_rank_zero_and_empty(rd, device):
    assert rd.Array([7.0], device).reshape([]).shape == []
    e = rd.Array([], device)
    assert e.reshape([0, 5]).shape == [0, 5]
    assert e.reshape([3, 0]).tolist() == []


@pytest.mark.parametrize("shape, shown", [
    ([4], "[4]"), ([], "[]"), ([2, 2, 2], "[2, 2, 2]"),
    ([2**32, 2**32], "[4294967296, 4294967296]"),
    ([2**63, 2, 0], "[9223372036854775808, 2, 0]"),
])
def test_reshape_element_count_mismatch(rd, device, shape, shown):
    a = rd.Array([1, 2, 3, 4, 5, 6], device)
    with pytest.raises(ValueError) as info:
        a.reshape(shape)
    assert str(info.value) == f"cannot reshape array of size 6 into shape {shown}"


def test_reshape_overflow_is_refused_even_with_a_zero_extent(rd, device):
    # The product overflows before the zero is reached.
    with pytest.raises(ValueError, match="^cannot reshape array of size 0 into shape "):
        rd.Array([], device).reshape([2**63, 2, 0])


@pytest.mark.parametrize("shape, error", [("23", TypeError), ([2, -3], OverflowError), (5, TypeError),
                                          ([2.0, 3.0], TypeError)])
def test_reshape_argument_errors(rd, device, shape, error):
    with pytest.raises(error, match="^argument 'shape': "):
        rd.Array([1, 2, 3, 4, 5, 6], device).reshape(shape)


def test_readback_is_flat(rd, device):
    a = rd.Array([1, 2, 3, 4, 5, 6], device).reshape([2, 3])
    assert a.tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    n = a.to_numpy()
    assert n.shape == (6,) and n.dtype == np.float32
    assert n.flags.owndata and n.flags.writeable


def test_len_and_shape_are_read_only(rd, device):
    a = rd.Array([1.0], device)
    with pytest.raises(AttributeError):
        a.len = 3
    with pytest.raises(AttributeError):
        a.shape = [1]
    s = a.shape
    s.append(9)
    assert a.shape == [1]


def test_large_round_trip(rd, device):
    rng = np.random.default_rng(7)
    src = rng.standard_normal(1 << 20).astype(np.float32)
    np.testing.assert_array_equal(rd.Array.from_numpy(src, device).to_numpy(), src)


def test_no_reference_leaks(rd, device):
    src = np.ones(16, dtype=np.float32)
    before = sys.getrefcount(src)
    for _ in range(50):
        rd.Array.from_numpy(src, device)
    assert sys.getrefcount(src) == before
