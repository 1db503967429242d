"""Reference operator backend `Halvery`, checked against dense Jordan-Wigner matrices."""
import copy
import math
import subprocess
import sys
from types import MappingProxyType

import numpy as np
import pytest
from helpers import RecordingCalls, anti, dense_matrix
import scipy.linalg
import scipy.optimize

import velnor.backends.halvery as hv
from velnor.backends.base import Backend
from velnor.backends.halvery import Halvery

B = Halvery()


# ---------------------------------------------------------------- dense reference

mat = dense_matrix


def rotated(op, gen, theta, n):
    g = mat(gen, n)
    return scipy.linalg.expm(-theta * g) @ mat(op, n) @ scipy.linalg.expm(theta * g)


def hf_vector(occ, n):
    v = np.zeros(2 ** n, complex)
    v[sum(1 << (n - 1 - q) for q in occ)] = 1
    return v


def energy_curve(op, gen, occ, n):
    """theta -> <HF| e^{-theta G} H e^{theta G} |HF>, from one eigendecomposition of iG."""
    w, v = np.linalg.eigh(1j * mat(gen, n))  # G anti-Hermitian: iG Hermitian, e^{theta G} = V e^{-i theta w} V^+
    h = mat(op, n)
    c = v.conj().T @ hf_vector(occ, n)

    def e(theta):
        psi = v @ (np.exp(-1j * theta * w) * c)
        return float(np.vdot(psi, h @ psi).real)
    return e


def energy(op, gen, theta, occ, n):
    return energy_curve(op, gen, occ, n)(theta)


def close(a, b, tol=1e-10):
    keys = set(a) | set(b)
    return all(abs(a.get(k, 0) - b.get(k, 0)) <= tol for k in keys)


def one_body(n, seed):
    rng = np.random.default_rng(seed)
    m = rng.normal(size=(n, n)) + 0.2j * rng.normal(size=(n, n))
    m = m + m.conj().T
    return {((p, 1), (q, 0)): complex(m[p, q]) for p in range(n) for q in range(n)}


def two_body(n, seed):
    rng = np.random.default_rng(seed)
    out = {}
    for p, q, r, s in [(1, 0, 1, 0), (3, 2, 1, 0), (2, 0, 2, 0), (3, 1, 3, 1), (n - 1, 2, 3, 0), (2, 1, 1, 0)]:
        c = complex(rng.normal(), 0.3 * rng.normal())
        for t, v in [(((p, 1), (q, 1), (r, 0), (s, 0)), c), (((s, 1), (r, 1), (q, 0), (p, 0)), c.conjugate())]:
            out[t] = out.get(t, 0) + v
    return out


def hamiltonian(n, seed):
    h = one_body(n, seed)
    for t, v in two_body(n, seed + 1).items():
        h[t] = h.get(t, 0) + v
    h[()] = 0.7
    return h


SINGLE = anti({((2, 1), (0, 0)): 1.0}, literal=True)
SPECTATOR = anti({((2, 1), (1, 1), (1, 0), (0, 0)): 1.0}, literal=True)  # 0 -> 2 with 1 occupied, as a two-body term
DOUBLE = anti({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0}, literal=True)
COMPLEX_DOUBLE = anti({((3, 1), (2, 1), (1, 0), (0, 0)): 0.6 + 0.8j, ((2, 1), (0, 0)): 0.3}, literal=True)


# ---------------------------------------------------------------- class and module

def test_class_shape():
    assert issubclass(Halvery, Backend) and type(Halvery) is type(Backend)
    assert Halvery.name == "openfermion" and B.name == "openfermion"
    assert [k for k in vars(Halvery) if not k.startswith("__")] == [
        "name", "commutator", "multiply", "normal_order", "_truncate_body", "similarity_transform",
        "rotate_single", "optimal_theta", "hf_expectation", "gradient"]
    assert "__init__" not in vars(Halvery) and Halvery.__doc__
    assert B.available() is True
    assert [k for k in vars(hv) if not k.startswith("__")] == [
        "math", "Iterable", "Backend", "FermionOp", "_to_of", "_from_of", "Halvery", "_diagonal_on"]
    f = Halvery.rotate_single
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "rotate_single", "Halvery.rotate_single", "velnor.backends.halvery")


