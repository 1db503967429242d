// _brennic: the native fermionic operator kernel.
//
// Three functions take operators as dicts from term tuples of (mode, action) pairs to
// coefficients and return new normal-ordered dicts with complex coefficients.  A whole product
// or commutator is one call: the double loop over the operands, the normal ordering and the
// merging of equal terms all run here, in the order that fixes the result to the last bit.
//
// Terms are decoded while the loops run, so errors surface in the order of the work.  The
// kernel handles at most 24 ladder operators in a term and in the two terms of a product,
// modes 0 to 127 and actions 0 and 1; anything beyond is refused with a ValueError naming the
// limit, and so is a coefficient that is no finite number, as the pairs read it.  A mode or
// action that is no integer, or a coefficient that is no number, is the toolkit's TypeError
// naming it (pyglue's argument readers).
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include "kernel/normal_order.hpp"
#include "kernel/packed_key.hpp"
#include "kernel/product.hpp"
#include "kernel/term_tuples.hpp"
#include "pyglue/pyglue.hpp"
#include "support/memory.hpp"

#include <array>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using brennic::kMaxMode;
using brennic::kMaxOps;
using brennic::LadderString;
using brennic::OrderedAcc;
using brennic::terms::acc_to_dict;
using brennic::terms::new_result_dict;
using brennic::terms::small_exact_int;

constexpr std::size_t kProductReserve = 256;
constexpr std::size_t kStringReserve = 64;

[[noreturn]] void throw_current() { throw py::error_already_set(); }

// An operator or a term as a tuple: a tuple (or subclass) as it is, anything else through the
// interpreter's tuple construction.
py::object as_tuple(PyObject* obj) {
    if (PyTuple_Check(obj)) return py::reinterpret_borrow<py::object>(obj);
    PyObject* t = PySequence_Tuple(obj);
    if (!t) throw_current();
    return py::reinterpret_steal<py::object>(t);
}

// A mode or an action: an integer by the index protocol (an int, a bool, a NumPy integer); a
// float, a string or None is the toolkit's TypeError naming `argname`.  An integer beyond a C int
// comes back in `wide` (empty otherwise), so that the caller names the kernel's limit.
int to_int(PyObject* obj, const char* argname, py::object& wide) {
    // An exact int that fits needs no conversion machinery; the result is the same.
    int v;
    if (small_exact_int(obj, v)) return v;
    py::object value = pyglue::index_arg(obj, argname);
    int overflow = 0;
    const long long l = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (l == -1 && PyErr_Occurred()) throw_current();
    if (overflow || l < INT_MIN || l > INT_MAX) {
        wide = value;
        return 0;
    }
    return static_cast<int>(l);
}

std::complex<double> to_complex(PyObject* obj) {
    // Exact complex and float values need no conversion machinery; the result is the same.
    if (PyComplex_CheckExact(obj)) {
        Py_complex z = reinterpret_cast<PyComplexObject*>(obj)->cval;
        return {z.real, z.imag};
    }
    if (PyFloat_CheckExact(obj)) return {PyFloat_AS_DOUBLE(obj), 0.0};
    // An integer beyond the double range keeps the interpreter's OverflowError, as complex() of it
    // does: the value is a number, only too large to be a coefficient.  An object that is no
    // number is the toolkit's TypeError; anything the caller's conversion methods raise (an
    // interrupt included) propagates unchanged.
    const Py_complex z = pyglue::complex_arg(obj, "coefficient");
    return {z.real, z.imag};
}

[[noreturn]] void refuse_term_length(Py_ssize_t n) {
    throw py::value_error("term of " + std::to_string(n) + " ladder operators exceeds the kernel's limit of " +
                          std::to_string(kMaxOps) + " ladder operators per term");
}

[[noreturn]] void refuse_product_length(Py_ssize_t na, Py_ssize_t nb) {
    throw py::value_error("product of terms of " + std::to_string(na) + " and " + std::to_string(nb) +
                          " ladder operators exceeds the kernel's limit of " + std::to_string(kMaxOps) +
                          " ladder operators per product");
}

