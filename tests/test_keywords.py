import dataclasses
import math

import pytest

from velnor.backends import BACKENDS
from velnor.input import keywords as kw
from velnor.input.keywords import KEYWORDS, Calculation, Keyword, coerce_value
from velnor.methods import METHODS
from velnor.solvers import DEFAULT_SOLVER, SOLVERS

REGISTRY = [
    # name, dtype, default, allowed values (None: any), group — in registry order
    ("method", "str", "tamrin", ("tamrin", "selvo", "kessary", "ostrane", "orvex"), "general"),
    ("backend", "str", "openfermion", ("openfermion", "cpu", "gpu"), "general"),
    ("basis", "str", "sto-3g", None, "general"),
    ("charge", "int", 0, None, "general"),
    ("multiplicity", "int", 1, None, "general"),
    ("reference", "str", "rhf", ("rhf", "rohf", "uhf"), "general"),
    ("output", "str", "", None, "general"),
    ("verbose", "int", 1, None, "general"),
    ("active_space", "str", "avas", ("avas", "manual", "full"), "active_space"),
    ("avas_aos", "str_list", [], None, "active_space"),
    ("avas_threshold", "float", 0.2, None, "active_space"),
    ("n_act", "int", 8, None, "active_space"),
    ("n_act_elec", "int", 8, None, "active_space"),
    ("orbital_opt", "bool", True, None, "active_space"),
    ("oo_multistart", "int", 8, None, "active_space"),
    ("n_generators", "int", 100, None, "tamrin"),
    ("generator_pool", "str", "ccsd_screened", ("ccsd_screened", "ccd_screened", "mp2_screened", "all_doubles"), "tamrin"),
    ("pool_tol", "float", 0.001, None, "tamrin"),
    ("trunc_criterion", "str", "l1", ("l1", "budget", "expval"), "tamrin"),
    ("trunc_eps", "float", 1e-4, None, "tamrin"),
    ("trunc_budget", "float", 0.0, None, "tamrin"),
    ("theta_mode", "str", "analytic", ("analytic", "newton"), "tamrin"),
    ("checkpoints", "int_list", [], None, "tamrin"),
    ("bliss", "str", "off", ("off", "final", "inloop"), "tamrin"),
    ("bliss_generators", "str", "dressed", ("dressed", "hterms"), "tamrin"),
    ("bliss_dress_m", "int", 1, None, "tamrin"),
    ("bliss_poly_k", "int", 4, None, "tamrin"),
    ("bliss_cap", "int", 0, None, "tamrin"),
    ("bliss_spin", "bool", False, None, "tamrin"),
    ("bliss_eps", "float", 0.0, None, "tamrin"),
    ("selvo_n_comm", "int", 3, None, "selvo"),
    ("selvo_band_lo", "float", 0.001, None, "selvo"),
    ("selvo_band_hi", "float", 0.01, None, "selvo"),
    ("selvo_externals_only", "bool", True, None, "selvo"),
    ("selvo_max_body", "int", 2, None, "selvo"),
    ("kessary_order", "int", 2, None, "kessary"),
    ("kessary_residual_tol", "float", 1e-6, None, "kessary"),
    ("ccsd_n_comm", "int", 2, None, "ostrane"),
    ("ccsd_max_body", "int", 2, None, "ostrane"),
    ("orvex_hermitian", "bool", True, None, "orvex"),
    ("orvex_pool", "str", "sd", ("sd", "d", "gsd"), "orvex"),
    ("orvex_max_iter", "int", 100, None, "orvex"),
    ("orvex_res_tol", "float", 1e-5, None, "orvex"),
    ("solve_fci", "bool", True, None, "analysis"),
    ("downfold_solver", "str", "fci", ("fci", "dmrg"), "analysis"),
    ("dmrg_bond_dims", "int_list", [250], None, "analysis"),
    ("dmrg_n_sweeps", "int", 16, None, "analysis"),
    ("dmrg_extrapolate", "bool", False, None, "analysis"),
    ("solve_full_dmrg", "bool", False, None, "analysis"),
    ("lcu_norm", "bool", False, None, "analysis"),
    ("save_hamiltonian", "str", "", None, "analysis"),
]
NAMES = [row[0] for row in REGISTRY]


