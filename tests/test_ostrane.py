"""Ostrane: the non-Hermitian sector solve against OpenFermion's sector matrices and NumPy, its
retry when the Arnoldi solve fails, the non-Hermiticity measure, the cluster operator, the run
against a recording backend, and real molecules against PySCF FCI and CASCI."""
import os
import re
import subprocess
import sys
import textwrap
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import velnor.methods.ostrane as ot
from velnor.methods.base import Method, Result
from velnor.methods.ostrane import (Ostrane, _cluster_operator_t2, _nonhermitian_ground_energy, _nonhermitian_state,
                                    _nonhermiticity_l1)

from helpers import HostDravik, RecordingBackend, defaults, manual_problem, sector_matrix, series_told, velnor_run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOTE = ("effective Hamiltonian is NON-Hermitian (CCSD similarity transform); energy from "
        "scipy.sparse.linalg.eigs (smallest real part), not eigsh.")
EMPTY = ("Ostrane cluster operator is empty \u2014 loosen pool_tol or check that the active space couples to "
         "external orbitals")
ALL_DOUBLES = re.escape("ostrane needs amplitude-bearing doubles; set generator_pool to ccsd_screened / ccd_screened / "
               "mp2_screened (not all_doubles)")


def random_operator(n_modes, n_terms, constant, seed, hermitian=False, max_body=2):
    """A normal-ordered, number-conserving operator with random complex coefficients."""
    rng = np.random.default_rng(seed)
    op = {(): complex(constant)}
    for _ in range(n_terms):
        k = int(rng.integers(1, max_body + 1))
        cre = sorted(rng.choice(n_modes, k, replace=False).tolist(), reverse=True)
        ann = sorted(rng.choice(n_modes, k, replace=False).tolist(), reverse=True)
        term = tuple((p, 1) for p in cre) + tuple((q, 0) for q in ann)
        c = complex(rng.normal(), 0.3 * rng.normal())
        op[term] = op.get(term, 0) + c
        if hermitian:
            adjoint = tuple((q, 1) for q in ann) + tuple((p, 0) for p in cre)
            op[adjoint] = op.get(adjoint, 0) + c.conjugate()
    return op


def openfermion_lowest(op, n_modes, n_elec):
    """Eigenvalue of smallest real part, from OpenFermion's sector matrix and NumPy."""
    import openfermion as of

    fo = of.FermionOperator()
    fo.terms = dict(op)
    m = of.linalg.get_number_preserving_sparse_operator(fo, n_modes, n_elec, spin_preserving=False)
    w = np.linalg.eigvals(m.toarray())
    return w[int(np.argmin(w.real))]


# ---------------------------------------------------------------- the non-Hermitian sector solve


@pytest.mark.parametrize("n_modes,n_elec,seed", [(4, 2, 1), (6, 3, 2), (8, 3, 3), (10, 5, 4), (5, 0, 5), (5, 5, 6)])
def test_dense_solve_is_openfermions_matrix_through_eigvals(n_modes, n_elec, seed):
    op = random_operator(n_modes, 40, -3.0, seed)
    ref = openfermion_lowest(op, n_modes, n_elec)
    # The same matrix in the same basis order: NumPy returns the same eigenvalue, bit for bit.
    assert _nonhermitian_ground_energy(op, n_modes, n_elec) == (ref.real, ref.imag)


def test_single_determinant_sector():
    op = {(): 0.5 + 0.25j, ((1, 1), (1, 0)): 2.0, ((0, 1), (0, 0)): 1.0}
    assert _nonhermitian_ground_energy(op, 2, 2) == (3.5, 0.25)
    assert _nonhermitian_ground_energy(op, n_spinorb=2.0, n_elec=0) == (0.5, 0.25)


@pytest.fixture(scope="module")
def sparse_case():
    """A 924-determinant sector (12 spin-orbitals, 6 electrons) whose constant puts the whole
    spectrum far below zero, as a molecular Hamiltonian's does, and its dense reference."""
    op = random_operator(12, 80, -50.0, 11)
    return op, openfermion_lowest(op, 12, 6)


