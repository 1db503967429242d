"""Operations of the GPU operator backend on NumPy arrays (a subclass whose `_xp` is NumPy), checked
against the reference backend and against dense Jordan-Wigner matrices built here."""
import math

import numpy as np
import pytest
import scipy.linalg
from helpers import HostDravik, anti, dense_matrix, hermitian_operator, manual_problem, sector_matrix

from velnor.backends.corvath import Corvath
from velnor.backends.dravik import Dravik
from velnor.backends.halvery import Halvery

D = HostDravik()
REF = Halvery()
CPU = Corvath()


# ---------------------------------------------------------------- operators and dense references

SINGLE = anti({((2, 1), (0, 0)): 1.0})
DOUBLE = anti({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0})
PHASE_DOUBLE = anti({((3, 1), (2, 1), (1, 0), (0, 0)): 0.6 + 0.8j})
WIDE = anti({((5, 1), (4, 1), (1, 0), (0, 0)): 1.0})


def conserving_op(n, seed, n_terms=30):
    """Random number-conserving terms (not normal-ordered, repeated modes allowed) with int, float
    and complex values, and a constant."""
    rng = np.random.default_rng(seed)
    op = {(): 0.4}
    while len(op) < n_terms:
        k = int(rng.integers(1, 3))
        modes = [(int(rng.integers(0, n)), 1) for _ in range(k)] + [(int(rng.integers(0, n)), 0) for _ in range(k)]
        term = tuple(modes[i] for i in rng.permutation(2 * k))
        x = rng.normal()
        op[term] = (int(round(3 * x)) or 1, float(x), complex(x, rng.normal()))[int(rng.integers(0, 3))]
    return op


def hamiltonian(n, seed):
    """A Hermitian normal-ordered one- and two-body operator with a constant (normal-ordered by the
    reference backend)."""
    return REF.normal_order(hermitian_operator(n, seed))


def close(a, b, tol=1e-10):
    return all(abs(a.get(k, 0) - b.get(k, 0)) <= tol for k in set(a) | set(b))


def conserving(op):
    return {t: c for t, c in op.items() if sum(a for _, a in t) * 2 == len(t)}


def hf_vector(occ, n):
    v = np.zeros(2 ** n, complex)
    v[sum(1 << (n - 1 - q) for q in set(occ))] = 1
    return v


def dense_value(op, occ, n):
    v = hf_vector(occ, n)
    return complex(np.vdot(v, dense_matrix(op, n) @ v))


def rotated(op, gen, theta, n):
    g = dense_matrix(gen, n)
    return scipy.linalg.expm(-theta * g) @ dense_matrix(op, n) @ scipy.linalg.expm(theta * g)


@pytest.fixture(scope="module")
def h2():
    """H2/STO-3G: the Hamiltonian, its reference, and the doubles and singles of the reference."""
    from helpers import canonical_hamiltonian

    _, mf, op, _ = canonical_hamiltonian("H 0 0 0; H 0 0 0.74")
    h = {t: complex(c) for t, c in op.terms.items()}
    gens = [anti({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0}), anti({((2, 1), (0, 0)): 1.0}),
            anti({((3, 1), (1, 0)): 0.5})]
    return h, [0, 1], gens, mf.e_tot


# ---------------------------------------------------------------- products, commutators, normal order

@pytest.mark.parametrize("seed", [0, 1, 2])
def test_primitives_agree_with_reference_and_dense(seed):
    n = 5
    a, b = conserving_op(n, seed), conserving_op(n, seed + 10)
    cases = [(D.multiply(a, b), REF.multiply(a, b), dense_matrix(a, n) @ dense_matrix(b, n)),
             (D.commutator(a, b), REF.commutator(a, b),
              dense_matrix(a, n) @ dense_matrix(b, n) - dense_matrix(b, n) @ dense_matrix(a, n)),
             (D.normal_order(a), REF.normal_order(a), dense_matrix(a, n))]
    for got, ref, dense in cases:
        assert close(got, ref, 1e-9)
        assert np.allclose(dense_matrix(got, n), dense, atol=1e-9)
        assert all(type(c) is complex and abs(c) > 1e-12 for c in got.values())


