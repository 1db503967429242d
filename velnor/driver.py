"""The driver: from a parsed Calculation to a reported Result.

It builds the Problem once, picks the method class whose `name` equals `calc.method`, gets the
backend named by `calc.backend` from the registry, hands the method's exact solves to the solver
named by `downfold_solver` (`velnor.solvers`), runs the method and reports the Result
(`velnor.report`).

Before any computation the calculation is checked (`velnor.checks`): keyword values, the molecule,
the active space and the output paths.  After the problem is built, the steps whose memory grows
with the Fock space or the electron sector are estimated (`velnor.memory`) and refused when they
cannot fit.  Files are written to a temporary file in the same folder and renamed into place, so
a failed write leaves no partial file; the outputs of a run (`output`, `save_hamiltonian`) are
replaced together, all or none (`write_together`); the report is never lost.
"""

import contextlib
import importlib
import os
import pickle
import secrets
import stat
import time
import warnings

from velnor import checks, memory, signals
from velnor.backends import BACKENDS, REFERENCE_BACKEND
from velnor.methods import METHODS
from velnor.figures import figure_text
from velnor.report import convergence_warnings, format_report, results_json, run_notes, value_text
from velnor.solvers import (DEFAULT_SOLVER, OWN_SOLVER_METHODS, SOLVERS, block_alpha, require_sector_memory,
                            solver_name, solver_runs_block2, solver_unused)
from velnor.states import multiplicity_text, solve_warnings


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


def unused_solver_warning(rem):
    """The warning of a `downfold_solver` setting that the method does not use, or None."""
    if not solver_unused(rem):
        return None
    name = solver_name(rem)
    return (f"downfold_solver {name} is not used by {rem['method']}: the method solves its own "
            f"problem, so its energy does not come from {name}")


def check_solver_settings(rem):
    """Refuse solver settings that cannot run, before any expensive work."""
    name = solver_name(rem)
    by_solver = solver_runs_block2(rem)
    if not by_solver and not rem.get("solve_full_dmrg"):
        return
    from velnor.core import dmrg

    key = f"downfold_solver={name}" if by_solver else "solve_full_dmrg"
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


def lcu_norm(backend, op):
    """The LCU 1-norm: the sum of the magnitudes of the real Majorana columns of `op`."""
    return float(sum(abs(v) for v in backend.majorana_real_cols(op).values()))


def write_atomically(path, data):
    """Write `data` (bytes or text) to `path` through a temporary file in the same folder, renamed
    into place: the file holds the whole data or stays as it was.  The path is walked as the checks
    walk it (`checks.output_target`), so a link is written through only where they allow it, and
    the folder it leads to stays open from the walk to the rename.  A path that names something
    other than a regular file (a device such as /dev/null, a FIFO) is written in place, never
    replaced.  A replaced file keeps its mode and, where the caller may give it, its owner; a new
    file gets the mode the umask leaves.  Errors name the file."""
    failure, = write_together([(path, data)])
    if failure is not None:
        raise failure


