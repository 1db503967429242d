import itertools
import types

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


def test_a_long_sector_build_stops_at_an_interrupt():
    op = {((p, 1), (q, 0)): 0.1 for p in range(24) for q in range(24)}  # a sector of 853776 determinants
    assert seconds_to_interrupt(lambda: fci_energy(op, 24, 12)) < 1.0
