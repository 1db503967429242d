"""The driver: from a parsed Calculation to a reported Result.

It builds the Problem once, picks the method class whose `name` equals `calc.method`, gets the
backend named by `calc.backend` from the registry, runs the method and reports the Result.

Before any computation the calculation is checked (`velnor.checks`): keyword values, the molecule,
the active space and the output paths.  After the problem is built, the steps whose memory grows
with the Fock space or the electron sector are estimated and refused when they cannot fit.  Files
are written to a temporary file in the same folder and renamed into place, so a failed write
leaves no partial file; the report is never lost (`ResultNotSaved` carries the run).
"""

import contextlib
import importlib
import json
import math
import os
import pickle
import stat
import tempfile
import time

from velnor.backends import BACKENDS, REFERENCE_BACKEND
from velnor.methods import METHODS


class DriverError(RuntimeError):
    """A calculation that cannot be run as asked."""


class ResultNotSaved(DriverError):
    """The run finished but a file could not be written; `run` holds what run_calculation returns."""

    def __init__(self, message, run):
        super().__init__(message)
        self.run = run


# Backends whose angle search (TAMRIN's optimal_theta) works on state vectors over the whole Fock
# space of the working basis.
FOCK_SPACE_ANGLE_SEARCH = ("openfermion",)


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


# Why a backend asked for by name stands aside for the reference backend.
FALLBACK_REASONS = {"gpu": "no GPU was available", "cpu": "its native kernel could not be loaded"}


def backend_text(asked, used):
    """The report's value of the backend line: the backend that ran, and, when the registry fell
    back from the one asked for, which one that was and why."""
    if not asked or asked == used:
        return used
    reason = FALLBACK_REASONS.get(asked, f"backend '{asked}' cannot run here")
    return f"{used} ({asked} was asked for, but {reason})"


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


# Methods that solve their own problem and never ask the platform solver (`fci_energy`) for a
# solve: ORVEX its projective equations, Ostrane the non-Hermitian eigenproblem of its operator.
OWN_SOLVER_METHODS = ("ostrane", "orvex")


def solver_unused(rem):
    """Whether `downfold_solver dmrg` is asked for by a method that never uses the platform solver."""
    return rem.get("downfold_solver") == "dmrg" and rem.get("method") in OWN_SOLVER_METHODS


def unused_solver_warning(rem):
    """The warning of a `downfold_solver` setting that the method does not use, or None."""
    if not solver_unused(rem):
        return None
    return (f"downfold_solver {rem['downfold_solver']} is not used by {rem['method']}: the method solves its own "
            f"problem, so its energy does not come from {rem['downfold_solver']}")


def uses_dmrg(rem):
    """Whether the run uses the DMRG solver (for its effective Hamiltonian or the full one)."""
    return (rem.get("downfold_solver") == "dmrg" and not solver_unused(rem)) or bool(rem.get("solve_full_dmrg"))


def check_solver_settings(rem):
    """Refuse solver settings that cannot run, before any expensive work."""
    if not uses_dmrg(rem):
        return
    from velnor.core import dmrg

    key = "solve_full_dmrg" if solver_unused(rem) or rem.get("downfold_solver") != "dmrg" else "downfold_solver=dmrg"
    try:
        dmrg.require_block2()
    except dmrg.DMRGUnavailable as exc:
        raise DriverError(f"{key}: {exc}") from None
    # The range of each bond dimension and of dmrg_n_sweeps is checked with the other keywords.
    bond_dims = list(rem.get("dmrg_bond_dims") or [])
    if not bond_dims:
        raise DriverError("dmrg_bond_dims must hold at least one bond dimension, got none")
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


def write_atomically(path, data):
    """Write `data` (bytes or text) to `path` through a temporary file in the same folder, renamed
    into place: the file holds the whole data or stays as it was.  A path that names something
    other than a regular file (a device such as /dev/null, a FIFO) is written in place, never
    replaced; a symbolic link is written through, so the link stays.  Errors name the file."""
    path = os.fspath(path)
    payload = data.encode("utf-8") if isinstance(data, str) else data
    try:
        mode = os.stat(path).st_mode
    except OSError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode) and not stat.S_ISDIR(mode):
        try:
            with open(path, "wb") as handle:
                handle.write(payload)
        except OSError as exc:
            raise DriverError(f"cannot write {path}: {exc.strerror or exc}") from exc
        return
    target = os.path.realpath(path) if os.path.islink(path) else path
    folder = os.path.dirname(os.path.abspath(target))
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(target) + ".", suffix=".tmp")
        with os.fdopen(fd, "wb") as handle:
            handle.write(payload)
            handle.flush()
            os.fsync(handle.fileno())
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(tmp, 0o666 & ~mask)
        os.replace(tmp, target)
        tmp = None
    except OSError as exc:
        raise DriverError(f"cannot write {path}: {exc.strerror or exc}") from exc
    finally:
        if tmp is not None:
            with contextlib.suppress(OSError):
                os.remove(tmp)


