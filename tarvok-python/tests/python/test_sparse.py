"""SparseMatrix and the sparse products against SciPy's csr_matrix in
float64."""

import numpy as np
import pytest
from scipy.sparse import csr_matrix

from conftest import matrix, read, run_in_threads, run_python

rng = np.random.default_rng(17)


def sparse_dense(rows, cols, density, empty_every=0):
    """A float32 matrix with about `density` of its entries non-zero."""
    dense = np.where(rng.random((rows, cols)) < density, rng.uniform(-1, 1, (rows, cols)), 0.0)
    if empty_every:
        dense[::empty_every] = 0.0
    return dense.astype(np.float32)


def close_to_scipy(got, dense, rhs):
    """Each entry within 1e-5 (|A| |x|) of SciPy's float64 product."""
    a = csr_matrix(dense.astype(np.float64))
    want = a @ rhs.astype(np.float64)
    bound = 1e-5 * (abs(a) @ np.abs(rhs.astype(np.float64))) + 1e-30
    assert got.shape == want.shape
    assert np.all(np.abs(got - want) <= bound)


def test_registration(rd):
    assert rd.SparseMatrix.__doc__ == "Python wrapper around a GPU-resident CSR matrix."
    assert rd.SparseMatrix.__text_signature__ is None
    assert rd.SparseMatrix.from_dense.__text_signature__ == "(arr)"
    assert rd.SparseMatrix.from_dense.__doc__ == "Create a SparseMatrix from a dense PyArray on the GPU."
    assert rd.SparseMatrix.to_dense.__text_signature__ == "($self)"
    assert rd.SparseMatrix.to_dense.__doc__ == "Reconstruct the dense matrix as a PyArray."
    assert rd.SparseMatrix.shape.__doc__ == "shape of the matrix: (rows, cols)"
    assert rd.SparseMatrix.nnz.__doc__ == "number of non-zero elements"
    for name, sig in [("spmv", "(a, x)"), ("spmv_many", "(a, x_batch)"), ("spmm", "(a, b)")]:
        assert getattr(rd, name).__text_signature__ == sig
        assert getattr(rd, name).__doc__ is None
    with pytest.raises(TypeError):
        rd.SparseMatrix()


@pytest.mark.parametrize("rows, cols, density", [(40, 30, 0.05), (200, 150, 0.01), (1, 1, 1.0), (7, 9, 0.0)])
def test_from_dense_agrees_with_scipy(rd, device, rows, cols, density):
    dense = sparse_dense(rows, cols, density, empty_every=3)
    s = rd.SparseMatrix.from_dense(matrix(rd, device, dense))
    assert s.shape == (rows, cols)
    assert s.nnz == csr_matrix(dense).nnz
    back = s.to_dense()
    assert back.shape == [rows, cols]
    np.testing.assert_array_equal(read(back), dense)


def test_zeros_dropped_nan_kept(rd, device):
    s = rd.SparseMatrix.from_dense(matrix(rd, device, [[0.0, -0.0, 1.0], [np.nan, 0.0, 0.0]]))
    assert s.nnz == 2
    back = s.to_dense().to_numpy()
    assert back[2] == 1.0 and np.isnan(back[3])
    assert not np.signbit(back[1])


def test_from_dense_reads_row_major_after_reshape(rd, device):
    flat = rd.Array.from_numpy(np.array([0, 1, 2, 0, 0, 3], dtype=np.float32), device)
    s = rd.SparseMatrix.from_dense(flat.reshape([3, 2]))
    assert s.shape == (3, 2) and s.nnz == 3
    assert s.to_dense().tolist() == [0.0, 1.0, 2.0, 0.0, 0.0, 3.0]


def test_from_dense_rank_and_type_errors(rd, device):
    for shape in ([6], [1, 2, 3]):
        with pytest.raises(ValueError) as e:
            rd.SparseMatrix.from_dense(matrix(rd, device, np.zeros(6)).reshape(shape))
        assert str(e.value) == "SparseMatrix can only be constructed from a 2D array"
    with pytest.raises(TypeError, match="arr"):
        rd.SparseMatrix.from_dense([[1.0]])


@pytest.mark.parametrize("density", [0.001, 0.01, 0.05])
def test_spmv(rd, device, density):
    dense = sparse_dense(600, 800, density, empty_every=7)
    x = rng.uniform(-1, 1, 800).astype(np.float32)
    s = rd.SparseMatrix.from_dense(matrix(rd, device, dense))
    y = rd.spmv(s, matrix(rd, device, x))
    assert y.shape == [600]
    close_to_scipy(y.to_numpy(), dense, x)
    # Any shape of the same element count is the same vector.
    assert rd.spmv(x=matrix(rd, device, x).reshape([20, 40]), a=s).tolist() == y.tolist()


@pytest.mark.parametrize("p", [1, 16, 64])
def test_spmm_and_spmv_many(rd, device, p):
    dense = sparse_dense(300, 200, 0.02, empty_every=5)
    b = rng.uniform(-1, 1, (200, p)).astype(np.float32)
    s = rd.SparseMatrix.from_dense(matrix(rd, device, dense))
    gb = matrix(rd, device, b)
    c = rd.spmm(s, gb)
    assert c.shape == [300, p]
    close_to_scipy(read(c), dense, b)
    assert rd.spmv_many(s, x_batch=gb).tolist() == c.tolist()
    # Each column is the product with that column alone.
    for j in {0, p - 1}:
        np.testing.assert_array_equal(read(c)[:, j], rd.spmv(s, matrix(rd, device, b[:, j])).to_numpy())


