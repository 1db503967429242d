import gc
import math
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from openfermion import FermionOperator, hermitian_conjugated
from pyscf import cc, fci, gto, lib, mp, scf

from velnor.core import amplitudes as amp
from velnor.core.amplitudes import _all_active_coupled_doubles, compute_t2, screened_doubles_pool
from velnor.core.hamiltonian import Problem, build_problem
from velnor.input.keywords import Calculation

lib.num_threads(1)  # PySCF's OpenMP threads slow small solves down badly on busy machines

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

H2 = [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))]
H2O = [("O", (0.0, 0.0, 0.0)), ("H", (0.0, 0.757, 0.587)), ("H", (0.0, -0.757, 0.587))]


def build(geometry, **rem):
    return build_problem(Calculation.from_blocks({"geometry": geometry}, rem, {}))


@pytest.fixture(scope="module")
def h2o_full():
    return build(H2O, active_space="full")


@pytest.fixture(scope="module")
def h2o_cas():
    return build(H2O, active_space="manual", n_act=4, n_act_elec=4)


@pytest.fixture(scope="module")
def h2_full():
    return build(H2, active_space="full")


def reference_mf(geometry):
    return scf.RHF(gto.M(atom=geometry, basis="sto-3g", verbose=0)).run()


def doubles_energy(eri, nocc, t2):
    """sum_ijab [2 (ia|jb) - (ib|ja)] t2[i,j,a,b]: the correlation energy of closed-shell doubles."""
    ovov = eri[:nocc, nocc:, :nocc, nocc:]
    return float(np.einsum("iajb,ijab->", 2 * ovov - ovov.transpose(0, 3, 2, 1), t2))


def fake_problem(n_orb=4, n_elec=4, n_core=1, n_act=2, extras=None):
    n_vir = n_orb - n_core - n_act
    return Problem(None, n_orb, n_elec, n_core, n_act, n_vir, n_elec - 2 * n_core, set(range(n_elec)), 0, 0.0,
                   {} if extras is None else extras)


def zero_extras(n):
    return {"h1": np.zeros((n, n)), "eri": np.zeros((n, n, n, n)), "e_nuc": 0.0, "eps": np.zeros(n)}


# ---------------------------------------------------------------- compute_t2: cross-checks

@pytest.mark.parametrize("name", ["h2o_full", "h2o_cas"])
def test_mp2_amplitudes_have_the_closed_form(request, name):
    problem = request.getfixturevalue(name)  # canonical, and CASSCF orbitals semicanonical by block
    t2 = compute_t2(problem, "mp2_screened")
    eri, eps, nocc = problem.extras["eri"], problem.extras["eps"], 5
    ovov = eri[:nocc, nocc:, :nocc, nocc:]
    denom = eps[:nocc, None, None, None] + eps[None, :nocc, None, None] - eps[None, None, nocc:, None] \
        - eps[None, None, None, nocc:]
    expected = ovov.transpose(0, 2, 1, 3) / denom
    assert type(t2) is np.ndarray and t2.dtype == np.float64 and t2.shape == (5, 5, 2, 2)
    np.testing.assert_allclose(t2, expected, atol=1e-12)


def test_correlation_energies_match_pyscf_on_the_molecule(h2o_full):
    mf = reference_mf(H2O)
    eri = h2o_full.extras["eri"]
    e_mp2 = mp.MP2(mf).run(verbose=0).e_corr
    assert doubles_energy(eri, 5, compute_t2(h2o_full, "mp2_screened")) == pytest.approx(e_mp2, abs=1e-7)
    # CCSD: the doubles part of the correlation energy, with PySCF's own energy functional
    ref = cc.CCSD(mf)
    ref.verbose = 0
    ref.kernel()
    e_ref_doubles = ref.energy(np.zeros_like(ref.t1), ref.t2)
    assert doubles_energy(eri, 5, compute_t2(h2o_full, "ccsd_screened")) == pytest.approx(e_ref_doubles, abs=1e-7)


