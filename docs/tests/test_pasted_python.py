"""The Python that the README and the pages of docs/ give a user to paste runs
as written on the default device.

Every Python code block of a page runs, in the page's order and in one
namespace per page, as it would for someone pasting the blocks in turn; a
comment that gives the shapes an assignment makes (`c = ...  # [4, 2]`) is
checked, and so are the printed values listed in STATED. A block that cannot
run here follows a line `<!-- not run here: why -->`, and the page says why
beside it. Shell blocks (command lines) are not Python and are left alone.

Each line of advice written as inline code is in ADVICE, checked against the
page's text (a page that changes the line fails here until the table
follows) and run in a namespace of its own."""

import ast
import contextlib
import io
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
FENCE = re.compile(r"^(```|~~~)\s*([\w+-]*)")
LIST_ITEM = re.compile(r"^\s{0,3}([-*+]|\d+[.)])\s")
# A command line: assignments to the environment, then a program named by a
# path or one of the tools the pages run.
SHELL_LINE = re.compile(r"^(\w+=\S*\s+)*(make|env|cmake|ctest|git|bash|sh|[\w.-]*/[\w./-]+)(\s|$)")
SHELL_LANGUAGES = {"sh", "bash", "shell", "console", "text"}
PYTHON_LANGUAGES = {"python", "py", "python3"}
SHAPE = re.compile(r"\[\d+(?:, \d+)*\]")
NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")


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


def code_blocks(text):
    """Each code block of a Markdown page: fenced, or indented by four spaces
    after a blank line outside a list, with the line its code starts on."""
    lines = text.splitlines()
    blocks, i, in_list, marker = [], 0, False, None
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        previous_blank = i == 0 or not lines[i - 1].strip()
        if fence:
            end = i + 1
            while end < len(lines) and not lines[end].startswith(fence.group(1)):
                end += 1
            blocks.append(Block(i + 2, "\n".join(lines[i + 1:end]) + "\n", fence.group(2).lower(), marker))
            i, marker = end + 1, None
            continue
        if line.startswith("    ") and previous_blank and not in_list:
            end = i
            while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                end += 1
            while not lines[end - 1].strip():
                end -= 1
            blocks.append(Block(i + 1, "\n".join(s[4:] for s in lines[i:end]) + "\n", "", marker))
            i, marker = end, None
            continue
        if line.strip():
            not_run = NOT_RUN.match(line.strip())
            marker = not_run.group(1) if not_run else None
            if LIST_ITEM.match(line):
                in_list = True
            elif not line.startswith(" "):
                in_list = False
        i += 1
    return blocks


def printed_numbers(out):
    return np.array([float(x) for x in NUMBER.findall(out)])


def check_print_product(ns, out):
    want = ns["a_np"] @ np.ones((3, 2), np.float32)
    np.testing.assert_allclose(printed_numbers(out), want.ravel(), rtol=1e-5, atol=1e-6)


def check_print_singular_values(ns, out):
    ours, numpy = np.split(printed_numbers(out), 2)
    np.testing.assert_allclose(ours, numpy, rtol=1e-5)


# What a page says a printing statement shows: (page, statement) -> check of
# the namespace and what it printed.
STATED = {
    ("README.md", "print(c.to_numpy().reshape(c.shape))"): check_print_product,
    ("README.md", "print(s.to_numpy(), np.linalg.svd(a_np, compute_uv=False))"): check_print_singular_values,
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
        comment = raw[node.end_lineno - 1].partition("#")[2] if "#" in raw[node.end_lineno - 1] else ""
        ast.increment_lineno(node, block.line - 1)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(ast.Module([node], []), str(ROOT / page), "exec"), ns)
        check_stated_shapes(node, comment, ns)
        if (page, source) in STATED:
            STATED[(page, source)](ns, out.getvalue())
            met.add((page, source))


@pytest.mark.parametrize("page", PAGES)
def test_the_python_of_a_page_runs_as_pasted(page):
    blocks = [b for b in code_blocks((ROOT / page).read_text()) if b.is_python]
    ns, met = {"__name__": "__main__"}, set()
    for block in blocks:
        if block.not_run is None:
            run_block(page, block, ns, met)
    assert met == {key for key in STATED if key[0] == page}, "a stated output the page no longer shows"


@pytest.mark.parametrize("text, found", [
    ("Run:\n\n    import math\n    x = 1\n\ndone\n", [(3, "import math\nx = 1\n", True, None)]),
    ("Run:\n\n    make demo\n    PYTHONPATH=build/python /usr/bin/python3 x.py\n", [(3, None, False, None)]),
    ("<!-- not run here: needs two GPUs -->\n\n    y = 2\n", [(3, "y = 2\n", True, "needs two GPUs")]),
    ("```python\nz = 3\n```\n```sh\nls -l\n```\n", [(2, "z = 3\n", True, None), (5, None, False, None)]),
    ("- item\n\n    still the item\n\nProse.\n\n    w = 4\n", [(7, "w = 4\n", True, None)]),
    ("A line\n    not a block, no blank before\n", []),
])
def test_blocks_are_found_and_told_apart(text, found):
    blocks = code_blocks(text)
    assert [(b.line, b.code if b.is_python else None, b.is_python, b.not_run) for b in blocks] == found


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


