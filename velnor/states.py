"""The words every solve shares about its state: against the spin it asked for, and about the
non-Hermitian part of its operator that it dropped.

A solve whose state does not have the spin it asked for says so in one warning text
(`spin_warning`), issued by the solve itself: the driver's solves (`velnor.driver.ToldSolves`),
`velnor.core.analysis.fci_energy` and `velnor.core.dmrg.dmrg_solve` called with a spin, and
Ostrane's own solve; the report's lines use the same test (`has_asked_spin`) and words
(`multiplicity_text`).  A solve that dropped a non-Hermitian part beyond the noise of a fold's
cuts says so the same way, in the same places (`nonhermitian_warning`); `solve_warnings` gives
every warning of a solve.  It imports no solver,
so that every solver can use it.
"""


def multiplicity_text(two_s):
    return f"multiplicity {two_s + 1} (2S = {two_s})"


def has_asked_spin(solve):
    """Whether the state of a solve has the spin it asked for, or asked for none (or has no <S^2>
    to tell): `solve` holds its figures "two_s" (asked) and "s2"."""
    from velnor.core import analysis

    two_s, s2 = solve.get("two_s"), solve.get("s2")
    return two_s is None or s2 is None or analysis._has_spin(s2, two_s)


def spin_warning(title, solve):
    """The warning of a solve whose state does not have the spin it asked for, or None: a solve of
    the whole electron sector (an operator that breaks Sz) or of an operator that breaks S^2 and
    has no state of mostly that spin at the bottom of its block.  `solve` holds the solve's
    figures: "n_elec", "n_spinorb", "two_s" (asked), "two_sz" (the block; None: the whole
    electron sector) and "s2"."""
    from velnor.figures import figure_text

    if has_asked_spin(solve):
        return None
    two_s, s2 = solve["two_s"], solve["s2"]
    if solve.get("two_sz") is None:
        why = "the operator does not conserve Sz, so the lowest state of the whole electron sector is reported"
    else:
        why = (f"the operator does not conserve S^2, and the lowest state of its block 2Sz = {solve['two_sz']} "
               "is reported, no state of mostly that spin being found")
    return (f"the {title} of {solve['n_elec']} electrons on {solve['n_spinorb']} spin-orbitals ended in a state "
            f"with <S^2> = {figure_text(s2, 4, tiny=False)}, not of {multiplicity_text(two_s)}: {why}")


def nonhermitian_warning(title, solve):
    """The warning of a solve that dropped a non-Hermitian part of its operator larger than the
    noise a fold's cuts leave (`velnor.core.analysis`), or None.  `solve` holds the solve's figures
    "n_elec", "n_spinorb" and "nonhermitian" (None, or its "l1", "operator_l1" and "bound").  It says
    what was solved and what dropped, and how large, not where the part came from: a solve sees the
    operator alone, and a budget truncation, a transform that is not unitary (Ostrane's) or a
    caller's own operator leave such a part alike."""
    part = solve.get("nonhermitian")
    if not part or not part["l1"] > part["bound"]:
        return None
    return (f"the {title} of {solve['n_elec']} electrons on {solve['n_spinorb']} spin-orbitals solved the Hermitian "
            f"part (H + H^dagger)/2 of an operator that is not Hermitian and dropped the rest, (H - H^dagger)/2: "
            f"|H - H^dagger|_1 = {part['l1']:.3e} against |H|_1 = {part['operator_l1']:.3e}, more than the "
            f"{part['bound']:.3e} that the noise cuts of a fold leave")


def solve_warnings(title, solve):
    """Every warning of a solve with these figures: its spin's, then its non-Hermitian part's."""
    return [text for text in (spin_warning(title, solve), nonhermitian_warning(title, solve)) if text]
