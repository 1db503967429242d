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
    assert "threads            OpenMP 1 (OMP_NUM_THREADS=1, OPENBLAS_NUM_THREADS unset)" in reports[0]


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


# ---------------------------------------------------------------- block2 that is missing or fails to load

DMRG_INPUT = ("$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n$end\n$rem\nbackend cpu\nbasis 6-31g\nactive_space manual\n"
              "n_act 2\nn_act_elec 2\ndownfold_solver dmrg\n$end\n")
NOT_INSTALLED = "downfold_solver=dmrg: the DMRG solver needs block2, which is not installed: pip install 'velnor[dmrg]'"
NOT_LOADED = "downfold_solver=dmrg: the DMRG solver needs block2, which could not be loaded: "


@pytest.mark.parametrize("driver_body, absent, message", [
    # the extra missing: pyblock2 itself, or the extension module block2 that its driver imports
    ("", ("pyblock2",), NOT_INSTALLED),
    ("import block2\n", ("block2",), NOT_INSTALLED),
    # an installed block2 that fails to load: its own error, out of memory where the memory ran out
    ("raise ImportError('libblock2.so: undefined symbol: _ZN6block2')\n", (),
     NOT_LOADED + "ImportError: libblock2.so: undefined symbol: _ZN6block2"),
    ("import a_dependency_never_installed\n", (),
     NOT_LOADED + "ModuleNotFoundError: No module named 'a_dependency_never_installed'"),
    ("raise MemoryError\n", (), NOT_LOADED + "out of memory (MemoryError)"),
    ("raise ImportError('std::bad_alloc')\n", (), NOT_LOADED + "out of memory (ImportError: std::bad_alloc)"),
    ("try:\n    raise MemoryError()\nexcept MemoryError as exc:\n"
     "    raise ImportError('initialization failed') from exc\n",
     (), NOT_LOADED + "out of memory (ImportError: initialization failed (caused by MemoryError))"),
], ids=["no pyblock2", "no block2", "broken", "missing dependency", "MemoryError", "bad_alloc",
        "caused by MemoryError"])
def test_block2_is_not_installed_only_when_it_is_missing(tmp_path, capsys, monkeypatch, driver_body, absent,
                                                         message):
    # A stand-in pyblock2 whose driver runs `driver_body`; the modules `absent` cannot be found.
    (tmp_path / "pyblock2" / "driver").mkdir(parents=True)
    (tmp_path / "pyblock2" / "__init__.py").write_text("")
    (tmp_path / "pyblock2" / "driver" / "__init__.py").write_text("")
    (tmp_path / "pyblock2" / "driver" / "core.py").write_text(driver_body)
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("pyblock2", "pyblock2.driver", "pyblock2.driver.core", "block2"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    for name in absent:
        monkeypatch.setitem(sys.modules, name, None)
    path = tmp_path / "dmrg.in"
    path.write_text(DMRG_INPUT)
    assert cli.main(["check", str(path)]) == 1
    assert capsys.readouterr().err == f"velnor: error: {message}\n"


@pytest.mark.parametrize("headroom_mib", [150, 250])
def test_block2_out_of_memory_is_one_line(tmp_path, headroom_mib):
    # The real block2 (its extension and libraries map about 450 MiB) under an address-space limit,
    # in a child process: the load fails, and says why, without ending the process.
    pytest.importorskip("pyblock2")
    from helpers import run_under_address_limit

    path = tmp_path / "dmrg.in"
    path.write_text(DMRG_INPUT)
    setup = """
        import sys
        import numpy, scipy.spatial, pyscf.gto
        from velnor import checks, cli, driver
    """
    body = f"sys.exit(cli.main(['check', {str(path)!r}]))"
    proc = run_under_address_limit(setup, body, headroom_mib * 2**20)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.startswith(f"velnor: error: {NOT_LOADED}out of memory (") and proc.stderr.count("\n") == 1
