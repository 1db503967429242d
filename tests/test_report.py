"""What the report and the JSON results say about a run's energy: which DMRG bond dimensions decide
its convergence, when an extrapolation or a solve is in doubt, and which settings give no upper
bound."""
import json
import math
import pickle
import types

import numpy as np
import pytest
from pyscf import fci as pyscf_fci
from pyscf import gto, scf
from scipy import stats

import test_driver
from velnor import cli
from velnor.core import analysis, dmrg
from velnor.methods.base import Result
from velnor.figures import figure_text
from velnor.report import convergence_warnings, format_report, not_an_upper_bound, results_json, run_notes, value_text


def _row(bond_dim, converged, energy=-1.0, weight=1e-6):
    return {"bond_dim": bond_dim, "energy": energy, "discarded_weight": weight, "sweeps": 6,
            "last_change": 1e-10 if converged else 1e-3, "converged": converged}


def _solve(*rows, extrapolate=False, n_elec=2, n_spinorb=4, **keys):
    rows = list(rows)
    solve = {"n_elec": n_elec, "n_spinorb": n_spinorb, "bond_dims": rows, "extrapolation": None,
             "energy": rows[-1]["energy"], **keys}
    if extrapolate:
        solve["extrapolation"] = dmrg.extrapolate([r["discarded_weight"] for r in rows], [r["energy"] for r in rows])
        solve["energy"] = solve["extrapolation"]["energy"]
    return solve


def _tamrin():
    return Result(method="tamrin", backend="cpu", effective_hamiltonian={}, energy=-1.1, reference_energy=-1.0,
                  observables={})


# Three points on a line with some scatter, none of the extrapolation's doubts (H2O/6-31G (8e, 12o)
# at D 100, 150, 200; energies in mHa above FCI).
GOOD = [(100, 4.5e-5, 2.241), (150, 2.9e-5, 0.919), (200, 1.7e-5, 0.417)]


def _good(*converged):
    return [_row(d, ok, -76.0 + e * 1e-3, w) for (d, w, e), ok in zip(GOOD, converged)]


SWEEPS = ["not converged in the DMRG sweeps"]
# (solves, extrapolate, what the energy's line says is not converged, the start of each warning)
FLAG_CASES = {
    "one bond dimension, converged": ([[_row(250, True)]], False, [], []),
    "one bond dimension at its cap": ([[_row(250, False)]], False, SWEEPS,
                                      ["DMRG solve of 2 electrons on 4 spin-orbitals did not converge at D 250 "
                                       "(last change 1.0e-03), the bond dimension its energy comes from: "]),
    "an intermediate one at its cap, the last converged": (
        [[_row(4, False), _row(400, True)]], False, [],
        ["DMRG solve of 2 electrons on 4 spin-orbitals left the intermediate D 4 (last change 1.0e-03) unconverged "
         "at dmrg_n_sweeps; the energy comes from the last bond dimension alone, D 400, which converged"]),
    "the last at its cap, the intermediate converged": (
        [[_row(4, True), _row(400, False)]], False, SWEEPS,
        ["DMRG solve of 2 electrons on 4 spin-orbitals did not converge at D 400 (last change 1.0e-03), the bond "
         "dimension its energy comes from"]),
    "both at their cap": ([[_row(4, False), _row(400, False)]], False, SWEEPS,
                          ["DMRG solve of 2 electrons on 4 spin-orbitals did not converge at D 400 ",
                           "DMRG solve of 2 electrons on 4 spin-orbitals left the intermediate D 4 "]),
    "extrapolated, one fitted bond dimension at its cap": (
        [_good(False, True, True)], True, SWEEPS,
        ["DMRG solve of 2 electrons on 4 spin-orbitals did not converge at D 100 (last change 1.0e-03), which its "
         "extrapolation fits: "]),
    "extrapolated, every fitted one converged": ([_good(True, True, True)], True, [], []),
    "two solves, the first at its cap": (
        [[_row(4, False), _row(8, False)], [_row(4, False), _row(8, True)]], False, SWEEPS,
        ["DMRG solve of 2 electrons on 4 spin-orbitals (1 of 2) did not converge at D 8 ",
         "DMRG solve of 2 electrons on 4 spin-orbitals (1 of 2) left the intermediate D 4 ",
         "DMRG solve of 2 electrons on 4 spin-orbitals (2 of 2) left the intermediate D 4 "]),
}


