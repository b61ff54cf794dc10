"""What every entry point promises about its operands, in tables keyed by
entry point: operands from two devices are refused, operands are never
changed, layouts past the signed 64-bit range and operands of the wrong rank
or shape are refused with the entry's own text, and a non-finite operand fails
in the words of the routine that met it."""

import numpy as np
import pytest

from conftest import matrix

DIFFERENT_DEVICES = "operands live on different devices"


@pytest.fixture(scope="module")
def other_device(rd):
    return rd.Device()


def ones(rd, device, shape):
    return matrix(rd, device, np.ones(shape))


def operand(rd, device, spec):
    """An array of ones of the shape `spec`, or what `spec(rd, device)` makes."""
    return spec(rd, device) if callable(spec) else ones(rd, device, spec)


# (entry point, operands (shapes or makers), call)
CROSS_DEVICE = [
    ("Array.__add__", [[2], [2]], lambda rd, a, b: a + b),
    ("Array.__sub__", [[2], [2]], lambda rd, a, b: a - b),
    ("Array.__mul__", [[2], [2]], lambda rd, a, b: a * b),
    ("Array.__truediv__", [[2], [2]], lambda rd, a, b: a / b),
    ("Array.__pow__", [[2], [2]], lambda rd, a, b: a ** b),
    ("add", [[2], [2]], lambda rd, a, b: rd.add(a, b)),
    ("pow", [[2], [2]], lambda rd, a, b: rd.pow(a, b)),
    ("Array.matmul", [[2, 2], [2, 2]], lambda rd, a, b: a.matmul(b)),
    ("Array.kron", [[2, 2], [2, 2]], lambda rd, a, b: a.kron(b)),
    ("Array.dot", [[2], [2]], lambda rd, a, b: a.dot(b)),
    ("Array.batched_matmul", [[1, 2, 2], [1, 2, 2]], lambda rd, a, b: a.batched_matmul(b)),
]


@pytest.mark.parametrize("entry, shapes, call", CROSS_DEVICE, ids=[row[0] for row in CROSS_DEVICE])
def test_operands_on_different_devices_are_refused(rd, device, other_device, entry, shapes, call):
    mine, theirs = operand(rd, device, shapes[0]), operand(rd, other_device, shapes[1])
    with pytest.raises(ValueError) as info:
        call(rd, mine, theirs)
    assert str(info.value) == DIFFERENT_DEVICES
    # Each device still works with its own arrays, the refused ones too.
    for a in (mine, theirs):
        if isinstance(a, rd.Array):
            assert (a + a).tolist() == [2.0] * len(a.tolist())
    assert (ones(rd, other_device, [2]) + 1.0).tolist() == [2.0, 2.0]
    assert (ones(rd, device, [2]) * 3.0).tolist() == [3.0, 3.0]


# (entry point, call) on one positive-definite 9 x 9 operand.
UNCHANGED = [
    ("Array.__add__", lambda rd, a: a + a),
    ("Array.__rsub__", lambda rd, a: 1.0 - a),
    ("Array.__rpow__", lambda rd, a: 2.0 ** a),
    ("Array.sqrt", lambda rd, a: a.sqrt()),
    ("mul", lambda rd, a: rd.mul(a, 3)),
    ("Array.matmul", lambda rd, a: a.matmul(a)),
    ("Array.kron", lambda rd, a: a.kron(a)),
    ("Array.matpow", lambda rd, a: a.matpow(3)),
    ("Array.matpow", lambda rd, a: a.matpow(1)),
    ("Array.trace", lambda rd, a: a.trace()),
    ("Array.sum", lambda rd, a: a.sum()),
    ("Array.mean", lambda rd, a: a.mean()),
    ("Array.sum_axis", lambda rd, a: a.sum_axis(0)),
    ("Array.mean_axis", lambda rd, a: a.mean_axis(1)),
    ("Array.cumsum", lambda rd, a: a.cumsum(1)),
    ("Array.norm_l2", lambda rd, a: a.norm_l2()),
    ("lu", lambda rd, a: rd.lu(a)[1]),
    ("qr", lambda rd, a: rd.qr(a)[1]),
    ("cholesky", lambda rd, a: rd.cholesky(a)),
]


@pytest.mark.parametrize("entry, call", UNCHANGED, ids=[row[0] for row in UNCHANGED])
def test_operands_are_unchanged(rd, device, entry, call):
    b = np.random.default_rng(3).uniform(-1.0, 1.0, (9, 9))
    x = (b @ b.T / 9 + np.eye(9)).astype(np.float32)
    a = matrix(rd, device, x)
    call(rd, a).tolist()
    np.testing.assert_array_equal(a.to_numpy(), x.ravel())


# (entry point, operand shapes, call, reason); an empty array may carry
# extents past the signed 64-bit range.
LAYOUT_OVERFLOW = [
    ("Array.matmul", [[0, 2**63], [2**63, 0]], lambda a, b: a.matmul(b), "dimension conversion"),
    ("Array.kron", [[0, 2**63], [1, 1]], lambda a, b: a.kron(b), "dimension conversion"),
    ("Array.kron", [[1, 1], [2**63, 0]], lambda a, b: a.kron(b), "dimension conversion"),
    ("Array.batched_matmul", [[0, 2**62, 4], [0, 4, 2]], lambda a, b: a.batched_matmul(b), "stride multiplication"),
    ("Array.sum_axis", [[0, 2**63]], lambda a: a.sum_axis(0), "dimension conversion"),
    ("Array.mean_axis", [[2**63, 0]], lambda a: a.mean_axis(0), "dimension conversion"),
    ("Array.min_axis", [[0, 2**63]], lambda a: a.min_axis(1), "dimension conversion"),
    ("Array.cumsum", [[0, 2**63]], lambda a: a.cumsum(1), "dimension conversion"),
    ("Array.norm_l1", [[2**63, 0]], lambda a: a.norm_l1(), "dimension conversion"),
    ("Array.norm_l2", [[0, 2**63]], lambda a: a.norm_l2(), "dimension conversion"),
    ("Array.norm_max", [[2**63, 0]], lambda a: a.norm_max(), "dimension conversion"),
]


