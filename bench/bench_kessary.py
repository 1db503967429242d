"""KESSARY, the projective unitary coupled-cluster method, on the reference backend "openfermion"
and the CPU backend "cpu", same problems, one process; and its energies against PySCF's CASCI
and FCI.

For H2/6-31G and LiH/STO-3G with a manual (2e, 2o) active space, one run per backend with the
registry defaults.  Each projective iteration costs one similarity transform of the whole
Hamiltonian (six nested commutators) and one product per amplitude; the table shows seconds per
iteration split into those two parts (measured by wrapping the backend), and the ratio
openfermion / cpu.  One transform of LiH takes minutes on "openfermion", so its run there is cut
after --of-iterations iterations (default 1; 0 runs it to the end); the "cpu" run always goes to
convergence.  Only the projective solve is timed.

Accuracy, on "cpu": the one-shot fold (kessary_residual_tol 0, amplitudes -t2) and the
projective solve (registry tolerance 1e-6) against CASCI of the same active orbitals and FCI of
the whole basis: E - CASCI, the share of the CASCI -> FCI gap recovered, iterations, and how far
the solve moved the seed (|theta| / |seed|).  Reference figures (this machine):

    H2/6-31G   (gap 19.281 mHa)  one-shot -19.211 mHa (0.9964)   projective -19.075 mHa (0.9893), 9 iterations, 0.954
    LiH/STO-3G (gap 20.196 mHa)  one-shot -20.160 mHa (0.9983)   projective -20.005 mHa (0.9906), 11 iterations, 0.952

(seeded at -2 t2 the same solve took 11 and 14 iterations to the same root, and the one-shot
fold lay 0.53 and 0.36 mHa above CASCI).

    .venv/bin/python bench/bench_kessary.py [--only h2|lih] [--of-iterations N] [--quick]

--quick: H2 only, its "openfermion" solve cut after one iteration.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from pyscf import lib  # noqa: E402

import velnor.methods.kessary as ks  # noqa: E402
from common import Timed, casci_and_fci, parser  # noqa: E402
from velnor.backends.corvath import Corvath  # noqa: E402
from velnor.backends.halvery import Halvery  # noqa: E402
from velnor.core.hamiltonian import build_problem  # noqa: E402
from velnor.input.keywords import Calculation  # noqa: E402

MOLECULES = {
    "h2": ("H2 / 6-31G (2e, 2o)", [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))], "6-31g"),
    "lih": ("LiH / STO-3G (2e, 2o)", [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.6))], "sto-3g"),
}
PHASES = ["transform", "products"]
TIMED = {"similarity_transform": "transform", "multiply": "products"}


class Stop(Exception):
    """Ends a run after its (cut) projective solve."""


def run_one(problem, rem, backend, max_iter):
    """(result or None, per-phase clock, iterations, solve seconds, residual history) of one run
    whose projective solve is timed on its own.  With max_iter > 0 the solve stops after max_iter
    iterations and the run ends there (no final transform)."""
    clock = dict.fromkeys(PHASES, 0.0)
    real = ks._projective_solve
    seen = {}

    def solve(problem, backend, *args, **kwargs):
        if max_iter:
            kwargs["max_iter"] = max_iter
        t0 = time.perf_counter()
        out = real(problem, Timed(backend, clock, TIMED), *args, **kwargs)
        seen["seconds"] = time.perf_counter() - t0
        seen["history"], seen["it"] = out[1], out[2]
        if max_iter:
            raise Stop
        return out

    ks._projective_solve = solve
    result = None
    try:
        result = ks.KESSARY(dict(rem)).run(problem, backend)
    except Stop:
        pass
    finally:
        ks._projective_solve = real
    return result, clock, seen["it"], seen["seconds"], seen["history"]


def accuracy(problem, rem, geometry, basis, solved):
    e_casci, e_fci = casci_and_fci(geometry, basis, problem, 2, 2)
    gap = e_casci - e_fci
    one_shot = ks.KESSARY(dict(rem, kessary_residual_tol=0)).run(problem, Corvath())
    print(f"  against CASCI {e_casci:.8f} / FCI {e_fci:.8f} (gap {gap * 1e3:.3f} mHa), backend cpu:")
    print(f"    {'fold':<22}{'E - CASCI mHa':>15}{'recovered':>11}{'iterations':>12}{'|theta|/|seed|':>16}")
    for label, r in (("one-shot (-t2)", one_shot), ("projective (tol 1e-6)", solved)):
        o = r.observables
        print(f"    {label:<22}{(r.energy - e_casci) * 1e3:>15.3f}{(e_casci - r.energy) / gap:>11.4f}"
              f"{o['projective_iterations']:>12}{o['theta_norm'] / o['seed_norm']:>16.3f}")


def main():
    p = parser(__doc__.split("\n\n")[0])
    p.add_argument("--only", choices=sorted(MOLECULES))
    p.add_argument("--of-iterations", type=int, default=1)
    args = p.parse_args()
    lib.num_threads(1)
    if args.quick:
        args.only, args.of_iterations = "h2", 1

    for key in [args.only] if args.only else list(MOLECULES):
        title, geometry, basis = MOLECULES[key]
        calc = Calculation.from_blocks({"geometry": geometry}, {"basis": basis, "active_space": "manual", "n_act": 2,
                                                                "n_act_elec": 2, "orbital_opt": False}, {})
        problem = build_problem(calc)
        print(f"\n{title}: {problem.n_orb} orbitals, {len(problem.hamiltonian.terms)} Hamiltonian terms")
        runs = {}
        histories = {}
        solved = None
        for backend, cap in ((Corvath(), 0), (Halvery(), args.of_iterations)):
            result, clock, n_iter, seconds, history = run_one(problem, calc.rem, backend, cap)
            if backend.name == "cpu":
                solved = result
            runs[backend.name] = (clock, n_iter, seconds)
            histories[backend.name] = history
            line = f"  backend {backend.name}: {n_iter} iterations in {seconds:.2f} s, last residual {history[-1]:.2e}"
            if result is not None:
                line += f", energy {result.energy:.10f}, {result.observables['n_amplitudes']} amplitudes"
            print(line)
        n = min(len(h) for h in histories.values())
        diff = max(abs(a - b) for a, b in zip(histories["cpu"][:n], histories["openfermion"][:n]))
        print(f"  largest residual-norm difference over the first {n} iterations: {diff:.2e}")
        print(f"  {'s/iteration':<12}{'cpu':>12}{'openfermion':>14}{'of/cpu':>10}")
        for phase in PHASES + ["total"]:
            per = {}
            for name, (clock, n_iter, seconds) in runs.items():
                per[name] = (seconds if phase == "total" else clock[phase]) / max(n_iter, 1)
            ratio = per["openfermion"] / per["cpu"] if per["cpu"] > 0 else float("inf")
            print(f"  {phase:<12}{per['cpu']:>12.4f}{per['openfermion']:>14.4f}{ratio:>10.1f}")
        accuracy(problem, calc.rem, geometry, basis, solved)


if __name__ == "__main__":
    main()
