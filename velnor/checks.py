"""Checks of a calculation that need no mean field, and the memory estimates of the big steps.

`check_calculation(calc)` runs every check that can be made before the first SCF iteration:
keyword values (multiplicity, charge, thresholds, counts and body caps against their ranges,
output paths: never a file the input reads or the other output), the molecule (the XYZ file read
and counted, known elements, finite coordinates within a bound, no two atoms nearly at one point,
electrons against multiplicity and basis size), the active space against the basis (the PySCF
molecule is built for that; it is cheap, and PySCF's own warnings stay unsaid), and the AVAS
labels against the molecule's atomic orbitals.  It raises `CheckError` naming the keyword, file
or label, and returns the PySCF molecule for the report of `velnor check` and for
`check_backend_range`, which holds the working basis to the spin-orbitals of the backend that
runs once the registry has chosen it.

`READS` tells which runs read the keywords that not every run reads; `unread_settings` names the
keywords an input sets that its run does not read, for the note of `velnor check` and the
warnings of the report.

The memory estimates refuse, before they start, the steps whose memory grows with the Fock
space (the reference backend's angle search) or with the electron sector (the exact sector solve,
ORVEX's sector matrices, Ostrane's non-Hermitian solve) when they cannot fit into the memory the
machine has available.
"""

import contextlib
import functools
import math
import os
import stat
import warnings
from typing import NamedTuple, Optional

# The keywords that are floating-point thresholds: a non-finite value is refused, except where a
# NaN has a meaning of its own: a NaN `pool_tol` keeps every generator, a NaN `trunc_budget`
# drops nothing.
FLOAT_THRESHOLDS = ("avas_threshold", "pool_tol", "trunc_eps", "trunc_budget", "bliss_eps", "selvo_band_lo",
                    "selvo_band_hi", "kessary_residual_tol", "orvex_res_tol")
NAN_KEPT = ("pool_tol", "trunc_budget")
NON_NEGATIVE_INTS = ("bliss_dress_m", "bliss_poly_k")
OUTPUT_KEYWORDS = ("output", "save_hamiltonian")
SHOWN = 100

# Practical bounds of the counts.  A run that reached one would not end in any useful time, so
# a larger value is a slip of the keyboard, not a request; a count beyond the interpreter's
# integers would otherwise be clamped silently.
MAX_ITERATIONS = 10**6
# Beyond order 170 the series weight 1/n! is 0 in double precision: later orders add nothing.
MAX_SERIES_ORDER = 170
# Sweeps per bond dimension: one converges in tens, and the sweeps stop once converged.
MAX_SWEEPS = 1000
# block2 holds bond dimensions as 32-bit signed integers.
MAX_BOND_DIM = 2**31 - 1
# A molecular Hamiltonian is two-body: a body cap below 2 cuts the Hamiltonian itself.
MIN_BODY_CAP = 2
# The BLISS shift module caps the powers of (N - Ne) at the operator's spin-orbital count, which is
# at most 64 there: a larger count asks for nothing more.
MAX_BLISS_POWER = 64
# Integer keywords and their ranges (low, high, what the bound is): a `*_n_comm` or `*_max_body`
# keyword is checked by its suffix (below), so a new one is covered without an entry here.
INT_RANGES = {
    "n_generators": (0, MAX_ITERATIONS, "a practical bound on the generator applications"),
    "orvex_max_iter": (0, MAX_ITERATIONS, "a practical bound on the iterations"),
    "dmrg_n_sweeps": (1, MAX_SWEEPS, "sweeps per bond dimension; they stop once converged"),
    "bliss_dress_m": (0, MAX_BLISS_POWER, "the shift takes powers of (N - Ne) up to its 64 spin-orbitals"),
    "bliss_poly_k": (0, MAX_BLISS_POWER, "the shift takes powers of (N - Ne) up to its 64 spin-orbitals"),
}
SERIES_ORDER_RANGE = (0, MAX_SERIES_ORDER, "beyond order 170 the weight 1/n! is 0 in double precision")
# The one excitation order KESSARY folds.
KESSARY_ORDERS = (2,)


class CheckError(ValueError):
    """A calculation refused before any computation; the message names the keyword, file or label."""


def shown(value):
    """The repr of `value` that a message echoes, cut to about 100 characters."""
    text = repr(value)
    return text if len(text) <= SHOWN else text[:SHOWN] + "..."


