import dataclasses
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from openfermion import FermionOperator
from openfermion.linalg import get_number_preserving_sparse_operator
from pyscf import fci, gto, lib, mcscf, scf
from pyscf.mcscf import avas

from velnor.core import hamiltonian as ham
from velnor.core.hamiltonian import Problem, _geometry_for_pyscf, build_problem
from velnor.input.keywords import Calculation

# PySCF's OpenMP threads make small CASSCF runs orders of magnitude slower on busy machines.
lib.num_threads(1)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

H2 = [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))]
LIH = [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.6))]
H2O = [("O", (0.0, 0.0, 0.0)), ("H", (0.0, 0.757, 0.587)), ("H", (0.0, -0.757, 0.587))]
LI = [("Li", (0.0, 0.0, 0.0))]


def calc(geometry, **rem):
    return Calculation.from_blocks({"geometry": geometry}, rem, {})


def pyscf_mf(geometry, cls=scf.RHF, spin=0):
    return cls(gto.M(atom=geometry, basis="sto-3g", spin=spin, verbose=0)).run()


# ---------------------------------------------------------------- independent references

def det_energy(op, occupied):
    """<D|op|D> for the determinant D filling `occupied`, by applying every term to D."""
    total = 0.0
    start = frozenset(occupied)
    for term, coeff in op.terms.items():
        state, sign = set(start), 1
        for mode, action in reversed(term):
            below = sum(1 for m in state if m < mode)
            if action == 0:
                if mode not in state:
                    break
                state.remove(mode)
            else:
                if mode in state:
                    break
                state.add(mode)
            sign *= (-1) ** below
        else:
            if state == start:
                total += sign * coeff
    return total


def ground_energy(op, n_modes, n_elec):
    mat = get_number_preserving_sparse_operator(op, n_modes, n_elec, spin_preserving=False).toarray()
    return float(np.linalg.eigvalsh(mat)[0])


def closed_shell_energy(extras, nocc):
    h1, eri = extras["h1"], extras["eri"]
    o = slice(0, nocc)
    return (extras["e_nuc"] + 2 * np.trace(h1[o, o])
            + 2 * np.einsum("iijj->", eri[o, o, o, o]) - np.einsum("ijji->", eri[o, o, o, o]))


def fock_from_extras(extras, ovlp, occupied_orbitals):
    """Closed-shell Fock matrix in the final basis, from the cached integrals, for the density
    that doubly occupies the given (atomic-basis) orbitals."""
    x = extras["mo_coeff"].T @ ovlp @ occupied_orbitals
    dm = 2 * x @ x.T
    eri = extras["eri"]
    return extras["h1"] + np.einsum("pqrs,rs->pq", eri, dm) - 0.5 * np.einsum("prqs,rs->pq", eri, dm)


# ---------------------------------------------------------------- built problems (shared)

@pytest.fixture(scope="module")
def h2o_full():
    return build_problem(calc(H2O, active_space="full"))


@pytest.fixture(scope="module")
def h2o_cas():
    return build_problem(calc(H2O, active_space="manual", n_act=4, n_act_elec=4))


# ---------------------------------------------------------------- Problem record

def test_problem_record_fields_and_defaults():
    names = [f.name for f in dataclasses.fields(Problem)]
    assert names == ["hamiltonian", "n_orb", "n_elec", "n_core", "n_act", "n_vir", "n_act_elec", "occupied",
                     "spin_2s", "e_ref", "extras"]
    assert Problem.__annotations__ == {
        "hamiltonian": "Any", "n_orb": "int", "n_elec": "int", "n_core": "int", "n_act": "int", "n_vir": "int",
        "n_act_elec": "int", "occupied": "set[int]", "spin_2s": "int", "e_ref": "float", "extras": "dict[str, Any]"}
    a = Problem(None, 10, 4, 2, 4, 4, 0, {0, 1, 2, 3}, 0, -1.0)
    b = Problem(hamiltonian=None, n_orb=10, n_elec=4, n_core=2, n_act=4, n_vir=4, n_act_elec=0,
                occupied=set(), spin_2s=0, e_ref=-1.0)
    assert a.extras == {} and b.extras == {} and a.extras is not b.extras
    a.n_orb = "anything"  # mutable, nothing checked
    assert a.n_orb == "anything"
    assert Problem.__mro__ == (Problem, object)


@pytest.mark.parametrize("n_orb, n_core, n_act, modes, active", [
    (10, 2, 4, 20, range(4, 12)),
    (5, 0, 5, 10, range(0, 10)),
    (5, 3, 0, 10, range(6, 6)),
    (0, 0, 0, 0, range(0, 0)),
    (7.0, 1, 2, 14, range(2, 6)),
    (np.int64(3), np.int64(1), np.int64(1), 6, range(2, 4)),
])
def test_problem_derived_values(n_orb, n_core, n_act, modes, active):
    p = Problem(None, n_orb, 0, n_core, n_act, 0, 0, set(), 0, 0.0)
    assert p.n_modes == modes and type(p.n_modes) is int
    r = p.active_spinorbitals
    assert type(r) is range and r == active and r is not p.active_spinorbitals