def check_memory(calc, problem, backend_name):
    """Refuse, before the method starts, the steps that cannot fit into the available memory."""
    from velnor import checks

    if calc.method == "tamrin" and backend_name in FOCK_SPACE_ANGLE_SEARCH:
        checks.require_memory(
            checks.fock_space_bytes(problem.n_orb, problem.hamiltonian.terms, tamrin_rotations(calc.rem)),
            f"the angle search of backend '{backend_name}' over the Fock space of {problem.n_orb} orbitals "
            f"(2^{2 * problem.n_orb} states)",
            "use backend cpu or a smaller working basis (basis, active_space)")
    if calc.method == "orvex":
        # ORVEX solves the active space with its own sector matrices and asks for no exact solve.
        pool = calc.rem.get("orvex_pool", "sd")
        estimate = checks.orvex_estimate(problem, pool, bool(calc.rem.get("orvex_hermitian", True)))
        checks.require_memory(
            estimate.n_bytes,
            f"ORVEX's solve ({estimate.dim} determinants, {estimate.generators} excitations of pool '{pool}')",
            "use a smaller active space (n_act) or pool (orvex_pool)")
    elif calc.rem.get("downfold_solver", "fci") == "fci":
        require_sector_memory(2 * problem.n_act, problem.n_act_elec)


def tamrin_rotations(rem):
    from velnor.input.keywords import KEYWORDS

    return int(rem.get("n_generators", KEYWORDS["n_generators"].default))


def require_sector_memory(n_spinorb, n_elec):
    from velnor import checks

    checks.require_memory(
        checks.sector_solve_bytes(n_spinorb, n_elec),
        f"the exact solve of {n_elec} electrons on {n_spinorb} spin-orbitals "
        f"({checks.sector_dimension(n_spinorb, n_elec)} determinants)",
        "use downfold_solver dmrg or a smaller active space (n_act)")


class ExactSolves:
    """Stands in for `fci_energy` during a run: refuses a sector that cannot fit, tells each solve
    to the progress listener, and hands the solve to `inner` (the DMRG solver) or the exact solver."""

    def __init__(self, inner=None):
        self.inner = inner

    def __call__(self, op, n_spinorb, n_elec):
        from velnor import progress
        from velnor.core import analysis

        t0 = time.perf_counter()
        if self.inner is not None:
            energy = self.inner(op, n_spinorb, n_elec)
            kind = "DMRG solve"
        else:
            if isinstance(n_spinorb, int) and isinstance(n_elec, int) and 0 <= n_elec <= n_spinorb:
                require_sector_memory(n_spinorb, n_elec)
            previous = analysis._solver
            analysis._solver = None
            try:
                energy = analysis.fci_energy(op, n_spinorb, n_elec)
            except MemoryError as exc:
                raise MemoryError(f"out of memory in the exact solve of {n_elec} electrons on {n_spinorb} "
                                  f"spin-orbitals" + (f": {exc}" if str(exc) else "")) from exc
            finally:
                analysis._solver = previous
            kind = "exact solve"
        progress.report(f"{kind}: {n_elec} electrons on {n_spinorb} spin-orbitals, E = {_fmt(energy)} Ha "
                        f"({time.perf_counter() - t0:.2f} s)")
        return energy


class _Stage:
    """The stage a run is in, for a MemoryError that would otherwise say nothing."""

    def __init__(self):
        self.name = "checking the input"
        self.last = None

    def heard(self, line):
        self.last = line

    @contextlib.contextmanager
    def running(self, name):
        self.name = name
        try:
            yield
        except MemoryError as exc:
            where = f" (after: {self.last})" if self.last else ""
            detail = f": {exc}" if str(exc) else ""
            if str(exc).startswith("out of memory") or "needs about" in str(exc):
                raise
            raise MemoryError(f"out of memory while {name}{where}{detail}") from exc