# ---------------------------------------------------------------- registry

def test_registry_order_identity_and_groups():
    assert list(KEYWORDS) == NAMES
    assert [k.name for k in kw._ALL] == NAMES
    assert all(KEYWORDS[n] is rec for n, rec in zip(NAMES, kw._ALL))
    assert KEYWORDS["backend"] is kw._ALL[1]


@pytest.mark.parametrize("name,dtype,default,allowed,group", REGISTRY)
def test_every_row_of_the_registry(name, dtype, default, allowed, group):
    k = KEYWORDS[name]
    assert (k.dtype, k.group, k.allowed) == (dtype, group, allowed)
    assert k.default == default and type(k.default) is type(default)
    with_whitelist = [k for k in kw._ALL if k.allowed is not None]
    assert len(with_whitelist) == 11
    for k in with_whitelist:
        assert k.dtype == "str" and type(k.allowed) is tuple and k.default == k.allowed[0]


@pytest.mark.parametrize("name, registry", [("method", METHODS), ("backend", BACKENDS), ("downfold_solver", SOLVERS)])
def test_choices_are_the_implementations_registered(name, registry):
    # The driver builds what the keyword names from the registry: a value without a row could not
    # run, a row without a value could never be chosen.
    assert KEYWORDS[name].allowed == tuple(registry)


def test_default_solver_is_the_keyword_default():
    assert KEYWORDS["downfold_solver"].default == DEFAULT_SOLVER


def test_default_kinds_follow_dtype():
    kinds = {"str": str, "int": int, "float": float, "bool": bool, "str_list": list, "int_list": list}
    for k in kw._ALL:
        assert type(k.default) is kinds[k.dtype], k.name
    assert KEYWORDS["charge"].default == 0 and KEYWORDS["bliss_cap"].default == 0
    assert type(KEYWORDS["trunc_budget"].default) is float and type(KEYWORDS["bliss_eps"].default) is float
    assert KEYWORDS["output"].default == "" and KEYWORDS["save_hamiltonian"].default == ""
    assert KEYWORDS["trunc_eps"].default == 1e-4 and KEYWORDS["orvex_res_tol"].default == 1e-5
    assert KEYWORDS["kessary_residual_tol"].default == 1e-6
    trues = {n for n in NAMES if KEYWORDS[n].dtype == "bool" and KEYWORDS[n].default}
    assert trues == {"orbital_opt", "selvo_externals_only", "orvex_hermitian", "solve_fci"}


def test_list_defaults_are_distinct_shared_objects():
    a, c, d = (KEYWORDS[n].default for n in ("avas_aos", "checkpoints", "dmrg_bond_dims"))
    assert a == [] and c == [] and a is not c
    assert d == [250] and type(d[0]) is int
    assert coerce_value("checkpoints", "") is c
    assert coerce_value("dmrg_bond_dims", "") is d


def test_keyword_record_is_frozen_and_compares_by_fields():
    k = Keyword("x", "int", 1, help="h")
    assert (k.group, k.allowed) == ("general", None)
    assert k == Keyword("x", "int", 1, "h", "general", None)
    assert k != Keyword("x", "int", 2, help="h")
    with pytest.raises(dataclasses.FrozenInstanceError):
        k.name = "y"
    assert k.name == "x"
    assert [f.name for f in dataclasses.fields(Keyword)] == ["name", "dtype", "default", "help", "group", "allowed"]
    with pytest.raises(KeyError):
        KEYWORDS["kessary_bch_order"]


