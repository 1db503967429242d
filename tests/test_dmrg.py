import json
import math
import os
import pathlib
import pickle
import sys
import subprocess
import tempfile

import numpy as np
import pytest
from pyscf import fci as pyscf_fci
from pyscf import gto, scf

import test_driver
from helpers import canonical_hamiltonian, casci_hamiltonian, run_under_address_limit, velnor_run
from velnor import cli, driver, memory, signals
from velnor.core import analysis, dmrg
from velnor.methods.base import Result
from velnor.report import body_rank, convergence_warnings, format_report, results_json

pytest.importorskip("pyblock2")

H2O_GEOMETRY = "O 0 0 0.11779; H 0 0.755453 -0.471161; H 0 -0.755453 -0.471161"


def write_input(tmp_path, extra):
    """The driver tests' H2O input (4e, 4o active) on the CPU backend."""
    return test_driver.write_input(tmp_path, backend="cpu", extra=extra)


def as_dict(op):
    return {t: complex(c) for t, c in op.terms.items()}


@pytest.fixture(scope="module")
def h2o():
    mol, mf, op, n = canonical_hamiltonian(H2O_GEOMETRY)
    return as_dict(op), 2 * n, mol.nelectron, mf


def test_whole_space_h2o_matches_exact_solver_and_pyscf(h2o, tmp_path, monkeypatch):
    op, n_spinorb, n_elec, mf = h2o
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    solve = dmrg.dmrg_solve(op, n_spinorb, n_elec, [60], n_sweeps=6)
    e_fci = pyscf_fci.FCI(mf).kernel()[0]
    assert solve.energy == pytest.approx(analysis.fci_energy(op, n_spinorb, n_elec), abs=1e-6)
    assert solve.energy == pytest.approx(e_fci, abs=1e-6)
    assert solve.bond_dims == [60] and len(solve.energies) == len(solve.discarded_weights) == 1
    assert list(tmp_path.iterdir()) == []  # the private scratch directory is gone


@pytest.fixture(scope="module")
def tamrin_exact(tmp_path_factory):
    """A two-rotation TAMRIN run on the exact solver, with a checkpoint after the first."""
    return driver.run_calculation(_calc(tmp_path_factory.mktemp("exact"), TAMRIN_RUN))[0]


TAMRIN_RUN = "n_generators 2\ncheckpoints 1"


def random_hermitian(n, seed, keep_sz):
    """A complex Hermitian one- and two-body operator on n spin-orbitals; with keep_sz false its
    one-body part mixes spins."""
    rng = np.random.default_rng(seed)
    op = {(): 0.3}
    for p in range(n):
        for q in range(n):
            if keep_sz and (p - q) % 2:
                continue
            c = complex(rng.normal(), rng.normal()) if p != q else complex(rng.normal())
            key, adj = ((p, 1), (q, 0)), ((q, 1), (p, 0))
            if adj in op:
                op[key] = op[adj].conjugate()
            else:
                op[key] = c
    for p, q, r, s in [(1, 0, 3, 2), (2, 1, 5, 0), (5, 2, 3, 0)]:
        c = complex(rng.normal(), rng.normal()) * 0.2
        op[((p, 1), (q, 1), (r, 0), (s, 0))] = c
        op[((s, 1), (r, 1), (q, 0), (p, 0))] = c.conjugate()
    return op


EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "h2o_sto3g.in"
N2_STRETCHED = "N 0 0 0; N 0 0 2.2"
CH2_GEOMETRY = "C 0 0 0; H 0 0.87 0.6; H 0 -0.87 0.6"


@pytest.fixture(scope="module")
def example_heff(tmp_path_factory):
    """The example input's effective Hamiltonian after 0, 1 and 2 TAMRIN steps (backend cpu)."""
    from velnor.input.parser import parse_file

    text = EXAMPLE.read_text()
    assert "n_generators    2" in text and "backend         cpu" in text
    out = {}
    for steps in (0, 1, 2):
        path = tmp_path_factory.mktemp(f"steps{steps}") / "h2o.in"
        path.write_text(text.replace("n_generators    2", f"n_generators    {steps}"))
        out[steps] = dict(driver.run_calculation(parse_file(path))[0].effective_hamiltonian)
    return out


def pyscf_lowest(integrals, n_alpha, n_beta):
    """PySCF's FCI: the lowest state of any total spin with these alpha and beta counts."""
    h1, eri, ecore = integrals
    return pyscf_fci.direct_spin1.FCI().kernel(h1, eri, h1.shape[0], (n_alpha, n_beta), ecore=ecore)[0]


def with_terms(op, extra):
    out = dict(op)
    for term, c in extra.items():
        out[term] = out.get(term, 0) + c
    return out


def _example(steps):
    def build(request):
        heff = request.getfixturevalue("example_heff")[steps]
        ref = None
        if steps == 0:  # the projection alone: PySCF's CASCI on the same orbitals
            ref = pyscf_lowest(casci_hamiltonian(H2O_GEOMETRY, 4, 4)[1], 2, 2)
        if steps == 2:
            assert body_rank(heff) == 3
        return heff, 8, 4, ref
    return build


