"""Keyword values against their types where the checks compare them, and against their ranges:
finite thresholds, thresholds within their ranges, the SELVO band, counts within their practical
bounds, body caps, bond dimensions, checkpoints, the shift family, and the output paths."""

import math
import numbers

from velnor.checks.base import CheckError, shown
from velnor.checks.outputs import OUTPUT_KEYWORDS, check_output_path
from velnor.checks.sizes import MAX_SHIFT_SPIN_ORBITALS
from velnor.core.dmrg import MAX_BOND_DIM

# The keywords that are floating-point thresholds: a non-finite value is refused, except where a
# NaN has a meaning of its own: a NaN `pool_tol` keeps every generator, a NaN `trunc_budget`
# drops nothing.
FLOAT_THRESHOLDS = ("avas_threshold", "pool_tol", "trunc_eps", "trunc_budget", "bliss_eps", "selvo_band_lo",
                    "selvo_band_hi", "kessary_residual_tol", "orvex_res_tol")
NAN_KEPT = ("pool_tol", "trunc_budget")
# Powers, and thresholds below which terms are dropped: 0 drops nothing, and so would any value
# below it, so a negative value is a slip.
NON_NEGATIVE = ("bliss_dress_m", "bliss_poly_k", "trunc_eps", "bliss_eps")

# Practical bounds of the counts.  A run that reached one would not end in any useful time, so
# a larger value is a slip of the keyboard, not a request; a count beyond the interpreter's
# integers would otherwise be clamped silently.
MAX_ITERATIONS = 10**6
# Beyond order 170 the series weight 1/n! is 0 in double precision: later orders add nothing.
MAX_SERIES_ORDER = 170
# Sweeps per bond dimension: one converges in tens, and the sweeps stop once converged.
MAX_SWEEPS = 1000
# A molecular Hamiltonian is two-body: a body cap below 2 cuts the Hamiltonian itself.
MIN_BODY_CAP = 2
# The BLISS shift module caps the powers of (N - Ne) at the operator's spin-orbital count, which is
# at most 64 there: a larger count asks for nothing more.
MAX_BLISS_POWER = MAX_SHIFT_SPIN_ORBITALS
# Integer keywords and their ranges (low, high, what the bound is): a `*_n_comm` or `*_max_body`
# keyword is checked by its suffix (below), so a new one is covered without an entry here.
INT_RANGES = {
    "verbose": (0, 2, "0 quiet, 1 normal, 2 debug"),
    "n_generators": (0, MAX_ITERATIONS, "a practical bound on the generator applications"),
    "orvex_max_iter": (0, MAX_ITERATIONS, "a practical bound on the iterations"),
    "dmrg_n_sweeps": (1, MAX_SWEEPS, "sweeps per bond dimension; they stop once converged"),
    "bliss_dress_m": (0, MAX_BLISS_POWER, "the shift takes powers of (N - Ne) up to its 64 spin-orbitals"),
    "bliss_poly_k": (0, MAX_BLISS_POWER, "the shift takes powers of (N - Ne) up to its 64 spin-orbitals"),
}
SERIES_ORDER_RANGE = (0, MAX_SERIES_ORDER, "beyond order 170 the weight 1/n! is 0 in double precision")
# The one excitation order KESSARY folds.
KESSARY_ORDERS = (2,)
# Floating-point keywords and their ranges (low, high, what the bound is), both bounds included.
FLOAT_RANGES = {
    "avas_threshold": (0, 1, "AVAS keeps the orbitals whose weight on avas_aos, a number between 0 and 1, exceeds "
                             "it"),
}


# The types the checks compare, by registry type: a number where the parser would have converted
# one.  (A Calculation built by `from_blocks` keeps its values as given.)
CHECKED_TYPES = {"int": (numbers.Integral, "an integer"), "float": (numbers.Real, "a number"),
                 "int_list": (numbers.Integral, "a list of integers")}


def check_value_types(rem):
    """Refuse, with a TypeError that names the keyword and the type it takes, a value of another
    type than its keyword's where the checks compare it (an unconverted text such as "2"); None
    stands for a value not given."""
    from velnor.input.keywords import KEYWORDS

    for key, value in rem.items():
        kw = KEYWORDS.get(key)
        if value is None or kw is None or kw.dtype not in CHECKED_TYPES:
            continue
        kind, wanted = CHECKED_TYPES[kw.dtype]
        if kw.dtype.endswith("_list"):
            fits = isinstance(value, (list, tuple)) and all(isinstance(item, kind) for item in value)
        else:
            fits = isinstance(value, kind)
        if not fits:
            raise TypeError(f"keyword '{key}' takes {wanted} ({kw.dtype}), got {type(value).__name__} {shown(value)}; "
                            "convert the values of a Calculation with velnor.input.keywords.coerce_value")


