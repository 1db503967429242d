"""The driver: from a parsed Calculation to a reported Result.

It builds the Problem once, picks the method class whose `name` equals `calc.method`, gets the
backend named by `calc.backend` from the registry, runs the method and reports the Result.
"""

import importlib
import json
import math
import os
import pickle
import time

from velnor.backends import BACKENDS, REFERENCE_BACKEND
from velnor.methods import METHODS


class DriverError(RuntimeError):
    """A calculation that cannot be run as asked."""


def _load_class(table, kind, name):
    try:
        module_name, class_name = table[name]
    except KeyError:
        raise DriverError(f"unknown {kind} '{name}'; choose from {', '.join(table)}") from None
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name == module_name:
            raise DriverError(f"{kind} '{name}' is not available in this build") from None
        raise
    return getattr(module, class_name)


def method_class(name):
    """The method class whose `name` equals `name`."""
    cls = _load_class(METHODS, "method", name)
    if getattr(cls, "name", None) != name:
        raise DriverError(f"method class {cls.__name__} does not carry the name '{name}'")
    return cls


def get_backend(name, log=None):
    """Construct the backend `name` without arguments; an unavailable "cpu" or "gpu" backend
    falls back quietly to the reference backend "openfermion"."""
    if name != REFERENCE_BACKEND:
        try:
            backend = _load_class(BACKENDS, "backend", name)()
        except DriverError as exc:
            if name not in BACKENDS:
                raise
            reason = str(exc)
        else:
            if backend.available():
                return backend
            reason = f"backend '{name}' reports that it cannot run here"
        if log:
            log(f"{reason}; using '{REFERENCE_BACKEND}' instead")
    return _load_class(BACKENDS, "backend", REFERENCE_BACKEND)()


def uses_dmrg(rem):
    """Whether the run asks for the DMRG solver (for its effective Hamiltonian or the full one)."""
    return rem.get("downfold_solver") == "dmrg" or bool(rem.get("solve_full_dmrg"))


def check_solver_settings(rem):
    """Refuse solver settings that cannot run, before any expensive work."""
    if not uses_dmrg(rem):
        return
    from velnor.core import dmrg

    key = "downfold_solver=dmrg" if rem.get("downfold_solver") == "dmrg" else "solve_full_dmrg"
    try:
        dmrg.require_block2()
    except dmrg.DMRGUnavailable as exc:
        raise DriverError(f"{key}: {exc}") from None
    bond_dims = list(rem.get("dmrg_bond_dims") or [])
    if not bond_dims or min(bond_dims) < 1:
        raise DriverError(f"dmrg_bond_dims must hold positive bond dimensions, got {bond_dims}")
    if rem.get("dmrg_n_sweeps", 16) < 1:
        raise DriverError(f"dmrg_n_sweeps must be at least 1, got {rem.get('dmrg_n_sweeps')}")
    if rem.get("dmrg_extrapolate") and len(bond_dims) < 2:
        raise DriverError(f"dmrg_extrapolate needs at least two dmrg_bond_dims, got {len(bond_dims)}")


def make_dmrg_solver(rem):
    """The DMRG solver of the run's settings."""
    from velnor.core.dmrg import DMRGSolver

    return DMRGSolver(rem.get("dmrg_bond_dims"), rem.get("dmrg_n_sweeps", 16), rem.get("dmrg_extrapolate", False))


