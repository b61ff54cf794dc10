"""Element-wise operators, math methods and module functions against NumPy."""

import operator

import numpy as np
import pytest

N = 4099  # more than one workgroup, not a multiple of 256
rng = np.random.default_rng(12345)
X = rng.uniform(-4.0, 4.0, N).astype(np.float32)
Y = rng.uniform(-4.0, 4.0, N).astype(np.float32)
POS = rng.uniform(0.25, 4.0, N).astype(np.float32)
EXPO = rng.uniform(-2.0, 2.0, N).astype(np.float32)


def f32(v):
    return np.float32(v)


def close(got, want, rtol, atol=0.0):
    np.testing.assert_allclose(got, want.astype(np.float32), rtol=rtol, atol=atol)


@pytest.fixture(scope="module")
def arrays(rd, device):
    up = lambda v: rd.Array.from_numpy(v, device)  # noqa: E731
    return {"x": up(X), "y": up(Y), "pos": up(POS), "expo": up(EXPO)}


# (operator, left data, right data, rtol); + - * are correctly rounded in WGSL.
ARRAY_CASES = [
    (operator.add, "x", "y", 0.0),
    (operator.sub, "x", "y", 0.0),
    (operator.mul, "x", "y", 0.0),
    (operator.truediv, "x", "pos", 3e-7),
    (operator.pow, "pos", "expo", 2e-5),
]
DATA = {"x": X, "y": Y, "pos": POS, "expo": EXPO}


@pytest.mark.parametrize("op, left, right, rtol", ARRAY_CASES)
def test_array_operators(arrays, op, left, right, rtol):
    got = op(arrays[left], arrays[right])
    assert got.shape == [N]
    close(got.to_numpy(), op(DATA[left], DATA[right]), rtol)


@pytest.mark.parametrize("op, left, rtol", [
    (operator.add, "x", 0.0), (operator.sub, "x", 0.0), (operator.mul, "x", 0.0),
    (operator.truediv, "x", 3e-7), (operator.pow, "pos", 2e-5),
])
@pytest.mark.parametrize("scalar", [2, 2.5, True, f32(-1.75)])
def test_scalar_right(arrays, op, left, rtol, scalar):
    got = op(arrays[left], scalar).to_numpy()
    close(got, op(DATA[left], f32(float(scalar))), rtol)


@pytest.mark.parametrize("scalar", [2, 0.5, -3.25])
def test_reflected_operators(arrays, scalar):
    s = f32(scalar)
    close((scalar + arrays["x"]).to_numpy(), X + s, 0.0)
    close((scalar * arrays["x"]).to_numpy(), X * s, 0.0)
    # s - a is (-a) + s: exactly s - a.
    close((scalar - arrays["x"]).to_numpy(), s - X, 0.0)
    # s / a is (1 / a) * s.
    close((scalar / arrays["pos"]).to_numpy(), (f32(1) / POS) * s, 6e-7)


@pytest.mark.parametrize("base", [2, 0.5, 3.7])
def test_reflected_power(arrays, base):
    # s ** a is exp(a * ln s), with ln s taken in single precision.
    lns = np.log(f32(base))
    want = np.exp((EXPO * lns).astype(np.float32))
    close((base ** arrays["expo"]).to_numpy(), want, 2e-5)
    close((base ** arrays["expo"]).to_numpy(), f32(base) ** EXPO, 1e-4)


@pytest.mark.parametrize("method, data, ref, rtol, atol", [
    ("exp", "x", np.exp, 2e-5, 0.0),
    ("log", "pos", np.log, 1e-5, 2.0**-20),
    ("sin", "x", np.sin, 0.0, 2.0**-11),
    ("cos", "x", np.cos, 0.0, 2.0**-11),
    ("sqrt", "pos", np.sqrt, 6e-7, 0.0),
    ("abs", "x", np.abs, 0.0, 0.0),
    ("neg", "x", np.negative, 0.0, 0.0),
])
def test_math_methods_and_functions(rd, arrays, method, data, ref, rtol, atol):
    want = ref(DATA[data])
    close(getattr(arrays[data], method)().to_numpy(), want, rtol, atol)
    close(getattr(rd, method)(arrays[data]).to_numpy(), want, rtol, atol)
    close(getattr(rd, method)(a=arrays[data]).to_numpy(), want, rtol, atol)


@pytest.mark.parametrize("name, op", [("add", operator.add), ("sub", operator.sub), ("mul", operator.mul),
                                      ("div", operator.truediv), ("pow", operator.pow)])
def test_module_binary_functions(rd, arrays, name, op):
    fn = getattr(rd, name)
    np.testing.assert_array_equal(fn(arrays["pos"], arrays["expo"]).to_numpy(),
                                  op(arrays["pos"], arrays["expo"]).to_numpy())
    np.testing.assert_array_equal(fn(b=1.5, a=arrays["pos"]).to_numpy(), op(arrays["pos"], 1.5).to_numpy())


@pytest.mark.parametrize("name", ["add", "sub", "mul", "div", "pow"])
def test_module_functions_never_reflect(rd, arrays, name):
    with pytest.raises(TypeError, match="^argument 'a': "):
        getattr(rd, name)(2.0, arrays["x"])


@pytest.mark.parametrize("name", ["exp", "log", "sin", "cos", "sqrt", "abs", "neg"])
def test_module_unary_functions_need_an_array(rd, name):
    with pytest.raises(TypeError, match="^argument 'a': "):
        getattr(rd, name)([1.0])


