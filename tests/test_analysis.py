import importlib.util
import itertools
import math
import os
import re
import subprocess
import sys
import textwrap
import types
import warnings

import numpy as np
import openfermion as of
import pytest
from helpers import canonical_hamiltonian, seconds_to_interrupt
from pyscf import fci, mcscf

from velnor.core.analysis import _as_fermion_operator, fci_energy
from velnor.downfold.projector import downfold_to_active

MOLECULES = {
    "h2": "H 0 0 0; H 0 0 0.74",
    "lih": "Li 0 0 0; H 0 0 1.6",
    "h2o": "O 0 0 0.1178; H 0 0.7555 -0.4712; H 0 -0.7555 -0.4712",
}


@pytest.fixture(scope="module", params=sorted(MOLECULES))
def molecule(request):
    return canonical_hamiltonian(MOLECULES[request.param])


def sector_ground(op, n_modes, n_elec, sz=None):
    """Ground energy of `op` among states with n_elec electrons (and 2*Sz = sz if given), densely."""
    mat = of.get_sparse_operator(of.FermionOperator() + op if not isinstance(op, dict) else _fo(op), n_modes).toarray()
    keep = []
    for state in range(2 ** n_modes):
        bits = [(state >> (n_modes - 1 - q)) & 1 for q in range(n_modes)]
        if sum(bits) != n_elec:
            continue
        if sz is not None and sum(bits[0::2]) - sum(bits[1::2]) != sz:
            continue
        keep.append(state)
    block = mat[np.ix_(keep, keep)]
    return np.linalg.eigvalsh(0.5 * (block + block.conj().T))[0]


def _fo(op):
    out = of.FermionOperator()
    for term, coeff in op.items():
        out += of.FermionOperator(term, coeff)
    return out


def test_fci_energy_equals_pyscf_fci(molecule):
    mol, mf, op, n = molecule
    e = fci_energy(op.terms, 2 * n, mol.nelectron)
    assert type(e) is float
    assert e == pytest.approx(fci.FCI(mf).kernel()[0], abs=1e-9)


def test_unrouted_solve_ignores_a_routed_solver(molecule):
    from velnor.core import analysis
    from velnor.core.dmrg import solving_with

    mol, mf, op, n = molecule
    with solving_with(lambda *args: 0.0):
        assert fci_energy(op.terms, 2 * n, mol.nelectron) == 0.0
        e = analysis._exact_energy(op.terms, 2 * n, mol.nelectron)
    assert e == pytest.approx(fci.FCI(mf).kernel()[0], abs=1e-9)


@pytest.mark.parametrize("name,n_core,n_act,n_act_elec", [("lih", 1, 3, 2), ("h2o", 2, 4, 6), ("h2o", 1, 5, 8)])
def test_projection_then_fci_equals_pyscf_casci(name, n_core, n_act, n_act_elec):
    mol, mf, op, n = canonical_hamiltonian(MOLECULES[name])
    problem = types.SimpleNamespace(n_core=n_core, n_act=n_act, occupied=set(range(mol.nelectron)))
    projected = downfold_to_active(op.terms, problem)
    cas = mcscf.CASCI(mf, n_act, n_act_elec)
    cas.verbose = 0
    assert fci_energy(projected, 2 * n_act, n_act_elec) == pytest.approx(cas.kernel()[0], abs=1e-9)


def test_large_sector_uses_the_iterative_solver():
    # LiH/6-31G: 11 orbitals, 4 electrons; the Sz sector holds 55 * 55 = 3025 determinants.
    mol, mf, op, n = canonical_hamiltonian(MOLECULES["lih"], "6-31g")
    e = fci_energy(op.terms, 2 * n, mol.nelectron)
    assert e == pytest.approx(fci.FCI(mf).kernel()[0], abs=1e-8)
    assert fci_energy(op.terms, 2 * n, mol.nelectron) == e  # reproducible to the bit


def test_sz_breaking_operator_uses_whole_electron_sector():
    # A one-body term that flips spin: lowest state of 1 electron in 4 spin-orbitals mixes Sz.
    op = {((0, 1), (1, 0)): 1.0, ((1, 1), (0, 0)): 1.0, ((2, 1), (2, 0)): 0.3}
    assert fci_energy(op, 4, 1) == pytest.approx(sector_ground(op, 4, 1), abs=1e-12)
    assert fci_energy(op, 4, 1) == pytest.approx(-1.0)
    # With the flip removed, only the reference's Sz sector counts (alpha electron).
    op2 = {((1, 1), (1, 0)): -2.0, ((0, 1), (0, 0)): 0.5}
    assert fci_energy(op2, 4, 1) == pytest.approx(0.0)  # beta orbital 1 is not in the sector


# An alpha hop between spatial orbitals 0 and 1: 3 electrons on 4 spin-orbitals have both alpha
# orbitals filled in the reference's block 2Sz = 1, where the hop does nothing.
ALPHA_HOP = {((0, 1), (2, 0)): -0.1, ((2, 1), (0, 0)): -0.1}


@pytest.mark.parametrize("extra, hermitian", [
    ({((1, 1), (0, 0), (3, 1), (3, 1)): 1.0}, True),  # a repeated creator: identically zero
    ({((3, 1), (1, 1), (0, 0), (0, 0)): 0.4}, True),  # a repeated annihilator
    ({((1, 1), (0, 0)): 0.0}, True),  # a spin flip with a zero coefficient
    ({((1, 1), (0, 0)): 0.3, ((0, 0), (1, 1)): 0.3}, True),  # a spin flip and its reordering: they cancel
    ({((0, 1), (2, 1)): 0.5}, False),  # two alpha creators: no element among 3 electrons
], ids=["repeated creator", "repeated annihilator", "zero coefficient", "cancelling pair", "number-changing"])
def test_the_sector_rule_reads_the_operator_not_its_writing(extra, hermitian):
    from velnor.core import analysis

    op = {**ALPHA_HOP, **extra}
    assert fci_energy(op, 4, 3) == fci_energy(ALPHA_HOP, 4, 3) == 0.0
    assert analysis._sector(op, 4, 3)["two_sz"] == 1
    if hermitian and importlib.util.find_spec("pyblock2"):  # the DMRG solver takes the same block
        from velnor.core.dmrg import dmrg_solve

        assert dmrg_solve(op, 4, 3, [4], n_sweeps=4).energy == pytest.approx(0.0, abs=1e-10)


def _noise(op, size):
    """`op` with i * size added to every coefficient: a term and its adjoint apart by 2 * size, as
    the noise cuts of a fold leave them when size is below 5e-9."""
    return {t: c + 1j * size for t, c in op.items()}


def H2O_OPERATOR():
    """Water's CASCI operator (4e, 4o) without its constant, in canonical normal order, each string
    once."""
    from helpers import casci_hamiltonian

    op = of.normal_ordered(_fo(casci_hamiltonian(MOLECULES["h2o"], 4, 4)[0]))
    return {t: complex(c) for t, c in op.terms.items() if t and abs(c) > 1e-14}


def _without_adjoints(op):
    """`op` with one string of each pair of adjoint strings: those whose creators' modes are not
    below their annihilators'."""
    return {t: c for t, c in op.items()
            if [m for m, a in t if a] >= [m for m, a in t if not a]}


# (operator, spin-orbitals, electrons, 2S, what both solvers do with its non-Hermitian part):
# nothing to drop; dropped as a fold's noise; dropped and warned of, as a truncation can leave it;
# refused, as no fold leaves it.
NONHERMITIAN_CASES = {
    "Hermitian": (H2O_OPERATOR, 8, 4, 0, None),
    # once refused by the DMRG solver alone (more than 1e-8 of |H|_1), the exact one taking its Hermitian part
    "the noise of a fold on every term": (lambda: _noise(H2O_OPERATOR(), 3e-9), 8, 4, 0, "noise"),
    # a budget truncation drops one of a term and its adjoint where its budget runs out
    "a term without its adjoint": (lambda: {**H2O_OPERATOR(), ((0, 1), (2, 0)): 1e-3}, 8, 4, 0, "warned"),
    "a non-unitary fold's size": (lambda: _noise(H2O_OPERATOR(), 1e-4), 8, 4, 0, "warned"),
    "an operator written without its adjoints": (lambda: _without_adjoints(H2O_OPERATOR()), 8, 4, 0, "refused"),
    "anti-Hermitian": (lambda: {**ALPHA_HOP, ((1, 1), (0, 0)): 0.2j, ((0, 1), (1, 0)): 0.2j}, 4, 3, None, "refused"),
}