def check_keyword_values(rem):
    """Refuse keyword values that cannot give a meaningful result."""
    multiplicity = rem.get("multiplicity", 1)
    if multiplicity < 1:
        raise CheckError(f"multiplicity must be at least 1 (2S + 1), got {multiplicity}")
    for key in FLOAT_THRESHOLDS:
        value = rem.get(key)
        if not isinstance(value, float) or math.isfinite(value):
            continue
        if math.isnan(value) and key in NAN_KEPT:
            continue
        raise CheckError(f"{key} must be a finite number, got {value}")
    for key in NON_NEGATIVE_INTS:
        value = rem.get(key)
        if isinstance(value, int) and value < 0:
            raise CheckError(f"{key} must not be negative, got {value}")
    check_counts(rem)
    family = rem.get("bliss_generators", "dressed")
    if rem.get("bliss", "off") != "off" and family not in ("dressed", "hterms"):
        raise CheckError(f"bliss_generators: unknown shift family {shown(family)}; choose from ('dressed', 'hterms')")
    for key in OUTPUT_KEYWORDS:
        if rem.get(key):
            check_output_path(rem[key], key)


def _int_value(value):
    return isinstance(value, int) and not isinstance(value, bool)


def check_counts(rem):
    """Refuse counts outside their range: negative counts, counts beyond a practical bound, body
    caps below the Hamiltonian's two bodies, bond dimensions beyond block2's integers, excitation
    orders KESSARY does not fold.  Each message names the keyword and its limit."""
    for key, value in rem.items():
        if not _int_value(value):
            continue
        if key.endswith("_max_body") and value < MIN_BODY_CAP:
            raise CheckError(f"{key} must be at least {MIN_BODY_CAP} (the molecular Hamiltonian is two-body), "
                             f"got {shown(value)}")
        bounds = SERIES_ORDER_RANGE if key.endswith("_n_comm") else INT_RANGES.get(key)
        if bounds is not None:
            low, high, why = bounds
            if not low <= value <= high:
                raise CheckError(f"{key} must lie between {low} and {high} ({why}), got {shown(value)}")
    check_checkpoints(rem)
    for value in rem.get("dmrg_bond_dims") or ():
        if _int_value(value) and not 1 <= value <= MAX_BOND_DIM:
            raise CheckError(f"dmrg_bond_dims: bond dimension {shown(value)} is outside 1 to {MAX_BOND_DIM} "
                             "(block2 holds bond dimensions as 32-bit integers)")
    order = rem.get("kessary_order", KESSARY_ORDERS[0])
    if order not in KESSARY_ORDERS:
        raise CheckError(f"kessary_order must be {' or '.join(map(str, KESSARY_ORDERS))} "
                         f"(KESSARY folds doubles only), got {shown(order)}")


def check_checkpoints(rem):
    """Refuse a checkpoint that no rotation reaches: TAMRIN solves after rotations 1 to
    n_generators, so a count outside them would be dropped silently."""
    last = rem.get("n_generators")
    if not _int_value(last):
        return
    for value in rem.get("checkpoints") or ():
        if _int_value(value) and not 1 <= value <= last:
            raise CheckError(f"checkpoints: {shown(value)} is outside 1 to n_generators {last} "
                             "(a checkpoint counts the rotations made)")


# Symbolic links followed in one path before it counts as a loop (the kernel's own bound).
MAX_LINKS = 40
# Folders are opened only to walk through them and to work in; a link met on the way is read and
# checked, never followed blindly.
_FOLDER_FLAGS = getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_CLOEXEC


class OutputRefused(Exception):
    """An output path that velnor does not write; the message names the path."""


class OutputTarget(NamedTuple):
    """Where an output path leads: the folder the file goes into, open (`fd`) and named with
    every link resolved (`folder`), the file's name in it, and the file as it is now (`st`, the
    file itself, not a link to it; None while there is none)."""

    fd: int
    folder: str
    name: str
    st: os.stat_result = None
    through_link: bool = False  # `name` is a link of /proc (behind /dev/stdout) to an open pipe or device

    @property
    def path(self):
        return os.path.join(self.folder, self.name)

    @property
    def in_place(self):
        """Whether the file is written into (a device such as /dev/null, a FIFO) instead of made or
        replaced as a regular file."""
        return self.st is not None and not stat.S_ISREG(self.st.st_mode) and not stat.S_ISDIR(self.st.st_mode)


def _names_a_folder(path):
    return path.endswith("/") or os.path.basename(path) in (".", "..")


def _may_follow(folder_st, link_st):
    """The kernel's protected-symlink rule, applied whatever the kernel is set to: a link in a
    sticky folder that everybody may write (/tmp) is followed only when it belongs to the caller
    or to the folder's owner, so nobody can plant a link there that makes velnor replace a file
    of the caller's elsewhere."""
    shared = stat.S_ISVTX | stat.S_IWOTH
    return folder_st.st_mode & shared != shared or link_st.st_uid in (os.geteuid(), folder_st.st_uid)


