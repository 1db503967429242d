"""The run-time compiled product kernel of Dravik, without a device.

The kernel source is compiled here as host C++ (small shims stand in for the CUDA thread indices,
the bit intrinsics and CuPy's complex header) and driven through a stand-in `cupy` module whose
`RawModule` compiles on the host; so the launcher, its self-check and the slot logic run for
real, and the kernel body is checked against the broadcast product.  Where nvcc exists the
source is also compiled to PTX."""
import ctypes
import os
import shutil
import subprocess
import sys
import types

import numpy as np
import pytest

from velnor.backends import dravik
from velnor.backends.dravik import Dravik

GXX = shutil.which("g++")
NVCC = shutil.which("nvcc")

SHIM = """
#include <complex>
struct velnor_dim { unsigned int x; };
static velnor_dim gridDim, blockDim, blockIdx, threadIdx;
#define __global__
#define __popcll(x) __builtin_popcountll(x)
#define __ffsll(x) __builtin_ffsll(x)
"""

DRIVER = """
extern "C" void run_%(name)s(unsigned grid, unsigned block, const unsigned long long* aLo,
    const unsigned long long* aHi, const complex<double>* ca, const unsigned long long* bLo,
    const unsigned long long* bHi, const complex<double>* cb, unsigned long long* oLo,
    unsigned long long* oHi, complex<double>* oc, long long na, long long nb) {
    gridDim.x = grid;
    blockDim.x = block;
    for (unsigned b = 0; b < grid; ++b)
        for (unsigned t = 0; t < block; ++t) {
            blockIdx.x = b;
            threadIdx.x = t;
            %(name)s(aLo, aHi, ca, bLo, bHi, cb, oLo, oHi, oc, na, nb);
        }
}
"""

_LIBS = {}


