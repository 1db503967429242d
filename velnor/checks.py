"""Checks of a calculation that need no mean field, and the memory estimates of the big steps.

`check_calculation(calc)` runs every check that can be made before the first SCF iteration:
keyword values (multiplicity, charge, thresholds, BLISS counts, output paths), the molecule
(the XYZ file read and counted, electrons against multiplicity and basis size), the active space
against the basis (the PySCF molecule is built for that; it is cheap), and the AVAS labels against
the molecule's atomic orbitals.  It raises `CheckError` naming the keyword, file or label, and
returns what it learned (electron count, basis size) for the report of `velnor check`.

The memory estimates refuse, before they start, the steps whose memory grows with the Fock
space (the reference backend's angle search) or with the electron sector (the exact sector solve)
when they cannot fit into the memory the machine has available.
"""

import math
import os

# The keywords that are floating-point thresholds: a non-finite value is refused, except where a
# NaN has a meaning of its own: a NaN `pool_tol` keeps every generator, a NaN `trunc_budget`
# drops nothing.
FLOAT_THRESHOLDS = ("avas_threshold", "pool_tol", "trunc_eps", "trunc_budget", "bliss_eps", "selvo_band_lo",
                    "selvo_band_hi", "kessary_residual_tol", "orvex_res_tol")
NAN_KEPT = ("pool_tol", "trunc_budget")
NON_NEGATIVE_INTS = ("bliss_dress_m", "bliss_poly_k")
OUTPUT_KEYWORDS = ("output", "save_hamiltonian")
SHOWN = 100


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
    family = rem.get("bliss_generators", "dressed")
    if rem.get("bliss", "off") != "off" and family not in ("dressed", "hterms"):
        raise CheckError(f"bliss_generators: unknown shift family {shown(family)}; choose from ('dressed', 'hterms')")
    for key in OUTPUT_KEYWORDS:
        if rem.get(key):
            check_output_path(rem[key], key)


def check_output_path(path, key):
    """Refuse an output path that cannot be written: its folder missing or unwritable, or a folder itself."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise CheckError(f"{key}: {shown(path)} is a folder; name a file")
    if not os.path.isdir(folder):
        raise CheckError(f"{key}: the folder of {shown(path)} does not exist ({folder})")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise CheckError(f"{key}: cannot write into the folder of {shown(path)} ({folder})")
    if os.path.exists(path) and not os.access(path, os.W_OK):
        raise CheckError(f"{key}: {shown(path)} is not writable")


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
    atoms = _geometry_for_pyscf(calc.molecule)
    if not atoms:
        raise CheckError("$molecule holds no atoms")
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
    elif mode == "avas":
        labels = rem["avas_aos"]
        if not labels:
            raise CheckError('active_space=avas requires avas_aos (e.g. `"N 2p"`)')
        minimal = mol.copy()
        minimal.basis = "minao"
        minimal.build(False, False)
        for label in labels:
            if len(minimal.search_ao_label(label)) == 0:
                raise CheckError(f"avas_aos: label {shown(label)} matches no atomic orbital of the molecule")


def check_calculation(calc):
    """Every check that needs no mean field; raises CheckError.  Returns the PySCF molecule."""
    check_keyword_values(calc.rem)
    mol = check_molecule(calc)
    check_active_space(calc.rem, mol)
    return mol


# ---- memory

def available_memory():
    """Bytes this process may still allocate: the kernel's MemAvailable, capped by what an
    address-space limit leaves beside the address space the process already maps."""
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


def fock_space_bytes(n_orb, hamiltonian_terms):
    """The reference backend's angle search: complex state vectors over all 2^(2 n_orb) occupation
    patterns (the state, its image and the exponential's work vectors) and the sparse matrices of
    the operator and the generator, the operator's entries per row estimated from its excitations."""
    dim = 2 ** (2 * n_orb)
    per_row = 1.0
    for term in hamiltonian_terms:
        created = {mode for mode, action in term if action == 1}
        removed = {mode for mode, action in term if action == 0}
        moved = len(created - removed)
        if moved:
            per_row += 0.25 ** moved  # the share of patterns on which the excitation acts
    vectors = 6 * 16
    matrices = (per_row + 2) * (16 + 4)
    return int(dim * (vectors + matrices))


def require_memory(n_bytes, what, ways_out):
    """MemoryError, before the step starts, when `n_bytes` exceed the available memory."""
    free = available_memory()
    if free is None or n_bytes <= free:
        return
    raise MemoryError(f"{what} needs about {size_text(n_bytes)} but {size_text(free)} are available; "
                      f"{ways_out}")