@pytest.mark.parametrize("op, a, b, expected", [
    ("multiply", {((0, 1),): 1}, {((0, 0),): 1}, {((0, 1), (0, 0)): 1}),
    ("commutator", {((0, 1),): 1}, {((0, 0),): 1}, {((0, 1), (0, 0)): 2, (): -1}),
    ("multiply", {(): 2}, {((1, 0), (1, 1)): 1.0, ((1, 1),): 3.0}, {(): 2, ((1, 1), (1, 0)): -2}),
    ("multiply", {}, {((0, 1), (0, 0)): 1}, {}),
    ("commutator", {((2, 1), (0, 0)): 1j}, {((2, 1), (0, 0)): 1j}, {}),
])
def test_products_keep_only_number_conserving_terms(op, a, b, expected):
    got = getattr(D, op)(a, b)
    assert got == expected and all(type(c) is complex for c in got.values())
    assert close(got, conserving(getattr(REF, op)(a, b)))


def test_normal_order_cases():
    assert D.normal_order({((0, 0), (0, 1)): 1}) == {(): 1, ((0, 1), (0, 0)): -1}
    assert D.normal_order({((0, 1),): 1}) == {}
    assert D.normal_order({}) == {}
    const = {(): 2}
    out = D.normal_order(const)
    assert out == {(): 2} and type(out[()]) is complex and out is not const


def test_primitives_on_a_molecule(h2):
    h, occ, gens, _ = h2
    for g in gens:
        assert close(D.commutator(h, g), REF.commutator(h, g), 1e-10)
        assert close(D.multiply(g, h), conserving(REF.multiply(g, h)), 1e-10)
    assert close(D.normal_order(h), REF.normal_order(h), 1e-12)


# ---------------------------------------------------------------- similarity transform

def capped(op, k):
    return {t: c for t, c in op.items() if len(t) <= 2 * k}


@pytest.mark.parametrize("gen", [SINGLE, DOUBLE, "random"])
@pytest.mark.parametrize("max_body", [None, 2, 1])
def test_similarity_transform_against_reference(gen, max_body):
    n = 5
    h = hamiltonian(n, 3)
    # the transforms also take generators that are not anti-Hermitian
    sigma = {t: 0.3 * c for t, c in (conserving_op(n, 4, 6) if gen == "random" else gen).items()}
    got = D.similarity_transform(h, sigma, n_comm=3, max_body=max_body)
    # the cap applies to h before the series as well
    ref = REF.similarity_transform(h if max_body is None else capped(h, max_body), sigma, n_comm=3, max_body=max_body)
    assert close(got, ref, 1e-10)
    assert all(abs(c) > 1e-12 for c in got.values())


def test_similarity_transform_converges_to_the_rotation():
    n = 4
    h = hamiltonian(n, 5)
    sigma = {t: 0.8 * c for t, c in DOUBLE.items()}
    # far beyond 170 orders: 1/n! is 0.0 there, no overflow
    for max_body in (None, 4):   # a cap of 4 bodies removes nothing on 4 modes
        got = D.similarity_transform(h, sigma, n_comm=200, max_body=max_body)
        assert np.allclose(dense_matrix(got, n), rotated(h, sigma, 1.0, n), atol=1e-9)


def test_similarity_transform_orders_and_edge_cases():
    h = {((0, 1), (0, 0)): 1.0}
    sigma = {((1, 1), (0, 0)): 0.1, ((0, 1), (1, 0)): -0.1}
    expected = {((0, 1), (0, 0)): 0.99, ((1, 1), (1, 0)): 0.01, ((1, 1), (0, 0)): -0.1, ((0, 1), (1, 0)): -0.1}
    for max_body in (None, 1):
        out = D.similarity_transform(h, sigma, n_comm=2, max_body=max_body)
        assert close(out, expected, 1e-14) and all(type(c) is complex for c in out.values())
    assert list(D.similarity_transform(h, sigma, n_comm=2, max_body=1))[::3] == [((0, 1), (0, 0)), ((1, 1), (1, 0))]
    # n_comm 0 with a cap: h's own terms, values and order (no normal ordering), small ones dropped
    h2 = {((0, 0), (0, 1)): 2, ((1, 1), (1, 0)): 1e-13, ((2, 1), (1, 1), (2, 0), (1, 0)): 0.5, (): 0.25}
    out = D.similarity_transform(h2, sigma, n_comm=0, max_body=1)
    assert list(out.items()) == [(((0, 0), (0, 1)), 2), ((), 0.25)] and type(out[((0, 0), (0, 1))]) is int
    out = D.similarity_transform(h2, sigma, n_comm=-3, max_body=None)
    assert close(out, conserving(REF.normal_order(h2)), 1e-14)
    assert D.similarity_transform(h2, {}, n_comm=4, max_body=0) == {(): 0.25}
    assert D.similarity_transform({}, sigma, n_comm=3, max_body=None) == {}
    src = dict(h)
    assert D.similarity_transform(h, sigma, n_comm=3, max_body=None) is not h and h == src