def test_sparse_solve_agrees_with_the_dense_one(sparse_case, monkeypatch):
    import scipy.sparse.linalg as sl

    op, ref = sparse_case
    calls, real = [], sl.eigs

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(sl, "eigs", spy)
    energy, imag = _nonhermitian_ground_energy(op, 12, 6)
    assert energy == pytest.approx(ref.real, abs=1e-9) and imag == pytest.approx(ref.imag, abs=1e-9)
    assert len(calls) == 1
    assert {k: calls[0][k] for k in ("k", "which", "return_eigenvectors", "maxiter")} == \
        {"k": 6, "which": "SR", "return_eigenvectors": False, "maxiter": 5000}


def test_failed_arnoldi_solve_retries_below_the_spectrum(sparse_case, monkeypatch):
    import scipy.sparse.linalg as sl

    op, ref = sparse_case
    calls, real = [], sl.eigs

    def fails_without_shift(*args, **kwargs):
        calls.append(kwargs)
        if "sigma" not in kwargs:
            raise sl.ArpackNoConvergence("stand-in: no convergence", np.array([]), np.array([]))
        return real(*args, **kwargs)

    monkeypatch.setattr(sl, "eigs", fails_without_shift)
    energy, imag = _nonhermitian_ground_energy(op, 12, 6)
    assert energy == pytest.approx(ref.real, abs=1e-8) and imag == pytest.approx(ref.imag, abs=1e-8)
    assert len(calls) == 2 and calls[1]["which"] == "LM" and calls[1]["k"] == 6
    assert calls[1]["sigma"] < ref.real  # shifted below the spectrum, not at zero (the top states)


def test_failed_retry_is_a_runtime_error_naming_the_sector(sparse_case, monkeypatch):
    import scipy.sparse.linalg as sl

    def always_fails(*args, **kwargs):
        raise sl.ArpackNoConvergence("stand-in: no convergence", np.array([]), np.array([]))

    monkeypatch.setattr(sl, "eigs", always_fails)
    with pytest.raises(RuntimeError, match="924 determinants") as info:
        _nonhermitian_ground_energy(sparse_case[0], 12, 6)
    assert isinstance(info.value.__cause__, sl.ArpackNoConvergence)


@pytest.mark.parametrize("op,args,exc,match", [
    ({((1, 1), (0, 1)): 1.0}, (4, 2), ValueError, "particle number"),
    ({((5, 1), (0, 0)): 1.0}, (4, 2), ValueError, "outside 0..3"),
    ({}, (4, 5), ValueError, "cannot place 5 electrons"),
    ({}, ("4", 2), TypeError, "Argument 'n_spinorb' has incorrect type"),
])
def test_solve_refuses(op, args, exc, match):
    with pytest.raises(exc, match=match):
        _nonhermitian_ground_energy(op, *args)


# ---------------------------------------------------------------- the solve's memory


def entries_by_hand(op, n_modes, n_elec, first=0):
    """Entries of the sector matrix: the (term, determinant) pairs whose image is a determinant of
    the sector, found by applying every term with a coefficient to every determinant."""
    from itertools import combinations

    count = 0
    for occ in combinations(range(first, first + n_modes), n_elec):
        for term, c in op.items():
            state, alive = set(occ), c != 0
            for mode, action in reversed(term):
                if not alive or not first <= mode < first + n_modes or (mode in state) == bool(action):
                    alive = False
                    break
                (state.add if action else state.discard)(mode)
            count += alive
    return count


@pytest.mark.parametrize("n_modes,n_elec,first,seed", [(6, 3, 0, 1), (8, 4, 0, 2), (8, 2, 2, 3), (7, 7, 0, 4),
                                                       (5, 0, 1, 5)])
def test_sector_entries_count_what_the_solve_builds(n_modes, n_elec, first, seed):
    from velnor import memory

    op = random_operator(n_modes + first + 1, 60, -1.0, seed, max_body=3)
    op[((first, 1), (first, 0))] = 0.0  # a zero coefficient makes no entry
    assert memory.sector_entries(op, n_modes, n_elec, first) == entries_by_hand(op, n_modes, n_elec, first)