[[noreturn]] void refuse_mode(PyObject* mode) {
    throw py::value_error("mode " + pyglue::int_text(mode) +
                          " is outside the kernel's range of modes 0 to " + std::to_string(kMaxMode));
}

// Decode the operators of `term` (a tuple of n <= 24 operators) into slots offset.. of `s`.
// Returns whether the decoding can be repeated without running any code of the caller's objects
// and always gives the same operators: every operator an exact tuple, every mode and action an
// exact int.
bool decode_ops(PyObject* term, Py_ssize_t n, LadderString& s, Py_ssize_t offset) {
    bool pure = true;
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* raw = PyTuple_GET_ITEM(term, j);
        int mode, action;
        if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) >= 2 && small_exact_int(PyTuple_GET_ITEM(raw, 0), mode) &&
            small_exact_int(PyTuple_GET_ITEM(raw, 1), action)) {
            // the common form, (int, int)
        } else {
            pure = false;
            py::object op = as_tuple(raw);
            PyObject* mode_obj = PyTuple_GetItem(op.ptr(), 0);
            if (!mode_obj) throw_current();
            py::object wide;
            mode = to_int(mode_obj, "mode", wide);
            if (wide) refuse_mode(wide.ptr());
            PyObject* action_obj = PyTuple_GetItem(op.ptr(), 1);
            if (!action_obj) throw_current();
            action = to_int(action_obj, "action", wide);
            if (wide) pyglue::raise_ladder_action(wide.ptr());
        }
        if (mode < 0 || mode > kMaxMode) refuse_mode(py::int_(mode).ptr());
        if (action != 0 && action != 1) pyglue::raise_ladder_action(py::int_(action).ptr());
        s[2 * (offset + j)] = static_cast<std::int8_t>(mode);
        s[2 * (offset + j) + 1] = static_cast<std::int8_t>(action);
    }
    return pure;
}

py::dict fast_normal_order(const py::tuple& term) {
    const Py_ssize_t n = PyTuple_GET_SIZE(term.ptr());
    if (n > kMaxOps) refuse_term_length(n);
    LadderString s{};
    decode_ops(term.ptr(), n, s, 0);
    OrderedAcc acc;
    acc.reserve(kStringReserve);
    brennic::normal_order_accumulate(brennic::thread_work_stack(), s, static_cast<int>(n), acc,
                                     std::complex<double>(1.0, 0.0));
    py::dict out = new_result_dict(acc.index.size());
    acc_to_dict(acc, out);
    return out;
}

// Decoded terms of B, kept for the rest of one call by the position of their dict entry.  An
// entry is used again only for the very same key object (held here, so that it cannot be
// replaced by another object at the same address) and only when decoding it runs no code of the
// caller's and always gives the same operators (see decode_ops): decoding it again would give
// exactly what is kept, so keeping it changes nothing but the time.
class DecodedTerms {
public:
    ~DecodedTerms() {
        for (auto& e : entries_) Py_XDECREF(e.key);
    }

    const brennic::Factor* find(Py_ssize_t pos, PyObject* key) const {
        const auto i = static_cast<std::size_t>(pos);
        return i < entries_.size() && entries_[i].key == key ? &entries_[i].factor : nullptr;
    }

    void keep(Py_ssize_t pos, PyObject* key, const brennic::Factor& factor) {
        const auto i = static_cast<std::size_t>(pos);
        if (i >= entries_.size()) entries_.resize(i + 1);
        Py_INCREF(key);
        Py_XDECREF(entries_[i].key);
        entries_[i].key = key;
        entries_[i].factor = factor;
    }

private:
    struct Entry {
        PyObject* key = nullptr;
        brennic::Factor factor;
    };
    std::vector<Entry> entries_;
};