def test_problem_derived_value_errors():
    p = Problem(None, "ab", 0, 1.0, 2, 0, 0, set(), 0, 0.0)
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        p.n_modes
    with pytest.raises(TypeError):
        p.active_spinorbitals
    assert isinstance(Problem.__dict__["n_modes"], property)


# ---------------------------------------------------------------- geometry

def write(tmp_path, text, name="g.xyz", newline="\n"):
    path = tmp_path / name
    path.write_bytes(text.replace("\n", newline).encode())
    return path


def test_inline_geometry_is_returned_itself():
    geom = [("H", (0.0, 0.0, 0.0))]
    assert _geometry_for_pyscf({"geometry": geom, "xyz_file": "/no/such/file"}) is geom
    empty = []
    assert _geometry_for_pyscf(molecule={"geometry": empty, "xyz_file": "/no/such/file"}) is empty
    assert _geometry_for_pyscf({"geometry": None}) is None


@pytest.mark.parametrize("molecule, exc, message", [
    ({"geometry": (("H", (0, 0, 0)),)}, TypeError, "^Expected list, got tuple$"),
    ({"charge": 0}, ValueError, r"^\$molecule has neither inline geometry nor an xyz_file$"),
    ([("H", (0, 0, 0))], TypeError, r"^Argument 'molecule' has incorrect type \(expected dict, got list\)$"),
    (None, TypeError, r"^Argument 'molecule' has incorrect type \(expected dict, got NoneType\)$"),
])
def test_geometry_errors(molecule, exc, message):
    with pytest.raises(exc, match=message):
        _geometry_for_pyscf(molecule)


def test_geometry_refuses_dict_subclass_and_bad_calls():
    class D(dict):
        pass
    with pytest.raises(TypeError, match="expected dict, got D"):
        _geometry_for_pyscf(D(geometry=[]))
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        _geometry_for_pyscf()
    with pytest.raises(TypeError, match="unexpected keyword argument 'mol'"):
        _geometry_for_pyscf(mol={})


@pytest.mark.parametrize("newline", ["\n", "\r\n"])
def test_xyz_file(tmp_path, newline):
    path = write(tmp_path, "3\ncomment line with many words\nO 0 0 0\n\nh1  0.0 1.5e-1 -2 extra 7\n"
                           "   \nH -0.757 0.587 0.0\n", newline=newline)
    atoms = _geometry_for_pyscf({"xyz_file": str(path)})
    assert atoms == [("O", (0.0, 0.0, 0.0)), ("h1", (0.0, 0.15, -2.0)), ("H", (-0.757, 0.587, 0.0))]
    assert all(type(c) is float for _, xyz in atoms for c in xyz)
    assert type(atoms) is list and type(atoms[0]) is tuple and type(atoms[0][1]) is tuple
    # a path object is as good as a text; a file of only its headers gives no atoms
    assert _geometry_for_pyscf({"xyz_file": path}) == atoms
    assert _geometry_for_pyscf({"xyz_file": write(tmp_path, "0\n\n\n\n", "empty.xyz")}) == []
    # a byte-order mark before the count is not part of it
    bom = tmp_path / "bom.xyz"
    bom.write_bytes(b"\xef\xbb\xbf1\n\nH 0 0 0.5\n")
    assert _geometry_for_pyscf({"xyz_file": bom}) == [("H", (0.0, 0.0, 0.5))]


@pytest.mark.parametrize("content, message", [
    # lines taken for the header must not lose atoms
    (b"H 0 0 0\nH 0 0 1\nH 0 0 2\n", "line 1: expected the atom count, got 'H 0 0 0'"),
    (b"5\ncomment\nH 0 0 0\nH 0 0 1\n", "line 1: the header counts 5 atoms but the file holds 2 atom lines"),
    (b"1\ncomment\nH 0 0 0\nH 0 0 1\n", "line 1: the header counts 1 atoms but the file holds 2 atom lines"),
    (b"", "line 1: expected the atom count, got an empty file"),
    (b"-1\n\n", "line 1: expected the atom count, got '-1'"),
    (b"2\n\nO 0 0 0\n\nH 0.0 1.0\n", "line 5: expected 'element x y z', got 'H 0.0 1.0'"),
    (b"1\n\nH 0 x 0\n", "line 3: coordinate 'x' is not a number"),
    (b"1\n\nH 0 nan 0\n", "line 3: coordinate 'nan' is not a finite number"),
    (b"1\n\nH 0 0 " + b"9" * 400 + b"x\n", "line 3: coordinate '" + "9" * 99 + "..."),
    (b"1\ncaf\xe9\nH 0 0 0\n", "line 2: not UTF-8 text"),
])
def test_xyz_errors_name_file_and_line(tmp_path, content, message):
    path = tmp_path / "bad.xyz"
    path.write_bytes(content)
    with pytest.raises(ValueError) as info:
        _geometry_for_pyscf({"xyz_file": str(path)})
    assert str(info.value).startswith(f"{path}: {message}")