def write_together(files):
    """Write every (path, data) of `files` as `write_atomically` writes one, and all of them or
    none: each file is first written whole into its temporary file, and only once every one is
    ready are they renamed into place, one after the other with the stopping signals held
    (`signals.held`), so a signal leaves them all new or all as they were.  Before a file is
    replaced while others are still to come, its old file is kept aside (a second link to it
    beside it, `_kept_aside`); should a later rename fail, the files already replaced are put back
    (and one that is new removed), so a failure too leaves them all as they were.  A path written
    in place (a device, a FIFO) is written once the temporary files are ready, before the renames,
    and is not taken back.  A data that is a DriverError (it could not be made) fails as it is,
    and nothing is written.  Returns one entry per file: None where it was written, else a
    DriverError that names it and says why it could not be written, or that it was not because
    another one could not; or, where a replaced file could not be put back (its file system keeps
    no second link, or the rename back failed), that it was replaced although another one could
    not be written, and where its old file is kept."""
    failures = [None] * len(files)
    with contextlib.ExitStack() as folders:
        staged = []  # (index, target, temporary file name, payload)
        try:
            for i, (path, data) in enumerate(files):
                try:
                    if isinstance(data, DriverError):  # data that could not be made
                        failures[i] = data
                        continue
                    target = folders.enter_context(checks.output_target(os.fspath(path)))
                    payload = data.encode("utf-8") if isinstance(data, str) else data
                    staged.append((i, target, None if target.in_place else _stage(target, payload), payload))
                except (checks.OutputRefused, OSError) as exc:
                    failures[i] = _cannot_write(path, exc)
            for i, target, tmp, payload in staged:
                if tmp is None and not any(failures):
                    try:
                        _write_in_place(target, payload)
                    except (checks.OutputRefused, OSError) as exc:
                        failures[i] = _cannot_write(files[i][0], exc)
            if not any(failures):
                with signals.held():
                    _rename_together(files, staged, failures)
        finally:
            for i, target, tmp, _ in staged:
                if tmp is not None:
                    with contextlib.suppress(OSError):
                        os.unlink(tmp, dir_fd=target.fd)
    failed = [os.fspath(files[i][0]) for i, failure in enumerate(failures)
              if failure is not None and not isinstance(failure, _Replaced)]
    for i, (path, _) in enumerate(files):
        if failed and failures[i] is None:
            failures[i] = DriverError(f"{os.fspath(path)} not written: it goes together with {', '.join(failed)}, "
                                      "which could not be written")
        elif isinstance(failures[i], _Replaced):
            failures[i] = DriverError(f"{os.fspath(path)} was {failures[i].args[0]} though it goes together with "
                                      f"{', '.join(failed)}, which could not be written: {failures[i].args[1]}")
    return failures


def _rename_together(files, staged, failures):
    """Rename the staged temporary files into place (the caller holds the signals), each but the
    last with its old file kept aside first (`_kept_aside`); at the first rename that fails, record
    its failure and put back those already renamed (`_put_back`).  A temporary name of `staged`
    that was renamed becomes None."""
    pending = [k for k, (_, _, tmp, _) in enumerate(staged) if tmp is not None]
    renamed = []  # (index, target, kept)
    for n, k in enumerate(pending):
        i, target, tmp, _ = staged[k]
        kept = _kept_aside(target) if n + 1 < len(pending) else NOTHING_KEPT  # the last is never put back
        try:
            os.replace(tmp, target.name, src_dir_fd=target.fd, dst_dir_fd=target.fd)
        except OSError as exc:
            failures[i] = _cannot_write(files[i][0], exc)
            _drop_aside(target, kept)
            for j, done, done_kept in reversed(renamed):
                failures[j] = _put_back(done, done_kept)
            return
        staged[k] = (i, target, None, None)
        renamed.append((i, target, kept))
    for _, target, kept in renamed:
        _drop_aside(target, kept)


class _Replaced(Exception):
    """A file of `write_together` that was replaced (or made) and could not be put back as it was
    (args: "replaced" or "written", and why it stayed)."""


# What `_kept_aside` returns where there is no file: putting it back removes the new one.
NOTHING_KEPT = ""


def _kept_aside(target):
    """The name of a second link, beside the file of `target`, to the file now there, so that it
    can be put back (`_put_back`); NOTHING_KEPT where there is no file; the OSError where no link
    can be made (a file system without links, a file of another user), the file then being
    replaced without a way back."""
    aside = _temporary_name(target, "old")
    try:
        os.link(target.name, aside, src_dir_fd=target.fd, dst_dir_fd=target.fd, follow_symlinks=False)
    except FileNotFoundError:
        return NOTHING_KEPT
    except OSError as exc:
        return exc
    return aside


def _drop_aside(target, kept):
    """Remove the second link `kept` of `_kept_aside`, once it is not needed."""
    if isinstance(kept, str) and kept:
        with contextlib.suppress(OSError):
            os.unlink(kept, dir_fd=target.fd)


