"""The native fermionic kernel _brennic (loaded from velnor/_vendor as a top-level module)."""
import functools
import importlib
import itertools
import os
import random
import subprocess
import sys

import numpy as np
import pytest
from helpers import import_in_subinterpreter, seconds_to_interrupt

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENDOR = os.path.join(ROOT, "velnor", "_vendor")


def _load_kernel():
    # Put the folder on the search path only for the import, so that the path stays as the
    # backend modules expect to find it.
    sys.path.insert(0, VENDOR)
    try:
        return importlib.import_module("_brennic")
    finally:
        sys.path.remove(VENDOR)


K = _load_kernel()


# ---------------------------------------------------------------------------------------------
# A slow model of the accumulator and the engine, step by step as the kernel is meant to work.

class ModelAcc:
    def __init__(self):
        self.terms = []  # [key, coefficient], in order of first insertion
        self.index = {}

    def add(self, key, c):
        p = self.index.get(key)
        if p is not None:
            s = self.terms[p][1] + c
            if abs(s) < 1e-8:
                del self.index[key]
                self.terms[p][1] = 0j
            else:
                self.terms[p][1] = s
        elif abs(c) >= 1e-8:
            self.index[key] = len(self.terms)
            self.terms.append([key, c])

    def to_dict(self):
        return {k: complex(v) for k, v in self.terms if not (v.real == 0 and v.imag == 0)}


def model_normal_order(ops, c, acc):
    if not ops:
        acc.add((), c)
        return
    stack = [[list(ops), c]]
    while stack:
        entry = stack[-1]
        t, k = entry
        for i in range(len(t) - 1):
            (lm, la), (rm, ra) = t[i], t[i + 1]
            if la == 0 and ra == 1:
                if lm == rm:
                    exchanged = t[:]
                    exchanged[i], exchanged[i + 1] = (lm, 1), (lm, 0)
                    stack[-1] = [t[:i] + t[i + 2:], k]
                    stack.append([exchanged, -k])
                else:
                    t[i], t[i + 1] = t[i + 1], t[i]
                    entry[1] = -k
                break
            if la == ra:
                if lm == rm:
                    stack.pop()
                    break
                if rm > lm:
                    t[i], t[i + 1] = t[i + 1], t[i]
                    entry[1] = -k
                    break
        else:
            acc.add(tuple(t), k)
            stack.pop()


def _ops(term):
    return [(int(tuple(op)[0]), int(tuple(op)[1])) for op in term]


def model_product(a, b, comm):
    acc = ModelAcc()
    for ka, va in a.items():
        ca = complex(va)
        oa = _ops(ka)
        for kb, vb in b.items():
            p = ca * complex(vb)
            if abs(p) < 1e-300:
                continue
            ob = _ops(kb)
            model_normal_order(oa + ob, p, acc)
            if comm:
                model_normal_order(ob + oa, -p, acc)
    return acc.to_dict()


def exact(d):
    """A result as a list that tells apart everything down to the sign of a zero."""
    return [(k, v.real.hex(), v.imag.hex()) for k, v in d.items()]


def random_term(rng, n_modes, max_len):
    return tuple((rng.randrange(n_modes), rng.randrange(2)) for _ in range(rng.randint(0, max_len)))


def random_coef(rng):
    kind = rng.randrange(9)
    if kind == 0:
        return rng.choice([1, -1, 2, 0.5, -0.5])
    if kind == 1:
        return rng.choice([1j, -1j, 1 + 1j, -0.5 + 0.25j])
    if kind == 2:
        return complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
    if kind == 3:
        return rng.uniform(-1, 1)
    if kind == 4:
        return rng.choice([1e-9, 3e-9, -2e-9j, 1e-200])
    return rng.choice([1, -1, 0.5, -0.5, 1j])


def random_op(rng, n_terms, n_modes, max_len):
    return {random_term(rng, n_modes, max_len): random_coef(rng) for _ in range(n_terms)}


# ---------------------------------------------------------------------------------------------
# Against the model