def test_xyz_read_errors(tmp_path):
    with pytest.raises(ValueError, match=rf"^{tmp_path}: is a folder, not an XYZ file$"):
        _geometry_for_pyscf({"xyz_file": str(tmp_path)})
    with pytest.raises(FileNotFoundError, match="missing.xyz"):
        _geometry_for_pyscf({"xyz_file": str(tmp_path / "missing.xyz")})


# ---------------------------------------------------------------- build_problem: cross-checks

def test_full_rhf_h2o_matches_pyscf(h2o_full):
    p = h2o_full
    mf = pyscf_mf(H2O)
    assert type(p.e_ref) is float and p.e_ref == pytest.approx(mf.e_tot, abs=1e-9)
    assert (p.n_orb, p.n_elec, p.n_core, p.n_act, p.n_vir, p.n_act_elec, p.spin_2s) == (7, 10, 0, 7, 0, 10, 0)
    assert type(p.occupied) is set and p.occupied == set(range(10))
    ex = p.extras
    assert list(ex) == ["mo_coeff", "h1", "eri", "e_nuc", "eps"]
    assert type(ex["e_nuc"]) is float and ex["e_nuc"] == pytest.approx(mf.energy_nuc(), abs=1e-12)
    assert ex["mo_coeff"].shape == (7, 7) and ex["h1"].shape == (7, 7) and ex["eri"].shape == (7,) * 4
    # canonical orbitals: eps repeats the orbital energies, the rotation only fixes signs
    np.testing.assert_allclose(ex["eps"], mf.mo_energy, atol=1e-6)
    overlap = mf.mo_coeff.T @ mf.get_ovlp() @ ex["mo_coeff"]
    np.testing.assert_allclose(np.abs(overlap), np.eye(7), atol=1e-6)
    # the reference determinant of the Hamiltonian has the SCF energy
    assert closed_shell_energy(ex, 5) == pytest.approx(p.e_ref, abs=1e-8)
    assert det_energy(p.hamiltonian, p.occupied) == pytest.approx(p.e_ref, abs=1e-8)
    assert p.hamiltonian.terms[()] == ex["e_nuc"]


def test_hamiltonian_layout_and_integral_symmetries(h2o_cas):
    p = h2o_cas
    h1, eri, terms = p.extras["h1"], p.extras["eri"], p.hamiltonian.terms
    assert isinstance(p.hamiltonian, FermionOperator)
    for (p_, q), value in np.ndenumerate(h1):
        for s in (0, 1):
            assert terms.get(((2 * p_ + s, 1), (2 * q + s, 0)), 0.0) == pytest.approx(value, abs=1e-12)
    assert ((0, 1), (1, 0)) not in terms  # no spin-flip
    np.testing.assert_allclose(eri, eri.transpose(1, 0, 2, 3), atol=1e-12)
    np.testing.assert_allclose(eri, eri.transpose(0, 1, 3, 2), atol=1e-12)
    np.testing.assert_allclose(eri, eri.transpose(2, 3, 0, 1), atol=1e-12)
    # every term is in normal order: creators first, modes descending in each group
    for term in terms:
        acts = [a for _, a in term]
        assert acts == sorted(acts, reverse=True)
        cre = [m for m, a in term if a]
        ann = [m for m, a in term if not a]
        assert cre == sorted(cre, reverse=True) and ann == sorted(ann, reverse=True)
    assert max(m for term in terms for m, _ in term) == 2 * p.n_orb - 1
    # the constant is the nuclear repulsion alone, also with core orbitals
    assert p.n_core == 3 and terms[()] == p.extras["e_nuc"]


@pytest.mark.parametrize("geometry", [H2, LIH], ids=["H2", "LiH"])
def test_full_space_ground_energy_equals_pyscf_fci(geometry):
    p = build_problem(calc(geometry, active_space="full"))
    mf = pyscf_mf(geometry)
    e_fci = fci.FCI(mf).kernel()[0]
    assert ground_energy(p.hamiltonian, p.n_modes, p.n_elec) == pytest.approx(e_fci, abs=1e-8)


