"""The backend contract: its 1/n! table against the interpreter (its other checks: tests/test_cores.py),
and the refusal of operators with non-finite coefficients by every backend."""
import math
import os
import subprocess

import numpy as np
import pytest
from helpers import HostDravik, anti, core_tests, dense_matrix, hermitian_operator

from velnor.backends.corvath import Corvath
from velnor.backends.halvery import Halvery


def test_inverse_factorials_are_those_of_the_interpreter():
    binary = core_tests()["contract"]
    assert os.path.exists(binary), f"C++ unit tests not built: {binary} (run `make build`)"
    out = subprocess.run([binary, "table"], capture_output=True, text=True, check=True).stdout
    table = {int(n): float.fromhex(v) for n, v in (line.split() for line in out.splitlines())}
    assert table == {n: (1.0 / float(math.factorial(n)) if n <= 170 else 0.0) for n in range(173)}


# ---------------------------------------------------------------------------------------------
# Operators with a NaN or infinite coefficient are refused by every backend before any work.


BAD_TERM = ((3, 1), (1, 0))
GOOD = {(): 0.5, ((0, 1), (0, 0)): 1.0, ((1, 1), (3, 0)): 0.25}
GENERATOR = {((2, 1), (0, 0)): 0.5, ((0, 1), (2, 0)): -0.5}
OCC = {0, 1}


def spoiled(value):
    op = dict(GOOD)
    op[BAD_TERM] = value
    return op


# (operation, the operand that holds the bad term, call)
OPERATIONS = [
    ("commutator", "a", lambda B, x: B.commutator(x, GENERATOR)),
    ("commutator", "b", lambda B, x: B.commutator(GENERATOR, x)),
    ("multiply", "a", lambda B, x: B.multiply(x, GENERATOR)),
    ("multiply", "b", lambda B, x: B.multiply(GENERATOR, x)),
    ("normal_order", "a", lambda B, x: B.normal_order(x)),
    ("similarity_transform", "h", lambda B, x: B.similarity_transform(x, GENERATOR, n_comm=2, max_body=None)),
    ("similarity_transform", "generator", lambda B, x: B.similarity_transform(GOOD, x, n_comm=2, max_body=2)),
    ("rotate_single", "h", lambda B, x: B.rotate_single(x, GENERATOR, 0.3, max_body=None)),
    ("rotate_single", "generator", lambda B, x: B.rotate_single(GOOD, x, 0.3, max_body=1)),
    ("optimal_theta", "h", lambda B, x: B.optimal_theta(x, GENERATOR, OCC, 2)),
    ("optimal_theta", "generator", lambda B, x: B.optimal_theta(GOOD, x, OCC, 2)),
    ("hf_expectation", "h", lambda B, x: B.hf_expectation(x, OCC)),
    ("gradient", "h", lambda B, x: B.gradient(x, GENERATOR, OCC)),
    ("gradient", "generator", lambda B, x: B.gradient(GOOD, x, OCC)),
    ("majorana_real_cols", "op", lambda B, x: B.majorana_real_cols(x)),
]
BAD_VALUES = [float("nan"), float("-inf"), complex(0.5, float("inf")), complex(float("nan"), 0.0), np.float64("inf")]


# Every operation each backend has (the GPU backend through its host-array subclass).
CASES = [(B, *op) for B in (Halvery, Corvath, HostDravik) for op in OPERATIONS if hasattr(B, op[0])]


@pytest.mark.parametrize("backend, name, operand, call", CASES,
                         ids=[f"{B.name}-{n}-{o}" for B, n, o, _ in CASES])
@pytest.mark.parametrize("bad", BAD_VALUES, ids=repr)
def test_non_finite_coefficients_are_refused_naming_the_term(backend, name, operand, call, bad):
    B = backend()
    x = spoiled(bad)
    before = dict(x)
    with pytest.raises(ValueError) as err:
        call(B, x)
    assert str(err.value) == f"{name}(): {operand} has the non-finite coefficient {bad!r} on term {BAD_TERM!r}"
    assert list(x) == list(before)  # the operand is left as it was


@pytest.mark.parametrize("backend", [Halvery, Corvath], ids=["openfermion", "cpu"])
def test_finite_coefficients_of_any_number_type_pass(backend):
    B = backend()
    x = {((0, 1), (0, 0)): 1, ((1, 1), (1, 0)): np.float64(0.5), ((1, 1), (0, 0)): np.complex128(0.25j)}
    assert B.hf_expectation(x, OCC) == 1.5
    with pytest.raises(TypeError):  # an unreadable coefficient keeps the conversion's own error
        B.normal_order({((0, 1), (0, 0)): object()})


