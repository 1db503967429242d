"""The molecule: the XYZ file read and counted, known elements, finite coordinates within a bound,
no two atoms nearly at one point, and its electrons against charge, multiplicity and basis size
(the PySCF molecule is built for that; it is cheap, and PySCF's own warnings stay unsaid)."""

import contextlib
import functools
import math
import warnings

from velnor.checks.base import CheckError, shown

# Coordinates are in Angstrom.  A coordinate beyond this bound is a slip (an exponent typed in): at
# this size a double still carries a bond length to 1e-11 Angstrom, every geometry the methods can
# hold fits well inside, and far beyond it the integrals lose the molecule (from about 1e154 their
# squared distances overflow).
MAX_COORDINATE = 1e5
# Two atoms closer than this (Angstrom) are a slip, a repeated or mistyped line: the shortest bond,
# H2's, is 0.74 Angstrom, and PySCF refuses atoms that coincide only after the check.
MIN_ATOM_DISTANCE = 0.1


@contextlib.contextmanager
def quiet_pyscf():
    """A context in which PySCF's own warnings (a basis it cannot find, with the path of its
    installation) stay unsaid: the check's refusal is the one line the user reads."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@functools.lru_cache(maxsize=1)
def _element_symbols():
    """Upper-case symbol to symbol of every element PySCF knows."""
    from pyscf.data.elements import ELEMENTS

    return {name.upper(): name for name in ELEMENTS[1:]}  # ELEMENTS[0] is the dummy atom X


def _element(symbol):
    """The element a geometry symbol names as PySCF reads it (digits dropped, any case; a ghost
    atom, basis functions without a nucleus, by the prefix X or ghost), or None."""
    known = _element_symbols()
    letters = "".join(c for c in str(symbol) if c.isalpha()).upper()
    if letters in known:
        return known[letters]
    for prefix in ("GHOST", "X"):
        if letters.startswith(prefix) and letters[len(prefix):] in known:
            return "ghost " + known[letters[len(prefix):]]
    return None


def check_elements(atoms):
    """Refuse symbols that name no element, naming each of them once."""
    unknown = []
    for element, _ in atoms:
        if _element(element) is None and element not in unknown:
            unknown.append(element)
    if unknown:
        names = ", ".join(shown(e) for e in unknown[:5]) + (", ..." if len(unknown) > 5 else "")
        raise CheckError(f"$molecule: unknown element{'s' if len(unknown) > 1 else ''} {names}")


def check_distances(atoms):
    """Refuse two atoms (ghosts aside) closer than MIN_ATOM_DISTANCE, naming both."""
    import numpy as np
    from scipy.spatial import cKDTree

    real = [i for i, (element, _) in enumerate(atoms) if not _element(element).startswith("ghost")]
    if len(real) < 2:
        return
    coords = np.array([atoms[i][1] for i in real], dtype=float)
    close = sorted((a, b) for a, b in cKDTree(coords).query_pairs(MIN_ATOM_DISTANCE)
                   if np.linalg.norm(coords[a] - coords[b]) < MIN_ATOM_DISTANCE)
    if not close:
        return
    a, b = close[0]
    i, j = real[a], real[b]
    distance = float(np.linalg.norm(coords[a] - coords[b]))
    raise CheckError(f"$molecule: atoms {i + 1} ({atoms[i][0]}) and {j + 1} ({atoms[j][0]}) are "
                     f"{distance:.3g} Angstrom apart, closer than {MIN_ATOM_DISTANCE:g} Angstrom")


def _electron_count(atoms, charge):
    from pyscf.data.elements import charge as nuclear_charge

    try:
        protons = sum(nuclear_charge(element) for element, _ in atoms)
    except Exception as exc:  # an element PySCF does not know
        raise CheckError(f"$molecule: cannot read the elements of the geometry ({exc})") from None
    return protons - charge


def check_molecule(calc):
    """The molecule's electrons against charge and multiplicity and its basis; returns the PySCF molecule."""
    from pyscf import gto

    from velnor.core.hamiltonian import _geometry_for_pyscf

    rem = calc.rem
    try:
        atoms = _geometry_for_pyscf(calc.molecule)
    except OSError as exc:
        raise CheckError(f"$molecule: cannot read the XYZ file {shown(exc.filename or calc.molecule.get('xyz_file'))}"
                         f" ({exc.strerror or exc})") from None
    if not atoms:
        raise CheckError("$molecule holds no atoms")
    for number, (element, xyz) in enumerate(atoms, start=1):
        if any(isinstance(v, float) and not math.isfinite(v) for v in xyz):
            raise CheckError(f"$molecule: atom {number} ({element}) has a coordinate that is not a finite number: "
                             f"{shown(tuple(xyz))}")
        if any(abs(v) > MAX_COORDINATE for v in xyz):
            raise CheckError(f"$molecule: atom {number} ({element}) has a coordinate beyond {MAX_COORDINATE:g} "
                             f"Angstrom: {shown(tuple(xyz))}")
    check_elements(atoms)
    check_distances(atoms)
    charge, multiplicity = rem["charge"], rem["multiplicity"]
    n_elec = _electron_count(atoms, charge)
    if n_elec < 1:
        raise CheckError(f"charge {charge} leaves {n_elec} electrons; the molecule needs at least one")
    two_s = multiplicity - 1
    if (n_elec - two_s) % 2:
        raise CheckError(f"multiplicity {multiplicity} does not fit {n_elec} electrons "
                         f"(an {'odd' if n_elec % 2 else 'even'} count needs an {'even' if n_elec % 2 else 'odd'} multiplicity)")
    if two_s > n_elec:
        raise CheckError(f"multiplicity {multiplicity} needs at least {two_s} electrons, the molecule has {n_elec}")
    try:
        with quiet_pyscf():
            mol = gto.M(atom=atoms, basis=rem["basis"], charge=charge, spin=two_s, verbose=0)
    except Exception as exc:
        raise CheckError(f"cannot build the molecule in basis {shown(rem['basis'])}: "
                         f"{str(exc).splitlines()[0] if str(exc) else type(exc).__name__}") from None
    nao = mol.nao_nr()
    n_alpha = (n_elec + two_s) // 2
    if n_alpha > nao:
        raise CheckError(f"charge {charge} leaves {n_elec} electrons, more than the {nao} orbitals of basis "
                         f"{shown(rem['basis'])} can hold at multiplicity {multiplicity}")
    return mol
