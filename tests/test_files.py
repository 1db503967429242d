"""Files: what an output path may replace, the files an input reads, and what a run leaves
behind when a file-size limit or a signal ends it."""

import os
import signal
import stat
import subprocess
import sys
import textwrap

import pytest

import test_driver
from velnor import checks, cli, driver
from velnor.input.parser import MAX_INPUT_BYTES

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Another user, for links planted by someone else; giving a file away takes root.
OTHER = 4321
AS_ROOT = os.geteuid() == 0

no_computation = test_driver.no_computation

# A run on H2O (4e, 4o) with CASSCF orbitals, as the child processes below make it.
RUN = {**test_driver.BASE_REM, "backend": "cpu", "orbital_opt": "true", "n_generators": "1", "verbose": "0"}
DMRG = {"downfold_solver": "dmrg", "dmrg_bond_dims": "8,16", "dmrg_n_sweeps": "4"}


def child_env(tmp_path, *paths):
    """The environment of a run in a child process: its own TMPDIR (empty), one thread."""
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    return tmpdir, dict(os.environ, TMPDIR=str(tmpdir), OMP_NUM_THREADS="1",
                        PYTHONPATH=os.pathsep.join([*map(str, paths), ROOT]))


def names(folder):
    return sorted(p.name for p in folder.iterdir())


# ---------------------------------------------------------------- the files an input reads

@pytest.mark.parametrize("size, message", [
    (MAX_INPUT_BYTES + 1, "geom.xyz: XYZ file is larger than 16 MiB; an XYZ file holds a geometry"),
    (MAX_INPUT_BYTES, "geom.xyz: line 1: expected the atom count"),  # at the cap the file is read
    ("/dev/zero", "/dev/zero: XYZ file is larger than 16 MiB; an XYZ file holds a geometry"),
])
def test_the_xyz_file_has_the_input_files_size_cap(tmp_path, monkeypatch, capsys, no_computation, size, message):
    monkeypatch.chdir(tmp_path)
    if size == "/dev/zero":
        if not os.path.exists("/dev/zero"):
            pytest.skip("no /dev/zero here")
        molecule = "$molecule\nread /dev/zero\n$end\n"
    else:
        with open(tmp_path / "geom.xyz", "wb") as handle:
            handle.truncate(size)  # sparse: nothing of it is written
        molecule = "$molecule\nread geom.xyz\n$end\n"
    assert cli.main(["check", str(test_driver.write_rem(tmp_path, molecule))]) == 1
    err = capsys.readouterr().err
    assert err.startswith("velnor: error: ") and err.count("\n") == 1 and message in err


# ---------------------------------------------------------------- PySCF's files and a file-size limit

def test_pyscf_writes_no_file_and_the_integrals_stay_the_same(tmp_path, monkeypatch):
    import numpy as np
    from pyscf import ao2mo, gto, lib, scf

    from velnor.core import pyscf_files

    made = []

    class Recorded(lib.H5TmpFile):
        def __init__(self, *args, **kwargs):
            made.append(args)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(lib.param, "TMPDIR", str(tmp_path))
    monkeypatch.setattr(lib, "H5TmpFile", Recorded)
    mol = gto.M(atom="O 0 0 0.11779; H 0 0.755453 -0.471161; H 0 -0.755453 -0.471161", basis="6-31g", verbose=0)
    mf = scf.RHF(mol)
    assert len(names(tmp_path)) == 1  # the checkpoint file a mean field makes when it is created
    pyscf_files.no_checkpoint(mf)
    assert names(tmp_path) == [] and mf.chkfile is None
    mf.run()
    on_disk = ao2mo.kernel(mol, mf.mo_coeff)  # PySCF's own route, through files in TMPDIR
    assert len(made) == 2
    in_memory = pyscf_files.integrals(ao2mo, mol, mf.mo_coeff)
    assert len(made) == 2 and lib.H5TmpFile is Recorded and names(tmp_path) == []
    assert in_memory.shape == on_disk.shape and np.array_equal(in_memory, on_disk)  # bit for bit


