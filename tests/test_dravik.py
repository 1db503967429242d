"""GPU operator backend Dravik, run on NumPy: a subclass whose array module is NumPy reaches every
array routine the way the device operations do, so no CuPy and no device are needed."""
import sys
import types

import numpy as np
import pytest

from velnor.backends import dravik
from velnor.backends.base import Backend
from velnor.backends.dravik import Dravik


class HostDravik(Dravik):
    """Dravik on host arrays."""

    _xp = staticmethod(lambda: np)


@pytest.fixture
def cupy_stand_in(monkeypatch):
    """Install a stand-in `cupy` module; returns a setter of its device-count answer."""

    def install(count=None, error=None):
        mod = types.ModuleType("cupy")

        def get_device_count():
            if error is not None:
                raise error
            return count

        mod.cuda = types.SimpleNamespace(runtime=types.SimpleNamespace(getDeviceCount=get_device_count))
        monkeypatch.setitem(sys.modules, "cupy", mod)
        return mod

    return install


# ---------------------------------------------------------------------------------------------
# Module and class frame


def test_module_names_and_class_frame():
    names = [k for k in vars(dravik) if not k.startswith("__")]
    assert names == ["math", "Iterable", "Backend", "FermionOp", "_TOL", "_MAJ_CUDA_SRC", "Dravik"]
    assert dravik._TOL == 1e-10 and isinstance(dravik._MAJ_CUDA_SRC, str)
    assert Dravik.__bases__ == (Backend,) and type(Dravik) is type(Backend)
    assert Dravik.__doc__ == "Operator algebra on a CuPy bit-packed Majorana kernel (NVIDIA GPU)."
    assert Dravik.name == "gpu"
    members = [k for k in vars(Dravik) if not k.startswith("__")]
    assert members[:4] == ["name", "_cuda_product_fn", "available", "_xp"]


def test_without_cupy_the_backend_is_unavailable(monkeypatch):
    monkeypatch.setitem(sys.modules, "cupy", None)
    assert Dravik().available() is False
    with pytest.raises(ImportError):
        Dravik()._xp()


@pytest.mark.parametrize(
    "count, error, expected",
    [(0, None, False), (1, None, True), (2, None, True), (None, RuntimeError("no driver"), False)],
)
def test_available_asks_the_device_count_every_call(cupy_stand_in, count, error, expected):
    cupy_stand_in(count, error)
    backend = Dravik()
    assert backend.available() is expected
    assert backend.available() is expected


def test_available_lets_an_interrupt_through(cupy_stand_in):
    cupy_stand_in(error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        Dravik().available()


def test_xp_is_cupy(cupy_stand_in):
    mod = cupy_stand_in(1)
    assert Dravik._xp() is mod and Dravik()._xp() is mod