@pytest.mark.parametrize("case", list(FLAG_CASES))
def test_the_bond_dimensions_of_the_energy_decide_its_convergence(case):
    solves, extrapolate, expected, starts = FLAG_CASES[case]
    solver = {"name": "dmrg", "solves": [_solve(*rows, extrapolate=extrapolate) for rows in solves]}
    warnings, doubts = convergence_warnings(_tamrin(), {}, solver)
    assert doubts == expected
    assert len(warnings) == len(starts) and all(w.startswith(s) for w, s in zip(warnings, starts))
    assert all(w.endswith("raise dmrg_n_sweeps") for w in warnings if "did not converge" in w)
    # the report's energy line, which names what did not converge, and the JSON say the same
    report = format_report(_tamrin(), None, solver=solver, warnings=warnings, doubts=doubts)
    assert headline(report) == "downfolded energy  -1.1000000000 Ha" + (f" ({expected[0]})" if expected else "")
    doc = json.loads(results_json(_tamrin(), None, solver=solver, warnings=warnings, doubts=doubts))
    assert doc["energy_converged"] is not expected and doc["warnings"] == warnings


def headline(report):
    """The report's line of the energy."""
    return next(line for line in report.splitlines() if line.startswith(("downfolded energy", "solved energy")))


def test_the_full_working_basis_solve_is_said_but_decides_nothing():
    solver = {"name": "dmrg", "solves": [_solve(_row(8, True))], "full": _solve(_row(8, False), n_elec=10)}
    warnings, doubts = convergence_warnings(_tamrin(), {}, solver)
    assert doubts == [] and len(warnings) == 1
    assert warnings[0].startswith("DMRG solve of the full working basis (full_dmrg_energy) did not converge at D 8")


# ---------------------------------------------------------------- extrapolation

N2_FCI = -107.4370236845
# (bond dimensions, discarded weights, energies in mHa above the exact one, the doubts, the verdict): measured
# fits.  A fit in doubt is not the energy: the lowest variational energy is, the fit beside it with why.
EXTRAPOLATIONS = {
    "N2 at 2.0 A/STO-3G, D 4, 8": ([4, 8], [0.17, 0.084], [128.003, 40.857], {"weight", "two"}, "not tested"),
    "N2 at 2.0 A/STO-3G, D 4, 8, 12": ([4, 8, 12], [0.17, 0.084, 0.050], [128.003, 40.857, 21.908],
                                       {"weight", "wide"}, "not tested"),
    "N2 at 2.0 A/6-31G (10e, 12o), D 100, 150, 200": ([100, 150, 200], [9.9e-4, 6.4e-4, 4.4e-4],
                                                      [10.116, 6.181, 3.937], {"interval"}, "not tested"),
    # 1.8 mHa from D 100 to D 200; the fit 0.81 mHa below FCI, +/- 4.7 mHa
    "H2O/6-31G (8e, 12o), D 100, 150, 200": ([d for d, _, _ in GOOD], [w for _, w, _ in GOOD],
                                             [e for _, _, e in GOOD], {"wide"}, "not tested"),
    # the fit -75.9319779 Ha, +/- 21 mHa, 3.4 mHa below the exact -75.9286128 Ha (O-H 1.5 Angstrom, nothing folded)
    "H2O/6-31G (8e, 10o), D 20, 30, 40, 50": ([20, 30, 40, 50], [6.767e-4, 4.975e-4, 5.053e-4, 2.684e-4],
                                              [14.8271, 8.7779, 5.6317, 4.4419], {"wide"}, "not tested"),
    # the fit +/- 86 mHa, 41 mHa below the exact -107.6231018 Ha (1.1 Angstrom, SELVO folding nothing)
    "N2/STO-3G (6e, 6o), D 2, 4, 8, 16": ([2, 4, 8, 16], [3.429e-4, 2.121e-4, 1.560e-4, 1.834e-4],
                                          [76.9606, 33.1476, 22.2575, 7.6143], {"wide"}, "not tested"),
    "two points of small weight": ([100, 200], [2e-5, 1e-5], [1.5, 1.0], {"two"}, "converged"),
    # a narrow interval that reaches the lowest point: 0.27 mHa below it, +/- 0.79 mHa
    "three points of small weight": ([100, 150, 200], [3e-5, 2e-5, 1e-5], [1.5, 1.2, 1.0], set(), "converged"),
}
DOUBT_TEXTS = {"weight": "discarded a weight of 1.7e-01, above 0.001, where the energy is no longer linear in it",
               "two": "it rests on two bond dimensions, so the line passes through both and gives no interval",
               "interval": "mHa below the lowest variational energy, more than its 95% interval (+/- ",
               "wide": "mHa) reaches the lowest variational energy, "}