def test_help_texts():
    helps = [k.help for k in kw._ALL]
    assert all(helps) and len(set(helps)) == 51
    assert KEYWORDS["backend"].help == (
        "Compute backend. openfermion=reference (clear, slow); cpu=fast native fermionic kernel (C++); "
        "gpu=CuPy Majorana kernel.")
    assert KEYWORDS["avas_aos"].help == (
        'AVAS target AO labels, comma-separated and quoted, e.g. `"N 2p", "C 2p"`. Required when active_space=avas.')
    assert KEYWORDS["bliss_generators"].help.endswith("each promoted to O·(N̂−Nₑ).")
    assert "Ŝz, Ŝz², (N̂−Nₑ)·Ŝz" in KEYWORDS["bliss_spin"].help
    assert KEYWORDS["dmrg_extrapolate"].help == (
        "Linearly extrapolate DMRG energy vs discarded weight δϵ→0 across dmrg_bond_dims (needs >=2). "
        "Reports E_extrap and a 95% CI; the energy is the lowest variational one where the last bond dimension "
        "holds the whole space or discards a weight at rounding level (<=1e-12), where the fit lies above that "
        "energy, or where it is in doubt: a fitted weight above 1e-3, two points, or its whole interval below that "
        "energy.")
    assert KEYWORDS["trunc_budget"].help == (
        "Cumulative-ℓ1 drop budget per transform (Ha) when trunc_criterion=budget. Caps the discarded "
        "operator norm; e.g. 1e-3 ≈ keep total truncation error under ~1 mHa per step.")


def test_module_names_in_load_order():
    names = [n for n in vars(kw) if not n.startswith("__")]
    order = ["Keyword", "_b", "_COERCE", "_ALL", "KEYWORDS", "coerce_value", "Calculation"]
    assert [n for n in names if n in order] == order
    assert list(kw._COERCE) == ["str", "int", "float", "bool", "str_list", "int_list"]
    assert kw._COERCE["bool"] is kw._b


# ---------------------------------------------------------------- conversion

Q = '"'
WORKED = [
    ("n_act", "6", 6),
    ("n_act", " +6 ", 6),
    ("n_act", "", 8),
    ("pool_tol", "1e-3", 0.001),
    ("pool_tol", "1_0.5", 10.5),
    ("pool_tol", "3", 3.0),
    ("pool_tol", "-Infinity", -math.inf),
    ("orbital_opt", "Yes", True),
    ("orbital_opt", " ", False),
    ("orbital_opt", "", True),
    ("reference", ' "uhf" ', "uhf"),
    ("basis", " 'cc-pvdz' ", "'cc-pvdz'"),
    ("avas_aos", '"N 2p", "O 2p"', ["N 2p", "O 2p"]),
    ("avas_aos", "1,,2", ["1", "2"]),
    ("avas_aos", 'a,"",b', ["a", "", "b"]),
    ("checkpoints", "20, 40 60", [20, 40, 60]),
    ("checkpoints", "1,,2", [1, 2]),
    ("checkpoints", " ", []),
    ("dmrg_bond_dims", "", [250]),
    # further edge cases
    ("n_act", "007", 7),
    ("n_act", "1_000", 1000),
    ("n_act", "٣", 3),
    ("pool_tol", "inf", math.inf),
    ("pool_tol", "1e999", math.inf),
    ("pool_tol", "5.", 5.0),
    ("pool_tol", ".5", 0.5),
    ("pool_tol", "1e1_0", 1e10),
    ("orbital_opt", "TRUE", True),
    ("orbital_opt", " on ", True),
    ("orbital_opt", "T", True),
    ("orbital_opt", "1", True),
    ("orbital_opt", "y", False),
    ("orbital_opt", "0", False),
    ("orbital_opt", "1.0", False),
    ("orbital_opt", '"true"', False),
    ("basis", '""', ""),
    ("basis", '"""x"""', "x"),
    ("basis", '" x "', " x "),
    ("avas_aos", '"a,b"', ["a", "b"]),
    ("output", " ", ""),
]


@pytest.mark.parametrize("key,raw,expected", WORKED)
def test_coerce_worked_examples(key, raw, expected):
    got = coerce_value(key, raw)
    assert got == expected and type(got) is type(expected)


def test_coerce_nan():
    assert math.isnan(coerce_value("pool_tol", "NaN"))
    assert math.isnan(coerce_value("pool_tol", "-nan"))


