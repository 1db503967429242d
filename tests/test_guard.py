"""The fast-path guard (pyglue::Originals): which modifications of a module's collaborators it sees."""
import glob
import importlib.util
import os
import sys
import types

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOUND = glob.glob(os.path.join(ROOT, "build", "dev", "tests", "_guard_probe*.so"))


@pytest.fixture(scope="module")
def library():
    """The library the probe records at its first question: `fn` defined in the home module and
    re-exported by the package; `early` a stand-in that sat in the home before the first question
    (defined elsewhere)."""
    home, package = types.ModuleType("_guard_library_home"), types.ModuleType("_guard_library")

    def fn():
        return None

    fn.__module__ = home.__name__
    home.fn = package.fn = fn
    home.early = package.early = _other
    saved = {m.__name__: sys.modules.get(m.__name__) for m in (home, package)}
    sys.modules.update({home.__name__: home, package.__name__: package})
    yield package
    for name, old in saved.items():
        if old is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = old


@pytest.fixture(scope="module")
def probe(library):
    assert FOUND, "guard probe not built (run `make build`)"
    spec = importlib.util.spec_from_file_location("_guard_probe", FOUND[0])
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def _other(*args):
    return None


def _replace_module_attribute(p, mp, thing):
    mp.setattr(p, "helper", _other)


def _delete_module_attribute(p, mp, thing):
    mp.delattr(p, "helper")


def _replace_member(p, mp, thing):
    mp.setattr(p.holder, "fn", _other)


def _patch_class(p, mp, thing):
    mp.setattr(p.Thing, "op", _other)


def _override_on_instance(p, mp, thing):
    mp.setattr(thing, "op", _other, raising=False)


def _same_object_again(p, mp, thing):
    mp.setattr(p, "helper", p.helper)
    mp.setattr(p.Thing, "op", p.Thing.__dict__["op"])


def _answers(p, thing):
    return (p.intact("helper"), p.member_intact(p.holder, "fn"), p.own_method(thing, "op"))


@pytest.mark.parametrize(
    "modify, expected",
    [
        (_replace_module_attribute, (False, True, True)),
        (_delete_module_attribute, (False, True, True)),
        (_replace_member, (True, False, True)),
        (_patch_class, (True, True, False)),
        (_override_on_instance, (True, True, False)),
        (_same_object_again, (True, True, True)),
    ],
)
def test_modification_is_seen_and_restoring_clears_it(probe, modify, expected):
    thing = probe.Thing()
    assert _answers(probe, thing) == (True, True, True)
    with pytest.MonkeyPatch.context() as mp:
        modify(probe, mp, thing)
        assert _answers(probe, thing) == expected
    assert _answers(probe, thing) == (True, True, True)


def test_subclasses_are_never_the_class_own(probe):
    class Plain(probe.Thing):
        pass

    class Overriding(probe.Thing):
        def op(self):
            return None

    assert not probe.own_method(Plain(), "op")
    assert not probe.own_method(Overriding(), "op")


def test_anything_not_recorded_counts_as_modified(probe):
    thing = probe.Thing()
    assert not probe.intact("Thing")  # an attribute of the module, but never recorded
    assert not probe.member_intact(probe.holder, "other")
    assert not probe.member_intact(probe, "helper")  # recorded as a module attribute, not a member
    assert not probe.own_method(thing, "__init__")
    assert not probe.own_method(object(), "op")


# ---------------------------------------------------------------- class and static methods, library records

def _unmodified(p, mp, thing, sub, lib):
    pass


def _patch_class_method(p, mp, thing, sub, lib):
    mp.setattr(p.Thing, "cm", classmethod(_other))


def _patch_static_method(p, mp, thing, sub, lib):
    mp.setattr(p.Thing, "sm", staticmethod(_other))


def _override_in_subclass(p, mp, thing, sub, lib):
    mp.setattr(sub, "cm", classmethod(_other))
    mp.setattr(sub, "sm", staticmethod(_other))


def _override_class_members_on_instance(p, mp, thing, sub, lib):
    mp.setattr(thing, "cm", _other, raising=False)
    mp.setattr(thing, "sm", _other, raising=False)


def _rewrap_the_same_functions(p, mp, thing, sub, lib):
    mp.setattr(p.Thing, "cm", classmethod(p.Thing.__dict__["cm"].__func__))
    mp.setattr(p.Thing, "sm", staticmethod(p.Thing.__dict__["sm"].__func__))


def _same_functions_as_the_other_kind(p, mp, thing, sub, lib):
    mp.setattr(p.Thing, "cm", staticmethod(p.Thing.__dict__["cm"].__func__))
    mp.setattr(p.Thing, "sm", classmethod(p.Thing.__dict__["sm"].__func__))


def _patch_library(p, mp, thing, sub, lib):
    mp.setattr(lib, "fn", _other)


def _library_same_object_again(p, mp, thing, sub, lib):
    mp.setattr(lib, "fn", lib.fn)


def _class_answers(p, thing, sub):
    return (p.own_method(thing, "cm"), p.own_method(thing, "sm"), p.inherited_method(sub, "cm"),
            p.inherited_method(sub, "sm"), p.library_member_intact("_guard_library", "fn"))


@pytest.mark.parametrize(
    "modify, expected",
    [
        (_unmodified, (True, True, True, True, True)),
        (_patch_class_method, (False, True, False, True, True)),
        (_patch_static_method, (True, False, True, False, True)),
        (_override_in_subclass, (True, True, False, False, True)),
        (_override_class_members_on_instance, (False, False, True, True, True)),
        (_rewrap_the_same_functions, (True, True, True, True, True)),
        (_same_functions_as_the_other_kind, (False, False, False, False, True)),
        (_patch_library, (True, True, True, True, False)),
        (_library_same_object_again, (True, True, True, True, True)),
    ],
)
def test_class_members_and_library_records(probe, library, modify, expected):
    class Plain(probe.Thing):
        pass

    thing = probe.Thing()
    assert _class_answers(probe, thing, Plain) == (True, True, True, True, True)
    with pytest.MonkeyPatch.context() as mp:
        modify(probe, mp, thing, Plain, library)
        assert _class_answers(probe, thing, Plain) == expected
    assert _class_answers(probe, thing, Plain) == (True, True, True, True, True)


@pytest.mark.parametrize("name", ["op", "cm", "sm"])
def test_a_subclass_keeps_the_members_it_inherits(probe, name):
    class Plain(probe.Thing):
        pass

    class Overriding(probe.Thing):
        pass

    setattr(Overriding, name, staticmethod(_other))
    for owner in (Plain, Plain()):
        assert probe.inherited_method(owner, name)
    for owner in (Overriding, Overriding()):
        assert not probe.inherited_method(owner, name)
    assert not probe.own_method(Plain(), name)  # the class's own route takes exactly the class
    assert probe.inherited_method(probe.Thing, name) and probe.inherited_method(probe.Thing(), name)


def test_library_objects_not_defined_in_their_home_are_never_recorded(probe, library):
    assert not probe.library_member_intact("_guard_library", "early")  # a stand-in before the first question
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(sys.modules["_guard_library_home"], "early", library.fn)
        mp.setattr(library, "early", library.fn)
        assert not probe.library_member_intact("_guard_library", "early")  # recorded once, never later
    assert not probe.library_member_intact("_guard_library", "missing")
    assert not probe.library_member_intact("_guard_no_such_library", "fn")
    assert not probe.inherited_method(object, "cm")
    assert not probe.inherited_method(probe.Thing, "__init__")