@pytest.mark.parametrize("settings, outputs", [
    ({"output": "res.json", "save_hamiltonian": "heff.pkl"}, ["heff.pkl", "res.json"]),
    (DMRG, []),  # block2's scratch files
], ids=["outputs", "dmrg scratch"])
def test_a_file_size_limit_stops_a_run_in_one_line(tmp_path, settings, outputs):
    import resource

    tmpdir, env = child_env(tmp_path)
    inp = test_driver.write_rem(tmp_path, **RUN, **settings)
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    done = subprocess.run([sys.executable, "-m", "velnor", "run", str(inp)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (512, hard)))
    assert done.returncode == 1, done.stderr[-3000:]  # an error, not a signal (SIGXFSZ, SIGSEGV)
    assert done.stderr.startswith("velnor: error: ") and done.stderr.count("\n") == 1
    for name in outputs:
        assert f"cannot write {name}: File too large" in done.stderr
    if outputs:
        assert "downfolded energy" in done.stdout  # the report is not lost
    assert names(tmp_path) == ["case.in", "tmpdir"] and names(tmpdir) == []


# ---------------------------------------------------------------- signals

# A run in a child process that stops at a given moment, says so on standard output and waits
# for a signal there.
PAUSING_RUN = textwrap.dedent("""
    import os, sys, time

    def pause():
        print("paused", flush=True)
        time.sleep(300)

    moment = sys.argv[2]
    if moment == "dmrg":  # inside a DMRG solve, after its first bond dimension
        from velnor import progress
        report = progress.report

        def told(line):
            report(line)
            if line.startswith("DMRG D"):
                pause()
        progress.report = told
    elif moment == "write":  # while the output is written: its temporary file exists
        fsync = os.fsync

        def synced(fd):
            fsync(fd)
            pause()
        os.fsync = synced
    from velnor.cli import main
    sys.exit(main(["run", sys.argv[1]]))
""")

# Stands in for block2's extension module: its initialisation takes a while, and an exception
# raised in it (Ctrl-C) surfaces as pybind11 reports it, an ImportError raised from it.
SLOW_BLOCK2 = textwrap.dedent("""
    import time
    try:
        print("paused", flush=True)
        time.sleep(300)
    except BaseException as exc:
        raise ImportError("initialization failed") from exc
""")


@pytest.mark.parametrize("moment, signum, status, line", [
    ("dmrg", signal.SIGTERM, 143, "velnor: terminated"),
    ("dmrg", signal.SIGINT, 130, "velnor: interrupted"),
    ("write", signal.SIGHUP, 129, "velnor: terminated"),
    ("write", signal.SIGTERM, 143, "velnor: terminated"),
    ("block2 import", signal.SIGINT, 130, "velnor: interrupted"),
    ("block2 import", signal.SIGTERM, 143, "velnor: terminated"),
])
def test_a_signal_ends_a_run_in_one_line_and_leaves_nothing(tmp_path, moment, signum, status, line):
    stub = tmp_path / "stub"
    stub.mkdir()
    if moment == "block2 import":
        (stub / "block2.py").write_text(SLOW_BLOCK2)
    tmpdir, env = child_env(tmp_path, stub)
    inp = test_driver.write_rem(tmp_path, **RUN, **(DMRG if moment != "write" else {}), output="res.out")
    (tmp_path / "res.out").write_text("previous results\n")
    child = subprocess.Popen([sys.executable, "-c", PAUSING_RUN, str(inp), moment], cwd=tmp_path, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        paused = child.stdout.readline()
        during = names(tmpdir), names(tmp_path)
        child.send_signal(signum)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert paused == "paused\n", err[-3000:]
    if moment == "dmrg":  # the signal came while block2's scratch folder was there
        assert len(during[0]) == 1 and during[0][0].startswith("velnor-dmrg-"), during
    if moment == "write":  # ... while the temporary file of the output was there
        assert len(during[1]) == 5 and any(name.startswith(".res.out.") for name in during[1]), during
    assert (child.returncode, err) == (status, line + "\n"), err[-3000:]
    assert names(tmpdir) == [] and names(tmp_path) == ["case.in", "res.out", "stub", "tmpdir"]
    assert (tmp_path / "res.out").read_text() == "previous results\n"
