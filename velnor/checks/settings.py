"""The settings a run reads: `READS` tells which runs read the keywords that not every run reads,
`set_aside` the values a run reads and then sets aside for another rule, and `unread_settings`
names the keywords an input sets that its run does not read or sets aside, for the note of
`velnor check` and the warnings of the report."""

from typing import NamedTuple, Optional

from velnor.solvers import OWN_SOLVER_METHODS, solver_name, solver_runs_block2, solver_unused

class Reads(NamedTuple):
    """Which runs read a keyword; a run reads it when every condition given holds.

    Attributes:
        methods: the methods that read it (None: every method).
        modes: the active-space modes in which it is read (None: every mode).
        solve: "asked" when only the methods that ask the run's solver read it, "dmrg" when only a
            DMRG solve of the run reads it (None: every run).
        shift: only a run that makes a BLISS shift (`bliss` final or inloop) reads it.
        never: nothing reads it.
        why: said where it is not read, in place of naming the readers.
    """

    methods: Optional[tuple] = None
    modes: Optional[tuple] = None
    solve: Optional[str] = None
    shift: bool = False
    never: bool = False
    why: str = ""


# The keywords that not every run reads, and the runs that read them (the methods' own settings as
# the methods read them; the active-space settings as problem construction reads them; the solver
# settings as the driver reads them).  A keyword not named here is read by every run.
READS = {
    "avas_aos": Reads(modes=("avas",)),
    "avas_threshold": Reads(modes=("avas",)),
    "n_act": Reads(modes=("manual",)),
    "n_act_elec": Reads(modes=("manual",)),
    "orbital_opt": Reads(modes=("avas", "manual"), why="every orbital is active, so CASSCF has nothing to optimise"),
    "oo_multistart": Reads(never=True, why="CASSCF starts once, from the chosen orbitals"),
    "n_generators": Reads(methods=("tamrin",)),
    "generator_pool": Reads(methods=("tamrin", "kessary", "ostrane")),
    "pool_tol": Reads(methods=("tamrin", "kessary", "ostrane")),
    "trunc_criterion": Reads(methods=("tamrin",)),
    "trunc_eps": Reads(methods=("tamrin",)),
    "trunc_budget": Reads(methods=("tamrin",)),
    "theta_mode": Reads(never=True, why="every TAMRIN angle is the closed-form one"),
    "checkpoints": Reads(methods=("tamrin",)),
    "bliss": Reads(methods=("tamrin",)),
    "bliss_generators": Reads(methods=("tamrin",), shift=True),
    "bliss_dress_m": Reads(methods=("tamrin",), shift=True),
    "bliss_poly_k": Reads(methods=("tamrin",), shift=True),
    "bliss_cap": Reads(methods=("tamrin",), shift=True),
    "bliss_spin": Reads(methods=("tamrin",), shift=True),
    "bliss_eps": Reads(methods=("tamrin",), shift=True),
    "selvo_n_comm": Reads(methods=("selvo",)),
    "selvo_band_lo": Reads(methods=("selvo",)),
    "selvo_band_hi": Reads(methods=("selvo",)),
    "selvo_externals_only": Reads(methods=("selvo",)),
    "selvo_max_body": Reads(methods=("selvo",)),
    "kessary_order": Reads(methods=("kessary",)),
    "kessary_residual_tol": Reads(methods=("kessary",)),
    "ccsd_n_comm": Reads(methods=("ostrane",)),
    "ccsd_max_body": Reads(methods=("ostrane",)),
    "orvex_hermitian": Reads(methods=("orvex",)),
    "orvex_pool": Reads(methods=("orvex",)),
    "orvex_max_iter": Reads(methods=("orvex",)),
    "orvex_res_tol": Reads(methods=("orvex",)),
    "solve_fci": Reads(methods=("kessary",), why="only kessary reads it; every other method always solves"),
    "downfold_solver": Reads(solve="asked", why="the method solves its own problem"),
    "dmrg_bond_dims": Reads(solve="dmrg"),
    "dmrg_n_sweeps": Reads(solve="dmrg"),
    "dmrg_extrapolate": Reads(solve="dmrg"),
    "lcu_norm": Reads(methods=("tamrin", "selvo", "kessary", "ostrane"),
                      why="the method returns no effective Hamiltonian"),
    "save_hamiltonian": Reads(methods=("tamrin", "selvo", "kessary", "ostrane"),
                              why="the method returns no effective Hamiltonian, so nothing is written"),
}


def _only(names, verb):
    listed = names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]
    return f"only {listed} {verb if len(names) == 1 else verb[:-1]} it"


def set_aside(key, rem):
    """Why the run of `rem` reads `key` but follows another rule than its value names, or None."""
    if key == "trunc_criterion" and rem.get("method") == "tamrin" and rem.get(key) == "budget":
        # TAMRIN's budget rule runs only with a budget above 0; otherwise the flat rule of trunc_eps.
        budget, eps = rem.get("trunc_budget", 0.0), rem.get("trunc_eps", 0.0)
        if not budget > 0:
            rule = f"by the flat rule, trunc_eps {eps:g}" if eps else f"nothing (trunc_eps {eps:g} too)"
            return (f"trunc_criterion budget is not used: trunc_budget is {budget:g}, not above 0, so TAMRIN "
                    f"truncates {rule}; set trunc_budget above 0 for the budget rule")
    return None


def unread_setting(key, rem):
    """Why the run of `rem` does not read `key` (or sets its value aside), or None when it does."""
    reads = READS.get(key)
    if reads is None:
        return set_aside(key, rem)
    method, mode = rem.get("method"), rem.get("active_space")
    if reads.never:
        return f"{key} is not used: nothing reads it ({reads.why})"
    if reads.methods is not None and method not in reads.methods:
        return f"{key} is not used by {method}: {reads.why or _only(reads.methods, 'reads')}"
    if reads.modes is not None and mode not in reads.modes:
        return (f"{key} is not used with active_space {mode}: "
                f"{reads.why or _only([f'active_space {m}' for m in reads.modes], 'reads')}")
    if reads.shift and rem.get("bliss", "off") == "off":
        return f"{key} is not used: bliss is off, so the run makes no BLISS shift"
    if reads.solve == "asked" and method in OWN_SOLVER_METHODS:
        # A solver other than the default has the driver's own warning.
        return None if solver_unused(rem) else f"{key} is not used by {method}: {reads.why}"
    if reads.solve == "dmrg" and not solver_runs_block2(rem) and not rem.get("solve_full_dmrg"):
        how = f"{method} solves its own problem" if solver_unused(rem) else f"downfold_solver {solver_name(rem)}"
        return f"{key} is not used: no solve of this run is a DMRG solve ({how}, solve_full_dmrg false)"
    return set_aside(key, rem)


def unread_settings(rem, set_keys):
    """One line for every keyword of `set_keys` (those the input sets) that the run of `rem` does
    not read, in the order of `set_keys`."""
    return [text for text in (unread_setting(key, rem) for key in set_keys) if text]
