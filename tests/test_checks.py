"""The checks that `velnor check` and `velnor run` make before the SCF: the limits of the molecule
and of the counts, the backend's spin-orbitals, and the settings the run does not read."""

import json
import types

import pytest
from pyscf import scf

from velnor import checks, cli
from velnor.backends import SPIN_ORBITAL_LIMITS
from velnor.core.hamiltonian import build_problem
from velnor.input.keywords import KEYWORDS, Calculation
from velnor.methods import METHODS

H2 = "0 1\nH 0 0 0\nH 0 0 0.74"
HF = "0 1\nH 0 0 0\nF 0 0 0.917"


def write_input(tmp_path, molecule=H2, name="case.in", **rem):
    lines = "".join(f"{key} {value}\n" for key, value in rem.items())
    path = tmp_path / name
    path.write_text(f"$molecule\n{molecule}\n$end\n$rem\n{lines}$end\n")
    return path


@pytest.fixture
def no_scf(monkeypatch):
    """Every refusal below comes before the first SCF iteration."""
    def refuse(self, *args, **kwargs):
        raise AssertionError("an SCF started")
    monkeypatch.setattr(scf.hf.SCF, "kernel", refuse)


# ---------------------------------------------------------------- limits before the run

MANUAL_WINDOW = {"active_space": "manual", "n_act": "2", "n_act_elec": "2"}
MANUAL = {"backend": "cpu", **MANUAL_WINDOW}

LIMITS = [
    # HF/aug-cc-pVTZ: 69 orbitals, 138 spin-orbitals, beyond the cpu kernel's modes 0 to 127
    (HF, {"backend": "cpu", "basis": "aug-cc-pvtz", "active_space": "manual", "n_act": "2", "n_act_elec": "2"},
     "basis 'aug-cc-pvtz' gives 138 spin-orbitals, beyond the 128 of backend cpu (its kernel packs modes 0 to 127 "
     "into a term key), and tamrin works on all of them; use a smaller basis"),
    (HF, {"method": "ostrane", "backend": "cpu", "basis": "aug-cc-pvtz", "active_space": "manual", "n_act": "2",
          "n_act_elec": "2"},
     "basis 'aug-cc-pvtz' gives 138 spin-orbitals, beyond the 128 of backend cpu"),
    # two atoms at one point; the pair named, also from an XYZ file and among other atoms
    ("0 1\nH 0 0 0\nH 0 0 0", MANUAL,
     "$molecule: atoms 1 (H) and 2 (H) are 0 Angstrom apart, closer than 0.1 Angstrom"),
    ("0 1\nO 0 0 0\nH 0 0.75 -0.47\nH 0 0.7501 -0.47", MANUAL,
     "$molecule: atoms 2 (H) and 3 (H) are 0.0001 Angstrom apart, closer than 0.1 Angstrom"),
    ({"xyz": "2\n\nLi 0 0 0\nH 0 0 0.05\n"}, MANUAL,
     "$molecule: atoms 1 (Li) and 2 (H) are 0.05 Angstrom apart, closer than 0.1 Angstrom"),
    # a line pasted many times: the first pair named at once, with no list of every close pair
    ("0 1\n" + "H 0 0 0\n" * 20000, MANUAL,
     "$molecule: atoms 1 (H) and 2 (H) are 0 Angstrom apart, closer than 0.1 Angstrom"),
    ("0 1\nH 0 0 -5\n" + "H 0 0 0\n" * 5000, MANUAL,
     "$molecule: atoms 2 (H) and 3 (H) are 0 Angstrom apart, closer than 0.1 Angstrom"),
    # unknown elements, each named once, inline and from an XYZ file
    ("0 1\nXx 0 0 0\nH 0 0 0.74", MANUAL, "$molecule: unknown element 'Xx'"),
    ("0 1\nQq 0 0 0\nH 0 0 0.74\nZz 0 0 2\nQq 0 0 4", MANUAL, "$molecule: unknown elements 'Qq', 'Zz'"),
    ({"xyz": "2\n\nH 0 0 0\nX1 0 0 0.74\n"}, MANUAL, "$molecule: unknown element 'X1'"),
    # coordinates beyond the bound
    ("0 1\nH 0 0 0\nH 0 0 1e308", MANUAL,
     "$molecule: atom 2 (H) has a coordinate beyond 100000 Angstrom: (0.0, 0.0, 1e+308)"),
    ({"xyz": "2\n\nH -2e5 0 0\nH 0 0 0.74\n"}, MANUAL, "$molecule: atom 1 (H) has a coordinate beyond 100000"),
    # checkpoints outside 1..n_generators
    (H2, {**MANUAL, "checkpoints": "-1"}, "checkpoints: -1 is outside 1 to n_generators 100 (a checkpoint counts "
                                          "the rotations made)"),
    (H2, {**MANUAL, "checkpoints": "2147483648"}, "checkpoints: 2147483648 is outside 1 to n_generators 100"),
    (H2, {**MANUAL, "n_generators": "5", "checkpoints": "2, 5, 6"}, "checkpoints: 6 is outside 1 to n_generators 5"),
    (H2, {**MANUAL, "n_generators": "5", "checkpoints": "0"}, "checkpoints: 0 is outside 1 to n_generators 5"),
    # BLISS counts beyond the shift's 64 spin-orbitals
    (H2, {**MANUAL, "bliss": "final", "bliss_dress_m": "1" + "0" * 30},
     f"bliss_dress_m must lie between 0 and 64 (the shift takes powers of (N - Ne) up to its 64 spin-orbitals), "
     f"got 1{'0' * 30}"),
    (H2, {**MANUAL, "bliss_poly_k": "65"}, "bliss_poly_k must lie between 0 and 64"),
    # a basis PySCF does not know: one line of velnor's, none of PySCF's
    (H2, {**MANUAL, "basis": "sto-3gg"}, "cannot build the molecule in basis 'sto-3gg': Unknown basis format or "
                                         "basis name"),
]


