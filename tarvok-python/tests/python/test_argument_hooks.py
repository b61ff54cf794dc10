"""Python code that argument conversion runs (an item's __float__ or
__index__, a sequence's __len__ or __getitem__): whatever it raises reaches
the caller as itself; only the conversion's own refusals name the argument."""

import signal
import textwrap

import numpy as np
import pytest

from conftest import fresh_interpreter
from hooks import number, raising, returning, sequence


@pytest.fixture(scope="module")
def operands(rd, device):
    return {"a": rd.Array([1.0, 2.0, 3.0, 4.0], device),
            "m": rd.Array([1.0, 2.0, 3.0, 4.0], device).reshape([2, 2])}


# (entry point, hook, call(rd, device, operands, make)): `make(hook)` is the
# object whose hook raises, placed where the entry converts it.
NUMBER_HOOKS = ["__float__", "__index__"]
SEQUENCE_HOOKS = ["__len__", "__getitem__"]
CALLS = [
    *[("Array item", hook, lambda rd, d, o, make, hook=hook: rd.Array([1.0, make(hook), 3.0], d))
      for hook in NUMBER_HOOKS],
    *[("Array data", hook, lambda rd, d, o, make, hook=hook: rd.Array(make(hook, [1.0, 2.0]), d))
      for hook in SEQUENCE_HOOKS],
    *[("a * x", hook, lambda rd, d, o, make, hook=hook: o["a"] * make(hook)) for hook in NUMBER_HOOKS],
    *[("x * a", hook, lambda rd, d, o, make, hook=hook: make(hook) * o["a"]) for hook in NUMBER_HOOKS],
    ("x ** a", "__float__", lambda rd, d, o, make: make("__float__") ** o["a"]),
    ("reshape item", "__index__", lambda rd, d, o, make: o["a"].reshape([2, make("__index__")])),
    *[("reshape shape", hook, lambda rd, d, o, make, hook=hook: o["a"].reshape(make(hook, [2, 2])))
      for hook in SEQUENCE_HOOKS],
    ("zeros", "__index__", lambda rd, d, o, make: rd.Array.zeros(make("__index__"), d)),
    ("matpow", "__index__", lambda rd, d, o, make: o["m"].matpow(make("__index__"))),
    ("sum_axis", "__index__", lambda rd, d, o, make: o["m"].sum_axis(make("__index__"))),
    ("cumsum", "__index__", lambda rd, d, o, make: o["m"].cumsum(make("__index__"))),
    ("uniform_with_seed shape item", "__index__",
     lambda rd, d, o, make: rd.uniform_with_seed([2, make("__index__")], 0.0, 1.0, 7, d)),
    *[("uniform_with_seed shape", hook,
       lambda rd, d, o, make, hook=hook: rd.uniform_with_seed(make(hook, [2, 2]), 0.0, 1.0, 7, d))
      for hook in SEQUENCE_HOOKS],
    ("uniform_with_seed low", "__float__",
     lambda rd, d, o, make: rd.uniform_with_seed([4], make("__float__"), 1.0, 7, d)),
    ("uniform_with_seed seed", "__index__",
     lambda rd, d, o, make: rd.uniform_with_seed([4], 0.0, 1.0, make("__index__"), d)),
]
RAISED = [KeyboardInterrupt, SystemExit, MemoryError, ZeroDivisionError, RecursionError, ValueError, TypeError,
          OverflowError]


@pytest.mark.parametrize("entry, hook, call", CALLS, ids=[f"{e}-{h}" for e, h, _ in CALLS])
@pytest.mark.parametrize("error", RAISED, ids=[e.__name__ for e in RAISED])
def test_exceptions_raised_by_hooks_keep_their_identity(rd, device, operands, entry, hook, call, error):
    raised = error("raised by the hook")

    def make(hook, items=None):
        return number(hook, raised) if items is None else sequence(items, **{hook: raising(raised)})

    with pytest.raises(BaseException) as info:
        call(rd, device, operands, make)
    assert info.value is raised


def test_ctrl_c_during_conversion_is_not_swallowed(rd, device):
    # The signal arrives while an item's __float__ runs; `except TypeError`
    # must not see it.
    class Interrupts:
        def __float__(self):
            signal.raise_signal(signal.SIGINT)
            return 1.0

    items = [1.0] * 1000 + [Interrupts()] + [2.0] * 1000
    with pytest.raises(KeyboardInterrupt):
        try:
            rd.Array(items, device)
        except TypeError:
            pass


def test_exit_from_a_hook_ends_the_interpreter_with_its_status():
    run = fresh_interpreter(textwrap.dedent("""
        import sys, rarudevo as rd

        class Exits:
            def __index__(self):
                sys.exit(3)

        try:
            rd.Array([1.0, 2.0], rd.Device()).reshape([Exits(), 1])
        except TypeError:
            pass
        print("not reached")
    """))
    assert (run.returncode, run.stdout, run.stderr) == (3, "", "")


def test_deep_recursion_in_a_hook_is_a_recursion_error(rd, device, operands):
    class Recursing:
        def __index__(self):
            return self.__index__()

    with pytest.raises(RecursionError):
        operands["a"].reshape([Recursing(), 2])


# The conversion's own refusals: a wrong type or a value out of range, also
# where a hook returned it.
REFUSALS = [
    ("Array", lambda rd, d, o: rd.Array([1.0, "x"], d), TypeError, "argument 'data': item 1: "),
    ("Array", lambda rd, d, o: rd.Array([returning("__float__", "1")], d), TypeError,
     "argument 'data': item 0: Returns.__float__ returned non-float (type str)"),
    ("Array", lambda rd, d, o: rd.Array([10**400], d), OverflowError,
     "argument 'data': item 0: int too large to convert to float"),
    ("Array", lambda rd, d, o: rd.Array(sequence([1.0], __len__=lambda self: -1), d), ValueError,
     "argument 'data': length of the sequence: __len__() should return >= 0"),
    ("Array", lambda rd, d, o: rd.Array(sequence([1.0], __len__=lambda self: 3), d), TypeError,
     "argument 'data': the sequence reports 3 items but yields 1"),
    ("Array", lambda rd, d, o: rd.Array(np.array(3.0), d), TypeError,
     "argument 'data': expected a sequence of numbers: iteration over a 0-d array"),
    ("reshape", lambda rd, d, o: o["a"].reshape([2, returning("__index__", 2.0)]), TypeError,
     "argument 'shape': item 1: __index__ returned non-int (type float)"),
    ("reshape", lambda rd, d, o: o["a"].reshape([-4]), OverflowError,
     "argument 'shape': item 0: can't convert negative int to unsigned"),
    ("zeros", lambda rd, d, o: rd.Array.zeros(2.0, d), TypeError,
     "argument 'len': 'float' object cannot be interpreted as an integer"),
    ("matpow", lambda rd, d, o: o["m"].matpow(2**32), OverflowError,
     "argument 'exponent': int too big to convert to a 32-bit unsigned integer"),
    ("a * x", lambda rd, d, o: o["a"] * returning("__float__", "1"), TypeError,
     "unsupported operand type(s) for *"),
    ("a * x", lambda rd, d, o: o["a"] * returning("__index__", 10**400), TypeError,
     "unsupported operand type(s) for *"),
]


@pytest.mark.parametrize("entry, call, error, text", REFUSALS, ids=[f"{r[0]}-{r[3]}" for r in REFUSALS])
def test_refusals_of_the_conversion_name_the_argument(rd, device, operands, entry, call, error, text):
    with pytest.raises(error) as info:
        call(rd, device, operands)
    assert type(info.value) is error
    assert str(info.value).startswith(text)
