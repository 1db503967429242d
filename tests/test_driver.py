import json
import math
import os
import pickle
import re
import sys
import types

import pytest
from pyscf import gto, mcscf, scf

from velnor import cli, driver, states
from velnor.backends.base import Backend
from velnor.methods.base import Method, Result
from velnor.report import backend_text, body_rank, convergence_warnings, qforte_fallback

from helpers import H2O_MOLECULE, block_states

# The end of a $rem block: a manual (4e,4o) window on the SCF orbitals, then {extra} lines.
MANUAL_4E4O = """active_space   manual
n_act          4
n_act_elec     4
orbital_opt    false
{extra}
$end
"""

H2O = H2O_MOLECULE + """$rem
method         tamrin
backend        {backend}
""" + MANUAL_4E4O


class ProjectOnly(Method):
    """Stand-in method: the projected Hamiltonian and its exact energy, no downfolding."""

    name = "tamrin"

    def run(self, problem, backend):
        from velnor.core.analysis import fci_energy
        from velnor.downfold.projector import downfold_to_active

        eff = downfold_to_active(dict(problem.hamiltonian.terms), problem)
        energy = fci_energy(eff, 2 * problem.n_act, problem.n_act_elec)
        return Result(method="tamrin", backend=backend.name, effective_hamiltonian=eff, energy=energy,
                      reference_energy=problem.e_ref, observables={"n_terms": len(eff), "nested": {"a": 1.5}})


@pytest.fixture
def standin(monkeypatch):
    module = types.ModuleType("velnor_test_standin")
    module.ProjectOnly = ProjectOnly
    monkeypatch.setitem(sys.modules, "velnor_test_standin", module)
    monkeypatch.setitem(driver.METHODS, "tamrin", ("velnor_test_standin", "ProjectOnly"))
    # The stand-in builds no Fock-space operator: the up-front memory check, sized for the real
    # method's default rotations (about 1 GB here), would let the machine's free memory decide.
    from velnor import memory

    monkeypatch.setattr(memory, "available_memory", lambda: None)


def write_input(tmp_path, backend="openfermion", extra=""):
    path = tmp_path / "h2o.in"
    path.write_text(H2O.format(backend=backend, extra=extra))
    return path


@pytest.fixture(scope="module")
def casci_energy():
    mol = gto.M(atom="O 0 0 0.11779; H 0 0.755453 -0.471161; H 0 -0.755453 -0.471161", basis="sto-3g", verbose=0)
    mf = scf.RHF(mol).run()
    cas = mcscf.CASCI(mf, 4, 4)
    cas.verbose = 0
    return cas.kernel()[0], mf.e_tot


def test_run_end_to_end_with_files(standin, tmp_path, capsys, casci_energy):
    out_json = tmp_path / "res.json"
    pkl = tmp_path / "heff.pkl"
    path = write_input(tmp_path, extra=f"output {out_json}\nsave_hamiltonian {pkl}\nlcu_norm true")
    assert cli.main(["run", str(path)]) == 0
    report = capsys.readouterr().out
    e_cas, e_hf = casci_energy
    assert "method             tamrin" in report and "backend            openfermion" in report
    assert f"{e_cas:.10f}" in report and "LCU 1-norm" in report and "nested:" in report
    doc = json.loads(out_json.read_text())
    assert doc["energy"] == pytest.approx(e_cas, abs=1e-9)
    assert doc["reference_energy"] == pytest.approx(e_hf, abs=1e-9)
    assert doc["problem"]["n_act"] == 4 and doc["lcu_norm"] > 0
    heff = pickle.loads(pkl.read_bytes())
    assert type(heff) is dict and doc["effective_hamiltonian"]["n_terms"] == len(heff)
    assert doc["effective_hamiltonian"]["body_rank"] == 2
    from pyscf import lib
    assert doc["threads"]["openmp"] == lib.num_threads()
    assert doc["threads"]["OMP_NUM_THREADS"] == os.environ.get("OMP_NUM_THREADS")
    assert f"threads            OpenMP {lib.num_threads()}" in report


def test_plain_output_file_and_quiet(standin, tmp_path, capsys):
    report = tmp_path / "run.out"
    assert cli.main(["run", str(write_input(tmp_path, extra=f"output {report}"))]) == 0
    assert capsys.readouterr().out == ""
    assert "downfolded energy" in report.read_text()
    assert cli.main(["run", str(write_input(tmp_path, extra="verbose 0"))]) == 0
    assert capsys.readouterr().out == ""


def test_backend_registry_falls_back_quietly(monkeypatch):
    class Unavailable(Backend):
        name = "cpu"

        def available(self):
            return False

    module = types.ModuleType("velnor_test_unavailable")
    module.Unavailable = Unavailable
    monkeypatch.setitem(sys.modules, "velnor_test_unavailable", module)
    monkeypatch.setitem(driver.BACKENDS, "cpu", ("velnor_test_unavailable", "Unavailable"))
    monkeypatch.setitem(driver.BACKENDS, "gpu", ("velnor_test_absent_module", "Nothing"))
    notes = []
    assert driver.get_backend("cpu", notes.append).name == "openfermion"
    assert driver.get_backend("gpu", notes.append).name == "openfermion"
    assert len(notes) == 2 and "not available in this build" in notes[1]
    assert driver.get_backend("openfermion").name == "openfermion"
    with pytest.raises(driver.DriverError, match="unknown backend 'tpu'"):
        driver.get_backend("tpu")


@pytest.mark.parametrize("verbose", [0, 1, 2])
@pytest.mark.parametrize("to_file", [False, True])
def test_report_names_the_fallback_from_gpu(standin, tmp_path, capsys, monkeypatch, verbose, to_file):
    """Without a usable device the run goes on with the reference backend, and the report says so
    on its backend line whatever the verbosity."""
    monkeypatch.setitem(sys.modules, "cupy", None)
    report = tmp_path / "run.out"
    extra = f"verbose {verbose}" + (f"\noutput {report}" if to_file else "")
    assert cli.main(["run", str(write_input(tmp_path, backend="gpu", extra=extra))]) == 0
    text = report.read_text() if to_file else capsys.readouterr().out
    if not to_file and verbose == 0:
        assert text == ""   # nothing is reported at all
        return
    line = "backend            openfermion (gpu was asked for, but no GPU was available)"
    assert line in text.splitlines()
    if not (to_file and verbose == 0):
        return
    out_json = tmp_path / "res.json"
    assert cli.main(["run", str(write_input(tmp_path, backend="gpu", extra=f"output {out_json}"))]) == 0
    doc = json.loads(out_json.read_text())
    assert (doc["backend"], doc["backend_requested"]) == ("openfermion", "gpu")


def test_backend_line_without_a_fallback():
    assert backend_text("cpu", "cpu") == "cpu"
    assert backend_text(None, "openfermion") == "openfermion"
    assert backend_text("cpu", "openfermion") == (
        "openfermion (cpu was asked for, but its native kernel could not be loaded)")


