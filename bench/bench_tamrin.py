"""TAMRIN, the default method, on the reference backend "openfermion" and the CPU backend "cpu",
same problems, one process.

For LiH/STO-3G and H2O/STO-3G with small manual active spaces (canonical orbitals), one run per
backend with the registry defaults and K generators.  The time of every step is split into the
gradient sweep, the angle search, the rotation, the truncation and the checkpoint projection and
solve (measured by wrapping the backend and the module's collaborators); the table shows seconds
per step on each backend and the ratio openfermion / cpu.  The wrapper makes the loop ask for
every gradient separately, so the cpu column shows the generator-by-generator route;
bench_tamrin_steps.py measures the loop as the driver runs it (one native gradient pass).

A backend that cannot run here ("cpu" before its native kernel is built) is left out and its
column reported as unavailable.

    .venv/bin/python bench/bench_tamrin.py [--generators K] [--only lih|h2o] [--backends openfermion,cpu] [--quick]

--quick: H2 with its window on the bonding orbital (the reference rotates LiH for seconds a step),
two generators.
"""
import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from pyscf import lib  # noqa: E402

import velnor.methods.tamrin as tm  # noqa: E402
from common import Timed, clocked, parser  # noqa: E402
from velnor.backends import BACKENDS  # noqa: E402
from velnor.core.hamiltonian import build_problem  # noqa: E402
from velnor.input.keywords import Calculation  # noqa: E402

MOLECULES = {
    "lih": ("LiH / STO-3G (2e, 3o)", [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.6))], 3, 2),
    "h2o": ("H2O / STO-3G (4e, 4o)", [("O", (0.0, 0.0, 0.117790)), ("H", (0.0, 0.755453, -0.471161)),
                                       ("H", (0.0, -0.755453, -0.471161))], 4, 4),
    "h2": ("H2 / STO-3G (2e, 1o)", [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))], 1, 2),
}
PHASES = ["gradient", "angle", "rotation", "truncation", "checkpoint"]
TIMED = {"gradient": "gradient", "optimal_theta": "angle", "rotate_single": "rotation"}


def patched(clock):
    """Wrap the module's truncation rules and checkpoint collaborators with clocks."""
    saved = {name: getattr(tm, name) for name in ("_l1_truncate", "_budget_truncate", "downfold_to_active",
                                                  "fci_energy")}

    tm._l1_truncate = clocked(clock, "truncation", saved["_l1_truncate"])
    tm._budget_truncate = clocked(clock, "truncation", saved["_budget_truncate"])
    tm.downfold_to_active = clocked(clock, "checkpoint", saved["downfold_to_active"])
    tm.fci_energy = clocked(clock, "checkpoint", saved["fci_energy"])
    return saved


def backend_or_none(name):
    module_name, class_name = BACKENDS[name]
    try:
        backend = getattr(importlib.import_module(module_name), class_name)()
    except ImportError:
        return None
    return backend if backend.available() else None


def run_one(problem, rem, backend, k):
    clock = dict.fromkeys(PHASES, 0.0)
    saved = patched(clock)
    try:
        t0 = time.perf_counter()
        result = tm.TAMRIN(dict(rem, n_generators=k)).run(problem, Timed(backend, clock, TIMED))
        total = time.perf_counter() - t0
    finally:
        for name, fn in saved.items():
            setattr(tm, name, fn)
    return result, clock, total


def molecule_problem(key, k):
    """(calculation, problem) of MOLECULES[key] with its manual active space; prints its heading."""
    title, geometry, n_act, n_act_elec = MOLECULES[key]
    calc = Calculation.from_blocks({"geometry": geometry}, {"basis": "sto-3g", "active_space": "manual",
                                                            "n_act": n_act, "n_act_elec": n_act_elec,
                                                            "orbital_opt": False}, {})
    problem = build_problem(calc)
    print(f"\n{title}: {problem.n_orb} orbitals, {len(problem.hamiltonian.terms)} Hamiltonian terms, K = {k}")
    return calc, problem


def main():
    p = parser(__doc__.split("\n\n")[0])
    p.add_argument("--generators", type=int, default=10)
    p.add_argument("--only", choices=sorted(MOLECULES))
    p.add_argument("--backends", default="openfermion,cpu")
    args = p.parse_args()
    if args.quick:
        args.only, args.generators = "h2", 2
    lib.num_threads(1)
    names = [b for b in args.backends.split(",") if b]

    for key in [args.only] if args.only else ["lih", "h2o"]:
        calc, problem = molecule_problem(key, args.generators)
        runs = {}
        for name in names:
            backend = backend_or_none(name)
            if backend is None:
                print(f"  backend {name}: unavailable here")
                continue
            result, clock, total = run_one(problem, calc.rem, backend, args.generators)
            runs[name] = (result, clock, total)
            print(f"  backend {name}: {total:.2f} s, energy {result.energy:.10f}, "
                  f"pool {result.observables['pool_size']}, {len(result.effective_hamiltonian)} active terms")
        if not runs:
            continue
        k = max(args.generators, 1)
        header = f"  {'s/step':<12}" + "".join(f"{n:>14}" for n in runs)
        if {"openfermion", "cpu"} <= set(runs):
            header += f"{'of/cpu':>10}"
        print(header)
        for phase in PHASES + ["other", "total"]:
            row = f"  {phase:<12}"
            vals = {}
            for name, (_, clock, total) in runs.items():
                v = total - sum(clock.values()) if phase == "other" else total if phase == "total" else clock[phase]
                vals[name] = v / k
                row += f"{vals[name]:>14.4f}"
            if {"openfermion", "cpu"} <= set(runs):
                ratio = vals["openfermion"] / vals["cpu"] if vals["cpu"] > 0 else float("inf")
                row += f"{ratio:>10.1f}"
            print(row)
        for name, (_, clock, total) in runs.items():
            print(f"  angle-search share on {name}: {100 * clock['angle'] / total:.1f} %")
        if {"openfermion", "cpu"} <= set(runs):
            e_of, e_cpu = runs["openfermion"][0].energy, runs["cpu"][0].energy
            print(f"  |E(openfermion) - E(cpu)| = {abs(e_of - e_cpu):.2e}")


if __name__ == "__main__":
    main()
