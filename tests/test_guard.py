"""The fast-path guard (pyglue::Originals): which modifications of a module's collaborators it sees."""
import glob
import importlib.util
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOUND = glob.glob(os.path.join(ROOT, "build", "dev", "tests", "_guard_probe*.so"))


@pytest.fixture(scope="module")
def probe():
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
