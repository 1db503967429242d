"""The shift module: generator families checked as dense matrices (Hermitian, vanishing on the
electron sector), the 1-norm programme (lambda never rises, the sector spectrum stays), and the
1-norm itself against the backend base's column map."""
import itertools
import re

import numpy as np
import pytest
from helpers import dense_matrix

from velnor.backends.base import Backend
from velnor.core.analysis import fci_energy
from velnor.downfold import bliss
from velnor.downfold.bliss import bliss_reduce, build_generators, lcu_one_norm

B = Backend()


def lam(op):
    return sum(abs(v) for v in B.majorana_real_cols(op).values())


# ---------------------------------------------------------------- dense reference


mat = dense_matrix


def sector(n, n_elec, sz=None):
    """Basis indices with n_elec electrons (and 2 Sz = sz when given; alpha = even modes)."""
    idx = []
    for i in range(2 ** n):
        occ = [p for p in range(n) if i >> (n - 1 - p) & 1]
        if len(occ) != n_elec:
            continue
        if sz is not None and sum(1 if p % 2 == 0 else -1 for p in occ) != sz:
            continue
        idx.append(i)
    return np.array(idx)


def random_hamiltonian(n_orb, seed, one_body_shift=0.0):
    """A random real Hermitian number- and Sz-conserving operator with one- and two-body terms."""
    rng = np.random.default_rng(seed)
    op = {(): 0.7}
    h = rng.normal(size=(n_orb, n_orb))
    h = h + h.T + one_body_shift * np.eye(n_orb)
    for p, q in itertools.product(range(n_orb), repeat=2):
        for s in (0, 1):
            op[((2 * p + s, 1), (2 * q + s, 0))] = complex(h[p, q])
    g = rng.normal(size=(n_orb,) * 4) * 0.3
    g = g + g.transpose(1, 0, 3, 2)
    g = g + g.transpose(3, 2, 1, 0)  # <pq|rs> real, with the symmetries of a Hamiltonian
    for p, q, r, s in itertools.product(range(n_orb), repeat=4):
        for sa, sb in itertools.product((0, 1), repeat=2):
            i, j, k, l = 2 * p + sa, 2 * q + sb, 2 * r + sb, 2 * s + sa
            if i == j or k == l:
                continue
            term = ((i, 1), (j, 1), (k, 0), (l, 0))
            op[term] = op.get(term, 0) + 0.5 * g[p, q, r, s]
    return {t: complex(c) for t, c in op.items()}


# ---------------------------------------------------------------- build_generators


@pytest.mark.parametrize("family, kw", [
    ("dressed", dict(m_dress=1, k_poly=4, cap=None, spin=False)),
    ("dressed", dict(m_dress=2, k_poly=2, cap=None, spin=True)),
    ("hterms", dict(m_dress=1, k_poly=4, cap=None, spin=False)),
])
@pytest.mark.parametrize("n_elec", [1, 2, 3])
def test_generators_are_hermitian_and_vanish_on_the_sector(family, kw, n_elec):
    n_orb, n = 2, 4
    op = random_hamiltonian(n_orb, seed=n_elec)
    gens, cols = build_generators(family, op, n_orb, n_elec, **kw)
    assert type(gens) is list and type(cols) is list and len(gens) == len(cols) > 0
    idx = sector(n, n_elec)
    spin_idx = sector(n, n_elec, 0)
    for g, c in zip(gens, cols):
        assert type(g) is dict and all(type(v) is complex for v in g.values())
        m = mat(g, n)
        assert np.allclose(m, m.conj().T, atol=1e-12)
        block = m[np.ix_(idx, idx)]
        if not np.allclose(block, 0, atol=1e-12):
            # only the spin family may act on the sector, and then not on its Sz = 0 part
            assert kw["spin"] and n_elec % 2 == 0
            assert np.allclose(m[np.ix_(spin_idx, spin_idx)], 0, atol=1e-12)
        ref = B.majorana_real_cols(g)
        assert c.keys() == ref.keys() and all(abs(c[k] - ref[k]) < 1e-12 for k in ref)
        for term in g:
            cre = [m_ for m_, a in term if a == 1]
            ann = [m_ for m_, a in term if a == 0]
            assert len(cre) == len(ann) and [a for _, a in term] == sorted((a for _, a in term), reverse=True)
            assert cre == sorted(cre, reverse=True) and ann == sorted(ann, reverse=True)


