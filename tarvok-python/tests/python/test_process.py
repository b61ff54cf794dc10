"""The process around the module: an interpreter that exits while daemon
threads are inside it, and children forked from a process that opened a
device. Each case runs in a fresh interpreter under a time limit."""

import json
import os
import textwrap

import pytest

import hooks
from conftest import fresh_interpreter, run_python

# As in the C++ fork tests: under a sanitizer, forked children start no
# threads. The thread sanitizer refuses threads started after a fork with
# threads, and the address sanitizer's allocator may be left locked by a
# parent thread, where a child's new thread would wait for ever.
THREADS_IN_FORKED_CHILDREN = not any(lib in os.environ.get("LD_PRELOAD", "") for lib in ("libtsan", "libasan"))
CHILD_THREADS = "the child's threads start after a fork with threads"

# Three daemon threads loop on one operation (some on arguments whose
# conversion runs Python code); once each has run it, the main thread writes
# a file and standard output, leaves both to be flushed at exit, and ends.
EXIT_WITH_BUSY_THREADS = hooks.IMPORTABLE + textwrap.dedent("""
    import sys
    import numpy as np
    import rarudevo as rd
    from hooks import Float, Index, Items, Iterated, start_daemon_loops

    device = rd.Device()
    a = rd.Array.from_numpy(np.linspace(-1.0, 1.0, 4096, dtype=np.float32), device)
    m = rd.Array.from_numpy(2 * np.eye(48, dtype=np.float32).ravel(), device).reshape([48, 48])
    host = np.ones(4096, np.float32)
    one = rd.Array([1.0], device)

    ones = [Index() for _ in range(64)]
    floats = [Float() for _ in range(1024)]
    work = {
        "python": lambda: sum(range(1000)),
        "multiply": lambda: a * 2.0,
        "tolist": lambda: a.tolist(),
        "upload": lambda: rd.Array.from_numpy(host, device),
        "singular_values": lambda: rd.singular_values(m),
        "reshape __index__": lambda: one.reshape(ones),
        "Array __float__": lambda: rd.Array(floats, device),
        "zeros __index__": lambda: rd.Array.zeros(Index(16), device),
        "uniform_with_seed __index__": lambda: rd.uniform_with_seed([Index(4), Index(4)], 0.0, 1.0, Index(), device),
        "a * x __float__": lambda: a * Float(),
        "__len__ and __getitem__": lambda: rd.Array(Items(floats), device),
        "iteration": lambda: one.reshape(Iterated(ones)),
    }[sys.argv[1]]
    start_daemon_loops(work, 3)
    left_open = open(sys.argv[2], "w")
    left_open.write("kept\\n" * 2000)
    print("kept\\n" * 2000, end="")
""")


def exit_with_busy_threads(tmp_path, loop):
    path = tmp_path / f"{loop}.txt"
    run = fresh_interpreter(EXIT_WITH_BUSY_THREADS, loop, str(path))
    return run.returncode, run.stderr, run.stdout, path.read_text() if path.exists() else None


@pytest.mark.parametrize("loop", ["multiply", "tolist", "upload", "singular_values"])
def test_exit_while_daemon_threads_are_inside_the_module(tmp_path, loop):
    # What the same program leaves behind with a pure-Python loop.
    pure = exit_with_busy_threads(tmp_path, "python")
    assert pure == (0, "", "kept\n" * 2000, "kept\n" * 2000)
    for _ in range(3):
        assert exit_with_busy_threads(tmp_path, loop) == pure


@pytest.fixture(scope="module")
def pure_python_exit(tmp_path_factory):
    return exit_with_busy_threads(tmp_path_factory.mktemp("pure"), "python")


@pytest.mark.parametrize("loop", ["reshape __index__", "Array __float__", "zeros __index__",
                                  "uniform_with_seed __index__", "a * x __float__", "__len__ and __getitem__",
                                  "iteration"])
def test_exit_while_daemon_threads_run_python_code_for_the_module(tmp_path, pure_python_exit, loop):
    # The threads are stopped inside the arguments' own code as often as
    # anywhere else.
    for _ in range(5):
        assert exit_with_busy_threads(tmp_path, loop) == pure_python_exit


def test_finaliser_at_exit_still_reads_back():
    # The thread that shuts the interpreter down is not one that must stop.
    code = textwrap.dedent("""
        import rarudevo as rd

        class Reader:
            def __init__(self):
                self.a = rd.Array([1.0, 2.0], rd.Device())

            def __del__(self):
                print(self.a.tolist())

        kept = Reader()
    """)
    run = fresh_interpreter(code)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "[1.0, 2.0]\n")