def test_uncapped_similarity_transform_with_three_doubles_against_the_dense_series():
    h, n, n_elec = molecule("h2/6-31g")
    sigma = {}
    for amp, gen in zip((0.11, -0.07, 0.05), excitations(n_elec, n, 2)[:3]):
        for t, c in gen.items():
            sigma[t] = sigma.get(t, 0) + amp * c
    n_comm = 6
    out = D.similarity_transform(h, sigma, n_comm=n_comm, max_body=None)
    for k in range(n + 1):
        hk, sk = sector_matrix(h, n, k), sector_matrix(sigma, n, k)
        want, cur = hk.copy(), hk
        for m in range(1, n_comm + 1):
            cur = cur @ sk - sk @ cur
            want = want + cur / math.factorial(m)
        assert np.abs(sector_matrix(out, n, k) - want).max() < 1e-12, k


# ---------------------------------------------------------------- closed-form rotation

@pytest.mark.parametrize("n, gen, theta", [
    (4, SINGLE, 0.37), (4, DOUBLE, -1.1), (4, PHASE_DOUBLE, 2.6), (6, WIDE, 0.8), (4, DOUBLE, math.pi),
])
def test_rotation_against_dense(n, gen, theta):
    h = hamiltonian(n, 7)
    out = D.rotate_single(h, gen, theta, max_body=None)
    assert np.allclose(dense_matrix(out, n), rotated(h, gen, theta, n), atol=1e-10)
    assert all(type(c) is complex and abs(c) > 1e-12 for c in out.values())
    # the cap holds for every nested commutator, as on the CPU backend
    capped_out = D.rotate_single(h, gen, theta, max_body=1)
    assert all(len(t) <= 2 for t in capped_out)
    assert close(capped_out, CPU.rotate_single(h, gen, theta, max_body=1), 1e-12)


def test_rotation_on_a_molecule_against_reference(h2):
    h, _, gens, _ = h2
    for g, theta in zip(gens, (0.11, -0.4, 1.3)):
        assert close(D.rotate_single(h, g, theta, max_body=None), REF.rotate_single(h, g, theta, max_body=None), 1e-9)


@pytest.mark.parametrize("h, expected", [
    ({((0, 1), (0, 0)): 1}, "number"),
    ({((0, 1), (2, 0)): 1, ((2, 1), (0, 0)): 1}, "hop"),
])
def test_rotation_frequencies(h, expected):
    gen = {((1, 1), (0, 0)): 1, ((0, 1), (1, 0)): -1}
    t = 0.6
    s, c = math.sin(t), math.cos(t)
    want = ({((0, 1), (0, 0)): c * c, ((1, 1), (1, 0)): s * s, ((0, 1), (1, 0)): -s * c, ((1, 1), (0, 0)): -s * c}
            if expected == "number" else
            {((0, 1), (2, 0)): c, ((2, 1), (0, 0)): c, ((1, 1), (2, 0)): -s, ((2, 1), (1, 0)): -s})
    assert close(D.rotate_single(h, gen, t, max_body=None), want, 1e-14)


def test_rotation_edge_cases():
    num = {((0, 1), (0, 0)): 1}
    gen = {((1, 1), (0, 0)): 1, ((0, 1), (1, 0)): -1}
    # an empty generator leaves h as it is, capped like every rotation when a cap is set
    assert D.rotate_single(num, {}, 0.3, max_body=None) == {((0, 1), (0, 0)): 1 + 0j}
    assert D.rotate_single(num, {}, 0.3, max_body=0) == {}
    assert D.rotate_single({}, gen, 0.3, max_body=None) == {}
    assert D.rotate_single(num, gen, 0.4, max_body=0) == {}
    far = {((7, 1), (7, 0)): 2.0, (): 1.0}
    assert D.rotate_single(far, gen, 0.4, max_body=None) == {(): 1 + 0j, ((7, 1), (7, 0)): 2 + 0j}
    assert close(D.rotate_single(num, gen, 0.0, max_body=None), num, 0)
    with pytest.raises(TypeError):
        D.rotate_single(num, gen, 0.1)
    with pytest.raises(TypeError):
        D.rotate_single(num, gen, 0.1, max_body=None, substeps=4)
    with pytest.raises(TypeError):
        D.rotate_single(num, gen, "0.1", max_body=None)
    with pytest.raises(ValueError):
        D.rotate_single(num, gen, float("nan"), max_body=None)