def _put_back(target, kept):
    """Put the file of `target` back as it was before its rename: its old file `kept` renamed over
    the new one, or the new one removed where there was none.  None when done, else _Replaced."""
    verb = "written" if kept == NOTHING_KEPT else "replaced"
    if isinstance(kept, OSError):
        return _Replaced(verb, f"its old file could not be kept aside ({kept.strerror or kept}), so it was not "
                               "put back")
    try:
        if kept == NOTHING_KEPT:
            os.unlink(target.name, dir_fd=target.fd)
        else:
            os.replace(kept, target.name, src_dir_fd=target.fd, dst_dir_fd=target.fd)
    except OSError as exc:
        where = "" if kept == NOTHING_KEPT else f"; the old file is kept as {os.path.join(target.folder, kept)}"
        return _Replaced(verb, f"it could not be put back ({exc.strerror or exc}){where}")
    return None


def _cannot_write(path, exc):
    """The error of a file that could not be written, naming it, for `exc` (OutputRefused or
    OSError)."""
    reason = exc if isinstance(exc, checks.OutputRefused) else exc.strerror or exc
    error = DriverError(f"cannot write {os.fspath(path)}: {reason}")
    error.__cause__ = None if isinstance(exc, checks.OutputRefused) else exc
    return error


def _write_in_place(target, payload):
    follow = 0 if target.through_link else os.O_NOFOLLOW
    fd = os.open(target.name, os.O_WRONLY | follow | os.O_NOCTTY | os.O_CLOEXEC, dir_fd=target.fd)
    with os.fdopen(fd, "wb") as handle:
        st = os.fstat(fd)
        if (st.st_dev, st.st_ino) != (target.st.st_dev, target.st.st_ino):
            raise checks.OutputRefused("it was replaced while velnor opened it")
        handle.write(payload)


# Characters of the file's name kept in its temporary file's name, within the 255 a name may have.
TEMP_NAME_KEPT = 200


def _temporary_name(target, suffix):
    """A new hidden name beside the file of `target`, made from its name."""
    return f".{target.name[:TEMP_NAME_KEPT]}.{secrets.token_hex(4)}.{suffix}"


def _stage(target, payload):
    """Write `payload` whole into a new temporary file beside the file of `target`, with the mode
    (and owner) the file will have, and return its name; on failure nothing is left."""
    tmp = _temporary_name(target, "tmp")
    handle = None  # the temporary file while it exists
    try:
        with signals.held():
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            handle = os.fdopen(os.open(tmp, flags, 0o600, dir_fd=target.fd), "wb")
        with handle:
            handle.write(payload)
            handle.flush()
            _keep_owner_and_mode(handle.fileno(), target.st)
            os.fsync(handle.fileno())
        handle = None
        return tmp
    finally:
        if handle is not None:
            handle.close()
            with contextlib.suppress(OSError):
                os.unlink(tmp, dir_fd=target.fd)


def _keep_owner_and_mode(fd, st):
    """The mode (and, where the caller may give it, the owner and group) of the file `st` that is
    replaced; for a new file (`st` None) the mode the umask leaves."""
    if st is None:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)
        return
    for uid in (st.st_uid, -1):  # the owner only where the caller may give it away (root), else the group
        try:
            os.fchown(fd, uid, st.st_gid)
            break
        except OSError:
            continue
    # A write clears the set-user-ID and set-group-ID bits; the replacement keeps the rest.
    os.fchmod(fd, stat.S_IMODE(st.st_mode) & ~(stat.S_ISUID | stat.S_ISGID))


def check_memory(calc, problem, backend_name):
    """Refuse, before the method starts, the steps that cannot fit into the available memory."""
    checks.require_fock_space_memory(calc.rem, problem.n_orb, backend_name, problem.hamiltonian.terms)
    checks.require_shift_memory(calc.rem, problem.n_orb, problem.n_elec, problem.n_act, problem.n_act_elec)
    if calc.method == "orvex":
        # ORVEX solves the active space with its own sector matrices and asks for no exact solve.
        pool = calc.rem.get("orvex_pool", "sd")
        estimate = memory.orvex_estimate(problem, pool, bool(calc.rem.get("orvex_hermitian", True)))
        memory.require_memory(
            estimate.n_bytes,
            f"ORVEX's solve ({estimate.dim} determinants, {estimate.generators} excitations of pool '{pool}')",
            "use a smaller active space (n_act) or pool (orvex_pool)")
    elif calc.method in OWN_SOLVER_METHODS:
        # Ostrane solves its sector itself, whatever solver is named, so only a smaller space helps.
        # Its matrix holds every determinant of the electron sector, a row entry for each term of the
        # effective Hamiltonian that acts on it: counted here from the Hamiltonian's terms on the
        # active orbitals (the transform adds a few percent; the solve counts its own operator).
        memory.require_nonhermitian_memory(problem.hamiltonian.terms, 2 * problem.n_act, problem.n_act_elec,
                                           "use a smaller active space (n_act)", first=2 * problem.n_core)
    elif SOLVERS[solver_name(calc.rem)].holds_sector:
        require_sector_memory(2 * problem.n_act, problem.n_act_elec,
                              n_alpha=block_alpha(problem.n_act_elec, problem.spin_2s))


