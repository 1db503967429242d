"""CPU operator backend `Corvath`: the reference backend, dense matrices and a step-by-step model of
its operations as cross-checks; the whole-operation native route against the generic route."""
import cmath
import math
import os
import re
import struct
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
from helpers import (CUBIC, RecordingCalls, anti, closed_form_operator, dense_matrix, growing_series, hermitian_operator,
                     run_under_address_limit,
                     seconds_to_interrupt)
import scipy.linalg

import velnor.backends.corvath as cv
from velnor.backends.base import Backend
from velnor.backends.corvath import Corvath
from velnor.backends.halvery import Halvery

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
K = cv._kernel  # the bound kernel module
C = Corvath()
REF = Halvery()


# ---------------------------------------------------------------- dense reference

mat = dense_matrix


def rotated(op, gen, theta, n):
    g = mat(gen, n)
    return scipy.linalg.expm(-theta * g) @ mat(op, n) @ scipy.linalg.expm(theta * g)


def close(a, b, tol=1e-10):
    return max((abs(a.get(k, 0) - b.get(k, 0)) for k in set(a) | set(b)), default=0.0) <= tol


def exact(d):
    """The entries in order, with value types and bit patterns."""
    out = []
    for k, v in d.items():
        if isinstance(v, complex):
            bits = struct.pack("dd", v.real, v.imag)
        elif isinstance(v, float):
            bits = struct.pack("d", v)
        else:
            bits = repr(v)
        out.append((k, type(v), bits))
    return out


def same_bits(x, y):
    return struct.pack("d", x) == struct.pack("d", y)


# ---------------------------------------------------------------- operators

SINGLE = anti({((2, 1), (0, 0)): 1.0})
DOUBLE = anti({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0})
PHASE_DOUBLE = anti({((3, 1), (2, 1), (1, 0), (0, 0)): cmath.exp(0.7j)})   # |c| = 1: still cubic
MIXED = anti({((3, 1), (2, 1), (1, 0), (0, 0)): 0.6 + 0.8j, ((2, 1), (0, 0)): 0.3})  # not cubic
WIDE = anti({((5, 1), (4, 1), (1, 0), (0, 0)): 1.0})


