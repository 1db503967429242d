"""Module-level behaviour shared by every extension module (shown on velnor.input.keywords)."""
import importlib
import os
import sys

import pytest
from helpers import import_in_subinterpreter

import velnor.input.keywords as kw

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("name", ["velnor.input.keywords", "velnor.backends.corvath", "velnor.core.tullan",
                                  "velnor.methods.tamrin"])
def test_second_initialisation_is_refused(name):
    module = importlib.import_module(name)
    saved = sys.modules.pop(name)
    try:
        short = name.rsplit(".", 1)[1]
        with pytest.raises(RuntimeError, match=f"^Module '{short}' has already been imported. "
                                               "Re-initialisation is not supported.$"):
            importlib.import_module(name)
    finally:
        sys.modules[name] = saved
    assert importlib.import_module(name) is module


def test_second_interpreter_is_refused():
    out = import_in_subinterpreter(ROOT, "velnor.input.keywords")
    assert "ImportError" in out
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in out


def test_functions_look_like_python_functions():
    f = kw.coerce_value
    assert (f.__name__, f.__qualname__, f.__module__) == ("coerce_value", "coerce_value", "velnor.input.keywords")
    assert f.__doc__
    fb = kw.Calculation.__dict__["from_blocks"]
    assert isinstance(fb, classmethod)
    assert fb.__func__.__qualname__ == "Calculation.from_blocks"
    assert isinstance(kw.Calculation.__dict__["method"], property)
    f.some_attribute = 1  # functions carry a __dict__
    assert f.some_attribute == 1
    del f.some_attribute


def test_argument_errors_use_the_interpreter_wordings():
    with pytest.raises(TypeError, match=r"^coerce_value\(\) takes exactly 2 positional arguments \(1 given\)$"):
        kw.coerce_value("n_act")
    with pytest.raises(TypeError, match=r"^coerce_value\(\) takes exactly 2 positional arguments \(3 given\)$"):
        kw.coerce_value("n_act", "1", "2")
    with pytest.raises(TypeError, match=r"^coerce_value\(\) got an unexpected keyword argument 'v'$"):
        kw.coerce_value("n_act", v="1")
    with pytest.raises(TypeError, match=r"^coerce_value\(\) got multiple values for keyword argument 'key'$"):
        kw.coerce_value("n_act", "1", key="x")
    assert kw.coerce_value(value="3", key="n_act") == 3


# ---------------------------------------------------------------------------------------------
# Operator readers: every reader of a term's (mode, action) pairs refuses what the kernel refuses,
# in the kernel's words (the mode named as each reader names it), and names the malformed term.

GEN = dict(m_dress=1, k_poly=1, cap=None, spin=False)


def _readers():
    import types

    from velnor.backends.base import Backend
    from velnor.core.analysis import fci_energy
    from velnor.downfold import bliss, majorana
    from velnor.downfold.projector import downfold_to_active

    window = types.SimpleNamespace(n_core=0, n_act=2, n_orb=2, occupied={0, 1})
    # name: (the reader's name for a mode, the call that reads `op`)
    return {
        "lcu_one_norm": ("p", bliss.lcu_one_norm),
        "expand_to_majorana": ("p", majorana.expand_to_majorana),
        "majorana_real_cols": ("mode", Backend().majorana_real_cols),
        "build_generators": ("p", lambda op: bliss.build_generators("hterms", op, 2, 2, **GEN)),
        "bliss_reduce": ("p", lambda op: bliss.bliss_reduce(op, [], [], eps=0.0, target_cols={})),
        "fci_energy": ("mode", lambda op: fci_energy(op, 4, 2)),
        "downfold_to_active": ("mode", lambda op: downfold_to_active(op, window)),
    }


READERS = ["lcu_one_norm", "expand_to_majorana", "majorana_real_cols", "build_generators", "bliss_reduce",
           "fci_energy", "downfold_to_active"]

# Terms the kernel refuses by their pairs.
BAD_PAIRS = {
    "action 2": ((1, 2), (0, 0)),
    "action -1": ((0, -1),),
    "action beyond 64 bits": ((1, 1), (0, 2 ** 64)),
    "action 1.0": ((0, 1.0), (0, 0)),
    "action 0.0": ((1, 1), (0, 0.0)),
    "action None": ((0, None),),
    "action '1'": ((0, "1"), (0, 0)),
    "mode 1.5": ((1.5, 1), (0, 0)),
    "mode '0'": (("0", 1), (0, 0)),
    "mode None": ((None, 0),),
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("case", list(BAD_PAIRS))
def test_readers_refuse_the_kernels_pairs_in_its_words(reader, case):
    from velnor._vendor import _brennic

    term = BAD_PAIRS[case]
    with pytest.raises((TypeError, ValueError)) as kernel:
        _brennic.fast_normal_order(term)
    mode_name, read = _readers()[reader]
    with pytest.raises(type(kernel.value)) as caught:
        read({term: 1.0})
    assert str(caught.value) == str(kernel.value).replace("'mode'", f"'{mode_name}'")


# Terms whose shape is no sequence of pairs: the interpreter's words, and a note naming the term.
BAD_SHAPES = [
    (((0, 1, 2), (0, 0)), ValueError, "too many values to unpack (expected 2)"),
    (((0,), (0, 0)), ValueError, "need more than 1 value to unpack"),
    (((1, 1), ()), ValueError, "need more than 0 values to unpack"),
    ((5,), TypeError, "'int' object is not iterable"),
    (5, TypeError, "'int' object is not iterable"),
]


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("term, error, message", BAD_SHAPES)
def test_readers_name_a_term_that_holds_no_pairs(reader, term, error, message):
    _, read = _readers()[reader]
    argname = "fermion_op" if reader == "expand_to_majorana" else "op"
    with pytest.raises(error) as caught:
        read({term: 1.0})
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"{argname} holds the term {term!r}: a term is a sequence of (mode, action) pairs"]


@pytest.mark.parametrize("reader", READERS)
def test_readers_take_every_integer_form_alike(reader):
    import numpy as np

    _, read = _readers()[reader]
    plain = {((1, 1), (0, 0)): 0.5, ((0, 1), (1, 0)): 0.5, ((0, 1), (0, 0)): 0.25}
    # bools, NumPy integers and any iterable pair (a range) read as the plain ints
    forms = {((1, True), (np.int64(0), False)): 0.5, ((np.int32(0), 1), range(1, -1, -1)): 0.5,
             ((False, np.uint8(1)), (0, 0)): 0.25}
    assert read(forms) == read(plain)


def _target_columns(bad):
    from velnor.downfold.bliss import bliss_reduce

    return bliss_reduce({}, [], [], eps=0.0, target_cols=bad)


def _active_majorana(bad):
    from velnor.downfold.majorana import majorana_to_fermion

    return majorana_to_fermion(bad, 2)


@pytest.mark.parametrize("argname, call", [
    *[("op", reader) for reader in READERS if reader != "expand_to_majorana"],
    ("target_cols", _target_columns), ("active_maj", _active_majorana),
])
@pytest.mark.parametrize("bad, got", [([((0, 1), (0, 0))], "list"), (None, "NoneType"), ("op", "str")])
def test_readers_refuse_what_is_no_operator(argname, call, bad, got):
    read = _readers()[call][1] if isinstance(call, str) else call
    with pytest.raises(TypeError) as caught:
        read(bad)
    assert caught.value.args == (f"Argument '{argname}' has incorrect type (expected dict, got {got})",)
