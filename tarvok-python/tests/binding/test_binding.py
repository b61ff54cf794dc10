"""The binding layer, through a module built from it alone."""

import gc
import pathlib
import subprocess
import sys
import textwrap
import threading
import types

import pytest

import rarudevo_bindtest as bt

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import hooks  # noqa: E402

FUNCTIONS = ["echo_u64", "echo_u32", "echo_f32", "echo_floats", "echo_shape", "maybe_text", "fault",
             "throw_std", "throw_unknown", "unlocked", "meet_unlocked", "register_into", "make_sealed",
             "make_doomed"]


def test_registration_follows_the_order():
    assert bt.__all__ == ["Point", "Sealed", "Doomed"] + FUNCTIONS
    for name in bt.__all__:
        assert hasattr(bt, name)


def test_registration_of_the_same_order_elsewhere():
    probe = types.ModuleType("probe")
    bt.register_into(probe, " ".join(bt.__all__))
    assert probe.__all__ == bt.__all__
    assert probe.Point is bt.Point


@pytest.mark.parametrize("order, message", [
    (FUNCTIONS + ["Point", "Sealed", "Doomed", "not_built"], "registration order lists a name nothing submits: not_built"),
    (FUNCTIONS + ["Point", "Sealed"], "class missing from the registration order"),
    (["Point", "Sealed", "Doomed"] + FUNCTIONS[1:], "module function missing from the registration order"),
])
def test_registration_refuses_an_order_that_does_not_match_the_submissions(order, message):
    with pytest.raises(bt.InternalFault, match=f"^{message}$"):
        bt.register_into(types.ModuleType("probe"), " ".join(order))


def test_internal_fault_is_a_base_exception_outside_all():
    assert issubclass(bt.InternalFault, BaseException)
    assert not issubclass(bt.InternalFault, Exception)
    assert bt.InternalFault.__name__ == "InternalFault"
    assert "InternalFault" not in bt.__all__


@pytest.mark.parametrize("obj, signature, doc", [
    (bt.Point, "(x, y)", "A point."),
    (bt.Point.scaled, "($self, factor)", "Scale both coordinates."),
    (bt.Point.norm1, "($self)", None),
    (bt.Point.origin, "()", "The origin."),
    (bt.Point.dot, "($self, other)", None),
    (bt.echo_u64, "(value)", None),
    (bt.echo_f32, "(value)", "Round to 32 bits."),
    (bt.maybe_text, "(n, text=None)", None),
])
def test_text_signatures_and_docstrings(obj, signature, doc):
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc


def test_properties_and_their_docs():
    p = bt.Point(1.5, -2)
    assert (p.x, p.y) == (1.5, -2.0)
    assert bt.Point.x.__doc__ == "first coordinate"
    with pytest.raises(AttributeError):
        p.x = 3


def test_tables_are_walked_own_items_first_then_by_ordinal():
    # The table with ordinal 1 is linked after the one with ordinal 2.
    names = [n for n in vars(bt.Point) if n in {"dot", "scaled", "norm1", "origin", "x", "y"}]
    assert names == ["dot", "scaled", "norm1", "origin", "x", "y"]


def test_methods_static_methods_and_slots():
    p = bt.Point(1, 2)
    assert p.scaled(factor=3).x == 3.0
    assert p.norm1() == 3.0
    assert bt.Point.origin().y == 0.0
    assert p.dot(bt.Point(3, 4)) == 11.0
    q = p + p
    assert (q.x, q.y) == (2.0, 4.0)
    with pytest.raises(TypeError):
        p + 1


