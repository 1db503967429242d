"""GPU operator backend Dravik, run on NumPy: a subclass whose array module is NumPy reaches every
array routine the way the device operations do, so no CuPy and no device are needed."""
import sys
import types

import numpy as np
import pytest
from helpers import HostDravik, run_under_address_limit

from velnor.backends import dravik
from velnor.backends.base import Backend
from velnor.backends.dravik import Dravik


class ArrayRouteDravik(HostDravik):
    """Dravik on host arrays through the array formulation only: replaced routines keep the
    native route of exact NumPy arrays away."""

    _popcount64 = staticmethod(lambda xp, a: Dravik._popcount64(xp, a))
    _seg_sum_vals = staticmethod(lambda xp, vals, boundary: Dravik._seg_sum_vals(xp, vals, boundary))


def same_arrays(x, y):
    return all(a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes() for a, b in zip(x, y))


@pytest.fixture
def cupy_stand_in(monkeypatch):
    """Install a stand-in `cupy` module; returns a setter of its device-count answer."""

    def install(count=None, error=None):
        mod = types.ModuleType("cupy")

        def get_device_count():
            if error is not None:
                raise error
            return count

        mod.cuda = types.SimpleNamespace(runtime=types.SimpleNamespace(getDeviceCount=get_device_count))
        monkeypatch.setitem(sys.modules, "cupy", mod)
        return mod

    return install


# ---------------------------------------------------------------------------------------------
# Module and class frame


def test_module_names_and_class_frame():
    names = [k for k in vars(dravik) if not k.startswith("__")]
    assert names == ["math", "Iterable", "Backend", "FermionOp", "_TOL", "_MAJ_CUDA_SRC", "Dravik"]
    assert dravik._TOL == 1e-10 and isinstance(dravik._MAJ_CUDA_SRC, str)
    assert Dravik.__bases__ == (Backend,) and type(Dravik) is type(Backend)
    assert Dravik.__doc__ == "Operator algebra on a CuPy bit-packed Majorana kernel (NVIDIA GPU)."
    assert Dravik.name == "gpu"
    members = [k for k in vars(Dravik) if not k.startswith("__")]
    assert members[:4] == ["name", "_cuda_product_fn", "available", "_xp"]


def test_without_cupy_the_backend_is_unavailable(monkeypatch):
    monkeypatch.setitem(sys.modules, "cupy", None)
    assert Dravik().available() is False
    with pytest.raises(ImportError):
        Dravik()._xp()


@pytest.mark.parametrize(
    "count, error, expected",
    [(0, None, False), (1, None, True), (2, None, True), (None, RuntimeError("no driver"), False)],
)
def test_available_asks_the_device_count_every_call(cupy_stand_in, count, error, expected):
    cupy_stand_in(count, error)
    backend = Dravik()
    assert backend.available() is expected
    assert backend.available() is expected


