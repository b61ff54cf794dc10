"""Spectral routines and matrix functions computed on the host for device
matrices, against NumPy's and SciPy's float32 routines, measured in the same
run.

Each GPU figure includes reading every result back. `time` is GPU time over
the peer's (below 1: faster). `xfer` is the share of the GPU figure spent
moving data: reading the operand back, uploading the results and reading them
back, each timed alone on the same sizes.

    PYTHONPATH=build/python /usr/bin/python3 tarvok-python/bench/spectral.py [--quick]
"""

import sys

import numpy as np
import scipy.linalg as sla

import rarudevo as rd
from elementwise import best_of


def upload(device, values):
    return rd.Array.from_numpy(np.ascontiguousarray(values, dtype=np.float32).ravel(), device).reshape(
        list(values.shape))


def fetch(result):
    parts = result if isinstance(result, tuple) else (result,)
    return [p if isinstance(p, np.ndarray) else p.to_numpy() for p in parts]


def transfer_time(device, operand, outputs, repeats):
    """Reading the operand back, then each output's upload and read-back."""
    # A complex result moves as its float pairs.
    arrays = [np.ascontiguousarray(o).view(np.float32).ravel() for o in outputs if o.size]

    def move():
        operand.to_numpy()
        for o in arrays:
            rd.Array.from_numpy(o, device).to_numpy()

    return best_of(move, repeats)


def main():
    quick = "--quick" in sys.argv
    device = rd.Device()
    rng = np.random.default_rng(5)
    sizes = (128, 256) if quick else (128, 256, 512)
    print(f"{'routine':<16} {'n':>5} {'gpu ms':>10} {'peer ms':>10} {'time':>7} {'xfer':>6}  peer")
    for n in sizes:
        repeats = 3 if n <= 256 else 1
        # Scaled so that determinants and exponentials stay in float32 range.
        a_np = (rng.standard_normal((n, n)) / np.sqrt(n)).astype(np.float32)
        s_np = ((a_np + a_np.T) / 2).astype(np.float32)
        a, s = upload(device, a_np), upload(device, s_np)
        cases = [
            ("svd", a, lambda: rd.svd(a), lambda: np.linalg.svd(a_np), "numpy.linalg.svd"),
            ("singular_values", a, lambda: rd.singular_values(a),
             lambda: np.linalg.svd(a_np, compute_uv=False), "numpy.linalg.svd(compute_uv=False)"),
            ("symmetric_eigen", s, lambda: rd.symmetric_eigen(s), lambda: np.linalg.eigh(s_np), "numpy.linalg.eigh"),
            ("eigenvalues", a, lambda: rd.eigenvalues(a), lambda: np.linalg.eigvals(a_np), "numpy.linalg.eigvals"),
            ("pinv", a, lambda: rd.pinv(a), lambda: np.linalg.pinv(a_np), "numpy.linalg.pinv"),
            ("matexp", a, lambda: rd.matexp(a), lambda: sla.expm(a_np), "scipy.linalg.expm"),
            ("det", a, lambda: a.det(), lambda: np.linalg.det(a_np), "numpy.linalg.det"),
        ]
        for label, operand, gpu, peer, peer_name in cases:
            g = best_of(lambda: fetch(gpu()), repeats)
            p = best_of(peer, repeats)
            moved = transfer_time(device, operand, fetch(gpu()), repeats)
            print(f"{label:<16} {n:>5} {g * 1e3:>10.1f} {p * 1e3:>10.2f} {g / p:>7.1f} {min(moved / g, 1.0):>6.0%}  "
                  f"{peer_name}")
    # Thin SVD of tall and wide operands: only the k columns of U that are returned are formed.
    for shape in ((4000, 4), (100000, 8), (1, 5792), (9000, 1)):
        a_np = rng.standard_normal(shape).astype(np.float32)
        a = upload(device, a_np)
        g = best_of(lambda: fetch(rd.svd(a)), 3)
        p = best_of(lambda: np.linalg.svd(a_np, full_matrices=False), 3)
        moved = transfer_time(device, a, fetch(rd.svd(a)), 3)
        label = f"{shape[0]}x{shape[1]}"
        print(f"{'svd (thin)':<16} {label:>5} {g * 1e3:>10.1f} {p * 1e3:>10.2f} {g / p:>7.1f} "
              f"{min(moved / g, 1.0):>6.0%}  numpy.linalg.svd(full_matrices=False)")


if __name__ == "__main__":
    main()
