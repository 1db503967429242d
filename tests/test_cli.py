"""The `velnor` command as a user runs it: a fresh process, with the environment the user has."""

import os
import subprocess
import sys

import pytest

from velnor import cli

from helpers import H2O_MOLECULE

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The variables that set the threads of OpenMP, the BLAS and block2.
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "GOTO_NUM_THREADS")

# CASSCF orbitals (threaded PySCF sums) and two TAMRIN rotations chosen from them.
H2O = H2O_MOLECULE + """$rem
backend        cpu
active_space   manual
n_act          4
n_act_elec     4
n_generators   2
verbose        0
$end
"""


def bare_run(path, **environ):
    """`python -m velnor run` with no thread variable set, then `environ`."""
    env = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES}
    env.update(environ)
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-m", "velnor", "run", str(path)], capture_output=True, text=True,
                          env=env, cwd=path.parent, check=True)


def test_a_bare_run_gives_the_same_energy_every_time(tmp_path):
    path = tmp_path / "h2o.in"
    path.write_text(H2O.replace("verbose        0", "output         res.txt"))
    reports = []
    for _ in range(2):
        bare_run(path)
        reports.append((tmp_path / "res.txt").read_text())
    energies = [[line for line in report.splitlines() if "energy" in line] for report in reports]
    assert energies[0] == energies[1] and any(line.startswith("downfolded energy") for line in energies[0])
    # The thread line stays, and says what made the runs agree.
    assert "threads            OpenMP 1 (OMP_NUM_THREADS=1, OPENBLAS_NUM_THREADS=None)" in reports[0]


@pytest.mark.parametrize("environ, threads", [
    ({}, "1"), ({"OMP_NUM_THREADS": ""}, "1"), ({"OMP_NUM_THREADS": "2"}, "2"), ({"OMP_NUM_THREADS": "3"}, "3"),
])
def test_one_thread_unless_the_user_sets_omp_num_threads(environ, threads):
    environ = dict(environ)
    cli.one_thread_unless_asked(environ)
    assert environ["OMP_NUM_THREADS"] == threads



def test_a_refusal_is_one_line_without_pyscfs_own_warnings(tmp_path):
    # PySCF warns of a basis it cannot find, naming its installation's path, before it fails.
    path = tmp_path / "bad.in"
    path.write_text("$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n$end\n$rem\nbasis sto-3gg\nactive_space full\n$end\n")
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-m", "velnor", "check", str(path)], capture_output=True, text=True,
                          env=env, cwd=tmp_path)
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == ("velnor: error: cannot build the molecule in basis 'sto-3gg': Unknown basis format or "
                           "basis name\n")
