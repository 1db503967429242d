"""The backend contract: its 1/n! table against the interpreter (its other checks: tests/test_cores.py),
and the refusal of operators with non-finite coefficients by every backend."""
import math
import os
import subprocess

import numpy as np
import pytest
from helpers import HostDravik, core_tests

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
