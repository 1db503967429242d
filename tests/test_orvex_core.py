"""C++ unit tests of the projective-eigensolver core (sector order, matrix builders, closed-form
factors, DIIS), built with the package."""
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "dev", "velnor_orvex_tests")


@pytest.mark.skipif(not os.path.exists(BINARY), reason="C++ unit tests not built (run `make build`)")
def test_orvex_core():
    run = subprocess.run([BINARY], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
