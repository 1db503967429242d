import json
import math
import sys

import numpy as np
import pytest
from pyscf import fci as pyscf_fci
from pyscf import gto, scf

import test_driver
from helpers import canonical_hamiltonian
from velnor import cli, driver
from velnor.core import analysis, dmrg

pytest.importorskip("pyblock2")

H2O_GEOMETRY = "O 0 0 0.11779; H 0 0.755453 -0.471161; H 0 -0.755453 -0.471161"


def write_input(tmp_path, extra):
    """The driver tests' H2O input (4e, 4o active) on the CPU backend."""
    return test_driver.write_input(tmp_path, backend="cpu", extra=extra)


def as_dict(op):
    return {t: complex(c) for t, c in op.terms.items()}


@pytest.fixture(scope="module")
def h2o():
    mol, mf, op, n = canonical_hamiltonian(H2O_GEOMETRY)
    return as_dict(op), 2 * n, mol.nelectron, mf


def test_whole_space_h2o_matches_exact_solver_and_pyscf(h2o, tmp_path, monkeypatch):
    op, n_spinorb, n_elec, mf = h2o
    monkeypatch.setattr(dmrg.tempfile, "tempdir", str(tmp_path))
    solve = dmrg.dmrg_solve(op, n_spinorb, n_elec, [60], n_sweeps=6)
    e_fci = pyscf_fci.FCI(mf).kernel()[0]
    assert solve.energy == pytest.approx(analysis.fci_energy(op, n_spinorb, n_elec), abs=1e-6)
    assert solve.energy == pytest.approx(e_fci, abs=1e-6)
    assert solve.bond_dims == [60] and len(solve.energies) == len(solve.discarded_weights) == 1
    assert list(tmp_path.iterdir()) == []  # the private scratch directory is gone


@pytest.fixture(scope="module")
def tamrin_exact(tmp_path_factory):
    """A two-rotation TAMRIN run on the exact solver, with a checkpoint after the first."""
    return driver.run_calculation(_calc(tmp_path_factory.mktemp("exact"), TAMRIN_RUN))[0]


TAMRIN_RUN = "n_generators 2\ncheckpoints 1"


def test_three_body_effective_hamiltonian(tamrin_exact):
    """A TAMRIN effective Hamiltonian (three-body terms present) solved both ways."""
    heff = tamrin_exact.effective_hamiltonian
    assert driver.body_rank(heff) >= 3
    exact = analysis.fci_energy(heff, 8, 4)
    assert dmrg.dmrg_solve(heff, 8, 4, [40], n_sweeps=6).energy == pytest.approx(exact, abs=1e-6)


def random_hermitian(n, seed, keep_sz):
    """A complex Hermitian one- and two-body operator on n spin-orbitals; with keep_sz false its
    one-body part mixes spins."""
    rng = np.random.default_rng(seed)
    op = {(): 0.3}
    for p in range(n):
        for q in range(n):
            if keep_sz and (p - q) % 2:
                continue
            c = complex(rng.normal(), rng.normal()) if p != q else complex(rng.normal())
            key, adj = ((p, 1), (q, 0)), ((q, 1), (p, 0))
            if adj in op:
                op[key] = op[adj].conjugate()
            else:
                op[key] = c
    for p, q, r, s in [(1, 0, 3, 2), (2, 1, 5, 0), (5, 2, 3, 0)]:
        c = complex(rng.normal(), rng.normal()) * 0.2
        op[((p, 1), (q, 1), (r, 0), (s, 0))] = c
        op[((s, 1), (r, 1), (q, 0), (p, 0))] = c.conjugate()
    return op


@pytest.mark.parametrize("keep_sz, n_elec", [(False, 3), (True, 3), (True, 2)])
def test_complex_operators(keep_sz, n_elec):
    """Spin-projected sites when Sz is conserved (the reference's Sz sector), spin-orbital sites
    otherwise (the whole electron sector), as the exact solver chooses."""
    op = random_hermitian(6, 7, keep_sz)
    exact = analysis.fci_energy(op, 6, n_elec)
    assert dmrg.dmrg_solve(op, 6, n_elec, [30], n_sweeps=6).energy == pytest.approx(exact, abs=1e-6)


@pytest.mark.parametrize("op,message", [
    ({((0, 1), (1, 0)): 1.0}, "not Hermitian"),
    ({((0, 1), (2, 0)): 1j, ((2, 1), (0, 0)): 1j}, "not Hermitian"),
    ({((9, 1), (9, 0)): 1.0}, "outside 0..3"),
    ({((0, 1), (0, 0)): float("nan")}, "not finite"),
])
def test_refused_operators(op, message):
    with pytest.raises(ValueError, match=message):
        dmrg.dmrg_solve(op, 4, 2, [10])


def test_sweep_schedule_ends_without_noise():
    bds, noises, thrds = dmrg.sweep_schedule(200, 16)
    assert bds == [200] * 16 and len(noises) == len(thrds) == 16
    assert noises[:8] == sorted(noises[:8], reverse=True) and min(noises[:8]) > 0
    assert noises[8:] == [0.0] * 8
    assert dmrg.sweep_schedule(50, 1)[1] == [0.0]
    with pytest.raises(ValueError, match="at least 1"):
        dmrg.sweep_schedule(50, 0)


