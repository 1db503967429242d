"""Speed of the GPU backend's array routines run on NumPy (Dravik with NumPy as its array module)
against the host Majorana module on the same operators, measured in the same process.  Prints a
table of times and ratios (reference / Dravik on NumPy); not a test.  On a CUDA machine the same
routines run on CuPy; this table measures the array formulation itself.

    .venv/bin/python bench/bench_dravik.py
"""
import os
import random
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [ROOT]

import numpy as np  # noqa: E402

import velnor.downfold.majorana as M  # noqa: E402
from velnor.backends.base import Backend  # noqa: E402
from velnor.backends.dravik import Dravik  # noqa: E402
from common import timed  # noqa: E402


class HostDravik(Dravik):
    _xp = staticmethod(lambda: np)


def hamiltonian_like(rng, n_so, n_terms, max_body):
    op = {}
    while len(op) < n_terms:
        k = rng.randint(1, max_body)
        cre = rng.sample(range(n_so), k)
        ann = rng.sample(range(n_so), k)
        op[tuple((p, 1) for p in cre) + tuple((q, 0) for q in ann)] = complex(rng.gauss(0, 1), rng.gauss(0, 0.1))
    return op


def dict_product(a, b):
    """Merged product of two Majorana dicts, monomial by monomial on the host."""
    out = {}
    for ma, ca in a.items():
        for mb, cb in b.items():
            m, s = M._mono_product(ma, mb)
            out[m] = out.get(m, 0) + s * ca * cb
    return {m: c for m, c in out.items() if abs(c) > 1e-12}


def row(name, t_dravik, t_ref):
    print(f"{name:52s} {t_dravik * 1e3:10.2f} ms {t_ref * 1e3:10.2f} ms {t_ref / t_dravik:9.2f}x")


def main():
    rng = random.Random(3)
    d = HostDravik()
    print(f"{'case':52s} {'Dravik/NumPy':>13s} {'reference':>13s} {'ratio':>10s}")
    for n_so, n_terms, body in [(12, 300, 2), (20, 1500, 2), (60, 600, 2)]:
        op = hamiltonian_like(rng, n_so, n_terms, body)
        t_d, arrays = timed(d._to_maj, np, op, repeat=3)
        t_r, maj = timed(M.expand_to_majorana, op, repeat=3)
        row(f"expansion           {n_so} so, {n_terms} terms", t_d, t_r)
        t_d, _ = timed(d._real_cols_from_maj, np, op, repeat=3)
        t_r, _ = timed(Backend().majorana_real_cols, op, repeat=3)
        row("real column map", t_d, t_r)
        gen = hamiltonian_like(rng, n_so, 20, 2)
        g_arrays = d._to_maj(np, gen)
        g_maj = M.expand_to_majorana(gen)

        def device_product():
            return d._merge(np, *d._maj_product(np, *arrays, *g_arrays))

        t_d, _ = timed(device_product, repeat=3)
        t_r, _ = timed(dict_product, maj, g_maj)
        row(f"product and merge   {len(maj)} x {len(g_maj)} monomials", t_d, t_r)


if __name__ == "__main__":
    main()
