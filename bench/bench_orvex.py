"""ORVEX's own engine against a literal NumPy/SciPy/OpenFermion route, same problems, one process.

Native: `_numpy_reference_orvex` (sector matrices built on determinant bit strings, closed-form
factors that touch only a generator's rows, residuals and DIIS in C++).  Literal: OpenFermion's
number-preserving sparse operator for H and every generator, SciPy products and the module's
Python-level `_apply_ansatz`, `_apply_ansatz_dagger` and `_DIIS` (tests/helpers.py).

Table 1, H2O/STO-3G whole space (14 spin-orbitals, 10 electrons, 1001 determinants), "sd" and
"gsd", Hermitian: seconds for the setup (H and generator matrices) and per iteration, and the
ratio literal / native (native iterations timed over 20x as many).  Target: >= 20x per iteration.
Table 2, the largest active space each route solves within a budget (default 60 s): N2 in
STO-3G and 6-31G with growing manual active spaces, "sd", Hermitian, default tolerance; a route stops at its
first size over the budget.

    .venv/bin/python bench/bench_orvex.py [--iterations K] [--budget SECONDS] [--skip-ladder] [--quick]

--quick: table 1 on H2O/STO-3G (4e, 4o), pool "sd", one iteration; no table 2.
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from pyscf import lib  # noqa: E402

import velnor.methods.orvex as ox  # noqa: E402
from common import parser, timed  # noqa: E402
from helpers import literal_orvex, literal_orvex_iterate, literal_orvex_setup  # noqa: E402
from velnor.core.hamiltonian import build_problem  # noqa: E402
from velnor.input.keywords import Calculation  # noqa: E402

H2O = [("O", (0.0, 0.0, 0.117790)), ("H", (0.0, 0.755453, -0.471161)), ("H", (0.0, -0.755453, -0.471161))]
N2 = [("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.0977))]
# (basis, n_act, n_act_elec) of the ladder, by growing dimension of the reference's Sz block (the
# native solve works there; the literal route on the whole sector, C(2 n_act, n_act_elec)).  The
# ladder ends at N2/6-31G (10,10), about 1 GB for the native route; the next sizes (2e5 block
# determinants and more) need several GB, too much for a shared machine.
LADDER = [("sto-3g", 4, 4), ("sto-3g", 6, 6), ("sto-3g", 7, 8), ("sto-3g", 8, 10), ("6-31g", 8, 8),
          ("sto-3g", 9, 12), ("sto-3g", 10, 14), ("6-31g", 10, 10)]


def problem(geometry, n_act=None, n_act_elec=None, basis="sto-3g"):
    rem = {"basis": basis, "orbital_opt": False, "active_space": "full"}
    if n_act:
        rem.update(active_space="manual", n_act=n_act, n_act_elec=n_act_elec)
    return build_problem(Calculation.from_blocks({"geometry": geometry}, rem, {}))


def native(p, pool, max_iter, res_tol=1e-5):
    return ox._numpy_reference_orvex(p, hermitian=True, pool_kind=pool, max_iter=max_iter, res_tol=res_tol)


def per_iteration(p, pool, k):
    """Native (setup seconds, seconds per iteration) from a zero-iteration and a k-iteration run
    with tolerance 0 (no early stop)."""
    t0, _ = timed(native, p, pool, 0, 0.0, repeat=5)
    tk, _ = timed(native, p, pool, k, 0.0, repeat=5)
    return t0, max(tk - t0, 1e-9) / k


def table_iteration(k, quick=False):
    p = problem(H2O, 4, 4) if quick else problem(H2O)
    print(f"H2O/STO-3G {'(4e, 4o)' if quick else 'whole space'}, Hermitian, {k} iterations (tolerance 0)")
    print(f"{'pool':>5} {'entries':>8} {'setup lit':>10} {'setup nat':>10} {'ratio':>7} "
          f"{'iter lit':>10} {'iter nat':>10} {'ratio':>7}")
    for pool in ("sd",) if quick else ("sd", "gsd"):
        t_setup_lit, state = timed(literal_orvex_setup, p, True, pool)
        t_iter_lit, lit = timed(literal_orvex_iterate, state, k, 0.0)
        t_setup_nat, t_iter_nat = per_iteration(p, pool, 20 * k)
        nat = native(p, pool, k, 0.0)
        assert abs(nat[0] - lit[0]) < 1e-8, (nat, lit)
        t_iter_lit /= k
        print(f"{pool:>5} {len(state.sgs):8d} {t_setup_lit:10.3f} {t_setup_nat:10.4f} "
              f"{t_setup_lit / t_setup_nat:7.0f} {t_iter_lit:10.5f} {t_iter_nat:10.6f} "
              f"{t_iter_lit / t_iter_nat:7.0f}")


def table_ladder(budget):
    from math import comb

    print(f"\nN2, manual active spaces, 'sd', Hermitian: seconds per full solve (budget {budget:.0f} s)")
    print(f"{'basis':>7} {'active':>8} {'sector':>8} {'Sz block':>8} {'literal':>10} {'native':>10}")
    alive = {"literal": True, "native": True}
    for basis, n_act, n_el in LADDER:
        p = problem(N2, n_act, n_el, basis)
        row = {}
        for name, run in (("literal", lambda: literal_orvex(p, True, "sd", 100, 1e-5)),
                          ("native", lambda: native(p, "sd", 100))):
            if not alive[name]:
                row[name] = "-"
                continue
            t, _ = timed(run)
            row[name] = f"{t:10.2f}"
            alive[name] = t <= budget
        block = comb(n_act, (n_el + 1) // 2) * comb(n_act, n_el // 2)
        print(f"{basis:>7} {f'({n_act},{n_el})':>8} {comb(2 * n_act, n_el):8d} {block:8d} {row['literal']:>10} "
              f"{row['native']:>10}")
        if not any(alive.values()):
            break


def main():
    p = parser(__doc__.splitlines()[0])
    p.add_argument("--iterations", type=int, default=10)
    p.add_argument("--budget", type=float, default=60.0)
    p.add_argument("--skip-ladder", action="store_true")
    args = p.parse_args()
    lib.num_threads(1)
    if args.quick:
        args.iterations, args.skip_ladder = 1, True
    table_iteration(args.iterations, args.quick)
    if not args.skip_ladder:
        table_ladder(args.budget)


if __name__ == "__main__":
    main()
