"""DMRG ground energies of active-space operators, with block2.

The exact sector solve of `velnor.core.analysis.fci_energy` stores vectors over every determinant
of the sector and stops being practical at about 16 spin-orbitals.  This module solves the same
problem — the lowest energy of a term mapping among the states of `n_elec` electrons on
`n_spinorb` spin-orbitals — by the density-matrix renormalisation group of block2: each term goes
into the matrix-product operator as it stands (any body rank, creation and annihilation operators
in any order), with no conversion to spatial integrals.

The state is the exact solver's, by its own sector rule (`velnor.core.analysis._sector`): when
every term conserves Sz and the spin-orbitals pair up into spatial orbitals (an even count: 2p
alpha, 2p + 1 beta), block2's spin-projected mode solves the block 2Sz = 2S of the spin asked for
(2Sz = n_elec mod 2 when none is) on spatial-orbital sites, each term written with alpha and
beta operators; otherwise its general spin-orbital mode solves the whole electron sector.  Asked
for a spin, the solve looks for the lowest state of that spin:
  - an operator that conserves S^2 on the block gets the penalty w S- S+ in its MPO, which lifts
    every higher spin by at least 2 (S + 1) w and vanishes on the states of spin S, so the
    energies of every bond dimension are those of such states (w from the rule's list, the next
    one while the state found has another spin);
  - an operator that breaks S^2 is solved as it stands, and when its lowest state has another spin
    (its <S^2> against `analysis._has_spin`), the next states in turn, each solve projecting out
    the states found before (block2's state-specific excited states), until one has the spin, every
    state of the block has been found, or MAX_ROOTS states have.
<S^2> of the state handed back is measured with block2's S^2 operator.

The start.  The MPS starts random at START_BOND_DIM — its own bond dimension, whatever the
schedule's first one — with START_ROOTS states swept together (block2's state-averaged sweeps),
found by an unpreconditioned Krylov eigensolver, until their energies settle; when several lie
within START_GAP of the lowest, each of those is then swept alone at that bond dimension, and the
lowest of these goes on (else the lowest as the states together left it).  A single-state start
can settle on an excited state.  From a random state block2's default eigensolver (Olsen-
preconditioned Davidson) does converge to excited eigenvectors, as it does when the first sweep's
problems span the whole sector of a small active space, while a Krylov space of the random state
holds the lowest states that state overlaps; and at a truncated bond dimension the random
environment may hold another state better than the ground state, which a start keeping several
states does not lose.  An exact eigenvector of another total spin or spatial symmetry is never
left again: the operator conserves what the sites do not fix, so no later sweep, noise or
truncation brings the lower state's component back, and the run would report an excited energy
with a vanishing discarded weight.  So the start must hand on a state of the lowest one's symmetry:
  - one sweep of the states together does not settle them: on O2/6-31G after three TAMRIN
    rotations, singlet asked (the triplet projected out), its states missed the lower of the two
    1Delta_g components (3 mHa apart) altogether;
  - settled, their order is not the order of the states: block2 orders them by the last two-site
    problem of a sweep, in a basis truncated for all of them, where a state that the bond
    dimension holds whole lies below a lower one that it truncates (the same case on STO-3G, bond
    dimension 20: the first state was the upper component, and the lower one was never reached).
Swept alone, each state keeps its symmetry and reaches its best energy at that bond dimension, so
their energies compare like with like.  Such a misorder is a truncation effect, the few mHa by
which sweeping a state alone lowers it (at most 5.2 mHa on N2/cc-pVDZ (10e, 8o) and (10e, 10o),
under 0.1 mHa on the O2 cases): states further apart than START_GAP keep their order, and the
lowest goes on as the states together left it, its own sweeps following in the schedule.  A start
at the schedule's first bond dimension could not hold its states at 1 or 2 and handed on such an
eigenvector.  The start's cost stays small beside the schedule's: a small bond dimension, a loose
threshold (START_TOL), at most START_SWEEPS sweeps of the states together and of each one swept
alone, and one thread (START_THREADS), since its many small products only wait on each other when
shared out among threads on a busy machine.

No state leaves a bond dimension above <Phi|H|Phi> of the sector's reference determinant (the
determinant of spin S = Sz, alpha orbitals 0 .. n_alpha - 1 and beta 0 .. n_beta - 1, or the
methods' reference in the whole sector), which any bond dimension holds: the start falls back to
that determinant, a bond dimension whose sweeps end above it sweeps again from it, and keeps the
determinant itself should they still do.  Its energy is the solve's `reference_energy`.

The schedule.  Each bond dimension of `bond_dims` is swept up to `n_sweeps` times, from the
richest state so far (the start's while the schedule stays below its bond dimension, then the
previous bond dimension's): the first half with a decreasing noise (NOISES in turn), the rest
without, stopping early once a zero-noise sweep changes the energy by less than `SWEEP_TOL`.
Its energy and discarded weight are those of its last sweep; it has converged when the change
of that last sweep is below `SWEEP_TOL`.  The sweeps go to block2 in calls of at most
`SWEEPS_PER_CALL`, so that nothing grows with `n_sweeps` but the time.  `extrapolate` fits the
energy linearly against the discarded weight; `extrapolation_doubts` says when such a fit is no
estimate of the energy, and `extrapolation_unused` when it has nothing to add to the last bond
dimension's variational energy, which is then the solve's energy: that bond dimension holds the
whole space, or discarded a weight at rounding level (DW_ROUNDING), so the line's value at zero
weight differs from it only by the scatter of the other points (OH/STO-3G (5e, 4o) after two
TAMRIN rotations, D 2, 4, 8, 16, the last three exact to 1e-12 Ha: a fit 10.5 mHa above them).

Converged sweeps are not a converged energy, and a small discarded weight is no evidence either:
a state stuck at a small bond dimension discards next to nothing (H2 (2e, 4o) at D 2: 2e-19,
8.2 mHa above the exact energy; O2/6-31G (8e, 8o) at D 4: 8e-6, 61 mHa above).
`bond_dim_verdict` says whether the bond dimensions the energy comes from are large enough for it:
"converged" only on evidence — the last one holds the whole space of the sector
(`whole_space_bond_dim`), or it changed the energy by at most BOND_DIM_TOL from the one before
(not the product state of bond dimension 1) with a discarded weight of at most
EXTRAPOLATION_MAX_DW; "not converged" on evidence against (a larger change or weight, a product
state the energy rests on); "not tested" without either.  So that one bond dimension can be
judged, a schedule of one that does not hold the whole space is preceded by a check at half of it
when that half is 2 or more (`check_bond_dim`), which costs about an eighth of it and hands it its
state.

Signals.  block2's calls return to the interpreter only when they are done, which takes minutes
at times, and Python's handlers run only then: while a solve's scratch folder exists, Ctrl-C,
SIGTERM and SIGHUP end the `velnor` command from the handler itself
(`signals.answered_in_handler`), the folder removed, with the command's line and status.  A
Python caller's interpreter is not ended so: its Ctrl-C arrives when block2's call returns.

Memory.  block2 keeps its renormalised operators, wavefunctions and eigensolver vectors on a
stack allocated up front; it cannot be allocated beyond an address-space limit, and an overflow
ends the process.  The stack is a share of the memory this process may still use
(`velnor.memory.available_memory`); a solve whose bond dimension cannot fit raises a one-line
MemoryError before block2 starts.  The private scratch folder goes on every way out; a failure
of block2 while that folder's file system is nearly full, or under a file-size limit, says so.

A run uses the solver through `fci_energy`: `solving_with(solver)` routes every call of that
entry point to the solver for the duration of a block, so methods keep calling the one platform
solver.  The start of a solve (its sector and schedule) and each finished bond dimension are told
to `velnor.progress`.

block2 is an optional dependency (`pip install 'velnor[dmrg]'`); it is imported when a solve
starts, so the rest of the package never needs it.
"""