class _Walk:
    """A path walked one name at a time as the kernel opens it: the folder reached so far, open
    (`fd`) and named with every link resolved (`folder`), and the names still to go."""

    def __init__(self, path):
        self.named = shown(path)
        absolute = path.startswith("/")
        self.folder = "/" if absolute else os.getcwd()
        self.fd = os.open("/" if absolute else ".", _FOLDER_FLAGS)
        self.pending = self._names(path)
        self.links = 0

    @staticmethod
    def _names(path):
        return [part for part in path.split("/") if part not in ("", ".")]

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def _enter(self, name, flags=_FOLDER_FLAGS):
        fd = os.open(name, flags, dir_fd=self.fd)
        os.close(self.fd)
        self.fd = fd
        self.folder = "/" if name == "/" else os.path.normpath(os.path.join(self.folder, name))

    def to_the_end(self):
        """(name, st, through_link) of the last name, in the folder reached (see OutputTarget)."""
        while True:
            name = self.pending.pop(0)
            last = not self.pending
            if name == ".." and not last:
                self._enter("..")
                continue
            try:
                st = os.lstat(name, dir_fd=self.fd)
            except FileNotFoundError:
                if not last:
                    raise OutputRefused(f"the folder of {self.named} does not exist "
                                        f"({os.path.join(self.folder, name, *self.pending[:-1])})") from None
                return name, None, False
            if stat.S_ISLNK(st.st_mode):
                reached = self._follow(name, st, last)
                if reached is not None:
                    return name, reached, True
            elif last:
                if stat.S_ISDIR(st.st_mode):
                    raise OutputRefused(f"{self.named} is a folder; name a file")
                return name, st, False
            elif stat.S_ISDIR(st.st_mode):
                self._enter(name, _FOLDER_FLAGS | os.O_NOFOLLOW)
            else:
                raise OutputRefused(f"the folder of {self.named} does not exist "
                                    f"({os.path.join(self.folder, name)} is not a folder)")

    def _follow(self, name, st, last):
        """Go on through the link `name` (`st` the link itself) where the rule allows it.  A last
        link of /proc to an open pipe or socket ("pipe:[...]", behind /dev/stdout) has no path to
        walk: its file, reached by the kernel, is returned; None otherwise."""
        self.links += 1
        if self.links > MAX_LINKS:
            raise OutputRefused(f"{self.named} leads into a loop of links (more than {MAX_LINKS} followed)")
        if not _may_follow(os.fstat(self.fd), st):
            raise OutputRefused(f"{self.named} goes through the link {os.path.join(self.folder, name)}, which "
                                f"another user owns in the shared folder {self.folder} (sticky, writable by "
                                "all); velnor does not follow it, name the file itself")
        target = os.readlink(name, dir_fd=self.fd)
        if last and self.folder.startswith("/proc/") and not target.startswith("/"):
            reached = os.stat(name, dir_fd=self.fd)
            if stat.S_ISREG(reached.st_mode) or stat.S_ISDIR(reached.st_mode):
                raise OutputRefused(f"{self.named} leads to {target}, which is not a file path")
            return reached
        if last and _names_a_folder(target):
            raise OutputRefused(f"{self.named} is a link to a folder ({target}); name a file")
        self.pending[:0] = self._names(target)
        if target.startswith("/"):
            self._enter("/")
        return None


@contextlib.contextmanager
def output_target(path):
    """Walk `path` one name at a time as the kernel opens it, checking every link met on the way
    (`_may_follow`), and yield its OutputTarget.  OutputRefused names the path when it is or names
    a folder, leads into a loop of links or a missing folder, or goes through a link the rule
    refuses.  The file's folder stays open until the block ends: a link swapped into the path in
    the meantime cannot redirect what is done in it."""
    path = os.fspath(path)
    if not path:
        raise OutputRefused("an empty path names no file")
    if _names_a_folder(path):
        if os.path.isdir(path):
            raise OutputRefused(f"{shown(path)} is a folder; name a file")
        end = "/" if path.endswith("/") else os.path.basename(path)
        raise OutputRefused(f"{shown(path)} ends with '{end}' but names no folder; name a file")
    walk = None
    try:
        walk = _Walk(path)
        name, st, through_link = walk.to_the_end()
    except (OSError, ValueError) as exc:  # ValueError: a NUL character in the path
        if walk is not None:
            walk.close()
        raise OutputRefused(f"cannot reach {shown(path)} ({getattr(exc, 'strerror', None) or exc})") from None
    except BaseException:
        if walk is not None:
            walk.close()
        raise
    try:
        yield OutputTarget(walk.fd, walk.folder, name, st, through_link)
    finally:
        walk.close()


def _reached(path, key):
    """(where, the file's stat or None, written in place) of an output path; CheckError when the
    path is refused."""
    try:
        with output_target(path) as target:
            return target.path, target.st, target.in_place
    except OutputRefused as exc:
        raise CheckError(f"{key}: {exc}") from None


