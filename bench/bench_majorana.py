"""Speed of velnor.downfold.majorana against plain-Python / OpenFermion computations of the same
results, on one random operator per size, measured in the same process.  Prints a table of times
and ratios (reference / native); not a test.

    .venv/bin/python bench/bench_majorana.py [--quick]
"""
import os
import random
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests")]

import test_majorana as ref  # noqa: E402  (the plain-Python references of the test suite)
import velnor.downfold.majorana as M  # noqa: E402
from velnor.backends.base import Backend  # noqa: E402
from common import hamiltonian_like, max_difference, parser, timed


# Spin-orbitals the kernel's term keys hold (modes 0 to 127).
KERNEL_MODES = 128


def row(name, t_native, t_ref, ours, theirs):
    """One line of the table, after checking that both sides computed the same mapping."""
    diff = max_difference(dict(ours), dict(theirs))
    assert diff < 1e-9, f"{name}: results differ by {diff:.2e}"
    print(f"{name:46s} {t_native * 1e3:10.2f} ms {t_ref * 1e3:10.2f} ms {t_ref / t_native:9.1f}x   diff {diff:.0e}")


def main():
    quick = parser(__doc__.splitlines()[0] + "  --quick: the first case, each call once.").parse_args().quick
    repeat = 1 if quick else 3
    rng = random.Random(7)
    print(f"{'case':46s} {'native':>13s} {'reference':>13s} {'ratio':>10s}")
    for n_so, n_terms, body in [(12, 400, 2), (20, 2000, 2), (16, 1000, 3), (140, 1000, 2)][:1 if quick else None]:
        op = hamiltonian_like(rng, n_so, n_terms, body)
        tn, maj = timed(M.expand_to_majorana, op, repeat=repeat)
        tr, want = timed(ref.ref_expand, op)
        row(f"expand_to_majorana  {n_so} so, {n_terms} terms, {body}-body", tn, tr, maj, want)
        n_core, n_act = 1, max(1, n_so // 8)
        occ = set(range(2 * n_core + 2))
        tn, proj = timed(M.downfold, maj, n_core, n_act, occ, repeat=repeat)
        tr, want = timed(ref.ref_downfold, maj, n_core, n_act, occ)
        row(f"downfold            n_act {n_act}", tn, tr, proj, want)
        if n_so <= KERNEL_MODES:  # the backend's columns go through the kernel's packed keys
            tn, cols = timed(Backend().majorana_real_cols, op, repeat=repeat)
            tr, want = timed(ref.ref_real_cols, op)
            row("majorana_real_cols", tn, tr, cols, want)
        if n_so <= 20:
            n_orb = n_so // 2
            tn, ferm = timed(M.majorana_to_fermion, maj, n_orb, repeat=repeat)
            tr, want = timed(ref.ref_to_fermion, maj, n_orb)
            row(f"majorana_to_fermion n_orb {n_orb}, {len(maj)} monomials", tn, tr, ferm, want)


if __name__ == "__main__":
    main()
