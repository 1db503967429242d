"""The first state of a solve, from which its schedule sweeps.

The MPS starts random at START_BOND_DIM — its own bond dimension, whatever the schedule's first
one — with START_ROOTS states swept together (block2's state-averaged sweeps), found by an
unpreconditioned Krylov eigensolver, until their energies settle; when several lie within
START_GAP of the lowest, each of those is then swept alone at that bond dimension, and the lowest
of these goes on (else the lowest as the states together left it).  A single-state start can
settle on an excited state.  From a random state block2's default eigensolver (Olsen-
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
shared out among threads on a busy machine.  A start that ends above the sector's reference
determinant hands on that determinant instead (see `velnor.core.dmrg.sweeps`).
"""

import contextlib

# The states the start keeps, its bond dimension and its threads.
START_ROOTS = 3
START_BOND_DIM = 16
START_THREADS = 1
# Eigensolver threshold (squared residual norm) of the start's Krylov solves.
START_TOL = 1e-6
# The start sweeps its states, together and then each alone, until the energy changes by less than
# START_CONV, at most START_SWEEPS times.
START_CONV = 1e-5
START_SWEEPS = 8
# States swept together whose energies lie further above the lowest one's are not swept alone.
START_GAP = 0.02


def first_state(sweeps):
    """The first state of `sweeps` (a `_Sweeps`) and its bond dimension: START_ROOTS states swept
    together from a random state; those within START_GAP of the lowest of them each swept alone
    when there are several, and the lowest handed on; the reference determinant (bond dimension
    1) instead when that one lies above it."""
    with _block2_threads(START_THREADS):
        together = sweeps.driver.get_random_mps(tag=f"{sweeps.tag}START", bond_dim=START_BOND_DIM,
                                                nroots=START_ROOTS)
        energies = _settle(sweeps, together, noisy=True)
        near = [root for root, e in enumerate(energies) if e < min(energies) + START_GAP]
        best = None
        for root in near:
            ket = sweeps.driver.split_mps(together, root, f"{sweeps.tag}KET{root}")
            energy = _settle(sweeps, ket, noisy=False)[0] if len(near) > 1 else energies[root]
            if best is None or energy < best[0] - START_CONV:
                best = (energy, ket)
    energy, ket = best
    if sweeps._above_reference(energy):
        return sweeps._copy(sweeps.reference), 1
    return ket, START_BOND_DIM


def _settle(sweeps, mps, noisy):
    """Sweep `mps` (its states together) at START_BOND_DIM until the energy moves by less than
    START_CONV, at most START_SWEEPS times, the first sweep with the schedule's first noise when
    `noisy`; returns every state's energy of the last sweep."""
    noises = [0.0] * START_SWEEPS
    if noisy:
        noises[0] = sweeps.phases[0][1]  # the noise of the schedule's first sweep
    return sweeps._call(mps, START_BOND_DIM, noises, start=True)[2]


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
