"""Arguments whose conversion runs Python code: hooks that raise, and hooks
long enough that an exiting interpreter can stop a thread inside them; and
daemon threads kept busy until the interpreter exits. Shared by the tests of
the binding layer and of the module."""

import os
import threading

# The first line of a script that imports this module in a fresh interpreter.
IMPORTABLE = f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"


def raising(error):
    def hook(self, *args):
        raise error
    return hook


def number(hook, error):
    """A number whose `hook` (__float__ or __index__) raises `error`."""
    return type("Number", (), {hook: raising(error)})()


def returning(hook, value):
    """An object whose `hook` returns `value`."""
    return type("Returns", (), {hook: lambda self: value})()


def sequence(items, **methods):
    """A sequence of `items` that is neither list nor tuple; `methods`
    replace or add its hooks."""
    return type("Sequence", (), {"__len__": lambda self: len(items), "__getitem__": lambda self, i: items[i],
                                 **methods})()


def spin():
    for _ in range(50):
        pass


class Index:
    def __init__(self, value=1):
        self.value = value

    def __index__(self):
        spin()
        return self.value


class Float:
    def __float__(self):
        spin()
        return 0.5


class Items:
    def __init__(self, items):
        self.items = items

    def __len__(self):
        spin()
        return len(self.items)

    def __getitem__(self, i):
        spin()
        return self.items[i]


class Iterated(Items):
    def __iter__(self):
        for item in self.items:
            spin()
            yield item


def start_daemon_loops(work, count):
    """Starts `count` daemon threads that call `work` for ever; returns once
    each has called it."""
    running = threading.Semaphore(0)

    def loop():
        work()
        running.release()
        while True:
            work()

    for _ in range(count):
        threading.Thread(target=loop, daemon=True).start()
    for _ in range(count):
        running.acquire()
