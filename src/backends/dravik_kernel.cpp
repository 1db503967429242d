// The run-time compiled Majorana product kernel of `Dravik`.
//
// `_cuda_product` compiles _MAJ_CUDA_SRC through CuPy's RawModule at the first product of two
// non-empty sums, checks the launcher once against the array-broadcast product on a fixed example
// and keeps the answer in the class slot `_cuda_product_fn` for the process: the launcher, or
// False (VELNOR_GPU_RAWKERNEL "0", an array module other than CuPy, any ordinary failure while
// compiling or checking).  A launch that fails later turns the slot to False in `_maj_product`.
#include "backends/dravik_kernel.hpp"

#include <algorithm>
#include <complex>

#include <pybind11/complex.h>

#include "backends/dravik_common.hpp"

namespace dravik {

// Entry idx covers pair (i, j) = (idx / nb, idx mod nb), e.g. nb = 3, idx = 7 gives row 2 of A
// times row 1 of B. The sign is 1 - 2·(φ & 1): +1 for even φ, -1 for odd. Each high-word mode of A
// adds the full popcount of B's low word, because every mode 0-63 lies below any mode 64-127.
const char* const kMajCudaSource = R"CUDA(
#include <cupy/complex.cuh>

// Products of two Majorana sums, pair by pair: entry i*nb + j is row i of A times row j of B.
// Masks multiply by exclusive or; the sign is (-1)^phi with phi the number of pairs (p, q), p a
// mode of A's monomial and q a mode of B's monomial, q < p.
extern "C" __global__ void maj_product(const unsigned long long* __restrict__ aLo,
                                       const unsigned long long* __restrict__ aHi,
                                       const complex<double>* __restrict__ ca,
                                       const unsigned long long* __restrict__ bLo,
                                       const unsigned long long* __restrict__ bHi,
                                       const complex<double>* __restrict__ cb,
                                       unsigned long long* __restrict__ oLo,
                                       unsigned long long* __restrict__ oHi,
                                       complex<double>* __restrict__ oc,
                                       long long na, long long nb) {
    const long long total = na * nb;
    const long long stride = (long long)gridDim.x * (long long)blockDim.x;
    for (long long idx = (long long)blockIdx.x * (long long)blockDim.x + (long long)threadIdx.x; idx < total;
         idx += stride) {
        const long long i = idx / nb;
        const long long j = idx - i * nb;
        const unsigned long long AL = aLo[i], AH = aHi[i], BL = bLo[j], BH = bHi[j];
        oLo[idx] = AL ^ BL;
        oHi[idx] = AH ^ BH;
        unsigned long long phi = 0ULL;
        // Low word of A: the modes of B's low word below each mode p of A.
        unsigned long long w = AL;
        while (w) {
            const int p = __ffsll((long long)w) - 1;
            w &= w - 1ULL;
            if (p > 0) phi += (unsigned long long)__popcll(BL & ((1ULL << p) - 1ULL));
        }
        // High word of A: every low-word mode of B, and the high-word modes of B below pp.
        w = AH;
        while (w) {
            const int pp = __ffsll((long long)w) - 1;
            w &= w - 1ULL;
            phi += (unsigned long long)__popcll(BL);
            if (pp > 0) phi += (unsigned long long)__popcll(BH & ((1ULL << pp) - 1ULL));
        }
        const double sign = 1.0 - 2.0 * (double)(phi & 1ULL);
        const complex<double> prod = ca[i] * cb[j];
        oc[idx] = complex<double>(prod.real() * sign, prod.imag() * sign);
    }
}
)CUDA";

