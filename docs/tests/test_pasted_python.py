"""The Python that the README and the pages of docs/ give a user to paste runs
as written on the default device.

Every Python code block of a page, fenced or indented, at the top level or
inside a list item, runs in the page's order and in one namespace per page,
as it would for someone pasting the blocks in turn. What a block states is
checked: the shapes a comment gives an assignment (`c = ...  # [4, 2]`), and
what each statement that prints shows, against the numbers or the bound its
comment gives (`print(a.shape)  # [4, 3]`, `# below 0.5`) or, where the
comment gives neither, by its check in PRINTS. A block that cannot run here follows a line
`<!-- not run here: why -->`, and the page says why beside it. Shell blocks
(command lines) are not Python and are left alone.

Inline code is a line of advice when it parses as Python, is more than a
name, and either names NumPy or the module (`np`, `rd`, `rarudevo`) or reads
nothing but the names a reader holds (READER) and Python's builtins; a call
such as `lu(a)` or `a.reshape(shape)` names the API and is not run. Each line
of advice runs in a namespace of its own and gives what ADVICE says of it,
or, where ADVICE does not name it, runs without an error."""

import ast
import builtins
import contextlib
import io
import operator
import os
import pathlib
import re
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The module's test fixtures: the module, one device, a matrix uploaded in its shape.
sys.path.insert(0, str(ROOT / "tarvok-python" / "tests" / "python"))
from conftest import EPS, device, matrix, rd  # noqa: E402,F401  (fixtures used by name)

PAGES = ["README.md"] + sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))

NOT_RUN = re.compile(r"^<!-- not run here: (\S.*) -->$")
FENCE = re.compile(r"^( *)(```|~~~)\s*([\w+-]*)")
LIST_ITEM = re.compile(r"^( *)([-*+]|\d+[.)])( +)\S")
INLINE_CODE = re.compile(r"`([^`]+)`")
# A command line: assignments to the environment, then a program named by a
# path or one of the tools the pages run.
SHELL_LINE = re.compile(r"^(\w+=\S*\s+)*(make|env|cmake|ctest|git|bash|sh|[\w.-]*/[\w./-]+)(\s|$)")
SHELL_LANGUAGES = {"sh", "bash", "shell", "console", "text"}
PYTHON_LANGUAGES = {"python", "py", "python3"}
SHAPE = re.compile(r"\[\d+(?:, \d+)*\]")
# A number, not the digits of a word such as float32.
NUMBER = re.compile(r"(?<![\w.])[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
BOUNDS = {"below": operator.lt, "at most": operator.le, "above": operator.gt, "at least": operator.ge}
BOUND = re.compile(rf"\b({'|'.join(BOUNDS)}) ({NUMBER.pattern})")


class Block:
    def __init__(self, line, code, language, not_run):
        self.line, self.code, self.language, self.not_run = line, code, language, not_run

    @property
    def is_python(self):
        if self.language in PYTHON_LANGUAGES:
            return True
        if self.language in SHELL_LANGUAGES:
            return False
        lines = [s for s in self.code.splitlines() if s.strip() and not s.lstrip().startswith("#")]
        return not all(SHELL_LINE.match(s.strip()) for s in lines)


def indentation(line):
    return len(line) - len(line.lstrip(" "))


def read_page(text):
    """A Markdown page's code blocks, each with the line its code starts on,
    and its prose (the other lines). An indented block cannot break into a
    paragraph. A list item's content starts where the text after its marker
    does; its own code blocks are indented from there."""
    lines = text.splitlines()
    blocks, prose = [], []
    items = [0]  # where the content of each open list item starts
    marker, paragraph_open, i = None, False, 0
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        if fence and indentation(line) < items[-1] + 4:
            end = i + 1
            while end < len(lines) and not lines[end].lstrip(" ").startswith(fence.group(2)):
                end += 1
            width = len(fence.group(1))
            code = [s[min(width, indentation(s)):] for s in lines[i + 1:end]]
            blocks.append(Block(i + 2, "\n".join(code) + "\n", fence.group(3).lower(), marker))
            marker, paragraph_open, i = None, False, end + 1
            continue
        code_indent = items[-1] + 4
        if not paragraph_open and line.strip() and indentation(line) >= code_indent:
            end = i
            while end < len(lines) and (indentation(lines[end]) >= code_indent or not lines[end].strip()):
                end += 1
            while not lines[end - 1].strip():
                end -= 1
            blocks.append(Block(i + 1, "\n".join(s[code_indent:] for s in lines[i:end]) + "\n", "", marker))
            marker, paragraph_open, i = None, False, end
            continue
        if line.strip():
            item = LIST_ITEM.match(line)
            if item or not paragraph_open:
                while items[-1] > indentation(line):
                    items.pop()
            if item:
                items.append(len(item.group(1) + item.group(2) + item.group(3)))
            not_run = NOT_RUN.match(line.strip())
            marker = not_run.group(1) if not_run else None
        prose.append(line)
        paragraph_open = bool(line.strip())
        i += 1
    return blocks, prose


# What a reader holds when a line of advice runs, besides NumPy and the
# module: two small matrices, a NumPy array of another layout, and the
# integers the pages name (an index, a seed, a power, a row count). A line's
# entry in ADVICE may set them otherwise.
READER = """
a = matrix(rd, device, [[4, 1, 0], [1, 3, 1], [0, 1, 2]])
b = matrix(rd, device, [[1, 2, 0], [0, 1, 2], [2, 0, 1]])
x = np.arange(12.0).reshape(3, 4).T
i, k, n, r = 0, 7, 3, 2
"""
HELD = {node.id for node in ast.walk(ast.parse(READER))
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store)}
MODULES = {"np", "rd", "rarudevo"}


