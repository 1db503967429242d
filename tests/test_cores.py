"""C++ unit tests of the Python-free cores (tests/cpp/test_<x>_core.cpp): every test binary that
the developer build lists, one case each."""
import os
import subprocess

import pytest

from helpers import CORE_TESTS, core_tests


def listed():
    # A missing list is a failure, not a skip: the developer build always writes it.
    if not os.path.exists(CORE_TESTS):
        return [pytest.param(None, id="list")]
    return [pytest.param(binary, id=name) for name, binary in core_tests().items()]


@pytest.mark.parametrize("binary", listed())
def test_core(binary):
    assert binary is not None, f"the list of C++ unit tests is not built: {CORE_TESTS} (run `make build`)"
    # A missing binary is a failure, not a skip: the developer build always makes it.
    assert os.path.exists(binary), f"C++ unit tests not built: {binary} (run `make build`)"
    run = subprocess.run([binary], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
