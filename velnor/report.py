"""The report of a run: the human-readable text and the JSON document.

`format_report` writes the text a run prints or saves, `results_json` the machine-readable
results; both take what `velnor.driver.run_calculation` returns.  The warnings of unconverged
iterative solves and of DMRG results in doubt (`convergence_warnings`) and the notes on how to
read the numbers (`run_notes`) are worked out here for both.
"""

import importlib
import json
import math
import os

from velnor.core.dmrg import SWEEP_TOL, bond_dim_verdict, energy_rows, extrapolated, last_above
from velnor.figures import figure_text
from velnor.solvers import DEFAULT_SOLVER, OWN_SOLVER_METHODS, SOLVERS
from velnor.states import has_asked_spin, multiplicity_text


# Why a backend asked for by name stands aside for the reference backend.
FALLBACK_REASONS = {"gpu": "no GPU was available", "cpu": "its native kernel could not be loaded"}


def backend_text(asked, used):
    """The report's value of the backend line: the backend that ran, and, when the registry fell
    back from the one asked for, which one that was and why."""
    if not asked or asked == used:
        return used
    reason = FALLBACK_REASONS.get(asked, f"backend '{asked}' cannot run here")
    return f"{used} ({asked} was asked for, but {reason})"


def body_rank(op):
    """Largest number of bodies (half the ladder operators) of any term of `op`."""
    return max((len(term) // 2 for term in op), default=0)


def state_text(solve):
    """The state a solve found, as the report tells it: the spin asked for, the sector solved and
    <S^2>; None for a solve that keeps no such figures."""
    if "two_s" not in solve:
        return None
    parts = []
    if solve["two_s"] is not None:
        parts.append(f"multiplicity {solve['two_s'] + 1} (2S = {solve['two_s']})")
    if solve.get("two_sz") is None:
        parts.append("whole electron sector (the operator breaks Sz)")
    else:
        parts.append(f"block 2Sz = {solve['two_sz']}"
                     + (" (the operator breaks S^2)" if solve.get("spin_symmetric") is False else ""))
    if solve.get("s2") is not None:
        parts.append(f"<S^2> = {figure_text(solve['s2'], 6, tiny=False)}")
    return ", ".join(parts)


def run_state(result, problem, solver):
    """The figures of the state behind the run's energy, or None: those of the run's last solve,
    or, for a method that solves its own problem and tells the spin of its state (Ostrane's
    observables "two_sz" and "s2"), its own; whether that operator conserves S^2 is then not told."""
    solves = (solver or {}).get("solves") or []
    if solves:
        return solves[-1] if "two_s" in solves[-1] else None
    obs = result.observables or {}
    if result.method in OWN_SOLVER_METHODS and "s2" in obs and problem is not None:
        return {"two_s": problem.spin_2s, "two_sz": obs.get("two_sz"), "s2": obs["s2"]}
    return None


def state_lines(result, problem, solver):
    """The report's line of the state behind the run's energy (`run_state`)."""
    state = run_state(result, problem, solver)
    text = state_text(state) if state else None
    return [f"state              {text}"] if text else []


# The report's words for each verdict of `bond_dim_verdict`.
BOND_DIM_VERDICTS = {"converged": "converged in the bond dimension",
                     "not converged": "not converged in the bond dimension",
                     "not tested": "not tested for convergence in the bond dimension"}


def _dmrg_lines(title, solve):
    state = state_text(solve)
    lines = [f"  {title}: {solve['n_elec']} electrons on {solve['n_spinorb']} spin-orbitals"
             + (f"; {state}" if state else "")]
    rows = solve["bond_dims"]
    check = solve.get("check")
    for row in rows + ([check] if check else []):
        if row is check:
            state = f"check of D {rows[-1]['bond_dim']}, from its state"
        else:
            state = ("converged" if row.get("converged") else
                     f"not converged (last change {row.get('last_change', math.nan):.1e})")
        lines.append(f"    D {row['bond_dim']:>6}  energy {value_text(row['energy'])} Ha  "
                     f"discarded weight {row['discarded_weight'] + 0.0:.3e}  sweeps {row.get('sweeps', '?')}  {state}")
    ex = solve.get("extrapolation")
    if ex and ex["energy"] is None:
        lines.append(f"    no extrapolation: {ex['note']}; {ex['unused']}")
    elif ex:
        if ex["ci95"] is None:
            lines.append(f"    extrapolated {value_text(ex['energy'])} Ha ({ex['note']})")
        else:
            low, high = ex["ci95"]
            lines.append(f"    extrapolated {value_text(ex['energy'])} Ha, 95% CI [{value_text(low)}, "
                         f"{value_text(high)}] (standard error {ex['std_error']:.3e})")
        if ex.get("unused"):
            lines.append(f"    the extrapolation is not the energy: {ex['unused']}")
    if rows and solve.get("energy") is not None:
        source = "extrapolated" if extrapolated(ex) else f"at {_source_text(solve)}"
        verdict, reasons = bond_dim_verdict(solve)
        # the evidence of "converged"; the reasons of the others are the verdict's warning
        text = BOND_DIM_VERDICTS[verdict] + (f": {'; '.join(reasons)}" if verdict == "converged" else "")
        if not has_asked_spin(solve):
            text += (f"; not a state of {multiplicity_text(solve['two_s'])}: <S^2> = "
                     f"{figure_text(solve['s2'], 4, tiny=False)}")
        lines.append(f"    energy {value_text(solve['energy'])} Ha {source}, {text}")
    return lines


def solver_lines(solver):
    """Report lines of the solver: its name and, for DMRG, the figures of each solve."""
    if not solver:
        return []
    if solver["name"] == DEFAULT_SOLVER and "full" not in solver:
        return []
    if solver.get("unused_by"):
        lines = [f"solver             {solver['name']} (not used by {solver['unused_by']})"]
    else:
        engine = SOLVERS[solver["name"]].engine
        lines = [f"solver             {solver['name']}" + (f" ({engine})" if engine else "")]
    solves = [solve for solve in solver.get("solves", []) if "bond_dims" in solve]
    if solves:
        # Every solve is in the JSON results; the report shows the last, the run's energy.
        title = "last solve" if len(solves) == 1 else f"last of {len(solves)} solves"
        lines += _dmrg_lines(title, solves[-1])
    if "full" in solver:
        lines += _dmrg_lines("full working basis (full_dmrg_energy)", solver["full"])
    return lines


def _orvex_unconverged(result, rem):
    obs = result.observables or {}
    residual, tol = obs.get("residual"), rem.get("orvex_res_tol")
    # QForte's "residual" is the threshold it was given, not a measured norm.
    if obs.get("engine") == "qforte" or residual is None or tol is None or residual < tol:
        return None
    return (f"ORVEX did not converge: residual norm {residual:.3e} after {obs.get('iterations')} iterations, "
            f"not below orvex_res_tol {tol:g}")


def _kessary_unconverged(result, rem):
    obs = result.observables or {}
    residual, tol = obs.get("final_residual"), rem.get("kessary_residual_tol") or 0.0
    # Without a tolerance KESSARY folds its seed amplitudes and solves nothing.
    if residual is None or not tol > 0 or residual < tol:
        return None
    return (f"KESSARY did not converge: residual norm {residual:.3e} after {obs.get('projective_iterations')} "
            f"iterations (the cap), not below kessary_residual_tol {tol:g}")


# Every iterative solve that can end at its cap is told here, in one place: a method's entry reads
# the Result's observables (which stay as specified); DMRG solves carry their own flag per bond
# dimension.  Each returns the warning's text or None; the name says where the energy did not
# converge.
UNCONVERGED_METHODS = {"orvex": ("ORVEX", _orvex_unconverged), "kessary": ("KESSARY", _kessary_unconverged)}
# How the energy's line names what did not converge.
SWEEPS_UNCONVERGED = "not converged in the DMRG sweeps"


def _bond_dims_text(rows):
    return ", ".join(f"D {row['bond_dim']} (last change {row.get('last_change', math.nan):.1e})" for row in rows)


def _source_text(solve):
    """The bond dimension a solve's variational energy comes from: "D 48", or "D 4 (the check of
    D 2)"."""
    row = energy_rows(solve)[0]
    if solve.get("energy_from") != "check":
        return f"D {row['bond_dim']}"
    return f"D {row['bond_dim']} (the check of D {solve['bond_dims'][-1]['bond_dim']})"


def _above_reference(title, solve):
    """The warning of a DMRG solve that ended above <Phi|H|Phi> of its sector's reference
    determinant, or None: the ground state lies at or below any determinant, so such a solve
    holds an excited state."""
    reference = solve.get("reference_energy")
    if reference is None:
        return None
    rows = solve.get("bond_dims") or []
    ends = [solve.get("energy")] + ([rows[-1].get("energy")] if rows else [])
    ends = [float(e) for e in ends if e is not None]
    if not ends or not max(ends) > reference + SWEEP_TOL:
        return None
    end = max(ends)
    return (f"DMRG energy above the reference determinant: the {title} ended at {value_text(end)} Ha, "
            f"{figure_text((end - reference) * 1e3, 3)} mHa above <Phi|H|Phi> = {value_text(float(reference))} Ha "
            f"of the sector's reference determinant; the ground state lies at or below that determinant's energy, "
            f"so the solve holds an excited state")


def _dmrg_warnings(title, solve):
    """(warnings, doubts) of one DMRG solve: the doubts are the words in which its energy is not
    converged, none when it is.

    Its energy is converged when the bond dimensions it comes from are, in their sweeps and in the
    bond dimension (`bond_dim_verdict`): without extrapolation the last one alone (an earlier one
    only hands its state on, and one left unconverged is said about that bond dimension), with
    extrapolation that is the energy every one the fit uses.  The warnings also say when the solve
    ended above its reference determinant."""
    rows = list(solve.get("bond_dims", ()))
    fit = extrapolated(solve.get("extrapolation"))
    deciding = energy_rows(solve)
    intermediate = [row for row in rows if not any(row is r for r in deciding)]
    warnings, doubts = [], []
    unconverged = [row for row in deciding if row.get("converged") is False]
    from_check = solve.get("energy_from") == "check"
    if unconverged and from_check:
        used = deciding[0]
        warnings.append(f"DMRG {title} did not converge in the check of D {rows[-1]['bond_dim']} at "
                        f"{_bond_dims_text(unconverged)}, which its energy comes from: the last of its "
                        f"{used.get('sweeps', '?')} sweeps changed the energy by more than the sweep tolerance; a "
                        f"solve at D {used['bond_dim']} in dmrg_bond_dims sweeps until it converges")
        doubts.append(SWEEPS_UNCONVERGED)
    elif unconverged:
        source = "which its extrapolation fits" if fit else "the bond dimension its energy comes from"
        warnings.append(f"DMRG {title} did not converge at {_bond_dims_text(unconverged)}, {source}: the last "
                        f"sweep changed the energy by more than the sweep tolerance; raise dmrg_n_sweeps")
        doubts.append(SWEEPS_UNCONVERGED)
    stopped = [row for row in intermediate if row.get("converged") is False]
    if stopped:
        used = deciding[0]
        which = ("the last bond dimension" if used is rows[-1] else
                 "the check of the last bond dimension" if from_check else
                 "the bond dimension of the lowest variational energy")
        warnings.append(f"DMRG {title} left the intermediate {_bond_dims_text(stopped)} unconverged at "
                        f"dmrg_n_sweeps; the energy comes from {which} alone, D {used['bond_dim']}"
                        + (", which converged" if used.get("converged") else ""))
    verdict, reasons = bond_dim_verdict(solve)
    if verdict != "converged":
        warnings.append(f"DMRG {title} is {BOND_DIM_VERDICTS[verdict]}: " + "; ".join(reasons)
                        + ("; raise dmrg_bond_dims" if verdict == "not converged" else ""))
        doubts.append(BOND_DIM_VERDICTS[verdict])
    fallen = last_above(solve)
    if fallen:
        warnings.append(f"DMRG {title}: {fallen}")
    above = _above_reference(title, solve)
    if above:
        warnings.append(above)
    return warnings, doubts


def convergence_warnings(result, rem, solver):
    """(warnings, doubts): a line for every iterative solve of the run that ended unconverged and
    for every DMRG solve whose energy is in doubt, and the words in which the reported energy
    itself does not come from converged solves ("not converged in the DMRG sweeps", "not tested
    for convergence in the bond dimension", ...), none when it does."""
    warnings, doubts = [], []
    name, check = UNCONVERGED_METHODS.get(result.method, (None, None))
    text = check(result, rem) if check is not None else None
    if text:
        warnings.append(text)
        doubts.append(f"not converged in {name}'s iterations")
    solver = solver or {}
    solves = [solve for solve in solver.get("solves", ()) if "bond_dims" in solve]  # the DMRG solves
    for number, solve in enumerate(solves, 1):
        title = f"solve of {solve['n_elec']} electrons on {solve['n_spinorb']} spin-orbitals"
        if len(solves) > 1:  # the solves of one run share their sector: tell them apart
            title += f" ({number} of {len(solves)})"
        texts, said = _dmrg_warnings(title, solve)
        warnings += texts
        doubts += [doubt for doubt in said if doubt not in doubts]
    if "full" in solver:
        # full_dmrg_energy is an observable beside the run's energy: said, never deciding
        warnings += _dmrg_warnings("solve of the full working basis (full_dmrg_energy)", solver["full"])[0]
    return warnings, doubts


def thread_counts():
    """The thread settings that decide the last bits of the energies: PySCF's OpenMP threads
    (threaded reductions sum in a varying order) and the two environment variables."""
    from pyscf import lib

    return {
        "openmp": lib.num_threads(),
        "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS"),
        "OPENBLAS_NUM_THREADS": os.environ.get("OPENBLAS_NUM_THREADS"),
    }


def value_text(value):
    """A number as the report and the progress lines show it: ten decimals for an energy."""
    if isinstance(value, float):
        return figure_text(value)
    if isinstance(value, complex):
        return f"{figure_text(value.real)}{value.imag + 0.0:+.3e}j"
    return str(value)


def _observable_lines(obs, indent="  "):
    lines = []
    for key, value in obs.items():
        if isinstance(value, dict) and value:
            lines.append(f"{indent}{key}:")
            lines += _observable_lines(value, indent + "  ")
        else:
            lines.append(f"{indent}{key}: {value_text(value)}")
    return lines


def qforte_fallback(result, problem, rem):
    """The line that says so when QForte can be imported but ORVEX's answer came from its own
    engine (the bridge drops its reason; the ones a run can see are named), else None."""
    if result.method != "orvex" or (result.observables or {}).get("engine") != "numpy_reference":
        return None
    try:
        importlib.import_module("qforte")
    except Exception:
        return None
    extras = getattr(problem, "extras", None) or {}
    if not rem.get("orvex_hermitian", True):
        reason = "the QForte bridge runs only with orvex_hermitian true"
    elif extras.get("qforte_geometry") is None:
        reason = ("the QForte bridge needs a molecular geometry in the problem ('qforte_geometry'), which "
                  "velnor run does not supply")
    else:
        reason = "the QForte attempt failed"
    return f"QForte is installed but ORVEX ran on its own engine (engine numpy_reference): {reason}"


def _spin_2s(rem, problem=None):
    """2S of the run: the problem's, or before there is one the input's multiplicity less one."""
    return problem.spin_2s if problem is not None else int(rem.get("multiplicity") or 1) - 1


def not_an_upper_bound(rem, problem=None):
    """The standing note of a setting whose energy is no upper bound to the exact energy, or None.

    Every transform that is not unitary (Ostrane's e^-T H e^T, ORVEX's bare excitations) or that
    folds doubles touching the window into a cut expansion (SELVO without its externals-only
    filter) can land below the exact energy, far below on stretched bonds."""
    method = rem.get("method")
    if method == "ostrane":
        note = ("Ostrane's energy is not an upper bound to the exact energy: e^-T H e^T is a similarity "
                "transform, not a unitary one, cut at ccsd_n_comm commutators and ccsd_max_body bodies, and the "
                "lowest eigenvalue of its non-Hermitian effective Hamiltonian can lie below FCI")
        spin_2s = _spin_2s(rem, problem)
        if spin_2s:
            note += (f"; for this open shell (2S = {spin_2s}) its doubles come from a closed-shell calculation "
                     f"with the n_elec // 2 lowest orbitals doubly occupied")
        return note
    if method == "orvex" and not rem.get("orvex_hermitian", True):
        return ("ORVEX with orvex_hermitian false is not variational: its bare excitations make a similarity "
                "transform, not a unitary rotation, so its energy is not an upper bound and can lie below the "
                "exact energy of the window")
    if method == "selvo" and not rem.get("selvo_externals_only", True):
        return ("SELVO with selvo_externals_only false is not variational: it also folds doubles that touch the "
                "active window, and its transform, cut at selvo_n_comm commutators and selvo_max_body bodies, "
                "can then land below FCI; its energy is not an upper bound")
    return None


def ostrane_state_note(rem, problem=None):
    """Which eigenvalue Ostrane's energy is: its observable "note" names the smallest real part
    alone, not the spin rule its solve follows."""
    two_s = _spin_2s(rem, problem)
    return (f"Ostrane's energy is the eigenvalue of smallest real part among the states of {multiplicity_text(two_s)}: "
            f"in the block 2Sz = {two_s}, the lowest whose right eigenvector has <S^2> nearer S(S+1) than any other "
            f"spin's value (the state line gives its <S^2>; a warning says when none of the eigenvalues found has "
            f"that spin)")


def inloop_spin_note(rem, problem=None):
    """The note of a run whose in-loop BLISS shifts leave out the spin shifts that bliss_spin asks
    for (TAMRIN keeps them only up to 2S = _INLOOP_SPIN_MAX_2S), or None."""
    if rem.get("method") != "tamrin" or rem.get("bliss") != "inloop" or not rem.get("bliss_spin"):
        return None
    from velnor.methods.tamrin import _INLOOP_SPIN_MAX_2S

    two_s = _spin_2s(rem, problem)
    if two_s <= _INLOOP_SPIN_MAX_2S:
        return None
    return (f"bliss_spin adds no spin shifts to the in-loop BLISS shifts for {multiplicity_text(two_s)}: shifts "
            f"that vanish on all {two_s + 1} Sz blocks of its multiplet are polynomials of degree {two_s + 1} in Sz "
            f"over the whole working basis, costly to build and to solve, and where measured they lowered the "
            f"1-norm no further; bliss final keeps its spin shifts for every spin")


def nonhermitian_note(solver):
    """The note of the solves that dropped a non-Hermitian part of their operator (`velnor.core.analysis`:
    the noise of a fold's cuts, or more, which the solve also warned of), the largest one named;
    None when none did."""
    solves = [solve for solve in (solver or {}).get("solves", ()) if solve.get("nonhermitian")]
    if not solves:
        return None
    part = max((solve["nonhermitian"] for solve in solves), key=lambda p: p["l1"])
    count = len((solver or {}).get("solves", ()))
    which = "the operator solved" if count == 1 else f"{len(solves)} of the {count} operators solved"
    level = ("within the noise that the cuts of a fold leave" if part["l1"] <= part["bound"]
             else "beyond the noise that the cuts of a fold leave (see the warning)")
    return (f"{which} had a non-Hermitian part {level}, and its Hermitian part was solved: |H - H^dagger|_1 = "
            f"{part['l1']:.3e}" + (" at most" if len(solves) > 1 else "")
            + f" (|H|_1 = {part['operator_l1']:.3e}; noise up to {part['bound']:.3e}, 1e-8 per term; refused above "
            f"{part['limit']:.3e}, 1% of |H|_1 without its constant)")


def run_notes(rem, result=None, problem=None, solver=None):
    """Lines the report adds about how to read its numbers; `solver` the run's solver figures (as
    `velnor.driver.run_calculation` returns them)."""
    notes = []
    bound = not_an_upper_bound(rem, problem)
    if bound:
        notes.append(bound)
    if rem.get("method") == "ostrane":
        notes.append(ostrane_state_note(rem, problem))
    if rem.get("method") == "tamrin" and rem.get("bliss", "off") != "off" and rem.get("bliss_eps", 0.0) > 0:
        notes.append("with bliss_eps > 0 the downfolded energy belongs to the operator before the shift's prune")
    spin_note = inloop_spin_note(rem, problem)
    if spin_note:
        notes.append(spin_note)
    fallback = qforte_fallback(result, problem, rem) if result is not None else None
    if fallback:
        notes.append(fallback)
    dropped = nonhermitian_note(solver)
    if dropped:
        notes.append(dropped)
    return notes


def format_report(result, problem, input_path=None, timings=None, lam=None, solver=None, warnings=None,
                  notes=None, doubts=(), asked_backend=None):
    """The human-readable report of one run; `doubts` (from `convergence_warnings`) follow the
    energy where it is not converged, naming in what; `asked_backend` is the backend keyword, named
    on the backend line when another one ran."""
    lines = []
    if input_path:
        lines.append(f"velnor run: {input_path}")
    lines.append(f"method             {result.method}")
    lines.append(f"backend            {backend_text(asked_backend, result.backend)}")
    if problem is not None:
        lines.append(
            f"orbitals           {problem.n_orb} (core {problem.n_core}, active {problem.n_act}, "
            f"virtual {problem.n_vir}); electrons {problem.n_elec} (active {problem.n_act_elec})")
    lines.append(f"reference energy   {value_text(result.reference_energy)} Ha")
    heff = result.effective_hamiltonian
    # A method that solves the active space instead of downfolding it returns no operator.
    label = "downfolded energy" if heff is not None else "solved energy"
    if result.energy is None:
        lines.append(f"{label:<19}(none computed)")
    else:
        lines.append(f"{label:<19}{value_text(result.energy)} Ha" + (f" ({'; '.join(doubts)})" if doubts else ""))
        if result.reference_energy is not None:
            lines.append(f"energy change      {value_text(result.energy - result.reference_energy)} Ha")
        lines += state_lines(result, problem, solver)
    if heff is not None:
        lines.append(f"effective Hamiltonian: {len(heff)} terms, body rank {body_rank(heff)}")
    else:
        lines.append(f"effective Hamiltonian: none ({result.method} solves the active space, it does not downfold)")
    if lam is not None:
        lines.append(f"LCU 1-norm (lambda) {value_text(lam)}")
    lines += solver_lines(solver)
    if result.observables:
        lines.append("observables:")
        lines += _observable_lines(result.observables)
    threads = thread_counts()
    variables = ", ".join(f"{name} unset" if threads[name] is None else f"{name}={threads[name]}"
                          for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"))
    lines.append(f"threads            OpenMP {threads['openmp']} ({variables})")
    for note in notes or ():
        lines.append(f"note: {note}")
    if warnings:
        lines.append("warnings:")
        lines += [f"  {w}" for w in warnings]
    if timings:
        lines.append("timings: " + ", ".join(f"{k} {v:.2f} s" for k, v in timings.items()))
    return "\n".join(lines) + "\n"


def _jsonable(value):
    if isinstance(value, complex):
        return {"real": value.real, "imag": value.imag}
    if hasattr(value, "tolist"):
        return value.tolist()
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    return str(value)


def _state(result, problem, solver):
    """The JSON's state behind the run's energy (`run_state`): spin asked, block, <S^2>."""
    state = run_state(result, problem, solver)
    if state is None:
        return None
    return {key: state.get(key) for key in ("two_s", "two_sz", "s2", "spin_symmetric")}


def results_json(result, problem, input_path=None, lam=None, solver=None, warnings=None, notes=None,
                 doubts=(), asked_backend=None):
    """The machine-readable results of one run; "energy_converged" is false where `doubts` (from
    `convergence_warnings`) name any, and null where the run computed no energy."""
    heff = result.effective_hamiltonian
    doc = {
        "input": input_path,
        "method": result.method,
        "backend": result.backend,
        "backend_requested": asked_backend or result.backend,
        "reference_energy": result.reference_energy,
        "energy": result.energy,
        "energy_converged": None if result.energy is None else not doubts,
        "observables": result.observables,
        "effective_hamiltonian": None if heff is None else {"n_terms": len(heff), "body_rank": body_rank(heff)},
        "lcu_norm": lam,
        "solver": solver,
        "state": _state(result, problem, solver),
        "threads": thread_counts(),
        "warnings": list(warnings or []),
        "notes": list(notes or []),
    }
    if problem is not None:
        doc["problem"] = {k: getattr(problem, k) for k in
                          ("n_orb", "n_elec", "n_core", "n_act", "n_vir", "n_act_elec", "spin_2s")}

    def clean(v):
        if isinstance(v, float) and not math.isfinite(v):
            return str(v)
        if isinstance(v, dict):
            return {str(k): clean(x) for k, x in v.items()}
        if isinstance(v, list):
            return [clean(x) for x in v]
        return v

    return json.dumps(clean(doc), indent=2, default=_jsonable) + "\n"