@pytest.mark.skipif(not os.access("/proc/self/clear_refs", os.W_OK), reason="needs Linux's resettable peak RSS")
@pytest.mark.parametrize("n_modes,n_elec,n_terms,seed", [(16, 8, 300, 2), (14, 7, 300, 3)])
def test_solve_memory_estimate_against_the_measured_peak(tmp_path, n_modes, n_elec, n_terms, seed):
    """The estimate lies above the peak the solve reaches, and within twice of it."""
    import math
    import pickle

    from velnor import memory

    op = random_operator(n_modes, n_terms, -30.0, seed, hermitian=True)
    (tmp_path / "op.pkl").write_bytes(pickle.dumps(op))
    script = textwrap.dedent(f"""
        import pickle
        from velnor.methods.ostrane import _nonhermitian_ground_energy
        op = pickle.loads(open({str(tmp_path / "op.pkl")!r}, "rb").read())
        def status(key):
            return next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith(key))
        _nonhermitian_ground_energy({{((p, 1), (p, 0)): 1.0 + p for p in range(12)}}, 12, 6)  # the imports
        open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
        base = status("VmRSS:")
        _nonhermitian_ground_energy(op, {n_modes}, {n_elec})
        print(status("VmHWM:") - base)
    """)
    env = {**os.environ, "PYTHONPATH": ROOT, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=ROOT, timeout=300)
    assert run.returncode == 0, run.stderr
    peak = int(run.stdout)
    dim = math.comb(n_modes, n_elec)
    estimate = memory.nonhermitian_solve_bytes(dim, memory.sector_entries(op, n_modes, n_elec))
    assert peak > 10 * 2**20  # the solve dominates what is measured
    assert peak <= estimate <= 2 * peak, (peak, estimate)


def test_solve_refuses_a_sector_that_cannot_fit(monkeypatch):
    from velnor import memory

    op = random_operator(12, 80, -50.0, 11)
    monkeypatch.setattr(memory, "available_memory", lambda: 2**20)
    entries = memory.sector_entries(op, 12, 6)
    with pytest.raises(MemoryError, match=rf"^the non-Hermitian solve of 6 electrons on 12 spin-orbitals \(924 "
                                          rf"determinants of every spin, {entries} matrix entries\) needs about .* but "
                                          r"1\.0 MiB are available; use a smaller active space$"):
        _nonhermitian_ground_energy(op, 12, 6)
    monkeypatch.setattr(memory, "available_memory", lambda: memory.nonhermitian_solve_bytes(924, entries))
    assert _nonhermitian_ground_energy(op, 12, 6)[0] < -40


# ---------------------------------------------------------------- the state of the spin asked for


def normal_ordered(op):
    import openfermion as of

    fo = of.FermionOperator()
    fo.terms = dict(op)
    return dict(of.normal_ordered(fo).terms)


def spin_model(n, g, seed=1, eps=0.02):
    """On n orbitals: a spin-free one-body operator minus g S^2, which brings the higher spins down
    past the singlets as g grows, plus opposite-spin doubles without their adjoints (as Ostrane's
    transform leaves them), which break S^2 and Hermiticity and keep Sz."""
    import openfermion as of

    rng = np.random.default_rng(seed)
    h = rng.normal(size=(n, n))
    h = (h + h.T) / 2 + np.diag(np.arange(n))
    op = {((2 * p + s, 1), (2 * q + s, 0)): h[p, q] for p in range(n) for q in range(n) for s in (0, 1)}
    for term, c in of.normal_ordered(of.s_squared_operator(n)).terms.items():
        op[term] = op.get(term, 0) - g * c
    for _ in range(10):
        i, j, a, b = (int(x) for x in rng.integers(0, n, 4))
        if i != a and j != b:
            key = ((2 * a, 1), (2 * b + 1, 1), (2 * j + 1, 0), (2 * i, 0))
            op[key] = op.get(key, 0) + eps * rng.normal()
    return normal_ordered(op)


def spin_flipped(op):
    """`op` with a spin-flip one-body term: it breaks Sz, so the whole electron sector is solved."""
    return {**op, ((0, 1), (1, 0)): 0.05, ((1, 1), (0, 0)): 0.05}