def _same_file(where, st, other):
    """Whether the output reached at `where` (`st` its file, None when there is none yet) is the
    file `other` names: the same path once links are resolved, or one inode (a hard link)."""
    if where == os.path.realpath(other):
        return True
    try:
        other_st = os.stat(other)
    except (OSError, ValueError):
        return False
    return st is not None and (st.st_dev, st.st_ino) == (other_st.st_dev, other_st.st_ino)


def check_output_targets(rem, input_path=None, xyz_path=None):
    """Refuse an output that would replace a file the input reads (the input file itself, the XYZ
    file) or the other output, however each is spelled: relative or absolute, through links, by a
    hard link.  A device or a FIFO (/dev/null, say) is written in place and may be named twice."""
    read = [(what, other) for what, other in (("the input file", input_path), ("the XYZ file of $molecule", xyz_path))
            if other]
    earlier = []
    for key in OUTPUT_KEYWORDS:
        path = rem.get(key)
        if not path:
            continue
        path = os.fspath(path)
        where, st, in_place = _reached(path, key)
        if in_place:
            continue
        for what, other in read:
            if _same_file(where, st, other):
                raise CheckError(f"{key}: {shown(path)} is {what}; name another file")
        for other_key, other_where, other_st in earlier:
            if where == other_where or (st is not None and other_st is not None
                                        and (st.st_dev, st.st_ino) == (other_st.st_dev, other_st.st_ino)):
                raise CheckError(f"{other_key} and {key} name the same file {shown(path)}; name two files")
        earlier.append((key, where, st))


def check_output_path(path, key):
    """Refuse an output path that velnor would not or could not write (`output_target`: a folder,
    a loop of links, a missing folder, a link the protected-symlink rule refuses), or whose folder
    it may not write.  A device or a FIFO is written in place and needs no folder; through a link,
    the folder that counts is its target's."""
    where, st, in_place = _reached(path, key)
    if in_place:
        if not os.access(where, os.W_OK):
            raise CheckError(f"{key}: {shown(path)} is not writable")
        return
    folder = os.path.dirname(where)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise CheckError(f"{key}: cannot write into the folder of {shown(path)} ({folder})")
    if st is not None and not os.access(where, os.W_OK):
        raise CheckError(f"{key}: {shown(path)} is not writable")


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


def check_active_space(rem, mol):
    """The active space against the molecule: sizes for "manual", labels for "avas"."""
    mode = rem["active_space"]
    n_elec, nao = mol.nelectron, mol.nao_nr()
    if mode == "manual":
        n_act, n_act_elec = rem["n_act"], rem["n_act_elec"]
        if n_act < 1:
            raise CheckError(f"n_act must be at least 1 (the active space needs orbitals), got {n_act}")
        if n_act_elec < 0:
            raise CheckError(f"n_act_elec must not be negative, got {n_act_elec}")
        if n_act_elec > n_elec:
            raise CheckError(f"n_act_elec {n_act_elec} exceeds the molecule's {n_elec} electrons")
        if (n_elec - n_act_elec) % 2:
            raise CheckError(f"n_act_elec {n_act_elec} leaves an odd number of core electrons ({n_elec - n_act_elec})")
        if n_act_elec > 2 * n_act:
            raise CheckError(f"n_act_elec {n_act_elec} does not fit into n_act {n_act} orbitals")
        n_core = (n_elec - n_act_elec) // 2
        if n_core + n_act > nao:
            raise CheckError(f"n_act {n_act} with {n_core} core orbitals exceeds the {nao} orbitals of basis "
                             f"{shown(rem['basis'])}")
        check_active_spin(rem["multiplicity"], n_act, n_act_elec, manual=True)
    elif mode == "avas":
        labels = rem["avas_aos"]
        if not labels:
            raise CheckError('active_space=avas requires avas_aos (e.g. `"N 2p"`)')
        minimal = mol.copy()
        minimal.basis = "minao"
        with quiet_pyscf():
            minimal.build(False, False)
        for label in labels:
            if len(minimal.search_ao_label(label)) == 0:
                raise CheckError(f"avas_aos: label {shown(label)} matches no atomic orbital of the molecule")


def check_active_spin(multiplicity, n_act, n_act_elec, manual=False):
    """The spin the multiplicity names against the active space, which holds it whole (the core is
    closed): 2S unpaired electrons among its electrons, and its (n_act_elec + 2S) / 2 alpha electrons
    in its orbitals.  `manual`: the counts are the keywords n_act and n_act_elec."""
    two_s = multiplicity - 1
    electrons = "n_act_elec " if manual else "the active space's "
    orbitals = "n_act " if manual else "the active space's "
    if two_s > n_act_elec:
        raise CheckError(f"multiplicity {multiplicity} needs {two_s} unpaired active electrons, more than "
                         f"{electrons}{n_act_elec}; lower the multiplicity or widen the active space")
    n_alpha = (n_act_elec + two_s) // 2
    if n_alpha > n_act:
        raise CheckError(f"multiplicity {multiplicity} puts {n_alpha} alpha electrons ({two_s} unpaired of "
                         f"{n_act_elec}) into the active orbitals, more than {orbitals}{n_act}; lower the "
                         f"multiplicity or widen the active space")


