"""velnor.core.tullan: CISD basis, monomial action, active CISD state, expectation-value truncation.

Independent references: dense Jordan-Wigner matrices of Majorana monomials built here, exact ground
energies of projected molecular Hamiltonians (PySCF integrals, OpenFermion sparse operators), and a
plain NumPy/SciPy computation of the truncation written from its definition.
"""
import collections
import itertools
import os
import random
import subprocess
import sys
import types

import numpy as np
import pytest
from helpers import canonical_hamiltonian, seconds_to_interrupt

import velnor.core.tullan as T
import velnor.downfold.majorana as M

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# ---------------------------------------------------------------------------------------------
# References

def bits(mask):
    return [b for b in range(mask.bit_length()) if mask >> b & 1]


def jw_annihilators(n_so):
    """a_p on determinants |n> = (a_0^+)^n0 (a_1^+)^n1 ... |vac>, index = bit string (sparse)."""
    from scipy.sparse import csr_matrix

    dim = 1 << n_so
    out = []
    for p in range(n_so):
        rows, cols, vals = [], [], []
        for det in range(dim):
            if det >> p & 1:
                rows.append(det ^ (1 << p))
                cols.append(det)
                vals.append((-1) ** bin(det & ((1 << p) - 1)).count("1"))
        out.append(csr_matrix((vals, (rows, cols)), shape=(dim, dim), dtype=complex))
    return out


def gamma_matrix(mask, ann):
    from scipy.sparse import identity

    out = identity(ann[0].shape[0], dtype=complex, format="csr")
    for m in bits(mask):
        a = ann[m >> 1]
        out = out @ (a + a.T if m % 2 == 0 else 1j * (a.T - a))
    return out.toarray()


def active_matrix(active, ann):
    dim = ann[0].shape[0]
    out = np.zeros((dim, dim), dtype=complex)
    for mask, c in active.items():
        out += c * gamma_matrix(mask, ann)
    return out


def cisd_size(n, a, b):
    c2 = lambda x: x * (x - 1) // 2
    return 1 + a * (n - a) + b * (n - b) + c2(a) * c2(n - a) + c2(b) * c2(n - b) + a * b * (n - a) * (n - b)


def sector_ground(fop, n_so, na, nb):
    """Exact ground energy and state of a FermionOp in the (na, nb) sector, OpenFermion's basis."""
    from openfermion import FermionOperator, get_sparse_operator

    fo = FermionOperator()
    fo.terms = dict(fop)
    mat = get_sparse_operator(fo, n_qubits=n_so).toarray()
    idx = []
    for i in range(1 << n_so):
        occ = [q for q in range(n_so) if i >> (n_so - 1 - q) & 1]
        if sum(1 for q in occ if q % 2 == 0) == na and sum(1 for q in occ if q % 2 == 1) == nb:
            idx.append(i)
    sub = mat[np.ix_(idx, idx)]
    w, v = np.linalg.eigh(sub)
    return w[0], v[:, 0], mat, idx


def project(op, problem):
    """The operator on the active space, through the Majorana module."""
    maj = M.downfold(M.expand_to_majorana(op), problem.n_core, problem.n_act, set(problem.occupied))
    return M.majorana_to_fermion(maj, problem.n_act)


