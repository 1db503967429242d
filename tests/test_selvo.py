"""SELVO: the fold generator against OpenFermion's own arithmetic and a worked example, the run
against a recording backend (calls, warnings, observables), and real molecules against PySCF
CASCI and FCI, dense matrices of the fold and its reference value, and across the "openfermion"
and "cpu" backends."""
import re
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import velnor.methods.selvo as sv
from velnor.backends.base import Backend
from velnor.methods.base import Method, Result
from velnor.methods.selvo import SELVO, _build_sigma

from helpers import (HostDravik, RecordingBackend, defaults, dense_matrix, h2_one_double, manual_problem, series_told,
                     velnor_run)

NO_FOLD = "SELVO: no external doubles in band [{}, {}) \u2014 fold is a no-op (returning bare H)."
RAISED = ("SELVO fold RAISED \u27e8HF|H|HF\u27e9 by {} mHa \u2014 the fold is corrupting, not folding.  "
          "Check the amplitude sign (amp=-t2) and selvo_externals_only.")


def sigma_by_openfermion(t2, n_core, n_act, band_lo, band_hi, externals_only):
    """The fold generator written out with OpenFermion's operators, loop by loop."""
    from openfermion import FermionOperator, hermitian_conjugated, normal_ordered

    n_occ, _, n_vir, _ = t2.shape
    internal = set(range(2 * n_core, 2 * (n_core + n_act)))
    sigma, n, l1 = FermionOperator(), 0, 0.0
    for i in range(n_occ):
        for j in range(n_occ):
            for a in range(n_vir):
                for b in range(n_vir):
                    cre, ann = (2 * (n_occ + a), 2 * (n_occ + b) + 1), (2 * i, 2 * j + 1)
                    spat = (i, j, n_occ + a, n_occ + b)
                    if externals_only:
                        if any(n_core <= s < n_core + n_act for s in spat):
                            continue
                    elif set(cre + ann) <= internal:
                        continue
                    amp = -float(t2[i, j, a, b])
                    if not (band_lo <= abs(2.0 * amp) < band_hi):
                        continue
                    A = FermionOperator(((cre[0], 1), (cre[1], 1), (ann[0], 0), (ann[1], 0)), amp)
                    sigma += A - hermitian_conjugated(A)
                    n, l1 = n + 1, l1 + abs(amp)
    return {t: complex(c) for t, c in normal_ordered(sigma).terms.items()}, n, l1


# ---------------------------------------------------------------- the fold generator


@pytest.mark.parametrize("shape,n_core,n_act,band,externals_only", [
    ((2, 2, 3, 3), 1, 2, (1e-3, 1e-2), True),
    ((2, 2, 3, 3), 1, 2, (0.0, 0.5), False),
    ((3, 3, 2, 2), 0, 3, (1e-3, 0.5), False),
    ((3, 3, 4, 4), 1, 3, (0.0, 1.0), True),
])
def test_sigma_is_openfermions_sum_in_normal_order(shape, n_core, n_act, band, externals_only):
    rng = np.random.default_rng(7)
    t2 = rng.normal(scale=0.01, size=shape)
    t2[0, 0, 0, 0] = 1e-9  # below OpenFermion's operator tolerance: counted, but no term
    out = _build_sigma(t2, n_core=n_core, n_act=n_act, band_lo=band[0], band_hi=band[1],
                       externals_only=externals_only)
    ref = sigma_by_openfermion(t2, n_core, n_act, band[0], band[1], externals_only)
    assert type(out) is tuple and type(out[0]) is dict and type(out[1]) is int and type(out[2]) is float
    assert list(out[0].items()) == list(ref[0].items())
    assert all(type(c) is complex for c in out[0].values())
    assert out[1:] == ref[1:]
    # sigma is anti-Hermitian: sigma^dagger, brought back into normal order, is -sigma
    from openfermion import FermionOperator, hermitian_conjugated, normal_ordered

    op = FermionOperator()
    op.terms = dict(out[0])
    assert out[0] and normal_ordered(hermitian_conjugated(op)) == -op