@pytest.mark.parametrize("kind", ["ccsd_screened", "ccd_screened"])
def test_two_electron_coupled_cluster_is_exact(h2_full, kind):
    mf = reference_mf(H2)
    e_fci = fci.FCI(mf).kernel()[0]
    t2 = compute_t2(h2_full, kind)
    assert t2.shape == (1, 1, 1, 1)
    # to within the solvers' default convergence
    assert doubles_energy(h2_full.extras["eri"], 1, t2) == pytest.approx(e_fci - mf.e_tot, abs=1e-6)


def test_ccd_differs_from_ccsd_and_holds_singles_at_zero(monkeypatch, h2o_cas):
    seen = []

    class Recording(cc.ccsd.CCSD):
        def update_amps(self, t1, t2, eris):
            seen.append(np.array(t1))
            return super().update_amps(t1, t2, eris)
    monkeypatch.setattr(cc, "CCSD", Recording)
    t2_ccd = compute_t2(h2o_cas, "ccd_screened")
    assert len(seen) >= 2
    assert all(t1.shape == (5, 2) and not t1.any() for t1 in seen)
    seen.clear()
    t2_ccsd = compute_t2(h2o_cas, "ccsd_screened")
    assert any(t1.any() for t1 in seen[1:])  # plain CCSD iterates its singles
    assert t2_ccd.shape == t2_ccsd.shape == (5, 5, 2, 2)  # core orbitals are not frozen
    assert 0 < np.abs(t2_ccd - t2_ccsd).max() < 1e-2


def test_any_other_kind_is_ccsd(monkeypatch, h2o_full):
    ccsd = compute_t2(h2o_full, "ccsd_screened")
    for kind in ["all_doubles", "", "CCD_SCREENED"]:
        np.testing.assert_allclose(compute_t2(h2o_full, kind), ccsd, atol=1e-12)
    monkeypatch.setattr(cc, "CCSD", lambda mf: pytest.fail("MP2 must not make a coupled-cluster object"))
    assert compute_t2(problem=h2o_full, kind="mp2_screened").shape == (5, 5, 2, 2)


def test_unconverged_coupled_cluster_falls_back_to_mp2_silently(monkeypatch, h2o_full):
    real = cc.CCSD

    def one_cycle(mf):
        solver = real(mf)
        solver.max_cycle = 1
        return solver
    mp2 = compute_t2(h2o_full, "mp2_screened")
    monkeypatch.setattr(cc, "CCSD", one_cycle)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        for kind in ["ccsd_screened", "ccd_screened"]:
            np.testing.assert_array_equal(compute_t2(h2o_full, kind), mp2)


def test_cached_integrals_are_left_unchanged_and_nothing_is_kept(h2o_cas):
    before = {k: np.array(h2o_cas.extras[k]) for k in ("h1", "eri", "eps")}
    a = compute_t2(h2o_cas, "ccd_screened")
    b = compute_t2(h2o_cas, "ccd_screened")
    assert a is not b
    np.testing.assert_array_equal(a, b)
    for k, v in before.items():
        np.testing.assert_array_equal(h2o_cas.extras[k], v)
    gc.collect()
    assert not [o for o in gc.get_objects() if isinstance(o, cc.ccsd.CCSD)]


# ---------------------------------------------------------------- compute_t2: edges and errors

@pytest.mark.parametrize("n_orb, n_elec, shape", [(3, 1, (0, 0, 3, 3)), (3, 0, (0, 0, 3, 3)), (2, 4, (2, 2, 0, 0)),
                                                  (2, 5, (2, 2, 0, 0))])
def test_nothing_to_excite_gives_zeros_without_a_solver(monkeypatch, n_orb, n_elec, shape):
    monkeypatch.setattr(cc, "CCSD", lambda mf: pytest.fail("no solver"))
    monkeypatch.setattr(mp, "MP2", lambda mf: pytest.fail("no solver"))
    for kind in ["mp2_screened", "ccsd_screened"]:
        t2 = compute_t2(fake_problem(n_orb, n_elec, 0, n_orb, zero_extras(n_orb)), kind)
        assert t2.shape == shape and t2.dtype == np.float64 and not t2.any()