@pytest.mark.parametrize("seed", range(6))
def test_normal_order_equals_model(seed):
    rng = random.Random(seed)
    for _ in range(300):
        term = random_term(rng, rng.choice([2, 3, 6]), 10)
        acc = ModelAcc()
        model_normal_order(list(term), 1 + 0j, acc)
        assert exact(K.fast_normal_order(term)) == exact(acc.to_dict()), term


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("name", ["fast_mul", "fast_comm"])
def test_products_equal_model(name, seed):
    rng = random.Random(seed * 7 + (name == "fast_comm"))
    n_modes = rng.choice([3, 4, 6, 8])
    a = random_op(rng, rng.randint(0 if seed == 0 else 5, 30), n_modes, 6)
    b = random_op(rng, rng.randint(5, 30), n_modes, 6)
    got = getattr(K, name)(a, b)
    assert exact(got) == exact(model_product(a, b, name == "fast_comm"))


def test_result_keys_can_be_looked_up():
    rng = random.Random(9)
    a = random_op(rng, 40, 8, 6)
    b = random_op(rng, 40, 8, 6)
    for got in (K.fast_mul(a, b), K.fast_comm(a, b), K.fast_normal_order(((7, 0), (6, 0), (6, 1), (2, 1), (5, 1), (7, 1)))):
        assert got
        for key, value in got.items():
            fresh = tuple((int(m), int(x)) for m, x in key)
            assert hash(fresh) == hash(key)
            assert got[fresh] is value


def test_cancellation_and_reappearance_follow_the_model():
    # Many strings that order to the same few terms, with coefficients that cancel exactly,
    # so entries retire and come back at the end.
    rng = random.Random(11)
    for _ in range(40):
        a = {random_term(rng, 2, 4): rng.choice([1, -1, 0.5, -0.5, 1j]) for _ in range(12)}
        b = {random_term(rng, 2, 4): rng.choice([1, -1, 2, -2]) for _ in range(12)}
        for name, comm in (("fast_mul", False), ("fast_comm", True)):
            assert exact(getattr(K, name)(a, b)) == exact(model_product(a, b, comm))


# ---------------------------------------------------------------------------------------------
# Against dense Fock-space matrices (Jordan-Wigner)

@functools.lru_cache(maxsize=None)
def _ladder(n_modes, mode, action):
    z = np.diag([1.0, -1.0])
    low = np.array([[0.0, 1.0], [0.0, 0.0]])  # |0><1|: empties an occupied mode
    out = np.array([[1.0]])
    for q in range(n_modes):
        f = z if q < mode else (low if q == mode else np.eye(2))
        out = np.kron(out, f)
    return out.T.copy() if action == 1 else out


def matrix(op, n_modes):
    dim = 2 ** n_modes
    m = np.zeros((dim, dim), dtype=complex)
    for term, c in op.items():
        t = np.eye(dim, dtype=complex)
        for mode, action in term:
            t = t @ _ladder(n_modes, mode, action)
        m += complex(c) * t
    return m


def _is_normal_ordered(term):
    actions = [a for _, a in term]
    if actions != sorted(actions, reverse=True):
        return False
    for group in (1, 0):
        modes = [m for m, a in term if a == group]
        if any(x <= y for x, y in zip(modes, modes[1:])):
            return False
    return True