def test_worked_example_and_the_amplitude_sign():
    # Core orbital 0, active 1 and 2, external virtual 3: only (0, 0, 1, 1) lies outside the window.
    t2 = np.full((2, 2, 2, 2), 0.004)
    t2[0, 0, 1, 1] = 0.003
    sigma, n, l1 = _build_sigma(t2, n_core=1, n_act=2, band_lo=0.001, band_hi=0.01, externals_only=True)
    # amp = -t2, screened on |2 t2| = 0.006
    assert sigma == {((7, 1), (6, 1), (1, 0), (0, 0)): -0.003 + 0j, ((1, 1), (0, 1), (7, 0), (6, 0)): 0.003 + 0j}
    assert list(sigma) == [((7, 1), (6, 1), (1, 0), (0, 0)), ((1, 1), (0, 1), (7, 0), (6, 0))]
    assert (n, l1) == (1, pytest.approx(0.003))
    # the band reads 2 |t2|: 0.003 is outside [0.001, 0.005) although |amp| is inside it
    assert _build_sigma(t2, n_core=1, n_act=2, band_lo=0.001, band_hi=0.005, externals_only=True) == ({}, 0, 0.0)
    # without the external filter only (1, 1, 0, 0) -- modes 4, 5, 2, 3 -- stays out
    _, n_all, _ = _build_sigma(t2, n_core=1, n_act=2, band_lo=0.0, band_hi=1.0, externals_only=False)
    assert n_all == 15


@pytest.mark.parametrize("i,j,a,b,sign", [(1, 0, 1, 0, +1), (0, 1, 0, 1, +1), (0, 1, 1, 0, -1), (1, 0, 0, 1, -1)])
def test_normal_order_sign(i, j, a, b, sign):
    t2 = np.zeros((2, 2, 2, 2))
    t2[i, j, a, b] = 0.5
    sigma, _, _ = _build_sigma(t2, n_core=0, n_act=0, band_lo=0.5, band_hi=2.0, externals_only=True)
    (exc, c_exc), (dex, c_dex) = sigma.items()
    assert c_exc == sign * -0.5 and c_dex == -c_exc
    assert [m for m, _ in exc[:2]] == sorted([4 + 2 * a, 4 + 2 * b + 1], reverse=True)


@pytest.mark.parametrize("lo,hi,expected", [
    (0.002, 0.01, 1),   # |amp| = 0.002 exactly: the lower bound is inclusive
    (0.001, 0.002, 0),  # ... and the upper one exclusive
    (0.01, 0.001, 0),   # an empty band
    (0.0, 0.01, 16),    # a non-positive lower bound takes zero amplitudes too
    (float("nan"), 1.0, 0),
])
def test_band_bounds(lo, hi, expected):
    t2 = np.zeros((2, 2, 2, 2))
    t2[1, 0, 1, 0] = -0.001
    _, n, _ = _build_sigma(t2, n_core=0, n_act=0, band_lo=lo, band_hi=hi, externals_only=False)
    assert n == expected


def test_nothing_folded_when_the_window_holds_every_occupied_orbital():
    t2 = np.full((2, 2, 2, 2), 0.003)
    assert _build_sigma(t2, n_core=0, n_act=2, band_lo=0.0, band_hi=1.0, externals_only=True) == ({}, 0, 0.0)


@pytest.mark.parametrize("args,kwargs,exc,match", [
    ((np.zeros((1, 1, 1, 1)),), dict(n_core=0, n_act=1, band_lo=0.0, band_hi=1.0), TypeError, "externals_only"),
    ((np.zeros((1, 1, 1, 1)), 0), dict(n_act=1, band_lo=0.0, band_hi=1.0, externals_only=True), TypeError, None),
    ((np.zeros((1, 1, 1, 1)),), dict(n_core="0", n_act=1, band_lo=0.0, band_hi=1.0, externals_only=True),
     TypeError, r"Argument 'n_core' has incorrect type \(expected int, got str\)"),
    ((np.zeros((1, 1, 1, 1)),), dict(n_core=0, n_act=1, band_lo="x", band_hi=1.0, externals_only=True),
     TypeError, None),
    ((np.zeros((1, 1, 1)),), dict(n_core=0, n_act=1, band_lo=0.0, band_hi=1.0, externals_only=True),
     ValueError, "unpack"),
    (([0.0],), dict(n_core=0, n_act=1, band_lo=0.0, band_hi=1.0, externals_only=True), AttributeError, "shape"),
])
def test_argument_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        _build_sigma(*args, **kwargs)