def cpu_like():
    """A Hermitian operator with one-, two- and three-body terms, these written in normal order and
    in reverse (the form a caller may hand in)."""
    h = hermitian_operator(6, 3)
    h[((5, 1), (4, 1), (3, 1), (2, 0), (1, 0), (0, 0))] = 0.3
    h[((0, 1), (1, 1), (2, 1), (3, 0), (4, 0), (5, 0))] = 0.3
    return h


@pytest.mark.parametrize("gen", [SINGLE, DOUBLE, {t: 0.5 * c for t, c in DOUBLE.items()}, {},
                                 anti({((5, 1), (4, 0)): 1.0}), PHASE_DOUBLE],
                         ids=["single", "double", "half double", "empty", "far single", "phase double"])
@pytest.mark.parametrize("theta", [0.0, 0.3, -1.2])
@pytest.mark.parametrize("max_body", [0, 1, 2])
def test_capped_rotation_is_the_cpu_backends(gen, theta, max_body):
    """The cap holds for h's own terms and for every nested commutator, as on the CPU backend: the
    same terms, the same values up to the noise cuts."""
    h = cpu_like()
    got = D.rotate_single(h, gen, theta, max_body=max_body)
    want = CPU.rotate_single(h, gen, theta, max_body=max_body)
    assert all(len(t) <= 2 * max_body for t in got)
    assert set(got) == set(want)
    assert close(got, want, 1e-12)