def random_op(n, seed, n_terms=40, max_len=4, values="mixed"):
    """Random terms (not necessarily normal-ordered) with int, float and complex values."""
    rng = np.random.default_rng(seed)
    op = {(): 0.7}
    while len(op) < n_terms:
        k = int(rng.integers(1, max_len // 2 + 1)) * 2
        term = tuple((int(rng.integers(0, n)), int(rng.integers(0, 2))) for _ in range(k))
        x = rng.normal()
        kind = ("int", "float", "complex")[int(rng.integers(0, 3))] if values == "mixed" else values
        op[term] = {"int": int(round(3 * x)) or 1, "float": float(x), "complex": complex(x, rng.normal())}[kind]
    return op


# ---------------------------------------------------------------- molecules

def problem(geometry, basis="sto-3g"):
    from pyscf import lib
    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation

    lib.num_threads(1)
    molecule = {"geometry": geometry, "charge": 0, "multiplicity": 1}
    return build_problem(Calculation.from_blocks(
        molecule, {"basis": basis, "active_space": "full", "orbital_opt": False}, {}))


@pytest.fixture(scope="module")
def lih():
    return problem([("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.5949))])


@pytest.fixture(scope="module")
def h2o():
    return problem([("O", (0.0, 0.0, 0.1173)), ("H", (0.0, 0.7572, -0.4692)), ("H", (0.0, -0.7572, -0.4692))])


def excitations(p, limit=None):
    """Anti-Hermitian double and single excitations of the reference (coefficient 1), spread over the
    whole list of candidates."""
    occ = sorted(p.occupied)
    vir = [q for q in range(2 * p.n_orb) if q not in p.occupied]
    gens = []
    for i in occ:
        for a in vir:
            if i % 2 == a % 2:
                gens.append(anti({((a, 1), (i, 0)): 1.0}))
    for i in occ:
        for j in occ:
            for a in vir:
                for b in vir:
                    if j < i and b < a and (i + j) % 2 == (a + b) % 2:
                        gens.append(anti({((a, 1), (b, 1), (j, 0), (i, 0)): 1.0}))
    if limit and len(gens) > limit:
        gens = [gens[k * len(gens) // limit] for k in range(limit)]
    return gens


def homo_lumo_double(p, c=1.0):
    ne = p.n_elec
    return anti({((ne + 1, 1), (ne, 1), (ne - 1, 0), (ne - 2, 0)): c})


# ---------------------------------------------------------------- a step-by-step model of the operations

def model_normal_order(a):
    out = {}
    for term, coeff in a.items():
        for t, v in K.fast_normal_order(term).items():
            out[t] = out.get(t, 0.0) + complex(coeff) * v
    return {t: c for t, c in out.items() if abs(c) > 1e-12}


def model_cap(op, max_body):
    return op if max_body is None else {t: c for t, c in op.items() if len(t) <= 2 * max_body}


def model_similarity(h, g, n_comm, max_body):
    hbar, cur = dict(h), dict(h)
    for n in range(1, n_comm + 1):
        cur = model_cap(K.fast_comm(cur, g), max_body)
        fac = 1.0 / math.factorial(n)
        for t, c in cur.items():
            hbar[t] = hbar.get(t, 0.0) + fac * c
    return model_cap({t: c for t, c in hbar.items() if abs(c) > 1e-12}, max_body)


def model_closed_form(h, a, theta):
    cm = K.fast_comm(h, a)
    dcm = K.fast_comm(cm, a)
    tcm = K.fast_comm(dcm, a)
    qcm = K.fast_comm(tcm, a)
    s1, s2, k1, k2 = math.sin(theta), math.sin(theta + theta), math.cos(theta), math.cos(theta + theta)
    c1, c2 = (s2 - 8 * s1) / 6, (k2 - 16 * k1 + 15) / 12
    c3, c4 = (s2 - 2 * s1) / 6, (k2 - 4 * k1 + 3) / 12
    out = dict(h)
    for w, x in ((-c1, cm), (c2, dcm), (-c3, tcm), (c4, qcm)):
        if abs(w) < 1e-15:
            continue
        for t, v in x.items():
            out[t] = out.get(t, 0.0) + w * v
    return {t: c for t, c in out.items() if abs(c) > 1e-12}


def model_substepped(h, g, theta, max_body, substeps):
    eps = theta / substeps
    out = dict(h)
    for _ in range(substeps):
        cur, fac = dict(out), 1.0
        for n in range(1, 24):
            cur = K.fast_comm(cur, g)
            if max_body is not None:
                cur = model_cap(cur, max_body)
            if not cur:
                break
            fac = fac * (eps / n)
            added = 0.0
            for t, c in cur.items():
                out[t] = out.get(t, 0.0) + fac * c
                added += abs(fac * c)
            if added < 1e-14:
                break
        out = {t: c for t, c in out.items() if abs(c) > 1e-13}
    return model_cap(out, max_body)


class _Kernel:
    """A stand-in kernel module: the real functions, reached through another object (which turns the
    whole-operation route off) and counted."""

    def __init__(self, log=None):
        self.log = log if log is not None else []

    def __getattr__(self, name):
        f = getattr(K, name)

        def call(*args):
            self.log.append(name)
            return f(*args)
        return call


@pytest.fixture
def generic(monkeypatch):
    """Run operations on the generic route (module-level kernel replaced by a stand-in)."""
    def run(fn):
        with monkeypatch.context() as m:
            m.setattr(cv, "_kernel", _Kernel())
            return fn()
    return run


# ---------------------------------------------------------------- module and class

def test_module_and_class_shape():
    assert [k for k in vars(cv) if not k.startswith("__")] == [
        "math", "os", "sys", "Iterable", "Backend", "FermionOp", "_VENDOR_DIR", "_kernel", "_prune", "Corvath"]
    assert cv._VENDOR_DIR == os.path.join(os.path.dirname(os.path.dirname(cv.__file__)), "_vendor")
    assert K.__name__ == "_brennic" and os.path.dirname(K.__file__) == cv._VENDOR_DIR
    assert issubclass(Corvath, Backend) and type(Corvath) is type(Backend)
    assert Corvath.name == "cpu" and C.name == "cpu" and Corvath.__doc__
    assert [k for k in vars(Corvath) if not k.startswith("__") or k == "__init__"] == [
        "name", "__init__", "commutator", "multiply", "normal_order", "_truncate_body", "similarity_transform",
        "rotate_single", "_is_cubic_involution", "_rotate_closed_form", "_rotate_substepped", "hf_expectation",
        "gradient", "optimal_theta", "available"]
    assert isinstance(vars(Corvath)["_is_cubic_involution"], staticmethod)
    assert "majorana_real_cols" not in vars(Corvath)
    assert C.available() is True
    assert type(C._ref) is Halvery and vars(C) == {"_ref": C._ref}
    assert Corvath()._ref is not C._ref
    f = Corvath.rotate_single
    assert (f.__name__, f.__qualname__, f.__module__) == ("rotate_single", "Corvath.rotate_single",
                                                          "velnor.backends.corvath")


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          cwd=ROOT, env={**os.environ, "PYTHONPATH": ROOT}).stdout.split()


def test_loading_puts_vendor_folder_first_once():
    out = _run("""
        import os, sys
        vendor = os.path.join(os.path.abspath('velnor'), '_vendor')
        sys.path[:] = [p for p in sys.path if os.path.abspath(p or '.') != vendor]
        import velnor.backends.corvath as m
        print(sys.path[0] == m._VENDOR_DIR, sys.path.count(m._VENDOR_DIR), m.Corvath().available())
        print(sorted(x for x in ('openfermion', 'numpy', 'scipy') if x in sys.modules))
    """)
    assert out == ["True", "1", "True", "[]"]
    out = _run("""
        import importlib.util, os, sys
        here = os.path.dirname(importlib.util.find_spec('velnor.backends.corvath').origin)
        vendor = os.path.join(os.path.dirname(here), '_vendor')
        sys.path.append(vendor)
        before = list(sys.path)
        import velnor.backends.corvath as m
        print(m._VENDOR_DIR == vendor, sys.path == before)
    """)
    assert out == ["True", "True"]


def test_load_without_kernel():
    out = _run("""
        import sys
        sys.modules['_brennic'] = None   # the import fails with an ImportError
        import velnor.backends.corvath as m
        c = m.Corvath()
        print(m._kernel, c.available())
        def outcome(f):
            try:
                r = f()
            except AttributeError as e:
                return 'AttributeError:' + str(e).split()[-1]
            return 'ok'
        g = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
        h = {((0, 1), (0, 0)): 2.0, (): 1}
        calls = [lambda: c.commutator({}, {}), lambda: c.multiply({}, {}), lambda: c.normal_order(h),
                 lambda: c.normal_order({}), lambda: c.similarity_transform(h, g, n_comm=0, max_body=None),
                 lambda: c.similarity_transform(h, g, n_comm=1, max_body=None), lambda: c.gradient(h, g, {0}),
                 lambda: c.rotate_single(h, g, 0.1, max_body=None), lambda: c.rotate_single(h, g, 0.1, max_body=1),
                 lambda: c.hf_expectation(h, {0}), lambda: c.optimal_theta(h, g, {0}, 1),
                 lambda: c._truncate_body(h, 0), lambda: m._prune(h)]
        print(' '.join(outcome(f) for f in calls))
        print(c.normal_order({}), c.similarity_transform(h, g, n_comm=0, max_body=None) == h)
    """)
    assert out[:2] == ["None", "False"]
    assert out[2:15] == ["AttributeError:'fast_comm'", "AttributeError:'fast_mul'",
                         "AttributeError:'fast_normal_order'", "ok", "ok", "AttributeError:'fast_comm'",
                         "AttributeError:'fast_comm'", "AttributeError:'fast_mul'", "AttributeError:'fast_comm'",
                         "ok", "ok", "ok", "ok"]
    assert out[15:] == ["{}", "True"]


def test_interrupt_while_loading_the_kernel_is_not_swallowed():
    out = _run("""
        import sys
        class Interrupting:
            def find_spec(self, name, path=None, target=None):
                if name == '_brennic':
                    raise KeyboardInterrupt
        sys.meta_path.insert(0, Interrupting())
        try:
            import velnor.backends.corvath
        except KeyboardInterrupt:
            print('interrupted', 'velnor.backends.corvath' in sys.modules)
        del sys.meta_path[0]
        import velnor.backends.corvath as m
        print(m._kernel is not None, sys.path.count(m._VENDOR_DIR))
    """)
    assert out == ["interrupted", "False", "True", "1"]


def test_kernel_none_in_process(monkeypatch):
    monkeypatch.setattr(cv, "_kernel", None)
    h = {((0, 1), (0, 0)): 2.0, ((1, 1), (0, 0)): 0.5, (): 1}
    assert C.available() is False
    for call in [lambda: C.commutator({}, {}), lambda: C.multiply(h, h), lambda: C.normal_order(h),
                 lambda: C.similarity_transform(h, SINGLE, n_comm=2, max_body=None),
                 lambda: C.gradient(h, SINGLE, {0}), lambda: C.rotate_single(h, SINGLE, 0.1, max_body=None),
                 lambda: C._rotate_closed_form(h, SINGLE, 0.1), lambda: C._is_cubic_involution(SINGLE)]:
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'fast_"):
            call()
    assert C.normal_order({}) == {}
    assert C.similarity_transform(h, SINGLE, n_comm=0, max_body=None) == h
    assert C.hf_expectation(h, {0}) == 3 + 0j
    assert C.optimal_theta(h, SINGLE, {0}, 2) == REF.optimal_theta(h, SINGLE, {0}, 2)


# ---------------------------------------------------------------- primitives

def test_commutator_and_multiply_return_the_kernels_dicts(monkeypatch):
    a, b = hermitian_operator(4, 1), MIXED
    assert exact(C.commutator(a, b)) == exact(K.fast_comm(a, b))
    assert exact(C.multiply(a, b)) == exact(K.fast_mul(a, b))
    sentinel = {((9, 1),): "not pruned"}
    monkeypatch.setattr(cv, "_kernel", types.SimpleNamespace(fast_comm=lambda x, y: sentinel,
                                                             fast_mul=lambda x, y: sentinel))
    assert C.commutator(a, b) is sentinel and C.multiply(a, b) is sentinel


@pytest.mark.parametrize("seed", [0, 1])
def test_primitives_agree_with_reference_and_dense(seed):
    n = 5
    a, b = random_op(n, seed), random_op(n, seed + 10)
    for got, ref, dense in [(C.commutator(a, b), REF.commutator(a, b), mat(a, n) @ mat(b, n) - mat(b, n) @ mat(a, n)),
                            (C.multiply(a, b), REF.multiply(a, b), mat(a, n) @ mat(b, n)),
                            (C.normal_order(a), REF.normal_order(a), mat(a, n))]:
        assert close(got, ref, 1e-10)
        assert np.allclose(mat(got, n), dense, atol=1e-10)
        assert all(type(v) is complex for v in got.values())


def test_primitives_agree_with_reference_on_a_molecule(lih):
    h, g = dict(lih.hamiltonian.terms), homo_lumo_double(lih)
    assert close(C.commutator(h, g), REF.commutator(h, g), 1e-10)
    assert close(C.multiply(g, h), REF.multiply(g, h), 1e-10)
    shuffled = {tuple(reversed(t)): c for t, c in list(h.items())[::7]}   # out of normal order
    assert close(C.normal_order(shuffled), REF.normal_order(shuffled), 1e-10)


@pytest.mark.parametrize("route", ["native", "generic"])
def test_normal_order_edge_cases(route, generic):
    run = generic if route == "generic" else (lambda f: f())
    assert run(lambda: C.normal_order({})) == {}
    out = run(lambda: C.normal_order({(): 2}))
    assert out == {(): 2 + 0j} and type(out[()]) is complex
    assert run(lambda: C.normal_order({((3, 1), (3, 1)): 1.0})) == {}
    assert run(lambda: C.normal_order({((1, 0), (1, 1)): 2.0})) == {(): 2 + 0j, ((1, 1), (1, 0)): -2 + 0j}
    assert run(lambda: C.normal_order({((1, 1), (0, 0)): 1.5, ((0, 0), (1, 1)): 1.5})) == {}
    out = run(lambda: C.normal_order({((1, 1), (0, 0)): 1e-12, ((2, 1), (0, 0)): 1.5e-12, ((0, 0), (2, 1)): 0}))
    assert out == {((2, 1), (0, 0)): 1.5e-12 + 0j}


@pytest.mark.parametrize("seed", [2, 3])
def test_normal_order_matches_the_model_exactly(seed, generic):
    a = random_op(6, seed, n_terms=60, max_len=6)
    want = exact(model_normal_order(a))
    assert exact(C.normal_order(a)) == want
    assert exact(generic(lambda: C.normal_order(a))) == want


def test_prune_and_truncate_body():
    op = {(): 3, ((0, 1), (0, 0)): 1e-12, ((1, 1), (0, 0)): -2.5e-12, ((2, 1), (1, 1), (2, 0), (1, 0)): 1j}
    out = cv._prune(op)
    assert exact(out) == exact({(): 3, ((1, 1), (0, 0)): -2.5e-12, ((2, 1), (1, 1), (2, 0), (1, 0)): 1j})
    assert cv._prune(op, 2) == {(): 3} and cv._prune(op, tol=3) == {}
    kept = {(): 3}
    assert cv._prune(kept) is not kept and cv._prune(kept) == kept
    assert C._truncate_body(op, None) is op
    assert list(C._truncate_body(op, 0)) == [()]
    assert C._truncate_body(op, 2.7) == C._truncate_body(op, 2) == op
    assert list(C._truncate_body(op, 1)) == [(), ((0, 1), (0, 0)), ((1, 1), (0, 0))]
    assert C._truncate_body(op, -1) == {}
    with pytest.raises(TypeError, match=r"^Argument 'max_body' has incorrect type \(expected int, got str\)$"):
        C._truncate_body(op, "1")
    with pytest.raises(TypeError, match=r"^Argument 'tol' has incorrect type"):
        cv._prune(op, "1")


# ---------------------------------------------------------------- similarity transform

def test_similarity_transform_zero_and_empty_generator(monkeypatch):
    h = {((0, 1), (0, 0)): 3, ((5, 1), (5, 0)): 2.0, ((4, 1), (4, 0)): 1e-12, (): 7}
    out = C.similarity_transform(h, SINGLE, n_comm=0, max_body=None)
    assert exact(out) == exact({((0, 1), (0, 0)): 3, ((5, 1), (5, 0)): 2.0, (): 7}) and out is not h
    log = []
    monkeypatch.setattr(cv, "_kernel", _Kernel(log))
    out = C.similarity_transform(h, {}, n_comm=3, max_body=None)
    assert exact(out) == exact({((0, 1), (0, 0)): 3, ((5, 1), (5, 0)): 2.0, (): 7})
    assert log == ["fast_comm"]  # the series ends at the first empty commutator


@pytest.mark.parametrize("max_body", [None, 2, 1, 0])
def test_similarity_transform_matches_the_model_exactly(max_body, generic):
    h = random_op(6, 4, n_terms=50, max_len=4)
    g = {t: 0.3 * c for t, c in anti({((5, 1), (2, 1), (1, 0), (0, 0)): 1.0, ((4, 1), (3, 0)): 0.5j}).items()}
    want = exact(model_similarity(h, g, 4, max_body))
    assert exact(C.similarity_transform(h, g, n_comm=4, max_body=max_body)) == want
    assert exact(generic(lambda: C.similarity_transform(h, g, n_comm=4, max_body=max_body))) == want


def test_similarity_transform_against_reference_and_dense(lih):
    n, theta = 4, 0.4
    h = hermitian_operator(n, 7)
    sigma = {t: theta * c for t, c in MIXED.items()}
    out = C.similarity_transform(h, sigma, n_comm=24, max_body=None)
    assert close(out, REF.similarity_transform(h, sigma, n_comm=24, max_body=None), 1e-10)
    assert np.allclose(mat(out, n), rotated(h, MIXED, theta, n), atol=1e-10)
    t = {((2, 1), (0, 0)): 0.3, ((3, 1), (2, 1), (1, 0), (0, 0)): -0.5}  # nilpotent, not anti-Hermitian
    m = mat(t, n)
    assert np.allclose(mat(C.similarity_transform(h, t, n_comm=8, max_body=None), n),
                       scipy.linalg.expm(-m) @ mat(h, n) @ scipy.linalg.expm(m), atol=1e-12)
    hm, g = dict(lih.hamiltonian.terms), {k: 0.2 * v for k, v in homo_lumo_double(lih).items()}
    for max_body in (None, 2, 1):
        assert close(C.similarity_transform(hm, g, n_comm=4, max_body=max_body),
                     REF.similarity_transform(hm, g, n_comm=4, max_body=max_body), 1e-10)


# ---------------------------------------------------------------- rotation

class Recording(RecordingCalls, Corvath):
    def __init__(self):
        super().__init__()
        self.calls = []

    def _rotate_closed_form(self, h, a, theta):
        self.calls.append(("closed", theta))
        return super()._rotate_closed_form(h, a, theta)

    def _rotate_substepped(self, h, generator, theta, max_body, substeps):
        self.calls.append(("substepped", theta, max_body, substeps))
        return super()._rotate_substepped(h, generator, theta, max_body, substeps)


@pytest.mark.parametrize("gen, max_body, route", [
    (DOUBLE, None, "closed"),
    (SINGLE, None, "closed"),
    (PHASE_DOUBLE, None, "closed"),
    (anti({((2, 1), (0, 0)): 1.0}, literal=True), None, "closed"),               # a single's literal adjoint is ordered
    (anti({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0}, literal=True), None, "closed"),  # a double's after reordering
    (anti({((3, 1), (2, 1), (1, 0), (0, 0)): 0.5}, literal=True), None, "substepped"),
    ({t: 0.5 * c for t, c in DOUBLE.items()}, None, "substepped"),         # cube is -0.25 times itself
    (MIXED, None, "substepped"),
    ({}, None, "substepped"),
    (DOUBLE, 2, "substepped"),
    (DOUBLE, 10 ** 6, "substepped"),
])
def test_rotation_route(gen, max_body, route):
    b = Recording()
    h = hermitian_operator(4, 5)
    b.rotate_single(h, gen, 0.3, max_body=max_body, substeps=3)
    assert b.calls[0][0] == route
    if route == "closed":
        assert b.calls == [("closed", 0.3)] + ["commutator"] * 4
    else:
        assert b.calls[0] == ("substepped", 0.3, max_body, 3)
    cubic = bool(gen) and Corvath._is_cubic_involution(C.normal_order(gen))
    assert cubic is (route == "closed" or max_body is not None)


@pytest.mark.parametrize("route, gen", [("_rotate_closed_form", DOUBLE), ("_rotate_substepped", MIXED)])
@pytest.mark.parametrize("how", ["subclass", "instance patch", "class patch"])
def test_a_replaced_route_that_overflows_is_refused(monkeypatch, route, gen, how):
    # The module's own routes check their values themselves; one that replaces them is checked by
    # rotate_single, whatever way it was put in place.
    def overflowing(self, h, *args):
        return {((1, 1), (0, 0)): math.inf, ((0, 1), (1, 0)): 1.0}

    if how == "subclass":
        b = type("Replaced", (Corvath,), {route: overflowing})()
    elif how == "instance patch":
        b = Corvath()
        monkeypatch.setattr(b, route, types.MethodType(overflowing, b), raising=False)
    else:
        monkeypatch.setattr(Corvath, route, overflowing)
        b = Corvath()
    with pytest.raises(ValueError, match=r"^rotate_single\(\): the rotation by theta 0\.3 overflows: a coefficient "
                                         r"leaves the double range$"):
        b.rotate_single(hermitian_operator(4, 5), gen, 0.3, max_body=None)


@pytest.mark.parametrize("n, gen, theta", [
    (4, SINGLE, 0.37), (4, DOUBLE, -1.1), (4, PHASE_DOUBLE, 0.8), (6, WIDE, 2.5), (4, DOUBLE, math.pi),
    (4, anti({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0}, literal=True), 0.9),     # closed form after reordering
    (6, anti({((5, 1), (2, 1), (3, 0), (0, 0)): cmath.exp(0.3j)}, literal=True), -0.6),
])
def test_closed_form_against_substepped_and_dense(n, gen, theta):
    h = hermitian_operator(n, 17)
    closed = C.rotate_single(h, gen, theta, max_body=None)
    substepped = C._rotate_substepped(h, gen, theta, None, 16)
    assert close(closed, substepped, 1e-10)
    assert np.allclose(mat(closed, n), rotated(h, gen, theta, n), atol=1e-10)
    assert close(closed, REF.rotate_single(h, gen, theta, max_body=None, substeps=4), 1e-10)


def test_substepped_against_dense_for_other_generators():
    n = 4
    h = hermitian_operator(n, 19)
    out = C.rotate_single(h, MIXED, 0.8, max_body=None)
    assert np.allclose(mat(out, n), rotated(h, MIXED, 0.8, n), atol=1e-10)
    assert close(out, REF.rotate_single(h, MIXED, 0.8, max_body=None), 1e-10)
    # capped: one-body generator keeps the one-body part closed
    low = {t: c for t, c in h.items() if len(t) <= 2}
    out = C.rotate_single(h, SINGLE, 0.4, max_body=1)
    assert all(len(t) <= 2 for t in out)
    assert np.allclose(mat(out, n), rotated(low, SINGLE, 0.4, n), atol=1e-10)


def test_closed_form_weights():
    h = hermitian_operator(4, 23)
    cm = C.commutator(h, DOUBLE)
    dcm = C.commutator(cm, DOUBLE)
    tcm = C.commutator(dcm, DOUBLE)
    qcm = C.commutator(tcm, DOUBLE)

    def combo(weights):
        out = dict(h)
        for w, x in zip(weights, (cm, dcm, tcm, qcm)):
            for t, v in x.items():
                out[t] = out.get(t, 0) + w * v
        return out
    assert close(C._rotate_closed_form(h, DOUBLE, math.pi / 2), combo([4 / 3, 7 / 6, 1 / 3, 1 / 6]), 1e-12)
    assert close(C._rotate_closed_form(h, DOUBLE, math.pi), combo([0, 8 / 3, 0, 2 / 3]), 1e-12)
    # theta 0: nothing added, values keep their types
    h0 = {((0, 1), (0, 0)): 3, ((2, 1), (0, 0)): 4.0, ((4, 1), (4, 0)): 1e-12, (): 1}
    out = C.rotate_single(h0, SINGLE, 0.0, max_body=None)
    assert exact(out) == exact({((0, 1), (0, 0)): 3, ((2, 1), (0, 0)): 4.0, (): 1})


@pytest.mark.parametrize("theta", [0.3, -1.2, math.pi, 1e-4, 1e-9, 0.0])
def test_closed_form_matches_the_model_exactly(theta, generic):
    h = random_op(4, 6, n_terms=50, max_len=4)
    want = exact(model_closed_form(h, PHASE_DOUBLE, theta))
    assert exact(C.rotate_single(h, PHASE_DOUBLE, theta, max_body=None)) == want
    assert exact(generic(lambda: C.rotate_single(h, PHASE_DOUBLE, theta, max_body=None))) == want


@pytest.mark.parametrize("gen, max_body, substeps, theta", [
    (MIXED, None, 16, 0.6), (DOUBLE, None, 1, 0.6), (MIXED, 2, 4, 0.6), (MIXED, 1, 2, 0.6), ({}, None, 3, 0.6),
    (DOUBLE, 0, 2, 0.6),
    # every small rotation adds zero-valued terms, which its prune must remove
    (MIXED, None, 3, 0.0),
])
def test_substepped_matches_the_model_exactly(gen, max_body, substeps, theta, generic):
    h = random_op(4, 8, n_terms=50, max_len=4)
    want = exact(model_substepped(h, gen, theta, max_body, substeps))
    assert exact(C._rotate_substepped(h, gen, theta, max_body, substeps)) == want
    assert exact(generic(lambda: C._rotate_substepped(h, gen, theta, max_body, substeps))) == want
    if gen is MIXED:
        assert exact(C.rotate_single(h, gen, theta, max_body=max_body, substeps=substeps)) == want


SMALL_HOP = anti({((1, 1), (0, 0)): 0.02, ((3, 1), (2, 0)): 0.015, ((2, 1), (0, 0)): 0.01j})  # Majorana norm 0.045
WIDE_HOP = anti({((p, 1), (q, 0)): 0.45 + 0.1 * p - 0.2 * q for p in range(4) for q in range(p)})


@pytest.mark.parametrize("gen, theta, substeps, pieces", [
    (MIXED, 0.75, 1, 1),          # pieces within reach (norm bound 1.3): the asked count, to the last bit
    (WIDE_HOP, 0.9, 4, 4),        # norm bound 3.3
    (SMALL_HOP, 0.8, 1, 1),
    (SMALL_HOP, 20.0, 1, 20),     # pieces of angle at most 1
    (SMALL_HOP, -20.0, 16, 20),
    (WIDE_HOP, 1.0, 1, 4),        # pieces of at most 1 / ||G||: the least count that reaches
    (MIXED, 0.8, 1, 2),
])
def test_substepped_takes_the_pieces_its_series_converges_in(gen, theta, substeps, pieces, generic):
    h = random_op(4, 8, n_terms=50, max_len=4)
    want = exact(model_substepped(h, gen, theta, None, pieces))
    assert exact(C._rotate_substepped(h, gen, theta, None, substeps)) == want
    assert exact(generic(lambda: C._rotate_substepped(h, gen, theta, None, substeps))) == want
    assert exact(C.rotate_single(h, gen, theta, max_body=None, substeps=substeps)) == want
    if pieces > 1:
        assert exact(model_substepped(h, gen, theta, None, pieces - 1)) != want


def test_rotation_agrees_with_reference_on_a_molecule(lih):
    h = dict(lih.hamiltonian.terms)
    g = homo_lumo_double(lih)
    ref = REF.rotate_single(h, g, 0.37, max_body=None, substeps=1)
    assert close(C.rotate_single(h, g, 0.37, max_body=None), ref, 1e-10)
    scaled = {t: 0.8 * c for t, c in g.items()}   # not cubic: sub-stepped
    ref = REF.rotate_single(h, scaled, 0.37, max_body=2, substeps=1)
    assert close(C.rotate_single(h, scaled, 0.37, max_body=2, substeps=1), ref, 1e-12)


# ---------------------------------------------------------------- exact angle search

def random_generator(n, seed, n_terms=4, max_len=4):
    """A random anti-Hermitian generator of number-conserving terms (not normal-ordered)."""
    rng = np.random.default_rng(seed)
    tau = {}
    while len(tau) < n_terms:
        k = int(rng.integers(1, max_len // 2 + 1))
        modes = [int(m) for m in rng.choice(n, size=2 * k, replace=False)]
        term = tuple((m, 1) for m in modes[:k]) + tuple((m, 0) for m in modes[k:])
        tau[term] = complex(rng.normal(), rng.normal())
    return anti(tau, literal=True)


def three_body(n, seed):
    """A Hermitian operator with one-, two- and three-body terms: a Hamiltonian rotated twice."""
    h = hermitian_operator(n, seed)
    h = C.rotate_single(h, DOUBLE, 0.4, max_body=None)
    return C.rotate_single(h, anti({((3, 1), (1, 0)): 1.0}), -0.3, max_body=None)


def native_calls(monkeypatch):
    """Counts the reference search's Fock-space matrices (the generic route builds them)."""
    import openfermion.linalg as ofl

    calls = []
    real = ofl.get_sparse_operator

    def counted(*args, **kwargs):
        calls.append(1)
        return real(*args, **kwargs)

    monkeypatch.setattr(ofl, "get_sparse_operator", counted)
    return calls


ANGLE_CASES = [
    # (label, h, generator, occupied, n_orb)
    ("single", lambda: hermitian_operator(4, 1), SINGLE, {0, 1}, 2),
    ("double", lambda: hermitian_operator(4, 2), DOUBLE, {0, 1}, 2),
    ("phase double", lambda: hermitian_operator(4, 3), PHASE_DOUBLE, {0, 1}, 2),
    ("pool form", lambda: hermitian_operator(4, 4), anti({((3, 1), (2, 1), (1, 0), (0, 0)): 1.0}, literal=True),
     [0, 1], 2),
    ("several determinants", lambda: hermitian_operator(4, 5), MIXED, {0, 1}, 2),
    ("three-body h", lambda: three_body(4, 6), DOUBLE, (0, 1), 2),
    ("three-body h, mixed", lambda: three_body(4, 7), MIXED, {0, 1}, 2),
    ("random h, not Hermitian", lambda: random_op(6, 8, max_len=6), random_generator(6, 8), {0, 1, 2}, 3),
    ("random generator", lambda: hermitian_operator(6, 9), random_generator(6, 9, n_terms=6), {0, 1, 4}, 3),
    ("larger", lambda: hermitian_operator(8, 10), random_generator(8, 10, n_terms=5), {0, 1, 2, 3}, 4),
    ("flat: generator misses the reference", lambda: hermitian_operator(4, 11), anti({((3, 1), (2, 0)): 1.0}),
     {0, 1}, 2),
    ("flat: empty generator", lambda: hermitian_operator(4, 12), {}, {0}, 2),
    ("minimum at the grid end", lambda: {(): 1, ((0, 1), (0, 0)): 2.0, ((1, 1), (0, 0)): 0.5}, SINGLE, {0}, 2),
    ("vacuum reference", lambda: hermitian_operator(4, 13), SINGLE, set(), 2),
    ("unused orbitals", lambda: hermitian_operator(4, 14), DOUBLE, frozenset({0, 1}), 5),
]


@pytest.mark.parametrize("label, make_h, gen, occ, n_orb", ANGLE_CASES, ids=[c[0] for c in ANGLE_CASES])
def test_native_angle_is_the_reference_angle(label, make_h, gen, occ, n_orb, monkeypatch):
    h = make_h()
    want = REF.optimal_theta(h, gen, occ, n_orb)
    calls = native_calls(monkeypatch)
    got = C.optimal_theta(h, gen, occ, float(n_orb))
    assert calls == [] and type(got) is np.float64
    assert abs(got - want) <= 1e-10


def test_native_angle_takes_a_one_shot_occupied(monkeypatch):
    # the contract reads an iterator's entries once, into the list the native search is given
    h = hermitian_operator(4, 31)
    want = REF.optimal_theta(h, DOUBLE, [0, 1], 2)
    calls = native_calls(monkeypatch)
    assert abs(C.optimal_theta(h, DOUBLE, iter([0, 1]), 2) - want) <= 1e-10 and calls == []


def test_native_angle_against_a_dense_scan():
    # the angle minimises the dense line energy: no grid point is lower
    n, occ = 6, [0, 1, 2]
    h, gen = hermitian_operator(n, 21), random_generator(n, 21)
    hm, gm = mat(h, n), mat(gen, n)
    ref = np.zeros(2 ** n, dtype=complex)
    ref[sum(1 << (n - 1 - q) for q in occ)] = 1

    def energy(t):
        psi = scipy.linalg.expm(t * gm) @ ref
        return float(np.vdot(psi, hm @ psi).real)

    theta = C.optimal_theta(h, gen, occ, n // 2)
    assert energy(theta) <= min(energy(t) for t in np.linspace(-math.pi / 2, math.pi / 2, 201)) + 1e-12


def test_native_angle_on_molecular_generators(lih):
    h = dict(lih.hamiltonian.terms)
    from velnor.core.amplitudes import screened_doubles_pool

    pool = screened_doubles_pool(lih, kind="ccsd_screened", tol=1e-3)
    for g in pool[:2] + excitations(lih, limit=1):
        want = REF.optimal_theta(h, g, lih.occupied, lih.n_orb)
        assert abs(C.optimal_theta(h, g, lih.occupied, lih.n_orb) - want) <= 1e-10


class Sub(Corvath):
    pass


class SubRef(Halvery):
    pass


def _patched_to_of(monkeypatch):
    import velnor.backends.halvery as hv

    monkeypatch.setattr(hv, "_to_of", lambda op, real=hv._to_of: real(op))


@pytest.mark.parametrize("case", ["subclass", "reference subclass", "patched conversion", "no kernel",
                                  "number-changing generator", "mode beyond n_orb",
                                  "object values"])
def test_angle_generic_route(case, monkeypatch):
    h, gen, occ, n_orb, backend = hermitian_operator(4, 31), DOUBLE, {0, 1}, 2, C
    if case == "subclass":
        backend = Sub()
    elif case == "reference subclass":
        backend = Corvath()
        backend._ref = SubRef()
    elif case == "patched conversion":
        _patched_to_of(monkeypatch)
    elif case == "no kernel":
        monkeypatch.setattr(cv, "_kernel", None)
    elif case == "number-changing generator":
        gen = {((2, 1),): 1.0, ((2, 0),): -1.0}
    elif case == "mode beyond n_orb":
        h, n_orb = {t: c for t, c in h.items() if all(m < 3 for m, _ in t)}, 1.5   # h fits, n_orb 1
        gen, occ = SINGLE, {0}
    elif case == "object values":
        h = {t: np.complex64(c) for t, c in h.items()}
    want = REF.optimal_theta(h, gen, list(occ), n_orb) if case != "mode beyond n_orb" else None
    calls = native_calls(monkeypatch)
    if want is None:
        with pytest.raises(Exception) as native:
            backend.optimal_theta(h, gen, occ, n_orb)
        with pytest.raises(type(native.value)):
            REF.optimal_theta(h, gen, occ, n_orb)
    else:
        assert backend.optimal_theta(h, gen, occ, n_orb) == want
    assert calls


def test_angle_errors_are_the_reference_errors():
    h = hermitian_operator(4, 32)
    with pytest.raises(TypeError, match=r"^Argument 'n_orb' has incorrect type \(expected int, got NoneType\)$"):
        C.optimal_theta(h, DOUBLE, {0}, None)
    with pytest.raises(ValueError, match=r"^Argument 'occupied' is out of range \(expected 0 to 3, got 4\)$"):
        C.optimal_theta(h, DOUBLE, {0, 4}, 2)
    with pytest.raises(TypeError, match=r"^optimal_theta\(\) takes exactly 5 positional arguments \(4 given\)$"):
        C.optimal_theta(h, DOUBLE, {0})


# ---------------------------------------------------------------- reference-determinant values

def test_forwarded_values(lih):
    h = dict(lih.hamiltonian.terms)
    g = homo_lumo_double(lih)
    occ = lih.occupied
    assert C.hf_expectation(h, occ) == REF.hf_expectation(h, occ)
    theta = C.optimal_theta(h, g, occ, float(lih.n_orb))
    assert theta == REF.optimal_theta(h, g, occ, lih.n_orb) and type(theta) is np.float64
    two = {((3, 1), (2, 1), (3, 0), (2, 0)): 0.25}
    assert C.hf_expectation(two, {0, 1, 2, 3}) == 0.25   # the host rule: no reordering sign
    with pytest.raises(TypeError, match=r"^Argument 'n_orb' has incorrect type \(expected int, got str\)$"):
        C.optimal_theta(h, g, occ, "6")


def test_forwarding_goes_to_the_private_reference():
    class Ref:
        def __init__(self):
            self.calls = []

        def hf_expectation(self, h, occupied):
            self.calls.append(("hf", h, occupied))
            return 2 - 1j

        def optimal_theta(self, *args):
            self.calls.append(("theta",) + args)
            return 0.5

    c = Corvath()
    c._ref = ref = Ref()
    h, occ = {(): 1.0}, {0}
    assert c.hf_expectation(h, occ) == 2 - 1j
    assert c.optimal_theta(h, SINGLE, occ, 3.9) == 0.5
    out = c.gradient({((0, 1), (0, 0)): 1.0}, SINGLE, occ)
    assert out == 2.0 and type(out) is float
    assert ref.calls[0] == ("hf", h, occ) and ref.calls[1] == ("theta", h, SINGLE, occ, 3)
    assert type(ref.calls[1][4]) is int
    assert ref.calls[2][0] == "hf" and ref.calls[2][1] == K.fast_comm({((0, 1), (0, 0)): 1.0}, SINGLE)
    assert ref.calls[2][2] is occ


def test_gradient_edge_cases():
    assert C.gradient({}, SINGLE, {0}) == 0.0
    out = C.gradient({((0, 1), (0, 0)): 1.0}, {((1, 1), (1, 0)): 1.0}, {0})
    assert out == 0.0 and type(out) is float
    h = hermitian_operator(4, 29)
    for gen in (SINGLE, DOUBLE, MIXED):
        assert C.gradient(h, gen, [0, 1]) == pytest.approx(REF.gradient(h, gen, {0, 1}), abs=1e-12)


@pytest.mark.parametrize("name", ["lih", "h2o"])
def test_gradient_native_sum_is_the_reference_value(name, request):
    p = request.getfixturevalue(name)
    h = dict(p.hamiltonian.terms)
    for g in excitations(p, limit=12):
        native = C.gradient(h, g, p.occupied)
        forwarded = C._ref.hf_expectation(C.commutator(h, g), p.occupied).real
        assert same_bits(native, forwarded)
        assert native == pytest.approx(REF.gradient(h, g, p.occupied), abs=1e-10)


def test_gradient_forwards_when_a_magnitude_overflows():
    h = {((1, 1), (0, 0)): complex(1.5e308, 1.5e308), ((0, 1), (1, 0)): 1.0}
    g = {((0, 1), (0, 0)): 1.0}
    with pytest.raises(OverflowError):
        C.gradient(h, g, {0, 1})


# ---------------------------------------------------------------- whole operations: native against generic

def _operations(h, g, occ):
    scaled = {t: 0.7 * c for t, c in g.items()}
    return {
        "similarity": lambda: C.similarity_transform(h, scaled, n_comm=4, max_body=None),
        "similarity capped": lambda: C.similarity_transform(h, scaled, n_comm=4, max_body=2),
        "closed form": lambda: C.rotate_single(h, g, 0.21, max_body=None),
        "substepped": lambda: C.rotate_single(h, scaled, 0.21, max_body=None, substeps=4),
        "substepped capped": lambda: C.rotate_single(h, g, 0.21, max_body=2, substeps=2),
        "normal order": lambda: C.normal_order(h),
        "gradient": lambda: C.gradient(h, g, occ),
    }


def test_native_route_is_the_generic_route_on_a_molecule(h2o, generic):
    h = dict(h2o.hamiltonian.terms)
    assert {type(v) for v in h.values()} <= {float, np.float64}
    g = homo_lumo_double(h2o)
    once = C.rotate_single(h, g, 0.1, max_body=None)   # now numpy complex128 and float64 values side by side
    assert {type(v) for v in once.values()} >= {np.float64, np.complex128, complex}
    for op in (h, once):
        for name, fn in _operations(op, g, h2o.occupied).items():
            got, want = fn(), generic(fn)
            if isinstance(got, dict):
                assert exact(got) == exact(want), name
            else:
                assert same_bits(got, want), name


@pytest.mark.parametrize("values", ["mixed", "int", "complex"])
def test_native_route_is_the_generic_route_on_random_operators(values, generic):
    h = random_op(6, 11, n_terms=60, max_len=4, values=values)
    g = anti({((5, 1), (3, 1), (2, 0), (0, 0)): cmath.exp(0.3j)})
    for name, fn in _operations(h, g, {0, 2, 4}).items():
        got, want = fn(), generic(fn)
        assert (exact(got) == exact(want)) if isinstance(got, dict) else same_bits(got, want), name


def test_operands_outside_the_native_forms_take_the_generic_route():
    class Sub(dict):
        pass

    h = hermitian_operator(4, 31)
    want = exact(model_similarity(h, SINGLE, 3, None))
    for hh, gg in [(Sub(h), SINGLE), (h, Sub(SINGLE)), ({**h, ((1, 0), (2, True)): 0.5}, SINGLE),
                   ({**h, ((3, 1), (2, 0)): np.float32(0.25)}, SINGLE), ({**h, ((3, 1), (2, 0)): 1}, [SINGLE])]:
        if type(gg) is list:
            with pytest.raises(TypeError):
                C.similarity_transform(hh, gg, n_comm=3, max_body=None)
            continue
        out = C.similarity_transform(hh, gg, n_comm=3, max_body=None)
        # the generic route's arithmetic, whatever the value types give
        assert exact(out) == exact(model_similarity(dict(hh), dict(gg), 3, None))
        if hh is h:
            assert exact(out) == want
    with pytest.raises(OverflowError, match="^int too large to convert to float$"):
        C.similarity_transform({**h, ((3, 1), (2, 0)): 10 ** 400}, SINGLE, n_comm=1, max_body=None)


def test_numpy_floating_point_errors_are_raised_as_on_the_generic_route():
    h = {((1, 1), (0, 0)): np.float64(1.5e308), ((0, 1), (1, 0)): np.float64(1.5e308)}
    g = {((0, 1), (0, 0)): 1.0}
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError):
            C.similarity_transform(h, g, n_comm=1, max_body=None)
    with np.errstate(over="ignore"):
        assert exact(C.similarity_transform(h, g, n_comm=1, max_body=None)) == \
            exact(model_similarity(h, g, 1, None))


def test_kernel_limits_are_reported_alike():
    long_term = {tuple((m, 1) for m in range(12, 0, -1)) + tuple((m, 0) for m in range(12, 0, -1)): 1.0}
    g = {((0, 1), (13, 0)): 1.0}
    with pytest.raises(ValueError) as direct:
        K.fast_comm(long_term, g)
    with pytest.raises(ValueError) as series:
        C.similarity_transform(long_term, g, n_comm=2, max_body=None)
    assert str(series.value) == str(direct.value)
    with pytest.raises(ValueError, match="mode 200"):
        C.rotate_single({((200, 1), (0, 0)): 1.0}, SINGLE, 0.2, max_body=None)


# ---------------------------------------------------------------- late binding

def test_operations_go_through_the_object():
    b = Recording()
    h = hermitian_operator(4, 37)
    b.similarity_transform(h, SINGLE, n_comm=2, max_body=3)
    assert b.calls == ["commutator", ("cap", 3), "commutator", ("cap", 3), ("cap", 3)]
    b.calls.clear()
    b.rotate_single(h, {}, 0.3, max_body=None, substeps=2)
    assert b.calls == [("substepped", 0.3, None, 2), "commutator", "commutator", ("cap", None)]
    b.calls.clear()
    b.gradient(h, SINGLE, {0})
    assert b.calls == ["commutator"]
    # the overriding subclass gets the same operators as the plain backend
    assert exact(b.similarity_transform(h, MIXED, n_comm=3, max_body=None)) == \
        exact(C.similarity_transform(h, MIXED, n_comm=3, max_body=None))


def test_patched_members_and_module_names_are_seen(monkeypatch):
    h = hermitian_operator(4, 41)
    c = Corvath()
    monkeypatch.setattr(c, "commutator", lambda a, g: {((7, 1), (7, 0)): 1.0}, raising=False)
    assert c.rotate_single({}, MIXED, 0.5, max_body=None, substeps=1)[((7, 1), (7, 0))] != 0
    assert c.gradient(h, SINGLE, {7}) == 1.0
    assert ((7, 1), (7, 0)) in c.similarity_transform({}, SINGLE, n_comm=1, max_body=None)
    monkeypatch.undo()
    monkeypatch.setattr(Corvath, "_truncate_body", lambda self, op, mb: {(): 5})
    assert C.similarity_transform(h, SINGLE, n_comm=1, max_body=None) == {(): 5}
    monkeypatch.undo()
    monkeypatch.setattr(cv, "_prune", lambda op, tol=1e-12: {(): 6})
    assert C.normal_order(h) == {(): 6} and C.rotate_single(h, SINGLE, 0.1, max_body=None) == {(): 6}
    monkeypatch.undo()
    log = []
    monkeypatch.setattr(cv, "_kernel", _Kernel(log))
    C.rotate_single(h, DOUBLE, 0.1, max_body=None)
    assert log == ["fast_mul", "fast_mul"] + ["fast_comm"] * 4
    log.clear()
    C.normal_order({((1, 1), (0, 0)): 1.0, (): 2.0})
    assert log == ["fast_normal_order"] * 2
    monkeypatch.undo()
    monkeypatch.setattr(K, "fast_comm", lambda a, b: {((8, 1), (8, 0)): 2j})
    assert C.similarity_transform(h, SINGLE, n_comm=1, max_body=None)[((8, 1), (8, 0))] == 2j
    monkeypatch.undo()
    monkeypatch.setattr(C._ref, "hf_expectation", lambda h, occ: 4 + 1j, raising=False)
    assert C.gradient(h, SINGLE, {0}) == 4.0
    monkeypatch.undo()
    import velnor.backends.halvery as hv
    monkeypatch.setattr(hv, "_diagonal_on", lambda term, occ: True)
    assert C.gradient(h, SINGLE, {0}) == pytest.approx(sum(C.commutator(h, SINGLE).values()).real)


@pytest.mark.parametrize("member, helper", [("gradient", "_to_of"), ("gradient", "_from_of"),
                                            ("gradient", "_diagonal_on"), ("optimal_theta", "_to_of")])
def test_a_look_alike_of_a_reference_helper_is_a_patch(monkeypatch, member, helper):
    # Another module's function that carries the helper's module and name is not the helper: the
    # reference's own route runs it (and here fails on the operator it is handed).
    import velnor.backends.halvery as hv

    look_alike = cv._prune
    monkeypatch.setattr(look_alike, "__module__", hv.__name__)
    monkeypatch.setattr(look_alike, "__qualname__", helper)
    monkeypatch.setattr(hv, helper, look_alike)
    h, occ = hermitian_operator(4, 44), [0, 1]
    with pytest.raises(Exception) as expected:
        if member == "gradient":
            C._ref.hf_expectation(C.commutator(h, SINGLE), occ)
        else:
            C._ref.optimal_theta(h, SINGLE, occ, 2)
    with pytest.raises(type(expected.value)):
        getattr(C, member)(*((h, SINGLE, occ) if member == "gradient" else (h, SINGLE, occ, 2)))


def test_reference_helpers_run_on_another_object():
    class Other:
        def commutator(self, a, b):
            return C.commutator(a, b)

        def _truncate_body(self, op, max_body):
            return C._truncate_body(op, max_body)

    h = hermitian_operator(4, 43)
    assert exact(Corvath._rotate_substepped(Other(), h, MIXED, 0.3, None, 2)) == \
        exact(C._rotate_substepped(h, MIXED, 0.3, None, 2))
    assert exact(Corvath.similarity_transform(Other(), h, SINGLE, n_comm=2, max_body=1)) == \
        exact(C.similarity_transform(h, SINGLE, n_comm=2, max_body=1))


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("call", [
    lambda: C.rotate_single({(): 1.0}, SINGLE, math.nan, max_body=None),
    lambda: C.rotate_single({(): 1.0}, SINGLE, math.inf, max_body=None),
    lambda: C.rotate_single({(): 1.0}, SINGLE, -math.inf, max_body=2),
    lambda: C._rotate_closed_form({(): 1.0}, SINGLE, math.nan),
    lambda: C._rotate_substepped({(): 1.0}, SINGLE, math.inf, None, 4),
])
def test_non_finite_theta_is_refused(call):
    with pytest.raises(ValueError, match=r"theta must be a finite number"):
        call()


def test_substeps():
    h = hermitian_operator(4, 47)
    for gen in (SINGLE, MIXED):   # both routes
        with pytest.raises(ValueError, match=r"^rotate_single\(\): substeps must not be negative, got -1$"):
            C.rotate_single(h, gen, 0.1, max_body=None, substeps=-1)
    with pytest.raises(ValueError, match=r"substeps must not be negative, got -2$"):
        C._rotate_substepped(h, MIXED, 0.1, None, -2)
    with pytest.raises(ZeroDivisionError, match=r"^float division by zero$"):
        C.rotate_single(h, MIXED, 0.1, max_body=None, substeps=0)
    assert C.rotate_single(h, SINGLE, 0.1, max_body=None, substeps=0) == \
        C.rotate_single(h, SINGLE, 0.1, max_body=None)   # the closed form takes no substeps
    assert C.rotate_single(h, MIXED, 0.3, max_body=None, substeps=4.9) == \
        C.rotate_single(h, MIXED, 0.3, max_body=None, substeps=4)


def test_argument_forms():
    h = {((0, 1), (0, 0)): 1.0}
    with pytest.raises(TypeError, match=r"^similarity_transform\(\) needs keyword-only argument n_comm$"):
        C.similarity_transform(h, SINGLE, max_body=None)
    with pytest.raises(TypeError, match=r"^similarity_transform\(\) needs keyword-only argument max_body$"):
        C.similarity_transform(h, SINGLE, n_comm=1)
    with pytest.raises(TypeError, match=r"^rotate_single\(\) needs keyword-only argument max_body$"):
        C.rotate_single(h, SINGLE, 0.1)
    with pytest.raises(TypeError, match=r"^rotate_single\(\) takes exactly 4 positional arguments \(5 given\)$"):
        C.rotate_single(h, SINGLE, 0.1, None)
    with pytest.raises(TypeError, match=r"^_rotate_closed_form\(\) takes exactly 4 positional arguments \(3 given\)$"):
        C._rotate_closed_form(h, SINGLE)
    with pytest.raises(TypeError, match=r"^_rotate_substepped\(\) takes exactly 6 positional arguments \(4 given\)$"):
        C._rotate_substepped(h, SINGLE, 0.1)
    with pytest.raises(TypeError, match=r"^_is_cubic_involution\(\) takes at least 1 positional argument \(0 given\)$"):
        Corvath._is_cubic_involution()
    with pytest.raises(TypeError, match=r"^_is_cubic_involution\(\) takes at most 2 positional arguments \(3 given\)$"):
        C._is_cubic_involution(SINGLE, 1e-12, 0)
    with pytest.raises(TypeError, match=r"^Argument 'n_comm' has incorrect type \(expected int, got str\)$"):
        C.similarity_transform(h, SINGLE, n_comm="2", max_body=None)
    with pytest.raises(TypeError, match=r"theta"):
        C.rotate_single(h, SINGLE, "0.1", max_body=None)
    with pytest.raises(TypeError, match=r"^rotate_single\(\) got an unexpected keyword argument 'sub_steps'$"):
        C.rotate_single(h, SINGLE, 0.1, max_body=None, sub_steps=2)
    # by name, and numbers converted
    assert C.rotate_single(h=h, generator=MIXED, theta=np.float32(0.25), max_body=1.5, substeps=2) == \
        C.rotate_single(h, MIXED, float(np.float32(0.25)), max_body=1, substeps=2)
    assert C.similarity_transform(h, SINGLE, n_comm=2.7, max_body=None) == \
        C.similarity_transform(h, SINGLE, n_comm=2, max_body=None)
    assert C._is_cubic_involution(a={t: 1.5 * c for t, c in SINGLE.items()}, tol=2.0) is True


def test_results_are_new_and_arguments_untouched():
    h = hermitian_operator(4, 53)
    g = dict(DOUBLE)
    h0, g0 = dict(h), dict(g)
    for r in [C.normal_order(h), C.similarity_transform(h, g, n_comm=0, max_body=None),
              C.similarity_transform(h, g, n_comm=2, max_body=1), C.rotate_single(h, g, 0.0, max_body=None),
              C.rotate_single(h, {}, 0.3, max_body=None, substeps=2), C.rotate_single(h, g, 0.3, max_body=2)]:
        assert type(r) is dict and r is not h and r is not g
    C.gradient(h, g, {0, 1})
    assert h == h0 and g == g0 and list(h) == list(h0)


class RoutedCorvath(Corvath):
    """The CPU backend with its commutator replaced (by the same one): a rotation or a series then
    takes the generic route through the backend's own commutator."""

    def commutator(self, a, b):
        return Corvath.commutator(self, a, b)


# Ctrl-C stops a long rotation within moments: the closed-form generator on the sub-stepped
# route (a body cap), a generic generator, and the route through the backend's own commutator.
@pytest.mark.parametrize(
    "generator, max_body, backend",
    [({((2, 1), (0, 0)): 0.5, ((0, 1), (2, 0)): -0.5}, 1, Corvath),
     ({((2, 1), (0, 0)): 0.5, ((0, 1), (2, 0)): -0.25}, None, Corvath),
     ({((2, 1), (0, 0)): 0.5, ((0, 1), (2, 0)): -0.5}, 1, RoutedCorvath)],
    ids=["native-capped", "native-generic", "generic-route"],
)
def test_long_rotations_stop_at_an_interrupt(generator, max_body, backend):
    h = {((0, 1), (0, 0)): 1.0, ((1, 1), (1, 0)): 0.5, ((2, 1), (2, 0)): 0.25}
    B = backend()
    assert seconds_to_interrupt(lambda: B.rotate_single(h, generator, 0.3, max_body=max_body, substeps=10**12)) < 1.0


# ---------------------------------------------------------------- long series

# A cluster operator of excitations from modes 0, 1 into 2, 3: its nested commutators with a
# two-body operator vanish after the fourth, so any longer series is exact there.
CLUSTER = {((3, 1), (2, 1), (1, 0), (0, 0)): 0.3, ((2, 1), (0, 0)): 0.2, ((3, 1), (1, 0)): -0.1}
# A rotation between modes 0 and 1: its nested commutators with n_0 never vanish or shrink.
ROTATION = {((1, 1), (0, 0)): 0.5, ((0, 1), (1, 0)): -0.5}
def within_seconds(limit, fn):
    """fn(), failed (not hung) when it takes longer than `limit` seconds."""
    import signal

    def late(signum, frame):
        raise AssertionError(f"still running after {limit} s")
    old = signal.signal(signal.SIGALRM, late)
    signal.setitimer(signal.ITIMER_REAL, limit)
    try:
        return fn()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


SERIES_BACKENDS = {
    "native": Corvath,
    "generic": RoutedCorvath,
    "reference": Halvery,
}


@pytest.mark.parametrize("max_body", [None, 2, 1])
@pytest.mark.parametrize("route", sorted(SERIES_BACKENDS))
def test_a_series_ends_once_its_nested_commutator_is_empty(route, max_body):
    h = hermitian_operator(4, 71)
    B = SERIES_BACKENDS[route]()
    out = within_seconds(10, lambda: B.similarity_transform(h, CLUSTER, n_comm=10**12, max_body=max_body))
    # the model runs every one of its orders: ending early changes nothing
    want = model_similarity(h, CLUSTER, 12, max_body)
    if route == "reference":
        assert close(out, want, 1e-10)
    else:
        assert exact(out) == exact(want)
    assert close(B.similarity_transform(h, CLUSTER, n_comm=4, max_body=max_body), want, 1e-10)


@pytest.mark.parametrize("max_body", [None, 1])
@pytest.mark.parametrize("route", sorted(SERIES_BACKENDS))
def test_long_series_stop_at_an_interrupt(route, max_body):
    # A series stops adding after 170 orders (1/n! is 0.0 beyond), so a long one is one of large
    # operators: one-body on 24 modes, a few seconds natively.
    modes = range(24)
    h = {((p, 1), (q, 0)): 0.01 * (1 + p - q) for p in modes for q in modes}
    g = anti({((p, 1), (q, 0)): 0.002 * (1 + p + q) for p in modes for q in range(p)})
    B = SERIES_BACKENDS[route]()
    B.similarity_transform({((0, 1), (0, 0)): 1.0}, ROTATION, n_comm=3, max_body=max_body)  # loads the route's imports
    assert seconds_to_interrupt(lambda: B.similarity_transform(h, g, n_comm=10**12, max_body=max_body)) < 1.0


def test_a_series_out_of_memory_names_its_order(monkeypatch):
    calls = []

    def exhausted(self, a, b):
        calls.append(1)
        if len(calls) == 3:
            raise MemoryError()
        return Corvath.commutator(self, a, b)
    B = type("Exhausted", (Corvath,), {"commutator": exhausted})()
    with pytest.raises(MemoryError, match=r"^out of memory in similarity_transform\(\) at order 3 of 10 "
                                          r"\(\d+ terms in the nested commutator\)$") as info:
        B.similarity_transform({((0, 1), (0, 0)): 1.0}, ROTATION, n_comm=10, max_body=None)
    assert type(info.value.__cause__) is MemoryError


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs Linux's /proc")
def test_the_native_series_out_of_memory_names_its_order():
    setup = """
        from velnor.backends.corvath import Corvath
        from helpers import growing_series
        h, g = growing_series()
    """
    path = os.pathsep.join([ROOT, os.path.join(ROOT, "tests")])
    proc = run_under_address_limit(setup, "Corvath().similarity_transform(h, g, n_comm=12, max_body=None)\n",
                                   300 * 2**20, cwd=ROOT, env={**os.environ, "PYTHONPATH": path}, timeout=300)
    last = proc.stderr.strip().splitlines()[-1]
    assert proc.returncode == 1
    assert re.fullmatch(r"MemoryError: out of memory in similarity_transform\(\) at order \d+ of 12 "
                        r"\(\d+ terms in the nested commutator\)", last), last


# ---------------------------------------------------------------- memory of the growing steps
#
# Every step that grows an operator asks, before it doubles from 65,536 terms on (or, on a route
# through the backend's own commutator, before each order), whether the terms it is about to take
# fit into velnor.memory.available_memory(), and stops with the MemoryError that names its stage.


@pytest.fixture(scope="module")
def growing():
    return growing_series()


@pytest.fixture(scope="module")
def closed_form_h():
    return closed_form_operator()


SMALL_MEMORY = 2**20
# (stage, call on (h, g, big), the message): on each route of each growing step.
GROWING_STEPS = [
    ("similarity_transform native", lambda h, g, big: C.similarity_transform(h, g, n_comm=3, max_body=None),
     r"similarity_transform\(\) at order 2 of 3 \(22815 terms"),
    ("similarity_transform generic", lambda h, g, big: RoutedCorvath().similarity_transform(h, g, n_comm=3,
                                                                                           max_body=None),
     r"similarity_transform\(\) at order 2 of 3 \(22815 terms"),
    # the operator library's commutator holds every product of a pair of terms: 576 * 551 of them
    ("similarity_transform reference", lambda h, g, big: REF.similarity_transform(h, g, n_comm=3, max_body=2),
     r"similarity_transform\(\) at order 1 of 3 \(576 terms"),
    # (at an angle whose 16 pieces lie within reach of the generator's norm bound, 63.5)
    ("sub-stepped rotation native", lambda h, g, big: C._rotate_substepped(h, g, 0.25, None, 16),
     r"_rotate_substepped\(\) at order 2 of small rotation 1 of 16 \(22815 terms"),
    ("sub-stepped rotation generic", lambda h, g, big: RoutedCorvath()._rotate_substepped(h, g, 0.25, None, 16),
     r"_rotate_substepped\(\) at order 2 of small rotation 1 of 16 \(22815 terms"),
    ("sub-stepped rotation reference", lambda h, g, big: REF.rotate_single(h, g, 0.25, max_body=None),
     r"rotate_single\(\) at order 1 of small rotation 1 of 16 \(576 terms"),
    ("closed-form rotation native", lambda h, g, big: C._rotate_closed_form(big, CUBIC, 0.5),
     r"_rotate_closed_form\(\) at order 1 of 4 \(112320 terms"),
    ("closed-form rotation generic", lambda h, g, big: RoutedCorvath()._rotate_closed_form(big, CUBIC, 0.5),
     r"_rotate_closed_form\(\) at order 1 of 4 \(112320 terms"),
    # rotate_single first tests the generator for A^3 = -A: its square has 150,000 terms
    ("generator test", lambda h, g, big: C.rotate_single(h, g, 0.5, max_body=None),
     r"_is_cubic_involution\(\) forming a\*a \(551 terms in the generator"),
]


@pytest.mark.parametrize("stage, call, message", GROWING_STEPS, ids=[s[0] for s in GROWING_STEPS])
def test_a_growing_step_stops_before_the_memory_runs_out(monkeypatch, growing, closed_form_h, stage, call, message):
    from velnor import memory

    asked = []
    monkeypatch.setattr(memory, "available_memory", lambda: asked.append(1) or SMALL_MEMORY)
    with pytest.raises(MemoryError, match=rf"^out of memory in {message}") as info:
        within_seconds(20, lambda: call(*growing, closed_form_h))
    # one question, answered by the guard's refusal: what was needed and what was available
    assert len(asked) == 1
    cause = info.value.__cause__
    assert type(cause) is MemoryError
    assert re.fullmatch(r"an operator of \d+ terms being built needs about [\d.]+ MiB more but 1\.0 MiB are "
                        r"available", str(cause)), str(cause)


def test_the_memory_guard_is_cheap_and_changes_nothing(monkeypatch, closed_form_h):
    from velnor import memory

    asked = []
    real = memory.available_memory
    monkeypatch.setattr(memory, "available_memory", lambda: asked.append(1) or real())
    # small operators never ask
    h = hermitian_operator(6, 3)
    C.similarity_transform(h, CLUSTER, n_comm=4, max_body=None)
    C.rotate_single(h, ROTATION, 0.3, max_body=None)
    REF.similarity_transform(h, CLUSTER, n_comm=2, max_body=None)
    assert asked == []
    # a large rotation asks once for each doubling of an operator past 65,536 terms (the products
    # forming four nested commutators of about 115,000 terms, their copies, the rotated operator):
    # a dozen reads of /proc/meminfo against a second of work
    out = C._rotate_closed_form(closed_form_h, CUBIC, 0.5)
    assert 1 <= len(asked) <= 16
    assert out == RoutedCorvath()._rotate_closed_form(closed_form_h, CUBIC, 0.5)