def _interval(weights, energies):
    """The extrapolated energy and the half-width of its 95% interval, from NumPy's least squares."""
    a = np.column_stack([np.ones(len(weights)), weights])
    coef, ssr, _, _ = np.linalg.lstsq(a, energies, rcond=None)
    dof = len(weights) - 2
    cov = ssr[0] / dof * np.linalg.inv(a.T @ a)
    return coef[0], stats.t.ppf(0.975, dof) * math.sqrt(cov[0, 0])


@pytest.mark.parametrize("case", list(EXTRAPOLATIONS))
def test_an_extrapolation_in_doubt_is_never_the_energy(case):
    bond_dims, weights, above, doubts, verdict = EXTRAPOLATIONS[case]
    energies = [N2_FCI + e * 1e-3 for e in above]
    if len(weights) > 2:  # the interval's test against NumPy's own fit
        e0, half = _interval(weights, energies)
        assert ("interval" in doubts) is bool(e0 + half < min(energies))
        assert ("wide" in doubts) is bool(e0 + half >= min(energies) and half > 1e-3)
    # sites whose whole space lies far beyond these bond dimensions; the energy chosen as a solve chooses it
    solve = dmrg.DMRGSolve(40, 20, bond_dims, energies=energies, discarded_weights=weights,
                           sweeps=[6] * len(bond_dims), last_changes=[1e-10] * len(bond_dims), two_s=0, two_sz=0)
    solve.choose_energy(True, dmrg.whole_space_bond_dim(40, 20, 0))
    solve = solve.to_dict()
    fit = solve["extrapolation"]
    assert fit["energy"] < min(energies)  # below the lowest variational energy
    if "wide" in doubts:  # an interval so wide holds fits below the exact energy: these are
        assert fit["energy"] < N2_FCI
    assert {key for key, text in DOUBT_TEXTS.items() if text in (fit.get("unused") or "")} == doubts
    if doubts:
        # the lowest variational energy, the fit beside it with why, as for a fit above it
        assert fit["unused"].startswith("it is no reliable estimate: ")
        assert fit["unused"].endswith(f"the lowest variational energy, {energies[-1]:.10f} Ha at D {bond_dims[-1]}, "
                                      f"is an upper bound to the exact energy")
        assert solve["energy"] == energies[-1] and solve["energy_from"] == "variational"
    else:
        assert solve["energy"] == fit["energy"] and solve["energy_from"] == "extrapolated"
    solver = {"name": "dmrg", "solves": [solve]}
    warnings, doubted = convergence_warnings(_tamrin(), {}, solver)
    assert solve["bond_dim_verdict"] == verdict and (doubted == []) is (verdict == "converged")
    assert warnings == [] if verdict == "converged" else (
        len(warnings) == 1 and warnings[0].startswith("DMRG solve of 20 electrons on 40 spin-orbitals is not tested "
                                                      f"for convergence in the bond dimension: the energy lies "))
    report = format_report(_tamrin(), None, solver=solver, warnings=warnings, doubts=doubted)
    source = f"at D {bond_dims[-1]}" if doubts else "extrapolated"
    assert f"energy {solve['energy']:.10f} Ha {source}, {verdict} " in report
    assert (f"    the extrapolation is not the energy: {fit.get('unused')}" in report) is bool(doubts)