def test_available_lets_an_interrupt_through(cupy_stand_in):
    cupy_stand_in(error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        Dravik().available()


def test_xp_is_cupy(cupy_stand_in):
    mod = cupy_stand_in(1)
    assert Dravik._xp() is mod and Dravik()._xp() is mod


def test_member_order_of_the_array_routines():
    members = [k for k in vars(Dravik) if not k.startswith("__")]
    order = ["name", "_cuda_product_fn", "available", "_xp", "_popcount64", "_or_reduce", "_set_bits128",
             "_cuda_product", "_maj_product", "_maj_product_broadcast", "_seg_sum_vals", "_merge",
             "_commutator_maj", "_expand_fermionic", "_to_maj", "_from_maj", "_n_orb_of", "multiply",
             "commutator", "normal_order", "_truncate_body_maj", "_truncate_body_fermionic",
             "similarity_transform", "_alpha_per_monomial", "rotate_single", "_commutator_tagged",
             "_hf_value_per_monomial", "_np_popcount", "_real_cols_from_maj", "majorana_real_cols",
             "hf_expectation", "gradient", "optimal_theta"]
    assert members == [k for k in order if k in members]
    kinds = {k: type(vars(Dravik)[k]).__name__ for k in members}
    assert kinds["_xp"] == kinds["_popcount64"] == kinds["_set_bits128"] == "staticmethod"
    assert kinds["_seg_sum_vals"] == kinds["_truncate_body_fermionic"] == kinds["_np_popcount"] == "staticmethod"
    for name in ("_or_reduce", "_cuda_product", "_maj_product", "_maj_product_broadcast", "_merge",
                 "_commutator_maj", "_expand_fermionic", "_to_maj", "_from_maj", "_real_cols_from_maj"):
        assert kinds[name] == "classmethod", name
    assert Dravik._cuda_product_fn is None


# ---------------------------------------------------------------------------------------------
# Helpers of the tests


def u64(*words):
    return np.array(words, dtype=np.uint64)


def maj(rows):
    """MajArrays from rows of (128-bit mask, coefficient)."""
    lo = np.array([m & (2**64 - 1) for m, _ in rows], dtype=np.uint64)
    hi = np.array([m >> 64 for m, _ in rows], dtype=np.uint64)
    return lo, hi, np.array([c for _, c in rows], dtype=np.complex128)


def rows(lo, hi, c):
    """(128-bit mask, coefficient) rows of MajArrays."""
    return [(int(a) | (int(b) << 64), complex(z)) for a, b, z in zip(lo.tolist(), hi.tolist(), c.tolist())]


def random_masks(rng, n, modes):
    """n random monomials over the Majorana modes `modes`, each with random coefficients."""
    out = []
    for _ in range(n):
        chosen = [m for m in modes if rng.random() < 0.4]
        mask = sum(1 << m for m in chosen)
        out.append((mask, complex(rng.normal(), rng.normal())))
    return out


def random_fermion_op(rng, n_so, n_terms, max_len=4, conserving=True):
    op = {}
    for _ in range(n_terms):
        k = int(rng.integers(0, max_len // 2 + 1))
        cr = [(int(p), 1) for p in rng.choice(n_so, size=k)]
        an = [(int(p), 0) for p in rng.choice(n_so, size=k if conserving else int(rng.integers(0, 3)))]
        term = cr + an
        rng.shuffle(term)
        op[tuple(tuple(t) for t in term)] = complex(rng.normal(), rng.normal())
    return op


def assert_maps_close(got, want, tol=1e-10):
    keys = set(got) | set(want)
    for k in keys:
        assert abs(complex(got.get(k, 0)) - complex(want.get(k, 0))) <= tol, (k, got.get(k), want.get(k))


# ---------------------------------------------------------------------------------------------
# Bit utilities


@pytest.mark.parametrize("word, count", [(0, 0), (2**64 - 1, 64), (0x8000000000000001, 2), (0xF0F0, 8)])
def test_popcounts(word, count):
    a = u64(word, word)
    got = Dravik._popcount64(np, a)
    assert got.dtype == np.uint64 and got.shape == (2,) and got.tolist() == [count, count]
    host = Dravik._np_popcount(np, a)
    assert host.dtype == np.int64 and host.tolist() == [count, count]
    assert a.tolist() == [word, word]


def test_popcount_keeps_the_bit_pattern_of_signed_words():
    assert Dravik._popcount64(np, np.array([[-1, 3]])).tolist() == [[64, 2]]


@pytest.mark.parametrize("words, want", [((), 0), ((0b0101, 0b0011), 0b0111), ((2**63,), 2**63)])
def test_or_reduce(words, want):
    got = Dravik._or_reduce(np, u64(*words))
    assert type(got) is np.uint64 and int(got) == want


@pytest.mark.parametrize("lo, hi, want", [
    (0, 0, []), (1, 1, [0, 64]), (0b1010, 0, [1, 3]), (2**63, 2**63, [63, 127]), (0, 0b110, [65, 66]),
    (np.uint64(5), np.uint64(1), [0, 2, 64]), (3.9, True, [0, 1, 64]),
])
def test_set_bits128(lo, hi, want):
    assert Dravik._set_bits128(lo, hi) == want


@pytest.mark.parametrize("lo, hi, exc, text", [
    (-1, 0, ValueError, "lo_int"), (0, -8, ValueError, "hi_int"), ("1", 0, TypeError, "lo_int"),
])
def test_set_bits128_refuses_negative_and_non_numbers(lo, hi, exc, text):
    with pytest.raises(exc, match=text):
        Dravik._set_bits128(lo, hi)


# ---------------------------------------------------------------------------------------------
# Majorana product


@pytest.mark.parametrize("a, b, mask, sign", [
    (0b10, 0b1, 0b11, -1), (0b1, 0b10, 0b11, 1), (1 << 5, 1 << 5, 0, 1), (0b11, 0b1, 0b10, -1),
    (0b1, 0b11, 0b10, 1), (1 << 64, 1, (1 << 64) | 1, -1), (1, 1 << 64, (1 << 64) | 1, 1),
    (1 | (1 << 64), 1 << 63, (1 << 64) | (1 << 63) | 1, -1), (1 << 127, 1 << 126, (1 << 127) | (1 << 126), -1),
    (0, 0b1011 | (1 << 70), 0b1011 | (1 << 70), 1), (0b1011 | (1 << 70), 0, 0b1011 | (1 << 70), 1),
])
def test_product_sign_table(a, b, mask, sign):
    for product in (HostDravik._maj_product, HostDravik._maj_product_broadcast, ArrayRouteDravik._maj_product):
        got = rows(*product(np, *maj([(a, 1)]), *maj([(b, 1)])))
        assert got == [(mask, sign)]


def test_product_of_the_kernel_self_check_operands():
    a = maj([(11 | (1 << 64), 1 + 0.5j), (32, -2)])
    b = maj([(6, 0.5), (128 | (3 << 64), 1 - 1j)])
    want = [(13 | (1 << 64), 0.5 + 0.25j), (139 | (2 << 64), -1.5 + 0.5j), (38, -1), (160 | (3 << 64), -2 + 2j)]
    for cls in (HostDravik, ArrayRouteDravik):
        assert rows(*cls._maj_product_broadcast(np, *a, *b)) == want


def test_product_layout_is_left_operand_outer():
    ra = [(3, 1), (1 << 65, 2j)]
    rb = [(1, 1), (6, -1), (1 << 64, 0.5)]
    lo, hi, c = HostDravik._maj_product(np, *maj(ra), *maj(rb))
    assert lo.dtype == hi.dtype == np.uint64 and c.dtype == np.complex128 and len(lo) == 6
    for k, (mask, _) in enumerate(rows(lo, hi, c)):
        assert mask == ra[k // 3][0] ^ rb[k % 3][0]


@pytest.mark.parametrize("seed, na, nb, modes_a, modes_b", [
    (1, 7, 9, range(0, 128, 3), range(0, 128, 5)),     # left support larger: right-operand loop
    (2, 9, 6, range(60, 70), range(0, 128, 2)),        # left support smaller: left-operand loop
    (3, 5, 5, range(0, 8), range(0, 8)),               # equal supports
    (4, 4, 12, range(120, 128), range(0, 128)),        # top modes on both sides
])
def test_product_matches_the_reference_monomial_product(seed, na, nb, modes_a, modes_b):
    from velnor.downfold.majorana import _mono_product

    rng = np.random.default_rng(seed)
    ra, rb = random_masks(rng, na, list(modes_a)), random_masks(rng, nb, list(modes_b))
    got = rows(*HostDravik._maj_product(np, *maj(ra), *maj(rb)))
    want = []
    for ma, ca in ra:
        for mb, cb in rb:
            mask, s = _mono_product(ma, mb)
            want.append((mask, ca * cb * s))
    assert [m for m, _ in got] == [m for m, _ in want]
    assert max(abs(g - w) for (_, g), (_, w) in zip(got, want)) < 1e-14


@pytest.mark.parametrize("seed, na, nb, modes_a, modes_b", [
    (8, 30, 40, range(0, 128), range(0, 128, 3)), (9, 50, 3, range(0, 10), range(60, 70)),
])
def test_native_and_array_routes_agree_bit_for_bit(seed, na, nb, modes_a, modes_b):
    rng = np.random.default_rng(seed)
    a, b = maj(random_masks(rng, na, list(modes_a))), maj(random_masks(rng, nb, list(modes_b)))
    native = HostDravik._maj_product_broadcast(np, *a, *b)
    generic = ArrayRouteDravik._maj_product_broadcast(np, *a, *b)
    for x, y in zip(native, generic):
        assert x.dtype == y.dtype and x.tobytes() == y.tobytes()
    # a view that is not contiguous takes the array route as well
    lo2, hi2, c2 = (np.repeat(x, 2)[::2] for x in a)
    strided = HostDravik._maj_product_broadcast(np, lo2, hi2, c2, *b)
    assert all(x.tobytes() == y.tobytes() for x, y in zip(strided, generic))


@pytest.mark.parametrize("empty_left", [True, False])
def test_product_with_an_empty_operand(empty_left):
    class Tracking(HostDravik):
        _cuda_product_fn = None

    e, one = maj([]), maj([(3, 1)])
    lo, hi, c = Tracking._maj_product(np, *(e + one if empty_left else one + e))
    assert (len(lo), len(hi), len(c)) == (0, 0, 0)
    assert (lo.dtype, hi.dtype, c.dtype) == (np.uint64, np.uint64, np.complex128)
    assert Tracking._cuda_product_fn is None  # no launcher was asked for


def test_product_on_numpy_disables_the_kernel_for_the_class():
    class Fresh(HostDravik):
        _cuda_product_fn = None

    Fresh._maj_product(np, *maj([(1, 1)]), *maj([(2, 1)]))
    assert Fresh._cuda_product_fn is False and Dravik._cuda_product_fn is None


# ---------------------------------------------------------------------------------------------
# Merge


def test_merge_sorts_by_high_word_and_cancels():
    lo, hi, c = HostDravik._merge(np, u64(5, 3, 5, 7), u64(0, 1, 0, 0), np.array([1, 2, -1, 0.5], complex))
    assert lo.tolist() == [7, 3] and hi.tolist() == [0, 1] and c.tolist() == [0.5, 2]


@pytest.mark.parametrize("tol, coeff, kept", [(1e-12, 1e-12, False), (1e-12, 1.01e-12, True), (0.5, 0.5, False),
                                              (0.5, 0.5000001, True)])
def test_merge_threshold_is_strict(tol, coeff, kept):
    lo, hi, c = HostDravik._merge(np, u64(4), u64(0), np.array([coeff], complex), tol)
    assert len(c) == (1 if kept else 0)


def test_merge_of_empty_arrays_returns_them():
    e = maj([])
    got = HostDravik._merge(np, *e)
    assert all(g is a for g, a in zip(got, e))


def test_merge_orders_top_bits_as_unsigned():
    lo, hi, c = HostDravik._merge(np, u64(2**63, 1, 0), u64(0, 0, 2**63), np.ones(3, complex))
    assert rows(lo, hi, c) == [(1, 1), (2**63, 1), (2**127, 1)]


@pytest.mark.parametrize("seed", [5, 6])
def test_merge_matches_dict_accumulation(seed):
    rng = np.random.default_rng(seed)
    rs = random_masks(rng, 200, [0, 1, 2, 63, 64, 100, 127])
    lo, hi, c = HostDravik._merge(np, *maj(rs))
    want = {}
    for m, z in rs:
        want[m] = want.get(m, 0) + z
    got = rows(lo, hi, c)
    assert [m for m, _ in got] == sorted(m for m, z in want.items() if abs(z) > 1e-12)
    assert_maps_close(dict(got), want)


def test_seg_sum_vals():
    vals = np.array([1, 2, 3, 4, 5], complex)
    assert HostDravik._seg_sum_vals(np, vals, np.array([True, False, True, True, False])).tolist() == [3, 3, 9]
    assert HostDravik._seg_sum_vals(np, vals, np.array([False, True, False, False, True])).tolist() == [9, 5]
    empty = HostDravik._seg_sum_vals(np, np.zeros(0, complex), np.zeros(0, bool))
    assert empty.shape == (0,) and empty.dtype == np.complex128


@pytest.mark.parametrize("a, b, want", [
    ([(1, 1)], [(2, 1)], [(3, 2)]), ([(3, 1), (5, 2)], [(3, 1), (5, 2)], []), ([(3, 1)], [(12, 1)], []),
])
def test_commutator_maj_examples(a, b, want):
    assert rows(*HostDravik._commutator_maj(np, *maj(a), *maj(b))) == want


def test_commutator_maj_matches_the_reference_algebra():
    from velnor.downfold.majorana import _mono_product

    rng = np.random.default_rng(7)
    ra, rb = random_masks(rng, 12, list(range(0, 20))), random_masks(rng, 10, list(range(10, 30)))
    want = {}
    for ma, ca in ra:
        for mb, cb in rb:
            m, s = _mono_product(ma, mb)
            want[m] = want.get(m, 0) + s * ca * cb
            m, s = _mono_product(mb, ma)
            want[m] = want.get(m, 0) - s * ca * cb
    got = dict(rows(*HostDravik._commutator_maj(np, *maj(ra), *maj(rb))))
    assert_maps_close(got, want)


# ---------------------------------------------------------------------------------------------
# Expansion


@pytest.mark.parametrize("term, coeff, want", [
    ((), 2.5, [(0, 2.5)]),
    ((), 0, [(0, 0)]),
    (((0, 1),), 1, [(1, 0.5), (2, -0.5j)]),
    (((0, 0),), 1, [(1, 0.5), (2, 0.5j)]),
    (((0, 1), (0, 0)), 1, [(0, 0.5), (3, 0.5j)]),
    (((0, 1), (0, 1)), 1, []),
    (((31, 1),), 1, [(2**62, 0.5), (2**63, -0.5j)]),
    (((32, 0),), 2, [(2**64, 1), (2**65, 1j)]),
    (((63, 1),), 1, [(2**126, 0.5), (2**127, -0.5j)]),
    (((0, 1),), 1e-12, []),
    (((0, 1),), 3e-12, [(1, 1.5e-12), (2, -1.5e-12j)]),
])
def test_expand_fermionic_examples(term, coeff, want):
    got = rows(*HostDravik._expand_fermionic(np, term, coeff))
    assert [m for m, _ in got] == [m for m, _ in want]
    assert_maps_close(dict(got), dict(want), tol=1e-25)


@pytest.mark.parametrize("term, exc", [
    (((64, 1),), OverflowError), (((-1, 0),), ValueError), (((1.5, 0),), TypeError), (((1, 0, 2),), ValueError),
])
def test_expand_fermionic_refuses_bad_modes(term, exc):
    with pytest.raises(exc) as info:
        HostDravik._expand_fermionic(np, term, 1)
    if exc is OverflowError:
        assert "64 spin-orbitals" in str(info.value)


@pytest.mark.parametrize("seed, n_so, scale", [(41, 6, 1.0), (42, 64, 1.0), (43, 8, 3e-12), (44, 20, 1e-6)])
def test_native_and_array_expansion_agree_bit_for_bit(seed, n_so, scale):
    rng = np.random.default_rng(seed)
    op = random_fermion_op(rng, n_so, 30, max_len=6, conserving=bool(seed % 2))
    op = {t: c * scale for t, c in op.items()}
    op[()] = 0.25
    op[((1, 1), (1, 1))] = 1.0                   # cancels inside its expansion
    op[((0, 1), (0, 0))] = -op.get(((0, 1), (0, 0)), 0) + 1e-13
    native = HostDravik._to_maj(np, op)
    generic = ArrayRouteDravik._to_maj(np, op)
    assert same_arrays(native, generic)
    merged_native = HostDravik._merge(np, *HostDravik._maj_product(np, *native, *native))
    merged_generic = ArrayRouteDravik._merge(np, *ArrayRouteDravik._maj_product(np, *generic, *generic))
    assert same_arrays(merged_native, merged_generic)


@pytest.mark.parametrize("op, moves", [({(): 2.0}, False), ({((0, 1), (0, 1)): 1.0}, True), ({}, False)])
def test_expansion_routes_move_the_kernel_slot_alike(op, moves):
    for base in (HostDravik, ArrayRouteDravik):
        class Fresh(base):
            _cuda_product_fn = None

        Fresh._to_maj(np, op)
        assert Fresh._cuda_product_fn is (False if moves else None)


@pytest.mark.parametrize("op, exc", [
    ({((1, 1),): 1.0, ((64, 0),): 1.0}, OverflowError), ({((-2, 1),): 1.0}, ValueError),
    ({((1, 1, 1),): 1.0}, ValueError), ({((1, 1),): [1]}, TypeError),
])
def test_expansion_routes_fail_alike(op, exc):
    slots = []
    for base in (HostDravik, ArrayRouteDravik):
        class Fresh(base):
            _cuda_product_fn = None

        with pytest.raises(exc):
            Fresh._to_maj(np, op)
        slots.append(Fresh._cuda_product_fn)
    assert slots[0] is slots[1]


def test_to_maj_examples():
    e = HostDravik._to_maj(np, {})
    assert [a.dtype for a in e] == [np.uint64, np.uint64, np.complex128] and len(e[0]) == 0
    assert len(HostDravik._to_maj(np, {((70, 1),): 0, ((1, 1), (1, 0)): 0.0})[0]) == 0
    assert rows(*HostDravik._to_maj(np, {((0, 1), (0, 0)): 1, (): -0.5})) == [(3, 0.5j)]


@pytest.mark.parametrize("seed, n_so, conserving", [(11, 4, True), (12, 12, False), (13, 64, True), (14, 40, False)])
def test_to_maj_matches_the_majorana_module(seed, n_so, conserving):
    from velnor.downfold.majorana import expand_to_majorana

    rng = np.random.default_rng(seed)
    op = random_fermion_op(rng, n_so, 25, conserving=conserving)
    got = rows(*HostDravik._to_maj(np, op))
    want = expand_to_majorana(op)
    assert [m for m, _ in got] == sorted(m for m in want)
    assert_maps_close(dict(got), want)


@pytest.mark.parametrize("ops, want", [
    ((), 1), (({},), 1), (({(): 1.0},), 1), (({((1, 1), (0, 0)): 0},), 1), (({((2, 0),): 1},), 2),
    (({((63, 1),): 1},), 32), (({((5, 1), (2, 0)): 1}, {((9, 0),): 1}), 5), (({((-3, 1),): 1},), 1),
])
def test_n_orb_of(ops, want):
    got = Dravik()._n_orb_of(*ops)
    assert type(got) is int and got == want


# ---------------------------------------------------------------------------------------------
# Lowering


def test_from_maj_examples():
    def lower(rs, n_orb=1, **kw):
        return HostDravik._from_maj(np, *maj(rs), n_orb, **kw)

    assert lower([]) == {}
    assert lower([(0, 2)]) == {(): 2 + 0j} and type(lower([(0, 2)])[()]) is complex
    assert lower([(1, 1)]) == {}
    assert lower([(3, 1)]) == {(): 1j, ((0, 1), (0, 0)): -2j}
    assert lower([(3, 1), (3, -1)]) == {}
    assert lower([(0, 1e-12)]) == {} and lower([(0, 0.5)], tol=0.5) == {}
    with pytest.raises(KeyError) as info:
        lower([(1 << 4, 1)])
    assert info.value.args == (4,)
    assert lower([(1 << 4, 1e-13)]) == {}
    assert lower([(0, 2)], n_orb=0) == {(): 2 + 0j}
    with pytest.raises(ValueError, match="n_orb"):
        lower([], n_orb=-1)
    with pytest.raises(TypeError, match="n_orb"):
        lower([], n_orb="1")


def literal_lowering(rs, n_orb, tol=1e-12):
    """The lowering written with OpenFermion's operator arithmetic, monomial by monomial."""
    from openfermion import FermionOperator, normal_ordered

    gamma = {}
    for p in range(2 * n_orb):
        gamma[2 * p] = FermionOperator(((p, 1),)) + FermionOperator(((p, 0),))
        gamma[2 * p + 1] = 1j * FermionOperator(((p, 1),)) - 1j * FermionOperator(((p, 0),))
    fop = FermionOperator()
    for mask, c in rs:
        if abs(complex(c)) <= tol:
            continue
        op = FermionOperator((), complex(c))
        for m in range(mask.bit_length()):
            if mask >> m & 1:
                op = op * gamma[m]
        fop += op
    return {t: complex(v) for t, v in normal_ordered(fop).terms.items()
            if 2 * sum(a for _, a in t) == len(t) and abs(v) > tol}


@pytest.fixture
def library_keeps_small_sums(monkeypatch):
    """OpenFermion's sums without their silent removal of entries below 1e-8."""
    from openfermion.ops.operators.symbolic_operator import SymbolicOperator

    monkeypatch.setattr(SymbolicOperator, "_issmall", staticmethod(lambda val, tol=None: val == 0))


@pytest.mark.parametrize("seed, n_orb, repeat", [(31, 2, False), (32, 3, True), (33, 4, True), (34, 5, True)])
def test_lowering_is_the_library_route_without_its_removal(seed, n_orb, repeat, library_keeps_small_sums):
    """Term for term the OpenFermion computation with every sum kept whole: repeated masks that
    nearly cancel leave entries near 1e-9, which the library's own sums would delete."""
    rng = np.random.default_rng(seed)
    rs = random_masks(rng, 40, range(4 * n_orb))
    rs += [(rs[0][0], 1e-12), (rs[1][0], 2e-12), (0, 3e-9), (rs[2][0], 1e-9j)]
    if repeat:
        rs += [(m, -c * (1 - 1e-9)) for m, c in rs[:10]]
    got = HostDravik._from_maj(np, *maj(rs), n_orb)
    want = literal_lowering(rs, n_orb)
    assert set(got) == set(want)
    assert all(abs(got[t] - want[t]) <= 1e-14 * max(1.0, abs(want[t])) for t in want)
    assert any(abs(v) < 1e-8 for v in got.values()) == repeat
    assert all(type(v) is complex for v in got.values())
    # the same for another cut
    got = HostDravik._from_maj(np, *maj(rs), n_orb, 1e-6)
    want = literal_lowering(rs, n_orb, 1e-6)
    assert set(got) == set(want) and all(abs(got[t] - want[t]) <= 1e-14 * max(1.0, abs(want[t])) for t in want)


def test_lowering_keeps_what_the_library_sums_delete():
    """The library's own arithmetic deletes a running sum below 1e-8; the lowering keeps it."""
    # gamma_0 gamma_1 = i (1 - 2 n_0): two entries that leave 4e-9 on the number operator
    rs = [(0b11, 1.0), (0b11, -(1.0 - 4e-9))]
    assert literal_lowering(rs, 1) == {}
    got = HostDravik._from_maj(np, *maj(rs), 1)
    assert got.keys() == {(), ((0, 1), (0, 0))}
    left = 1.0 - (1.0 - 4e-9)
    assert got == {(): 1j * left, ((0, 1), (0, 0)): -2j * left}


@pytest.mark.parametrize("seed, n_so", [(21, 4), (22, 6)])
def test_expansion_then_lowering_is_the_host_normal_order(seed, n_so):
    from velnor.backends.halvery import Halvery

    rng = np.random.default_rng(seed)
    op = random_fermion_op(rng, n_so, 15, max_len=6)
    n_orb = Dravik()._n_orb_of(op)
    got = HostDravik._from_maj(np, *HostDravik._to_maj(np, op), n_orb)
    want = Halvery().normal_order(op)
    assert set(got) == {t for t, c in want.items() if abs(c) > 1e-12}
    assert_maps_close(got, want)
    assert all(type(c) is complex for c in got.values())


def test_lowering_keeps_only_number_conserving_terms():
    from velnor.backends.halvery import Halvery

    op = {((0, 1),): 1.0, ((1, 1), (0, 0)): 0.5, ((2, 1), (1, 1), (0, 0)): 2.0, ((0, 0), (0, 1)): 1.5}
    got = HostDravik._from_maj(np, *HostDravik._to_maj(np, op), 2)
    want = {t: c for t, c in Halvery().normal_order(op).items()
            if sum(a for _, a in t) * 2 == len(t)}
    assert set(got) == set(want)
    assert_maps_close(got, want)


def test_lowering_answers_an_interrupt():
    """A monomial of 64 lone Majoranas has C(64, 32) ladder strings: the lowering stops on Ctrl-C."""
    from helpers import seconds_to_interrupt

    evens = u64(0x5555555555555555)
    c = np.array([1.0], dtype=np.complex128)
    assert seconds_to_interrupt(lambda: HostDravik._from_maj(np, evens, evens, c, 32)) < 1.0


def test_lowering_out_of_memory_names_the_stage():
    setup = """
        import numpy as np
        from velnor.backends.dravik import Dravik
    """
    body = """
        evens = np.array([0x5555555555555555], dtype=np.uint64)
        try:
            Dravik._from_maj(np, evens, evens, np.array([1.0], dtype=np.complex128), 32)
        except MemoryError as exc:
            print("MemoryError:", exc)
    """
    run = run_under_address_limit(setup, body, 200 * 2**20, timeout=120)
    assert run.stdout.strip() == ("MemoryError: _from_maj(): out of memory while lowering the Majorana sum to "
                                  "ladder terms"), run.stderr


# ---------------------------------------------------------------------------------------------
# Body truncation


def test_truncate_body_fermionic():
    op = {(): 1, ((1, 1), (0, 0)): 2, ((3, 1), (2, 1), (1, 0), (0, 0)): 3,
          ((5, 1), (4, 1), (3, 1), (2, 0), (1, 0), (0, 0)): 4}
    assert Dravik._truncate_body_fermionic(op, None) is op
    got = Dravik()._truncate_body_fermionic(op, 2)
    assert list(got) == list(op)[:3] and all(got[k] is op[k] for k in got)
    assert Dravik._truncate_body_fermionic(op, 0) == {(): 1}
    assert Dravik._truncate_body_fermionic({((0, 0), (0, 1)): 1}, 0) == {}
    assert Dravik._truncate_body_fermionic(op, -1) == {}
    assert Dravik._truncate_body_fermionic(op, 1.9) == Dravik._truncate_body_fermionic(op, True) == dict(
        list(op.items())[:2])
    empty = {}
    assert Dravik._truncate_body_fermionic(empty, 3) == {} and Dravik._truncate_body_fermionic(empty, 3) is not empty
    with pytest.raises(TypeError, match="max_body"):
        Dravik._truncate_body_fermionic(op, "2")


def test_truncate_body_maj():
    arrays = maj([(0, 1), (1, 2), (3, 3), (7, 4), ((1 << 64) | 1, 5), (1 << 100, 6)])
    lo, hi, c = HostDravik()._truncate_body_maj(np, *arrays, 1)
    assert rows(lo, hi, c) == [(0, 1), (1, 2), (3, 3), ((1 << 64) | 1, 5), (1 << 100, 6)]
    same = HostDravik()._truncate_body_maj(np, *arrays, None)
    assert all(g is a for g, a in zip(same, arrays))
    assert [len(a) for a in HostDravik()._truncate_body_maj(np, *maj([]), 1)] == [0, 0, 0]


# ---------------------------------------------------------------------------------------------
# Real Majorana column map


@pytest.mark.parametrize("op, want", [
    ({}, {}), ({(): 3.0}, {}), ({((0, 1), (0, 0)): 1}, {3: 0.5}), ({((0, 0), (0, 1)): 1}, {3: -0.5}),
    ({((0, 1), (0, 0)): 2e-10}, {}), ({((0, 1), (0, 0)): 2.2e-10}, {3: 1.1e-10}),
    ({((0, 1),): 1 + 1j}, {1: 1.0}),  # gamma_1 carries 0.5 - 0.5i: value 0, absent
])
def test_real_cols_examples(op, want):
    got = HostDravik().majorana_real_cols(op)
    assert list(got) == list(want)
    assert_maps_close(got, want, tol=1e-20)


@pytest.mark.parametrize("seed, n_so", [(31, 6), (32, 64)])
def test_real_cols_match_the_base(seed, n_so):
    rng = np.random.default_rng(seed)
    op = random_fermion_op(rng, n_so, 30)
    op = {**op, **{tuple((p, 1 - a) for p, a in reversed(t)): c.conjugate() for t, c in op.items()}}
    got = HostDravik().majorana_real_cols(op)
    want = Backend().majorana_real_cols(op)
    assert list(got) == list(want)
    assert_maps_close(got, want, tol=1e-12)
    assert any(k >= 2**64 for k in got) == (n_so > 32)


def test_real_cols_read_any_array_alike():
    class Listed(HostDravik):
        @classmethod
        def _to_maj(cls, xp, op):  # host copies that are not NumPy arrays, and a repeated mask
            return [3, 1 << 70, 3, 0], [0, 1, 0, 0], [0.25j, 1 - 0.5j, 0.25, 5]

    class Arrays(HostDravik):
        @classmethod
        def _to_maj(cls, xp, op):
            return maj([(3, 0.25j), ((1 << 64) | (1 << 70), 1 - 0.5j), (3, 0.25), (0, 5)])

    want = {3: 0.5, (1 << 64) | (1 << 70): 0.5}
    assert Listed().majorana_real_cols({}) == want == Arrays().majorana_real_cols({})


def test_majorana_real_cols_needs_cupy(monkeypatch):
    monkeypatch.setitem(sys.modules, "cupy", None)
    with pytest.raises(ImportError):
        Dravik().majorana_real_cols({((0, 1), (0, 0)): 1})


def test_majorana_real_cols_refuses_a_non_dict_result():
    class Odd(HostDravik):
        @classmethod
        def _real_cols_from_maj(cls, xp, op):
            return [1]

    with pytest.raises(TypeError):
        Odd().majorana_real_cols({})


# ---------------------------------------------------------------------------------------------
# Backend registry


def test_registry_uses_gpu_when_a_device_is_visible_and_falls_back_otherwise(cupy_stand_in, monkeypatch):
    from velnor import driver

    cupy_stand_in(1)
    assert type(driver.get_backend("gpu")) is Dravik
    cupy_stand_in(0)
    notes = []
    assert driver.get_backend("gpu", notes.append).name == "openfermion"
    monkeypatch.setitem(sys.modules, "cupy", None)
    assert driver.get_backend("gpu", notes.append).name == "openfermion"
    assert len(notes) == 2 and all("'gpu' reports that it cannot run here" in n for n in notes)