def test_float_counts_and_any_array_like():
    class Table:
        shape = (2, 2, 2, 2)

        def __getitem__(self, key):
            return 0.003 if key == (0, 0, 1, 1) else 0.0

    out = _build_sigma(Table(), n_core=1.9, n_act=2.2, band_lo=1, band_hi=1, externals_only=1)
    assert out == ({}, 0, 0.0)
    out = _build_sigma(Table(), n_core=1.9, n_act=2.2, band_lo=0.001, band_hi=0.01, externals_only=1)
    assert out[1] == 1 and len(out[0]) == 2


# ---------------------------------------------------------------- the run, against a recording backend


class Recorder(RecordingBackend):
    """Records the run's backend calls; its transform returns `hbar`.  It gives no reference
    values: the run computes them itself."""

    def __init__(self, log, hbar=None):
        super().__init__(log)
        self.hbar = {(): 0.5, ((0, 1), (0, 0)): -0.001} if hbar is None else hbar

    def hf_expectation(self, h, occupied):
        raise AssertionError("the run reads reference values itself")

    def transformed(self):
        return self.hbar


@pytest.fixture
def env(monkeypatch):
    log = []
    state = SimpleNamespace(log=log, t2=np.zeros((2, 2, 2, 2)))

    def compute_t2(problem, **kwargs):
        log.append(("compute_t2", problem, kwargs))
        return state.t2

    def downfold(op, problem):
        log.append(("downfold_to_active", op, problem))
        return {"projected": op}

    def fci(op, n_spinorb, n_elec, **kwargs):
        log.append(("fci_energy", op, n_spinorb, n_elec, kwargs))
        return -2.5

    monkeypatch.setattr(sv, "compute_t2", compute_t2)
    monkeypatch.setattr(sv, "downfold_to_active", downfold)
    monkeypatch.setattr(sv, "fci_energy", fci)
    return state


def fake_problem():
    return SimpleNamespace(hamiltonian=SimpleNamespace(terms={(): 0.5}), n_core=1, n_act=2, n_act_elec=2,
                           occupied={0, 1, 2, 3}, e_ref=-1.25)


def test_module_and_class():
    assert issubclass(SELVO, Method) and SELVO.__bases__ == (Method,) and SELVO.name == "selvo"
    assert sv.Result is Result and sv.warnings is __import__("warnings")
    assert SELVO.run.__annotations__ == {"backend": Backend, "return": Result}


def test_fold_sequence_observables_and_result(env):
    env.t2[0, 0, 1, 1] = -0.002  # amp 0.004: in the default band
    p, log = fake_problem(), env.log
    backend = Recorder(log)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = SELVO(defaults()).run(p, backend)
    assert [c[0] for c in log] == ["compute_t2", "similarity_transform", "downfold_to_active", "fci_energy"]
    assert log[0][2] == {"kind": "ccsd_screened"}
    H = log[1][1]
    assert H == {(): 0.5} and H is not p.hamiltonian.terms
    assert log[1][3] == {"n_comm": 3, "max_body": 2} and len(log[1][2]) == 2
    assert log[2][1] is backend.hbar and log[3][2:] == (4, 2, {})
    assert type(r) is Result and (r.method, r.backend, r.energy, r.reference_energy) == ("selvo", "mock", -2.5, -1.25)
    assert r.effective_hamiltonian == {"projected": backend.hbar}
    # amp = -t2 = 0.002; the number operator of occupied mode 0 lowers the reference value by 1 mHa
    assert r.observables == {"sigma_terms": 2, "n_folded": 1, "sigma_l1": 0.002, "n_comm": 3, "max_body": 2,
                             "band": [0.001, 0.01], "externals_only": True,
                             "dE_hf_mHa": pytest.approx(-1.0)}
    assert list(r.observables) == ["sigma_terms", "n_folded", "sigma_l1", "n_comm", "max_body", "band",
                                   "externals_only", "dE_hf_mHa"]


