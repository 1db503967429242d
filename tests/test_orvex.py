"""ORVEX: the projective eigensolver against independent references.

Sector matrices against OpenFermion's number-preserving sparse operator; the closed-form factors
against SciPy's expm_multiply; DIIS on linear fixed-point problems; the solve against PySCF FCI,
against `fci_energy` of the projected Hamiltonian and against a literal OpenFermion/SciPy route
(tests/helpers.py); the QForte bridge with a stand-in `qforte` module; `velnor run` end to end."""
import math
import re
import subprocess
import sys
import types
from types import SimpleNamespace

import numpy as np
import pytest

import velnor.methods.orvex as ox
from helpers import defaults, literal_orvex, literal_orvex_iterate, literal_orvex_setup, velnor_run
from velnor.methods.base import Method, Result
from velnor.methods.orvex import ORVEX

H2 = [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))]
LIH = [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.6))]
H2O = [("O", (0.0, 0.0, 0.117790)), ("H", (0.0, 0.755453, -0.471161)), ("H", (0.0, -0.755453, -0.471161))]
NO_GEOMETRY = "no QForte-compatible molecular geometry available; using the NumPy reference on the active Hamiltonian"


def build(geometry, n_act=None, n_act_elec=None):
    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    rem = {"basis": "sto-3g", "orbital_opt": False, "active_space": "full"}
    if n_act:
        rem.update(active_space="manual", n_act=n_act, n_act_elec=n_act_elec)
    return build_problem(Calculation.from_blocks({"geometry": geometry}, rem, {}))


def fci(geometry):
    from pyscf import fci as pyscf_fci
    from pyscf import gto, scf

    mf = scf.RHF(gto.M(atom=geometry, basis="sto-3g", verbose=0)).run()
    return pyscf_fci.FCI(mf).kernel()[0]


@pytest.fixture(scope="module")
def h2():
    return build(H2)


@pytest.fixture(scope="module")
def lih():
    return build(LIH)


@pytest.fixture(scope="module")
def lih_active():
    return build(LIH, 4, 2)