@pytest.mark.parametrize("kw, count", [
    (dict(m_dress=1, k_poly=4, cap=None, spin=False), 4 + 4),
    (dict(m_dress=1, k_poly=9, cap=None, spin=False), 4 + 4),   # powers beyond 4 spin-orbitals add nothing
    (dict(m_dress=2, k_poly=1, cap=None, spin=False), 8 + 1),
    (dict(m_dress=0, k_poly=0, cap=None, spin=False), 0),
    (dict(m_dress=1, k_poly=4, cap=1, spin=False), 1),
    (dict(m_dress=1, k_poly=4, cap=2, spin=False), 4 + 2),
    (dict(m_dress=1, k_poly=4, cap=-3, spin=False), 0),
    (dict(m_dress=1, k_poly=1, cap=None, spin=True), 4 + 1 + 3 + 2 * 4),
])
def test_dressed_family_counts(kw, count):
    gens, cols = build_generators("dressed", random_hamiltonian(2, 0), 2, 2, **kw)
    assert len(gens) == len(cols) == count


@pytest.mark.parametrize("n_orb, n_elec, kw", [
    (4, 4, dict(m_dress=2, k_poly=4, cap=None, spin=False)),
    (5, 4, dict(m_dress=3, k_poly=4, cap=2, spin=False)),
    (4, 4, dict(m_dress=2, k_poly=4, cap=None, spin=True)),
    (5, 5, dict(m_dress=3, k_poly=3, cap=None, spin=True, two_sz=[1, -1, 3])),
    (5, 4, dict(m_dress=4, k_poly=5, cap=3, spin=True, two_sz=[0, 2])),
    (4, 3, dict(m_dress=8, k_poly=8, cap=None, spin=True, two_sz=[1, 3, -1, -3])),
    (3, 2, dict(m_dress=0, k_poly=0, cap=None, spin=False)),
])
def test_the_family_size_is_counted_before_it_is_built(n_orb, n_elec, kw):
    gens, _ = build_generators("dressed", random_hamiltonian(n_orb, 0), n_orb, n_elec, **kw)
    generators, terms, n_bytes = bliss.dressed_family_size(n_orb, n_elec, **kw)
    built = sum(len(g) for g in gens)
    # the generators exactly; the terms from above, closely (no coefficient cancels in the bound)
    assert generators == len(gens)
    assert built <= terms <= 1.15 * built
    assert n_bytes >= 512 * terms  # at least what the terms take while they are built


@pytest.mark.parametrize("n_orb", [3, 8, 18])
def test_each_dressing_power_adds_n_orb_squared_generators(n_orb):
    sizes = [bliss.dressed_family_size(n_orb, n_orb, m_dress=m, k_poly=0) for m in range(1, 4)]
    assert [g for g, _, _ in sizes] == [m * n_orb ** 2 for m in range(1, 4)]
    # the terms of the power m grow like the binomial C(2 n_orb - 2, m)
    added = [sizes[0][1]] + [b[1] - a[1] for a, b in zip(sizes, sizes[1:])]
    assert all(later > earlier for earlier, later in zip(added, added[1:]))


def test_a_family_that_cannot_fit_is_refused_before_it_is_built(monkeypatch):
    import time

    from velnor import memory

    # (10e, 8o) with m_dress 16: about 42 million terms; built, it would take many GB and hours.
    monkeypatch.setattr(memory, "available_memory", lambda: 2**30)
    start = time.perf_counter()
    with pytest.raises(MemoryError) as info:
        build_generators("dressed", random_hamiltonian(8, 0), 8, 10, m_dress=16, k_poly=4, cap=None, spin=False)
    assert time.perf_counter() - start < 5
    assert str(info.value) == ("build_generators: the dressed family (m_dress 16, k_poly 4, on 8 orbitals) holds 1028 "
                               "generators of up to 41684024 terms")
    assert re.fullmatch(r"an operator of 41684024 terms being built needs about 19\.9 GiB more but 1\.0 GiB are "
                        r"available", str(info.value.__cause__))
    # within the memory it is built as before
    monkeypatch.setattr(memory, "available_memory", lambda: 2**40)
    gens, _ = build_generators("dressed", random_hamiltonian(3, 0), 3, 2, m_dress=2, k_poly=4, cap=None, spin=False)
    assert len(gens) == bliss.dressed_family_size(3, 2, m_dress=2, k_poly=4)[0]


