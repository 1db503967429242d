"""SELVO and Ostrane on the reference backend "openfermion" and the CPU backend "cpu", same
problem, one process; SELVO's energies against PySCF's CASCI and FCI; and Ostrane's non-Hermitian
sector solve against the literal route through OpenFermion's sector matrix and SciPy/NumPy.

Table 1 -- H2O / 6-31G (13 orbitals) with a small manual active space: SELVO with the registry
defaults, Ostrane with the registry defaults except pool_tol 0.02 (the reference backend needs
minutes per transform once the cluster operator holds every double above 1e-3): one run per
backend and method.  The time is split into the amplitude solve (PySCF CCSD, the same on both
backends), the backend's similarity transform, and the projection with the exact solve ("other"
holds SELVO's own exact reference values); the table shows seconds per phase and the ratio
openfermion / cpu.

Table 2 -- the sector solve of a projected Ostrane Hamiltonian (H2O / STO-3G, active spaces of 5
and 6 orbitals; sectors of 252 determinants, dense path, and of 495 and 924, Arnoldi path): `_nonhermitian_ground_energy`
against get_number_preserving_sparse_operator(..., spin_preserving=False) followed by
numpy.linalg.eigvals or scipy.sparse.linalg.eigs, with the ratio and the energy difference.

Table 3 -- SELVO's fold (amplitudes -t2) on "cpu" against CASCI of the same (2e, 2o) window and
FCI of the whole basis, with the registry band (doubles wholly outside the window, 1e-3 <= |2 t2|
< 1e-2) and with every double that is not wholly inside the window (band [0, 1),
selvo_externals_only false): E - CASCI, the share of the CASCI -> FCI gap recovered, and the
exact change of the reference value.  Reference figures (this machine), every double:

    H2/6-31G    gap 19.281 mHa:  -19.155 mHa (0.9935), dE_hf -17.96 mHa
    LiH/STO-3G  gap 20.196 mHa:  -18.639 mHa (0.9229), dE_hf -18.51 mHa
    H2O/STO-3G  gap 48.382 mHa:  -37.244 mHa (0.7698), dE_hf -36.99 mHa

(with -2 t2 the same folds lay 1.42, 7.91 and 41.21 mHa above CASCI; the registry band folds
nothing on H2, whose window holds the occupied orbital, and recovers under 1 % on the others).

    .venv/bin/python bench/bench_selvo_ostrane.py [--threads N] [--quick]

--quick: table 1 on H2O / STO-3G, table 2 on its first sector, table 3 on LiH, each call once.
"""
import os
import sys
import time
import warnings
from math import comb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

import velnor.methods.ostrane as ot  # noqa: E402
import velnor.methods.selvo as sv  # noqa: E402
from common import Timed, casci_and_fci, clocked, molecule_selection, timed  # noqa: E402
from velnor.backends.corvath import Corvath  # noqa: E402
from velnor.backends.halvery import Halvery  # noqa: E402
from velnor.core.hamiltonian import build_problem  # noqa: E402
from velnor.input.keywords import Calculation  # noqa: E402

H2O = [("O", (0.0, 0.0, 0.117790)), ("H", (0.0, 0.755453, -0.471161)), ("H", (0.0, -0.755453, -0.471161))]
MOLECULES = {"h2o": ("H2O / 6-31G (4e, 4o)", H2O, "6-31g", 4, 4)}
QUICK_MOLECULE = ("H2O / STO-3G (4e, 4o)", H2O, "sto-3g", 4, 4)
REPEAT = [3]  # calls per timing of table 2 (--quick: 1)
PHASES = ["amplitudes", "transform", "projection+solve"]
TIMED = {"similarity_transform": "transform"}


def run_timed(module, cls, opts, problem, backend):
    clock = dict.fromkeys(PHASES, 0.0)
    names = ["compute_t2", "downfold_to_active"] + (["fci_energy"] if module is sv else
                                                    ["_nonhermitian_state", "_nonhermitian_ground_energy"])
    saved = {n: getattr(module, n) for n in names}

    module.compute_t2 = clocked(clock, "amplitudes", saved["compute_t2"])
    for n in names[1:]:
        setattr(module, n, clocked(clock, "projection+solve", saved[n]))
    try:
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = cls(opts).run(problem, Timed(backend, clock, TIMED))
        total = time.perf_counter() - t0
    finally:
        for n, fn in saved.items():
            setattr(module, n, fn)
    return result, clock, total


def problem_of(geometry, basis, n_act, n_act_elec):
    calc = Calculation.from_blocks({"geometry": geometry}, {"basis": basis, "active_space": "manual", "n_act": n_act,
                                                            "n_act_elec": n_act_elec, "orbital_opt": False}, {})
    return calc, build_problem(calc)


