"""C++ unit tests of the backend contract's constants, and its 1/n! table against the interpreter."""
import math
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "dev", "velnor_contract_tests")
pytestmark = pytest.mark.skipif(not os.path.exists(BINARY), reason="C++ unit tests not built (run `make build`)")


def test_contract_core():
    run = subprocess.run([BINARY], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_inverse_factorials_are_those_of_the_interpreter():
    out = subprocess.run([BINARY, "table"], capture_output=True, text=True, check=True).stdout
    table = {int(n): float.fromhex(v) for n, v in (line.split() for line in out.splitlines())}
    assert table == {n: (1.0 / float(math.factorial(n)) if n <= 170 else 0.0) for n in range(173)}
