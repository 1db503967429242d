"""velnor.downfold.majorana: Majorana expansion, projection onto the active space, conversion back.

The native functions are checked against plain-Python computations of the same algorithms (the
conversion back against OpenFermion's operator algebra), against dense matrices of small operators
built here, and on worked examples.
"""
import collections
import itertools
import random
import re
import sys
import types

import numpy as np
import pytest
from helpers import closed_form_operator, creators

import velnor.downfold.majorana as M
from velnor.backends.base import Backend


# ---------------------------------------------------------------------------------------------
# Plain-Python references

def ref_bits(mask):
    out, pos = [], 0
    while mask:
        if mask & 1:
            out.append(pos)
        mask >>= 1
        pos += 1
    return out


def ref_mono_product(a, b):
    sign = 1
    for bit in ref_bits(b):
        if bin(a >> (bit + 1)).count("1") & 1:
            sign = -sign
    return a ^ b, sign


def ref_gamma(p, action):
    return [(1 << (2 * p), 0.5), (1 << (2 * p + 1), -0.5j if action == 1 else 0.5j)]


def ref_expand(fop):
    out = {}
    for term, coef in fop.items():
        partial = {0: complex(coef)}
        for p, action in term:
            new = {}
            for e, f in ref_gamma(p, action):
                for mask, c in partial.items():
                    r, s = ref_mono_product(mask, e)
                    new[r] = new.get(r, 0) + s * c * f
            partial = new
        for mask, c in partial.items():
            if abs(c) > 1e-14:
                out[mask] = out.get(mask, 0) + c
    return {m: v for m, v in out.items() if abs(v) > 1e-12}


