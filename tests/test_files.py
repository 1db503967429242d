"""Files: what an output path may replace, the files an input reads, and what a run leaves
behind when a file-size limit or a signal ends it."""

import os
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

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


# ---------------------------------------------------------------- outputs

def lay_out(base, folders=(), files=(), links=(), owners=()):
    """Folders {name: mode}, files {name: text}, symbolic links {name: target} and owners
    {name: uid} (the link itself, not its target) under `base`."""
    for name, mode in dict(folders).items():
        (base / name).mkdir()
        os.chmod(base / name, mode)  # the umask would take the sticky bit's world-write away
    for name, text in dict(files).items():
        (base / name).write_text(text)
    for name, target in dict(links).items():
        os.symlink(target, base / name)
    for name, uid in dict(owners).items():
        os.lchown(base / name, uid, -1)


SHARED = {"shared": 0o1777}  # a /tmp-like folder: sticky and writable by all
SECRET = {"secret": "mine\n"}

# (layout, output path, refusal or None, the file that receives the output)
PATHS = {
    "a link of another user in a sticky folder": (
        dict(folders=SHARED, files=SECRET, links={"shared/out": "../secret"}, owners={"shared/out": OTHER}),
        "shared/out", "goes through the link {base}/shared/out, which another user owns in the shared folder", None),
    "a link of another user to a folder, in a sticky folder": (
        dict(folders={**SHARED, "private": 0o700}, links={"shared/dir": "../private"}, owners={"shared/dir": OTHER}),
        "shared/dir/out", "goes through the link {base}/shared/dir", None),
    "a link of another user in a sticky folder of that user": (
        dict(folders=SHARED, files=SECRET, links={"shared/out": "../secret"},
             owners={"shared": OTHER, "shared/out": OTHER}),
        "shared/out", None, "secret"),
    "a link of another user in an ordinary folder": (
        dict(folders={"plain": 0o755}, files=SECRET, links={"plain/out": "../secret"}, owners={"plain/out": OTHER}),
        "plain/out", None, "secret"),
    "the caller's own link in a sticky folder": (
        dict(folders=SHARED, files=SECRET, links={"shared/out": "../secret"}), "shared/out", None, "secret"),
    "a link to a file yet to be made": (dict(links={"new.out": "made.out"}), "new.out", None, "made.out"),
    "a link loop": (dict(links={"loop": "loop"}), "loop", "'loop' leads into a loop of links", None),
    "two links in a loop": (dict(links={"a.out": "b.out", "b.out": "a.out"}), "a.out", "leads into a loop of links",
                            None),
    "a trailing slash on nothing": ({}, "nosuch/", "'nosuch/' ends with '/' but names no folder", None),
    "a trailing slash on a file": (dict(files={"res.out": "old\n"}), "res.out/", "ends with '/' but names no folder",
                                   None),
    "a folder": (dict(folders={"dir": 0o755}), "dir", "'dir' is a folder; name a file", None),
    "a link to a folder": (dict(folders={"dir": 0o755}, links={"to_dir": "dir"}), "to_dir", "is a folder", None),
    "a link to a folder, written with a slash": (dict(folders={"dir": 0o755}, links={"to_dir": "dir/"}), "to_dir",
                                                 "is a link to a folder", None),
    "a file in a missing folder": ({}, "no/such/out", "the folder of 'no/such/out' does not exist", None),
    "a file under a file": (dict(files={"res.out": "old\n"}), "res.out/x", "is not a folder", None),
}


def contents(base):
    """Every name under `base` with what it is: a link's target, a file's text."""
    out = {}
    for folder, dirs, files in os.walk(base):
        for name in dirs + files:
            path = os.path.join(folder, name)
            key = os.path.relpath(path, base)
            if os.path.islink(path):
                out[key] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path) as handle:
                    out[key] = ("file", handle.read())
    return out


