import os

import pytest

from velnor import cli
from velnor.input.keywords import KEYWORDS, coerce_value
from velnor.input.parser import InputError, parse_file, parse_text, read_file

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")


def test_inline_geometry_and_rem():
    text = """
    ! comment line
    $molecule
    1 2
    O 0 0 0.1
    H 0 0.75 -0.47   ! trailing comment
    $end
    $rem
    method selvo
    n_act  6
    checkpoints 2, 4
    avas_aos "O 2p", "H 1s"
    orbital_opt yes
    $end
    $solver
    tol 1e-3
    $end
    """
    calc = parse_text(text, "in.inp")
    assert calc.molecule == {"charge": 1, "multiplicity": 2,
                             "geometry": [("O", (0.0, 0.0, 0.1)), ("H", (0.0, 0.75, -0.47))]}
    assert calc.rem["method"] == "selvo" and calc.rem["n_act"] == 6
    assert calc.rem["checkpoints"] == [2, 4] and calc.rem["avas_aos"] == ["O 2p", "H 1s"]
    assert calc.rem["orbital_opt"] is True
    assert calc.rem["charge"] == 1 and calc.rem["multiplicity"] == 2
    assert calc.extra == {"solver": {"tol": "1e-3"}}


def test_rem_charge_wins_over_molecule_line():
    calc = parse_text("$molecule\n1 2\nH 0 0 0\n$end\n$rem\ncharge 0\n$end\n")
    assert calc.rem["charge"] == 0 and calc.rem["multiplicity"] == 2


def test_xyz_file_is_resolved_against_the_input_directory():
    calc = parse_file(os.path.join(EXAMPLES, "lih_sto3g_xyz.in"))
    assert calc.molecule["xyz_file"] == os.path.join(EXAMPLES, "lih.xyz")
    assert "geometry" not in calc.molecule


REM = "$molecule\nH 0 0 0\n$end\n$rem\n{}\n$end\n"  # the $rem line is line 5

BAD_INPUTS = [
    ("$molecule\nH 0 0 0\n", 1, "block '$molecule' has no '$end'"),
    ("$molecule\nH 0 0\n$end\n", 2, "malformed atom line"),
    ("$molecule\nH 0 0 x\n$end\n", 2, "coordinates must be numbers"),
    ("$molecule\nH 0 0 0\n$end\n$molecule\nH 0 0 0\n$end\n", 4, "duplicate block '$molecule'"),
    ("$molecule\nx 1\nH 0 0 0\n$end\n", 2, "charge must be an integer"),
    ("$molecule\n0 1.5\nH 0 0 0\n$end\n", 2, "multiplicity must be an integer"),
    ("$molecule\nH 0 0 0\n$end\n$rem\nn_act 3.0\n$end\n", 5, "keyword 'n_act': cannot read '3.0' as int"),
    ("$molecule\nH 0 0 0\n$end\n$rem\nreference RHF\n$end\n", 5,
     "keyword 'reference': 'RHF' not allowed; choose from ('rhf', 'rohf', 'uhf')"),
    ("$molecule\nH 0 0 0\n$end\n$rem\nbogus 1\n$end\n", 5, "unknown keyword 'bogus'"),
    ("$molecule\nH 0 0 0\n$end\n$rem\nn_act 3\nn_act 4\n$end\n", 6, "'n_act' given twice"),
    ("H 0 0 0\n", 1, "text outside a block"),
    ("$molecule\nH 0 0 0\n$rem\n$end\n", 3, "opened inside block"),
    ("$end\n", 1, "'$end' without an open block"),
    # a keyword without a value does not stand for its default in a file
    (REM.format("basis"), 5, "keyword 'basis' has no value"),
    (REM.format("n_generators"), 5, "keyword 'n_generators' has no value"),
    (REM.format("output   ! the report"), 5, "keyword 'output' has no value"),
    (REM.format("save_hamiltonian"), 5, "keyword 'save_hamiltonian' has no value"),
    (REM.format("orbital_opt"), 5, "keyword 'orbital_opt' has no value; write true or false"),
    (REM.format("lcu_norm"), 5, "keyword 'lcu_norm' has no value; write true or false"),
    # an empty item of a list is a slip, not a separator
    (REM.format("checkpoints 1,,2"), 5, "keyword 'checkpoints': empty item in '1,,2'; separate the items by single "
                                        "commas"),
    (REM.format("checkpoints ,"), 5, "keyword 'checkpoints': empty item in ','"),
    (REM.format("checkpoints 20, 40,"), 5, "keyword 'checkpoints': empty item in '20, 40,'"),
    (REM.format("dmrg_bond_dims , 100"), 5, "keyword 'dmrg_bond_dims': empty item in ', 100'"),
    (REM.format('avas_aos "N 2p",,"C 2p"'), 5, "keyword 'avas_aos': empty item in '\"N 2p\",,\"C 2p\"'"),
    # keywords are lower case
    (REM.format("BASIS 6-31g"), 5, "unknown keyword 'BASIS' (keywords are lower case: 'basis')"),
    (REM.format("N_Act"), 5, "unknown keyword 'N_Act' (keywords are lower case: 'n_act')"),
]


@pytest.mark.parametrize("text,line,fragment", BAD_INPUTS)
def test_errors_name_file_and_line(text, line, fragment):
    with pytest.raises(InputError) as info:
        parse_text(text, "bad.in")
    msg = str(info.value)
    assert "\n" not in msg
    assert msg.startswith(f"bad.in:{line}: ")
    assert fragment in msg


