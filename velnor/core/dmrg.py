"""DMRG ground energies of active-space operators, with block2.

The exact sector solve of `velnor.core.analysis.fci_energy` stores vectors over every determinant
of the sector and stops being practical at about 16 spin-orbitals.  This module solves the same
problem — the lowest energy of a term mapping among the states of `n_elec` electrons on
`n_spinorb` spin-orbitals — by the density-matrix renormalisation group of block2, in its
spin-orbital mode: each term goes into the matrix-product operator as it stands (any body rank,
creation and annihilation operators in any order), with no conversion to spatial integrals.

The sector matches the exact solver's: when every term conserves Sz (and the spin-orbitals pair
up into spatial orbitals, 2p alpha and 2p + 1 beta), block2's spin-projected mode solves the
reference determinant's Sz sector (2 Sz = n_elec mod 2) on spatial-orbital sites, each term
written with alpha and beta operators; otherwise its general spin-orbital mode solves the whole
electron sector.

A run uses the solver through `fci_energy`: `solving_with(solver)` routes every call of that
entry point to the solver for the duration of a block, so methods keep calling the one platform
solver.  Each bond dimension of the schedule is swept up to `n_sweeps` times, the first half
with a decreasing noise and the rest without, stopping early once a zero-noise sweep changes the
energy by less than `SWEEP_TOL`; its energy and discarded weight are those of its last sweep.  `extrapolate` fits the energy linearly against the discarded weight.

block2 is an optional dependency (`pip install 'velnor[dmrg]'`); it is imported when a solve
starts, so the rest of the package never needs it.
"""

import contextlib
import math
import os
import shutil
import tempfile
from dataclasses import dataclass, field

INSTALL_HINT = "pip install 'velnor[dmrg]'"
# Relative size of H - H^dagger (1-norms) above which an operator counts as non-Hermitian.
HERMITIAN_TOL = 1e-8
# Noise of the first half of each bond dimension's sweeps; the rest run without noise.
NOISES = (1e-4, 1e-5)
# A bond dimension's sweeps stop early once a zero-noise sweep changes the energy by less.
SWEEP_TOL = 1e-8
# Seed of block2's random initial state, so that runs are reproducible.
SEED = 1234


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
    """One DMRG solve: the figures of each bond dimension and the energy handed back."""

    n_spinorb: int
    n_elec: int
    bond_dims: list
    energies: list = field(default_factory=list)
    discarded_weights: list = field(default_factory=list)
    extrapolation: dict = None
    energy: float = None

    def to_dict(self):
        return {
            "n_spinorb": self.n_spinorb,
            "n_elec": self.n_elec,
            "bond_dims": [
                {"bond_dim": d, "energy": e, "discarded_weight": w}
                for d, e, w in zip(self.bond_dims, self.energies, self.discarded_weights)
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


def sweep_schedule(bond_dim, n_sweeps):
    """(bond dims, noises, Davidson thresholds) of the sweeps at one bond dimension: the first
    half with noise (NOISES in turn), the rest — at least one sweep — without."""
    n_sweeps = int(n_sweeps)
    if n_sweeps < 1:
        raise ValueError(f"dmrg_n_sweeps must be at least 1, got {n_sweeps}")
    noisy = n_sweeps // 2
    noises = [NOISES[min(i * len(NOISES) // max(noisy, 1), len(NOISES) - 1)] for i in range(noisy)]
    noises += [0.0] * (n_sweeps - noisy)
    return [int(bond_dim)] * n_sweeps, noises, [1e-10] * n_sweeps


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


def dmrg_solve(op, n_spinorb, n_elec, bond_dims, n_sweeps=16, extrapolate_energy=False):
    """Ground energy of `op` among the states of `n_elec` electrons on `n_spinorb` spin-orbitals,
    by DMRG at each of `bond_dims` in turn (each continuing from the previous state).

    Returns a DMRGSolve.  Its `energy` is the extrapolated energy when `extrapolate_energy` is
    set, otherwise the energy at the last bond dimension.  A clearly non-Hermitian operator is a
    ValueError; so are impossible counts and terms outside the spin-orbitals.
    """
    n_spinorb, n_elec = int(n_spinorb), int(n_elec)
    if not 0 < n_spinorb:
        raise ValueError(f"dmrg: n_spinorb must be positive, got {n_spinorb}")
    if not 0 <= n_elec <= n_spinorb:
        raise ValueError(f"dmrg: cannot place {n_elec} electrons in {n_spinorb} spin-orbitals")
    bond_dims = [int(d) for d in bond_dims]
    if not bond_dims or min(bond_dims) < 1:
        raise ValueError(f"dmrg_bond_dims must hold positive bond dimensions, got {bond_dims}")
    if extrapolate_energy and len(bond_dims) < 2:
        raise ValueError(f"dmrg_extrapolate needs at least two dmrg_bond_dims, got {len(bond_dims)}")
    terms = _read_terms(op, n_spinorb)
    diff, norm = nonhermitian_l1(terms)
    if diff > HERMITIAN_TOL * max(1.0, norm):
        raise ValueError(f"dmrg: the operator is not Hermitian (|H - H^dagger|_1 = {diff:.3e}, |H|_1 = {norm:.3e})")
    core = require_block2()
    complex_mode = any(abs(c.imag) > HERMITIAN_TOL * max(1.0, abs(c)) for _, c in terms)
    spin_projected = n_spinorb % 2 == 0 and _conserves_sz(terms)

    from block2 import Random

    Random.rand_seed(SEED)
    symm = core.SymmetryTypes.SZ if spin_projected else core.SymmetryTypes.SGF
    if complex_mode:
        symm = symm | core.SymmetryTypes.CPX
    scratch = tempfile.mkdtemp(prefix="velnor-dmrg-")  # private to this user (mode 0700)
    solve = DMRGSolve(n_spinorb, n_elec, bond_dims)
    try:
        driver = core.DMRGDriver(scratch=scratch, symm_type=symm, n_threads=_threads(), stack_mem=1 << 30)
        if spin_projected:
            driver.initialize_system(n_sites=n_spinorb // 2, n_elec=n_elec, spin=n_elec % 2)
        else:
            driver.initialize_system(n_sites=n_spinorb, n_elec=n_elec, spin=0)
        builder = driver.expr_builder()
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
        mpo = driver.get_mpo(builder.finalize(), iprint=0)
        ket = driver.get_random_mps(tag="KET", bond_dim=bond_dims[0], nroots=1)
        for d in bond_dims:
            bds, noises, thrds = sweep_schedule(d, n_sweeps)
            driver.dmrg(mpo, ket, n_sweeps=len(bds), bond_dims=bds, noises=noises, thrds=thrds,
                        tol=SWEEP_TOL, iprint=0)
            _, dws, energies = driver.get_dmrg_results()
            solve.energies.append(float(energies[-1][0].real if complex_mode else energies[-1][0]))
            solve.discarded_weights.append(float(dws[-1]))
        driver.finalize()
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
