"""Matrix, dot, trace, Kronecker and batched products and matrix powers
against NumPy in float64."""

import os

import numpy as np
import pytest

from conftest import check_or_refused, matrix, run_in_threads

rng = np.random.default_rng(11)
EPS = np.finfo(np.float32).eps


def result(r, shape):
    assert r.shape == list(shape)
    return r.to_numpy().astype(np.float64).reshape(shape)


def close_products(value, a, b, contract):
    """Each entry within a float32 accumulation bound of the float64 product."""
    a64, b64 = np.abs(a.astype(np.float64)), np.abs(b.astype(np.float64))
    terms = max(a.shape[-1], 1)
    bound = 2 * terms * EPS * contract(a64, b64) + 1e-30
    want = contract(a.astype(np.float64), b.astype(np.float64))
    assert np.all(np.abs(value - want) <= bound), np.max(np.abs(value - want) / bound)


@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (2, 3, 4), (17, 17, 17), (33, 65, 17), (64, 128, 96),
                                     (5, 300, 3)])
def test_matmul(rd, device, m, k, n):
    a = rng.uniform(-1, 1, (m, k)).astype(np.float32)
    b = rng.uniform(-1, 1, (k, n)).astype(np.float32)
    ga, gb = matrix(rd, device, a), matrix(rd, device, b)
    close_products(result(ga.matmul(gb), (m, n)), a, b, np.matmul)
    assert rd.matmul(ga, gb).tolist() == ga.matmul(other=gb).tolist()
    assert rd.matmul(b=gb, a=ga).tolist() == ga.matmul(gb).tolist()


@pytest.mark.parametrize("m, k, n", [(0, 3, 4), (3, 4, 0), (3, 0, 4), (0, 0, 0)])
def test_matmul_with_empty_extents(rd, device, m, k, n):
    a = matrix(rd, device, np.ones((m, k)))
    b = matrix(rd, device, np.ones((k, n)))
    r = a.matmul(b)
    assert r.shape == [m, n]
    # An empty inner extent is a product of zeros.
    assert r.tolist() == [0.0] * (m * n)


@pytest.mark.parametrize("n", [0, 1, 2, 256, 257, 4099])
def test_dot(rd, device, n):
    x = rng.uniform(-1, 1, n).astype(np.float32)
    y = rng.uniform(-1, 1, n).astype(np.float32)
    gx, gy = matrix(rd, device, x), matrix(rd, device, y)
    close_products(result(gx.dot(gy), (1,)), x[None, :], y[:, None], lambda p, q: (p @ q).ravel())
    assert rd.dot(gx, gy).tolist() == gx.dot(gy).tolist()
    if n == 0:
        assert gx.dot(gy).tolist() == [0.0]


@pytest.mark.parametrize("n", [0, 1, 3, 17, 256, 257])
def test_trace(rd, device, n):
    x = rng.uniform(-1, 1, (n, n)).astype(np.float32)
    g = matrix(rd, device, x)
    d = np.diag(x).astype(np.float64)
    value = result(g.trace(), (1,))
    assert abs(value[0] - d.sum()) <= 2 * max(n, 1) * EPS * np.abs(d).sum()
    assert rd.trace(g).tolist() == g.trace().tolist() == rd.trace(a=g).tolist()


@pytest.mark.parametrize("p, q, r, s", [(2, 2, 3, 1), (1, 1, 1, 1), (3, 4, 5, 2), (17, 3, 2, 19),
                                        (0, 2, 3, 3), (2, 3, 0, 0)])
def test_kron(rd, device, p, q, r, s):
    a = rng.uniform(-2, 2, (p, q)).astype(np.float32)
    b = rng.uniform(-2, 2, (r, s)).astype(np.float32)
    got = result(matrix(rd, device, a).kron(matrix(rd, device, b)), (p * r, q * s))
    # Each entry is one float32 product.
    np.testing.assert_array_equal(got, np.kron(a, b).astype(np.float64))


@pytest.mark.parametrize("batch, m, k, n", [(4, 2, 3, 5), (64, 32, 32, 32), (1, 7, 9, 3), (3, 0, 2, 2),
                                            (2, 3, 0, 2), (0, 2, 2, 2)])
def test_batched_matmul(rd, device, batch, m, k, n):
    a = rng.uniform(-1, 1, (batch, m, k)).astype(np.float32)
    b = rng.uniform(-1, 1, (batch, k, n)).astype(np.float32)
    got = result(matrix(rd, device, a).batched_matmul(matrix(rd, device, b)), (batch, m, n))
    close_products(got, a, b, np.matmul)


def gram(rng, draw):
    x = draw(rng, (10 ** 6, 3))
    return np.ascontiguousarray(x.T), x