# What a forked child may still do with the parent's objects, and what
# refuses it. A child that hangs is ended by its alarm.
FORK_PRELUDE = textwrap.dedent("""
    import json, os, signal, sys
    import numpy as np
    import rarudevo as rd

    device = rd.Device()
    a = rd.Array([1.0, -2.0, 3.0, 4.0], device)
    m = a.reshape([2, 2])
    s = rd.SparseMatrix.from_dense(m)
    x = rd.Array([1.0, 1.0], device)
    USES = {
        "tolist": lambda: a.tolist(),
        "to_numpy": lambda: a.to_numpy(),
        "multiply": lambda: a * 2.0,
        "reflected power": lambda: 2.0 ** a,
        "sum": lambda: a.sum(),
        "sum_axis": lambda: m.sum_axis(0),
        "matmul": lambda: m.matmul(m),
        "Array": lambda: rd.Array([1.0], device),
        "from_numpy": lambda: rd.Array.from_numpy(np.ones(2, np.float32), device),
        "zeros": lambda: rd.Array.zeros(2, device),
        "uniform_with_seed": lambda: rd.uniform_with_seed([2], 0.0, 1.0, 7, device),
        "singular_values": lambda: rd.singular_values(m),
        "SparseMatrix.from_dense": lambda: rd.SparseMatrix.from_dense(m),
        "to_dense": lambda: s.to_dense(),
        "spmv": lambda: rd.spmv(s, x),
    }

    def refusals():
        seen = {}
        for name, use in USES.items():
            try:
                use()
                seen[name] = "ran"
            except RuntimeError as e:
                seen[name] = str(e)
        return seen

    def own_device_works():
        mine = rd.Device()
        b = rd.Array([1.0, -2.0, 3.0, 4.0], mine)
        t = rd.SparseMatrix.from_dense(b.reshape([2, 2]))
        return [(b * 2.0).tolist(), b.sum().tolist(), rd.spmv(t, rd.Array([1.0, 1.0], mine)).tolist()]
""")

REFUSED = "device was opened in another process (pid {}); open a new Device() in this one"


def run_forking(code):
    run = fresh_interpreter(f"THREADS_IN_FORKED_CHILDREN = {THREADS_IN_FORKED_CHILDREN}\n" + FORK_PRELUDE +
                            textwrap.dedent(code))
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def check_child(out):
    refused = REFUSED.format(out["parent pid"])
    assert out["child"]["refused"] == {name: refused for name in out["uses"]}
    # Its own device serves it (a device starts threads), and the parent's
    # still serves the parent.
    if THREADS_IN_FORKED_CHILDREN:
        assert out["child"]["own"] == [[2.0, -4.0, 6.0, 8.0], [6.0], [-1.0, 7.0]]
    assert out["status"] == 0
    assert out["parent"] == [[2.0, -4.0, 6.0, 8.0], [1.0, -2.0, 3.0, 4.0]]


def test_forked_child_is_refused_the_parents_device():
    check_child(run_forking("""
        read, write = os.pipe()
        child = os.fork()
        if child == 0:
            signal.alarm(60)
            refused = refusals()
            own = own_device_works() if THREADS_IN_FORKED_CHILDREN else None
            os.write(write, json.dumps({"refused": refused, "own": own}).encode())
            os._exit(0)
        os.close(write)
        report = os.read(read, 1 << 16)
        _, status = os.waitpid(child, 0)
        print(json.dumps({"parent pid": os.getpid(), "uses": list(USES), "child": json.loads(report),
                          "status": status, "parent": [(a * 2.0).tolist(), s.to_dense().tolist()]}))
    """))


# The child's queue sends through a thread of its own.
@pytest.mark.skipif(not THREADS_IN_FORKED_CHILDREN, reason=CHILD_THREADS)
def test_multiprocessing_fork_child_is_refused_the_parents_device():
    check_child(run_forking("""
        import multiprocessing

        def child(queue):
            signal.alarm(60)
            queue.put({"refused": refusals(), "own": own_device_works()})

        def read_back(_):
            return a.tolist()

        context = multiprocessing.get_context("fork")
        queue = context.Queue()
        process = context.Process(target=child, args=(queue,))
        process.start()
        report = queue.get(timeout=60)
        process.join(60)
        # A pool's worker sends the refusal back as the task's error.
        with context.Pool(1) as pool:
            try:
                pool.apply(read_back, (0,))
            except RuntimeError as e:
                assert str(e) == report["refused"]["tolist"], e
            else:
                raise AssertionError("the worker read the parent's device")
        print(json.dumps({"parent pid": os.getpid(), "uses": list(USES), "child": report,
                          "status": process.exitcode, "parent": [(a * 2.0).tolist(), s.to_dense().tolist()]}))
    """))