def test_casscf_path(monkeypatch):
    solvers = []
    real = mcscf.CASSCF

    def capture(*args):
        solvers.append(real(*args))
        return solvers[-1]
    monkeypatch.setattr(mcscf, "CASSCF", capture)
    p = build_problem(calc(H2O, active_space="manual", n_act=4, n_act_elec=4))
    mf = pyscf_mf(H2O)
    assert (p.n_core, p.n_act, p.n_vir, p.n_act_elec) == (3, 4, 0, 4)
    mc = mcscf.CASSCF(mf, 4, 4)
    mc.verbose = 0
    mc.kernel()
    assert p.e_ref == pytest.approx(mc.e_tot, abs=1e-6)
    casci = mcscf.CASCI(mf, 4, 4)
    casci.verbose = 0
    assert casci.kernel(p.extras["mo_coeff"])[0] == pytest.approx(p.e_ref, abs=1e-8)
    # each diagonal block of the Fock matrix (of the CASSCF orbitals' closed-shell density) is
    # diagonal in the final basis, with eps ascending on its diagonal
    fock = fock_from_extras(p.extras, mf.get_ovlp(), solvers[0].mo_coeff[:, :5])
    eps = p.extras["eps"]
    for lo, hi in [(0, 3), (3, 7)]:
        block = fock[lo:hi, lo:hi]
        np.testing.assert_allclose(block, np.diag(eps[lo:hi]), atol=1e-9)
        assert list(eps[lo:hi]) == sorted(eps[lo:hi])


def test_manual_without_orbital_optimisation_keeps_scf_energy():
    p = build_problem(calc(H2O, active_space="manual", n_act=3, n_act_elec=2, orbital_opt=False))
    mf = pyscf_mf(H2O)
    assert (p.n_core, p.n_act, p.n_vir) == (4, 3, 0)
    assert p.e_ref == pytest.approx(mf.e_tot, abs=1e-9)
    assert det_energy(p.hamiltonian, p.occupied) == pytest.approx(p.e_ref, abs=1e-8)


def test_avas_mode():
    p = build_problem(calc(H2O, active_space="avas", avas_aos=["O 2p"], orbital_opt=False))
    assert (p.n_act, p.n_act_elec, p.n_core, p.n_vir) == (3, 6, 2, 2)
    assert type(p.n_act) is int and type(p.n_act_elec) is int and type(p.n_core) is int
    assert p.e_ref == pytest.approx(pyscf_mf(H2O).e_tot, abs=1e-9)


@pytest.mark.filterwarnings("ignore:open-shell reference")
@pytest.mark.parametrize("reference, cls", [("rohf", scf.ROHF), ("uhf", scf.UHF)])
@pytest.mark.parametrize("mode", ["full", "manual"])
def test_open_shell_references(reference, cls, mode):
    p = build_problem(calc(LI, reference=reference, multiplicity=2, active_space=mode, n_act=2, n_act_elec=1,
                           orbital_opt=False))
    mf = pyscf_mf(LI, cls, spin=1)
    assert p.e_ref == pytest.approx(mf.e_tot, abs=1e-8)
    assert (p.n_orb, p.n_elec, p.spin_2s) == (5, 3, 1)
    assert p.occupied == {0, 1, 2}
    assert (p.n_core, p.n_act) == ((0, 5) if mode == "full" else (1, 2))
    # the working orbitals are the (alpha) mean-field orbitals, rotated only inside the blocks
    alpha = mf.mo_coeff[0] if reference == "uhf" else mf.mo_coeff
    overlap = alpha.T @ mf.get_ovlp() @ p.extras["mo_coeff"]
    np.testing.assert_allclose(overlap @ overlap.T, np.eye(5), atol=1e-8)
    blocks = [(0, p.n_core), (p.n_core, p.n_core + p.n_act), (p.n_core + p.n_act, 5)]
    for lo, hi in blocks:
        for lo2, hi2 in blocks:
            if (lo, hi) != (lo2, hi2):
                assert np.abs(overlap[lo:hi, lo2:hi2]).max(initial=0.0) < 1e-8
    # the unpaired electron is left out of the density: eps are eigenvalues of the closed-shell Fock
    fock = fock_from_extras(p.extras, mf.get_ovlp(), alpha[:, :1])
    for lo, hi in blocks:
        np.testing.assert_allclose(fock[lo:hi, lo:hi], np.diag(p.extras["eps"][lo:hi]), atol=1e-9)


@pytest.mark.filterwarnings("ignore:open-shell reference")
def test_uhf_with_casscf_runs():
    p = build_problem(calc(LI, reference="uhf", multiplicity=2, active_space="manual", n_act=2, n_act_elec=1))
    assert p.extras["mo_coeff"].shape == (5, 5) and (p.n_core, p.n_act) == (1, 2)


# ---------------------------------------------------------------- CASSCF of the asked spin