@pytest.mark.parametrize("command", ["check", "run"])
@pytest.mark.parametrize("molecule, rem, message", LIMITS, ids=[m[:50] for _, _, m in LIMITS])
def test_limits_are_refused_before_the_scf(tmp_path, capsys, no_scf, command, molecule, rem, message):
    if isinstance(molecule, dict):
        (tmp_path / "geom.xyz").write_text(molecule["xyz"])
        molecule = "0 1\nread geom.xyz"
    assert cli.main([command, str(write_input(tmp_path, molecule, **rem))]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == f"velnor: error: {captured.err[15:]}" and captured.err.count("\n") == 1
    assert message in captured.err


@pytest.mark.parametrize("molecule, rem", [
    # the same basis where the method does not work on the whole basis or the backend has no limit
    (HF, {"method": "orvex", "backend": "cpu", "basis": "aug-cc-pvtz", "active_space": "manual", "n_act": "2",
          "n_act_elec": "2"}),
    (HF, {"method": "selvo", "backend": "openfermion", "basis": "aug-cc-pvtz", "active_space": "manual", "n_act": "2",
          "n_act_elec": "2"}),
    # 128 spin-orbitals: HF/cc-pVTZ has 44 orbitals; N2/aug-cc-pVDZ has 46 (92); F2/aug-cc-pVTZ 92 (184)
    ("0 1\nN 0 0 0\nN 0 0 1.1", {"backend": "cpu", "basis": "aug-cc-pvdz", "active_space": "avas", "avas_aos": "N 2p"}),
    # the limits themselves, and ghost atoms, which PySCF places as basis functions without a nucleus
    ("0 1\nH 0 0 0\nH 0 0 0.1\nH 1e5 0 0\nH -1e5 0 0", {**MANUAL, "n_generators": "5", "checkpoints": "1,5",
                                                       "bliss_dress_m": "64", "bliss_poly_k": "0"}),
    ("0 1\nH 0 0 0\nH 0 0 0.74\nGhostH 0 0 0.74\nXHe 0 0 3", MANUAL),
    # the ranges' edges, a shift family that fits, the reference backend on a Fock space that fits,
    # in-loop settings a method other than tamrin does not read
    (H2, {**MANUAL, "basis": "6-31g", "verbose": "0", "trunc_eps": "0", "bliss": "inloop", "bliss_eps": "0"}),
    (H2, {**MANUAL, "basis": "6-31g", "verbose": "2", "bliss": "final", "bliss_generators": "hterms"}),
    ("0 1\nN 0 0 0\nN 0 0 1.1", {"backend": "cpu", "basis": "6-31g", "active_space": "manual", "n_act": "8",
                                 "n_act_elec": "10", "bliss": "final", "bliss_dress_m": "2"}),
    ("0 1\nO 0 0 0\nH 0 0.75 -0.47\nH 0 -0.75 -0.47", {**MANUAL_WINDOW, "backend": "openfermion"}),
    (H2, {**MANUAL, "method": "selvo", "bliss": "inloop", "bliss_generators": "hterms"}),
], ids=["orvex", "openfermion", "92 spin-orbitals", "at the limits", "ghost atoms", "lower edges", "upper edges",
        "shift family", "reference backend", "unread shift"])
def test_inputs_within_the_limits_pass(tmp_path, capsys, no_scf, molecule, rem):
    assert cli.main(["check", str(write_input(tmp_path, molecule, **rem))]) == 0, capsys.readouterr().err


@pytest.mark.parametrize("counts, manual, message", [
    ((5, 4, 2), True, "multiplicity 5 needs 4 unpaired active electrons, more than n_act_elec 2; lower"),
    ((5, 4, 2), False, "multiplicity 5 needs 4 unpaired active electrons, more than the 2 electrons of the active "
                       "space; lower"),
    ((3, 3, 6), True, "multiplicity 3 puts 4 alpha electrons (2 unpaired of 6) into the active orbitals, more than "
                      "n_act 3; lower"),
    ((3, 3, 6), False, "multiplicity 3 puts 4 alpha electrons (2 unpaired of 6) into the active orbitals, more than "
                       "the 3 orbitals of the active space; lower"),
])
def test_the_spin_refusal_names_what_the_active_space_lacks(counts, manual, message):
    # manual: the keywords n_act and n_act_elec; else the counts AVAS chose, named with their unit
    with pytest.raises(checks.CheckError) as caught:
        checks.check_active_spin(*counts, manual=manual)
    assert str(caught.value).startswith(message)


H2O = "O 0 0 0\nH 0 0.75 -0.47\nH 0 -0.75 -0.47"
N2 = "0 1\nN 0 0 0\nN 0 0 1.1"

# A refused value is named with the file and the line that sets it, as the parser names its
# refusals: (molecule, settings, the line's first word, the message).
LOCATED = [
    (H2, {"avas_threshold": "3"}, "avas_threshold", "avas_threshold must lie between 0 and 1"),
    (H2, {"method": "selvo", "selvo_band_hi": "0.01", "selvo_band_lo": "0.5"}, "selvo_band_lo",
     "selvo_band_lo 0.5 lies above selvo_band_hi 0.01"),
    ("-10 1\n" + H2O, {}, "-10", "charge -10 leaves 20 electrons"),
    ("0 1\n" + H2O, {"multiplicity": "2", "charge": "-9"}, "charge", "charge -9 leaves 19 electrons"),
    ("0 1\n" + H2O, {"multiplicity": "2"}, "multiplicity", "multiplicity 2 does not fit 10 electrons"),
    (H2, {"pool_tol": "inf"}, "pool_tol", "pool_tol must be a finite number"),
    (H2, {"n_generators": "-3"}, "n_generators", "n_generators must lie between 0 and 1000000"),
    (H2, {**MANUAL, "n_act": "0"}, "n_act", "n_act must be at least 1"),
    # ranges of the verbosity and of the drop thresholds
    (H2, {**MANUAL, "verbose": "-5"}, "verbose", "verbose must lie between 0 and 2 (0 quiet, 1 normal, 2 debug), "
                                                 "got -5"),
    (H2, {**MANUAL, "verbose": "1000000000"}, "verbose", "verbose must lie between 0 and 2"),
    (H2, {**MANUAL, "trunc_eps": "-1"}, "trunc_eps", "trunc_eps must not be negative, got -1.0"),
    (H2, {**MANUAL, "bliss": "final", "bliss_eps": "-1e-3"}, "bliss_eps", "bliss_eps must not be negative, got -0.001"),
    # what the run refused only after the SCF
    (H2, {**MANUAL, "bliss": "inloop", "bliss_generators": "hterms"}, "bliss_generators",
     "bliss inloop takes bliss_generators dressed only, got 'hterms': the hterms shift family can perturb the "
     "downfolded active energy through the external projection; use bliss final for the hterms family"),
    (N2, {"basis": "6-31g", "active_space": "manual", "n_act": "8", "n_act_elec": "10"}, "basis",
     "even with only the pair terms every Hamiltonian holds, the angle search of backend 'openfermion' over the Fock "
     "space of 18 orbitals (2^36 states) needs about 4.9 PiB but 16.0 GiB are available; use backend cpu or a "
     "smaller working basis (basis, active_space)"),
    # a chain of 126 atoms: a size beyond any memory is given as a power of two
    ("0 1\n" + "".join(f"H 0 0 {0.74 * k:.2f}\n" for k in range(126)), {**MANUAL_WINDOW, "basis": "sto-3g"}, "basis",
     "even with only the pair terms every Hamiltonian holds, the angle search of backend 'openfermion' over the Fock "
     "space of 126 orbitals (2^252 states) needs about 2^274 bytes but 16.0 GiB are available; use backend cpu or a "
     "smaller working basis (basis, active_space)\n"),
    (N2, {"backend": "cpu", "basis": "6-31g", "active_space": "manual", "n_act": "8", "n_act_elec": "10",
          "bliss": "final", "bliss_dress_m": "16"}, "bliss_dress_m",
     "the BLISS shift of bliss final (the dressed family with bliss_dress_m 16 and bliss_poly_k 4 on the 8 orbitals of "
     "the active space: 1028 generators of up to 41,684,024 terms, and its 1-norm programme) needs about 59.6 GiB but "
     "16.0 GiB are available; lower bliss_dress_m (the reduction typically saturates by 2) or bliss_poly_k, or cap the "
     "body rank (bliss_cap)"),
    (N2, {**MANUAL, "basis": "6-31g", "bliss": "inloop", "bliss_poly_k": "12"}, "bliss_poly_k",
     "the BLISS shift of bliss inloop (the dressed family with bliss_dress_m 1 and bliss_poly_k 12 on the 18 orbitals "
     "of the working basis: 336 generators of up to "),
    (N2, {**MANUAL, "basis": "cc-pvtz", "bliss": "inloop"}, "bliss",
     "bliss inloop shifts the 60 orbitals of the working basis, 120 spin-orbitals, beyond the 64 of the shift module; "
     "choose a smaller working basis or bliss final"),
    # the geometry and the basis: the atom's line, the basis's line
    ("0 1\nH 0 0 0\nXx 0 0 0.74", MANUAL, "Xx", "$molecule: unknown element 'Xx'"),
    ("0 1\nH 0 0 0\nH 0 0 1e308", MANUAL, "H", "$molecule: atom 2 (H) has a coordinate beyond 100000 Angstrom"),
    ("0 1\nO 0 0 0\nH 0 0.75 -0.47\nH 0 0.7501 -0.47", MANUAL, "H",
     "$molecule: atoms 2 (H) and 3 (H) are 0.0001 Angstrom apart"),
    (H2, {**MANUAL, "basis": "sto-3gg"}, "basis", "cannot build the molecule in basis 'sto-3gg': Unknown basis"),
]


@pytest.mark.parametrize("command", ["check", "run"])
@pytest.mark.parametrize("molecule, rem, word, message", LOCATED, ids=[m[:30] for *_, m in LOCATED])
def test_a_refused_value_names_its_file_and_line(tmp_path, capsys, monkeypatch, no_scf, command, molecule, rem, word,
                                                 message):
    from velnor import memory

    monkeypatch.setattr(memory, "available_memory", lambda: 16 * 2**30)
    path = write_input(tmp_path, molecule, **rem)
    # the last line that begins with the word: the second atom of a pair, the later of two
    line = [no for no, text in enumerate(path.read_text().splitlines(), 1) if text.split()[:1] == [word]][-1]
    assert cli.main([command, str(path)]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"velnor: error: {path}:{line}: {message}") and err.count("\n") == 1


def test_an_atom_of_the_xyz_file_is_named_with_its_line_there(tmp_path, capsys, no_scf):
    (tmp_path / "geom.xyz").write_text("3\n\nH 0 0 0\n\nH 0 0 0.74\nQq 0 0 2\n")
    path = write_input(tmp_path, "0 1\nread geom.xyz", **MANUAL)
    assert cli.main(["check", str(path)]) == 1
    assert capsys.readouterr().err == f"velnor: error: {tmp_path / 'geom.xyz'}:6: $molecule: unknown element 'Qq'\n"


def test_a_refused_value_the_file_does_not_set_names_no_line(tmp_path, capsys, no_scf):
    # an H atom at the default multiplicity 1; and the same refusal of a Calculation given by the API
    path = write_input(tmp_path, "H 0 0 0")
    assert cli.main(["check", str(path)]) == 1
    assert capsys.readouterr().err == "velnor: error: multiplicity 1 does not fit 1 electrons (an odd count needs an " \
                                      "even multiplicity)\n"
    calc = Calculation.from_blocks({"charge": 0, "multiplicity": 2, "geometry": [("H", (0.0, 0.0, 0.0))]},
                                   {"n_act_elec": -1, "active_space": "manual"}, {})
    with pytest.raises(checks.CheckError, match="^n_act_elec must not be negative, got -1$"):
        checks.check_calculation(calc)


@pytest.mark.parametrize("molecule, charge, multiplicity, hint", [
    # H2O in STO-3G: 10 protons, 7 orbitals; a multiplicity takes every second electron count
    (H2O, -10, 1, "even charges from -4 to 8 fit"),
    (H2O, -9, 2, "odd charges from -3 to 9 fit"),
    (H2O, -10, 3, "even charges from -2 to 8 fit"),
    # H2 in STO-3G: 2 orbitals
    (H2.split("\n", 1)[1], -2, 3, "charge 0 fits"),
    (H2.split("\n", 1)[1], -2, 5, "no charge fits"),
])
def test_the_charge_hint_names_the_charges_the_check_accepts(molecule, charge, multiplicity, hint):
    def check(charge):
        calc = Calculation.from_blocks({"charge": charge, "multiplicity": multiplicity,
                                        "geometry": [(el, tuple(map(float, xyz))) for el, *xyz in
                                                     (line.split() for line in molecule.splitlines())]},
                                       {"basis": "sto-3g"}, {})
        checks.check_molecule(calc)

    with pytest.raises(checks.CheckError) as caught:
        check(charge)
    assert str(caught.value).endswith(f"can hold at multiplicity {multiplicity} ({hint})")
    numbers = [int(word) for word in hint.replace("-", " -").split() if word.lstrip("-").isdigit()]
    named = set(range(numbers[0], numbers[-1] + 1, 2)) if numbers else set()
    accepted = set()
    for other in range(charge, 20):
        try:
            check(other)
            accepted.add(other)
        except checks.CheckError:
            pass
    assert accepted == named


@pytest.mark.parametrize("rem, message", [
    ({"active_space": "manual", "n_act": "2", "n_act_elec": 2}, "keyword 'n_act' takes an integer (int), got str '2'"),
    ({"avas_threshold": "0.3"}, "keyword 'avas_threshold' takes a number (float), got str '0.3'"),
    ({"charge": "0"}, "keyword 'charge' takes an integer (int), got str '0'"),
    ({"checkpoints": "1,2"}, "keyword 'checkpoints' takes a list of integers (int_list), got str '1,2'"),
    ({"dmrg_bond_dims": [100, "200"]}, "keyword 'dmrg_bond_dims' takes a list of integers (int_list), got list"),
])
def test_an_unconverted_value_is_named_with_the_type_it_takes(rem, message):
    calc = Calculation.from_blocks({"charge": 0, "multiplicity": 1, "geometry": [("H", (0.0, 0.0, 0.0)),
                                                                                  ("H", (0.0, 0.0, 0.74))]}, rem, {})
    with pytest.raises(TypeError) as caught:
        checks.check_calculation(calc)
    assert str(caught.value).startswith(message) and "coerce_value" in str(caught.value)


def test_values_of_the_keywords_types_pass_as_before():
    import numpy as np

    rem = {"basis": "6-31g", "active_space": "manual", "n_act": np.int64(2), "n_act_elec": 2, "avas_threshold": 1,
           "pool_tol": np.float64(1e-3), "checkpoints": (1, np.int32(2)), "n_generators": 2}
    calc = Calculation.from_blocks({"charge": 0, "multiplicity": 1, "geometry": [("H", (0.0, 0.0, 0.0)),
                                                                                  ("H", (0.0, 0.0, 0.74))]}, rem, {})
    assert checks.check_calculation(calc).nelectron == 2


@pytest.mark.parametrize("seed", range(6))
def test_the_first_close_pair_is_that_of_every_pair(seed):
    # Crowds of atoms at one point, near one point and apart, against the sorted list of every pair.
    import numpy as np

    from velnor.checks.molecule import _first_close_pair

    rng = np.random.default_rng(seed)
    coords = rng.uniform(0, 3, size=(60, 3))
    coords[rng.integers(0, 60, 8)] = coords[rng.integers(0, 60)]  # atoms at one point
    coords[rng.integers(0, 60, 4)] += rng.uniform(-0.06, 0.06, size=(4, 3))
    if seed == 0:
        coords = np.arange(60.0)[:, None] * np.ones(3)  # every atom far from the others
    pairs = sorted((a, b) for a in range(60) for b in range(a + 1, 60)
                   if np.linalg.norm(coords[a] - coords[b]) < 0.1)
    assert _first_close_pair(coords, 0.1) == (pairs[0] if pairs else None)


@pytest.mark.parametrize("backend, n_orb, refused", [
    ("cpu", 64, False), ("cpu", 65, True), ("gpu", 32, False), ("gpu", 33, True), ("openfermion", 500, False),
])
def test_each_backend_limit(backend, n_orb, refused):
    mol = types.SimpleNamespace(nao_nr=lambda: n_orb)
    rem = {"method": "selvo", "basis": "big"}
    if not refused:
        checks.check_backend_range(rem, mol, backend)
        return
    limit = SPIN_ORBITAL_LIMITS[backend][0]
    with pytest.raises(checks.CheckError, match=f"gives {2 * n_orb} spin-orbitals, beyond the {limit} of backend "
                                                f"{backend}"):
        checks.check_backend_range(rem, mol, backend)
    checks.check_backend_range({**rem, "method": "orvex"}, mol, backend)


def test_the_cpu_limit_is_the_kernels():
    # The stated limit against the kernel itself: mode 127 is its last.
    from velnor._vendor import _brennic

    last = SPIN_ORBITAL_LIMITS["cpu"][0] - 1
    assert _brennic.fast_normal_order(((last, 1), (0, 0)))
    with pytest.raises(ValueError, match=f"outside the kernel's range of modes 0 to {last}"):
        _brennic.fast_normal_order(((last + 1, 1), (0, 0)))


def test_a_gpu_that_falls_back_is_not_held_to_its_limit(tmp_path, capsys, no_scf):
    # No GPU here: the run uses the reference backend, which has no spin-orbital limit (SELVO makes
    # no angle search over the Fock space, which would not fit).
    path = write_input(tmp_path, HF, method="selvo", backend="gpu", basis="aug-cc-pvdz", **MANUAL_WINDOW)
    assert cli.main(["check", str(path)]) == 0
    assert "backend: openfermion (in place of gpu)" in capsys.readouterr().out


# ---------------------------------------------------------------- settings the run does not read

UNREAD = [
    # nothing reads them
    ({"theta_mode": "newton"}, ["theta_mode is not used: nothing reads it (every TAMRIN angle is the closed-form one)"]),
    ({"theta_mode": "analytic", "oo_multistart": "8"},
     ["theta_mode is not used: nothing reads it", "oo_multistart is not used: nothing reads it (CASSCF starts once, "
                                                 "from the chosen orbitals)"]),
    # by method
    ({"method": "selvo", "n_generators": "5"}, ["n_generators is not used by selvo: only tamrin reads it"]),
    ({"method": "selvo", "pool_tol": "1e-2", "generator_pool": "mp2_screened"},
     ["pool_tol is not used by selvo: only tamrin, kessary and ostrane read it",
      "generator_pool is not used by selvo: only tamrin, kessary and ostrane read it"]),
    ({"method": "orvex", "save_hamiltonian": "h.pkl", "lcu_norm": "true"},
     ["save_hamiltonian is not used by orvex: the method returns no effective Hamiltonian, so nothing is written",
      "lcu_norm is not used by orvex: the method returns no effective Hamiltonian"]),
    ({"method": "tamrin", "selvo_n_comm": "4", "orvex_pool": "d", "ccsd_max_body": "3", "kessary_order": "2"},
     ["selvo_n_comm is not used by tamrin: only selvo reads it", "orvex_pool is not used by tamrin: only orvex",
      "ccsd_max_body is not used by tamrin: only ostrane", "kessary_order is not used by tamrin: only kessary"]),
    ({"method": "ostrane", "solve_fci": "false"},
     ["solve_fci is not used by ostrane: only kessary reads it; every other method always solves"]),
    ({"method": "orvex", "downfold_solver": "fci"}, ["downfold_solver is not used by orvex: the method solves its "
                                                     "own problem"]),
    # by active-space mode
    ({"active_space": "manual", "n_act": "2", "n_act_elec": "2", "avas_aos": '"H 1s"', "avas_threshold": "0.3"},
     ["avas_aos is not used with active_space manual: only active_space avas reads it",
      "avas_threshold is not used with active_space manual"]),
    ({"active_space": "avas", "avas_aos": '"H 1s"', "n_act": "2", "n_act_elec": "2"},
     ["n_act is not used with active_space avas: only active_space manual reads it",
      "n_act_elec is not used with active_space avas"]),
    ({"method": "selvo", "active_space": "full", "orbital_opt": "true"},
     ["orbital_opt is not used with active_space full: every orbital is active, so CASSCF has nothing to optimise"]),
    # by solver
    ({"dmrg_bond_dims": "100", "dmrg_n_sweeps": "4"},
     ["dmrg_bond_dims is not used: no solve of this run is a DMRG solve (downfold_solver fci, solve_full_dmrg false)",
      "dmrg_n_sweeps is not used: no solve of this run is a DMRG solve"]),
    ({"method": "orvex", "downfold_solver": "dmrg", "dmrg_extrapolate": "false"},
     ["dmrg_extrapolate is not used: no solve of this run is a DMRG solve (orvex solves its own problem, "
      "solve_full_dmrg false)"]),
    # read, but set aside for another rule
    ({"trunc_criterion": "budget"},
     ["trunc_criterion budget is not used: trunc_budget is 0, not above 0, so TAMRIN truncates by the flat rule, "
      "trunc_eps 0.0001; set trunc_budget above 0 for the budget rule"]),
    ({"trunc_criterion": "budget", "trunc_budget": "0", "trunc_eps": "0"},
     ["trunc_criterion budget is not used: trunc_budget is 0, not above 0, so TAMRIN truncates nothing (trunc_eps 0 "
      "too)"]),
    ({"trunc_criterion": "budget", "trunc_budget": "nan"}, ["trunc_criterion budget is not used: trunc_budget is nan"]),
    ({"method": "selvo", "trunc_criterion": "budget"}, ["trunc_criterion is not used by selvo: only tamrin reads it"]),
    # read: nothing said, also for values at their defaults and for keywords every run reads
    ({"trunc_criterion": "budget", "trunc_budget": "1e-3"}, []),
    ({"trunc_criterion": "l1", "trunc_budget": "0"}, []),
    ({"method": "tamrin", "n_generators": "100", "pool_tol": "0.001", "trunc_eps": "1e-4", "bliss": "off",
      "verbose": "1", "reference": "rhf", "solve_full_dmrg": "false"}, []),
    ({"method": "kessary", "solve_fci": "true", "pool_tol": "1e-3", "generator_pool": "ccsd_screened"}, []),
    ({"active_space": "avas", "avas_aos": '"H 1s"', "orbital_opt": "false"}, []),
    ({"downfold_solver": "dmrg", "dmrg_bond_dims": "50", "dmrg_n_sweeps": "4"}, []),
    ({"method": "orvex", "solve_full_dmrg": "true", "dmrg_bond_dims": "50"}, []),
]


def rem_of(settings):
    # H2 in 6-31G: a (2e, 2o) window leaves two virtual orbitals to fold
    if "active_space" in settings:
        return {"basis": "6-31g", **settings}
    return {"basis": "6-31g", **MANUAL_WINDOW, **settings}


@pytest.mark.parametrize("settings, expected", UNREAD, ids=[" ".join(s) for s, _ in UNREAD])
def test_check_names_every_setting_the_run_does_not_read(tmp_path, capsys, settings, expected):
    assert cli.main(["check", str(write_input(tmp_path, **rem_of(settings)))]) == 0
    notes = [line[len("note: "):] for line in capsys.readouterr().out.splitlines() if line.startswith("note: ")]
    assert len(notes) == len(expected), notes
    for note, start in zip(notes, expected):
        assert note.startswith(start)


def test_tamrin_with_a_budget_of_0_truncates_by_the_flat_rule_as_the_note_says():
    from velnor.backends.corvath import Corvath
    from velnor.methods.tamrin import TAMRIN

    rem = {"basis": "6-31g", "active_space": "manual", "n_act": 2, "n_act_elec": 2, "orbital_opt": False,
           "n_generators": 3, "trunc_eps": 1e-3}
    calc = Calculation.from_blocks({"geometry": [("H", (0, 0, 0)), ("H", (0, 0, 0.74))]}, rem, {})
    problem = build_problem(calc)

    def run(**settings):
        return TAMRIN({**calc.rem, **settings}).run(problem, Corvath()).effective_hamiltonian

    flat = run(trunc_criterion="l1")
    assert run(trunc_criterion="budget", trunc_budget=0.0) == flat
    assert run(trunc_criterion="budget", trunc_budget=1e-6) != flat  # the budget rule, once it has a budget


def test_the_run_warns_of_settings_it_does_not_read(tmp_path, capsys):
    out = tmp_path / "res.json"
    path = write_input(tmp_path, method="orvex", backend="cpu", active_space="manual", n_act="2", n_act_elec="2",
                       orbital_opt="false", n_generators="5", theta_mode="newton", save_hamiltonian="h.pkl",
                       output=str(out))
    assert cli.main(["run", str(path)]) == 0
    report = capsys.readouterr().out.splitlines()
    expected = ["n_generators is not used by orvex: only tamrin reads it",
                "theta_mode is not used: nothing reads it (every TAMRIN angle is the closed-form one)",
                "save_hamiltonian is not used by orvex: the method returns no effective Hamiltonian, so nothing is "
                "written"]
    warnings = report[report.index("warnings:") + 1:]
    assert [w.strip() for w in warnings if " is not used" in w] == expected
    assert [w for w in json.loads(out.read_text())["warnings"] if " is not used" in w] == expected
    assert not (tmp_path / "h.pkl").exists()


def test_a_solver_setting_is_said_once():
    # The driver's own warning speaks of a downfold_solver the method does not use.
    rem = {**{k: kw.default for k, kw in KEYWORDS.items()}, "method": "ostrane", "downfold_solver": "dmrg"}
    assert checks.unread_settings(rem, ["downfold_solver"]) == []


def test_every_row_names_a_keyword_and_a_known_method_or_mode():
    for key, reads in checks.READS.items():
        assert key in KEYWORDS
        assert reads.methods is None or set(reads.methods) <= set(METHODS)
        assert reads.modes is None or set(reads.modes) <= set(KEYWORDS["active_space"].allowed)
        assert reads.solve in (None, "asked", "dmrg")


class Recording(dict):
    """A keyword mapping that notes every key read from it."""

    def __init__(self, *args):
        super().__init__(*args)
        self.read = set()

    def __getitem__(self, key):
        self.read.add(key)
        return super().__getitem__(key)

    def get(self, key, *fallback):
        self.read.add(key)
        return super().get(key, *fallback)


def table_reads(method=None, mode=None):
    """The keywords the table says a method (or, with a mode, problem construction) reads beyond
    those every run reads."""
    out = set()
    for key, reads in checks.READS.items():
        if method is not None and reads.methods is not None and method in reads.methods:
            out.add(key)
        if mode is not None and reads.modes is not None and mode in reads.modes:
            out.add(key)
    return out


H2_GEOMETRY = {"geometry": [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))]}
# What problem construction reads in every mode; besides them, in "full" mode, it tests
# orbital_opt, whose CASSCF step never runs there.
ALWAYS_BUILT = {"basis", "charge", "multiplicity", "reference", "active_space"}


