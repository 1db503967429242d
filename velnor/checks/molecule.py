"""The molecule: the XYZ file read and counted, known elements, finite coordinates within a bound,
no two atoms nearly at one point, and its electrons against charge, multiplicity and basis size
(the PySCF molecule is built for that; it is cheap, and PySCF's own warnings stay unsaid)."""

import contextlib
import functools
import math
import os
import warnings

from velnor.checks.base import CheckError, shown
from velnor.input.parser import atom_key, not_a_regular_file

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
    """Refuse symbols that name no element, naming each of them once (and the line of the first)."""
    unknown, first = [], None
    for number, (element, _) in enumerate(atoms, start=1):
        if _element(element) is None and element not in unknown:
            unknown.append(element)
            first = first or number
    if unknown:
        names = ", ".join(shown(e) for e in unknown[:5]) + (", ..." if len(unknown) > 5 else "")
        raise CheckError(f"$molecule: unknown element{'s' if len(unknown) > 1 else ''} {names}", [atom_key(first)])


def check_distances(atoms):
    """Refuse two atoms (ghosts aside) closer than MIN_ATOM_DISTANCE, naming both: the first atom
    that has such a neighbour, and its first one.  The time stays near linear in the atoms however
    many of them crowd one point (`_first_close_pair`)."""
    import numpy as np

    real = [i for i, (element, _) in enumerate(atoms) if not _element(element).startswith("ghost")]
    if len(real) < 2:
        return
    coords = np.array([atoms[i][1] for i in real], dtype=float)
    pair = _first_close_pair(coords, MIN_ATOM_DISTANCE)
    if pair is None:
        return
    a, b = pair
    i, j = real[a], real[b]
    distance = float(np.linalg.norm(coords[a] - coords[b]))
    raise CheckError(f"$molecule: atoms {i + 1} ({atoms[i][0]}) and {j + 1} ({atoms[j][0]}) are "
                     f"{distance:.3g} Angstrom apart, closer than {MIN_ATOM_DISTANCE:g} Angstrom",
                     [atom_key(j + 1), atom_key(i + 1)])


def _first_close_pair(coords, limit):
    """(a, b), a < b, the first pair of rows of `coords` less than `limit` apart in the order (a, b),
    or None.  Listing every close pair would take quadratic time and memory when many atoms share
    a point (a line pasted thousands of times), and a k-d tree cannot split points that coincide:
    so each point is asked only whether it has a close neighbour, from one search of the distinct
    points (a point held by two atoms has one), and only the first atom that has one is compared
    with every atom."""
    import numpy as np
    from scipy.spatial import cKDTree

    distinct, point_of, held = np.unique(coords, axis=0, return_inverse=True, return_counts=True)
    point_of = point_of.reshape(-1)
    crowded = held > 1
    if len(distinct) > 1:
        # The tree's distances may differ from the norms below in the last bit: it may flag a
        # little more, never less, and the norms decide.
        reach = limit * (1 + 1e-9)
        nearest, _ = cKDTree(distinct).query(distinct, k=2, distance_upper_bound=reach)
        crowded |= nearest[:, 1] < reach
    for a in np.flatnonzero(crowded[point_of]):
        distances = np.linalg.norm(coords - coords[a], axis=1)
        distances[a] = np.inf
        close = np.flatnonzero(distances < limit)
        if len(close):  # all after a: an atom before it close to it would have come first
            return int(a), int(close[0])
    return None


def _electron_count(atoms, charge):
    from pyscf.data.elements import charge as nuclear_charge

    try:
        protons = sum(nuclear_charge(element) for element, _ in atoms)
    except Exception as exc:  # an element PySCF does not know
        raise CheckError(f"$molecule: cannot read the elements of the geometry ({exc})") from None
    return protons - charge