@pytest.mark.filterwarnings("ignore:open-shell reference")
def test_one_electron_molecule():
    p = build([("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))], basis="sto-3g", charge=1, multiplicity=2,
              reference="rohf", active_space="full")
    assert compute_t2(p, "ccsd_screened").shape == (0, 0, 2, 2)
    assert screened_doubles_pool(p, kind="ccsd_screened", tol=0) == []


@pytest.mark.parametrize("n_orb, n_elec", [(2, 6), (3, -2)])
def test_counts_that_do_not_fit_are_refused(n_orb, n_elec):
    with pytest.raises(ValueError, match="do not fit"):
        compute_t2(fake_problem(n_orb, n_elec, 0, n_orb, zero_extras(max(n_orb, 1))), "mp2_screened")


@pytest.mark.parametrize("kind", [None, b"mp2_screened", type("S", (str,), {})("mp2_screened"), 3])
def test_kind_must_be_a_string(kind):
    with pytest.raises(TypeError, match=rf"^Argument 'kind' has incorrect type \(expected str, got "
                                        rf"{type(kind).__name__}\)"):
        compute_t2(None, kind)


def test_missing_inputs(monkeypatch):
    extras = zero_extras(2)
    del extras["eps"]
    with pytest.raises(KeyError, match="'eps'"):
        compute_t2(fake_problem(2, 2, 0, 2, extras), "mp2_screened")
    with pytest.raises(KeyError, match="'h1'"):
        compute_t2(fake_problem(2, 2, 0, 2, {"eps": 0}), "mp2_screened")
    with pytest.raises(AttributeError):
        compute_t2(object(), "mp2_screened")
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        compute_t2(None)
    monkeypatch.setitem(sys.modules, "pyscf", None)
    with pytest.raises(ImportError):
        compute_t2(None, "mp2_screened")


# ---------------------------------------------------------------- screened pool

WORKED_T2 = {(0, 0, 1, 1): -0.0005, (0, 1, 0, 1): 0.0004, (0, 1, 1, 0): 0.003, (1, 0, 0, 1): 0.003,
             (1, 0, 1, 0): 0.0004, (1, 1, 0, 0): -0.05, (1, 1, 1, 1): -0.02}


def gen(tau, adj):
    return {tau: 1 + 0j, adj: -1 + 0j}


WORKED_POOL = [
    gen(((6, 1), (7, 1), (0, 0), (1, 0)), ((1, 1), (0, 1), (7, 0), (6, 0))),
    gen(((6, 1), (5, 1), (0, 0), (3, 0)), ((3, 1), (0, 1), (5, 0), (6, 0))),
    gen(((4, 1), (7, 1), (2, 0), (1, 0)), ((1, 1), (2, 1), (7, 0), (4, 0))),
    gen(((6, 1), (7, 1), (2, 0), (3, 0)), ((3, 1), (2, 1), (7, 0), (6, 0))),
]


@pytest.fixture
def worked(monkeypatch):
    t2 = np.zeros((2, 2, 2, 2))
    for idx, v in WORKED_T2.items():
        t2[idx] = v
    calls = []

    def fake(problem, kind):
        calls.append((problem, kind))
        return t2
    monkeypatch.setattr(amp, "compute_t2", fake)
    return fake_problem(), t2, calls


def assert_same_pool(pool, expected):
    assert type(pool) is list and pool == expected
    for g, e in zip(pool, expected):
        assert type(g) is dict and list(g) == list(e)
        assert all(type(v) is complex for v in g.values())
    assert len({id(g) for g in pool}) == len(pool)


def test_screened_pool_worked_example(worked):
    problem, t2, calls = worked
    assert_same_pool(screened_doubles_pool(problem, kind="ccsd_screened", tol=0.001), WORKED_POOL)
    assert calls == [(problem, "ccsd_screened")]
    pool = screened_doubles_pool(problem=problem, tol=0, kind="Mp2_Screened")
    assert len(pool) == 15 and calls[-1][1] == "Mp2_Screened"
    assert ((4, 1), (5, 1), (2, 0), (3, 0)) not in {t for g in pool for t in g}
    assert len(screened_doubles_pool(problem, kind="x", tol=-1)) == 15
    assert len(screened_doubles_pool(problem, kind="x", tol=np.nextafter(0.001, 1))) == 3  # strict test


def test_amplitudes_that_are_not_numbers(worked):
    problem, t2, _ = worked
    t2[:] = 0.0
    t2[0, 0, 0, 0] = np.nan
    pool = screened_doubles_pool(problem, kind="k", tol=1.0)
    assert len(pool) == 1 and ((4, 1), (5, 1), (0, 0), (1, 0)) in pool[0]


def test_pool_reads_any_four_index_array(monkeypatch):
    t2 = np.array([[[[np.float32(0.5)]]]], dtype=object)  # read element by element
    monkeypatch.setattr(amp, "compute_t2", lambda p, k: t2)
    pool = screened_doubles_pool(fake_problem(2, 2, 0, 1), kind="k", tol=0.1)
    assert pool == [gen(((2, 1), (3, 1), (0, 0), (1, 0)), ((1, 1), (0, 1), (3, 0), (2, 0)))]
    t2[0, 0, 0, 0] = "0.5"
    with pytest.raises(TypeError):
        screened_doubles_pool(fake_problem(2, 2, 0, 1), kind="k", tol=0.1)
    monkeypatch.setattr(amp, "compute_t2", lambda p, k: np.zeros((1, 1, 1)))
    with pytest.raises(ValueError, match="unpack"):
        screened_doubles_pool(fake_problem(2, 2, 0, 1), kind="k", tol=0.1)
    # only the first and third extents are read: a short second or fourth one is an IndexError
    for shape in [(2, 1, 2, 2), (2, 2, 2, 1)]:
        monkeypatch.setattr(amp, "compute_t2", lambda p, k: np.ones(shape))
        with pytest.raises(IndexError):
            screened_doubles_pool(fake_problem(4, 4, 0, 1), kind="k", tol=0.1)
    # a non-contiguous view and a big-endian array read the same values as a plain array
    base = np.arange(16, dtype=float).reshape(2, 2, 2, 2) / 100
    for variant in [base.transpose(1, 0, 3, 2).copy().transpose(1, 0, 3, 2), base.astype(">f8")]:
        monkeypatch.setattr(amp, "compute_t2", lambda p, k: variant)
        mine = screened_doubles_pool(fake_problem(4, 4, 0, 1), kind="k", tol=0.15)
        monkeypatch.setattr(amp, "compute_t2", lambda p, k: base)
        assert mine == screened_doubles_pool(fake_problem(4, 4, 0, 1), kind="k", tol=0.15)
        assert len(mine) == 8


def test_all_doubles_kind_hands_over_the_window(monkeypatch):
    captured = []
    result = ["the pool"]

    def fake(problem, internal):
        captured.append(internal)
        return result
    monkeypatch.setattr(amp, "_all_active_coupled_doubles", fake)
    monkeypatch.setattr(amp, "compute_t2", lambda *a: pytest.fail("no amplitudes for all_doubles"))
    assert screened_doubles_pool(fake_problem(), kind="all_doubles", tol=5) is result
    assert captured == [{2, 3, 4, 5}] and type(captured[0]) is set


@pytest.mark.parametrize("call, exc, message", [
    (lambda p: screened_doubles_pool(p, "ccsd_screened", 0.1), TypeError,
     r"takes exactly 1 positional argument \(3 given\)"),
    (lambda p: screened_doubles_pool(p, tol=0.1), TypeError, "needs keyword-only argument kind"),
    (lambda p: screened_doubles_pool(p, kind="x"), TypeError, "needs keyword-only argument tol"),
    (lambda p: screened_doubles_pool(p, kind=None, tol=0.1), TypeError,
     r"Argument 'kind' has incorrect type \(expected str, got NoneType\)"),
    (lambda p: screened_doubles_pool(p, kind="x", tol="0.1"), TypeError,
     r"Argument 'tol' has incorrect type \(expected float, got str\)"),
    (lambda p: screened_doubles_pool(p, kind="x", tol=0.1, pool_tol=1), TypeError,
     "unexpected keyword argument 'pool_tol'"),
    (lambda p: screened_doubles_pool(object(), kind="all_doubles", tol=0.1), AttributeError, "n_core"),
])
def test_screened_pool_argument_errors(monkeypatch, call, exc, message):
    monkeypatch.setattr(amp, "compute_t2", lambda *a: pytest.fail("no work before the checks"))
    with pytest.raises(exc, match=message):
        call(fake_problem())


def test_pools_import_openfermion_first(monkeypatch):
    monkeypatch.setitem(sys.modules, "openfermion", None)
    with pytest.raises(ImportError):
        screened_doubles_pool(None, kind="all_doubles", tol=0)
    with pytest.raises(ImportError):
        _all_active_coupled_doubles(None, set())


def expected_screened_count(p):
    nocc, nvir = p.n_elec // 2, p.n_orb - p.n_elec // 2
    inside_occ, inside_vir = nocc - p.n_core, p.n_core + p.n_act - nocc
    return nocc ** 2 * nvir ** 2 - inside_occ ** 2 * inside_vir ** 2


def expected_all_count(p):
    n_occ, n_vir = p.n_elec, 2 * p.n_orb - p.n_elec
    inside_occ = p.n_elec - 2 * p.n_core
    inside_vir = 2 * (p.n_core + p.n_act) - p.n_elec
    return math.comb(n_occ, 2) * math.comb(n_vir, 2) - math.comb(inside_occ, 2) * math.comb(inside_vir, 2)


def assert_generators(pool):
    for g in pool:
        (tau, one), (adj, minus_one) = g.items()
        assert one == 1 and minus_one == -1 and type(one) is complex
        op = FermionOperator()
        for term, coeff in g.items():
            op += FermionOperator(term, coeff)
        assert hermitian_conjugated(op) == -op  # anti-Hermitian
        assert len(set(tau)) == 4


def test_pool_counts_on_a_real_problem(h2o_cas):
    screened = screened_doubles_pool(h2o_cas, kind="mp2_screened", tol=0)
    assert len(screened) == expected_screened_count(h2o_cas) == 84
    assert_generators(screened)
    # every screened generator is an opposite-spin double in (i, j, a, b) order
    keys = []
    for g in screened:
        (c0, _), (c1, _), (a0, _), (a1, _) = next(iter(g))
        assert c0 % 2 == 0 and c1 % 2 == 1 and a0 % 2 == 0 and a1 % 2 == 1
        keys.append((a0 // 2, a1 // 2, c0 // 2, c1 // 2))
    assert keys == sorted(keys)
    everything = screened_doubles_pool(h2o_cas, kind="all_doubles", tol=0)
    assert len(everything) == expected_all_count(h2o_cas) == 234
    assert_generators(everything)
    ccsd = screened_doubles_pool(h2o_cas, kind="ccsd_screened", tol=1e-3)
    assert 0 < len(ccsd) < len(screened)


def test_full_active_space_gives_empty_screened_pools(h2o_full):
    for kind in ["ccsd_screened", "ccd_screened", "mp2_screened", "all_doubles"]:
        assert screened_doubles_pool(h2o_full, kind=kind, tol=0) == []


# ---------------------------------------------------------------- all-doubles pool

def test_all_doubles_worked_examples():
    p = fake_problem(3, 2, 0, 2)
    expected = [gen(((a, 1), (b, 1), (0, 0), (1, 0)), ((1, 1), (0, 1), (b, 0), (a, 0)))
                for a, b in [(2, 4), (2, 5), (3, 4), (3, 5), (4, 5)]]
    pool = _all_active_coupled_doubles(p, {0, 1, 2, 3})
    assert_same_pool(pool, expected)
    assert _all_active_coupled_doubles(problem=p, internal={0, 1, 2, 3}) == pool
    p = fake_problem(3, 4, 1, 2)
    pool = _all_active_coupled_doubles(p, {2, 3, 4, 5})
    assert [next(iter(g))[2:] for g in pool] == [((i, 0), (j, 0)) for i, j in
                                                  [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3)]]
    assert all(next(iter(g))[:2] == ((4, 1), (5, 1)) for g in pool)


@pytest.mark.parametrize("n_orb, occupied, internal, count", [
    (4, {0, 1, 2, 3}, set(), math.comb(4, 2) * math.comb(4, 2)),
    (3, {0, 1}, set(range(6)), 0),
    (2, {0, 1, 2, 3}, set(), 0),          # no virtual spin-orbital
    (2, {0, 1, 2}, set(), 0),             # a single virtual spin-orbital
    (3, {0}, set(), 0),                   # fewer than two occupied
    (3, {0, 1}, {7, 8}, math.comb(4, 2)),  # members outside the basis change nothing
])
def test_all_doubles_edges(n_orb, occupied, internal, count):
    p = Problem(None, n_orb, len(occupied), 0, n_orb, 0, len(occupied), occupied, 0, 0.0)
    pool = _all_active_coupled_doubles(p, internal)
    assert len(pool) == count
    assert_generators(pool)


def test_all_doubles_keeps_every_spin_combination():
    p = fake_problem(4, 4, 1, 1)  # internal window {2, 3}
    pool = _all_active_coupled_doubles(p, {2, 3})
    taus = [next(iter(g)) for g in pool]
    assert ((4, 1), (6, 1), (0, 0), (2, 0)) in taus  # same spin, touching the window
    assert ((6, 1), (7, 1), (0, 0), (1, 0)) in taus  # no index in the window at all
    assert ((4, 1), (6, 1), (0, 0), (1, 0)) in taus  # changes the spin projection
    assert len(pool) == math.comb(4, 2) * math.comb(4, 2)


@pytest.mark.parametrize("internal", [frozenset({1}), [1], None, type("S", (set,), {})({1})])
def test_all_doubles_internal_must_be_a_set(internal):
    with pytest.raises(TypeError, match=rf"^Argument 'internal' has incorrect type \(expected set, got "
                                        rf"{type(internal).__name__}\)"):
        _all_active_coupled_doubles(None, internal)


# ---------------------------------------------------------------- module

def test_module_surface():
    assert compute_t2.__annotations__ == {"kind": "str", "return": "np.ndarray"}
    assert screened_doubles_pool.__annotations__ == {"kind": "str", "tol": "float", "return": "list[FermionOp]"}
    assert _all_active_coupled_doubles.__annotations__ == {"internal": "set[int]", "return": "list[FermionOp]"}
    assert _all_active_coupled_doubles.__doc__.splitlines() == [
        "Build the unscreened pool: a unit-amplitude generator for every double",
        "that couples the active space to the externals.",
        "",
        'This is the no-amplitudes path (``kind == "all_doubles"``). We enumerate',
        "ordered occupied pairs (i < j) into ordered virtual pairs (a < b), so each",
        "distinct excitation appears once, and again drop any double that lives wholly",
        "inside the active space.",
    ]
    script = textwrap.dedent("""
        import sys
        import velnor.core.amplitudes as a
        import velnor.backends.base as base
        assert a.np is sys.modules["numpy"] and a.FermionOp is base.FermionOp
        assert "pyscf" not in sys.modules and "openfermion" not in sys.modules
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=ROOT, check=True)
    assert out.stdout.strip() == "ok"