@pytest.mark.parametrize("mode", ["full", "manual", "avas"])
def test_the_table_holds_what_problem_construction_reads(mode):
    rem = {"active_space": mode, "n_act": 2, "n_act_elec": 2, "avas_aos": ["H 1s"]}
    calc = Calculation.from_blocks(dict(H2_GEOMETRY), rem, {})
    calc.rem = Recording(calc.rem)
    build_problem(calc)
    extra = {"orbital_opt"} if mode == "full" else set()
    assert calc.rem.read == ALWAYS_BUILT | table_reads(mode=mode) | extra


# The driver, not the method, reads these for the methods that return an effective Hamiltonian.
READ_BY_THE_DRIVER = {"lcu_norm", "save_hamiltonian"}


@pytest.fixture(scope="module")
def h2_problem():
    # 6-31G: virtual orbitals outside the window, so that every method has doubles to work with
    rem = {"basis": "6-31g", "active_space": "manual", "n_act": 2, "n_act_elec": 2, "orbital_opt": False}
    return build_problem(Calculation.from_blocks(dict(H2_GEOMETRY), rem, {}))


@pytest.mark.parametrize("method", sorted(METHODS))
def test_the_table_holds_what_each_method_reads(method, h2_problem):
    import importlib
    import warnings

    from velnor.backends.corvath import Corvath

    module, name = METHODS[method]
    cls = getattr(importlib.import_module(module), name)
    # TAMRIN reads trunc_eps under the flat rule and trunc_budget under the budget rule.
    variants = [{}, {"trunc_criterion": "budget", "trunc_budget": 1e-9}] if method == "tamrin" else [{}]
    read = set()
    for variant in variants:
        options = Recording({**{k: kw.default for k, kw in KEYWORDS.items()}, "method": method, "n_generators": 1,
                             **variant})
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            cls(options).run(h2_problem, Corvath())
        read |= options.read
    read.discard("kessary_bch_order")  # KESSARY's fallback option, not a keyword
    assert read == table_reads(method=method) - READ_BY_THE_DRIVER