@pytest.mark.parametrize("seed", range(5))
def test_products_match_dense_matrices(seed):
    rng = random.Random(100 + seed)
    n = rng.choice([3, 4, 5])
    a = {random_term(rng, n, 5): complex(rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in range(8)}
    b = {random_term(rng, n, 5): complex(rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in range(8)}
    ma, mb = matrix(a, n), matrix(b, n)
    prod = K.fast_mul(a, b)
    comm = K.fast_comm(a, b)
    assert all(_is_normal_ordered(t) for t in itertools.chain(prod, comm))
    np.testing.assert_allclose(matrix(prod, n), ma @ mb, atol=1e-6)
    np.testing.assert_allclose(matrix(comm, n), ma @ mb - mb @ ma, atol=1e-6)
    for term in a:
        no = K.fast_normal_order(term)
        assert all(_is_normal_ordered(t) for t in no)
        np.testing.assert_allclose(matrix(no, n), matrix({term: 1}, n), atol=1e-12)


def test_commutator_agrees_with_openfermion():
    of = pytest.importorskip("openfermion")
    rng = random.Random(5)
    a = {random_term(rng, 6, 4): rng.uniform(-1, 1) for _ in range(30)}
    b = {random_term(rng, 6, 4): complex(rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in range(10)}
    fa, fb = of.FermionOperator(), of.FermionOperator()
    fa.terms, fb.terms = dict(a), dict(b)
    ref = of.normal_ordered(of.commutator(fa, fb)).terms
    got = K.fast_comm(a, b)
    for t in set(ref) | set(got):
        assert abs(got.get(t, 0) - ref.get(t, 0)) < 1e-7, t


# ---------------------------------------------------------------------------------------------
# Worked examples

N1 = complex(-1.0, -0.0)


@pytest.mark.parametrize("term, expected", [
    ((), [((), 1 + 0j)]),
    (((0, 0), (0, 1)), [(((0, 1), (0, 0)), N1), ((), 1 + 0j)]),
    (((1, 0), (2, 1)), [(((2, 1), (1, 0)), N1)]),
    (((1, 1), (2, 1)), [(((2, 1), (1, 1)), N1)]),
    (((2, 1), (1, 1)), [(((2, 1), (1, 1)), 1 + 0j)]),
    (((2, 0), (1, 0)), [(((2, 0), (1, 0)), 1 + 0j)]),
    (((3, 1), (3, 1)), []),
    (((3, 0), (3, 0)), []),
    (((3, 1), (2, 0), (3, 1)), []),
    (((2, 0), (1, 1), (2, 1), (1, 0)), [(((2, 1), (1, 1), (2, 0), (1, 0)), N1), (((1, 1), (1, 0)), N1)]),
    (((0, 0), (1, 0), (1, 1), (0, 1)), [(((1, 1), (0, 1), (1, 0), (0, 0)), N1), (((1, 1), (1, 0)), N1),
                                        (((0, 1), (0, 0)), N1), ((), 1 + 0j)]),
    (((5, 0),), [(((5, 0),), 1 + 0j)]),
    (([3, 1], [2, 0]), [(((3, 1), (2, 0)), 1 + 0j)]),
    (((127, 1), (0, 0)), [(((127, 1), (0, 0)), 1 + 0j)]),
])
def test_normal_order_examples(term, expected):
    assert exact(K.fast_normal_order(term)) == exact(dict(expected))


CR0, AN0 = ((0, 1),), ((0, 0),)


@pytest.mark.parametrize("fn, a, b, expected", [
    ("fast_mul", {CR0: 1}, {AN0: 1}, [(((0, 1), (0, 0)), 1 + 0j)]),
    ("fast_mul", {AN0: 1}, {CR0: 1}, [(((0, 1), (0, 0)), N1), ((), 1 + 0j)]),
    ("fast_comm", {CR0: 1}, {AN0: 1}, [(((0, 1), (0, 0)), 2 + 0j), ((), N1)]),
    ("fast_comm", {((0, 1), (0, 0)): 1}, {((0, 1), (0, 0)): 1}, []),
    ("fast_mul", {CR0: 1e-200}, {((1,),): 1e-200}, []),  # negligible pair: its B term is never decoded
    ("fast_comm", {CR0: 1e-200}, {((1,),): 1e-200}, []),
    ("fast_mul", {(): 2}, {(): 2.0}, [((), 4 + 0j)]),
    ("fast_mul", {(): 3}, {(): 2}, [((), 6 + 0j)]),
    ("fast_mul", {CR0: 1}, {}, []),
    ("fast_mul", {}, {CR0: 1}, []),
    ("fast_comm", {}, {}, []),
    # terms that cancel: the entry is retired; a sum that is not a number (inf - inf of two
    # finite coefficients' products) stays and is written
    ("fast_mul", {(): 1}, {((1, 1), (0, 1)): 1, ((0, 1), (1, 1)): 1}, []),
    ("fast_mul", {(): 1e10}, {((1, 1), (0, 1)): 1e300, ((0, 1), (1, 1)): 1e300},
     [(((1, 1), (0, 1)), complex(float("nan"), 0.0))]),
    ("fast_mul", {(): 1e200}, {(): 1e200}, [((), complex(float("inf"), 0.0))]),  # finite factors that overflow
    ("fast_comm", {(): 1e200}, {(): 1e200}, [((), complex(float("nan"), 0.0))]),
    ("fast_mul", {(): 1}, {((1, 1),): 1e-9}, []),
])
def test_product_examples(fn, a, b, expected):
    assert exact(getattr(K, fn)(a, b)) == exact(dict(expected))


# A coefficient that is no finite number is refused at its first pair, as the backends refuse it:
# in the sums a NaN vanished (it has no magnitude to record) and an infinity turned into NaNs.
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("fn", ["fast_mul", "fast_comm"])
@pytest.mark.parametrize("a, b, operand, value, term", [
    ({(): NAN}, {((0, 1), (0, 0)): 1.0}, "A", NAN, ()),
    ({((0, 1),): 1.0, ((1, 0),): INF}, {((2, 1),): 1e-200}, "A", INF, ((1, 0),)),  # beside negligible pairs
    ({(): 0.0}, {((0, 0),): 1.0, ((1, 1),): -INF}, "B", -INF, ((1, 1),)),          # a zero factor hides nothing
    ({(): 1}, {((1, 1), (0, 1)): 1, ((0, 1), (1, 1)): NAN}, "B", NAN, ((0, 1), (1, 1))),
    ({((0, 1),): 2.0}, {((1, 1),): complex(1.0, NAN)}, "B", complex(1.0, NAN), ((1, 1),)),
    ({(): np.float64(INF)}, {(): 1e300}, "A", np.float64(INF), ()),
])
def test_non_finite_coefficients_are_refused_naming_the_term(fn, a, b, operand, value, term):
    with pytest.raises(ValueError) as err:
        getattr(K, fn)(a, b)
    assert str(err.value) == f"{fn}(): {operand} has the non-finite coefficient {value!r} on term {term!r}"


def test_an_empty_operand_leaves_the_other_unread():
    # the empty product, as an empty A leaves B's terms undecoded
    assert K.fast_mul({}, {(): NAN}) == {} and K.fast_comm({(): INF}, {}) == {}


def test_small_additions_to_a_live_entry_count():
    # 1e-9 under a new key is not recorded; added to a live entry it counts.
    got = K.fast_mul({(): 1}, {((3, 1),): 1e-9, ((2, 1), (1, 1)): 1, ((1, 1), (2, 1)): -1e-9})
    assert exact(got) == exact({((2, 1), (1, 1)): complex(1 + 1e-9, 0.0)})


def test_retired_term_that_returns_goes_to_the_end():
    x, y, z = ((1, 1), (0, 1)), ((2, 1),), ((3, 1),)
    b = {
        x: 1,                  # x recorded
        y: 1,                  # y recorded
        ((0, 1), (1, 1)): 1,   # orders to -x: x retired
        z: 1,                  # z recorded
        ((1, 1, 0), (0, 1)): 0.5,  # x again (elements after the action are ignored)
    }
    got = K.fast_mul({(): 1}, b)
    assert exact(got) == exact({y: 1 + 0j, z: 1 + 0j, x: 0.5 + 0j})


def test_values_are_complex_and_keys_plain():
    got = K.fast_mul({((3, True),): 2}, {((1, 1), (0, 0)): 1.5})
    assert got == {((3, 1), (1, 1), (0, 0)): 3 + 0j}
    (term, value), = got.items()
    assert type(value) is complex
    assert type(term) is tuple and all(type(op) is tuple and len(op) == 2 for op in term)
    assert all(type(x) is int for op in term for x in op)


def test_arguments_are_not_modified_and_results_are_new():
    a = {((1, 0), (1, 1)): 1, ((2, 1),): 2j}
    b = {((1, 1),): 0.5}
    a0, b0 = dict(a), dict(b)
    r1, r2 = K.fast_comm(a, b), K.fast_comm(a, b)
    assert (a, b) == (a0, b0) and list(a) == list(a0)
    assert r1 == r2 and r1 is not r2 and r1 is not a
    assert K.fast_mul({}, {}) is not K.fast_mul({}, {})


def test_accepted_argument_forms():
    class Index:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            return self.v

    class Coef:
        def __complex__(self):
            return 2j

    class T(tuple):
        pass

    class D(dict):
        pass

    assert K.fast_normal_order(T(((1, 1),))) == {((1, 1),): 1}
    assert K.fast_normal_order(((Index(4), Index(1)), [2, 0, "ignored"])) == {((4, 1), (2, 0)): 1}
    assert K.fast_mul(D({T(): Coef()}), D({(): 1})) == {(): 2j}
    # keys and operators that are other sequences are taken through tuple()
    assert K.fast_mul({"": 1}, {(): 1}) == {(): 1}


def test_coefficients_of_b_are_converted_for_every_entry_of_a():
    calls = []

    class Coef:
        def __complex__(self):
            calls.append(1)
            return 1 + 0j

    K.fast_mul({((1, 1),): 1, ((2, 1),): 1, ((3, 1),): 1}, {((0, 0),): Coef()})
    assert len(calls) == 3
    calls.clear()
    K.fast_mul({}, {((0, 0),): Coef()})
    assert calls == []


def _signature_error(name, sig):
    return rf"^{name}\(\): incompatible function arguments\. The following argument types are supported:\n    1\. {sig}\n"


@pytest.mark.parametrize("call, name, sig", [
    (lambda: K.fast_mul([], {}), "fast_mul", r"\(arg0: dict, arg1: dict\) -> dict"),
    (lambda: K.fast_mul({}), "fast_mul", r"\(arg0: dict, arg1: dict\) -> dict"),
    (lambda: K.fast_mul({}, {}, {}), "fast_mul", r"\(arg0: dict, arg1: dict\) -> dict"),
    (lambda: K.fast_mul(A={}, B={}), "fast_mul", r"\(arg0: dict, arg1: dict\) -> dict"),
    (lambda: K.fast_comm({}, None), "fast_comm", r"\(arg0: dict, arg1: dict\) -> dict"),
    (lambda: K.fast_comm({}, arg1={}), "fast_comm", r"\(arg0: dict, arg1: dict\) -> dict"),
    (lambda: K.fast_normal_order([(0, 1)]), "fast_normal_order", r"\(arg0: tuple\) -> dict"),
    (lambda: K.fast_normal_order(term=()), "fast_normal_order", r"\(arg0: tuple\) -> dict"),
])
def test_binding_type_errors(call, name, sig):
    with pytest.raises(TypeError, match=_signature_error(name, sig)):
        call()


WRONG_TYPE = r"^Argument '{}' has incorrect type \(expected {}, got {}\)$"


@pytest.mark.parametrize("call, exc, match", [
    (lambda: K.fast_normal_order((1,)), TypeError, r"^'int' object is not iterable$"),
    (lambda: K.fast_mul({5: 1}, {}), TypeError, r"^'int' object is not iterable$"),
    (lambda: K.fast_normal_order(((1,),)), IndexError, r"^tuple index out of range$"),
    # a mode, an action or a coefficient of the wrong type is a TypeError naming it
    (lambda: K.fast_normal_order(((1.0, 1),)), TypeError, WRONG_TYPE.format("mode", "int", "float")),
    (lambda: K.fast_mul({((None, 1),): 1}, {}), TypeError, WRONG_TYPE.format("mode", "int", "NoneType")),
    (lambda: K.fast_comm({(): 1}, {((2, 1.0),): 1}), TypeError, WRONG_TYPE.format("action", "int", "float")),
    (lambda: K.fast_normal_order(((1, "1"),)), TypeError, WRONG_TYPE.format("action", "int", "str")),
    (lambda: K.fast_mul({(): "x"}, {}), TypeError, WRONG_TYPE.format("coefficient", "complex", "str")),
    (lambda: K.fast_comm({(): 1}, {(): "1"}), TypeError, WRONG_TYPE.format("coefficient", "complex", "str")),
    (lambda: K.fast_mul({(): 1}, {(): None}), TypeError, WRONG_TYPE.format("coefficient", "complex", "NoneType")),
])
def test_conversion_errors(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def _term(n, start=0):
    return tuple(((start + j) % 128, j % 2) for j in range(n))


@pytest.mark.parametrize("call, match", [
    (lambda: K.fast_normal_order(_term(25)), r"term of 25 ladder operators .*limit of 24"),
    (lambda: K.fast_mul({_term(25): 1}, {}), r"term of 25 ladder operators .*limit of 24"),
    (lambda: K.fast_mul({(): 1}, {_term(30): 1}), r"term of 30 ladder operators .*limit of 24"),
    (lambda: K.fast_comm({_term(13): 1}, {_term(12): 1}),
     r"product of terms of 13 and 12 ladder operators .*limit of 24"),
    (lambda: K.fast_normal_order(((128, 1),)), r"mode 128 .*0 to 127"),
    (lambda: K.fast_normal_order(((-1, 1),)), r"mode -1 .*0 to 127"),
    (lambda: K.fast_normal_order(((3, 2),)), r"action 2 .*0 .*and 1"),
    (lambda: K.fast_mul({(): 1}, {((3, -1),): 1}), r"action -1 .*0 .*and 1"),
    # integers wider than a C int are refused by the same limits, not by a failed cast
    (lambda: K.fast_normal_order(((2 ** 31, 1),)), r"^mode 2147483648 .*0 to 127"),
    (lambda: K.fast_normal_order(((-2 ** 70, 1),)), r"^mode -1180591620717411303424 .*0 to 127"),
    (lambda: K.fast_normal_order(((np.int64(2 ** 40), 1),)), r"^mode 1099511627776 .*0 to 127"),
    (lambda: K.fast_mul({(): 1}, {((3, 2 ** 64),): 1}), r"^action 18446744073709551616 .*0 .*and 1"),
    # one too wide to print is named by its width, not by the interpreter's conversion limit
    (lambda: K.fast_normal_order(((10 ** 5000, 1),)), r"^mode an integer of 16610 bits .*0 to 127"),
])
def test_limits_are_refused(call, match):
    with pytest.raises(ValueError, match=match):
        call()


def test_limits_hold_up_to_the_edge():
    got = K.fast_comm({_term(12): 1}, {_term(12, 12): 1})
    assert isinstance(got, dict)
    assert K.fast_normal_order(_term(24)) == K.fast_mul({_term(12): 1}, {_term(12, 12): 1})
    # The deepest contraction tree of 24 operators: twelve annihilators, then the creators.
    term = tuple((j, 0) for j in range(12)) + tuple((j, 1) for j in range(12))
    assert len(K.fast_normal_order(term)) == 4096


def test_errors_come_in_the_order_of_the_work():
    bad_b = {((500, 1),): 1}
    # A's first entry is paired with B (and fails there) before A's second entry is looked at.
    with pytest.raises(ValueError, match="mode 500"):
        K.fast_mul({(): 1, ((1.5, 1),): 1}, bad_b)
    # A skipped pair does not decode its B term.
    assert K.fast_mul({(): 1e-200}, {((500, 1),): 1e-200, _term(30): 1e-200}) == {}
    # An empty A never looks at B.
    assert K.fast_comm({}, {((1.5, 1),): "x"}) == {}
    # Within an operator the mode is converted before the action.
    with pytest.raises(TypeError, match=WRONG_TYPE.format("mode", "int", "str")):
        K.fast_normal_order((("m", 1.5),))


# ---------------------------------------------------------------------------------------------
# The module

def test_module_surface():
    assert K.__name__ == "_brennic"
    assert os.path.dirname(K.__file__) == VENDOR
    assert K.__doc__ == "Native kernel for fermionic normal ordering, multiplication and commutation."
    names = [n for n in vars(K) if n.startswith("fast_")]
    assert names == ["fast_normal_order", "fast_mul", "fast_comm"]
    docs = {
        "fast_normal_order": "Normal-order a single ladder string (tuple) \u2192 dict {tuple: complex}",
        "fast_mul": "A \u00b7 B, normal-ordered.  A, B: dict {tuple: complex}",
        "fast_comm": "[A, B] = A\u00b7B \u2212 B\u00b7A, normal-ordered.  A, B: dict {tuple: complex}",
    }
    for name, doc in docs.items():
        assert doc in getattr(K, name).__doc__


class Raising:
    """A coefficient whose conversion raises."""

    def __init__(self, exc):
        self.exc = exc

    def __complex__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, ValueError("bad coefficient"), OverflowError])
@pytest.mark.parametrize("call", [
    lambda c: K.fast_mul({((1, 1),): c}, {(): 1}),
    lambda c: K.fast_mul({(): 1}, {((1, 1),): c}),
    lambda c: K.fast_comm({((1, 1),): 1}, {((2, 0),): c}),
])
def test_coefficient_conversion_errors_propagate(call, exc):
    with pytest.raises(type(exc) if isinstance(exc, BaseException) else exc) as info:
        call(Raising(exc))
    assert info.value.__cause__ is None


def test_reimport_is_refused():
    saved = sys.modules.pop("_brennic")
    try:
        with pytest.raises(RuntimeError, match="^Module '_brennic' has already been imported. "
                                               "Re-initialisation is not supported.$"):
            _load_kernel()
    finally:
        sys.modules["_brennic"] = saved


REFUSED = "RuntimeError: Module '_brennic' has already been imported. Re-initialisation is not supported."


# The kernel loads once whatever the import order: its package name and the backend's search-path
# name hand out one module object; importing one name again after it was removed is refused.
@pytest.mark.parametrize("code, expected", [
    ("import velnor._vendor._brennic as k\n"
     "import velnor.backends.corvath as cv\n"
     "print(cv._kernel is k, cv.Corvath().available(), cv.Corvath().multiply({((1, 1),): 2.0}, {((0, 0),): 1.0}))",
     "True True {((1, 1), (0, 0)): (2+0j)}"),
    ("import velnor.backends.corvath as cv\n"
     "import velnor._vendor._brennic as k\n"
     "print(cv._kernel is k, k.fast_normal_order(((0, 0), (0, 1))))",
     "True {((0, 1), (0, 0)): (-1-0j), (): (1+0j)}"),
    ("import sys, velnor._vendor._brennic\n"
     "del sys.modules['velnor._vendor._brennic']\n"
     "import velnor._vendor._brennic", REFUSED),
    ("import sys, velnor._vendor._brennic, velnor.backends.corvath\n"
     "del sys.modules['_brennic']\n"
     "import _brennic", REFUSED),
], ids=["package name first", "backend first", "package name again", "search-path name again"])
def test_the_kernel_loads_once_in_any_import_order(code, expected):
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT,
                          env={**os.environ, "PYTHONPATH": ROOT})
    output = (proc.stdout + proc.stderr).strip().splitlines()
    assert output[-1] == expected
    assert proc.returncode == (0 if expected != REFUSED else 1)


@pytest.mark.parametrize("call", [
    lambda c: K.fast_mul({(): c}, {(): 1}),
    lambda c: K.fast_mul({((1, 1),): 1}, {((0, 0),): -c}),
    lambda c: K.fast_comm({((1, 1),): 1}, {((2, 0),): c}),
])
def test_a_coefficient_beyond_the_double_range_is_an_overflow(call):
    with pytest.raises(OverflowError, match="^int too large to convert to float$"):
        complex(2 ** 2000)  # the interpreter's own error for the same value
    with pytest.raises(OverflowError, match="^int too large to convert to float$"):
        call(2 ** 2000)
    assert call(2 ** 1000) and call(2.0 ** 1000) == call(2 ** 1000)  # inside the range both forms agree


def test_subinterpreter_is_refused():
    out = import_in_subinterpreter(VENDOR, "_brennic")
    assert "ImportError" in out
    assert "module _brennic does not support loading in subinterpreters" in out


@pytest.mark.parametrize("residue, kept", [(5e-9, False), (9.9e-9, False), (2e-8, True), (-3e-8, True)])
def test_retire_threshold(residue, kept):
    """A sum that cancels to below 1e-8 in magnitude leaves the result; a single product below it
    is never recorded."""
    n1 = ((1, 1), (1, 0))
    got = K.fast_mul({(): 1.0, n1: -1.0 + residue}, {n1: 1.0})  # n1 n1 = n1: 1 + (-1 + residue)
    assert (n1 in got) is kept
    if kept:
        assert got[n1] == pytest.approx(residue, rel=1e-6)
    assert (n1 in K.fast_mul({(): residue}, {n1: 1.0})) is kept


@pytest.mark.parametrize("fn", ["fast_mul", "fast_comm"])
def test_long_products_stop_at_an_interrupt(fn):
    rng = random.Random(5)
    a, b = ({tuple((rng.randrange(16), act) for act in (1, 1, 0, 0)): rng.random() for _ in range(3000)}
            for _ in range(2))
    assert seconds_to_interrupt(lambda: getattr(K, fn)(a, b)) < 1.0


def test_a_product_stops_before_the_memory_runs_out(monkeypatch):
    # The accumulator asks, before it doubles from 65,536 terms on, whether the terms it is about
    # to take fit into velnor.memory.available_memory(); small products never ask.
    from helpers import CUBIC, closed_form_operator

    from velnor import memory

    asked = []
    monkeypatch.setattr(memory, "available_memory", lambda: asked.append(1) or 2**20)
    big = closed_form_operator()
    assert len(K.fast_comm(CUBIC, CUBIC)) == 0 and asked == []
    with pytest.raises(MemoryError, match=r"^an operator of 65536 terms being built needs about 32\.0 MiB more "
                                          r"but 1\.0 MiB are available$"):
        K.fast_comm(big, CUBIC)
    assert asked == [1]


# ---------------------------------------------------------------- the work stack under a memory limit
#
# The C library allocates a module's thread-local block when a thread first touches it, and ends the
# process ("cannot allocate memory for thread-local data: ABORT", status 127) when it cannot: a
# large block there turns a shortage into a death without a word.  The normal-ordering work stack
# (552 KiB a thread) is taken from the heap at a thread's first call instead, and a shortage there
# is a MemoryError.

# The first operation of a fresh process that needs the work stack, with the address space limited
# to what the process maps beforehand plus `headroom`: it prints the result's size, or the error.
FIRST_CALL = """
    from velnor.backends.corvath import Corvath  # puts the kernel's folder on the path
    import _brennic
    h = {((1, 1), (0, 0)): 1.0, ((3, 1), (2, 1), (1, 0), (0, 0)): 0.5}
    g = {((2, 1), (0, 0)): 0.25, ((0, 1), (2, 0)): -0.25}
    backend = Corvath()
    calls = {"fast_normal_order": lambda: _brennic.fast_normal_order(((0, 0), (0, 1), (1, 0), (1, 1))),
             "fast_comm": lambda: _brennic.fast_comm(h, g),
             "commutator": lambda: backend.commutator(h, g),
             "normal_order": lambda: backend.normal_order({((0, 0), (0, 1)): 1.0})}
"""


def _pt_tls_size(path):
    """The memory size of the PT_TLS program header of the ELF64 file `path` (its thread-local
    block), 0 without one."""
    import struct

    with open(path, "rb") as handle:
        data = handle.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, f"{path} is no little-endian ELF64 file"
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for k in range(phnum):
        p_type, = struct.unpack_from("<I", data, phoff + k * phentsize)
        if p_type == 7:  # PT_TLS
            return struct.unpack_from("<Q", data, phoff + k * phentsize + 40)[0]
    return 0


def test_every_compiled_module_keeps_a_small_thread_local_block():
    import glob

    import velnor

    modules = glob.glob(os.path.join(os.path.dirname(velnor.__file__), "**", "*.so"), recursive=True)
    assert any(os.path.basename(path).startswith("_brennic.") for path in modules)
    sizes = {os.path.relpath(path, ROOT): _pt_tls_size(path) for path in modules}
    assert {path: size for path, size in sizes.items() if size > 1024} == {}, sizes


@pytest.mark.parametrize("call", ["fast_normal_order", "fast_comm", "commutator", "normal_order"])
@pytest.mark.parametrize("headroom, expected", [(128 << 10, "MemoryError"), (8 << 20, "result")])
def test_the_work_stack_short_of_memory_is_a_memory_error(call, headroom, expected):
    from helpers import run_under_address_limit

    body = f"""
        try:
            print("result", len(calls[{call!r}]()))
        except MemoryError:
            print("MemoryError")
    """
    run = run_under_address_limit(FIRST_CALL, body, headroom, cwd=ROOT, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split()[0] == expected, run.stdout + run.stderr[-2000:]