UNREADABLE = [
    ("n_act", "3.0", "int"), ("n_act", " 6x ", "int"), ("n_act", " ", "int"), ("n_act", "1e3", "int"),
    ("n_act", "0x10", "int"), ("n_act", "_1", "int"), ("n_act", "1__0", "int"), ("n_act", "\x1c1", "int"),
    ("n_act", "9" * 5000, "int"), ("pool_tol", "infinite", "float"), ("pool_tol", "1e", "float"),
    ("pool_tol", "e5", "float"), ("pool_tol", ".", "float"), ("pool_tol", "1__0", "float"),
    ("pool_tol", "_1", "float"), ("pool_tol", "1_", "float"), ("pool_tol", "1e-_5", "float"),
    ("pool_tol", " ", "float"), ("checkpoints", '"20"', "int_list"), ("checkpoints", "1,x", "int_list"),
]


@pytest.mark.parametrize("key,raw,dtype", UNREADABLE)
def test_coerce_unreadable(key, raw, dtype):
    with pytest.raises(ValueError) as info:
        coerce_value(key, raw)
    assert str(info.value) == f"keyword '{key}': cannot read '{raw}' as {dtype}"
    assert isinstance(info.value.__cause__, ValueError)


@pytest.mark.parametrize("key,raw,shown", [
    ("reference", "RHF", "'RHF'"),
    ("reference", " ", "''"),
    ("method", ' "Tamrin" ', "'Tamrin'"),
])
def test_coerce_not_allowed(key, raw, shown):
    with pytest.raises(ValueError) as info:
        coerce_value(key, raw)
    allowed = KEYWORDS[key].allowed
    assert str(info.value) == f"keyword '{key}': {shown} not allowed; choose from {allowed}"
    assert info.value.__cause__ is None
    if key == "reference":
        assert str(allowed) == "('rhf', 'rohf', 'uhf')"


def test_coerce_key_errors_and_types():
    for key in ("Method", " method", "kessary_bch_order"):
        with pytest.raises(KeyError) as info:
            coerce_value(key, "1.5x")  # unknown key: no conversion attempted
        assert info.value.args == (key,)
    with pytest.raises(TypeError, match=r"Argument 'key' has incorrect type \(expected str, got int\)"):
        coerce_value(1, "x")
    with pytest.raises(TypeError, match=r"Argument 'value' has incorrect type \(expected str, got NoneType\)"):
        coerce_value("n_act", None)

    class S(str):
        pass

    with pytest.raises(TypeError) as info:
        coerce_value("n_act", S("6"))
    assert "expected str, got S" in str(info.value)
    with pytest.raises(TypeError, match=r"Argument 'x' has incorrect type"):
        kw._b(1)


def test_coerce_sees_patched_registry(monkeypatch):
    patched = dict(KEYWORDS)
    patched["extra_key"] = Keyword("extra_key", "int", 3, help="x")
    monkeypatch.setattr(kw, "KEYWORDS", patched)
    assert coerce_value("extra_key", "") == 3
    assert coerce_value("extra_key", "4") == 4


def test_other_converter_failures_pass_through(monkeypatch):
    def boom(s):
        raise RuntimeError("boom")

    table = dict(kw._COERCE)
    table["int"] = boom
    monkeypatch.setattr(kw, "_COERCE", table)
    with pytest.raises(RuntimeError, match="boom"):
        coerce_value("n_act", "5")


# ---------------------------------------------------------------- Calculation

def test_from_blocks_defaults_and_order():
    calc = Calculation.from_blocks({}, {}, {})
    assert list(calc.rem) == NAMES
    assert calc.rem["charge"] == 0 and calc.rem["multiplicity"] == 1
    for name in NAMES:
        assert calc.rem[name] is KEYWORDS[name].default
    assert calc.method == "tamrin" and calc.backend == "openfermion"