C2 = [("C", (0.0, 0.0, 0.0)), ("C", (0.0, 0.0, 1.2425))]
O2 = [("O", (0.0, 0.0, 0.0)), ("O", (0.0, 0.0, 1.22))]
CH2 = [("C", (0.0, 0.0, 0.0)), ("H", (0.0, 0.9923042320, -0.4212081565)),
       ("H", (0.0, -0.9923042320, -0.4212081565))]


def fixed_spin_casscf(geometry, basis, cls, multiplicity, n_act, nelecas, avas_aos=None):
    """PySCF's CASSCF of the given spin, built here: electrons (n_alpha, n_beta) and the spin penalty."""
    mf = cls(gto.M(atom=geometry, basis=basis, spin=multiplicity - 1, verbose=0)).run()
    mo = None
    if avas_aos:
        n_act, n_elec, mo = avas.avas(mf, avas_aos, threshold=calc(geometry).rem["avas_threshold"])
        nelecas = ((n_elec + multiplicity - 1) // 2, (n_elec - multiplicity + 1) // 2)
    s = (multiplicity - 1) / 2
    mc = mcscf.CASSCF(mf, n_act, nelecas).fix_spin_(ss=s * (s + 1))
    mc.verbose = 0
    mc.kernel(mo)
    assert mc.converged
    assert mc.fcisolver.spin_square(mc.ci, mc.ncas, mc.nelecas)[0] == pytest.approx(s * (s + 1), abs=1e-6)
    return mc


def active_projector(mo, lo, hi, ovlp):
    c = mo[:, lo:hi]
    return c @ c.T @ ovlp


# Each singlet's unpenalised CASSCF ends in a triplet, 35 to 70 mHa below the singlet (C2 in
# 6-31G in an excited triplet, 37 mHa above the singlet); the triplets keep their state.
@pytest.mark.parametrize("geometry, rem, cls, nelecas", [
    (C2, {"basis": "6-31g", "n_act": 8, "n_act_elec": 8}, scf.RHF, (4, 4)),
    (O2, {"basis": "sto-3g", "n_act": 6, "n_act_elec": 8}, scf.RHF, (4, 4)),
    (O2, {"basis": "sto-3g", "active_space": "avas", "avas_aos": ["O 2p"]}, scf.RHF, None),
    (CH2, {"basis": "sto-3g", "n_act": 4, "n_act_elec": 4, "reference": "uhf"}, scf.UHF, (2, 2)),
    (CH2, {"basis": "sto-3g", "n_act": 4, "n_act_elec": 4, "reference": "rohf", "multiplicity": 3}, scf.ROHF, (3, 1)),
    (O2, {"basis": "sto-3g", "n_act": 6, "n_act_elec": 8, "reference": "rohf", "multiplicity": 3}, scf.ROHF, (5, 3)),
], ids=["C2 singlet 6-31G", "O2 singlet", "O2 singlet avas", "CH2 singlet uhf", "CH2 triplet", "O2 triplet"])
def test_casscf_has_the_asked_spin(geometry, rem, cls, nelecas):
    rem = {"active_space": "manual", "orbital_opt": True, **rem}
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        p = build_problem(calc(geometry, **rem))
    assert not [w for w in record if "CASSCF" in str(w.message)]
    ref = fixed_spin_casscf(geometry, rem["basis"], cls, rem.get("multiplicity", 1), rem.get("n_act"), nelecas,
                            rem.get("avas_aos"))
    assert p.e_ref == pytest.approx(ref.e_tot, abs=1e-7)
    # the orbitals are that state's: the same active space
    ovlp = ref.mol.intor("int1e_ovlp")
    lo, hi = p.n_core, p.n_core + p.n_act
    np.testing.assert_allclose(active_projector(p.extras["mo_coeff"], lo, hi, ovlp),
                               active_projector(ref.mo_coeff, lo, hi, ovlp), atol=1e-4)
    # in restricted orbitals the Hamiltonian is spin-free, its integrals below 1e-8 left out or not:
    # the solver selects the spin by the penalty, and the report does not say it breaks S^2
    from velnor.core import analysis
    from velnor.downfold.projector import downfold_to_active

    active = downfold_to_active(dict(p.hamiltonian.terms), p)
    assert analysis._sector(active, 2 * p.n_act, p.n_act_elec, two_s=p.spin_2s)["spin_symmetric"]


def test_casscf_already_of_the_asked_spin_is_kept():
    # O2 singlet (6e, 4o): the unpenalised CASSCF ends in a singlet; PySCF's penalised solver,
    # Davidson from one determinant, would stay in a singlet 64 mHa higher.
    p = build_problem(calc(O2, active_space="manual", n_act=4, n_act_elec=6))
    mc = mcscf.CASSCF(pyscf_mf(O2), 4, (3, 3))
    mc.verbose = 0
    mc.kernel()
    assert mc.fcisolver.spin_square(mc.ci, 4, (3, 3))[0] == pytest.approx(0.0, abs=1e-8)
    assert p.e_ref == pytest.approx(mc.e_tot, abs=1e-9)


def test_casscf_of_another_spin_is_warned(monkeypatch):
    real = mcscf.CASSCF

    def without_penalty(*args):
        mc = real(*args)
        mc.fix_spin_ = lambda **kwargs: mc  # a spin penalty that does nothing
        return mc
    monkeypatch.setattr(mcscf, "CASSCF", without_penalty)
    with pytest.warns(RuntimeWarning, match=r"^CASSCF of 4 electrons in 4 orbitals ended in a state with "
                                            r"<S\^2> = 2\.0000, not of multiplicity 1 \(2S = 0\), also with a spin "
                                            r"penalty: the reference energy and the orbitals are that state's$"):
        p = build_problem(calc(CH2, basis="sto-3g", active_space="manual", n_act=4, n_act_elec=4))
    triplet = fixed_spin_casscf(CH2, "sto-3g", scf.ROHF, 3, 4, (3, 1))
    assert p.e_ref == pytest.approx(triplet.e_tot, abs=1e-7)


# ---------------------------------------------------------------- build_problem: mended faults and errors

@pytest.mark.parametrize("n_act, n_act_elec, reason", [
    (4, 5, "odd number of inactive electrons"),
    (4, 12, "more active electrons than electrons"),
    (6, 2, "n_core \\+ n_act exceeds the number of orbitals"),
    (2, 6, "more active electrons than active spin-orbitals"),
    (-1, 2, "n_act is negative"),
    (4, -2, "n_act_elec is negative"),
])
def test_active_space_is_validated_before_casscf(monkeypatch, n_act, n_act_elec, reason):
    monkeypatch.setattr(mcscf, "CASSCF", lambda *a: pytest.fail("CASSCF must not run"))
    with pytest.raises(ValueError, match=rf"^invalid active space \({reason}\): n_elec=10, n_orb=7, "
                                         rf"n_core=-?\d+, n_act={n_act}, n_act_elec={n_act_elec}$"):
        build_problem(calc(H2O, active_space="manual", n_act=n_act, n_act_elec=n_act_elec))


def test_full_mode_counts_orbital_columns(monkeypatch):
    real = scf.RHF

    def dropping(mol):
        mf = real(mol)
        run = mf.run

        def run_and_drop():
            out = run()
            out.mo_coeff = out.mo_coeff[:, :-1]
            return out
        mf.run = run_and_drop
        return mf
    monkeypatch.setattr(scf, "RHF", dropping)
    p = build_problem(calc(H2, active_space="full"))
    assert (p.n_orb, p.n_act, p.n_vir, p.n_core) == (1, 1, 0, 0)
    assert p.n_modes == 2 and len(p.extras["eps"]) == 1


def test_non_convergence_warns_and_goes_on(monkeypatch):
    real_rhf, real_cas = scf.RHF, mcscf.CASSCF

    def rhf(mol):
        mf = real_rhf(mol)
        mf.max_cycle = 1
        return mf

    def cas(*args):
        mc = real_cas(*args)
        mc.max_cycle_macro = 1
        return mc
    monkeypatch.setattr(scf, "RHF", rhf)
    monkeypatch.setattr(mcscf, "CASSCF", cas)
    with pytest.warns(RuntimeWarning) as record:
        p = build_problem(calc(H2O, active_space="manual", n_act=4, n_act_elec=4))
    messages = [str(w.message) for w in record if w.category is RuntimeWarning]
    assert messages == ["SCF did not converge", "CASSCF did not converge"]
    assert isinstance(p, Problem)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="^SCF did not converge$"):
            build_problem(calc(H2O, active_space="full"))