def test_an_energy_from_a_check_whose_sweeps_did_not_converge_says_so():
    # H2/6-31G (2e, 4o) at 0.74 Angstrom, dmrg_bond_dims 2: its check at 4 reaches the exact energy in two sweeps,
    # the last of which lowered it by 8.0 mHa
    solve = dmrg.DMRGSolve(8, 2, [2], energies=[-1.1434342738], discarded_weights=[4.3e-19], sweeps=[8],
                           last_changes=[1e-10], two_s=0, two_sz=0, s2=0.0, spin_symmetric=True)
    solve.check_bond_dim = 4
    solve.check = {"bond_dim": 4, "energy": -1.1516725446, "discarded_weight": 6.4e-5, "sweeps": 2,
                   "last_change": 8.0e-3, "converged": False}
    solve.choose_energy(False, dmrg.whole_space_bond_dim(8, 2, 0))
    solver = {"name": "dmrg", "solves": [solve.to_dict()]}
    warnings, doubts = convergence_warnings(_tamrin(), {}, solver)
    assert solve.energy == -1.1516725446 and solver["solves"][0]["energy_from"] == "check"
    assert doubts == ["not converged in the DMRG sweeps", "not tested for convergence in the bond dimension"]
    assert warnings[0] == ("DMRG solve of 2 electrons on 8 spin-orbitals did not converge in the check of D 2 at D 4 "
                           "(last change 8.0e-03), which its energy comes from: the last of its 2 sweeps changed the "
                           "energy by more than the sweep tolerance; a solve at D 4 in dmrg_bond_dims sweeps until it "
                           "converges")
    assert warnings[-1] == ("DMRG solve of 2 electrons on 8 spin-orbitals: its last bond dimension, D 2, is not "
                            "converged in the bond dimension: its check at D 4 from the state of D 2 lies 8.238 mHa "
                            "lower, more than 1 mHa, and its energy is the solve's")
    report = format_report(_tamrin(), None, solver=solver, warnings=warnings, doubts=doubts)
    assert "    energy -1.1516725446 Ha at D 4 (the check of D 2), not tested for convergence" in report


# ---------------------------------------------------------------- above the reference determinant

ABOVE = "DMRG energy above the reference determinant: "


@pytest.mark.parametrize("keys, warned", [
    ({}, None),  # a solve that does not carry its reference energy
    ({"reference_energy": None}, None),
    ({"reference_energy": -1.1}, "the solve of 2 electrons on 4 spin-orbitals ended at -1.0000000000 Ha, 100.000 "
                                 "mHa above <Phi|H|Phi> = -1.1000000000 Ha of the sector's reference determinant"),
    ({"reference_energy": -0.9}, None),
    ({"reference_energy": -1.0 - 5e-9}, None),  # equal to the sweep tolerance
    ({"reference_energy": -1.0 - 2e-8}, "ended at -1.0000000000 Ha, 2.000e-05 mHa above"),
])
def test_an_energy_above_the_reference_determinant_is_a_warning(keys, warned):
    solver = {"name": "dmrg", "solves": [_solve(_row(16, True, -1.0), **keys)]}
    warnings, doubts = convergence_warnings(_tamrin(), {}, solver)
    assert doubts == []
    if warned is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and warnings[0].startswith(ABOVE) and warned in warnings[0]
        assert warnings[0].endswith("so the solve holds an excited state")


def test_an_extrapolation_below_the_reference_does_not_hide_a_last_state_above_it():
    rows = [_row(8, True, -0.9, 2e-4), _row(16, True, -1.0, 1e-4)]
    solve = _solve(*rows, extrapolate=True, reference_energy=-1.05)
    assert solve["energy"] == pytest.approx(-1.1)
    full = _solve(_row(16, True, -5.0), n_elec=10, reference_energy=-5.5)
    warnings, _ = convergence_warnings(_tamrin(), {}, {"name": "dmrg", "solves": [solve], "full": full})
    above = [w for w in warnings if w.startswith(ABOVE)]
    assert len(above) == 2 and "ended at -1.0000000000 Ha, 50.000 mHa above" in above[0]
    assert "the solve of the full working basis (full_dmrg_energy) ended at -5.0000000000 Ha" in above[1]


# ---------------------------------------------------------------- real runs

