"""Import, registration order, text signatures and docstrings."""

import os
import subprocess

import pytest

from conftest import run_python

# Every name the module registers, in the fixed order: kept here apart from
# the module's own table, so that a change to either shows.
ORDER = [
    "Device", "Array", "SparseMatrix", "add", "sub", "mul", "div", "pow", "exp", "log", "sin", "cos",
    "sqrt", "abs", "neg", "sum", "min", "max", "mean", "matmul", "dot", "trace", "norm_l1", "norm_l2",
    "norm_max", "cholesky", "lu", "hessenberg", "full_piv_lu", "bidiagonalize", "qr", "col_piv_qr", "svd",
    "symmetric_eigen", "singular_values", "schur", "bunch_kaufman", "matexp", "pinv", "eigenvalues", "spmv",
    "spmv_many", "spmm", "uniform_with_seed", "normal_with_seed",
]

AXIS_DOC = "{} along `axis` (0 or 1); the reduced axis is removed (1-D result)."

ARRAY_DOC = "Python wrapper around a GPU-resident buffer of 32-bit floats (a typed GpuBuffer<f32>)."

# (object path, text signature, docstring)
ENTRIES = [
    ("Device", "(backend=None)", "Python wrapper around a compute device."),
    ("Array", "(data, device)", ARRAY_DOC),
    ("Array.zeros", "(len, device)", "Allocate a zeroed array of a given length on the GPU."),
    ("Array.from_numpy", "(arr, device)", "Create an Array from a contiguous NumPy array."),
    ("Array.reshape", "($self, shape)", "Reshape the array to a new shape."),
    ("Array.tolist", "($self)", "Download array data to a Python list."),
    ("Array.to_numpy", "($self)", "Download array data to a NumPy 1D array."),
    ("Array.cumsum", "($self, axis)", "Cumulative sum along `axis` (0 or 1); output keeps the input shape."),
    ("Array.sum_axis", "($self, axis)", AXIS_DOC.format("Sum")),
    ("Array.mean_axis", "($self, axis)", AXIS_DOC.format("Mean")),
    ("Array.min_axis", "($self, axis)", AXIS_DOC.format("Minimum")),
    ("Array.max_axis", "($self, axis)", AXIS_DOC.format("Maximum")),
    ("Array.matmul", "($self, other)", None),
    ("Array.dot", "($self, other)", None),
    ("Array.kron", "($self, other)", "Kronecker product `kron(self, other)` of two 2-D arrays."),
    ("Array.batched_matmul", "($self, other)",
     "Batched matrix multiply: `[batch, m, k] @ [batch, k, n] -> [batch, m, n]`."),
    ("Array.matpow", "($self, exponent)", "Integer matrix power `A**exponent` of a square matrix."),
    ("Array.det", "($self)", "Determinant of a square matrix (returned as a length-1 array)."),
    ("Array.matexp", "($self)", "Matrix exponential `expm(A)` of a square matrix."),
    ("matexp", "(a)", None),
    ("Array.matrix_rank", "($self)", "Numerical rank of a 2-D matrix (default tolerance), returned as an int."),
    ("Array.pinv", "($self)", "Moore-Penrose pseudo-inverse of a 2-D matrix (shape `[cols, rows]`)."),
    ("pinv", "(a)", None),
    ("svd", "(a)", None),
    ("singular_values", "(a)", None),
    ("hessenberg", "(a)", "Hessenberg reduction on the GPU: returns `(Q, H)` with `A = Q H Qᵀ`,\n"
     "`H` upper-Hessenberg, `Q` orthogonal. Mirrors `scipy.linalg.hessenberg`\n(which returns `(H, Q)`)."),
    ("full_piv_lu", "(a)", "Full-pivoting LU on the GPU: returns `(L, U, row_perm, col_perm)` with\n"
     "`A[row_perm][:, col_perm] = L U`, `L` unit-lower, `U` upper."),
] + [(f, "(a)", None) for f in ["col_piv_qr", "bunch_kaufman", "symmetric_eigen", "schur", "eigenvalues"]] + [
    ("bidiagonalize", "(a)", "Bidiagonalization on the GPU: `A = U B Vᵀ` with `B` upper-bidiagonal,\n"
     "`U`/`V` orthogonal. Returns `(U, B, V)` for `A` of shape `[m, n]`\n(`U: [m, m]`, `B: [m, n]`, `V: [n, n]`)."),
] + [(f"Array.{m}", "($self)", None) for m in [
    "exp", "log", "sin", "cos", "sqrt", "abs", "neg", "sum", "min", "max", "mean", "norm_l1", "norm_l2",
    "norm_max", "trace",
]] + [(f, "(a, b)", None) for f in ["add", "sub", "mul", "div", "pow", "matmul", "dot"]] + [
    (f, "(a)", None) for f in ["exp", "log", "sin", "cos", "sqrt", "abs", "neg", "sum", "min", "max", "mean",
                               "trace", "norm_l1", "norm_l2", "norm_max"]
]


def lookup(module, path):
    obj = module
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def test_all_lists_every_name_in_the_fixed_order(rd):
    assert rd.__all__ == ORDER
    for name in rd.__all__:
        assert getattr(rd, name).__module__ == "rarudevo" or name in ("Device", "Array")