@pytest.mark.parametrize("result, n_act_elec", [
    ((np.int64(2), np.int64(2)), 2),
    ((np.int64(2), (np.int64(1), np.int64(1))), 2),
    ((np.int64(2), [1, 1]), 2),
])
def test_avas_counts_become_python_ints(monkeypatch, result, n_act_elec):
    seen = []

    def fake(mf, aos, threshold):
        seen.append((aos, threshold))
        return (*result, mf.mo_coeff)
    monkeypatch.setattr(avas, "avas", fake)
    aos = ["H 1s"]
    c = calc(H2, active_space="avas", avas_aos=aos, avas_threshold=0.5, orbital_opt=False)
    p = build_problem(c)
    assert seen == [(aos, 0.5)] and seen[0][0] is aos
    assert (p.n_act, p.n_act_elec, p.n_core) == (2, n_act_elec, 0)
    assert type(p.n_act) is int and type(p.n_act_elec) is int and type(p.n_core) is int


def test_avas_result_must_unpack_into_three(monkeypatch):
    monkeypatch.setattr(avas, "avas", lambda mf, aos, threshold: (2, 2))
    with pytest.raises(ValueError, match=r"^need more than 2 values to unpack$"):
        build_problem(calc(H2, active_space="avas", avas_aos=["H 1s"]))