def host_compile(code, tmp_root):
    """The kernel source compiled as a host shared library (cached per source text)."""
    if code in _LIBS:
        return _LIBS[code]
    d = tmp_root / f"k{len(_LIBS)}"
    (d / "cupy").mkdir(parents=True)
    (d / "cupy" / "complex.cuh").write_text("#include <complex>\ntemplate <class T> using complex = std::complex<T>;\n")
    (d / "kernel.cu").write_text(code)
    (d / "host.cpp").write_text(SHIM + '#include "kernel.cu"\n' + DRIVER % {"name": "maj_product"})
    out = subprocess.run([GXX, "-std=c++17", "-O2", "-ffp-contract=off", "-shared", "-fPIC", "-I", str(d),
                          str(d / "host.cpp"), "-o", str(d / "kernel.so")], capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError("compilation failed: " + out.stderr[-500:])
    lib = ctypes.CDLL(str(d / "kernel.so"))
    _LIBS[code] = lib
    return lib


def run_kernel(lib, grid, block, args):
    ptr = [a.ctypes.data_as(ctypes.c_void_p) for a in args[:9]]
    lib.run_maj_product(ctypes.c_uint(grid), ctypes.c_uint(block), *ptr,
                        ctypes.c_longlong(int(args[9])), ctypes.c_longlong(int(args[10])))


class StandInCupy(types.ModuleType):
    """NumPy under the name "cupy", with a RawModule that compiles kernels on the host."""

    def __init__(self, tmp_root):
        super().__init__("cupy")
        for k in dir(np):
            if not k.startswith("__"):
                setattr(self, k, getattr(np, k))
        self.modules_built = []
        self.launches = 0
        self.fail_compile = None
        self.fail_launch = None
        outer = self

        class RawModule:
            def __init__(self, *, code, options):
                if outer.fail_compile is not None:
                    raise outer.fail_compile
                outer.modules_built.append((code, options))
                self.lib = host_compile(code, tmp_root)

            def get_function(self, name):
                lib = self.lib
                getattr(lib, "run_" + name)  # a name the module lacks is an AttributeError

                def kernel(grid, block, args):
                    assert type(args[9]) is np.int64 and type(args[10]) is np.int64
                    if outer.fail_launch is not None:
                        raise outer.fail_launch
                    outer.launches += 1
                    run_kernel(lib, grid[0], block[0], args)

                return kernel

        self.RawModule = RawModule


pytestmark = pytest.mark.skipif(GXX is None, reason="needs a host C++ compiler")


@pytest.fixture
def cp(tmp_path_factory, monkeypatch):
    mod = StandInCupy(tmp_path_factory.mktemp("kernels"))
    monkeypatch.setitem(sys.modules, "cupy", mod)
    monkeypatch.delenv("VELNOR_GPU_RAWKERNEL", raising=False)
    return mod


@pytest.fixture
def cls():
    class Fresh(Dravik):
        _cuda_product_fn = None

    return Fresh


def random_operand(rng, n):
    lo = rng.integers(0, 2**64, size=n, dtype=np.uint64, endpoint=False)
    hi = rng.integers(0, 2**64, size=n, dtype=np.uint64, endpoint=False)
    sparse = rng.random(n) < 0.5  # also sparse masks, with few modes
    lo[sparse] &= rng.integers(0, 2**64, size=sparse.sum(), dtype=np.uint64)
    hi[sparse] &= rng.integers(0, 2**64, size=sparse.sum(), dtype=np.uint64)
    hi[rng.random(n) < 0.2] = 0
    lo[rng.random(n) < 0.2] = 0
    c = rng.normal(size=n) + 1j * rng.normal(size=n)
    return lo, hi, c


# ---------------------------------------------------------------------------------------------
# The kernel body


@pytest.mark.parametrize("seed, na, nb, grid, block", [(1, 60, 50, 12, 256), (2, 37, 41, 3, 7), (3, 1, 1, 1, 1)])
def test_kernel_body_gives_the_broadcast_product(tmp_path, seed, na, nb, grid, block):
    lib = host_compile(dravik._MAJ_CUDA_SRC, tmp_path)
    rng = np.random.default_rng(seed)
    a, b = random_operand(rng, na), random_operand(rng, nb)
    n = na * nb
    o_lo = np.full(n, 7, np.uint64)
    o_hi = np.full(n, 7, np.uint64)
    o_c = np.full(n, np.nan, complex)
    run_kernel(lib, grid, block, (*a, *b, o_lo, o_hi, o_c, np.int64(na), np.int64(nb)))
    lo, hi, c = Dravik._maj_product_broadcast(np, *a, *b)
    assert np.array_equal(o_lo, lo) and np.array_equal(o_hi, hi)
    assert np.max(np.abs(o_c - c)) <= 1e-15 * np.max(np.abs(c))
    if n > 100:
        ratio = (o_c / (a[2][:, None] * b[2][None, :]).ravel()).real
        assert (ratio > 0).any() and (ratio < 0).any()


@pytest.mark.parametrize("a, b, sign", [
    ((1, 0), (0b1110, 0), 1),                   # mode 0 in A: nothing lies below it
    ((0, 1), (0b1011, 0b10), -1),               # mode 64 in A: the three low modes of B
    ((0, 2**63), (0b11, 2**62 | 2**63), -1),    # mode 127 in A: every mode of B but 127 (2 + 1)
])
def test_kernel_sign_edge_cases(tmp_path, a, b, sign):
    lib = host_compile(dravik._MAJ_CUDA_SRC, tmp_path)
    arr = [np.array([w], np.uint64) for w in (*a,)] + [np.ones(1, complex)]
    brr = [np.array([w], np.uint64) for w in (*b,)] + [np.ones(1, complex)]
    out = [np.zeros(1, np.uint64), np.zeros(1, np.uint64), np.zeros(1, complex)]
    run_kernel(lib, 1, 1, (*arr, *brr, *out, np.int64(1), np.int64(1)))
    assert out[2][0] == sign
    assert Dravik._maj_product_broadcast(np, *arr, *brr)[2][0] == sign


@pytest.mark.skipif(NVCC is None, reason="needs the CUDA compiler")
def test_kernel_source_compiles_with_nvcc(tmp_path):
    (tmp_path / "cupy").mkdir()
    (tmp_path / "cupy" / "complex.cuh").write_text(
        "#include <cuda/std/complex>\ntemplate <class T> using complex = cuda::std::complex<T>;\n")
    src = tmp_path / "kernel.cu"
    src.write_text(dravik._MAJ_CUDA_SRC)
    out = subprocess.run([NVCC, "-std=c++17", "--ptx", "-I", str(tmp_path), str(src), "-o", str(tmp_path / "k.ptx")],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert ".entry maj_product" in (tmp_path / "k.ptx").read_text()


def test_kernel_source_contract():
    src = dravik._MAJ_CUDA_SRC
    assert src.startswith("\n") and "cupy/complex.cuh" in src
    assert 'extern "C" __global__ void maj_product(' in src and src.count("__restrict__") == 9


# ---------------------------------------------------------------------------------------------
# The launcher slot


def test_launcher_is_built_once_and_reused(cp, cls):
    fn = cls._cuda_product(cp)
    assert callable(fn) and cls._cuda_product_fn is fn and cls()._cuda_product(cp) is fn
    assert cp.modules_built == [(dravik._MAJ_CUDA_SRC, ("-std=c++17",))]
    assert cp.launches == 1  # the self-check
    rng = np.random.default_rng(4)
    a, b = random_operand(rng, 9), random_operand(rng, 11)
    got = cls._maj_product(cp, *a, *b)
    want = Dravik._maj_product_broadcast(np, *a, *b)
    assert cp.launches == 2 and len(cp.modules_built) == 1
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1]) and np.allclose(got[2], want[2])
    assert Dravik._cuda_product_fn is None