def test_spin_family_needs_sz_symmetry_and_an_even_electron_count():
    op = random_hamiltonian(2, 1)
    kw = dict(m_dress=1, k_poly=1, cap=None, spin=True)
    assert len(build_generators("dressed", op, 2, 2, **kw)[0]) == 5 + 11
    assert len(build_generators("dressed", op, 2, 3, **kw)[0]) == 5
    broken = dict(op)
    broken[((1, 1), (0, 0))] = 0.1 + 0j
    broken[((0, 1), (1, 0))] = 0.1 + 0j
    assert len(build_generators("dressed", broken, 2, 2, **kw)[0]) == 5


def spin_kw(**kw):
    return dict(dict(m_dress=1, k_poly=2, cap=None, spin=True), **kw)


@pytest.mark.parametrize("n_elec, two_sz", [(2, 2), (4, 2), (3, 1), (3, -1), (3, 3), (4, (0, 2)), (3, (1, 3))])
def test_spin_shifts_keep_the_asked_sz_blocks(n_elec, two_sz):
    n_orb, n = 3, 6
    op = random_hamiltonian(n_orb, seed=20 + n_elec, one_body_shift=3.0)
    kept = [sector(n, n_elec, b) for b in (two_sz if isinstance(two_sz, tuple) else (two_sz,))]
    plain = build_generators("dressed", op, n_orb, n_elec, **spin_kw(spin=False))
    gens, cols = build_generators("dressed", op, n_orb, n_elec, **spin_kw(two_sz=two_sz))
    assert len(gens) > len(plain[0])
    for g in gens:
        m = mat(g, n)
        assert np.allclose(m, m.conj().T, atol=1e-12)
        for idx in kept:
            assert np.allclose(m[np.ix_(idx, idx)], 0, atol=1e-12)
    cols_op = B.majorana_real_cols(op)
    out = bliss_reduce(op, gens, cols, eps=0.0, target_cols=cols_op)
    assert lam(out) <= lam(bliss_reduce(op, *plain, eps=0.0, target_cols=cols_op)) + 1e-12
    for idx in kept:
        w0 = np.linalg.eigvalsh(mat(op, n)[np.ix_(idx, idx)])
        assert np.allclose(np.linalg.eigvalsh(mat(out, n)[np.ix_(idx, idx)]), w0, atol=1e-10)


def test_shifts_around_sz_zero_move_a_triplet():
    # the fault the target mends: shifts that vanish on Sz = 0 act on the block 2Sz = 2
    op = random_hamiltonian(3, seed=24, one_body_shift=3.0)
    gens, cols = build_generators("dressed", op, 3, 4, **spin_kw())
    out = bliss_reduce(op, gens, cols, eps=0.0, target_cols=B.majorana_real_cols(op))
    idx = sector(6, 4, 2)
    w0 = np.linalg.eigvalsh(mat(op, 6)[np.ix_(idx, idx)])
    assert not np.allclose(np.linalg.eigvalsh(mat(out, 6)[np.ix_(idx, idx)]), w0, atol=1e-6)


@pytest.mark.parametrize("n_elec", [2, 3])
def test_the_block_sz_zero_gives_the_generators_without_a_target(n_elec):
    op = random_hamiltonian(2, 4)
    first, second = build_generators("dressed", op, 2, n_elec, **spin_kw())
    for two_sz in (0, (0,), [0, 0], np.int64(0)):
        other_first, other_second = build_generators("dressed", op, 2, n_elec, **spin_kw(two_sz=two_sz))
        assert [list(g.items()) for g in other_first] == [list(g.items()) for g in first]
        assert [list(c.items()) for c in other_second] == [list(c.items()) for c in second]


def test_the_target_is_the_constant_of_the_sz_generator():
    op = random_hamiltonian(2, 4)
    sz = {((p, 1), (p, 0)): complex(0.5 if p % 2 == 0 else -0.5) for p in range(4)}
    n_plain = len(build_generators("dressed", op, 2, 2, **spin_kw(spin=False))[0])
    assert build_generators("dressed", op, 2, 2, **spin_kw())[0][n_plain] == sz
    assert build_generators("dressed", op, 2, 2, **spin_kw(two_sz=2))[0][n_plain] == {**sz, (): -1 + 0j}
    assert build_generators("dressed", op, 2, 2, **spin_kw(two_sz=-2))[0][n_plain] == {**sz, (): 1 + 0j}