def test_full_mode_never_runs_casscf(monkeypatch):
    monkeypatch.setattr(mcscf, "CASSCF", lambda *a: pytest.fail("CASSCF must not run"))
    p = build_problem(calc(H2, active_space="full", orbital_opt=True))
    assert p.e_ref == pytest.approx(pyscf_mf(H2).e_tot, abs=1e-9)


@pytest.mark.parametrize("rem, exc, message", [
    ({}, ValueError, r'^active_space=avas requires avas_aos \(e\.g\. `"N 2p"`\)$'),
    ({"active_space": "Full"}, ValueError, "^unknown active_space Full$"),
    ({"reference": "RHF"}, KeyError, "^'RHF'$"),
])
def test_build_problem_errors(monkeypatch, rem, exc, message):
    runs = []
    real = scf.RHF

    def rhf(mol):
        runs.append(mol)
        return real(mol)
    monkeypatch.setattr(scf, "RHF", rhf)
    with pytest.raises(exc, match=message):
        build_problem(calc(H2, **rem))
    assert len(runs) == (0 if exc is KeyError else 1)  # the mean field ran before the active-space errors


def test_missing_keyword_and_bad_molecule():
    c = calc(H2, active_space="full")
    del c.rem["orbital_opt"]
    with pytest.raises(KeyError, match="orbital_opt"):
        build_problem(c)
    with pytest.raises(ValueError, match="neither inline geometry"):
        build_problem(Calculation.from_blocks({}, {}, {}))
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        build_problem()


def test_collaborators_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(ham, "_geometry_for_pyscf", lambda molecule: H2)
    captured = {}

    def record(**fields):
        captured.update(fields)
        return "problem"
    monkeypatch.setattr(ham, "Problem", record)
    assert build_problem(Calculation.from_blocks({}, {"active_space": "full"}, {})) == "problem"
    assert list(captured) == ["hamiltonian", "n_orb", "n_elec", "n_core", "n_act", "n_vir", "n_act_elec",
                              "occupied", "spin_2s", "e_ref", "extras"]