def test_module_function_arity(rd, arrays):
    with pytest.raises(TypeError):
        rd.add(arrays["x"])
    with pytest.raises(TypeError):
        rd.exp(arrays["x"], 1)


@pytest.mark.parametrize("left, right", [([6], [2, 3]), ([3], [1, 3]), ([2, 3], [3, 2]), ([0], [])])
def test_shape_mismatch(rd, device, left, right):
    def make(shape):
        n = int(np.prod(shape, dtype=np.int64))
        return rd.Array([1.0] * n, device).reshape(shape)
    a, b = make(left), make(right)
    show = lambda s: "[" + ", ".join(map(str, s)) + "]"  # noqa: E731
    for op in (operator.add, operator.sub, operator.mul, operator.truediv, operator.pow):
        with pytest.raises(ValueError) as info:
            op(a, b)
        assert str(info.value) == f"shape mismatch: {show(left)} vs {show(right)}"


def test_same_array_on_both_sides(arrays):
    close((arrays["x"] + arrays["x"]).to_numpy(), X + X, 0.0)


@pytest.mark.parametrize("op, sym", [(operator.add, "+"), (operator.sub, "-"), (operator.mul, "*"),
                                     (operator.truediv, "/"), (operator.pow, "**")])
@pytest.mark.parametrize("other", ["2", None, [1.0], 10**400, 1j])
def test_unsupported_operands(arrays, op, sym, other):
    with pytest.raises(TypeError) as info:
        op(arrays["x"], other)
    assert str(info.value) == f"unsupported operand type(s) for {sym}"
    with pytest.raises(TypeError) as info:
        op(other, arrays["x"])
    assert str(info.value) == f"unsupported operand type(s) for {sym}"


@pytest.mark.parametrize("op, sym", [(operator.add, "+"), (operator.mul, "*"), (operator.pow, "**")])
def test_numpy_on_the_left_defers_to_the_array(arrays, op, sym):
    # NumPy would otherwise apply the operator to the array as an object,
    # element by element.
    with pytest.raises(TypeError) as info:
        op(np.ones(3), arrays["pos"])
    assert str(info.value) == f"unsupported operand type(s) for {sym}"
    got = op(np.float32(2.0), arrays["pos"])
    close(got.to_numpy(), op(f32(2.0), arrays["pos"].to_numpy()), 1e-6)


def test_large_scalar_becomes_infinity(arrays):
    got = (arrays["pos"] * 1e39).to_numpy()
    assert np.all(np.isposinf(got))


@pytest.mark.parametrize("base", [0.0, -2.0, 1e-50, -0.0])
def test_reflected_power_base_must_be_positive(arrays, base):
    with pytest.raises(ValueError) as info:
        base ** arrays["x"]
    assert str(info.value) == "power base must be positive"


def test_reflected_power_nan_base(arrays):
    assert np.all(np.isnan((float("nan") ** arrays["x"]).to_numpy()))


def test_three_argument_pow_without_modulus(arrays):
    a = arrays["pos"]
    want = (a ** 2.0).to_numpy()
    np.testing.assert_array_equal(pow(a, 2.0, None).to_numpy(), want)
    np.testing.assert_array_equal(a.__pow__(2.0, None).to_numpy(), want)


@pytest.mark.parametrize("call, operands", [
    (lambda a: pow(a, 2, 5), "'rarudevo.Array', 'int', 'int'"),
    (lambda a: pow(a, a, 3.0), "'rarudevo.Array', 'rarudevo.Array', 'float'"),
    (lambda a: a.__pow__(a, 3), "'rarudevo.Array', 'rarudevo.Array', 'int'"),
    (lambda a: pow(2, a, 5), "'int', 'rarudevo.Array', 'int'"),
    (lambda a: a.__rpow__(2.0, 5), "'float', 'rarudevo.Array', 'int'"),
    (lambda a: pow(2, 3, a), "'int', 'int', 'rarudevo.Array'"),
])
def test_modulus_is_refused(arrays, call, operands):
    # As for NumPy's float arrays: a modulus is an unsupported operand.
    with pytest.raises(TypeError) as info:
        call(arrays["pos"])
    assert str(info.value) == f"unsupported operand type(s) for ** or pow(): {operands}"


def test_interpreter_operators_left_undefined(arrays):
    a = arrays["x"]
    for bad in (lambda: -a, lambda: abs(a), lambda: a @ a, lambda: +a):
        with pytest.raises(TypeError):
            bad()


def test_augmented_assignment_binds_a_new_array(arrays):
    a = arrays["x"]
    original = a
    a += 1
    assert a is not original
    close(a.to_numpy(), X + f32(1), 0.0)
    close(original.to_numpy(), X, 0.0)


def test_empty_operands(rd, device):
    e = rd.Array([], device)
    for r in (e + e, e - 1.0, 2.0 - e, 2.0 / e, 2.0 ** e, e.exp(), rd.neg(e), e * e):
        assert r.shape == [0] and r.tolist() == []


def test_results_keep_shape(rd, device):
    a = rd.Array([1, 2, 3, 4, 5, 6], device).reshape([2, 3])
    for r in (a + a, 1.0 - a, 2.0 ** a, a.sqrt(), rd.mul(a, 3)):
        assert r.shape == [2, 3]


def test_special_values(rd, device):
    a = rd.Array([0.0, -0.0, float("inf"), float("nan"), 1.0], device)
    got = (a * 1.0).to_numpy()
    assert np.isnan(got[3]) and np.isposinf(got[2])
    assert np.signbit((a.neg()).to_numpy()[0])