def _casci(geometry, n_act, n_elec, basis="sto-3g", n_act_elec=None, extra=None):
    def build(request):
        op, integrals, _ = casci_hamiltonian(geometry, n_act, n_act_elec or n_elec, basis)
        ref = None if extra else pyscf_lowest(integrals, (n_elec + 1) // 2, n_elec // 2)
        return with_terms(op, extra or {}), 2 * n_act, n_elec, ref
    return build


def _given(op, n_spinorb, n_elec, ref=None):
    return lambda request: (op() if callable(op) else op, n_spinorb, n_elec, ref)


FLIP = {((0, 1), (1, 0)): 0.05, ((1, 1), (0, 0)): 0.05, ((2, 1), (7, 0)): 0.03, ((7, 1), (2, 0)): 0.03}
COMPLEX = {((0, 1), (2, 0)): 0.05j, ((2, 1), (0, 0)): -0.05j, ((1, 1), (3, 0)): 0.05j, ((3, 1), (1, 0)): -0.05j,
           ((2, 1), (5, 1), (5, 0), (0, 0)): 0.02j, ((0, 1), (5, 1), (5, 0), (2, 0)): -0.02j}
ODD_MODES = {((1, 1), (1, 0)): -1.0, ((3, 1), (3, 0)): -1.0, ((0, 1), (0, 0)): 0.3, ((2, 1), (2, 0)): 0.3,
             ((3, 1), (2, 1), (3, 0), (2, 0)): -0.7, ((0, 1), (2, 0)): 0.2, ((2, 1), (0, 0)): 0.2}

# (build, bond dimension): build(request) gives (operator, spin-orbitals, electrons, PySCF energy or None).
GROUND_CASES = {
    "example after 0 steps": (_example(0), 32),
    "example after 1 step": (_example(1), 32),
    "example after 2 steps (three-body)": (_example(2), 32),
    "LiH/6-31G RHF CAS(4,5), triplet 0.14 Ha above": (_casci("Li 0 0 0; H 0 0 1.6", 5, 4, "6-31g"), 32),
    "stretched N2 RHF CAS(6,6), triplet 3 mHa above": (_casci(N2_STRETCHED, 6, 6), 32),
    "CH2 RHF CAS(4,4), triplet ground state": (_casci(CH2_GEOMETRY, 4, 4), 32),
    "H2O CAS(4,4) operator, 3 electrons": (_casci(H2O_GEOMETRY, 4, 3, n_act_elec=4), 32),
    "H2O CAS(4,4) with spin-flipping terms": (_casci(H2O_GEOMETRY, 4, 4, extra=FLIP), 32),
    "H2O CAS(4,4) with complex Sz-conserving terms": (_casci(H2O_GEOMETRY, 4, 4, extra=COMPLEX), 32),
    "random complex, spin-flipping, 3 electrons": (_given(lambda: random_hermitian(6, 7, False), 6, 3), 8),
    "random complex, Sz-conserving, 3 electrons": (_given(lambda: random_hermitian(6, 7, True), 6, 3), 8),
    "random complex, Sz-conserving, 2 electrons": (_given(lambda: random_hermitian(6, 7, True), 6, 2), 8),
    "3 spin-orbitals, the lone beta one taken": (_given({((1, 1), (1, 0)): -1.0}, 3, 1, -1.0), 4),
    "5 spin-orbitals, ground state outside the reference's Sz": (_given(ODD_MODES, 5, 2, -2.0), 4),
}


@pytest.mark.parametrize("case", list(GROUND_CASES))
def test_ground_energy_equals_the_exact_solvers(request, case):
    """The lowest energy in fci_energy's sector, to 1e-6 Ha at a small bond dimension, for one-
    to three-body, real and complex, Sz-conserving or not, singlet and triplet ground states."""
    build, bond_dim = GROUND_CASES[case]
    op, n_spinorb, n_elec, ref = build(request)
    exact = analysis.fci_energy(op, n_spinorb, n_elec)
    if ref is not None:
        assert exact == pytest.approx(ref, abs=1e-8)
    solve = dmrg.dmrg_solve(op, n_spinorb, n_elec, [bond_dim], n_sweeps=8)
    assert solve.energy == pytest.approx(exact, abs=1e-6)
    assert solve.converged[-1] and solve.sweeps[-1] <= 8 and solve.bond_dims == [bond_dim]
    # the whole space, or a check from the state that says so
    assert solve.to_dict()["bond_dim_converged"]


# Schedules that start at bond dimension 1 or 2, each against the exact solver's state: the
# lowest of the reference's Sz block (no spin asked) or of the spin asked for.  The start keeps
# several states at its own bond dimension, so the first bond dimensions do not decide the state.
SCHEDULE_CASES = [
    ("example after 0 steps", [1, 100], None),          # water/STO-3G (4e,4o): once -74.5802
    ("example after 2 steps (three-body)", [2, 32], 0),
    ("LiH/6-31G RHF CAS(4,5), triplet 0.14 Ha above", [1, 32], 0),
    ("stretched N2 RHF CAS(6,6), triplet 3 mHa above", [2, 32], 0),
    ("CH2 RHF CAS(4,4), triplet ground state", [1, 32], None),
    ("CH2 RHF CAS(4,4), triplet ground state", [1, 32], 0),
    ("CH2 RHF CAS(4,4), triplet ground state", [2, 32], 2),
    ("H2O CAS(4,4) operator, 3 electrons", [1, 32], 1),
    ("H2O CAS(4,4) operator, 3 electrons", [2, 32], 3),
    ("random complex, spin-flipping, 3 electrons", [1, 8], 1),
    ("N2/6-31G RHF CAS(6,6)", [1, 100], 0),             # once 0.293 Ha above
]
GROUND_CASES["N2/6-31G RHF CAS(6,6)"] = (_casci("N 0 0 0; N 0 0 1.0976", 6, 6, "6-31g"), 64)


@pytest.mark.parametrize("case, schedule, two_s", SCHEDULE_CASES, ids=[f"{c}-{d}-2S={t}" for c, d, t in SCHEDULE_CASES])
def test_schedules_that_start_small_find_the_exact_solvers_state(request, case, schedule, two_s):
    build, _ = GROUND_CASES[case]
    op, n_spinorb, n_elec, _ = build(request)
    exact = analysis._exact_state(op, n_spinorb, n_elec, two_s=two_s)
    solve = dmrg.dmrg_solve(op, n_spinorb, n_elec, schedule, n_sweeps=8, two_s=two_s)
    assert solve.energy == pytest.approx(exact["energy"], abs=1e-6)
    assert solve.two_sz == exact["two_sz"]
    if exact["s2"] is not None:
        assert solve.s2 == pytest.approx(exact["s2"], abs=1e-4)
    assert solve.reference_energy == pytest.approx(exact["reference_energy"], abs=1e-12)
    assert max(solve.energies) <= solve.reference_energy + 1e-9


def local_field(orbitals, h):
    """h (n_alpha - n_beta) on each of these spatial orbitals: it keeps Sz and breaks S^2."""
    out = {}
    for p in orbitals:
        out[((2 * p, 1), (2 * p, 0))] = h
        out[((2 * p + 1, 1), (2 * p + 1, 0))] = -h
    return out


def s_squared(n_orb, c):
    """c S^2 on n_orb spatial orbitals, as OpenFermion writes it (c < 0 brings the higher spins down)."""
    import openfermion as of

    return {t: c * v for t, v in of.s_squared_operator(n_orb).terms.items()}


O2_AVAS = """$molecule
0 1
O 0 0 0
O 0 0 1.22
$end
$rem
method tamrin
n_generators 3
backend cpu
basis {basis}
active_space avas
avas_aos "O 2p"
orbital_opt false
$end
"""


@pytest.fixture(scope="module")
def o2_tamrin(tmp_path_factory):
    """The effective Hamiltonian of O2 at 1.22 Angstrom, asked as a singlet, after three TAMRIN
    rotations on the AVAS window of the O 2p orbitals (10 electrons on 7 orbitals), per basis: its
    lowest state is the triplet, then the two 1Delta_g components, split by the fold."""
    from velnor.input.parser import parse_file

    done = {}

    def get(basis):
        if basis not in done:
            path = tmp_path_factory.mktemp(basis) / "o2.in"
            path.write_text(O2_AVAS.format(basis=basis))
            result, problem = driver.run_calculation(parse_file(path))[:2]
            assert (2 * problem.n_act, problem.n_act_elec, problem.spin_2s) == (14, 10, 0)
            done[basis] = dict(result.effective_hamiltonian)
        return done[basis]

    return get


def _o2_tamrin(basis):
    return lambda request: (request.getfixturevalue("o2_tamrin")(basis), 14, 10, None)


# (build, 2S asked, schedule, tolerance in Ha): operators that break S^2, most of them with states of
# other spins below the state of the spin asked for in its block.
SPIN_CASES = {
    "H2O CAS(4,4), local field, singlet": (_casci(H2O_GEOMETRY, 4, 4, extra=local_field([1, 2], 0.02)), 0, [16], 1e-6),
    "H2O CAS(4,4), local field, triplet": (_casci(H2O_GEOMETRY, 4, 4, extra=local_field([1, 2], 0.02)), 2, [16], 1e-6),
    # a quintet and four triplets below the singlet: more states than the search once followed
    "H2O CAS(4,4), local field - 0.3 S^2, singlet": (
        _casci(H2O_GEOMETRY, 4, 4, extra=with_terms(s_squared(4, -0.3), local_field([1], 0.01))), 0, [16], 1e-6),
    "H2O CAS(4,4), local field - 0.3 S^2, triplet": (
        _casci(H2O_GEOMETRY, 4, 4, extra=with_terms(s_squared(4, -0.3), local_field([1], 0.01))), 2, [16], 1e-6),
    "CH2 CAS(4,4), local field, singlet above the triplet": (
        _casci(CH2_GEOMETRY, 4, 4, extra=local_field([1, 2], 0.01)), 0, [16], 1e-6),
    "O2 CAS(8e,6o), local field - 0.05 S^2, 1Delta_g above the triplet": (
        _casci("O 0 0 0; O 0 0 1.22", 6, 8, extra=with_terms(s_squared(6, -0.05), local_field([2, 3], 0.003))),
        0, [24], 1e-6),
    # the start's first state at D 16 was the upper 1Delta_g component (1.5 mHa above the lower);
    # D 20 holds it whole and truncates the lower one, within 7e-6 Ha
    "O2/STO-3G TAMRIN, singlet, D 20": (_o2_tamrin("sto-3g"), 0, [20], 2e-5),
    # once -149.5976442897, the upper 1Delta_g component, 3.0 mHa above
    "O2/6-31G TAMRIN, singlet, D 100, 200": (_o2_tamrin("6-31g"), 0, [100, 200], 1e-6),
}


@pytest.mark.parametrize("case", list(SPIN_CASES))
def test_an_operator_that_breaks_s2_gives_the_exact_solvers_state(request, case):
    """The lowest state of the spin asked for among the block's states, against the exact solver and
    this file's dense matrices: the states below it, of other spins, taken in turn and each
    projected out."""
    from test_analysis import reference_state, sector_matrix, spin_block

    build, two_s, schedule, tol = SPIN_CASES[case]
    op, n_spinorb, n_elec, _ = build(request)
    exact = analysis._exact_state(op, n_spinorb, n_elec, two_s=two_s)
    assert not exact["spin_symmetric"]
    energy, s2 = reference_state(op, n_spinorb, n_elec, two_s)
    assert exact["energy"] == pytest.approx(energy, abs=1e-8) and exact["s2"] == pytest.approx(s2, abs=1e-6)
    levels = np.linalg.eigvalsh(sector_matrix(op, spin_block(n_spinorb, n_elec, two_s)).toarray())
    below = int(np.sum(levels < energy - 1e-6))
    solve = dmrg.dmrg_solve(op, n_spinorb, n_elec, schedule, n_sweeps=8, two_s=two_s)
    assert solve.energy == pytest.approx(exact["energy"], abs=tol)
    assert solve.s2 == pytest.approx(exact["s2"], abs=1e-4)
    assert solve.root == below


# (operator, 2S asked, schedule, states the search follows (None: MAX_ROOTS)): operators whose states of the spin
# asked for all lie above the states the search follows.
BEYOND_THE_SEARCH = {
    "H2O CAS(4,4), local field - 0.3 S^2, singlet, two states followed": (
        SPIN_CASES["H2O CAS(4,4), local field - 0.3 S^2, singlet"][0], 0, [16], 2),
    # a quintet and 13 triplets below the lowest singlet, the 15th state of the block
    "H2O CAS(4,4), local field - S^2, singlet": (
        _casci(H2O_GEOMETRY, 4, 4, extra=with_terms(s_squared(4, -1.0), local_field([1], 0.01))), 0, [16], None),
}


@pytest.mark.parametrize("case", list(BEYOND_THE_SEARCH))
def test_a_search_that_ends_without_the_spin_asked_for_says_so(request, monkeypatch, case):
    """Past the states the search follows, none of which has the spin asked for, the lowest of them
    is the answer, said by its <S^2>: through the API with the RuntimeWarning of a run, in its words,
    and on the report's line of the energy.  A search that no state of the spin ends does not run
    through the block."""
    from test_analysis import sector_matrix, spin_block

    from velnor.report import solver_lines

    build, two_s, schedule, followed = BEYOND_THE_SEARCH[case]
    op, n_spinorb, n_elec, _ = build(request)
    if followed is not None:
        monkeypatch.setattr("velnor.core.dmrg.solve.MAX_ROOTS", followed)
    # the exact solver's state of the spin lies above every state the search follows
    exact = analysis._exact_state(op, n_spinorb, n_elec, two_s=two_s)
    levels = np.linalg.eigvalsh(sector_matrix(op, spin_block(n_spinorb, n_elec, two_s)).toarray())
    assert np.sum(levels < exact["energy"] - 1e-6) >= (followed or dmrg.MAX_ROOTS)
    with pytest.warns(RuntimeWarning) as api:
        solve = dmrg.dmrg_solve(op, n_spinorb, n_elec, schedule, n_sweeps=8, two_s=two_s)
    lowest = analysis._exact_state(op, n_spinorb, n_elec)  # the block's lowest state, of any spin
    assert solve.root == 0 and solve.s2 == pytest.approx(lowest["s2"], abs=1e-4)
    assert solve.energy == pytest.approx(lowest["energy"], abs=1e-6)
    assert not analysis._has_spin(solve.s2, two_s)

    class Solved:  # the run's solver, this solve done
        solves = [solve]

        def __call__(self, *args, **kwargs):
            return solve.energy

    with pytest.warns(RuntimeWarning) as run:
        driver.ToldSolves(Solved(), "DMRG solve", two_s)(op, n_spinorb, n_elec)
    said = [str(w.message) for w in api]
    assert said == [str(w.message) for w in run] and said == [
        f"the DMRG solve of 4 electrons on 8 spin-orbitals ended in a state with <S^2> = {solve.s2:.4f}, not of "
        "multiplicity 1 (2S = 0): the operator does not conserve S^2, and the lowest state of its block 2Sz = 0 is "
        "reported, no state of mostly that spin being found"]
    line = solver_lines({"name": "dmrg", "solves": [solve.to_dict()]})[-1]
    assert line.startswith(f"    energy {solve.energy:.10f} Ha at D {schedule[-1]}, ")
    assert line.endswith(f"; not a state of multiplicity 1 (2S = 0): <S^2> = {solve.s2:.4f}")


def _bond_solve(rows, check=None, extrapolate=False, n_spinorb=16, n_elec=10, two_sz=0):
    """A DMRG solve's dict of these (bond dimension, energy, discarded weight) rows, every one's
    sweeps converged, and of its check (bond dimension, energy) when one is given; its energy
    chosen as a solve chooses it."""
    solve = dmrg.DMRGSolve(n_spinorb, n_elec, [d for d, _, _ in rows], energies=[e for _, e, _ in rows],
                           discarded_weights=[w for _, _, w in rows], sweeps=[8] * len(rows),
                           last_changes=[1e-10] * len(rows), two_s=0, two_sz=two_sz, s2=0.0, spin_symmetric=True)
    if check is not None:
        solve.check_bond_dim = check[0]
        solve.check = {"bond_dim": check[0], "energy": check[1], "discarded_weight": 1e-6, "sweeps": 2}
    solve.choose_energy(extrapolate, dmrg.whole_space_bond_dim(n_spinorb, n_elec, two_sz))
    return solve.to_dict()


BOND_DIM_WARNING = "DMRG solve of 10 electrons on 16 spin-orbitals is not converged in the bond dimension: "
PRODUCT = "D 1 is a product state, which holds no correlation between sites and whose discarded weight says nothing"
NONE_HALF = "and no solve at a bond dimension of at least 2 and at most half of it shows its energy converged"
FAR = "more than 1 mHa: a smaller bond dimension's energy can lie far above a converged one's, so the change shows no error"
OH_ROWS = [(2, -74.3511380458, 0.0), (4, -74.3822873051, 2.685e-18), (8, -74.3822873046, 5.463e-20),
           (16, -74.3822873051, 1.616e-27)]
CH2_ROWS = [(2, -38.4348200260, 0.0), (4, -38.4354422082, 0.0), (8, -38.4354422082, 0.0), (16, -38.4354422082, 0.0)]
LARGE = (40, 20, 0)  # sites whose whole space lies far beyond the bond dimensions of these cases


def decider(d, larger):
    return (f"a solve at D {larger} after D {d} in dmrg_bond_dims would decide it: within 1 mHa of D {d} it is "
            f"converged, more than 1 mHa lower D {d} was not")


# (rows, check, extrapolate, sites (spin-orbitals, electrons, 2Sz), verdict in the bond dimension, fragments
# of its warning, or for "converged" of its evidence on the report's line): the figures of measured runs where
# named.
BOND_DIM_CASES = {
    # N2/6-31G at 1.65 Angstrom (10e,8o), SELVO: 198.8 mHa above the exact energy
    "D 1, N2 SELVO": ([(1, -108.6063368344, 0.194)], None, False, (16, 10, 0), "not converged",
                      [BOND_DIM_WARNING + PRODUCT + "; raise dmrg_bond_dims"]),
    "D 1, an open shell's determinant": ([(1, -149.55, 0.0)], None, False, (16, 10, 2), "not converged", [PRODUCT]),
    # the O2 singlet of the TAMRIN cases: 18.5 mHa above, and D 2 far above it
    "D 1, 2, 4, O2 singlet": ([(1, -149.4841543180, 0.2175), (2, -149.5472844819, 3.578e-4),
                               (4, -149.5821497817, 4.283e-4)], None, False, (14, 10, 0), "not tested",
                              [f"the energy lies 34.865 mHa below D 2, {FAR} of D 4", decider(4, 8)]),
    # O2/6-31G triplet (8e,8o) at 1.21 Angstrom, SELVO folding nothing, dmrg_bond_dims 4 and the solve's check at 2:
    # 61.0 mHa above CASCI with a discarded weight of 8e-6
    "one D and its check, O2 triplet": (
        [(4, -149.5749424030, 8.227e-6)], (2, -149.5664645597), False, (16, 8, 2), "not tested",
        [f"the energy lies 8.478 mHa below D 2 (its check, a compression of the state of D 4), {FAR} of D 4"]),
    # block2's two-site discarded weight bounds no variational energy's error
    "a discarded weight above the bound": ([(50, -1.0, 2e-3)], None, False, (16, 10, 0), "not tested",
                                           ["D 50 does not hold the whole space (D 130 would)", decider(50, 100)]),
    # H2/6-31G (2e,4o) at 0.74 Angstrom and D 2: discarded weight 4e-19 and 8.2 mHa above the exact energy, which
    # its check at D 4 finds
    "one D short of the whole space, weight 0, no check": (
        [(2, -1.1434342738, 4.3e-19)], None, False, (8, 2, 0), "not tested",
        ["DMRG solve of 2 electrons on 8 spin-orbitals is not tested for convergence in the bond dimension: D 2 "
         "does not hold the whole space (D 6 would), " + NONE_HALF + "; a small discarded weight does not: a state "
         "stuck at a small bond dimension discards next to nothing; " + decider(2, 4)]),
    "one D at rounding level, its check above it lower": (
        [(2, -1.1434342738, 4.3e-19)], (4, -1.1516725450), False, (8, 2, 0), "not tested",
        [f"the energy lies 8.238 mHa below D 2, {FAR} of its check at D 4 from the state of D 2",
         "solves at D 4 and then at D 6 in dmrg_bond_dims would decide it"]),
    # O2/STO-3G triplet (8e,6o) after two TAMRIN rotations at D 8: exact, 26.5 mHa below its check at D 4
    "one D at rounding level, its check above it no lower": (
        [(8, -147.7333756749, 1.6e-18)], (16, -147.7333756750), False, (12, 8, 2), "converged",
        ["D 8 discarded a weight of 1.6e-18, rounding of the density matrix, and its check at D 16 from the state of "
         "D 8 lowered the energy by 0.000 mHa, at most 1 mHa"]),
    # OH/STO-3G (5e,4o) at D 2: 0.47 mHa above the exact energy with a discarded weight of 0
    "one D at rounding level, its check above it 0.47 mHa lower": (
        [(2, -74.3769332585, 0.0)], (4, -74.3774059858), False, (8, 5, 1), "converged",
        ["the energy lies 0.473 mHa below D 2, within 1 mHa"]),
    "one D that holds the whole space": ([(6, -1.1511, 0.0)], None, False, (8, 2, 0), "converged",
                                         ["D 6 holds the whole space of the sector (from D 6)"]),
    "agreeing only with D 1": ([(1, -1.0, 0.0), (4, -1.0005, 1e-5)], None, False, (16, 10, 0), "not tested",
                               ["D 4 does not hold the whole space (D 130 would), " + NONE_HALF]),
    "a doubling pair within 1 mHa": ([(100, -1.0, 2e-4), (200, -1.0009, 5e-5)], None, False, LARGE, "converged",
                                     ["the energy lies 0.900 mHa below D 100, within 1 mHa"]),
    "a close pair within 1 mHa": ([(100, -1.0, 2e-4), (120, -1.0009, 5e-5)], None, False, LARGE, "not tested",
                                  ["D 120 does not hold the whole space", NONE_HALF, decider(120, 240)]),
    # N2/6-31G (10e,8o) at 1.1 Angstrom, dmrg_bond_dims 20,24: D 24 1.66 mHa above the exact energy
    "a close pair and the check at half the last": (
        [(20, -108.9588758787, 4.5e-5), (24, -108.9589071787, 8.5e-7)], (12, -108.9576530787), False, (16, 10, 0),
        "not tested", ["the energy lies 1.254 mHa below D 12 (its check, a compression of the state of D 24), " + FAR,
                       decider(24, 48)]),
    # N2/STO-3G (6e,6o) at 1.1 Angstrom, dmrg_bond_dims 20,24: D 24 exact to 1e-9 Ha, its check at 12 4.2 mHa above
    "an exact pair, the check at half the last far above": (
        [(20, -107.6231017719, 8.0e-4), (24, -107.6231017719, 3.0e-4)], (12, -107.6188781564), False, (12, 6, 0),
        "not tested", ["the energy lies 4.224 mHa below D 12 (its check, a compression of the state of D 24)",
                       decider(24, 48)]),
    # H10 at 2.2 Angstrom, STO-3G (10e,10o), the default 250: 0.59 mHa above FCI with a discarded weight of 2.9e-2,
    # its check at 125 30.8 mHa above it
    "the default D with a large weight, its check far above": (
        [(250, -4.7071200970, 2.94e-2)], (125, -4.6769426452), False, (20, 10, 0), "not tested",
        ["the energy lies 30.177 mHa below D 125 (its check, a compression of the state of D 250), " + FAR,
         decider(250, 500)]),
    # N2/cc-pVDZ (10e,10o) at D 250 and its check at D 125
    "one D, its check within 1 mHa": ([(250, -109.0480631700, 1.1e-7)], (125, -109.0480345090), False, LARGE,
                                      "converged", ["the energy lies 0.029 mHa below D 125 (its check, a compression of "
                                                    "the state of D 250), within 1 mHa"]),
    # N2/6-31G (10e,8o) at 2.0 Angstrom after three TAMRIN rotations, dmrg_bond_dims 20,24: D 24 21.9 mHa
    # above the exact energy
    "an energy that rises with the bond dimension": (
        [(20, -108.7267247529, 2.2e-3), (24, -108.7262669529, 3.2e-4)], (12, -108.7236013529), False, (16, 10, 0),
        "not converged", ["the energy rose by 0.458 mHa from D 20 to D 24, though a larger bond dimension holds every "
                          "state of a smaller one"]),
    "a check below that ends lower": ([(250, -1.0, 1e-6)], (125, -1.00001), False, LARGE, "not converged",
                                      ["the energy rose by 0.010 mHa from D 125 (its check, a compression of the state "
                                       "of D 250) to D 250"]),
    "a last one that holds the whole space": ([(1, -74.9, 0.0), (16, -74.98, 0.0)], None, False, (8, 4, 0),
                                              "converged", ["D 16 holds the whole space of the sector (from D 16)"]),
    "a last one that does not, on spin-orbital sites": (
        [(1, -74.9, 0.0), (8, -74.98, 0.0)], (16, -74.99), False, (8, 4, None), "converged",
        ["its check at D 16 from the state of D 8 holds the whole space of the sector (from D 16)"]),
    "spin-orbital sites, the whole space": ([(1, -74.9, 0.0), (16, -74.98, 0.0)], None, False, (8, 4, None),
                                            "converged", ["D 16 holds the whole space"]),
    # a product state's point of a large weight: no reliable fit, so D 40's energy, 0.5 mHa below D 20
    "extrapolated, D 1 fitted": ([(1, -1.0, 2e-3), (20, -1.1, 1e-5), (40, -1.1005, 1e-6)], None, True, (16, 10, 0),
                                 "converged", ["the energy lies 0.500 mHa below D 20, within 1 mHa"]),
    # a product state's point of no weight pulls the line up, above the lowest point: that point's energy
    "extrapolated above the lowest variational energy, D 1 fitted": (
        [(1, -1.05, 0.0), (20, -1.1, 1e-5), (40, -1.1005, 1e-6)], None, True, (16, 10, 0), "converged",
        ["the energy lies 0.500 mHa below D 20"]),
    # dws falling faster than the energy: the line rises toward zero weight
    "extrapolated above the lowest variational energy": (
        [(10, -149.62830, 9e-5), (15, -149.62852, 2.5e-5), (20, -149.62860, 6e-6), (30, -149.62868, 1e-6)], None, True,
        (16, 10, 2), "converged", ["the energy lies 0.160 mHa below D 15"]),
    # no interval: D 200's energy, 0.9 mHa below D 100
    "extrapolated through two points": ([(100, -1.0, 2e-4), (200, -1.0009, 5e-5)], None, True, LARGE, "converged",
                                        ["the energy lies 0.900 mHa below D 100"]),
    # OH/STO-3G (5e,4o) at 0.97 Angstrom after two TAMRIN rotations: D 4 to 16 exact, their weights rounding; the fit
    # of all four lies 10.5 mHa above them, its interval +/- 45 mHa
    "extrapolated, the last D holds the whole space": (OH_ROWS, None, True, (8, 5, 1), "converged",
                                                       ["D 16 holds the whole space of the sector (from D 8)"]),
    "extrapolated, rounding-level weights short of the whole space": (OH_ROWS, None, True, (16, 10, 0), "converged",
                                                                     ["the energy lies 0.000 mHa below D 8"]),
    # CH2/STO-3G (4e, 4o) triplet at 0.99 Angstrom from ROHF orbitals after four TAMRIN rotations with in-loop BLISS:
    # every discarded weight exactly 0 and D 2 above the rest, so no line can be fitted; once a run's error
    "extrapolated, every weight 0": (CH2_ROWS, None, True, (8, 4, 2), "converged",
                                     ["D 16 holds the whole space of the sector (from D 6)"]),
    "extrapolated, every weight 0 short of the whole space": (CH2_ROWS, None, True, LARGE, "converged",
                                                              ["the energy lies 0.000 mHa below D 8"]),
    # N2/6-31G (10e, 8o) at 1.1 Angstrom, SELVO, dmrg_bond_dims 48,8: D 48 0.012 mHa above CASCI, D 8 8.7 mHa; once
    # D 8's energy was the run's
    "a schedule that falls": ([(48, -108.9608503343, 1.240e-06), (8, -108.9521953083, 1.482e-04)], None, False,
                              (16, 10, 0), "not tested", [f"the energy lies 8.655 mHa below D 8, {FAR} of D 48",
                                                          decider(48, 96)]),
    "a schedule that falls after the whole space": ([(16, -74.98, 0.0), (1, -74.9, 0.0)], None, False, (8, 4, 0),
                                                    "converged", ["D 16 holds the whole space of the sector"]),
    "a fall within 1 mHa": ([(48, -1.0005, 1e-6), (24, -1.0, 1e-5)], None, False, LARGE, "converged",
                            ["the energy lies 0.500 mHa below D 24, within 1 mHa"]),
}


@pytest.mark.parametrize("case", list(BOND_DIM_CASES))
def test_the_verdict_in_the_bond_dimension_says_its_reasons(case):
    rows, check, extrapolate, (n_spinorb, n_elec, two_sz), verdict, fragments = BOND_DIM_CASES[case]
    expected = verdict == "converged"
    solve = _bond_solve(rows, check, extrapolate, n_spinorb, n_elec, two_sz)
    title = f"DMRG solve of {n_elec} electrons on {n_spinorb} spin-orbitals"
    solver = {"name": "dmrg", "solves": [solve]}
    result = Result(method="tamrin", backend="cpu", effective_hamiltonian={}, energy=solve["energy"],
                    reference_energy=-1.0, observables={})
    warnings, doubts = convergence_warnings(result, {}, solver)
    words = {"converged": "converged in", "not converged": "not converged in",
             "not tested": "not tested for convergence in"}[verdict]
    assert dmrg.bond_dim_verdict(solve)[0] == verdict and doubts == ([] if expected else [f"{words} the bond dimension"])
    # "converged" says its evidence on the energy's line; the others say every reason in one warning, none left beside
    # a verdict that contradicts it, and what would decide "not tested"
    report = format_report(result, None, solver=solver, warnings=warnings, doubts=doubts)
    fit = solve["extrapolation"]
    lowest = [row for row in rows if row[1] <= min(e for _, e, _ in rows) + 1e-8][-1]  # the latest of equal ones
    # the lowest variational energy, also where a later bond dimension ended above it, or the check's below it
    from_check = check is not None and check[1] < lowest[1] - 1e-8
    assert (solve["energy_from"] == "check") is from_check
    if from_check:
        lowest, named = (*check, 1e-6), f"its check at D {check[0]} from the state of D {rows[-1][0]}"
        source = f"at D {check[0]} (the check of D {rows[-1][0]})"
        assert solve["energy"] == check[1] and solve["energy_bond_dim"] == check[0]
    else:
        named = f"D {lowest[0]}"
        source = "extrapolated" if dmrg.extrapolated(fit) else f"at D {lowest[0]}"
    line = next(line for line in report.splitlines() if line.startswith("    energy "))
    assert line.startswith(f"    energy {solve['energy']:.10f} Ha {source}, {words} the bond dimension")
    # a last, smaller bond dimension more than 1 mHa above that energy is not converged, and said apart from it
    fallen = lowest[0] > rows[-1][0] and rows[-1][1] - lowest[1] > 1e-3
    assert (dmrg.last_above(solve) is not None) is fallen
    if fallen:
        assert warnings.pop() == (f"{title}: its last bond dimension, D {rows[-1][0]}, is not converged in the bond "
                                  f"dimension: {named} lies {(rows[-1][1] - lowest[1]) * 1e3:.3f} mHa lower, more "
                                  f"than 1 mHa, and its energy is the solve's")
        assert f"  {title}: its last bond dimension" in report
    assert len(warnings) == (not expected)
    said = line if expected else warnings[0]
    assert all(fragment in said for fragment in fragments)
    if not expected:
        assert warnings[0].startswith(f"{title} is {words} the bond dimension: ")
        assert warnings[0].endswith("; raise dmrg_bond_dims" if verdict == "not converged" else
                                    " more than 1 mHa lower D {} was not".format(solve["energy_bond_dim"]))
        assert line.endswith(" the bond dimension")
    assert headline(report) == f"downfolded energy  {solve['energy']:.10f} Ha" + ("" if expected else f" ({doubts[0]})")
    assert (f"check of D {rows[-1][0]}, from its state" in report) is (check is not None)
    doc = json.loads(results_json(result, None, solver=solver, warnings=warnings, doubts=doubts))
    assert doc["energy_converged"] is expected and doc["warnings"] == warnings
    if extrapolate and fit["energy"] is None:
        # no line through the points: the lowest variational energy, and why
        assert fit["note"] == ("every bond dimension (D 2, D 4, D 8, D 16) discarded a weight of 0.0e+00 while their "
                               "energies differ, so no line through them can be fitted")
        assert f"    no extrapolation: {fit['note']}; {fit['unused']}" in report
        assert solve["energy"] == lowest[1] and solve["energy_from"] == "variational"
        assert doc["solver"]["solves"][0]["extrapolation"]["energy"] is None
        return
    if extrapolate and not dmrg.extrapolated(fit):
        # the lowest variational energy, and why, rather than a line through points that carry nothing, lie above it or
        # are in doubt
        assert solve["energy"] == lowest[1] and solve["energy_from"] == "variational"
        assert f"    the extrapolation is not the energy: {fit['unused']}" in report
        assert doc["solver"]["solves"][0]["extrapolation"]["unused"] == fit["unused"]
        if rows is OH_ROWS:
            assert fit["unused"].startswith("D 16 holds the whole space" if n_spinorb == 8 else
                                            "D 16 discarded a weight of 1.6e-27, rounding of the density matrix")
            assert fit["energy"] == pytest.approx(rows[-1][1] + 0.0105, abs=1e-4)
        elif fit["energy"] > lowest[1]:
            assert fit["unused"].startswith(f"it lies {(fit['energy'] - lowest[1]) * 1e3:.3f} mHa above the lowest "
                                            f"variational energy, {lowest[1]:.10f} Ha at D {lowest[0]}, which is an "
                                            f"upper bound to the exact energy")
        else:
            assert fit["unused"].startswith("it is no reliable estimate: ")


def headline(report):
    """The report's line of the energy."""
    return next(line for line in report.splitlines() if line.startswith(("downfolded energy", "solved energy")))


@pytest.mark.parametrize("bond_dims, verdict, above, checked, warned", [
    ("1", "not converged", 5.8e-3, None, PRODUCT),  # a product state
    # one bond dimension too small for a check: 0.1 mHa above with a discarded weight of 8e-5
    ("2", "not tested", 1.0e-4, None, "D 2 does not hold the whole space (D 16 would), " + NONE_HALF),
    ("4", "converged", 0.0, 2, None),  # the solve's check at D 2 lies within 1 mHa
    ("1,16", "converged", 0.0, None, None),  # D 16 holds the four orbitals' whole space
    # the fit lies 0.048 mHa above D 6: D 6's energy, within 1 mHa of D 3
    ("2,3,4,6", "converged", 0.0, None, None),
])
def test_a_run_says_whether_its_energy_is_converged_in_the_bond_dimension(tmp_path, capsys, bond_dims, verdict,
                                                                          above, checked, warned):
    out, pkl = tmp_path / "res.json", tmp_path / "heff.pkl"
    extrapolate = "\ndmrg_extrapolate true" if bond_dims.count(",") > 1 else ""
    path = write_input(tmp_path, f"n_generators 1\ndownfold_solver dmrg\ndmrg_bond_dims {bond_dims}\ndmrg_n_sweeps 8"
                                 f"{extrapolate}\nsave_hamiltonian {pkl}\noutput {out}")
    assert cli.main(["run", str(path)]) == 0
    report = capsys.readouterr().out
    doc = json.loads(out.read_text())
    exact = analysis._exact_state(pickle.loads(pkl.read_bytes()), 8, 4, two_s=0)["energy"]
    assert doc["energy"] - exact == pytest.approx(above, abs=5e-5 if above else 1e-8)
    converged = verdict == "converged"
    solve = doc["solver"]["solves"][-1]
    assert solve["bond_dim_verdict"] == verdict and solve["bond_dim_converged"] is converged
    words = {"converged": "converged in", "not converged": "not converged in",
             "not tested": "not tested for convergence in"}[verdict]
    assert doc["energy_converged"] is converged
    assert headline(report).endswith("Ha" if converged else f"Ha ({words} the bond dimension)")
    assert [row["bond_dim"] for row in solve["bond_dims"]] == [int(d) for d in bond_dims.split(",")]
    assert solve["check_bond_dim"] == checked and (solve["check"] is None) is (checked is None)
    assert ("check of D 4, from its state" in report) is (checked is not None)
    source = f"at D {solve['bond_dims'][-1]['bond_dim']}"
    assert f"    energy {doc['energy']:.10f} Ha {source}, {words} the bond dimension" in report
    warnings = [w for w in doc["warnings"] if w.startswith("DMRG ")]
    assert len(warnings) == (warned is not None) and all(warned in w and w in report for w in warnings)
    if extrapolate:
        # the fit lies above the lowest variational energy: that energy is the energy, and the report says why
        unused = solve["extrapolation"]["unused"]
        assert solve["energy_from"] == "variational" and doc["energy"] == solve["bond_dims"][-1]["energy"]
        assert unused.startswith("it lies 0.048 mHa above the lowest variational energy")
        assert f"    the extrapolation is not the energy: {unused}" in report


def test_small_bond_dimensions_on_the_o2_singlet_are_not_called_converged(o2_tamrin):
    heff = o2_tamrin("6-31g")
    exact = analysis._exact_state(heff, 14, 10, two_s=0)["energy"]
    solve = dmrg.dmrg_solve(heff, 14, 10, [1, 2, 4], n_sweeps=8, two_s=0).to_dict()
    assert solve["energy"] - exact > 0.01  # once called converged, 18.8 mHa above
    # D 2 far above says nothing of D 4: no evidence either way
    assert solve["bond_dim_verdict"] == "not tested" and solve["energy_from"] == "variational"
    assert dmrg.bond_dim_verdict(solve)[1][0].startswith("the energy lies ")


def test_the_reference_energy_is_the_determinants_and_no_bond_dimension_ends_above_it(monkeypatch, h2o):
    """The sector's reference determinant against this file's matrix, and against block2's MPS of
    it; a bond dimension whose sweeps end above it hands the determinant on."""
    from test_analysis import sector_matrix, spin_block

    op, n_spinorb, n_elec, _ = h2o
    for two_s in (0, 2):
        dets = spin_block(n_spinorb, n_elec, two_s)
        n_alpha = (n_elec + two_s) // 2
        reference = sum(1 << (2 * i) for i in range(n_alpha)) | sum(1 << (2 * i + 1) for i in range(n_elec - n_alpha))
        k = dets.index(reference)
        diagonal = sector_matrix(op, dets)[k, k].real
        assert analysis._sector(op, n_spinorb, n_elec, two_s=two_s)["reference_energy"] == pytest.approx(diagonal, abs=1e-10)

    def stuck(self, ket, bond_dim):  # sweeps that never get below the determinant
        return self.reference_energy + 0.5, 1e-3, 3, 1.0

    monkeypatch.setattr(dmrg._Sweeps, "_sweep", stuck)
    solve = dmrg.dmrg_solve(op, n_spinorb, n_elec, [1, 8], n_sweeps=3, two_s=0)
    assert solve.energies == [solve.reference_energy] * 2 and solve.discarded_weights == [0.0, 0.0]
    assert solve.sweeps == [6, 6] and solve.converged == [True, True]
    assert solve.s2 == pytest.approx(0.0, abs=1e-12)  # the closed-shell determinant handed on


def test_the_start_runs_on_one_thread_at_its_own_bond_dimension(monkeypatch, example_heff):
    import block2

    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    seen = []
    call = dmrg._Sweeps._call

    def record(self, ket, bond_dim, noises, start=False):
        seen.append((start, bond_dim, block2.Global.threading.n_threads_global))
        return call(self, ket, bond_dim, noises, start)

    monkeypatch.setattr(dmrg._Sweeps, "_call", record)
    dmrg.dmrg_solve(example_heff[0], 8, 4, [2, 16], n_sweeps=2)
    n_start = sum(start for start, _, _ in seen)  # the states together, then each one swept alone
    assert 1 <= n_start <= 1 + dmrg.START_ROOTS
    assert set(seen[:n_start]) == {(True, dmrg.START_BOND_DIM, 1)}
    assert {threads for start, _, threads in seen[n_start:]} == {2} and not any(start for start, _, _ in seen[n_start:])


def test_a_solve_tells_its_sector_and_schedule_when_it_starts(example_heff):
    from velnor import progress

    lines = []
    with progress.listening(lines.append):
        dmrg.dmrg_solve(example_heff[0], 8, 4, [4, 8], n_sweeps=2, extrapolate_energy=True, two_s=2)
        dmrg.dmrg_solve(with_terms(example_heff[0], FLIP), 8, 4, [4], n_sweeps=2, two_s=0)
    starts = [line for line in lines if line.startswith("DMRG solve")]
    assert starts == [
        "DMRG solve: 4 electrons, the block 2Sz = 2 on 4 spatial-orbital sites, multiplicity 3 (2S = 2) asked "
        "(S^2 penalty); bond dimensions 4, 8, up to 2 sweeps each, extrapolated",
        "DMRG solve: 4 electrons, the whole 4-electron sector on 8 spin-orbital sites, multiplicity 1 (2S = 0) "
        "asked; bond dimensions 4, up to 2 sweeps each"]
    assert lines.index(starts[0]) == 0 and lines[1].startswith("DMRG D 4: ")
    # the check of the single bond dimension, once it is done
    second = lines[lines.index(starts[1]):]
    assert second[1].startswith("DMRG D 4: ") and second[2].startswith("DMRG check of D 4 at D 2, from its state: E = ")


def test_terms_enter_block2_as_its_integral_route_builds_them(tmp_path):
    """The spin-projected mapping of every term against block2's own integral route: the two MPOs
    agree on matrix elements between random states, also with each pair of creators swapped."""
    core = dmrg.require_block2()
    op, (h1, eri, ecore), _ = casci_hamiltonian(H2O_GEOMETRY, 4, 4)
    swapped = {}
    for term, c in op.items():
        if len(term) == 4:
            term, c = (term[1], term[0], term[2], term[3]), -c
        swapped[term] = c
    block2 = core.DMRGDriver(scratch=str(tmp_path), symm_type=core.SymmetryTypes.SZ, n_threads=1,
                             stack_mem=64 << 20)
    try:
        block2.initialize_system(n_sites=4, n_elec=4, spin=0)
        mpos = []
        for terms in (op, swapped):
            builder = block2.expr_builder()
            dmrg._add_terms(builder, dmrg._read_terms(terms, 8), True, False)
            mpos.append(block2.get_mpo(dmrg._finalized(builder), iprint=0))
        reference = block2.get_qc_mpo(h1e=h1, g2e=eri, ecore=ecore, iprint=0)
        bra = block2.get_random_mps(tag="BRA", bond_dim=16)
        ket = block2.get_random_mps(tag="KET", bond_dim=16)
        expected = block2.expectation(bra, reference, ket)
        assert abs(expected) > 1e-3
        for mpo in mpos:
            assert block2.expectation(bra, mpo, ket) == pytest.approx(expected, abs=1e-10)
    finally:
        block2.finalize()


def excitation_product(pairs, c):
    """c E_1 ... E_k + h.c. for the excitations E = a+_p a_q of the (p, q) pairs, each product
    written as it stands: 2k ladder operators in one term, on few sites, as a fold's terms are."""
    term = tuple(x for p, q in pairs for x in ((p, 1), (q, 0)))
    adjoint = tuple((m, 1 - a) for m, a in reversed(term))
    if term == adjoint:
        return {term: 2 * c.real}
    return {term: c, adjoint: c.conjugate()}


# (extra terms, electrons, 2S asked) on water's (4e, 4o) window: products of number operators and
# excitations, Sz-conserving (spatial-orbital sites) or flipping a spin (spin-orbital sites).
N012 = [(0, 0), (1, 1), (2, 2), (0, 0), (1, 1), (2, 2)]
HIGH_RANK_CASES = {
    "twelve operators, doublet of 3 electrons": (
        with_terms(excitation_product(N012, -0.05 + 0j),
                   excitation_product([(0, 0), (1, 1), (6, 2), (0, 0), (1, 1)], 0.03 + 0j)), 3, 1),
    "twelve operators, 4 electrons": (
        with_terms(excitation_product([(0, 0), (1, 1), (2, 2), (3, 3), (0, 0), (1, 1)], -0.05 + 0j),
                   excitation_product([(0, 0), (1, 1), (4, 2), (5, 3), (0, 0), (1, 1)], 0.03 + 0j)), 4, None),
    "twelve operators, spin-flipping, 3 electrons": (
        with_terms(excitation_product(N012, -0.05 + 0j),
                   excitation_product([(0, 0), (1, 1), (3, 2), (0, 0), (1, 1)], 0.03 + 0j)), 3, None),
}


@pytest.mark.parametrize("case", list(HIGH_RANK_CASES))
def test_high_rank_terms_are_solved(case):
    """Terms of up to twelve ladder operators on four sites (a TAMRIN fold of B/STO-3G after four
    rotations holds six-body terms; block2's own ordering of their operators took hours) against
    the exact solver, at the bond dimension that holds the whole space."""
    extra, n_elec, two_s = HIGH_RANK_CASES[case]
    op = with_terms(casci_hamiltonian(H2O_GEOMETRY, 4, 4)[0], extra)
    assert max(map(len, extra)) >= 10
    exact = analysis.fci_energy(op, 8, n_elec, two_s=two_s)
    plain = analysis.fci_energy(casci_hamiltonian(H2O_GEOMETRY, 4, 4)[0], 8, n_elec, two_s=two_s)
    assert abs(exact - plain) > 1e-4  # the high-rank terms matter
    solve = dmrg.dmrg_solve(op, 8, n_elec, [16], n_sweeps=8, two_s=two_s)
    assert solve.energy == pytest.approx(exact, abs=1e-6)


@pytest.mark.parametrize("signum, stop", [("SIGINT", KeyboardInterrupt), ("SIGTERM", signals.Terminated)])
def test_after_a_solve_the_signals_reach_python_again(example_heff, signum, stop):
    """The command's solve answers signals in their handler while block2 runs, and hands them back
    to Python after."""
    import signal

    previous = {sig: signal.signal(sig, signal.default_int_handler) for sig in signals.STOPPING}
    try:
        with pytest.raises(stop):
            with signals.handled(to_the_end=True):  # as the command's own process runs it
                dmrg.dmrg_solve(example_heff[0], 8, 4, [4], n_sweeps=1)
                os.kill(os.getpid(), getattr(signal, signum))
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)


