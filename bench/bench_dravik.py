"""Speed of the GPU backend's array routines run on NumPy (Dravik with NumPy as its array module)
against the host Majorana module on the same operators, measured in the same process.  Prints a
table of times and ratios (reference / Dravik on NumPy); not a test.  On a CUDA machine the same
routines run on CuPy; this table measures the array formulation itself.

    .venv/bin/python bench/bench_dravik.py [--quick]
"""
import os
import random
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests")]

import numpy as np  # noqa: E402

import velnor.downfold.majorana as M  # noqa: E402
from common import hamiltonian_like, parser, timed  # noqa: E402
from helpers import HostDravik  # noqa: E402
from test_majorana import maj_mul  # noqa: E402  (the plain-Python product of the test suite)
from velnor.backends.base import Backend  # noqa: E402


def dict_product(a, b):
    """Merged product of two Majorana dicts, monomial by monomial on the host."""
    return {m: c for m, c in maj_mul(a, b).items() if abs(c) > 1e-12}


def row(name, t_dravik, t_ref):
    print(f"{name:52s} {t_dravik * 1e3:10.2f} ms {t_ref * 1e3:10.2f} ms {t_ref / t_dravik:9.2f}x")


def main():
    quick = parser(__doc__.splitlines()[0] + "  --quick: the first case, each call once.").parse_args().quick
    repeat = 1 if quick else 3
    rng = random.Random(3)
    d = HostDravik()
    print(f"{'case':52s} {'Dravik/NumPy':>13s} {'reference':>13s} {'ratio':>10s}")
    for n_so, n_terms, body in [(12, 300, 2), (20, 1500, 2), (60, 600, 2)][:1 if quick else None]:
        op = hamiltonian_like(rng, n_so, n_terms, body)
        t_d, arrays = timed(d._to_maj, np, op, repeat=repeat)
        t_r, maj = timed(M.expand_to_majorana, op, repeat=repeat)
        row(f"expansion           {n_so} so, {n_terms} terms", t_d, t_r)
        t_d, _ = timed(d._real_cols_from_maj, np, op, repeat=repeat)
        t_r, _ = timed(Backend().majorana_real_cols, op, repeat=repeat)
        row("real column map", t_d, t_r)
        gen = hamiltonian_like(rng, n_so, 20, 2)
        g_arrays = d._to_maj(np, gen)
        g_maj = M.expand_to_majorana(gen)

        def device_product():
            return d._merge(np, *d._maj_product(np, *arrays, *g_arrays))

        t_d, _ = timed(device_product, repeat=repeat)
        t_r, _ = timed(dict_product, maj, g_maj)
        row(f"product and merge   {len(maj)} x {len(g_maj)} monomials", t_d, t_r)


if __name__ == "__main__":
    main()