# The methods that transform the Hamiltonian of the whole working basis on the backend.  ORVEX
# solves the active space on its own engine and uses the backend only for its name.
WHOLE_BASIS_METHODS = ("tamrin", "selvo", "kessary", "ostrane")


def check_backend_range(rem, mol, backend_name):
    """Refuse a working basis beyond the spin-orbitals of the backend that runs (after the
    registry's fallback) when the method works on the whole basis."""
    from velnor.backends import SPIN_ORBITAL_LIMITS

    if backend_name not in SPIN_ORBITAL_LIMITS or rem.get("method") not in WHOLE_BASIS_METHODS:
        return
    limit, why = SPIN_ORBITAL_LIMITS[backend_name]
    n_spinorb = 2 * mol.nao_nr()
    if n_spinorb > limit:
        raise CheckError(f"basis {shown(rem.get('basis'))} gives {n_spinorb} spin-orbitals, beyond the {limit} of "
                         f"backend {backend_name} ({why}), and {rem.get('method')} works on all of them; "
                         "use a smaller basis")


# ---- settings the run reads

class Reads(NamedTuple):
    """Which runs read a keyword; a run reads it when every condition given holds.

    Attributes:
        methods: the methods that read it (None: every method).
        modes: the active-space modes in which it is read (None: every mode).
        solve: "asked" when only the methods that ask the run's solver read it, "dmrg" when only a
            DMRG solve of the run reads it (None: every run).
        never: nothing reads it.
        why: said where it is not read, in place of naming the readers.
    """

    methods: Optional[tuple] = None
    modes: Optional[tuple] = None
    solve: Optional[str] = None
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
    "bliss_generators": Reads(methods=("tamrin",)),
    "bliss_dress_m": Reads(methods=("tamrin",)),
    "bliss_poly_k": Reads(methods=("tamrin",)),
    "bliss_cap": Reads(methods=("tamrin",)),
    "bliss_spin": Reads(methods=("tamrin",)),
    "bliss_eps": Reads(methods=("tamrin",)),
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


def unread_setting(key, rem):
    """Why the run of `rem` does not read `key`, or None when it does."""
    from velnor.driver import OWN_SOLVER_METHODS, solver_name, solver_runs_block2, solver_unused

    reads = READS.get(key)
    if reads is None:
        return None
    method, mode = rem.get("method"), rem.get("active_space")
    if reads.never:
        return f"{key} is not used: nothing reads it ({reads.why})"
    if reads.methods is not None and method not in reads.methods:
        return f"{key} is not used by {method}: {reads.why or _only(reads.methods, 'reads')}"
    if reads.modes is not None and mode not in reads.modes:
        return (f"{key} is not used with active_space {mode}: "
                f"{reads.why or _only([f'active_space {m}' for m in reads.modes], 'reads')}")
    if reads.solve == "asked" and method in OWN_SOLVER_METHODS:
        # A solver other than the default has the driver's own warning.
        return None if solver_unused(rem) else f"{key} is not used by {method}: {reads.why}"
    if reads.solve == "dmrg" and not solver_runs_block2(rem) and not rem.get("solve_full_dmrg"):
        how = f"{method} solves its own problem" if solver_unused(rem) else f"downfold_solver {solver_name(rem)}"
        return f"{key} is not used: no solve of this run is a DMRG solve ({how}, solve_full_dmrg false)"
    return None


def unread_settings(rem, set_keys):
    """One line for every keyword of `set_keys` (those the input sets) that the run of `rem` does
    not read, in the order of `set_keys`."""
    return [text for text in (unread_setting(key, rem) for key in set_keys) if text]


def check_calculation(calc, input_path=None):
    """Every check that needs no mean field; raises CheckError.  Returns the PySCF molecule.
    `input_path`, the file the calculation was read from, is refused as an output."""
    check_keyword_values(calc.rem)
    # The XYZ file is read only when the geometry is not given inline.
    xyz_path = None if "geometry" in calc.molecule else calc.molecule.get("xyz_file")
    check_output_targets(calc.rem, input_path, xyz_path)
    mol = check_molecule(calc)
    check_active_space(calc.rem, mol)
    return mol


# ---- memory