# ---------------------------------------------------------------------------------------------
# A rotation converges or refuses: e^{-theta G} H e^{theta G} of every backend against SciPy's expm
# of the dense Jordan-Wigner matrices, at angles whose 16 pieces are too large for the series of a
# piece to converge (a generator of large norm) or for the noise cuts of its unscaled nested
# commutators to stay small (a generator of small norm).


class GenericCorvath(Corvath):
    """The CPU backend on its generic route (a subclass): the host series over the kernel's
    commutators, written as the reference backend runs it."""


def rotation_case(n):
    """(h, dense h) of a Hermitian one- and two-body operator on n spin-orbitals."""
    h = Halvery().normal_order(hermitian_operator(n, 5))
    return h, dense_matrix(h, n)


# A hopping of small norm (||G||_2 0.039) and one of all pairs (||G||_2 2.3), neither G G G = -G.
SMALL_HOP = anti({((1, 1), (0, 0)): 0.02, ((3, 1), (2, 0)): 0.015, ((2, 1), (0, 0)): 0.01j, ((3, 1), (1, 0)): -0.012})
WIDE_HOP = anti({((p, 1), (q, 0)): 0.45 + 0.1 * p - 0.2 * q for p in range(4) for q in range(p)})
DOUBLE_EXC = anti({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0})
ROTATION_BACKENDS = {"openfermion": Halvery, "cpu": Corvath, "cpu generic": GenericCorvath, "gpu": HostDravik}

# (backends, generator, theta, tolerance): the reference backend's commutators are the slowest,
# so it takes the smaller angles (the same host series runs through the CPU backend's generic route).
ROTATIONS = [
    (("openfermion", "cpu", "cpu generic", "gpu"), "small hop", 60.0, 1e-7),
    (("cpu", "cpu generic", "gpu"), "small hop", 1e3, 1e-6),
    (("cpu", "cpu generic", "gpu"), "wide hop", 20.0, 1e-9),
    (("cpu", "cpu generic", "gpu"), "wide hop", 60.0, 1e-9),
    (("cpu", "gpu"), "double", 1e3, 1e-10),       # closed forms
    (("openfermion", "cpu generic"), "double", 40.0, 1e-9),
]
GENERATORS = {"small hop": SMALL_HOP, "wide hop": WIDE_HOP, "double": DOUBLE_EXC}
ROTATION_CASES = [(b, g, t, tol) for bs, g, t, tol in ROTATIONS for b in bs]


@pytest.mark.parametrize("backend, gen, theta, tol", ROTATION_CASES,
                         ids=[f"{b}-{g}-{t:g}" for b, g, t, _ in ROTATION_CASES])
def test_rotation_converges_at_large_angles(backend, gen, theta, tol):
    import scipy.linalg

    n = 4
    h, hm = rotation_case(n)
    g = dense_matrix(GENERATORS[gen], n)
    want = scipy.linalg.expm(-theta * g) @ hm @ scipy.linalg.expm(theta * g)
    out = ROTATION_BACKENDS[backend]().rotate_single(h, GENERATORS[gen], theta, max_body=None)
    assert out and all(np.isfinite(complex(c)) for c in out.values())
    assert np.abs(dense_matrix(out, n) - want).max() < tol


@pytest.mark.parametrize("backend", list(ROTATION_BACKENDS))
def test_an_angle_beyond_every_count_is_refused(backend):
    h, _ = rotation_case(4)
    with pytest.raises(ValueError, match=r"^rotate_single\(\): theta 1e\+300 is beyond the rotation's reach for "
                                         r"this generator: .* needs more than 1000000 sub-steps$"):
        ROTATION_BACKENDS[backend]().rotate_single(h, SMALL_HOP, 1e300, max_body=None)


@pytest.mark.parametrize("backend", ["cpu", "cpu generic", "gpu"])
def test_an_overflowing_rotation_is_refused(backend):
    """Values beyond the double range are refused, never cut away as noise into an empty result."""
    h = {((1, 1), (0, 0)): 1e308, ((0, 1), (1, 0)): 1e308, ((0, 1), (0, 0)): 1.0}
    g = anti({((1, 1), (0, 0)): 1.0})   # [h, g] holds 2e308
    with pytest.raises(ValueError, match=r"^(rotate_single|_rotate_closed_form)\(\): the rotation by theta 0\.7 "
                                         r"overflows: a coefficient leaves the double range$"):
        ROTATION_BACKENDS[backend]().rotate_single(h, g, 0.7, max_body=None)


