"""Runs the probe binary on one float32 matrix and reads its result back."""

import os
import subprocess

import numpy as np

PROBE = os.environ["PELLAM_OPS_PROBE"]
EPS = np.finfo(np.float32).eps


def run(mode, a):
    a = np.asarray(a, dtype=np.float32)
    text = f"{a.shape[0]} {a.shape[1]} " + " ".join(repr(float(x)) for x in a.ravel())
    out = subprocess.run([PROBE, mode], input=text, capture_output=True, text=True, check=True).stdout.split()
    assert out[0] != "error", " ".join(out)
    rows, cols = int(out[0]), int(out[1])
    return np.array([float(x) for x in out[2:]], dtype=np.float64).reshape(rows, cols)