def uniform(rng, shape):
    return rng.uniform(0, 1, shape).astype(np.float32)


def normal(rng, shape):
    return rng.standard_normal(shape).astype(np.float32)


def sparse_rows(rd, device, a, b):
    return rd.spmm(rd.SparseMatrix.from_dense(matrix(rd, device, a)), matrix(rd, device, b))


# name -> (operands, the module's product): long inner extents, whose float
# chains once lost three to four digits.
LONG_PRODUCTS = {
    "1 x 1e6 by 1e6 x 1, uniform": (lambda rng: (uniform(rng, (1, 10 ** 6)), uniform(rng, (10 ** 6, 1))),
                                    lambda rd, device, a, b: matrix(rd, device, a).matmul(matrix(rd, device, b))),
    "Gram of 1e6 x 3, uniform": (lambda rng: gram(rng, uniform),
                                 lambda rd, device, a, b: matrix(rd, device, a).matmul(matrix(rd, device, b))),
    "Gram of 1e6 x 3, normal": (lambda rng: gram(rng, normal),
                                lambda rd, device, a, b: matrix(rd, device, a).matmul(matrix(rd, device, b))),
    "[2, 8, 5e5] by [2, 5e5, 4], uniform": (
        lambda rng: (uniform(rng, (2, 8, 5 * 10 ** 5)), uniform(rng, (2, 5 * 10 ** 5, 4))),
        lambda rd, device, a, b: matrix(rd, device, a).batched_matmul(matrix(rd, device, b))),
    "spmm of dense rows of 1e6, uniform": (lambda rng: (uniform(rng, (2, 10 ** 6)), uniform(rng, (10 ** 6, 2))),
                                           sparse_rows),
}


@pytest.mark.parametrize("name", LONG_PRODUCTS)
def test_long_inner_extents_within_numpy_float32_error(rd, device, name):
    """Largest entry error over the largest entry, against float64: at most
    four times NumPy float32's on the same operands."""
    make, product = LONG_PRODUCTS[name]
    a, b = make(np.random.default_rng(36))
    want = np.matmul(a.astype(np.float64), b.astype(np.float64))
    scale = np.max(np.abs(want))
    got = result(product(rd, device, a, b), want.shape)
    ours = np.max(np.abs(got - want)) / scale
    numpy = np.max(np.abs(np.matmul(a, b).astype(np.float64) - want)) / scale
    assert ours <= max(4 * numpy, EPS), (ours, numpy)


def power_operand(n):
    """A well-conditioned matrix whose powers neither vanish nor blow up."""
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    return (q * rng.uniform(0.8, 1.1, n)).astype(np.float32)


@pytest.mark.parametrize("n", [1, 3, 17, 64])
@pytest.mark.parametrize("exponent", [0, 1, 2, 5, 13])
def test_matpow(rd, device, n, exponent):
    x = power_operand(n)
    got = result(matrix(rd, device, x).matpow(exponent), (n, n))
    want = np.linalg.matrix_power(x.astype(np.float64), exponent)
    if exponent <= 1:
        np.testing.assert_array_equal(got, want)
    else:
        err = np.linalg.norm(got - want) / np.linalg.norm(want)
        assert err <= 4 * exponent * n * EPS, err


def test_matpow_of_empty_matrix_and_exponent_forms(rd, device):
    empty = matrix(rd, device, np.zeros((0, 0)))
    for e in (0, 1, 5):
        r = empty.matpow(e)
        assert r.shape == [0, 0] and r.tolist() == []
    a = matrix(rd, device, [[1, 2], [3, 4]])
    assert a.matpow(True).tolist() == [1, 2, 3, 4]
    assert a.matpow(exponent=2).tolist() == [7, 10, 15, 22]

    class Two:
        def __index__(self):
            return 2
    assert a.matpow(Two()).tolist() == [7, 10, 15, 22]


def test_matpow_exponent_is_converted_before_the_shape_is_checked(rd, device):
    not_square = matrix(rd, device, np.ones((2, 3)))
    for bad, error in [(-1, OverflowError), (2**32, OverflowError), (2.0, TypeError), (None, TypeError)]:
        with pytest.raises(error, match="^argument 'exponent': "):
            not_square.matpow(bad)
    matrix(rd, device, np.ones((2, 2))).matpow(2**32 - 1).tolist()