@pytest.mark.parametrize("entry, shapes, call, reason", LAYOUT_OVERFLOW, ids=[row[0] for row in LAYOUT_OVERFLOW])
def test_layout_overflow_is_a_value_error(rd, device, entry, shapes, call, reason):
    operands = [rd.Array([], device).reshape(s) if 0 in s else ones(rd, device, s) for s in shapes]
    with pytest.raises(ValueError) as info:
        call(*operands)
    assert str(info.value) == "Arithmetic overflow in layout calculations: C-contiguous " + reason


SQUARE = ["hessenberg", "full_piv_lu", "bunch_kaufman", "schur", "eigenvalues", "symmetric_eigen", "matexp"]
RECTANGULAR = ["col_piv_qr", "bidiagonalize", "svd", "singular_values", "pinv"]

# (entry point, operand shape, call, ValueError text)
SHAPES = [
    (name, shape, lambda rd, a, name=name: getattr(rd, name)(a), f"{name} requires a {square}2D matrix")
    for names, square in [(SQUARE, "square "), (RECTANGULAR, "")]
    for name in names
    for shape in [[], [6], [1, 2, 3], [2, 3]]
    if not (shape == [2, 3] and not square)
] + [
    ("lu", [3], lambda rd, a: rd.lu(a), "lu requires a square 2D matrix"),
    ("lu", [2, 3], lambda rd, a: rd.lu(a), "lu requires a square 2D matrix"),
    ("lu", [2, 2, 2], lambda rd, a: rd.lu(a), "lu requires a square 2D matrix"),
    ("qr", [3], lambda rd, a: rd.qr(a), "qr requires a 2D matrix"),
    ("cholesky", [3, 2], lambda rd, a: rd.cholesky(a), "cholesky requires a square 2D matrix"),
    ("Array.pinv", [6], lambda rd, a: a.pinv(), "pinv requires a 2D array"),
    ("Array.matrix_rank", [6], lambda rd, a: a.matrix_rank(), "matrix_rank requires a 2D array"),
    ("Array.det", [2, 3], lambda rd, a: a.det(), "det requires a square matrix, got shape [2, 3]"),
    ("Array.det", [6], lambda rd, a: a.det(), "det requires a 2D array"),
    ("Array.matexp", [2, 3], lambda rd, a: a.matexp(), "matexp requires a square matrix, got shape [2, 3]"),
    ("Array.matexp", [1, 2, 3], lambda rd, a: a.matexp(), "matexp requires a 2D array"),
]


@pytest.mark.parametrize("entry, shape, call, text", SHAPES, ids=[f"{row[0]}-{row[1]}" for row in SHAPES])
def test_operands_of_the_wrong_shape_are_refused(rd, device, entry, shape, call, text):
    a = ones(rd, device, shape)
    with pytest.raises(ValueError) as info:
        call(rd, a)
    assert str(info.value) == text


STORAGE = "Storage error: "
NAN_PAIR = [[1, np.nan], [np.nan, 1]]

# (entry point, operand, call, the start of the RuntimeError text after "kernel dispatch failed: ")
NON_FINITE = [
    (name, NAN_PAIR, lambda rd, a, name=name: getattr(rd, name)(a), text + STORAGE)
    for name, text in [
        ("hessenberg", "Hessenberg reduction failed: "), ("full_piv_lu", "FullPivLU decomposition failed: "),
        ("bunch_kaufman", "Bunch-Kaufman decomposition failed: "), ("schur", "Schur decomposition failed: "),
        ("eigenvalues", "General eigenvalues failed: "), ("symmetric_eigen", "Symmetric eigendecomposition failed: "),
        ("col_piv_qr", "ColPivQR decomposition failed: "),
    ]
] + [
    ("bidiagonalize", [[1, 0], [np.nan, 1]], lambda rd, a: rd.bidiagonalize(a), "Bidiagonalization failed: "),
    ("svd", [[1, np.inf], [0, 1]], lambda rd, a: rd.svd(a), "SVD decomposition failed: "),
    ("singular_values", [[1, np.inf], [0, 1]], lambda rd, a: rd.singular_values(a), "Singular values failed: "),
    ("Array.matexp", [[1, np.nan], [0, 1]], lambda rd, a: a.matexp(),
     "Matrix exponential failed: Storage error: matrix exponential requires finite entries"),
    ("Array.pinv", [[1, np.nan], [0, 1]], lambda rd, a: a.pinv(), "Pseudoinverse failed: "),
]


@pytest.mark.parametrize("entry, values, call, text", NON_FINITE, ids=[row[0] for row in NON_FINITE])
def test_non_finite_operands_fail_in_the_routines_words(rd, device, entry, values, call, text):
    with pytest.raises(RuntimeError) as info:
        call(rd, matrix(rd, device, values))
    assert str(info.value).startswith("kernel dispatch failed: " + text), str(info.value)