@pytest.mark.parametrize("case", list(PATHS))
def test_an_output_path_is_written_only_where_the_checks_allow(tmp_path, monkeypatch, case):
    layout, path, refused, receiver = PATHS[case]
    if layout.get("owners") and not AS_ROOT:
        pytest.skip("giving a link to another user (chown -h) takes root")
    lay_out(tmp_path, **layout)
    monkeypatch.chdir(tmp_path)
    before = contents(tmp_path)
    if refused is not None:
        with pytest.raises(checks.CheckError) as caught:
            checks.check_output_path(path, "output")
        message = str(caught.value)
        assert message.startswith("output: ") and checks.shown(path) in message
        assert refused.format(base=tmp_path) in message
        # The write walks the path again: what the check refuses, the write refuses too.
        with pytest.raises(driver.DriverError, match=f"cannot write {path}"):
            driver.write_atomically(path, "new\n")
        assert contents(tmp_path) == before
        return
    checks.check_output_path(path, "output")
    driver.write_atomically(path, "new\n")
    after = contents(tmp_path)
    assert after[receiver] == ("file", "new\n")
    assert {k: v for k, v in after.items() if k != receiver} == {k: v for k, v in before.items() if k != receiver}


@pytest.mark.parametrize("umask, old_mode, owner, expected", [
    (0o022, None, None, 0o644),          # a new file: the mode the umask leaves
    (0o077, None, None, 0o600),
    (0o022, 0o600, None, 0o600),         # a replaced file keeps its mode
    (0o077, 0o664, None, 0o664),
    (0o022, 0o755, None, 0o755),
    (0o022, 0o4755, None, 0o755),        # as any write does, the replacement drops set-user-ID
    (0o022, 0o640, (OTHER, OTHER + 1), 0o640),  # and, where the caller may give it, its owner
])
def test_a_replaced_file_keeps_its_mode_and_owner(tmp_path, umask, old_mode, owner, expected):
    if owner is not None and not AS_ROOT:
        pytest.skip("giving a file to another user takes root")
    out = tmp_path / "res.out"
    if old_mode is not None:
        out.write_text("old\n")
        if owner is not None:
            os.chown(out, *owner)
        os.chmod(out, old_mode)
    old_umask = os.umask(umask)
    try:
        driver.write_atomically(out, "new\n")
    finally:
        os.umask(old_umask)
    st = out.stat()
    assert out.read_text() == "new\n" and stat.S_IMODE(st.st_mode) == expected
    if owner is not None:
        assert (st.st_uid, st.st_gid) == owner
    assert [p.name for p in tmp_path.iterdir()] == ["res.out"]


# ---------------------------------------------------------------- the files an input reads

XYZ = "3\nwater\nO 0 0 0.11779\nH 0 0.755453 -0.471161\nH 0 -0.755453 -0.471161\n"


def xyz_input(tmp_path, **rem):
    """An input in tmp/inputs that reads ../geom.xyz; the working directory is tmp."""
    (tmp_path / "geom.xyz").write_text(XYZ)
    (tmp_path / "inputs").mkdir()
    return test_driver.write_rem(tmp_path / "inputs", "$molecule\n0 1\nread ../geom.xyz\n$end\n", **rem)


# (spelling of the XYZ file, relative to the working directory; links and hard links to make)
XYZ_SPELLINGS = {
    "relative": ("geom.xyz", {}, {}),
    "absolute": ("{base}/geom.xyz", {}, {}),
    "roundabout": ("./inputs/../geom.xyz", {}, {}),
    "through a link": ("to_geom.xyz", {"to_geom.xyz": "geom.xyz"}, {}),
    "through a folder link": ("here/geom.xyz", {"here": "."}, {}),
    "by a hard link": ("hard.xyz", {}, {"hard.xyz": "geom.xyz"}),
}


@pytest.mark.parametrize("command", ["check", "run"])
@pytest.mark.parametrize("key", ["output", "save_hamiltonian"])
@pytest.mark.parametrize("spelling", list(XYZ_SPELLINGS))
def test_the_xyz_file_is_never_an_output(tmp_path, monkeypatch, capsys, no_computation, command, key, spelling):
    path, links, hardlinks = XYZ_SPELLINGS[spelling]
    path = path.format(base=tmp_path)
    monkeypatch.chdir(tmp_path)
    inp = xyz_input(tmp_path, **{key: path})
    for name, target in links.items():
        os.symlink(target, tmp_path / name)
    for name, target in hardlinks.items():
        os.link(tmp_path / target, tmp_path / name)
    assert cli.main([command, str(inp)]) == 1
    assert (tmp_path / "geom.xyz").read_text() == XYZ
    err = capsys.readouterr().err
    assert err == f"velnor: error: {key}: {checks.shown(path)} is the XYZ file of $molecule; name another file\n"


