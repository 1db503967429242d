"""The operator of a solve: its terms read and checked, and its matrix-product operator built.

An operator with a non-Hermitian part at the level the noise cuts of a fold leave is solved by its
Hermitian part, as the exact solver solves it (`hermitian_part`; the rule, and the refusal of a
larger part, are `velnor.core.analysis`'s).  Each term goes into block2's MPO as it stands (any
body rank, creation and annihilation operators in any order), with no conversion to spatial
integrals.  On spatial-orbital sites (block2's spin-projected mode) mode 2p is the alpha and
2p + 1 the beta spin-orbital of site p; a term that changes the alpha or the beta count has no
element in the block solved and is left out.  On spin-orbital sites (the general mode) mode m is
site m.
"""

import math

# Relative size of a coefficient's imaginary part above which block2 gets complex numbers.
IMAGINARY_TOL = 1e-8
# block2's names of the ladder operators (alpha and beta creators and annihilators), all fermionic.
FERMIONIC_OPS = "cdCD"


def hermitian_part(terms):
    """(H + H^dagger) / 2 of [(term, coefficient), ...]: each term with half its coefficient and its
    adjoint (the operators in reverse order, each action flipped) with half the conjugate, as the
    exact solver takes it (`velnor.core.analysis`: which part is dropped, and when it is refused)."""
    out = []
    for term, c in terms:
        out.append((term, 0.5 * c))
        out.append((tuple((m, 1 - a) for m, a in reversed(term)), 0.5 * c.conjugate()))
    return out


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


def _add_terms(builder, terms, spin_projected, complex_mode):
    """Every term into block2's expression builder as it stands; the constant apart."""
    const = 0j
    for term, c in terms:
        value = c if complex_mode else c.real
        if not term:
            const += value
        elif spin_projected:
            if any(sum((1 if a else -1) for m, a in term if m % 2 == spin) for spin in (0, 1)):
                continue  # it changes the alpha or beta count: no element in the block solved
            # alpha (even) operators lower case, beta (odd) upper case, on spatial sites
            expr = "".join(("c" if a else "d") if m % 2 == 0 else ("C" if a else "D") for m, a in term)
            builder.add_term(expr, [m // 2 for m, _ in term], value)
        else:
            builder.add_term("".join("C" if a else "D" for _, a in term), [m for m, _ in term], value)
    builder.add_const(const if complex_mode else const.real)


def _finalized(builder):
    """The expression of `builder`, each term's operators put in site order with the sign of that
    permutation.  block2's own ordering (its spin-permutation scheme) first tabulates every pattern
    of equal sites over a term's length, a count that grows faster than factorially with it: 0.8 s
    for a four-body term, minutes for five, hours for six (a TAMRIN fold of B/STO-3G, (3e, 4o),
    after four rotations).  Its ordering of fermionic operators sorts each term as it stands."""
    return builder.finalize(fermionic_ops=FERMIONIC_OPS)


def operator_mpo(driver, terms, spin_projected, complex_mode, penalty=()):
    """block2's MPO of `terms` plus the `penalty` terms (both [(term, coefficient), ...])."""
    builder = driver.expr_builder()
    _add_terms(builder, list(terms) + list(penalty), spin_projected, complex_mode)
    return driver.get_mpo(_finalized(builder), iprint=0)