# The series' weights 1/n! are 0.0 as doubles beyond n = 170: longer series add nothing, and
# their nested commutators, which still grow, must neither overflow into NaN terms that a cut
# drops nor cost a step per order.
@pytest.mark.parametrize("backend", list(ROTATION_BACKENDS))
@pytest.mark.parametrize("max_body", [None, 4], ids=["uncapped", "capped"])
def test_a_series_longer_than_its_weights_is_the_rotation(backend, max_body):
    import scipy.linalg

    n = 4
    h, hm = rotation_case(n)
    g = dense_matrix(WIDE_HOP, n)
    want = scipy.linalg.expm(-g) @ hm @ scipy.linalg.expm(g)
    for n_comm in (170, 171, 1030, 10**9):
        out = ROTATION_BACKENDS[backend]().similarity_transform(h, WIDE_HOP, n_comm=n_comm, max_body=max_body)
        assert np.abs(dense_matrix(out, n) - want).max() < 1e-12, n_comm


@pytest.mark.parametrize("backend", ["cpu", "cpu generic", "gpu"])
@pytest.mark.parametrize("max_body", [None, 2], ids=["uncapped", "capped"])
def test_an_overflowing_series_is_refused(backend, max_body):
    h = {((1, 1), (0, 0)): 1e308, ((0, 1), (1, 0)): 1e308, ((0, 1), (0, 0)): 1.0}
    g = anti({((1, 1), (0, 0)): 1.0})   # [h, g] holds 2e308
    with pytest.raises(ValueError, match=r"^similarity_transform\(\): the series overflows at order [12] of 3: "
                                         r"a coefficient leaves the double range$"):
        ROTATION_BACKENDS[backend]().similarity_transform(h, g, n_comm=3, max_body=max_body)


# ---------------------------------------------------------------------------------------------
# Bad arguments: a wrong type is a TypeError and an out-of-range mode or count a ValueError, each
# naming the argument (and the range), raised before any work by the readers every entry point
# shares.


def _kernel():
    import velnor.backends.corvath as cv

    return cv._kernel


def _project(op, **counts):
    import types

    from velnor.downfold.projector import downfold_to_active

    problem = types.SimpleNamespace(**{"n_core": 1, "n_act": 1, "occupied": {0, 1}, **counts})
    return downfold_to_active(op, problem)


WRONG = "Argument '{}' has incorrect type (expected {}, got {})"
RANGE = "Argument '{}' is out of range (expected {} to {}, got {})"
HOP = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}