def test_public_names_are_exactly_all_and_internal_fault(rd):
    public = {n for n in vars(rd) if not n.startswith("_")}
    assert public == set(rd.__all__) | {"InternalFault"}


def test_internal_fault(rd):
    assert issubclass(rd.InternalFault, BaseException)
    assert not issubclass(rd.InternalFault, Exception)
    assert rd.InternalFault.__module__ == "rarudevo"


@pytest.mark.parametrize("path, signature, doc", ENTRIES)
def test_signatures_and_docstrings(rd, path, signature, doc):
    obj = lookup(rd, path)
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc


# Array's methods in the order of its source files' tables (the interpreter
# puts properties after methods).
ARRAY_METHODS = [
    "zeros", "from_numpy", "reshape", "tolist", "to_numpy",
    "exp", "log", "sin", "cos", "sqrt", "abs", "neg",
    "cumsum",
    "matmul", "dot", "trace", "kron", "batched_matmul",
    "det", "matexp", "matpow", "matrix_rank", "pinv",
    "sum", "min", "max", "mean", "sum_axis", "mean_axis", "min_axis", "max_axis", "norm_l1", "norm_l2",
    "norm_max",
]


def test_array_methods_follow_the_table_order(rd):
    names = [n for n in vars(rd.Array) if n in ARRAY_METHODS]
    assert names == ARRAY_METHODS


def test_properties(rd):
    assert rd.Array.len.__doc__ == "Get the length of the array."
    assert rd.Array.shape.__doc__ is None
    assert rd.Device.backend_name.__doc__ == "Get the backend name."


def test_module_doc_and_classes(rd):
    assert rd.__doc__ == "RaRudevo extension module definition."
    assert rd.Device.__module__ == "rarudevo" and rd.Array.__module__ == "rarudevo"


def test_array_has_no_sequence_behaviour(rd, device):
    a = rd.Array([1.0, 2.0], device)
    with pytest.raises(TypeError):
        len(a)
    with pytest.raises(TypeError):
        a[0]
    with pytest.raises(TypeError):
        iter(a)


def test_import_loads_no_numpy_starts_no_thread_touches_no_gpu():
    code = (
        "import sys\n"
        "def threads():\n"
        "    return int([l for l in open('/proc/self/status') if l.startswith('Threads:')][0].split()[1])\n"
        "before = threads()\n"
        "import rarudevo\n"
        "assert threads() == before, (before, threads())\n"
        "assert 'numpy' not in sys.modules\n"
        "maps = open('/proc/self/maps').read()\n"
        "assert 'libvulkan' not in maps and 'lvp' not in maps\n"
        "print('clean')\n"
    )
    assert run_python(code) == "clean\n"


def test_exit_with_live_devices_and_arrays():
    code = (
        "import rarudevo as rd\n"
        "d = rd.Device()\n"
        "e = rd.Device()\n"
        "a = rd.Array([1.0, 2.0, 3.0], d)\n"
        "b = (a + 1.0).exp()\n"
        "c = rd.Array.zeros(1000, e) * 2.0\n"
        "print(a.tolist())\n"
    )
    assert run_python(code) == "[1.0, 2.0, 3.0]\n"


def test_reimport_after_removal(rd):
    import importlib
    import sys
    saved = sys.modules.pop("rarudevo")
    try:
        again = importlib.import_module("rarudevo")
        assert again.Array is saved.Array
        assert again.__all__ == saved.__all__
    finally:
        sys.modules["rarudevo"] = saved


def test_exports_only_the_init_function(rd):
    out = subprocess.run(["nm", "-D", "--defined-only", rd.__file__], capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == ["PyInit_rarudevo"]


def test_finds_the_webgpu_library_beside_itself(rd):
    folder = os.path.dirname(rd.__file__)
    assert os.path.exists(os.path.join(folder, "libwebgpu_wrapper.so"))
    dyn = subprocess.run(["readelf", "-d", rd.__file__], capture_output=True, text=True, check=True).stdout
    # Only the module's own folder: a directory of the build machine listed
    # before it would be searched first, and would serve the library from there.
    paths = [l.split("[", 1)[1].rstrip("]") for l in dyn.splitlines() if "(RUNPATH)" in l or "(RPATH)" in l]
    assert paths == ["$ORIGIN"]
    # From another working directory, with only the module's folder on the path.
    code = "import rarudevo as rd; print((rd.Array([2.0], rd.Device()) + 1.0).tolist())"
    assert run_python(code, cwd="/", env={"PYTHONPATH": folder, "PATH": "/usr/bin:/bin"}) == "[3.0]\n"


def test_loads_the_webgpu_library_beside_itself(rd):
    folder = os.path.dirname(os.path.realpath(rd.__file__))
    beside = os.path.realpath(os.path.join(folder, "libwebgpu_wrapper.so"))
    code = ("import rarudevo\n"
            "maps = open('/proc/self/maps').read().splitlines()\n"
            "print('\\n'.join(sorted({l.split()[-1] for l in maps if l.endswith('libwebgpu_wrapper.so')})))\n")
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env["PYTHONPATH"] = folder
    loaded = run_python(code, cwd="/", env=env).split()
    assert [os.path.realpath(p) for p in loaded] == [beside]