def test_launcher_with_an_empty_operand_makes_no_launch(cp, cls):
    fn = cls._cuda_product(cp)
    launches = cp.launches
    lo, hi, c = fn(np.zeros(0, np.uint64), np.zeros(0, np.uint64), np.zeros(0, complex), *random_operand(
        np.random.default_rng(1), 3))
    assert (lo.dtype, hi.dtype, c.dtype, len(lo)) == (np.uint64, np.uint64, np.complex128, 0)
    assert cp.launches == launches


@pytest.mark.parametrize("value, enabled", [("0", False), ("1", True), ("", True), (" 0", True), ("00", True)])
def test_environment_switch(cp, cls, monkeypatch, value, enabled):
    monkeypatch.setenv("VELNOR_GPU_RAWKERNEL", value)
    fn = cls._cuda_product(cp)
    assert (fn is not None) is enabled
    assert cls._cuda_product_fn is (fn if enabled else False)
    assert bool(cp.modules_built) is enabled


def test_environment_is_read_only_while_the_slot_is_unset(cp, cls, monkeypatch):
    monkeypatch.setenv("VELNOR_GPU_RAWKERNEL", "0")
    assert cls._cuda_product(cp) is None
    monkeypatch.setenv("VELNOR_GPU_RAWKERNEL", "1")
    assert cls._cuda_product(cp) is None and not cp.modules_built


def test_numpy_disables_the_kernel_for_good(cp, cls):
    assert cls._cuda_product(np) is None and cls._cuda_product_fn is False
    assert cls._cuda_product(cp) is None and not cp.modules_built


def _flip_sign(src):
    return src.replace("1.0 - 2.0 *", "1.0 + 0.0 *")


@pytest.mark.parametrize("failure", ["compile", "missing kernel", "self-check", "launch"])
def test_failures_fall_back_to_the_broadcast_product(cp, cls, monkeypatch, failure):
    if failure == "compile":
        cp.fail_compile = RuntimeError("nvrtc: error")
    elif failure == "missing kernel":
        monkeypatch.setattr(dravik, "_MAJ_CUDA_SRC", dravik._MAJ_CUDA_SRC.replace("maj_product", "other_product"))
    elif failure == "self-check":
        monkeypatch.setattr(dravik, "_MAJ_CUDA_SRC", _flip_sign(dravik._MAJ_CUDA_SRC))
    rng = np.random.default_rng(5)
    a, b = random_operand(rng, 6), random_operand(rng, 7)
    if failure == "launch":
        assert cls._cuda_product(cp) is not None
        cp.fail_launch = RuntimeError("launch failed")
    got = cls._maj_product(cp, *a, *b)
    want = Dravik._maj_product_broadcast(np, *a, *b)
    assert all(np.array_equal(g, w) for g, w in zip(got, want))
    assert cls._cuda_product_fn is False and cls._cuda_product(cp) is None
    built = len(cp.modules_built)
    cls._maj_product(cp, *a, *b)
    assert len(cp.modules_built) == built  # never tried again


@pytest.mark.parametrize("where", ["compile", "launch"])
def test_an_interrupt_is_not_absorbed(cp, cls, where):
    rng = np.random.default_rng(6)
    a, b = random_operand(rng, 2), random_operand(rng, 2)
    if where == "compile":
        cp.fail_compile = KeyboardInterrupt()
        with pytest.raises(KeyboardInterrupt):
            cls._cuda_product(cp)
        assert cls._cuda_product_fn is None
    else:
        fn = cls._cuda_product(cp)
        cp.fail_launch = KeyboardInterrupt()
        with pytest.raises(KeyboardInterrupt):
            cls._maj_product(cp, *a, *b)
        assert cls._cuda_product_fn is fn