def run_calculation(calc, log=None, progress=None, input_path=None):
    """Check, build the problem, run the method and return (result, problem, timings, lambda, solver).

    `solver` describes the solver of the effective Hamiltonian: {"name": "fci"} or, with
    `downfold_solver dmrg`, {"name": "dmrg", "solves": [...]} (every DMRG solve of the run);
    {"name": "dmrg", "unused_by": method} when the method solves its own problem.  `progress`,
    when given, is called with one line per finished stage.  `input_path`, the file the
    calculation came from, is refused as an output.  A file that cannot be written raises
    ResultNotSaved, which carries the run's tuple.
    """
    from velnor import checks
    from velnor import progress as progress_module
    from velnor.core.dmrg import solving_with
    from velnor.core.hamiltonian import build_problem

    log = log or (lambda msg: None)
    rem = calc.rem
    stage = _Stage()

    def tell(line):
        stage.heard(line)
        if progress is not None:
            progress(line)

    checks.check_calculation(calc, input_path)
    check_solver_settings(rem)
    cls = method_class(calc.method)
    backend = get_backend(calc.backend, log)
    timings = {}
    with progress_module.listening(tell):
        t0 = time.perf_counter()
        with stage.running("building the problem (mean field, active space, integrals)"):
            problem = build_problem(calc)
        timings["problem"] = time.perf_counter() - t0
        log(f"problem built in {timings['problem']:.2f} s")
        check_memory(calc, problem, backend.name)
        method = cls(rem)
        solver = make_dmrg_solver(rem) if rem.get("downfold_solver") == "dmrg" and not solver_unused(rem) else None
        t0 = time.perf_counter()
        with stage.running(f"running {cls.name} on backend {backend.name}"), solving_with(ExactSolves(solver)):
            result = method.run(problem, backend)
        timings["method"] = time.perf_counter() - t0
        tell(f"{cls.name} finished on backend {backend.name} ({timings['method']:.2f} s)")
        log(f"method {cls.name} ran in {timings['method']:.2f} s on backend {backend.name}")
        if solver_unused(rem):
            solver_info = {"name": "dmrg", "unused_by": cls.name}
        elif solver is None:
            solver_info = {"name": "fci"}
        else:
            solver_info = {"name": "dmrg", "solves": [s.to_dict() for s in solver.solves]}
        if rem.get("solve_full_dmrg"):
            t0 = time.perf_counter()
            full = make_dmrg_solver(rem)
            op = problem.hamiltonian
            with stage.running("solving the full working basis by DMRG (solve_full_dmrg)"):
                energy = full(dict(getattr(op, "terms", op)), 2 * problem.n_orb, problem.n_elec)
            result.observables["full_dmrg_energy"] = energy
            solver_info["full"] = full.solves[-1].to_dict()
            timings["full_dmrg"] = time.perf_counter() - t0
            tell(f"full-space DMRG solved ({timings['full_dmrg']:.2f} s)")
            log(f"full-space DMRG solved in {timings['full_dmrg']:.2f} s")
    lam = None
    if rem.get("lcu_norm") and result.effective_hamiltonian is not None:
        with stage.running("computing the LCU 1-norm (lcu_norm)"):
            lam = lcu_norm(backend, result.effective_hamiltonian)
    run = (result, problem, timings, lam, solver_info)
    path = rem.get("save_hamiltonian")
    if path and result.effective_hamiltonian is not None:
        try:
            try:
                data = pickle.dumps(dict(result.effective_hamiltonian))
            except MemoryError as exc:
                raise DriverError(f"out of memory while pickling the effective Hamiltonian for {path}") from exc
            write_atomically(path, data)
        except DriverError as exc:
            raise ResultNotSaved(f"save_hamiltonian: {exc}", run) from exc.__cause__
        log(f"effective Hamiltonian saved to {path}")
    return run


def _dmrg_lines(title, solve):
    lines = [f"  {title}: {solve['n_elec']} electrons on {solve['n_spinorb']} spin-orbitals"]
    for row in solve["bond_dims"]:
        state = ("converged" if row.get("converged") else
                 f"not converged (last change {row.get('last_change', math.nan):.1e})")
        lines.append(f"    D {row['bond_dim']:>6}  energy {_fmt(row['energy'])} Ha  "
                     f"discarded weight {row['discarded_weight']:.3e}  sweeps {row.get('sweeps', '?')}  {state}")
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
    if solver.get("unused_by"):
        lines = [f"solver             {solver['name']} (not used by {solver['unused_by']})"]
    else:
        lines = [f"solver             {solver['name']}" + (" (block2 DMRG)" if solver["name"] == "dmrg" else "")]
    solves = solver.get("solves", [])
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
# dimension.  Each returns the warning's text or None.
UNCONVERGED_METHODS = {"orvex": _orvex_unconverged, "kessary": _kessary_unconverged}


def _dmrg_unconverged(title, solve):
    rows = [row for row in solve.get("bond_dims", ()) if row.get("converged") is False]
    if not rows:
        return None
    dims = ", ".join(f"D {row['bond_dim']} (last change {row.get('last_change', float('nan')):.1e})" for row in rows)
    return (f"DMRG {title} did not converge at {dims}: the last sweep changed the energy by more than "
            f"the sweep tolerance; raise dmrg_n_sweeps")