@pytest.mark.parametrize("n_elec, two_sz, count", [
    (2, 2, 5 + 11), (2, -2, 5 + 11), (3, 1, 5 + 11), (3, (1, 3), 5 + 11),
    (2, 1, 5), (2, 4, 5), (3, 3, 5), (3, (0, 2), 5),       # blocks that hold no state of n_elec electrons
    (2, (0, 2), 5 + 11),
])
def test_spin_family_needs_a_block_that_holds_the_electrons(n_elec, two_sz, count):
    gens, _ = build_generators("dressed", random_hamiltonian(2, 1), 2, n_elec, **spin_kw(k_poly=1, two_sz=two_sz))
    assert len(gens) == count


def test_two_blocks_raise_the_body_rank_of_the_spin_family():
    op = random_hamiltonian(2, 1)
    # (Sz)(Sz - 1) is two-body: under a cap of 2 it stays, its square and products with E_pq go
    assert len(build_generators("dressed", op, 2, 2, **spin_kw(k_poly=1, cap=2, two_sz=(0, 2)))[0]) == 5 + 1
    assert len(build_generators("dressed", op, 2, 2, **spin_kw(k_poly=1, cap=2, two_sz=2))[0]) == 5 + 11


@pytest.mark.parametrize("two_sz, exc, match", [([], ValueError, "no block"), ((), ValueError, "no block"),
                                                (1.5, TypeError, "two_sz"), ("2", TypeError, "two_sz"),
                                                ([0, 2.0], TypeError, "two_sz"), (None, TypeError, "two_sz")])
def test_two_sz_errors(two_sz, exc, match):
    with pytest.raises(exc, match=match):
        build_generators("dressed", {}, 2, 2, **spin_kw(two_sz=two_sz))


def test_hterms_family_uses_monomials_below_the_top_rank():
    op = {(): 1.0, ((1, 1), (0, 0)): 0.5, ((0, 1), (1, 0)): 0.5, ((2, 1), (2, 0)): -1.0,
          ((3, 1), (2, 1), (3, 0), (2, 0)): 0.25}
    kw = dict(m_dress=1, k_poly=4, spin=False)
    gens, _ = build_generators("hterms", op, 2, 2, cap=None, **kw)
    # 1, a+_1 a_0 (+ h.c., two Hermitian forms) and n_2: four generators, the two-body term unused
    assert len(gens) == 4
    assert len(build_generators("hterms", op, 2, 2, cap=0, **kw)[0]) == 1
    three = dict(op)
    three[((3, 1), (2, 1), (1, 1), (3, 0), (2, 0), (1, 0))] = 0.1
    assert len(build_generators("hterms", three, 2, 2, cap=None, **kw)[0]) == 5


def test_build_generators_errors():
    kw = dict(m_dress=1, k_poly=4, cap=None, spin=False)
    with pytest.raises(ValueError, match="'sparse'"):
        build_generators("sparse", {}, 2, 2, **kw)
    with pytest.raises(TypeError):
        build_generators(None, {}, 2, 2, **kw)
    with pytest.raises(ValueError, match="spin-orbital 4"):
        build_generators("dressed", {((4, 1), (4, 0)): 1.0}, 2, 2, **kw)
    with pytest.raises(ValueError):
        build_generators("dressed", {}, 2, 5, **kw)
    with pytest.raises(TypeError, match="needs keyword-only argument spin"):
        build_generators("dressed", {}, 2, 2, m_dress=1, k_poly=1, cap=None)
    with pytest.raises(TypeError):
        build_generators("dressed", {}, 2, 2, 1, 1, None, False)


GEN = dict(m_dress=1, k_poly=1, cap=None, spin=False)