// A coefficient that is no finite number is refused, naming the operand and the term, as every
// backend refuses it: in a sum a NaN would vanish (it has no magnitude to record) or spread, and
// an infinity would turn into NaN terms.  The product loop looks at the coefficients only where
// a pair's product is not finite: a product with a factor that is not finite never is, and never
// counts as negligible, so no pair escapes the test, and pairs of finite values pay one test of
// their product.  (So a coefficient is refused at its first pair: one of A with an empty B, or of
// B with an empty A, meets none, and the empty product is the answer.)
bool finite(std::complex<double> c) { return pyglue::finite_coefficient(c.real(), c.imag()); }

[[noreturn, gnu::cold, gnu::noinline]] void refuse_coefficient(PyObject* value, PyObject* term, const char* fn,
                                                              const char* operand) {
    pyglue::raise_non_finite(std::string(fn) + "()", operand, value, term);
}

// A pair whose product is not finite: its two coefficients read again, one that is not finite is
// refused, A's first; the product of two finite ones that overflows is the product, as ever.
[[gnu::cold, gnu::noinline]] void check_pair(const char* fn, PyObject* va, PyObject* ka, PyObject* vb, PyObject* kb) {
    if (!finite(to_complex(va))) refuse_coefficient(va, ka, fn, "A");
    if (!finite(to_complex(vb))) refuse_coefficient(vb, kb, fn, "B");
}

// The double loop shared by the product and the commutator.
template <bool Commutator>
py::dict product_loop(const py::dict& a, const py::dict& b) {
    constexpr const char* fn = Commutator ? "fast_comm" : "fast_mul";
    auto& stack = brennic::thread_work_stack();
    OrderedAcc acc;
    acc.reserve(kProductReserve);
    DecodedTerms b_terms;
    brennic::Factor fa, fb;
    LadderString s{};
    velnor::interrupt::Poller poll;
    Py_ssize_t pos_a = 0;
    PyObject *ka_raw, *va_raw;
    while (PyDict_Next(a.ptr(), &pos_a, &ka_raw, &va_raw)) {
        // Hold the entry: converting a value may run code that changes the dict.
        py::object ka_ref = py::reinterpret_borrow<py::object>(ka_raw);
        py::object va_ref = py::reinterpret_borrow<py::object>(va_raw);
        py::object ka = as_tuple(ka_raw);
        const std::complex<double> ca = to_complex(va_raw);
        const Py_ssize_t na = PyTuple_GET_SIZE(ka.ptr());
        if (na > kMaxOps) refuse_term_length(na);
        decode_ops(ka.ptr(), na, s, 0);
        fa.set(s, static_cast<int>(na));

        Py_ssize_t pos_b = 0;
        PyObject *kb_raw, *vb_raw;
        while (PyDict_Next(b.ptr(), &pos_b, &kb_raw, &vb_raw)) {
            py::object kb_ref = py::reinterpret_borrow<py::object>(kb_raw);
            py::object vb_ref = py::reinterpret_borrow<py::object>(vb_raw);
            py::object kb = as_tuple(kb_raw);
            const std::complex<double> cb = to_complex(vb_raw);
            const std::complex<double> p = brennic::pair_product(ca, cb);
            if (brennic::negligible_product(p)) continue;
            if (!finite(p)) [[unlikely]]
                check_pair(fn, va_raw, ka_raw, vb_raw, kb_raw);
            const Py_ssize_t nb = PyTuple_GET_SIZE(kb.ptr());
            if (nb > kMaxOps) refuse_term_length(nb);
            if (na + nb > kMaxOps) refuse_product_length(na, nb);
            const brennic::Factor* y = b_terms.find(pos_b, kb_raw);
            if (!y) {
                const bool pure = decode_ops(kb.ptr(), nb, s, 0);
                fb.set(s, static_cast<int>(nb));
                if (pure && PyTuple_CheckExact(kb_raw)) b_terms.keep(pos_b, kb_raw, fb);
                y = &fb;
            }
            brennic::product_accumulate(stack, fa, *y, p, Commutator, acc, poll);
        }
    }
    py::dict out = new_result_dict(acc.index.size());
    acc_to_dict(acc, out);
    return out;
}

