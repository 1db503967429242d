"""Every benchmark script still runs: its --quick mode (the smallest case, once) in a child process.

Benchmarks are not tests: nothing here reads a timing.  What is checked is that the script ends
cleanly and prints its table, so that a script whose collaborators changed under it
fails here instead of on the day someone measures with it.
"""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
SCRIPTS = sorted(name for name in os.listdir(BENCH) if name.startswith("bench_") and name.endswith(".py"))
# A row of the table: a line with two figures or more.
ROW = re.compile(r"^.*\d\.\d.*\d\.\d.*$", re.MULTILINE)


def test_the_scripts_are_found():
    assert "bench_fci.py" in SCRIPTS and "bench_tamrin_steps.py" in SCRIPTS


@pytest.mark.parametrize("script", SCRIPTS)
def test_quick_mode_runs_and_prints_its_table(script):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", PYTHONWARNINGS="ignore")
    proc = subprocess.run([sys.executable, os.path.join(BENCH, script), "--quick"], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    assert ROW.search(proc.stdout), proc.stdout
