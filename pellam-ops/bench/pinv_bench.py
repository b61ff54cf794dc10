"""The pseudo-inverse against NumPy's pinv on float32 inputs, one thread each.

Ours runs in the probe binary (pellam_ops_probe pinv_timed); NumPy's pinv
(LAPACK sgesdd through OpenBLAS, limited to one thread) is timed in this
process on the same matrices. Prints times, the ratio ours / NumPy and the
Jacobi sweep count.
"""

import os
import subprocess
import sys
import timeit

os.environ["OPENBLAS_NUM_THREADS"] = "1"
import numpy as np  # noqa: E402  (after the thread limit)


def probe_path():
    if "PELLAM_OPS_PROBE" in os.environ:
        return os.environ["PELLAM_OPS_PROBE"]
    for entry in os.environ.get("PYTHONPATH", "build/python").split(os.pathsep):
        candidate = os.path.join(os.path.dirname(os.path.abspath(entry)), "pellam-ops", "pellam_ops_probe")
        if os.path.exists(candidate):
            return candidate
    sys.exit("pellam_ops_probe not found: build it or set PELLAM_OPS_PROBE")


def numpy_seconds(a):
    calls, total = timeit.Timer(lambda: np.linalg.pinv(a)).autorange()
    return total / calls


def main():
    probe = probe_path()
    rng = np.random.default_rng(1)
    print(f"{'shape':>10} {'ours ms':>10} {'numpy ms':>10} {'ratio':>8} {'sweeps':>7}")
    for rows, cols in [(64, 64), (128, 128), (256, 256), (512, 512), (1000, 100)]:
        a = rng.uniform(-1, 1, size=(rows, cols)).astype(np.float32)
        text = f"{rows} {cols} " + " ".join(repr(float(x)) for x in a.ravel())
        out = subprocess.run([probe, "pinv_timed"], input=text, capture_output=True, text=True, check=True)
        ours, sweeps = out.stdout.split()
        ours = float(ours)
        theirs = numpy_seconds(a)
        print(f"{rows}x{cols:<6} {ours * 1e3:10.3f} {theirs * 1e3:10.3f} {ours / theirs:7.2f}x {sweeps:>7}")


if __name__ == "__main__":
    main()