@pytest.mark.parametrize("call, message", [
    (lambda: bt.echo_u64(), "echo_u64() missing required argument 'value' (pos 1)"),
    (lambda: bt.echo_u64(1, 2), "echo_u64() takes 1 positional argument but 2 were given"),
    (lambda: bt.maybe_text(1, "a", 3), "maybe_text() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: bt.echo_u64(valu=1), "echo_u64() got an unexpected keyword argument 'valu'"),
    (lambda: bt.maybe_text(1, n=2), "maybe_text() got multiple values for argument 'n'"),
    (lambda: bt.Point(1), "Point() missing required argument 'y' (pos 2)"),
    (lambda: bt.Point(1, 2, x=3), "Point() got multiple values for argument 'x'"),
    (lambda: bt.Point(1, 2).scaled(), "scaled() missing required argument 'factor' (pos 1)"),
    (lambda: bt.Point(1, 2).norm1(1), "Point.norm1() takes no arguments (1 given)"),
])
def test_arity_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_and_optional_parameters():
    assert bt.maybe_text(3) == "3:<none>"
    assert bt.maybe_text(3, None) == "3:<none>"
    assert bt.maybe_text(text="é", n=4) == "4:é"
    p = bt.Point(y=2, x=1)
    assert (p.x, p.y) == (1.0, 2.0)


class Index:
    def __index__(self):
        return 7


ECHO_UNSIGNED = {64: bt.echo_u64, 32: bt.echo_u32}


@pytest.mark.parametrize("bits", [64, 32])
def test_unsigned_accepts_integers(bits):
    echo = ECHO_UNSIGNED[bits]
    for value, expected in [(0, 0), (True, 1), (Index(), 7), (2**bits - 1, 2**bits - 1)]:
        assert echo(value) == expected


@pytest.mark.parametrize("bits", [64, 32])
@pytest.mark.parametrize("value, error, detail", [
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (-2**70, OverflowError, "can't convert negative int to unsigned"),
    ("limit", OverflowError, "int too big to convert to a {}-bit unsigned integer"),
    (2**70, OverflowError, "int too big to convert to a {}-bit unsigned integer"),
    (1.0, TypeError, None), ("3", TypeError, None), (None, TypeError, None),
])
def test_unsigned_errors_name_the_argument(bits, value, error, detail):
    echo = ECHO_UNSIGNED[bits]
    with pytest.raises(error) as info:
        echo(2**bits if value == "limit" else value)
    assert type(info.value) is error
    assert str(info.value).startswith("argument 'value': ")
    if detail:
        assert str(info.value) == "argument 'value': " + detail.format(bits)


def test_optional_text_refuses_other_types():
    with pytest.raises(TypeError, match="^argument 'text': expected str, got 'int'$"):
        bt.maybe_text(1, 5)


class WithFloat:
    def __float__(self):
        return 0.25


class WithIndex:
    def __index__(self):
        return 3


@pytest.mark.parametrize("value, expected", [
    (1.5, 1.5), (2, 2.0), (True, 1.0), (WithFloat(), 0.25), (WithIndex(), 3.0),
    (0.1, 0.10000000149011612),
    (1e39, float("inf")), (-1e39, float("-inf")),
    # Half an ulp past the largest float is a tie, which rounds to even: infinity.
    (float.fromhex("0x1.fffffefffffffp127"), float.fromhex("0x1.fffffep127")),
    (float.fromhex("0x1.ffffffp127"), float("inf")),
    (1e-50, 0.0), (1e-45, 1.401298464324817e-45),
])
def test_f32_rounds_to_nearest(value, expected):
    assert bt.echo_f32(value) == expected


def test_f32_errors_name_the_argument():
    with pytest.raises(TypeError, match="^argument 'value': "):
        bt.echo_f32("1.0")
    with pytest.raises(OverflowError, match="^argument 'value': "):
        bt.echo_f32(10**400)


def test_float_sequences():
    assert bt.echo_floats([1, 2.5, True]) == [1.0, 2.5, 1.0]
    assert bt.echo_floats((0.5,)) == [0.5]
    assert bt.echo_floats([]) == []
    for bad in ("12", 5, {1: 2}):
        with pytest.raises(TypeError, match="^argument 'data': "):
            bt.echo_floats(bad)
    with pytest.raises(TypeError, match="^argument 'data': item 1: "):
        bt.echo_floats([1, "x"])


def test_integer_sequences():
    assert bt.echo_shape([2, 3]) == "[2, 3]"
    assert bt.echo_shape(()) == "[]"
    with pytest.raises(TypeError, match="^argument 'shape': "):
        bt.echo_shape("23")
    with pytest.raises(OverflowError, match="^argument 'shape': item 1: "):
        bt.echo_shape([2, -3])
    with pytest.raises(TypeError, match="^argument 'shape': item 0: "):
        bt.echo_shape([2.0])


class Mutates:
    """An item whose conversion empties and refills the sequence holding it."""

    def __init__(self, value):
        self.value = value
        self.target = None

    def _mutate(self):
        self.target.clear()
        self.target.extend(object() for _ in range(1000))

    def __float__(self):
        self._mutate()
        return float(self.value)

    def __index__(self):
        self._mutate()
        return self.value


@pytest.mark.parametrize("convert, expected", [
    (bt.echo_floats, [2.0, 3.0, 4.0]),
    (bt.echo_shape, "[2, 3, 4]"),
])
def test_sequences_are_converted_as_they_were_passed(convert, expected):
    # The list frees its items while its first one converts; the values
    # are those of the call.
    items = [Mutates(2), 3, 4]
    items[0].target = items
    assert convert(items) == expected


class Claims:
    """A sequence whose length disagrees with what it yields."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i < 2:
            return i
        raise IndexError(i)


@pytest.mark.parametrize("data, error, detail", [
    (Claims(2**62), TypeError, "the sequence reports 4611686018427387904 items but yields 2"),
    (Claims(2**70), OverflowError, "length of the sequence: cannot fit 'int' into an index-sized integer"),
    (Claims(-1), ValueError, "length of the sequence: __len__() should return >= 0"),
])
def test_sequence_length_must_be_believable(data, error, detail):
    for convert, name in [(bt.echo_floats, "data"), (bt.echo_shape, "shape")]:
        with pytest.raises(error) as info:
            convert(data)
        assert type(info.value) is error
        assert str(info.value) == f"argument '{name}': {detail}"
    assert bt.echo_floats(Claims(2)) == [0.0, 1.0]
    # A length refused as a TypeError is no length at all: what the
    # iteration yields stands.
    assert bt.echo_floats(Claims("2")) == [0.0, 1.0]


def hooked(hook, error):
    """An object whose `hook` raises `error`: a number for __float__ and
    __index__, else a sequence of two numbers (for "iteration", one whose
    iterator raises after the first item)."""
    if hook in ("__float__", "__index__"):
        return hooks.number(hook, error)
    if hook == "iteration":
        def iterate(self):
            yield 1
            raise error
        return hooks.sequence([1, 2], __iter__=iterate)
    return hooks.sequence([1, 2], **{hook: hooks.raising(error)})


class Recursing:
    def __index__(self):
        return self.__index__()

    def __float__(self):
        return self.__float__()


# Where each converter runs which hook of its argument.
HOOK_CALLS = [
    ("u64", "__index__", lambda v: bt.echo_u64(v)),
    ("u32", "__index__", lambda v: bt.echo_u32(v)),
    ("f32", "__float__", lambda v: bt.echo_f32(v)),
    ("f32", "__index__", lambda v: bt.echo_f32(v)),
    ("floats item", "__float__", lambda v: bt.echo_floats([1.0, v])),
    ("floats item", "__index__", lambda v: bt.echo_floats((1.0, v))),
    ("floats", "__len__", lambda v: bt.echo_floats(v)),
    ("floats", "__getitem__", lambda v: bt.echo_floats(v)),
    ("floats", "__iter__", lambda v: bt.echo_floats(v)),
    ("floats", "iteration", lambda v: bt.echo_floats(v)),
    ("shape item", "__index__", lambda v: bt.echo_shape([2, v])),
    ("shape", "__len__", lambda v: bt.echo_shape(v)),
    ("shape", "__getitem__", lambda v: bt.echo_shape(v)),
    ("shape", "__iter__", lambda v: bt.echo_shape(v)),
    ("shape", "iteration", lambda v: bt.echo_shape(v)),
]
# TypeError and OverflowError too: raised by the argument's own code they are
# not the conversion's refusal.
RAISED = [KeyboardInterrupt, SystemExit, MemoryError, ZeroDivisionError, RecursionError, ValueError, TypeError,
          OverflowError, LookupError]


@pytest.mark.parametrize("converter, hook, call", HOOK_CALLS, ids=[f"{c}-{h}" for c, h, _ in HOOK_CALLS])
@pytest.mark.parametrize("error", RAISED, ids=[e.__name__ for e in RAISED])
def test_exceptions_of_the_arguments_own_code_propagate_as_themselves(converter, hook, call, error):
    raised = error("from the hook")
    with pytest.raises(BaseException) as info:
        call(hooked(hook, raised))
    assert info.value is raised


@pytest.mark.parametrize("call", [bt.echo_u64, bt.echo_f32, lambda v: bt.echo_shape([v]),
                                  lambda v: bt.echo_floats([v])])
def test_recursion_in_a_hook_propagates(call):
    with pytest.raises(RecursionError):
        call(Recursing())


@pytest.mark.parametrize("call, error, detail", [
    # The interpreter's own refusals of what a hook returned stay the
    # conversion's: they name the argument.
    (lambda: bt.echo_u64(hooks.returning("__index__", "3")), TypeError,
     "argument 'value': __index__ returned non-int (type str)"),
    (lambda: bt.echo_shape([2, hooks.returning("__index__", 2.0)]), TypeError,
     "argument 'shape': item 1: __index__ returned non-int (type float)"),
    (lambda: bt.echo_f32(hooks.returning("__float__", "3")), TypeError,
     "argument 'value': Returns.__float__ returned non-float (type str)"),
    (lambda: bt.echo_floats([hooks.returning("__index__", 10**400)]), OverflowError,
     "argument 'data': item 0: int too large to convert to float"),
    (lambda: bt.echo_floats(hooks.sequence([1, 2], __iter__=lambda self: 3)), TypeError,
     "argument 'data': expected a sequence of numbers: iter() returned non-iterator of type 'int'"),
])
def test_refusals_of_what_a_hook_returned_name_the_argument(call, error, detail):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == detail


def test_text_that_utf8_cannot_encode_names_the_argument():
    with pytest.raises(TypeError, match="^argument 'text': 'utf-8' codec can't encode"):
        bt.maybe_text(1, "\udc80")
    with pytest.raises(TypeError, match=r"^maybe_text\(\) got an unexpected keyword argument '\\udc80'$"):
        bt.maybe_text(1, **{"\udc80": 2})


def test_messages_keep_nul_characters():
    with pytest.raises(TypeError) as info:
        bt.maybe_text(1, **{"a\0b": 2})
    assert str(info.value).endswith("'a\0b'")


def test_no_cpp_exception_crosses_the_boundary(capfd):
    with pytest.raises(bt.InternalFault, match="^test invariant broken$"):
        bt.fault()
    assert "test invariant broken" in capfd.readouterr().err
    with pytest.raises(bt.InternalFault, match="stray standard exception"):
        bt.throw_std()
    with pytest.raises(bt.InternalFault, match="unknown C\\+\\+ exception"):
        bt.throw_unknown()
    # Not an Exception: a plain `except Exception` lets it through.
    with pytest.raises(bt.InternalFault):
        try:
            bt.fault()
        except Exception:
            pass


def test_lock_is_released_and_retaken():
    assert bt.unlocked(False) is False
    with pytest.raises(bt.InternalFault, match="fault without the lock"):
        bt.unlocked(True)
    assert bt.unlocked(False) is False


def test_lock_release_lets_other_threads_run():
    # The first caller waits inside the unlocked region for the second: with
    # the lock kept, the second could not call before the first gave up.
    results = []
    threads = [threading.Thread(target=lambda: results.append(bt.meet_unlocked(20.0))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True, True]


def test_exit_while_threads_wait_without_the_lock():
    # The interpreter ends without these threads: each stops where it asks
    # for the lock back, and the process exits as if they were pure Python.
    code = ("import threading, rarudevo_bindtest as bt\n"
            "running = threading.Semaphore(0)\n"
            "def loop():\n"
            "    bt.meet_unlocked(0.0)\n"
            "    running.release()\n"
            "    while True:\n"
            "        bt.meet_unlocked(0.001)\n"
            "for _ in range(3):\n"
            "    threading.Thread(target=loop, daemon=True).start()\n"
            "for _ in range(3):\n"
            "    running.acquire()\n"
            "print('done')\n")
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert (run.returncode, run.stderr, run.stdout) == (0, "", "done\n")


# Daemon threads loop on a conversion that runs Python code of the argument,
# where the finalising interpreter stops them; the main thread ends once each
# has run it.
EXIT_IN_HOOKS = hooks.IMPORTABLE + textwrap.dedent("""
    import sys
    import rarudevo_bindtest as bt
    from hooks import Float, Index, Items, Iterated, start_daemon_loops

    work = {
        "shape of __index__": lambda: bt.echo_shape([Index() for _ in range(64)]),
        "floats of __float__": lambda: bt.echo_floats([Float() for _ in range(64)]),
        "__len__ and __getitem__": lambda: bt.echo_floats(Items([Float() for _ in range(64)])),
        "iteration": lambda: bt.echo_shape(Iterated([Index() for _ in range(64)])),
        "one __index__": lambda: bt.echo_u64(Index()),
    }[sys.argv[1]]
    start_daemon_loops(work, 4)
    print("done")
""")


@pytest.mark.parametrize("loop", ["shape of __index__", "floats of __float__", "__len__ and __getitem__",
                                  "iteration", "one __index__"])
def test_exit_while_threads_run_python_code_for_a_conversion(loop):
    # Each thread stops inside the argument's code, or wherever else it next
    # asks for the lock, and the process exits as if they were pure Python.
    for _ in range(10):
        run = subprocess.run([sys.executable, "-c", EXIT_IN_HOOKS, loop], capture_output=True, text=True,
                             timeout=120)
        assert (run.returncode, run.stderr, run.stdout) == (0, "", "done\n")


def test_class_without_constructor_cannot_be_instantiated():
    with pytest.raises(TypeError):
        bt.Sealed()
    with pytest.raises(TypeError):
        bt.Sealed.__new__(bt.Sealed)
    assert bt.make_sealed(7).value == 7


def test_classes_are_closed():
    with pytest.raises(TypeError):
        bt.Point.extra = 1
    with pytest.raises(TypeError):
        class Sub(bt.Point):
            pass


def test_instance_type_checks_name_the_argument():
    with pytest.raises(TypeError, match="^argument 'other': 'int' object is not an instance of 'Point'$"):
        bt.Point(1, 2).dot(5)


def test_fault_while_releasing_is_unraisable():
    code = "import rarudevo_bindtest as bt\nd = bt.make_doomed()\ndel d\nprint('alive')\n"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0
    assert run.stdout == "alive\n"
    assert "doomed value released" in run.stderr
    assert "Exception ignored" in run.stderr


def test_reimport_reuses_the_types():
    import importlib
    saved = sys.modules.pop("rarudevo_bindtest")
    try:
        again = importlib.import_module("rarudevo_bindtest")
        assert again is not saved
        assert again.Point is saved.Point
        assert again.InternalFault is saved.InternalFault
        assert again.__all__ == saved.__all__
    finally:
        sys.modules["rarudevo_bindtest"] = saved
    gc.collect()