# What a forked child does before it ends through the interpreter (not
# os._exit): the driver's exit handler, inherited from the parent, would join
# the parent's driver threads there, which hangs or crashes once the child
# has threads of its own.
CHILD_LIVES = {
    "nothing": "",
    "python threads": """
        threads = [threading.Thread(target=time.sleep, args=(0.05,)) for _ in range(2 * os.cpu_count())]
        [t.start() for t in threads]
        [t.join() for t in threads]
    """,
    "own device": "assert rd.Array([3.0], rd.Device()).tolist() == [3.0]",
    "host routine": "rd.matexp(rd.Array([0.5] * 16384, rd.Device()).reshape([128, 128]))",
}


@pytest.mark.parametrize("life", [
    pytest.param(life, marks=pytest.mark.skipif(life != "nothing" and not THREADS_IN_FORKED_CHILDREN,
                                                reason=CHILD_THREADS))
    for life in CHILD_LIVES
])
def test_forked_child_exits_through_the_interpreter(tmp_path, life):
    # Its finalisation frees the parent's device, arrays and sparse matrix;
    # releasing them into the driver would wait for ever. Its exit status and
    # a file left open for the interpreter to close are those of its exit.
    out = run_forking(f"""
        import threading, time
        child = os.fork()
        if child == 0:
            signal.alarm(60)
{textwrap.indent(textwrap.dedent(CHILD_LIVES[life]), " " * 12)}
            kept = open({str(tmp_path / "kept.txt")!r}, "w")
            kept.write("kept\\n" * 1000)
            sys.exit(3)
        _, status = os.waitpid(child, 0)
        print(json.dumps([os.waitstatus_to_exitcode(status), a.tolist()]))
    """)
    assert out == [3, [1.0, -2.0, 3.0, 4.0]]
    assert (tmp_path / "kept.txt").read_text() == "kept\n" * 1000


# A parent that has run host matrix products (their parallel loops start the
# runtime's workers) forks children that each open their own Device and run
# matexp on it many times; none of the parent's workers exist in a child.
HOST_ROUTINES_IN_CHILDREN = textwrap.dedent("""
    import multiprocessing, os, signal
    import numpy as np
    import rarudevo as rd

    N = 128
    CALLS = 250  # children used to hang after 100 to 200
    LIMIT = 120  # seconds for any one child

    def operand(seed):
        rng = np.random.default_rng(seed)
        return (rng.standard_normal((N, N)) / (4 * np.sqrt(N))).astype(np.float32)

    def workers():
        names = (open(f"/proc/self/task/{t}/comm").read() for t in os.listdir("/proc/self/task"))
        return sum(name.startswith("sorvan-worker-") for name in names)

    def matexp_many(seed, calls=CALLS):
        device = rd.Device()
        a = rd.Array.from_numpy(operand(seed).ravel(), device).reshape([N, N])
        first = a.matexp().to_numpy()
        for _ in range(calls - 1):
            if not np.array_equal(a.matexp().to_numpy(), first):
                raise AssertionError("results differ between calls")
        return first, workers()

    seeds = range(4)
    want = {s: matexp_many(s, calls=1)[0] for s in seeds}
    parent_workers = workers()
    assert parent_workers > 0

    # Each child computes on workers of its own, as many as the parent has.
    with multiprocessing.get_context("fork").Pool(len(seeds)) as pool:
        got = pool.map_async(matexp_many, seeds).get(timeout=LIMIT)
    for s, (values, count) in zip(seeds, got):
        assert np.array_equal(values, want[s]), f"pool worker {s} differs from the parent"
        assert count == parent_workers, f"pool worker {s} runs {count} workers, the parent {parent_workers}"

    children = []
    for s in seeds:
        pid = os.fork()
        if pid == 0:
            signal.alarm(LIMIT)
            try:
                values, count = matexp_many(s)
                ok = np.array_equal(values, want[s]) and count == parent_workers
            except BaseException:
                ok = False
            os._exit(0 if ok else 1)
        children.append(pid)
    statuses = [os.waitpid(pid, 0)[1] for pid in children]
    assert statuses == [0] * len(seeds), f"os.fork children: {statuses}"

    # The parent still computes, on the workers it had.
    assert np.array_equal(matexp_many(0, calls=2)[0], want[0])
    assert workers() == parent_workers
    print("ok")
""")


@pytest.mark.skipif(not THREADS_IN_FORKED_CHILDREN, reason=CHILD_THREADS)
def test_forked_children_run_host_routines_on_workers_of_their_own():
    assert run_python(HOST_ROUTINES_IN_CHILDREN) == "ok\n"
