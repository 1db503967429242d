"""DMRG ground energies of active-space operators, with block2.

The exact sector solve of `velnor.core.analysis.fci_energy` stores vectors over every determinant
of the sector and stops being practical at about 16 spin-orbitals.  This module solves the same
problem — the lowest energy of a term mapping among the states of `n_elec` electrons on
`n_spinorb` spin-orbitals — by the density-matrix renormalisation group of block2: each term goes
into the matrix-product operator as it stands (any body rank, creation and annihilation operators
in any order), with no conversion to spatial integrals.

The sector is the exact solver's: when every term conserves Sz and the spin-orbitals pair up into
spatial orbitals (an even count: 2p alpha, 2p + 1 beta), block2's spin-projected mode solves the
reference determinant's Sz sector (2 Sz = n_elec mod 2) on spatial-orbital sites, each term
written with alpha and beta operators; otherwise its general spin-orbital mode solves the whole
electron sector.

The start.  The MPS starts random, and the solve's first sweep — at a bond dimension of at most
START_BOND_DIM — keeps the START_ROOTS lowest states of each site's problem (block2's
state-averaged sweep), found by an unpreconditioned Krylov eigensolver; the sweeps then go on with
the lowest of them.  A single-state start can settle on an excited state.  From a random state
block2's default eigensolver (Olsen-preconditioned Davidson) does converge to excited
eigenvectors, as it does when the first sweep's problems span the whole sector of a small active
space, while a Krylov space of the random state holds the lowest states that state overlaps; and
at a truncated bond dimension the random environment may hold another state better than the
ground state, which a start keeping several states does not lose.  An exact eigenvector of another
total spin (the lowest triplet's Sz = 0 component, say) or spatial symmetry is never left again:
the operator conserves what the sites do not fix, so no later sweep, noise or truncation brings
the ground state's component back, and the run would report an excited energy with a vanishing
discarded weight.  The start's bond dimension bounds its cost (Krylov spaces converge slowly on
large problems) at about one sweep from a random state; the next sweep grows the state to the
schedule's bond dimension.

The schedule.  Each bond dimension of `bond_dims` is swept up to `n_sweeps` times, continuing
from the previous state: the first half with a decreasing noise (NOISES in turn), the rest
without, stopping early once a zero-noise sweep changes the energy by less than `SWEEP_TOL`.
Its energy and discarded weight are those of its last sweep; it has converged when the change
of that last sweep is below `SWEEP_TOL`.  The sweeps go to block2 in calls of at most
`SWEEPS_PER_CALL`, so that nothing grows with `n_sweeps` but the time.  `extrapolate` fits the
energy linearly against the discarded weight; `extrapolation_doubts` says when such a fit is no
estimate of the energy.

Memory.  block2 keeps its renormalised operators, wavefunctions and eigensolver vectors on a
stack allocated up front; it cannot be allocated beyond an address-space limit, and an overflow
ends the process.  The stack is a share of the memory this process may still use
(`velnor.checks.available_memory`); a solve whose bond dimension cannot fit raises a one-line
MemoryError before block2 starts.  The private scratch folder goes on every way out.

A run uses the solver through `fci_energy`: `solving_with(solver)` routes every call of that
entry point to the solver for the duration of a block, so methods keep calling the one platform
solver.  Each finished bond dimension is told to `velnor.progress`.

block2 is an optional dependency (`pip install 'velnor[dmrg]'`); it is imported when a solve
starts, so the rest of the package never needs it.
"""

import contextlib
import math
import os
import shutil
import tempfile
import time
from dataclasses import dataclass, field

from velnor import progress
from velnor.checks import MAX_BOND_DIM