import contextlib
import copy
import itertools
import math
import os
import tempfile
import time
from dataclasses import dataclass, field

from velnor import progress, signals

INSTALL_HINT = "pip install 'velnor[dmrg]'"
# block2 holds bond dimensions as 32-bit signed integers.
MAX_BOND_DIM = 2**31 - 1
# Relative size of H - H^dagger (1-norms) above which an operator counts as non-Hermitian.
HERMITIAN_TOL = 1e-8
# Noise of the first half of each bond dimension's sweeps; the rest run without noise.
NOISES = (1e-4, 1e-5)
# A bond dimension has converged once a zero-noise sweep changes the energy by less.
SWEEP_TOL = 1e-8
# Eigensolver thresholds (squared residual norm): every sweep, and the start's Krylov solves.
DAVIDSON_TOL = 1e-10
START_TOL = 1e-6
# The start (see above): the states it keeps, its bond dimension and its threads.
START_ROOTS = 3
START_BOND_DIM = 16
START_THREADS = 1
# The start sweeps its states, together and then each alone, until the energy changes by less than
# START_CONV, at most START_SWEEPS times.
START_CONV = 1e-5
START_SWEEPS = 8
# States swept together whose energies lie further above the lowest one's are not swept alone.
START_GAP = 0.02
# A state whose energy exceeds the reference determinant's by more is not handed on.
ABOVE_REFERENCE_TOL = 1e-9
# States of the block taken in turn, lowest first, for one of the spin asked for (an operator that
# breaks S^2); each costs a whole solve, so an operator that breaks S^2 so far that none of them
# has that spin ends with the lowest, said by its <S^2>.
MAX_ROOTS = 12
# Sweeps handed to block2 in one call (it keeps per-sweep arrays of the length it is given).
SWEEPS_PER_CALL = 64
# Sweeps per bond dimension beyond any use: a count that would run for ever is refused.
MAX_SWEEPS = 10_000
# block2's names of the ladder operators (alpha and beta creators and annihilators), all fermionic.
FERMIONIC_OPS = "cdCD"
# Seed of block2's random initial state, so that runs are reproducible.
SEED = 1234
# The energy of a truncated state exceeds the exact one linearly in the discarded weight only while
# that weight is small.  Measured against FCI: on N2 at 2.0 Angstrom, fits of weights from 1e-3 to
# 0.17 landed 5 to 48 mHa away (STO-3G, 6-31G); on H2O/6-31G, fits of weights below 3.5e-4 kept
# within 4 mHa.  A fit of larger weights is no estimate of the energy, and the report says so.
EXTRAPOLATION_MAX_DW = 1e-3
# The energy of the last bond dimension counts as converged in the bond dimension when it changed by
# at most this much from the previous one (and its discarded weight is at most EXTRAPOLATION_MAX_DW).
BOND_DIM_TOL = 1e-3
# A discarded weight at most this is rounding of the density matrix's eigenvalues: bond dimensions
# that hold the state whole discard 1e-28 to 1e-17, and at slopes of a few Ha per unit weight
# (N2/6-31G (10e, 8o), D 8 and 16: 5 to 9 Ha) such a weight stands for far less than SWEEP_TOL.
DW_ROUNDING = 1e-12
# block2's stack: this share of the memory the process may still use, after a reserve per thread
# (stacks and allocator arenas); at least STACK_MIN plus the start's wavefunctions and one more
# vector at the largest bond dimension.  Without a reading of the free memory, STACK_DEFAULT.
STACK_SHARE = 0.5
THREAD_RESERVE = 16 << 20
STACK_MIN = 32 << 20
STACK_DEFAULT = 1 << 30
# Free room of the scratch's file system below which a failure of block2 names it.
SCRATCH_LOW = 64 << 20


class DMRGUnavailable(RuntimeError):
    """block2 cannot be imported: it is not installed, or it is and fails to load."""


# The packages of the extra velnor[dmrg]: a ModuleNotFoundError for one of them (or a module in
# it) that cannot be found is a missing extra; any other failure of the import is one of an
# installed block2.
BLOCK2_PACKAGES = ("pyblock2", "block2")
# What an import says when memory runs out (the extension's initialisation raises an ImportError
# caused by the MemoryError); the loader's "failed to map segment" names no cause, and counts as
# memory only under an address-space limit.
OUT_OF_MEMORY_TEXTS = ("memoryerror", "bad_alloc", "cannot allocate memory", "out of memory")
MAP_FAILURE_TEXT = "failed to map segment"
# The trial load of block2 in a child process (`_trial_load`): NumPy, which this process has loaded,
# first; then the room given (bytes, "-" for the limit as inherited) as the child's own limit, and
# the import, which says how it failed.
TRIAL_LOAD = """
import resource, sys
sys.path[:] = sys.argv[2:]
import numpy
from velnor import memory
from velnor.core import dmrg
if sys.argv[1] != "-":
    resource.setrlimit(resource.RLIMIT_AS, (memory._mapped_bytes() + int(sys.argv[1]),
                                            resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    from pyblock2.driver import core
    import block2
except BaseException as exc:
    print(dmrg._error_text(exc), file=sys.stderr)
    sys.exit(1)
"""


