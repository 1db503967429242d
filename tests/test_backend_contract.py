"""The backend contract's 1/n! table against the interpreter (its other checks: tests/test_cores.py)."""
import math
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "dev", "velnor_contract_tests")


def test_inverse_factorials_are_those_of_the_interpreter():
    assert os.path.exists(BINARY), f"C++ unit tests not built: {BINARY} (run `make build`)"
    out = subprocess.run([BINARY, "table"], capture_output=True, text=True, check=True).stdout
    table = {int(n): float.fromhex(v) for n, v in (line.split() for line in out.splitlines())}
    assert table == {n: (1.0 / float(math.factorial(n)) if n <= 170 else 0.0) for n in range(173)}