# Two sweeps leave D 2 short of convergence, while D 16 holds the state whole.
@pytest.mark.parametrize("settings, above_reference, converged, fragments", [
    ("dmrg_bond_dims 2,16\ndmrg_n_sweeps 2", False, True,
     ["DMRG solve of 4 electrons on 8 spin-orbitals left the intermediate D 2 (last change "]),
    # D 16 holds the whole space: its energy, not the line through D 2, so D 2 only hands its state on
    ("dmrg_bond_dims 2,16\ndmrg_n_sweeps 2\ndmrg_extrapolate true", False, True,
     ["DMRG solve of 4 electrons on 8 spin-orbitals left the intermediate D 2 (last change ",
      "    the extrapolation is not the energy: D 16 holds the whole space of the sector (from D 16)"]),
    ("dmrg_bond_dims 16\ndmrg_n_sweeps 4", True, True, [ABOVE + "the solve of 4 electrons on 8 spin-orbitals ended at "]),
])
def test_a_dmrg_run_says_what_decides_its_energy(tmp_path, capsys, monkeypatch, settings, above_reference, converged,
                                                 fragments):
    pytest.importorskip("pyblock2")
    if above_reference:
        # a reference energy 10 mHa below the solve's own energy stands in for a solve that found an excited state
        to_dict = dmrg.DMRGSolve.to_dict
        monkeypatch.setattr(dmrg.DMRGSolve, "to_dict", lambda self: {**to_dict(self),
                                                                     "reference_energy": self.energy - 0.01})
    out, pkl = tmp_path / "res.json", tmp_path / "heff.pkl"
    path = test_driver.write_input(tmp_path, backend="cpu", extra=f"n_generators 1\ndownfold_solver dmrg\n{settings}\n"
                                                                  f"save_hamiltonian {pkl}\noutput {out}")
    assert cli.main(["run", str(path)]) == 0
    report = capsys.readouterr().out
    doc = json.loads(out.read_text())
    heff = pickle.loads(pkl.read_bytes())
    assert doc["energy"] == pytest.approx(analysis.fci_energy(heff, 8, 4), abs=1e-7)
    assert doc["energy_converged"] is converged and ("Ha (not converged)" in report) is not converged
    for fragment in fragments:
        # a warning, or a line of the report alone where nothing is wrong
        assert sum(fragment in w for w in doc["warnings"]) == (not fragment.startswith("    ")) and fragment in report


# ---------------------------------------------------------------- settings that give no upper bound

OSTRANE = "Ostrane's energy is not an upper bound to the exact energy: e^-T H e^T is a similarity transform"
ORVEX = "ORVEX with orvex_hermitian false is not variational"
SELVO = "SELVO with selvo_externals_only false is not variational"


@pytest.mark.parametrize("rem, spin_2s, expected", [
    ({"method": "ostrane"}, 0, OSTRANE),
    ({"method": "ostrane", "reference": "rohf"}, 1, OSTRANE),
    ({"method": "ostrane", "multiplicity": 3}, None, OSTRANE),
    ({"method": "orvex", "orvex_hermitian": False}, 0, ORVEX),
    ({"method": "orvex", "orvex_hermitian": True}, 0, None),
    ({"method": "selvo", "selvo_externals_only": False}, 0, SELVO),
    ({"method": "selvo", "selvo_externals_only": True}, 0, None),
    ({"method": "tamrin"}, 0, None),
    ({"method": "kessary"}, 0, None),
])
def test_settings_without_an_upper_bound_carry_a_note(rem, spin_2s, expected):
    problem = None if spin_2s is None else types.SimpleNamespace(spin_2s=spin_2s)
    note = not_an_upper_bound(rem, problem)
    open_shell = rem.get("multiplicity", 1) - 1 if spin_2s is None else spin_2s
    if expected is None:
        assert note is None and run_notes(rem, None, problem) == []
        return
    notes = run_notes(rem, None, problem)
    assert note.startswith(expected) and notes[0] == note
    assert (f"for this open shell (2S = {open_shell})" in note) is bool(open_shell)
    if rem["method"] != "ostrane":
        assert notes == [note]
        return
    # the spin rule of its solve, which its observable "note" leaves out
    assert len(notes) == 2 and notes[1].startswith("Ostrane's energy is the eigenvalue of smallest real part among "
                                                   f"the states of multiplicity {open_shell + 1} (2S = {open_shell}): "
                                                   f"in the block 2Sz = {open_shell}, the lowest whose right "
                                                   "eigenvector has <S^2> nearer S(S+1) than any other spin's value")