def test_loading_needs_numpy_only():
    script = textwrap.dedent("""
        import sys
        import velnor.core.hamiltonian as h
        assert h.np is sys.modules["numpy"]
        assert "pyscf" not in sys.modules and "openfermion" not in sys.modules
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=ROOT, check=True)
    assert out.stdout.strip() == "ok"


# ---------------------------------------------------------------- open-shell references

LIH = [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.6))]
OH = [("O", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.9697))]


@pytest.mark.parametrize("reference, multiplicity, ran", [("rohf", 2, "rohf"), ("uhf", 2, "uhf"), ("rohf", 4, "rohf"),
                                                         ("rhf", 4, "rohf")])
def test_open_shell_reference_warns_with_the_gap(reference, multiplicity, ran):
    from velnor import progress

    lines = []
    with pytest.warns(RuntimeWarning, match="open-shell reference") as record, progress.listening(lines.append):
        p = build_problem(calc(LI, reference=reference, multiplicity=multiplicity, active_space="full"))
    message = next(str(w.message) for w in record if "open-shell" in str(w.message))
    gap = float(message.split("e_ref = ")[1].split()[0])
    # the determinant the methods start from, evaluated on the Hamiltonian itself
    assert gap == pytest.approx(det_energy(p.hamiltonian, p.occupied) - p.e_ref, abs=2e-8)
    # the mean field named is the one that ran: PySCF's RHF of an open shell is an ROHF
    renamed = "" if ran == reference else f" runs as {ran}"
    assert message.startswith(f"open-shell reference (reference {reference}{renamed}, 2S = {multiplicity - 1}): ")
    renamed = "" if ran == reference else f", as reference {reference} runs for 2S = {multiplicity - 1}"
    assert lines[0].startswith(f"mean field ({ran}{renamed}): E = ")
    assert p.e_ref == pytest.approx(pyscf_mf(LI, {"rohf": scf.ROHF, "uhf": scf.UHF}[ran], multiplicity - 1).e_tot,
                                    abs=1e-8)
    if multiplicity > 2:
        assert abs(gap) > 1e-2  # unpaired electrons paired up: another state than the high-spin mean field


@pytest.mark.parametrize("geometry, rem", [
    # The ROHF determinant itself: its O 2p window leaves the singly occupied orbital where it was.
    (OH, {"basis": "6-31g", "reference": "rohf", "multiplicity": 2, "active_space": "avas", "avas_aos": ["O 2p"],
          "orbital_opt": False}),
    (LIH, {"reference": "uhf", "multiplicity": 1, "active_space": "full"}),  # UHF falls onto RHF here
], ids=["OH-rohf-avas", "LiH-uhf-singlet"])
def test_open_shell_reference_without_a_gap_does_not_warn(geometry, rem):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        p = build_problem(calc(geometry, **rem))
    assert not [w for w in record if "open-shell" in str(w.message)]
    # within the SCF's energy threshold of e_ref, on the Hamiltonian itself
    assert abs(det_energy(p.hamiltonian, p.occupied) - p.e_ref) <= scf.ROHF(gto.M(atom="H 0 0 0; H 0 0 1")).conv_tol


def test_closed_shell_rhf_does_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        build_problem(calc(H2O, active_space="manual", n_act=2, n_act_elec=2, orbital_opt=False))


# ---------------------------------------------------------------- the native assembly of the operator

def library_hamiltonian(extras):
    """The OpenFermion route from the problem's own integrals, computed here."""
    import openfermion as of
    from openfermion.chem.molecular_data import spinorb_from_spatial

    one, two = spinorb_from_spatial(extras["h1"], np.asarray(extras["eri"].transpose(0, 2, 3, 1), dtype=float))
    return of.normal_ordered(of.get_fermion_operator(of.InteractionOperator(extras["e_nuc"], one, 0.5 * two)))


def assert_same_terms(got, expected):
    """Equal term for term, in order, with equal values of equal types."""
    assert list(got.terms) == list(expected.terms)
    for (term, a), b in zip(got.terms.items(), expected.terms.values()):
        assert type(a) is type(b) and (a == b or (a != a and b != b)), term


@pytest.mark.parametrize("geometry, rem", [
    (H2O, {"reference": "rhf", "active_space": "manual", "n_act": 4, "n_act_elec": 4, "orbital_opt": False}),
    (LI, {"reference": "rohf", "multiplicity": 2, "active_space": "full"}),  # one atom: no constant term
    (LI, {"reference": "uhf", "multiplicity": 2, "active_space": "manual", "n_act": 2, "n_act_elec": 1,
          "orbital_opt": False}),
], ids=["rhf", "rohf", "uhf"])
@pytest.mark.filterwarnings("ignore:open-shell reference")
def test_native_assembly_equals_the_library_route(geometry, rem):
    p = build_problem(calc(geometry, **rem))
    assert type(p.hamiltonian) is FermionOperator
    assert_same_terms(p.hamiltonian, library_hamiltonian(p.extras))


def test_native_assembly_on_integrals_with_cancellations_and_tiny_values(monkeypatch):
    # Integrals drawn from a few values, without the usual symmetries: contributions to one term
    # cancel (the term leaves the sum and comes back at its end) and values straddle 1e-8.
    import pyscf.ao2mo

    rng = np.random.default_rng(3)
    values = np.array([0.0, 0.0, 4e-9, -1.5e-8, 2.5e-8, 0.25, -0.25, 0.5])

    def crafted(code, packed, n):
        return rng.choice(values, size=(n, n, n, n))
    monkeypatch.setattr(pyscf.ao2mo, "restore", crafted)
    p = build_problem(calc(LIH, active_space="full"))
    assert_same_terms(p.hamiltonian, library_hamiltonian(p.extras))


@pytest.mark.parametrize("name", ["InteractionOperator", "get_fermion_operator", "normal_ordered",
                                  "spinorb_from_spatial"])
def test_patched_library_function_takes_the_library_route(monkeypatch, name):
    import openfermion
    import openfermion.chem.molecular_data as molecular_data

    home = molecular_data if name == "spinorb_from_spatial" else openfermion
    original = getattr(home, name)
    calls = []

    def wrapper(*args):
        calls.append(name)
        return original(*args)
    monkeypatch.setattr(home, name, wrapper)
    p = build_problem(calc(H2, active_space="full"))
    assert calls == [name]
    monkeypatch.undo()
    assert_same_terms(p.hamiltonian, build_problem(calc(H2, active_space="full")).hamiltonian)


def test_patch_made_before_the_first_build_takes_the_library_route():
    script = textwrap.dedent("""
        import openfermion
        from velnor.core.hamiltonian import build_problem
        from velnor.input.keywords import Calculation

        original, calls = openfermion.normal_ordered, []
        openfermion.normal_ordered = lambda op: calls.append(1) or original(op)
        build_problem(Calculation.from_blocks({"geometry": [("H", (0, 0, 0)), ("H", (0, 0, 0.74))]},
                                              {"active_space": "full"}, {}))
        print(len(calls))
    """)
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, cwd=ROOT, env=env)
    assert out.stdout.split() == ["1"]
