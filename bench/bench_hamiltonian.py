"""Where the time of build_problem goes.

Runs build_problem on H2O/6-31G and N2/cc-pVDZ with an (8e, 8o) manual active space and
CASSCF orbital optimisation, and times the library calls it makes (SCF, AVAS/CASSCF, the
integral transformations, the Fock contractions and block diagonalisations, the spin-orbital
expansion and the operator assembly) by wrapping them for the duration of the run.  What is
left of the wall time is velnor's own code.  Prints one table per molecule and the number of
Hamiltonian terms.

    .venv/bin/python bench/bench_hamiltonian.py [--threads N] [--only h2o|n2] [--quick]

--quick: H2O / STO-3G with a (4e, 4o) window.

PySCF runs with one OpenMP thread unless --threads says otherwise (on a shared machine its
threads make small CASSCF runs far slower, which would hide everything else).
"""
import os
import sys
import time
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy  # noqa: E402
import openfermion  # noqa: E402
import openfermion.chem.molecular_data as molecular_data  # noqa: E402
from pyscf import ao2mo, mcscf, scf  # noqa: E402
from pyscf.mcscf import avas  # noqa: E402

from velnor.core.hamiltonian import build_problem  # noqa: E402
from velnor.input.keywords import Calculation  # noqa: E402
from common import molecule_selection  # noqa: E402

MOLECULES = {
    "h2o": ("H2O / 6-31G, manual (8e, 8o) + CASSCF",
            [("O", (0.0, 0.0, 0.0)), ("H", (0.0, 0.757, 0.587)), ("H", (0.0, -0.757, 0.587))], "6-31g"),
    "n2": ("N2 / cc-pVDZ, manual (8e, 8o) + CASSCF",
           [("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.098))], "cc-pvdz"),
}

# stage -> seconds, filled by the wrappers
spent = defaultdict(float)
_active = []  # wrapped calls in progress: a call made inside another counts for the outer one


def timed(stage, fn):
    def wrapper(*args, **kwargs):
        if _active:
            return fn(*args, **kwargs)
        _active.append(stage)
        t0 = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            spent[stage] += time.perf_counter() - t0
            _active.pop()
    return wrapper


class Patches:
    """Replace attributes for the duration of one run."""

    def __init__(self):
        self.saved = []

    def set(self, obj, name, value):
        self.saved.append((obj, name, getattr(obj, name)))
        setattr(obj, name, value)

    def undo(self):
        for obj, name, value in reversed(self.saved):
            setattr(obj, name, value)
        self.saved.clear()


def install(p):
    real_rhf = scf.RHF

    def rhf(mol):
        mf = real_rhf(mol)
        mf.run = timed("SCF", mf.run)
        mf.get_hcore = timed("integrals (hcore, ao2mo)", mf.get_hcore)
        return mf
    p.set(scf, "RHF", rhf)
    real_cas = mcscf.CASSCF

    def cas(*args):
        mc = real_cas(*args)
        mc.kernel = timed("CASSCF", mc.kernel)
        return mc
    p.set(mcscf, "CASSCF", cas)
    p.set(avas, "avas", timed("AVAS", avas.avas))
    p.set(ao2mo, "kernel", timed("integrals (hcore, ao2mo)", ao2mo.kernel))
    p.set(ao2mo, "restore", timed("integrals (hcore, ao2mo)", ao2mo.restore))
    p.set(numpy, "einsum", timed("Fock contractions (einsum)", numpy.einsum))
    p.set(numpy.linalg, "eigh", timed("block eigh", numpy.linalg.eigh))
    p.set(molecular_data, "spinorb_from_spatial",
          timed("spinorb_from_spatial", molecular_data.spinorb_from_spatial))
    p.set(openfermion, "InteractionOperator", timed("InteractionOperator", openfermion.InteractionOperator))
    p.set(openfermion, "get_fermion_operator", timed("get_fermion_operator", openfermion.get_fermion_operator))
    p.set(openfermion, "normal_ordered", timed("normal_ordered", openfermion.normal_ordered))


def run(key, quick):
    title, geometry, basis = MOLECULES[key]
    window = 4 if quick else 8
    if quick:
        title, basis = "H2O / STO-3G, manual (4e, 4o) + CASSCF", "sto-3g"
    calc = Calculation.from_blocks({"geometry": geometry}, {"basis": basis, "active_space": "manual",
                                                            "n_act": window, "n_act_elec": window}, {})
    spent.clear()
    patches = Patches()
    install(patches)
    try:
        t0 = time.perf_counter()
        problem = build_problem(calc)
        total = time.perf_counter() - t0
    finally:
        patches.undo()
    own = total - sum(spent.values())
    print(f"\n{title}: n_orb={problem.n_orb}, n_core={problem.n_core}, n_act={problem.n_act}, "
          f"n_vir={problem.n_vir}, e_ref={problem.e_ref:.8f}")
    print(f"  {'stage':<30}{'seconds':>10}{'share':>9}")
    for stage, sec in sorted(spent.items(), key=lambda kv: -kv[1]):
        print(f"  {stage:<30}{sec:>10.3f}{sec / total:>9.1%}")
    print(f"  {'velnor own code':<30}{own:>10.3f}{own / total:>9.1%}")
    print(f"  {'total build_problem':<30}{total:>10.3f}")
    print(f"  Hamiltonian terms: {len(problem.hamiltonian.terms)}")


def main():
    keys, quick = molecule_selection(__doc__.splitlines()[0], MOLECULES)
    # First call pays for importing PySCF and OpenFermion; keep that out of the tables.
    t0 = time.perf_counter()
    build_problem(Calculation.from_blocks({"geometry": [("H", (0, 0, 0)), ("H", (0, 0, 0.74))]},
                                          {"active_space": "full"}, {}))
    print(f"warm-up (H2/STO-3G, imports included): {time.perf_counter() - t0:.3f} s")
    for key in keys:
        run(key, quick)


if __name__ == "__main__":
    main()