def test_loading_imports_no_numerical_library():
    code = ("import sys, velnor.backends.halvery as m; m.Halvery();"
            "print(sorted(x for x in ('openfermion', 'numpy', 'scipy') if x in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


def test_openfermion_is_imported_at_every_call(monkeypatch):
    monkeypatch.setitem(sys.modules, "openfermion", None)
    with pytest.raises(ImportError):
        B.normal_order({((0, 1), (0, 0)): 1.0})
    monkeypatch.undo()
    assert B.normal_order({((0, 1), (0, 0)): 1.0}) == {((0, 1), (0, 0)): 1 + 0j}


# ---------------------------------------------------------------- conversions and term test

def test_to_of_and_from_of():
    op = {((1, 1), (0, 0)): 2, (): 1.5, ((0, 1),): 1j}
    fo = hv._to_of(op)
    assert type(fo).__name__ == "FermionOperator"
    assert list(fo.terms.items()) == [(((1, 1), (0, 0)), 2 + 0j), ((), 1.5 + 0j), (((0, 1),), 1j)]
    assert all(type(v) is complex for v in fo.terms.values())
    fo.terms = {((0, 1),): 1e-12, ((1, 1),): 1.0000001e-12, (): 3, ((2, 0),): -1e-12j}
    out = hv._from_of(fo)
    assert out == {((1, 1),): 1.0000001e-12 + 0j, (): 3 + 0j} and type(out[()]) is complex
    assert hv._from_of(fo, tol=2) == {(): 3 + 0j}
    assert hv._from_of(fo, 0) == {t: complex(c) for t, c in fo.terms.items()}


class _Items:
    """A mapping that only offers items()."""

    def __init__(self, d):
        self._d = d

    def items(self):
        return self._d.items()


def test_operator_arguments_any_mapping_with_items():
    h = hamiltonian(4, 2)
    proxy = MappingProxyType(h)
    assert B.rotate_single(proxy, SINGLE, 0.2, max_body=None, substeps=2) == \
        B.rotate_single(h, SINGLE, 0.2, max_body=None, substeps=2)
    assert B.similarity_transform(proxy, MappingProxyType(SINGLE), n_comm=2, max_body=None) == \
        B.similarity_transform(h, SINGLE, n_comm=2, max_body=None)
    assert B.normal_order(_Items({((1, 0), (1, 1)): 2.0})) == {(): 2 + 0j, ((1, 1), (1, 0)): -2 + 0j}
    with pytest.raises(AttributeError):
        B.normal_order(None)
    with pytest.raises(AttributeError):
        B.commutator([((0, 1),)], {})
    with pytest.raises(TypeError, match=r"^Argument 'coefficient' has incorrect type \(expected complex, got str\)$"):
        B.normal_order({((0, 1),): "x"})


@pytest.mark.parametrize("term, occ, expected", [
    ((), set(), True),
    ((), {5}, True),
    (((3, 1), (2, 1), (3, 0), (2, 0)), {2, 3}, True),
    (((3, 1), (2, 1), (3, 0), (2, 0)), {3}, False),
    (((3, 1), (2, 0)), {2, 3}, False),
    (((2, 1), (2, 0)), {2}, True),
    (((2, 1), (2, 0)), set(), False),
    (((2, 0), (2, 1)), {2}, True),           # not normal-ordered: only the multisets are compared
    (((2, 1), (2, 1), (2, 0)), {2}, False),  # multiset, not set
    (((2, 1), (5, 7), (2, 0)), {2}, True),   # another action counts as neither
])
def test_diagonal_on(term, occ, expected):
    assert hv._diagonal_on(term, occ) is expected


def test_diagonal_on_argument_types():
    with pytest.raises(TypeError, match=r"^Argument 'term' has incorrect type \(expected tuple, got list\)$"):
        hv._diagonal_on([(0, 1), (0, 0)], {0})
    with pytest.raises(TypeError, match=r"^Argument 'occ' has incorrect type \(expected set, got frozenset\)$"):
        hv._diagonal_on(((0, 1), (0, 0)), frozenset({0}))

    class S(set):
        pass

    with pytest.raises(TypeError, match=r"expected set, got S") as info:
        hv._diagonal_on((), S())
    assert info.value.__notes__
    with pytest.raises(ValueError, match=r"^need more than 1 value to unpack$"):
        hv._diagonal_on(((0,),), {0})


# ---------------------------------------------------------------- algebra primitives

def test_primitives_match_dense_and_are_normal_ordered():
    n = 4
    a = hamiltonian(n, 3)
    b = COMPLEX_DOUBLE
    for got, ref in [(B.commutator(a, b), mat(a, n) @ mat(b, n) - mat(b, n) @ mat(a, n)),
                     (B.multiply(a, b), mat(a, n) @ mat(b, n)),
                     (B.normal_order({((1, 0), (3, 1), (1, 1), (0, 0)): 0.5}),
                      mat({((1, 0), (3, 1), (1, 1), (0, 0)): 0.5}, n))]:
        assert np.allclose(mat(got, n), ref, atol=1e-12)
        assert all(type(v) is complex and abs(v) > 1e-12 for v in got.values())
        for t in got:
            cre = [m for m, x in t if x == 1]
            ann = [m for m, x in t if x == 0]
            assert t == tuple((m, 1) for m in cre) + tuple((m, 0) for m in ann)
            assert cre == sorted(set(cre), reverse=True) and ann == sorted(set(ann), reverse=True)


def test_primitive_edge_cases():
    assert B.normal_order({}) == {} and B.multiply({}, SINGLE) == {} and B.commutator({}, SINGLE) == {}
    assert B.normal_order({((1, 0), (1, 1)): 2.0}) == {(): 2 + 0j, ((1, 1), (1, 0)): -2 + 0j}
    assert B.normal_order({((3, 1), (3, 1)): 1.0}) == {}
    assert B.normal_order({(): 4}) == {(): 4 + 0j}
    assert B.commutator({(): 4}, SINGLE) == {}
    # exact cancellation between input terms leaves nothing
    assert B.normal_order({((1, 1), (0, 0)): 1.0, ((0, 0), (1, 1)): 1.0}) == {}


def test_results_are_new_and_arguments_untouched():
    h = hamiltonian(4, 5)
    g = dict(DOUBLE)
    h0, g0 = copy.deepcopy(h), copy.deepcopy(g)
    results = [
        B.commutator(h, g), B.multiply(h, g), B.normal_order(h),
        B.similarity_transform(h, g, n_comm=0, max_body=None),
        B.similarity_transform(h, g, n_comm=2, max_body=1),
        B.rotate_single(h, g, 0.0, max_body=None, substeps=1),
        B.rotate_single(h, {}, 0.3, max_body=None, substeps=2),
    ]
    for r in results:
        assert type(r) is dict and r is not h and r is not g
    B.hf_expectation(h, [0, 1]), B.gradient(h, g, {0, 1}), B.optimal_theta(h, {}, {0}, 2)
    assert h == h0 and g == g0 and list(h) == list(h0)


# ---------------------------------------------------------------- body cap

def test_truncate_body():
    op = {(): 1, ((0, 1), (0, 0)): 2.0, ((1, 1), (0, 1), (1, 0), (0, 0)): 3j, ((0, 1),): 4}
    assert B._truncate_body(op, None) is op
    assert list(B._truncate_body(op, 0).items()) == [((), 1)]
    assert list(B._truncate_body(op, 1).items()) == [((), 1), (((0, 1), (0, 0)), 2.0), (((0, 1),), 4)]
    assert B._truncate_body(op, 1.9) == B._truncate_body(op, 1) and B._truncate_body(op, True) == B._truncate_body(op, 1)
    assert B._truncate_body(op, -1) == {}
    assert B._truncate_body(op, 10 ** 30) == op and B._truncate_body(op, 10 ** 30) is not op
    with pytest.raises(TypeError, match=r"^Argument 'max_body' has incorrect type \(expected int, got str\)$"):
        B._truncate_body(op, "2")


# ---------------------------------------------------------------- similarity transform

def test_similarity_transform_matches_rotation_and_dense():
    n, theta = 4, 0.4
    h = hamiltonian(n, 7)
    sigma = {t: theta * c for t, c in COMPLEX_DOUBLE.items()}
    series = B.similarity_transform(h, sigma, n_comm=24, max_body=None)
    rot = B.rotate_single(h, COMPLEX_DOUBLE, theta, max_body=None)
    assert close(series, rot, 1e-10)
    assert np.allclose(mat(series, n), rotated(h, COMPLEX_DOUBLE, theta, n), atol=1e-10)


def test_similarity_transform_non_anti_hermitian_generator():
    n = 4
    h = hamiltonian(n, 11)
    t = {((2, 1), (0, 0)): 0.3, ((3, 1), (2, 1), (1, 0), (0, 0)): -0.5}  # nilpotent, not anti-Hermitian
    got = B.similarity_transform(h, t, n_comm=8, max_body=None)
    m = mat(t, n)
    ref = scipy.linalg.expm(-m) @ mat(h, n) @ scipy.linalg.expm(m)
    assert np.allclose(mat(got, n), ref, atol=1e-12)


def test_similarity_transform_values_order_and_cut():
    h = {((0, 1), (0, 0)): 3, ((5, 1), (5, 0)): 2, ((4, 1), (4, 0)): 1e-12, (): 7}
    g = {t: 0.5 * c for t, c in SINGLE.items()}
    out = B.similarity_transform(h, g, n_comm=0, max_body=None)
    assert list(out.items()) == [(((0, 1), (0, 0)), 3), (((5, 1), (5, 0)), 2), ((), 7)]
    assert [type(v) for v in out.values()] == [int, int, int]
    out = B.similarity_transform(h, g, n_comm=3, max_body=None)
    assert type(out[((0, 1), (0, 0))]) is complex          # reached by a commutator
    assert out[((5, 1), (5, 0))] == 2 and type(out[((5, 1), (5, 0))]) is int  # untouched
    assert list(out)[:3] == [((0, 1), (0, 0)), ((5, 1), (5, 0)), ()]
    assert ((4, 1), (4, 0)) not in out
    assert B.similarity_transform(h, {}, n_comm=4, max_body=None) == {
        ((0, 1), (0, 0)): 3, ((5, 1), (5, 0)): 2, (): 7}


def test_similarity_transform_cap():
    h = hamiltonian(4, 13)
    g = DOUBLE
    assert set(B.similarity_transform(h, g, n_comm=3, max_body=0)) <= {()}
    assert all(len(t) <= 2 for t in B.similarity_transform(h, g, n_comm=3, max_body=1))
    # the cap acts on every nested commutator, not only at the end
    capped = B.similarity_transform(h, g, n_comm=2, max_body=2)
    cur, ref = dict(h), dict(h)
    for n in (1, 2):
        cur = B._truncate_body(B.commutator(cur, g), 2)
        for t, c in cur.items():
            ref[t] = ref.get(t, 0.0) + c / math.factorial(n)
    assert close(capped, B._truncate_body({t: c for t, c in ref.items() if abs(c) > 1e-12}, 2), 1e-14)


def test_similarity_transform_long_series_beyond_170():
    # ad(X) = [X, n_1] = -X for X = a1^ a0, so the series sums to e^{-1} X; weights past 170! are 0.
    x = {((1, 1), (0, 0)): 1.0}
    out = B.similarity_transform(x, {((1, 1), (1, 0)): 1.0}, n_comm=175, max_body=None)
    assert list(out) == [((1, 1), (0, 0))]
    assert out[((1, 1), (0, 0))] == pytest.approx(math.exp(-1), abs=1e-15)


# ---------------------------------------------------------------- rotation

@pytest.mark.parametrize("n, gen, theta, substeps", [
    (4, SINGLE, 0.37, 16),
    (4, DOUBLE, -1.1, 16),
    (4, COMPLEX_DOUBLE, 0.8, 1),
    (6, anti({((5, 1), (4, 1), (1, 0), (0, 0)): 1.0}, literal=True), 0.5, 4),
])
def test_rotate_single_matches_dense(n, gen, theta, substeps):
    h = hamiltonian(n, 17)
    out = B.rotate_single(h, gen, theta, max_body=None, substeps=substeps)
    assert np.allclose(mat(out, n), rotated(h, gen, theta, n), atol=1e-10)
    assert all(abs(v) > 1e-13 for v in out.values())


def test_rotate_there_and_back():
    h = hamiltonian(4, 19)
    there = B.rotate_single(h, COMPLEX_DOUBLE, 0.6, max_body=None)
    back = B.rotate_single(there, COMPLEX_DOUBLE, -0.6, max_body=None)
    assert close(back, h, 1e-10)


def test_rotate_single_edge_cases():
    h = {((0, 1), (0, 0)): 3, ((2, 1), (0, 0)): 4, ((5, 1), (5, 0)): 2, ((4, 1), (4, 0)): 1e-13, (): 1}
    kept = {((0, 1), (0, 0)): 3, ((2, 1), (0, 0)): 4, ((5, 1), (5, 0)): 2, (): 1}
    # theta 0: terms the first commutator touches become complex, the others keep their objects;
    # the zero-valued new terms and the dust are pruned
    out = B.rotate_single(h, SINGLE, 0.0, max_body=None)
    assert out == kept and list(out) == list(kept)
    assert [type(v) for v in out.values()] == [complex, complex, int, int]
    # an empty generator changes nothing but the dust
    out = B.rotate_single(h, {}, 0.7, max_body=None)
    assert out == kept and all(type(v) is int for v in out.values())
    # new terms follow h's terms, in order of first appearance
    out = B.rotate_single(h, SINGLE, 0.3, max_body=None)
    assert list(out)[:4] == list(kept)
    assert set(list(out)[4:]) == {((0, 1), (2, 0)), ((2, 1), (2, 0))}
    assert B.rotate_single({}, SINGLE, 0.3, max_body=None) == {}


def test_rotate_single_cap_applies_to_h_as_well():
    # With a one-body generator, the one-body part of h rotates on its own and every commutator of
    # the two-body part is two-body: capped at one body, the result is the rotated one-body part.
    n = 4
    h = hamiltonian(n, 23)
    low = {t: c for t, c in h.items() if len(t) <= 2}
    out = B.rotate_single(h, SINGLE, 0.4, max_body=1)
    assert all(len(t) <= 2 for t in out)
    assert close(out, B.rotate_single(low, SINGLE, 0.4, max_body=None), 1e-12)
    assert np.allclose(mat(out, n), rotated(low, SINGLE, 0.4, n), atol=1e-10)


@pytest.mark.parametrize("theta", [math.nan, math.inf, -math.inf])
def test_rotate_single_refuses_non_finite_theta(theta):
    with pytest.raises(ValueError, match=r"theta must be a finite number"):
        B.rotate_single({(): 1.0}, SINGLE, theta, max_body=None)


def test_rotate_single_substeps():
    with pytest.raises(ValueError, match=r"substeps must not be negative, got -1$"):
        B.rotate_single({(): 1.0}, SINGLE, 0.1, max_body=None, substeps=-1)
    with pytest.raises(ZeroDivisionError, match=r"^float division by zero$"):
        B.rotate_single({(): 1.0}, SINGLE, 0.1, max_body=None, substeps=0)
    h = hamiltonian(4, 29)
    assert close(B.rotate_single(h, SINGLE, 0.3, max_body=None, substeps=4.9),
                 B.rotate_single(h, SINGLE, 0.3, max_body=None, substeps=4), 0)
    with pytest.raises(TypeError, match=r"^Argument 'substeps' has incorrect type \(expected int, got NoneType\)$"):
        B.rotate_single(h, SINGLE, 0.3, max_body=None, substeps=None)


# ---------------------------------------------------------------- reference-determinant values

def test_hf_expectation_host_rule():
    c = 0.25 - 0.5j
    two = {((3, 1), (2, 1), (3, 0), (2, 0)): c}
    assert B.hf_expectation(two, {0, 1, 2, 3}) == c                     # host rule: +c ...
    v = hf_vector({0, 1, 2, 3}, 4)
    assert np.vdot(v, mat(two, 4) @ v) == pytest.approx(-c)               # ... the determinant value is -c
    assert B.hf_expectation(two, [3]) == 0j
    assert B.hf_expectation({((1, 0), (1, 1)): 2.0}, {0}) == 2 + 0j
    assert B.hf_expectation({((1, 0), (1, 1)): 2.0}, {1}) == 0j
    assert B.hf_expectation({((2, 1), (0, 0)): 5.0}, {0, 2}) == 0j
    out = B.hf_expectation({}, set())
    assert out == 0 and type(out) is complex
    assert B.hf_expectation({(): 3, ((1, 1), (1, 0)): 1e-12}, iter([1])) == 3 + 0j


def test_hf_expectation_one_body_is_exact():
    n, occ = 4, {0, 2}
    h = one_body(n, 31)
    h[()] = 0.5
    v = hf_vector(occ, n)
    assert B.hf_expectation(h, occ) == pytest.approx(np.vdot(v, mat(h, n) @ v), abs=1e-12)


# The reference backend holds operators on any spin-orbital, and so determinants on any: the
# dense references on spin-orbitals 0 to 3 carried over to 7, 130, 200 and 1000.
HIGH = {0: 7, 1: 130, 2: 200, 3: 1000}


def high(op):
    return {tuple((HIGH[m], a) for m, a in t): c for t, c in op.items()}


def test_hf_expectation_on_high_spin_orbitals():
    assert B.hf_expectation({((200, 1), (200, 0)): 1.0, ((130, 1), (130, 0)): 0.5}, [200, 130]) == 1.5 + 0j
    n, occ = 4, {1, 2}
    h = one_body(n, 53)
    v = hf_vector(occ, n)
    for form in (set, list, np.array, iter):
        assert B.hf_expectation(high(h), form([HIGH[q] for q in occ])) == pytest.approx(np.vdot(v, mat(h, n) @ v),
                                                                                         abs=1e-12)


def test_gradient_on_high_spin_orbitals():
    n, occ = 4, {0, 1}
    h = one_body(n, 37)
    fd = finite_difference(h, SINGLE, occ, n)
    assert abs(fd) > 1e-3
    assert B.gradient(high(h), high(SINGLE), [HIGH[q] for q in occ]) == pytest.approx(fd, abs=1e-7)
    assert B.gradient(high(h), high(SINGLE), np.array([7, 130, 5000])) == pytest.approx(fd, abs=1e-7)


# ---------------------------------------------------------------- gradient

def finite_difference(h, gen, occ, n, d=1e-5):
    return (energy(h, gen, d, occ, n) - energy(h, gen, -d, occ, n)) / (2 * d)


@pytest.mark.parametrize("part, gen, sign", [
    ("one", SINGLE, 1),     # [one-body, one-body] is one-body: host value exact
    ("two", SINGLE, -1),    # [two-body, one-body] is two-body: host value has the opposite sign
    ("one", SPECTATOR, -1),  # [one-body, two-body] is two-body
])
def test_gradient_against_finite_difference(part, gen, sign):
    n, occ = 4, {0, 1}
    h = one_body(n, 37) if part == "one" else two_body(n, 41)
    g = B.gradient(h, gen, occ)
    assert type(g) is float
    fd = finite_difference(h, gen, occ, n)
    assert abs(fd) > 1e-3
    assert g == pytest.approx(sign * fd, abs=1e-7)


def test_gradient_edge_cases():
    assert B.gradient({}, SINGLE, {0}) == 0.0
    out = B.gradient({((0, 1), (0, 0)): 1.0}, {((1, 1), (1, 0)): 1.0}, {0})
    assert out == 0.0 and type(out) is float


# ---------------------------------------------------------------- line search

def test_optimal_theta_against_dense_scan():
    n, occ = 4, {0, 1}
    h = hamiltonian(n, 43)
    gen = DOUBLE
    e = energy_curve(h, gen, occ, n)
    grid = np.linspace(-math.pi / 2, math.pi / 2, 2001)
    vals = [e(t) for t in grid]
    i = int(np.argmin(vals))
    assert 0 < i < len(grid) - 1
    ref = scipy.optimize.minimize_scalar(e, bounds=(grid[i - 1], grid[i + 1]), method="bounded",
                                         options={"xatol": 1e-10}).x
    theta = B.optimal_theta(h, gen, occ, n // 2)
    assert type(theta) is np.float64
    assert theta == pytest.approx(ref, abs=1e-6)
    assert e(theta) <= e(ref) + 1e-12
    assert B.optimal_theta(h, gen, sorted(occ), 2.9) == theta   # n_orb by integer conversion


def test_optimal_theta_flat_energy_and_vacuum():
    gr = (math.sqrt(5) - 1) / 2
    h = {((0, 1), (0, 0)): -1.0, (): 2}
    assert B.optimal_theta(h, {}, {0}, 2) == pytest.approx(-9 * math.pi / 20 - math.pi / 20 * gr ** 30, abs=1e-12)
    assert B.optimal_theta(h, {}, set(), 1) == pytest.approx(-1.4137168, abs=1e-7)


def test_optimal_theta_errors():
    with pytest.raises(TypeError, match=r"^Argument 'n_orb' has incorrect type \(expected int, got NoneType\)$"):
        B.optimal_theta({}, {}, {0}, None)
    with pytest.raises(ValueError, match=r"^Argument 'occupied' is out of range \(expected 0 to 3, got 4\)$"):
        B.optimal_theta({(): 1.0}, {}, {4}, 2)
    with pytest.raises(TypeError, match=r"^optimal_theta\(\) takes exactly 5 positional arguments \(4 given\)$"):
        B.optimal_theta({}, {}, {0})
    with pytest.raises(TypeError, match=r"^optimal_theta\(\) got an unexpected keyword argument 'norb'$"):
        B.optimal_theta({}, {}, {0}, norb=1)


# ---------------------------------------------------------------- argument forms

def test_argument_forms():
    h = {((0, 1), (0, 0)): 1.0}
    with pytest.raises(TypeError, match=r"^similarity_transform\(\) needs keyword-only argument n_comm$"):
        B.similarity_transform(h, SINGLE, max_body=None)
    with pytest.raises(TypeError, match=r"^similarity_transform\(\) needs keyword-only argument max_body$"):
        B.similarity_transform(h, SINGLE, n_comm=1)
    with pytest.raises(TypeError, match=r"^similarity_transform\(\) takes exactly 3 positional arguments \(5 given\)$"):
        B.similarity_transform(h, SINGLE, 1, None)
    with pytest.raises(TypeError, match=r"^rotate_single\(\) needs keyword-only argument max_body$"):
        B.rotate_single(h, SINGLE, 0.1)
    with pytest.raises(TypeError, match=r"^rotate_single\(\) takes exactly 4 positional arguments \(5 given\)$"):
        B.rotate_single(h, SINGLE, 0.1, None)
    with pytest.raises(TypeError, match=r"^rotate_single\(\) got an unexpected keyword argument 'sub_steps'$"):
        B.rotate_single(h, SINGLE, 0.1, max_body=None, sub_steps=2)
    with pytest.raises(TypeError, match=r"^Argument 'n_comm' has incorrect type \(expected int, got str\)$"):
        B.similarity_transform(h, SINGLE, n_comm="2", max_body=None)
    with pytest.raises(TypeError, match=r"^Argument 'max_body' has incorrect type \(expected int, got str\)$"):
        B.rotate_single(h, SINGLE, 0.1, max_body="1")
    with pytest.raises(TypeError, match=r"theta"):
        B.rotate_single(h, SINGLE, "0.1", max_body=None)
    with pytest.raises(TypeError, match=r"^commutator\(\) takes exactly 3 positional arguments \(2 given\)$"):
        B.commutator(h)
    # by name, and numbers converted
    assert B.rotate_single(h=h, generator=SINGLE, theta=np.float32(0.25), max_body=1.5) == \
        B.rotate_single(h, SINGLE, 0.25, max_body=1)
    assert B.similarity_transform(h, SINGLE, n_comm=2.7, max_body=None) == \
        B.similarity_transform(h, SINGLE, n_comm=2, max_body=None)
    assert B.rotate_single(h, SINGLE, 1, max_body=None) == B.rotate_single(h, SINGLE, 1.0, max_body=None)


# ---------------------------------------------------------------- late binding

class Counting(RecordingCalls, Halvery):
    def __init__(self):
        self.calls = []

    def hf_expectation(self, h, occupied):
        self.calls.append("hf")
        return super().hf_expectation(h, occupied)


def test_operations_go_through_the_object():
    b = Counting()
    h = hamiltonian(4, 47)
    b.similarity_transform(h, SINGLE, n_comm=2, max_body=3)
    assert b.calls == ["commutator", ("cap", 3), "commutator", ("cap", 3), ("cap", 3)]
    b.calls.clear()
    b.similarity_transform(h, SINGLE, n_comm=1, max_body=None)
    assert b.calls == ["commutator", ("cap", None), ("cap", None)]
    b.calls.clear()
    b.rotate_single(h, {}, 0.3, max_body=None, substeps=2)
    assert b.calls == ["commutator", "commutator", ("cap", None)]
    b.calls.clear()
    b.rotate_single(h, {}, 0.3, max_body=2.0, substeps=1)
    assert b.calls == ["commutator", ("cap", 2), ("cap", 2)]
    b.calls.clear()
    b.gradient(h, SINGLE, {0})
    assert b.calls == ["commutator", "hf"]


def test_patched_members_and_helpers_are_seen(monkeypatch):
    h = {((0, 1), (0, 0)): 1.0, ((1, 1), (0, 0)): 2.0}
    b = Halvery()
    monkeypatch.setattr(b, "commutator", lambda a, g: {((7, 1), (7, 0)): 1.0}, raising=False)
    assert b.rotate_single({}, SINGLE, 0.5, max_body=None, substeps=1)[((7, 1), (7, 0))] != 0
    monkeypatch.setattr(hv, "_diagonal_on", lambda term, occ: True)
    assert B.hf_expectation(h, set()) == 3 + 0j
    monkeypatch.undo()
    monkeypatch.setattr(hv, "_from_of", lambda fo, tol=1e-12: {(): 42j})
    assert B.normal_order(h) == {(): 42j}
    monkeypatch.undo()
    assert B.hf_expectation(h, set()) == 0j


def test_series_run_on_any_object_with_the_algebra():
    class Other:
        def commutator(self, a, b):
            return B.commutator(a, b)

        def _truncate_body(self, op, max_body):
            return B._truncate_body(op, max_body)

    h = hamiltonian(4, 53)
    assert Halvery.rotate_single(Other(), h, SINGLE, 0.3, max_body=None, substeps=2) == \
        B.rotate_single(h, SINGLE, 0.3, max_body=None, substeps=2)
    assert Halvery.similarity_transform(Other(), h, SINGLE, n_comm=2, max_body=1) == \
        B.similarity_transform(h, SINGLE, n_comm=2, max_body=1)
