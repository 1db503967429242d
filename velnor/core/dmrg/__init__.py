"""DMRG ground energies of active-space operators, with block2 (the optional extra velnor[dmrg]).

Modules, one per idea:
    solve          `dmrg_solve` and its record `DMRGSolve`: the sector and spin of the state, the
                   search for a state of the spin asked for, the memory block2 gets; `DMRGSolver`
                   and `solving_with`, which route `velnor.core.analysis.fci_energy` to it
    start          the first state: several states swept together at a small bond dimension of
                   its own, the lowest handed on
    sweeps         the schedule's sweeps of each bond dimension, and the check of the last one
                   from its state (a compression below it, a probe above it)
    verdict        `bond_dim_verdict`: whether the energy is converged in the bond dimension, and
                   the check that a solve adds for it (`check_bond_dim`)
    extrapolation  the fit to zero discarded weight, when it is the energy and when it is in doubt
    mpo            the operator's terms read and checked, its Hermitian part, and its
                   matrix-product operator
    scratch        the private scratch folder: signals while it exists, its removal, a full disk
    loading        importing block2, or one line that says why it cannot be

The names below are the package's own, for the driver, the solvers, the report, the checks, the
tests and the benchmarks.
"""

from velnor.core.dmrg.extrapolation import (DW_ROUNDING, EXTRAPOLATION_MAX_DW, INTERVAL_TOL, extrapolate,
                                            extrapolated, extrapolation_doubts, extrapolation_unused, lowest_index,
                                            lowest_variational, no_fit)
from velnor.core.dmrg.loading import INSTALL_HINT, DMRGUnavailable, require_block2
from velnor.core.dmrg.mpo import _add_terms, _finalized, _read_terms, hermitian_part
from velnor.core.dmrg.solve import (MAX_BOND_DIM, MAX_ROOTS, SEED, DMRGSolve, DMRGSolver, _stack_bytes, dmrg_solve,
                                    solving_with)
from velnor.core.dmrg.start import START_BOND_DIM, START_ROOTS, START_SWEEPS
from velnor.core.dmrg.sweeps import (CHECK_SWEEPS, DAVIDSON_TOL, MAX_SWEEPS, NOISES, SWEEP_TOL, _noises, _Sweeps,
                                     sweep_schedule)
from velnor.core.dmrg.verdict import (BOND_DIM_TOL, bond_dim_verdict, check_bond_dim, energy_rows, last_above,
                                      whole_space_bond_dim)
