"""The active space against the molecule (sizes for "manual", AVAS labels against its atomic
orbitals, a window that leaves the method's generator pool something to hold), the spin the
multiplicity names against the active space, and the working basis against the spin-orbitals (and
the reference backend's Fock space) of the backend that runs."""

from velnor.checks.base import CheckError, naming_the_line, shown
from velnor.checks.molecule import quiet_pyscf
from velnor.checks.sizes import check_fock_space

# The methods whose generator pool holds only the doubles that reach outside the active space (a
# core or a virtual orbital): with every orbital active it is empty, whatever pool_tol says.
EXTERNAL_POOL_METHODS = ("tamrin", "kessary")


def check_active_space(rem, mol):
    """The active space against the molecule: sizes for "manual", labels for "avas"."""
    mode = rem["active_space"]
    n_elec, nao = mol.nelectron, mol.nao_nr()
    if mode == "manual":
        n_act, n_act_elec = rem["n_act"], rem["n_act_elec"]
        if n_act < 1:
            raise CheckError(f"n_act must be at least 1 (the active space needs orbitals), got {n_act}", ["n_act"])
        if n_act_elec < 0:
            raise CheckError(f"n_act_elec must not be negative, got {n_act_elec}", ["n_act_elec"])
        if n_act_elec > n_elec:
            raise CheckError(f"n_act_elec {n_act_elec} exceeds the molecule's {n_elec} electrons", ["n_act_elec"])
        if (n_elec - n_act_elec) % 2:
            raise CheckError(f"n_act_elec {n_act_elec} leaves an odd number of core electrons ({n_elec - n_act_elec})",
                             ["n_act_elec"])
        if n_act_elec > 2 * n_act:
            raise CheckError(f"n_act_elec {n_act_elec} does not fit into n_act {n_act} orbitals",
                             ["n_act_elec", "n_act"])
        n_core = (n_elec - n_act_elec) // 2
        if n_core + n_act > nao:
            raise CheckError(f"n_act {n_act} with {n_core} core orbitals exceeds the {nao} orbitals of basis "
                             f"{shown(rem['basis'])}", ["n_act"])
        check_active_spin(rem["multiplicity"], n_act, n_act_elec, manual=True)
        if n_core == 0 and n_act == nao:
            _refuse_empty_pool(rem, f"n_act {n_act} with n_act_elec {n_act_elec} makes every orbital of basis "
                                    f"{shown(rem['basis'])} active (no core, no virtual orbital)",
                               "use fewer active orbitals")
    elif mode == "full":
        _refuse_empty_pool(rem, "active_space full makes every orbital active", "choose active_space manual or avas")
    elif mode == "avas":
        labels = rem["avas_aos"]
        if not labels:
            raise CheckError('active_space=avas requires avas_aos (e.g. `"N 2p"`)', ["active_space"])
        minimal = mol.copy()
        minimal.basis = "minao"
        with quiet_pyscf():
            minimal.build(False, False)
        for label in labels:
            if len(minimal.search_ao_label(label)) == 0:
                raise CheckError(f"avas_aos: label {shown(label)} matches no atomic orbital of the molecule",
                                 ["avas_aos"])


def _refuse_empty_pool(rem, why, way_out):
    method = rem.get("method")
    if method in EXTERNAL_POOL_METHODS:
        raise CheckError(f"{why}, and {method} folds only the double excitations that reach a core or virtual "
                         f"orbital: its generator pool would be empty; {way_out}")


def check_active_spin(multiplicity, n_act, n_act_elec, manual=False):
    """The spin the multiplicity names against the active space, which holds it whole (the core is
    closed): 2S unpaired electrons among its electrons, and its (n_act_elec + 2S) / 2 alpha electrons
    in its orbitals.  `manual`: the counts are the keywords n_act and n_act_elec."""
    two_s = multiplicity - 1
    electrons = f"n_act_elec {n_act_elec}" if manual else f"the {n_act_elec} electrons of the active space"
    orbitals = f"n_act {n_act}" if manual else f"the {n_act} orbitals of the active space"
    if two_s > n_act_elec:
        raise CheckError(f"multiplicity {multiplicity} needs {two_s} unpaired active electrons, more than "
                         f"{electrons}; lower the multiplicity or widen the active space")
    n_alpha = (n_act_elec + two_s) // 2
    if n_alpha > n_act:
        raise CheckError(f"multiplicity {multiplicity} puts {n_alpha} alpha electrons ({two_s} unpaired of "
                         f"{n_act_elec}) into the active orbitals, more than {orbitals}; lower the "
                         f"multiplicity or widen the active space")


# The methods that transform the Hamiltonian of the whole working basis on the backend.  ORVEX
# solves the active space on its own engine and uses the backend only for its name.
WHOLE_BASIS_METHODS = ("tamrin", "selvo", "kessary", "ostrane")


def check_backend_range(rem, mol, backend_name, input_path=None):
    """Refuse a working basis beyond the spin-orbitals of the backend that runs (after the
    registry's fallback) when the method works on the whole basis, or beyond the memory of the
    reference backend's angle search over its Fock space (`check_fock_space`, named with the line
    of `input_path` that sets the basis)."""
    from velnor.backends import SPIN_ORBITAL_LIMITS

    with naming_the_line(input_path):
        check_fock_space(rem, mol, backend_name)
    if backend_name not in SPIN_ORBITAL_LIMITS or rem.get("method") not in WHOLE_BASIS_METHODS:
        return
    limit, why = SPIN_ORBITAL_LIMITS[backend_name]
    n_spinorb = 2 * mol.nao_nr()
    if n_spinorb > limit:
        raise CheckError(f"basis {shown(rem.get('basis'))} gives {n_spinorb} spin-orbitals, beyond the {limit} of "
                         f"backend {backend_name} ({why}), and {rem.get('method')} works on all of them; "
                         "use a smaller basis")