NO_CLOSED_FORM = {
    # a hopping scaled by 2: E(theta) = -sin(4 theta) has two equal minima in the scanned range
    "hop x2": ({((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): 1.0}, {((1, 1), (0, 0)): 2.0, ((0, 1), (1, 0)): -2.0},
               [0], 1),
    "hop x0.5": ({((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): 1.0}, {((1, 1), (0, 0)): 0.5, ((0, 1), (1, 0)): -0.5},
                 [0], 1),
    "double x2": (hamiltonian(6, 13), {t: 2 * c for t, c in DOUBLE.items()}, [0, 1, 4], 3),
    "double x0.5": (hamiltonian(6, 13), {t: 0.5 * c for t, c in DOUBLE.items()}, [0, 1, 4], 3),
    "single and double": (hermitian_operator(4, 5), anti({((3, 1), (2, 1), (1, 0), (0, 0)): 0.6 + 0.8j,
                                                          ((2, 1), (0, 0)): 0.3}), {0, 1}, 2),
    "hopping of all pairs": (hamiltonian(4, 7), anti({((p, 1), (q, 0)): 0.3 + 0.1 * p - 0.2 * q
                                                      for p in range(4) for q in range(p)}), (0, 2), 2),
}


@pytest.mark.parametrize("name", list(NO_CLOSED_FORM))
def test_angle_without_closed_form_is_the_cpu_backends(name):
    """The host backends' search with the CPU backend's exact line energies: the same angle to the
    last bit, also where two minima are equal; the reference backend's angle wherever its own
    rounding does not decide between equal minima."""
    h, gen, occ, n_orb = NO_CLOSED_FORM[name]
    theta = D.optimal_theta(h, gen, occ, n_orb)
    assert type(theta) is float
    assert theta == CPU.optimal_theta(h, gen, occ, n_orb)
    e = energy_curve(h, gen, occ, 2 * n_orb)
    assert e(theta)[0] <= e(np.linspace(-math.pi / 2, math.pi / 2, 4001)).min() + 1e-9
    if not name.endswith("x2"):
        assert abs(theta - REF.optimal_theta(h, gen, occ, n_orb)) < 1e-10


MOLECULES = {"h2/6-31g": ("H 0 0 0; H 0 0 0.74", "6-31g"), "lih/sto-3g": ("Li 0 0 0; H 0 0 1.6", "sto-3g")}


def molecule(name):
    """(h, spin-orbitals, electrons) of the canonical RHF Hamiltonian, built in helpers."""
    from helpers import canonical_hamiltonian

    _, mf, op, n_orb = canonical_hamiltonian(*MOLECULES[name])
    return {t: complex(c) for t, c in op.terms.items()}, 2 * n_orb, mf.mol.nelectron


def excitations(n_elec, n, rank):
    """tau - tau^dagger for the spin-conserving singles (rank 1) or doubles (rank 2) out of the
    reference with spin-orbitals 0 .. n_elec - 1 occupied."""
    from itertools import combinations

    out = []
    for occ in combinations(range(n_elec), rank):
        for vir in combinations(range(n_elec, n), rank):
            if sum(p % 2 for p in occ) == sum(p % 2 for p in vir):
                term = tuple((p, 1) for p in reversed(vir)) + tuple((p, 0) for p in reversed(occ))
                out.append(anti({term: 1.0}))
    return out


def rotate_dense(m, g, theta):
    """e^{-theta g} m e^{theta g}, SciPy's expm taken on the rows and columns that g touches
    (e^{theta g} is the identity elsewhere)."""
    s = np.flatnonzero(np.abs(g).sum(axis=0) + np.abs(g).sum(axis=1))
    out = m.copy()
    out[s, :] = scipy.linalg.expm(-theta * g[np.ix_(s, s)]) @ m[s, :]
    out[:, s] = out[:, s] @ scipy.linalg.expm(theta * g[np.ix_(s, s)])
    return out


@pytest.mark.parametrize("name", list(MOLECULES))
def test_successive_rotations_against_dense_expm(name):
    """Two and four TAMRIN-style steps (the doubles of largest gradient and the best single, each at
    the backend's own angle), every lowered operator fed into the next step: each agrees with the
    dense product of exponentials in the reference's electron sector and the one below it."""
    h, n, n_elec = molecule(name)
    occ = list(range(n_elec))
    doubles = sorted(excitations(n_elec, n, 2), key=lambda g: -abs(D.gradient(h, g, occ)))
    singles = excitations(n_elec, n, 1)
    sectors = (n_elec - 1, n_elec)
    ref = [sector_matrix(h, n, k) for k in sectors]
    op = h
    for step in range(4):
        if step == 2:
            gen = max(singles, key=lambda g: abs(D.gradient(op, g, occ)))
        else:
            gen = doubles[min(step, 2)]
        theta = D.optimal_theta(op, gen, occ, n // 2)
        op = D.rotate_single(op, gen, theta, max_body=None)
        ref = [rotate_dense(r, sector_matrix(gen, n, k), theta) for r, k in zip(ref, sectors)]
        if step in (1, 3):
            err = max(np.abs(sector_matrix(op, n, k) - r).max() for r, k in zip(ref, sectors))
            assert err < 1e-10, (step, err)


@pytest.mark.parametrize("scale", [2.0, 0.5])
def test_generator_without_a_closed_form(scale):
    """A double scaled by 2 or 1/2 is no cubic involution: the rotation and the angle search take
    the series, and both are exact."""
    n = 6
    h = hamiltonian(n, 13)
    gen = {t: scale * c for t, c in DOUBLE.items()}
    for theta in (0.7, -2.2):
        out = D.rotate_single(h, gen, theta, max_body=None)
        assert np.abs(dense_matrix(out, n) - rotated(h, gen, theta, n)).max() < 1e-10
    occ = [0, 1, 4]
    e = energy_curve(h, gen, occ, n)
    theta = D.optimal_theta(h, gen, occ, 3)
    assert type(theta) is float
    # the line search covers the angles from -pi/2 to pi/2 (and one grid step beyond)
    assert e(theta)[0] <= e(np.linspace(-math.pi / 2, math.pi / 2, 4001)).min() + 1e-9
    assert e(theta)[0] <= e([theta - 1e-4, theta + 1e-4]).min() + 1e-12


# ---------------------------------------------------------------- reference values and gradient

@pytest.mark.parametrize("seed", [0, 1, 2])
def test_hf_expectation_is_the_exact_value(seed):
    n = 5
    op = conserving_op(n, seed, 40)
    for occ in ([0, 1], [0, 2, 3], [], [4, 1, 1]):
        assert abs(D.hf_expectation(op, occ) - dense_value(op, occ, n)) < 1e-12
    assert type(D.hf_expectation(op, [0])) is complex


@pytest.mark.parametrize("op, occ, value", [
    ({}, [0], 0j),
    ({(): 2.5}, [], 2.5),
    ({((3, 1), (3, 0)): 0.7}, [3], 0.7),
    ({((3, 1), (3, 0)): 0.7}, [2], 0),
    ({((3, 0), (3, 1)): 0.7}, [3], 0),
    ({((3, 0), (3, 1)): 0.7}, [2], 0.7),
    ({((5, 1), (2, 1), (5, 0), (2, 0)): 1.0}, [2, 5], -1),   # the host rule gives +1
    ({((5, 1), (2, 1), (5, 0), (2, 0)): 1.0}, [2], 0),
    ({((4, 1), (0, 0)): 1.0}, [0, 4], 0),
    ({((40, 1), (40, 0)): 1.5, ((63, 1), (63, 0)): 2.0}, [40, 63, 64], 3.5),
])
def test_hf_expectation_cases(op, occ, value):
    assert D.hf_expectation(op, occ) == value


def test_gradient_is_the_exact_commutator_value(h2):
    n = 6
    h = hamiltonian(n, 9)
    for gen in (SINGLE, DOUBLE, PHASE_DOUBLE, WIDE):
        for occ in ([0, 1], [0, 2], [1, 3, 4]):
            c = dense_matrix(h, n) @ dense_matrix(gen, n) - dense_matrix(gen, n) @ dense_matrix(h, n)
            v = hf_vector(occ, n)
            g = D.gradient(h, gen, occ)
            assert type(g) is float and abs(g - np.vdot(v, c @ v).real) < 1e-10
    hm, occ, gens, _ = h2
    for gen in gens:
        c = dense_matrix(hm, 4) @ dense_matrix(gen, 4) - dense_matrix(gen, 4) @ dense_matrix(hm, 4)
        v = hf_vector(occ, 4)
        assert abs(D.gradient(hm, gen, occ) - np.vdot(v, c @ v).real) < 1e-10


@pytest.mark.parametrize("occ, value", [([0], 2.0), ([1], -2.0), ([0, 1], 0.0)])
def test_gradient_cases(occ, value):
    h = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): 1.0}
    gen = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
    assert D.gradient(h, gen, occ) == pytest.approx(value, abs=1e-14)
    assert D.gradient({}, gen, occ) == 0.0 and D.gradient(h, {}, occ) == 0.0
    # a generator that is not anti-Hermitian: 2 Re <HF| h h |HF>, not the vanishing commutator
    assert D.gradient(h, h, [0]) == pytest.approx(2.0)


# ---------------------------------------------------------------- optimal angle

def energy_curve(op, gen, occ, n):
    """thetas -> <HF| e^{-theta G} H e^{theta G} |HF> for an array of angles, from one
    eigendecomposition of iG (G anti-Hermitian: e^{theta G} = V e^{-i theta w} V^+)."""
    w, v = np.linalg.eigh(1j * dense_matrix(gen, n))
    h = dense_matrix(op, n)
    c = v.conj().T @ hf_vector(occ, n)

    def e(thetas):
        psi = v @ (np.exp(-1j * np.outer(w, np.atleast_1d(thetas))) * c[:, None])
        return np.einsum("ik,ik->k", psi.conj(), h @ psi).real
    return e


GRID = np.linspace(-math.pi, math.pi, 4001)


@pytest.mark.parametrize("gen", [SINGLE, DOUBLE, PHASE_DOUBLE, WIDE])
@pytest.mark.parametrize("seed", [11, 12])
def test_optimal_theta_against_a_dense_scan(gen, seed):
    n = 6
    h = hamiltonian(n, seed)
    occ = [0, 1, 4]
    e = energy_curve(h, gen, occ, n)
    theta = D.optimal_theta(h, gen, occ, 3)
    assert type(theta) is float and -math.pi <= theta < math.pi
    assert e(theta)[0] <= e(GRID).min() + 1e-9
    # stationary: no lower energy in a small neighbourhood
    assert e(theta)[0] <= e([theta - 1e-4, theta + 1e-4]).min() + 1e-12


def test_optimal_theta_on_a_molecule(h2):
    h, occ, gens, e_hf = h2
    for gen in gens:
        e = energy_curve(h, gen, occ, 4)
        theta = D.optimal_theta(h, gen, occ, 2)
        assert e(theta)[0] <= e(GRID).min() + 1e-9
    theta = D.optimal_theta(h, gens[0], occ, 2)
    assert e_hf - energy_curve(h, gens[0], occ, 4)(theta)[0] > 0.01   # the double lowers the energy


@pytest.mark.parametrize("occ, expected", [([0], -math.pi / 4), ([1], math.pi / 4), ([0, 1], 0.0), ([], 0.0)])
def test_optimal_theta_ties_and_constants(occ, expected):
    h = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): 1.0}
    gen = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
    assert D.optimal_theta(h, gen, occ, 1) == pytest.approx(expected, abs=1e-12)