def ref_tullanate(op, problem, budget):
    """The truncation from its definition, on plain Python, NumPy and a dense eigen-solve."""
    if budget < 0:
        return dict(op)
    maj = M.expand_to_majorana(op)
    if not maj:
        return dict(op)
    core_hi, act_hi = 4 * problem.n_core, 4 * (problem.n_core + problem.n_act)
    occ = set(problem.occupied)
    masks = list(maj)
    coeffs = np.array([complex(maj[m]) for m in masks])
    amask, dfc = [], []
    for m in masks:
        modes = bits(m)
        phase, dropped = 1 + 0j, False
        for group in ([x for x in modes if x < core_hi], [x for x in modes if x >= act_hi]):
            for p, count in collections.Counter(x // 2 for x in group).items():
                if count != 2:
                    dropped = True
                    break
                phase *= 1j * (1 - 2 * (p in occ))
            if dropped:
                break
        if dropped:
            amask.append(None)
            dfc.append(0j)
        else:
            amask.append(sum(1 << (x - core_hi) for x in modes if core_hi <= x < act_hi))
            dfc.append(complex(maj[m]) * phase)
    active = {}
    for a, c in zip(amask, dfc):
        if a is not None:
            active[a] = active.get(a, 0) + c
    active = {a: c for a, c in active.items() if abs(c) > 1e-12}
    lo, hi = 2 * problem.n_core, 2 * (problem.n_core + problem.n_act)
    local = [o - lo for o in problem.occupied if lo <= o < hi]
    na, nb = sum(1 for o in local if o % 2 == 0), sum(1 for o in local if o % 2 == 1)
    dets = ref_cisd_dets(problem.n_act, na, nb)
    row = {d: i for i, d in enumerate(dets)}
    h = np.zeros((len(dets), len(dets)), dtype=complex)
    for mask, c in active.items():
        for j, d in enumerate(dets):
            image, phase = ref_apply(mask, d)
            if image in row:
                h[row[image], j] += c * phase
    h = 0.5 * (h + h.conj().T)
    psi = np.linalg.eigh(h)[1][:, 0]
    e_b = {}
    for a in set(x for x in amask if x is not None):
        total = 0j
        for j, d in enumerate(dets):
            image, phase = ref_apply(a, d)
            if image in row:
                total += np.conj(psi[row[image]]) * phase * psi[j]
        e_b[a] = total
    contrib = [dfc[i] * e_b[amask[i]] if amask[i] is not None else 0j for i in range(len(masks))]
    order = np.argsort(np.abs(coeffs), kind="stable")
    running, drop = 0j, set()
    for i in order:
        trial = running + contrib[i]
        if abs(trial.real) <= budget:
            running = trial
            drop.add(i)
        else:
            break
    kept = {masks[i]: complex(coeffs[i]) for i in range(len(masks)) if i not in drop}
    return M.majorana_to_fermion(kept, problem.n_orb)


def ref_cisd_dets(n_act, na, nb):
    alpha, beta = list(range(0, 2 * n_act, 2)), list(range(1, 2 * n_act, 2))
    occ = alpha[:na] + beta[:nb]
    vir = alpha[na:] + beta[nb:]
    hf = sum(1 << o for o in occ)
    out = {hf}
    for i in occ:
        for v in vir:
            if i % 2 == v % 2:
                out.add(hf ^ (1 << i) ^ (1 << v))
    for h1, h2 in itertools.combinations(occ, 2):
        for e1, e2 in itertools.combinations(vir, 2):
            if sorted([h1 % 2, h2 % 2]) == sorted([e1 % 2, e2 % 2]):
                out.add(hf ^ (1 << h1) ^ (1 << h2) ^ (1 << e1) ^ (1 << e2))
    return sorted(out)


def ref_apply(mask, det):
    """Gamma_mask on one determinant, factor by factor (the rightmost first)."""
    amp = 1 + 0j
    for m in reversed(bits(mask)):
        p = m >> 1
        sign = (-1) ** bin(det & ((1 << p) - 1)).count("1")
        amp *= sign if m % 2 == 0 else 1j * sign * (1 - 2 * (det >> p & 1))
        det ^= 1 << p
    return det, amp


def same_op(a, b, tol=1e-10):
    keys = set(a) | set(b)
    return all(abs(a.get(k, 0) - b.get(k, 0)) <= tol for k in keys)


# ---------------------------------------------------------------------------------------------
# Molecular Hamiltonians (canonical RHF orbitals)

def molecular_op(atom):
    mol, _, op, n = canonical_hamiltonian(atom)
    return dict(op.terms), n, mol.nelectron


def problem(n_orb, n_elec, n_core, n_act):
    return types.SimpleNamespace(n_orb=n_orb, n_elec=n_elec, n_core=n_core, n_act=n_act,
                                 n_vir=n_orb - n_core - n_act, occupied=set(range(n_elec)))


@pytest.fixture(scope="module")
def lih():
    op, n, ne = molecular_op("Li 0 0 0; H 0 0 1.6")
    return op, problem(n, ne, 1, 3)  # two active electrons: CISD is exact


@pytest.fixture(scope="module")
def water():
    op, n, ne = molecular_op("O 0 0 0.1173; H 0 0.7572 -0.4692; H 0 -0.7572 -0.4692")
    return op, problem(n, ne, 2, 4)  # (3, 3) electrons in 4 orbitals, 16 determinants


def active_of(op, prob):
    """The folded active operator, as tullanate forms it."""
    maj = M.expand_to_majorana(op)
    core_hi, act_hi = 4 * prob.n_core, 4 * (prob.n_core + prob.n_act)
    out = {}
    for mask, c in maj.items():
        a, f = T._downfold_monomial(mask, c, core_hi, act_hi, prob.occupied)
        if a is not None:
            out[a] = out.get(a, 0) + f
    return {a: c for a, c in out.items() if abs(c) > 1e-12}


# ---------------------------------------------------------------------------------------------
# Module

def test_module_binds_its_collaborators_and_functions_in_order():
    from velnor.backends.base import FermionOp

    assert T.Counter is collections.Counter and T.combinations is itertools.combinations and T.np is np
    assert T.FermionOp is FermionOp
    assert (T.expand_to_majorana, T.majorana_to_fermion, T._bits) == (
        M.expand_to_majorana, M.majorana_to_fermion, M._bits)
    names = [n for n in vars(T) if not n.startswith("__")]
    assert names == ["Counter", "combinations", "np", "FermionOp", "expand_to_majorana", "majorana_to_fermion",
                     "_bits", "_popcount_i64", "_SparsePos", "_CISD_CACHE", "cisd_basis", "_gamma_action",
                     "_build_active_sparse", "_cisd_state", "_gamma_expect", "_downfold_monomial",
                     "_active_electrons", "tullanate"]
    for name in names[7:]:
        if name not in ("_SparsePos", "_CISD_CACHE"):
            f = getattr(T, name)
            assert (f.__name__, f.__module__) == (name, "velnor.core.tullan")
    assert "budget" in T.__doc__ and "CISD" in T.__doc__
    assert T.tullanate.__annotations__ == {"op": FermionOp, "return": FermionOp}


def test_loading_pulls_in_numpy_but_no_heavy_library():
    script = ("import sys; import velnor.core.tullan; "
              "print('numpy' in sys.modules, sorted(m for m in ('scipy', 'openfermion', 'pyscf') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True []"


def test_arguments_by_name():
    dets, pos, _ = T.cisd_basis(nb_e=1, na_e=1, n_act=2)
    assert list(dets) == [3, 6, 9, 12]
    assert T._downfold_monomial(occupied={0}, act_hi=8, core_hi=4, coeff=2, mask=3) == (0, -2j)
    cur, amp = T._gamma_action(amp=np.ones(1), dets=np.zeros(1, np.int64), mask=1)
    assert (list(cur), list(amp)) == ([1], [1])
    assert T._gamma_expect(psi=np.array([1 + 0j]), dets=np.array([0]), pos=T._SparsePos(np.array([0])), mask=0) == 1
    assert T.tullanate(op={}, problem=None, budget=-1) == {}


# ---------------------------------------------------------------------------------------------
# _popcount_i64, _SparsePos, cisd_basis

def test_popcount():
    a = np.array([0, 1, 2**62, -1, 0x0F0F0F0F0F0F0F0F])
    out = T._popcount_i64(a)
    assert out.dtype == np.int64 and list(out) == [0, 1, 1, 64, 32] and list(a)[3] == -1
    rng = np.random.default_rng(3)
    b = rng.integers(-2**63, 2**63 - 1, size=(7, 5), dtype=np.int64)
    assert T._popcount_i64(b).shape == (7, 5)
    assert [int(x) for x in T._popcount_i64(b).ravel()] == [bin(int(x) & (2**64 - 1)).count("1") for x in b.ravel()]
    assert list(T._popcount_i64(np.array([3, 255], dtype=np.uint8))) == [2, 8]
    assert list(T._popcount_i64(np.array([2**64 - 1], dtype=np.uint64))) == [64]
    assert list(T._popcount_i64(b.T[::2])[0]) == [bin(int(x) & (2**64 - 1)).count("1") for x in b.T[0]]
    assert T._popcount_i64(np.array(7)) == 3 and isinstance(T._popcount_i64(np.int64(7)), np.int64)


def test_sparse_pos():
    d = np.array([3, 6, 9, 12])
    pos = T._SparsePos(d)
    assert pos.d is d and pos.n == 4 and T._SparsePos.__slots__ == ("d", "n")
    assert T._SparsePos.__bases__ == (object,) and not hasattr(pos, "__dict__")
    assert list(pos[np.array([3, 4, 12, 13, 0, 9])]) == [0, -1, 3, -1, -1, 2]
    two = pos[np.array([[6, 7], [12, 2]])]
    assert two.shape == (2, 2) and two.tolist() == [[1, -1], [3, -1]]
    assert pos[9].shape == () and int(pos[9]) == 2
    assert pos[[12, 3]].tolist() == [3, 0]
    # an array of another integer type and a lookup over a non-int64 array go through NumPy's search
    assert pos[np.array([6, 5], dtype=np.int32)].tolist() == [1, -1]
    assert T._SparsePos(np.array([1.0, 2.5]))[np.array([2.5, 2.0])].tolist() == [1, -1]
    with pytest.raises(AttributeError):
        pos.other = 1


@pytest.mark.parametrize("n, a, b", [(2, 1, 1), (3, 2, 1), (4, 2, 2), (6, 3, 3), (5, 0, 3), (5, 5, 2), (7, 2, 4),
                                     (8, 4, 4), (4, 0, 0), (3, 3, 3), (6, 1, 0)])
def test_cisd_basis_sizes_and_content(n, a, b):
    dets, pos, n_so = T.cisd_basis(n, a, b)
    assert len(dets) == cisd_size(n, a, b) and n_so == 2 * n
    assert dets.dtype == np.int64 and list(dets) == ref_cisd_dets(n, a, b)
    assert dets[0] == sum(1 << (2 * k) for k in range(a)) + sum(1 << (2 * k + 1) for k in range(b))
    assert pos.d is dets and pos.n == len(dets)


def test_cisd_basis_examples_and_cache():
    assert T.cisd_basis(2, 1, 1)[0].tolist() == [3, 6, 9, 12]
    assert T.cisd_basis(4, 2, 2)[0][0] == 15 and len(T.cisd_basis(6, 3, 3)[0]) == 118
    assert T.cisd_basis(0, 0, 0)[0].tolist() == [0] and T.cisd_basis(0, 0, 0)[2] == 0
    assert T.cisd_basis(3, 3, 3)[0].tolist() == [63] and T.cisd_basis(3, 4, 9)[0].tolist() == [63]
    first = T.cisd_basis(5, 2, 2)
    again = T.cisd_basis(5.9, 2, 2)  # a float is truncated
    assert again is first and T._CISD_CACHE[(5, 2, 2)] is first
    dets = first[0]
    assert not dets.flags.writeable
    with pytest.raises(ValueError):
        dets[0] = 1
    assert T.cisd_basis(31, 31, 31)[0].tolist() == [2**62 - 1]


def test_cisd_basis_refusals(monkeypatch):
    monkeypatch.setattr(T, "_CISD_CACHE", {})
    with pytest.raises(OverflowError):
        T.cisd_basis(32, 1, 1)
    assert T._CISD_CACHE == {}
    assert T.cisd_basis(40, 0, 0)[0].tolist() == [0]  # nothing to excite: no virtual is reached
    for args, name in [((-1, 0, 0), "n_act"), ((2, -1, 0), "na_e"), ((2, 0, -1), "nb_e")]:
        with pytest.raises(ValueError, match=f"^{name} must be non-negative$"):
            T.cisd_basis(*args)
    with pytest.raises(TypeError, match=r"^Argument 'na_e' has incorrect type \(expected int, got str\)$"):
        T.cisd_basis(2, "1", 1)
    assert T._CISD_CACHE == {(40, 0, 0): T._CISD_CACHE[(40, 0, 0)]}


def test_cisd_basis_uses_the_module_cache_and_class(monkeypatch):
    class Pos(T._SparsePos):
        __slots__ = ()

    cache = {}
    monkeypatch.setattr(T, "_CISD_CACHE", cache)
    monkeypatch.setattr(T, "_SparsePos", Pos)
    dets, pos, _ = T.cisd_basis(3, 1, 1)
    assert type(pos) is Pos and list(cache) == [(3, 1, 1)]
    assert pos[dets].tolist() == list(range(len(dets)))


# ---------------------------------------------------------------------------------------------
# _gamma_action

@pytest.mark.parametrize("mask, det, want", [
    (1, 0, (1, 1)), (1, 1, (0, 1)), (2, 0, (1, 1j)), (2, 1, (0, -1j)), (3, 0, (0, 1j)), (3, 1, (1, -1j)),
    (4, 0b01, (0b11, -1)), (4, 0b00, (0b10, 1)), (6, 0, (3, 1j)), (6, 3, (0, 1j))])
def test_gamma_action_examples(mask, det, want):
    cur, amp = T._gamma_action(mask, np.array([det]), np.array([1.0]))
    assert (int(cur[0]), complex(amp[0])) == want and amp.dtype == np.complex128


def test_gamma_action_equals_the_dense_jordan_wigner_matrices():
    n_so = 6
    ann = jw_annihilators(n_so)
    rng = np.random.default_rng(11)
    dets = np.arange(1 << n_so, dtype=np.int64)
    amp = rng.normal(size=dets.size) + 1j * rng.normal(size=dets.size)
    for mask in [0] + [int(x) for x in rng.integers(1, 1 << (2 * n_so), size=40)]:
        g = gamma_matrix(mask, ann)
        cur, out = T._gamma_action(mask, dets, amp)
        for j in range(dets.size):
            col = g[:, j]
            assert np.count_nonzero(col) == 1 and col[cur[j]] * amp[j] == pytest.approx(out[j], abs=1e-14)
        again, twice = T._gamma_action(mask, cur, out)
        k = len(bits(mask))
        assert np.array_equal(again, dets) and np.allclose(twice, (-1) ** (k * (k - 1) // 2) * amp)


def test_gamma_action_copies_and_keeps_shapes():
    dets = np.array([[0, 3], [5, 6]])
    amp = np.array([[1, 2], [3, 4]])
    cur, out = T._gamma_action(0, dets, amp)
    assert cur is not dets and out.dtype == np.complex128 and out.tolist() == [[1, 2], [3, 4]]
    cur, out = T._gamma_action(0b0101, dets, amp)  # gamma_0 gamma_2 flips spin-orbitals 0 and 1
    assert cur.shape == (2, 2) and dets.tolist() == [[0, 3], [5, 6]] and amp.tolist() == [[1, 2], [3, 4]]
    assert cur.tolist() == [[3, 0], [6, 5]]
    assert T._gamma_action(0b1100, dets, amp)[0].tolist() == [[0, 3], [5, 6]]  # a complete pair stays
    assert T._gamma_action(5, dets, np.zeros((2, 2)))[1].tolist() == [[0, 0], [0, 0]]
    cur, out = T._gamma_action(1, np.arange(8)[::2], np.ones(4))  # strided determinants
    assert cur.tolist() == [1, 3, 5, 7]
    # other integer types and broadcasting amplitudes follow the array library's rules
    cur, out = T._gamma_action(6, np.array([0, 3], dtype=np.int32), np.array([1.0, 1.0]))
    assert cur.dtype == np.int32 and cur.tolist() == [3, 0] and out.tolist() == [1j, 1j]
    cur, out = T._gamma_action(6, np.array([0, 3]), np.array([2.0]))
    assert cur.tolist() == [3, 0] and out.tolist() == [2j, 2j]


def test_gamma_action_refusals():
    with pytest.raises(TypeError, match=r"^Argument 'mask' has incorrect type \(expected int, got str\)$"):
        T._gamma_action("1", np.array([0]), np.array([1.0]))
    with pytest.raises(ValueError):
        T._gamma_action(-1, np.array([0]), np.array([1.0]))
    for mask in (1 << 126, 1 << 127, 1 << 200):  # spin-orbital 63 and beyond
        with pytest.raises(OverflowError):
            T._gamma_action(mask, np.array([0]), np.array([1.0]))
    assert T._gamma_action(1 << 125, np.array([0]), np.array([1.0]))[0].tolist() == [1 << 62]
    with pytest.raises(AttributeError):
        T._gamma_action(1, np.array([0]), [1.0])


# ---------------------------------------------------------------------------------------------
# _build_active_sparse, _cisd_state, _gamma_expect

def random_active(rng, n_so, n_terms, odd=False):
    out = {}
    for _ in range(n_terms):
        k = rng.choice([2, 4]) if not odd else rng.choice([1, 2, 3, 4])
        mask = sum(1 << int(m) for m in rng.choice(2 * n_so, size=k, replace=False))
        out[mask] = complex(rng.normal(), rng.normal())
    out[0] = 0.25
    return out


@pytest.mark.parametrize("n_act, na, nb", [(3, 1, 1), (3, 2, 1), (4, 2, 2)])
def test_build_active_sparse_equals_the_dense_block(n_act, na, nb):
    rng = np.random.default_rng(n_act * 10 + na)
    ann = jw_annihilators(2 * n_act)
    active = random_active(rng, 2 * n_act, 30, odd=True)
    dets, pos, _ = T.cisd_basis(n_act, na, nb)
    h = T._build_active_sparse(active, dets, pos)
    assert h.format == "csr" and h.dtype == np.complex128 and h.shape == (len(dets), len(dets))
    dense = active_matrix(active, ann)[np.ix_(dets, dets)]
    assert np.allclose(h.toarray(), 0.5 * (dense + dense.conj().T), atol=1e-13)


def test_build_active_sparse_edge_cases():
    dets, pos, _ = T.cisd_basis(2, 1, 1)
    h = T._build_active_sparse({0: 2 + 3j}, dets, pos)
    assert np.array_equal(h.toarray(), 2 * np.eye(4))
    z = T._build_active_sparse({}, dets, pos)
    assert z.format == "csr" and z.nnz == 0 and z.dtype == np.complex128
    assert T._build_active_sparse({1: 1, 0b111: 2}, dets, pos).nnz == 0  # odd monomials leave the basis
    # two monomials connecting the same determinants (gamma_0 gamma_4 and gamma_1 gamma_5: alpha
    # hops between orbitals 0 and 1) add up in one element
    one = T._build_active_sparse({17: 1}, dets, pos).toarray()
    both = T._build_active_sparse({17: 1, 34: 0.5j}, dets, pos).toarray()
    other = T._build_active_sparse({34: 0.5j}, dets, pos).toarray()
    assert np.allclose(both, one + other) and np.abs(both).sum() > 0
    with pytest.raises(TypeError, match=r"^Argument 'active_dict' has incorrect type \(expected dict, got "):
        T._build_active_sparse(collections.OrderedDict(), dets, pos)


def test_build_active_sparse_loads_scipy_at_each_call(monkeypatch):
    dets, pos, _ = T.cisd_basis(2, 1, 1)
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    with pytest.raises(ImportError):
        T._build_active_sparse({0: 1}, dets, pos)


def test_cisd_state_small_bases():
    e, psi, dets, pos = T._cisd_state({0: 1.5 + 2j}, 2, 0, 0)
    assert (e, psi.tolist(), dets.tolist()) == (1.5, [1 + 0j], [0]) and type(e) is float
    basis = T.cisd_basis(2, 0, 0)
    assert dets is basis[0] and pos is basis[1]
    e, psi, dets, _ = T._cisd_state({}, 2, 0, 0)
    assert (e, psi.tolist()) == (0.0, [1 + 0j])
    e, psi, dets, _ = T._cisd_state({}, 2, 1, 1)  # all-zero matrix: the reference determinant
    assert e == 0.0 and psi.tolist() == [1, 0, 0, 0]
    e, psi, _, _ = T._cisd_state({0: 3.0}, 2, 1, 1)
    assert e == pytest.approx(3.0) and abs(np.vdot(psi, psi)) == pytest.approx(1.0)


def test_cisd_state_on_a_two_determinant_basis():
    # one alpha electron in two orbitals: determinants 1 and 4, coupled by a hopping term
    op = {((0, 1), (0, 0)): -1.0, ((2, 1), (2, 0)): 0.5, ((2, 1), (0, 0)): 0.3, ((0, 1), (2, 0)): 0.3}
    dets = T.cisd_basis(2, 1, 0)[0]
    assert dets.tolist() == [1, 4]
    e, psi, _, _ = T._cisd_state(M.expand_to_majorana(op), 2, 1, 0)
    assert e == pytest.approx(np.linalg.eigvalsh([[-1.0, 0.3], [0.3, 0.5]])[0], abs=1e-12)


def test_cisd_state_is_exact_for_two_active_electrons(lih):
    op, prob = lih
    e, psi, dets, pos = T._cisd_state(active_of(op, prob), prob.n_act, 1, 1)
    exact, _, _, _ = sector_ground(project(op, prob), 2 * prob.n_act, 1, 1)
    assert e == pytest.approx(exact, abs=1e-10) and abs(np.vdot(psi, psi)) == pytest.approx(1.0)


def test_cisd_state_on_a_whole_sector_and_a_truncated_one(water):
    op, prob = water
    e, _, dets, _ = T._cisd_state(active_of(op, prob), prob.n_act, 3, 3)
    exact, _, _, _ = sector_ground(project(op, prob), 2 * prob.n_act, 3, 3)
    assert len(dets) == 16 and e == pytest.approx(exact, abs=1e-10)  # 16 determinants: the whole sector
    wider = problem(prob.n_orb, prob.n_elec, 2, 5)  # (3, 3) in 5 orbitals: 55 of 100 determinants
    e, _, dets, _ = T._cisd_state(active_of(op, wider), 5, 3, 3)
    exact, _, mat, idx = sector_ground(project(op, wider), 10, 3, 3)
    ref = next(i for i in idx if all(i >> (9 - q) & 1 for q in range(6)))
    assert len(dets) == 55 and exact - 1e-10 < e < mat[ref, ref].real - 1e-4


def test_cisd_state_large_basis_is_iterative_and_reproducible():
    rng = np.random.default_rng(5)
    n_so = 18
    op = {}
    for _ in range(150):
        p, q = rng.choice(n_so, size=2, replace=False)
        c = rng.normal()
        op[((int(p), 1), (int(q), 0))] = c
        op[((int(q), 1), (int(p), 0))] = c
    for _ in range(150):
        p, q, r, s = (int(x) for x in rng.choice(n_so, size=4, replace=False))
        c = 0.3 * rng.normal()
        op[((p, 1), (q, 1), (r, 0), (s, 0))] = c
        op[((s, 1), (r, 1), (q, 0), (p, 0))] = c
    active = M.expand_to_majorana(op)
    e, psi, dets, pos = T._cisd_state(active, 9, 4, 4)
    assert len(dets) == 561
    h = T._build_active_sparse(active, dets, pos).toarray()
    assert e == pytest.approx(np.linalg.eigvalsh(h)[0], abs=1e-9)
    assert np.linalg.norm(h @ psi - e * psi) < 1e-8
    e2, psi2, _, _ = T._cisd_state(active, 9, 4, 4)
    assert e2 == e and np.array_equal(psi2, psi)


def test_cisd_state_loads_scipy_at_each_call(monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy.sparse.linalg", None)
    with pytest.raises(ImportError):
        T._cisd_state({0: 1}, 2, 0, 0)


def test_cisd_state_refusals():
    with pytest.raises(TypeError, match=r"^Argument 'active_dict' has incorrect type \(expected dict, got list\)$"):
        T._cisd_state([], 2, 1, 1)
    with pytest.raises(TypeError, match=r"^Argument 'nb_e' has incorrect type \(expected int, got NoneType\)$"):
        T._cisd_state({}, 2, 1, None)
    with pytest.raises(ValueError, match="^n_act must be non-negative$"):
        T._cisd_state({}, -2, 0, 0)


@pytest.mark.parametrize("n_act, na, nb", [(3, 1, 1), (4, 2, 1)])
def test_gamma_expect_equals_the_dense_expectation(n_act, na, nb):
    rng = np.random.default_rng(na + 7 * nb)
    ann = jw_annihilators(2 * n_act)
    dets, pos, _ = T.cisd_basis(n_act, na, nb)
    psi = rng.normal(size=len(dets)) + 1j * rng.normal(size=len(dets))
    full = np.zeros(1 << (2 * n_act), dtype=complex)
    full[dets] = psi
    proj = np.zeros_like(full)
    proj[dets] = 1
    for mask in [0, 1, 0b111, 3] + [int(x) for x in rng.integers(1, 1 << (4 * n_act), size=30)]:
        want = np.vdot(full, proj * (gamma_matrix(mask, ann) @ full))
        got = T._gamma_expect(mask, psi, dets, pos)
        assert type(got) is complex and got == pytest.approx(want, abs=1e-12)
    assert T._gamma_expect(0, psi, dets, pos) == pytest.approx(np.vdot(psi, psi))
    assert T._gamma_expect(0b111, psi, dets, pos) == 0
    assert T._gamma_expect(0, np.array([1.0]), np.array([0]), T._SparsePos(np.array([0]))) == 1


# ---------------------------------------------------------------------------------------------
# _downfold_monomial, _active_electrons

OCC = {0, 1, 2, 3}


@pytest.mark.parametrize("mask, want", [
    (0, (0, 1)), (3, (0, -1j)), (1 << 12 | 1 << 13, (0, 1j)), (1, (None, 0)), (1 << 12, (None, 0)),
    (0b101, (None, 0)), (1 << 4 | 1 << 6, (5, 1)), (1 << 4 | 1 << 12 | 1 << 13, (1, 1j)),
    (3 | 1 << 5 | 1 << 12 | 1 << 13, (2, 1)), (1 << 11 | 1 << 4, (0b10000001, 1)),
    (1 << 2 | 1 << 3, (0, -1j)), (1 << 14 | 1 << 15 | 1 << 16 | 1 << 17, (0, -1))])
def test_downfold_monomial_examples(mask, want):
    a, c = T._downfold_monomial(mask, 2.5, 4, 12, OCC)
    assert (a, c) == (want[0], 2.5 * want[1]) and type(c) is complex


def test_downfold_monomial_agrees_with_the_projection_of_one_monomial():
    rng = np.random.default_rng(2)
    occ = {0, 1, 2, 5, 9}
    for mask in (int(x) for x in rng.integers(0, 1 << 24, size=400)):
        a, c = T._downfold_monomial(mask, 0.5 - 1j, 8, 16, occ)
        proj = M.downfold({mask: 0.5 - 1j}, 2, 2, occ)
        assert proj == ({} if a is None else {a: c})


def test_downfold_monomial_counts_the_modes_of_a_replaced_bits(monkeypatch):
    rng = np.random.default_rng(4)
    masks = [int(x) for x in rng.integers(0, 1 << 24, size=300)]
    want = [T._downfold_monomial(m, 1j, 8, 16, {1, 2, 9}) for m in masks]
    monkeypatch.setattr(T, "_bits", lambda mask: list(reversed(M._bits(mask))))
    assert [T._downfold_monomial(m, 1j, 8, 16, {1, 2, 9}) for m in masks] == want


def test_downfold_monomial_arguments():
    assert T._downfold_monomial(3.0, "1+1j", 4.2, 12, [0]) == (0, -1j * (1 + 1j))  # any membership, converted
    assert T._downfold_monomial(3, 1, 4, 12, ()) == (0, 1j)
    for args, name in [(("3", 1, 4, 12, OCC), "mask"), ((3, 1, None, 12, OCC), "core_hi"),
                       ((3, 1, 4, [], OCC), "act_hi")]:
        with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected int, got "):
            T._downfold_monomial(*args)
    with pytest.raises(TypeError):
        T._downfold_monomial(3, object(), 4, 12, OCC)
    with pytest.raises(ValueError):
        T._downfold_monomial(-3, 1, 4, 12, OCC)
    big = 1 << 300 | 1 << 301 | 1 << 202
    assert T._downfold_monomial(big, 1, 200, 300, set()) == (4, 1j)
    # bounds the wrong way round: modes between them count as core and as virtual modes
    assert T._downfold_monomial(0b1100, 1, 4, 2, set()) == (0, -1)
    assert T._downfold_monomial(0b0100, 1, 4, 2, set()) == (None, 0)


@pytest.mark.parametrize("n_core, n_act, occupied, want", [
    (1, 2, {0, 1, 2, 3}, (1, 1)), (1, 2, {0, 1, 2, 3, 4}, (2, 1)), (1, 0, {0, 1, 2, 3}, (0, 0)),
    (0, 3, [5, 3, 1, 0], (1, 3)), (2, 2, range(10), (2, 2))])
def test_active_electrons(n_core, n_act, occupied, want):
    got = T._active_electrons(types.SimpleNamespace(n_core=n_core, n_act=n_act, occupied=occupied))
    assert got == want and type(got) is tuple


def test_active_electrons_needs_the_fields():
    with pytest.raises(AttributeError):
        T._active_electrons(types.SimpleNamespace(n_core=1, occupied={0}))


# ---------------------------------------------------------------------------------------------
# tullanate

def test_negative_budget_and_empty_operator_give_plain_copies():
    op = {((1, 0), (1, 1)): 2, ((3, 1),): 0.5, (): 1.0}
    out = T.tullanate(op, None, -1)
    assert out == op and out is not op and list(out) == list(op) and type(out[((1, 0), (1, 1))]) is int
    assert T.tullanate({}, types.SimpleNamespace(), 0.1) == {}
    zero = {((0, 1), (0, 1)): 1.0}  # vanishes in Majorana form: a plain copy
    assert T.tullanate(zero, types.SimpleNamespace(), 0.1) == zero


def test_ties_drop_the_earlier_monomial_first():
    prob = types.SimpleNamespace(n_orb=3, n_core=1, n_act=1, occupied={0, 1, 2, 3})
    op = {((4, 1), (4, 0)): 1.0, ((5, 1), (5, 0)): 1.0}  # two empty virtual orbitals, -0.5 each
    assert M.expand_to_majorana(op) == {0: 1, 768: 0.5j, 3072: 0.5j}
    assert T.tullanate(op, prob, 0.6) == {(): 0.5, ((5, 1), (5, 0)): 1}
    assert T.tullanate(op, prob, 0.49) == M.majorana_to_fermion(M.expand_to_majorana(op), 3)
    assert T.tullanate(op, prob, 1e9) == {}


def test_budget_walk_edges(water):
    op, prob = water
    full = M.majorana_to_fermion(M.expand_to_majorana(op), prob.n_orb)
    assert T.tullanate(op, prob, float("nan")) == full  # the first comparison fails: nothing dropped
    assert T.tullanate(op, prob, 1e9) == {}
    zero = T.tullanate(op, prob, 0.0)
    assert same_op(zero, ref_tullanate(op, prob, 0.0)) and len(zero) < len(full)
    # dropping at budget 0 keeps the energy of every CISD-relevant monomial
    e_zero = sector_ground(project(zero, prob), 8, 3, 3)[0]
    assert e_zero == pytest.approx(sector_ground(project(op, prob), 8, 3, 3)[0], abs=1e-10)


@pytest.mark.parametrize("budget", [1e-4, 1e-3, 1e-2, 0.1])
def test_energy_change_stays_within_the_budget(lih, budget):
    op, prob = lih
    out = T.tullanate(op, prob, budget)
    assert all(type(c) is complex and abs(c) > 1e-12 for c in out.values())
    n_so = 2 * prob.n_act
    e, psi, mat, idx = sector_ground(project(op, prob), n_so, 1, 1)
    _, _, mat_out, _ = sector_ground(project(out, prob), n_so, 1, 1)
    e_out = np.vdot(psi, mat_out[np.ix_(idx, idx)] @ psi).real
    assert abs(e_out - e) <= budget + 1e-10
    assert len(out) < len(M.majorana_to_fermion(M.expand_to_majorana(op), prob.n_orb))


@pytest.mark.parametrize("budget", [0.0, 1e-4, 1e-3, 1e-2, 0.1, 1.0])
def test_tullanate_equals_the_reference_computation(water, budget):
    op, prob = water
    assert same_op(T.tullanate(op, prob, budget), ref_tullanate(op, prob, budget))


def test_tullanate_reads_and_leaves_its_arguments(lih):
    op, prob = lih
    before = (dict(op), set(prob.occupied))
    T.tullanate(op, prob, 1e-3)
    assert (op, prob.occupied) == before
    with pytest.raises(TypeError, match=r"^Argument 'budget' has incorrect type \(expected float, got str\)$"):
        T.tullanate(op, prob, "0.1")
    for field in ("n_core", "n_act", "occupied", "n_orb"):
        broken = types.SimpleNamespace(**{k: v for k, v in vars(prob).items() if k != field})
        with pytest.raises(AttributeError, match=field):
            T.tullanate(op, broken, 1e-3)


def test_non_finite_coefficient_is_refused_naming_the_term(water):
    op, prob = water
    bad = dict(op)
    bad[((3, 1), (2, 0))] = float("nan")
    with pytest.raises(ValueError, match=r"^tullanate: op has the non-finite coefficient nan on term \(\(3, 1\), \(2, 0\)\)$"):
        T.tullanate(bad, prob, 1e-3)


def test_monomial_beyond_the_orbitals_is_a_key_error():
    prob = types.SimpleNamespace(n_orb=1, n_core=0, n_act=1, occupied={0})
    with pytest.raises(KeyError):
        T.tullanate({((2, 1), (2, 0)): 1.0}, prob, 0.0)


def test_a_spin_orbital_at_the_top_of_the_range_truncates_like_a_low_one():
    # spin-orbital 2047 as a virtual one of a two-orbital problem: the same result, relabelled
    low = {((3, 1), (0, 0)): 0.25, ((0, 1), (3, 0)): 0.25, ((3, 1), (3, 0)): 0.5, ((0, 1), (0, 0)): -1.0}
    relabel = lambda op, old, new: {tuple((new if m == old else m, a) for m, a in t): c for t, c in op.items()}
    sizes = []
    for budget in (0.0, 0.3, 1.0):
        want = T.tullanate(low, types.SimpleNamespace(n_orb=2, n_core=0, n_act=1, occupied={0}), budget)
        got = T.tullanate(relabel(low, 3, 2047), types.SimpleNamespace(n_orb=1024, n_core=0, n_act=1, occupied={0}),
                          budget)
        assert got == relabel(want, 3, 2047)
        sizes.append(len(got))
    assert sizes[0] and sizes[1] and not sizes[2]  # at budget 1.0 every monomial is dropped


@pytest.mark.parametrize("p, shown", [(2048, 2048), (2 ** 30, 2 ** 30), (2 ** 31 - 1, 2 ** 31 - 1),
                                      (10 ** 400, "an integer of 1329 bits"), (-1, None)])
def test_spin_orbitals_beyond_the_expansion_are_refused_before_any_work(p, shown):
    from helpers import run_under_address_limit

    # in a child process whose address space leaves 64 MiB, where a mask sized by p would fail
    setup = """
        import types
        import velnor.core.tullan as T
    """
    body = f"""
        prob = types.SimpleNamespace(n_orb=2 ** 40, n_core=0, n_act=1, occupied={{0, 1}})
        try:
            T.tullanate({{((0, 1), (0, 0)): 1.0, (({p}, 1), (0, 0)): 1.0}}, prob, 0.0)
        except ValueError as exc:
            print(exc)
    """
    run = run_under_address_limit(setup, body, 64 * 2**20, timeout=60)
    want = f"Argument 'p' is out of range (expected 0 to 2047, got {p if shown is None else shown})"
    assert run.stdout.strip() == want, run.stderr


COLLABORATORS = ["expand_to_majorana", "majorana_to_fermion", "_bits", "_popcount_i64", "cisd_basis",
                 "_gamma_action", "_build_active_sparse", "_cisd_state", "_gamma_expect", "_downfold_monomial",
                 "_active_electrons"]


@pytest.mark.parametrize("name", COLLABORATORS)
def test_replaced_collaborators_are_called_and_agree(water, monkeypatch, name):
    op, prob = water
    want = T.tullanate(op, prob, 1e-3)
    original = getattr(T, name)
    calls = []

    def wrapper(*args, **kwargs):
        calls.append(1)
        return original(*args, **kwargs)

    monkeypatch.setattr(T, "_CISD_CACHE", {})  # so that the basis is built again
    monkeypatch.setattr(T, name, wrapper)
    assert T.tullanate(op, prob, 1e-3) == want and calls


def test_foreign_position_lookup_agrees(water, monkeypatch):
    op, prob = water
    want = T.tullanate(op, prob, 1e-3)
    looked = []

    class Pos(T._SparsePos):
        __slots__ = ()

        def __getitem__(self, cur):
            looked.append(1)
            return super().__getitem__(cur)

    monkeypatch.setattr(T, "_CISD_CACHE", {})
    monkeypatch.setattr(T, "_SparsePos", Pos)
    assert T.tullanate(op, prob, 1e-3) == want and looked


@pytest.mark.parametrize("budget", [-1.0, 0.0, 1e9])
@pytest.mark.parametrize("bad", [float("nan"), float("-inf"), complex(float("inf"), 1.0)], ids=repr)
def test_non_finite_coefficients_are_refused_naming_the_term(bad, budget):
    prob = types.SimpleNamespace(n_orb=3, n_core=1, n_act=1, occupied={0, 1, 2, 3})
    op = {((2, 1), (2, 0)): 1.0, ((4, 1), (4, 0)): bad}  # a virtual-orbital term: it would be dropped
    with pytest.raises(ValueError) as err:
        T.tullanate(op, prob, budget)
    assert str(err.value) == f"tullanate: op has the non-finite coefficient {bad!r} on term ((4, 1), (4, 0))"


def test_a_long_truncation_stops_at_an_interrupt():
    rng = random.Random(2)
    n = 12
    op = {tuple((rng.randrange(2 * n), act) for act in (1, 1, 0, 0)): rng.random() for _ in range(3000)}
    prob = types.SimpleNamespace(n_orb=n, n_core=0, n_act=n, occupied=set(range(n)))
    assert seconds_to_interrupt(lambda: T.tullanate(op, prob, 1e-3)) < 1.0