# Counts are read as the toolkit reads integers: a float is a TypeError, a value out of range
# the range error naming the argument, never the interpreter's words about conversions.
@pytest.mark.parametrize("args, kw, exc, message", [
    ((1.5, 0), {}, TypeError, "Argument 'n_orb' has incorrect type (expected int, got float)"),
    ((2, 1.0), {}, TypeError, "Argument 'n_elec' has incorrect type (expected int, got float)"),
    ((2, 2), dict(m_dress=1.5), TypeError, "Argument 'm_dress' has incorrect type (expected int, got float)"),
    ((2, 2), dict(k_poly=2.0), TypeError, "Argument 'k_poly' has incorrect type (expected int, got float)"),
    ((2, 2), dict(cap=2.0), TypeError, "Argument 'cap' has incorrect type (expected int, got float)"),
    ((-1, 0), {}, ValueError, "Argument 'n_orb' is out of range (expected 0 to 32, got -1)"),
    ((2 ** 63, 0), {}, ValueError, "Argument 'n_orb' is out of range (expected 0 to 32, got 9223372036854775808)"),
    ((2, 5), {}, ValueError, "Argument 'n_elec' is out of range (expected 0 to 4, got 5)"),
    ((2, -1), {}, ValueError, "Argument 'n_elec' is out of range (expected 0 to 4, got -1)"),
    ((2, 2 ** 63), {}, ValueError, "Argument 'n_elec' is out of range (expected 0 to 4, got 9223372036854775808)"),
])
def test_count_arguments_name_their_type_and_range(args, kw, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        build_generators("dressed", {}, *args, **dict(GEN, **kw))


@pytest.mark.parametrize("op, n_orb, message", [
    ({((0, 1), (0, 0)): 1.0}, 0, "build_generators: op acts on spin-orbital 0, outside the 2*n_orb = 0 spin-orbitals"),
    ({((4, 1), (4, 0)): 1.0}, 2, "build_generators: op acts on spin-orbital 4, outside the 2*n_orb = 4 spin-orbitals 0..3"),
    ({((-1, 1), (0, 0)): 1.0}, 2,
     "build_generators: op acts on spin-orbital -1, outside the 2*n_orb = 4 spin-orbitals 0..3"),
    ({((2 ** 63, 1), (0, 0)): 1.0}, 2,
     "build_generators: op acts on spin-orbital 9223372036854775808, outside the 2*n_orb = 4 spin-orbitals 0..3"),
    ({((1, 2 ** 63), (0, 0)): 1.0}, 2,
     "action 9223372036854775808 is outside the kernel's actions 0 (annihilation) and 1 (creation)"),
])
def test_operator_beyond_its_spin_orbitals_is_refused_naming_them(op, n_orb, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        build_generators("hterms", op, n_orb, 0, **GEN)


@pytest.mark.parametrize("kw, same_as", [
    (dict(m_dress=2 ** 63), dict(m_dress=4)),        # powers stop at the spin-orbital count
    (dict(k_poly=2 ** 70), dict(k_poly=4)),
    (dict(m_dress=-(2 ** 63)), dict(m_dress=0)),
    (dict(cap=2 ** 63), dict(cap=None)),
    (dict(cap=-(2 ** 63)), dict(cap=-1)),
    (dict(spin=True, two_sz=2 ** 63), dict(spin=True, two_sz=9)),  # blocks that hold no state
    (dict(spin=True, two_sz=(0, -(2 ** 64))), dict(spin=True, two_sz=0)),
])
def test_counts_beyond_any_effect_act_as_their_largest(kw, same_as):
    op = random_hamiltonian(2, 1)
    got, want = (build_generators("dressed", op, 2, 2, **dict(GEN, **k)) for k in (kw, same_as))
    assert [list(g.items()) for g in got[0]] == [list(g.items()) for g in want[0]]


def test_pair_unpacks_more_than_once_and_arguments_stay():
    op = random_hamiltonian(2, 3)
    before = dict(op)
    pair = build_generators("dressed", op, 2, 2, m_dress=1, k_poly=2, cap=None, spin=False)
    first, second = pair
    again_first, again_second = pair
    assert first is again_first and second is again_second and op == before


# ---------------------------------------------------------------- bliss_reduce


@pytest.mark.parametrize("family", ["dressed", "hterms"])
@pytest.mark.parametrize("n_elec", [2, 3])
def test_shift_lowers_lambda_and_keeps_the_sector_spectrum(family, n_elec):
    n_orb = 3
    op = random_hamiltonian(n_orb, seed=10 + n_elec, one_body_shift=3.0)
    first, second = build_generators(family, op, n_orb, n_elec, m_dress=1, k_poly=4, cap=None, spin=False)
    before = dict(op)
    out = bliss_reduce(op, first, second, eps=0.0, target_cols=B.majorana_real_cols(op))
    assert op == before and out is not op and type(out) is dict
    assert lam(out) < 0.9 * lam(op)
    assert fci_energy(out, 2 * n_orb, n_elec) == pytest.approx(fci_energy(op, 2 * n_orb, n_elec), abs=1e-10)
    # the whole n_elec-electron spectrum, not only its ground state
    idx = sector(2 * n_orb, n_elec)
    w0 = np.linalg.eigvalsh(mat(op, 2 * n_orb)[np.ix_(idx, idx)])
    w1 = np.linalg.eigvalsh(mat(out, 2 * n_orb)[np.ix_(idx, idx)])
    assert np.allclose(w0, w1, atol=1e-10)
    assert all(type(v) is complex and abs(v) > 1e-12 for v in out.values())


def test_lambda_never_rises():
    gens, cols = build_generators("dressed", {}, 2, 2, m_dress=1, k_poly=2, cap=None, spin=False)
    # an operator that is already a shift-free optimum, one without overlap, and the zero operator
    for op in ({((1, 1), (0, 0)): 0.5 + 0j, ((0, 1), (1, 0)): 0.5 + 0j},
               {((3, 1), (2, 1), (1, 0), (0, 0)): 1j, ((1, 1), (0, 1), (3, 0), (2, 0)): -1j}, {}):
        out = bliss_reduce(op, gens, cols, eps=0.0, target_cols=B.majorana_real_cols(op))
        assert lam(out) <= lam(op) + 1e-14
        assert out == {t: complex(c) for t, c in op.items()}


def test_no_generators_gives_a_normal_ordered_copy():
    op = {((0, 0), (0, 1)): 2.0, ((1, 1), (1, 0)): 1e-13, ((0, 1), (2, 1), (0, 0), (2, 0)): 1.0}
    out = bliss_reduce(op, [], [], eps=0.0, target_cols=B.majorana_real_cols(op))
    assert out == {(): 2 + 0j, ((0, 1), (0, 0)): -2 + 0j, ((2, 1), (0, 1), (2, 0), (0, 0)): 1 + 0j}


def test_eps_prunes_the_shifted_operator():
    op = random_hamiltonian(2, 7, one_body_shift=2.0)
    op[((3, 1), (2, 1), (1, 1), (3, 0), (2, 0), (0, 0))] = 1e-4 + 0j
    op[((3, 1), (2, 1), (0, 1), (3, 0), (2, 0), (1, 0))] = 1e-4 + 0j
    first, second = build_generators("dressed", op, 2, 2, m_dress=1, k_poly=4, cap=None, spin=False)
    cols = B.majorana_real_cols(op)
    exact = bliss_reduce(op, first, second, eps=0.0, target_cols=cols)
    pruned = bliss_reduce(op, first, second, eps=1e-3, target_cols=cols)
    assert set(pruned) == {t for t, c in exact.items() if abs(c) >= 1e-3}
    assert len(pruned) < len(exact)
    assert bliss_reduce(op, first, second, eps=-1.0, target_cols=cols) == exact


def test_bliss_reduce_errors():
    with pytest.raises(ValueError, match="2 generators but 1 column maps"):
        bliss_reduce({}, [{}, {}], [{}], eps=0.0, target_cols={})
    with pytest.raises(TypeError):
        bliss_reduce({}, [], [], eps="0", target_cols={})
    with pytest.raises(TypeError, match="needs keyword-only argument target_cols"):
        bliss_reduce({}, [], [], eps=0.0)
    with pytest.raises(ValueError, match="negative"):
        bliss_reduce({}, [], [], eps=0.0, target_cols={-1: 1.0})


def test_the_programme_solves_on_scipy_highs(monkeypatch):
    import scipy.optimize

    seen = []
    real = scipy.optimize.linprog

    def spy(*args, **kwargs):
        seen.append(kwargs["method"])
        return real(*args, **kwargs)

    monkeypatch.setattr(scipy.optimize, "linprog", spy)
    op = random_hamiltonian(2, 2, one_body_shift=2.0)
    first, second = build_generators("dressed", op, 2, 2, m_dress=1, k_poly=2, cap=None, spin=False)
    bliss_reduce(op, first, second, eps=0.0, target_cols=B.majorana_real_cols(op))
    assert seen == ["highs"]


# ---------------------------------------------------------------- lcu_one_norm


@pytest.mark.parametrize("op", [
    {},
    {(): 3.0},
    {((0, 1), (0, 0)): 1.0, ((1, 1), (0, 0)): 0.5 - 0.25j, ((0, 1), (1, 0)): 0.5 + 0.25j},
    {((0, 0), (2, 1)): 1.5, ((3, 1), (1, 1), (3, 0), (1, 0)): -0.75},
    {((40, 1), (2, 0)): 1.0, ((2, 1), (40, 0)): 1.0},
    {((70, 1), (70, 0)): 2.0},
])
def test_lcu_one_norm_is_the_column_sum(op):
    value = lcu_one_norm(op)
    assert type(value) is float and value == float(lam(op))


def relabel(op, mapping):
    return {tuple((mapping.get(m, m), a) for m, a in t): c for t, c in op.items()}


@pytest.mark.parametrize("far", [2048, 2 ** 30, 2 ** 62])
def test_lcu_one_norm_depends_on_the_order_of_the_modes_only(far):
    # a mask used to be as wide as the highest spin-orbital: 2**30 took 1.58 GB and 14 s
    op = {((3, 1), (0, 0)): 0.5, ((0, 1), (3, 0)): 0.5, ((3, 1), (1, 1), (3, 0), (1, 0)): -0.25 + 0.5j, (): 1.0}
    assert lcu_one_norm(relabel(op, {3: far})) == lcu_one_norm(op) == float(lam(op))
    assert lcu_one_norm(relabel(op, {0: far - 3, 1: far - 2, 3: far})) == lcu_one_norm(op)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("call, message", [
    (lambda: lcu_one_norm({((1, 1), (0, 0)): INF}), "lcu_one_norm(): op has the non-finite coefficient inf on term ((1, 1), (0, 0))"),
    (lambda: lcu_one_norm({(): complex(0, NAN)}), "lcu_one_norm(): op has the non-finite coefficient nanj on term ()"),
    (lambda: build_generators("hterms", {((1, 1), (0, 0)): NAN, ((1, 1), (0, 1), (1, 0), (0, 0)): 1.0}, 1, 1, **GEN),
     "build_generators(): op has the non-finite coefficient nan on term ((1, 1), (0, 0))"),
    (lambda: build_generators("dressed", {((1, 1), (0, 0)): -INF}, 1, 1, **GEN),
     "build_generators(): op has the non-finite coefficient -inf on term ((1, 1), (0, 0))"),
    (lambda: bliss_reduce({((1, 1), (0, 0)): NAN}, [], [], eps=0.0, target_cols={}),
     "bliss_reduce(): op has the non-finite coefficient nan on term ((1, 1), (0, 0))"),
    (lambda: bliss_reduce({((0, 1), (0, 0)): 1.0}, [{((0, 1), (0, 0)): INF}], [{3: 0.5}], eps=0.0,
                          target_cols={3: 0.5}),  # a generator that the shift uses
     "bliss_reduce(): generators has the non-finite coefficient inf on term ((0, 1), (0, 0))"),
])
def test_non_finite_coefficients_are_refused_naming_the_term(call, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call()


@pytest.mark.parametrize("op, exc, message", [
    ({((-1, 1), (0, 0)): 1.0}, ValueError, "Argument 'p' is out of range (expected 0 to 9223372036854775807, got -1)"),
    ({((2 ** 63, 1), (0, 0)): 1.0}, ValueError,
     "Argument 'p' is out of range (expected 0 to 9223372036854775807, got 9223372036854775808)"),
    ({((1.0, 1), (0, 0)): 1.0}, TypeError, "Argument 'p' has incorrect type (expected int, got float)"),
])
def test_lcu_one_norm_names_a_spin_orbital_out_of_range(op, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        lcu_one_norm(op)


def test_lcu_one_norm_of_a_hamiltonian():
    op = random_hamiltonian(3, 5)
    assert lcu_one_norm(op) == lam(op) and lcu_one_norm(op) > 0


def test_module_functions():
    assert [n for n in vars(bliss) if not n.startswith("__")] == ["build_generators", "dressed_family_size",
                                                                  "bliss_reduce", "lcu_one_norm"]