def test_optimal_theta_edge_cases():
    gen = anti({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0})
    assert D.optimal_theta({((7, 1), (7, 0)): 1.0}, gen, [0, 1], 4) == 0.0
    assert D.optimal_theta({}, gen, [0, 1], 4) == 0.0
    assert D.optimal_theta({((0, 1), (0, 0)): 1.0}, {}, [0], 1) == 0.0
    # a tiny energy gain (below 1e-7) does not move the angle off zero
    h = {((1, 1), (0, 0)): 1e-9, ((0, 1), (1, 0)): 1e-9}
    g = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
    assert D.optimal_theta(h, g, [0], 1) == 0.0


# ---------------------------------------------------------------- array routines

U = np.uint64


def arrs(lo, hi, c):
    return np.array(lo, U), np.array(hi, U), np.array(c, complex)


def test_classification_cases():
    A = arrs([3], [0], [1])
    t, l, h, c, alpha, merge = D._alpha_per_monomial(np, *arrs([1], [0], [1]), *A)
    assert t.tolist() == [0] and l.tolist() == [2] and h.tolist() == [0] and c.tolist() == [2] and alpha.tolist() == [4]
    t, l, h, c, alpha, merge = D._alpha_per_monomial(np, *arrs([1, 4], [0, 0], [1, 1]), *A)
    assert t.tolist() == [0] and alpha.tolist() == [4, 1] and alpha.dtype == np.int64
    t, l, h, c, alpha, _ = D._alpha_per_monomial(np, *arrs([], [], []), *A)
    assert len(t) == 0 and alpha.shape == (0,)
    t, l, h, c, alpha, _ = D._alpha_per_monomial(np, *arrs([1, 4], [0, 0], [1, 1]), *arrs([], [], []))
    assert len(t) == 0 and alpha.tolist() == [1, 1]
    # the tagged merge handed out: sorted by (tag, hi, lo), equal runs summed, small runs dropped
    rows = (np.array([1, 0, 1, 0]),) + arrs([5, 7, 5, 2], [0, 0, 0, 0], [1, 1e-12, 2, 1])
    assert [x.tolist() for x in merge(*rows)] == [[0, 1], [2, 5], [0, 0], [1, 3]]
    assert [x.tolist() for x in merge(*rows, tol=1e-13)] == [[0, 0, 1], [2, 7, 5], [0, 0, 0], [1, 1e-12, 3]]
    empty = (np.zeros(0, np.int64),) + arrs([], [], [])
    assert all(x is y for x, y in zip(merge(*empty), empty))