def require_block2():
    """Import block2's driver and its extension module, or raise DMRGUnavailable: naming the extra
    to install when block2 is not installed, else the import's own error as a failure to load (out
    of memory where the memory ran out).  Under an address-space limit a child process loads
    block2 first in the room this process has left (`_trial_load`): its libraries now and then end
    the process in their initialisation when memory runs out there.  Ctrl-C while the extension
    loads surfaces from its initialisation as an ImportError: the interrupt is raised instead."""
    import importlib.util

    try:
        room = _room_for_a_trial()
        failure = None if room is None else _trial_load(room)
        if failure is not None:
            # A load that fails only in the room this process has left is one out of memory.
            raise DMRGUnavailable(_load_failure(failure, out_of_memory=_trial_load(None) is None))
        from pyblock2.driver import core
        import block2  # noqa: F401  (the extension itself; the driver loads it only when used)
    except (ImportError, MemoryError) as exc:
        stop = signals.interruption(exc)
        if stop is not None:
            raise stop from None
        package = (getattr(exc, "name", None) or "").partition(".")[0]
        if (isinstance(exc, ModuleNotFoundError) and package in BLOCK2_PACKAGES
                and importlib.util.find_spec(package) is None):
            raise DMRGUnavailable(f"the DMRG solver needs block2, which is not installed: {INSTALL_HINT}") from exc
        raise DMRGUnavailable(_load_failure(_error_text(exc))) from exc
    return core


def _error_text(exc):
    """One line naming `exc` and what caused it: "ImportError: initialization failed (caused by
    MemoryError)"."""
    lines = str(exc).splitlines()
    text = f"{type(exc).__name__}: {lines[0]}" if lines else type(exc).__name__
    return text if exc.__cause__ is None else f"{text} (caused by {_error_text(exc.__cause__)})"


def _load_failure(text, out_of_memory=False):
    """The message of an installed block2 that failed to load with the error `text`; out of memory
    when `out_of_memory` or the text says so."""
    import resource

    lowered = text.lower()
    limited = resource.getrlimit(resource.RLIMIT_AS)[0] != resource.RLIM_INFINITY
    if out_of_memory or any(t in lowered for t in OUT_OF_MEMORY_TEXTS) or (limited and MAP_FAILURE_TEXT in lowered):
        return f"the DMRG solver needs block2, which could not be loaded: out of memory ({text})"
    return f"the DMRG solver needs block2, which could not be loaded: {text}"


def _room_for_a_trial():
    """The address space this process has left, when block2 is to be loaded under an address-space
    limit (installed and not loaded yet); None otherwise."""
    import importlib.util
    import resource
    import sys

    from velnor import memory

    soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    if (soft == resource.RLIM_INFINITY or "block2" in sys.modules
            or any(importlib.util.find_spec(name) is None for name in BLOCK2_PACKAGES)):
        return None
    return max(0, soft - memory._mapped_bytes())