# (entry point, argument, value, call, exception class, message)
BAD_ARGUMENTS = [
    ("_brennic.fast_mul", "mode", 1.5, lambda v: _kernel().fast_mul({((v, 1),): 1}, {}), TypeError,
     WRONG.format("mode", "int", "float")),
    ("_brennic.fast_comm", "mode", None, lambda v: _kernel().fast_comm({(): 1}, {((v, 0),): 1}), TypeError,
     WRONG.format("mode", "int", "NoneType")),
    ("_brennic.fast_normal_order", "action", 1.0, lambda v: _kernel().fast_normal_order(((0, v),)), TypeError,
     WRONG.format("action", "int", "float")),
    ("_brennic.fast_mul", "coefficient", "x", lambda v: _kernel().fast_mul({(): v}, {(): 1}), TypeError,
     WRONG.format("coefficient", "complex", "str")),
    ("_brennic.fast_normal_order", "mode", 2 ** 31, lambda v: _kernel().fast_normal_order(((v, 1),)), ValueError,
     "mode 2147483648 is outside the kernel's range of modes 0 to 127"),
    ("Corvath.commutator", "mode", 1.5, lambda v: Corvath().commutator({((v, 1), (0, 0)): 1}, HOP), TypeError,
     WRONG.format("mode", "int", "float")),
    ("Corvath.multiply", "action", 0.0, lambda v: Corvath().multiply(HOP, {((2, 1), (3, v)): 1}), TypeError,
     WRONG.format("action", "int", "float")),
    ("Corvath.normal_order", "coefficient", "1", lambda v: Corvath().normal_order({((0, 1), (0, 0)): v}), TypeError,
     WRONG.format("coefficient", "complex", "str")),
    ("Halvery.commutator", "coefficient", None, lambda v: Halvery().commutator({(): v}, HOP), TypeError,
     WRONG.format("coefficient", "complex", "NoneType")),
    ("Corvath.rotate_single", "theta", "0.3", lambda v: Corvath().rotate_single(GOOD, HOP, v, max_body=None),
     TypeError, WRONG.format("theta", "float", "str")),
    ("Corvath.similarity_transform", "n_comm", "2",
     lambda v: Corvath().similarity_transform(GOOD, HOP, n_comm=v, max_body=None), TypeError,
     WRONG.format("n_comm", "int", "str")),
    ("Corvath.majorana_real_cols", "mode", 2 ** 31, lambda v: Corvath().majorana_real_cols({((v, 1), (0, 0)): 1.0}),
     ValueError, RANGE.format("mode", 0, 127, 2 ** 31)),
    ("Halvery.majorana_real_cols", "mode", -1, lambda v: Halvery().majorana_real_cols({((v, 1), (v, 0)): 1.0}),
     ValueError, RANGE.format("mode", 0, 127, -1)),
    ("Corvath.majorana_real_cols", "mode", 1.5, lambda v: Corvath().majorana_real_cols({((v, 1), (0, 0)): 1.0}),
     TypeError, WRONG.format("mode", "int", "float")),
    ("Corvath.optimal_theta", "n_orb", 2 ** 32 + 2, lambda v: Corvath().optimal_theta(GOOD, HOP, OCC, v),
     ValueError, RANGE.format("n_orb", 0, 64, 2 ** 32 + 2)),
    ("Corvath.optimal_theta", "n_orb", -1, lambda v: Corvath().optimal_theta(GOOD, HOP, OCC, v), ValueError,
     RANGE.format("n_orb", 0, 64, -1)),
    ("Halvery.optimal_theta", "n_orb", 2 ** 32 + 2, lambda v: Halvery().optimal_theta(GOOD, HOP, OCC, v),
     ValueError, RANGE.format("n_orb", 0, 31, 2 ** 32 + 2)),
    ("Halvery.optimal_theta", "n_orb", 32.5, lambda v: Halvery().optimal_theta(GOOD, HOP, OCC, v), ValueError,
     RANGE.format("n_orb", 0, 31, 32)),
    ("Halvery.optimal_theta", "n_orb", 10 ** 400, lambda v: Halvery().optimal_theta(GOOD, HOP, OCC, v), ValueError,
     RANGE.format("n_orb", 0, 31, "an integer of 1329 bits")),
    ("Halvery.optimal_theta", "n_orb", None, lambda v: Halvery().optimal_theta(GOOD, HOP, OCC, v), TypeError,
     WRONG.format("n_orb", "int", "NoneType")),
    ("Dravik.optimal_theta", "n_orb", "2", lambda v: HostDravik().optimal_theta(GOOD, HOP, OCC, v), TypeError,
     WRONG.format("n_orb", "int", "str")),
    ("Dravik.rotate_single", "theta", None, lambda v: HostDravik().rotate_single(GOOD, HOP, v, max_body=None),
     TypeError, WRONG.format("theta", "float", "NoneType")),
    ("Dravik.commutator", "coefficient", "x", lambda v: HostDravik().commutator({(): v}, HOP), TypeError,
     WRONG.format("coefficient", "complex", "str")),
    # occupied spin-orbitals: a set membership test took anything as a mode nobody occupies
    ("Halvery.hf_expectation", "occupied", [None], lambda v: Halvery().hf_expectation(GOOD, v), TypeError,
     WRONG.format("occupied", "int", "NoneType")),
    ("Dravik.hf_expectation", "occupied", ["a"], lambda v: HostDravik().hf_expectation(GOOD, v), TypeError,
     WRONG.format("occupied", "int", "str")),
    ("Corvath.gradient", "occupied", [-1], lambda v: Corvath().gradient(GOOD, HOP, v), ValueError,
     "Argument 'occupied' is out of range (expected 0 or more, got -1)"),
    # every entry of any iterable: an array, an iterator, a generator
    ("Halvery.hf_expectation", "occupied", np.array([0, -1]), lambda v: Halvery().hf_expectation(GOOD, v),
     ValueError, "Argument 'occupied' is out of range (expected 0 or more, got -1)"),
    ("Corvath.hf_expectation", "occupied", iter([1, -2 ** 70]), lambda v: Corvath().hf_expectation(GOOD, v),
     ValueError, "Argument 'occupied' is out of range (expected 0 or more, got -1180591620717411303424)"),
    ("Dravik.gradient", "occupied", (q for q in (0, -1)), lambda v: HostDravik().gradient(GOOD, HOP, v),
     ValueError, "Argument 'occupied' is out of range (expected 0 or more, got -1)"),
    ("Dravik.optimal_theta", "occupied", np.array([0, 4]), lambda v: HostDravik().optimal_theta(GOOD, HOP, v, 2),
     ValueError, RANGE.format("occupied", 0, 3, 4)),
    ("Halvery.gradient", "occupied", np.array([0.5]), lambda v: Halvery().gradient(GOOD, HOP, v), TypeError,
     WRONG.format("occupied", "int", "numpy.float64")),
    ("Corvath.optimal_theta", "occupied", iter([0]), lambda v: Corvath().optimal_theta(GOOD, HOP, v, 0), ValueError,
     "Argument 'occupied' is out of range (n_orb 0 has no spin-orbitals, got 0)"),
    ("Corvath.optimal_theta", "occupied", [2 ** 31], lambda v: Corvath().optimal_theta(GOOD, HOP, v, 2), ValueError,
     RANGE.format("occupied", 0, 3, 2 ** 31)),
    ("Halvery.optimal_theta", "occupied", (0, 1.5), lambda v: Halvery().optimal_theta(GOOD, HOP, v, 2), TypeError,
     WRONG.format("occupied", "int", "float")),
    ("downfold_to_active", "problem.n_core", 2 ** 31, lambda v: _project(GOOD, n_core=v), ValueError,
     RANGE.format("problem.n_core", 0, 536870911, 2 ** 31)),
    ("downfold_to_active", "problem.n_act", 2 ** 62, lambda v: _project(GOOD, n_act=v), ValueError,
     RANGE.format("problem.n_act", 0, 536870911, 2 ** 62)),
    ("downfold_to_active", "problem.n_core", -1, lambda v: _project(GOOD, n_core=v), ValueError,
     RANGE.format("problem.n_core", 0, 536870911, -1)),
    ("downfold_to_active", "problem.n_act", 1.0, lambda v: _project(GOOD, n_act=v), TypeError,
     WRONG.format("problem.n_act", "int", "float")),
]