def test_from_blocks_worked_example():
    molecule = {"geometry": [("H", (0.0, 0.0, 0.0))], "charge": 1, "multiplicity": 2}
    rem = {"method": "selvo", "basis": "cc-pvdz", "charge": 0, "not_a_keyword": "x"}
    extra = {"blk": {"a": "1"}}
    rem_copy, mol_copy = dict(rem), dict(molecule)
    calc = Calculation.from_blocks(molecule, rem, extra)
    assert list(calc.rem) == NAMES + ["not_a_keyword"]
    assert list(calc.rem.items())[:8] == [
        ("method", "selvo"), ("backend", "openfermion"), ("basis", "cc-pvdz"), ("charge", 0),
        ("multiplicity", 2), ("reference", "rhf"), ("output", ""), ("verbose", 1)]
    assert calc.method == "selvo" and calc.backend == "openfermion"
    assert calc.molecule is molecule and calc.extra is extra and calc.rem is not rem
    assert rem == rem_copy and molecule == mol_copy


@pytest.mark.parametrize("molecule,rem,charge,mult", [
    ({"charge": 1}, {"charge": 0}, 0, 1),
    ({"charge": 1}, {}, 1, 1),
    ({"charge": 1}, {"charge": ""}, "", 1),
    ({"charge": 2, "multiplicity": 3}, {"multiplicity": 1}, 2, 1),
    ({"charge": "1"}, {}, "1", 1),
    ({}, {"charge": None}, None, 1),
])
def test_from_blocks_precedence(molecule, rem, charge, mult):
    calc = Calculation.from_blocks(molecule, rem, {})
    assert calc.rem["charge"] == charge and type(calc.rem["charge"]) is type(charge)
    assert calc.rem["multiplicity"] == mult
    assert list(calc.rem) == NAMES


def test_from_blocks_argument_checks():
    class D(dict):
        pass

    for args, name, got in [((None, {}, {}), "molecule", "NoneType"), (({}, [], {}), "rem", "list"),
                            (({}, {}, None), "extra", "NoneType"), (({}, {}, D()), "extra", "D")]:
        with pytest.raises(TypeError) as info:
            Calculation.from_blocks(*args)
        assert str(info.value) == f"Argument '{name}' has incorrect type (expected dict, got {got})"
    with pytest.raises(TypeError, match="from_blocks"):
        Calculation.from_blocks({}, {})
    with pytest.raises(TypeError, match="from_blocks"):
        Calculation.from_blocks({}, {}, {}, {})
    with pytest.raises(TypeError, match="from_blocks.*unexpected keyword argument 'blocks'"):
        Calculation.from_blocks({}, {}, extra={}, blocks={})
    assert Calculation.from_blocks(molecule={}, rem={}, extra={}).rem["method"] == "tamrin"


def test_calculation_record():
    a, b = Calculation({}, {}), Calculation({}, {})
    assert a.extra == {} and a.extra is not b.extra
    assert Calculation(None, None, None).molecule is None
    assert a == b
    with pytest.raises(TypeError):
        hash(a)
    a.rem = {"method": "x"}  # mutable record
    assert a.method == "x"
    assert [f.name for f in dataclasses.fields(Calculation)] == ["molecule", "rem", "extra"]

    class Sub(Calculation):
        pass

    assert type(Sub.from_blocks({}, {}, {})) is Sub
    assert "every keyword" in Calculation.__doc__


def test_calculation_method_backend_properties():
    calc = Calculation({}, {"method": 5, "backend": None})
    with pytest.raises(TypeError, match="Expected str, got int"):
        calc.method
    assert calc.backend is None

    class S(str):
        pass

    with pytest.raises(TypeError, match="Expected str, got S"):
        Calculation({}, {"method": S("x")}).method
    with pytest.raises(KeyError, match="backend"):
        Calculation({}, {}).backend


def test_shared_default_objects_across_calculations():
    c1 = Calculation.from_blocks({}, {}, {})
    c2 = Calculation.from_blocks({}, {"checkpoints": [5]}, {})
    assert c1.rem["avas_aos"] is KEYWORDS["avas_aos"].default is c2.rem["avas_aos"]
    assert c2.rem["checkpoints"] == [5] and c1.rem["checkpoints"] is KEYWORDS["checkpoints"].default
