"""Whether a DMRG energy is converged in the bond dimension.

Converged sweeps are not a converged energy, and a small discarded weight alone is no evidence
either: a state stuck at a small bond dimension discards next to nothing, a weight at rounding
level included (H2/6-31G (2e, 4o) at 0.74 Angstrom and D 2: 4e-19, 8.2 mHa above the exact
energy; OH/STO-3G (5e, 4o) at 0.97 Angstrom and D 2: 0, 0.47 mHa above; O2/6-31G (8e, 8o) triplet
at 1.21 Angstrom and D 4: 8e-6, 61 mHa above).  Nor is a large one evidence against: block2's
two-site discarded weight bounds no variational energy's error (H10 at 2.2 Angstrom, STO-3G
(10e, 10o), D 250: a weight of 2.9e-2 at 0.59 mHa above FCI).

`bond_dim_verdict` judges the bond dimension D the energy comes from (that of the lowest
variational energy: the last one unless a later one ended above an earlier one, or the check of
the last one where that lies lower still), and with an extrapolation that is the energy every one
the fit uses.  A last bond dimension that ended more than BOND_DIM_TOL above a larger one whose
energy is the solve's is not converged, which `last_above` says; it says nothing of D, which
holds more.  "converged" needs one of, and names it:
  - D holds the whole space of the sector (`whole_space_bond_dim`);
  - D discarded a weight at rounding level (at most DW_ROUNDING) and the check at twice D (at most
    the whole space) from its state (`check_bond_dim`) lowers the energy by at most BOND_DIM_TOL:
    a state that D holds back falls at once there;
  - the energy lies within BOND_DIM_TOL of a solve at a bond dimension of at least 2 and at most
    D / 2 (the largest such one: of the schedule, or the check the solve adds when the schedule
    has none, a compression of D's state whose energy lies at or above that bond dimension's best).
It is "not converged" only on evidence that D's energy lies above what the run itself reached or
must reach: the energy rose from a smaller bond dimension (which a larger one can only lower), or
D is 1 (a product state, whose discarded weight says nothing); a check above D that lowers the
energy is the energy itself.  Otherwise it is "not tested", and its reasons say what would
decide it.  A smaller bond dimension far above D says nothing about D: its energy, or that of a
compression of D's state, can lie far above a converged one's (N2/STO-3G (6e, 6o) at
1.1 Angstrom, D 20, 24: exact to 1e-9 Ha, the check at 12 4.2 mHa higher, a solve of its own at
12 7.6 mHa; sweeping the check on until it converged moved it by less than 1e-7 Ha).
"""

import itertools
import math

from velnor.core.dmrg.extrapolation import DW_ROUNDING, extrapolated
from velnor.core.dmrg.sweeps import SWEEP_TOL

# The energy of a bond dimension counts as converged when it lies at most this much from a solve
# at half that bond dimension or less.
BOND_DIM_TOL = 1e-3

PRODUCT = ("D 1 is a product state, which holds no correlation between sites and whose discarded weight says "
           "nothing")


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


def check_bond_dim(bond_dims, whole, discarded_weight):
    """The bond dimension at which a solve checks the last of `bond_dims`, which discarded
    `discarded_weight`, in a space held whole from bond dimension `whole`; None when it needs no
    check or none can tell.  A last one that holds the whole space, or that is 1, needs none.  One
    that discarded a weight at rounding level is checked above it, at twice it (at most `whole`).
    Otherwise it is checked at half of it, when the schedule holds no bond dimension from 2 to
    that half and the half is 2 or more."""
    last = bond_dims[-1]
    if last >= whole or last == 1:
        return None
    if float(discarded_weight) <= DW_ROUNDING:
        return min(2 * last, whole)
    half = last // 2
    if half < 2 or any(2 <= d <= half for d in bond_dims[:-1]):
        return None
    return half


def energy_rows(solve):
    """The rows of a solve (a `DMRGSolve.to_dict()`) that its energy comes from: every one for an
    extrapolation that is the energy, the check for an energy that is the check's, else the one of
    "energy_bond_dim" (the last one when it names none)."""
    rows = list(solve.get("bond_dims") or ())
    if solve.get("energy_from") == "check" and solve.get("check"):
        return [solve["check"]]
    if extrapolated(solve.get("extrapolation")) or not rows:
        return rows
    at = solve.get("energy_bond_dim")
    return [next((r for r in reversed(rows) if r["bond_dim"] == at), rows[-1])]


def last_above(solve):
    """What a solve (a `DMRGSolve.to_dict()`) says of its last bond dimension when its energy
    comes from a larger bond dimension that lies more than BOND_DIM_TOL below it (an earlier one of
    a schedule that falls, 48 then 8, or the check above it): the last one is not converged in the
    bond dimension.  None otherwise; a larger one above a smaller one's energy is the verdict's
    rise."""
    rows = list(solve.get("bond_dims") or ())
    if not rows or extrapolated(solve.get("extrapolation")):
        return None
    row, last = energy_rows(solve)[-1], rows[-1]
    lowered = float(last["energy"]) - float(row["energy"])
    if row is last or last["bond_dim"] >= row["bond_dim"] or lowered <= BOND_DIM_TOL:
        return None
    return (f"its last bond dimension, D {last['bond_dim']}, is not converged in the bond dimension: "
            f"{_named(row, solve.get('check'), last['bond_dim'])} lies {_mha(lowered)} lower, more than "
            f"{BOND_DIM_TOL * 1e3:g} mHa, and its energy is the solve's")