@pytest.mark.parametrize("entry, argument, value, call, exc, message", BAD_ARGUMENTS,
                         ids=[f"{e}-{a}-{v!r:.20}" for e, a, v, *_ in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_naming_them(entry, argument, value, call, exc, message):
    with pytest.raises(exc) as err:
        call(value)
    assert type(err.value) is exc and str(err.value) == message


# Occupied spin-orbitals in any iterable give the set's answer, read once (an iterator too); without
# n_orb no spin-orbital lies beyond the determinant's, on any backend: one that no term touches
# changes nothing.
OCCUPIED_FORMS = {"set": set, "list": list, "array": np.array, "iterator": iter, "generator": lambda o: (q for q in o),
                  "range": lambda o: range(min(o), max(o) + 1), "dict keys": lambda o: dict.fromkeys(o).keys()}
MIXING = {(): 0.5, ((0, 1), (0, 0)): 1.0, ((2, 1), (0, 0)): 0.3, ((0, 1), (2, 0)): 0.3, ((2, 1), (2, 0)): -0.4}
REFERENCE_VALUES = [
    ("hf_expectation", lambda B, occ: B.hf_expectation(MIXING, occ)),
    ("gradient", lambda B, occ: B.gradient(MIXING, GENERATOR, occ)),
    ("optimal_theta", lambda B, occ: B.optimal_theta(MIXING, GENERATOR, occ, 2)),
]


@pytest.mark.parametrize("backend", [Halvery, Corvath, HostDravik], ids=["openfermion", "cpu", "gpu"])
@pytest.mark.parametrize("name, call", REFERENCE_VALUES, ids=[n for n, _ in REFERENCE_VALUES])
def test_occupied_of_any_iterable_gives_the_sets_answer(backend, name, call):
    B = backend()
    want = call(B, {0, 1})
    assert want != 0
    for form, make in OCCUPIED_FORMS.items():
        assert call(B, make([0, 1])) == want, form
    if name != "optimal_theta":
        assert call(B, [0, 1, 200, 2 ** 70]) == want


def test_counts_at_the_edge_of_their_range_pass():
    assert _project({((2, 1), (2, 0)): 1.0}, n_core=0, n_act=3) == {((2, 1), (2, 0)): 1 + 0j}
    # a count far beyond the operator: every mode is core, frozen occupied or empty
    assert _project({((2, 1), (2, 0)): 1.0, (): 1}, n_core=536870911, n_act=536870911, occupied={2}) == {(): 2 + 0j}
    assert Halvery().optimal_theta({(): 1.0}, {}, set(), 0) == pytest.approx(-1.4137168, abs=1e-7)
    assert Corvath().majorana_real_cols({((127, 1), (127, 0)): 2.0}) == {3 << 254: 1.0}
