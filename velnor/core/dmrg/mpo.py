"""The operator of a solve: its terms read and checked, and its matrix-product operator built.

Each term goes into block2's MPO as it stands (any body rank, creation and annihilation operators
in any order), with no conversion to spatial integrals.  On spatial-orbital sites (block2's
spin-projected mode) mode 2p is the alpha and 2p + 1 the beta spin-orbital of site p; a term that
changes the alpha or the beta count has no element in the block solved and is left out.  On
spin-orbital sites (the general mode) mode m is site m.
"""

import math

# Relative size of H - H^dagger (1-norms) above which an operator counts as non-Hermitian.
HERMITIAN_TOL = 1e-8
# block2's names of the ladder operators (alpha and beta creators and annihilators), all fermionic.
FERMIONIC_OPS = "cdCD"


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