@pytest.mark.parametrize("spin, asked", [({"spin_2s": 2}, {"two_s": 2}), ({}, {})])
def test_the_solve_asks_for_the_spin_the_problem_names(env, spin, asked):
    env.t2[0, 0, 1, 1] = -0.002
    SELVO(defaults()).run(SimpleNamespace(**vars(fake_problem()), **spin), Recorder(env.log))
    assert [c[2:] for c in env.log if c[0] == "fci_energy"] == [(4, 2, asked)]  # none named: three arguments


def test_nothing_folded_warns_and_solves_bare_h(env):
    p, log = fake_problem(), env.log
    opts = defaults(selvo_band_lo=1e-5, selvo_band_hi=0)
    with pytest.warns(RuntimeWarning) as caught:
        r = SELVO(opts).run(p, Recorder(log))
    assert [str(w.message) for w in caught] == [NO_FOLD.format("1e-05", "0")]
    assert [c[0] for c in log] == ["compute_t2", "downfold_to_active", "fci_energy"]
    assert log[1][1] == {(): 0.5} and log[1][1] is not p.hamiltonian.terms
    assert r.observables["band"] == [1e-05, 0.0] and type(r.observables["band"][1]) is float
    assert (r.observables["sigma_terms"], r.observables["n_folded"], r.observables["sigma_l1"],
            r.observables["dE_hf_mHa"]) == (0, 0, 0.0, 0.0)
    # a filter that ignores it silences it; one that turns it into an error stops the run there
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        SELVO(opts).run(p, Recorder([]))
    log.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="no external doubles"):
            SELVO(opts).run(p, Recorder(log))
    assert [c[0] for c in log] == ["compute_t2"]


PAIR = ((1, 1), (0, 1), (1, 0), (0, 0))  # a+_1 a+_0 a_1 a_0: -1 on a determinant holding 0 and 1


@pytest.mark.parametrize("hbar,rise,message", [
    # a two-body diagonal term counts with its reordering sign: -c, where the host rule adds +c
    ({(): 0.5, PAIR: -0.00624}, 6.24, "+6.2"),
    ({(): 0.5, PAIR: 0.00624}, -6.24, None),
    ({(): 0.5, PAIR: -0.005}, 5.0, None),  # exactly 5 mHa: no warning
    ({(): 0.5, ((1, 1), (1, 0)): 0.2}, 200.0, "+200.0"),
    ({(): 0.5, ((1, 1), (0, 1), (0, 0), (1, 0)): 0.2}, 200.0, "+200.0"),  # the same pair, other order
    ({(): 0.5, ((5, 1), (4, 1), (5, 0), (4, 0)): 9.0, ((1, 1), (0, 0)): 9.0}, 0.0, None),  # zero on |HF>
])
def test_rise_warning_reads_exact_reference_values(env, hbar, rise, message):
    env.t2[0, 0, 1, 1] = -0.002
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = SELVO(defaults()).run(fake_problem(), Recorder([], hbar=hbar))
    assert [str(w.message) for w in caught] == ([RAISED.format(message)] if message else [])
    assert r.observables["dE_hf_mHa"] == pytest.approx(rise, abs=1e-9)


def test_terms_that_are_not_ladder_strings_are_refused(env):
    env.t2[0, 0, 1, 1] = -0.002
    with pytest.raises(ValueError, match=r"^action 2 is outside the kernel's actions 0 \(annihilation\) and 1 \(creation\)$"):
        SELVO(defaults()).run(fake_problem(), Recorder([], hbar={((0, 2),): 1.0}))


@pytest.mark.parametrize("key,value,exc", [
    ("selvo_n_comm", "x", ValueError), ("selvo_band_lo", None, TypeError), ("selvo_max_body", None, TypeError),
])
def test_options_are_converted_before_any_work(env, key, value, exc):
    log = env.log
    with pytest.raises(exc):
        SELVO(defaults(**{key: value})).run(fake_problem(), Recorder(log))
    opts = defaults()
    del opts[key]
    with pytest.raises(KeyError, match=key):
        SELVO(opts).run(fake_problem(), Recorder(log))
    assert log == []