def reference_levels(op, n_modes, n_elec, two_sz=None):
    """(eigenvalue, <S^2> of its right eigenvector) of the block 2Sz = two_sz (None: the whole
    sector) by numpy.linalg.eig of the dense matrix built here, in ascending real part."""
    import openfermion as of

    sz = {((p, 1), (p, 0)): 0.5 - p % 2 for p in range(n_modes)}
    block = slice(None) if two_sz is None else np.flatnonzero(
        np.isclose(2 * np.diag(sector_matrix(sz, n_modes, n_elec)).real, two_sz))
    h = sector_matrix(op, n_modes, n_elec)[block][:, block]
    s2 = sector_matrix(normal_ordered(of.s_squared_operator(n_modes // 2).terms), n_modes, n_elec)[block][:, block]
    w, v = np.linalg.eig(h)
    return [(w[k], (np.vdot(v[:, k], s2 @ v[:, k]) / np.vdot(v[:, k], v[:, k])).real)
            for k in np.argsort(w.real, kind="stable")]


def eigs_counts(monkeypatch):
    """The `k` of every Arnoldi solve from now on."""
    import scipy.sparse.linalg as sl

    counts, real = [], sl.eigs

    def spy(*args, **kwargs):
        counts.append(kwargs["k"])
        return real(*args, **kwargs)

    monkeypatch.setattr(sl, "eigs", spy)
    return counts


# (operator, modes, electrons, 2S asked, the rank in its block of the lowest state of that spin (None:
# none among the 24 lowest, the most the solve looks at), the Arnoldi solves' k: none for a block
# of up to 256 determinants, solved densely)
SPIN_CASES = [
    ("singlet lowest", spin_model(6, 0.3), 12, 6, 0, 0, [6]),
    ("singlet above three higher spins", spin_model(6, 1.0), 12, 6, 0, 3, [6]),
    ("singlet above eleven higher spins", spin_model(6, 1.5), 12, 6, 0, 11, [6, 12]),
    ("no singlet among the 24 lowest", spin_model(6, 3.0), 12, 6, 0, None, [6, 12, 24]),
    ("triplet above a quintet and a septet, dense", spin_model(6, 1.2), 12, 6, 2, 2, []),
    ("singlet above twelve higher spins, dense", spin_model(5, 1.2), 10, 4, 0, 12, []),
]


@pytest.mark.parametrize("op, n_modes, n_elec, two_s, rank, ks", [c[1:] for c in SPIN_CASES],
                         ids=[c[0] for c in SPIN_CASES])
def test_a_spin_asked_for_is_the_lowest_eigenvalue_whose_right_eigenvector_has_it(monkeypatch, op, n_modes, n_elec,
                                                                               two_s, rank, ks):
    from velnor.core import analysis

    levels = reference_levels(op, n_modes, n_elec, two_s)
    found = [k for k, (_, s2) in enumerate(levels) if analysis._has_spin(s2, two_s)]
    assert found[0] == rank if rank is not None else found[0] >= 24
    counts = eigs_counts(monkeypatch)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        state = _nonhermitian_state(op, n_modes, n_elec, two_s=two_s)
    assert counts == ks
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert _nonhermitian_ground_energy(op, n_modes, n_elec, two_s=two_s) == (state["energy"], state["imag"])
    expected, s2 = levels[0 if rank is None else rank]  # none found: the lowest, said
    assert state["energy"] == pytest.approx(expected.real, abs=1e-8)
    assert state["imag"] == pytest.approx(expected.imag, abs=1e-8) and state["s2"] == pytest.approx(s2, abs=1e-6)
    assert (state["two_s"], state["two_sz"], state["determinants"]) == (two_s, two_s, len(levels))
    told = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert told == ([] if rank is not None else [
        f"the non-Hermitian solve of {n_elec} electrons on {n_modes} spin-orbitals ended in a state with <S^2> = "
        f"{s2:.4f}, not of multiplicity {two_s + 1} (2S = {two_s}): the operator does not conserve S^2, and the "
        f"lowest state of its block 2Sz = {two_s} is reported, no state of mostly that spin being found"])


def test_a_degenerate_level_counts_for_the_lowest_spin_it_holds():
    # On-site repulsion on two orbitals: the open-shell singlet and the triplet's Sz = 0 member
    # share the lowest level, whose eigenvectors the solver may give as the two determinants.
    op = {((1, 1), (0, 1), (1, 0), (0, 0)): -1.0, ((3, 1), (2, 1), (3, 0), (2, 0)): -1.0}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        singlet, triplet = _nonhermitian_state(op, 4, 2, two_s=0), _nonhermitian_state(op, 4, 2, two_s=2)
    assert (singlet["energy"], singlet["determinants"]) == (0.0, 4) and singlet["s2"] == pytest.approx(0.0, abs=1e-12)
    assert (triplet["energy"], triplet["determinants"]) == (0.0, 1) and triplet["s2"] == pytest.approx(2.0, abs=1e-12)


def test_an_operator_that_breaks_sz_is_solved_in_the_whole_sector_and_said():
    op = spin_flipped(spin_model(5, 1.2))
    levels = reference_levels(op, 10, 4)
    with pytest.warns(RuntimeWarning, match=r"^the non-Hermitian solve of 4 electrons on 10 spin-orbitals ended in a "
                                            r"state with <S\^2> = \d\.\d{4}, not of multiplicity 1 \(2S = 0\): the "
                                            r"operator does not conserve Sz"):
        state = _nonhermitian_state(op, 10, 4, two_s=0)
    assert state["two_sz"] is None and state["determinants"] == len(levels) == 210
    assert state["energy"] == pytest.approx(levels[0][0].real, abs=1e-9)
    assert state["s2"] == pytest.approx(levels[0][1], abs=1e-6) and state["s2"] > 1
    # a filter that turns it into an error stops the solve there
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="not of multiplicity 1"):
            _nonhermitian_state(op, 10, 4, two_s=0)


def test_no_spin_asked_for_keeps_the_whole_sector_and_says_nothing():
    op = spin_model(5, 1.2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        state = _nonhermitian_state(op, 10, 4)
    assert (state["two_s"], state["two_sz"], state["s2"], state["determinants"]) == (None, None, None, 210)
    assert (state["energy"], state["imag"]) == _nonhermitian_ground_energy(op, 10, 4)
    assert state["energy"] == pytest.approx(reference_levels(op, 10, 4)[0][0].real, abs=1e-9)


@pytest.mark.parametrize("args, match", [
    ((4, 2, 1), "2 electrons cannot have 2S = 1"),
    ((4, 2, 4), "2 electrons cannot have 2S = 4"),
    ((4, 4, 2), "the sector 2Sz = 2 of 4 electrons does not fit in 4 spin-orbitals"),
])
def test_a_spin_that_cannot_be_is_refused(args, match):
    n_modes, n_elec, two_s = args
    with pytest.raises(ValueError, match=match):
        _nonhermitian_state({((0, 1), (0, 0)): 1.0}, n_modes, n_elec, two_s=two_s)


# ---------------------------------------------------------------- the non-Hermiticity measure


def hermitian_of_rank(k, seed):
    return random_operator(2 * k + 2, 12, 0.7, seed, hermitian=True, max_body=k)


@pytest.mark.parametrize("op,expected", [
    ({}, 0.0),
    ({(): 2.5}, 0.0),
    ({(): 1 + 2j}, 4.0),
    ({((1, 1), (0, 0)): 0.5}, 1.0),
    ({((1, 1), (0, 0)): 0.5 + 0.1j, ((0, 1), (1, 0)): 0.5 - 0.1j}, 0.0),
    ({((2, 1), (2, 0)): 0.25j}, 0.5),
    # Hermitian operators in normal order, of two bodies and more, measure zero
    ({((1, 1), (0, 1), (1, 0), (0, 0)): 0.5}, 0.0),
    ({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0, ((1, 1), (0, 1), (3, 0), (2, 0)): 1.0}, 0.0),
    ({((5, 1), (3, 1), (1, 1), (4, 0), (2, 0), (0, 0)): 0.3 - 0.2j,
      ((4, 1), (2, 1), (0, 1), (5, 0), (3, 0), (1, 0)): 0.3 + 0.2j}, 0.0),
    # an anti-Hermitian pair: 2|c| per term
    ({((3, 1), (2, 1), (1, 0), (0, 0)): 0.5, ((1, 1), (0, 1), (3, 0), (2, 0)): -0.5}, 2.0),
    ({((3, 1), (1, 0)): 0.25j, ((1, 1), (3, 0)): 0.25j}, 1.0),
])
def test_measure_table(op, expected):
    assert _nonhermiticity_l1(op) == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("k", [1, 2, 3])
def test_measure_of_random_operators(k):
    h = hermitian_of_rank(k, 20 + k)
    assert _nonhermiticity_l1(h) == pytest.approx(0.0, abs=1e-14)
    # H + A with A anti-Hermitian: the measure is that of A, twice its l1 norm
    a = {((3, 1), (0, 0)): 0.2 + 0.1j, ((0, 1), (3, 0)): -0.2 + 0.1j}
    mixed = dict(h)
    for term, c in a.items():
        mixed[term] = mixed.get(term, 0) + c
    assert _nonhermiticity_l1(mixed) == pytest.approx(2 * sum(abs(c) for c in a.values()), abs=1e-12)


def test_measure_reads_any_mapping_and_refuses_bad_values():
    class Items:
        def items(self):
            return [(((1, 1), (0, 0)), 1.0)]

    assert _nonhermiticity_l1(Items()) == 2.0
    with pytest.raises(TypeError):
        _nonhermiticity_l1({(): None})
    with pytest.raises(ValueError, match="unpack"):
        _nonhermiticity_l1({((1,),): 1.0})


# ---------------------------------------------------------------- the cluster operator


@pytest.fixture
def amplitudes(monkeypatch):
    state = SimpleNamespace(calls=[], t2=np.zeros((2, 2, 2, 2)))

    def compute_t2(*args, **kwargs):
        state.calls.append((args, kwargs))
        return state.t2

    monkeypatch.setattr(ot, "compute_t2", compute_t2)
    return state


def test_cluster_operator_keys_and_threshold(amplitudes):
    t2 = amplitudes.t2
    t2[1, 0, 1, 0] = 0.02
    t2[0, 1, 0, 1] = -0.001
    t2[0, 0, 1, 1] = float("nan")
    problem = object()
    T = _cluster_operator_t2(problem, kind="ccsd_screened", tol=0.001)
    assert amplitudes.calls == [((problem, "ccsd_screened"), {})]
    # a NaN amplitude is kept (|nan| < tol is false); the threshold itself is inclusive
    assert list(T) == [((6, 1), (7, 1), (1, 0), (0, 0)), ((4, 1), (7, 1), (3, 0), (0, 0)),
                       ((6, 1), (5, 1), (1, 0), (2, 0))]
    values = list(T.values())
    assert np.isnan(values[0].real) and values[1:] == [-0.001 + 0j, 0.02 + 0j]
    assert all(type(c) is complex for c in T.values())
    assert len(_cluster_operator_t2(problem, kind="mp2_screened", tol=0)) == 16


@pytest.mark.parametrize("kwargs,exc,match", [
    (dict(kind="all_doubles", tol=0.0), ValueError, ALL_DOUBLES),
    (dict(kind=b"ccsd", tol=0.0), TypeError, "Argument 'kind' has incorrect type"),
    (dict(kind="ccsd_screened", tol="x"), TypeError, None),
    (dict(kind="ccsd_screened"), TypeError, "tol"),
])
def test_cluster_operator_refuses_before_any_amplitude(amplitudes, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        _cluster_operator_t2(object(), **kwargs)
    assert amplitudes.calls == []


# ---------------------------------------------------------------- the run, against a recording backend


class Recorder(RecordingBackend):
    def transformed(self):
        return {"transformed": 1}


@pytest.fixture
def env(monkeypatch, amplitudes):
    log = amplitudes.log = []
    amplitudes.t2[0, 0, 1, 1] = 0.05

    def downfold(op, problem):
        log.append(("downfold_to_active", op, problem))
        return {(): -1.5 + 0j, ((1, 1), (0, 0)): 0.25}

    monkeypatch.setattr(ot, "downfold_to_active", downfold)
    return amplitudes


def fake_problem():
    return SimpleNamespace(hamiltonian=SimpleNamespace(terms={(): 0.5}), n_core=1, n_act=1, n_act_elec=1,
                           occupied={0, 1, 2}, e_ref=-1.25)


def test_module_and_class():
    assert issubclass(Ostrane, Method) and Ostrane.__bases__ == (Method,) and Ostrane.name == "ostrane"
    assert ot.Result is Result and ot.np is np


def test_run_sequence_and_result(env):
    class Renamed(Ostrane):
        name = "other"

    p = fake_problem()
    r = Renamed(defaults(ccsd_n_comm=3.9)).run(p, Recorder(env.log))
    assert env.calls == [((p, "ccsd_screened"), {})]
    assert [c[0] for c in env.log] == ["similarity_transform", "downfold_to_active"]
    H, T, kwargs = env.log[0][1:]
    assert H == {(): 0.5} and H is not p.hamiltonian.terms and kwargs == {"n_comm": 3, "max_body": 2}
    assert T == {((6, 1), (7, 1), (1, 0), (0, 0)): 0.05 + 0j}
    assert type(r) is Result
    assert (r.method, r.backend, r.energy, r.reference_energy) == ("ostrane", "mock", -1.5, -1.25)
    assert r.effective_hamiltonian == {(): -1.5 + 0j, ((1, 1), (0, 0)): 0.25}
    assert r.observables == {"hermitian": False, "note": NOTE, "n_comm": 3, "max_body": 2, "cluster_terms": 1,
                             "eigenvalue_imag": 0.0, "nonhermiticity_l1": 0.5}
    assert list(r.observables) == ["hermitian", "note", "n_comm", "max_body", "cluster_terms", "eigenvalue_imag",
                                   "nonhermiticity_l1"]


def test_empty_cluster_operator_stops_before_the_transform(env):
    log = []
    with pytest.raises(RuntimeError, match=EMPTY):
        Ostrane(defaults(pool_tol=1.0)).run(fake_problem(), Recorder(log))
    assert log == []
    with pytest.raises(ValueError, match=ALL_DOUBLES):
        Ostrane(defaults(generator_pool="all_doubles")).run(fake_problem(), Recorder(log))
    opts = defaults()
    del opts["ccsd_max_body"]
    with pytest.raises(KeyError, match="ccsd_max_body"):
        Ostrane(opts).run(fake_problem(), Recorder(log))
    assert log == [] and len(env.calls) == 1


# ---------------------------------------------------------------- real molecules


def problem_of(geometry, basis, n_act, n_act_elec):
    from pyscf import lib

    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    lib.num_threads(1)
    calc = Calculation.from_blocks({"geometry": geometry}, {"basis": basis, "active_space": "manual", "n_act": n_act,
                                                            "n_act_elec": n_act_elec, "orbital_opt": False}, {})
    return calc, build_problem(calc)


def cpu_backend():
    from velnor.backends.corvath import Corvath

    cpu = Corvath()
    if not cpu.available():
        pytest.skip("the native kernel is not bound")
    return cpu


def test_whole_space_transform_reproduces_fci():
    from pyscf import fci, gto, scf

    from velnor.backends.halvery import Halvery

    calc, p = problem_of([("H", (0, 0, 0)), ("H", (0, 0, 0.74))], "6-31g", 4, 2)
    mf = scf.RHF(gto.M(atom="H 0 0 0; H 0 0 0.74", basis="6-31g", verbose=0)).run()
    e_fci = fci.FCI(mf).kernel()[0]
    # The doubles commute with one another, so the series of e^{-T} H e^{T} for a two-body H ends
    # at the fourth commutator (at most six bodies): the spectrum is H's, up to the backends'
    # pruning of coefficients below 1e-8 (the error seen is a few 1e-12 hartree).
    # A series asked for far more orders ends where its commutator is empty, with the same result.
    for backend, n_comm in ((cpu_backend(), 10**12), (Halvery(), 4)):
        r = Ostrane(dict(calc.rem, ccsd_n_comm=n_comm, ccsd_max_body=6, pool_tol=0.0)).run(p, backend)
        assert r.energy == pytest.approx(e_fci, abs=1e-9)
        assert r.observables["cluster_terms"] == 1 * 1 * 3 * 3 and r.observables["nonhermiticity_l1"] > 0.1
        assert abs(r.observables["eigenvalue_imag"]) < 1e-9


def test_no_commutator_gives_casci():
    from pyscf import gto, mcscf, scf

    calc, p = problem_of([("Li", (0, 0, 0)), ("H", (0, 0, 1.6))], "sto-3g", 2, 2)
    mf = scf.RHF(gto.M(atom="Li 0 0 0; H 0 0 1.6", basis="sto-3g", verbose=0)).run()
    cas = mcscf.CASCI(mf, 2, 2)
    cas.verbose = 0
    e_casci = cas.kernel(p.extras["mo_coeff"])[0]
    r = Ostrane(dict(calc.rem, ccsd_n_comm=0)).run(p, cpu_backend())
    assert r.energy == pytest.approx(e_casci, abs=1e-9)
    assert r.observables["nonhermiticity_l1"] == pytest.approx(0.0, abs=1e-12)
    folded = Ostrane(dict(calc.rem)).run(p, cpu_backend())
    assert folded.energy < e_casci - 1e-4 and folded.observables["nonhermiticity_l1"] > 1e-3


@pytest.mark.parametrize("multiplicity, reference, rank", [(1, "rhf", 1), (3, "rohf", 0)])
def test_a_run_solves_the_spin_its_problem_names(multiplicity, reference, rank):
    from velnor.core import analysis

    # O2/STO-3G at 1.22 A, (8e,6o): below the lowest singlet of the effective Hamiltonian's block
    # 2Sz = 0 lies the triplet ground state.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the open-shell reference's note
        p, calc = manual_problem([("O", (0, 0, 0)), ("O", (0, 0, 1.22))], "sto-3g", 6, 8,
                                 multiplicity=multiplicity, reference=reference)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        r = Ostrane(calc.rem).run(p, cpu_backend())
    levels = reference_levels(r.effective_hamiltonian, 12, 8, multiplicity - 1)
    assert [k for k, (_, s2) in enumerate(levels) if analysis._has_spin(s2, multiplicity - 1)][0] == rank
    energy, s2 = levels[rank]
    assert r.energy == pytest.approx(energy.real, abs=1e-9) and r.observables["s2"] == pytest.approx(s2, abs=1e-6)
    assert r.observables["eigenvalue_imag"] == pytest.approx(energy.imag, abs=1e-9)
    assert list(r.observables)[-1] == "s2"
    if multiplicity == 1:
        assert r.energy == pytest.approx(-147.8087980903, abs=1e-8)
        assert levels[0][0].real < r.energy - 0.03 and levels[0][1] == pytest.approx(2.0, abs=1e-3)


def test_velnor_run_end_to_end(tmp_path, capsys):
    report, doc = velnor_run(tmp_path, capsys, "0 1\nLi 0 0 0\nH 0 0 1.6", method="ostrane", backend="cpu",
                             basis="sto-3g", active_space="manual", n_act=2, n_act_elec=2, orbital_opt="false")
    assert "method             ostrane" in report and "hermitian: False" in report and "cluster_terms: 16" in report
    assert doc["method"] == "ostrane" and doc["observables"]["note"] == NOTE


@pytest.mark.parametrize("backend", ["openfermion", "cpu", "gpu-numpy"])
def test_each_commutator_order_of_the_transform_is_told(backend):
    from velnor.backends.corvath import Corvath
    from velnor.backends.halvery import Halvery

    b = {"openfermion": Halvery, "cpu": Corvath, "gpu-numpy": HostDravik}[backend]()
    problem, calc = manual_problem([("Li", (0, 0, 0)), ("H", (0, 0, 1.6))], "sto-3g", 2, 2)
    result, heard, orders = series_told(lambda: Ostrane(dict(calc.rem, ccsd_n_comm=3)).run(problem, b))
    # the third nested commutator has no term of two bodies or fewer: the series ends there, exact
    assert [(k, n) for k, n, _ in orders] == [(1, 3), (2, 3), (3, 3)] and len(heard) == 3
    assert [terms > 0 for *_, terms in orders] == [True, True, False]