def _mha(energy):
    return f"{energy * 1e3:.3f} mHa"


def bond_dim_verdict(solve):
    """Whether the energy of a solve (a `DMRGSolve.to_dict()`) is converged in the bond dimension
    (see the top of this file): (verdict, reasons), the verdict "converged", "not converged" or
    "not tested" and the reasons naming the bond dimensions: for "converged" its evidence, for
    "not tested" also what would decide it."""
    rows = list(solve.get("bond_dims") or ())
    if not rows:
        return "converged", []
    used = energy_rows(solve)
    row = used[-1]
    d, energy, weight = row["bond_dim"], float(row["energy"]), float(row["discarded_weight"])
    # the check is the last bond dimension's: evidence about it, or the energy itself
    check, last = solve.get("check"), rows[-1]["bond_dim"]
    own = check if row is rows[-1] else None
    this = _named(row, check, last)
    compared = [r for r in rows if r is not row] + ([own] if own and own["bond_dim"] < d else [])
    rose = [r for r in compared if r["bond_dim"] < d and float(r["energy"]) < energy - SWEEP_TOL]
    rose += [r for r in rows if r["bond_dim"] > d and float(r["energy"]) > energy + SWEEP_TOL]
    if rose:
        return "not converged", [_rise_text(r, row, check, last) for r in rose]
    whole = whole_space_bond_dim(solve["n_spinorb"], solve["n_elec"], solve.get("two_sz"))
    if d >= whole:
        return "converged", [f"{this} holds the whole space of the sector (from D {whole})"]

    if any(r["bond_dim"] == 1 for r in used):
        return "not converged", [PRODUCT]
    # a check above D that lowered the energy would be the energy itself (DMRGSolve.choose_energy)
    probe = own if own and own["bond_dim"] > d else None
    if weight <= DW_ROUNDING and probe is not None:
        lowered = energy - float(probe["energy"])
        return "converged", [f"D {d} discarded a weight of {weight + 0.0:.1e}, rounding of the density matrix, and "
                             f"{_named(probe, check, last)} lowered the energy by {_mha(lowered)}, at most "
                             f"{BOND_DIM_TOL * 1e3:g} mHa: a state that D {d} held back would fall there"]
    halves = [r for r in compared if 2 <= r["bond_dim"] <= d // 2]
    half = max(halves, key=lambda r: r["bond_dim"]) if halves else None
    decider = _decider(d, whole, scheduled=row is not check)
    if half is None:
        return "not tested", [f"{this} does not hold the whole space (D {whole} would), and no solve at a bond "
                              f"dimension of at least 2 and at most half of it shows its energy converged; a small "
                              f"discarded weight does not: a state stuck at a small bond dimension discards next to "
                              f"nothing", decider]
    change = max(float(half["energy"]) - energy, 0.0)  # below it by at most SWEEP_TOL: no change
    if change <= BOND_DIM_TOL:
        return "converged", [f"the energy lies {_mha(change)} below {_named(half, check, last)}, within "
                             f"{BOND_DIM_TOL * 1e3:g} mHa, and a larger bond dimension can only lower it"]
    return "not tested", [f"the energy lies {_mha(change)} below {_named(half, check, last)}, more than "
                          f"{BOND_DIM_TOL * 1e3:g} mHa: a smaller bond dimension's energy can lie far above a converged "
                          f"one's, so the change shows no error of {this}", decider]


def _decider(d, whole, scheduled=True):
    """What would decide the verdict of D `d` in a space held whole from bond dimension `whole`
    (`scheduled`: a bond dimension of the schedule, not the check's)."""
    larger = min(2 * d, whole)
    solves = f"a solve at D {larger} after D {d}" if scheduled else f"solves at D {d} and then at D {larger}"
    return (f"{solves} in dmrg_bond_dims would decide it: within {BOND_DIM_TOL * 1e3:g} mHa "
            f"of D {d} it is converged, more than {BOND_DIM_TOL * 1e3:g} mHa lower D {d} was not")


def _named(r, check, last):
    """A solve by its bond dimension, and the check as the check of the last bond dimension, D
    `last` (a compression of its state below it, a probe from it above it)."""
    if r is not check:
        return f"D {r['bond_dim']}"
    if r["bond_dim"] < last:
        return f"D {r['bond_dim']} (its check, a compression of the state of D {last})"
    return f"its check at D {r['bond_dim']} from the state of D {last}"


def _rise_text(other, row, check, last):
    small, large = sorted((other, row), key=lambda r: r["bond_dim"])
    return (f"the energy rose by {_mha(float(large['energy']) - float(small['energy']))} from "
            f"{_named(small, check, last)} to D {large['bond_dim']}, though a larger bond dimension holds "
            f"every state of a smaller one")