INSTALL_HINT = "pip install 'velnor[dmrg]'"
# Relative size of H - H^dagger (1-norms) above which an operator counts as non-Hermitian.
HERMITIAN_TOL = 1e-8
# Noise of the first half of each bond dimension's sweeps; the rest run without noise.
NOISES = (1e-4, 1e-5)
# A bond dimension has converged once a zero-noise sweep changes the energy by less.
SWEEP_TOL = 1e-8
# Eigensolver thresholds (squared residual norm): every sweep, and the start's Krylov solves.
DAVIDSON_TOL = 1e-10
KRYLOV_TOL = 1e-12
# The start (see above): the states it keeps and its largest bond dimension.
START_ROOTS = 3
START_BOND_DIM = 64
# Sweeps handed to block2 in one call (it keeps per-sweep arrays of the length it is given).
SWEEPS_PER_CALL = 64
# Sweeps per bond dimension beyond any use: a count that would run for ever is refused.
MAX_SWEEPS = 10_000
# Seed of block2's random initial state, so that runs are reproducible.
SEED = 1234
# The energy of a truncated state exceeds the exact one linearly in the discarded weight only while
# that weight is small.  Measured against FCI: on N2 at 2.0 Angstrom, fits of weights from 1e-3 to
# 0.17 landed 5 to 48 mHa away (STO-3G, 6-31G); on H2O/6-31G, fits of weights below 3.5e-4 kept
# within 4 mHa.  A fit of larger weights is no estimate of the energy, and the report says so.
EXTRAPOLATION_MAX_DW = 1e-3
# block2's stack: this share of the memory the process may still use, after a reserve per thread
# (stacks and allocator arenas); at least STACK_MIN plus the start's wavefunctions and one more
# vector at the largest bond dimension.  Without a reading of the free memory, STACK_DEFAULT.
STACK_SHARE = 0.5
THREAD_RESERVE = 16 << 20
STACK_MIN = 32 << 20
STACK_DEFAULT = 1 << 30


class DMRGUnavailable(RuntimeError):
    """block2 cannot be imported."""


def require_block2():
    """Import block2's driver, or raise DMRGUnavailable naming the extra to install."""
    try:
        from pyblock2.driver import core
    except ImportError as exc:
        raise DMRGUnavailable(f"the DMRG solver needs block2, which is not installed: {INSTALL_HINT}") from exc
    return core


@dataclass
class DMRGSolve:
    """One DMRG solve: the figures of each bond dimension and the energy handed back.

    Per bond dimension: the energy and discarded weight of its last sweep, the sweeps run, the
    energy change of that last sweep (inf when it was the solve's first) and whether the change
    is below SWEEP_TOL."""

    n_spinorb: int
    n_elec: int
    bond_dims: list
    energies: list = field(default_factory=list)
    discarded_weights: list = field(default_factory=list)
    sweeps: list = field(default_factory=list)
    last_changes: list = field(default_factory=list)
    extrapolation: dict = None
    energy: float = None

    @property
    def converged(self):
        return [change < SWEEP_TOL for change in self.last_changes]

    def to_dict(self):
        rows = zip(self.bond_dims, self.energies, self.discarded_weights, self.sweeps, self.last_changes,
                   self.converged)
        return {
            "n_spinorb": self.n_spinorb,
            "n_elec": self.n_elec,
            "bond_dims": [
                {"bond_dim": d, "energy": e, "discarded_weight": w, "sweeps": n, "last_change": c, "converged": ok}
                for d, e, w, n, c, ok in rows
            ],
            "extrapolation": self.extrapolation,
            "energy": self.energy,
        }