def _trial_load(room):
    """Load block2 in a child process given `room` bytes of address space (None: the limit as it is,
    the room of a new process).  None when it loaded there (or no child was to be had), else how
    it failed: the child's error line, or how it ended when it said nothing (a signal, say)."""
    import signal
    import subprocess
    import sys

    from velnor import memory

    try:
        child = subprocess.run([sys.executable, "-c", TRIAL_LOAD, "-" if room is None else str(room), *sys.path],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
    except OSError:
        return None  # the import itself then says what it meets
    if child.returncode == 0:
        return None
    lines = child.stderr.strip().splitlines()
    if child.returncode > 0 and lines:
        return lines[-1]
    how = signal.Signals(-child.returncode).name if child.returncode < 0 else f"exit status {child.returncode}"
    return f"a trial load{'' if room is None else ' in ' + memory.size_text(room)} ended by {how}"


@dataclass
class DMRGSolve:
    """One DMRG solve: the figures of each bond dimension, the state and the energy handed back.

    Per bond dimension: the energy and discarded weight of its last sweep, the sweeps run, the
    energy change of that last sweep (inf when it was the solve's first) and whether the change
    is below SWEEP_TOL.  The state: the spin asked for (`two_s`, None when none was), the block
    solved (`two_sz`, None for the whole electron sector), whether the operator conserves S^2
    there, the weight of the penalty w S- S+ in the MPO (0 when none), which state of the block
    it is (`root`, 0 the lowest), its <S^2> (None for an odd spin-orbital count) and
    `reference_energy`, <Phi|H|Phi> of the sector's reference determinant.  `check_bond_dim` is
    the bond dimension the solve added before the one asked for, to judge it (None when none was).
    Its dict adds where the energy comes from ("energy_from": "extrapolated", or "variational": the
    last bond dimension's, also when the extrapolation holds why it is not the energy, "unused")
    and whether it is converged in the bond dimension ("bond_dim_verdict" from `bond_dim_verdict`,
    "bond_dim_converged" true only when that is "converged")."""

    n_spinorb: int
    n_elec: int
    bond_dims: list
    energies: list = field(default_factory=list)
    discarded_weights: list = field(default_factory=list)
    sweeps: list = field(default_factory=list)
    last_changes: list = field(default_factory=list)
    extrapolation: dict = None
    energy: float = None
    two_s: int = None
    two_sz: int = None
    spin_symmetric: bool = False
    spin_penalty: float = 0.0
    root: int = 0
    s2: float = None
    reference_energy: float = None
    check_bond_dim: int = None

    @property
    def converged(self):
        return [change < SWEEP_TOL for change in self.last_changes]

    def to_dict(self):
        rows = zip(self.bond_dims, self.energies, self.discarded_weights, self.sweeps, self.last_changes,
                   self.converged)
        out = {
            "n_spinorb": self.n_spinorb,
            "n_elec": self.n_elec,
            "bond_dims": [
                {"bond_dim": d, "energy": e, "discarded_weight": w, "sweeps": n, "last_change": c, "converged": ok}
                for d, e, w, n, c, ok in rows
            ],
            "extrapolation": self.extrapolation,
            "energy": self.energy,
            "two_s": self.two_s,
            "two_sz": self.two_sz,
            "s2": self.s2,
            "spin_symmetric": self.spin_symmetric,
            "spin_penalty": self.spin_penalty,
            "root": self.root,
            "reference_energy": self.reference_energy,
            "check_bond_dim": self.check_bond_dim,
            "energy_from": "extrapolated" if extrapolated(self.extrapolation) else "variational",
        }
        out["bond_dim_verdict"] = bond_dim_verdict(out)[0]
        out["bond_dim_converged"] = out["bond_dim_verdict"] == "converged"
        return out


def extrapolate(discarded_weights, energies):
    """Linear fit E = E0 + slope * dw over (discarded weight, energy) points.

    Returns a dict with "energy" (E0, the energy at zero discarded weight), "slope", "points",
    "std_error" and "ci95" (a (low, high) pair from Student's t with n - 2 degrees of freedom).
    With exactly two points the line passes through both and no interval can be given
    ("std_error" and "ci95" are None, "note" says why).  Points of one state (equal discarded
    weights, energies within SWEEP_TOL: every bond dimension holds the state whole) give that
    energy, with an interval of no width.  Fewer than two points, or points whose discarded
    weights are all equal while their energies differ, cannot be fitted: ValueError.
    """
    n = len(energies)
    if n != len(discarded_weights):
        raise ValueError("extrapolation needs one discarded weight per energy")
    if n < 2:
        raise ValueError(f"extrapolation needs at least two bond dimensions, got {n}")
    x = [float(w) for w in discarded_weights]
    y = [float(e) for e in energies]
    mx, my = sum(x) / n, sum(y) / n
    sxx = sum((xi - mx) ** 2 for xi in x)
    if not sxx > 0.0:
        if max(y) - min(y) <= SWEEP_TOL:
            return {"energy": y[-1], "slope": 0.0, "points": n, "std_error": 0.0, "ci95": (y[-1], y[-1]),
                    "note": "every bond dimension holds the same state: nothing to extrapolate"}
        raise ValueError("extrapolation needs discarded weights that differ between bond dimensions")
    slope = sum((xi - mx) * (yi - my) for xi, yi in zip(x, y)) / sxx
    e0 = my - slope * mx
    out = {"energy": e0, "slope": slope, "points": n, "std_error": None, "ci95": None}
    if n == 2:
        out["note"] = "two points: the line passes through both, no confidence interval"
        return out
    from scipy import stats

    ssr = sum((yi - (e0 + slope * xi)) ** 2 for xi, yi in zip(x, y))
    s2 = ssr / (n - 2)
    se = math.sqrt(s2 * (1.0 / n + mx * mx / sxx))
    half = float(stats.t.ppf(0.975, n - 2)) * se
    out["std_error"] = se
    out["ci95"] = (e0 - half, e0 + half)
    return out


def extrapolation_doubts(fit, discarded_weights, energies):
    """Why the extrapolation `fit` (from `extrapolate`) of these points cannot be taken as the
    energy: a list of reasons, empty when it can.

    A fit through two points has no interval to judge it by; a fit of discarded weights above
    EXTRAPOLATION_MAX_DW leaves the range where the energy is linear in them; a fit above the
    lowest variational energy corrects it the wrong way (water's (4e, 4o) window after a TAMRIN
    rotation, D 2, 3, 4, 6: 0.048 mHa above D 6 and the exact energy); and a fit whose
    whole 95% interval lies below the lowest variational energy corrects that energy by more than
    its interval allows: the interval measures the points' scatter about the line, not how far
    the line can be followed (N2 at 2.0 Angstrom, 6-31G (10e, 12o), D 100, 150, 200: 5.0 mHa
    below the lowest point, +/- 0.8 mHa, and 1.1 mHa below the exact energy).
    """
    reasons = []
    if fit["ci95"] is None:
        reasons.append("it rests on two bond dimensions, so the line passes through both and gives no interval; use "
                       "three or more dmrg_bond_dims")
    largest = max(float(w) for w in discarded_weights)
    if largest > EXTRAPOLATION_MAX_DW:
        reasons.append(f"the discarded weights reach {largest:.1e}, above {EXTRAPOLATION_MAX_DW:g}, where the energy "
                       f"is no longer linear in them; raise dmrg_bond_dims")
    lowest = min(float(e) for e in energies)
    if fit["energy"] > lowest + SWEEP_TOL:
        reasons.append(f"it lies {(fit['energy'] - lowest) * 1e3:.3f} mHa above the lowest variational energy "
                       f"{lowest:.10f} Ha, which is an upper bound to the exact energy and so the better estimate")
    if fit["ci95"] is not None:
        low, high = fit["ci95"]
        if high < lowest:
            reasons.append(f"it lies {(lowest - fit['energy']) * 1e3:.3f} mHa below the lowest variational energy, "
                           f"more than its 95% interval (+/- {(high - low) / 2 * 1e3:.3f} mHa) allows")
    return reasons


def extrapolated(fit):
    """Whether the extrapolation `fit` (a solve's "extrapolation", None when it made none) is the
    solve's energy: it is unless it holds why not ("unused", from `extrapolation_unused`)."""
    return bool(fit) and not fit.get("unused")


def extrapolation_unused(bond_dim, discarded_weight, whole):
    """Why an extrapolation cannot add to the variational energy of the last bond dimension
    `bond_dim`, which discarded `discarded_weight`, in a space held whole from bond dimension
    `whole`; None when it can.  What the line gives at zero weight beyond that energy is then
    only the other points' scatter about it."""
    if bond_dim >= whole:
        return (f"D {bond_dim} holds the whole space of the sector (from D {whole}), so its energy is the exact one "
                f"and there is nothing to extrapolate")
    weight = float(discarded_weight)
    if weight <= DW_ROUNDING:
        return (f"D {bond_dim} discarded a weight of {weight + 0.0:.1e}, rounding of the density matrix (at most "
                f"{DW_ROUNDING:g}), so the discarded weights carry nothing to extrapolate")
    return None


def whole_space_bond_dim(n_spinorb, n_elec, two_sz):
    """The bond dimension from which an MPS holds every state of the sector solved (`two_sz` as in
    `DMRGSolve`: the block 2Sz = two_sz on spatial-orbital sites, or None for every state of
    `n_elec` electrons on spin-orbital sites): at each bond, the sum over the electron counts a
    left part can hold of the smaller of the left and right parts' numbers of states with that
    count; the largest over the bonds."""
    if two_sz is None:
        n_sites, totals = n_spinorb, (n_elec,)
    else:
        n_alpha = (n_elec + two_sz) // 2
        n_sites, totals = n_spinorb // 2, (n_alpha, n_elec - n_alpha)

    def states(sites, numbers):
        return math.prod(math.comb(sites, k) for k in numbers)

    best = 1
    for left in range(1, n_sites):
        right = n_sites - left
        held = 0
        for numbers in itertools.product(*(range(total + 1) for total in totals)):
            rest = [total - k for total, k in zip(totals, numbers)]
            held += min(states(left, numbers), states(right, rest))
        best = max(best, held)
    return best


def bond_dim_verdict(solve):
    """Whether the energy of a solve (a `DMRGSolve.to_dict()`) is converged in the bond dimension:
    (verdict, reasons), the verdict "converged", "not converged" or "not tested" and the reasons
    naming the bond dimensions, none for "converged".

    The bond dimensions the energy comes from are the last one, or with an extrapolation that is
    the energy every one it fits.  A last one that holds the whole space (`whole_space_bond_dim`)
    is exact.  Otherwise they are not converged when the last one discarded more than
    EXTRAPOLATION_MAX_DW, the bound beyond which the energy is not even linear in that weight;
    when the energy changed by more than BOND_DIM_TOL between the last two; and when one of them
    is 1: a product state, whose discarded weight says nothing (for an open shell the reference
    determinant, with discarded weight 0).  Failing none of these, they are converged only when
    the last two agree within BOND_DIM_TOL, the one before not being that product state: a single
    bond dimension, however small its discarded weight, is not tested.
    """
    rows = list(solve.get("bond_dims") or ())
    if not rows:
        return "converged", []
    last = rows[-1]
    whole = whole_space_bond_dim(solve["n_spinorb"], solve["n_elec"], solve.get("two_sz"))
    if last["bond_dim"] >= whole:
        return "converged", []
    reasons = []
    used = rows if extrapolated(solve.get("extrapolation")) else rows[-1:]
    if any(row["bond_dim"] == 1 for row in used):
        reasons.append("D 1 is a product state, which holds no correlation between sites and whose discarded "
                       "weight says nothing")
    weight = float(last["discarded_weight"])
    if weight > EXTRAPOLATION_MAX_DW:
        reasons.append(f"D {last['bond_dim']} discarded a weight of {weight:.1e}, above {EXTRAPOLATION_MAX_DW:g}")
    if len(rows) >= 2:
        change = abs(float(last["energy"]) - float(rows[-2]["energy"]))
        if change > BOND_DIM_TOL:
            reasons.append(f"the energy changed by {change * 1e3:.3f} mHa from D {rows[-2]['bond_dim']} to "
                           f"D {last['bond_dim']}, more than {BOND_DIM_TOL * 1e3:g} mHa")
    if reasons:
        return "not converged", reasons
    if len(rows) < 2:
        return "not tested", [f"D {last['bond_dim']} is the only bond dimension and does not hold the whole space "
                              f"(D {whole} would); no second one shows its energy converged, and a small discarded "
                              f"weight does not: a state stuck at a small bond dimension discards next to nothing"]
    if rows[-2]["bond_dim"] == 1:
        return "not tested", [f"D {last['bond_dim']} agrees only with D 1, a product state, which shows nothing "
                              f"about its convergence"]
    return "converged", []


def sweep_schedule(n_sweeps):
    """The sweeps of one bond dimension as phases [(sweeps, noise), ...]: the first half with
    noise (NOISES in turn, in parts as equal as they go, the longer ones first), the rest — at
    least one sweep — without."""
    n_sweeps = int(n_sweeps)
    if n_sweeps < 1:
        raise ValueError(f"dmrg_n_sweeps must be at least 1, got {n_sweeps}")
    noisy, parts = n_sweeps // 2, len(NOISES)
    phases = []
    for k, noise in enumerate(NOISES):
        count = -(-(k + 1) * noisy // parts) + k * noisy // -parts  # ceil((k+1)n/p) - ceil(kn/p)
        if count:
            phases.append((count, noise))
    phases.append((n_sweeps - noisy, 0.0))
    return phases


def _noises(phases, first, count):
    """The noises of sweeps first .. first + count - 1 of a schedule."""
    out, start = [], 0
    for n, noise in phases:
        lo, hi = max(first, start), min(first + count, start + n)
        out += [noise] * max(0, hi - lo)
        start += n
    return out


# ---------------------------------------------------------------------------------------------
# Operator checks


def _sorted_with_sign(modes):
    """Modes in descending order and the sign of the permutation that sorts them (0 when a mode
    repeats: the product of ladder operators vanishes)."""
    modes = list(modes)
    sign = 1
    for i in range(1, len(modes)):  # insertion sort counting transpositions
        j = i
        while j > 0 and modes[j - 1] < modes[j]:
            modes[j - 1], modes[j] = modes[j], modes[j - 1]
            sign = -sign
            j -= 1
    if any(modes[i] == modes[i + 1] for i in range(len(modes) - 1)):
        return tuple(modes), 0
    return tuple(modes), sign


def _canonical(terms):
    """{(creators, annihilators): coefficient} of normal-ordered terms, each group sorted."""
    out = {}

    def add(term, c):
        cre = [m for m, a in term if a]
        ann = [m for m, a in term if not a]
        kc, sc = _sorted_with_sign(cre)
        ka, sa = _sorted_with_sign(ann)
        if sc and sa:
            key = (kc, ka)
            out[key] = out.get(key, 0) + sc * sa * c

    for term, c in terms:
        seen_ann = False
        ordered = True
        for _, a in term:
            if a and seen_ann:
                ordered = False
                break
            seen_ann = seen_ann or not a
        if ordered:
            add(term, c)
        else:
            import openfermion as of

            for t, v in of.normal_ordered(of.FermionOperator(term, c)).terms.items():
                add(t, v)
    return out


def nonhermitian_l1(terms):
    """(||H - H^dagger||_1, ||H||_1) over the canonical normal-ordered terms."""
    canon = _canonical(terms)
    diff = 0.0
    for (cre, ann), c in canon.items():
        diff += abs(c - canon.get((ann, cre), 0).conjugate())
    return diff, sum(abs(c) for c in canon.values())


def _read_terms(op, n_spinorb):
    items = op.terms.items() if hasattr(op, "terms") else op.items()
    terms = []
    for term, coeff in items:
        term = tuple((int(m), int(a)) for m, a in term)
        for m, a in term:
            if not 0 <= m < n_spinorb:
                raise ValueError(f"dmrg: term acts on spin-orbital {m}, outside 0..{n_spinorb - 1}")
            if a not in (0, 1):
                raise ValueError(f"dmrg: ladder action must be 0 or 1, got {a}")
        c = complex(coeff)
        if not (math.isfinite(c.real) and math.isfinite(c.imag)):
            raise ValueError(f"dmrg: coefficient {coeff!r} of term {term} is not finite")
        terms.append((term, c))
    return terms


# ---------------------------------------------------------------------------------------------
# The solver


def _threads():
    try:
        return max(1, int(os.environ.get("OMP_NUM_THREADS", "")))
    except ValueError:
        return max(1, os.cpu_count() or 1)


def _check_counts(n_spinorb, n_elec, bond_dims, n_sweeps, extrapolate_energy):
    if not 0 < n_spinorb:
        raise ValueError(f"dmrg: n_spinorb must be positive, got {n_spinorb}")
    if not 0 <= n_elec <= n_spinorb:
        raise ValueError(f"dmrg: cannot place {n_elec} electrons in {n_spinorb} spin-orbitals")
    if not bond_dims or min(bond_dims) < 1:
        raise ValueError(f"dmrg_bond_dims must hold positive bond dimensions, got {bond_dims}")
    if max(bond_dims) > MAX_BOND_DIM:
        raise ValueError(f"dmrg_bond_dims: block2 takes bond dimensions up to {MAX_BOND_DIM}, got {max(bond_dims)}")
    if not 1 <= n_sweeps <= MAX_SWEEPS:
        raise ValueError(f"dmrg_n_sweeps must lie in 1..{MAX_SWEEPS}, got {n_sweeps}")
    if extrapolate_energy and len(bond_dims) < 2:
        raise ValueError(f"dmrg_extrapolate needs at least two dmrg_bond_dims, got {len(bond_dims)}")


def _stack_bytes(n_spinorb, bond_dim, complex_mode, n_threads):
    """block2's stack for a solve up to `bond_dim`, or MemoryError when it cannot fit.

    A two-site wavefunction at bond dimension D holds about D^2 entries (D states on either side,
    16 pairs of site states spread over the symmetry blocks), and no bond of a state needs more
    than 2^(n_spinorb / 2) states.  START_ROOTS + 1 such vectors (the start's states and one
    eigensolver vector) are a floor of block2's use, far below what large solves take: the check
    refuses the hopeless bond dimensions, before block2 would end the process."""
    from velnor import memory

    free = memory.available_memory()
    if free is None:
        return STACK_DEFAULT
    vector = min(bond_dim, 2 ** (n_spinorb // 2)) ** 2 * (16 if complex_mode else 8)
    need = STACK_MIN + (START_ROOTS + 1) * vector
    stack = int(STACK_SHARE * (free - n_threads * THREAD_RESERVE))
    if stack < need:
        raise MemoryError(
            f"DMRG at bond dimension {bond_dim} on {n_spinorb} spin-orbitals needs about "
            f"{memory.size_text(need / STACK_SHARE + n_threads * THREAD_RESERVE)} for block2 "
            f"({n_threads} thread{'' if n_threads == 1 else 's'}) "
            f"but {memory.size_text(free)} are available; lower dmrg_bond_dims or OMP_NUM_THREADS")
    return stack


def _scratch_note(scratch):
    """What may have kept block2 from its scratch files: the file system of `scratch` nearly full
    (less than SCRATCH_LOW free), a file-size limit; the empty text when neither."""
    from velnor import memory

    notes = []
    with contextlib.suppress(OSError):
        st = os.statvfs(scratch)
        if st.f_bavail * st.f_frsize < SCRATCH_LOW:
            notes.append(f"only {memory.size_text(st.f_bavail * st.f_frsize)} free there")
    with contextlib.suppress(ImportError, ValueError, OSError):
        import resource

        soft = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
        if soft != resource.RLIM_INFINITY:
            notes.append(f"a file-size limit of {memory.size_text(soft)}")
    return ", ".join(notes)


def _add_terms(builder, terms, spin_projected, complex_mode):
    """Every term into block2's expression builder as it stands; the constant apart."""
    const = 0j
    for term, c in terms:
        value = c if complex_mode else c.real
        if not term:
            const += value
        elif spin_projected:
            if any(sum((1 if a else -1) for m, a in term if m % 2 == spin) for spin in (0, 1)):
                continue  # it changes the alpha or beta count: no element in the block solved
            # alpha (even) operators lower case, beta (odd) upper case, on spatial sites
            expr = "".join(("c" if a else "d") if m % 2 == 0 else ("C" if a else "D") for m, a in term)
            builder.add_term(expr, [m // 2 for m, _ in term], value)
        else:
            builder.add_term("".join("C" if a else "D" for _, a in term), [m for m, _ in term], value)
    builder.add_const(const if complex_mode else const.real)


def _finalized(builder):
    """The expression of `builder`, each term's operators put in site order with the sign of that
    permutation.  block2's own ordering (its spin-permutation scheme) first tabulates every pattern
    of equal sites over a term's length, a count that grows faster than factorially with it: 0.8 s
    for a four-body term, minutes for five, hours for six (a TAMRIN fold of B/STO-3G, (3e, 4o),
    after four rotations).  Its ordering of fermionic operators sorts each term as it stands."""
    return builder.finalize(fermionic_ops=FERMIONIC_OPS)


@contextlib.contextmanager
def _block2_threads(count):
    """block2 on `count` threads within the block (its threading object replaced, then restored)."""
    import block2

    saved = block2.Global.threading
    if saved.n_threads_global <= count:
        yield
        return
    threading = block2.Threading(saved.type, count, count, 1)
    threading.seq_type, threading.align_type = saved.seq_type, saved.align_type
    block2.Global.threading = threading
    try:
        yield
    finally:
        block2.Global.threading = saved


class _Sweeps:
    """The sweeps of one solve through block2 (the start, then each bond dimension), and the
    figures of each bond dimension; at most SWEEPS_PER_CALL sweeps go to block2 in one call.
    `reference` is the MPS of the sector's reference determinant and `reference_energy` its
    energy; `projected` holds the states that this solve keeps orthogonal to, with `weight`."""

    def __init__(self, driver, mpo, n_sweeps, reference, reference_energy, projected=(), weight=0.0, tag=""):
        self.driver, self.mpo = driver, mpo
        self.reference, self.reference_energy = reference, reference_energy
        self.projected, self.weight, self.tag = list(projected), weight, tag
        self.phases = sweep_schedule(n_sweeps)
        self.n_sweeps = int(n_sweeps)
        self.previous = None  # energy of the latest sweep
        self.richest = None  # (MPS to begin from, its bond dimension)
        self.ket = None  # the state of the latest bond dimension
        self.copies = 0

    def _copy(self, mps):
        self.copies += 1
        return self.driver.copy_mps(mps, f"{self.tag}C{self.copies}")

    def _call(self, ket, bond_dim, noises, start=False):
        """Run len(noises) sweeps (fewer when a zero-noise sweep changes the energy by less than
        SWEEP_TOL, START_CONV for the start); returns (the lowest root's energy of each sweep run,
        discarded weight of the last, every root's energy of the last)."""
        extra = {}
        if self.projected:
            extra = {"proj_mpss": self.projected, "proj_weights": [self.weight] * len(self.projected)}
        if start:
            extra["dav_type"] = "NoPrecond"
        self.driver.dmrg(self.mpo, ket, n_sweeps=len(noises), bond_dims=[bond_dim], noises=noises,
                         thrds=[START_TOL if start else DAVIDSON_TOL], tol=START_CONV if start else SWEEP_TOL,
                         iprint=0, **extra)
        _, dws, energies = self.driver.get_dmrg_results()
        roots = [[float(getattr(x, "real", x)) for x in e] for e in energies]
        return [min(e) for e in roots], float(dws[-1]), roots[-1]

    def _above_reference(self, energy):
        return energy > self.reference_energy + ABOVE_REFERENCE_TOL * max(1.0, abs(self.reference_energy))

    def _settle(self, mps, noisy):
        """Sweep `mps` (its states together) at START_BOND_DIM until the energy moves by less than
        START_CONV, at most START_SWEEPS times, the first sweep with the schedule's first noise
        when `noisy`; returns every state's energy of the last sweep."""
        noises = [0.0] * START_SWEEPS
        if noisy:
            noises[0] = _noises(self.phases, 0, 1)[0]
        return self._call(mps, START_BOND_DIM, noises, start=True)[2]

    def start(self):
        """The first state (see the top of this file): START_ROOTS states swept together from a
        random state; those within START_GAP of the lowest of them each swept alone when there are
        several, and the lowest handed on; the reference determinant instead when that one lies
        above it."""
        with _block2_threads(START_THREADS):
            together = self.driver.get_random_mps(tag=f"{self.tag}START", bond_dim=START_BOND_DIM,
                                                  nroots=START_ROOTS)
            energies = self._settle(together, noisy=True)
            near = [root for root, e in enumerate(energies) if e < min(energies) + START_GAP]
            best = None
            for root in near:
                ket = self.driver.split_mps(together, root, f"{self.tag}KET{root}")
                energy = self._settle(ket, noisy=False)[0] if len(near) > 1 else energies[root]
                if best is None or energy < best[0] - START_CONV:
                    best = (energy, ket)
        energy, ket = best
        bond = START_BOND_DIM
        if self._above_reference(energy):
            ket, bond = self._copy(self.reference), 1
        self.richest = (ket, bond)

    def _sweep(self, ket, bond_dim):
        """Sweep `ket` at `bond_dim` until converged or n_sweeps; returns (energy, discarded weight,
        sweeps, last change)."""
        done, change = 0, math.inf
        self.previous = None
        while done < self.n_sweeps:
            count = min(SWEEPS_PER_CALL, self.n_sweeps - done)
            energies, dw, _ = self._call(ket, bond_dim, _noises(self.phases, done, count))
            for e in energies:
                change = abs(e - self.previous) if self.previous is not None else math.inf
                self.previous = e
            done += len(energies)
            if _noises(self.phases, done - 1, 1) == [0.0] and change < SWEEP_TOL:
                break
        return self.previous, dw, done, change

    def bond_dimension(self, bond_dim):
        """Sweep at `bond_dim` from the richest state so far; returns (energy, discarded weight,
        sweeps, last change)."""
        if self.richest is None:
            self.start()
        richest, richest_bond = self.richest
        ket = richest if bond_dim >= richest_bond else self._copy(richest)
        energy, dw, done, change = self._sweep(ket, bond_dim)
        if self._above_reference(energy):
            # An excited state: sweep again from the reference determinant, which this bond
            # dimension holds; should that end above it too, the determinant is the state.
            ket = self._copy(self.reference)
            energy, dw, more, change = self._sweep(ket, bond_dim)
            done += more
            if self._above_reference(energy):
                ket = self._copy(self.reference)
                energy, dw, change = self.reference_energy, 0.0, 0.0
        if bond_dim >= richest_bond:
            self.richest = (ket, bond_dim)
        self.ket = ket
        return energy, dw, done, change


def _reference_mps(driver, reference, n_spinorb, spin_projected):
    """The MPS of the determinant whose occupied spin-orbitals are `reference`."""
    occupied = set(reference)
    if spin_projected:
        det = "".join("0ab2"[(2 * p in occupied) + 2 * (2 * p + 1 in occupied)] for p in range(n_spinorb // 2))
    else:
        det = "".join("a" if p in occupied else "0" for p in range(n_spinorb))
    return driver.get_mps_from_csf_coefficients([det], [1.0], "REF", dot=2, iprint=0)


def _sector_text(sector, n_elec, n_spinorb):
    if sector["two_sz"] is None:
        where = f"the whole {n_elec}-electron sector on {n_spinorb} spin-orbital sites"
    else:
        where = f"the block 2Sz = {sector['two_sz']} on {n_spinorb // 2} spatial-orbital sites"
    if sector["two_s"] is None:
        return where
    spin = f"multiplicity {sector['two_s'] + 1} (2S = {sector['two_s']}) asked"
    if sector["two_sz"] is None:
        return f"{where}, {spin}"
    how = "S^2 penalty" if sector["spin_penalties"] else "the operator breaks S^2"
    return f"{where}, {spin} ({how})"


def dmrg_solve(op, n_spinorb, n_elec, bond_dims, n_sweeps=16, extrapolate_energy=False, two_s=None):
    """The lowest energy of `op` among the states of `n_elec` electrons on `n_spinorb`
    spin-orbitals, of total spin S = two_s / 2 when `two_s` is given (the state of
    `velnor.core.analysis.fci_energy`), by DMRG at each of `bond_dims` in turn.

    Returns a DMRGSolve.  Its `energy` is the extrapolated energy when `extrapolate_energy` is
    set and the fit can add to the last bond dimension's energy (`extrapolation_unused`),
    otherwise the energy at the last bond dimension.  A single bond dimension short of the whole
    space is preceded by a check at half of it (`check_bond_dim`).  A clearly non-Hermitian
    operator is a ValueError; so are impossible counts or spins, bond dimensions beyond block2's
    and sweep counts beyond MAX_SWEEPS, and terms outside the spin-orbitals.  A bond dimension whose block2 working
    memory cannot fit is a MemoryError, raised before block2 starts.
    """
    from velnor.core import analysis

    n_spinorb, n_elec, n_sweeps = int(n_spinorb), int(n_elec), int(n_sweeps)
    bond_dims = [int(d) for d in bond_dims]
    _check_counts(n_spinorb, n_elec, bond_dims, n_sweeps, extrapolate_energy)
    terms = _read_terms(op, n_spinorb)
    diff, norm = nonhermitian_l1(terms)
    if diff > HERMITIAN_TOL * max(1.0, norm):
        raise ValueError(f"dmrg: the operator is not Hermitian (|H - H^dagger|_1 = {diff:.3e}, |H|_1 = {norm:.3e})")
    try:
        sector = analysis._sector(dict(terms), n_spinorb, n_elec, two_s=two_s)
    except ValueError as exc:
        raise ValueError(str(exc).replace("fci_energy:", "dmrg:", 1)) from None
    core = require_block2()
    from block2 import Random  # loads block2 itself, before its memory is measured

    complex_mode = any(abs(c.imag) > HERMITIAN_TOL * max(1.0, abs(c)) for _, c in terms)
    spin_projected = sector["two_sz"] is not None
    n_threads = _threads()
    stack = _stack_bytes(n_spinorb, max(bond_dims), complex_mode, n_threads)
    whole = whole_space_bond_dim(n_spinorb, n_elec, sector["two_sz"])
    check = check_bond_dim(bond_dims, whole)
    schedule = ", ".join(map(str, bond_dims))
    if check is not None:
        schedule = f"{check} (to check {bond_dims[0]}), {schedule}"
        bond_dims = [check] + bond_dims
    progress.report(f"DMRG solve: {n_elec} electrons, {_sector_text(sector, n_elec, n_spinorb)}; bond dimensions "
                    f"{schedule}, up to {n_sweeps} sweeps each" + (", extrapolated" if extrapolate_energy else ""))

    Random.rand_seed(SEED)
    symm = core.SymmetryTypes.SZ if spin_projected else core.SymmetryTypes.SGF
    if complex_mode:
        symm = symm | core.SymmetryTypes.CPX
    solve = DMRGSolve(n_spinorb, n_elec, bond_dims, two_s=sector["two_s"], two_sz=sector["two_sz"],
                      spin_symmetric=sector["spin_symmetric"], reference_energy=sector["reference_energy"],
                      check_bond_dim=check)
    scratch = driver = None
    answered = contextlib.ExitStack()
    try:
        with signals.held():  # no interrupt between making the folder and noting it
            scratch = tempfile.mkdtemp(prefix="velnor-dmrg-")  # private to this user (mode 0700)
            # block2's calls return to the interpreter only when done, minutes later at times.
            answered.enter_context(signals.answered_in_handler(scratch))
            answered.callback(signals.remove_folder, scratch)  # at the end, before the handlers go back
        driver = core.DMRGDriver(scratch=scratch, symm_type=symm, n_threads=n_threads, stack_mem=stack)
        if spin_projected:
            driver.initialize_system(n_sites=n_spinorb // 2, n_elec=n_elec, spin=sector["two_sz"])
        else:
            driver.initialize_system(n_sites=n_spinorb, n_elec=n_elec, spin=0)
        reference = _reference_mps(driver, sector["reference"], n_spinorb, spin_projected)
        s2_mpo = driver.get_spin_square_mpo(iprint=0) if n_spinorb % 2 == 0 else None

        def mpo(weight):
            builder = driver.expr_builder()
            penalty = [(term, complex(weight * c)) for term, c in sector["spin_penalty_terms"].items()]
            _add_terms(builder, terms + (penalty if weight else []), spin_projected, complex_mode)
            return driver.get_mpo(_finalized(builder), iprint=0)

        def has_spin(s2):
            return sector["two_s"] is None or not spin_projected or s2 is None or analysis._has_spin(s2, sector["two_s"])

        if sector["spin_penalties"]:
            # S^2 is conserved: the penalty selects the spin; a larger one while it does not.
            for attempt, weight in enumerate(sector["spin_penalties"]):
                solve.spin_penalty = weight
                sweeps = _Sweeps(driver, mpo(weight), n_sweeps, reference, sector["reference_energy"],
                                 tag=f"W{attempt}")
                _run_schedule(solve, sweeps)
                solve.s2 = _measure(driver, s2_mpo, sweeps.ket)
                if has_spin(solve.s2):
                    break
        else:
            # The states of the block in turn, lowest first, each solve keeping orthogonal to those
            # before it, which lie below the state sought and so within twice its distance to the
            # reference determinant's energy.
            plain = mpo(0.0)
            found, lowest = [], None
            n_states = 1
            if sector["two_s"] is not None and spin_projected:
                n_states = min(MAX_ROOTS, math.comb(n_spinorb // 2, sector["n_alpha"])
                               * math.comb(n_spinorb // 2, sector["n_beta"]))
            for root in range(n_states):
                weight = 2.0 * (sector["reference_energy"] - lowest.energies[-1]) + 0.1 if found else 0.0
                sweeps = _Sweeps(driver, plain, n_sweeps, reference, sector["reference_energy"],
                                 projected=found, weight=weight, tag=f"R{root}")
                solve.root = root
                _run_schedule(solve, sweeps)
                solve.s2 = _measure(driver, s2_mpo, sweeps.ket)
                if has_spin(solve.s2):
                    break
                if lowest is None:
                    lowest = copy.deepcopy(solve)
                found.append(sweeps.ket)
            else:
                if lowest is not None:  # none of them has the spin asked for: the lowest, said by its <S^2>
                    solve = lowest
        del sweeps
    except (RuntimeError, ValueError) as exc:
        # block2 reports a scratch file it could not write, or read back short, in its own words.
        note = _scratch_note(scratch) if scratch is not None else ""
        if not note:
            raise
        raise RuntimeError(f"DMRG failed with its scratch folder in {os.path.dirname(scratch)} ({note}): "
                           f"{exc}") from exc
    finally:
        try:
            if driver is not None:
                driver.finalize()  # frees the stack
        finally:
            answered.close()  # the scratch folder removed, then the signals handed back
    solve.energy = solve.energies[-1]
    if extrapolate_energy:
        solve.extrapolation = extrapolate(solve.discarded_weights, solve.energies)
        unused = extrapolation_unused(bond_dims[-1], solve.discarded_weights[-1], whole)
        if unused:
            solve.extrapolation["unused"] = unused
        else:
            solve.energy = solve.extrapolation["energy"]
    return solve


def check_bond_dim(bond_dims, whole):
    """The bond dimension a solve adds before the one of `bond_dims` to judge it by
    (`bond_dim_verdict`), or None: half of it, when it is the only one and short of the whole
    space (from bond dimension `whole`), and that half is no product state."""
    if len(bond_dims) != 1 or bond_dims[0] >= whole or bond_dims[0] // 2 < 2:
        return None
    return bond_dims[0] // 2


def _run_schedule(solve, sweeps):
    """Every bond dimension of `solve` through `sweeps`, its figures in `solve` (those of an
    earlier attempt replaced), each told to the progress listener."""
    for rows in (solve.energies, solve.discarded_weights, solve.sweeps, solve.last_changes):
        rows.clear()
    for d in solve.bond_dims:
        t0 = time.perf_counter()
        energy, dw, n_run, change = sweeps.bond_dimension(d)
        solve.energies.append(energy)
        solve.discarded_weights.append(dw)
        solve.sweeps.append(n_run)
        solve.last_changes.append(change)
        converged = change < SWEEP_TOL
        progress.report(f"DMRG D {d}: E = {energy:.10f} Ha, discarded weight {dw + 0.0:.3e}, {n_run} sweeps, "
                        f"{time.perf_counter() - t0:.2f} s"
                        + ("" if converged else f", not converged (last change {change:.1e})"))


def _measure(driver, mpo, ket):
    """<ket|mpo|ket> (the ket is normalised), None without an operator."""
    if mpo is None or ket is None:
        return None
    value = driver.expectation(ket, mpo, ket, iprint=0)
    return float(getattr(value, "real", value))


class DMRGSolver:
    """A callable with `fci_energy`'s arguments that solves by DMRG and keeps every solve."""

    def __init__(self, bond_dims, n_sweeps=16, extrapolate=False):
        self.bond_dims = [int(d) for d in bond_dims]
        self.n_sweeps = int(n_sweeps)
        self.extrapolate = bool(extrapolate)
        self.solves = []

    def __call__(self, op, n_spinorb, n_elec, two_s=None):
        solve = dmrg_solve(op, n_spinorb, n_elec, self.bond_dims, self.n_sweeps, self.extrapolate, two_s=two_s)
        self.solves.append(solve)
        return solve.energy


@contextlib.contextmanager
def solving_with(solver):
    """Route every call of velnor.core.analysis.fci_energy to `solver` within the block."""
    from velnor.core import analysis

    previous = analysis._solver
    analysis._solver = solver
    try:
        yield solver
    finally:
        analysis._solver = previous