class ToldSolves:
    """Stands in for `fci_energy` during a run: hands each solve to the run's solver `solve`, asking
    for the spin 2S = `two_s` that the multiplicity names unless the method names one, tells it to
    the progress listener as `kind`, and warns (RuntimeWarning) when its state does not have the
    spin asked for, or when it dropped a non-Hermitian part beyond the noise of a fold's cuts."""

    def __init__(self, solve, kind, two_s=None):
        self.solve = solve
        self.kind = kind
        self.two_s = two_s

    def __call__(self, op, n_spinorb, n_elec, two_s=None):
        from velnor import progress

        t0 = time.perf_counter()
        energy = self.solve(op, n_spinorb, n_elec, two_s=self.two_s if two_s is None else two_s)
        solves = getattr(self.solve, "solves", None)
        figures = solves[-1].to_dict() if solves else {}
        s2 = figures.get("s2")
        progress.report(f"{self.kind}: {n_elec} electrons on {n_spinorb} spin-orbitals, E = {value_text(energy)} Ha"
                        + (f", <S^2> = {figure_text(s2, 6, tiny=False)}" if s2 is not None else "")
                        + f" ({time.perf_counter() - t0:.2f} s)")
        for warning in solve_warnings(self.kind, figures) if figures else ():
            warnings.warn(warning, RuntimeWarning, stacklevel=2)
        return energy


def own_solver_spin_warning(method, problem):
    """The warning of a method that solves its own problem and does not reach the spin the
    multiplicity names, or None.  (Ostrane's solve looks for the state of that spin and warns
    itself where it finds none.)"""
    two_s, reference = problem.spin_2s, problem.n_act_elec % 2
    if two_s == reference:
        return None
    if method == "orvex":
        return (f"ORVEX keeps the spin of its reference determinant (2Sz = {reference}): its energy is not that of "
                f"{multiplicity_text(two_s)}")
    return None


# How far a method's energy may lie above the energy of its unrotated window before it is said:
# the two come from solves converged far below this, so only a real rise passes it.
ABOVE_WINDOW_TOL = 1e-8


def window_energy(rem, problem):
    """(energy, name) of the active space before anything is folded into it: the CASSCF energy
    where orbital_opt optimised the orbitals, else the exact energy of the bare projection (CASCI),
    solved here; None where the run solves by DMRG (the window's energy would be a DMRG estimate)."""
    from velnor.downfold.projector import downfold_to_active

    if rem.get("orbital_opt") and checks.unread_setting("orbital_opt", rem) is None:
        return problem.e_ref, "CASSCF"
    if SOLVERS[solver_name(rem)].block2 and not solver_unused(rem):
        return None
    window = downfold_to_active(dict(problem.hamiltonian.terms), problem)
    told = ToldSolves(SOLVERS[DEFAULT_SOLVER].make(rem), "exact solve of the unrotated window (CASCI)",
                      problem.spin_2s)
    return told(window, 2 * problem.n_act, problem.n_act_elec), "CASCI"


def above_window_warning(method, energy, window):
    """The warning of a final energy above the energy of its own unrotated window, or None."""
    if energy is None or window is None:
        return None
    reference, name = window
    rise = float(energy) - float(reference)
    if not rise > ABOVE_WINDOW_TOL:
        return None
    return (f"{method}'s energy {value_text(float(energy))} Ha lies {figure_text(rise * 1e3, 6)} mHa above "
            f"{value_text(float(reference))} Ha, the {name} energy of its own unrotated active space: the run ends "
            f"higher than the window it started from")


