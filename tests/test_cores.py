"""C++ unit tests of the Python-free cores (tests/cpp/test_<core>_core.cpp), built with the package."""
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("core", ["contract", "majorana", "sector", "projector", "tullan", "bliss", "nonhermitian"])
def test_core(core):
    binary = os.path.join(ROOT, "build", "dev", f"velnor_{core}_tests")
    # A missing binary is a failure, not a skip: the developer build always makes it.
    assert os.path.exists(binary), f"C++ unit tests not built: {binary} (run `make build`)"
    run = subprocess.run([binary], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
