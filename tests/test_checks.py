"""The checks that `velnor check` and `velnor run` make before the SCF: the limits of the molecule
and of the counts, and the backend's spin-orbitals."""

import types

import pytest
from pyscf import scf

from velnor import checks, cli
from velnor.backends import SPIN_ORBITAL_LIMITS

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

MANUAL = {"backend": "cpu", "active_space": "manual", "n_act": "2", "n_act_elec": "2"}

LIMITS = [
    # HF/aug-cc-pVTZ: 69 orbitals, 138 spin-orbitals, beyond the cpu kernel's modes 0 to 127
    (HF, {"backend": "cpu", "basis": "aug-cc-pvtz", "active_space": "full"},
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
    (HF, {"backend": "openfermion", "basis": "aug-cc-pvtz", "active_space": "full"}),
    # 128 spin-orbitals: HF/cc-pVTZ has 44 orbitals; N2/aug-cc-pVDZ has 46 (92); F2/aug-cc-pVTZ 92 (184)
    ("0 1\nN 0 0 0\nN 0 0 1.1", {"backend": "cpu", "basis": "aug-cc-pvdz", "active_space": "full"}),
    # the limits themselves, and ghost atoms, which PySCF places as basis functions without a nucleus
    ("0 1\nH 0 0 0\nH 0 0 0.1\nH 1e5 0 0\nH -1e5 0 0", {**MANUAL, "n_generators": "5", "checkpoints": "1,5",
                                                       "bliss_dress_m": "64", "bliss_poly_k": "0"}),
    ("0 1\nH 0 0 0\nH 0 0 0.74\nGhostH 0 0 0.74\nXHe 0 0 3", MANUAL),
], ids=["orvex", "openfermion", "92 spin-orbitals", "at the limits", "ghost atoms"])
def test_inputs_within_the_limits_pass(tmp_path, capsys, no_scf, molecule, rem):
    assert cli.main(["check", str(write_input(tmp_path, molecule, **rem))]) == 0, capsys.readouterr().err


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
    # No GPU here: the run uses the reference backend, which has no spin-orbital limit.
    path = write_input(tmp_path, HF, backend="gpu", basis="aug-cc-pvdz", active_space="full")
    assert cli.main(["check", str(path)]) == 0
    assert "backend: openfermion (in place of gpu)" in capsys.readouterr().out