def test_method_literal_and_converted_options(env):
    class Renamed(SELVO):
        name = "other"

    env.t2[0, 0, 1, 1] = -0.002
    r = Renamed(defaults(selvo_n_comm=2.7, selvo_max_body=True, selvo_band_lo=0,
                         selvo_externals_only="")).run(fake_problem(), Recorder([]))
    assert r.method == "selvo"
    assert (r.observables["n_comm"], r.observables["max_body"], r.observables["externals_only"]) == (2, 1, False)
    assert r.observables["band"] == [0.0, 0.01] and type(r.observables["band"][0]) is float


# ---------------------------------------------------------------- real molecules

MOLECULES = {
    # LiH: Li 1s core, two active orbitals, three external virtuals
    "lih": ("Li 0 0 0; H 0 0 1.6", [("Li", (0, 0, 0)), ("H", (0, 0, 1.6))], "sto-3g", 2, 2),
    # H2: the active window holds the occupied orbital, so no double lies wholly outside it
    "h2": ("H 0 0 0; H 0 0 0.74", [("H", (0, 0, 0)), ("H", (0, 0, 0.74))], "6-31g", 2, 2),
}
# The share of the CASCI -> FCI gap that the fold of every double outside the window recovers
# at least (measured: LiH 0.923, H2 0.9935; with twice the amplitude both land above CASCI).
RECOVERED = {"lih": 0.9, "h2": 0.99}


@pytest.fixture(scope="module", params=sorted(MOLECULES))
def molecule(request):
    from pyscf import fci, gto, lib, mcscf, scf

    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    lib.num_threads(1)
    atom, geometry, basis, n_act, n_act_elec = MOLECULES[request.param]
    calc = Calculation.from_blocks({"geometry": geometry}, {"basis": basis, "active_space": "manual", "n_act": n_act,
                                                            "n_act_elec": n_act_elec, "orbital_opt": False}, {})
    problem = build_problem(calc)
    mf = scf.RHF(gto.M(atom=atom, basis=basis, verbose=0)).run()
    cas = mcscf.CASCI(mf, n_act, n_act_elec)
    cas.verbose = 0
    e_casci = cas.kernel(problem.extras["mo_coeff"])[0]
    e_fci = fci.FCI(mf).kernel()[0]
    return SimpleNamespace(name=request.param, calc=calc, problem=problem, e_casci=e_casci, e_fci=e_fci)


def backends():
    from velnor.backends.corvath import Corvath
    from velnor.backends.halvery import Halvery

    cpu = Corvath()
    if not cpu.available():
        pytest.skip("the native kernel is not bound")
    return Halvery(), cpu


def test_casci_when_nothing_is_folded_or_no_commutator(molecule):
    ref, cpu = backends()
    p, rem = molecule.problem, molecule.calc.rem
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bare = SELVO(dict(rem, selvo_band_lo=1.0)).run(p, cpu)
    assert [str(w.message) for w in caught] == [NO_FOLD.format("1", "0.01")]
    assert bare.energy == pytest.approx(molecule.e_casci, abs=1e-9)
    # something folded, but the series stops before the first commutator
    r = SELVO(dict(rem, selvo_n_comm=0, selvo_band_lo=0.0, selvo_externals_only=False)).run(p, ref)
    assert r.observables["n_folded"] > 0
    assert r.energy == pytest.approx(molecule.e_casci, abs=1e-9)


@pytest.mark.parametrize("externals_only", [True, False])
def test_backends_agree_and_the_effective_hamiltonian_is_hermitian(molecule, externals_only):
    ref, cpu = backends()
    p = molecule.problem
    opts = dict(molecule.calc.rem, selvo_band_lo=0.0, selvo_band_hi=1.0, selvo_externals_only=externals_only)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a, b = SELVO(opts).run(p, ref), SELVO(opts).run(p, cpu)
    assert (a.backend, b.backend) == ("openfermion", "cpu")
    assert b.energy == pytest.approx(a.energy, abs=1e-8)
    assert b.observables["dE_hf_mHa"] == pytest.approx(a.observables["dE_hf_mHa"], abs=1e-5)
    for r in (a, b):
        m = dense_matrix(r.effective_hamiltonian, 2 * p.n_act)
        assert np.allclose(m, m.conj().T, atol=1e-10)
    if a.observables["n_folded"]:
        assert a.energy != pytest.approx(molecule.e_casci, abs=1e-7)