def extrapolate(discarded_weights, energies):
    """Linear fit E = E0 + slope * dw over (discarded weight, energy) points.

    Returns a dict with "energy" (E0, the energy at zero discarded weight), "slope", "points",
    "std_error" and "ci95" (a (low, high) pair from Student's t with n - 2 degrees of freedom).
    With exactly two points the line passes through both and no interval can be given
    ("std_error" and "ci95" are None, "note" says why).  Fewer than two points, or points whose
    discarded weights are all equal, cannot be fitted: ValueError.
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
    EXTRAPOLATION_MAX_DW leaves the range where the energy is linear in them; and a fit whose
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
    if fit["ci95"] is not None:
        low, high = fit["ci95"]
        lowest = min(float(e) for e in energies)
        if high < lowest:
            reasons.append(f"it lies {(lowest - fit['energy']) * 1e3:.3f} mHa below the lowest variational energy, "
                           f"more than its 95% interval (+/- {(high - low) / 2 * 1e3:.3f} mHa) allows")
    return reasons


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


def _spin(mode):
    return 1 if mode % 2 == 0 else -1


def _conserves_sz(terms):
    for term, _ in terms:
        if sum(_spin(m) * (1 if a else -1) for m, a in term) != 0:
            return False
    return True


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
    from velnor import checks

    free = checks.available_memory()
    if free is None:
        return STACK_DEFAULT
    vector = min(bond_dim, 2 ** (n_spinorb // 2)) ** 2 * (16 if complex_mode else 8)
    need = STACK_MIN + (START_ROOTS + 1) * vector
    stack = int(STACK_SHARE * (free - n_threads * THREAD_RESERVE))
    if stack < need:
        raise MemoryError(
            f"DMRG at bond dimension {bond_dim} on {n_spinorb} spin-orbitals needs about "
            f"{checks.size_text(need / STACK_SHARE + n_threads * THREAD_RESERVE)} for block2 "
            f"({n_threads} thread{'' if n_threads == 1 else 's'}) "
            f"but {checks.size_text(free)} are available; lower dmrg_bond_dims or OMP_NUM_THREADS")
    return stack


def _add_terms(builder, terms, spin_projected, complex_mode):
    """Every term into block2's expression builder as it stands; the constant apart."""
    const = 0j
    for term, c in terms:
        value = c if complex_mode else c.real
        if not term:
            const += value
        elif spin_projected:
            # alpha (even) operators lower case, beta (odd) upper case, on spatial sites
            expr = "".join(("c" if a else "d") if m % 2 == 0 else ("C" if a else "D") for m, a in term)
            builder.add_term(expr, [m // 2 for m, _ in term], value)
        else:
            builder.add_term("".join("C" if a else "D" for _, a in term), [m for m, _ in term], value)
    builder.add_const(const if complex_mode else const.real)


class _Sweeps:
    """The sweeps of one solve through block2, and the figures of each bond dimension; at most
    SWEEPS_PER_CALL sweeps go to block2 in one call."""

    def __init__(self, driver, mpo, n_sweeps):
        self.driver, self.mpo = driver, mpo
        self.ket = None
        self.phases = sweep_schedule(n_sweeps)
        self.n_sweeps = int(n_sweeps)
        self.previous = None  # energy of the latest sweep

    def _call(self, ket, bond_dim, noises, start=False):
        """Run len(noises) sweeps (fewer when a zero-noise sweep converges); returns (the lowest
        root's energy of each sweep run, discarded weight of the last)."""
        self.driver.dmrg(self.mpo, ket, n_sweeps=len(noises), bond_dims=[bond_dim], noises=noises,
                         thrds=[KRYLOV_TOL if start else DAVIDSON_TOL], tol=SWEEP_TOL, iprint=0,
                         dav_type="NoPrecond" if start else None)
        _, dws, energies = self.driver.get_dmrg_results()
        return [min(float(getattr(x, "real", x)) for x in e) for e in energies], float(dws[-1])

    def bond_dimension(self, bond_dim):
        """Sweep at `bond_dim`; returns (energy, discarded weight, sweeps, last change)."""
        done, change = 0, math.inf
        while done < self.n_sweeps:
            if self.ket is None:
                # The start: one sweep keeping the START_ROOTS lowest states; the solve goes on
                # with the lowest.
                first = min(bond_dim, START_BOND_DIM)
                start = self.driver.get_random_mps(tag="START", bond_dim=first, nroots=START_ROOTS)
                energies, dw = self._call(start, first, _noises(self.phases, 0, 1), start=True)
                self.ket = self.driver.split_mps(start, 0, "KET")
            else:
                count = min(SWEEPS_PER_CALL, self.n_sweeps - done)
                energies, dw = self._call(self.ket, bond_dim, _noises(self.phases, done, count))
            for e in energies:
                change = abs(e - self.previous) if self.previous is not None else math.inf
                self.previous = e
            done += len(energies)
            if _noises(self.phases, done - 1, 1) == [0.0] and change < SWEEP_TOL:
                break
        return self.previous, dw, done, change


def dmrg_solve(op, n_spinorb, n_elec, bond_dims, n_sweeps=16, extrapolate_energy=False):
    """Ground energy of `op` among the states of `n_elec` electrons on `n_spinorb` spin-orbitals,
    by DMRG at each of `bond_dims` in turn (each continuing from the previous state).

    Returns a DMRGSolve.  Its `energy` is the extrapolated energy when `extrapolate_energy` is
    set, otherwise the energy at the last bond dimension.  A clearly non-Hermitian operator is a
    ValueError; so are impossible counts, bond dimensions beyond block2's and sweep counts beyond
    MAX_SWEEPS, and terms outside the spin-orbitals.  A bond dimension whose block2 working memory
    cannot fit is a MemoryError, raised before block2 starts.
    """
    n_spinorb, n_elec, n_sweeps = int(n_spinorb), int(n_elec), int(n_sweeps)
    bond_dims = [int(d) for d in bond_dims]
    _check_counts(n_spinorb, n_elec, bond_dims, n_sweeps, extrapolate_energy)
    terms = _read_terms(op, n_spinorb)
    diff, norm = nonhermitian_l1(terms)
    if diff > HERMITIAN_TOL * max(1.0, norm):
        raise ValueError(f"dmrg: the operator is not Hermitian (|H - H^dagger|_1 = {diff:.3e}, |H|_1 = {norm:.3e})")
    core = require_block2()
    from block2 import Random  # loads block2 itself, before its memory is measured

    complex_mode = any(abs(c.imag) > HERMITIAN_TOL * max(1.0, abs(c)) for _, c in terms)
    spin_projected = n_spinorb % 2 == 0 and _conserves_sz(terms)
    n_threads = _threads()
    stack = _stack_bytes(n_spinorb, max(bond_dims), complex_mode, n_threads)

    Random.rand_seed(SEED)
    symm = core.SymmetryTypes.SZ if spin_projected else core.SymmetryTypes.SGF
    if complex_mode:
        symm = symm | core.SymmetryTypes.CPX
    solve = DMRGSolve(n_spinorb, n_elec, bond_dims)
    scratch = tempfile.mkdtemp(prefix="velnor-dmrg-")  # private to this user (mode 0700)
    driver = None
    try:
        driver = core.DMRGDriver(scratch=scratch, symm_type=symm, n_threads=n_threads, stack_mem=stack)
        if spin_projected:
            driver.initialize_system(n_sites=n_spinorb // 2, n_elec=n_elec, spin=n_elec % 2)
        else:
            driver.initialize_system(n_sites=n_spinorb, n_elec=n_elec, spin=0)
        builder = driver.expr_builder()
        _add_terms(builder, terms, spin_projected, complex_mode)
        sweeps = _Sweeps(driver, driver.get_mpo(builder.finalize(), iprint=0), n_sweeps)
        for d in bond_dims:
            t0 = time.perf_counter()
            energy, dw, n_run, change = sweeps.bond_dimension(d)
            solve.energies.append(energy)
            solve.discarded_weights.append(dw)
            solve.sweeps.append(n_run)
            solve.last_changes.append(change)
            converged = change < SWEEP_TOL
            progress.report(f"DMRG D {d}: E = {energy:.10f} Ha, discarded weight {dw:.3e}, {n_run} sweeps, "
                            f"{time.perf_counter() - t0:.2f} s"
                            + ("" if converged else f", not converged (last change {change:.1e})"))
        del sweeps
    finally:
        try:
            if driver is not None:
                driver.finalize()  # frees the stack
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    if extrapolate_energy:
        solve.extrapolation = extrapolate(solve.discarded_weights, solve.energies)
        solve.energy = solve.extrapolation["energy"]
    else:
        solve.energy = solve.energies[-1]
    return solve


class DMRGSolver:
    """A callable with `fci_energy`'s arguments that solves by DMRG and keeps every solve."""

    def __init__(self, bond_dims, n_sweeps=16, extrapolate=False):
        self.bond_dims = [int(d) for d in bond_dims]
        self.n_sweeps = int(n_sweeps)
        self.extrapolate = bool(extrapolate)
        self.solves = []

    def __call__(self, op, n_spinorb, n_elec):
        solve = dmrg_solve(op, n_spinorb, n_elec, self.bond_dims, self.n_sweeps, self.extrapolate)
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