def test_tagged_commutator_cases():
    t, l, h, c = D._commutator_tagged(np, *arrs([1], [0], [1]), np.array([5]), *arrs([3], [0], [1]))
    assert (t.tolist(), l.tolist(), h.tolist(), c.tolist()) == ([5], [2], [0], [2])
    # two tags giving the same monomial stay apart; a commuting monomial leaves nothing
    t, l, h, c = D._commutator_tagged(np, *arrs([1, 1, 12], [0, 0, 0], [1, 3, 1]), np.array([4, 2, 3]),
                                      *arrs([3], [0], [1]))
    assert t.tolist() == [2, 4] and c.tolist() == [6, 2]
    t, *_ = D._commutator_tagged(np, *arrs([], [], []), np.zeros(0, np.int64), *arrs([3], [0], [1]))
    assert t.dtype == np.int64 and len(t) == 0


@pytest.mark.parametrize("lo, hi, c, occ, expected", [
    ([], [], [], {0}, []),
    ([0], [0], [2.5], {0, 3}, [2.5]),
    ([3], [0], [1], set(), [1j]),
    ([3], [0], [1], {0}, [-1j]),
    ([15], [0], [1], {0}, [1]),
    ([1, 2, 5], [0, 0, 0], [1, 1, 1], {0}, [0, 0, 0]),
    ([0], [3 << 16], [1], {40}, [-1j]),
    ([0], [3 << 16], [1], {39, 64, 70}, [1j]),
    ([1, 3], [0, 0], [4, 2], {0}, [0, -2j]),
])
def test_reference_values_per_monomial(lo, hi, c, occ, expected):
    out = D._hf_value_per_monomial(np, *arrs(lo, hi, c), occ)
    assert out.dtype == np.complex128 and out.tolist() == expected


def test_number_operator_in_majorana_form():
    lo, hi, c = D._to_maj(np, {((2, 1), (2, 0)): 0.3})
    assert D._hf_value_per_monomial(np, lo, hi, c, {2}).sum() == pytest.approx(0.3)
    assert D._hf_value_per_monomial(np, lo, hi, c, {1}).sum() == pytest.approx(0.0)


# ---------------------------------------------------------------- argument forms and routing

def test_argument_forms():
    h = {((0, 1), (0, 0)): 1.0}
    with pytest.raises(TypeError):
        D.similarity_transform(h, h, 2, None)
    with pytest.raises(TypeError, match="n_comm"):
        D.similarity_transform(h, h, max_body=None)
    with pytest.raises(TypeError, match="n_comm"):
        D.similarity_transform(h, h, n_comm="2", max_body=None)
    with pytest.raises(TypeError, match="max_body"):
        D.similarity_transform(h, h, n_comm=2, max_body="1")
    assert D.similarity_transform(h, h, n_comm=2.9, max_body=1.5) == {((0, 1), (0, 0)): 1.0}
    with pytest.raises(TypeError, match="n_orb"):
        D.optimal_theta(h, h, [0], "x")
    with pytest.raises(TypeError):
        D.hf_expectation(h, 3)


