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
