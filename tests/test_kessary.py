"""KESSARY: the generator bookkeeping, the projective solve against synthetic backends, the run
against recording collaborators, and real molecules against PySCF (FCI, CASCI), a dense exact
similarity transform, and the reference backend."""
import math
import re
from types import SimpleNamespace

import numpy as np
import pytest

import velnor.core.amplitudes as amplitudes
import velnor.methods.kessary as ks
from velnor.backends.base import Backend
from velnor.methods.base import Method, Result
from velnor.methods.kessary import (KESSARY, _adjoint_term, _amplitude_lookup, _combine, _excitation_term,
                                    _mp_denominator, _projective_solve)

from helpers import (HostDravik, Log, RecordingBackend, RecordingOptions, defaults, h2_one_double, manual_problem,
                     series_told, velnor_run)

POOL_MSG = "KESSARY generator pool is empty \u2014 loosen pool_tol or check the active space"
NO_EXTERNAL_MSG = "KESSARY: no external excitation generators in the pool"
ORDER_MSG = "KESSARY v0.1 supports doubles only (kessary_order=2); got kessary_order="

TAU = ((6, 1), (9, 1), (0, 0), (3, 0))
TAU_DAG = ((3, 1), (0, 1), (9, 0), (6, 0))


def type_message(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


# ---------------------------------------------------------------- module and class


def test_module_bindings_in_order():
    expected = ["np", "Method", "Result", "Backend", "FermionOp", "downfold_to_active", "fci_energy",
                "screened_doubles_pool", "KESSARY", "_excitation_term", "_amplitude_lookup", "_combine",
                "_mp_denominator", "_projective_solve", "_adjoint_term"]
    names = [n for n in vars(ks) if n in expected]
    assert names == expected
    assert ks.np is np and ks.Method is Method and ks.Result is Result and "compute_t2" not in vars(ks)


def test_class_shape():
    assert KESSARY.__bases__ == (Method,) and KESSARY.name == "kessary"
    assert [k for k in vars(KESSARY) if not k.startswith("__")] == ["name", "run"]
    assert KESSARY.run.__annotations__ == {"backend": Backend, "return": Result}
    assert KESSARY.__module__ == "velnor.methods.kessary" and KESSARY.run.__qualname__ == "KESSARY.run"


# ---------------------------------------------------------------- generator bookkeeping


class TupleSub(tuple):
    pass


class SetSub(set):
    pass


@pytest.mark.parametrize("A, occ, expected", [
    ({TAU: 1, TAU_DAG: -1}, {0, 3}, TAU),
    ({TAU_DAG: -1, TAU: 1}, {0, 3}, TAU),
    ({(): 2.0}, {0, 3}, None),
    ({((0, 0), (3, 0)): 1.0, (): 1.0}, set(), None),
    ({((0, 1), (6, 1), (3, 0)): 1.0, ((3, 1), (9, 0)): 1.0}, {0, 3}, None),
    ({(): 1.0, ((0, 0),): 1.0, TAU_DAG: 1.0, TAU: 1.0}, set(), TAU_DAG),
    ({((7, 1), (5, 1), (7, 0)): 1.0}, {0}, ((7, 1), (5, 1), (7, 0))),
])
def test_excitation_term(A, occ, expected):
    assert _excitation_term(A, occ) == expected


def test_excitation_term_returns_the_key_object_and_stops_at_the_first():
    key = tuple(TAU)

    class Once(dict):
        visited = 0

        def __iter__(self):
            for k in super().__iter__():
                Once.visited += 1
                yield k

    A = Once({key: 1, "unreadable": 2})
    assert _excitation_term(A, {0, 3}) is key and Once.visited == 1


@pytest.mark.parametrize("call, error, message", [
    (lambda: _excitation_term({TAU: 1}, [0, 3]), TypeError, type_message("occ", "set", "list")),
    (lambda: _excitation_term({TAU: 1}, frozenset()), TypeError, type_message("occ", "set", "frozenset")),
    (lambda: _excitation_term({TAU: 1}, SetSub()), TypeError, None),
    (lambda: _excitation_term({TAU: 1}, None), TypeError, type_message("occ", "set", "NoneType")),
    (lambda: _excitation_term({((6, 1, 0),): 1}, set()), ValueError, "too many values to unpack (expected 2)"),
    (lambda: _excitation_term({TAU: 1}), TypeError, None),
    (lambda: _adjoint_term([(6, 1)]), TypeError, type_message("term", "tuple", "list")),
    (lambda: _adjoint_term(TupleSub(TAU)), TypeError, None),
    (lambda: _adjoint_term(((6,),)), ValueError, None),
    (lambda: _combine((), []), TypeError, type_message("gens", "list", "tuple")),
    (lambda: _combine([{TAU: 1.0}], [1.0], 2), TypeError, None),
    (lambda: _combine([{TAU: 1.0}.items()], [1.0]), AttributeError, None),
    (lambda: _amplitude_lookup(None, b"all_doubles"), TypeError, type_message("kind", "str", "bytes")),
    (lambda: _mp_denominator(list(TAU), [0.0] * 5), TypeError, type_message("excit_term", "tuple", "list")),
    (lambda: _mp_denominator(None, [0.0]), TypeError, type_message("excit_term", "tuple", "NoneType")),
    (lambda: _mp_denominator(((1, 1, 1),), [0.0]), ValueError, None),
    (lambda: _mp_denominator(((9, 1),), [0.0] * 4), IndexError, None),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message:
        assert str(info.value).startswith(message)


def test_adjoint_term():
    out = _adjoint_term(TAU)
    assert out == {TAU_DAG: 1 + 0j} and type(out[TAU_DAG]) is complex
    assert _adjoint_term(term=()) == {(): 1 + 0j}
    (back,) = _adjoint_term(next(iter(out)))
    assert back == TAU
    # no normal ordering and no sign
    assert _adjoint_term(((2, 0), (5, 1))) == {((5, 0), (2, 1)): 1 + 0j}


@pytest.mark.parametrize("gens, coeffs, expected", [
    ([], [1.0], {}),
    ([{TAU: 1 + 0j, TAU_DAG: -1 + 0j}], [0.0], {}),
    ([{TAU: 1 + 0j, TAU_DAG: -1 + 0j}], [0.5], {TAU: 0.5 + 0j, TAU_DAG: -0.5 + 0j}),
    ([{TAU: 1.0}, {TAU: -1.0}], [0.25, 0.25], {}),
    ([{TAU: 1.0}, {TAU: -1.0 + 1e-15}], [1.0, 1.0], {}),
    ([{TAU: 1.0}, {TAU: -1.0 + 1e-13}], [1.0, 1.0], {TAU: pytest.approx(1e-13)}),
    ([{TAU: 1.0}, {"x": 2.0}], [0.5], {TAU: 0.5}),
    ([{TAU: 1.0}, {"x": 2.0}, {"y": 1.0}], [-0.0, 1.0], {"x": 2.0}),
])
def test_combine(gens, coeffs, expected):
    out = _combine(gens, coeffs)
    assert out == expected and out is not (gens[0] if gens else None)


def test_combine_keeps_the_first_insertion_order():
    out = _combine([{"a": 1.0, "b": 1.0}, {"c": 1.0, "a": 1.0}], [1.0, 2.0])
    assert list(out.items()) == [("a", 3.0), ("b", 1.0), ("c", 2.0)]
    # a NaN amplitude is not skipped, but its terms fail the magnitude test
    assert _combine([{"a": 1.0}, {"a": 1.0, "b": 1.0}], [math.nan, 1.0]) == {"b": 1.0}


def test_combine_of_an_amplitude_array_gives_plain_complex_coefficients():
    gens = [{TAU: 1 + 0j, TAU_DAG: -1 + 0j}, {(("b", 1),): 1 + 0j}]
    out = _combine(gens, np.array([0.25, -0.5]))
    assert out == {TAU: 0.25 + 0j, TAU_DAG: -0.25 + 0j, (("b", 1),): -0.5 + 0j}
    assert {type(v) for v in out.values()} == {complex}


@pytest.fixture
def fake_t2(monkeypatch):
    calls = []

    def compute_t2(problem, kind):
        calls.append((problem, kind))
        return problem.t2

    monkeypatch.setattr(amplitudes, "compute_t2", compute_t2)
    return calls


def test_amplitude_lookup_of_a_2x2x2x2_array(fake_t2):
    t2 = np.arange(16, dtype=float).reshape(2, 2, 2, 2) / 100 - 0.05
    problem = SimpleNamespace(t2=t2)
    table = _amplitude_lookup(problem, "ccd_screened")
    assert fake_t2 == [(problem, "ccd_screened")]
    items = list(table.items())
    assert len(items) == 16
    # the table holds the amplitudes themselves; the run seeds with their negatives
    assert items[0] == (((4, 1), (5, 1), (0, 0), (1, 0)), t2[0, 0, 0, 0])
    assert items[1] == (((4, 1), (7, 1), (0, 0), (1, 0)), t2[0, 0, 0, 1])
    assert items[-1] == (((6, 1), (7, 1), (2, 0), (3, 0)), t2[1, 1, 1, 1])
    assert all(type(v) is float for v in table.values())
    # a non-contiguous or integer array is read element by element with the same values
    assert _amplitude_lookup(SimpleNamespace(t2=np.asfortranarray(t2)), "x") == table
    assert _amplitude_lookup(SimpleNamespace(t2=np.ones((1, 1, 1, 1), int)), "x") == {
        ((2, 1), (3, 1), (0, 0), (1, 0)): 1.0}


def test_amplitude_lookup_all_doubles_computes_nothing(fake_t2):
    assert _amplitude_lookup(None, "all_doubles") == {} and fake_t2 == []


def test_amplitude_lookup_needs_four_axes(fake_t2):
    with pytest.raises(ValueError, match="unpack"):
        _amplitude_lookup(SimpleNamespace(t2=np.zeros((2, 2, 2))), "mp2_screened")


EPS = np.array([-2.0, -1.0, 0.5, 0.75, 0.75])


@pytest.mark.parametrize("term, expected", [
    (((4, 1), (7, 1), (0, 0), (3, 0)), 0.5 + 0.75 + 2.0 + 1.0),
    (((5, 1), (4, 1), (1, 0), (0, 0)), 1.0 + 4.0),
    (((6, 1), (9, 1), (2, 0), (3, 0)), 1.5 + 2.0),
    ((), 0.0),
    (((4, 2), (0, 7)), 0.0),
    (((2, 1),), -1.0),
])
def test_mp_denominator(term, expected):
    value = _mp_denominator(term, EPS)
    assert value == expected and type(value) is float
    assert _mp_denominator(excit_term=term, eps=list(EPS)) == expected


# ---------------------------------------------------------------- projective solve on synthetic backends


class Scripted(Backend):
    """A backend whose transform returns its input unchanged and whose product of a probe with
    the transformed operator is the mapping `products(iteration, probe_term)`; it records every
    call and refuses to give reference values."""

    name = "scripted"

    def __init__(self, products):
        self.products, self.calls, self.iteration = products, [], 0

    def similarity_transform(self, h, generator, **kwargs):
        self.iteration += 1
        self.calls.append(("similarity_transform", h, generator, kwargs))
        return {"hbar": self.iteration}

    def multiply(self, a, b):
        self.calls.append(("multiply", a, b))
        (term,) = a
        return self.products(self.iteration, term)

    def hf_expectation(self, h, occupied):
        raise AssertionError("the solve reads reference values itself")


def excitation(k):
    return ((4 + 2 * k, 1), (5 + 2 * k, 1), (0, 0), (1, 0))


def scripted_problem(eps=(-1.0, 0.0, 0.5, 1.0, 1.5, 2.0)):
    return SimpleNamespace(extras={"eps": list(eps)}, hamiltonian=SimpleNamespace(terms={(): 0.5}))


def solve(products, n=2, theta=None, tol=1e-6, problem=None, **kwargs):
    backend = Scripted(products)
    terms = [excitation(k) for k in range(n)]
    gens = [{t: 1 + 0j} for t in terms]
    theta = np.zeros(n) if theta is None else theta
    out = _projective_solve(problem or scripted_problem(), backend, gens, terms, {0, 1}, theta, tol, **kwargs)
    return out, backend


def constant(values):
    """Products whose residual is values[iteration - 1][k] (a constant term)."""
    return lambda it, term: {(): values[it - 1][(term[3][0] - 4) // 2]}


def test_max_iter_zero_makes_no_backend_call():
    theta = np.array([0.1, 0.2])
    (out, history, it), backend = solve(constant([]), theta=theta, max_iter=0)
    assert backend.calls == [] and history == [] and it == 0
    assert np.array_equal(out, theta) and out is not theta


def test_converged_at_the_first_iteration_returns_the_start_amplitudes():
    theta = np.array([0.1, 0.2])
    (out, history, it), backend = solve(constant([[3e-7, 4e-7]]), theta=theta)
    assert it == 1 and history == [pytest.approx(5e-7)] and type(history[0]) is float
    assert np.array_equal(out, theta) and out is not theta
    names = [c[0] for c in backend.calls]
    assert names == ["similarity_transform", "multiply", "multiply"]
    _, h, sigma, kwargs = backend.calls[0]
    assert h == {(): 0.5} and kwargs == {"n_comm": 6, "max_body": None}
    assert sigma == {excitation(0): 0.1 + 0j, excitation(1): 0.2 + 0j}
    assert [c[1] for c in backend.calls[1:]] == [_adjoint_term(excitation(0)), _adjoint_term(excitation(1))]
    assert all(c[2] == {"hbar": 1} for c in backend.calls[1:])


@pytest.mark.parametrize("tol", [0, -1.0])
def test_non_positive_tolerance_runs_every_iteration_and_updates_after_the_last(tol):
    res = [[0.2, -0.1], [0.1, 0.05], [0.01, 0.02]]
    (out, history, it), backend = solve(constant(res), tol=tol, max_iter=3, damping=0.5)
    denom = np.array([_mp_denominator(excitation(k), np.array([-1.0, 0.0, 0.5, 1.0, 1.5, 2.0])) for k in range(2)])
    theta = np.zeros(2)
    for r in res:
        theta = theta + (0.5 * np.array(r)) / denom
    assert it == 3 and len(history) == 3 and np.array_equal(out, theta)
    assert history == [float(np.linalg.norm(r)) for r in res]
    assert [c[0] for c in backend.calls].count("similarity_transform") == 3


@pytest.mark.parametrize("eps, denominator", [
    ((0.0, 0.0, 0.0), 0.001),
    ((0.0, 0.0004, 0.0), -0.001),
    ((0.0, 0.0, 0.0005), 0.001),
    ((-0.0005, 0.0, 0.0), 0.001),
    ((0.0, 0.0, 0.0005 + 1e-12), 0.001 + 2e-12),
    ((0.0, 0.0005, 0.0), -0.001),
    ((0.0, 0.001, 0.0), -0.001),
    ((-0.5, 0.0, 0.25), 1.0),
])
def test_denominator_floor(eps, denominator):
    # one generator a+ b+ j i with a, b on orbital 2 and i, j on orbitals 0 and 1
    term = ((4, 1), (5, 1), (0, 0), (2, 0))
    backend = Scripted(lambda it, t: {(): 1e-3})
    out, _, _ = _projective_solve(scripted_problem(eps), backend, [{term: 1.0}], [term], {0, 1}, np.zeros(1), -1,
                                  max_iter=1)
    assert out[0] == pytest.approx(1e-3 / denominator, rel=1e-9)


def test_alpha_and_beta_spin_orbitals_share_the_orbital_energy():
    eps = np.array([-1.25, 0.375])
    assert _mp_denominator(((2, 1), (3, 1), (0, 0), (1, 0)), eps) == 2 * 0.375 + 2 * 1.25
    assert _mp_denominator(((3, 1), (2, 0)), eps) == 0.0


def test_caller_arrays_and_problem_are_not_changed():
    theta = np.array([0.1, -0.2])
    problem = scripted_problem()
    terms = [excitation(0), excitation(1)]
    gens = [{t: 1 + 0j} for t in terms]
    _projective_solve(problem, Scripted(constant([[0.1, 0.1]] * 3)), gens, terms, {0, 1}, theta, 0, max_iter=3)
    assert list(theta) == [0.1, -0.2] and problem.extras == scripted_problem().extras
    assert terms == [excitation(0), excitation(1)] and gens == [{t: 1 + 0j} for t in terms]


def test_residual_is_read_by_the_host_rule_from_the_product():
    # occupied {0, 1, 2, 3}: the constant and the occupied diagonal terms with their coefficients
    # (no reordering sign for two and three bodies), real parts only; terms on an unoccupied mode
    # and off-diagonal terms count nothing.
    product = {
        (): 0.25 + 7j,
        ((1, 1), (1, 0)): 0.5,
        ((3, 1), (2, 1), (3, 0), (2, 0)): 2.0 + 1j,
        ((3, 1), (2, 1), (1, 1), (3, 0), (2, 0), (1, 0)): 16.0,
        ((4, 1), (4, 0)): 100.0,
        ((4, 1), (3, 1), (4, 0), (3, 0)): 100.0,
        ((1, 1), (0, 0)): 100.0,
        ((2, 1), (1, 1), (1, 0)): 100.0,
    }
    term = excitation(0)
    backend = Scripted(lambda it, t: product)
    _, history, _ = _projective_solve(scripted_problem(), backend, [{term: 1.0}], [term], {0, 1, 2, 3}, [0.0], 100)
    assert history == [0.25 + 0.5 + 2.0 + 16.0]


def test_residual_of_any_mapping_and_any_number_type():
    class Product(dict):
        pass

    term = excitation(0)
    backend = Scripted(lambda it, t: Product({(): np.complex128(0.5 - 1j), ((0, 1), (0, 0)): np.float64(0.25)}))
    _, history, _ = _projective_solve(scripted_problem(), backend, [{term: 1.0}], [term], {0}, [0.0], 1.0)
    assert history == [0.75]


@pytest.mark.parametrize("products, max_iter, message", [
    (lambda it, t: {(): math.nan}, 3, "KESSARY projective solve: a residual is not finite at iteration 1"),
    (lambda it, t: {(): 0.1 if it == 1 else -math.inf}, 3,
     "KESSARY projective solve: a residual is not finite at iteration 2"),
    (lambda it, t: {(): 1e150}, 2, "KESSARY projective solve: an amplitude is not finite at iteration 1"),
])
def test_a_blown_up_solve_is_an_error(products, max_iter, message):
    with pytest.raises(RuntimeError) as info:
        solve(products, n=1, max_iter=max_iter, tol=1e-6, damping=1e200)
    assert str(info.value) == message


@pytest.mark.parametrize("theta, max_iter", [([0.1], 50), ([0.1, 0.2, 0.3], 50), ([0.1], 0)])
def test_amplitudes_that_do_not_match_the_residuals_are_refused_before_any_transform(theta, max_iter):
    # the first residual norm would pass the tolerance at once
    backend = Scripted(constant([[0.0, 0.0]]))
    terms = [excitation(0), excitation(1)]
    with pytest.raises(ValueError) as info:
        _projective_solve(scripted_problem(), backend, [{t: 1 + 0j} for t in terms], terms, {0, 1},
                          np.array(theta), 1e-6, max_iter=max_iter)
    assert str(info.value) == f"theta has {len(theta)} amplitudes for 2 residuals" and backend.calls == []


def test_non_finite_start_amplitudes_are_refused():
    with pytest.raises(RuntimeError, match="starting amplitudes are not finite"):
        solve(constant([[0.0]]), n=1, theta=np.array([math.nan]))
    (out, history, it), _ = solve(constant([]), n=1, theta=np.array([math.nan]), max_iter=0)
    assert math.isnan(out[0]) and it == 0


@pytest.mark.parametrize("kwargs, passed", [({"n_comm": 6.7}, 6), ({"n_comm": True}, 1), ({}, 6),
                                            ({"n_comm": np.int64(3)}, 3)])
def test_n_comm_conversion(kwargs, passed):
    _, backend = solve(constant([[0.0]]), n=1, **kwargs)
    assert backend.calls[0][3]["n_comm"] == passed and type(backend.calls[0][3]["n_comm"]) is int


@pytest.mark.parametrize("kwargs, name", [({"n_comm": "6"}, "n_comm"), ({"max_iter": None}, "max_iter"),
                                          ({"damping": "1"}, "damping")])
def test_non_numbers_are_refused_by_name(kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        solve(constant([[0.0]]), n=1, **kwargs)


def test_preparation_errors_come_before_any_backend_call():
    backend = Scripted(constant([[0.0]]))
    with pytest.raises(KeyError, match="eps"):
        _projective_solve(SimpleNamespace(extras={}, hamiltonian=None), backend, [{}], [excitation(0)], set(), [0.0],
                          1.0)
    with pytest.raises(TypeError, match="excit_term"):
        _projective_solve(scripted_problem(), backend, [{}], [list(excitation(0))], set(), [0.0], 1.0)
    assert backend.calls == []
    with pytest.raises(TypeError):
        _projective_solve(scripted_problem(), backend, [{}], [excitation(0)], set(), [0.0])
    with pytest.raises(TypeError):
        _projective_solve(scripted_problem(), backend, [{}], [excitation(0)], set(), [0.0], 1.0, 6, 50, 1.0, 0)


# ---------------------------------------------------------------- run against recording collaborators


class Recorder(RecordingBackend):
    def transformed(self):
        return {"hbar": len(self.log)}

    def multiply(self, a, b):
        self.log.append(("multiply", a, b))
        return {(): 0.0}


def pool_generators():
    """Two opposite-spin doubles of a problem with two occupied and two virtual orbitals, and a
    generator without an excitation branch (its creator is occupied)."""
    gens = []
    for tau in (((4, 1), (5, 1), (0, 0), (1, 0)), ((6, 1), (7, 1), (2, 0), (3, 0))):
        (dag,) = _adjoint_term(tau)
        gens.append({dag: -1 + 0j, tau: 1 + 0j})
    return gens + [{((2, 1), (1, 0)): 1 + 0j}]


def fake_problem(**kw):
    fields = dict(hamiltonian=SimpleNamespace(terms={(): 0.5, ((0, 1), (0, 0)): -1.0}), n_orb=4, n_elec=4,
                  n_core=0, n_act=2, n_vir=2, n_act_elec=2, occupied={0, 1, 2, 3}, spin_2s=0, e_ref=-1.25,
                  extras={"eps": [-1.0, -0.5, 0.5, 1.0]})
    fields.update(kw)
    return SimpleNamespace(**fields)


@pytest.fixture
def env(monkeypatch):
    log = Log()
    state = SimpleNamespace(log=log, pool=pool_generators(),
                            table={((4, 1), (5, 1), (0, 0), (1, 0)): 0.25, ((6, 1), (7, 1), (2, 0), (3, 0)): -0.5})

    def pool(problem, **kwargs):
        log.append(("screened_doubles_pool", problem, kwargs))
        return state.pool

    def lookup(problem, kind):
        log.append(("_amplitude_lookup", problem, kind))
        return state.table

    def solve(*args, **kwargs):
        log.append(("_projective_solve", args, kwargs))
        return np.array([0.125, 0.0625]), [0.5, np.float64(1e-7)], 2

    def downfold(op, problem):
        result = {"projected": op}
        log.append(("downfold_to_active", op, problem, result))
        return result

    def fci(op, n_spinorb, n_elec, **kwargs):
        log.append(("fci_energy", op, n_spinorb, n_elec, kwargs))
        return -2.5

    monkeypatch.setattr(ks, "screened_doubles_pool", pool)
    monkeypatch.setattr(ks, "_amplitude_lookup", lookup)
    monkeypatch.setattr(ks, "_projective_solve", solve)
    monkeypatch.setattr(ks, "downfold_to_active", downfold)
    monkeypatch.setattr(ks, "fci_energy", fci)
    return state


def run(opts, problem=None, log=None):
    return KESSARY(opts).run(problem or fake_problem(), Recorder(log if log is not None else Log()))


def test_projective_path_sequence(env):
    problem = fake_problem()
    result = KESSARY(defaults()).run(problem, Recorder(env.log))
    log = env.log
    assert log.names() == ["screened_doubles_pool", "_amplitude_lookup", "_projective_solve",
                           "similarity_transform", "downfold_to_active", "fci_energy"]
    assert log[0] == ("screened_doubles_pool", problem, {"kind": "ccsd_screened", "tol": 0.001})
    assert log[1] == ("_amplitude_lookup", problem, "ccsd_screened")
    args, kwargs = log[2][1], log[2][2]
    assert kwargs == {"n_comm": 6} and len(args) == 7
    assert args[0] is problem and args[2] == env.pool[:2] and args[2][0] is env.pool[0]
    assert args[3] == [((4, 1), (5, 1), (0, 0), (1, 0)), ((6, 1), (7, 1), (2, 0), (3, 0))]
    assert args[4] is problem.occupied and args[6] == 1e-6 and type(args[6]) is float
    # the seed is the negated table value: -t2
    assert args[5].dtype == np.float64 and list(args[5]) == [-0.25, 0.5]
    _, H, sigma, kwargs = log[3]
    assert H == problem.hamiltonian.terms and H is not problem.hamiltonian.terms
    assert sigma == _combine(env.pool[:2], [0.125, 0.0625]) and kwargs == {"n_comm": 6, "max_body": None}
    assert log[4][1] == {"hbar": 4} and log[5] == ("fci_energy", log[4][3], 4, 2, {"two_s": 0})

    assert type(result) is Result and result.method == "kessary" and result.backend == "mock"
    assert result.effective_hamiltonian is log[4][3] and result.energy == -2.5 and result.reference_energy == -1.25
    obs = result.observables
    assert list(obs) == ["pool_size", "n_amplitudes", "seed_norm", "theta_norm", "projective_iterations",
                         "residual_history", "final_residual"]
    assert obs["pool_size"] == 3 and obs["n_amplitudes"] == 2
    assert obs["seed_norm"] == pytest.approx(math.hypot(0.25, 0.5)) and type(obs["seed_norm"]) is float
    assert obs["theta_norm"] == pytest.approx(math.hypot(0.125, 0.0625))
    assert obs["projective_iterations"] == 2 and obs["residual_history"] == [0.5, 1e-7]
    assert all(type(v) is float for v in obs["residual_history"]) and obs["final_residual"] == 1e-7


@pytest.mark.parametrize("spin, asked", [(2, {"two_s": 2}), (None, {})])
def test_the_solve_asks_for_the_spin_the_problem_names(env, spin, asked):
    fields = vars(fake_problem(spin_2s=spin))
    if spin is None:
        del fields["spin_2s"]  # a stand-in problem that names no spin: the three-argument solve
    run(defaults(), problem=SimpleNamespace(**fields), log=env.log)
    assert [c[2:] for c in env.log if c[0] == "fci_energy"] == [(4, 2, asked)]


@pytest.mark.parametrize("tol", [0, 0.0, -1e-3, None, "absent", math.nan])
def test_one_shot_fold(env, tol):
    opts = defaults(kessary_residual_tol=tol)
    if tol == "absent":
        del opts["kessary_residual_tol"]
    result = run(opts, log=env.log)
    assert "_projective_solve" not in env.log.names()
    _, _, sigma, _ = env.log[2]
    assert sigma == _combine(env.pool[:2], [-0.25, 0.5])
    obs = result.observables
    assert obs["projective_iterations"] == 0 and obs["residual_history"] == [] and obs["final_residual"] is None
    assert obs["theta_norm"] == obs["seed_norm"]


def test_options_read_in_order(env):
    opts = RecordingOptions(defaults())
    run(opts)
    assert opts.reads == [("get", "kessary_order", 2), ("get", "generator_pool", "mp2_screened"), ("[]", "pool_tol"),
                          ("get", "generator_pool", "mp2_screened"), ("get", "kessary_residual_tol", 0.0),
                          ("get", "kessary_bch_order", 6), ("get", "solve_fci", True)]


def test_fallbacks_of_a_mapping_without_registry_keys(env):
    result = run({"pool_tol": 0.5, "kessary_bch_order": 3.9}, log=env.log)
    assert env.log[0][2] == {"kind": "mp2_screened", "tol": 0.5} and env.log[1][2] == "mp2_screened"
    assert env.log[2][3] == {"n_comm": 3, "max_body": None}
    assert result.observables["projective_iterations"] == 0 and result.energy == -2.5


@pytest.mark.parametrize("order", [3, "3", 1.0])
def test_only_doubles(env, order):
    with pytest.raises(NotImplementedError) as info:
        run(defaults(kessary_order=order))
    assert str(info.value) == ORDER_MSG + str(order) and env.log == []


def test_order_absent_or_convertible_to_two(env):
    opts = defaults(kessary_order=2.7)
    run(opts)
    del opts["kessary_order"]
    run(opts)
    assert env.log.names().count("fci_energy") == 2


@pytest.mark.parametrize("pool, message", [([], POOL_MSG), ([{((2, 1), (1, 0)): 1.0}, {(): 1.0}], NO_EXTERNAL_MSG)])
def test_pool_errors(env, pool, message):
    env.pool = pool
    with pytest.raises(RuntimeError) as info:
        run(defaults())
    assert str(info.value) == message
    assert env.log.names() == (["screened_doubles_pool"] if not pool else ["screened_doubles_pool", "_amplitude_lookup"])


def test_missing_pool_tol_is_a_key_error(env):
    opts = defaults()
    del opts["pool_tol"]
    with pytest.raises(KeyError) as info:
        run(opts)
    assert info.value.args == ("pool_tol",) and env.log == []


def test_solve_fci_off(env):
    result = run(defaults(solve_fci=False), log=env.log)
    assert result.energy is None and "fci_energy" not in env.log.names()
    assert result.effective_hamiltonian == {"projected": {"hbar": 4}}


def test_unknown_terms_seed_at_zero(env):
    env.table = {}
    run(defaults(generator_pool="all_doubles"))
    assert list(env.log[2][1][5]) == [0.0, 0.0]


# ---------------------------------------------------------------- real molecules

from velnor.backends.corvath import Corvath  # noqa: E402
from velnor.backends.halvery import Halvery  # noqa: E402

MOLECULES = {
    "h2_631g": dict(atom="H 0 0 0; H 0 0 0.74", basis="6-31g", geometry=[("H", (0, 0, 0)), ("H", (0, 0, 0.74))],
                    options={}, recovered=0.985),
    # a coarser pool and transform keep the run short
    "lih_sto3g": dict(atom="Li 0 0 0; H 0 0 1.6", basis="sto-3g", geometry=[("Li", (0, 0, 0)), ("H", (0, 0, 1.6))],
                      options={"pool_tol": 0.01, "kessary_bch_order": 4}, recovered=0.97),
}


def build(spec):
    from pyscf import fci, gto, lib, mcscf, scf

    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    lib.num_threads(1)
    calc = Calculation.from_blocks({"geometry": spec["geometry"]},
                                   {"basis": spec["basis"], "active_space": "manual", "n_act": 2, "n_act_elec": 2,
                                    "orbital_opt": False}, {})
    problem = build_problem(calc)
    mf = scf.RHF(gto.M(atom=spec["atom"], basis=spec["basis"], verbose=0)).run()
    cas = mcscf.CASCI(mf, 2, 2)
    cas.verbose = 0
    e_casci = cas.kernel(problem.extras["mo_coeff"])[0]
    e_fci = fci.FCI(mf).kernel()[0]
    return calc, problem, e_casci, e_fci


@pytest.fixture(scope="module", params=sorted(MOLECULES))
def molecule(request):
    spec = MOLECULES[request.param]
    calc, problem, e_casci, e_fci = build(spec)
    opts = dict(calc.rem, **spec["options"])
    seen = {}
    real = ks._projective_solve

    def keep(*args, **kwargs):
        seen["args"], seen["kwargs"] = args, kwargs
        seen["out"] = real(*args, **kwargs)
        return seen["out"]

    ks._projective_solve = keep
    try:
        result = KESSARY(opts).run(problem, Corvath())
    finally:
        ks._projective_solve = real
    one_shot = KESSARY(dict(opts, kessary_residual_tol=0)).run(problem, Corvath())
    return SimpleNamespace(name=request.param, calc=calc, problem=problem, e_casci=e_casci, e_fci=e_fci,
                           result=result, one_shot=one_shot, opts=opts, solve=seen, recovered=spec["recovered"])


def test_residuals_fall_and_the_returned_amplitudes_meet_the_tolerance(molecule):
    obs = molecule.result.observables
    history = obs["residual_history"]
    assert 3 <= obs["projective_iterations"] == len(history) < 50
    assert all(b < a for a, b in zip(history, history[1:]))
    assert obs["final_residual"] == history[-1] < 1e-6
    # a fresh measurement at the returned amplitudes
    args, kwargs = molecule.solve["args"], molecule.solve["kwargs"]
    theta = molecule.solve["out"][0]
    _, again, it = _projective_solve(*args[:5], theta, args[6], max_iter=1, **kwargs)
    assert it == 1 and again[0] == pytest.approx(history[-1], rel=1e-9)
    assert obs["theta_norm"] == pytest.approx(np.linalg.norm(theta)) and obs["theta_norm"] != obs["seed_norm"]


@pytest.mark.parametrize("fold", ["one_shot", "result"])
def test_energy_lies_between_fci_and_casci(molecule, fold):
    """The one-shot fold (no projective iteration) and the solved one both lie below CASCI and
    recover the molecule's share of the gap to FCI."""
    r = getattr(molecule, fold)
    gap = molecule.e_casci - molecule.e_fci
    assert (r.observables["projective_iterations"] == 0) is (fold == "one_shot")
    assert molecule.e_fci < r.energy < molecule.e_casci
    assert (molecule.e_casci - r.energy) / gap > molecule.recovered
    assert r.reference_energy == molecule.problem.e_ref and r.backend == "cpu" and r.method == "kessary"


def test_one_shot_fold_is_the_transform_with_the_seed_amplitudes(molecule):
    """The one-shot energy against dense matrices: the lowest eigenvalue of the six-commutator
    series of e^{-sigma} H e^{sigma} (and, more loosely, of the exact transform), restricted to
    the determinants with the external spin-orbitals at their reference occupation."""
    if molecule.name != "h2_631g":
        pytest.skip("dense reference on the smallest problem only")
    import openfermion as of
    from scipy.linalg import expm

    p, result = molecule.problem, molecule.one_shot
    gens = ks.screened_doubles_pool(p, kind="ccsd_screened", tol=molecule.opts["pool_tol"])
    table = _amplitude_lookup(p, "ccsd_screened")
    seeds = [-table[_excitation_term(g, p.occupied)] for g in gens]
    n = 2 * p.n_orb

    def dense(op):
        fo = of.FermionOperator()
        fo.terms = dict(op)
        return of.get_sparse_operator(fo, n_qubits=n).toarray()

    H, S = dense(p.hamiltonian.terms), dense(_combine(gens, seeds))
    series, nested = H.copy(), H.copy()
    for k in range(1, 7):
        nested = nested @ S - S @ nested
        series = series + nested / math.factorial(k)
    lo, hi = 2 * p.n_core, 2 * (p.n_core + p.n_act)

    def allowed(index):
        occ = {q for q in range(n) if index >> (n - 1 - q) & 1}
        external = {q for q in range(n) if not lo <= q < hi}
        return len(occ) == p.n_elec and occ & external == p.occupied & external

    keep = np.ix_(*[[i for i in range(2 ** n) if allowed(i)]] * 2)
    assert result.energy == pytest.approx(np.linalg.eigvalsh(series[keep])[0], abs=1e-10)
    assert result.energy == pytest.approx(np.linalg.eigvalsh((expm(-S) @ H @ expm(S))[keep])[0], abs=1e-6)
    assert result.observables["theta_norm"] == result.observables["seed_norm"] == pytest.approx(
        np.linalg.norm(seeds))


class ExactValues(Corvath):
    """The CPU backend with exact reference-determinant values: a normal-ordered diagonal k-body
    term counts (-1)^(k(k-1)/2) times its coefficient."""

    def hf_expectation(self, h, occupied):
        total = 0j
        for term, c in self.normal_order(h).items():
            cre = sorted(m for m, a in term if a == 1)
            if cre == sorted(m for m, a in term if a == 0) and set(cre) <= set(occupied):
                k = len(cre)
                total += (-1) ** (k * (k - 1) // 2) * c
        return total


class NegatedValues(Corvath):
    def hf_expectation(self, h, occupied):
        return -super().hf_expectation(h, occupied)


@pytest.fixture(scope="module")
def short_solves():
    """Three iterations from the seed amplitudes on H2/6-31G with three commutators, on the
    reference backend, the CPU backend, the GPU operator backend on host arrays and two stand-ins
    whose reference values differ."""
    calc, problem, _, _ = build(MOLECULES["h2_631g"])
    gens = ks.screened_doubles_pool(problem, kind="ccsd_screened", tol=1e-3)
    terms = [_excitation_term(g, problem.occupied) for g in gens]
    table = _amplitude_lookup(problem, "ccsd_screened")
    theta = np.array([-table[t] for t in terms])
    out = {}
    for backend in (Halvery(), Corvath(), ExactValues(), NegatedValues(), HostDravik()):
        out[type(backend).__name__] = _projective_solve(problem, backend, gens, terms, problem.occupied, theta, 0,
                                                        n_comm=3, max_iter=3)
    return SimpleNamespace(problem=problem, gens=gens, terms=terms, theta=theta, out=out)


@pytest.mark.parametrize("name", ["Corvath", "ExactValues", "NegatedValues", "HostDravik"])
def test_the_step_is_the_same_on_every_backend(short_solves, name):
    ref_theta, ref_history, ref_it = short_solves.out["Halvery"]
    theta, history, it = short_solves.out[name]
    assert it == ref_it == 3
    assert history == pytest.approx(ref_history, rel=1e-7, abs=1e-10)
    assert theta == pytest.approx(ref_theta, rel=1e-7, abs=1e-10)
    assert all(b < a for a, b in zip(history, history[1:]))


def test_residuals_equal_the_reference_backends_host_values(short_solves):
    """The residual vector of the first iteration, formed as the reference backend's value of the
    probe products, has the norm the solve reports."""
    backend = Halvery()
    p = short_solves.problem
    sigma = _combine(short_solves.gens, short_solves.theta)
    hbar = backend.similarity_transform(dict(p.hamiltonian.terms), sigma, n_comm=3, max_body=None)
    r = [backend.hf_expectation(backend.multiply(_adjoint_term(t), hbar), p.occupied).real
         for t in short_solves.terms]
    assert short_solves.out["Halvery"][1][0] == pytest.approx(float(np.linalg.norm(r)), rel=1e-13)


def test_one_double_is_seeded_with_its_cluster_amplitude():
    """The seed is -t2 (PySCF's CCSD amplitude), and the projective solve moves it only to the
    exact angle atan(t2) of the two-determinant ground state: the one-shot fold is then FCI to
    the square of that small difference."""
    h2 = h2_one_double()
    calc, p, t2, e_fci = h2.calc, h2.problem, h2.t2, h2.e_fci
    one_shot = KESSARY(dict(calc.rem, kessary_residual_tol=0)).run(p, Corvath())
    solved = KESSARY(dict(calc.rem)).run(p, Corvath())
    assert one_shot.observables["n_amplitudes"] == 1
    assert one_shot.observables["seed_norm"] == pytest.approx(abs(t2), rel=1e-6)
    assert solved.observables["theta_norm"] == pytest.approx(math.atan(abs(t2)), abs=1e-5)
    assert one_shot.energy == pytest.approx(e_fci, abs=1e-6) and solved.energy == pytest.approx(e_fci, abs=1e-8)


@pytest.mark.parametrize("molecule, basis, n_act, pool_size, iterations, capped", [
    ("H 0 0 0\nH 0 0 0.74", "6-31g", 2, 4, 9, False),
    # stretched, the Jacobi step overshoots and shrinks the residual only slowly: 50 iterations
    ("H 0 0 0\nH 0 0 3.4", "sto-3g", 1, 1, 50, True),
])
def test_velnor_run_end_to_end(tmp_path, capsys, molecule, basis, n_act, pool_size, iterations, capped):
    report, doc = velnor_run(tmp_path, capsys, f"0 1\n{molecule}", method="kessary", basis=basis, backend="cpu",
                             active_space="manual", n_act=n_act, n_act_elec=2, orbital_opt="false")
    obs = doc["observables"]
    assert "method             kessary" in report and "backend            cpu" in report
    assert f"pool_size: {pool_size}\n" in report
    assert obs["projective_iterations"] == iterations == len(obs["residual_history"])
    unconverged = [w for w in doc["warnings"] if "did not converge" in w]
    assert doc["energy_converged"] is not capped and doc["energy"] is not None
    if not capped:
        assert unconverged == [] and "not converged" not in report and obs["final_residual"] < 1e-6
        return
    expected = (f"KESSARY did not converge: residual norm {obs['final_residual']:.3e} after 50 iterations (the cap), "
                "not below kessary_residual_tol 1e-06")
    assert obs["final_residual"] >= 1e-6 and unconverged == [expected]
    assert expected in report and "Ha (not converged in KESSARY's iterations)" in report


def test_each_iteration_is_told_with_its_residual():
    from velnor import progress

    heard = []
    with progress.listening(heard.append):
        (_, history, it), _ = solve(constant([[0.3, 0.4], [3e-7, 4e-7]]))
    assert it == 2 and heard == ["KESSARY iteration 1: |residual| 5.000e-01", "KESSARY iteration 2: |residual| 5.000e-07"]


def test_a_transform_that_outgrows_the_memory_stops_the_run(tmp_path, capsys, monkeypatch):
    # A one-shot KESSARY on stretched N2 grows its nested commutators 13, 18 and 9 times an order
    # (3,231 terms, then 43,000, 785,000, 6.7 million): without the guard the fourth order takes
    # more than 20 GiB and the system ends the process.  With 64 MiB to spare it stops at the second.
    from velnor import cli, memory

    monkeypatch.setattr(memory, "available_memory", lambda: 64 * 2**20)
    path = tmp_path / "n2.in"
    path.write_text("$molecule\n0 1\nN 0 0 0\nN 0 0 2.0\n$end\n$rem\nmethod kessary\nbackend cpu\nbasis sto-3g\n"
                    "active_space manual\nn_act 4\nn_act_elec 4\norbital_opt false\nkessary_residual_tol 0\n"
                    "verbose 0\n$end\n")
    assert cli.main(["run", str(path)]) == 1
    err = capsys.readouterr().err
    assert re.fullmatch(r"velnor: error: out of memory in similarity_transform\(\) at order 2 of 6 \(\d+ terms in "
                        r"the nested commutator\): an operator of \d+ terms being built needs about [\d.]+ MiB more "
                        r"but 64\.0 MiB are available \(while running kessary on backend cpu, after: similarity "
                        r"transform order (1 of 6: \d+ terms|2 of 6: \d+% formed), .*\)\n", err), err


@pytest.mark.parametrize("backend, tol", [("cpu", 1e-3), ("openfermion", 0.0)])
def test_each_commutator_order_is_told_within_every_iteration(backend, tol):
    from velnor.backends.corvath import Corvath
    from velnor.backends.halvery import Halvery

    problem, calc = manual_problem([("Li", (0, 0, 0)), ("H", (0, 0, 1.6))], "sto-3g", 2, 2)
    opts = dict(calc.rem, kessary_residual_tol=tol, kessary_bch_order=2, generator_pool="ccsd_screened")
    b = {"openfermion": Halvery, "cpu": Corvath}[backend]()
    result, heard, orders = series_told(lambda: KESSARY(opts).run(problem, b))
    # a series of two orders for every iteration's transform and for the final fold, each before
    # the iteration line it leads to
    iterations = result.observables["projective_iterations"]
    assert iterations == (4 if tol else 0)
    assert [(k, n) for k, n, _ in orders] == [(1, 2), (2, 2)] * (iterations + 1)
    assert all(terms > 0 for *_, terms in orders)
    series = ["similarity transform order 1", "similarity transform order 2"]
    assert [line.split(" of ")[0].split(":")[0] for line in heard] == (
        sum(([*series, f"KESSARY iteration {k}"] for k in range(1, iterations + 1)), []) + series)
