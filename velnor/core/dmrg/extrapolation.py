"""The extrapolation of a solve's energies to zero discarded weight, and when it is the energy.

`extrapolate` fits the energy of the schedule's bond dimensions linearly against their discarded
weights (not the check's: a few sweeps from the last state, no point of that line).  The fit is
the solve's energy unless `extrapolation_unused` gives a reason, and then the energy is the lowest
variational energy of the schedule (`lowest_variational`), the fit standing beside it with that
reason:
  - the last bond dimension holds the whole space of the sector, or discarded a weight at rounding
    level (at most DW_ROUNDING): the line's value at zero weight differs from its energy only by
    the scatter of the other points (OH/STO-3G (5e, 4o) at 0.97 Angstrom after two TAMRIN
    rotations, D 2, 4, 8, 16, the last three exact to 1e-12 Ha: a fit 10.5 mHa above them);
  - the fit lies above the lowest variational energy: every variational energy is an upper bound
    to the exact one, so such a fit is plainly worse than that point (N2/6-31G (10e, 8o) at
    1.1 Angstrom, D 16, 24, 32, 48: the fit 0.588 mHa above the exact energy, D 48 0.012 mHa);
  - the fit is no reliable estimate (`extrapolation_doubts`): a fitted bond dimension discarded
    more than EXTRAPOLATION_MAX_DW, where the energy is no longer linear in the weight (H10 at
    2.2 Angstrom, STO-3G (10e, 10o), D 20, 40, 80: the fit 161 mHa below FCI, D 80 65.8 mHa
    above it); the line passes through two points and has no interval; its whole 95% interval
    lies below the lowest variational energy, a correction larger than the interval allows; or
    its interval reaches the lowest variational energy and is wider than INTERVAL_TOL, so that
    the points cannot tell the fit from that energy, and a fit anywhere in so wide an interval
    can lie far below the exact energy (N2/STO-3G (6e, 6o) at 1.1 Angstrom, D 2, 4, 8, 16: the
    fit +/- 86 mHa and 41 mHa below the exact energy).
Points that cannot be fitted at all (equal discarded weights, every one 0 say, under energies that
differ) leave no line: the lowest variational energy is the energy, and the extrapolation says why
(`no_fit`).
"""

import math

from velnor.core.dmrg.sweeps import SWEEP_TOL

# The energy of a truncated state exceeds the exact one linearly in the discarded weight only while
# that weight is small.  Measured against FCI: on N2 at 2.0 Angstrom, fits of weights from 1e-3 to
# 0.17 landed 5 to 48 mHa away (STO-3G, 6-31G); on H2O/6-31G, fits of weights below 3.5e-4 kept
# within 4 mHa.  A fit of larger weights is no estimate of the energy, and the report says so.
EXTRAPOLATION_MAX_DW = 1e-3
# A discarded weight at most this is rounding of the density matrix's eigenvalues: bond dimensions
# that hold the state whole discard 1e-28 to 1e-17, and at slopes of a few Ha per unit weight
# (N2/6-31G (10e, 8o), D 8 and 16: 5 to 9 Ha) such a weight stands for far less than SWEEP_TOL.
DW_ROUNDING = 1e-12
# A fit whose 95% interval reaches the lowest variational energy is one the points cannot tell from
# it; within this half-width (the tolerance of an energy converged in the bond dimension) either is
# as good, beyond it the fit could lie anywhere in the interval, far below the exact energy too.
INTERVAL_TOL = 1e-3


