"""Work at the GPU's limits, each case in a fresh interpreter so that a
crash fails the case instead of the whole run: batch counts beyond one grid
dimension, and reductions of arrays above one storage binding (128 MiB)."""

import pytest

from conftest import run_python

PRELUDE = """
import numpy as np
import rarudevo as rd
d = rd.Device()
def up(shape, fill):
    n = int(np.prod(shape))
    return rd.Array.from_numpy(np.full(n, fill, dtype=np.float32), d).reshape(list(shape))
"""


@pytest.mark.parametrize("lhs, rhs, fill, want", [
    ([65535, 1, 1], [65535, 1, 1], 2.0, 4.0),
    ([70000, 1, 1], [70000, 1, 1], 3.0, 9.0),
    ([65536, 1, 0], [65536, 0, 1], 1.0, 0.0),
    ([65536, 2, 3], [65536, 3, 1], 0.5, 0.75),
])
def test_batched_matmul_beyond_one_grid_dimension(lhs, rhs, fill, want):
    out = run_python(PRELUDE + f"""
r = up({lhs}, {fill}).batched_matmul(up({rhs}, {fill}))
v = r.to_numpy()
print(r.shape, float(v.min()), float(v.max()))
""")
    assert out.strip() == f"{[lhs[0], lhs[1], rhs[2]]} {want} {want}"


def test_reductions_above_one_storage_binding():
    n = (1 << 25) + 4100  # the sum is a float exactly
    out = run_python(PRELUDE + f"""
a = rd.Array.from_numpy(np.zeros({n}, dtype=np.float32), d)
b = a + 1.0
print(b.sum().tolist(), b.max().tolist(), b.dot(b).tolist())
""")
    assert out.split() == [f"[{float(n)!r}]", "[1.0]", f"[{float(n)!r}]"]


def test_axis_reductions_of_rows_above_one_storage_binding():
    # Rows under one binding in an array over it, and a row over it: each
    # line runs a window (or a segment) at a time. Small integers keep every
    # partial sum exact, so the results equal NumPy's whatever the order.
    out = run_python(PRELUDE + """
rng = np.random.default_rng(7)
for shape in ([2, (1 << 25) - 10], [1, 1 << 26]):
    x = rng.integers(-3, 4, size=shape[0] * shape[1]).astype(np.float32)
    m = x.reshape(shape)
    a = rd.Array.from_numpy(x, d).reshape(shape)
    checks = [
        ("sum_axis(1)", a.sum_axis(1), m.sum(axis=1)),
        ("max_axis(1)", a.max_axis(1), m.max(axis=1)),
        ("mean_axis(1)", a.mean_axis(1), m.mean(axis=1)),
        ("cumsum(1)", a.cumsum(1), np.cumsum(m, axis=1)),
        ("cumsum(0)", a.cumsum(0), np.cumsum(m, axis=0)),
    ]
    for name, got, want in checks:
        assert got.shape == list(want.shape), (shape, name, got.shape)
        assert np.array_equal(got.to_numpy(), want.ravel()), (shape, name)
        print(shape, name)
""")
    assert len(out.splitlines()) == 10