def _refuse_electrons(charge, multiplicity, n_elec, nao, basis):
    """Refuse more alpha electrons than the basis has orbitals, naming the charges that fit: those
    that leave from 2 S (at least 2) to 2 nao - 2 S electrons, every second one, as the
    multiplicity takes only electron counts of the parity of 2 S."""
    two_s = multiplicity - 1
    if (n_elec + two_s) // 2 <= nao:
        return
    protons = n_elec + charge
    low, high = protons - (2 * nao - two_s), protons - (two_s or 2)
    if low < high:
        fits = f"{'odd' if low % 2 else 'even'} charges from {low} to {high} fit"
    else:
        fits = f"charge {low} fits" if low == high else "no charge fits"
    raise CheckError(f"charge {charge} leaves {n_elec} electrons, more than the {nao} orbitals of basis {shown(basis)} "
                     f"can hold at multiplicity {multiplicity} ({fits})", ["charge", "multiplicity"])


def _refuse_special_xyz_file(molecule):
    """Refuse an XYZ file that is not a regular file: a FIFO would block its reader for ever, a
    device would never end.  (OSError when it cannot be reached.)"""
    if "geometry" in molecule or "xyz_file" not in molecule:
        return
    path = molecule["xyz_file"]
    kind = not_a_regular_file(os.stat(path))
    if kind is not None:
        raise CheckError(f"$molecule: the XYZ file {shown(str(path))} is {kind}, not a regular file")


def check_molecule(calc):
    """The molecule's electrons against charge and multiplicity and its basis; returns the PySCF molecule."""
    from pyscf import gto

    from velnor.core.hamiltonian import _geometry_for_pyscf

    rem = calc.rem
    try:
        _refuse_special_xyz_file(calc.molecule)
        atoms = _geometry_for_pyscf(calc.molecule)
    except OSError as exc:
        raise CheckError(f"$molecule: cannot read the XYZ file {shown(exc.filename or calc.molecule.get('xyz_file'))}"
                         f" ({exc.strerror or exc})") from None
    if not atoms:
        raise CheckError("$molecule holds no atoms")
    for number, (element, xyz) in enumerate(atoms, start=1):
        if any(isinstance(v, float) and not math.isfinite(v) for v in xyz):
            raise CheckError(f"$molecule: atom {number} ({element}) has a coordinate that is not a finite number: "
                             f"{shown(tuple(xyz))}", [atom_key(number)])
        if any(abs(v) > MAX_COORDINATE for v in xyz):
            raise CheckError(f"$molecule: atom {number} ({element}) has a coordinate beyond {MAX_COORDINATE:g} "
                             f"Angstrom: {shown(tuple(xyz))}", [atom_key(number)])
    check_elements(atoms)
    check_distances(atoms)
    charge, multiplicity = rem["charge"], rem["multiplicity"]
    n_elec = _electron_count(atoms, charge)
    if n_elec < 1:
        raise CheckError(f"charge {charge} leaves {n_elec} electrons; the molecule needs at least one", ["charge"])
    two_s = multiplicity - 1
    if (n_elec - two_s) % 2:
        raise CheckError(f"multiplicity {multiplicity} does not fit {n_elec} electrons "
                         f"(an {'odd' if n_elec % 2 else 'even'} count needs an {'even' if n_elec % 2 else 'odd'} multiplicity)",
                         ["multiplicity", "charge"])
    if two_s > n_elec:
        raise CheckError(f"multiplicity {multiplicity} needs at least {two_s} electrons, the molecule has {n_elec}",
                         ["multiplicity", "charge"])
    basis = rem["basis"]
    try:
        with quiet_pyscf():
            try:
                mol = gto.M(atom=atoms, basis=basis, charge=charge, spin=two_s, verbose=0)
            except OverflowError:
                # PySCF holds the counts as C integers, and a count beyond them is more electrons
                # than any basis holds: the basis is counted on the neutral molecule, for the refusal.
                neutral = gto.M(atom=atoms, basis=basis, charge=0, spin=(n_elec + charge) % 2, verbose=0)
                _refuse_electrons(charge, multiplicity, n_elec, neutral.nao_nr(), basis)
                raise
    except CheckError:
        raise
    except Exception as exc:
        raise CheckError(f"cannot build the molecule in basis {shown(basis)}: "
                         f"{str(exc).splitlines()[0] if str(exc) else type(exc).__name__}", ["basis"]) from None
    _refuse_electrons(charge, multiplicity, n_elec, mol.nao_nr(), basis)
    return mol