def is_advice(code):
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return False
    if len(tree.body) == 1 and isinstance(tree.body[0], ast.Expr) and isinstance(tree.body[0].value, ast.Name):
        return False
    names = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}
    return bool(names & MODULES) or bool(names & HELD) and names <= HELD | set(dir(builtins))


def advice(prose):
    """The lines of advice of a page's prose, in order, once each; inline code
    may wrap."""
    spans = INLINE_CODE.findall(" ".join(" ".join(prose).split()))
    return list(dict.fromkeys(span for span in spans if is_advice(span)))


def printed_numbers(out):
    return np.array([float(x) for x in NUMBER.findall(out)])


def printed_as_stated(comment, out):
    """The comment states what is printed: a bound every printed number keeps
    (`# below 0.5`), or the numbers, each printed one rounding to its own at
    the digits it is written to."""
    printed = printed_numbers(out)
    bound = BOUND.search(comment)
    if bound:
        return len(printed) > 0 and all(BOUNDS[bound.group(1)](printed, float(bound.group(2))))
    stated = NUMBER.findall(comment)
    if not stated or len(stated) != len(printed):
        return False
    for text, value in zip(stated, printed):
        mantissa, _, exponent = text.lower().partition("e")
        digits = len(mantissa.partition(".")[2])
        if abs(value - float(text)) > 0.5 * 10.0 ** (int(exponent or 0) - digits):
            return False
    return True


def check_print_product(ns, out):
    want = ns["a_np"] @ np.ones((3, 2), np.float32)
    np.testing.assert_allclose(printed_numbers(out), want.ravel(), rtol=1e-5, atol=1e-6)


def check_print_singular_values(ns, out):
    ours, numpy = np.split(printed_numbers(out), 2)
    np.testing.assert_allclose(ours, numpy, rtol=1e-5)


def check_print_dropped_arrays(ns, out):
    # A sanitizer's allocator keeps freed memory resident, so the page's
    # bound is held only where none is preloaded.
    grown = printed_numbers(out)[0]
    assert grown >= 0
    if "LD_PRELOAD" not in os.environ:
        assert grown < 192


# What a statement that prints shows, where its comment gives no numbers:
# (page, statement) -> check of the namespace and what it printed.
PRINTS = {
    ("README.md", "print(c.to_numpy().reshape(c.shape))"): check_print_product,
    ("README.md", "print(s.to_numpy(), np.linalg.svd(a_np, compute_uv=False))"): check_print_singular_values,
    ("docs/lifecycle.md", "print(grown)"): check_print_dropped_arrays,
}


def check_stated_shapes(node, comment, ns):
    """`x, y = ...  # ... [4, 3], [3]`: the names take those shapes."""
    shapes = [[int(v) for v in s[1:-1].split(",")] for s in SHAPE.findall(comment)]
    if not shapes or not isinstance(node, ast.Assign):
        return
    target = node.targets[0]
    names = [t.id for t in target.elts] if isinstance(target, ast.Tuple) else [target.id]
    assert len(names) == len(shapes), f"the comment gives {len(shapes)} shapes for {len(names)} names"
    assert [list(ns[name].shape) for name in names] == shapes