def random_operator(n, seed, n_terms=40):
    """Number-conserving terms, neither normal-ordered nor Hermitian, with repeated modes."""
    rng = np.random.default_rng(seed)
    op = {(): 0.25}
    for _ in range(n_terms):
        p, q, r, s = (int(x) for x in rng.integers(0, n, 4))
        op[((p, 1), (q, 1), (r, 0), (s, 0))] = complex(rng.normal(), rng.normal())
    for _ in range(n_terms // 4):
        p, q = (int(x) for x in rng.integers(0, n, 2))
        op[((p, 0), (q, 1))] = float(rng.normal())
    return op


def of_sector(op, n_so, n_elec):
    from openfermion.linalg import get_number_preserving_sparse_operator

    return get_number_preserving_sparse_operator(ox._as_fermion_operator(op), n_so, n_elec, spin_preserving=False,
                                                 reference_determinant=[i < n_elec for i in range(n_so)])


# ---------------------------------------------------------------- module and class


def test_module_bindings_in_order():
    expected = ["itertools", "np", "Method", "Result", "ORVEX", "_try_qforte", "_qforte_unitary_orvex",
                "_qforte_pool_name", "_numpy_reference_orvex", "_apply_ansatz", "_apply_ansatz_dagger", "_apply_exp",
                "_DIIS", "_enumerate_pool", "_sz_conserving", "_tau_operator", "_as_fermion_operator",
                "_active_hamiltonian", "_active_orbital_energies"]
    names = [n for n in vars(ox) if n in expected]
    assert names == expected
    assert ox.np is np and ox.Method is Method and ox.Result is Result
    assert ORVEX.__bases__ == (Method,) and ORVEX.name == "orvex"
    assert [k for k in vars(ORVEX) if not k.startswith("__")] == ["name", "run"]


def test_heavy_collaborators_load_at_first_use():
    code = ("import sys, velnor.methods.orvex\n"
            "print(sorted(m for m in ('openfermion', 'scipy', 'velnor.downfold.projector', 'qforte') "
            "if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


# ---------------------------------------------------------------- sector matrices


@pytest.mark.parametrize("n_so, n_elec", [(6, 0), (6, 1), (6, 2), (6, 3), (6, 5), (6, 6), (8, 4)])
def test_sector_matrix_equals_openfermion(n_so, n_elec):
    op = random_operator(n_so, seed=n_so * 10 + n_elec)
    ours = ox._sector_matrix(op, n_so, n_elec)
    theirs = of_sector(op, n_so, n_elec)
    assert ours.shape == theirs.shape == (math.comb(n_so, n_elec),) * 2
    np.testing.assert_allclose(ours.toarray(), theirs.toarray(), atol=1e-13)


def test_reference_determinant_is_basis_vector_zero():
    n_so, n_elec = 8, 3
    for p in range(n_so):
        m = ox._sector_matrix({((p, 1), (p, 0)): 1.0}, n_so, n_elec)
        assert m[0, 0] == (1.0 if p < n_elec else 0.0)


@pytest.mark.parametrize("op, message", [({((0, 1), (1, 1), (2, 0)): 1.0}, "conserve"),
                                         ({((9, 1), (0, 0)): 1.0}, "outside")])
def test_sector_matrix_refuses_what_has_no_sector_matrix(op, message):
    with pytest.raises(ValueError, match=message):
        ox._sector_matrix(op, 6, 2)


# ---------------------------------------------------------------- pool


@pytest.mark.parametrize("n_so, n_elec, kind, count, first", [
    (4, 2, "sd", 3, [((0,), (2,)), ((1,), (3,)), ((0, 1), (2, 3))]),
    (4, 2, "d", 1, [((0, 1), (2, 3))]),
    (4, 2, "gsd", 8, [((0,), (2,)), ((1,), (3,)), ((2,), (0,)), ((3,), (1,)), ((0, 1), (2, 3)), ((0, 3), (1, 2)),
                      ((1, 2), (0, 3)), ((2, 3), (0, 1))]),
    (6, 2, "sd", 8, [((0,), (2,)), ((0,), (4,)), ((1,), (3,)), ((1,), (5,)), ((0, 1), (2, 3)), ((0, 1), (2, 5)),
                     ((0, 1), (3, 4)), ((0, 1), (4, 5))]),
    (8, 4, "sd", 26, [((0,), (4,)), ((0,), (6,)), ((1,), (5,))]),
    (8, 4, "SD", 26, [((0,), (4,)), ((0,), (6,)), ((1,), (5,))]),
    (8, 4, "d", 18, [((0, 1), (4, 5)), ((0, 1), (4, 7)), ((0, 1), (5, 6))]),
    (8, 4, "gsd", 180, [((0,), (2,)), ((0,), (4,)), ((0,), (6,))]),
    (4, 0, "sd", 0, []), (4, 4, "d", 0, []), (4, 1, "d", 0, []), (4, 0, "gsd", 8, [((0,), (2,))]),
])
def test_pool_counts_and_order(n_so, n_elec, kind, count, first):
    pool = list(ox._enumerate_pool(n_so, n_elec, kind))
    assert len(pool) == count and pool[:len(first)] == first
    assert all(type(o) is tuple and type(v) is tuple and not set(o) & set(v) for o, v in pool)
    assert all(ox._sz_conserving(o, v) for o, v in pool)


def test_pool_is_lazy():
    pool = ox._enumerate_pool(4.5, 2, "sd")  # nothing is read until iteration starts
    with pytest.raises(TypeError):
        next(iter(pool))
    pool = ox._enumerate_pool(40, 20, "gsd")
    assert next(pool) == ((0,), (2,))


@pytest.mark.parametrize("occ, vir, expected", [((0,), (2,), True), ((0,), (3,), False), ((0, 1), (2, 3), True),
                                                ((0, 2), (1, 3), False), ((0, 2), (4, 6), True)])
def test_sz_conserving(occ, vir, expected):
    assert ox._sz_conserving(occ, vir) is expected


@pytest.mark.parametrize("occ, vir, term", [((0, 1), (4, 5), ((4, 1), (5, 1), (1, 0), (0, 0))),
                                            ((0,), (2,), ((2, 1), (0, 0)))])
def test_tau_operator(occ, vir, term):
    from openfermion import FermionOperator

    tau = ox._tau_operator(occ, vir)
    assert type(tau) is FermionOperator and tau.terms == {term: 1.0}


# ---------------------------------------------------------------- ansatz application


def generator_matrices(hermitian, n_so=6, n_elec=3):
    from openfermion import hermitian_conjugated

    out = []
    for occ, vir in [((1,), (3,)), ((0, 1), (4, 5)), ((2,), (4,)), ((1, 2), (3, 4)), ((3,), (5,))]:
        tau = ox._tau_operator(occ, vir)
        out.append(of_sector(tau - hermitian_conjugated(tau) if hermitian else tau, n_so, n_elec).tocsr())
    return out


@pytest.mark.parametrize("hermitian", [True, False])
@pytest.mark.parametrize("t", [0.37, -1.3, math.pi])
def test_apply_exp_against_expm_multiply(hermitian, t):
    from scipy.sparse.linalg import expm_multiply

    rng = np.random.default_rng(7)
    for sg in generator_matrices(hermitian):
        state = rng.normal(size=sg.shape[0]) + 1j * rng.normal(size=sg.shape[0])
        np.testing.assert_allclose(ox._apply_exp(sg, t, state, hermitian), expm_multiply(t * sg, state),
                                   atol=1e-12)


@pytest.mark.parametrize("hermitian", [True, False])
def test_ansatz_and_its_inverse(hermitian):
    from scipy.sparse.linalg import expm_multiply

    sgs = generator_matrices(hermitian)
    amps = [0.3, -0.8, 0.0, 1.1, 0.6]
    rng = np.random.default_rng(3)
    s = rng.normal(size=sgs[0].shape[0]) + 0j
    u = ox._apply_ansatz(sgs, amps, s, hermitian)
    expected = s
    for sg, t in reversed(list(zip(sgs, amps))):
        expected = expm_multiply(t * sg, expected)
    np.testing.assert_allclose(u, expected, atol=1e-12)
    np.testing.assert_allclose(ox._apply_ansatz_dagger(sgs, amps, u, hermitian), s, atol=1e-12)
    assert not np.allclose(ox._apply_ansatz(sgs[::-1], amps[::-1], s, hermitian), u)
    assert ox._apply_ansatz(sgs, [0.0] * 5, s, hermitian) is s and ox._apply_ansatz([], [], s, hermitian) is s
    assert ox._apply_exp(sgs[0], 0, s, hermitian) is s


# ---------------------------------------------------------------- DIIS


@pytest.mark.parametrize("n", [2, 4, 6])
def test_diis_solves_a_linear_fixed_point_in_n_plus_one_steps(n):
    rng = np.random.default_rng(n)
    a = rng.normal(size=(n, n))
    a *= 0.6 / np.linalg.norm(a, 2)
    b = rng.normal(size=n)
    exact = np.linalg.solve(np.eye(n) - a, b)
    diis = ox._DIIS(max_vec=8, start=2)
    t = np.zeros(n)
    for _ in range(n + 1):
        t_new = a @ t + b
        t = diis.extrapolate(t_new, t_new - t)
    np.testing.assert_allclose(t, exact, atol=1e-10)


def test_diis_history_and_singular_systems():
    diis = ox._DIIS()
    assert (diis.max_vec, diis.start, diis.t_hist, diis.e_hist) == (8, 2, [], [])
    t = np.array([1.0, 2.0])
    assert diis.extrapolate(t, np.array([0.5, 0.5])) is t
    t[0] = 9.0  # the history keeps copies
    assert diis.t_hist[0][0] == 1.0
    for k in range(10):
        diis.extrapolate(np.array([k, k + 1.0]), np.array([1.0 / (k + 2), (-1.0) ** k]))
    assert len(diis.t_hist) == len(diis.e_hist) == 8 and diis.t_hist[0][0] == 2.0 and diis.t_hist[-1][0] == 9.0

    # two equal error vectors make the bordered system singular until one leaves the history
    short = ox._DIIS(max_vec=3)
    same = np.array([0.5, 0.5])
    steps = [(np.array([1.0, 1.0]), same), (np.array([2.0, 1.0]), same), (np.array([3.0, 0.0]), np.array([0.1, -0.2]))]
    for t_new, err in steps:
        assert short.extrapolate(t_new, err) is t_new
    t_new = np.array([4.0, 2.0])
    out = short.extrapolate(t_new, np.array([-0.3, 0.1]))
    assert out is not t_new and out.shape == (2,)

    never = ox._DIIS(max_vec=2, start=3)
    for k in range(4):
        v = np.array([float(k)])
        assert never.extrapolate(v, v) is v


# ---------------------------------------------------------------- active problem and orbital energies


def fake_problem(**kw):
    fields = dict(hamiltonian=SimpleNamespace(terms={(): 0.5, ((0, 1), (0, 0)): -1.0}), n_orb=3, n_elec=2,
                  n_core=0, n_act=3, n_vir=0, n_act_elec=2, e_ref=-1.25, extras={})
    fields.update(kw)
    return SimpleNamespace(**fields)


@pytest.fixture
def projector(monkeypatch):
    calls = []
    module = types.ModuleType("velnor.downfold.projector")

    def downfold_to_active(op, problem):
        calls.append((op, problem))
        return {"projected": True}

    module.downfold_to_active = downfold_to_active
    monkeypatch.setitem(sys.modules, "velnor.downfold.projector", module)
    return calls


@pytest.mark.parametrize("n_core, n_vir, expected", [(0, 0, (6, 2)), (0, 1, (4, 1)), (1, 0, (4, 1))])
def test_active_hamiltonian(projector, n_core, n_vir, expected):
    problem = fake_problem(n_core=n_core, n_vir=n_vir, n_act=2 if n_core or n_vir else 3, n_act_elec=1)
    if expected == (6, 2):
        problem.n_act_elec = 2
    h, n_so, n_elec = ox._active_hamiltonian(problem)
    assert (n_so, n_elec) == expected
    if n_core or n_vir:
        (op, prob), = projector
        assert h == {"projected": True} and prob is problem
        assert op == problem.hamiltonian.terms and op is not problem.hamiltonian.terms
    else:
        assert projector == [] and type(h) is dict
        assert h == problem.hamiltonian.terms and h is not problem.hamiltonian.terms


RAMP = [0.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("extras, n_core, n_act, n_vir, expected", [
    ({}, 0, 2, 0, RAMP),
    ({"other": 1}, 0, 2, 0, RAMP),
    ({"eps": None}, 0, 2, 0, RAMP),
    ({"eps": [-1.0, 0.5, 2.0]}, 0, 2, 0, [-1.0, -1.0, 0.5, 0.5]),    # whole space: first n_orb count
    ({"eps": [-9.0, -1.0, 0.5, 2.0]}, 1, 2, 1, [-1.0, -1.0, 0.5, 0.5]),
    ({"eps": [-9.0, -1.0]}, 1, 2, 1, RAMP),                          # short window
])
def test_active_orbital_energies(extras, n_core, n_act, n_vir, expected):
    problem = fake_problem(extras=extras, n_core=n_core, n_act=n_act, n_vir=n_vir)
    eps = ox._active_orbital_energies(problem, 4)
    assert eps.dtype == np.float64 and eps.tolist() == expected


def test_as_fermion_operator():
    from openfermion import FermionOperator

    h = {((1, 1), (0, 0)): 2, (): 0.5}
    op = ox._as_fermion_operator(h)
    assert type(op) is FermionOperator and list(op.terms.items()) == [(((1, 1), (0, 0)), 2 + 0j), ((), 0.5 + 0j)]
    assert all(type(c) is complex for c in op.terms.values()) and h == {((1, 1), (0, 0)): 2, (): 0.5}
    assert ox._as_fermion_operator({}).terms == {}
    assert ox._as_fermion_operator(op) is op


# ---------------------------------------------------------------- the solve


@pytest.mark.parametrize("hermitian", [True, False])
@pytest.mark.parametrize("pool", ["sd", "gsd"])
def test_h2_gives_the_fci_energy(h2, hermitian, pool):
    e, iterations, residual = ox._numpy_reference_orvex(h2, hermitian=hermitian, pool_kind=pool, max_iter=100,
                                                        res_tol=1e-10)
    assert e == pytest.approx(fci(H2), abs=1e-9)
    assert residual < 1e-10 and 1 <= iterations < 30


@pytest.fixture(scope="module")
def lih_converged(lih):
    """The converged value of the literal route (OpenFermion matrices, SciPy products)."""
    return literal_orvex(lih, True, "sd", 100, 1e-10)


def test_lih_whole_space_against_the_literal_route(lih, lih_converged):
    e, iterations, residual = ox._numpy_reference_orvex(lih, hermitian=True, pool_kind="sd", max_iter=100,
                                                        res_tol=1e-5)
    assert abs(e - lih_converged[0]) < 2e-5 and residual < 1e-5 and iterations <= 15
    e_tight = ox._numpy_reference_orvex(lih, hermitian=True, pool_kind="sd", max_iter=100, res_tol=1e-10)
    assert e_tight[0] == pytest.approx(lih_converged[0], abs=1e-10) and e_tight[1] == lih_converged[1]


@pytest.mark.parametrize("hermitian, pool", [(True, "sd"), (True, "gsd"), (False, "sd"), (True, "d")])
def test_projected_space_matches_the_literal_route_and_the_exact_energy(lih_active, hermitian, pool):
    from velnor.core.analysis import fci_energy
    from velnor.downfold.projector import downfold_to_active

    ours = ox._numpy_reference_orvex(lih_active, hermitian=hermitian, pool_kind=pool, max_iter=100, res_tol=1e-5)
    theirs = literal_orvex(lih_active, hermitian, pool, 100, 1e-5)
    assert ours[0] == pytest.approx(theirs[0], abs=1e-11) and ours[1] == theirs[1]
    assert ours[2] == pytest.approx(theirs[2], rel=1e-6)
    # near a tight tolerance DIIS meets nearly singular systems: the routes agree on the energy only
    tight = ox._numpy_reference_orvex(lih_active, hermitian=hermitian, pool_kind=pool, max_iter=100, res_tol=1e-9)
    assert tight[2] < 1e-9
    exact = fci_energy(downfold_to_active(dict(lih_active.hamiltonian.terms), lih_active), 8, 2)
    if pool != "d":  # two electrons: singles and doubles are exact
        assert tight[0] == pytest.approx(exact, abs=1e-8)
    if hermitian:
        assert tight[0] >= exact - 1e-9


@pytest.mark.parametrize("pool", ["sd", "gsd"])
def test_residual_signs_steer_toward_the_root(pool):
    """Entries that reach their determinant with a minus sign step toward the root: few iterations
    in every pool, where the unsigned residual needs several times more (or misses the limit)."""
    problem = build(H2O, 5, 6)
    ours = ox._numpy_reference_orvex(problem, hermitian=True, pool_kind=pool, max_iter=100, res_tol=1e-5)
    unsigned = literal_orvex(problem, True, pool, 100, 1e-5, signed=False)
    assert ours[2] < 1e-5 and ours[1] <= 20
    assert unsigned[1] >= 2 * ours[1]
    if unsigned[2] < 1e-5:
        assert ours[0] == pytest.approx(unsigned[0], abs=1e-6)


def test_h2o_whole_space_converges_in_every_pool():
    problem = build(H2O)
    energies = []
    for hermitian, pool in [(True, "sd"), (True, "gsd"), (False, "sd")]:
        e, iterations, residual = ox._numpy_reference_orvex(problem, hermitian=hermitian, pool_kind=pool,
                                                            max_iter=100, res_tol=1e-5)
        assert residual < 1e-5 and iterations <= 20
        energies.append(e)
    assert energies[0] == pytest.approx(energies[1], abs=1e-7)
    assert fci(H2O) < energies[0] < problem.e_ref


def test_solve_edges(h2, monkeypatch):
    e_ref = ox._numpy_reference_orvex(h2, hermitian=True, pool_kind="sd", max_iter=0, res_tol=1e-5)
    assert e_ref[1:] == (0, math.inf) and e_ref[0] == pytest.approx(h2.e_ref, abs=1e-10)
    once = ox._numpy_reference_orvex(h2, hermitian=True, pool_kind="sd", max_iter=5, res_tol=10.0)
    assert once[:2] == (e_ref[0], 1) and 0 < once[2] < 10.0
    stuck = ox._numpy_reference_orvex(h2, hermitian=True, pool_kind="sd", max_iter=3, res_tol=0.0)
    assert stuck[1] == 3 and stuck[2] > 0
    monkeypatch.setattr(ox, "_enumerate_pool", lambda n_so, n_elec, kind: iter(()))
    assert ox._numpy_reference_orvex(h2, hermitian=True, pool_kind="sd", max_iter=50, res_tol=1e-5) == \
        (pytest.approx(e_ref[0], abs=1e-12), 0, 0.0)


def test_patched_collaborators_are_used(h2, monkeypatch):
    """A replaced pool or excitation builder is called; with the same content the result is the same."""
    seen = []
    own_pool, own_tau = ox._enumerate_pool, ox._tau_operator
    expected = ox._numpy_reference_orvex(h2, hermitian=True, pool_kind="sd", max_iter=50, res_tol=1e-8)

    def pool(*args):
        seen.append(("pool", args))
        return own_pool(*args)

    def tau(occ, vir):
        seen.append(("tau", occ, vir))
        return own_tau(occ, vir)

    monkeypatch.setattr(ox, "_enumerate_pool", pool)
    monkeypatch.setattr(ox, "_tau_operator", tau)
    got = ox._numpy_reference_orvex(h2, hermitian=True, pool_kind="sd", max_iter=50, res_tol=1e-8)
    assert got == pytest.approx(expected, abs=1e-12)
    assert seen[0] == ("pool", (4, 2, "sd")) and ("tau", (0, 1), (2, 3)) in seen


def test_replaced_iteration_pieces_are_used(lih_active, monkeypatch):
    """A replaced DIIS or factor is called with scipy matrices of the whole sector; with the same
    arithmetic the result is the native one."""
    expected = ox._numpy_reference_orvex(lih_active, hermitian=True, pool_kind="gsd", max_iter=100, res_tol=1e-5)
    seen = SimpleNamespace(diis=0, shapes=set())
    own_exp = ox._apply_exp

    class Recording(ox._DIIS):
        def extrapolate(self, t_new, err):
            seen.diis += 1
            return super().extrapolate(t_new, err)

    def apply_exp(sg, t, state, hermitian):
        seen.shapes.add(sg.shape)
        return own_exp(sg, t, state, hermitian)

    monkeypatch.setattr(ox, "_DIIS", Recording)
    monkeypatch.setattr(ox, "_apply_exp", apply_exp)
    got = ox._numpy_reference_orvex(lih_active, hermitian=True, pool_kind="gsd", max_iter=100, res_tol=1e-5)
    assert got[0] == pytest.approx(expected[0], abs=1e-11) and got[1] == expected[1]
    assert seen.diis == got[1] - 1 and seen.shapes == {(28, 28)}


def test_spin_flipping_entries_use_the_whole_sector(lih_active, monkeypatch):
    """A pool entry that changes Sz takes states out of the reference's spin block: the solve then
    works on the whole electron-number sector, as the literal route does."""
    own_pool = ox._enumerate_pool

    def pool(n_so, n_elec, kind):
        yield ((1,), (2,))
        yield from own_pool(n_so, n_elec, kind)

    monkeypatch.setattr(ox, "_enumerate_pool", pool)
    ours = ox._numpy_reference_orvex(lih_active, hermitian=True, pool_kind="sd", max_iter=100, res_tol=1e-5)
    theirs = literal_orvex(lih_active, True, "sd", 100, 1e-5)
    assert ours[0] == pytest.approx(theirs[0], abs=1e-11) and ours[1] == theirs[1]


# ---------------------------------------------------------------- progress and memory

ITERATION_LINE = re.compile(r"ORVEX iteration (\d+): \|residual\| (\S+), E = (\S+) Ha")


@pytest.mark.parametrize("route", ["native", "python"])
@pytest.mark.parametrize("max_iter", [3, 100])
def test_every_iteration_is_told(lih_active, monkeypatch, route, max_iter):
    """One line per iteration with the residual norm and the energy at the same amplitudes, as the
    literal route measures them, then the outcome; the result is the one of a silent run."""
    from velnor import progress

    told = []
    literal = literal_orvex_iterate(literal_orvex_setup(lih_active, True, "gsd"), max_iter, 1e-5, told)
    opts = defaults(orvex_pool="gsd", orvex_max_iter=max_iter)
    silent = ORVEX(opts).run(lih_active, FakeBackend())
    if route == "python":
        own_exp = ox._apply_exp
        monkeypatch.setattr(ox, "_apply_exp", lambda sg, t, state, hermitian: own_exp(sg, t, state, hermitian))
    heard = []
    with progress.listening(heard.append):
        result = ORVEX(opts).run(lih_active, FakeBackend())
    assert result.energy == pytest.approx(silent.energy, abs=1e-12)
    assert result.observables["iterations"] == silent.observables["iterations"] == literal[1]
    *lines, outcome = heard
    parsed = [ITERATION_LINE.fullmatch(line).groups() for line in lines]
    assert [int(k) for k, _, _ in parsed] == [k for k, _, _ in told] == list(range(1, literal[1] + 1))
    for (_, residual, energy), (_, literal_residual, literal_energy) in zip(parsed, told):
        assert float(residual) == pytest.approx(literal_residual, rel=1e-3)
        assert float(energy) == pytest.approx(literal_energy, abs=2e-10)
    obs = result.observables
    assert outcome == f"ORVEX: {obs['iterations']} iterations, residual {obs['residual']:.3e}, E = {result.energy:.10f} Ha"
    assert (obs["residual"] < 1e-5) is (max_iter == 100)


def sz_block(n_so, n_elec):
    """Basis indices of the reference's spin block in the literal route's sector."""
    n_alpha = of_sector({((p, 1), (p, 0)): 1.0 for p in range(0, n_so, 2)}, n_so, n_elec).diagonal().real
    return np.flatnonzero(np.abs(n_alpha - (n_elec + 1) // 2) < 0.5)


def spin_flipping_problem():
    """A whole-space problem whose complex operator moves electrons between spins."""
    return fake_problem(hamiltonian=SimpleNamespace(terms=random_operator(6, seed=5)), n_elec=3, n_act_elec=3)


@pytest.mark.parametrize("problem, hermitian, pool", [
    ("lih_active", True, "sd"), ("lih_active", True, "gsd"), ("lih_active", False, "gsd"), ("lih_active", True, "d"),
    ("h2o_active", True, "sd"), ("h2", True, "gsd"), ("spin_flipping", True, "sd"), ("spin_flipping", False, "gsd"),
])
def test_memory_estimate_counts_the_matrices_of_the_solve(request, problem, hermitian, pool):
    """The estimate counts, before the projection, the kept excitations and the stored entries that
    OpenFermion's sector matrices of the projected problem have in the block the solve works in
    (the reference's spin block, or the whole sector when the operator moves electrons between spins)."""
    from velnor import memory

    whole_sector = problem == "spin_flipping"
    problem = {"h2o_active": lambda: build(H2O, 5, 6), "spin_flipping": spin_flipping_problem}.get(
        problem, lambda: request.getfixturevalue(problem))()
    estimate = memory.orvex_estimate(problem, pool, hermitian)
    s = literal_orvex_setup(problem, hermitian, pool)
    _, n_so, n_elec = ox._active_hamiltonian(problem)
    block = np.arange(s.H.shape[0]) if whole_sector else sz_block(n_so, n_elec)
    assert estimate.dim == block.size and estimate.generators == len(s.sgs) > 0
    assert estimate.generator_entries == sum(g.tocsr()[block][:, block].nnz for g in s.sgs)
    h_entries = s.H.tocsr()[block][:, block].nnz
    # Terms that need further occupied modes (not in normal order here) act on fewer determinants.
    assert h_entries <= estimate.h_entries <= (2 if whole_sector else 1.01) * h_entries
    assert estimate.n_bytes > 8 * estimate.generators * estimate.dim + 12 * h_entries


# ---------------------------------------------------------------- ORVEX.run and the QForte bridge


class FakeBackend:
    name = "mock"


@pytest.fixture
def qforte(monkeypatch):
    """A stand-in `qforte` module that records its calls; `state.fail` makes the solver raise."""
    state = SimpleNamespace(calls=[], fail=False, energy=-1.5, iterations=7)
    module = types.ModuleType("qforte")

    def system_factory(**kwargs):
        state.calls.append(("system_factory", kwargs))
        return "system"

    class UCCNPQE:
        def __init__(self, system, **kwargs):
            state.calls.append(("solver", system, kwargs))
            if state.iterations is not None:
                self._res_vec_evals = state.iterations

        def run(self, **kwargs):
            state.calls.append(("run", kwargs))
            if state.fail:
                raise ValueError("psi4 is missing")

        def get_gs_energy(self):
            return state.energy

    module.system_factory = system_factory
    module.UCCNPQE = UCCNPQE
    monkeypatch.setitem(sys.modules, "qforte", module)
    return state


@pytest.fixture
def no_qforte(monkeypatch):
    monkeypatch.setitem(sys.modules, "qforte", None)


@pytest.mark.parametrize("hermitian", [True, False])
def test_run_without_qforte(h2, no_qforte, hermitian):
    result = ORVEX(defaults(orvex_hermitian=hermitian, orvex_res_tol=1e-9)).run(h2, FakeBackend())
    assert type(result) is Result
    assert (result.method, result.backend, result.effective_hamiltonian) == ("orvex", "mock", None)
    assert result.energy == pytest.approx(fci(H2), abs=1e-8) and result.reference_energy == h2.e_ref
    assert list(result.observables) == ["hermitian", "iterations", "residual", "pool", "engine"]
    obs = result.observables
    assert obs["hermitian"] is hermitian and obs["pool"] == "sd" and obs["engine"] == "numpy_reference"
    assert obs["residual"] < 1e-9 and type(obs["iterations"]) is int


def with_extras(problem, **extras):
    return SimpleNamespace(**{**vars(problem), "extras": {**problem.extras, **extras}})


def test_run_with_qforte(h2, qforte):
    problem = with_extras(h2, qforte_geometry="H 0 0 0\nH 0 0 0.74")
    result = ORVEX(defaults(orvex_pool="gsd", orvex_max_iter=33, orvex_res_tol=1e-4)).run(problem, FakeBackend())
    assert result.energy == -1.5 and result.effective_hamiltonian is None
    assert result.observables == {"hermitian": True, "iterations": 7, "residual": 1e-4, "pool": "gsd",
                                  "engine": "qforte"}
    assert qforte.calls == [
        ("system_factory", {"build_type": "psi4", "mol_geometry": "H 0 0 0\nH 0 0 0.74", "basis": "sto-3g"}),
        ("solver", "system", {"pool_type": "GSD"}),
        ("run", {"opt_maxiter": 33, "res_vec_thresh": 1e-4}),
    ]


@pytest.mark.parametrize("case", ["not_hermitian", "no_extras", "geometry_none", "solver_fails", "bad_pool_type"])
def test_qforte_attempt_falls_back_to_the_own_engine(h2, qforte, case):
    problem = with_extras(h2, qforte_geometry="H 0 0 0\nH 0 0 0.74")
    opts = defaults()
    if case == "not_hermitian":
        opts["orvex_hermitian"] = False
    elif case == "no_extras":
        problem = h2
    elif case == "geometry_none":
        problem = with_extras(h2, qforte_geometry=None)
    elif case == "solver_fails":
        qforte.fail = True
    else:
        opts["orvex_pool"] = type("Text", (str,), {})("sd")
    result = ORVEX(opts).run(problem, FakeBackend())
    assert result.observables["engine"] == "numpy_reference" and result.energy < h2.e_ref


def test_qforte_bridge_pieces(h2, qforte):
    with pytest.raises(RuntimeError, match=NO_GEOMETRY):
        ox._qforte_unitary_orvex(h2, "sd", 10, 1e-5)
    qforte.iterations = None
    problem = with_extras(h2, qforte_geometry=[("H", (0, 0, 0))], qforte_basis="cc-pvdz")
    assert ox._qforte_unitary_orvex(problem, "d", 10, 1) == (-1.5, 0, 1.0)
    assert qforte.calls[0][1]["basis"] == "cc-pvdz" and qforte.calls[1][2] == {"pool_type": "D"}
    assert ox._try_qforte(problem, False, "sd", 10, 1e-5) is None


@pytest.mark.parametrize("kind, name", [("sd", "SD"), ("d", "D"), ("gsd", "GSD"), ("SD", "SD"), ("x", "SD")])
def test_qforte_pool_name(kind, name):
    assert ox._qforte_pool_name(kind) == name


def test_qforte_pool_name_takes_plain_text_only():
    with pytest.raises(TypeError, match="Argument 'pool_kind' has incorrect type"):
        ox._qforte_pool_name(type("Text", (str,), {})("sd"))


def test_missing_option_is_a_key_error(h2):
    opts = defaults()
    del opts["orvex_max_iter"]
    with pytest.raises(KeyError, match="orvex_max_iter"):
        ORVEX(opts).run(h2, FakeBackend())


# ---------------------------------------------------------------- velnor run


def test_velnor_run_reports_a_solve_without_effective_hamiltonian(tmp_path, capsys, no_qforte):
    report, doc = velnor_run(tmp_path, capsys, "0 1\nH 0 0 0\nH 0 0 0.74", method="orvex", basis="sto-3g",
                             active_space="full", orbital_opt="false", orvex_res_tol="1e-9")
    assert "method             orvex" in report and f"{fci(H2):.8f}" in report
    assert "effective Hamiltonian: none" in report and "engine: numpy_reference" in report
    assert doc["effective_hamiltonian"] is None and doc["observables"]["engine"] == "numpy_reference"