def extrapolate(discarded_weights, energies):
    """Linear fit E = E0 + slope * dw over (discarded weight, energy) points.

    Returns a dict with "energy" (E0, the energy at zero discarded weight), "slope", "points",
    "std_error" and "ci95" (a (low, high) pair from Student's t with n - 2 degrees of freedom).
    With exactly two points the line passes through both and no interval can be given
    ("std_error" and "ci95" are None, "note" says why).  Points of one state (equal discarded
    weights, energies within SWEEP_TOL: every bond dimension holds the state whole) give that
    energy, with an interval of no width.  Fewer than two points, or points whose discarded
    weights are all equal while their energies differ, cannot be fitted: ValueError.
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
        if max(y) - min(y) <= SWEEP_TOL:
            return {"energy": y[-1], "slope": 0.0, "points": n, "std_error": 0.0, "ci95": (y[-1], y[-1]),
                    "note": "every bond dimension holds the same state: nothing to extrapolate"}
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


def no_fit(bond_dims, discarded_weights, energies):
    """The extrapolation of points that `extrapolate` cannot fit (equal discarded weights under
    energies that differ): no line, "note" saying why."""
    weights = sorted({float(w) + 0.0 for w in discarded_weights})
    said = f"a weight of {weights[0]:.1e}" if len(weights) == 1 else "equal weights"
    return {"energy": None, "slope": None, "points": len(energies), "std_error": None, "ci95": None,
            "note": f"every bond dimension ({', '.join(f'D {d}' for d in bond_dims)}) discarded {said} while their "
                    f"energies differ, so no line through them can be fitted"}


def extrapolation_unused(fit, bond_dims, discarded_weights, energies, whole):
    """Why the extrapolation `fit` of these bond dimensions' points cannot be the solve's energy, in
    a space held whole from bond dimension `whole`; None when it can be.  A `fit` without a line
    (`no_fit`) never can."""
    last, weight = bond_dims[-1], float(discarded_weights[-1])
    if last >= whole:
        return (f"D {last} holds the whole space of the sector (from D {whole}), so its energy is the exact one "
                f"and there is nothing to extrapolate")
    if weight <= DW_ROUNDING:
        return (f"D {last} discarded a weight of {weight + 0.0:.1e}, rounding of the density matrix (at most "
                f"{DW_ROUNDING:g}), so the discarded weights carry nothing to extrapolate")
    lowest, bond_dim = lowest_variational(bond_dims, energies)
    if fit["energy"] is None:
        return (f"the lowest variational energy, {lowest:.10f} Ha at D {bond_dim}, is an upper bound to the exact "
                f"energy")
    if fit["energy"] > lowest + SWEEP_TOL:
        return (f"it lies {(fit['energy'] - lowest) * 1e3:.3f} mHa above the lowest variational energy, "
                f"{lowest:.10f} Ha at D {bond_dim}, which is an upper bound to the exact energy and so the better "
                f"estimate")
    doubts = extrapolation_doubts(fit, bond_dims, discarded_weights, energies)
    if doubts:
        return (f"it is no reliable estimate: {'; '.join(doubts)}; the lowest variational energy, {lowest:.10f} Ha "
                f"at D {bond_dim}, is an upper bound to the exact energy")
    return None


def lowest_variational(bond_dims, energies):
    """(energy, bond dimension) of the lowest variational energy, the latest of those within
    SWEEP_TOL of it."""
    last = lowest_index(energies)
    return float(energies[last]), bond_dims[last]


def lowest_index(energies):
    """Where the lowest of `energies` stands: the latest of those within SWEEP_TOL of it."""
    lowest = min(float(e) for e in energies)
    return max(k for k, e in enumerate(energies) if float(e) <= lowest + SWEEP_TOL)


def extrapolation_doubts(fit, bond_dims, discarded_weights, energies):
    """Why the extrapolation `fit` (from `extrapolate`) of these bond dimensions' points is no
    reliable estimate of the energy: a list of reasons, empty when it is.

    A fitted bond dimension that discarded more than EXTRAPOLATION_MAX_DW lies where the energy is
    no longer linear in the weight; a fit through two points has no interval to judge it by; and a
    fit whose whole 95% interval lies below the lowest variational energy corrects that energy by
    more than its interval allows: the interval measures the points' scatter about the line, not
    how far the line can be followed (N2 at 2.0 Angstrom, 6-31G (10e, 12o), D 100, 150, 200:
    5.0 mHa below the lowest point, +/- 0.8 mHa, and 1.1 mHa below the exact energy); and a fit
    whose interval reaches the lowest variational energy and is wider than INTERVAL_TOL is one the
    points cannot tell from that energy, which is an upper bound (H2O at 1.5 Angstrom, 6-31G (8e,
    10o), D 20, 30, 40, 50: the fit 7.8 mHa below D 50, +/- 21 mHa, and 3.4 mHa below the exact
    energy).
    """
    reasons = []
    heaviest = max(range(len(bond_dims)), key=lambda k: float(discarded_weights[k]))
    if float(discarded_weights[heaviest]) > EXTRAPOLATION_MAX_DW:
        reasons.append(f"D {bond_dims[heaviest]} discarded a weight of {float(discarded_weights[heaviest]):.1e}, "
                       f"above {EXTRAPOLATION_MAX_DW:g}, where the energy is no longer linear in it")
    if fit["ci95"] is None:
        reasons.append("it rests on two bond dimensions, so the line passes through both and gives no interval "
                       "(three or more dmrg_bond_dims give one)")
    else:
        lowest = min(float(e) for e in energies)
        low, high = fit["ci95"]
        half = (high - low) / 2
        if high < lowest:
            reasons.append(f"it lies {(lowest - fit['energy']) * 1e3:.3f} mHa below the lowest variational energy, "
                           f"more than its 95% interval (+/- {half * 1e3:.3f} mHa) allows")
        elif half > INTERVAL_TOL:
            reasons.append(f"its 95% interval (+/- {half * 1e3:.3f} mHa) reaches the lowest variational energy, "
                           f"{(lowest - fit['energy']) * 1e3:.3f} mHa above it, and is wider than "
                           f"{INTERVAL_TOL * 1e3:g} mHa, so the points cannot tell the fit from that energy")
    return reasons


def extrapolated(fit):
    """Whether the extrapolation `fit` (a solve's "extrapolation", None when it made none) is the
    solve's energy: it is unless it holds why not ("unused", from `extrapolation_unused`)."""
    return bool(fit) and not fit.get("unused")