def run_block(page, block, ns, met):
    """Runs a block statement by statement, as pasted, checking what the page
    states of each; a failure points at the page's line."""
    tree = ast.parse(block.code)
    raw = block.code.splitlines()
    for node in tree.body:
        source = ast.get_source_segment(block.code, node)
        comment = raw[node.end_lineno - 1].partition("#")[2]
        ast.increment_lineno(node, block.line - 1)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(ast.Module([node], []), str(ROOT / page), "exec"), ns)
        check_stated_shapes(node, comment, ns)
        if not out.getvalue():
            continue
        if (page, source) in PRINTS:
            PRINTS[(page, source)](ns, out.getvalue())
            met.add((page, source))
        else:
            assert printed_as_stated(comment, out.getvalue()), \
                f"line {node.lineno} prints {out.getvalue()!r}, its comment states {comment.strip()!r}"


def python_blocks(page):
    return [b for b in read_page((ROOT / page).read_text())[0] if b.is_python]


@pytest.mark.parametrize("page", PAGES)
def test_the_python_of_a_page_runs_as_pasted(page):
    ns, met = {"__name__": "__main__"}, set()
    for block in python_blocks(page):
        if block.not_run is None:
            run_block(page, block, ns, met)
    assert met == {key for key in PRINTS if key[0] == page}, "a statement in PRINTS the page no longer has"


@pytest.mark.parametrize("text, found", [
    # Indented blocks: after a blank line, trailing blank lines dropped.
    ("Run:\n\n    import math\n\n    x = 1\n\n\ndone\n", [(3, "import math\n\nx = 1\n", None)]),
    ("A line\n    not a block, no blank before\n", []),
    ("Run:\n\n    ```\n    x = 1\n    ```\n", [(3, "```\nx = 1\n```\n", None)]),
    # Command lines are not Python, nor is a block of comments and commands.
    ("Run:\n\n    make demo\n    PYTHONPATH=build/python A=1 /usr/bin/python3 x.py\n", [(3, None, None)]),
    ("    # build first\n    cmake -S . -B build\n", [(1, None, None)]),
    ("    make demo\n    print(1)\n", [(1, "make demo\nprint(1)\n", None)]),
    # The marker holds for the next block only, and only right before it.
    ("<!-- not run here: needs two GPUs -->\n\n    y = 2\n\n```\nz = 3\n```\n",
     [(3, "y = 2\n", "needs two GPUs"), (6, "z = 3\n", None)]),
    ("<!-- not run here: needs two GPUs -->\n```\nz = 1\n```\n    y = 2\n",
     [(3, "z = 1\n", "needs two GPUs"), (5, "y = 2\n", None)]),
    ("<!-- not run here: needs two GPUs -->\nProse.\n\n    y = 2\n", [(4, "y = 2\n", None)]),
    # Fences: the language tells, in any case; a fence closes only its own kind.
    ("```Python\nenv = 3\n```\n```sh\nls -l\n```\n~~~\nq = '''\n```\n'''\n~~~\n",
     [(2, "env = 3\n", None), (5, None, None), (8, "q = '''\n```\n'''\n", None)]),
    # A list item's continuation is prose; a block inside it is indented or
    # fenced from where its text starts, a numbered item's too.
    ("- item\n\n    still the item\n\nProse.\n\n    w = 4\n", [(7, "w = 4\n", None)]),
    ("- item\n\n  ```python\n  v = [5,\n       6,\n7]\n  ```\n", [(4, "v = [5,\n     6,\n7]\n", None)]),
    ("- item\ncontinued lazily\n\n      c = 1\n", [(4, "c = 1\n", None)]),
    ("-   item\n\n        c = 1\n", [(3, "c = 1\n", None)]),
    ("1) item\n\n       t = 7\n\n   more of the item\n\n       s = 8\n", [(3, "t = 7\n", None), (7, "s = 8\n", None)]),
    ("- item\n  - inner\n\n        p = 9\n\n  back in the item\n\n      o = 10\n",
     [(4, "p = 9\n", None), (8, "o = 10\n", None)]),
])
def test_blocks_are_found_and_told_apart(text, found):
    blocks = read_page(text)[0]
    assert [(b.line, b.code if b.is_python else None, b.not_run) for b in blocks] == found