ALL_DOUBLES = dict(selvo_band_lo=0.0, selvo_band_hi=1.0, selvo_externals_only=False)


def test_the_fold_lies_below_casci_and_near_fci(molecule):
    _, cpu = backends()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = SELVO(dict(molecule.calc.rem, **ALL_DOUBLES)).run(molecule.problem, cpu)
    gap = molecule.e_casci - molecule.e_fci
    assert molecule.e_fci < r.energy < molecule.e_casci
    assert (molecule.e_casci - r.energy) / gap > RECOVERED[molecule.name]
    assert r.observables["dE_hf_mHa"] < 0


def test_one_double_folds_with_its_cluster_amplitude():
    """H2/STO-3G with the bonding orbital as the whole active space: one double, and the energy is
    the reference value of the fold.  Against dense matrices: e^{-sigma} H e^{sigma} with
    sigma = amp (A - A^dagger), A = a+_2 a+_3 a_0 a_1, at amp = -t2 (PySCF's CCSD amplitude) is
    the run's energy and meets FCI to the square of the angle's error (the exact angle is
    atan t2); at amp = -2 t2 it lies above the unfolded energy."""
    from scipy.linalg import expm

    h2 = h2_one_double()
    calc, p, mf, t2, e_fci = h2.calc, h2.problem, h2.mf, h2.t2, h2.e_fci

    H = dense_matrix(p.hamiltonian.terms, 4)
    A = dense_matrix({((2, 1), (3, 1), (0, 0), (1, 0)): 1.0}, 4)
    hf = np.zeros(16)
    hf[0b1100] = 1.0  # modes 0 and 1 filled; mode 0 is the most significant bit

    def folded(amp):
        sigma = amp * (A - A.conj().T)
        return (hf @ expm(-sigma) @ H @ expm(sigma) @ hf).real

    ref, cpu = backends()
    for backend in (ref, cpu):
        r = SELVO(dict(calc.rem, selvo_n_comm=12, selvo_max_body=4, **ALL_DOUBLES)).run(p, backend)
        assert r.observables["n_folded"] == 1 and r.observables["sigma_l1"] == pytest.approx(abs(t2), rel=1e-6)
        assert r.energy == pytest.approx(folded(-t2), abs=1e-9)
        assert r.observables["dE_hf_mHa"] == pytest.approx((folded(-t2) - folded(0.0)) * 1000.0, abs=1e-6)
    assert folded(0.0) == pytest.approx(mf.e_tot, abs=1e-9)
    assert abs(folded(-t2) - e_fci) < 1e-6 and abs(folded(-np.arctan(t2)) - e_fci) < 1e-9
    assert folded(-2 * t2) > folded(0.0)


@pytest.fixture(scope="module")
def lih_all_doubles():
    problem, calc = manual_problem([("Li", (0, 0, 0)), ("H", (0, 0, 1.6))], "sto-3g", 2, 2)
    return calc, problem


