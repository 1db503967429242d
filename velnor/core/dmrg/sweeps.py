"""The sweeps of a solve: the start, each bond dimension of the schedule, and the check of the last.

Each bond dimension of the schedule is swept up to `n_sweeps` times, from the richest state so far
(the start's while the schedule stays below its bond dimension, then the previous bond
dimension's): the first half with a decreasing noise (NOISES in turn), the rest without, stopping
early once a zero-noise sweep changes the energy by less than SWEEP_TOL.  Its energy and
discarded weight are those of its last sweep; it has converged when the change of that last sweep
is below SWEEP_TOL.  The sweeps go to block2 in calls of at most SWEEPS_PER_CALL, so that nothing
grows with `n_sweeps` but the time.

No state leaves a bond dimension above <Phi|H|Phi> of the sector's reference determinant, which
any bond dimension holds: the start falls back to that determinant, a bond dimension whose sweeps
end above it sweeps again from it, and keeps the determinant itself should they still do.

The check of the last bond dimension D (`velnor.core.dmrg.verdict.check_bond_dim` says whether
one runs, and at which bond dimension) starts from a copy of D's state and runs CHECK_SWEEPS
sweeps (its energy, an upper bound like every sweep's, is the solve's where it lies lower), so that it costs a small share of the solve and the schedule never runs twice (on
N2/cc-pVDZ (10e, 10o) at D 250, one thread, 6 to 7% of the solve's process CPU:
`bench/bench_dmrg.py --versus-block2`):
  - below D it is a compression: the state cut to the smaller bond dimension, then swept there
    without noise.  Its energy lies at or above the best one of that bond dimension, so the change
    from it to D's energy is at least the change a full solve there would show: a change within
    the verdict's tolerance is still evidence.  (On that case the check at D 125 ended below a
    solve of its own at 125 from its first sweep on: the state cut from D 250 is a better start
    than a random one.)
  - above D (D discarded a weight at rounding level) it is a probe: the first sweep with the
    first of NOISES, which at the larger bond dimension has room for the states that D's own
    sweeps, noise or not, could not take in beside those its bonds already hold.  A state stuck
    at a small bond dimension drops at once: H2/6-31G (2e, 4o) at D 2, discarded weight 4e-19,
    8.2 mHa above the exact energy, falls to it at D 4.
"""

import math

from velnor.core.dmrg.start import START_CONV, START_TOL, first_state

# Noise of the first half of each bond dimension's sweeps; the rest run without noise.
NOISES = (1e-4, 1e-5)
# A bond dimension has converged once a zero-noise sweep changes the energy by less.
SWEEP_TOL = 1e-8
# Eigensolver threshold (squared residual norm) of every sweep but the start's.
DAVIDSON_TOL = 1e-10
# A state whose energy exceeds the reference determinant's by more is not handed on.
ABOVE_REFERENCE_TOL = 1e-9
# Sweeps handed to block2 in one call (it keeps per-sweep arrays of the length it is given).
SWEEPS_PER_CALL = 64
# Sweeps per bond dimension beyond any use: a count that would run for ever is refused.
MAX_SWEEPS = 10_000
# Sweeps of the check of the last bond dimension (fewer once a zero-noise sweep changes the energy
# by less than SWEEP_TOL).
CHECK_SWEEPS = 2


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
    out, begin = [], 0
    for n, noise in phases:
        lo, hi = max(first, begin), min(first + count, begin + n)
        out += [noise] * max(0, hi - lo)
        begin += n
    return out


class _Sweeps:
    """The sweeps of one solve through block2 (the start, then each bond dimension, then the
    check), and the figures of each bond dimension; at most SWEEPS_PER_CALL sweeps go to block2
    in one call.  `reference` is the MPS of the sector's reference determinant and
    `reference_energy` its energy; `projected` holds the states that this solve keeps orthogonal
    to, with `weight`."""

    def __init__(self, driver, mpo, n_sweeps, reference, reference_energy, projected=(), weight=0.0, tag=""):
        self.driver, self.mpo = driver, mpo
        self.reference, self.reference_energy = reference, reference_energy
        self.projected, self.weight, self.tag = list(projected), weight, tag
        self.phases = sweep_schedule(n_sweeps)
        self.n_sweeps = int(n_sweeps)
        self.previous = None  # energy of the latest sweep
        self.richest = None  # (MPS to begin from, its bond dimension)
        self.ket = None  # the state of the latest bond dimension
        self.ket_bond_dim = None  # ... and that bond dimension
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
                         thrds=[START_TOL if start else DAVIDSON_TOL],
                         tol=START_CONV if start else SWEEP_TOL, iprint=0, **extra)
        _, dws, energies = self.driver.get_dmrg_results()
        roots = [[float(getattr(x, "real", x)) for x in e] for e in energies]
        return [min(e) for e in roots], float(dws[-1]), roots[-1]

    def _above_reference(self, energy):
        return energy > self.reference_energy + ABOVE_REFERENCE_TOL * max(1.0, abs(self.reference_energy))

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
            self.richest = first_state(self)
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
        self.ket, self.ket_bond_dim = ket, bond_dim
        return energy, dw, done, change

    def check(self, bond_dim):
        """The check of the latest bond dimension at `bond_dim` (see the top of this file), from a
        copy of its state, which stays as it is; returns (energy, discarded weight, sweeps, the
        energy change of the last sweep (inf after one), the state)."""
        ket = self._copy(self.ket)
        noises = [0.0] * CHECK_SWEEPS
        if bond_dim < self.ket_bond_dim:
            self.driver.compress_mps(ket, bond_dim)
        else:
            noises[0] = NOISES[0]
        energies, dw, _ = self._call(ket, bond_dim, noises)
        change = abs(energies[-1] - energies[-2]) if len(energies) > 1 else math.inf
        return energies[-1], dw, len(energies), change, ket