py::dict fast_mul(const py::dict& a, const py::dict& b) { return product_loop<false>(a, b); }

py::dict fast_comm(const py::dict& a, const py::dict& b) { return product_loop<true>(a, b); }

// The interrupt hook of the long loops: pending signal handlers run, and the exception one of
// them raised (KeyboardInterrupt, say) ends the call.
void check_signals() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

void init_module(py::module_& m) {
    brennic::terms::check_tuple_hash();
    velnor::interrupt::hook = &check_signals;
    velnor::memory::hook = &pyglue::require_memory;
    m.doc() = "Native kernel for fermionic normal ordering, multiplication and commutation.";
    m.def("fast_normal_order", &fast_normal_order,
          "Normal-order a single ladder string (tuple) \u2192 dict {tuple: complex}");
    m.def("fast_mul", &fast_mul, "A \u00b7 B, normal-ordered.  A, B: dict {tuple: complex}");
    m.def("fast_comm", &fast_comm,
          "[A, B] = A\u00b7B \u2212 B\u00b7A, normal-ordered.  A, B: dict {tuple: complex}");
}

// Module initialisation: multi-phase, refused by an interpreter of another version and by any
// interpreter but the main one.

// The kernel module object of the process, once initialised, and the import names it has been
// handed out under.  The same shared object can be imported under two names (`_brennic` through
// the search path that the CPU backend sets, `velnor._vendor._brennic` as a package member): the
// second name gets the same module object, initialised once; importing a name again after it was
// removed from sys.modules is a second initialisation and is refused.
PyObject* g_module = nullptr;
PyObject* g_names = nullptr;         // set of the names that hold g_module
PyObject* g_pending_name = nullptr;  // the name whose import is between create and exec

void refuse_reinitialisation() {
    PyErr_SetString(PyExc_RuntimeError,
                    "Module '_brennic' has already been imported. Re-initialisation is not supported.");
}

PyObject* brennic_create(PyObject* spec, PyModuleDef* def) {
#ifndef Py_mod_multiple_interpreters
    // Interpreters without the slot that declares this: refuse sub-interpreters here.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module _brennic does not support loading in subinterpreters");
        return nullptr;
    }
#endif
    if (!g_module) return py::detail::cached_create_module(spec, def);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    const int seen = PySet_Contains(g_names, name);
    if (seen != 0) {
        Py_DECREF(name);
        if (seen > 0) refuse_reinitialisation();
        return nullptr;
    }
    Py_XSETREF(g_pending_name, name);
    return Py_NewRef(g_module);
}

int brennic_exec(PyObject* pm) {
    try {
        if (g_module) {
            // The module object handed out under a further name is initialised already.
            if (pm != g_module || !g_pending_name) return refuse_reinitialisation(), -1;
            PyObject* name = g_pending_name;
            g_pending_name = nullptr;
            const int added = PySet_Add(g_names, name);
            Py_DECREF(name);
            return added;
        }
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        py::set names;
        names.add(m.attr("__name__"));
        init_module(m);
        g_names = names.release().ptr();
        g_module = Py_NewRef(pm);
        return 0;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot brennic_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&brennic_create)},
    {Py_mod_exec, reinterpret_cast<void*>(&brennic_exec)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr}};

PyModuleDef brennic_def = {PyModuleDef_HEAD_INIT, "_brennic", nullptr, 0, nullptr, brennic_slots,
                           nullptr, nullptr, nullptr};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__brennic() {
    // Built for one interpreter version (major.minor), loadable only by that version.
    static const char compiled[] = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char* runtime = Py_GetVersion();
    const std::size_t len = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, len) != 0 || (runtime[len] >= '0' && runtime[len] <= '9')) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     compiled, runtime);
        return nullptr;
    }
    return PyModuleDef_Init(&brennic_def);
}
