"""Amplitudes and generator pools: velnor against its references, same inputs, one process.

For H2O/6-31G and N2/cc-pVDZ with an (8e, 8o) manual active space (canonical orbitals, no
CASSCF, so the problem is cheap to build):

* compute_t2 for each kind, against PySCF's own solver on the SCF of the molecule (the
  reference cost of the same solve without velnor's mean-field rebuild);
* screened_doubles_pool and the "all_doubles" pool, against a plain-Python enumeration that
  builds every generator through OpenFermion (FermionOperator, hermitian_conjugated), checking
  that both give the same list.

    .venv/bin/python bench/bench_amplitudes.py [--threads N] [--only h2o|n2] [--quick]

--quick: H2O/STO-3G with a (4e, 4o) window, each call once.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402
from openfermion import FermionOperator, hermitian_conjugated  # noqa: E402
from pyscf import ao2mo, cc, gto, mp, scf  # noqa: E402

from velnor.core import amplitudes  # noqa: E402
from velnor.core.hamiltonian import build_problem  # noqa: E402
from velnor.input.keywords import Calculation  # noqa: E402
from common import molecule_selection  # noqa: E402

MOLECULES = {
    "h2o": ("H2O / 6-31G", [("O", (0.0, 0.0, 0.0)), ("H", (0.0, 0.757, 0.587)), ("H", (0.0, -0.757, 0.587))],
            "6-31g"),
    "n2": ("N2 / cc-pVDZ", [("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.098))], "cc-pvdz"),
}


REPEAT = [3]  # calls per timing (--quick: 1)


def best_of(fn, repeat=None):
    repeat = REPEAT[0] if repeat is None else min(repeat, REPEAT[0])
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def generator(tau):
    op = FermionOperator(tau, 1.0)
    g = op - hermitian_conjugated(op)
    return {term: complex(c) for term, c in g.terms.items()}


def reference_screened(problem, t2, tol):
    internal = set(range(2 * problem.n_core, 2 * (problem.n_core + problem.n_act)))
    n_occ, _, n_vir, _ = t2.shape
    pool = []
    for i in range(n_occ):
        for j in range(n_occ):
            for a in range(n_vir):
                for b in range(n_vir):
                    amp = float(t2[i, j, a, b])
                    if abs(2 * amp) < tol:
                        continue
                    cre = (2 * (n_occ + a), 2 * (n_occ + b) + 1)
                    ann = (2 * i, 2 * j + 1)
                    if set(cre) | set(ann) <= internal:
                        continue
                    pool.append(generator(((cre[0], 1), (cre[1], 1), (ann[0], 0), (ann[1], 0))))
    return pool


def reference_all(problem):
    internal = set(range(2 * problem.n_core, 2 * (problem.n_core + problem.n_act)))
    occ = sorted(problem.occupied)
    vir = [p for p in range(2 * problem.n_orb) if p not in problem.occupied]
    pool = []
    for i in occ:
        for j in occ:
            if j <= i:
                continue
            for a in vir:
                for b in vir:
                    if b <= a or {a, b, i, j} <= internal:
                        continue
                    pool.append(generator(((a, 1), (b, 1), (i, 0), (j, 0))))
    return pool


def pair_energy(t2, ovov):
    """sum_ijab t2[i,j,a,b] (2 (ia|jb) - (ib|ja)): the doubles' correlation energy, the same in
    any orbitals that keep the occupied and virtual spaces apart."""
    return float(np.einsum("ijab,iajb->", t2, 2.0 * ovov) - np.einsum("ijab,ibja->", t2, ovov))


def ovov_of(eri, nocc):
    return np.asarray(eri)[:nocc, nocc:, :nocc, nocc:]


def row(label, ours, ref, extra=""):
    print(f"  {label:<34}{ours:>10.4f}{ref:>12.4f}{ref / ours:>9.1f}x  {extra}")


def run(key, quick):
    title, geometry, basis = MOLECULES[key]
    window = 4 if quick else 8
    if quick:
        title, basis = "H2O / STO-3G", "sto-3g"
    problem = build_problem(Calculation.from_blocks(
        {"geometry": geometry},
        {"basis": basis, "active_space": "manual", "n_act": window, "n_act_elec": window, "orbital_opt": False}, {}))
    nocc = problem.n_elec // 2
    print(f"\n{title}, manual ({window}e, {window}o), no CASSCF: n_orb={problem.n_orb}, nocc={nocc}, "
          f"nvir={problem.n_orb - nocc}, n_core={problem.n_core}")
    print(f"  {'operation':<34}{'velnor s':>10}{'reference s':>12}{'ref/ours':>10}")
    mf = scf.RHF(gto.M(atom=geometry, basis=basis, verbose=0)).run()

    def pyscf_mp2():
        m = mp.MP2(mf)
        m.verbose = 0
        m.kernel()
        return m.t2

    def pyscf_ccsd():
        c = cc.CCSD(mf)
        c.verbose = 0
        c.kernel()
        return c.t2
    # The two sides must solve the same equations: compare their pair energies (the orbitals
    # may differ by rotations within the occupied and virtual blocks, which leave them unchanged).
    ours_ovov = ovov_of(problem.extras["eri"], nocc)
    ref_ovov = ovov_of(ao2mo.restore(1, ao2mo.kernel(mf.mol, mf.mo_coeff), mf.mo_coeff.shape[1]), nocc)

    def agreement(t2_ours, t2_ref):
        diff = abs(pair_energy(t2_ours, ours_ovov) - pair_energy(t2_ref, ref_ovov))
        assert diff < 1e-6, f"pair energies differ by {diff:.2e} Ha"
        return f"pair energies agree to {diff:.1e} Ha"

    ours, t2_mp2 = best_of(lambda: amplitudes.compute_t2(problem, "mp2_screened"))
    ref, t2_ref = best_of(pyscf_mp2)
    row("compute_t2 mp2 vs PySCF MP2", ours, ref, agreement(t2_mp2, t2_ref))
    ours, t2 = best_of(lambda: amplitudes.compute_t2(problem, "ccsd_screened"), repeat=1)
    ref, t2_ref = best_of(pyscf_ccsd, repeat=1)
    row("compute_t2 ccsd vs PySCF CCSD", ours, ref, agreement(t2, t2_ref))
    ours, _ = best_of(lambda: amplitudes.compute_t2(problem, "ccd_screened"), repeat=1)
    row("compute_t2 ccd vs PySCF CCSD", ours, ref)

    # Pools over fixed amplitudes: the enumeration itself, without the amplitude solve.
    original = amplitudes.compute_t2
    amplitudes.compute_t2 = lambda p, k: t2
    try:
        for tol in (1e-3, 0.0):
            ours, pool = best_of(lambda: amplitudes.screened_doubles_pool(problem, kind="ccsd_screened", tol=tol))
            ref, expected = best_of(lambda: reference_screened(problem, t2, tol))
            assert pool == expected
            row(f"screened pool, tol={tol:g}", ours, ref, f"{len(pool)} generators")
    finally:
        amplitudes.compute_t2 = original
    ours, pool = best_of(lambda: amplitudes.screened_doubles_pool(problem, kind="all_doubles", tol=0))
    ref, expected = best_of(lambda: reference_all(problem), repeat=1)
    assert pool == expected
    row("all_doubles pool", ours, ref, f"{len(pool)} generators")


def main():
    keys, quick = molecule_selection(__doc__.splitlines()[0], MOLECULES)
    if quick:
        REPEAT[0] = 1
    for key in keys:
        run(key, quick)


if __name__ == "__main__":
    main()