def ref_downfold(maj, n_core, n_act, occupied):
    core_hi, act_hi = 4 * n_core, 4 * (n_core + n_act)
    out = {}
    for mask, coef in maj.items():
        bits = ref_bits(mask)
        core_m = [m for m in bits if m < core_hi]
        act_m = [m for m in bits if core_hi <= m < act_hi]
        virt_m = [m for m in bits if m >= act_hi]
        phase = 1 + 0j
        vanished = False
        for modes in (core_m, virt_m):
            for p, count in collections.Counter(m // 2 for m in modes).items():
                if count != 2:
                    vanished = True
                    break
                phase *= 1j * (1 - 2 * (p in occupied))
            if vanished:
                break
        if vanished:
            continue
        active = sum(1 << (m - core_hi) for m in act_m)
        out[active] = out.get(active, 0) + coef * phase
    return {m: v for m, v in out.items() if abs(v) > 1e-12}


def ref_to_fermion(active_maj, n_act):
    from openfermion import FermionOperator, normal_ordered

    gamma = {}
    for p in range(2 * n_act):
        gamma[2 * p] = FermionOperator(((p, 1),), 1.0) + FermionOperator(((p, 0),), 1.0)
        gamma[2 * p + 1] = FermionOperator(((p, 1),), 1j) + FermionOperator(((p, 0),), -1j)
    op = FermionOperator()
    for mask, coef in active_maj.items():
        fop = FermionOperator((), complex(coef))
        for m in ref_bits(mask):
            fop = fop * gamma[m]
        op += fop
    out = {}
    for term, c in normal_ordered(op).terms.items():
        nc = sum(1 for _, a in term if a == 1)
        if nc == len(term) - nc and abs(c) > 1e-12:
            out[term] = complex(c)
    return out


def ref_real_cols(op):
    """Merged expansion (monomials merged after every ladder operator), then the column map."""
    def merge(rows):
        acc = {}
        for mask, c in rows:
            acc[mask] = acc.get(mask, 0) + c
        return [(m, c) for m, c in sorted(acc.items()) if abs(c) > 1e-12]

    rows = []
    for term, coef in op.items():
        if coef == 0:
            continue
        cur = [(0, complex(coef))]
        for p, action in term:
            s = -0.5j if action == 1 else 0.5j
            nxt = []
            for mask, c in cur:
                for e, f in ((1 << (2 * p), 0.5), (1 << (2 * p + 1), s)):
                    r, sign = ref_mono_product(mask, e)
                    nxt.append((r, c * f * sign))
            cur = merge(nxt)
        rows.extend(cur)
    out = {}
    for mask, c in merge(rows):
        r = c.real + c.imag
        if mask and abs(r) > 1e-10:
            out[mask] = out.get(mask, 0.0) + r
    return out


def maj_mul(a, b):
    out = {}
    for ma, ca in a.items():
        for mb, cb in b.items():
            r, s = M._mono_product(ma, mb)
            out[r] = out.get(r, 0) + s * ca * cb
    return out


def assert_maps_close(got, want, tol=1e-10):
    keys = {k for k, v in got.items() if abs(v) > tol} | {k for k, v in want.items() if abs(v) > tol}
    for k in keys:
        assert abs(got.get(k, 0) - want.get(k, 0)) <= tol, (k, got.get(k), want.get(k))


def dense(op, n_modes):
    """Matrix of a ladder-operator sum on the occupation basis (bit p of a state: mode p occupied;
    a_p and a_p^dagger carry the sign of the occupied modes below p)."""
    dim = 1 << n_modes
    mat = np.zeros((dim, dim), dtype=complex)
    for term, coef in op.items():
        for state in range(dim):
            s, sign = state, 1
            for p, action in reversed(term):
                bit = 1 << p
                if bool(s & bit) == (action == 1):
                    break
                if bin(s & (bit - 1)).count("1") & 1:
                    sign = -sign
                s ^= bit
            else:
                mat[s, state] += sign * coef
    return mat


# ---------------------------------------------------------------------------------------------
# Random inputs

COEFS = [1.0, -1.0, 0.5, 2.0, 1j, -1j, 0.25 + 0.75j, 3, 1e-9, 2e-9, 5e-9, -5e-9, 1e-13, 3e-15]


def random_fop(rng, n_modes, n_terms, max_len, conserving=False, special=True):
    op = {}
    for _ in range(n_terms):
        if conserving:
            k = rng.randint(0, max_len // 2)
            cre = [(rng.randrange(n_modes), 1) for _ in range(k)]
            ann = [(rng.randrange(n_modes), 0) for _ in range(k)]
            term = cre + ann
            rng.shuffle(term)
            term = tuple(term)
        else:
            term = tuple((rng.randrange(n_modes), rng.randint(0, 1)) for _ in range(rng.randint(0, max_len)))
        special_coef = special and rng.random() < 0.3
        op[term] = rng.choice(COEFS) if special_coef else complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
    return op


def random_maj(rng, n_modes, n_terms, max_bits):
    maj = {}
    for _ in range(n_terms):
        mask = sum(1 << m for m in rng.sample(range(n_modes), rng.randint(0, min(max_bits, n_modes))))
        maj[mask] = rng.choice(COEFS) if rng.random() < 0.6 else complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
    return maj


# ---------------------------------------------------------------------------------------------
# Module

def test_module_binds_counter_majop_and_its_functions_in_order():
    assert M.Counter is collections.Counter
    assert M.MajOp is dict
    names = [n for n in vars(M) if not n.startswith("__")]
    order = ["_bits", "_gamma_for_mode", "_mono_product", "expand_to_majorana", "downfold", "majorana_to_fermion"]
    assert [n for n in names if n in order] == order
    for name in order:
        f = getattr(M, name)
        assert (f.__name__, f.__module__) == (name, "velnor.downfold.majorana")


def test_arguments_by_name():
    assert M._bits(mask=10) == [1, 3]
    assert M._gamma_for_mode(action=1, p=0) == [(1, 0.5), (2, -0.5j)]
    assert M._mono_product(mask_b=1, mask_a=2) == (3, -1)
    assert M.expand_to_majorana(fermion_op={}) == {}
    assert M.downfold(maj={3: 1}, n_core=1, n_act=0, occupied={0}) == {0: -1j}
    assert M.majorana_to_fermion(active_maj={0: 2}, n_act=0) == {(): 2 + 0j}


# ---------------------------------------------------------------------------------------------
# Helpers: _bits, _gamma_for_mode, _mono_product

@pytest.mark.parametrize("mask, bits", [(0, []), (10, [1, 3]), (1, [0]), (2**64, [64]), (2**127 | 1, [0, 127]),
                                        (3 << 200, [200, 201]), (10.9, [1, 3]), (True, [0])])
def test_bits(mask, bits):
    assert M._bits(mask) == bits


@pytest.mark.parametrize("p, action, want", [
    (0, 1, [(1, 0.5), (2, -0.5j)]),
    (0, 0, [(1, 0.5), (2, 0.5j)]),
    (0, 2, [(1, 0.5), (2, 0.5j)]),
    (3, 1.0, [(1 << 6, 0.5), (1 << 7, -0.5j)]),
    (70, 0, [(1 << 140, 0.5), (1 << 141, 0.5j)]),
])
def test_gamma_for_mode(p, action, want):
    got = M._gamma_for_mode(p, action)
    assert got == want
    assert [type(v) for _, v in got] == [float, complex]


@pytest.mark.parametrize("a, b, want", [
    (2, 1, (3, -1)), (1, 2, (3, 1)), (3, 3, (0, -1)), (2, 3, (1, -1)), (0, 5, (5, 1)),
    (1 << 64, 1, ((1 << 64) | 1, -1)), (1, 1 << 64, ((1 << 64) | 1, 1)),
    (1 | 1 << 64, 1 << 63, (1 | 1 << 63 | 1 << 64, -1)), (1 << 127, 1 << 126, (3 << 126, -1)),
])
def test_mono_product_examples(a, b, want):
    got = M._mono_product(a, b)
    assert got == want and type(got[1]) is int


def test_mono_product_matches_the_transposition_count():
    rng = random.Random(5)
    for _ in range(400):
        width = rng.choice([8, 64, 130, 300])
        a, b = rng.getrandbits(width), rng.getrandbits(rng.choice([8, 64, 130, 300]))
        assert M._mono_product(a, b) == ref_mono_product(a, b)


@pytest.mark.parametrize("call", [lambda: M._bits(-1), lambda: M._mono_product(-2, 1),
                                  lambda: M._mono_product(1, -(1 << 100)),
                                  lambda: M.downfold({-3: 1.0}, 0, 1, set())])
def test_negative_masks_are_refused(call):
    with pytest.raises(ValueError, match="non-negative Majorana mask"):
        call()


@pytest.mark.parametrize("call, argname", [
    (lambda: M._bits("3"), "mask"), (lambda: M._bits(None), "mask"), (lambda: M._bits(1j), "mask"),
    (lambda: M._gamma_for_mode("0", 1), "p"), (lambda: M._gamma_for_mode(0, None), "action"),
    (lambda: M._mono_product(1, "2"), "mask_b"),
    (lambda: M.expand_to_majorana({(("0", 1),): 1}), "p"),
    (lambda: M.downfold({3: 1}, "1", 1, set()), "n_core"),
    (lambda: M.downfold({3: 1}, 1, [], set()), "n_act"),
    (lambda: M.downfold({"3": 1}, 1, 1, set()), "mask"),
    (lambda: M.majorana_to_fermion({}, "2"), "n_act"),
    (lambda: M.majorana_to_fermion({"3": 1}, 2), "mask"),
])
def test_integer_arguments_refuse_non_numbers(call, argname):
    with pytest.raises(TypeError, match=rf"^Argument '{argname}' has incorrect type \(expected int, got \w+\)$"):
        call()


def test_negative_spin_orbital_is_out_of_the_range():
    with pytest.raises(ValueError, match="negative shift count"):
        M._gamma_for_mode(-1, 1)  # the shift itself
    for p, shown in ((-1, -1), (-(2 ** 70), -(2 ** 70)), (-(2 ** 64), -(2 ** 64))):
        with pytest.raises(ValueError, match=rf"^Argument 'p' is out of range \(expected 0 to 2047, got {shown}\)$"):
            M.expand_to_majorana({((0, 1), (0, 0)): 1.0, ((p, 1),): 1.0})


NAN, INF = float("nan"), float("inf")


# A NaN coefficient used to vanish from every result, an infinite one to give NaN entries or none.
@pytest.mark.parametrize("call, message", [
    (lambda: M.expand_to_majorana({((0, 1), (0, 0)): 1.0, ((1, 1), (0, 0)): NAN}),
     "expand_to_majorana(): fermion_op has the non-finite coefficient nan on term ((1, 1), (0, 0))"),
    (lambda: M.expand_to_majorana({(): complex(1, -INF)}),
     "expand_to_majorana(): fermion_op has the non-finite coefficient (1-infj) on term ()"),
    (lambda: M.expand_to_majorana({((2, 0), (2, 0)): NAN}),  # a term that vanishes is refused too
     "expand_to_majorana(): fermion_op has the non-finite coefficient nan on term ((2, 0), (2, 0))"),
    (lambda: M.downfold({3: NAN}, 0, 1, set()), "downfold(): maj has the non-finite coefficient nan on term 3"),
    (lambda: M.downfold({12: 1.0, 3: INF}, 0, 1, set()), "downfold(): maj has the non-finite coefficient inf on term 3"),
    (lambda: M.downfold({16: NAN}, 0, 1, set()),  # a lone external Majorana: the monomial vanishes
     "downfold(): maj has the non-finite coefficient nan on term 16"),
    (lambda: M.majorana_to_fermion({3: complex(NAN, 0)}, 1),
     "majorana_to_fermion(): active_maj has the non-finite coefficient (nan+0j) on term 3"),
])
def test_non_finite_coefficients_are_refused_naming_the_term(call, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call()


def test_finite_coefficients_of_every_kind_still_pass():
    assert M.expand_to_majorana({(): "2"}) == {0: 2 + 0j}  # complex("2"), as before
    assert M.downfold({16: 10 ** 400, 3: 1}, 0, 1, set()) == {3: 1 + 0j}  # a vanishing huge int is never read
    assert M.downfold({3: np.float64(2.0)}, 0, 1, set()) == {3: 2 + 0j}


# A mask is as wide as its highest mode, so the expansion takes spin-orbitals 0 to 2047 only and
# refuses any other before a mask is sized by it (spin-orbital 2**30 used to take 3.85 GB).
def test_expansion_at_the_top_spin_orbital_equals_the_reference():
    op = {((2047, 1), (0, 0)): 0.5, ((2047, 1), (1500, 1), (1500, 0), (2047, 0)): 0.25j, ((2046, 0),): 2.0}
    assert list(M.expand_to_majorana(op).items()) == list(ref_expand(op).items())


@pytest.mark.parametrize("p, shown", [(2048, 2048), (2 ** 30, 2 ** 30), (2 ** 31 - 1, 2 ** 31 - 1),
                                      (2 ** 64, 2 ** 64), (10 ** 400, "an integer of 1329 bits")])
def test_spin_orbitals_beyond_the_range_are_refused_before_any_work(p, shown):
    from helpers import run_under_address_limit

    # in a child process whose address space leaves 64 MiB, where a mask sized by p would fail
    body = f"""
        try:
            M.expand_to_majorana({{((0, 1), (0, 0)): 1.0, (({p}, 1), (0, 0)): 1.0}})
        except ValueError as exc:
            print(exc)
    """
    run = run_under_address_limit("import velnor.downfold.majorana as M", body, 64 * 2**20, timeout=60)
    assert run.stdout.strip() == f"Argument 'p' is out of range (expected 0 to 2047, got {shown})", run.stderr


# ---------------------------------------------------------------------------------------------
# expand_to_majorana

@pytest.mark.parametrize("op, want", [
    ({}, {}),
    ({(): 2}, {0: 2 + 0j}),
    ({(): 1e-12}, {}),
    ({(): 1e-14, ((0, 1), (0, 0)): 1e-12 - 1e-14}, {}),
    ({((0, 1), (0, 0)): 1}, {0: 0.5, 3: 0.5j}),
    ({((0, 0), (0, 1)): 1}, {0: 0.5, 3: -0.5j}),
    ({((2, 0), (2, 0)): 1.0}, {}),
    ({((2, 0),): 2e-14}, {}),
    ({((2, 0),): 2.2e-14}, {}),  # halves above 1e-14 reach the accumulator, but stay below 1e-12
    ({((0, 1),): 1, ((0, 0),): 1}, {1: 1 + 0j}),
    ({((70, 1), (70, 0)): 1}, {0: 0.5, 3 << 140: 0.5j}),
])
def test_expand_examples(op, want):
    got = M.expand_to_majorana(op)
    assert got == want
    assert list(got) == list(want)
    assert all(type(v) is complex for v in got.values())


def test_expand_threshold_inside_a_term():
    # Two halves of modulus 1.5e-14 pass the per-term cut and accumulate to 3e-14 over two terms.
    got = M.expand_to_majorana({((0, 1),): 3e-14})
    assert got == {}
    assert M.expand_to_majorana({(): 1.5e-12, ((0, 0),): 1.0}) == {0: 1.5e-12 + 0j, 1: 0.5 + 0j, 2: 0.5j}


@pytest.mark.parametrize("seed, n_modes", [(1, 4), (2, 8), (3, 40), (4, 80)])
def test_expand_matches_reference_exactly(seed, n_modes):
    rng = random.Random(seed)
    op = random_fop(rng, n_modes, 60, 6)
    got = M.expand_to_majorana(op)
    want = ref_expand(op)
    assert list(got.items()) == list(want.items())


def test_expansion_of_a_product_is_the_product_of_expansions():
    rng = random.Random(11)
    for n_modes in (6, 70):
        a = random_fop(rng, n_modes, 8, 4)
        b = random_fop(rng, n_modes, 8, 4)
        ab = {}
        for (ta, ca), (tb, cb) in itertools.product(a.items(), b.items()):
            ab[ta + tb] = ab.get(ta + tb, 0) + ca * cb
        assert_maps_close(M.expand_to_majorana(ab), maj_mul(M.expand_to_majorana(a), M.expand_to_majorana(b)))


def test_expand_reads_without_modifying():
    op = {((1, 1), (0, 0)): 0.5, ((0, 1), (1, 0)): 0.5}
    snapshot = dict(op)
    M.expand_to_majorana(op)
    assert op == snapshot


@pytest.mark.parametrize("arg, got", [([], "list"), (None, "NoneType"),
                                      (collections.OrderedDict(), "collections.OrderedDict"),
                                      (collections.defaultdict(int), "collections.defaultdict")])
def test_expand_requires_exactly_a_dict(arg, got):
    with pytest.raises(TypeError) as e:
        M.expand_to_majorana(arg)
    assert e.value.args == (f"Argument 'fermion_op' has incorrect type (expected dict, got {got})",)
    assert bool(getattr(e.value, "__notes__", None)) == isinstance(arg, dict)


@pytest.mark.parametrize("op, exc, msg", [
    ({((0, 1, 2),): 1}, ValueError, r"^too many values to unpack \(expected 2\)$"),
    ({((0,),): 1}, ValueError, r"^need more than 1 value to unpack$"),
    ({((),): 1}, ValueError, r"^need more than 0 values to unpack$"),
    ({(5,): 1}, TypeError, "not iterable"),
    ({5: 1}, TypeError, "not iterable"),
    ({((0, 1),): "x"}, ValueError, "complex"),
    ({((0, 1),): None}, TypeError, "complex"),
])
def test_expand_bad_terms(op, exc, msg):
    # The interpreter's own words; the shape errors carry a note that names the term.
    with pytest.raises(exc) as caught:
        M.expand_to_majorana(op)
    assert re.search(msg, str(caught.value))


def test_expand_accepts_list_pairs_and_number_types():
    assert M.expand_to_majorana({(range(0, 2), (0, np.int64(0))): np.float64(1)}) == {0: 0.5, 3: 0.5j}


# ---------------------------------------------------------------------------------------------
# downfold

C = 0.3 - 0.2j


@pytest.mark.parametrize("maj, occupied, want", [
    ({0: C}, {0, 1}, {0: C}),
    ({3: C}, {0, 1}, {0: -1j * C}),
    ({1: C}, {0, 1}, {}),
    ({19: C}, {0, 1}, {1: -1j * C}),
    ({800: C}, {0, 1}, {2: 1j * C}),
    ({771: C}, {0, 1}, {0: C}),
    ({1280: C}, {0, 1}, {}),
    ({12: C}, {0}, {0: 1j * C}),
    ({19: C, 784: C}, {0, 1}, {}),
    ({19: 1.0, 784: 3.0}, {0, 1}, {1: 2j}),
    ({}, {0, 1}, {}),
    ({3: 1e-12, 1 << 4: 1.0}, {0, 1}, {1: 1 + 0j}),
    ({(1 << 300) | (1 << 301) | (1 << 5): 2.0}, {0, 1}, {2: 2j}),
])
def test_downfold_examples(maj, occupied, want):
    got = M.downfold(maj, 1, 1, occupied)
    assert got == want
    assert all(type(v) is complex for v in got.values())


def test_downfold_window_edges():
    maj = {0b1111_0110_0011: 1.0, 0b0110: 2.0}
    assert M.downfold(maj, 0, 3, set()) == {0b1111_0110_0011: 1 + 0j, 0b0110: 2 + 0j}
    assert M.downfold({0: 1.0, 3: 2.0, 12: 1.0, 16: 5.0}, 1, 0, {0, 1}) == {0: 1 - 3j}


@pytest.mark.parametrize("seed, n_core, n_act, n_vir", [(1, 1, 1, 1), (2, 2, 3, 2), (3, 0, 2, 1), (4, 3, 40, 3),
                                                        (5, 20, 2, 20)])
def test_downfold_matches_reference_exactly(seed, n_core, n_act, n_vir):
    rng = random.Random(seed)
    n_modes = 4 * (n_core + n_act + n_vir)
    occupied = set(rng.sample(range(n_modes // 2), n_modes // 4))
    maj = random_maj(rng, n_modes, 300, 10)
    # monomials whose external modes come in pairs, so that most of them survive
    for _ in range(300):
        pairs = rng.sample(range(n_modes // 2), rng.randint(0, 3))
        mask = sum(3 << (2 * p) for p in pairs)
        for m in rng.sample(range(4 * n_core, 4 * (n_core + n_act)), rng.randint(0, min(4, 4 * n_act))):
            mask |= 1 << m
        maj[mask] = rng.choice(COEFS) if rng.random() < 0.5 else complex(rng.gauss(0, 1), rng.gauss(0, 1))
    got = M.downfold(maj, n_core, n_act, occupied)
    want = ref_downfold(maj, n_core, n_act, occupied)
    assert list(got.items()) == list(want.items())


def test_downfold_accepts_any_items_mapping_and_real_values():
    class Pairs:
        def items(self):
            return iter([(3, 1), (19, 0.5)])

    assert M.downfold(Pairs(), 1, 1, {0, 1}) == {0: -1j, 1: -0.5j}
    assert M.downfold(collections.OrderedDict([(3, 2)]), 1, 1, set()) == {0: 2j}


@pytest.mark.parametrize("occupied, got", [([0, 1], "list"), (frozenset({0}), "frozenset"), (None, "NoneType"),
                                           (type("S", (set,), {})(), "S")])
def test_downfold_requires_exactly_a_set(occupied, got):
    with pytest.raises(TypeError) as e:
        M.downfold({3: 1}, 1, 1, occupied)
    assert e.value.args == (f"Argument 'occupied' has incorrect type (expected set, got {got})",)


@pytest.mark.parametrize("maj, exc, msg", [
    (None, AttributeError, r"^'NoneType' object has no attribute 'items'$"),
    (type("P", (), {"items": lambda self: [(1, 2, 3)]})(), ValueError, r"^too many values to unpack \(expected 2\)$"),
    (type("P", (), {"items": lambda self: [(1,)]})(), ValueError, r"^need more than 1 value to unpack$"),
])
def test_downfold_bad_operators(maj, exc, msg):
    with pytest.raises(exc, match=msg):
        M.downfold(maj, 1, 1, set())


def test_majorana_to_fermion_refuses_negative_n_act():
    with pytest.raises(ValueError, match="must be non-negative"):
        M.majorana_to_fermion({0: 1.0}, -1)


@pytest.mark.parametrize("n_core, n_act", [(-1, 1), (1, -1)])
def test_downfold_refuses_negative_counts(n_core, n_act):
    with pytest.raises(ValueError, match="must be non-negative"):
        M.downfold({0: 1}, n_core, n_act, set())


def test_downfold_leaves_arguments_alone():
    maj, occ = {19: 1.0, 3: 2.0}, {0, 1}
    M.downfold(maj, 1, 1, occ)
    assert maj == {19: 1.0, 3: 2.0} and occ == {0, 1}


# ---------------------------------------------------------------------------------------------
# majorana_to_fermion

@pytest.mark.parametrize("maj, n_act, want", [
    ({}, 1, {}),
    ({0: 2}, 1, {(): 2 + 0j}),
    ({0: 1e-13}, 1, {}),
    ({1: 1.0}, 1, {}),
    ({3: C}, 1, {(): 1j * C, ((0, 1), (0, 0)): -2j * C}),
    ({5: 1}, 1, {((0, 1), (1, 0)): 1 + 0j, ((1, 1), (0, 0)): -1 + 0j}),
    ({0: 5}, 0, {(): 5 + 0j}),
])
def test_to_fermion_examples(maj, n_act, want):
    got = M.majorana_to_fermion(maj, n_act)
    assert got == pytest.approx(want)
    assert set(got) == set(want)
    assert all(type(v) is complex for v in got.values())


@pytest.mark.parametrize("maj, want", [
    ({0: 1e-12}, {}),
    ({0: 0.99e-8}, {}),  # the operator sum itself drops entries below 1e-8
    ({0: 1e-8}, {(): 1e-8 + 0j}),
    ({3: 1e-8}, {(): 1e-8j, ((0, 1), (0, 0)): -2e-8j}),
    ({3: 0.99e-8}, {}),
])
def test_to_fermion_small_coefficients(maj, want):
    assert M.majorana_to_fermion(maj, 1) == want
    assert ref_to_fermion(maj, 1) == want


@pytest.mark.parametrize("maj, n_act, index, note", [
    ({16: 1}, 1, 4, "the mask 16 holds Majorana mode 4, beyond the modes 0..3 (4*n_act) of n_act = 1"),
    ({1 | 1 << 9: 1}, 2, 9, "the mask 513 holds Majorana mode 9, beyond the modes 0..7 (4*n_act) of n_act = 2"),
    ({2: 1}, 0, 1, "the mask 2 holds Majorana mode 1, but n_act = 0 spatial orbitals hold no modes"),
    ({3: 1.0, 1 << 13: 1.0}, 3, 13, "the mask 8192 holds Majorana mode 13, beyond the modes 0..11 (4*n_act) of n_act = 3"),
    ({1 << 200: 1.0}, 3, 200, f"the mask {1 << 200} holds Majorana mode 200, beyond the modes 0..11"),
])
def test_to_fermion_unknown_majorana_is_a_key_error(maj, n_act, index, note):
    # The key error carries the mode; its note says which mask holds it and where the block ends.
    with pytest.raises(KeyError) as e:
        M.majorana_to_fermion(maj, n_act)
    assert e.value.args == (index,)
    assert len(e.value.__notes__) == 1 and e.value.__notes__[0].startswith("majorana_to_fermion: " + note)


def test_to_fermion_bad_coefficient():
    with pytest.raises(TypeError):
        M.majorana_to_fermion({3: object()}, 1)


def test_to_fermion_needs_openfermion(monkeypatch):
    monkeypatch.setitem(sys.modules, "openfermion", None)
    with pytest.raises(ImportError):
        M.majorana_to_fermion({0: 1.0}, 1)
    fake = types.ModuleType("openfermion")
    fake.FermionOperator = object
    monkeypatch.setitem(sys.modules, "openfermion", fake)
    with pytest.raises(ImportError, match=r"^cannot import name 'normal_ordered' from 'openfermion'"):
        M.majorana_to_fermion({0: 1.0}, 1)


@pytest.mark.parametrize("seed, n_act, n_terms, max_bits", [
    (1, 1, 12, 4), (2, 2, 40, 6), (3, 2, 80, 8), (4, 3, 60, 8), (5, 1, 16, 4), (6, 2, 200, 4),
])
def test_to_fermion_equals_the_openfermion_route(seed, n_act, n_terms, max_bits):
    """Terms, values and order of OpenFermion's normal ordering of the substituted sum, including
    what its 1e-8 cut does to running sums (the small coefficients make entries vanish and return)."""
    rng = random.Random(seed)
    maj = random_maj(rng, 4 * n_act, n_terms, max_bits)
    got = M.majorana_to_fermion(maj, n_act)
    want = ref_to_fermion(maj, n_act)
    assert list(got.items()) == list(want.items())


def test_to_fermion_running_sum_cut():
    # Two monomials whose strings cancel to below 1e-8 on the way; the entries vanish and return.
    maj = {5: 1.0, 6: 1j * (1 + 5e-9), 9: 1e-9, 10: -2.0}
    got = M.majorana_to_fermion(maj, 1)
    want = ref_to_fermion(maj, 1)
    assert list(got.items()) == list(want.items())


def test_to_fermion_reads_any_mapping():
    class Pairs:
        def items(self):
            return [(3, 1.0)]

    assert M.majorana_to_fermion(Pairs(), 1) == M.majorana_to_fermion({3: 1.0}, 1)


# A monomial of 30 lone Majoranas: C(30, 15) ladder strings, far beyond any run's patience.
HUGE_MONOMIAL = {sum(1 << (4 * p) for p in range(30)): 1.0}


def test_to_fermion_answers_an_interrupt():
    import openfermion  # noqa: F401  (loaded first: an interrupt inside its first import would break it)
    from helpers import seconds_to_interrupt

    assert seconds_to_interrupt(lambda: M.majorana_to_fermion(HUGE_MONOMIAL, 60)) < 1.0


def test_to_fermion_out_of_memory_names_the_stage():
    from helpers import run_under_address_limit

    setup = """
        import openfermion
        import velnor.downfold.majorana as M
    """
    body = f"""
        try:
            M.majorana_to_fermion({HUGE_MONOMIAL!r}, 60)
        except MemoryError as exc:
            print("MemoryError:", exc)
    """
    run = run_under_address_limit(setup, body, 200 * 2**20, timeout=120)
    assert run.stdout.strip() == ("MemoryError: majorana_to_fermion: multiplying Majorana monomials out into "
                                  "ladder strings: out of memory"), run.stderr


def _lcu_one_norm(op):
    from velnor.downfold.bliss import lcu_one_norm

    return lcu_one_norm(op)


@pytest.mark.parametrize("stage, call", [
    ("expand_to_majorana: expanding ladder terms into Majorana monomials",
     lambda: M.expand_to_majorana(closed_form_operator())),
    ("majorana_to_fermion: multiplying Majorana monomials out into ladder strings",
     lambda: M.majorana_to_fermion(HUGE_MONOMIAL, 60)),
    ("lcu_one_norm: expanding ladder terms into Majorana monomials", lambda: _lcu_one_norm(creators(20))),
    ("majorana_real_cols: expanding ladder terms into Majorana monomials",
     lambda: Backend().majorana_real_cols(creators(20))),
])
def test_a_conversion_stops_before_the_memory_runs_out(monkeypatch, stage, call):
    # A growing sum asks, before it doubles from 65,536 terms on, whether the terms fit.
    from velnor import memory

    monkeypatch.setattr(memory, "available_memory", lambda: 2**20)
    with pytest.raises(MemoryError) as info:
        call()
    assert str(info.value) == f"{stage}: out of memory"
    assert str(info.value.__cause__).endswith("more but 1.0 MiB are available")


@pytest.mark.parametrize("stage, call", [
    ("lcu_one_norm", "from velnor.downfold.bliss import lcu_one_norm as call"),
    ("majorana_real_cols", "from velnor.downfold.majorana import _real_cols as call"),
])
def test_a_long_term_stops_at_an_address_space_limit_with_its_figures(stage, call):
    # 27 creators: 2^27 monomials, far beyond the 400 MiB left; refused while the rows double.
    from helpers import run_under_address_limit

    body = f"""
        try:
            call({creators(27)!r})
        except MemoryError as exc:
            print(exc)
            print(exc.__cause__)
    """
    run = run_under_address_limit(call + "\n", body, 400 * 2**20, timeout=120)
    told, cause = run.stdout.splitlines()
    assert told == f"{stage}: expanding ladder terms into Majorana monomials: out of memory", run.stderr
    assert re.fullmatch(r"an operator of \d+ terms being built needs about [\d.]+ MiB more but [\d.]+ MiB are available",
                        cause), cause


# The memory guard prices each step of the Majorana conversions at what it takes: its figure at a
# question against the memory the process took from there to its next question, each in a child.
STEP_SETUP = {
    "lcu_one_norm": "from velnor.downfold.bliss import lcu_one_norm as call",
    "majorana_real_cols": "from velnor.downfold.majorana import _real_cols as call",
    "expand_to_majorana": "from velnor.downfold.majorana import expand_to_majorana as call",
}


@pytest.mark.parametrize("fn, op, question", [
    ("lcu_one_norm", creators(18), -1),  # a long term's rows double
    ("lcu_one_norm", "short_terms(300, 8, 40)", -1),  # the rows of many terms gathered
    ("majorana_real_cols", creators(18), -1),  # the column map's dict
    ("majorana_real_cols", {tuple((6 * p, 1) for p in range(18)): 1.0}, -2),  # rows of masks past 128 bits
    ("expand_to_majorana", creators(18), -3),  # the sum's map
    ("expand_to_majorana", creators(18), -1),  # its monomial dict
])
def test_the_guard_prices_a_step_within_half_again_of_what_it_takes(fn, op, question):
    from helpers import step_memory

    call = f"call({op})" if isinstance(op, str) else f"call({op!r})"
    step = step_memory(STEP_SETUP[fn] + "\nfrom helpers import short_terms", call, question)
    assert step.rows >= 65536
    assert step.measured / 1.5 <= step.priced <= 1.5 * step.measured, step


def test_a_long_term_that_fits_an_address_space_limit_runs_within_it():
    # 22 creators: 4 million rows of 32 bytes at the last doubling, about 250 MiB for the doubling
    # and its sort; at 512 B a row the guard asked 1 GiB for it.
    from helpers import run_under_address_limit

    body = f"""
        print(repr(call({creators(22)!r})))
    """
    run = run_under_address_limit(STEP_SETUP["lcu_one_norm"] + "\n", body, 450 * 2**20, timeout=120)
    assert run.returncode == 0, run.stderr
    assert float(run.stdout) == _lcu_one_norm(creators(22))


# The Ctrl-C of a long term, placed at the memory guard's n-th question (the guard asks before each
# doubling from 65,536 monomials on: a term of 22 creators asks at its last 6 steps in the column
# maps): the child reports the seconds from the signal to the KeyboardInterrupt.
INTERRUPT_AT_QUESTION = """
import os, signal, sys, time
from velnor import memory
{import_call}
asked = []
def question():
    asked.append(time.perf_counter())
    if len(asked) == {question}:
        os.kill(os.getpid(), signal.SIGINT)
    return 1 << 50
memory.available_memory = question
try:
    call({op!r})
    print("finished after", len(asked), "questions")
except KeyboardInterrupt:
    print(time.perf_counter() - asked[-1])
"""


@pytest.mark.parametrize("import_call, question", [
    ("from velnor.downfold.bliss import lcu_one_norm as call", 1),
    ("from velnor.downfold.bliss import lcu_one_norm as call", 6),
    ("from velnor.downfold.majorana import _real_cols as call", 1),
    ("from velnor.downfold.majorana import _real_cols as call", 6),
    ("from velnor.downfold.majorana import expand_to_majorana as call", 1),
])
def test_a_long_term_answers_an_interrupt(import_call, question):
    import subprocess

    script = INTERRUPT_AT_QUESTION.format(import_call=import_call, question=question, op=creators(22))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert float(run.stdout) < 1.0, run.stdout + run.stderr


# ---------------------------------------------------------------------------------------------
# Round trips and the projection against dense matrices

@pytest.mark.parametrize("seed, n_orb, max_len", [(1, 1, 4), (2, 2, 4), (3, 2, 6), (4, 3, 4)])
def test_round_trip_gives_the_normal_ordered_operator(seed, n_orb, max_len):
    from openfermion import FermionOperator, normal_ordered

    rng = random.Random(seed)
    op = random_fop(rng, 2 * n_orb, 25, max_len, conserving=True, special=False)
    back = M.majorana_to_fermion(M.expand_to_majorana(op), n_orb)
    fo = FermionOperator()
    for t, c in op.items():
        fo += FermionOperator(t, c)
    want = normal_ordered(fo).terms
    assert_maps_close(back, want)
    # and back again: the normal-ordered operator has the same expansion
    assert_maps_close(M.expand_to_majorana(back), M.expand_to_majorana(op))


@pytest.mark.parametrize("seed, n_core, n_act, n_vir, max_len", [
    (1, 1, 1, 1, 4), (2, 1, 1, 1, 6), (3, 1, 2, 1, 4), (4, 0, 2, 1, 6), (5, 2, 1, 0, 4),
])
def test_projection_equals_the_block_of_the_dense_matrix(seed, n_core, n_act, n_vir, max_len):
    rng = random.Random(seed)
    n_modes = 2 * (n_core + n_act + n_vir)
    op = random_fop(rng, n_modes, 40, max_len, conserving=True, special=False)
    occupied = set(range(2 * n_core))
    projected = M.majorana_to_fermion(M.downfold(M.expand_to_majorana(op), n_core, n_act, occupied), n_act)
    full = dense(op, n_modes)
    core = (1 << (2 * n_core)) - 1
    idx = [core | (i << (2 * n_core)) for i in range(1 << (2 * n_act))]
    block = full[np.ix_(idx, idx)]
    assert np.allclose(dense(projected, 2 * n_act), block, atol=1e-10)


# ---------------------------------------------------------------------------------------------
# The host Majorana column map of the backend base

@pytest.mark.parametrize("op, want", [
    ({}, {}),
    ({(): 1.5}, {}),
    ({((0, 1), (0, 0)): 1}, {3: 0.5}),
    ({((0, 0), (0, 1)): 1}, {3: -0.5}),
    ({((0, 1), (0, 0)): 2e-10}, {}),
    ({((0, 1), (0, 0)): 2.0000002e-10}, {3: 0.5 * 2.0000002e-10}),
    ({((0, 1), (0, 0)): -2 - 2j}, {}),  # the monomial 1 - 1j
    ({((40, 1), (40, 0)): 1}, {3 << 80: 0.5}),
    ({((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): 1.0}, {6: -0.5, 9: 0.5}),  # 0.5i(g0 g3 - g1 g2)
    ({((0, 1), (0, 0)): 0, ((-1, 0),): 0.0}, {}),  # zero terms are not read
])
def test_real_cols_examples(op, want):
    got = Backend().majorana_real_cols(op)
    assert got == pytest.approx(want)
    assert list(got) == list(want)
    assert all(type(v) is float for v in got.values())


@pytest.mark.parametrize("seed, n_modes", [(1, 4), (2, 8), (3, 64), (4, 100)])
def test_real_cols_matches_the_merged_expansion(seed, n_modes):
    rng = random.Random(seed)
    op = random_fop(rng, n_modes, 80, 6)
    got = Backend().majorana_real_cols(op)
    want = ref_real_cols(op)
    assert list(got) == sorted(got)
    assert set(got) == set(want)
    assert got == pytest.approx(want, abs=1e-14)


def test_real_cols_is_inherited_and_gives_new_maps():
    class Sub(Backend):
        name = "sub"

    op = {((1, 1), (0, 0)): 0.25, ((0, 1), (1, 0)): 0.25}
    a, b = Sub().majorana_real_cols(op), Sub().majorana_real_cols(op)
    assert a == b and a is not b
    assert op == {((1, 1), (0, 0)): 0.25, ((0, 1), (1, 0)): 0.25}
    assert sum(abs(v) for v in a.values()) == pytest.approx(0.25)


def test_loading_pulls_in_no_numerical_library():
    import os
    import subprocess

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    script = ("import sys; import velnor.downfold.majorana, velnor.backends.base; "
              "print(sorted(m for m in ('numpy', 'scipy', 'openfermion', 'pyscf') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", script], cwd=root, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
