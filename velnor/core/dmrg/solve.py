"""A DMRG solve: the lowest energy of an active-space operator by block2, its figures and verdict.

The exact sector solve of `velnor.core.analysis.fci_energy` stores vectors over every determinant
of the sector and stops being practical at about 16 spin-orbitals.  `dmrg_solve` solves the same
problem — the lowest energy of a term mapping among the states of `n_elec` electrons on
`n_spinorb` spin-orbitals — by the density-matrix renormalisation group of block2.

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
<S^2> of the state handed back is measured with block2's S^2 operator.  No state is handed on
above <Phi|H|Phi> of the sector's reference determinant (the determinant of spin S = Sz, alpha
orbitals 0 .. n_alpha - 1 and beta 0 .. n_beta - 1, or the methods' reference in the whole
sector); its energy is the solve's `reference_energy`.

Each solve runs the schedule of bond dimensions (`velnor.core.dmrg.sweeps`), then, when the
verdict needs it, the check of the last one from its state (`verdict.check_bond_dim`).  Its
energy is the lowest variational energy of the schedule (the last bond dimension's, unless a
later one ended above an earlier one: a schedule that falls, 48 then 8, or a bond dimension
stuck above a smaller one's state), or the extrapolation's when one is asked for and can be the
energy (`velnor.core.dmrg.extrapolation`); or the check's, where its state lies lower still (a
state stuck at D, which the check at 2D leaves).  Its state's figures (<S^2>) are those of the
state it comes from.  `DMRGSolve.to_dict` carries the verdict (`velnor.core.dmrg.verdict`).

Memory.  block2 keeps its renormalised operators, wavefunctions and eigensolver vectors on a
stack allocated up front; it cannot be allocated beyond an address-space limit, and an overflow
ends the process.  The stack is a share of the memory this process may still use
(`velnor.memory.available_memory`); a solve whose bond dimension cannot fit raises a one-line
MemoryError before block2 starts.

A run uses the solver through `fci_energy`: `solving_with(solver)` routes every call of that
entry point to the solver for the duration of a block, so methods keep calling the one platform
solver.  The start of a solve (its sector and schedule), each finished bond dimension and the
check are told to `velnor.progress`.
"""

import contextlib
import copy
import math
import os
import time
from dataclasses import dataclass, field

from velnor import progress
from velnor.core.dmrg.extrapolation import (extrapolate, extrapolated, extrapolation_unused, lowest_index,
                                            lowest_variational, no_fit)
from velnor.core.dmrg.loading import require_block2
from velnor.core.dmrg.mpo import IMAGINARY_TOL, _read_terms, hermitian_part, operator_mpo
from velnor.core.dmrg.scratch import scratch_folder
from velnor.core.dmrg.start import START_ROOTS
from velnor.core.dmrg.sweeps import MAX_SWEEPS, SWEEP_TOL, _Sweeps
from velnor.core.dmrg.verdict import bond_dim_verdict, check_bond_dim, whole_space_bond_dim

# block2 holds bond dimensions as 32-bit signed integers.
MAX_BOND_DIM = 2**31 - 1
# Seed of block2's random initial state, so that runs are reproducible.
SEED = 1234
# States of the block taken in turn, lowest first, for one of the spin asked for (an operator that
# breaks S^2); each costs a whole solve, so an operator that breaks S^2 so far that none of them
# has that spin ends with the lowest, said by its <S^2>.
MAX_ROOTS = 12
# block2's stack: this share of the memory the process may still use, after a reserve per thread
# (stacks and allocator arenas); at least STACK_MIN plus the start's wavefunctions and one more
# vector at the largest bond dimension.  Without a reading of the free memory, STACK_DEFAULT.
STACK_SHARE = 0.5
THREAD_RESERVE = 16 << 20
STACK_MIN = 32 << 20
STACK_DEFAULT = 1 << 30