def convergence_warnings(result, rem, solver):
    """(warnings, energy_converged): a line for every iterative solve of the run that ended
    unconverged, and whether the reported energy itself comes from converged solves."""
    warnings = []
    energy_converged = True
    check = UNCONVERGED_METHODS.get(result.method)
    text = check(result, rem) if check is not None else None
    if text:
        warnings.append(text)
        energy_converged = False
    solver = solver or {}
    for solve in solver.get("solves", ()):
        text = _dmrg_unconverged(f"solve of {solve['n_elec']} electrons on {solve['n_spinorb']} spin-orbitals", solve)
        if text:
            warnings.append(text)
            energy_converged = False
    if "full" in solver:
        text = _dmrg_unconverged("solve of the full working basis (full_dmrg_energy)", solver["full"])
        if text:
            warnings.append(text)
    return warnings, energy_converged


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


def run_notes(rem, result=None, problem=None):
    """Lines the report adds about how to read its numbers."""
    notes = []
    if rem.get("method") == "tamrin" and rem.get("bliss", "off") != "off" and rem.get("bliss_eps", 0.0) > 0:
        notes.append("with bliss_eps > 0 the downfolded energy belongs to the operator before the shift's prune")
    fallback = qforte_fallback(result, problem, rem) if result is not None else None
    if fallback:
        notes.append(fallback)
    return notes


def format_report(result, problem, input_path=None, timings=None, lam=None, solver=None, warnings=None,
                  notes=None, converged=True, asked_backend=None):
    """The human-readable report of one run; `converged` false marks the energy "not converged";
    `asked_backend` is the backend keyword, named on the backend line when another one ran."""
    lines = []
    if input_path:
        lines.append(f"velnor run: {input_path}")
    lines.append(f"method             {result.method}")
    lines.append(f"backend            {backend_text(asked_backend, result.backend)}")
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
        lines.append(f"{label:<19}{_fmt(result.energy)} Ha" + ("" if converged else " (not converged)"))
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


def results_json(result, problem, input_path=None, lam=None, solver=None, warnings=None, notes=None,
                 converged=True, asked_backend=None):
    """The machine-readable results of one run."""
    heff = result.effective_hamiltonian
    doc = {
        "input": input_path,
        "method": result.method,
        "backend": result.backend,
        "backend_requested": asked_backend or result.backend,
        "reference_energy": result.reference_energy,
        "energy": result.energy,
        "energy_converged": converged,
        "observables": result.observables,
        "effective_hamiltonian": None if heff is None else {"n_terms": len(heff), "body_rank": body_rank(heff)},
        "lcu_norm": lam,
        "solver": solver,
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


def _warning_text(record):
    return f"{record.category.__name__}: {record.message}"


def run_file(input_path, out=None, err=None):
    """`velnor run INPUT`: parse, check, run, report.  Returns the Result.

    At `verbose` 1 and above each finished stage is told on `err` with the elapsed seconds;
    `verbose` 0 is silent.  Warnings of the run go into the report and the JSON results.  When a
    file cannot be written the report still goes to `out`, and the error names the file.
    """
    import sys
    import warnings as warnings_module

    from velnor.input.parser import parse_file

    out = out or sys.stdout
    err = err or sys.stderr
    calc = parse_file(input_path)
    verbose = calc.rem.get("verbose", 1)
    log = (lambda msg: print(f"velnor: {msg}", file=err)) if verbose >= 2 else None
    start = time.perf_counter()

    def tell(line):
        print(f"velnor [{time.perf_counter() - start:8.2f} s] {line}", file=err, flush=True)

    failure = None
    with warnings_module.catch_warnings(record=True) as caught:
        warnings_module.simplefilter("always")
        try:
            result, problem, timings, lam, solver = run_calculation(calc, log, tell if verbose >= 1 else None,
                                                                    input_path)
        except ResultNotSaved as exc:
            failure = exc
            result, problem, timings, lam, solver = exc.run
    seen = []
    for record in caught:
        text = _warning_text(record)
        if text not in seen:
            seen.append(text)
    unconverged, converged = convergence_warnings(result, calc.rem, solver)
    unused = unused_solver_warning(calc.rem)
    seen = unconverged + ([unused] if unused else []) + seen
    notes = run_notes(calc.rem, result, problem)
    report = format_report(result, problem, input_path, timings if verbose >= 2 else None, lam, solver, seen, notes,
                           converged, calc.backend)
    output = calc.rem.get("output") or ""
    shown = False
    errors = [str(failure)] if failure is not None else []
    try:
        if output and os.path.splitext(output)[1].lower() == ".json":
            write_atomically(output, results_json(result, problem, input_path, lam, solver, seen, notes, converged,
                                                  calc.backend))
        elif output:
            write_atomically(output, report)
            shown = True  # the report is in the file
    except DriverError as exc:
        errors.append(f"output: {exc}")
    if errors:
        out.write(report)
        raise DriverError("; ".join(errors) + "; the report went to standard output")
    if verbose >= 1 and not shown:
        out.write(report)
    return result