def test_a_python_caller_keeps_its_interpreter_on_ctrl_c():
    """Outside the command a native call is not ended from the handler: Ctrl-C reaches the caller
    as KeyboardInterrupt once the call returns."""
    code = ("import os, signal, time\n"
            "from velnor import signals\n"
            "try:\n"
            "    with signals.answered_in_handler(None):\n"
            "        os.kill(os.getpid(), signal.SIGINT)\n"
            "        time.sleep(2)\n"
            "except KeyboardInterrupt:\n"
            "    print('caught')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    assert (done.returncode, done.stdout, done.stderr) == (0, "caught\n", "")


def test_too_few_sweeps_leave_the_bond_dimension_unconverged(example_heff, h2o):
    one = dmrg.dmrg_solve(example_heff[0], 8, 4, [16], n_sweeps=1)
    assert one.sweeps == [1] and one.converged == [False] and one.last_changes == [math.inf]
    op, n_spinorb, n_elec, _ = h2o
    rows = dmrg.dmrg_solve(op, n_spinorb, n_elec, [8], n_sweeps=2).to_dict()["bond_dims"]
    # the start's state at its own bond dimension, truncated to D 8, still moves by 4e-6 Ha
    assert rows[-1]["sweeps"] == 2 and rows[-1]["converged"] is False and rows[-1]["last_change"] > 100 * dmrg.SWEEP_TOL


@pytest.mark.parametrize("settings, warned, energy_converged", [
    ("dmrg_n_sweeps 1", "DMRG solve of 4 electrons on 8 spin-orbitals did not converge at D 8 (last change inf)",
     False),
    ("dmrg_n_sweeps 2\nsolve_full_dmrg true",
     "DMRG solve of the full working basis (full_dmrg_energy) did not converge at D 8 (last change", True),
])
def test_unconverged_sweeps_are_a_warning_with_progress_per_bond_dimension(tmp_path, capsys, settings, warned,
                                                                        energy_converged):
    out = tmp_path / "res.json"
    path = write_input(tmp_path, f"n_generators 1\ndownfold_solver dmrg\ndmrg_bond_dims 8\n{settings}\n"
                                 f"verbose 1\noutput {out}")
    assert cli.main(["run", str(path)]) == 0
    captured = capsys.readouterr()
    err, report = captured.err, captured.out
    doc = json.loads(out.read_text())
    assert doc["energy_converged"] is energy_converged
    # the energy's line names what did not converge: the sweeps, whatever the bond dimension's verdict
    assert ("Ha (not converged in the DMRG sweeps" in headline(report)) is not energy_converged
    last = doc["solver"]["solves"][-1]["bond_dims"][-1]
    assert (f"D      8  energy {last['energy']:.10f} Ha  discarded weight {last['discarded_weight']:.3e}  "
            f"sweeps {last['sweeps']}  " + ("converged" if last["converged"] else "not converged")) in report
    warnings = [w for w in doc["warnings"] if w.startswith(warned)]
    assert len(warnings) == 1 and warnings[0].endswith("raise dmrg_n_sweeps")
    solves = doc["solver"]["solves"] + ([doc["solver"]["full"]] if "full" in doc["solver"] else [])
    progress = [line for line in err.splitlines() if "DMRG D " in line]
    rows = [row for solve in solves for row in solve["bond_dims"]]
    assert [row["bond_dim"] for row in rows] == [8] * len(solves) and len(progress) == len(rows)
    checks = [line for line in err.splitlines() if "DMRG check of D 8 at D " in line]  # once D 8 is done
    assert len(checks) == len(solves) and all(solve["check"]["bond_dim"] in (4, 16) for solve in solves)
    for line, row in zip(progress, rows):
        assert (f"DMRG D {row['bond_dim']}: E = {row['energy']:.10f} Ha, discarded weight "
                f"{row['discarded_weight']:.3e}, ") in line
        assert f", {row['sweeps']} sweeps, " in line
        change = row["last_change"] if row["last_change"] == "inf" else f"{row['last_change']:.1e}"
        assert line.endswith(" s") if row["converged"] else line.endswith(f", not converged (last change {change})")


@pytest.mark.parametrize("error", [RuntimeError("block2 failed"), KeyboardInterrupt()])
def test_scratch_and_stack_go_on_an_error(tmp_path, monkeypatch, error):
    import block2

    def fail(self, bond_dim):
        assert len(list(tmp_path.iterdir())) == 1  # the private scratch folder, during the solve
        raise error

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(dmrg._Sweeps, "bond_dimension", fail)
    with pytest.raises(type(error)):
        dmrg.dmrg_solve({((0, 1), (0, 0)): -1.0}, 4, 2, [4])
    assert list(tmp_path.iterdir()) == [] and block2.Global.frame is None


def _flat(n_spinorb):
    return {((p, 1), (p, 0)): -1.0 for p in range(n_spinorb)}


@pytest.mark.parametrize("args, free, error, fragment", [
    ((_flat(40), 40, 20, [1_000_000]), None, MemoryError, "DMRG at bond dimension 1000000 on 40 spin-orbitals "
                                                          "needs about"),
    ((_flat(8), 8, 4, [16]), 8 << 20, MemoryError, "for block2 (1 thread) but 8.0 MiB are available"),
    ((_flat(8), 8, 4, [3_000_000_000]), None, ValueError, "block2 takes bond dimensions up to 2147483647"),
    ((_flat(8), 8, 4, [16], 10**9), None, ValueError, "dmrg_n_sweeps must lie in 1..10000"),
])
def test_limits_are_one_line_errors_before_block2_starts(tmp_path, monkeypatch, args, free, error, fragment):
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    if free is not None:
        monkeypatch.setattr(memory, "available_memory", lambda: free)
    with pytest.raises(error) as info:
        dmrg.dmrg_solve(*args)
    assert fragment in str(info.value) and "\n" not in str(info.value)
    assert list(tmp_path.iterdir()) == []


def test_a_bond_dimension_beyond_the_space_is_the_whole_space():
    solve = dmrg.dmrg_solve(_flat(8), 8, 4, [2_000_000_000], n_sweeps=4)
    assert solve.energy == pytest.approx(-4.0, abs=1e-10) and solve.converged == [True]


def test_sweeps_reach_block2_in_bounded_calls(example_heff, monkeypatch):
    whole = dmrg.dmrg_solve(example_heff[1], 8, 4, [6, 16], n_sweeps=12)
    calls = []
    call = dmrg._Sweeps._call

    def record(self, ket, bond_dim, noises, start=False):
        calls.append((bond_dim, list(noises), getattr(ket, "nroots", 1), start))
        return call(self, ket, bond_dim, noises, start)

    monkeypatch.setattr(dmrg._Sweeps, "_call", record)
    monkeypatch.setattr("velnor.core.dmrg.sweeps.SWEEPS_PER_CALL", 4)
    chunked = dmrg.dmrg_solve(example_heff[1], 8, 4, [6, 16], n_sweeps=12)
    # the start keeps several states at its own bond dimension, sweeping them together and then
    # each one close to the lowest alone (none, or several), a call each; then one state goes on in
    # calls of at most 4 sweeps
    quiet = [0.0] * dmrg.START_SWEEPS
    n_start = sum(call[3] for call in calls)
    assert n_start != 2 and n_start <= 1 + dmrg.START_ROOTS
    assert calls[0] == (dmrg.START_BOND_DIM, [1e-4] + quiet[1:], dmrg.START_ROOTS, True)
    assert calls[1:n_start] == [(dmrg.START_BOND_DIM, quiet, 1, True)] * (n_start - 1)
    assert calls[n_start] == (6, [1e-4, 1e-4, 1e-4, 1e-5], 1, False)
    rest = calls[n_start:]
    assert max(len(call[1]) for call in rest) == 4 and all(call[2:] == (1, False) for call in rest)
    assert chunked.energies == pytest.approx(whole.energies, abs=1e-9) and chunked.converged == [True, True]
    assert chunked.energy == pytest.approx(analysis.fci_energy(example_heff[1], 8, 4), abs=1e-8)


@pytest.mark.parametrize("name, bond_dim, checked, noises", [
    ("N2/6-31G (10e,8o)", 16, 8, [0.0] * dmrg.CHECK_SWEEPS),  # a compression: no noise
    ("OH/STO-3G (5e,4o), two TAMRIN rotations", 4, 8, [dmrg.NOISES[0]] + [0.0] * (dmrg.CHECK_SWEEPS - 1)),
])
def test_a_single_bond_dimension_sweeps_once_and_is_checked_from_its_state(small_systems, monkeypatch, name, bond_dim,
                                                                          checked, noises):
    """The check costs a few sweeps from the converged state: the schedule's noisy sweeps run once, at
    the bond dimension asked for, and the check starts from that state, cut to half of it or given
    twice its room."""
    op, n_spinorb, n_elec, two_s, exact = small_systems(name)
    calls = []
    call = dmrg._Sweeps._call

    def record(self, ket, bond_dim, noises, start=False):
        calls.append((bond_dim, list(noises), start, ket.info.bond_dim))
        return call(self, ket, bond_dim, noises, start)

    monkeypatch.setattr(dmrg._Sweeps, "_call", record)
    solve = dmrg.dmrg_solve(op, n_spinorb, n_elec, [bond_dim], n_sweeps=8, two_s=two_s)
    swept = [c for c in calls if not c[2]]
    assert len(swept) == 2 and swept[0][:2] == (bond_dim, dmrg._noises(dmrg.sweep_schedule(8), 0, 8))
    assert swept[1][:2] == (checked, noises)
    assert sorted(solve.check) == ["bond_dim", "converged", "discarded_weight", "energy", "last_change", "sweeps"]
    assert solve.check["bond_dim"] == checked and solve.check["sweeps"] <= dmrg.CHECK_SWEEPS
    if checked < bond_dim:
        # the bond dimension's state cut to the check's before its sweeps: a compression, at or above it
        assert swept[1][3] == checked and solve.check["energy"] > solve.energies[-1] - dmrg.SWEEP_TOL
    else:  # the room of twice the bond dimension finds nothing below a state held whole
        assert solve.check["energy"] == pytest.approx(exact, abs=1e-6) == solve.energies[-1]


@pytest.mark.parametrize("headroom, expected", [(700 << 20, "energy -74.9706085"), (4 << 20, "MemoryError: DMRG")])
def test_address_space_limit(example_heff, tmp_path, headroom, expected):
    """Under an address-space limit block2 gets the stack that fits, or the solve is refused."""
    (tmp_path / "op.json").write_text(json.dumps([[list(map(list, t)), c.real] for t, c in example_heff[0].items()]))
    setup = f"""
        import json
        import block2
        from velnor.core import dmrg
        op = {{tuple(map(tuple, t)): c for t, c in json.load(open({str(tmp_path / "op.json")!r}))}}
    """
    body = """
        try:
            print("energy", dmrg.dmrg_solve(op, 8, 4, [16], n_sweeps=6).energy)
        except MemoryError as exc:
            print("MemoryError:", exc)
    """
    env = dict(os.environ, OMP_NUM_THREADS="1", TMPDIR=str(tmp_path))
    done = run_under_address_limit(setup, body, headroom, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith(expected)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["op.json"]


@pytest.mark.parametrize("op,message", [
    ({((0, 1), (1, 0)): 1.0}, "not Hermitian"),
    ({((0, 1), (2, 0)): 1j, ((2, 1), (0, 0)): 1j}, "not Hermitian"),
    ({((9, 1), (9, 0)): 1.0}, "outside 0..3"),
    ({((0, 1), (0, 0)): float("nan")}, "not finite"),
])
def test_refused_operators(op, message):
    with pytest.raises(ValueError, match=message):
        dmrg.dmrg_solve(op, 4, 2, [10])


def test_a_kessary_fold_reaches_dmrg_its_noise_dropped_as_the_exact_solver_drops_it(tmp_path, capsys):
    """A fold's noise cuts leave a non-Hermitian part (the cpu kernel drops a running sum below 1e-8
    inside each commutator): both solvers solve the Hermitian part, and the report says how large the
    part dropped was."""
    from helpers import velnor_run

    pkl = tmp_path / "heff.pkl"
    report, doc = velnor_run(tmp_path, capsys, "0 1\nLi 0 0 0\nH 0 0 1.6", method="kessary", backend="cpu",
                             active_space="manual", n_act=3, n_act_elec=2, orbital_opt="false",
                             kessary_residual_tol=0, downfold_solver="dmrg", dmrg_bond_dims="4,8",
                             save_hamiltonian=pkl)
    exact = analysis._exact_state(pickle.loads(pkl.read_bytes()), 6, 2, two_s=0)
    part = exact["nonhermitian"]
    assert 1e-8 < part["l1"] < part["bound"]  # LiH/STO-3G at 1.6 Angstrom: 5.1e-8
    assert doc["energy"] == pytest.approx(exact["energy"], abs=1e-8) and doc["energy_converged"]
    assert doc["solver"]["solves"][-1]["nonhermitian"] == pytest.approx(part, rel=1e-9)
    note = ("the operator solved had a non-Hermitian part within the noise that the cuts of a fold leave, and its "
            f"Hermitian part was solved: |H - H^dagger|_1 = {part['l1']:.3e} (|H|_1 = {part['operator_l1']:.3e}; "
            f"noise up to {part['bound']:.3e}, 1e-8 per term; refused above {part['limit']:.3e}, 1% of |H|_1 "
            f"without its constant)")
    assert doc["notes"] == [note] and f"note: {note}" in report and doc["warnings"] == []


@pytest.mark.parametrize("n_sweeps, phases", [
    (16, [(4, 1e-4), (4, 1e-5), (8, 0.0)]),
    (7, [(2, 1e-4), (1, 1e-5), (4, 0.0)]),
    (2, [(1, 1e-4), (1, 0.0)]),
    (1, [(1, 0.0)]),
    (10**12, [(25 * 10**10, 1e-4), (25 * 10**10, 1e-5), (5 * 10**11, 0.0)]),
])
def test_sweep_schedule_ends_without_noise(n_sweeps, phases):
    assert dmrg.sweep_schedule(n_sweeps) == phases
    assert dmrg._noises(phases, 3, 3) == [n for count, n in phases for _ in range(min(count, 6))][3:6]


def test_sweep_schedule_needs_a_sweep():
    with pytest.raises(ValueError, match="at least 1"):
        dmrg.sweep_schedule(0)


def test_extrapolation_of_a_noisy_line():
    rng = np.random.default_rng(3)
    dw = np.array([4e-5, 2.5e-5, 1.2e-5, 6e-6, 2e-6])
    e = -100.0 + 250.0 * dw + rng.normal(scale=2e-5, size=dw.size)
    fit = dmrg.extrapolate(dw, e)
    slope, intercept = np.polyfit(dw, e, 1)
    assert fit["energy"] == pytest.approx(intercept, abs=1e-10)
    assert fit["slope"] == pytest.approx(slope, rel=1e-8)
    low, high = fit["ci95"]
    assert low < -100.0 < high and low < fit["energy"] < high
    # The interval is t(0.975, 3) standard errors wide on each side.
    assert (high - low) / 2 == pytest.approx(3.182446305284263 * fit["std_error"], rel=1e-9)
    resid = e - (intercept + slope * dw)
    s = math.sqrt(resid @ resid / 3)
    assert fit["std_error"] == pytest.approx(s * math.sqrt(1 / 5 + dw.mean() ** 2 / ((dw - dw.mean()) ** 2).sum()))


def test_extrapolation_with_two_points_and_fewer():
    fit = dmrg.extrapolate([2e-5, 1e-5], [-1.0, -1.001])
    assert fit["energy"] == pytest.approx(-1.002) and fit["ci95"] is None and "no confidence interval" in fit["note"]
    with pytest.raises(ValueError, match="at least two"):
        dmrg.extrapolate([1e-5], [-1.0])
    with pytest.raises(ValueError, match="differ"):
        dmrg.extrapolate([1e-5, 1e-5], [-1.0, -1.1])
    # every bond dimension holding the whole state: its energy, nothing fitted
    same = dmrg.extrapolate([3e-23, 3e-23], [-74.98, -74.98])
    assert same["energy"] == -74.98 and same["ci95"] == (-74.98, -74.98) and "same state" in same["note"]


def _calc(tmp_path, extra):
    from velnor.input.parser import parse_file

    return parse_file(write_input(tmp_path, extra))


def test_dmrg_serves_every_checkpoint_of_a_run(tmp_path, tamrin_exact):
    exact = tamrin_exact
    calc = _calc(tmp_path, TAMRIN_RUN + "\ndownfold_solver dmrg\ndmrg_bond_dims 20,40\n"
                           "dmrg_n_sweeps 6\ndmrg_extrapolate true")
    result, _, _, _, solver = driver.run_calculation(calc)
    assert analysis._solver is None  # the routing ends with the run
    assert solver["name"] == "dmrg" and len(solver["solves"]) == 2
    assert [row["bond_dim"] for row in solver["solves"][-1]["bond_dims"]] == [20, 40]
    assert solver["solves"][-1]["extrapolation"]["points"] == 2
    assert result.energy == pytest.approx(exact.energy, abs=1e-6)
    traj = result.observables["trajectory"]
    for key, value in exact.observables["trajectory"].items():
        assert traj[key] == pytest.approx(value, abs=1e-6)


def test_full_dmrg_energy_in_report_and_json(tmp_path, capsys):
    out = tmp_path / "res.json"
    path = write_input(tmp_path, f"n_generators 0\nsolve_full_dmrg true\ndmrg_bond_dims 60\n"
                                 f"dmrg_n_sweeps 6\noutput {out}")
    assert cli.main(["run", str(path)]) == 0
    report = capsys.readouterr().out
    mol = gto.M(atom=H2O_GEOMETRY, basis="sto-3g", verbose=0)
    e_fci = pyscf_fci.FCI(scf.RHF(mol).run()).kernel()[0]
    doc = json.loads(out.read_text())
    assert doc["observables"]["full_dmrg_energy"] == pytest.approx(e_fci, abs=1e-6)
    assert doc["solver"]["full"]["bond_dims"][0]["bond_dim"] == 60
    assert "full_dmrg_energy" in report and "D     60" in report


@pytest.mark.parametrize("extra,fragment", [
    ("downfold_solver dmrg\ndmrg_extrapolate true", "needs at least two dmrg_bond_dims, got 1"),
    ("solve_full_dmrg true\ndmrg_n_sweeps 0", "dmrg_n_sweeps must lie between 1 and 1000"),
])
def test_settings_refused_before_work(tmp_path, capsys, extra, fragment, monkeypatch):
    monkeypatch.setattr("velnor.core.hamiltonian.build_problem", _never)
    assert cli.main(["run", str(write_input(tmp_path, extra))]) == 1
    err = capsys.readouterr().err
    assert fragment in err and len(err.strip().splitlines()) == 1


@pytest.mark.parametrize("extra,key", [("downfold_solver dmrg", "downfold_solver=dmrg"),
                                       ("solve_full_dmrg true", "solve_full_dmrg")])
def test_missing_block2_is_one_line_naming_the_extra(tmp_path, capsys, monkeypatch, extra, key):
    monkeypatch.setitem(sys.modules, "pyblock2", None)
    monkeypatch.setitem(sys.modules, "pyblock2.driver", None)
    monkeypatch.setattr("velnor.core.hamiltonian.build_problem", _never)
    assert cli.main(["run", str(write_input(tmp_path, extra))]) == 1
    err = capsys.readouterr().err.strip()
    assert len(err.splitlines()) == 1 and key in err and "pip install 'velnor[dmrg]'" in err


def _never(calc):
    raise AssertionError("the problem was built before the settings were checked")


@pytest.mark.parametrize("molecule, settings", [
    # one TAMRIN rotation: once -0.72618 Ha, the triplet of the sector, reported as converged
    ("0 1\nH 0 0 0\nH 0 0 0.74", {"n_act": 2, "n_act_elec": 2, "n_generators": 1, "dmrg_bond_dims": "1,4"}),
    # a triplet, and the full working basis solved for it too
    ("0 3\nH 0 0 0\nH 0 0 0.74", {"n_act": 2, "n_act_elec": 2, "n_generators": 1, "dmrg_bond_dims": "2,16",
                                    "reference": "rohf", "solve_full_dmrg": "true"}),
])
def test_a_dmrg_run_reports_the_exact_runs_state(tmp_path, capsys, molecule, settings):
    common = {"backend": "cpu", "basis": "6-31g", "active_space": "manual", "orbital_opt": "false", "verbose": 0}
    (tmp_path / "fci").mkdir()
    (tmp_path / "dmrg").mkdir()
    _, exact = velnor_run(tmp_path / "fci", capsys, molecule, **common,
                          **{k: v for k, v in settings.items() if not k.startswith(("dmrg", "solve_full"))})
    _, doc = velnor_run(tmp_path / "dmrg", capsys, molecule, **common, downfold_solver="dmrg", dmrg_n_sweeps=8,
                        **settings)
    assert doc["energy"] == pytest.approx(exact["energy"], abs=1e-8)
    assert doc["state"] == pytest.approx(exact["state"], abs=1e-6)
    assert not [w for w in doc["warnings"] if "DMRG" in w] and doc["energy_converged"]
    if "solve_full_dmrg" in settings:
        from pyscf import fci, gto, scf

        full = doc["solver"]["full"]
        assert (full["two_s"], full["two_sz"]) == (2, 2) and full["s2"] == pytest.approx(2.0, abs=1e-6)
        mf = scf.RHF(gto.M(atom="H 0 0 0; H 0 0 0.74", basis="6-31g", spin=2, verbose=0)).run()
        assert doc["observables"]["full_dmrg_energy"] == pytest.approx(fci.FCI(mf).kernel()[0], abs=1e-6)


@pytest.mark.parametrize("n_spinorb, n_elec, two_sz", [
    (8, 4, 0), (8, 2, 0), (8, 5, 1), (8, 3, 3), (10, 4, 2), (12, 6, 0),  # spatial-orbital sites, a block of Sz
    (8, 4, None), (9, 4, None), (7, 3, None),  # spin-orbital sites, the whole electron sector
])
def test_the_whole_space_bond_dimension_is_the_largest_rank_of_a_state_of_the_sector(n_spinorb, n_elec, two_sz):
    """The bond dimension an MPS needs for any state of the sector, against the ranks of a random
    state's coefficients split at each bond (modes 2p and 2p + 1 a spatial-orbital site)."""
    rng = np.random.default_rng(5)
    step = 1 if two_sz is None else 2
    states = [bits for bits in range(1 << n_spinorb) if bin(bits).count("1") == n_elec
              and (two_sz is None or sum((-1) ** p for p in range(n_spinorb) if bits >> p & 1) == two_sz)]
    ranks = []
    for cut in range(step, n_spinorb, step):
        split = np.zeros((1 << cut, 1 << (n_spinorb - cut)))
        for bits in states:
            split[bits & ((1 << cut) - 1), bits >> cut] = rng.normal()
        ranks.append(np.linalg.matrix_rank(split))
    assert dmrg.whole_space_bond_dim(n_spinorb, n_elec, two_sz) == max(ranks)


# Active windows after TAMRIN rotations (method tamrin, backend cpu, manual window, orbital_opt false):
# the molecule block and the rest of the settings.
TAMRIN_WINDOWS = {
    "N2/6-31G (10e,8o) at 2.0 A, three TAMRIN rotations": (
        "0 1\nN 0 0 0\nN 0 0 2.0", "basis 6-31g\nn_act 8\nn_act_elec 10\nn_generators 3"),
    "O2/STO-3G (8e,6o) triplet, two TAMRIN rotations": (
        "0 3\nO 0 0 0\nO 0 0 1.22", "basis sto-3g\nreference rohf\nn_act 6\nn_act_elec 8\nn_generators 2"),
    "OH/STO-3G (5e,4o), two TAMRIN rotations": (
        "0 2\nO 0 0 0\nH 0 0 0.97", "basis sto-3g\nreference rohf\nn_act 4\nn_act_elec 5\nn_generators 2"),
}
# CASCI windows on RHF or ROHF orbitals: geometry, active orbitals, active electrons, basis, 2S.
SMALL_SYSTEMS = {
    "H2/6-31G (2e,4o)": ("H 0 0 0; H 0 0 0.74", 4, 2, "6-31g", 0),
    "OH/STO-3G (5e,4o)": ("O 0 0 0; H 0 0 0.97", 4, 5, "sto-3g", 1),
    "N2/6-31G (10e,8o)": ("N 0 0 0; N 0 0 1.1", 8, 10, "6-31g", 0),
    "N2/STO-3G (6e,6o)": ("N 0 0 0; N 0 0 1.1", 6, 6, "sto-3g", 0),
    "H6 chain at 1.6 Angstrom, STO-3G (6e,6o)": ("; ".join(f"H 0 0 {1.6 * k}" for k in range(6)), 6, 6, "sto-3g", 0),
}


@pytest.fixture(scope="module")
def small_systems(tmp_path_factory):
    """(operator, spin-orbitals, electrons, 2S, the exact energy) per name, built once: the exact
    solver's energy, checked against PySCF's CASCI for the CASCI windows and against the TAMRIN run's
    own exact solve for the folded ones."""
    from pyscf import mcscf

    from velnor.input.parser import parse_file

    done = {}

    def get(name):
        if name in done:
            return done[name]
        if name in SMALL_SYSTEMS:
            geometry, n_act, n_elec, basis, spin = SMALL_SYSTEMS[name]
            op, _, mf = casci_hamiltonian(geometry, n_act, n_elec, basis, spin=spin)
            reference = mcscf.CASCI(mf, n_act, n_elec).kernel()[0]
        else:
            molecule, rem = TAMRIN_WINDOWS[name]
            path = tmp_path_factory.mktemp("window") / "run.in"
            path.write_text(f"$molecule\n{molecule}\n$end\n$rem\nmethod tamrin\nbackend cpu\nactive_space manual\n"
                            f"orbital_opt false\n{rem}\n$end\n")
            result, problem = driver.run_calculation(parse_file(path))[:2]
            op, n_act, n_elec, spin = dict(result.effective_hamiltonian), problem.n_act, problem.n_act_elec, problem.spin_2s
            reference = result.energy
        exact = analysis.fci_energy(op, 2 * n_act, n_elec, two_s=spin)
        assert exact == pytest.approx(reference, abs=1e-8)
        done[name] = (op, 2 * n_act, n_elec, spin, exact)
        return done[name]
    return get


N2 = "N2/6-31G (10e,8o)"
N2_STO3G = "N2/STO-3G (6e,6o)"
H6 = "H6 chain at 1.6 Angstrom, STO-3G (6e,6o)"
N2_FOLDED = "N2/6-31G (10e,8o) at 2.0 A, three TAMRIN rotations"
O2_FOLDED = "O2/STO-3G (8e,6o) triplet, two TAMRIN rotations"
OH_FOLDED = "OH/STO-3G (5e,4o), two TAMRIN rotations"
# Schedules against the exact solver: (system, bond dimensions asked, extrapolated, verdict, the bond dimension
# of the solve's check of the last one (None: none), mHa above the exact energy (None: more than 1), the start of
# the reason of the verdict or of why an extrapolation is not the energy).
VERDICT_CASES = {
    "single D too small for a check": (N2, [3], False, "not tested", None, None, "D 3 does not hold the whole space"),
    # 1.8 mHa above, discarded weight 2.6e-4: once "converged in the bond dimension", then "not converged" by a
    # change from its check that says nothing about D 16
    "single D, its check at half of it 6.9 mHa away": (N2, [16], False, "not tested", 8, None,
                                                       "the energy lies 6.88"),
    "single D, its check at half of it within 1 mHa": ("OH/STO-3G (5e,4o)", [4], False, "converged", 2, 0.0, None),
    # 1.66 mHa above with a discarded weight of 8.5e-7, 0.03 mHa from D 20: once "converged", then "not converged"
    "close pair": (N2, [20, 24], False, "not tested", 12, None, "the energy lies 1.25"),
    # exact to 1e-9 Ha, its compression to 12 4.2 mHa above: once "not converged"
    "close pair, exact": (N2_STO3G, [20, 24], False, "not tested", 12, 0.0, "the energy lies 4.22"),
    "single D, exact": (N2_STO3G, [24], False, "not tested", 12, 0.0, "the energy lies "),
    # exact to 1e-9 Ha with a discarded weight of 1.5e-2, D 8 34.9 mHa above: once "not converged"
    "doubling pair, exact, a large weight": (H6, [8, 16], False, "not tested", None, 0.0, "the energy lies 34.8"),
    "doubling pair": (N2, [36, 72], False, "converged", None, 0.0, None),
    # D 24 21.9 mHa above, 0.58 mHa above D 20: once "converged", then D 24's energy; D 20's is the lowest, and D 24,
    # not the energy's, has no check
    "rising energy": (N2_FOLDED, [20, 24], False, "not converged", None, None, "the energy rose by 0.58"),
    # exact with a weight of 2e-18, 26.5 mHa below a solve at D 4: once "not converged"
    "rounding-level weight, O2 triplet": (O2_FOLDED, [8], False, "converged", 16, 0.0, None),
    # exact with a weight of 1e-35, 31 mHa below a solve at D 2: once "not converged"
    "rounding-level weight, OH": (OH_FOLDED, [4], False, "converged", 8, 0.0, None),
    # a weight of 4e-19 at 8.2 mHa above the exact energy, which the check at D 4 reaches: once D 2's energy, "not
    # converged", now the check's
    "rounding-level weight of a stuck state": ("H2/6-31G (2e,4o)", [2], False, "not tested", 4, 0.0,
                                               "the energy lies 8.238 mHa below D 2"),
    "rounding-level weight of a stuck state, OH": (OH_FOLDED, [3], False, "not tested", 6, 0.0,
                                                   "the energy lies 10.9"),
    "whole space": ("H2/6-31G (2e,4o)", [6], False, "converged", None, 0.0, None),
    "the default bond dimension, the whole space": (N2, None, False, "converged", None, 0.0, None),
    "extrapolated to the whole space": ("OH/STO-3G (5e,4o)", [2, 4, 8, 16], True, "converged", None, 0.0,
                                        "D 16 holds the whole space of the sector (from D 8)"),
    "extrapolated, rounding-level weights": ("OH/STO-3G (5e,4o)", [2, 3, 4, 5], True, "converged", 8, 0.0,
                                             "D 5 discarded a weight of "),
    # the fit 0.754 mHa above the exact energy, D 48 0.012 mHa: once the energy, "converged", beside a warning
    # that called it unreliable; D 48 lies 1.3 mHa below D 24, which says nothing about D 48
    "extrapolated above the lowest variational energy": (N2, [16, 24, 32, 48], True, "not tested", None, 0.0121,
                                                         "it lies 0.742 mHa above the lowest variational energy"),
}


@pytest.mark.parametrize("case", list(VERDICT_CASES))
def test_an_energy_is_converged_in_the_bond_dimension_only_on_evidence(small_systems, case):
    from velnor.input.keywords import KEYWORDS

    name, bond_dims, extrapolate, verdict, checked, above, why = VERDICT_CASES[case]
    op, n_spinorb, n_elec, two_s, exact = small_systems(name)
    if bond_dims is None:
        bond_dims = list(KEYWORDS["dmrg_bond_dims"].default)
    solve = dmrg.dmrg_solve(op, n_spinorb, n_elec, bond_dims, n_sweeps=8, extrapolate_energy=extrapolate,
                            two_s=two_s).to_dict()
    assert [row["bond_dim"] for row in solve["bond_dims"]] == bond_dims
    assert solve["check_bond_dim"] == checked
    assert (solve["check"] or {}).get("bond_dim") == checked
    assert solve["bond_dim_verdict"] == verdict and solve["bond_dim_converged"] is (verdict == "converged")
    if above is None:
        assert solve["energy"] - exact > 1e-3
    else:
        assert solve["energy"] == pytest.approx(exact + above * 1e-3, abs=1e-6)
    if verdict == "converged":  # what the verdict claims
        assert abs(solve["energy"] - exact) <= dmrg.BOND_DIM_TOL
    fit = solve["extrapolation"]
    if extrapolate:
        # the lowest variational energy, the line through the points aside
        assert solve["energy_from"] == "variational" and solve["energy"] == solve["bond_dims"][-1]["energy"]
        assert fit["unused"].startswith(why) and abs(fit["energy"] - exact) > 1e-4
    elif why is not None:
        assert dmrg.bond_dim_verdict(solve)[1][0].startswith(why)
    # the lowest variational energy, or the extrapolation's
    assert solve["energy"] <= min(row["energy"] for row in solve["bond_dims"]) + dmrg.SWEEP_TOL