@pytest.mark.parametrize("case", list(NONHERMITIAN_CASES))
def test_both_solvers_drop_a_non_hermitian_part_a_fold_can_leave_and_refuse_a_larger_one(case):
    """One rule for the exact and the DMRG solver: the Hermitian part is solved, against this file's
    dense matrix of it, and its figures say what was dropped; a part beyond a fold's noise is
    warned of, and one beyond anything a fold leaves refused."""
    import warnings

    from velnor.core import analysis

    build, n_spinorb, n_elec, two_s, kind = NONHERMITIAN_CASES[case]
    op = build()
    solvers = [lambda: analysis._exact_state(op, n_spinorb, n_elec, two_s=two_s),
               lambda: {"energy": fci_energy(op, n_spinorb, n_elec, two_s=two_s)}]
    if importlib.util.find_spec("pyblock2"):
        from velnor.core.dmrg import dmrg_solve

        solvers.append(lambda: dmrg_solve(op, n_spinorb, n_elec, [16], n_sweeps=6, two_s=two_s).to_dict())
    if kind == "refused":
        for solve in solvers:
            with pytest.raises(ValueError, match=r"^(fci_energy|dmrg): the operator is not Hermitian \(\|H - "
                                                 r"H\^dagger\|_1 = .*, 1% of its 1-norm without the constant, "
                                                 r"beyond anything a fold's truncation leaves, so its Hermitian part "
                                                 r"is another operator$"):
                solve()
        return
    exact = sector_ground(op, n_spinorb, n_elec, sz=two_s)
    for k, solve in enumerate(solvers):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            figures = solve()
        assert figures["energy"] == pytest.approx(exact, abs=1e-8)
        said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
        if k == 0:  # the figures alone: the API's solves warn
            assert said == []
        elif kind == "warned":  # what was solved and dropped, and how large; no cause, which a solve cannot know
            part = analysis._exact_state(op, n_spinorb, n_elec, two_s=two_s)["nonhermitian"]
            assert said == [f"the {'exact' if k == 1 else 'DMRG'} solve of {n_elec} electrons on {n_spinorb} "
                            "spin-orbitals solved the Hermitian part (H + H^dagger)/2 of an operator that is not "
                            f"Hermitian and dropped the rest, (H - H^dagger)/2: |H - H^dagger|_1 = {part['l1']:.3e} "
                            f"against |H|_1 = {part['operator_l1']:.3e}, more than the {part['bound']:.3e} that the "
                            "noise cuts of a fold leave"]
        else:
            assert said == []
        if "nonhermitian" not in figures:
            continue
        part = figures["nonhermitian"]
        if kind is None:
            assert part is None
            continue
        n_terms = len(op)  # written in canonical normal order, each string once
        assert part["bound"] == pytest.approx(1e-8 * n_terms + 1e-12 * part["operator_l1"], rel=1e-9)
        assert part["limit"] == pytest.approx(1e-2 * part["operator_l1"], rel=1e-9)
        if kind == "noise":
            assert part["l1"] == pytest.approx(2 * 3e-9 * n_terms, rel=1e-6) and part["l1"] < part["bound"]
            assert part["l1"] > 1e-8 * part["operator_l1"]
        else:
            assert part["bound"] < part["l1"] < part["limit"]


def test_a_spin_flip_written_out_of_order_still_breaks_sz():
    # a0 a+1 = -a+1 a0: with its adjoint, a real spin flip; the whole 3-electron sector is solved.
    op = {**ALPHA_HOP, ((0, 0), (1, 1)): -0.3, ((0, 1), (1, 0)): 0.3}
    assert fci_energy(op, 4, 3) == pytest.approx(sector_ground(op, 4, 3), abs=1e-12)
    assert fci_energy(op, 4, 3) < -0.1


@pytest.mark.parametrize("op, n_modes, n_elec", [
    ({((1, 1), (1, 0)): -1.0}, 3, 1),  # the lone beta orbital takes the electron
    ({((1, 1), (1, 0)): -1.0, ((3, 1), (3, 0)): -1.0, ((0, 1), (0, 0)): 0.3, ((2, 1), (2, 0)): 0.3,
      ((3, 1), (2, 1), (3, 0), (2, 0)): -0.7, ((0, 1), (2, 0)): 0.2, ((2, 1), (0, 0)): 0.2}, 5, 2),
])
def test_odd_spin_orbital_count_solves_the_whole_electron_sector(op, n_modes, n_elec):
    # Sz-conserving terms, but an unpaired spin-orbital: no Sz sector stands for the others.
    assert fci_energy(op, n_modes, n_elec) == pytest.approx(sector_ground(op, n_modes, n_elec), abs=1e-12)
    assert fci_energy(op, n_modes, n_elec) < sector_ground(op, n_modes, n_elec, sz=n_elec % 2) - 0.1


def test_fci_energy_random_hermitian_matches_dense():
    rng = np.random.default_rng(7)
    op = of.FermionOperator()
    for _ in range(30):
        p, q, r, s = rng.integers(0, 6, size=4)
        c = complex(rng.normal(), rng.normal())
        t = of.FermionOperator(((int(p), 1), (int(q), 1), (int(r), 0), (int(s), 0)), c)
        op += t + of.hermitian_conjugated(t)
    # Not normal-ordered input and no spin structure: whole 3-electron sector.
    raw = {k: v for k, v in op.terms.items()}
    assert fci_energy(raw, 6, 3) == pytest.approx(sector_ground(raw, 6, 3), abs=1e-10)


@pytest.mark.parametrize("n_spinorb,n_elec", [(4, 5), (4, -1), (-1, 0)])
def test_impossible_counts(n_spinorb, n_elec):
    with pytest.raises(ValueError, match="fci_energy"):
        fci_energy({(): 1.0}, n_spinorb, n_elec)


def test_constant_and_empty_operators():
    assert fci_energy({(): 2.5}, 4, 2) == 2.5
    assert fci_energy({}, 4, 2) == 0.0
    with pytest.raises(ValueError, match="outside"):
        fci_energy({((5, 1), (5, 0)): 1.0}, 4, 2)


def test_as_fermion_operator():
    op = {((1, 1), (0, 0)): 0.5j, (): 2}
    fo = _as_fermion_operator(op)
    assert isinstance(fo, of.FermionOperator)
    assert fo.terms == op and fo.terms is not op


# ---------------------------------------------------------------- projector

def dense_block(op, n_modes, n_core, n_act, occupied):
    """The block of the dense matrix of `op` with the external modes at their reference occupations."""
    mat = of.get_sparse_operator(_fo(op), n_modes).toarray()
    act = range(2 * n_core, 2 * (n_core + n_act))

    def index(active_bits):
        bits = [1 if p in occupied else 0 for p in range(n_modes)]
        for j, p in enumerate(act):
            bits[p] = active_bits[j]
        return int("".join(map(str, bits)), 2)

    states = list(itertools.product((0, 1), repeat=len(act)))
    idx = [index(s) for s in states]
    return mat[np.ix_(idx, idx)]