def available_memory():
    """Bytes this process may still allocate: the kernel's MemAvailable, capped by what an
    address-space limit leaves beside the address space the process already maps.  None when
    unknown.  The compiled modules ask it too, before an operator they are building doubles
    (src/support/memory.hpp), so that a growing series stops with a MemoryError instead of
    being ended by the system."""
    free = None
    try:
        with open("/proc/meminfo", encoding="ascii") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    free = int(line.split()[1]) * 1024
                    break
    except (OSError, ValueError):
        pass
    if free is None:
        try:
            free = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        except (ValueError, OSError):
            return None
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
        if soft != resource.RLIM_INFINITY:
            free = max(0, min(free, soft - _mapped_bytes()))
    except (ImportError, ValueError, OSError):
        pass
    return free


def _mapped_bytes():
    """The address space this process maps now (what an address-space limit counts); 0 unread."""
    try:
        with open("/proc/self/statm", encoding="ascii") as handle:
            return int(handle.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return 0


def size_text(n_bytes):
    """Bytes in the binary unit that reads best: 2.0 GiB."""
    value = float(n_bytes)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if value < 1024 or unit == "PiB":
            return f"{value:.1f} {unit}" if unit != "B" else f"{int(value)} B"
        value /= 1024
    return f"{value:.1f} PiB"


def sector_dimension(n_spinorb, n_elec, sz_sector=True):
    """Determinants of the sector that the exact solve works in."""
    if sz_sector:
        n_orb = n_spinorb // 2
        return math.comb(n_orb, (n_elec + 1) // 2) * math.comb(n_orb, n_elec // 2)
    return math.comb(n_spinorb, n_elec)


# The exact solve is matrix-free: a Davidson subspace of a few vectors of the sector, plus the
# determinant list and the diagonal.
SECTOR_VECTORS = 12


def sector_solve_bytes(n_spinorb, n_elec):
    return sector_dimension(n_spinorb, n_elec) * (8 * SECTOR_VECTORS + 8 + 8)


# The reference backend's angle search builds the operator's sparse matrix in the Fock space from
# one block of (value, row, column) triplets per term, each block holding every pattern the term acts
# on.  Bytes held per such raw triplet at the peak of the build: the per-term blocks (a complex value
# and two 64-bit indices, 32 B), their concatenation (32 B), the 32-bit copies of the indices (8 B)
# and the compressed copy the duplicates are summed in (20 B), 92 B in all; whole runs on 12 to 16
# spin-orbitals peaked at 84 to 102 B per triplet beside the rotated operators they hold.
FOCK_BYTES_PER_RAW_ENTRY = 112
# The operator the search sees grows with each rotation (new terms on the generator's modes), by at
# most a third of the Hamiltonian's own triplets per rotation and no more than 4.5 times in all
# (measured over up to 60 rotations on LiH, BeH2, H2O, NH3 and N2: at most 0.33 per rotation and
# 4.0 times in all).
FOCK_GROWTH_PER_ROTATION = 1 / 3
FOCK_GROWTH_LIMIT = 4.5


def fock_raw_entries(n_orb, hamiltonian_terms):
    """Triplets the Jordan-Wigner build of the operator's matrix generates before it sums them: a
    term on k distinct modes acts on the 2^(2 n_orb - k) patterns that fix those modes."""
    dim = 2 ** (2 * n_orb)
    return sum(dim // 2 ** len({mode for mode, _ in term}) for term in hamiltonian_terms)


def fock_space_bytes(n_orb, hamiltonian_terms, rotations=1):
    """Peak memory of the reference backend's angle search over the 2^(2 n_orb) occupation patterns
    during `rotations` rotations starting from `hamiltonian_terms`.

    The peak is the build of the operator's sparse matrix (see FOCK_BYTES_PER_RAW_ENTRY) beside the
    raising and lowering operators of every spin-orbital that it multiplies the terms out of, each
    with a complex entry and a 32-bit index on half the patterns and a 32-bit pointer per pattern
    (28 B per pattern and spin-orbital).  The search that follows holds the summed matrix, the
    generator's and a dozen state vectors, which stays below the build."""
    n_qubits = 2 * n_orb
    dim = 2 ** n_qubits
    growth = min(1 + FOCK_GROWTH_PER_ROTATION * max(rotations - 1, 0), FOCK_GROWTH_LIMIT)
    raw = growth * fock_raw_entries(n_orb, hamiltonian_terms)
    build = FOCK_BYTES_PER_RAW_ENTRY * raw + 28 * n_qubits * dim
    search = 20 * raw + (12 * 16 + 4) * dim
    return int(max(build, search))


# The blocks that the Hamiltonian's growing vectors leave behind and the allocator keeps in its
# heap: no more than the vectors themselves, and about 32 MiB measured on builds of a few million
# entries and more (the allocator's largest heap block).
ORVEX_ALLOCATOR_SLACK = 32 * 2**20


class OrvexEstimate(NamedTuple):
    n_bytes: int
    dim: int                # determinants of the sector the solve works in
    generators: int         # kept pool entries, one sector matrix each
    h_entries: int          # stored entries of the Hamiltonian's matrix (at most)
    generator_entries: int  # stored entries of all generator matrices


def _comb(n, k):
    return math.comb(n, k) if 0 <= k <= n else 0


def _active_moves(problem):
    """What ORVEX's own engine will see of the Hamiltonian, read before it projects: (n_so, n_elec,
    moves, conserves_sz, real) of the active window (the whole space when there are neither core
    nor virtual orbitals).  `moves` counts the distinct moves (modes emptied, modes filled; number
    operators left out) of the terms that survive the projection, by their (alpha emptied, alpha
    filled, beta emptied, beta filled) counts: distinct moves take a determinant to distinct ones,
    so each is at most one entry per column of the sector matrix."""
    if problem.n_core == 0 and problem.n_vir == 0:
        n_so, n_elec, first = 2 * problem.n_orb, problem.n_elec, 0
    else:
        n_so, n_elec, first = 2 * problem.n_act, problem.n_act_elec, 2 * problem.n_core
    end = first + n_so
    moves, conserves_sz, real = set(), True, True
    terms = getattr(problem.hamiltonian, "terms", problem.hamiltonian)
    for term, coeff in terms.items():
        net, last, vanishes = {}, {}, False
        for mode, action in term:
            # Two creations (or annihilations) of one mode with none of the other kind between them.
            vanishes = vanishes or last.get(mode) == action
            last[mode] = action
            net[mode] = net.get(mode, 0) + (1 if action else -1)
        if vanishes:
            continue
        emptied = frozenset(mode for mode, change in net.items() if change < 0)
        filled = frozenset(mode for mode, change in net.items() if change > 0)
        # The projection keeps the core filled and the virtual orbitals empty: a term that moves a
        # core electron or touches a virtual orbital at all drops out.
        if any(mode >= end for mode in net) or any(mode < first for mode in emptied | filled):
            continue
        real = real and not (isinstance(coeff, complex) and coeff.imag != 0)
        if emptied or filled:
            alpha_emptied = sum(1 for m in emptied if m % 2 == 0)
            alpha_filled = sum(1 for m in filled if m % 2 == 0)
            conserves_sz = conserves_sz and alpha_emptied == alpha_filled
            moves.add((emptied, filled))
    counts = {}
    for emptied, filled in moves:
        key = (sum(1 for m in emptied if m % 2 == 0), sum(1 for m in filled if m % 2 == 0),
               sum(1 for m in emptied if m % 2), sum(1 for m in filled if m % 2))
        counts[key] = counts.get(key, 0) + 1
    return n_so, n_elec, counts, conserves_sz, real


def orvex_estimate(problem, pool_kind, hermitian):
    """Peak memory of ORVEX's own engine on `problem` (its compiled route, which every run of the
    command takes): the sector, the Hamiltonian's sector matrix (and the larger transient of its
    column-wise build), one sector matrix per kept pool entry, and the state vectors.

    The layout is that of the engine's core: the reference's Sz block when every operator conserves
    Sz (else the whole electron sector), compressed rows with a full row-pointer array per matrix,
    real values when no coefficient has an imaginary part, and a 64-bit position table over the
    whole electron sector.  The kept entries are the pool's occupied-to-virtual excitations (in
    "gsd" also their mirrors, when the generator is Hermitian)."""
    n_so, n_elec, moves, conserves_sz, real = _active_moves(problem)
    n = n_so // 2
    n_alpha, n_beta = (n_elec + 1) // 2, n_elec // 2
    if conserves_sz:
        dim = sector_dimension(n_so, n_elec)

        def columns(a_emptied, a_filled, b_emptied, b_filled):
            # Determinants of the block with the emptied modes occupied and the filled ones empty.
            return (_comb(n - a_emptied - a_filled, n_alpha - a_emptied)
                    * _comb(n - b_emptied - b_filled, n_beta - b_emptied))
    else:
        dim = sector_dimension(n_so, n_elec, sz_sector=False)

        def columns(a_emptied, a_filled, b_emptied, b_filled):
            emptied = a_emptied + b_emptied
            return _comb(n_so - emptied - a_filled - b_filled, n_elec - emptied)

    nnz_h = dim + sum(count * columns(*key) for key, count in moves.items())
    ranks = (2,) if pool_kind == "d" else (1, 2)
    mirrors = 2 if pool_kind == "gsd" and hermitian else 1
    per_column = 2 if hermitian else 1  # tau - tau^dagger acts on twice the determinants of tau
    generators = nnz_g = largest_g = 0
    for rank in ranks:
        for k_alpha in range(rank + 1):
            k_beta = rank - k_alpha
            count = (_comb(n_alpha, k_alpha) * _comb(n - n_alpha, k_alpha)
                     * _comb(n_beta, k_beta) * _comb(n - n_beta, k_beta)) * mirrors
            entries = per_column * columns(k_alpha, k_alpha, k_beta, k_beta)
            generators += count
            nnz_g += count * entries
            if count:
                largest_g = max(largest_g, entries)
    sector = 8 * dim + 8 * sector_dimension(n_so, n_elec, sz_sector=False)
    h_stored = nnz_h * (4 + (8 if real else 16)) + 12 * dim
    # The column-wise build holds a row index and a complex value per entry, in vectors that grow
    # by doubling (old and new block side by side at the last growth), then transposes them.
    grown = 1 << max(nnz_h.bit_length() - 1, 0)
    h_build = max(36 * grown, 20 * nnz_h + h_stored) + 8 * dim
    # Per generator: the row pointers, and columns, values and the list of rows of each entry.
    g_stored = generators * 8 * (dim + 1) + 16 * nnz_g
    g_build = 24 * dim + 64 * largest_g
    vectors = 8 * 16 * dim  # four state vectors in the loop, four more for the final energy
    slack = min(ORVEX_ALLOCATOR_SLACK, 20 * nnz_h)
    n_bytes = sector + max(h_build, h_stored + g_stored + max(g_build, vectors)) + slack
    return OrvexEstimate(int(n_bytes), dim, generators, nnz_h, nnz_g)


# Ostrane's non-Hermitian solve (velnor.methods.ostrane) works on every determinant of the
# electron sector, whatever its spin, and builds the sector matrix term by term: one entry per term
# and determinant the term does not annihilate, duplicates not summed.  An entry costs 32 B in the
# native build (64-bit row and column, complex value, in vectors that grow by doubling), 32 B in
# the NumPy copies handed to SciPy and about 28 B in SciPy's compressed matrix; a determinant costs
# its bit string, its place in the position table and the eigensolver's Arnoldi vectors.  Peaks
# measured on the effective Hamiltonians of N2/6-31G and H2O/6-31G (sectors of 8,008 to 184,756
# determinants, 129 to 302 entries a determinant): 92 to 101 B an entry; on operators of one to
# eleven entries a determinant about 410 B a determinant.  The estimate takes the most an entry
# can cost (124 B, the native vectors at twice their size) and lies 1.3 to 1.9 times above the
# measured peaks.
NONHERMITIAN_BYTES_PER_ENTRY = 128
NONHERMITIAN_BYTES_PER_DETERMINANT = 512


def sector_entries(terms, n_spinorb, n_elec, first=0):
    """Entries of the sector matrix that Ostrane's solve builds from `terms` (term -> coefficient)
    on the sector of `n_elec` electrons in the spin-orbitals first .. first + n_spinorb - 1: a term
    that creates on the modes P and annihilates the modes Q acts on the comb(n_spinorb - |P u Q|,
    n_elec - |Q|) determinants that hold Q and none of P outside Q.  Terms with a zero coefficient,
    terms that vanish (a mode created or annihilated twice) and terms that act outside the window
    make no entry."""
    end = first + n_spinorb
    shapes = {}
    for term, coeff in terms.items():
        if coeff == 0:
            continue
        created, annihilated = set(), set()
        inside = True
        for mode, action in term:
            if not first <= mode < end:
                inside = False
                break
            group = created if action else annihilated
            if mode in group:
                inside = False
                break
            group.add(mode)
        if inside:
            shape = (len(created | annihilated), len(annihilated))
            shapes[shape] = shapes.get(shape, 0) + 1
    return sum(count * _comb(n_spinorb - modes, n_elec - removed) for (modes, removed), count in shapes.items())


def nonhermitian_solve_bytes(dim, entries):
    """Peak memory of Ostrane's sector solve: `dim` determinants, `entries` sector-matrix entries."""
    return NONHERMITIAN_BYTES_PER_ENTRY * entries + NONHERMITIAN_BYTES_PER_DETERMINANT * dim


def require_nonhermitian_memory(terms, n_spinorb, n_elec, ways_out, first=0):
    """MemoryError, before the sector is built, when Ostrane's solve of `terms` in the sector of
    `n_elec` electrons on `n_spinorb` spin-orbitals (from `first` on) cannot fit."""
    dim = sector_dimension(n_spinorb, n_elec, sz_sector=False)
    entries = sector_entries(terms, n_spinorb, n_elec, first)
    require_memory(nonhermitian_solve_bytes(dim, entries),
                   f"the non-Hermitian solve of {n_elec} electrons on {n_spinorb} spin-orbitals ({dim} determinants "
                   f"of every spin, {entries} matrix entries)", ways_out)


def require_memory(n_bytes, what, ways_out):
    """MemoryError, before the step starts, when `n_bytes` exceed the available memory."""
    free = available_memory()
    if free is None or n_bytes <= free:
        return
    raise MemoryError(f"{what} needs about {size_text(n_bytes)} but {size_text(free)} are available; "
                      f"{ways_out}")