@dataclass
class DMRGSolve:
    """One DMRG solve: the figures of each bond dimension, the state and the energy handed back.

    Per bond dimension: the energy and discarded weight of its last sweep, the sweeps run, the
    energy change of that last sweep (inf when it was the solve's first) and whether the change
    is below SWEEP_TOL.  The state: the spin asked for (`two_s`, None when none was), the block
    solved (`two_sz`, None for the whole electron sector), whether the operator conserves S^2
    there, the weight of the penalty w S- S+ in the MPO (0 when none), which state of the block
    it is (`root`, 0 the lowest), its <S^2> (None for an odd spin-orbital count) and
    `reference_energy`, <Phi|H|Phi> of the sector's reference determinant; `nonhermitian`, the
    non-Hermitian part of the operator that the solve dropped (as `analysis._exact_state` gives
    it: None at rounding level, else its "l1", "operator_l1", "bound" and "limit").  `check_bond_dim` is
    the bond dimension at which the solve checked the last one from its state, for the verdict
    (None when it did not), and `check` the check's figures: "bond_dim", "energy",
    "discarded_weight", "sweeps", "last_change" and "converged" (as for a bond dimension of the
    schedule).  `energy_bond_dim` is the bond dimension whose variational energy is the solve's
    energy (None for an extrapolated one), `from_check` whether that is the check's.  Its dict adds
    where the energy comes from ("energy_from": "extrapolated", "check", or "variational", also
    when the extrapolation holds why it is not the energy, "unused") and whether it is converged in the bond dimension
    ("bond_dim_verdict" from `bond_dim_verdict`, "bond_dim_converged" true only when that is
    "converged")."""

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
    check: dict = None
    energy_bond_dim: int = None
    from_check: bool = False
    nonhermitian: dict = None

    @property
    def converged(self):
        return [change < SWEEP_TOL for change in self.last_changes]

    def choose_energy(self, extrapolate_energy, whole):
        """Set the solve's energy from its bond dimensions' figures (the space is whole from bond
        dimension `whole`): the lowest variational one (`lowest_variational`), or with
        `extrapolate_energy` the extrapolation's where it can be the energy
        (`extrapolation_unused`).  Points that cannot be fitted leave an extrapolation without a
        line (`no_fit`), and the lowest variational energy.  A check below every bond dimension
        (`_check_lowest`) holds the lowest state of the solve: its energy is the solve's."""
        self.energy, self.energy_bond_dim = lowest_variational(self.bond_dims, self.energies)
        self.from_check = False
        if extrapolate_energy:
            try:
                self.extrapolation = extrapolate(self.discarded_weights, self.energies)
            except ValueError:  # equal discarded weights under energies that differ; the counts are checked
                self.extrapolation = no_fit(self.bond_dims, self.discarded_weights, self.energies)
            unused = extrapolation_unused(self.extrapolation, self.bond_dims, self.discarded_weights, self.energies,
                                          whole)
            if unused:
                self.extrapolation["unused"] = unused
            else:
                self.energy, self.energy_bond_dim = self.extrapolation["energy"], None
        check = self.check
        if not _check_lowest(check, self.energies):
            return
        if self.energy_bond_dim is None:
            self.extrapolation["unused"] = (
                f"the check of D {self.bond_dims[-1]} at D {check['bond_dim']} holds a state below every bond "
                f"dimension, {check['energy']:.10f} Ha, which is an upper bound to the exact energy")
        self.energy, self.energy_bond_dim, self.from_check = float(check["energy"]), check["bond_dim"], True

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
            "check": self.check,
            "energy_bond_dim": self.energy_bond_dim,
            "nonhermitian": self.nonhermitian,
            "energy_from": ("check" if self.from_check else
                            "extrapolated" if extrapolated(self.extrapolation) else "variational"),
        }
        out["bond_dim_verdict"] = bond_dim_verdict(out)[0]
        out["bond_dim_converged"] = out["bond_dim_verdict"] == "converged"
        return out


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
    set and the fit can be the energy (`extrapolation_unused`), otherwise the lowest variational
    energy of the bond dimensions.  The last bond dimension, when its energy is that one, is
    checked from its state when the schedule holds no evidence for the verdict
    (`check_bond_dim`), and the check's energy is the solve's where it lies lower.  A state found without the spin asked for (the operator breaks Sz, or
    breaks S^2 with no state of mostly that spin among the MAX_ROOTS lowest of its block) is
    returned with a RuntimeWarning in the words of a run's (`velnor.states.spin_warning`).  A
    non-Hermitian part is dropped as `fci_energy` drops it (the solve's `nonhermitian` says how
    large it was; beyond the noise of a fold's cuts with a RuntimeWarning); one beyond anything a
    fold's truncation leaves is a ValueError, as in `fci_energy`, and so are
    impossible counts or spins, bond dimensions beyond block2's and sweep counts beyond
    MAX_SWEEPS, and terms outside the spin-orbitals.  A bond dimension whose block2 working
    memory cannot fit is a MemoryError, raised before block2 starts.
    """
    import warnings

    from velnor.states import solve_warnings

    solve = _dmrg_solve(op, n_spinorb, n_elec, bond_dims, n_sweeps, extrapolate_energy, two_s)
    for warning in solve_warnings("DMRG solve", solve.to_dict()):
        warnings.warn(warning, RuntimeWarning, stacklevel=2)
    return solve


def _dmrg_solve(op, n_spinorb, n_elec, bond_dims, n_sweeps=16, extrapolate_energy=False, two_s=None):
    """`dmrg_solve` without its warning: the solves of a run are told by the driver, each once."""
    from velnor.core import analysis

    n_spinorb, n_elec, n_sweeps = int(n_spinorb), int(n_elec), int(n_sweeps)
    bond_dims = [int(d) for d in bond_dims]
    _check_counts(n_spinorb, n_elec, bond_dims, n_sweeps, extrapolate_energy)
    terms = _read_terms(op, n_spinorb)
    try:
        # the exact solver's sector, and its rule for a non-Hermitian part: refused, or dropped
        sector = analysis._sector(dict(terms), n_spinorb, n_elec, two_s=two_s)
    except ValueError as exc:
        raise ValueError(str(exc).replace("fci_energy:", "dmrg:", 1)) from None
    if sector["nonhermitian"] is not None:
        terms = hermitian_part(terms)
    core = require_block2()
    from block2 import Random  # loads block2 itself, before its memory is measured

    complex_mode = any(abs(c.imag) > IMAGINARY_TOL * max(1.0, abs(c)) for _, c in terms)
    spin_projected = sector["two_sz"] is not None
    n_threads = _threads()
    stack = _stack_bytes(n_spinorb, max(bond_dims), complex_mode, n_threads)
    whole = whole_space_bond_dim(n_spinorb, n_elec, sector["two_sz"])
    progress.report(f"DMRG solve: {n_elec} electrons, {_sector_text(sector, n_elec, n_spinorb)}; bond dimensions "
                    f"{', '.join(map(str, bond_dims))}, up to {n_sweeps} sweeps each"
                    + (", extrapolated" if extrapolate_energy else ""))

    Random.rand_seed(SEED)
    symm = core.SymmetryTypes.SZ if spin_projected else core.SymmetryTypes.SGF
    if complex_mode:
        symm = symm | core.SymmetryTypes.CPX
    solve = DMRGSolve(n_spinorb, n_elec, bond_dims, two_s=sector["two_s"], two_sz=sector["two_sz"],
                      spin_symmetric=sector["spin_symmetric"], reference_energy=sector["reference_energy"],
                      nonhermitian=sector["nonhermitian"])
    with scratch_folder() as scratch, _driver(core, scratch, symm, n_threads, stack) as driver:
        if spin_projected:
            driver.initialize_system(n_sites=n_spinorb // 2, n_elec=n_elec, spin=sector["two_sz"])
        else:
            driver.initialize_system(n_sites=n_spinorb, n_elec=n_elec, spin=0)
        reference = _reference_mps(driver, sector["reference"], n_spinorb, spin_projected)
        s2_mpo = driver.get_spin_square_mpo(iprint=0) if n_spinorb % 2 == 0 else None

        def mpo(weight):
            penalty = [(term, complex(weight * c)) for term, c in sector["spin_penalty_terms"].items()]
            return operator_mpo(driver, terms, spin_projected, complex_mode, penalty if weight else ())

        def spin_of(ket):
            return _measure(driver, s2_mpo, ket)

        def has_spin(s2):
            return sector["two_s"] is None or not spin_projected or s2 is None or analysis._has_spin(s2, sector["two_s"])

        if sector["spin_penalties"]:
            # S^2 is conserved: the penalty selects the spin; a larger one while it does not.
            for attempt, weight in enumerate(sector["spin_penalties"]):
                solve.spin_penalty = weight
                sweeps = _Sweeps(driver, mpo(weight), n_sweeps, reference, sector["reference_energy"],
                                 tag=f"W{attempt}")
                _run_schedule(solve, sweeps, whole, spin_of)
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
                weight = 2.0 * (sector["reference_energy"] - min(lowest.energies)) + 0.1 if found else 0.0
                sweeps = _Sweeps(driver, plain, n_sweeps, reference, sector["reference_energy"],
                                 projected=found, weight=weight, tag=f"R{root}")
                solve.root = root
                _run_schedule(solve, sweeps, whole, spin_of)
                if has_spin(solve.s2):
                    break
                if lowest is None:
                    lowest = copy.deepcopy(solve)
                found.append(sweeps.ket)
            else:
                if lowest is not None:  # none of them has the spin asked for: the lowest, said by its <S^2>
                    solve = lowest
        del sweeps
    solve.choose_energy(extrapolate_energy, whole)
    return solve


@contextlib.contextmanager
def _driver(core, scratch, symm, n_threads, stack):
    """block2's driver over `scratch` for the block, its stack freed on the way out."""
    driver = core.DMRGDriver(scratch=scratch, symm_type=symm, n_threads=n_threads, stack_mem=stack)
    try:
        yield driver
    finally:
        driver.finalize()


def _run_schedule(solve, sweeps, whole, spin_of):
    """Every bond dimension of `solve` through `sweeps`, then the check of the last where its
    energy is the lowest and the verdict needs one (`check_bond_dim`; the space is whole from bond
    dimension `whole`), their figures in `solve` (those of an earlier attempt replaced), each told
    to the progress listener; `solve.s2` the <S^2> (`spin_of`) of the state of the lowest energy
    (the check's, where that lies lower: `DMRGSolve.choose_energy`), measured while it is the
    lowest so far, before a later bond dimension sweeps it on."""
    for rows in (solve.energies, solve.discarded_weights, solve.sweeps, solve.last_changes):
        rows.clear()
    last = len(solve.bond_dims) - 1
    for k, d in enumerate(solve.bond_dims):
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
        if k < last and lowest_index(solve.energies) == k:
            solve.s2 = spin_of(sweeps.ket)
    solve.check_bond_dim, solve.check = None, None
    if lowest_index(solve.energies) == last:
        solve.s2 = spin_of(sweeps.ket)
        solve.check_bond_dim = check_bond_dim(solve.bond_dims, whole, solve.discarded_weights[-1])
    if solve.check_bond_dim is not None:
        t0 = time.perf_counter()
        energy, dw, n_run, change, ket = sweeps.check(solve.check_bond_dim)
        solve.check = {"bond_dim": solve.check_bond_dim, "energy": energy, "discarded_weight": dw, "sweeps": n_run,
                       "last_change": change, "converged": change < SWEEP_TOL}
        progress.report(f"DMRG check of D {solve.bond_dims[-1]} at D {solve.check_bond_dim}, from its state: "
                        f"E = {energy:.10f} Ha, discarded weight {dw + 0.0:.3e}, {n_run} sweeps, "
                        f"{time.perf_counter() - t0:.2f} s")
        if _check_lowest(solve.check, solve.energies):
            solve.s2 = spin_of(ket)


def _check_lowest(check, energies):
    """Whether the check (a solve's `check`, None when it made none) holds a state below every bond
    dimension's of the schedule, by more than SWEEP_TOL: the lowest state the solve computed, whose
    energy is the solve's."""
    return check is not None and check["energy"] < min(float(e) for e in energies) - SWEEP_TOL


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
        solve = _dmrg_solve(op, n_spinorb, n_elec, self.bond_dims, self.n_sweeps, self.extrapolate, two_s=two_s)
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