def random_operator(rng, n_modes, n_terms, max_len=6, number_conserving=False):
    op = {}
    for _ in range(n_terms):
        k = int(rng.integers(1, max_len // 2 + 1))
        modes = rng.integers(0, n_modes, size=2 * k)
        actions = [1] * k + [0] * k
        order = rng.permutation(2 * k)
        term = tuple((int(modes[i]), actions[i]) for i in order)
        op[term] = complex(rng.normal(), rng.normal())
    return op


@pytest.mark.parametrize("seed", range(4))
def test_projector_equals_dense_block(seed):
    rng = np.random.default_rng(seed)
    n_core, n_act, n_vir = 1, 2, 1
    n_modes = 2 * (n_core + n_act + n_vir)
    occupied = {0, 1, 2, 3}
    op = random_operator(rng, n_modes, 40)  # out of normal order, repeated modes, number-conserving
    op[()] = 0.7
    problem = types.SimpleNamespace(n_core=n_core, n_act=n_act, occupied=occupied)
    proj = downfold_to_active(op, problem)
    expected = dense_block(op, n_modes, n_core, n_act, occupied)
    got = of.get_sparse_operator(_fo(proj), 2 * n_act).toarray() if proj else np.zeros_like(expected)
    assert np.allclose(got, expected, atol=1e-10)
    for term, value in proj.items():
        assert type(value) is complex and abs(value) > 1e-12
        assert sum(a for _, a in term) * 2 == len(term)
        creators = [m for m, a in term if a == 1]
        annihilators = [m for m, a in term if a == 0]
        assert list(term) == [(m, 1) for m in creators] + [(m, 0) for m in annihilators]
        assert creators == sorted(creators, reverse=True) and annihilators == sorted(annihilators, reverse=True)


def test_projector_membership_decides_and_renumbering():
    # Core spin-orbital 1 empty in the reference: its number operator projects to 0, and the
    # pair a_1 a_1^dagger to 1.
    problem = types.SimpleNamespace(n_core=1, n_act=1, occupied={0})
    op = {((1, 1), (1, 0)): 2.0, ((1, 0), (1, 1)): 3.0, ((0, 1), (0, 0)): 5.0, ((3, 1), (2, 0)): 1.0,
          ((3, 1), (3, 0), (4, 1), (4, 0)): 7.0}
    assert downfold_to_active(op, problem) == {(): 8 + 0j, ((1, 1), (0, 0)): 1 + 0j}
    assert downfold_to_active({}, problem) == {}
    nothing = types.SimpleNamespace(n_core=0, n_act=0, occupied={0})
    assert downfold_to_active({((0, 1), (0, 0)): 1.5, (): 1}, nothing) == {(): 2.5 + 0j}


def test_projector_leaves_input_alone_and_drops_noise():
    problem = types.SimpleNamespace(n_core=0, n_act=2, occupied={0})
    op = {((1, 1), (0, 0)): 1e-13, ((0, 0), (0, 1)): 1.0}
    before = dict(op)
    assert downfold_to_active(op, problem) == {((0, 1), (0, 0)): -1 + 0j, (): 1 + 0j}
    assert op == before


def majorana_route(op, n_core, n_act, occupied):
    from velnor.downfold.majorana import downfold, expand_to_majorana, majorana_to_fermion

    return majorana_to_fermion(downfold(expand_to_majorana(op), n_core, n_act, set(occupied)), n_act)


def assert_same_operator(a, b, tol=1e-9):
    for term in set(a) | set(b):
        assert abs(a.get(term, 0) - b.get(term, 0)) < tol, term


@pytest.mark.parametrize("seed", range(3))
def test_projector_equals_majorana_route_on_random_operators(seed):
    rng = np.random.default_rng(100 + seed)
    n_core, n_act = 2, 2
    occupied = {0, 1, 2, 3, 4}
    op = random_operator(rng, 2 * (n_core + n_act + 2), 60)
    problem = types.SimpleNamespace(n_core=n_core, n_act=n_act, occupied=occupied)
    assert_same_operator(downfold_to_active(op, problem), majorana_route(op, n_core, n_act, occupied))


def test_projector_equals_majorana_route_on_a_molecule():
    mol, mf, op, n = canonical_hamiltonian(MOLECULES["h2o"])
    occupied = set(range(mol.nelectron))
    problem = types.SimpleNamespace(n_core=1, n_act=4, occupied=occupied)
    assert_same_operator(downfold_to_active(op.terms, problem), majorana_route(op.terms, 1, 4, occupied))


# A NaN or infinite coefficient is refused, never folded into an energy or dropped as noise.
NON_FINITE = [float("nan"), float("inf"), complex(0.0, float("-inf"))]
PROJECTION_PROBLEM = types.SimpleNamespace(n_core=1, n_act=1, occupied={0, 1, 2})


@pytest.mark.parametrize("bad", NON_FINITE, ids=repr)
@pytest.mark.parametrize(
    "name, call",
    [("fci_energy", lambda op: fci_energy(op, 4, 2)),
     # the bad term acts on a virtual mode, so the projection would remove it silently
     ("downfold_to_active", lambda op: downfold_to_active(op, PROJECTION_PROBLEM))],
)
def test_non_finite_coefficients_are_refused_naming_the_term(name, call, bad):
    op = {(): 1.0, ((0, 1), (0, 0)): -0.5, ((3, 1), (1, 0)): bad}
    with pytest.raises(ValueError) as err:
        call(op)
    assert str(err.value) == f"{name}: op has the non-finite coefficient {bad!r} on term ((3, 1), (1, 0))"


@pytest.mark.parametrize("route", ["native", "pyscf"])
def test_a_long_sector_solve_stops_at_an_interrupt(route):
    op = {((p, 1), (q, 0)): 0.1 for p in range(24) for q in range(24)}  # a sector of 853776 determinants
    if route == "native":
        op.update(NOT_TWO_BODY)
    assert seconds_to_interrupt(lambda: fci_energy(op, 24, 12)) < 1.0


# ---------------------------------------------------------------- larger sectors, solved without the matrix

# A term that is zero as an operator but has six factors: the operator stays the same, yet it is no
# longer a two-body one, so the native matrix-free solver handles it instead of PySCF's.
NOT_TWO_BODY = {((0, 1), (2, 1), (4, 1), (4, 0), (2, 0), (0, 0)): 0.0}


def sector_matrix(op, dets):
    """Sparse matrix of the Hermitian part of `op` among the determinants `dets` (bit p set:
    spin-orbital p occupied), built here by applying every term to every determinant."""
    from scipy import sparse

    dets = np.asarray(dets, dtype=np.int64)
    order = np.argsort(dets)
    rows, cols, vals = [], [], []
    for term, coeff in op.items():
        d, sign, ok = dets.copy(), np.ones(len(dets)), np.ones(len(dets), bool)
        for mode, action in reversed(term):
            bit = np.int64(1) << mode
            ok &= ((d & bit) != 0) != bool(action)
            sign *= (-1.0) ** np.bitwise_count(d & (bit - 1))
            d ^= bit
        pos = np.minimum(np.searchsorted(dets, d, sorter=order), len(dets) - 1)
        found = ok & (dets[order[pos]] == d)
        rows.append(order[pos[found]])
        cols.append(np.flatnonzero(found))
        vals.append(complex(coeff) * sign[found])
    m = sparse.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                          shape=(len(dets), len(dets)))
    return 0.5 * (m + m.conj().T)


def lowest(m):
    from scipy.sparse.linalg import eigsh

    if m.shape[0] <= 600:
        return np.linalg.eigvalsh(m.toarray())[0]
    return eigsh(m, k=1, which="SA", v0=np.ones(m.shape[0]), tol=1e-13)[0][0]


def random_many_body(rng, n_modes, n_terms, max_body, sz_conserving, complex_values):
    op = {}
    while len(op) < n_terms:
        k = int(rng.integers(1, max_body + 1))
        modes = rng.choice(n_modes, size=2 * k, replace=False)
        if sz_conserving and sum(m % 2 for m in modes[:k]) != sum(m % 2 for m in modes[k:]):
            continue
        term = tuple((int(m), 1) for m in modes[:k]) + tuple((int(m), 0) for m in modes[k:])
        c = complex(rng.normal(), rng.normal()) if complex_values else float(rng.normal())
        op[term] = c
    op[((1, 1), (1, 0), (0, 0), (0, 1))] = 0.4  # out of normal order
    return hermitian_part(op)


def hermitian_part(op):
    """(H + H^dagger) / 2 of a term mapping, each term with half its coefficient and its adjoint
    (written out, not reordered) with half the conjugate."""
    out = {}
    for term, c in op.items():
        adjoint = tuple((m, 1 - a) for m, a in reversed(term))
        out[term] = out.get(term, 0) + 0.5 * c
        out[adjoint] = out.get(adjoint, 0) + 0.5 * complex(c).conjugate()
    return out


@pytest.mark.parametrize("n_modes, n_elec, sz_conserving, complex_values", [
    (16, 8, True, False),    # Sz sector of 4 + 4 electrons: 4900 determinants
    (16, 7, True, True),     # 4 + 3 electrons: 1960 determinants, complex Hermitian part
    (14, 7, False, True),    # spin-flipping terms: the whole 7-electron sector, 3432 determinants
])
def test_many_body_operators_equal_dense_sector(n_modes, n_elec, sz_conserving, complex_values):
    rng = np.random.default_rng(n_modes * 10 + n_elec)
    op = random_many_body(rng, n_modes, 60, 3, sz_conserving, complex_values)
    if sz_conserving:
        n_alpha, n_beta = (n_elec + 1) // 2, n_elec // 2
        dets = [sum(1 << (2 * i) for i in a) | sum(1 << (2 * i + 1) for i in b)
                for a in itertools.combinations(range(n_modes // 2), n_alpha)
                for b in itertools.combinations(range(n_modes // 2), n_beta)]
    else:
        dets = [sum(1 << i for i in c) for c in itertools.combinations(range(n_modes), n_elec)]
    expected = lowest(sector_matrix(op, dets))
    assert fci_energy(op, n_modes, n_elec) == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("force_native", [False, True], ids=["pyscf", "native"])
def test_two_body_sector_equals_pyscf_fci_on_both_routes(force_native):
    # LiH/6-31G: 11 orbitals, 4 electrons: 3025 determinants in the Sz sector.
    mol, mf, op, n = canonical_hamiltonian(MOLECULES["lih"], "6-31g")
    terms = {**op.terms, **NOT_TWO_BODY} if force_native else op.terms
    assert fci_energy(terms, 2 * n, mol.nelectron) == pytest.approx(fci.FCI(mf).kernel()[0], abs=1e-9)


def test_spin_restricted_route_needs_the_eightfold_form():
    # A real, Sz-conserving two-body operator whose pair (0 1 | 2 3) lacks its partner (1 0 | 2 3):
    # it is solved natively, and its energy still equals the dense sector's.
    mol, mf, op, n = canonical_hamiltonian(MOLECULES["h2o"])
    terms = dict(op.terms)
    extra = {((4, 1), (3, 1), (1, 0), (6, 0)): 0.05, ((6, 1), (1, 1), (3, 0), (4, 0)): 0.05}
    for term, c in extra.items():
        terms[term] = terms.get(term, 0.0) + c
    n_alpha = n_beta = mol.nelectron // 2
    dets = [sum(1 << (2 * i) for i in a) | sum(1 << (2 * i + 1) for i in b)
            for a in itertools.combinations(range(n), n_alpha) for b in itertools.combinations(range(n), n_beta)]
    assert len(dets) == 441
    expected = lowest(sector_matrix(terms, dets))
    assert fci_energy(terms, 2 * n, mol.nelectron) == pytest.approx(expected, abs=1e-9)


def test_large_sector_solved_within_a_few_vectors():
    # (6e, 10o) of random real integrals given as 40,000 terms out of normal order: 14,400
    # determinants.  The stored sector matrix kept every term's every element (some 2.5e7 here, at
    # 24 bytes each, then copied twice); the matrix-free solve needs a few dozen vectors.
    script = textwrap.dedent("""
        import resource, sys
        import numpy as np
        import pyscf.lib  # loaded before the measurement
        from pyscf import fci
        from velnor.core.analysis import fci_energy

        n = 10
        rng = np.random.default_rng(5)
        h1 = rng.normal(size=(n, n)); h1 = h1 + h1.T
        eri = rng.normal(size=(n, n, n, n)) * 0.1
        eri = eri + eri.transpose(1, 0, 2, 3); eri = eri + eri.transpose(0, 1, 3, 2); eri = eri + eri.transpose(2, 3, 0, 1)
        op = {(): 0.5}
        for p in range(n):
            for q in range(n):
                for s in (0, 1):
                    op[((2 * p + s, 1), (2 * q + s, 0))] = h1[p, q]
        for p, q, r, t in np.ndindex(n, n, n, n):
            for s in (0, 1):
                for u in (0, 1):
                    op[((2 * p + s, 1), (2 * r + u, 1), (2 * t + u, 0), (2 * q + s, 0))] = 0.5 * eri[p, q, r, t]
        op[((0, 1), (2, 1), (4, 1), (4, 0), (2, 0), (0, 0))] = 0.0  # not two-body: the native route
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        e = fci_energy(op, 2 * n, 6)
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
        ref = fci.direct_spin1.FCI().kernel(h1, eri, n, (3, 3), ecore=0.5)[0]
        print(e - ref, grown)
    """)
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, env=env,
                         cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    diff, grown = out.stdout.split()
    assert abs(float(diff)) < 1e-9
    assert int(grown) < 80 * 14400 * 8  # peak growth within a few dozen vectors of the sector


# ---------------------------------------------------------------- one state for every route
#
# A run reports the lowest state of the spin its multiplicity names, of any spatial symmetry, on
# every route of the exact solver and by DMRG; a call that names no spin the lowest state of the
# reference determinant's Sz block.  The reference here: the Sz block's matrix and OpenFermion's
# S^2 operator, built in this file, diagonalised, and the lowest eigenvector whose <S^2> lies
# nearer S(S+1) than the other spins' values taken (each degenerate level resolved by S^2).

# The runs of the repro cases: (molecule block, $rem lines); the effective Hamiltonian each
# produces is solved again below on every route.
STATE_RUNS = {
    # triplet ground state below the singlet asked for, 3136 determinants: PySCF's route
    "CH2/6-31G (6e,8o) SELVO RHF": ("0 1\nC 0 0 0\nH 0 0.87 0.6\nH 0 -0.87 0.6",
                                    "method selvo\nbasis 6-31g\nn_act 8\nn_act_elec 6"),
    # a quintet below the triplet asked for, 1960 determinants of 2Sz = 2, not of PySCF's form
    "B2/STO-3G (6e,8o) multiplicity 3": ("0 3\nB 0 0 0\nB 0 0 1.59", "basis sto-3g\nn_act 8\nn_act_elec 6\nn_generators 2"),
    # SELVO with an empty band folds nothing: the CASCI Hamiltonian of the run's ROHF orbitals
    "N2/STO-3G (6e,6o) multiplicity 3": ("0 3\nN 0 0 0\nN 0 0 1.0976",
                                         "method selvo\nselvo_band_lo 10\nselvo_band_hi 20\nbasis sto-3g\nn_act 6\n"
                                         "n_act_elec 6"),
    "H2/6-31G multiplicity 3": ("0 3\nH 0 0 0\nH 0 0 0.74",
                                "method selvo\nselvo_band_lo 10\nselvo_band_hi 20\nbasis 6-31g\nn_act 4\nn_act_elec 2"),
    # the same, folded by TAMRIN (up to four-body terms): a triplet lowest in the block, which a
    # single-root solve from the closed-shell reference missed
    "CH2/6-31G (6e,8o) TAMRIN": ("0 1\nC 0 0 0\nH 0 0.8593 0.6\nH 0 -0.8593 0.6",
                                 "method tamrin\nbasis 6-31g\nn_act 8\nn_act_elec 6\nn_generators 4\ntrunc_eps 1e-7"),
    # a 2Pi level that the fold splits by 0.02 mHa (the fold conserves S^2: the penalised route,
    # 1568 determinants); the solve from the lowest determinant stayed in its upper component
    "NO/STO-3G (11e,8o) TAMRIN ROHF": ("0 2\nN 0 0 0\nO 0 0 1.154",
                                       "reference rohf\nmethod tamrin\nbasis sto-3g\nn_act 8\nn_act_elec 11\n"
                                       "n_generators 4"),
    # nothing to fold (no virtual orbitals): the CASCI Hamiltonian of the singlet's orbitals, whose
    # lower symmetry splits the 1D level; its lowest singlet lies 0.042 mHa below a degenerate pair
    # made of the open-shell determinants that are lowest on H's diagonal (PySCF's route, 3136
    # determinants)
    "S/6-31G (6e,8o) singlet": ("0 1\nS 0 0 0", "reference rohf\nmethod selvo\nselvo_band_lo 0\nselvo_band_hi 1\n"
                                                   "basis 6-31g\nn_act 8\nn_act_elec 6"),
    # triplet ground state below the singlet asked for
    "CH2/STO-3G (4e,4o) singlet": ("0 1\nC 0 0 0\nH 0 0.87 0.6\nH 0 -0.87 0.6",
                                   "basis sto-3g\nn_act 4\nn_act_elec 4\nn_generators 2"),
}


@pytest.fixture(scope="module")
def state_runs():
    """name -> (effective Hamiltonian, 2 n_act, n_act_elec, 2S, the run's energy), each run once."""
    import warnings

    from velnor import driver
    from velnor.input.parser import parse_text

    done = {}

    def get(name):
        if name not in done:
            molecule, rem = STATE_RUNS[name]
            text = (f"$molecule\n{molecule}\n$end\n$rem\nbackend cpu\nactive_space manual\norbital_opt false\n{rem}\n"
                    f"$end\n")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # open-shell references, SELVO's empty band
                result, problem, _, _, _ = driver.run_calculation(parse_text(text))
            done[name] = (dict(result.effective_hamiltonian), 2 * problem.n_act, problem.n_act_elec,
                          problem.spin_2s, result.energy)
        return done[name]

    return get


def spin_block(n_spinorb, n_elec, two_sz):
    """The determinants of 2Sz = two_sz (alpha on even, beta on odd spin-orbitals)."""
    n, n_alpha = n_spinorb // 2, (n_elec + two_sz) // 2
    return [sum(1 << (2 * i) for i in a) | sum(1 << (2 * i + 1) for i in b)
            for a in itertools.combinations(range(n), n_alpha)
            for b in itertools.combinations(range(n), n_elec - n_alpha)]


def reference_state(op, n_spinorb, n_elec, two_s, whole=False):
    """(energy, <S^2>) of the lowest state of spin two_s / 2 in the block 2Sz = two_s (or the
    lowest state of the whole sector), from this file's matrices."""
    from scipy.sparse.linalg import eigsh

    if whole:
        dets = [sum(1 << i for i in c) for c in itertools.combinations(range(n_spinorb), n_elec)]
    else:
        dets = spin_block(n_spinorb, n_elec, two_s)
    h = sector_matrix(op, dets)
    s2 = sector_matrix(of.s_squared_operator(n_spinorb // 2).terms, dets)
    if h.shape[0] <= 1200:
        w, v = np.linalg.eigh(h.toarray())
    else:
        w, v = eigsh(h, k=12, which="SA", v0=np.ones(h.shape[0]), tol=1e-13)
        order = np.argsort(w)
        w, v = w[order], v[:, order]
    if whole:
        return w[0], (v[:, 0].conj() @ (s2 @ v[:, 0])).real
    k = 0
    while k < len(w):
        level = np.flatnonzero(np.abs(w - w[k]) < 1e-8 * max(1.0, abs(w[k])))
        block = v[:, level]
        lowest = np.linalg.eigvalsh(block.conj().T @ (s2 @ block))[0].real
        if (two_s < 2 or 4 * lowest >= two_s ** 2) and 4 * lowest < (two_s + 2) ** 2:
            return w[k], lowest
        k = level[-1] + 1
    raise AssertionError("no state of that spin among the lowest states")


def spin_shifted(op, size=2e-3):
    """`op` with a one-body shift that tells the spins apart (it breaks S^2, keeps Sz)."""
    out = dict(op)
    for p in range(3):
        for spin, sign in ((0, 1.0), (1, -1.0)):
            key = ((2 * p + spin, 1), (2 * p + spin, 0))
            out[key] = out.get(key, 0) + sign * size * (p + 1)
    return out


def three_body_spin_break(op, size=1e-6):
    """`op` with a small three-body term and its adjoint that keep Sz and break S^2 (not of PySCF's
    form either)."""
    term, adjoint = ((5, 1), (2, 1), (0, 1), (7, 0), (2, 0), (0, 0)), ((0, 1), (2, 1), (7, 1), (0, 0), (2, 0), (5, 0))
    return {**op, term: size, adjoint: size}


def spin_flipped(op):
    """`op` with a small spin-flip one-body term (it breaks Sz: the whole sector is solved)."""
    return {**op, ((0, 1), (1, 0)): 0.01, ((1, 1), (0, 0)): 0.01}


# (run, operator change, 2S asked (None: the three-argument solve; "run": the run's), route,
# DMRG schedule): every route solves the state the reference names.
STATE_CASES = [
    ("CH2/6-31G (6e,8o) SELVO RHF", None, "run", "pyscf", None),
    ("CH2/6-31G (6e,8o) SELVO RHF", None, "run", "davidson", None),
    ("CH2/6-31G (6e,8o) SELVO RHF", None, "run", "dmrg", [1, 100]),
    ("CH2/6-31G (6e,8o) SELVO RHF", None, 2, "pyscf", None),
    ("CH2/6-31G (6e,8o) SELVO RHF", None, None, "pyscf", None),  # once an excited singlet
    ("CH2/6-31G (6e,8o) SELVO RHF", None, None, "davidson", None),
    ("CH2/6-31G (6e,8o) SELVO RHF", spin_shifted, "run", "davidson", None),
    ("CH2/6-31G (6e,8o) SELVO RHF", spin_shifted, "run", "dmrg", [100]),
    ("CH2/6-31G (6e,8o) SELVO RHF", three_body_spin_break, "run", "davidson", None),  # once the triplet
    ("CH2/6-31G (6e,8o) TAMRIN", None, None, "davidson", None),  # once the lowest singlet
    ("CH2/6-31G (6e,8o) TAMRIN", None, "run", "davidson", None),
    ("B2/STO-3G (6e,8o) multiplicity 3", None, "run", "davidson", None),
    ("B2/STO-3G (6e,8o) multiplicity 3", None, "run", "dmrg", [2, 100]),
    ("B2/STO-3G (6e,8o) multiplicity 3", None, None, "davidson", None),
    ("N2/STO-3G (6e,6o) multiplicity 3", None, "run", "dense", None),
    ("N2/STO-3G (6e,6o) multiplicity 3", None, "run", "dmrg", [1, 64]),
    ("H2/6-31G multiplicity 3", None, "run", "dense", None),
    ("H2/6-31G multiplicity 3", None, "run", "dmrg", [1, 4]),
    ("NO/STO-3G (11e,8o) TAMRIN ROHF", None, "run", "davidson", None),
    ("NO/STO-3G (11e,8o) TAMRIN ROHF", None, None, "davidson", None),
    ("NO/STO-3G (11e,8o) TAMRIN ROHF", None, "run", "dmrg", [64, 200]),
    ("S/6-31G (6e,8o) singlet", None, "run", "pyscf", None),  # once the degenerate pair
    ("S/6-31G (6e,8o) singlet", None, "run", "davidson", None),
    ("CH2/STO-3G (4e,4o) singlet", None, "run", "dense", None),
    ("CH2/STO-3G (4e,4o) singlet", None, "run", "dmrg", [2, 32]),
    ("CH2/STO-3G (4e,4o) singlet", None, None, "dense", None),
    ("CH2/STO-3G (4e,4o) singlet", spin_shifted, "run", "dense", None),
    ("CH2/STO-3G (4e,4o) singlet", spin_shifted, "run", "dmrg", [32]),
    ("CH2/STO-3G (4e,4o) singlet", spin_flipped, "run", "dense", None),
    ("CH2/STO-3G (4e,4o) singlet", spin_flipped, "run", "dmrg", [64]),
]


@pytest.mark.parametrize("run, change, two_s, route, schedule", STATE_CASES,
                         ids=[f"{c[0]}-{getattr(c[1], '__name__', 'as run')}-2S={c[2]}-{c[3]}" for c in STATE_CASES])
def test_every_route_solves_the_state_of_the_spin_asked_for(state_runs, run, change, two_s, route, schedule):
    from velnor.core import analysis

    op, n_spinorb, n_elec, run_two_s, run_energy = state_runs(run)
    if two_s == "run":
        two_s = run_two_s
    if change is not None:
        op = change(op)
    whole = change is spin_flipped
    if two_s is None:  # the lowest state of the reference determinant's block, of any spin
        dets = spin_block(n_spinorb, n_elec, n_elec % 2)
        expected, s2 = lowest(sector_matrix(op, dets)), None
    else:
        expected, s2 = reference_state(op, n_spinorb, n_elec, two_s, whole)
    if route == "dmrg":
        dmrg = pytest.importorskip("velnor.core.dmrg")
        pytest.importorskip("pyblock2")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            solve = dmrg.dmrg_solve(op, n_spinorb, n_elec, schedule, n_sweeps=8, two_s=two_s)
        assert solve.energy == pytest.approx(expected, abs=1e-6)
        assert solve.two_sz == (None if whole else two_s if two_s is not None else n_elec % 2)
        if s2 is not None:
            assert solve.s2 == pytest.approx(s2, abs=1e-4)
        assert solve.energy <= solve.reference_energy
        # as the exact solve says it, in the words of a run
        spin_missed = two_s is not None and s2 is not None and not analysis._has_spin(s2, two_s)
        assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == (
            [f"the DMRG solve of {n_elec} electrons on {n_spinorb} spin-orbitals ended in a state with "
             f"<S^2> = {solve.s2:.4f}, not of multiplicity {two_s + 1} (2S = {two_s}): the operator does not "
             "conserve Sz, so the lowest state of the whole electron sector is reported"] if spin_missed else [])
        return
    if route == "davidson":
        op = {**op, **NOT_TWO_BODY}  # not of PySCF's form, the same operator
    state = analysis._exact_state(op, n_spinorb, n_elec, two_s=two_s)
    assert state["route"] == route
    assert state["energy"] == pytest.approx(expected, abs=1e-8)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert fci_energy(op, n_spinorb, n_elec, two_s=two_s) == pytest.approx(expected, abs=1e-8)
    # a state without the spin asked for is said, one with it is not
    spin_missed = two_s is not None and state["s2"] is not None and not analysis._has_spin(state["s2"], two_s)
    assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == (
        [f"the exact solve of {n_elec} electrons on {n_spinorb} spin-orbitals ended in a state with "
         f"<S^2> = {state['s2']:.4f}, not of multiplicity {two_s + 1} (2S = {two_s}): the operator does not "
         "conserve Sz, so the lowest state of the whole electron sector is reported"] if spin_missed else [])
    if s2 is not None:
        assert state["s2"] == pytest.approx(s2, abs=1e-6)
        assert state["two_sz"] == (None if whole else two_s)
    if change is None and two_s == run_two_s:
        assert run_energy == pytest.approx(expected, abs=1e-8)  # what the run reported


@pytest.fixture(scope="module")
def h8_spin_split():
    """The H8 chain's (STO-3G, 1 Angstrom) Hamiltonian in its RHF orbitals with a one-body term
    that tells the spins apart (it breaks S^2, keeps Sz), as a fold by generators that are not
    spin-adapted does, by the strength `split` asked."""
    _, _, base, n = canonical_hamiltonian("; ".join(f"H 0 0 {i}.0" for i in range(8)))
    dets = spin_block(2 * n, 5, 1)  # the block of 5 electrons asked for below
    s2 = sector_matrix(of.s_squared_operator(n).terms, dets).real
    built = {}

    def build(split):
        if split not in built:
            op = dict(base.terms)
            for p in range(n):
                for spin, sign in ((0, 1.0), (1, -1.0)):
                    key = ((2 * p + spin, 1), (2 * p + spin, 0))
                    op[key] = op.get(key, 0.0) + sign * split * (p + 1) / n
            built[split] = op, 2 * n, sector_matrix(op, dets).real.toarray(), s2
        return built[split]

    return build


@pytest.mark.parametrize("split, weight, below", [(0.02, 0.1, 4), (0.02, 0.2, 21), (0.3, 0.3, 57), (0.3, 0.5, 134)])
def test_the_spin_asked_is_found_above_lower_states_of_other_spins(h8_spin_split, split, weight, below):
    """- weight * S^2 brings states of higher spin below the doublet asked for: 4 to 134 of them
    (21 more than a search among the lowest dozen states reaches).  The larger split mixes the
    doublet strongly with states of other spins a few mHa away (<S^2> 1.0 and 2.18, not 0.75),
    which the penalised guide alone leaves far from it.  The block of 5 electrons (1568
    determinants) is solved iteratively; the reference is its dense matrix, the lowest eigenvector
    whose <S^2> is nearest 3/4."""
    from velnor.core import analysis

    op, n_spinorb, h, s2_matrix = h8_spin_split(split)
    op = dict(op)
    for term, c in of.normal_ordered(of.s_squared_operator(n_spinorb // 2)).terms.items():
        op[term] = op.get(term, 0.0) - weight * c
    w, v = np.linalg.eigh(h - weight * s2_matrix.toarray())
    s2 = np.einsum("ik,ik->k", v, s2_matrix @ v)
    doublets = np.flatnonzero((s2 >= 0.25) & (s2 < 2.25))
    assert doublets[0] == below
    state = analysis._exact_state(op, n_spinorb, 5, two_s=1)
    assert (state["route"], state["determinants"], state["spin_symmetric"]) == ("davidson", 1568, False)
    assert state["energy"] == pytest.approx(w[below], abs=1e-9)
    assert state["s2"] == pytest.approx(s2[below], abs=1e-5)


# (run, geometry, 2S, n_act, (alpha, beta) electrons, basis, how far above the run a one-root CASCI
# ends: the README's figure)
UNFOLDED_RUNS = [
    ("N2/STO-3G (6e,6o) multiplicity 3", "N 0 0 0; N 0 0 1.0976", 2, 6, (4, 2), "sto-3g", 0.0),
    ("H2/6-31G multiplicity 3", "H 0 0 0; H 0 0 0.74", 2, 4, (2, 0), "6-31g", 0.0),
    ("S/6-31G (6e,8o) singlet", "S 0 0 0", 0, 8, (3, 3), "6-31g", 0.042e-3),  # on the degenerate pair
]


@pytest.mark.parametrize("name, geometry, spin, n_act, nelecas, basis, one_root_above", UNFOLDED_RUNS)
def test_unfolded_runs_equal_the_lowest_of_pyscfs_casci_roots_of_that_spin(state_runs, name, geometry, spin, n_act,
                                                                             nelecas, basis, one_root_above):
    """PySCF's CASCI with its spin penalty and up to eight roots, on the (RO)HF orbitals of the run:
    the lowest root of the spin asked."""
    from pyscf import gto, scf

    run_energy = state_runs(name)[4]
    mf = scf.RHF(gto.M(atom=geometry, basis=basis, spin=spin, verbose=0)).run()
    ss = spin / 2 * (spin / 2 + 1)

    def casci(nroots):
        cas = mcscf.CASCI(mf, n_act, nelecas)
        cas.verbose = 0
        cas.fcisolver = fci.addons.fix_spin_(fci.direct_spin1.FCI(), ss=ss)
        cas.fcisolver.nroots = nroots
        cas.kernel()
        return cas

    cas = casci(min(8, math.comb(n_act, nelecas[0]) * math.comb(n_act, nelecas[1])))
    of_spin = [e for e, c in zip(cas.e_tot, cas.ci) if abs(fci.spin_op.spin_square0(c, n_act, nelecas)[0] - ss) < 1e-4]
    assert run_energy == pytest.approx(min(of_spin), abs=1e-8)
    assert casci(1).e_tot - run_energy == pytest.approx(one_root_above, abs=1e-6)


@pytest.mark.parametrize("two_s, message", [
    (3, "6 electrons cannot have 2S = 3"),
    (8, "6 electrons cannot have 2S = 8"),
    (-2, "6 electrons cannot have 2S = -2"),
])
def test_a_spin_the_electrons_cannot_have_is_refused(two_s, message):
    with pytest.raises(ValueError, match=message):
        fci_energy({(): 1.0}, 12, 6, two_s=two_s)
    with pytest.raises(ValueError, match="the sector 2Sz = 6 of 6 electrons does not fit in 8 spin-orbitals"):
        fci_energy({(): 1.0}, 8, 6, two_s=6)


def test_sector_rule_for_other_solvers():
    from velnor.core import analysis

    op = {((0, 1), (0, 0)): -1.0, ((1, 1), (1, 0)): -1.0, ((2, 1), (2, 0)): -0.5, ((3, 1), (3, 0)): -0.5}
    rule = analysis._sector(op, 4, 2, two_s=2)
    assert rule["two_sz"] == 2 and (rule["n_alpha"], rule["n_beta"]) == (2, 0) and rule["spin_symmetric"]
    assert rule["reference"] == (0, 2) and rule["reference_energy"] == -1.5
    assert rule["spin_penalties"][0] == 1.0 and len(rule["spin_penalty_terms"]) == 4
    rule = analysis._sector({**op, ((0, 1), (0, 0)): -1.2}, 4, 2)  # alpha orbital 0 alone: S^2 broken
    assert rule["two_sz"] == 0 and rule["reference"] == (0, 1) and not rule["spin_symmetric"]
    assert rule["spin_penalties"] == [] and rule["spin_penalty_terms"] == {}
    assert analysis._sector(spin_flipped(op), 4, 2, two_s=0)["two_sz"] is None
    assert analysis._has_spin(0.0, 0) and not analysis._has_spin(1.0, 0) and analysis._has_spin(3.99, 2)
    assert not analysis._has_spin(0.9, 2)


def test_a_solve_whose_state_has_another_spin_warns_its_caller(state_runs):
    import warnings

    from velnor.core import analysis
    from velnor.states import spin_warning

    op, n_spinorb, n_elec, two_s, _ = state_runs("CH2/STO-3G (4e,4o) singlet")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fci_energy(op, n_spinorb, n_elec, two_s=two_s)  # its singlet is found: nothing to say
        fci_energy(spin_flipped(op), n_spinorb, n_elec)  # no spin asked for: nothing to say
    # A spin flip breaks Sz: the lowest state of the whole sector is a triplet.
    state = analysis._exact_state(spin_flipped(op), n_spinorb, n_elec, two_s=two_s)
    assert state["two_sz"] is None and state["s2"] == pytest.approx(2.0, abs=1e-3)
    with pytest.warns(RuntimeWarning) as caught:
        assert fci_energy(spin_flipped(op), n_spinorb, n_elec, two_s=two_s) == state["energy"]
    text = spin_warning("exact solve", {**state, "n_spinorb": n_spinorb, "n_elec": n_elec})
    assert text.startswith("the exact solve of 4 electrons on 8 spin-orbitals ended in a state with <S^2> = 2.0")
    assert [str(w.message) for w in caught] == [text] and caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="not of multiplicity 1"):
            fci_energy(spin_flipped(op), n_spinorb, n_elec, two_s=two_s)


# ---------------------------------------------------------------- the lowest component of a split level
#
# A small term that breaks a spatial symmetry splits a degenerate level slightly; a solve of one
# root from the lowest determinant stayed in that determinant's component, above the lowest.

def random_three_body(seed, n_spinorb, n_terms, size):
    """A Hermitian three-body term that conserves Sz (it breaks S^2 and the spatial symmetry)."""
    rng = np.random.default_rng(seed)
    out = {}
    while len(out) < 2 * n_terms:
        modes = [int(m) for m in rng.choice(n_spinorb, 6, replace=False)]
        if sum(m % 2 for m in modes[:3]) != sum(m % 2 for m in modes[3:]):
            continue
        c = size * rng.normal()
        term = tuple((m, 1) for m in modes[:3]) + tuple((m, 0) for m in modes[3:])
        adjoint = tuple((m, 1) for m in reversed(modes[3:])) + tuple((m, 0) for m in reversed(modes[:3]))
        out[term] = out.get(term, 0.0) + c
        out[adjoint] = out.get(adjoint, 0.0) + c
    return out


@pytest.fixture(scope="module")
def atom_casci():
    """atom -> the atom's 6-31G CASCI Hamiltonian (6e, 8o) on RHF orbitals: blocks of 3136 (2Sz = 0)
    and 2240 (2Sz = 2) determinants, solved iteratively; O's and S's 3P ground state lies below the
    1D level of the singlets."""
    from helpers import casci_hamiltonian

    built = {}

    def get(atom):
        if atom not in built:
            built[atom] = casci_hamiltonian(f"{atom} 0 0 0", 8, 6, "6-31g")[0]
        return built[atom]

    return get


# (atom, seed, size of the three-body term): the 1D level split by 0.02 to 0.4 mHa, its components
# mixed with the triplets by shares of 1e-5 to 1e-2 (<S^2>) that the spin penalty weighs more than
# their gaps.  The S^2-breaking search once ended on an upper component: O 0.15 mHa (seeds 0 to 2)
# and 0.037 mHa (seed 15) above the lowest singlet, S 0.14, 0.19 and 0.40 mHa.  Then, its follow
# stopping at a residual of 3e-6: O 1.2 microhartree above (seed 149, two levels 1.2 microhartree
# apart), 6.7 (seed 299, five singlets within 15 microhartree) and 126 (seed 192, a level its
# subspace had not grown to hold), S 6.7 (seed 226).
SPLIT_LEVELS = [("O", 0, 1e-2), ("O", 1, 1e-2), ("O", 2, 1e-2), ("O", 15, 3e-2), ("S", 16, 3e-2), ("S", 17, 3e-2),
                ("S", 23, 3e-2), ("O", 149, 3e-2), ("O", 299, 3e-2), ("O", 192, 3e-2), ("S", 226, 3e-2)]


@pytest.mark.parametrize("atom, seed, size", SPLIT_LEVELS)
def test_a_split_level_is_solved_to_its_lowest_component(atom_casci, atom, seed, size):
    from velnor.core import analysis

    op = dict(atom_casci(atom))
    for term, c in random_three_body(seed, 16, 20, size).items():
        op[term] = op.get(term, 0.0) + c
    expected, s2 = reference_state(op, 16, 6, 0)
    state = analysis._exact_state(op, 16, 6, two_s=0)
    assert state["route"] == "davidson"
    assert state["energy"] == pytest.approx(expected, abs=1e-7)
    assert state["s2"] == pytest.approx(s2, abs=1e-4)
    # the three-argument call: the lowest of the block, of any spin
    assert fci_energy(op, 16, 6) == pytest.approx(lowest(sector_matrix(op, spin_block(16, 6, 0))), abs=1e-7)


# ---------------------------------------------------------------- the lowest level of an open shell's spin
#
# An atom's open-shell ground level split by microhartrees, by terms that break S^2 or by a
# spin-free one: a native solve of one root, from the lowest determinant, ended on an upper level
# of the spin that its start held little of, at the ordinary residual of 3e-6.

def random_few_body(seed, n_spinorb, n_pairs, size):
    """Hermitian pairs of two- and three-body terms that conserve Sz (they break S^2 and the
    spatial symmetry)."""
    rng = np.random.default_rng(seed)
    out = {}
    while len(out) < 2 * n_pairs:
        k = int(rng.integers(2, 4))
        modes = [int(m) for m in rng.choice(n_spinorb, 2 * k, replace=False)]
        if sum(m % 2 for m in modes[:k]) != sum(m % 2 for m in modes[k:]):
            continue
        c = size * rng.normal()
        term = tuple((m, 1) for m in modes[:k]) + tuple((m, 0) for m in modes[k:])
        adjoint = tuple((m, 1) for m in reversed(modes[k:])) + tuple((m, 0) for m in reversed(modes[:k]))
        out[term] = out.get(term, 0.0) + c
        out[adjoint] = out.get(adjoint, 0.0) + c
    return out


def few_body_split(seed, op, integrals):
    """`op` with 100 pairs of random_few_body of 1e-4: it breaks S^2, so the spin is found by the
    solve of H's lowest state, which has it."""
    out = dict(op)
    for term, c in random_few_body(seed, 16, 100, 1e-4).items():
        out[term] = out.get(term, 0.0) + c
    return out


def spin_free_split(seed, op, integrals):
    """The operator of the spatial integrals with a random symmetric one-body term of 1e-6 added: it
    conserves S^2 (the spin is found by the penalty) and splits the levels of a spatial symmetry;
    written with a six-operator term that vanishes, for the native route."""
    from helpers import _openfermion_hamiltonian

    h1, eri, ecore = integrals
    a = np.random.default_rng(seed).normal(size=h1.shape)
    split = _openfermion_hamiltonian(ecore, h1 + 1e-6 * (a + a.T), eri)
    return {**{t: float(c.real) for t, c in split.terms.items()}, **NOT_TWO_BODY}


@pytest.fixture(scope="module")
def open_shell_casci():
    """atom -> (its 6-31G CASCI Hamiltonian on 8 ROHF orbitals, the spatial integrals, n_elec, 2S):
    F's doublet (7e: 3920 determinants in the block 2Sz = 1) and O's triplet (6e: 1960 in 2Sz = 2),
    each the lowest level of its block."""
    from helpers import casci_hamiltonian

    built, spins = {}, {"F": (7, 1), "O": (6, 2)}

    def get(atom):
        if atom not in built:
            n_elec, two_s = spins[atom]
            op, integrals, _ = casci_hamiltonian(f"{atom} 0 0 0", 8, n_elec, "6-31g", spin=two_s)
            built[atom] = (op, integrals, n_elec, two_s)
        return built[atom]

    return get


# (atom, split, seed, the weight of S- S+ that finds the spin): how far above the lowest level of
# the spin the solve once ended.
SPLIT_SPIN_LEVELS = [
    ("F", few_body_split, 28, 0.0),  # 7.7 microhartree, on the third level (the second 7.2 up)
    ("O", few_body_split, 268, 0.0),  # 9.2, on the third (7.2)
    ("O", few_body_split, 283, 0.0),  # 6.9, on the second
    ("F", spin_free_split, 244, 0.1),  # 4.3, on the second; the three-argument solve too
    ("O", spin_free_split, 3, 0.1),  # 7.9, on the third (4.2)
]


@pytest.mark.parametrize("atom, split, seed, penalty", SPLIT_SPIN_LEVELS,
                         ids=[f"{c[0]}-{c[1].__name__}-{c[2]}" for c in SPLIT_SPIN_LEVELS])
def test_the_lowest_level_of_the_spin_is_found_where_levels_lie_microhartrees_apart(open_shell_casci, atom, split,
                                                                                   seed, penalty):
    from velnor.core import analysis

    base, integrals, n_elec, two_s = open_shell_casci(atom)
    op = split(seed, base, integrals)
    expected, s2 = reference_state(op, 16, n_elec, two_s)
    state = analysis._exact_state(op, 16, n_elec, two_s=two_s)
    assert (state["route"], state["spin_penalty"]) == ("davidson", penalty)
    assert state["energy"] == pytest.approx(expected, abs=1e-7)
    assert state["s2"] == pytest.approx(s2, abs=1e-4)
    # the three-argument call: the lowest of the block 2Sz = n_elec mod 2, of any spin
    assert fci_energy(op, 16, n_elec) == pytest.approx(lowest(sector_matrix(op, spin_block(16, n_elec, n_elec % 2))),
                                                       abs=1e-7)


# ---------------------------------------------------------------- arguments and sizes

def test_a_long_term_with_repeated_operators_is_ordered_at_once():
    # (a0 a0+)^12 = 1 - n0: the exchanges that vanish are dropped as they arise
    long_term = ((0, 0), (0, 1)) * 12
    assert fci_energy({long_term: 1.0}, 2, 0) == 1.0
    assert fci_energy({long_term: 1.0}, 2, 1) == 0.0


@pytest.mark.parametrize("op, n_spinorb, n_elec, message", [
    ({((0, 1), (0, 0)): -1.0}, 64, 32,
     r"^the exact solve of 32 electrons on 64 spin-orbitals \(361297635242552100 determinants\) needs about .* are "
     r"available; solve a smaller sector"),
    ({((0, 1), (1, 0)): 1.0, ((1, 1), (0, 0)): 1.0}, 40, 20,  # Sz broken: the whole electron sector
     r"^the exact solve of 20 electrons on 40 spin-orbitals \(137846528820 determinants\) needs about"),
])
def test_a_sector_beyond_memory_is_refused_at_once(op, n_spinorb, n_elec, message):
    from helpers import run_under_address_limit

    body = (f"from velnor.core.analysis import fci_energy\ntry:\n    fci_energy({op!r}, {n_spinorb}, {n_elec})\n"
            f"except MemoryError as e:\n    print(e)\n")
    proc = run_under_address_limit("import velnor.core.analysis\n", body, 2**30, timeout=60,
                                   cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    assert re.search(message, proc.stdout), proc.stdout + proc.stderr


@pytest.mark.parametrize("args, kwargs, error, message", [
    (({((0, 1), (0, 0)): 1e308, ((1, 1), (1, 0)): 1e308}, 4, 2), {}, ValueError,
     "fci_energy: op overflows: its matrix in the sector of 2 electrons has elements beyond the float range"),
    (({((0, 1), (0, 0)): 1.0}, 0, 0), {}, ValueError,
     "fci_energy: term acts on spin-orbital 0, but n_spinorb is 0 (no spin-orbitals)"),
    (({((5, 1), (0, 0)): 1.0}, 4, 2), {}, ValueError, "fci_energy: term acts on spin-orbital 5, outside 0..3 (n_spinorb 4)"),
    (({}, 4.5, 2), {}, ValueError, "fci_energy: n_spinorb must be a whole number, got 4.5"),
    (({}, 4, 1.5), {}, ValueError, "fci_energy: n_elec must be a whole number, got 1.5"),
    (({}, 4, 2), {"two_s": 2.5}, ValueError, "fci_energy: two_s must be a whole number, got 2.5"),
    # an impossible spin is refused whether the operator conserves Sz or not
    (({((0, 1), (0, 0)): 1.0}, 6, 4), {"two_s": 4}, ValueError,
     "fci_energy: the sector 2Sz = 4 of 4 electrons does not fit in 6 spin-orbitals"),
    (({((0, 1), (1, 0)): 1.0, ((1, 1), (0, 0)): 1.0}, 6, 4), {"two_s": 4}, ValueError,
     "fci_energy: the sector 2Sz = 4 of 4 electrons does not fit in 6 spin-orbitals"),
])
def test_arguments_out_of_range_are_named(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        fci_energy(*args, **kwargs)
    assert str(caught.value).startswith(message)


def test_whole_number_floats_still_count():
    assert fci_energy({((0, 1), (0, 0)): 1.0}, 4.0, 2.0) == fci_energy({((0, 1), (0, 0)): 1.0}, 4, 2) == 0.0
