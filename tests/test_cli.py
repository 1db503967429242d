"""The `velnor` command as a user runs it: a fresh process, with the environment the user has."""

import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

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
    assert proc.stderr == (f"velnor: error: {path}:7: cannot build the molecule in basis 'sto-3gg': Unknown basis "
                           "format or basis name\n")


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


@pytest.mark.parametrize("hard", [False, True], ids=["soft limit", "hard limit"])
@pytest.mark.parametrize("headroom_mib", [150, 250])
def test_block2_out_of_memory_is_one_line(tmp_path, headroom_mib, hard):
    # The real block2 (its extension and libraries map about 450 MiB) under an address-space limit,
    # in a child process: the load fails, and says why and what it lacked, without ending the
    # process.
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
    proc = run_under_address_limit(setup, body, headroom_mib * 2**20, hard=hard)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.startswith(f"velnor: error: {NOT_LOADED}out of memory (") and proc.stderr.count("\n") == 1
    # What the load maps is measured in a child that may raise its soft limit to the hard one.
    if hard:
        left, = re.search(r"\): ([\d.]+) MiB of address space were left for it$", proc.stderr).groups()
    else:
        need, left = re.search(r"\): loading it needs about ([\d.]+) MiB but ([\d.]+) MiB of address space are "
                               r"left$", proc.stderr).groups()
        assert headroom_mib < float(need)
    assert float(left) < headroom_mib


MAPPED = "ImportError: libmkl_core.so.2: failed to map segment from shared object"
SELF_INTERRUPTED = "ImportError: initialization failed (caused by KeyboardInterrupt)"
UNDEFINED = "ImportError: libblock2.so: undefined symbol: _ZN6block2"


@pytest.mark.parametrize("in_the_room, with_the_hard_limit, message", [
    # the load fits where the hard limit allows, not in the room left: what it maps and what was left
    (MAPPED, None, f"out of memory ({MAPPED}): loading it needs about 456.0 MiB but 100.0 MiB of address space "
                   "are left"),
    (SELF_INTERRUPTED, None, f"out of memory ({SELF_INTERRUPTED}): loading it needs about 456.0 MiB but 100.0 MiB "
                             "of address space are left"),
    # soft and hard limit alike (ulimit -v): the room left, what the load would map being unknown
    (MAPPED, MAPPED, f"out of memory ({MAPPED}): 100.0 MiB of address space were left for it"),
    (SELF_INTERRUPTED, SELF_INTERRUPTED, f"out of memory ({SELF_INTERRUPTED}): 100.0 MiB of address space were "
                                         "left for it"),
    # a load that fails wherever it runs is no shortage
    (UNDEFINED, UNDEFINED, UNDEFINED),
], ids=["map", "self-interrupted", "map, hard", "self-interrupted, hard", "broken"])
def test_a_trial_load_that_fails_says_why(monkeypatch, in_the_room, with_the_hard_limit, message):
    # The trial loads as they end under an address-space limit that leaves 100 MiB: in that room,
    # and with all that the hard limit allows (None: loaded, mapping 456 MiB).
    from velnor import memory
    from velnor.core.dmrg import loading

    monkeypatch.setattr(memory, "address_space_limited", lambda: True)
    monkeypatch.setattr(loading, "_room_for_a_trial", lambda: 100 * 2**20)
    monkeypatch.setattr(loading, "_trial_load", lambda room: loading.Trial(in_the_room) if room else
                        loading.Trial(with_the_hard_limit, None if with_the_hard_limit else 456 * 2**20))
    with pytest.raises(loading.DMRGUnavailable) as refused:
        loading.require_block2()
    assert str(refused.value) == NOT_LOADED.partition(": ")[2] + message