@pytest.mark.parametrize("extra,fragment", [
    ("n_act_elec 3\nreference rohf\nmultiplicity 1", "given twice"),
    ("charge 1", "multiplicity 1 does not fit 9 electrons"),
])
def test_run_errors_are_one_line(standin, tmp_path, capsys, extra, fragment):
    assert cli.main(["run", str(write_input(tmp_path, extra=extra))]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith("velnor: error: ") and captured.err.count("\n") == 1
    assert fragment in captured.err


def test_method_not_built(monkeypatch, tmp_path, capsys):
    monkeypatch.setitem(driver.METHODS, "tamrin", ("velnor.methods.not_built_here", "TAMRIN"))
    assert cli.main(["run", str(write_input(tmp_path))]) == 1
    assert "method 'tamrin' is not available in this build" in capsys.readouterr().err


def test_debug_shows_the_traceback(monkeypatch, tmp_path):
    monkeypatch.setitem(driver.METHODS, "tamrin", ("velnor.methods.not_built_here", "TAMRIN"))
    with pytest.raises(driver.DriverError):
        cli.main(["--debug", "run", str(write_input(tmp_path))])


def test_body_rank_and_lcu_norm():
    assert body_rank({}) == 0
    assert body_rank({(): 1.0, ((1, 1), (0, 0)): 1.0, ((3, 1), (2, 1), (1, 0), (0, 0)): 1.0}) == 2
    # n_0 = (1 + i g0 g1) / 2: one Majorana column of weight 1/2.
    assert driver.lcu_norm(Backend(), {((0, 1), (0, 0)): 1.0}) == pytest.approx(0.5)


# ---------------------------------------------------------------- refused before computing

MOLECULE = H2O_MOLECULE

BASE_REM = {"method": "tamrin", "backend": "openfermion", "active_space": "manual", "n_act": "4",
            "n_act_elec": "4", "orbital_opt": "false"}


def write_rem(tmp_path, molecule=MOLECULE, **rem):
    settings = {**BASE_REM, **rem}
    lines = "\n".join(f"{k} {v}" for k, v in settings.items() if v is not None)
    path = tmp_path / "case.in"
    path.write_text(f"{molecule}$rem\n{lines}\n$end\n")
    return path


@pytest.fixture
def no_computation(monkeypatch):
    from velnor.core import hamiltonian

    def refuse(calc):
        raise AssertionError("the computation started")
    monkeypatch.setattr(hamiltonian, "build_problem", refuse)


def xyz_molecule(tmp_path, text):
    (tmp_path / "geom.xyz").write_text(text)
    return "$molecule\n0 1\nread geom.xyz\n$end\n"


BAD_INPUTS = [
    ({"multiplicity": "-1"}, "multiplicity must be at least 1 (2S + 1), got -1"),
    ({"multiplicity": "2"}, "multiplicity 2 does not fit 10 electrons"),
    ({"multiplicity": "13"}, "multiplicity 13 needs at least 12 electrons, the molecule has 10"),
    # the active space holds the whole spin (the core is closed)
    ({"multiplicity": "5", "n_act": "3", "n_act_elec": "2"},
     "multiplicity 5 needs 4 unpaired active electrons, more than n_act_elec 2; lower the multiplicity or widen"),
    ({"multiplicity": "3", "n_act": "3", "n_act_elec": "6"},
     "multiplicity 3 puts 4 alpha electrons (2 unpaired of 6) into the active orbitals, more than n_act 3"),
    ({"charge": "10"}, "charge 10 leaves 0 electrons"),
    ({"charge": "-10"}, "charge -10 leaves 20 electrons, more than the 7 orbitals of basis 'sto-3g' can hold at "
                        "multiplicity 1 (even charges from -4 to 8 fit)"),
    # a charge beyond any basis (and beyond PySCF's C integers), a NUL byte in the path of `read`,
    # thresholds and bands that select nothing or everything, a window with nothing outside it
    ({"charge": "-" + "1" + "0" * 20}, f"charge -1{'0' * 20} leaves 1{'0' * 18}10 electrons, more than the 7 orbitals "
                                       "of basis 'sto-3g' can hold at multiplicity 1 (even charges from -4 to 8 fit)"),
    ({"molecule": "$molecule\n0 1\nread geom\0.xyz\n$end\n"},
     "case.in:3: the path of 'read' holds a NUL character, which no file name can hold: 'geom\\x00.xyz'"),
    ({"avas_threshold": "-1"}, "avas_threshold must lie between 0 and 1 (AVAS keeps the orbitals whose weight on "
                               "avas_aos, a number between 0 and 1, exceeds it), got -1.0"),
    ({"active_space": "avas", "avas_aos": "O 2p", "avas_threshold": "1.5"}, "avas_threshold must lie between 0 and 1"),
    ({"method": "selvo", "selvo_band_lo": "0.5", "selvo_band_hi": "0.01"},
     "selvo_band_lo 0.5 lies above selvo_band_hi 0.01: SELVO folds the doubles with selvo_band_lo <= |amplitude| < "
     "selvo_band_hi, so selvo_band_lo must be at most selvo_band_hi"),
    ({"active_space": "full", "n_act": None, "n_act_elec": None},
     "active_space full makes every orbital active, and tamrin folds only the double excitations that reach a core "
     "or virtual orbital: its generator pool would be empty; choose active_space manual or avas"),
    ({"method": "kessary", "active_space": "full", "n_act": None, "n_act_elec": None},
     "active_space full makes every orbital active, and kessary folds only"),
    ({"n_act": "7", "n_act_elec": "10"}, "n_act 7 with n_act_elec 10 makes every orbital of basis 'sto-3g' active "
                                         "(no core, no virtual orbital), and tamrin folds only"),
    ({"trunc_eps": "inf"}, "trunc_eps must be a finite number, got inf"),
    ({"trunc_budget": "-inf"}, "trunc_budget must be a finite number, got -inf"),
    ({"avas_threshold": "nan"}, "avas_threshold must be a finite number, got nan"),
    ({"bliss_eps": "1e999"}, "bliss_eps must be a finite number, got inf"),
    ({"bliss_dress_m": "-1"}, "bliss_dress_m must not be negative, got -1"),
    ({"bliss_poly_k": "-2"}, "bliss_poly_k must not be negative, got -2"),
    ({"n_act": "0"}, "n_act must be at least 1"),
    ({"n_act": "9"}, "n_act 9 with 3 core orbitals exceeds the 7 orbitals"),
    ({"n_act_elec": "3"}, "n_act_elec 3 leaves an odd number of core electrons"),
    ({"active_space": "avas", "n_act": None, "n_act_elec": None}, "active_space=avas requires avas_aos"),
    ({"active_space": "avas", "avas_aos": "O 2p, Xx 9z"}, "avas_aos: label 'Xx 9z' matches no atomic orbital"),
    ({"output": "no/such/folder/out.json"}, "output: the folder of 'no/such/folder/out.json' does not exist"),
    ({"save_hamiltonian": "."}, "save_hamiltonian: '.' is a folder; name a file"),
    ({"molecule": "$molecule\nread missing.xyz\n$end\n"}, "$molecule: cannot read the XYZ file"),
    ({"molecule": "$molecule\nread missing.xyz\n$end\n"}, "missing.xyz' (No such file or directory)"),
    ({"molecule": MOLECULE.replace("-0.471161\n$end", "nan\n$end")},
     "case.in:5: atom line 'H   0.000000  -0.755453  nan': coordinates must be finite numbers"),
    ({"molecule": MOLECULE.replace("0.000000   0.000000   0.117790", "inf 0 0")},
     "case.in:3: atom line 'O   inf 0 0': coordinates must be finite numbers"),
    # ranges: body caps below the two bodies of the Hamiltonian, negative counts, counts beyond
    # their practical bound, bond dimensions beyond block2's integers, orders KESSARY refuses
    ({"method": "ostrane", "ccsd_max_body": "-1"},
     "ccsd_max_body must be at least 2 (the molecular Hamiltonian is two-body), got -1"),
    ({"ccsd_max_body": "1"}, "ccsd_max_body must be at least 2"),
    ({"method": "selvo", "selvo_max_body": "0"}, "selvo_max_body must be at least 2"),
    ({"method": "ostrane", "ccsd_n_comm": "1000000000000"},
     "ccsd_n_comm must lie between 0 and 170 (beyond order 170 the weight 1/n! is 0 in double precision), "
     "got 1000000000000"),
    ({"selvo_n_comm": "-1"}, "selvo_n_comm must lie between 0 and 170"),
    ({"n_generators": "-3"}, "n_generators must lie between 0 and 1000000 (a practical bound"),
    ({"n_generators": "1" + "0" * 29}, f"n_generators must lie between 0 and 1000000 (a practical bound on the "
                                       f"generator applications), got 1{'0' * 29}"),
    ({"method": "orvex", "orvex_max_iter": "-1"}, "orvex_max_iter must lie between 0 and 1000000"),
    ({"method": "kessary", "kessary_order": "3"}, "kessary_order must be 2 (KESSARY folds doubles only), got 3"),
    ({"downfold_solver": "dmrg", "dmrg_bond_dims": "100,3000000000"},
     "dmrg_bond_dims: bond dimension 3000000000 is outside 1 to 2147483647 (block2 holds bond dimensions as "
     "32-bit integers)"),
    ({"dmrg_bond_dims": "0"}, "dmrg_bond_dims: bond dimension 0 is outside 1 to 2147483647"),
    ({"solve_full_dmrg": "true", "dmrg_n_sweeps": "1000000000"},
     "dmrg_n_sweeps must lie between 1 and 1000 (sweeps per bond dimension"),
    # outputs that would replace the input file or the other output
    ({"output": "case.in"}, "output: 'case.in' is the input file; name another file"),
    ({"save_hamiltonian": "./sub/../case.in"}, "save_hamiltonian: './sub/../case.in' is the input file"),
    ({"output": "h.pkl", "save_hamiltonian": "h.pkl"},
     "output and save_hamiltonian name the same file 'h.pkl'; name two files"),
    ({"output": "link.pkl", "save_hamiltonian": "h.pkl", "links": {"link.pkl": "h.pkl"}},
     "output and save_hamiltonian name the same file 'h.pkl'"),
    ({"output": "link.in", "links": {"link.in": "case.in"}}, "output: 'link.in' is the input file"),
    ({"output": "hard.in", "hardlinks": {"hard.in": "case.in"}}, "output: 'hard.in' is the input file"),

    ({"xyz": "5\nwater\nO 0 0 0\nH 0 0.75 -0.47\nH 0 -0.75 -0.47\n"},
     "geom.xyz: line 1: the header counts 5 atoms but the file holds 3 atom lines"),
    ({"xyz": "O 0 0 0\nH 0 0.75 -0.47\nH 0 -0.75 -0.47\n"}, "geom.xyz: line 1: expected the atom count"),
]


@pytest.mark.parametrize("command", ["check", "run"])
@pytest.mark.parametrize("settings, message", BAD_INPUTS, ids=[m[:40] for _, m in BAD_INPUTS])
def test_bad_input_is_refused_naming_it(tmp_path, monkeypatch, capsys, no_computation, command, settings, message):
    settings = dict(settings)
    molecule = settings.pop("molecule", MOLECULE)
    if "xyz" in settings:
        molecule = xyz_molecule(tmp_path, settings.pop("xyz"))
    links, hardlinks = settings.pop("links", {}), settings.pop("hardlinks", {})
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    path = write_rem(tmp_path, molecule, **settings)
    for name, target in links.items():
        os.symlink(target, tmp_path / name)
    for name, target in hardlinks.items():
        os.link(tmp_path / target, tmp_path / name)
    before = path.read_text()
    assert cli.main([command, str(path)]) == 1
    assert path.read_text() == before
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith("velnor: error: ") and captured.err.count("\n") == 1
    assert message in captured.err


@pytest.mark.parametrize("settings", [
    {"ccsd_max_body": "2", "selvo_max_body": "2", "ccsd_n_comm": "0", "selvo_n_comm": "170"},
    {"n_generators": "0", "orvex_max_iter": "1000000", "kessary_order": "2"},
    {"downfold_solver": "dmrg", "dmrg_bond_dims": "1,2147483647", "dmrg_n_sweeps": "1000"},
    {"n_generators": "1000000", "dmrg_n_sweeps": "1", "ccsd_max_body": "1000"},
    # the edges of the thresholds; equal band bounds fold nothing on purpose
    {"avas_threshold": "0", "selvo_band_lo": "0.01", "selvo_band_hi": "0.01"},
    {"active_space": "avas", "avas_aos": "O 2p", "avas_threshold": "1", "method": "selvo", "selvo_band_lo": "0",
     "selvo_band_hi": "1e300"},
    # every orbital active where the method needs no orbital outside the window
    {"method": "selvo", "active_space": "full", "n_act": None, "n_act_elec": None},
    {"method": "orvex", "n_act": "7", "n_act_elec": "10"},
], ids=["body caps and orders", "iterations", "dmrg", "upper edges", "lower thresholds", "upper thresholds",
        "selvo full", "orvex all active"])
def test_values_at_their_limits_are_accepted(tmp_path, capsys, no_computation, settings):
    assert cli.main(["check", str(write_rem(tmp_path, **settings))]) == 0, capsys.readouterr().err


@pytest.mark.parametrize("command", ["check", "run"])
@pytest.mark.parametrize("kind, message", [
    ("/dev/zero", "the input is a character device, not a regular file; give the input file itself"),
    ("fifo", "the input is a FIFO, not a regular file; give the input file itself"),
    ("folder", "the input is a folder, not a regular file; give the input file itself"),
    ("large", "input file is larger than 16 MiB; an input file holds keywords and a geometry"),
])
def test_an_endless_or_blocking_input_is_refused_in_one_line(tmp_path, capsys, command, kind, message):
    # A FIFO without a writer would block the reader for ever, a device would never end.
    from velnor.input.parser import MAX_INPUT_BYTES

    path = tmp_path / "in.in"
    if kind == "/dev/zero":
        if not os.path.exists("/dev/zero"):
            pytest.skip("no /dev/zero here")
        path = "/dev/zero"
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        path.mkdir()
    else:
        with open(path, "wb") as handle:
            handle.truncate(MAX_INPUT_BYTES + 1)  # sparse: nothing of it is written
    assert cli.main([command, str(path)]) == 1
    assert capsys.readouterr().err == f"velnor: error: {path}: {message}\n"


def test_check_accepts_a_sound_input_and_reports_the_molecule(tmp_path, monkeypatch, capsys, no_computation):
    monkeypatch.chdir(tmp_path)
    path = write_rem(tmp_path, xyz_molecule(tmp_path, "\ufeff3\nwater\nO 0 0 0\nH 0 0.75 -0.47\nH 0 -0.75 -0.47\n"),
                     active_space="avas", avas_aos="O 2p", n_act=None, n_act_elec=None, output="res.json")
    assert cli.main(["check", str(path)]) == 0
    assert "10 electrons, 7 basis functions" in capsys.readouterr().out


def test_check_refuses_an_unbuilt_method(monkeypatch, tmp_path, capsys):
    monkeypatch.setitem(driver.METHODS, "tamrin", ("velnor.methods.not_built_here", "TAMRIN"))
    assert cli.main(["check", str(write_rem(tmp_path))]) == 1
    assert "method 'tamrin' is not available in this build" in capsys.readouterr().err


def test_nan_pool_tol_and_trunc_budget_keep_their_meaning(tmp_path, capsys, no_computation):
    # a NaN pool_tol keeps every generator and a NaN trunc_budget drops nothing: both stay allowed
    assert cli.main(["check", str(write_rem(tmp_path, pool_tol="nan", trunc_budget="nan"))]) == 0


def test_long_values_are_cut_in_messages(tmp_path, capsys):
    assert cli.main(["check", str(write_rem(tmp_path, n_generators="7" * 500 + "x"))]) == 1
    err = capsys.readouterr().err
    assert "n_generators" in err and len(err) < 300


# ---------------------------------------------------------------- no result lost

def test_failed_writes_keep_the_report_and_leave_no_partial_file(standin, tmp_path, monkeypatch, capsys):
    out_json = tmp_path / "res.json"
    out_json.write_text("previous results\n")
    pkl = tmp_path / "heff.pkl"
    path = write_input(tmp_path, extra=f"output {out_json}\nsave_hamiltonian {pkl}\nverbose 0")

    def disk_full(fd):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(driver.os, "fsync", disk_full)
    assert cli.main(["run", str(path)]) == 1
    captured = capsys.readouterr()
    assert "downfolded energy" in captured.out
    assert captured.err.count("\n") == 1 and "No space left" in captured.err
    assert f"save_hamiltonian: cannot write {pkl}" in captured.err and f"output: cannot write {out_json}" in captured.err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["h2o.in", "res.json"]
    assert out_json.read_text() == "previous results\n"


def test_the_outputs_are_replaced_together_or_not_at_all(standin, tmp_path, monkeypatch, capsys):
    out_json, pkl = tmp_path / "res.json", tmp_path / "heff.pkl"
    out_json.write_text("previous results\n")
    pkl.write_text("previous Hamiltonian\n")
    path = write_input(tmp_path, extra=f"output {out_json}\nsave_hamiltonian {pkl}\nverbose 0")
    fsync = os.fsync

    def full_for_the_results(fd):  # the pickle's temporary file is written whole first
        if ".res.json." in os.readlink(f"/proc/self/fd/{fd}"):
            raise OSError(28, "No space left on device")
        fsync(fd)
    monkeypatch.setattr(driver.os, "fsync", full_for_the_results)
    assert cli.main(["run", str(path)]) == 1
    captured = capsys.readouterr()
    assert "downfolded energy" in captured.out
    assert captured.err == (f"velnor: error: save_hamiltonian: {pkl} not written: it goes together with {out_json}, "
                            f"which could not be written; output: cannot write {out_json}: No space left on device; "
                            "the report went to standard output\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["h2o.in", "heff.pkl", "res.json"]
    assert (pkl.read_text(), out_json.read_text()) == ("previous Hamiltonian\n", "previous results\n")


# (the pickle there before, os.replace calls that fail (1: the pickle's, 2: the results', 3: the
# pickle put back), whether a second link can be made, the pickle's text after, what its error says)
SECOND_RENAME_FAILS = [
    ("previous Hamiltonian\n", {2}, True, "previous Hamiltonian\n",
     "{pkl} not written: it goes together with {out}, which could not be written"),
    (None, {2}, True, None, "{pkl} not written: it goes together with {out}, which could not be written"),
    ("previous Hamiltonian\n", {2, 3}, True, "new",
     "{pkl} was replaced though it goes together with {out}, which could not be written: it could not be put back "
     "(Read-only file system); the old file is kept as {folder}/.heff.pkl.*.old"),
    ("previous Hamiltonian\n", {2}, False, "new",
     "{pkl} was replaced though it goes together with {out}, which could not be written: its old file could not be "
     "kept aside (Operation not permitted), so it was not put back"),
]


@pytest.mark.parametrize("before, failing, links, after, said", SECOND_RENAME_FAILS,
                         ids=["put back", "new one removed", "not put back", "no second link"])
def test_a_failed_second_rename_puts_the_first_back_or_says_it_could_not(standin, tmp_path, monkeypatch, capsys,
                                                                          before, failing, links, after, said):
    """The pickle is renamed into place first; when the results' rename fails after it (a full
    disk, an immutable file), the pickle is put back as it was, or the error says it was replaced."""
    out_json, pkl = tmp_path / "res.json", tmp_path / "heff.pkl"
    out_json.write_text("previous results\n")
    if before is not None:
        pkl.write_text(before)
        pkl.chmod(0o640)
    path = write_input(tmp_path, extra=f"output {out_json}\nsave_hamiltonian {pkl}\nverbose 0")
    calls = []
    replace, link = os.replace, os.link

    def failing_replace(*args, **kwargs):
        calls.append(args)
        if len(calls) in failing:
            raise OSError(30, "Read-only file system")
        return replace(*args, **kwargs)

    def no_link(*args, **kwargs):
        raise OSError(1, "Operation not permitted")
    monkeypatch.setattr(driver.os, "replace", failing_replace)
    if not links:
        monkeypatch.setattr(driver.os, "link", no_link)
    assert cli.main(["run", str(path)]) == 1
    monkeypatch.setattr(driver.os, "replace", replace)
    err = capsys.readouterr().err
    expected = (f"velnor: error: save_hamiltonian: {said}; output: cannot write {{out}}: Read-only file system; the "
                "report went to standard output\n").format(pkl=pkl, out=out_json, folder=tmp_path)
    assert re.fullmatch(re.escape(expected).replace(r"\*", "[0-9a-f]{8}"), err), err
    assert out_json.read_text() == "previous results\n"
    kept = sorted(p.name for p in tmp_path.iterdir() if p.name.endswith(".old"))
    if after == "new":
        assert pickle.loads(pkl.read_bytes())
    else:
        assert (pkl.read_text() if pkl.exists() else None) == after
        if after is not None:
            assert oct(pkl.stat().st_mode & 0o777) == oct(0o640)
    if kept:  # the old pickle where the error says it is
        assert (tmp_path / kept[0]).read_text() == before and kept[0] in err
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == kept
    assert len(kept) == (3 in failing)


def test_written_files_are_whole_and_readable(standin, tmp_path):
    out = tmp_path / "run.out"
    driver.write_atomically(out, "text\n")
    assert out.read_text() == "text\n" and oct(out.stat().st_mode & 0o777) != oct(0o600)
    with pytest.raises(driver.DriverError, match=f"cannot write {tmp_path}"):
        driver.write_atomically(tmp_path, "x")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.out"]


# ---------------------------------------------------------------- outputs that are not regular files

class FifoReader:
    """A FIFO in the test's own folder and a thread that reads whatever is written into it."""

    def __init__(self, path):
        import threading

        self.path = path
        os.mkfifo(path)
        self.chunks = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        # Each writer opens, writes and closes: read one writer's data after another.
        while True:
            with open(self.path, "rb") as handle:
                data = handle.read()
            self.chunks.append(data)
            if data.endswith(b"\n") or data.endswith(b"."):  # the report or the pickle ended
                return

    def received(self, timeout=30):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "nothing was written into the FIFO"
        return b"".join(self.chunks)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this platform")
@pytest.mark.parametrize("key", ["output", "save_hamiltonian"])
def test_an_output_fifo_is_written_in_place_not_replaced(standin, tmp_path, capsys, key):
    import stat

    fifo = FifoReader(str(tmp_path / "pipe"))
    path = write_input(tmp_path, extra=f"{key} {fifo.path}\nverbose 0")
    assert cli.main(["run", str(path)]) == 0
    data = fifo.received()
    assert stat.S_ISFIFO(os.stat(fifo.path).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["h2o.in", "pipe"]  # no temporary file left
    if key == "output":
        assert b"downfolded energy" in data
    else:
        heff = pickle.loads(data)
        assert type(heff) is dict and body_rank(heff) == 2


def test_a_symbolic_link_is_written_through(tmp_path):
    target = tmp_path / "results" / "run.out"
    target.parent.mkdir()
    target.write_text("old\n")
    link = tmp_path / "latest.out"
    os.symlink(target, link)
    driver.write_atomically(link, "new\n")
    assert os.path.islink(link) and target.read_text() == "new\n"


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this platform")
@pytest.mark.parametrize("name, refused", [
    ("locked/pipe", None),              # a FIFO in a folder nobody may write: written in place
    ("locked/new.out", "cannot write into the folder"),
    ("open/to_locked.out", "cannot write into the folder"),  # a link into the locked folder
    ("locked/to_open.out", None),       # a link out of it: the target's folder counts
])
def test_the_folder_that_counts_is_the_one_written(tmp_path, monkeypatch, name, refused):
    from velnor import checks

    locked, opened = tmp_path / "locked", tmp_path / "open"
    locked.mkdir(), opened.mkdir()
    os.mkfifo(locked / "pipe")
    (locked / "old.out").write_text("old\n")
    os.symlink(locked / "old.out", opened / "to_locked.out")
    os.symlink(opened / "target.out", locked / "to_open.out")
    real_access = os.access
    # A folder the user may not write, also when the tests run as root (root passes every access check).
    monkeypatch.setattr(os, "access", lambda p, mode: os.fspath(p) != str(locked) and real_access(p, mode))
    if refused is None:
        checks.check_output_path(str(tmp_path / name), "output")
    else:
        with pytest.raises(checks.CheckError, match=refused):
            checks.check_output_path(str(tmp_path / name), "output")


@pytest.mark.parametrize("method, solver_line, expected", [
    ("ostrane", "solver             dmrg (not used by ostrane)",
     "downfold_solver dmrg is not used by ostrane: the method solves its own problem"),
    ("orvex", "solver             dmrg (not used by orvex)",
     "downfold_solver dmrg is not used by orvex: the method solves its own problem"),
])
def test_a_solver_the_method_does_not_use_is_a_warning(tmp_path, capsys, method, solver_line, expected):
    out_json = tmp_path / "res.json"
    path = write_rem(tmp_path, method=method, backend="cpu", downfold_solver="dmrg", output=str(out_json))
    assert cli.main(["check", str(path)]) == 0
    assert f"warning: {expected}" in capsys.readouterr().out
    assert cli.main(["run", str(path)]) == 0
    lines = capsys.readouterr().out.splitlines()  # a JSON output leaves the report on standard output
    doc = json.loads(out_json.read_text())
    assert doc["solver"] == {"name": "dmrg", "unused_by": method}
    warning = next(w for w in doc["warnings"] if w.startswith(expected))
    assert solver_line in lines and f"  {warning}" in lines


# ---------------------------------------------------------------- memory refused up front

@pytest.mark.parametrize("n_bytes, text", [
    (0, "0 B"), (1023, "1023 B"), (1024, "1.0 KiB"), (1.5 * 2**20, "1.5 MiB"), (9 * 2**30, "9.0 GiB"),
    (3 * 2**40, "3.0 TiB"), (97.1 * 2**50, "97.1 PiB"),
    # from an exbibyte on, no memory holds it: the nearest power of two
    (2**60, "2^60 bytes"), (1.4 * 2**80, "2^80 bytes"), (1.5 * 2**80, "2^81 bytes"),
    # what the angle search over 126 orbitals (2^252 states) once printed as 5.7e66 PiB; beyond a
    # float's range
    (5737308749187466304417386768920977121638712148010481440418573582336 * 2**50, "2^272 bytes"),
    (2**1100 + 1, "2^1100 bytes"), (float("inf"), "2^1024 bytes or more"),
], ids=lambda case: case if isinstance(case, str) else None)
def test_a_size_reads_in_its_unit_or_as_a_power_beyond_any_memory(n_bytes, text):
    from velnor import memory

    assert memory.size_text(n_bytes) == text


@pytest.mark.parametrize("backend, extra, limit, message", [
    ("openfermion", "", 2**20, "the angle search of backend 'openfermion' over the Fock space of 7 orbitals "
                               "(2^14 states) needs about"),
    ("cpu", "", 1000, "the exact solve of 4 electrons on 8 spin-orbitals (36 determinants) needs about"),
    # a triplet is solved in its block 2Sz = 2: 3 alpha and 1 beta electrons in 4 orbitals
    ("cpu", "multiplicity 3\nreference rohf", 1000,
     "the exact solve of 4 electrons on 8 spin-orbitals (16 determinants) needs about"),
])
def test_memory_refused_before_the_method(standin, tmp_path, monkeypatch, capsys, backend, extra, limit, message):
    from velnor import memory

    ran = []
    monkeypatch.setattr(ProjectOnly, "run", lambda self, problem, backend: ran.append(1))
    monkeypatch.setattr(memory, "available_memory", lambda: limit)
    assert cli.main(["run", str(write_input(tmp_path, backend=backend, extra=f"verbose 0\n{extra}"))]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and not ran
    assert ("use backend cpu" if backend == "openfermion" else "use downfold_solver dmrg") in err


def test_a_shift_family_the_input_does_not_size_is_refused_once_the_problem_is(standin, tmp_path, monkeypatch,
                                                                              capsys):
    # AVAS chooses the active space with the mean field: the final shift's family is sized then.
    from velnor import memory

    ran = []
    monkeypatch.setattr(ProjectOnly, "run", lambda self, problem, backend: ran.append(1))
    monkeypatch.setattr(memory, "available_memory", lambda: 2**20)
    path = write_rem(tmp_path, backend="cpu", active_space="avas", avas_aos='"O 2p"', n_act=None, n_act_elec=None,
                     bliss="final", bliss_dress_m="6", verbose="0")
    assert cli.main(["run", str(path)]) == 1
    err = capsys.readouterr().err
    assert re.fullmatch(r"velnor: error: the BLISS shift of bliss final \(the dressed family with bliss_dress_m 6 and "
                        r"bliss_poly_k 4 on the \d orbitals of the active space: \d+ generators of up to [\d,]+ terms, "
                        r"and its 1-norm programme\) needs about [\d.]+ MiB but 1\.0 MiB are available; lower "
                        r"bliss_dress_m .*\n", err), err
    assert not ran


@pytest.mark.parametrize("solver", ["fci", "dmrg"])
def test_ostrane_sector_checked_whatever_solver_is_named(tmp_path, monkeypatch, capsys, solver):
    # Ostrane solves its sector itself, so a dmrg it does not use must not lift the sector's check.
    from velnor import memory

    monkeypatch.setattr(memory, "available_memory", lambda: 1000)
    path = write_rem(tmp_path, method="ostrane", backend="cpu", downfold_solver=solver)
    assert cli.main(["run", str(path)]) == 1
    err = capsys.readouterr().err
    # its matrix holds every determinant of the electron sector (70, not the 36 of the Sz sector)
    assert re.search(r"the non-Hermitian solve of 4 electrons on 8 spin-orbitals \(70 determinants of every spin, "
                     r"\d+ matrix entries\) needs about", err), err
    assert err.endswith("are available; use a smaller active space (n_act)\n")


def test_ostrane_estimate_counts_the_electron_sector_and_its_entries():
    from velnor import memory

    # N2/6-31G with 14 active orbitals and 10 active electrons: 13,123,110 determinants of every
    # spin (the Sz sector holds 4,008,004), each with an entry for every term acting on it.
    assert memory.sector_dimension(28, 10, sz_sector=False) == 13123110
    assert memory.sector_dimension(28, 10) == 4008004
    one_body = {((p, 1), (q, 0)): 0.1 for p in range(28) for q in range(28)}
    entries = memory.sector_entries(one_body, 28, 10)
    assert entries == 28 * math.comb(27, 9) + 28 * 27 * math.comb(26, 9)
    # the Sz sector's exact solve fits into 2 GiB; the whole sector does not, even before its entries
    assert memory.sector_solve_bytes(28, 10) < 2**31 < memory.nonhermitian_solve_bytes(13123110, 0)
    assert memory.nonhermitian_solve_bytes(13123110, entries) > 300 * 2**30


def test_exact_solve_inside_a_run_names_its_sector(monkeypatch):
    from velnor import memory
    from velnor.core import analysis
    from velnor.core.dmrg import solving_with
    from velnor.solvers import SOLVERS

    def out_of_memory(op, n_spinorb, n_elec, two_s=None):
        raise MemoryError("std::bad_alloc")

    # Routed as in a run: the exact solve must reach the sector solve itself, not fci_energy again.
    monkeypatch.setattr(analysis, "_exact_state", out_of_memory)
    with solving_with(SOLVERS["fci"].make({})):
        with pytest.raises(MemoryError, match=r"^out of memory in the exact solve of 2 electrons on 4 spin-orbitals: "
                                              r"std::bad_alloc$"):
            analysis.fci_energy({(): 1.0}, 4, 2)
        monkeypatch.setattr(memory, "available_memory", lambda: 10)
        with pytest.raises(MemoryError, match=r"^the exact solve of 2 electrons on 4 spin-orbitals .* needs about"):
            analysis.fci_energy({(): 1.0}, 4, 2)


def test_fock_space_estimate_grows_as_the_space():
    from velnor import memory

    terms = {((1, 1), (0, 0)): 1.0, ((0, 1), (0, 0)): 1.0}
    small, large = memory.fock_space_bytes(4, terms), memory.fock_space_bytes(14, terms)
    assert large >= small * 4 ** 10 and large > 16 * 2**30  # the 14-orbital run that once took 15 GB
    # Rotations add terms on the generators' modes: more rotations never need less, and the growth ends.
    sizes = [memory.fock_space_bytes(4, terms, k) for k in (1, 3, 10, 100, 1000)]
    assert sizes == sorted(sizes) and sizes[0] < sizes[1] and sizes[-2] == sizes[-1]


# LiH/STO-3G over all 6 orbitals: the angle search builds its operator over 2^12 patterns, measured
# beside the memory the process held before it (the interpreter, PySCF and the problem).
ANGLE_SEARCH_PEAK = '''
import json
from velnor import driver, memory
from velnor.core.hamiltonian import build_problem
from velnor.input.parser import parse_text

calc = parse_text("""$molecule
0 1
Li 0.0 0.0 0.0
H 0.0 0.0 1.6
$end
$rem
method tamrin
backend openfermion
basis sto-3g
active_space manual
n_act 3
n_act_elec 2
orbital_opt false
n_generators 1
$end
""")
problem = build_problem(calc)
backend = driver.get_backend("openfermion")
occupied = sorted(problem.occupied)
i, j, a, b = occupied[-2], occupied[-1], 2 * problem.n_orb - 2, 2 * problem.n_orb - 1
generator = {((a, 1), (b, 1), (j, 0), (i, 0)): 1.0, ((i, 1), (j, 1), (b, 0), (a, 0)): -1.0}
hamiltonian = dict(problem.hamiltonian.terms)


def resident(field):
    with open("/proc/self/status") as handle:
        return next(int(line.split()[1]) * 1024 for line in handle if line.startswith(field))


# The peak counts from here: what building the problem took before is no part of the search.
with open("/proc/self/clear_refs", "w") as handle:
    handle.write("5")
before = resident("VmRSS:")
backend.optimal_theta(hamiltonian, generator, problem.occupied, problem.n_orb)
print(json.dumps({"used": resident("VmHWM:") - before, "before": before,
                  "estimate": memory.fock_space_bytes(problem.n_orb, hamiltonian, 1)}))
'''


@pytest.mark.skipif(not os.access("/proc/self/clear_refs", os.W_OK), reason="reads the peak resident size from /proc")
def test_fock_space_estimate_bounds_the_measured_peak():
    import subprocess

    out = subprocess.run([sys.executable, "-c", ANGLE_SEARCH_PEAK], capture_output=True, text=True, check=True,
                         cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["used"] > 20 * 2**20  # the build itself, far above the jitter of the resident size
    assert seen["used"] <= seen["estimate"] <= 2 * seen["used"]


def test_memory_error_says_what_was_being_built(standin, tmp_path, monkeypatch, capsys):
    def exhausted(self, problem, backend):
        raise MemoryError()
    monkeypatch.setattr(ProjectOnly, "run", exhausted)
    assert cli.main(["run", str(write_input(tmp_path, extra="verbose 0"))]) == 1
    err = capsys.readouterr().err
    assert "out of memory while running tamrin on backend openfermion (after: Hamiltonian:" in err


def test_an_allocation_that_fails_without_figures_says_what_was_left(standin, tmp_path, monkeypatch, capsys):
    # A failed allocation of a library knows no size: the line says what the process had left.
    from velnor import memory

    def exhausted(self, problem, backend):
        monkeypatch.setattr(memory, "available_memory", lambda: 5 * 2**20)
        raise MemoryError("std::bad_alloc")
    monkeypatch.setattr(ProjectOnly, "run", exhausted)
    assert cli.main(["run", str(write_input(tmp_path, extra="verbose 0"))]) == 1
    err = capsys.readouterr().err
    assert re.fullmatch(r"velnor: error: out of memory while running tamrin on backend openfermion \(after: "
                        r"Hamiltonian: [^)]*\): an allocation failed with 5\.0 MiB available\n", err), err


# Memory that runs out with nothing said, or under another class of error than MemoryError: (the
# error, whether the run is under an address-space limit, MiB available, what its line says after
# "out of memory while <stage> (after: ...): " or, outside any stage, after "out of memory: "; None
# where memory is not the cause and the line is the error's own).
SHORTAGES = [
    (MemoryError(), True, 5, "an allocation failed with 5.0 MiB available"),
    (RuntimeError("can't start new thread"), True, 5,
     "can't start new thread (its stack takes 8.0 MiB); an allocation failed with 5.0 MiB available"),
    (RuntimeError("can't start new thread"), False, 5,
     "can't start new thread (its stack takes 8.0 MiB); an allocation failed with 5.0 MiB available"),
    (RuntimeError("can't start new thread"), False, 4096, None),  # room for stacks: the thread count
    (OSError(12, "Cannot allocate memory", "/tmp/scratch.h5"), False, 5,
     "[Errno 12] Cannot allocate memory: '/tmp/scratch.h5'; an allocation failed with 5.0 MiB available"),
    (OSError("Can't synchronously write data (memory allocation failed for chunk)"), True, 5,
     "Can't synchronously write data (memory allocation failed for chunk); an allocation failed with 5.0 MiB "
     "available"),
    (OSError(28, "No space left on device", "/tmp/scratch.h5"), True, 5, None),
    (ImportError("/x/libcvhf.so: failed to map segment from shared object"), True, 5,
     "/x/libcvhf.so: failed to map segment from shared object; an allocation failed with 5.0 MiB available"),
    (ImportError("/x/libcvhf.so: failed to map segment from shared object"), False, 5, None),
]


@pytest.mark.parametrize("in_a_stage", [True, False], ids=["in a stage", "outside any stage"])
@pytest.mark.parametrize("error, limited, free_mib, said", SHORTAGES,
                         ids=["MemoryError", "thread, limited", "thread, short", "thread, room", "ENOMEM", "HDF5", "ENOSPC",
                              "map, limited", "map, unlimited"])
def test_memory_running_out_under_another_error_is_said_so(standin, tmp_path, monkeypatch, capsys, in_a_stage,
                                                          error, limited, free_mib, said):
    from velnor import memory

    def fails(*args):
        # The memory the run meets from here on: the input checks before had plenty.
        monkeypatch.setattr(memory, "address_space_limited", lambda: limited)
        monkeypatch.setattr(memory, "available_memory", lambda: free_mib * 2**20)
        monkeypatch.setattr(memory, "thread_stack_bytes", lambda: 8 * 2**20)
        raise error
    if in_a_stage:
        monkeypatch.setattr(ProjectOnly, "run", fails)
    else:
        monkeypatch.setattr(driver, "run_file", fails)
    assert cli.main(["run", str(write_input(tmp_path, extra="verbose 0"))]) == 1
    err = capsys.readouterr().err
    if said is None:
        assert err == f"velnor: error: {error}\n"
    elif in_a_stage:
        assert re.fullmatch(r"velnor: error: out of memory while running tamrin on backend openfermion \(after: "
                            r"Hamiltonian: [^)]*\): " + re.escape(said) + "\n", err), err
    else:
        assert err == f"velnor: error: out of memory: {said}\n"


EXPANSION_REFUSED = (r"expand_to_majorana: expanding ladder terms into Majorana monomials: out of memory: an operator "
                     r"of \d+ terms being built needs about [\d.]+ MiB more but 1\.0 MiB are available")


@pytest.mark.parametrize("where, line", [
    # two causes deep: the exact solve names its sector over the step's own MemoryError
    ("in the exact solve of a run", r"out of memory in the exact solve of 4 electrons on 8 spin-orbitals: "
                                    + EXPANSION_REFUSED + r" \(while running tamrin on backend openfermion, after: "
                                    r"Hamiltonian: [^)]*\)"),
    ("outside any stage of a run", EXPANSION_REFUSED),
])
def test_an_out_of_memory_line_gives_the_figures_its_causes_keep(standin, tmp_path, monkeypatch, capsys, where, line):
    # A step refused by the memory guard (told that 1 MiB is free): its MemoryError names the
    # stage, the guard's figures are its cause.
    from helpers import closed_form_operator

    from velnor import memory
    from velnor.core import analysis
    from velnor.downfold import majorana

    def expansion(*args, **kwargs):
        monkeypatch.setattr(memory, "available_memory", lambda: 2**20)
        majorana.expand_to_majorana(closed_form_operator())

    if where == "in the exact solve of a run":
        monkeypatch.setattr(analysis, "_exact_state", expansion)
    else:
        monkeypatch.setattr(driver, "run_file", expansion)
    assert cli.main(["run", str(write_input(tmp_path, extra="verbose 0"))]) == 1
    err = capsys.readouterr().err
    assert re.fullmatch(f"velnor: error: {line}\n", err), err


@pytest.mark.parametrize("limited, loaded, mib", [
    (True, (), 60 + 50 + 160), (False, (), 4 + 17 + 112), (True, ("openfermion",), 60 + 50),
    (False, ("pyscf.__all__",), 4 + 112), (True, ("pyscf.__all__", "openfermion"), 0),
])
def test_the_libraries_a_build_loads_are_counted_until_they_are_loaded(monkeypatch, limited, loaded, mib):
    from velnor import memory

    monkeypatch.setattr(memory, "address_space_limited", lambda: limited)
    for name in ("pyscf.__all__", "openfermion"):
        if name in loaded:
            monkeypatch.setitem(sys.modules, name, sys.modules.get(name) or types.ModuleType(name))
        else:
            monkeypatch.delitem(sys.modules, name, raising=False)
    assert memory.problem_build_bytes() == mib * 2**20


def test_a_build_without_room_for_its_libraries_is_refused_before_it_starts(no_computation, tmp_path, monkeypatch,
                                                                             capsys):
    from velnor import memory

    monkeypatch.setattr(memory, "available_memory", lambda: 100 * 2**20)
    monkeypatch.setattr(memory, "problem_build_bytes", lambda: 270 * 2**20)
    monkeypatch.setattr(memory, "address_space_limited", lambda: True)
    assert cli.main(["run", str(write_input(tmp_path, backend="cpu", extra="verbose 0"))]) == 1
    assert capsys.readouterr().err == (
        "velnor: error: building the problem (mean field, active space, integrals) with the libraries it loads needs "
        "about 270.0 MiB but 100.0 MiB are available; raise the address-space limit (ulimit -v)\n")


def test_a_build_under_an_address_space_limit_says_its_figures(tmp_path):
    # A fresh process with the input checks' libraries loaded and 150 MiB of address space beyond:
    # OpenFermion and the rest of PySCF alone take more, which is said before any is loaded.
    from helpers import run_under_address_limit

    path = write_input(tmp_path, backend="cpu", extra="verbose 0")
    setup = """
        import sys
        import pyscf.gto, pyscf.scf
        from velnor import cli
    """
    done = run_under_address_limit(setup, f"sys.exit(cli.main(['run', {str(path)!r}]))", 150 * 2**20, timeout=120)
    assert done.returncode == 1, done.stderr[-3000:]
    assert re.fullmatch(r"velnor: error: building the problem \(mean field, active space, integrals\) with the "
                        r"libraries it loads needs about 270\.0 MiB but 1[0-4]\d\.\d MiB are available; raise the "
                        r"address-space limit \(ulimit -v\)\n", done.stderr), done.stderr


def test_a_step_out_of_memory_says_the_figures_and_how_far_the_run_got(standin, tmp_path, monkeypatch, capsys):
    # The memory guard refuses the third rotation's closed form (told that 1 MiB is free): the one
    # line carries what was needed, what was available and the last step the run finished.
    from helpers import CUBIC, closed_form_operator

    from velnor import memory, progress
    from velnor.backends.corvath import Corvath

    def rotations(self, problem, backend):
        for step in (1, 2):
            progress.report(f"TAMRIN step {step}/3: 112320 terms")
        monkeypatch.setattr(memory, "available_memory", lambda: 2**20)
        Corvath()._rotate_closed_form(closed_form_operator(), CUBIC, 0.5)
    monkeypatch.setattr(ProjectOnly, "run", rotations)
    assert cli.main(["run", str(write_input(tmp_path, backend="cpu", extra="verbose 0"))]) == 1
    err = capsys.readouterr().err
    assert re.fullmatch(r"velnor: error: out of memory in _rotate_closed_form\(\) at order 1 of 4 \(112320 terms in "
                        r"the nested commutator\): an operator of \d+ terms being built needs about [\d.]+ MiB more but "
                        r"1\.0 MiB are available \(while running tamrin on backend cpu, after: TAMRIN step 2/3: "
                        r"112320 terms\)\n", err), err


@pytest.mark.parametrize("room, refused", [(-1, True), (0, False)])
def test_orvex_memory_is_refused_before_the_solve(tmp_path, monkeypatch, capsys, room, refused):
    from velnor import memory
    from velnor.methods.orvex import ORVEX

    estimates, solves = [], []
    own_estimate, own_run = memory.orvex_estimate, ORVEX.run
    monkeypatch.setattr(memory, "orvex_estimate", lambda *args: estimates.append(own_estimate(*args)) or estimates[0])
    # (unknown before the estimate: the questions of the build pass)
    monkeypatch.setattr(memory, "available_memory", lambda: estimates[0].n_bytes + room if estimates else None)
    monkeypatch.setattr(ORVEX, "run", lambda self, problem, backend: solves.append(1) or own_run(self, problem, backend))
    path = write_rem(tmp_path, method="orvex", backend="cpu", verbose="0")
    assert cli.main(["run", str(path)]) == (1 if refused else 0)
    err = capsys.readouterr().err
    assert len(estimates) == 1 and bool(solves) is not refused
    if refused:
        assert err.count("\n") == 1 and "ORVEX's solve (36 determinants, 26 excitations of pool 'sd') needs about " in err
        assert f"needs about {memory.size_text(estimates[0].n_bytes)} but " in err and "orvex_pool" in err


# ---------------------------------------------------------------- warnings and progress

def test_warnings_and_notes_reach_the_report_and_json(standin, tmp_path, capsys):
    out_json = tmp_path / "res.json"
    path = write_rem(tmp_path, MOLECULE.replace("0 1", "0 3"), reference="rohf", output=str(out_json),
                     bliss="final", bliss_eps="0.01", verbose="0")
    assert cli.main(["run", str(path)]) == 0
    captured = capsys.readouterr()
    doc = json.loads(out_json.read_text())
    assert len(doc["warnings"]) == 1 and doc["warnings"][0].startswith("RuntimeWarning: open-shell reference (reference rohf, 2S = 2)")
    assert "the operator before the shift's prune" in doc["notes"][0]
    assert captured.err == ""  # no raw warning lines


class Raised(ProjectOnly):
    """Stand-in method: the projection's exact energy moved by `shift` Ha, as a fold that ends off it."""

    shift = 0.0

    def run(self, problem, backend):
        result = super().run(problem, backend)
        result.energy += self.shift
        return result


ABOVE = "'s energy "


@pytest.mark.parametrize("orbital_opt, shift, window", [
    ("false", 0.0, None),       # the bare projection: the window's own CASCI energy, to the last bits
    ("false", 5e-9, None),      # rounding, not a rise
    ("false", -2e-3, None),
    ("false", 2e-3, "CASCI"),
    ("true", 0.0, None),        # the projection of CASSCF orbitals: the CASSCF energy
    ("true", 2e-3, "CASSCF"),
])
def test_a_fold_that_ends_above_its_window_is_a_warning(standin, monkeypatch, tmp_path, capsys, casci_energy,
                                                        orbital_opt, shift, window):
    monkeypatch.setattr(Raised, "shift", shift)
    monkeypatch.setattr(sys.modules["velnor_test_standin"], "ProjectOnly", Raised)
    out = tmp_path / "res.json"
    path = write_rem(tmp_path, orbital_opt=orbital_opt, output=str(out), verbose="0")
    assert cli.main(["run", str(path)]) == 0
    doc = json.loads(out.read_text())
    above = [w for w in doc["warnings"] if ABOVE in w]
    if window is None:
        assert above == []
        return
    reference = casci_energy[0] if window == "CASCI" else doc["reference_energy"]
    assert above == [f"RuntimeWarning: tamrin's energy {doc['energy']:.10f} Ha lies 2.000000 mHa above "
                     f"{reference:.10f} Ha, the {window} energy of its own unrotated active space: the run ends "
                     f"higher than the window it started from"]


def test_tamrin_on_stretched_water_ends_above_its_window(tmp_path, capsys):
    # Both O-H bonds twice their length: the determinant that steers the rotations is a poor
    # reference, and two rotations end 1.58 mHa above the window's CASCI energy (PySCF's, here).
    geometry = "O 0 0 0.23558; H 0 1.510906 -0.942322; H 0 -1.510906 -0.942322"
    mf = scf.RHF(gto.M(atom=geometry, basis="sto-3g", verbose=0)).run()
    cas = mcscf.CASCI(mf, 4, 4)
    cas.verbose = 0
    e_cas = cas.kernel()[0]
    out = tmp_path / "res.json"
    molecule = "$molecule\n0 1\n" + geometry.replace("; ", "\n") + "\n$end\n"
    path = write_rem(tmp_path, molecule, backend="cpu", n_generators="2", output=str(out), verbose="0")
    assert cli.main(["run", str(path)]) == 0
    doc = json.loads(out.read_text())
    above = [w for w in doc["warnings"] if ABOVE in w]
    assert doc["energy"] - e_cas == pytest.approx(1.581e-3, abs=2e-6)
    assert len(above) == 1 and f"{doc['energy']:.10f} Ha lies 1.58" in above[0]
    assert float(above[0].split(" mHa above ")[1].split(" Ha, the CASCI energy")[0]) == pytest.approx(e_cas, abs=1e-9)


@pytest.mark.parametrize("verbose", [0, 1])
def test_progress_on_standard_error(standin, tmp_path, capsys, verbose):
    assert cli.main(["run", str(write_input(tmp_path, extra=f"verbose {verbose}"))]) == 0
    err = capsys.readouterr().err
    if verbose == 0:
        assert err == ""
        return
    stages = ["mean field (rhf): E = ", "active space (manual): 4 orbitals, 4 electrons, 3 core orbitals",
              "Hamiltonian: ", "exact solve: 4 electrons on 8 spin-orbitals, E = ", "tamrin finished on backend",
              "exact solve of the unrotated window (CASCI): 4 electrons on 8 spin-orbitals, E = "]
    lines = err.splitlines()
    assert len(lines) == len(stages)
    for line, stage in zip(lines, stages):
        assert line.startswith("velnor [") and " s] " in line and stage in line


def test_orvex_iterations_are_told(tmp_path, capsys):
    path = write_rem(tmp_path, method="orvex", backend="cpu")
    assert cli.main(["run", str(path)]) == 0
    lines = [line.split(" s] ", 1)[1] for line in capsys.readouterr().err.splitlines()]
    start = next(k for k, line in enumerate(lines) if line.startswith("ORVEX iteration 1:"))
    *iterations, outcome, finished = lines[start:]
    count = int(outcome.split()[1])
    assert [line.split(":")[0] for line in iterations] == [f"ORVEX iteration {k}" for k in range(1, count + 1)]
    assert all("|residual| " in line and " Ha" in line for line in iterations)
    assert outcome.startswith(f"ORVEX: {count} iterations, residual ") and finished.startswith("orvex finished")


def test_tamrin_steps_are_told(monkeypatch):
    from velnor import progress
    from velnor.core.hamiltonian import build_problem
    from velnor.input.keywords import Calculation
    from velnor.methods.tamrin import TAMRIN

    rem = {"basis": "sto-3g", "active_space": "manual", "n_act": 2, "n_act_elec": 2, "orbital_opt": False,
           "n_generators": 2}
    calc = Calculation.from_blocks({"geometry": [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.6))]}, rem, {})
    problem = build_problem(calc)
    heard = []
    with progress.listening(heard.append):
        result = TAMRIN(calc.rem).run(problem, driver.get_backend("cpu"))
    steps = [line for line in heard if line.startswith("TAMRIN step")]
    assert heard[0].startswith("TAMRIN generator pool (ccsd_screened): ")
    assert [s.split(":")[0] for s in steps] == ["TAMRIN step 1/2", "TAMRIN step 2/2"]
    assert "|gradient|" in steps[0] and "theta" in steps[0] and result.energy is not None


def test_broken_pipe_ends_quietly():
    import subprocess

    proc = subprocess.Popen([sys.executable, "-m", "velnor", "keywords"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=os.path.dirname(os.path.dirname(__file__)))
    proc.stdout.close()
    err = proc.stderr.read()
    assert proc.wait() == 1 and err == b""


# ---------------------------------------------------------------- unconverged solves

@pytest.mark.parametrize("rem, expected", [
    ({"method": "orvex", "backend": "cpu", "orvex_max_iter": "2"}, "ORVEX did not converge: residual norm "),
    ({"method": "orvex", "backend": "cpu"}, None),
])
def test_an_unconverged_solve_is_a_warning_and_the_energy_says_so(tmp_path, capsys, rem, expected):
    out_json = tmp_path / "res.json"
    assert cli.main(["run", str(write_rem(tmp_path, output=str(out_json), **rem))]) == 0
    doc = json.loads(out_json.read_text())
    report = capsys.readouterr().out
    unconverged = [w for w in doc["warnings"] if "did not converge" in w]
    assert doc["energy_converged"] is (expected is None)
    assert doc["energy"] is not None  # the figure stays as the method computed it
    if expected is None:
        assert unconverged == [] and "not converged" not in report
        return
    assert len(unconverged) == 1 and unconverged[0].startswith(expected)
    assert "after 2 iterations, not below orvex_res_tol 1e-05" in unconverged[0]
    assert "Ha (not converged in ORVEX's iterations)" in report and expected in report


def _result(method, **observables):
    return Result(method=method, backend="cpu", effective_hamiltonian={}, energy=-1.1, reference_energy=-1.0,
                  observables=observables)


@pytest.mark.parametrize("result, rem, expected", [
    (_result("kessary", final_residual=2e-3, projective_iterations=50), {"kessary_residual_tol": 1e-6},
     "KESSARY did not converge: residual norm 2.000e-03 after 50 iterations (the cap)"),
    (_result("kessary", final_residual=2e-7, projective_iterations=9), {"kessary_residual_tol": 1e-6}, None),
    (_result("kessary", final_residual=None, projective_iterations=0), {"kessary_residual_tol": 0.0}, None),
    (_result("orvex", residual=0.41, iterations=100), {"orvex_res_tol": 1e-5},
     "ORVEX did not converge: residual norm 4.100e-01 after 100 iterations"),
    (_result("orvex", residual=1e-6, iterations=12), {"orvex_res_tol": 1e-5}, None),
    # QForte's residual is the threshold it was given, no measured norm
    (_result("orvex", residual=1e-5, iterations=7, engine="qforte"), {"orvex_res_tol": 1e-5}, None),
    (_result("tamrin"), {}, None),
])
def test_convergence_warnings_of_the_methods(result, rem, expected):
    warnings, doubts = convergence_warnings(result, rem, {"name": "fci"})
    assert doubts == ([] if expected is None else [f"not converged in {expected.split()[0]}'s iterations"])
    assert (warnings == []) if expected is None else (len(warnings) == 1 and warnings[0].startswith(expected))


def test_dmrg_rows_that_did_not_converge_are_warnings():
    solver = {"name": "dmrg", "solves": [{"n_elec": 4, "n_spinorb": 8, "bond_dims": [
        {"bond_dim": 50, "energy": -1.0, "discarded_weight": 0.0, "converged": False, "last_change": 3e-5},
        {"bond_dim": 100, "energy": -1.1, "discarded_weight": 0.0, "converged": True, "last_change": 1e-10}]}],
        "full": {"n_elec": 10, "n_spinorb": 14, "bond_dims": [
            {"bond_dim": 50, "energy": -1.0, "discarded_weight": 0.0, "converged": False, "last_change": 1e-3}]}}
    warnings, doubts = convergence_warnings(_result("tamrin"), {}, solver)
    # D 50 only hands its state on to D 100, whose energy is reported and converged
    assert doubts == [] and len(warnings) == 2
    assert "intermediate D 50 (last change 3.0e-05)" in warnings[0] and warnings[0].endswith("D 100, which converged")
    assert "full_dmrg_energy" in warnings[1]


# ---------------------------------------------------------------- ORVEX's engine

@pytest.fixture
def importable_qforte(monkeypatch):
    """A `qforte` that imports but offers none of the bridge's calls."""
    monkeypatch.setitem(sys.modules, "qforte", types.ModuleType("qforte"))


def test_the_report_says_when_installed_qforte_was_not_used(tmp_path, capsys, importable_qforte):
    out_json = tmp_path / "res.json"
    assert cli.main(["run", str(write_rem(tmp_path, method="orvex", backend="cpu", output=str(out_json)))]) == 0
    doc = json.loads(out_json.read_text())
    assert doc["observables"]["engine"] == "numpy_reference"
    assert doc["notes"] == ["QForte is installed but ORVEX ran on its own engine (engine numpy_reference): the QForte "
                            "bridge needs a molecular geometry in the problem ('qforte_geometry'), which velnor run "
                            "does not supply"]
    report = capsys.readouterr().out
    assert report.count("note: QForte is installed but ORVEX ran on its own engine") == 1


@pytest.mark.parametrize("qforte, engine, rem, extras, reason", [
    (True, "numpy_reference", {"orvex_hermitian": False}, {}, "the QForte bridge runs only with orvex_hermitian true"),
    (True, "numpy_reference", {}, {"qforte_geometry": "H 0 0 0; H 0 0 0.74"}, "the QForte attempt failed"),
    (True, "numpy_reference", {}, {"qforte_geometry": None}, "which velnor run does not supply"),
    (True, "qforte", {}, {"qforte_geometry": "H 0 0 0; H 0 0 0.74"}, None),
    (False, "numpy_reference", {}, {}, None),
])
def test_qforte_fallback_reasons(monkeypatch, qforte, engine, rem, extras, reason):
    monkeypatch.setitem(sys.modules, "qforte", types.ModuleType("qforte") if qforte else None)
    result = _result("orvex", residual=0.0, iterations=1, engine=engine)
    line = qforte_fallback(result, types.SimpleNamespace(extras=extras), {"orvex_hermitian": True, **rem})
    assert line is None if reason is None else line.endswith(reason)


# ---------------------------------------------------------------- the spin the multiplicity names

@pytest.mark.parametrize("method, warned", [
    ("tamrin", None),
    ("orvex", "ORVEX keeps the spin of its reference determinant (2Sz = 0): its energy is not that of multiplicity 3 "
              "(2S = 2)"),
    ("ostrane", None),
])
def test_a_triplet_run_reports_its_state_or_says_the_method_cannot(tmp_path, capsys, method, warned):
    out = tmp_path / "res.json"
    path = write_rem(tmp_path, method=method, backend="cpu", multiplicity="3", reference="rohf", n_generators="1",
                     output=str(out), verbose="0")
    assert cli.main(["run", str(path)]) == 0
    doc = json.loads(out.read_text())
    spin_warnings = [w for w in doc["warnings"] if "2S = 2" in w and "open-shell reference" not in w]
    if method == "ostrane":  # its own solve finds the triplet and tells its block and <S^2>
        assert spin_warnings == [] and doc["observables"]["s2"] == pytest.approx(2.0, abs=1e-3)
        assert doc["state"] == {"two_s": 2, "two_sz": 2, "s2": doc["observables"]["s2"], "spin_symmetric": None}
        assert "2S = 2" in next(note for note in doc["notes"] if "smallest real part" in note)
    elif warned is None:
        assert spin_warnings == []
        assert doc["state"]["two_s"] == 2 and doc["state"]["two_sz"] == 2
        assert doc["state"]["s2"] == pytest.approx(2.0, abs=1e-3)
        solve = doc["solver"]["solves"][-1]
        assert (solve["n_spinorb"], solve["n_elec"], solve["route"]) == (8, 4, "dense")
        assert solve["energy"] == doc["energy"] and solve["reference_energy"] >= doc["energy"]
    else:
        assert spin_warnings == [f"RuntimeWarning: {warned}"] and doc["state"] is None


@pytest.mark.parametrize("settings", [{"n_generators": "1"}, {"method": "ostrane"}])  # a solve of the run, its own
def test_the_report_says_the_state_behind_the_energy(tmp_path, capsys, settings):
    assert cli.main(["run", str(write_rem(tmp_path, backend="cpu", **settings))]) == 0
    lines = capsys.readouterr().out.splitlines()
    state = [line for line in lines if line.startswith("state ")]
    assert len(state) == 1 and state[0].startswith("state              multiplicity 1 (2S = 0), block 2Sz = 0, ")
    assert state[0].endswith("<S^2> = 0.000000")
    assert lines.index(state[0]) == next(i for i, line in enumerate(lines) if line.startswith("energy change")) + 1


@pytest.mark.parametrize("solve, expected", [
    ({"two_s": 0, "two_sz": 0, "s2": 1e-9}, None),
    ({"two_s": 2, "two_sz": 2, "s2": 2.0003}, None),
    ({"two_s": None, "two_sz": 0, "s2": 2.0}, None),
    ({"two_s": 0, "two_sz": 1, "s2": None}, None),
    ({"two_s": 0, "two_sz": 0, "s2": 2.0},
     "the exact solve of 4 electrons on 8 spin-orbitals ended in a state with <S^2> = 2.0000, not of multiplicity 1 "
     "(2S = 0): the operator does not conserve S^2, and the lowest state of its block 2Sz = 0 is reported, no state "
     "of mostly that spin being found"),
    ({"two_s": 2, "two_sz": None, "s2": 0.2},
     "the exact solve of 4 electrons on 8 spin-orbitals ended in a state with <S^2> = 0.2000, not of multiplicity 3 "
     "(2S = 2): the operator does not conserve Sz, so the lowest state of the whole electron sector is reported"),
])
def test_a_state_without_the_spin_asked_for_is_a_warning(solve, expected):
    assert states.spin_warning("exact solve", {"n_elec": 4, "n_spinorb": 8, **solve}) == expected


# CH2/STO-3G bent as in its triplet ground state, asked as a singlet: in the active space (4e,4o)
# a triplet lies 41 mHa below the lowest singlet.
CH2_SINGLET = """$molecule
0 1
C 0 0 0
H 0 0.99 0.62
H 0 -0.99 0.62
$end
$rem
method {method}
basis sto-3g
backend cpu
""" + MANUAL_4E4O


# KESSARY asks for its solve the same way (its recorded calls show it): its transform of this
# molecule takes a minute.
@pytest.mark.parametrize("method, extra", [("tamrin", "n_generators 1"), ("selvo", "")])
def test_a_method_run_through_the_api_solves_the_spin_the_problem_names(method, extra):
    from velnor.backends.corvath import Corvath
    from velnor.core import analysis
    from velnor.core.hamiltonian import build_problem
    from velnor.input.parser import parse_text

    text = CH2_SINGLET.format(method=method, extra=extra)
    calc = parse_text(text)
    problem = build_problem(calc)
    api = driver.method_class(method)(calc.rem).run(problem, Corvath())
    run = driver.run_calculation(parse_text(text))[0]
    assert api.energy == pytest.approx(run.energy, abs=1e-10)
    levels = block_states(api.effective_hamiltonian, 8, 4, 0)
    singlet = next(e for e, s2 in levels if analysis._has_spin(s2, 0))
    assert api.energy == pytest.approx(singlet, abs=1e-9)
    assert levels[0][0] < singlet - 0.03 and levels[0][1] == pytest.approx(2.0, abs=1e-6)  # the triplet below


def test_a_state_of_another_spin_is_one_warning_through_the_api_and_the_run(monkeypatch, tmp_path):
    import warnings

    import velnor.methods.tamrin as tm
    from velnor.backends.corvath import Corvath
    from velnor.core.hamiltonian import build_problem
    from velnor.input.parser import parse_text

    # A projection that flips spins breaks Sz: the exact solve then finds the whole sector's lowest
    # state, the triplet.
    project = tm.downfold_to_active
    monkeypatch.setattr(tm, "downfold_to_active", lambda op, problem: {**project(op, problem), **SPIN_FLIP})
    out = tmp_path / "res.json"
    text = CH2_SINGLET.format(method="tamrin", extra=f"n_generators 1\noutput {out}")
    calc = parse_text(text)
    with pytest.warns(RuntimeWarning) as caught:
        tm.TAMRIN(calc.rem).run(build_problem(calc), Corvath())
    told = [str(w.message) for w in caught if "spin-orbitals ended in a state" in str(w.message)]
    assert len(told) == 1 and re.fullmatch(
        r"the exact solve of 4 electrons on 8 spin-orbitals ended in a state with <S\^2> = 2\.\d{4}, not of "
        r"multiplicity 1 \(2S = 0\): the operator does not conserve Sz, so the lowest state of the whole electron "
        r"sector is reported", told[0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        driver.run_calculation(parse_text(text))
    assert [str(w.message) for w in caught if "spin-orbitals ended in a state" in str(w.message)] == told
    path = tmp_path / "ch2.in"
    path.write_text(text)
    assert cli.main(["run", str(path)]) == 0
    assert [w for w in json.loads(out.read_text())["warnings"] if "ended in a state" in w] == \
        [f"RuntimeWarning: {told[0]}"]


SPIN_FLIP = {((0, 1), (1, 0)): 0.01, ((1, 1), (0, 0)): 0.01}