namespace {

using pyglue::arg;
using pyglue::Args;

// Blocks are ceil(n / 256), capped at kMaxBlocks. For n = 1000 that is 4 blocks. For n =
// 20,000,000 it would be 78125, so 65535 are used and the grid-stride loop sends some threads
// round again.
constexpr long long kThreads = 256;      // threads per block
constexpr long long kMaxBlocks = 65535;  // blocks per launch; the grid-stride loop covers the rest
constexpr double kSelfTestTol = 1e-12;   // coefficient agreement of the self-test

// The kernel reads raw pointers as unsigned long long and complex<double>. Each operand is
// therefore converted to that dtype and a contiguous layout before launch.
py::object as_contiguous(py::handle xp, py::handle arr, const char* type_name) {
    return pyglue::attr(xp, "ascontiguousarray")(arr, py::arg("dtype") = dtype(xp, type_name));
}

// launch(la, ha, ca, lb, hb, cb): the kernel over all na*nb pairs, A outer; cells (xp, kernel).
py::object launch(py::handle cells, Args a) {
    // PyTuple_GET_ITEM returns borrowed references; borrow takes owned ones so xp and kernel stay
    // alive through the launch.
    py::object xp = pyglue::borrow(PyTuple_GET_ITEM(cells.ptr(), 0));
    py::object kernel = pyglue::borrow(PyTuple_GET_ITEM(cells.ptr(), 1));
    py::object la = as_contiguous(xp, a[0], "uint64"), ha = as_contiguous(xp, a[1], "uint64");
    py::object ca = as_contiguous(xp, a[2], "complex128");
    py::object lb = as_contiguous(xp, a[3], "uint64"), hb = as_contiguous(xp, a[4], "uint64");
    py::object cb = as_contiguous(xp, a[5], "complex128");
    // The outputs are allocated uninitialised with xp.empty. Every index below na·nb is written by
    // the grid-stride loop, so no entry is left unset.
    const long long na = length(la), nb = length(lb), n = na * nb;
    py::object empty = pyglue::attr(xp, "empty");
    py::object o_lo = empty(n, py::arg("dtype") = dtype(xp, "uint64"));
    py::object o_hi = empty(n, py::arg("dtype") = dtype(xp, "uint64"));
    py::object o_c = empty(n, py::arg("dtype") = dtype(xp, "complex128"));
    // When either side is empty there is no launch, and the three length-0 outputs are returned as
    // they are.
    if (n != 0) {
        const long long blocks = std::min(kMaxBlocks, (n + kThreads - 1) / kThreads);
        // na and nb go in as NumPy int64 scalars to match the kernel's long long parameters.
        py::object i64 = pyglue::attr(numpy(), "int64");
        kernel(py::make_tuple(blocks), py::make_tuple(kThreads),
               py::make_tuple(la, ha, ca, lb, hb, cb, o_lo, o_hi, o_c, i64(na), i64(nb)));
    }
    return py::make_tuple(o_lo, o_hi, o_c);
}

// The launcher's self-test: it must give the broadcast product's rows on a fixed example.
bool self_test(py::handle cls, py::handle xp, py::handle launcher) {
    // The example sets bits in both words and shares modes between A and B (γ1, γ64). This
    // exercises both loops of the kernel, the cross-word count and the cancelling of twins. For
    // instance, A row 0 times B row 1 gives lo 11 ^ 128 = 139 and hi 1 ^ 3 = 2.
    py::object asarray = pyglue::attr(xp, "asarray");
    auto words = [&](unsigned long long a, unsigned long long b) {
        return asarray(py::make_tuple(py::int_(a), py::int_(b)), py::arg("dtype") = dtype(xp, "uint64"));
    };
    auto coeffs = [&](std::complex<double> a, std::complex<double> b) {
        return asarray(py::make_tuple(a, b), py::arg("dtype") = dtype(xp, "complex128"));
    };
    // A: γ0γ1γ3γ64 (1 + 0.5i) and γ5 (-2); B: γ1γ2 (0.5) and γ7γ64γ65 (1 - i).
    py::object tl_a = words(11, 32), th_a = words(1, 0), tc_a = coeffs({1.0, 0.5}, {-2.0, 0.0});
    py::object tl_b = words(6, 128), th_b = words(0, 3), tc_b = coeffs({0.5, 0.0}, {1.0, -1.0});
    Maj k = Maj::unpack(launcher(tl_a, th_a, tc_a, tl_b, th_b, tc_b));
    Maj b = Maj::unpack(call(cls, "_maj_product_broadcast", xp, tl_a, th_a, tc_a, tl_b, th_b, tc_b));
    // The masks must agree exactly, row for row. The coefficients must agree to a maximum absolute
    // difference below kSelfTestTol.
    if (!pyglue::truth(pyglue::attr(compare(k.lo, b.lo, Py_EQ), "all")())) return false;
    if (!pyglue::truth(pyglue::attr(compare(k.hi, b.hi, Py_EQ), "all")())) return false;
    py::object diff = pyglue::attr(pyglue::attr(xp, "abs")(k.c - b.c), "max")();
    const double d = PyFloat_AsDouble(diff.ptr());
    // -1.0 with an error set means the conversion failed. The error is rethrown; if ordinary, it
    // is caught in cuda_product and the kernel is disabled.
    if (d == -1.0 && PyErr_Occurred()) pyglue::throw_current();
    return d < kSelfTestTol;
}

// The slot holds either the launcher or False; False comes back as None.
py::object slot_value(py::handle cls) {
    py::object slot = pyglue::attr(cls, "_cuda_product_fn");
    return pyglue::truth(slot) ? slot : py::none();
}

void set_slot(py::handle cls, py::handle value) {
    pyglue::check(PyObject_SetAttrString(cls.ptr(), "_cuda_product_fn", value.ptr()));
}

// The launcher, built and self-checked at the first request; None when the kernel is disabled.
py::object cuda_product(py::handle cls, py::handle xp) {
    // A slot that is still None means nothing has been decided. Any other value is the decision
    // for the class, whichever xp later calls pass.
    if (!pyglue::attr(cls, "_cuda_product_fn").is_none()) return slot_value(cls);
    py::object environ = pyglue::attr(pyglue::import("os"), "environ");
    py::object setting = pyglue::attr(environ, "get")("VELNOR_GPU_RAWKERNEL", "1");
    py::object name = py::str("");
    // A module without __name__ keeps the name "" and so counts as not CuPy. Any lookup error
    // other than AttributeError propagates.
    PyObject* raw_name = PyObject_GetAttrString(xp.ptr(), "__name__");
    if (raw_name) {
        name = pyglue::steal(raw_name);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::throw_current();
        PyErr_Clear();
    }
    // Only the exact string "0" turns the kernel off; any other setting leaves it on. Both
    // refusals store False, so later requests return None at once.
    if (pyglue::steal(PyObject_RichCompare(setting.ptr(), py::str("0").ptr(), Py_EQ)).ptr() == Py_True ||
        pyglue::truth(compare(name, py::str("cupy"), Py_NE))) {
        set_slot(cls, py::bool_(false));
        return py::none();
    }
    // Ordinary failures in compiling, fetching or self-testing store False. Any other exception
    // propagates with the slot left None, so the next request tries again.
    try {
        py::object module = pyglue::attr(xp, "RawModule")(py::arg("code") = pyglue::module_attr("_MAJ_CUDA_SRC"),
                                                          py::arg("options") = py::make_tuple("-std=c++17"));
        py::object kernel = pyglue::attr(module, "get_function")("maj_product");
        // The launcher is a closure over (xp, kernel), so it keeps the array module of the request
        // that built it.
        py::object launcher = pyglue::closure(kModule, "Dravik._cuda_product.<locals>.launch",
                                              {arg("la"), arg("ha"), arg("ca"), arg("lb"), arg("hb"), arg("cb")},
                                              py::make_tuple(xp, kernel), launch);
        // A launcher that fails the self-test is never stored; False takes its place.
        set_slot(cls, self_test(cls, xp, launcher) ? launcher : py::object(py::bool_(false)));
        return slot_value(cls);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        set_slot(cls, py::bool_(false));
        return py::none();
    }
}

}  // namespace

// `_cuda_product` is registered as a class method, so the slot it reads and writes is the one on
// the class it is called through.
void kernel_members(velnor::contract::ClassBody& body) {
    body.class_method(
        "_cuda_product", {arg("cls"), arg("xp")}, [](Args a) { return cuda_product(a[0], a[1]); },
        "The launcher of the compiled product kernel, or None when it is not to be used.  At the first "
        "request: off when VELNOR_GPU_RAWKERNEL is \"0\" or xp is not CuPy; otherwise compiled from "
        "_MAJ_CUDA_SRC and kept only when it reproduces the broadcast product on a fixed example.  "
        "The answer lives in the class slot _cuda_product_fn for the rest of the process.");
}

}  // namespace dravik