@pytest.mark.parametrize("command", ["check", "run"])
@pytest.mark.parametrize("text,line,fragment", BAD_INPUTS, ids=[f for _, _, f in BAD_INPUTS])
def test_check_and_run_refuse_them_alike(tmp_path, capsys, command, text, line, fragment):
    path = tmp_path / "bad.in"
    path.write_text(text)
    assert cli.main([command, str(path)]) == 1
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.count("\n") == 1
    assert captured.err.startswith(f"velnor: error: {path}:{line}: ") and fragment in captured.err


def test_an_unknown_keyword_gets_no_hint_of_its_own_case():
    with pytest.raises(InputError, match="^bad.in:5: unknown keyword 'bogus'$"):
        parse_text(REM.format("bogus"), "bad.in")


@pytest.mark.parametrize("line, key, value", [
    ("checkpoints 20, 40 60", "checkpoints", [20, 40, 60]),  # commas and blanks both separate
    ('avas_aos "N 2p", "C 2p"', "avas_aos", ["N 2p", "C 2p"]),
    ('output ""', "output", ""),  # written empty: the report goes to standard output
    ("basis 6-31g  ! a comment", "basis", "6-31g"),
])
def test_values_that_are_written_are_read(line, key, value):
    assert parse_text(REM.format(line)).rem[key] == value


TRUTH_WORDS = [
    # the converter's true words and their plain opposites, in any case
    ("true", True), ("TRUE", True), ("Yes", True), ("on", True), ("T", True), ("1", True),
    ("false", False), ("False", False), ("NO", False), ("off", False), ("f", False), ("0", False),
    # anything else is a typo in a file: the converter would read it as false
    ("ture", None), ("flase", None), ("maybe", None), ("y", None), ("n", None), ("2", None), ("1.0", None),
    ("-1", None), ('"true"', None), ("truee", None), ("on off", None),
]


@pytest.mark.parametrize("word, value", TRUTH_WORDS)
def test_truth_words_in_a_file(word, value):
    text = f"$molecule\nH 0 0 0\n$end\n$rem\nmethod selvo\norbital_opt {word}\n$end\n"
    if value is None:
        with pytest.raises(InputError) as info:
            parse_text(text, "bad.in")
        assert str(info.value) == (f"bad.in:6: keyword 'orbital_opt': cannot read {word!r} as a truth value; "
                                   "write true or false (or yes/no, on/off, 1/0, t/f)")
    else:
        assert parse_text(text, "ok.in").rem["orbital_opt"] is value


@pytest.mark.parametrize("key", [k for k, kw in KEYWORDS.items() if kw.dtype == "bool"])
def test_every_truth_keyword_refuses_a_typo_but_the_api_keeps_its_rule(key):
    with pytest.raises(InputError, match=f"^in.in:5: keyword '{key}': cannot read 'flase' as a truth value"):
        parse_text(f"$molecule\nH 0 0 0\n$end\n$rem\n{key} flase\n$end\n", "in.in")
    # A caller of the API converts with the converter's own rule: every other text is false, and the
    # empty text is the default; in a file a keyword without a value is refused.
    assert coerce_value(key, "flase") is False and coerce_value(key, "ture") is False
    assert coerce_value(key, "") is KEYWORDS[key].default
    with pytest.raises(InputError, match=f"^in.in:5: keyword '{key}' has no value; write true or false$"):
        parse_text(f"$molecule\nH 0 0 0\n$end\n$rem\n{key}\n$end\n", "in.in")


def test_read_input_tells_the_keywords_the_file_sets(tmp_path):
    path = tmp_path / "in.in"
    path.write_text("$molecule\nH 0 0 0\n$end\n$rem\nn_act 8\nmethod selvo\norbital_opt true\n$end\n")
    calc, rem_keys = read_file(str(path))
    # n_act and orbital_opt at their default values still count as set
    assert rem_keys == ("n_act", "method", "orbital_opt")
    assert calc == parse_file(str(path)) and len(calc.rem) == len(KEYWORDS)


def test_missing_molecule_and_missing_file(tmp_path):
    with pytest.raises(InputError, match="no \\$molecule block"):
        parse_text("$rem\nn_act 2\n$end\n", "x.in")
    with pytest.raises(InputError, match="cannot read input file"):
        parse_file(str(tmp_path / "absent.in"))


# ---------------------------------------------------------------- command line

def test_keywords_manual_lists_every_keyword_in_order(capsys):
    assert cli.main(["keywords"]) == 0
    out = capsys.readouterr().out
    positions = [out.index(f"\n{name}  (") for name in KEYWORDS]
    assert positions == sorted(positions)
    for name, kw in KEYWORDS.items():
        assert " ".join(kw.help.split()[:4]) in " ".join(out.split())


def test_check_prints_changed_settings(capsys):
    assert cli.main(["check", os.path.join(EXAMPLES, "h2o_sto3g.in")]) == 0
    out = capsys.readouterr().out
    assert "n_act" in out and "n_generators" in out and "OK" in out
    assert "basis" not in out.split("differ")[1]  # sto-3g is the default


@pytest.mark.parametrize("argv", [["check", "missing.in"], ["run", "missing.in"]])
def test_errors_are_one_line_with_nonzero_status(argv, capsys):
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith("velnor: error: ") and err.count("\n") == 1


def test_bad_input_reports_line(tmp_path, capsys):
    path = tmp_path / "bad.in"
    path.write_text("$molecule\nH 0 0 0\n$end\n$rem\nn_act x\n$end\n")
    assert cli.main(["check", str(path)]) == 1
    err = capsys.readouterr().err
    assert f"{path}:5: keyword 'n_act': cannot read 'x' as int" in err


def test_every_example_parses():
    for name in sorted(os.listdir(EXAMPLES)):
        if name.endswith(".in"):
            parse_file(os.path.join(EXAMPLES, name))