def test_empty_and_zero_cases(rd, device):
    # No rows.
    s = rd.SparseMatrix.from_dense(matrix(rd, device, np.zeros((0, 4))))
    assert s.shape == (0, 4) and s.nnz == 0
    assert rd.spmv(s, matrix(rd, device, np.ones(4))).shape == [0]
    assert rd.spmm(s, matrix(rd, device, np.ones((4, 3)))).shape == [0, 3]
    # No stored entries.
    z = rd.SparseMatrix.from_dense(matrix(rd, device, np.zeros((3, 4))))
    assert z.nnz == 0
    assert z.to_dense().tolist() == [0.0] * 12
    assert rd.spmv(z, matrix(rd, device, np.ones(4))).tolist() == [0.0] * 3
    assert rd.spmm(z, matrix(rd, device, np.ones((4, 2)))).tolist() == [0.0] * 6
    # No columns on either side.
    a = rd.SparseMatrix.from_dense(matrix(rd, device, np.eye(3)))
    assert rd.spmm(a, matrix(rd, device, np.ones((3, 0)))).shape == [3, 0]
    n = rd.SparseMatrix.from_dense(matrix(rd, device, np.zeros((3, 0))))
    assert rd.spmv(n, matrix(rd, device, np.zeros(0))).tolist() == [0.0] * 3
    assert rd.spmv_many(n, matrix(rd, device, np.zeros((0, 2)))).tolist() == [0.0] * 6


def test_product_errors(rd, device):
    s = rd.SparseMatrix.from_dense(matrix(rd, device, np.eye(4)))
    with pytest.raises(RuntimeError) as e:
        rd.spmv(s, matrix(rd, device, np.ones(5)))
    assert str(e.value) == "host length 4 does not match device buffer length 5"
    for f, text in [(rd.spmm, "spmm requires a 2D dense matrix as the right-hand side"),
                    (rd.spmv_many, "spmv_many requires a 2D dense matrix of RHS vectors")]:
        with pytest.raises(ValueError) as e:
            f(s, matrix(rd, device, np.ones(4)))
        assert str(e.value) == text
        with pytest.raises(RuntimeError) as e:
            f(s, matrix(rd, device, np.ones((3, 2))))
        assert str(e.value) == "host length 4 does not match device buffer length 3"
    dense = matrix(rd, device, np.ones((4, 4)))
    with pytest.raises(TypeError, match="'a'"):
        rd.spmv(dense, dense)
    with pytest.raises(TypeError, match="'x_batch'"):
        rd.spmv_many(s, np.ones((4, 1)))
    with pytest.raises(TypeError, match="'b'"):
        rd.spmm(a=s, b=None)


def test_from_dense_refuses_row_pointers_beyond_the_device(rd, device):
    for rows in (2 ** 30, 2 ** 32):
        with pytest.raises(RuntimeError) as e:
            rd.SparseMatrix.from_dense(rd.Array([], device).reshape([rows, 0]))
        assert str(e.value) == (f"accelerator allocation failed: CSR index buffer of 0 column indices and {rows} + 1 "
                                "row pointers exceeds the device's maximum buffer size of 268435456 bytes")


def test_operands_on_different_devices_are_refused():
    # A fresh interpreter: a product that reached the device would poison it.
    out = run_python("""
import numpy as np
import rarudevo as rd
d, other = rd.Device(), rd.Device()
s = rd.SparseMatrix.from_dense(rd.Array([1.0, 0.0, 2.0, 3.0], d).reshape([2, 2]))
x = rd.Array([1.0, 1.0], other)
for f, rhs in [(rd.spmv, x), (rd.spmm, x.reshape([2, 1])), (rd.spmv_many, x.reshape([2, 1]))]:
    try:
        f(s, rhs)
    except ValueError as e:
        print(e)
print(rd.Array([5.0, 6.0], d).tolist(), rd.spmv(s, rd.Array([1.0, 1.0], d)).tolist())
""")
    assert out.splitlines() == ["operands live on different devices"] * 3 + ["[5.0, 6.0] [1.0, 5.0]"]


def test_products_past_one_grid_dimension(rd, device):
    rows = 65535 * 256 // 4 + 1
    dense = np.zeros((rows, 2), dtype=np.float32)
    dense[::3, 0] = 1.5
    dense[1::5, 1] = -2.0
    b = np.array([[1, 2, 3, 4], [5, 6, 7, 8]], dtype=np.float32)
    s = rd.SparseMatrix.from_dense(matrix(rd, device, dense))
    c = rd.spmm(s, matrix(rd, device, b))
    assert c.shape == [rows, 4]
    np.testing.assert_array_equal(read(c), dense @ b)


def test_one_matrix_shared_by_threads(rd, device):
    dense = sparse_dense(300, 200, 0.05)
    s = rd.SparseMatrix.from_dense(matrix(rd, device, dense))
    x = matrix(rd, device, np.ones(200))
    want = rd.spmv(s, x).tolist()

    def work(t):
        for _ in range(5):
            assert rd.spmv(s, x).tolist() == want
            assert s.to_dense().shape == [300, 200]

    run_in_threads(4, work)
