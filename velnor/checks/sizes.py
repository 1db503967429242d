"""Steps whose size the input fixes: the reference backend's angle search over the Fock space of the
working basis, and the BLISS shift family TAMRIN builds with its 1-norm programme.

Each `require_*` function raises the memory guard's MemoryError (`velnor.memory.require_memory`:
what the step needs and what is available) before the step starts.  The checks ask them before the
mean field with what the input alone tells (the basis, the active space of "manual" and "full",
and for the Fock space only the terms every Hamiltonian holds), so `velnor check` refuses what the
run could not hold; the run asks them again with the sizes of the built problem
(`velnor.driver.check_memory`).
"""

from velnor import memory
from velnor.backends import FOCK_SPACE_ANGLE_SEARCH
from velnor.checks.base import CheckError

# The spin-orbitals an operator of the BLISS shift module can act on (its Majorana masks are 128
# bits wide).
MAX_SHIFT_SPIN_ORBITALS = 64


def tamrin_rotations(rem):
    """How many rotations a TAMRIN run may make: its n_generators, or the keyword's default."""
    from velnor.input.keywords import KEYWORDS

    return int(rem.get("n_generators", KEYWORDS["n_generators"].default))


def require_fock_space_memory(rem, n_orb, backend_name, hamiltonian_terms=None):
    """MemoryError when TAMRIN's angle search on `backend_name` cannot hold the Fock space of `n_orb`
    orbitals for the operator of `hamiltonian_terms`; None before the integrals are known: then
    only the pair terms every Hamiltonian holds are counted, which bounds the need from below."""
    if rem.get("method") != "tamrin" or backend_name not in FOCK_SPACE_ANGLE_SEARCH:
        return
    least = hamiltonian_terms is None
    what = (f"{'even with only the pair terms every Hamiltonian holds, ' if least else ''}the angle search of "
            f"backend '{backend_name}' over the Fock space of {n_orb} orbitals (2^{2 * n_orb} states)")
    ways_out = "use backend cpu or a smaller working basis (basis, active_space)"
    try:
        n_bytes = memory.fock_space_bytes(n_orb, hamiltonian_terms, tamrin_rotations(rem),
                                          memory.least_fock_raw_entries(n_orb) if least else None)
    except OverflowError:  # beyond a double's range
        raise MemoryError(f"{what} needs more than {memory.size_text(2**1024)}; {ways_out}") from None
    memory.require_memory(n_bytes, what, ways_out)


def require_shift_memory(rem, n_orb, n_elec, n_act=None, n_act_elec=None):
    """MemoryError when the dressed BLISS shift family of a TAMRIN run, built and reduced, cannot fit:
    the in-loop family on the working basis (`n_orb` orbitals, `n_elec` electrons), the final one
    on the active space (`n_act`, `n_act_elec`; None when not known yet).  The spin shifts, which
    depend on the operator, are left out of the count.  CheckError when the space is beyond the
    shift module's spin-orbitals."""
    from velnor.downfold.bliss import dressed_family_size

    mode, family = rem.get("bliss", "off"), rem.get("bliss_generators", "dressed")
    if rem.get("method") != "tamrin":
        return
    if mode == "inloop":
        where, n, electrons = "the working basis", n_orb, n_elec
    elif mode == "final" and n_act is not None:
        where, n, electrons = "the active space", n_act, n_act_elec
    else:
        return
    if 2 * n > MAX_SHIFT_SPIN_ORBITALS:
        raise CheckError(f"bliss {mode} shifts the {n} orbitals of {where}, {2 * n} spin-orbitals, beyond the "
                         f"{MAX_SHIFT_SPIN_ORBITALS} of the shift module; choose a smaller "
                         f"{'working basis' if mode == 'inloop' else 'active space'} or bliss final",
                         ["bliss"])
    if family != "dressed":
        return
    m_dress, k_poly = rem.get("bliss_dress_m", 1), rem.get("bliss_poly_k", 4)
    cap = rem.get("bliss_cap", 0) or None
    generators, terms, n_bytes = dressed_family_size(n, electrons, m_dress=m_dress, k_poly=k_poly, cap=cap)
    memory.require_memory(
        n_bytes,
        f"the BLISS shift of bliss {mode} (the dressed family with bliss_dress_m {m_dress} and bliss_poly_k "
        f"{k_poly} on the {n} orbitals of {where}: {generators} generators of up to {terms:,} terms, and its "
        "1-norm programme)",
        "lower bliss_dress_m (the reduction typically saturates by 2) or bliss_poly_k, or cap the body rank "
        "(bliss_cap)")


def check_fock_space(rem, mol, backend_name):
    """Refuse, before the mean field, a Fock-space angle search that cannot fit even with no more
    than the terms every Hamiltonian of the basis holds."""
    try:
        require_fock_space_memory(rem, mol.nao_nr(), backend_name)
    except MemoryError as exc:
        raise CheckError(str(exc), ["backend", "basis"]) from None


def check_shift_size(rem, mol):
    """Refuse, before the mean field, a BLISS shift family that cannot fit, where the input fixes
    its space: the working basis in the loop, the active space of "manual" or "full" at the end."""
    mode = rem.get("active_space")
    if mode == "manual":
        n_act, n_act_elec = rem.get("n_act"), rem.get("n_act_elec")
    elif mode == "full":
        n_act, n_act_elec = mol.nao_nr(), mol.nelectron
    else:
        n_act = n_act_elec = None
    try:
        require_shift_memory(rem, mol.nao_nr(), mol.nelectron, n_act, n_act_elec)
    except MemoryError as exc:
        raise CheckError(str(exc), ["bliss_dress_m", "bliss_poly_k", "bliss"]) from None