@pytest.mark.parametrize("molecule, rem, spin, note, below", [
    # OH (3e, 2o) from ROHF orbitals: 39.8 mHa below FCI
    ("0 2\nO 0 0 0\nH 0 0 0.97\n", {"method": "ostrane", "reference": "rohf", "n_act": 2, "n_act_elec": 3}, 1,
     OSTRANE, 0.030),
    # N2 at 2.0 Angstrom (6e, 6o): 72 mHa below FCI
    ("0 1\nN 0 0 0\nN 0 0 2.0\n", {"method": "orvex", "orvex_hermitian": "false", "n_act": 6, "n_act_elec": 6}, 0,
     ORVEX, 0.050),
])
def test_the_note_stands_where_the_energy_lies_below_fci(tmp_path, capsys, molecule, rem, spin, note, below):
    out = tmp_path / "res.json"
    path = test_driver.write_rem(tmp_path, f"$molecule\n{molecule}$end\n", backend="cpu", basis="sto-3g",
                                 output=str(out), **rem)
    assert cli.main(["run", str(path)]) == 0
    report = capsys.readouterr().out
    doc = json.loads(out.read_text())
    mol = gto.M(atom=molecule.split("\n", 1)[1], basis="sto-3g", spin=spin, verbose=0)
    e_fci = pyscf_fci.FCI((scf.ROHF if spin else scf.RHF)(mol).run()).kernel()[0]
    assert doc["energy"] < e_fci - below
    notes = [n for n in doc["notes"] if n.startswith(note)]
    assert len(notes) == 1 and f"note: {notes[0]}" in report
    assert ("for this open shell (2S = 1)" in notes[0]) is bool(spin)


def test_a_run_that_computes_no_energy_claims_no_convergence(tmp_path, capsys):
    out = tmp_path / "res.json"
    path = test_driver.write_rem(tmp_path, "$molecule\nH 0 0 0\nH 0 0 0.74\n$end\n", method="kessary",
                                 backend="cpu", basis="6-31g", n_act=2, n_act_elec=2, solve_fci="false",
                                 output=str(out))
    assert cli.main(["run", str(path)]) == 0
    report = capsys.readouterr().out
    doc = json.loads(out.read_text())
    assert doc["energy"] is None and doc["energy_converged"] is None
    assert "downfolded energy  (none computed)" in report


@pytest.mark.parametrize("environ, shown", [
    ({}, "(OMP_NUM_THREADS unset, OPENBLAS_NUM_THREADS unset)"),
    ({"OMP_NUM_THREADS": "1"}, "(OMP_NUM_THREADS=1, OPENBLAS_NUM_THREADS unset)"),
    ({"OMP_NUM_THREADS": "4", "OPENBLAS_NUM_THREADS": "2"}, "(OMP_NUM_THREADS=4, OPENBLAS_NUM_THREADS=2)"),
    ({"OPENBLAS_NUM_THREADS": ""}, "(OMP_NUM_THREADS unset, OPENBLAS_NUM_THREADS=)"),
])
def test_the_threads_line_says_which_variables_are_unset(monkeypatch, environ, shown):
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    line = [line for line in format_report(_tamrin(), None).splitlines() if line.startswith("threads ")]
    assert len(line) == 1 and line[0].endswith(shown)


# ---------------------------------------------------------------- figures

@pytest.mark.parametrize("value, decimals, tiny, shown", [
    (-74.9631467756, 10, True, "-74.9631467756"),
    (1.7e-11, 10, True, "1.700e-11"),     # a converged residual: zeros at ten decimals would hide it
    (-1.7e-11, 10, True, "-1.700e-11"),
    (5e-11, 10, True, "0.0000000001"),    # rounds up to a figure that shows
    (0.0, 10, True, "0.0000000000"),
    (-0.0, 10, True, "0.0000000000"),
    (-1e-17, 6, False, "0.000000"),       # a singlet's <S^2> after rounding
    (-4e-7, 6, False, "0.000000"),
    (2.0000004, 6, False, "2.000000"),
    (-3e-5, 4, False, "0.0000"),
    (math.inf, 10, True, "inf"),
    (math.nan, 6, False, "nan"),
])
def test_figures_never_print_a_negative_zero_and_show_what_is_not_zero(value, decimals, tiny, shown):
    assert figure_text(value, decimals, tiny) == shown


def test_the_report_shows_small_figures_and_no_negative_zero():
    result = Result(method="tamrin", backend="cpu", effective_hamiltonian={}, energy=-1.0, reference_energy=-1.0,
                    observables={"residual": 1.7e-11, "eigenvalue_imag": -0.0, "shift": complex(-0.0, 1e-3)})
    solver = {"name": "fci", "solves": [{"two_s": 0, "two_sz": 0, "s2": -1e-17, "spin_symmetric": True}]}
    report = format_report(result, None, solver=solver)
    assert "  residual: 1.700e-11\n" in report and "  eigenvalue_imag: 0.0000000000\n" in report
    assert "  shift: 0.0000000000+1.000e-03j\n" in report and "energy change      0.0000000000 Ha\n" in report
    assert "<S^2> = 0.000000\n" in report and "-0.0" not in report
    assert value_text(-75.0 + 75.0) == "0.0000000000"