@pytest.mark.parametrize("numpy_first", [False, True], ids=["without NumPy", "after NumPy"])
def test_block2_loads_under_a_hard_limit_where_it_fits(numpy_first):
    # `ulimit -v` sets the hard limit with the soft one.  A process that has not loaded NumPy maps
    # less than the trial load's child once NumPy is in, and the child keeps under the hard limit.
    pytest.importorskip("pyblock2")
    from helpers import run_under_address_limit

    setup = "import numpy\n" if numpy_first else ""
    body = """
        import sys
        from velnor.core.dmrg import loading
        assert ("numpy" in sys.modules) is NUMPY_FIRST
        loading.require_block2()
        print("loaded")
    """.replace("NUMPY_FIRST", str(numpy_first))
    proc = run_under_address_limit(setup, body, 2**30, hard=True, cwd=ROOT, timeout=120)
    assert proc.returncode == 0 and proc.stdout == "loaded\n", proc.stderr[-2000:]


# ---------------------------------------------------------------- out of memory at the exit
#
# With its address space exhausted, the interpreter's teardown fails at every module it has not
# reached yet (the growth of its list of modules cannot be allocated) and reports each failure
# through sys.unraisablehook: "MemoryError: ", once per module, after the command's own line.

# A run that fills its address space and fails, and leaves it full until the exit, as the
# libraries a run loads leave it near the limit: the stand-in fills it again at the exit, with
# blocks above the small-object allocator's 512 B, so that the teardown's small objects still fit
# and only the growth of its list fails, as it does at the limit.
EXHAUSTED_AT_EXIT = """
    import atexit, sys
    import numpy, scipy.linalg, pyscf.gto, pyscf.scf
    from velnor import cli, driver

    held = []

    def fill():
        for size in (2**20, 2**16, 2**12, 2**10, 600):
            try:
                while True:
                    held.append(bytearray(size))
            except MemoryError:
                pass

    def exhausted(path):
        atexit.register(fill)
        fill()
        raise MemoryError("the stand-in's own")

    driver.run_file = exhausted
    sys.argv = ["velnor", "run", "case.in"]
"""


def test_out_of_memory_is_one_line_to_the_end_of_the_process():
    from helpers import run_under_address_limit

    proc = run_under_address_limit(EXHAUSTED_AT_EXIT, "sys.exit(cli.command())", 64 * 2**20, cwd=ROOT, timeout=120)
    assert proc.returncode == 1
    assert proc.stderr == "velnor: error: the stand-in's own\n", proc.stderr[:500]


# A stand-in run that starts a thread, or maps memory, with 4 MiB of address space left: the
# system refuses either for lack of memory, and says so under another class than MemoryError.
@pytest.mark.parametrize("step, said", [
    ("threading.stack_size(16 << 20); threading.Thread(target=print).start()",
     r"can't start new thread \(its stack takes 16\.0 MiB\)"),
    ("mmap.mmap(-1, 64 << 20)", r"\[Errno 12\] Cannot allocate memory"),
], ids=["thread", "map"])
def test_memory_refused_under_another_error_is_one_out_of_memory_line(step, said):
    from helpers import run_under_address_limit

    setup = f"""
        import mmap, sys, threading
        from velnor import _exits, cli, driver

        def run_file(path):
            {step}

        driver.run_file = run_file
        sys.argv = ["velnor", "run", "case.in"]
    """
    proc = run_under_address_limit(setup, "sys.exit(cli.command())", 4 * 2**20, cwd=ROOT, timeout=120)
    assert proc.returncode == 1
    assert re.fullmatch(f"velnor: error: out of memory: {said}; an allocation failed with [\\d.]+ [KM]iB available\n",
                        proc.stderr), proc.stderr[-2000:]


# ---------------------------------------------------------------- late signals
#
# The command's process: a signal ends it with its line and 128 + its number until the command
# has decided its status and written its last line; from there on it changes nothing, and a
# complete run ends with 0.  Never the signal's own death, never 0 after a line that says stopped.

