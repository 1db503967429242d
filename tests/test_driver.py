import json
import os
import pickle
import sys
import types

import pytest
from pyscf import gto, mcscf, scf

from velnor import cli, driver
from velnor.backends.base import Backend
from velnor.methods.base import Method, Result

H2O = """$molecule
0 1
O   0.000000   0.000000   0.117790
H   0.000000   0.755453  -0.471161
H   0.000000  -0.755453  -0.471161
$end
$rem
method         tamrin
backend        {backend}
active_space   manual
n_act          4
n_act_elec     4
orbital_opt    false
{extra}
$end
"""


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


@pytest.mark.parametrize("extra,fragment", [
    ("n_act_elec 3\nreference rohf\nmultiplicity 1", "given twice"),
    ("charge 1", "not consistent"),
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
    assert driver.body_rank({}) == 0
    assert driver.body_rank({(): 1.0, ((1, 1), (0, 0)): 1.0, ((3, 1), (2, 1), (1, 0), (0, 0)): 1.0}) == 2
    # n_0 = (1 + i g0 g1) / 2: one Majorana column of weight 1/2.
    assert driver.lcu_norm(Backend(), {((0, 1), (0, 0)): 1.0}) == pytest.approx(0.5)
