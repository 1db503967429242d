"""The spin-orbital Hamiltonian of build_problem: native assembly against the OpenFermion route.

build_problem runs twice per molecule (full active space, no CASSCF), in one process: as is,
where it assembles the operator natively, and with OpenFermion's InteractionOperator,
get_fermion_operator, normal_ordered and spinorb_from_spatial wrapped by timers, which sends it
down the library route (a replaced function is never stood in for).  The library route's
assembly time is what the four calls took; the native assembly's is the native run's wall time
less the rest of the library-route run (SCF, integrals, Fock, semicanonicalisation), a noisy
difference; "at least" divides by the native run's whole wall time instead, a lower bound of the
assembly ratio.  Both operators are compared term for term, order included.

    .venv/bin/python bench/bench_assembly.py [--threads N] [--only h2o_631g|h2o_ccpvdz] [--quick]

--quick: H2O / STO-3G, one run per route.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import openfermion  # noqa: E402
import openfermion.chem.molecular_data as molecular_data  # noqa: E402

from velnor.core.hamiltonian import build_problem  # noqa: E402
from velnor.input.keywords import Calculation  # noqa: E402
from common import molecule_selection  # noqa: E402

H2O = [("O", (0.0, 0.0, 0.0)), ("H", (0.0, 0.757, 0.587)), ("H", (0.0, -0.757, 0.587))]
MOLECULES = {"h2o_631g": ("H2O / 6-31G", "6-31g"), "h2o_ccpvdz": ("H2O / cc-pVDZ", "cc-pvdz")}
QUICK_MOLECULE = ("H2O / STO-3G", "sto-3g")
LIBRARY = [(openfermion, "InteractionOperator"), (openfermion, "get_fermion_operator"),
           (openfermion, "normal_ordered"), (molecular_data, "spinorb_from_spatial")]


def run(calc, library_route, repeat=2):
    """(best wall time, assembly time of the library calls in that run, hamiltonian)."""
    best = (float("inf"), 0.0, None)
    for _ in range(repeat):
        spent = [0.0]
        saved = [(mod, name, getattr(mod, name)) for mod, name in LIBRARY]
        if library_route:
            for mod, name, fn in saved:
                def wrapper(*args, _fn=fn):
                    t = time.perf_counter()
                    try:
                        return _fn(*args)
                    finally:
                        spent[0] += time.perf_counter() - t
                setattr(mod, name, wrapper)
        try:
            t = time.perf_counter()
            p = build_problem(calc)
            wall = time.perf_counter() - t
        finally:
            for mod, name, fn in saved:
                setattr(mod, name, fn)
        if wall < best[0]:
            best = (wall, spent[0], p.hamiltonian)
    return best


def main():
    keys, quick = molecule_selection(__doc__.splitlines()[0], MOLECULES)
    repeat = 1 if quick else 2
    print(f"{'molecule':>15} {'terms':>8} | {'library s':>9} {'assembly s':>10} | {'native s':>8} {'assembly s':>10}"
          f" | {'at least':>8} {'estimate':>8} {'same':>5}")
    for label, basis in [QUICK_MOLECULE] if quick else [MOLECULES[key] for key in keys]:
        calc = Calculation.from_blocks({"geometry": H2O}, {"basis": basis, "active_space": "full"}, {})
        build_problem(calc)  # libraries loaded, caches warm
        lib_wall, lib_asm, lib_h = run(calc, True, repeat)
        nat_wall, _, nat_h = run(calc, False, repeat)
        nat_asm = max(nat_wall - (lib_wall - lib_asm), 1e-3)
        same = list(lib_h.terms.items()) == list(nat_h.terms.items())
        print(f"{label:>15} {len(nat_h.terms):8d} | {lib_wall:9.2f} {lib_asm:10.2f} | {nat_wall:8.2f} {nat_asm:10.3f}"
              f" | {lib_asm / nat_wall:8.1f} {lib_asm / nat_asm:8.0f} {str(same):>5}")


if __name__ == "__main__":
    main()
