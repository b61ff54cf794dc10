"""The process around the module: an interpreter that exits while daemon
threads are inside it. Each case runs in a fresh interpreter under a time
limit."""

import textwrap

import pytest

from conftest import fresh_interpreter

# Three daemon threads loop on one operation; once each has run it, the main
# thread writes a file and standard output, leaves both to be flushed at
# exit, and ends.
EXIT_WITH_BUSY_THREADS = textwrap.dedent("""
    import sys, threading
    import numpy as np
    import rarudevo as rd

    device = rd.Device()
    a = rd.Array.from_numpy(np.linspace(-1.0, 1.0, 4096, dtype=np.float32), device)
    m = rd.Array.from_numpy(2 * np.eye(48, dtype=np.float32).ravel(), device).reshape([48, 48])
    host = np.ones(4096, np.float32)
    work = {
        "python": lambda: sum(range(1000)),
        "multiply": lambda: a * 2.0,
        "tolist": lambda: a.tolist(),
        "upload": lambda: rd.Array.from_numpy(host, device),
        "singular_values": lambda: rd.singular_values(m),
    }[sys.argv[1]]
    running = threading.Semaphore(0)

    def loop():
        work()
        running.release()
        while True:
            work()

    for _ in range(3):
        threading.Thread(target=loop, daemon=True).start()
    for _ in range(3):
        running.acquire()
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
