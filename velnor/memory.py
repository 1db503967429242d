"""The memory a step needs and the memory the process may still use.

The estimates refuse, before they start, the steps whose memory grows with the Fock space (the
reference backend's angle search) or with the electron sector (the exact sector solve, ORVEX's
sector matrices, Ostrane's non-Hermitian solve) when they cannot fit into the memory the machine
has available.  `available_memory` is looked up here at each question, by the compiled modules
too (src/support/memory.hpp), so a test that replaces it replaces it everywhere.
"""

import errno
import math
import os
from typing import NamedTuple

try:
    # Loaded with this module, not when memory runs out: the loader could not map it then, and a
    # limit would go unseen.
    import resource
except ImportError:  # no resource limits where it is missing
    resource = None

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
        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
        if soft != resource.RLIM_INFINITY:
            free = max(0, min(free, soft - _mapped_bytes()))
    except (AttributeError, ValueError, OSError):
        pass
    return free


def _mapped_bytes():
    """The address space this process maps now (what an address-space limit counts); 0 unread."""
    try:
        with open("/proc/self/statm", encoding="ascii") as handle:
            return int(handle.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return 0


def address_space_limited():
    """Whether the process runs under an address-space limit (ulimit -v)."""
    try:
        return resource.getrlimit(resource.RLIMIT_AS)[0] != resource.RLIM_INFINITY
    except (AttributeError, ValueError, OSError):
        return False


# No machine holds an exbibyte (the largest hold a few pebibytes): a size from here on is beyond
# any memory, and its digits say nothing more than its power of two.
BEYOND_ANY_MEMORY = 2**60


def size_text(n_bytes):
    """Bytes in the binary unit that reads best: 2.0 GiB; from BEYOND_ANY_MEMORY on, the nearest
    power of two: 2^274 bytes (the angle search over 2^252 states); a float's infinity as 2^1024 bytes
    or more."""
    if n_bytes >= BEYOND_ANY_MEMORY:
        if n_bytes == math.inf:
            return "2^1024 bytes or more"
        return f"2^{round(math.log2(n_bytes))} bytes"
    value = float(n_bytes)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if value < 1024 or unit == "PiB":
            return f"{value:.1f} {unit}" if unit != "B" else f"{int(value)} B"
        value /= 1024
    return f"{value:.1f} PiB"


def sector_dimension(n_spinorb, n_elec, sz_sector=True, n_alpha=None):
    """Determinants of the sector that the exact solve works in: the Sz block of `n_alpha` alpha
    electrons (None: the reference's, (n_elec + 1) // 2), or with `sz_sector` false the whole
    electron sector."""
    if sz_sector:
        n_orb = n_spinorb // 2
        n_alpha = (n_elec + 1) // 2 if n_alpha is None else n_alpha
        return math.comb(n_orb, n_alpha) * math.comb(n_orb, n_elec - n_alpha)
    return math.comb(n_spinorb, n_elec)


# The exact solve is matrix-free: a Davidson subspace of a few vectors of the sector, plus the
# determinant list and the diagonal.
SECTOR_VECTORS = 12


def sector_solve_bytes(n_spinorb, n_elec, sz_sector=True, n_alpha=None):
    return sector_dimension(n_spinorb, n_elec, sz_sector, n_alpha) * (8 * SECTOR_VECTORS + 8 + 8)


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


def least_fock_raw_entries(n_orb):
    """Triplets of the terms that every molecular Hamiltonian on `n_orb` spatial orbitals holds,
    whatever its integrals: the product n_p n_q of every two spin-orbitals (on 2 modes each),
    whose coefficient is the Coulomb repulsion of the two orbitals' densities, less their exchange
    for equal spins, and so never zero.  Known before the integrals, they bound the Fock-space
    search from below."""
    n_so = 2 * n_orb
    return math.comb(n_so, 2) * (2 ** n_so // 4)


def fock_space_bytes(n_orb, hamiltonian_terms, rotations=1, raw_entries=None):
    """Peak memory of the reference backend's angle search over the 2^(2 n_orb) occupation patterns
    during `rotations` rotations starting from `hamiltonian_terms` (or from an operator of
    `raw_entries` triplets, `fock_raw_entries`).

    The peak is the build of the operator's sparse matrix (see FOCK_BYTES_PER_RAW_ENTRY) beside the
    raising and lowering operators of every spin-orbital that it multiplies the terms out of, each
    with a complex entry and a 32-bit index on half the patterns and a 32-bit pointer per pattern
    (28 B per pattern and spin-orbital).  The search that follows holds the summed matrix, the
    generator's and a dozen state vectors, which stays below the build.  OverflowError beyond the
    range of a double (some 500 orbitals)."""
    n_qubits = 2 * n_orb
    dim = 2 ** n_qubits
    growth = min(1 + FOCK_GROWTH_PER_ROTATION * max(rotations - 1, 0), FOCK_GROWTH_LIMIT)
    if raw_entries is None:
        raw_entries = fock_raw_entries(n_orb, hamiltonian_terms)
    raw = growth * raw_entries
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


# Building a problem loads libraries beyond those the input checks have loaded (NumPy, SciPy and
# PySCF's core): the rest of PySCF, which its mean field loads, and OpenFermion with what it loads.
# (address space mapped, memory resident) in MiB, a little below what loading them took with one
# thread: 54 and 19 MiB, 166 and 118 MiB.
PROBLEM_LIBRARIES = {"pyscf.__all__": (50, 17), "openfermion": (160, 112)}
# The first build of a process besides those libraries: the work buffers the libraries set up at
# their first use (the BLAS's among them), measured 66 to 118 MiB mapped and 5 to 50 MiB resident
# from H2O/STO-3G to N2/cc-pVDZ in a fresh process, and 1 to 3 MiB on the builds after.
PROBLEM_FIRST_BUILD = (60, 4)


def problem_build_bytes():
    """The least memory building a problem takes beyond what the process holds, while the libraries
    it loads are not all loaded yet (the first build of a process): those libraries and the first
    build's work buffers; 0 once they are loaded.  The address space they map under an address-space
    limit (what the limit counts), the memory they keep resident otherwise."""
    import sys

    which = 0 if address_space_limited() else 1
    missing = [cost[which] for name, cost in PROBLEM_LIBRARIES.items() if name not in sys.modules]
    return (sum(missing) + PROBLEM_FIRST_BUILD[which]) * 2**20 if missing else 0


# What an OSError says where memory ran out under it without errno ENOMEM: HDF5's failed
# allocations, which h5py raises as OSErrors ("Can't synchronously write data (memory allocation
# failed for chunk)", "... error message = 'Cannot allocate memory'").
OS_ERROR_SHORTAGE_TEXTS = ("memory allocation failed", "cannot allocate memory")
# What threading raises when the C library cannot give a new thread its stack (or when the system
# allows the process no more threads: the message does not tell which).
THREAD_REFUSED = "can't start new thread"
# The dynamic loader's words when it cannot map a library (an ImportError of an extension module,
# an OSError of ctypes).  They name no cause; under an address-space limit the mapping is what the
# limit refuses.
MAP_FAILURE_TEXT = "failed to map segment"


def shortage(exc):
    """Whether the exception `exc` reports memory running out: a MemoryError; an OSError of errno
    ENOMEM ("[Errno 12] Cannot allocate memory": a map, a new process or a file that found no
    memory) or one in which HDF5 names a failed allocation; a library the loader could not map
    under an address-space limit; a thread that could not be started where the memory is what it
    lacks, under an address-space limit (which counts its stack) or with less memory available
    than its stack."""
    if isinstance(exc, MemoryError):
        return True
    try:
        if isinstance(exc, (ImportError, OSError)) and MAP_FAILURE_TEXT in str(exc) and address_space_limited():
            return True
        if isinstance(exc, OSError):
            lowered = str(exc).lower()
            return exc.errno == errno.ENOMEM or any(text in lowered for text in OS_ERROR_SHORTAGE_TEXTS)
        if isinstance(exc, RuntimeError) and str(exc) == THREAD_REFUSED:
            if address_space_limited():
                return True
            stack, free = thread_stack_bytes(), available_memory()
            return stack is not None and free is not None and free < stack
    except MemoryError:  # not even room to read the error: memory is what is short
        return True
    return False


def thread_stack_bytes():
    """The address space a new thread's stack takes: threading's stack size when one is set, else
    the stack limit, by which the C library sizes it; None when unknown."""
    import threading

    try:
        size = threading.stack_size() or resource.getrlimit(resource.RLIMIT_STACK)[0]
        return None if size == resource.RLIM_INFINITY else size
    except (AttributeError, ValueError, OSError):
        return None


def _shortage_said(exc):
    """What the shortage `exc` says beyond that memory ran out: a MemoryError's text, less the
    "std::bad_alloc" of native code, which says nothing more; a refused thread's text with the size
    of the stack it needed."""
    said = str(exc)
    if isinstance(exc, MemoryError):
        return "" if said == "std::bad_alloc" else said
    if said == THREAD_REFUSED:
        stack = thread_stack_bytes()
        return f"{said} (its stack takes {size_text(stack)})" if stack else said
    return said


def error_text(exc):
    """The text of the shortage `exc` (`shortage`) with those of the shortages behind it (its
    causes, and theirs) that say more: the memory guard's refusal (what was needed, what was
    available) behind a compiled step's "out of memory in ...", behind a series' order, or NumPy's
    failed allocation.  A failed allocation of native code ("std::bad_alloc") says nothing more."""
    text, seen = "", set()
    while exc is not None and shortage(exc) and id(exc) not in seen:
        seen.add(id(exc))
        said = _shortage_said(exc)
        if said and said not in text:
            text = f"{text}: {said}" if text else said
        exc = exc.__cause__
    return text


def left_text():
    """What is left now, standing for what was available when an allocation failed whose size is
    unknown: "an allocation failed with 1.2 MiB available"; "" when unknown, or when asking needs
    the memory that is missing."""
    try:
        free = available_memory()
    except MemoryError:
        free = None
    return f"an allocation failed with {size_text(free)} available" if free is not None else ""


def require_memory(n_bytes, what, ways_out):
    """MemoryError, before the step starts, when `n_bytes` exceed the available memory."""
    free = available_memory()
    if free is None or n_bytes <= free:
        return
    raise MemoryError(f"{what} needs about {size_text(n_bytes)} but {size_text(free)} are available; "
                      f"{ways_out}")