def test_operations_need_the_device_module_without_a_subclass(monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "cupy", None)
    for call in (lambda b: b.multiply({}, {}), lambda b: b.hf_expectation({}, []),
                 lambda b: b.rotate_single({}, {}, 0.1, max_body=None),
                 lambda b: b.optimal_theta({}, {}, [], 1)):
        with pytest.raises(ImportError):
            call(Dravik())


def test_operations_route_through_the_instance():
    seen = []

    class Recording(HostDravik):
        @classmethod
        def _merge(cls, xp, lo, hi, c, tol=1e-12):
            seen.append("_merge")
            return super()._merge(xp, lo, hi, c, tol)

        def _commutator_maj(self, *args):
            seen.append("_commutator_maj")
            return super()._commutator_maj(*args)

        def _truncate_body_fermionic(self, op, max_body):
            seen.append("_truncate_body_fermionic")
            return Dravik._truncate_body_fermionic(op, max_body)

    b = Recording()
    b.rotate_single({((0, 1), (0, 0)): 1}, SINGLE, 0.2, max_body=None)
    assert "_commutator_maj" in seen and "_merge" in seen and seen[-1] == "_truncate_body_fermionic"


# ---------------------------------------------------------------- methods on the GPU backend

@pytest.fixture(scope="module")
def h2_631g():
    from pyscf import fci, gto, mcscf, scf

    problem, calc = manual_problem([("H", (0, 0, 0)), ("H", (0, 0, 0.74))], "6-31g", 2, 2)
    mf = scf.RHF(gto.M(atom="H 0 0 0; H 0 0 0.74", basis="6-31g", verbose=0)).run()
    cas = mcscf.CASCI(mf, 2, 2)
    cas.verbose = 0
    e_casci = cas.kernel(problem.extras["mo_coeff"])[0]
    return problem, calc, e_casci, fci.FCI(mf).kernel()[0]


def test_tamrin_on_the_gpu_backend(h2_631g):
    import velnor.methods.tamrin as tm
    from velnor.core.analysis import fci_energy

    problem, calc, e_casci, e_fci = h2_631g
    rotated = []
    real = tm.downfold_to_active

    def keep(op, prob):
        rotated.append(op)
        return real(op, prob)

    tm.downfold_to_active = keep
    try:
        result = tm.TAMRIN(dict(calc.rem, n_generators=1, trunc_eps=0.0)).run(problem, D)
    finally:
        tm.downfold_to_active = real
    assert result.backend == "gpu"
    assert e_fci - 1e-9 <= result.energy < e_casci - 1e-5
    assert list(result.observables["trajectory"]) == ["1"]
    # the rotation is exact: the full-space spectrum stays
    assert fci_energy(rotated[-1], 2 * problem.n_orb, problem.n_elec) == pytest.approx(e_fci, abs=1e-9)


@pytest.fixture(scope="module")
def lih_problem():
    return manual_problem([("Li", (0, 0, 0)), ("H", (0, 0, 1.6))], "sto-3g", 3, 2)


def test_tamrin_on_the_gpu_and_cpu_backends_agree(lih_problem):
    """Four steps with the same generators (the GPU run ranks by the CPU backend's gradients): every
    rotation is exact on both, so the energies agree."""
    import re

    from velnor import progress
    from velnor.backends.corvath import Corvath
    from velnor.methods.tamrin import TAMRIN

    problem, calc = lih_problem
    cpu = Corvath()

    class SameRanking(HostDravik):
        def gradient(self, h, generator, occupied):
            return cpu.gradient(h, generator, occupied)

    rem = dict(calc.rem, n_generators=4, trunc_eps=0.0)
    steps = {}
    for backend in (SameRanking(), cpu):
        lines = []
        with progress.listening(lines.append):
            steps[backend.name] = (TAMRIN(rem).run(problem, backend), lines)
    (gpu, gpu_lines), (ref, ref_lines) = steps["gpu"], steps["cpu"]
    # the same gradient and angle at every step, to the digits the progress lines show
    picks = [[m.group(1) for m in map(re.compile(r"(\|gradient\| \S+, theta \S+),").search, ls) if m]
             for ls in (gpu_lines, ref_lines)]
    assert len(picks[0]) == 4 and picks[0] == picks[1]
    assert abs(gpu.energy - ref.energy) < 1e-8