@pytest.mark.parametrize("scale", [1.0, 2.0])
def test_reference_change_is_the_dense_one(lih_all_doubles, monkeypatch, scale):
    """dE_hf_mHa against <HF|H-bar|HF> - <HF|H|HF> from OpenFermion's sparse matrices of the very
    operators the run used; on LiH with every double the host backends' rule gives the change
    with the opposite sign.  The fold with the cluster amplitudes (scale 1) lowers the reference
    value; folding twice the amplitudes (scale 2) raises it, and only then the run warns."""
    import openfermion as of

    from velnor.backends.corvath import Corvath
    from velnor.backends.halvery import Halvery

    calc, p = lih_all_doubles
    seen = {}

    class Keep(Corvath):
        def similarity_transform(self, h, generator, **kwargs):
            seen["hbar"] = super().similarity_transform(h, generator, **kwargs)
            return seen["hbar"]

    real = sv.compute_t2
    monkeypatch.setattr(sv, "compute_t2", lambda problem, **kwargs: scale * real(problem, **kwargs))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = SELVO(dict(calc.rem, **ALL_DOUBLES)).run(p, Keep())
    n = 2 * p.n_orb
    state = of.jw_configuration_state(sorted(p.occupied), n)

    def value(op):
        fo = of.FermionOperator()
        fo.terms = dict(op)
        return (state.conj() @ (of.get_sparse_operator(fo, n_qubits=n) @ state)).real

    H, hbar = dict(p.hamiltonian.terms), seen["hbar"]
    change = (value(hbar) - value(H)) * 1000.0
    assert value(H) == pytest.approx(p.e_ref, abs=1e-9)
    assert r.observables["dE_hf_mHa"] == pytest.approx(change, abs=1e-7)
    host = Halvery().hf_expectation(hbar, p.occupied).real - Halvery().hf_expectation(H, p.occupied).real
    assert host * 1000.0 == pytest.approx(-change, rel=1e-6) and abs(change) > 5.0
    assert bool(change > 0) is (scale == 2.0)
    # the GPU operator backend's exact values, on host arrays
    gpu_rule = HostDravik()
    exact = gpu_rule.hf_expectation(hbar, p.occupied).real - gpu_rule.hf_expectation(H, p.occupied).real
    assert exact * 1000.0 == pytest.approx(change, abs=1e-7)
    messages = [str(w.message) for w in caught]
    assert messages == ([RAISED.format(f"{change:+.1f}")] if change > 5.0 else [])


def test_velnor_run_end_to_end(tmp_path, capsys):
    report, doc = velnor_run(tmp_path, capsys, "0 1\nLi 0 0 0\nH 0 0 1.6", method="selvo", backend="cpu",
                             basis="sto-3g", active_space="manual", n_act=2, n_act_elec=2, orbital_opt="false")
    assert "method             selvo" in report and "n_folded: 3" in report and "band: [0.001, 0.01]" in report
    assert doc["method"] == "selvo" and list(doc["observables"])[0] == "sigma_terms"


def test_a_long_order_tells_its_quarters(monkeypatch):
    """An order of the series that takes long (the first, from the whole Hamiltonian: a minute on
    H2O/cc-pVDZ) tells each quarter it has formed; every order counts as long here."""
    from velnor import progress
    from velnor.backends.corvath import Corvath

    problem, calc = manual_problem([("Li", (0, 0, 0)), ("H", (0, 0, 1.6))], "sto-3g", 2, 2)
    quiet, _, _ = series_told(lambda: SELVO(dict(calc.rem, **ALL_DOUBLES)).run(problem, Corvath()))
    monkeypatch.setattr(progress, "PART_AFTER", 0.0)
    result, heard, orders = series_told(lambda: SELVO(dict(calc.rem, **ALL_DOUBLES)).run(problem, Corvath()))
    assert [k for k, *_ in orders] == [1, 2, 3]
    told = [re.fullmatch(r"(similarity transform order \d of 3: .*), (\d+\.\d) s", line).groups() for line in heard]
    assert [text for text, _ in told] == [
        f"similarity transform order {k} of 3: {part}" for k, _, terms in orders
        for part in ("25% formed", "50% formed", "75% formed", f"{terms} terms")]
    for k in range(3):  # the seconds since the order began
        seconds = [float(t) for _, t in told[4 * k:4 * k + 4]]
        assert seconds == sorted(seconds)
    assert result.effective_hamiltonian == quiet.effective_hamiltonian and result.energy == quiet.energy


@pytest.mark.parametrize("backend", ["openfermion", "cpu", "gpu-numpy"])
def test_each_commutator_order_of_the_fold_is_told(backend):
    from velnor.backends.corvath import Corvath
    from velnor.backends.halvery import Halvery

    b = {"openfermion": Halvery, "cpu": Corvath, "gpu-numpy": HostDravik}[backend]()
    problem, calc = manual_problem([("Li", (0, 0, 0)), ("H", (0, 0, 1.6))], "sto-3g", 2, 2)
    result, heard, orders = series_told(lambda: SELVO(dict(calc.rem, **ALL_DOUBLES)).run(problem, b))
    n = result.observables["n_comm"]
    assert n == 3 and [(k, of) for k, of, _ in orders] == [(k, n) for k in range(1, n + 1)]
    assert all(terms > 0 for *_, terms in orders) and len(heard) == n
