"""The solvers of an effective Hamiltonian, one per value of the keyword `downfold_solver`.

Methods ask `velnor.core.analysis.fci_energy` for every exact solve; for the length of a run the
driver routes that entry point to the solver the settings name (`velnor.core.dmrg.solving_with`),
telling it the spin the multiplicity names (`two_s`).  Every solver looks for one state, defined
once in `velnor.core.analysis` (its module docstring): the lowest state of that spin, of any
spatial symmetry, in the block 2Sz = 2S of an Sz-conserving operator (of mostly that spin where
the operator breaks S^2 slightly), the lowest state of the whole electron sector otherwise; the
DMRG solver takes the same sector rule from `analysis._sector`.  Each solver keeps the figures of
its solves (energy, spin asked, sector, <S^2>) for the report.  A solve whose state does not have
the spin it asked for says so in one warning text (`velnor.states.spin_warning`), issued by the
solve itself: the driver's solves (`velnor.driver.ToldSolves`), `fci_energy` and `dmrg_solve`
called with a spin, and Ostrane's own solve.
`SOLVERS` maps each keyword value of `downfold_solver` to its `Solver`; the driver reads it, and
`solver_name`, `solver_unused` and `solver_runs_block2` tell, for the driver and for the table of
unread settings (`velnor.checks.settings`), which solver a run's settings reach.
"""

from dataclasses import dataclass
from typing import Callable, Optional


@dataclass(frozen=True)
class Solver:
    """One solver of the effective Hamiltonian.

    Attributes:
        make: the run's solver from its `$rem` settings: a callable with `fci_energy`'s arguments
            that returns the energy and keeps the figures of each solve in `solves` (objects with a
            `to_dict()`).
        solve: how one of its solves is told to the progress listener.
        engine: what the report's solver line adds after the name (None: the name alone).
        block2: whether it runs on block2, the optional extra velnor[dmrg], so that block2 and
            the DMRG settings are checked before any work.
        holds_sector: whether it keeps vectors over every determinant of the electron sector, so
            that a sector the memory cannot hold is refused before the method starts.
    """

    make: Callable
    solve: str
    engine: Optional[str]
    block2: bool
    holds_sector: bool


def require_sector_memory(n_spinorb, n_elec, hint="use downfold_solver dmrg or a smaller active space (n_act)",
                          sz_sector=True, n_alpha=None):
    """Refuse an exact solve of `n_elec` electrons on `n_spinorb` spin-orbitals that cannot fit; `hint`
    ends the message.  The sector as `velnor.memory.sector_dimension` takes it."""
    from velnor import memory

    memory.require_memory(
        memory.sector_solve_bytes(n_spinorb, n_elec, sz_sector, n_alpha),
        f"the exact solve of {n_elec} electrons on {n_spinorb} spin-orbitals "
        f"({memory.sector_dimension(n_spinorb, n_elec, sz_sector, n_alpha)} determinants)",
        hint)


def block_alpha(n_elec, two_s):
    """The alpha electrons of the block 2Sz = 2S that a solve of the spin `two_s` works in, or None
    (the reference's block) when no spin, or no spin that `n_elec` electrons can have, is named."""
    if isinstance(two_s, int) and isinstance(n_elec, int) and 0 <= two_s <= n_elec and (n_elec - two_s) % 2 == 0:
        return (n_elec + two_s) // 2
    return None


def exact_solve(op, n_spinorb, n_elec, two_s=None):
    """The exact state (`velnor.core.analysis._exact_state`'s figures), refused up front when the
    sector cannot fit; a MemoryError on the way names the sector."""
    from velnor.core import analysis

    # Counts the sector solve refuses reach it and get its own message.
    if isinstance(n_spinorb, int) and isinstance(n_elec, int) and 0 <= n_elec <= n_spinorb:
        require_sector_memory(n_spinorb, n_elec, n_alpha=block_alpha(n_elec, two_s))
    try:
        # The unrouted solve: while this function serves fci_energy, fci_energy would call it again.
        return analysis._exact_state(op, n_spinorb, n_elec, two_s=two_s)
    except MemoryError as exc:
        raise MemoryError(f"out of memory in the exact solve of {n_elec} electrons on {n_spinorb} "
                          f"spin-orbitals" + (f": {exc}" if str(exc) else "")) from exc


@dataclass
class ExactSolve:
    """One exact solve: its counts and the figures of the state found."""

    n_spinorb: int
    n_elec: int
    figures: dict

    def to_dict(self):
        return {"n_spinorb": self.n_spinorb, "n_elec": self.n_elec, **self.figures}


class ExactSolver:
    """A callable with `fci_energy`'s arguments that solves exactly and keeps every solve."""

    def __init__(self):
        self.solves = []

    def __call__(self, op, n_spinorb, n_elec, two_s=None):
        figures = exact_solve(op, n_spinorb, n_elec, two_s)
        self.solves.append(ExactSolve(n_spinorb, n_elec, figures))
        return figures["energy"]


def _dmrg_solver(rem):
    from velnor.core.dmrg import DMRGSolver

    return DMRGSolver(rem.get("dmrg_bond_dims"), rem.get("dmrg_n_sweeps", 16), rem.get("dmrg_extrapolate", False))


SOLVERS = {
    "fci": Solver(make=lambda rem: ExactSolver(), solve="exact solve", engine=None, block2=False, holds_sector=True),
    "dmrg": Solver(make=_dmrg_solver, solve="DMRG solve", engine="block2 DMRG", block2=True, holds_sector=False),
}

# The solver of a run that names none.
DEFAULT_SOLVER = "fci"


# Methods that solve their own problem and never ask the platform solver (`fci_energy`) for a
# solve: ORVEX its projective equations, Ostrane the non-Hermitian eigenproblem of its operator.
OWN_SOLVER_METHODS = ("ostrane", "orvex")


def solver_name(rem):
    """The solver `downfold_solver` names; the one place the run reads the keyword."""
    return rem.get("downfold_solver", DEFAULT_SOLVER)


def solver_unused(rem):
    """Whether a solver other than the default is asked for by a method that never uses the platform
    solver."""
    return solver_name(rem) != DEFAULT_SOLVER and rem.get("method") in OWN_SOLVER_METHODS


def solver_runs_block2(rem):
    """Whether the run's solves go to a block2 solver: one the settings name and the method uses."""
    return SOLVERS[solver_name(rem)].block2 and not solver_unused(rem)