EIGEN_SETUP = "n = 40\na = matrix(rd, device, second_difference(n))"

# (page, the code as the page gives it, setup, check of (namespace, value,
# code) or the exception it raises).
ADVICE = [
    ("README.md", "np.ascontiguousarray(x, np.float32).ravel()", "x = np.arange(12.0).reshape(3, 4).T",
     values_are(np.arange(12.0).reshape(3, 4).T.ravel())),
    ("README.md", "a.to_numpy().reshape(a.shape)", "a = matrix(rd, device, [[1, 2, 3], [4, 5, 6]])",
     values_are([[1, 2, 3], [4, 5, 6]])),
    ("README.md", "a.sum().tolist()[0]", "a = rd.Array([1.0, 2.0, 3.5], device)", values_are(6.5)),
    ("README.md", "a.reshape([2 * r, 32]).sum_axis(1).reshape([r, 2]).sum_axis(1)",
     "r = 2000\nx = np.random.default_rng(0).standard_normal((r, 64)).astype(np.float32)\n"
     "a = matrix(rd, device, x)", check_row_folds),
    ("README.md", "int(np.random.SeedSequence(k).generate_state(1, np.uint64)[0])", "k = 7", check_seed),
    ("README.md", "a * a", "a = rd.Array([-2.0, 3.0], device)", values_are([4, 9])),
    ("README.md", "2.0 - a", "a = rd.Array([-2.0, 3.0], device)", values_are([4, -1])),
    ("README.md", "rd.sub(2.0, a)", "a = rd.Array([-2.0, 3.0], device)", TypeError),
    ("README.md", "a.neg()", "a = rd.Array([-2.0, 3.0], device)", values_are([2, -3])),
    ("README.md", "2.0 ** a", "a = rd.Array([1.0, 3.0], device)", values_are([2, 8])),
    ("README.md", "rd.sub(a, 2.0)", "a = rd.Array([-2.0, 3.0], device)", values_are([-4, 1])),
    ("README.md", "a[i]", "a = rd.Array([1.0, 2.0, 3.0], device)\ni = 0", TypeError),
    ("README.md", "a[1:3]", "a = rd.Array([1.0, 2.0, 3.0], device)", TypeError),
    ("README.md", "len(a)", "a = rd.Array([1.0, 2.0, 3.0], device)", TypeError),
    ("README.md", "a.len", "a = rd.Array([1.0, 2.0, 3.0], device)", values_are(3)),
    ("README.md", "a.T", "a = matrix(rd, device, [[1, 2], [3, 4]])", AttributeError),
    ("README.md", "float(a)", "a = rd.Array([1.0], device)", TypeError),
    ("README.md", "a.item()", "a = rd.Array([1.0], device)", AttributeError),
    ("README.md", "a == b", "a = rd.Array([1.0, 2.0], device)\nb = rd.Array([1.0, 2.0], device)", values_are(False)),
    ("README.md", "print(a)", "a = rd.Array([1.0, 2.0], device)", shows_the_object),
    ("README.md", "a.kron(b)", "a = matrix(rd, device, [[1], [2], [3]])\nb = matrix(rd, device, [[4, 5]])",
     values_are(np.outer([1, 2, 3], [4, 5]))),
    ("README.md", "np.asarray(a)", "a = rd.Array([1.0], device)", holds_the_array),
    ("README.md", "np.linalg.eigh(a.to_numpy().reshape(a.shape).astype(np.float64))", EIGEN_SETUP,
     check_float64_eigen),
    ("docs/measurements.md", "(a * 1.5 + a).sqrt()", "a = rd.Array([0.4, 10.0], device)",
     values_are([1, 5], rtol=1e-6)),
    ("docs/host-routines.md", "np.linalg.eigh(a.to_numpy().reshape(a.shape).astype(np.float64))", EIGEN_SETUP,
     check_float64_eigen),
]


def page_text(page):
    """A page with its lines joined, as inline code may wrap."""
    return " ".join((ROOT / page).read_text().split())


@pytest.mark.parametrize("page, code, setup, check", ADVICE, ids=[f"{p}: {c}" for p, c, _, _ in ADVICE])
def test_advice_written_as_code_runs(rd, device, page, code, setup, check):
    assert f"`{code}`" in page_text(page), "the page no longer gives this line"
    ns = {"np": np, "rd": rd, "device": device, "matrix": matrix, "second_difference": second_difference}
    exec(setup, ns)
    if isinstance(check, type):
        with pytest.raises(check):
            eval(code, ns)
        return
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        value = eval(code, ns)
    ns["printed"] = out.getvalue()
    check(ns, value, code)