@pytest.mark.parametrize("text, found", [
    ("Use `a.neg()` or `rd.sub(a, 2.0)`; not `lu(a)`, `a.reshape(shape)` or `exit()`.",
     ["a.neg()", "rd.sub(a, 2.0)"]),
    ("Names are not lines: `a`, `np`; `a.T` and `len(a)` are.", ["a.T", "len(a)"]),
    ("A line naming the module must run: `np.linalg.eigh(m)`, `rd.Array(values, device)`.",
     ["np.linalg.eigh(m)", "rd.Array(values, device)"]),
    ("Not Python: `make test`, `-ffp-contract=off`, `[[1, 2], [2, 4]]`, `A[perm] = L U`.", []),
    ("- Wrapped: `a.reshape([2 * r,\n  32])`, and once: `a * a`, `a * a`.", ["a.reshape([2 * r, 32])", "a * a"]),
    ("```python\nnp.zeros(`\n```\n\n    `a.neg()`\n", []),
])
def test_advice_is_found_in_the_prose(text, found):
    assert advice(read_page(text)[1]) == found


@pytest.mark.parametrize("comment, out, stated", [
    (" [4, 3]", "[4, 3]\n", True),
    (" float32: -0.507", "-0.5070791\n", True),
    (" read back: -0.507, 12 of them", "-0.5070791 12\n", True),
    (" -0.51, 12", "-0.5070791 12\n", True),
    (" -0.506, 12", "-0.5070791 12\n", False),
    (" 1.5e-3", "0.0014999\n", True),
    (" 1.5e-3", "0.00156\n", False),
    (" a float32 array", "[1. 2.]\n", False),
    (" a greeting", "hello\n", False),
    (" below 0.5", "0.1459 0.2\n", True),
    (" below 0.5", "0.5\n", False),
    (" below 0.5", "\n", False),
    (" at most 0.5", "0.5\n", True),
    (" above 2", "3 4\n", True),
    (" above 2", "2 3\n", False),
    (" at least 2", "2 3\n", True),
])
def test_printed_numbers_are_held_to_what_the_comment_states(comment, out, stated):
    assert printed_as_stated(comment, out) == stated


@pytest.mark.parametrize("code, holds", [
    ("import numpy as np\nv = np.zeros((2, 3))  # [2, 3]\nprint(v.sum() + 1)  # 1.0\n", True),
    ("import numpy as np\nv = np.zeros((2, 3))  # [3, 2]\n", False),
    ("print(2 + 2)  # 5\n", False),
    ("print(4)\n", False),
    ("for v in (1, 2):\n    print(v)  # 1, 2\n", True),
    ("for v in (1, 2):\n    print(v)\n", False),
])
def test_a_block_is_held_to_what_it_states(code, holds):
    with contextlib.nullcontext() if holds else pytest.raises(AssertionError):
        run_block("page.md", Block(1, code, "python", None), {}, set())


def second_difference(n):
    return 2 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)


def values_are(want, rtol=0.0):
    def check(ns, value, code):
        host = value.to_numpy().reshape(value.shape) if hasattr(value, "to_numpy") else value
        if rtol:
            np.testing.assert_allclose(host, want, rtol=rtol)
        else:
            np.testing.assert_array_equal(host, want)
    return check


def shows_the_object(ns, value, code):
    assert ns["printed"].startswith("<rarudevo.Array object at ")


def holds_the_array(ns, value, code):
    assert value.shape == () and value.dtype == object and value.item() is ns["a"]


def binds_a_new_array(ns, value, code):
    assert ns["a"] is not ns["old"]
    np.testing.assert_array_equal(ns["old"].to_numpy(), [1, 2])
    np.testing.assert_array_equal(ns["a"].to_numpy(), [2, 3])


def check_row_folds(ns, value, code):
    x = ns["x"].astype(np.float64)
    error = np.abs(value.to_numpy() - x.sum(axis=1)) / (EPS * np.abs(x).sum(axis=1))
    assert value.shape == [ns["r"]] and error.max() < 2
    # Minima and maxima the same bits as in one step.
    for fold in ("min_axis", "max_axis"):
        two = eval(code.replace("sum_axis", fold), ns).to_numpy()
        assert np.array_equal(two, getattr(ns["a"], fold)(1).to_numpy())


def check_float64_eigen(ns, value, code):
    w, v = value
    n = ns["n"]
    exact = 2 - 2 * np.cos(np.arange(1, n + 1) * np.pi / (n + 1))
    np.testing.assert_allclose(w, exact, rtol=1e-12, atol=1e-14)
    assert w.dtype == np.float64 and v.shape == (n, n)


def check_seed(ns, value, code):
    assert isinstance(value, int)
    draws = ns["rd"].uniform_with_seed([4], 0.0, 1.0, value, ns["device"]).to_numpy()
    assert np.all((draws >= 0) & (draws <= 1))