def test_matpow_from_several_threads_on_one_device(rd, device):
    threads = max(4, min(8, os.cpu_count() or 4))
    operands = [power_operand(8 + t) for t in range(threads)]
    wants = [np.linalg.matrix_power(x.astype(np.float64), 13) for x in operands]

    def work(t):
        a = matrix(rd, device, operands[t])
        for _ in range(10):
            got = a.matpow(13).to_numpy().astype(np.float64).reshape(wants[t].shape)
            err = np.linalg.norm(got - wants[t]) / np.linalg.norm(wants[t])
            assert err <= 4 * 13 * len(wants[t]) * EPS, err

    run_in_threads(threads, work)


def shaped(rd, device, shape):
    return matrix(rd, device, np.ones(shape))


# (call, operand shapes, message)
VALUE_ERRORS = [
    (lambda a, b: a.matmul(b), [[2, 3], [2, 3]], "matmul shape mismatch: [2, 3] vs [2, 3]"),
    (lambda a, b: a.matmul(b), [[3], [3, 4]], "matmul requires 2D arrays"),
    (lambda a, b: a.matmul(b), [[2, 3], [3, 4, 1]], "matmul requires 2D arrays"),
    (lambda a, b: a.dot(b), [[3], [4]], "dot shape mismatch: [3] vs [4]"),
    (lambda a, b: a.dot(b), [[3], [1, 3]], "dot requires 1D arrays"),
    (lambda a, b: a.dot(b), [[], [1]], "dot requires 1D arrays"),
    (lambda a: a.trace(), [[2, 3]], "trace requires a square matrix"),
    (lambda a: a.trace(), [[4]], "trace requires a 2D array"),
    (lambda a, b: a.kron(b), [[2, 2], [4]], "kron requires 2D arrays"),
    (lambda a, b: a.batched_matmul(b), [[2, 3], [2, 3, 4]], "batched_matmul requires 3D arrays [batch, m, k]"),
    (lambda a, b: a.batched_matmul(b), [[1, 2, 3], [4, 3, 5]], "batched_matmul shape mismatch: [1, 2, 3] vs [4, 3, 5]"),
    (lambda a, b: a.batched_matmul(b), [[4, 2, 3], [4, 2, 5]], "batched_matmul shape mismatch: [4, 2, 3] vs [4, 2, 5]"),
    (lambda a: a.matpow(2), [[2, 3]], "matpow requires a square matrix, got shape [2, 3]"),
    (lambda a: a.matpow(2), [[4]], "matpow requires a 2D array"),
    (lambda a: a.matpow(0), [[1, 2, 2]], "matpow requires a 2D array"),
]


@pytest.mark.parametrize("call, shapes, message", VALUE_ERRORS)
def test_value_errors(rd, device, call, shapes, message):
    with pytest.raises(ValueError) as info:
        call(*[shaped(rd, device, s) for s in shapes])
    assert str(info.value) == message


@pytest.mark.parametrize("name, shapes, message", [
    ("matmul", [[2, 3], [2, 3]], "matmul shape mismatch: [2, 3] vs [2, 3]"),
    ("dot", [[3], [4]], "dot shape mismatch: [3] vs [4]"),
    ("trace", [[2, 3]], "trace requires a square matrix"),
])
def test_module_functions_raise_the_method_errors(rd, device, name, shapes, message):
    with pytest.raises(ValueError) as info:
        getattr(rd, name)(*[shaped(rd, device, s) for s in shapes])
    assert str(info.value) == message


def test_argument_errors_name_the_parameter(rd, device):
    v = shaped(rd, device, [3])
    m = shaped(rd, device, [2, 2])
    cases = [
        (lambda: rd.dot(v, 2.0), "b"), (lambda: rd.dot(2.0, v), "a"), (lambda: rd.matmul([1], m), "a"),
        (lambda: rd.trace("m"), "a"), (lambda: m.matmul(None), "other"), (lambda: v.dot([1, 2, 3]), "other"),
        (lambda: m.kron(1), "other"), (lambda: m.batched_matmul(m.tolist()), "other"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            call()


def test_no_matrix_multiplication_operator(rd, device):
    m = shaped(rd, device, [2, 2])
    with pytest.raises(TypeError):
        m @ m  # noqa: B018


def test_beyond_one_dispatch_never_gives_zeros(rd, device):
    rows = 1048561  # one more than 65535 tiles of 16
    col = matrix(rd, device, np.ones((rows, 1)))
    two = matrix(rd, device, [[2.0]])
    check_or_refused(lambda: col.matmul(two).to_numpy(), np.full(rows, 2.0), 0)
    check_or_refused(lambda: two.matmul(col.reshape([1, rows])).to_numpy(), np.full(rows, 2.0), 0)
    check_or_refused(lambda: col.kron(two).to_numpy(), np.full(rows, 2.0), 0)
    check_or_refused(lambda: col.reshape([1, rows]).matmul(col).to_numpy(), [rows], 1e-6)
