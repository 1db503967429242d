"""C++ unit tests of the kernel core (packed keys, accumulator, work stack), built with the package."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "dev", "velnor_kernel_tests")


def test_kernel_core():
    # A missing binary is a failure, not a skip: the developer build always makes it.
    assert os.path.exists(BINARY), f"C++ unit tests not built: {BINARY} (run `make build`)"
    run = subprocess.run([BINARY], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