# `python -m velnor run` on a stand-in run (its output written whole, then its report), with a
# pause ("paused" on standard output) for argv[3] seconds at each moment that argv[2] names.
LATE_SIGNAL_RUN = textwrap.dedent("""
    import atexit, signal, sys, time

    # Ctrl-C as a run at a terminal takes it, not as a background job of the suite's shell.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    moment, seconds = sys.argv[2], float(sys.argv[3])

    def pause(at):
        if at in moment.split("+"):
            print("paused", flush=True)
            time.sleep(seconds)

    from velnor import cli, driver

    class Closing:
        def __del__(self):
            pause("swallowed")  # a stop raised here is only printed, never propagated

    def run_file(path):
        print("started", flush=True)
        pause("running")
        Closing()
        driver.write_atomically("res.out", "the report\\n")
        pause("written")
        print("the report", flush=True)
        if moment.startswith("error"):
            raise driver.DriverError("a failure")

    def told(*args, **kwargs):  # the command's own lines: an error, a signal's
        print(*args, **kwargs)
        kwargs.get("file", sys.stdout).flush()
        pause("error line" if args[0].startswith("velnor: error") else "stop line")

    def returned(*args, **kwargs):
        status = main(*args, **kwargs)
        pause("returned")
        return status

    driver.run_file, cli.print, main, cli.main = run_file, told, cli.main, returned
    atexit.register(pause, "exiting")
    sys.argv[1:] = ["run", sys.argv[1]]
    sys.exit(cli.command())
""")
STOP_LINES = {130: "velnor: interrupted", 143: "velnor: terminated", 129: "velnor: terminated"}


def late_signal_run(tmp_path, moment, groups, seconds=0.5, delay=0.0):
    """Run LATE_SIGNAL_RUN and send each group of signals of `groups` at the next pause (after
    `delay` seconds; right after "started" when `moment` is "started"); returns (status, standard
    error)."""
    (tmp_path / "case.in").write_text("stand-in\n")
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    child = subprocess.Popen([sys.executable, "-c", LATE_SIGNAL_RUN, "case.in", moment, str(seconds)], cwd=tmp_path,
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        for group in groups:
            if moment != "started":
                assert "paused\n" in iter(child.stdout.readline, "")
            time.sleep(delay)
            for signum in group:
                child.send_signal(signum)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()
    return child.returncode, err


def assert_ended_by_the_rule(tmp_path, status, err, signals):
    assert status >= 0, f"ended by {signal.Signals(-status).name}: {err[-2000:]}"
    if status in STOP_LINES:
        assert status - 128 in signals and err.endswith(STOP_LINES[status] + "\n"), (status, err[-2000:])
        assert err.count("velnor: ") == 1 + err.count("velnor: error"), err
    else:
        assert "velnor: interrupted" not in err and "velnor: terminated" not in err, err[-2000:]
    if status == 0:  # a complete run: its output whole
        assert (tmp_path / "res.out").read_text() == "the report\n" and err == ""


TERM, INT, HUP = signal.SIGTERM, signal.SIGINT, signal.SIGHUP


@pytest.mark.parametrize("moment, groups, status", [
    # before the command has decided: the signal's line and status
    ("running", [[TERM]], 143),
    ("written", [[INT]], 130),
    ("written", [[HUP]], 129),
    ("swallowed", [[TERM]], 143),
    ("error line", [[TERM]], 143),
    # the first signal decides; a later one cuts nothing short, not even the line (signals that
    # arrive together: either one)
    ("running", [[TERM, INT]], None),
    ("running", [[INT, HUP]], None),
    ("running+stop line", [[TERM], [INT]], 143),
    ("running+stop line", [[INT], [TERM]], 130),
    # after it: the run is complete
    ("returned", [[TERM]], 0),
    ("returned", [[INT]], 0),
    ("exiting", [[HUP]], 0),
    ("exiting", [[INT]], 0),
])
def test_a_late_signal_ends_the_command_by_the_rule(tmp_path, moment, groups, status):
    got, err = late_signal_run(tmp_path, moment, groups)
    sent = [s for group in groups for s in group]
    assert_ended_by_the_rule(tmp_path, got, err, sent)
    assert got == status if status is not None else got - 128 in sent, err[-2000:]


def test_signals_at_any_moment_of_the_end_follow_the_rule(tmp_path):
    # The last milliseconds of a run (the output, the report, the return, the interpreter's
    # shutdown), hit at random.
    rng = random.Random(7)
    for k in range(24):
        folder = tmp_path / str(k)
        folder.mkdir()
        signum = rng.choice([signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
        status, err = late_signal_run(folder, "started", [[signum]], delay=rng.uniform(0, 0.03))
        assert_ended_by_the_rule(folder, status, err, [signum])