def body_rank(op):
    """Largest number of bodies (half the ladder operators) of any term of `op`."""
    return max((len(term) // 2 for term in op), default=0)


def lcu_norm(backend, op):
    """The LCU 1-norm: the sum of the magnitudes of the real Majorana columns of `op`."""
    return float(sum(abs(v) for v in backend.majorana_real_cols(op).values()))


def run_calculation(calc, log=None):
    """Build the problem, run the method and return (result, problem, timings, lambda, solver).

    `solver` describes the solver of the effective Hamiltonian: {"name": "fci"} or, with
    `downfold_solver dmrg`, {"name": "dmrg", "solves": [...]} (every DMRG solve of the run).
    """
    from velnor.core.dmrg import solving_with
    from velnor.core.hamiltonian import build_problem

    log = log or (lambda msg: None)
    rem = calc.rem
    check_solver_settings(rem)
    cls = method_class(calc.method)
    backend = get_backend(calc.backend, log)
    timings = {}
    t0 = time.perf_counter()
    problem = build_problem(calc)
    timings["problem"] = time.perf_counter() - t0
    log(f"problem built in {timings['problem']:.2f} s")
    method = cls(rem)
    solver = make_dmrg_solver(rem) if rem.get("downfold_solver") == "dmrg" else None
    t0 = time.perf_counter()
    if solver is None:
        result = method.run(problem, backend)
    else:
        with solving_with(solver):
            result = method.run(problem, backend)
    timings["method"] = time.perf_counter() - t0
    log(f"method {cls.name} ran in {timings['method']:.2f} s on backend {backend.name}")
    solver_info = {"name": "fci"} if solver is None else {"name": "dmrg", "solves": [s.to_dict() for s in solver.solves]}
    if rem.get("solve_full_dmrg"):
        t0 = time.perf_counter()
        full = make_dmrg_solver(rem)
        op = problem.hamiltonian
        result.observables["full_dmrg_energy"] = full(dict(getattr(op, "terms", op)), 2 * problem.n_orb, problem.n_elec)
        solver_info["full"] = full.solves[-1].to_dict()
        timings["full_dmrg"] = time.perf_counter() - t0
        log(f"full-space DMRG solved in {timings['full_dmrg']:.2f} s")
    lam = None
    if rem.get("lcu_norm") and result.effective_hamiltonian is not None:
        lam = lcu_norm(backend, result.effective_hamiltonian)
    path = rem.get("save_hamiltonian")
    if path and result.effective_hamiltonian is not None:
        with open(path, "wb") as handle:
            pickle.dump(dict(result.effective_hamiltonian), handle)
        log(f"effective Hamiltonian saved to {path}")
    return result, problem, timings, lam, solver_info


def _dmrg_lines(title, solve):
    lines = [f"  {title}: {solve['n_elec']} electrons on {solve['n_spinorb']} spin-orbitals"]
    for row in solve["bond_dims"]:
        lines.append(f"    D {row['bond_dim']:>6}  energy {_fmt(row['energy'])} Ha  discarded weight {row['discarded_weight']:.3e}")
    ex = solve.get("extrapolation")
    if ex:
        if ex["ci95"] is None:
            lines.append(f"    extrapolated {_fmt(ex['energy'])} Ha ({ex['note']})")
        else:
            low, high = ex["ci95"]
            lines.append(f"    extrapolated {_fmt(ex['energy'])} Ha, 95% CI [{_fmt(low)}, {_fmt(high)}] "
                         f"(standard error {ex['std_error']:.3e})")
    return lines


def solver_lines(solver):
    """Report lines of the solver: its name and, for DMRG, the figures of each solve."""
    if not solver:
        return []
    if solver["name"] == "fci" and "full" not in solver:
        return []
    lines = [f"solver             {solver['name']}" + (" (block2 DMRG)" if solver["name"] == "dmrg" else "")]
    solves = solver.get("solves", [])
    if solves:
        # Every solve is in the JSON results; the report shows the last, the run's energy.
        title = "last solve" if len(solves) == 1 else f"last of {len(solves)} solves"
        lines += _dmrg_lines(title, solves[-1])
    if "full" in solver:
        lines += _dmrg_lines("full working basis (full_dmrg_energy)", solver["full"])
    return lines


def thread_counts():
    """The thread settings that decide the last bits of the energies: PySCF's OpenMP threads
    (threaded reductions sum in a varying order) and the two environment variables."""
    from pyscf import lib

    return {
        "openmp": lib.num_threads(),
        "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS"),
        "OPENBLAS_NUM_THREADS": os.environ.get("OPENBLAS_NUM_THREADS"),
    }


def _fmt(value):
    if isinstance(value, float):
        return f"{value:.10f}"
    if isinstance(value, complex):
        return f"{value.real:.10f}{value.imag:+.3e}j"
    return str(value)


def _observable_lines(obs, indent="  "):
    lines = []
    for key, value in obs.items():
        if isinstance(value, dict) and value:
            lines.append(f"{indent}{key}:")
            lines += _observable_lines(value, indent + "  ")
        else:
            lines.append(f"{indent}{key}: {_fmt(value)}")
    return lines


def format_report(result, problem, input_path=None, timings=None, lam=None, solver=None):
    """The human-readable report of one run."""
    lines = []
    if input_path:
        lines.append(f"velnor run: {input_path}")
    lines.append(f"method             {result.method}")
    lines.append(f"backend            {result.backend}")
    if problem is not None:
        lines.append(
            f"orbitals           {problem.n_orb} (core {problem.n_core}, active {problem.n_act}, "
            f"virtual {problem.n_vir}); electrons {problem.n_elec} (active {problem.n_act_elec})")
    lines.append(f"reference energy   {_fmt(result.reference_energy)} Ha")
    heff = result.effective_hamiltonian
    # A method that solves the active space instead of downfolding it returns no operator.
    label = "downfolded energy" if heff is not None else "solved energy"
    if result.energy is None:
        lines.append(f"{label:<19}(none computed)")
    else:
        lines.append(f"{label:<19}{_fmt(result.energy)} Ha")
        if result.reference_energy is not None:
            lines.append(f"energy change      {_fmt(result.energy - result.reference_energy)} Ha")
    if heff is not None:
        lines.append(f"effective Hamiltonian: {len(heff)} terms, body rank {body_rank(heff)}")
    else:
        lines.append(f"effective Hamiltonian: none ({result.method} solves the active space, it does not downfold)")
    if lam is not None:
        lines.append(f"LCU 1-norm (lambda) {_fmt(lam)}")
    lines += solver_lines(solver)
    if result.observables:
        lines.append("observables:")
        lines += _observable_lines(result.observables)
    threads = thread_counts()
    lines.append(f"threads            OpenMP {threads['openmp']} (OMP_NUM_THREADS={threads['OMP_NUM_THREADS']}, "
                 f"OPENBLAS_NUM_THREADS={threads['OPENBLAS_NUM_THREADS']})")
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


def results_json(result, problem, input_path=None, lam=None, solver=None):
    """The machine-readable results of one run."""
    heff = result.effective_hamiltonian
    doc = {
        "input": input_path,
        "method": result.method,
        "backend": result.backend,
        "reference_energy": result.reference_energy,
        "energy": result.energy,
        "observables": result.observables,
        "effective_hamiltonian": None if heff is None else {"n_terms": len(heff), "body_rank": body_rank(heff)},
        "lcu_norm": lam,
        "solver": solver,
        "threads": thread_counts(),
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


def run_file(input_path, out=None, err=None):
    """`velnor run INPUT`: parse, run, report.  Returns the Result."""
    import sys

    from velnor.input.parser import parse_file

    out = out or sys.stdout
    err = err or sys.stderr
    calc = parse_file(input_path)
    verbose = calc.rem.get("verbose", 1)
    log = (lambda msg: print(f"velnor: {msg}", file=err)) if verbose >= 2 else None
    result, problem, timings, lam, solver = run_calculation(calc, log)
    report = format_report(result, problem, input_path, timings if verbose >= 2 else None, lam, solver)
    output = calc.rem.get("output") or ""
    if output and os.path.splitext(output)[1].lower() == ".json":
        with open(output, "w", encoding="utf-8") as handle:
            handle.write(results_json(result, problem, input_path, lam, solver))
        if verbose >= 1:
            out.write(report)
    elif output:
        with open(output, "w", encoding="utf-8") as handle:
            handle.write(report)
    elif verbose >= 1:
        out.write(report)
    return result