def table_methods(molecule):
    title, geometry, basis, n_act, n_act_elec = molecule
    calc, problem = problem_of(geometry, basis, n_act, n_act_elec)
    print(f"\n{title}: {problem.n_orb} orbitals, {len(problem.hamiltonian.terms)} Hamiltonian terms")
    cases = [("SELVO", sv, sv.SELVO, dict(calc.rem)),
             ("Ostrane", ot, ot.Ostrane, dict(calc.rem, pool_tol=0.02))]
    for label, module, cls, opts in cases:
        runs = {}
        for backend in (Halvery(), Corvath()):
            runs[backend.name] = run_timed(module, cls, opts, problem, backend)
        print(f"  {label} ({cluster_size(runs['cpu'][0])}): E(openfermion) - E(cpu) = "
              f"{runs['openfermion'][0].energy - runs['cpu'][0].energy:.2e}")
        print(f"    {'seconds':<18}{'openfermion':>14}{'cpu':>14}{'of/cpu':>10}")
        for phase in PHASES + ["other", "total"]:
            vals = {}
            for name, (_, clock, total) in runs.items():
                vals[name] = (total - sum(clock.values()) if phase == "other" else
                              total if phase == "total" else clock[phase])
            ratio = vals["openfermion"] / vals["cpu"] if vals["cpu"] > 0 else float("inf")
            print(f"    {phase:<18}{vals['openfermion']:>14.3f}{vals['cpu']:>14.3f}{ratio:>10.1f}")
        amp = {n: c["amplitudes"] for n, (_, c, _) in runs.items()}
        net = {n: t - amp[n] for n, (_, _, t) in runs.items()}
        print(f"    run without the shared amplitude solve: {net['openfermion']:.3f} s / {net['cpu']:.3f} s "
              f"= {net['openfermion'] / net['cpu']:.1f}x")


def cluster_size(result):
    o = result.observables
    return f"{o['n_folded']} doubles folded" if "n_folded" in o else f"{o['cluster_terms']} cluster terms"


def literal_route(op, n_spinorb, n_elec):
    import openfermion as of
    from scipy.sparse.linalg import eigs

    fo = of.FermionOperator()
    fo.terms = dict(op)
    m = of.linalg.get_number_preserving_sparse_operator(fo, n_spinorb, n_elec, spin_preserving=False)
    if m.shape[0] <= 256:
        w = np.linalg.eigvals(m.toarray())
    else:
        w = eigs(m, k=6, which="SR", return_eigenvectors=False, maxiter=5000)
    e = w[int(np.argmin(w.real))]
    return float(e.real), float(e.imag)


def table_sector(quick):
    print("\nNon-Hermitian sector solve (Ostrane's projected H2O / STO-3G Hamiltonian)")
    print(f"  {'sector':<16}{'dets':>6}{'terms':>7}{'literal s':>11}{'native s':>10}{'ratio':>8}{'|dE|':>10}")
    # (active orbitals, active electrons, electrons of the sector solved): the projection's own
    # sector, and neighbouring ones of the same operator to reach both solver paths
    for n_act, n_elec, n_e in [(5, 6, 5), (6, 8, 8), (6, 8, 6)][:1 if quick else None]:
        calc, problem = problem_of(H2O, "sto-3g", n_act, n_elec)
        real = ot._nonhermitian_ground_energy
        op, n_spinorb = ot.Ostrane(dict(calc.rem)).run(problem, Corvath()).effective_hamiltonian, 2 * problem.n_act
        t_lit, e_lit = timed(literal_route, op, n_spinorb, n_e, repeat=REPEAT[0])
        t_nat, e_nat = timed(real, op, n_spinorb, n_e, repeat=REPEAT[0])
        print(f"  {f'{n_e}e in {n_spinorb} so':<16}{comb(n_spinorb, n_e):>6}{len(op):>7}{t_lit:>11.4f}{t_nat:>10.4f}"
              f"{t_lit / t_nat:>8.1f}{abs(e_lit[0] - e_nat[0]):>10.1e}")


ACCURACY = {
    "H2/6-31G": ([("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))], "6-31g"),
    "LiH/STO-3G": ([("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.6))], "sto-3g"),
    "H2O/STO-3G": (H2O, "sto-3g"),
}


def table_accuracy(quick):
    print("\nSELVO against CASCI / FCI (PySCF), (2e, 2o), backend cpu")
    print(f"  {'molecule':<12}{'gap mHa':>9}  {'fold':<14}{'folded':>7}{'E - CASCI mHa':>15}{'recovered':>11}"
          f"{'dE_hf mHa':>11}")
    for label, (geometry, basis) in ACCURACY.items():
        if quick and label != "LiH/STO-3G":
            continue
        calc, problem = problem_of(geometry, basis, 2, 2)
        e_casci, e_fci = casci_and_fci(geometry, basis, problem, 2, 2)
        gap = e_casci - e_fci
        folds = [("registry band", {}),
                 ("every double", dict(selvo_band_lo=0.0, selvo_band_hi=1.0, selvo_externals_only=False))]
        for k, (name, opts) in enumerate(folds):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                r = sv.SELVO(dict(calc.rem, **opts)).run(problem, Corvath())
            o = r.observables
            head = f"{label:<12}{gap * 1e3:>9.3f}" if k == 0 else " " * 21
            print(f"  {head}  {name:<14}{o['n_folded']:>7}{(r.energy - e_casci) * 1e3:>15.3f}"
                  f"{(e_casci - r.energy) / gap:>11.4f}{o['dE_hf_mHa']:>11.2f}")


def main():
    keys, quick = molecule_selection(__doc__.split("\n\n")[0], MOLECULES)
    if quick:
        REPEAT[0] = 1
    for molecule in [QUICK_MOLECULE] if quick else [MOLECULES[key] for key in keys]:
        table_methods(molecule)
    table_sector(quick)
    table_accuracy(quick)


if __name__ == "__main__":
    main()