class _Stage:
    """The stage a run is in and the last progress line it told, for a MemoryError: its one line
    says how far the run got."""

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
        except Exception as exc:  # memory running out, under whatever class it is reported
            if not memory.shortage(exc):
                raise
            raise MemoryError(self.out_of_memory(exc)) from exc

    def out_of_memory(self, exc):
        """The message of `exc` raised in this stage: what ran out (with the figures of the memory
        guard's refusal behind it) and how far the run got."""
        text = memory.error_text(exc)
        where = f"while {self.name}" + (f", after: {self.last}" if self.last else "")
        if text.startswith("out of memory") or "needs about" in text:
            first, *rest = text.splitlines()
            return "\n".join([f"{first} ({where})", *rest])
        where = f" (after: {self.last})" if self.last else ""
        # An allocation that failed without the guard's figures (in a library, an import): what is
        # left now stands for what was available, the size it asked for being unknown.
        said = "; ".join(part for part in (text, memory.left_text()) if part)
        return f"out of memory while {self.name}{where}" + (f": {said}" if said else "")


def run_calculation(calc, log=None, progress=None, input_path=None):
    """Check, build the problem, run the method and return (result, problem, timings, lambda, solver).

    `solver` describes the solver of the effective Hamiltonian: {"name": "fci" or "dmrg",
    "solves": [...]}, the figures of every solve of the run (the state's energy, the spin asked,
    the sector and <S^2>; for DMRG each bond dimension's), "solves" absent when the method asked
    for none; {"name": "dmrg", "unused_by": method} when the method solves its own problem.  `progress`,
    when given, is called with one line per finished stage.  `input_path`, the file the
    calculation came from, is refused as an output; the outputs are written by `run_file`.
    """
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

    mol = checks.check_calculation(calc, input_path)
    check_solver_settings(rem)
    cls = method_class(calc.method)
    backend = get_backend(calc.backend, log)
    checks.check_backend_range(rem, mol, backend.name, input_path)
    timings = {}
    with progress_module.listening(tell):
        t0 = time.perf_counter()
        # The libraries the build loads take hundreds of MiB: under a tight limit their own imports
        # would fail somewhere inside them.
        need = memory.problem_build_bytes()
        if need:
            memory.require_memory(need, "building the problem (mean field, active space, integrals) with the "
                                  "libraries it loads", "raise the address-space limit (ulimit -v)"
                                  if memory.address_space_limited() else "free memory for the run")
        with stage.running("building the problem (mean field, active space, integrals)"):
            problem = build_problem(calc)
        timings["problem"] = time.perf_counter() - t0
        log(f"problem built in {timings['problem']:.2f} s")
        if rem.get("active_space") != "manual":  # the manual counts were checked with the input
            checks.check_active_spin(rem.get("multiplicity", 1), problem.n_act, problem.n_act_elec)
        check_memory(calc, problem, backend.name)
        method = cls(rem)
        name = solver_name(rem)
        unused = solver_unused(rem)
        # A method that asks for no solve keeps the exact solve routed, whatever the keyword says.
        entry = SOLVERS[DEFAULT_SOLVER if unused else name]
        solver = entry.make(rem)
        t0 = time.perf_counter()
        told = ToldSolves(solver, entry.solve, problem.spin_2s)
        with stage.running(f"running {cls.name} on backend {backend.name}"), solving_with(told):
            result = method.run(problem, backend)
        timings["method"] = time.perf_counter() - t0
        tell(f"{cls.name} finished on backend {backend.name} ({timings['method']:.2f} s)")
        log(f"method {cls.name} ran in {timings['method']:.2f} s on backend {backend.name}")
        solver_info = {"name": name}
        if unused:
            solver_info["unused_by"] = cls.name
        solves = [s.to_dict() for s in solver.solves]
        if solves:  # each solve has said already when its state has another spin (ToldSolves)
            solver_info["solves"] = solves
        warning = own_solver_spin_warning(calc.method, problem)
        if warning:
            warnings.warn(warning, RuntimeWarning, stacklevel=2)
        # A fold that ends above the window it folded into has made things worse; ORVEX folds nothing,
        # and its ansatz's energy lies above the window's exact one by construction.
        if result.energy is not None and result.effective_hamiltonian is not None:
            with stage.running("solving the unrotated active space (CASCI)"):
                warning = above_window_warning(cls.name, result.energy, window_energy(rem, problem))
            if warning:
                warnings.warn(warning, RuntimeWarning, stacklevel=2)
        if rem.get("solve_full_dmrg"):
            t0 = time.perf_counter()
            full = SOLVERS["dmrg"].make(rem)
            op = problem.hamiltonian
            with stage.running("solving the full working basis by DMRG (solve_full_dmrg)"):
                energy = full(op, 2 * problem.n_orb, problem.n_elec, two_s=problem.spin_2s)
            result.observables["full_dmrg_energy"] = energy
            solver_info["full"] = full.solves[-1].to_dict()
            for warning in solve_warnings("DMRG solve of the full working basis", solver_info["full"]):
                warnings.warn(warning, RuntimeWarning, stacklevel=2)
            timings["full_dmrg"] = time.perf_counter() - t0
            tell(f"full-space DMRG solved ({timings['full_dmrg']:.2f} s)")
            log(f"full-space DMRG solved in {timings['full_dmrg']:.2f} s")
    lam = None
    if rem.get("lcu_norm") and result.effective_hamiltonian is not None:
        with stage.running("computing the LCU 1-norm (lcu_norm)"):
            lam = lcu_norm(backend, result.effective_hamiltonian)
    return result, problem, timings, lam, solver_info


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

    from velnor.input.parser import read_file

    out = out or sys.stdout
    err = err or sys.stderr
    calc, rem_keys = read_file(input_path)
    verbose = calc.rem.get("verbose", 1)
    log = (lambda msg: print(f"velnor: {msg}", file=err)) if verbose >= 2 else None
    start = time.perf_counter()

    def tell(line):
        print(f"velnor [{time.perf_counter() - start:8.2f} s] {line}", file=err, flush=True)

    with warnings_module.catch_warnings(record=True) as caught:
        warnings_module.simplefilter("always")
        result, problem, timings, lam, solver = run_calculation(calc, log, tell if verbose >= 1 else None,
                                                                input_path)
    seen = []
    for record in caught:
        text = _warning_text(record)
        if text not in seen:
            seen.append(text)
    unconverged, doubts = convergence_warnings(result, calc.rem, solver)
    unused = unused_solver_warning(calc.rem)
    seen = unconverged + ([unused] if unused else []) + checks.unread_settings(calc.rem, rem_keys) + seen
    notes = run_notes(calc.rem, result, problem, solver)
    report = format_report(result, problem, input_path, timings if verbose >= 2 else None, lam, solver, seen, notes,
                           doubts, calc.backend)
    outputs = []  # (keyword, path, data): written together, all or none
    path = calc.rem.get("save_hamiltonian")
    if path and result.effective_hamiltonian is not None:
        try:
            data = pickle.dumps(dict(result.effective_hamiltonian))
        except MemoryError:
            data = DriverError(f"out of memory while pickling the effective Hamiltonian for {path}")
        outputs.append(("save_hamiltonian", path, data))
    output = calc.rem.get("output") or ""
    json_output = os.path.splitext(output)[1].lower() == ".json"
    shown = bool(output) and not json_output  # the report is in the file
    if output:
        outputs.append(("output", output, results_json(result, problem, input_path, lam, solver, seen, notes,
                                                        doubts, calc.backend) if json_output else report))
    failures = write_together([(where, data) for _, where, data in outputs])
    errors = [f"{key}: {failure}" for (key, _, _), failure in zip(outputs, failures) if failure is not None]
    if errors:
        out.write(report)
        raise DriverError("; ".join(errors) + "; the report went to standard output")
    if log and outputs and outputs[0][0] == "save_hamiltonian":
        log(f"effective Hamiltonian saved to {path}")
    if verbose >= 1 and not shown:
        out.write(report)
    return result