def check_keyword_values(rem):
    """Refuse keyword values that cannot give a meaningful result."""
    multiplicity = rem.get("multiplicity", 1)
    if multiplicity < 1:
        raise CheckError(f"multiplicity must be at least 1 (2S + 1), got {multiplicity}", ["multiplicity"])
    for key in FLOAT_THRESHOLDS:
        value = rem.get(key)
        if not isinstance(value, float) or math.isfinite(value):
            continue
        if math.isnan(value) and key in NAN_KEPT:
            continue
        raise CheckError(f"{key} must be a finite number, got {value}", [key])
    for key, (low, high, why) in FLOAT_RANGES.items():
        value = rem.get(key)
        if _real_value(value) and not low <= value <= high:
            raise CheckError(f"{key} must lie between {low} and {high} ({why}), got {shown(value)}", [key])
    check_band(rem)
    for key in NON_NEGATIVE:
        value = rem.get(key)
        if _real_value(value) and value < 0:
            raise CheckError(f"{key} must not be negative, got {value}", [key])
    check_counts(rem)
    check_shift_family(rem)
    for key in OUTPUT_KEYWORDS:
        if rem.get(key):
            check_output_path(rem[key], key)


def check_shift_family(rem):
    """Refuse a BLISS shift family TAMRIN does not build, and the in-loop shift by the hterms
    family: shifting the full-space operator by it can move the downfolded energy (the external
    projection does not annihilate it), so TAMRIN takes only the dressed family in the loop."""
    mode, family = rem.get("bliss", "off"), rem.get("bliss_generators", "dressed")
    if mode != "off" and family not in ("dressed", "hterms"):
        raise CheckError(f"bliss_generators: unknown shift family {shown(family)}; choose from ('dressed', 'hterms')",
                         ["bliss_generators", "bliss"])
    if rem.get("method") == "tamrin" and mode == "inloop" and family != "dressed":
        raise CheckError(f"bliss inloop takes bliss_generators dressed only, got {shown(family)}: the hterms shift "
                         "family can perturb the downfolded active energy through the external projection; use "
                         "bliss final for the hterms family", ["bliss_generators", "bliss"])


def _int_value(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _real_value(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def check_band(rem):
    """Refuse a SELVO band whose lower bound lies above its upper one: SELVO folds the doubles with
    selvo_band_lo <= |amplitude| < selvo_band_hi, so nothing would be folded (equal bounds are the
    empty band asked for on purpose)."""
    low, high = rem.get("selvo_band_lo"), rem.get("selvo_band_hi")
    if _real_value(low) and _real_value(high) and low > high:
        raise CheckError(f"selvo_band_lo {shown(low)} lies above selvo_band_hi {shown(high)}: SELVO folds the doubles "
                         "with selvo_band_lo <= |amplitude| < selvo_band_hi, so selvo_band_lo must be at most "
                         "selvo_band_hi", ["selvo_band_lo", "selvo_band_hi"])


def check_counts(rem):
    """Refuse counts outside their range: negative counts, counts beyond a practical bound, body
    caps below the Hamiltonian's two bodies, bond dimensions beyond block2's integers, excitation
    orders KESSARY does not fold.  Each message names the keyword and its limit."""
    for key, value in rem.items():
        if not _int_value(value):
            continue
        if key.endswith("_max_body") and value < MIN_BODY_CAP:
            raise CheckError(f"{key} must be at least {MIN_BODY_CAP} (the molecular Hamiltonian is two-body), "
                             f"got {shown(value)}", [key])
        bounds = SERIES_ORDER_RANGE if key.endswith("_n_comm") else INT_RANGES.get(key)
        if bounds is not None:
            low, high, why = bounds
            if not low <= value <= high:
                raise CheckError(f"{key} must lie between {low} and {high} ({why}), got {shown(value)}", [key])
    check_checkpoints(rem)
    for value in rem.get("dmrg_bond_dims") or ():
        if _int_value(value) and not 1 <= value <= MAX_BOND_DIM:
            raise CheckError(f"dmrg_bond_dims: bond dimension {shown(value)} is outside 1 to {MAX_BOND_DIM} "
                             "(block2 holds bond dimensions as 32-bit integers)", ["dmrg_bond_dims"])
    order = rem.get("kessary_order", KESSARY_ORDERS[0])
    if order not in KESSARY_ORDERS:
        raise CheckError(f"kessary_order must be {' or '.join(map(str, KESSARY_ORDERS))} "
                         f"(KESSARY folds doubles only), got {shown(order)}", ["kessary_order"])


def check_checkpoints(rem):
    """Refuse a checkpoint that no rotation reaches: TAMRIN solves after rotations 1 to
    n_generators, so a count outside them would be dropped silently."""
    last = rem.get("n_generators")
    if not _int_value(last):
        return
    for value in rem.get("checkpoints") or ():
        if _int_value(value) and not 1 <= value <= last:
            raise CheckError(f"checkpoints: {shown(value)} is outside 1 to n_generators {last} "
                             "(a checkpoint counts the rotations made)", ["checkpoints", "n_generators"])