def test_an_output_beside_the_xyz_file_is_accepted(tmp_path, monkeypatch, capsys, no_computation):
    monkeypatch.chdir(tmp_path)
    inp = xyz_input(tmp_path, output="geom.out", save_hamiltonian="inputs/geom.xyz")
    assert cli.main(["check", str(inp)]) == 0, capsys.readouterr().err


@pytest.mark.parametrize("size, message", [
    (MAX_INPUT_BYTES + 1, "geom.xyz: XYZ file is larger than 16 MiB; an XYZ file holds a geometry"),
    (MAX_INPUT_BYTES, "geom.xyz: line 1: expected the atom count"),  # at the cap the file is read
    ("/dev/zero", "$molecule: the XYZ file '/dev/zero' is a character device, not a regular file"),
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


@pytest.mark.parametrize("command", ["check", "run"])
@pytest.mark.parametrize("kind", ["FIFO", "folder"])
def test_an_xyz_file_that_is_not_a_regular_file_is_refused_unread(tmp_path, monkeypatch, capsys, no_computation,
                                                                  command, kind):
    # A FIFO without a writer would block the reader for ever.
    monkeypatch.chdir(tmp_path)
    os.mkfifo(tmp_path / "geom.xyz") if kind == "FIFO" else (tmp_path / "geom.xyz").mkdir()
    path = test_driver.write_rem(tmp_path, "$molecule\nread geom.xyz\n$end\n")
    assert cli.main([command, str(path)]) == 1
    assert capsys.readouterr().err == (f"velnor: error: $molecule: the XYZ file '{tmp_path / 'geom.xyz'}' is a "
                                       f"{kind}, not a regular file\n")


@pytest.mark.skipif(not os.path.isfile("/proc/version"), reason="no /proc here")
@pytest.mark.parametrize("command", ["check", "run"])
def test_an_output_in_a_folder_that_takes_no_files_gives_the_reason(tmp_path, capsys, no_computation, command):
    # /proc makes no new file even for root, whose permissions let it try: the kernel's answer
    # would read "No such file or directory" of a folder that is there.
    path = test_driver.write_rem(tmp_path, output="/proc/version")
    assert cli.main([command, str(path)]) == 1
    reason = ("cannot make a file in /proc, the folder of '/proc/version' (it takes no new files)"
              if os.access("/proc", os.W_OK | os.X_OK) else "cannot write into the folder of '/proc/version' (/proc)")
    assert capsys.readouterr().err == f"velnor: error: output: {reason}\n"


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


def test_pyscf_files_are_closed_and_written_in_the_calling_thread_however_the_call_ends(monkeypatch):
    import threading

    from pyscf import lib
    from pyscf.lib import misc

    from velnor.core import pyscf_files

    seen = {}

    def failing_transformation(mol, mo):
        seen["file"] = lib.H5TmpFile()
        seen["file"]["x"] = [1.0]
        with lib.call_in_background(lambda: seen.setdefault("writer", threading.current_thread())) as write:
            write()
        raise MemoryError("Unable to allocate 1.0 GiB")

    ao2mo = type("ao2mo", (), {"kernel": staticmethod(failing_transformation)})
    background = misc.ASYNC_IO
    with pytest.raises(MemoryError, match="Unable to allocate 1.0 GiB"):
        pyscf_files.integrals(ao2mo, None, None)
    assert seen["writer"] is threading.main_thread()
    assert not seen["file"].id.valid  # closed while its buffer lived, not left to the collector
    assert misc.ASYNC_IO is background


# A hydrogen chain whose integral transformation outgrows a small address space, run in a child
# process once every module and the BLAS buffers are loaded (H2 run first): with these limits its
# temporary HDF5 files run out of room, which ended the process by SIGSEGV.
CHAIN = 60


def test_out_of_memory_in_the_integral_transformation_is_one_line(tmp_path):
    from helpers import run_under_address_limit

    tmpdir, env = child_env(tmp_path)
    atoms = "".join(f"H 0 0 {i}.0\n" for i in range(CHAIN))
    rem = ("active_space manual\nn_act 2\nn_act_elec 2\norbital_opt false\nbackend openfermion\nn_generators 1\n"
           "verbose 0\n")
    (tmp_path / "h2.in").write_text(f"$molecule\n0 1\nH 0 0 0\nH 0 0 0.74\n$end\n$rem\n{rem}basis 6-31g\n$end\n")
    # The chain's Fock space would not fit the reference backend's angle search: refused before the SCF.
    chain_rem = rem.replace("backend openfermion", "backend cpu")
    (tmp_path / "chain.in").write_text(f"$molecule\n0 1\n{atoms}$end\n$rem\n{chain_rem}basis sto-3g\n$end\n")
    setup = f"""
        import sys
        from velnor import cli
        assert cli.main(['run', {str(tmp_path / "h2.in")!r}]) == 0
    """
    lines = []
    for headroom in (100, 120, 140):  # MiB
        done = run_under_address_limit(setup, f"sys.exit(cli.main(['run', {str(tmp_path / 'chain.in')!r}]))",
                                       headroom * 2**20, env=env, cwd=tmp_path, timeout=120)
        assert done.returncode == 1, done.stderr[-3000:]  # an error, not a signal
        assert done.stderr.startswith("velnor: error: out of memory while building the problem (mean field, active "
                                      "space, integrals) (after: active space (manual)")
        assert ": Unable to allocate " in done.stderr and done.stderr.count("\n") == 1
        assert names(tmpdir) == [] and names(tmp_path) == ["chain.in", "h2.in", "tmpdir"]
        lines.append(done.stderr)
    assert any("for a temporary HDF5 file of PySCF held in memory" in line for line in lines)


@pytest.mark.parametrize("settings, outputs, pyscf_mb", [
    ({"output": "res.json", "save_hamiltonian": "heff.pkl"}, ["heff.pkl", "res.json"], None),
    # PySCF's budget short of its in-core CASSCF: its own integral transformation goes through
    # temporary HDF5 files, which a file-size limit used to end by SIGSEGV
    ({"output": "res.json", "save_hamiltonian": "heff.pkl"}, ["heff.pkl", "res.json"], "1"),
    (DMRG, [], None),  # block2's scratch files
], ids=["outputs", "outputs, casscf out of core", "dmrg scratch"])
def test_a_file_size_limit_stops_a_run_in_one_line(tmp_path, settings, outputs, pyscf_mb):
    import resource

    tmpdir, env = child_env(tmp_path)
    if pyscf_mb:
        env["PYSCF_MAX_MEMORY"] = pyscf_mb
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
    else:
        assert "DMRG failed with its scratch folder in" in done.stderr and "a file-size limit of 512 B" in done.stderr
    assert names(tmp_path) == ["case.in", "tmpdir"] and names(tmpdir) == []


@pytest.mark.parametrize("free, limit, note", [
    (4096, None, "only 4.0 KiB free there"),
    (4096, 512, "only 4.0 KiB free there, a file-size limit of 512 B"),
    (1 << 40, None, None),  # room enough and no limit: block2's own error, unchanged
])
def test_a_dmrg_failure_on_a_full_scratch_says_so(tmp_path, monkeypatch, free, limit, note):
    import resource
    import types

    pytest.importorskip("pyblock2")
    from velnor.core import dmrg

    def short_read(self, bond_dim):  # as block2 fails on a scratch file it could not write whole
        raise ValueError("cannot create std::vector larger than max_size()")

    real_statvfs, real_getrlimit = os.statvfs, resource.getrlimit
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(dmrg._Sweeps, "bond_dimension", short_read)
    monkeypatch.setattr(os, "statvfs", lambda path: types.SimpleNamespace(f_bavail=free // 4096, f_frsize=4096)
                        if path.startswith(str(tmp_path)) else real_statvfs(path))
    monkeypatch.setattr(resource, "getrlimit", lambda which: (limit or resource.RLIM_INFINITY, resource.RLIM_INFINITY)
                        if which == resource.RLIMIT_FSIZE else real_getrlimit(which))
    with pytest.raises((RuntimeError, ValueError)) as caught:
        dmrg.dmrg_solve({((0, 1), (0, 0)): -1.0}, 4, 2, [4])
    if note is None:
        assert type(caught.value) is ValueError and str(caught.value).startswith("cannot create")
    else:
        assert str(caught.value) == (f"DMRG failed with its scratch folder in {tmp_path} ({note}): "
                                     "cannot create std::vector larger than max_size()")
    assert names(tmp_path) == []


# ---------------------------------------------------------------- signals

# A run in a child process that stops at a given moment, says so on standard output and waits
# for a signal there.
PAUSING_RUN = textwrap.dedent("""
    import os, signal, sys, time

    # Ctrl-C as a run at a terminal takes it: a suite started as a shell's background job hands
    # its children Ctrl-C ignored, and a process that starts so keeps it ignored (as under nohup).
    signal.signal(signal.SIGINT, signal.default_int_handler)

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
    elif moment == "mpo build":  # inside block2, in one call that takes hours
        from velnor.core.dmrg import mpo

        def own_ordering(builder):
            # block2's own ordering of the operators of a six-body term tabulates every pattern of
            # equal sites of its twelve operators first
            builder.add_term("cdcdcdCDCDCD", [0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3], 1e-3)
            print("paused", flush=True)
            return builder.finalize()
        mpo._finalized = own_ordering
    elif moment == "write":  # while the output is written: its temporary file exists
        fsync = os.fsync

        def synced(fd):
            fsync(fd)
            pause()
        os.fsync = synced
    from velnor.cli import main
    sys.exit(main(["run", sys.argv[1]], to_the_end=True))  # as the command's own process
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
    ("mpo build", signal.SIGINT, 130, "velnor: interrupted"),
    ("mpo build", signal.SIGTERM, 143, "velnor: terminated"),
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
        if moment == "mpo build":
            time.sleep(0.5)  # well inside block2's call
        during = names(tmpdir), names(tmp_path)
        child.send_signal(signum)
        sent = time.monotonic()
        out, err = child.communicate(timeout=10 if moment == "mpo build" else 120)
        answered = time.monotonic() - sent
    finally:
        child.kill()
    assert paused == "paused\n", err[-3000:]
    if moment == "mpo build":  # block2 never returns to the interpreter: the handler itself answers
        assert answered < 5, answered
    if moment in ("dmrg", "mpo build"):  # the signal came while block2's scratch folder was there
        assert len(during[0]) == 1 and during[0][0].startswith("velnor-dmrg-"), during
    if moment == "write":  # ... while the temporary file of the output was there
        assert len(during[1]) == 5 and any(name.startswith(".res.out.") for name in during[1]), during
    assert (child.returncode, err) == (status, line + "\n"), err[-3000:]
    assert names(tmpdir) == [] and names(tmp_path) == ["case.in", "res.out", "stub", "tmpdir"]
    assert (tmp_path / "res.out").read_text() == "previous results\n"


# A run in a child process that signals itself at the moment argv[2] names, with the signal
# argv[3], as the command's own process runs it (argv[4] "command") or as a Python program calls
# `velnor.cli.main` (argv[4] "python": it prints the status returned and goes on).
SIGNALLING_RUN = textwrap.dedent("""
    import os, shutil, signal, sys

    signal.signal(signal.SIGINT, signal.default_int_handler)  # as at a terminal
    path, moment, signum, caller = sys.argv[1], sys.argv[2], getattr(signal, sys.argv[3]), sys.argv[4]

    def signal_self():
        os.kill(os.getpid(), signum)

    if moment == "scratch removal":  # some of the DMRG scratch removed, the rest still there
        rmtree = shutil.rmtree

        def removing(folder, **kwargs):
            if "velnor-dmrg-" in str(folder):
                os.unlink(os.path.join(folder, sorted(os.listdir(folder))[0]))
                signal_self()
            rmtree(folder, **kwargs)
        shutil.rmtree = removing
    elif moment == "block2 call":  # inside one of block2's calls (it builds the MPO)
        from velnor.core.dmrg import mpo
        finalized = mpo._finalized

        def finalizing(builder):
            signal_self()
            return finalized(builder)
        mpo._finalized = finalizing
    elif moment == "between the outputs":  # the first output renamed into place, the second not yet
        replace = os.replace

        def replacing(*args, **kwargs):
            replace(*args, **kwargs)
            signal_self()
        os.replace = replacing
    elif moment == "first output staged":  # the first output's temporary file written whole
        fsync = os.fsync

        def syncing(fd):
            fsync(fd)
            signal_self()
        os.fsync = syncing
    from velnor.cli import main
    if caller == "command":
        sys.exit(main(["run", path], to_the_end=True))
    print("returned", main(["run", path]), flush=True)
""")
OLD_OUTPUTS = {"res.json": "previous results\n", "heff.pkl": "previous Hamiltonian\n"}


@pytest.mark.parametrize("moment, signum, caller, status, outputs", [
    ("scratch removal", "SIGTERM", "command", 143, "old"),
    ("scratch removal", "SIGINT", "python", 130, "old"),
    ("block2 call", "SIGINT", "command", 130, "old"),
    ("block2 call", "SIGTERM", "python", 143, "old"),
    ("between the outputs", "SIGTERM", "command", 143, "new"),
    ("between the outputs", "SIGINT", "python", 130, "new"),
    ("first output staged", "SIGHUP", "command", 129, "old"),
])
def test_a_signal_at_an_exact_moment_leaves_no_scratch_and_the_outputs_together(tmp_path, moment, signum, caller,
                                                                                status, outputs):
    """The DMRG scratch goes also when the signal lands while it is being removed; `output` and
    `save_hamiltonian` are both new or both as they were; a Python caller of `velnor.cli.main`
    gets the status back, also from inside block2's calls, where the command's own process is
    ended from the signal handler."""
    import json
    import pickle

    pytest.importorskip("pyblock2")
    tmpdir, env = child_env(tmp_path)
    dmrg_run = moment in ("scratch removal", "block2 call")
    inp = test_driver.write_rem(tmp_path, **{**RUN, "orbital_opt": "false"}, **(DMRG if dmrg_run else {}),
                                output="res.json", save_hamiltonian="heff.pkl")
    for name, text in OLD_OUTPUTS.items():
        (tmp_path / name).write_text(text)
    done = subprocess.run([sys.executable, "-c", SIGNALLING_RUN, str(inp), moment, signum, caller], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=300)
    line = "velnor: interrupted" if signum == "SIGINT" else "velnor: terminated"
    if caller == "command":
        assert (done.returncode, done.stdout, done.stderr) == (status, "", line + "\n"), done.stderr[-3000:]
    else:  # the interpreter goes on
        assert (done.returncode, done.stdout, done.stderr) == (0, f"returned {status}\n", line + "\n"), \
            done.stderr[-3000:]
    assert names(tmpdir) == [] and names(tmp_path) == ["case.in", "heff.pkl", "res.json", "tmpdir"]
    if outputs == "old":
        assert {name: (tmp_path / name).read_text() for name in OLD_OUTPUTS} == OLD_OUTPUTS
    else:
        heff = pickle.loads((tmp_path / "heff.pkl").read_bytes())
        doc = json.loads((tmp_path / "res.json").read_text())
        assert doc["effective_hamiltonian"]["n_terms"] == len(heff) > 0


def test_a_signal_that_a_worker_thread_receives_waits_for_the_end_of_a_held_block():
    """A library's worker threads (OpenMP's, block2's) do not hold the signals the main thread
    holds, and a signal meant for the process may reach one of them: its stop still waits for the
    end of the block that makes or replaces files."""
    import threading

    from velnor import signals

    finished = threading.Event()
    worker = threading.Thread(target=finished.wait, daemon=True)
    worker.start()
    reached = []
    try:
        with pytest.raises(signals.Terminated):
            with signals.handled():
                with signals.held():
                    signal.pthread_kill(worker.ident, signal.SIGTERM)
                    for _ in range(50):
                        time.sleep(0.002)  # the interpreter looks for arrived signals after each call
                    reached.append("the end of the block")
    finally:
        finished.set()
    assert reached == ["the end of the block"]