VECTOR = "a = rd.Array([-2.0, 3.0], device)"

# What a line of advice gives: the code as the pages write it -> (what it is
# run after, besides READER; the check of (namespace, value, code), or the
# exception it raises).
ADVICE = {
    "np.ascontiguousarray(x, np.float32).ravel()": ("", values_are(np.arange(12.0).reshape(3, 4).T.ravel())),
    "a.to_numpy().reshape(a.shape)": ("a = matrix(rd, device, [[1, 2, 3], [4, 5, 6]])",
                                      values_are([[1, 2, 3], [4, 5, 6]])),
    "a.sum().tolist()[0]": ("a = rd.Array([1.0, 2.0, 3.5], device)", values_are(6.5)),
    "a.reshape([2 * r, 32]).sum_axis(1).reshape([r, 2]).sum_axis(1)":
        ("r = 2000\nx = np.random.default_rng(0).standard_normal((r, 64)).astype(np.float32)\n"
         "a = matrix(rd, device, x)", check_row_folds),
    "int(np.random.SeedSequence(k).generate_state(1, np.uint64)[0])": ("", check_seed),
    "a * a": (VECTOR, values_are([4, 9])),
    "2.0 - a": (VECTOR, values_are([4, -1])),
    "rd.sub(2.0, a)": (VECTOR, TypeError),
    "a.neg()": (VECTOR, values_are([2, -3])),
    "2.0 ** a": ("a = rd.Array([1.0, 3.0], device)", values_are([2, 8])),
    "rd.sub(a, 2.0)": (VECTOR, values_are([-4, 1])),
    "a[i]": ("", TypeError),
    "a[1:3]": ("", TypeError),
    "len(a)": ("", TypeError),
    "a.len": ("", values_are(9)),
    "a.T": ("", AttributeError),
    "float(a)": ("a = rd.Array([1.0], device)", TypeError),
    "int(a)": ("a = rd.Array([1.0], device)", TypeError),
    "a.item()": ("a = rd.Array([1.0], device)", AttributeError),
    "a == b": ("a = rd.Array([1.0, 2.0], device)\nb = rd.Array([1.0, 2.0], device)", values_are(False)),
    "print(a)": ("", shows_the_object),
    "a += 1": ("a = rd.Array([1.0, 2.0], device)\nold = a", binds_a_new_array),
    "a.dot(b)": ("a = rd.Array([1.0, 2.0], device)\nb = rd.Array([3.0, 4.0], device)", values_are([11])),
    "a.batched_matmul(b)": ("a = matrix(rd, device, [[[1, 2]], [[3, 4]]])\n"
                            "b = matrix(rd, device, [[[1], [1]], [[2], [0]]])", values_are([[[3]], [[6]]])),
    "a.kron(b)": ("a = matrix(rd, device, [[1], [2], [3]])\nb = matrix(rd, device, [[4, 5]])",
                  values_are(np.outer([1, 2, 3], [4, 5]))),
    "np.asarray(a)": ("", holds_the_array),
    "np.linalg.eigh(a.to_numpy().reshape(a.shape).astype(np.float64))":
        ("n = 40\na = matrix(rd, device, second_difference(n))", check_float64_eigen),
    "(a * 1.5 + a).sqrt()": ("a = rd.Array([0.4, 10.0], device)", values_are([1, 5], rtol=1e-6)),
}


def is_expression(code):
    try:
        ast.parse(code, mode="eval")
    except SyntaxError:
        return False
    return True


FOUND = [(page, code) for page in PAGES for code in advice(read_page((ROOT / page).read_text())[1])]


def test_every_line_in_advice_is_on_a_page():
    assert set(ADVICE) - {code for _, code in FOUND} == set()


@pytest.mark.parametrize("page, code", FOUND, ids=[f"{p}: {c}" for p, c in FOUND])
def test_advice_written_as_code_runs(rd, device, page, code):
    setup, check = ADVICE.get(code, ("", None))
    ns = {"np": np, "rd": rd, "rarudevo": rd, "device": device, "matrix": matrix,
          "second_difference": second_difference}
    exec(READER + setup, ns)
    run = (lambda: eval(code, ns)) if is_expression(code) else (lambda: exec(code, ns))
    if isinstance(check, type):
        with pytest.raises(check):
            run()
        return
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        value = run()
    ns["printed"] = out.getvalue()
    if check:
        check(ns, value, code)