def test_extrapolation_of_a_noisy_line():
    rng = np.random.default_rng(3)
    dw = np.array([4e-5, 2.5e-5, 1.2e-5, 6e-6, 2e-6])
    e = -100.0 + 250.0 * dw + rng.normal(scale=2e-5, size=dw.size)
    fit = dmrg.extrapolate(dw, e)
    slope, intercept = np.polyfit(dw, e, 1)
    assert fit["energy"] == pytest.approx(intercept, abs=1e-10)
    assert fit["slope"] == pytest.approx(slope, rel=1e-8)
    low, high = fit["ci95"]
    assert low < -100.0 < high and low < fit["energy"] < high
    # The interval is t(0.975, 3) standard errors wide on each side.
    assert (high - low) / 2 == pytest.approx(3.182446305284263 * fit["std_error"], rel=1e-9)
    resid = e - (intercept + slope * dw)
    s = math.sqrt(resid @ resid / 3)
    assert fit["std_error"] == pytest.approx(s * math.sqrt(1 / 5 + dw.mean() ** 2 / ((dw - dw.mean()) ** 2).sum()))


def test_extrapolation_with_two_points_and_fewer():
    fit = dmrg.extrapolate([2e-5, 1e-5], [-1.0, -1.001])
    assert fit["energy"] == pytest.approx(-1.002) and fit["ci95"] is None and "no confidence interval" in fit["note"]
    with pytest.raises(ValueError, match="at least two"):
        dmrg.extrapolate([1e-5], [-1.0])
    with pytest.raises(ValueError, match="differ"):
        dmrg.extrapolate([1e-5, 1e-5], [-1.0, -1.1])


def _calc(tmp_path, extra):
    from velnor.input.parser import parse_file

    return parse_file(write_input(tmp_path, extra))


def test_dmrg_serves_every_checkpoint_of_a_run(tmp_path, tamrin_exact):
    exact = tamrin_exact
    calc = _calc(tmp_path, TAMRIN_RUN + "\ndownfold_solver dmrg\ndmrg_bond_dims 20,40\n"
                           "dmrg_n_sweeps 6\ndmrg_extrapolate true")
    result, _, _, _, solver = driver.run_calculation(calc)
    assert analysis._solver is None  # the routing ends with the run
    assert solver["name"] == "dmrg" and len(solver["solves"]) == 2
    assert [row["bond_dim"] for row in solver["solves"][-1]["bond_dims"]] == [20, 40]
    assert solver["solves"][-1]["extrapolation"]["points"] == 2
    assert result.energy == pytest.approx(exact.energy, abs=1e-6)
    traj = result.observables["trajectory"]
    for key, value in exact.observables["trajectory"].items():
        assert traj[key] == pytest.approx(value, abs=1e-6)


def test_full_dmrg_energy_in_report_and_json(tmp_path, capsys):
    out = tmp_path / "res.json"
    path = write_input(tmp_path, f"n_generators 0\nsolve_full_dmrg true\ndmrg_bond_dims 60\n"
                                 f"dmrg_n_sweeps 6\noutput {out}")
    assert cli.main(["run", str(path)]) == 0
    report = capsys.readouterr().out
    mol = gto.M(atom=H2O_GEOMETRY, basis="sto-3g", verbose=0)
    e_fci = pyscf_fci.FCI(scf.RHF(mol).run()).kernel()[0]
    doc = json.loads(out.read_text())
    assert doc["observables"]["full_dmrg_energy"] == pytest.approx(e_fci, abs=1e-6)
    assert doc["solver"]["full"]["bond_dims"][0]["bond_dim"] == 60
    assert "full_dmrg_energy" in report and "D     60" in report


@pytest.mark.parametrize("extra,fragment", [
    ("downfold_solver dmrg\ndmrg_extrapolate true", "needs at least two dmrg_bond_dims, got 1"),
    ("solve_full_dmrg true\ndmrg_n_sweeps 0", "dmrg_n_sweeps must lie between 1 and 1000"),
])
def test_settings_refused_before_work(tmp_path, capsys, extra, fragment, monkeypatch):
    monkeypatch.setattr("velnor.core.hamiltonian.build_problem", _never)
    assert cli.main(["run", str(write_input(tmp_path, extra))]) == 1
    err = capsys.readouterr().err
    assert fragment in err and len(err.strip().splitlines()) == 1


@pytest.mark.parametrize("extra,key", [("downfold_solver dmrg", "downfold_solver=dmrg"),
                                       ("solve_full_dmrg true", "solve_full_dmrg")])
def test_missing_block2_is_one_line_naming_the_extra(tmp_path, capsys, monkeypatch, extra, key):
    monkeypatch.setitem(sys.modules, "pyblock2", None)
    monkeypatch.setitem(sys.modules, "pyblock2.driver", None)
    monkeypatch.setattr("velnor.core.hamiltonian.build_problem", _never)
    assert cli.main(["run", str(write_input(tmp_path, extra))]) == 1
    err = capsys.readouterr().err.strip()
    assert len(err.splitlines()) == 1 and key in err and "pip install 'velnor[dmrg]'" in err


def _never(calc):
    raise AssertionError("the problem was built before the settings were checked")
