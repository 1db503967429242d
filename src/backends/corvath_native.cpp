#include "backends/corvath_native.hpp"

#include "backends/corvath_angle.hpp"
#include "backends/host_series.hpp"
#include "kernel/normal_order.hpp"
#include "kernel/packed_key.hpp"
#include "kernel/product.hpp"
#include "kernel/term_tuples.hpp"
#include "pyglue/progress.hpp"
#include "support/interrupt.hpp"
#include "support/memory.hpp"

#include <cfloat>
#include <climits>
#include <new>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velnor::corvath {

namespace {

using brennic::Factor;
using brennic::kMaxMode;
using brennic::kMaxOps;
using brennic::OrderedAcc;
using brennic::PackedKey;
using cplx = std::complex<double>;

// The contract's constants (backends/contract_core.hpp), as the generic route uses them.
using velnor::contract::kCut;          // final cut of normal order, transform and closed form
using velnor::contract::kMaxOrders;    // nested commutators per small rotation
using velnor::contract::kOrderStop;    // a small rotation ends after an order adding less
using velnor::contract::kSubstepKeep;  // entries of larger magnitude survive a small rotation
using velnor::contract::kWeightSkip;   // closed-form weights below this are skipped
constexpr std::size_t kProductReserve = 256;
constexpr std::size_t kStringReserve = 64;

// ---------------------------------------------------------------------------------------------
// The interpreter's complex arithmetic, written out: a float or an int takes part as the
// complex number (x, 0.0), and products and sums are formed component by component.

inline cplx real_times(double w, cplx c) { return {w * c.real() - 0.0 * c.imag(), w * c.imag() + 0.0 * c.real()}; }

inline cplx complex_times(cplx a, cplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

inline cplx plus(cplx a, cplx b) { return {a.real() + b.real(), a.imag() + b.imag()}; }

// abs() of a complex number: an infinite part gives infinity, a not-a-number part (and no
// infinite one) not-a-number; a finite number whose modulus overflows is an OverflowError.
double complex_abs(cplx z) {
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) {
        if (std::isinf(z.real())) return std::fabs(z.real());
        if (std::isinf(z.imag())) return std::fabs(z.imag());
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double r = std::hypot(z.real(), z.imag());
    if (!std::isfinite(r)) pyglue::raise(PyExc_OverflowError, "absolute value too large");
    return r;
}

// Whether abs(z) would raise.
bool abs_overflows(cplx z) {
    return std::isfinite(z.real()) && std::isfinite(z.imag()) && !std::isfinite(std::hypot(z.real(), z.imag()));
}

// ---------------------------------------------------------------------------------------------
// NumPy scalars.  Operators built from NumPy arrays carry numpy.float64 (and, once a sum has
// touched them, numpy.complex128) values.  NumPy adds such a value and a complex number as
// complex128 numbers, (x + re, 0.0 + im) for a float64 x, with a complex128 result, and takes
// its magnitude by hypot: the native route reproduces that for finite values (NumPy reports
// floating-point exceptions of its own, so anything that could raise one is left to the
// generic route), after checking once that NumPy does compute so.

struct NumpyScalars {
    PyTypeObject* float64 = nullptr;
    PyTypeObject* complex128 = nullptr;
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_complex(PyObject* r, PyTypeObject* type, cplx want) {
    if (!r || Py_TYPE(r) != type) return false;
    const Py_complex z = PyComplex_AsCComplex(r);
    return same_bits(z.real, want.real()) && same_bits(z.imag, want.imag());
}

// NumPy's scalar arithmetic is the one written out here.
bool numpy_reproduced(PyTypeObject* f64, PyTypeObject* c128) {
    auto obj = [](PyObject* o) { return py::reinterpret_steal<py::object>(o); };
    auto pycomplex = [&](cplx z) { return obj(PyComplex_FromDoubles(z.real(), z.imag())); };
    auto make = [&](PyTypeObject* t, py::handle v) {
        return obj(PyObject_CallOneArg(reinterpret_cast<PyObject*>(t), v.ptr()));
    };
    const double nz = -0.0;
    const double floats[][3] = {{1.5, 2.0, nz}, {nz, nz, nz}, {0.0, nz, 0.0}, {-2.25, 1e-300, -3.5}, {nz, 0.0, nz}};
    for (const auto& f : floats) {
        py::object x = make(f64, obj(PyFloat_FromDouble(f[0])));
        if (!x || Py_TYPE(x.ptr()) != f64) return false;
        const cplx z(f[1], f[2]);
        py::object r = obj(PyNumber_Add(x.ptr(), pycomplex(z).ptr()));
        if (!same_complex(r.ptr(), c128, plus(cplx(f[0], 0.0), z))) return false;
        // The kernel's conversion of a float64.
        const Py_complex k = PyComplex_AsCComplex(x.ptr());
        if (!same_bits(k.real, f[0]) || !same_bits(k.imag, 0.0)) return false;
    }
    const cplx pairs[][2] = {{{nz, nz}, {nz, nz}}, {{1.25, nz}, {-1.25, 0.0}}, {{3e-300, -7.0}, {5e-301, 7.0}}};
    for (const auto& p : pairs) {
        py::object a = make(c128, pycomplex(p[0]));
        if (!same_complex(a.ptr(), c128, p[0])) return false;
        py::object r = obj(PyNumber_Add(a.ptr(), pycomplex(p[1]).ptr()));
        if (!same_complex(r.ptr(), c128, plus(p[0], p[1]))) return false;
    }
    const cplx mags[] = {{3e-200, 4e-200}, {nz, 7.0}, {1e300, -1e300}, {0.1, 0.7}};
    for (const cplx& m : mags) {
        py::object r = obj(PyNumber_Absolute(make(c128, pycomplex(m)).ptr()));
        if (!r || !PyFloat_Check(r.ptr()) || !same_bits(PyFloat_AS_DOUBLE(r.ptr()), std::hypot(m.real(), m.imag())))
            return false;
    }
    return !PyErr_Occurred();
}

// The NumPy scalar types the native route takes, when NumPy is loaded and computes as expected.
NumpyScalars numpy_scalars() {
    static int verdict = -1;  // unknown, no, yes
    NumpyScalars out;
    PyObject* np = PyImport_GetModule(py::str("numpy").ptr());
    if (!np) {
        PyErr_Clear();
        return out;
    }
    py::object owned = py::reinterpret_steal<py::object>(np);
    PyObject* f64 = PyObject_GetAttrString(np, "float64");
    PyObject* c128 = PyObject_GetAttrString(np, "complex128");
    py::object f64_owned = py::reinterpret_steal<py::object>(f64);
    py::object c128_owned = py::reinterpret_steal<py::object>(c128);
    if (!f64 || !c128 || !PyType_Check(f64) || !PyType_Check(c128) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(f64), &PyFloat_Type) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(c128), &PyComplex_Type)) {
        PyErr_Clear();
        return out;
    }
    if (verdict < 0) {
        const bool ok = numpy_reproduced(reinterpret_cast<PyTypeObject*>(f64), reinterpret_cast<PyTypeObject*>(c128));
        PyErr_Clear();
        verdict = ok ? 1 : 0;
    }
    if (verdict == 1) {
        // The module keeps its types alive as long as it is loaded.
        out.float64 = reinterpret_cast<PyTypeObject*>(f64);
        out.complex128 = reinterpret_cast<PyTypeObject*>(c128);
    }
    return out;
}

bool is_numpy(PyObject* v, const NumpyScalars& ns) {
    return ns.float64 && (Py_TYPE(v) == ns.float64 || Py_TYPE(v) == ns.complex128);
}

// ---------------------------------------------------------------------------------------------
// Conversion of the caller's operands

// The packed key of an exact term tuple of exact (mode, action) 2-tuples of ints within the
// kernel's limits; false for anything else.
bool decode_key(PyObject* t, PackedKey& key) {
    if (!PyTuple_CheckExact(t)) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    if (n > kMaxOps) return false;
    key = PackedKey{};
    key[0] = static_cast<unsigned char>(n);
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* op = PyTuple_GET_ITEM(t, j);
        if (!PyTuple_CheckExact(op) || PyTuple_GET_SIZE(op) != 2) return false;
        int mode, action;
        if (!brennic::terms::small_exact_int(PyTuple_GET_ITEM(op, 0), mode) ||
            !brennic::terms::small_exact_int(PyTuple_GET_ITEM(op, 1), action))
            return false;
        if (mode < 0 || mode > kMaxMode || (action != 0 && action != 1)) return false;
        key[1 + 2 * j] = static_cast<unsigned char>(mode);
        key[2 + 2 * j] = static_cast<unsigned char>(action);
    }
    return true;
}

// The complex value of an exact complex, float or int (an int only when it converts to a
// double) or NumPy float64 or complex128, as both the kernel and the interpreter's complex
// arithmetic take it; false for anything else.
bool convert_value(PyObject* v, cplx& c, const NumpyScalars& ns) {
    if (PyComplex_CheckExact(v)) {
        const Py_complex z = PyComplex_AsCComplex(v);
        c = {z.real, z.imag};
        return true;
    }
    if (PyFloat_CheckExact(v)) {
        c = {PyFloat_AS_DOUBLE(v), 0.0};
        return true;
    }
    if (PyLong_CheckExact(v)) {
        const double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        c = {d, 0.0};
        return true;
    }
    if (is_numpy(v, ns)) {
        const Py_complex z = PyComplex_AsCComplex(v);
        if (z.real == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        c = {z.real, z.imag};
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Decoded terms, the operands of the engine

struct Term {
    Factor f;
    cplx c;
};
using Terms = std::vector<Term>;

// Room for n decoded terms of an operator being built: from kCheckFrom terms on, asked of the
// memory guard first (the copy comes at the end of a step, after its accumulator's last question).
void reserve_terms(Terms& out, std::size_t n) {
    if (n >= velnor::memory::kCheckFrom) velnor::memory::require(static_cast<double>(n * sizeof(Term)), n);
    out.reserve(n);
}

void set_factor(Factor& f, const PackedKey& key) {
    f.n = key[0];
    std::memcpy(f.ops, key.data() + 1, static_cast<std::size_t>(2 * f.n));
    f.sum = brennic::detail::summarize(f.ops, f.n);
}

PackedKey key_of(const Factor& f) {
    PackedKey key{};
    key[0] = static_cast<unsigned char>(f.n);
    std::memcpy(key.data() + 1, f.ops, static_cast<std::size_t>(2 * f.n));
    return key;
}

// The entries of an exact dict, in order.
Terms operand(PyObject* d, const NumpyScalars& ns) {
    if (!PyDict_CheckExact(d)) throw NotNative{};
    Terms out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        PackedKey key;
        Term t;
        if (!decode_key(k, key) || !convert_value(v, t.c, ns)) throw NotNative{};
        set_factor(t.f, key);
        out.push_back(t);
    }
    return out;
}

// The product or commutator of two operators as the kernel forms it: the double loop in operand
// order, pairs whose coefficient product is negligible skipped, every other pair normal-ordered
// into one accumulator.  A series order being formed (`told`) hears how far the loop is through a.
OrderedAcc product(const Terms& a, const Terms& b, bool commutator, pyglue::SeriesProgress* told = nullptr) {
    auto& ws = brennic::thread_work_stack();
    OrderedAcc acc;
    acc.reserve(kProductReserve);
    velnor::interrupt::Poller poll;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (told && told->at_mark(static_cast<long long>(i))) told->part();
        const Term& x = a[i];
        for (const Term& y : b) {
            const cplx p = brennic::pair_product(x.c, y.c);
            if (brennic::negligible_product(p)) continue;
            if (x.f.n + y.f.n > kMaxOps) throw NotNative{};  // the kernel refuses it
            brennic::product_accumulate(ws, x.f, y.f, p, commutator, acc, poll);
        }
    }
    return acc;
}

// The live terms of an accumulator, in order (its dict, as the kernel returns it), less those
// the cap drops.
Terms terms_of(const OrderedAcc& acc, const Cap& cap) {
    Terms out;
    reserve_terms(out, acc.index.size());
    for (const auto& [key, coef] : acc.terms) {
        if (coef.real() == 0.0 && coef.imag() == 0.0) continue;  // a retired slot
        if (!cap.keep(key[0])) continue;
        Term t;
        set_factor(t.f, key);
        t.c = coef;
        out.push_back(t);
    }
    return out;
}

py::object acc_dict(const OrderedAcc& acc) {
    py::dict out = brennic::terms::new_result_dict(acc.index.size());
    brennic::terms::acc_to_dict(acc, out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// An operator accumulated on the host: the native form of a dict that starts as a copy of the
// caller's operator and receives weighted terms.  Entries stay in order of first insertion.  An
// entry from the caller keeps the caller's key object, and its value object until an addition
// touches it.  A touched value is a complex number, or a NumPy complex128 when the caller's value
// was a NumPy scalar (the type NumPy's addition gives).

class HostOp {
public:
    enum class Kind : unsigned char {
        Caller,   // the caller's value object, untouched (val holds its complex conversion)
        Complex,  // a complex number
        Numpy,    // a NumPy complex128
    };
    struct Entry {
        PackedKey key;
        Kind kind;
        PyObject* key_obj;  // the caller's key (owned reference), or null
        PyObject* val_obj;  // the caller's value (owned reference) while the kind is Caller
        cplx val;
    };

    explicit HostOp(const NumpyScalars& ns) : ns_(ns) { rehash(16); }
    HostOp(const HostOp&) = delete;
    HostOp& operator=(const HostOp&) = delete;
    HostOp(HostOp&& other) noexcept : ns_(other.ns_) { swap(other); }
    HostOp& operator=(HostOp&& other) noexcept {
        HostOp tmp(std::move(other));
        swap(tmp);
        return *this;
    }
    ~HostOp() { release(); }

    // A copy of an exact dict.
    static HostOp from_dict(PyObject* d, const NumpyScalars& ns) {
        if (!PyDict_CheckExact(d)) throw NotNative{};
        HostOp op(ns);
        const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(d));
        op.entries_.reserve(n);
        op.reserve_index(n);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            Entry e{};
            e.kind = Kind::Caller;
            if (!decode_key(k, e.key) || !convert_value(v, e.val, ns)) throw NotNative{};
            op.append(e, brennic::OrderedAcc::tag_of(e.key));
            op.entries_.back().key_obj = Py_NewRef(k);
            op.entries_.back().val_obj = Py_NewRef(v);
        }
        return op;
    }

    // op[key] = op.get(key, 0.0) + prod.
    void add(const PackedKey& key, cplx prod) {
        const std::uint32_t tag = brennic::OrderedAcc::tag_of(key);
        const std::size_t p = find(key, tag);
        if (p == npos) {
            append(Entry{key, Kind::Complex, nullptr, nullptr, plus(cplx(0.0, 0.0), prod)}, tag);
            return;
        }
        Entry& e = entries_[p];
        if (e.kind == Kind::Caller) {
            e.kind = is_numpy(e.val_obj, ns_) ? Kind::Numpy : Kind::Complex;
            Py_CLEAR(e.val_obj);
        }
        const cplx sum = plus(e.val, prod);
        if (e.kind == Kind::Numpy && !(finite(e.val) && finite(prod) && finite(sum))) throw NotNative{};
        e.val = sum;
    }

    // Whether every value is finite.
    bool finite() const {
        for (const Entry& e : entries_)
            if (!std::isfinite(e.val.real()) || !std::isfinite(e.val.imag())) return false;
        return true;
    }

    // The entries as operand terms, in order.
    Terms terms() const {
        Terms out;
        reserve_terms(out, entries_.size());
        for (const Entry& e : entries_) {
            Term t;
            set_factor(t.f, e.key);
            t.c = e.val;
            out.push_back(t);
        }
        return out;
    }

    // A new operator of the entries of magnitude strictly greater than tol, in order.
    HostOp pruned(double tol) {
        HostOp out(ns_);
        out.entries_.reserve(entries_.size());
        out.reserve_index(entries_.size());
        for (Entry& e : entries_) {
            if (!above(e, tol)) continue;
            out.append(e, brennic::OrderedAcc::tag_of(e.key));  // the references move with the entry
            e.key_obj = e.val_obj = nullptr;
        }
        return out;
    }

    // The dict of the entries, in order: when `prune`, those of magnitude strictly greater than
    // tol (tested on every entry first), then those the cap keeps.  With `finite_only`, a value
    // that is not finite throws NotNative in the pass that chooses the entries, before any object
    // is made (the cut would otherwise drop a NaN silently).
    py::object to_dict(bool prune, double tol, const Cap& cap, bool finite_only = false) const {
        std::vector<char> keep(entries_.size(), 1);
        std::size_t n = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (finite_only && !finite(entries_[i].val)) throw NotNative{};
            if (prune && !above(entries_[i], tol)) keep[i] = 0;
            if (!cap.keep(entries_[i].key[0])) keep[i] = 0;
            n += keep[i];
        }
        py::dict out = brennic::terms::new_result_dict(n);
        brennic::terms::TupleMaker maker;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!keep[i]) continue;
            const Entry& e = entries_[i];
            py::object key;
            Py_hash_t hash;
            if (e.key_obj) {
                key = pyglue::borrow(e.key_obj);
                hash = maker.hash(e.key);
            } else {
                key = maker.term(e.key, hash);
            }
            py::object value;
            if (e.kind == Kind::Caller) {
                value = pyglue::borrow(e.val_obj);
            } else {
                value = pyglue::steal(PyComplex_FromDoubles(e.val.real(), e.val.imag()));
                if (e.kind == Kind::Numpy)
                    value = pyglue::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(ns_.complex128), value.ptr()));
            }
            brennic::terms::set_item(out.ptr(), key.ptr(), value.ptr(), hash);
        }
        return out;
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    NumpyScalars ns_;
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> slots_;  // hash tag << 32 | position + 1; 0: empty
    std::size_t mask_ = 0;

    static bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

    // abs(value) > tol, as the interpreter (or NumPy, for its scalars) decides it.
    static bool above(const Entry& e, double tol) {
        switch (e.kind) {
            case Kind::Caller:
                return pyglue::abs_greater(e.val_obj, tol);
            case Kind::Complex:
                return complex_abs(e.val) > tol;
            case Kind::Numpy:
                break;
        }
        // Finite parts; NumPy would report an underflow of two subnormal parts or an overflow.
        const double re = std::fabs(e.val.real()), im = std::fabs(e.val.imag());
        if ((re != 0.0 || im != 0.0) && re < DBL_MIN && im < DBL_MIN) throw NotNative{};
        const double r = std::hypot(re, im);
        if (!std::isfinite(r)) throw NotNative{};
        return r > tol;
    }

    void release() {
        for (Entry& e : entries_) {
            Py_XDECREF(e.key_obj);
            Py_XDECREF(e.val_obj);
        }
        entries_.clear();
    }

    void swap(HostOp& other) noexcept {
        std::swap(ns_, other.ns_);
        entries_.swap(other.entries_);
        slots_.swap(other.slots_);
        std::swap(mask_, other.mask_);
    }

    void reserve_index(std::size_t n) {
        std::size_t want = 16;
        while (want < 2 * n) want *= 2;
        if (want > slots_.size()) rehash(want);
    }

    void rehash(std::size_t n_slots) {
        std::vector<std::uint64_t> old(n_slots, 0);
        old.swap(slots_);
        mask_ = n_slots - 1;
        for (std::uint64_t s : old) {
            if (s == 0) continue;
            std::size_t i = (s >> 32) & mask_;
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::size_t find(const PackedKey& key, std::uint32_t tag) const {
        for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return npos;
            const std::size_t p = static_cast<std::size_t>(s & 0xffffffffu) - 1;
            if (static_cast<std::uint32_t>(s >> 32) == tag && brennic::PackedKeyEq{}(entries_[p].key, key)) return p;
        }
    }

    void append(const Entry& e, std::uint32_t tag) {
        if (entries_.size() >= 0xffffffffu) throw std::bad_alloc();  // positions are kept in 32 bits
        if (2 * (entries_.size() + 1) > slots_.size()) {
            // the operator must still fit, at the price of a series' term
            velnor::memory::before_growth(entries_.size(),
                                          velnor::memory::kSeriesBytesPerTerm * static_cast<double>(entries_.size()));
            rehash(2 * slots_.size());
        }
        std::size_t i = tag & mask_;
        while (slots_[i] != 0) i = (i + 1) & mask_;
        slots_[i] = (static_cast<std::uint64_t>(tag) << 32) | (entries_.size() + 1);
        entries_.push_back(e);
    }
};

}  // namespace

Cap make_cap(py::handle max_body) {
    Cap cap;
    if (max_body.is_none()) return cap;
    cap.set = true;
    int overflow = 0;
    const long long mb = PyLong_AsLongLongAndOverflow(max_body.ptr(), &overflow);
    if (mb == -1 && PyErr_Occurred()) pyglue::throw_current();
    if (overflow > 0) {
        cap.max_ops = LLONG_MAX;
    } else if (overflow < 0) {
        cap.max_ops = -1;
    } else {
        const __int128 ops = static_cast<__int128>(mb) * 2;
        cap.max_ops = ops > LLONG_MAX ? LLONG_MAX : ops < -1 ? -1 : static_cast<long long>(ops);
    }
    return cap;
}

void init_native() { brennic::terms::check_tuple_hash(); }

py::object normal_order(PyObject* a) {
    if (!PyDict_CheckExact(a)) throw NotNative{};
    const NumpyScalars ns = numpy_scalars();
    auto& ws = brennic::thread_work_stack();
    HostOp out(ns);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(a, &pos, &k, &v)) {
        PackedKey key;
        cplx coeff;
        if (!decode_key(k, key) || !convert_value(v, coeff, ns)) throw NotNative{};
        brennic::LadderString s{};
        std::memcpy(s.data(), key.data() + 1, static_cast<std::size_t>(2 * key[0]));
        OrderedAcc acc;
        acc.reserve(kStringReserve);
        brennic::normal_order_accumulate(ws, s, key[0], acc, cplx(1.0, 0.0));
        for (const auto& [t, c] : acc.terms) {
            if (c.real() == 0.0 && c.imag() == 0.0) continue;  // a retired slot
            out.add(t, complex_times(coeff, c));
        }
    }
    return out.to_dict(true, kCut, Cap{});
}

py::object similarity_transform(PyObject* h, PyObject* generator, long long n_comm, const Cap& cap) {
    const NumpyScalars ns = numpy_scalars();
    HostOp hbar = HostOp::from_dict(h, ns);
    const Terms gen = operand(generator, ns);
    Terms cur = hbar.terms();
    pyglue::SeriesProgress told("similarity transform", velnor::contract::series_orders(n_comm));
    for (long long n = 1; n <= velnor::contract::series_orders(n_comm); ++n) {
        velnor::interrupt::check();
        try {
            told.begin(n, static_cast<long long>(cur.size()));
            cur = terms_of(product(cur, gen, true, &told), cap);
            told.order(n, static_cast<long long>(cur.size()));
            if (cur.empty()) break;  // every later nested commutator is empty too
            for (const Term& t : cur)
                if (!std::isfinite(t.c.real()) || !std::isfinite(t.c.imag()))
                    velnor::contract::series_overflows("similarity_transform", n, n_comm);
            const double fac = velnor::contract::inverse_factorial(n);
            for (const Term& t : cur) hbar.add(key_of(t.f), real_times(fac, t.c));
        } catch (std::bad_alloc& e) {
            velnor::contract::series_out_of_memory("similarity_transform", velnor::contract::order_of(n, n_comm),
                                                   static_cast<long long>(cur.size()), e);
        }
    }
    return hbar.to_dict(true, kCut, cap);
}

py::object closed_form(PyObject* h, PyObject* a, const double (&weights)[4]) {
    const NumpyScalars ns = numpy_scalars();
    HostOp out = HostOp::from_dict(h, ns);
    const Terms gen = operand(a, ns);
    Terms nested[4];
    int k = 0;  // the nested commutator being formed, then the one being added
    try {
        // nested[k - 1] is read in place (a conditional with the prvalue out.terms() would copy it).
        nested[0] = terms_of(product(out.terms(), gen, true), Cap{});
        for (k = 1; k < 4; ++k) nested[k] = terms_of(product(nested[k - 1], gen, true), Cap{});
        for (k = 0; k < 4; ++k) {
            const double w = weights[k];
            if (std::fabs(w) < kWeightSkip) continue;
            for (const Term& t : nested[k]) out.add(key_of(t.f), real_times(w, t.c));
        }
    } catch (std::bad_alloc& e) {
        const std::size_t terms = k == 0 ? static_cast<std::size_t>(PyDict_GET_SIZE(h)) : nested[k - 1].size();
        velnor::contract::series_out_of_memory("_rotate_closed_form", velnor::contract::order_of(k + 1, 4),
                                               static_cast<long long>(terms), e);
    }
    return out.to_dict(true, kCut, Cap{}, /*finite_only=*/true);  // the generic route reports a non-finite value
}

py::object substepped(PyObject* h, PyObject* generator, double theta, const Cap& cap, bool capped,
                      long long substeps) {
    const double eps = theta / static_cast<double>(substeps);
    const NumpyScalars ns = numpy_scalars();
    HostOp out = HostOp::from_dict(h, ns);
    const Terms gen = operand(generator, ns);
    const Cap order_cap = capped ? cap : Cap{};
    velnor::interrupt::Poller poll;
    for (long long step = 0; step < substeps; ++step) {
        poll(64);
        Terms cur = out.terms();
        double fac = 1.0;
        for (int n = 1; n <= kMaxOrders; ++n) {
            double added = 0.0;
            try {
                cur = terms_of(product(cur, gen, true), order_cap);
                if (cur.empty()) break;
                fac = fac * (eps / n);
                for (const Term& t : cur) {
                    const cplx prod = real_times(fac, t.c);
                    out.add(key_of(t.f), prod);
                    added += complex_abs(prod);
                }
            } catch (std::bad_alloc& e) {
                velnor::contract::series_out_of_memory("_rotate_substepped",
                                                       velnor::contract::substep_order(n, step + 1, substeps),
                                                       static_cast<long long>(cur.size()), e);
            }
            if (added < kOrderStop) break;
        }
        if (!out.finite()) throw NotNative{};  // the generic route reports it
        out = out.pruned(kSubstepKeep);
    }
    return out.to_dict(false, 0.0, cap);
}

py::object gradient(PyObject* h, PyObject* generator, PyObject* occupied, const Forward& forward) {
    const NumpyScalars ns = numpy_scalars();
    const Terms lhs = operand(h, ns);
    const Terms rhs = operand(generator, ns);
    const OrderedAcc comm = product(lhs, rhs, true);
    py::object occ = pyglue::steal(PySet_New(occupied));

    // The reference normal-orders the commutator first; it is normal-ordered already, with
    // distinct terms of magnitude at least 1e-8, so that leaves every term and value as it is,
    // unless a magnitude cannot be formed at all.
    for (const auto& [key, coef] : comm.terms)
        if (abs_overflows(coef)) return forward(acc_dict(comm), occ);

    signed char member[kMaxMode + 1];
    std::memset(member, -1, sizeof member);
    auto occupied_mode = [&](int mode) {
        if (member[mode] < 0) {
            py::object m = pyglue::steal(PyLong_FromLong(mode));
            member[mode] = static_cast<signed char>(pyglue::check(PySet_Contains(occ.ptr(), m.ptr())));
        }
        return member[mode] == 1;
    };

    cplx total(0.0, 0.0);
    for (const auto& [key, coef] : comm.terms) {
        if (coef.real() == 0.0 && coef.imag() == 0.0) continue;  // a retired slot
        if (!(complex_abs(coef) > kCut)) continue;
        // Distinct operators: the creation and annihilation modes form the same multiset exactly
        // when they form the same set.
        unsigned __int128 cre = 0, ann = 0;
        const int n = key[0];
        for (int j = 0; j < n; ++j) {
            const unsigned __int128 bit = static_cast<unsigned __int128>(1) << key[1 + 2 * j];
            (key[2 + 2 * j] ? cre : ann) |= bit;
        }
        if (cre != ann) continue;
        bool diagonal = true;
        for (int j = 0; j < n && diagonal; ++j)
            if (key[2 + 2 * j] == 1 && !occupied_mode(key[1 + 2 * j])) diagonal = false;
        if (diagonal) total = plus(total, coef);
    }
    return pyglue::steal(PyFloat_FromDouble(total.real()));
}

namespace {

constexpr double kSweepMaxCoefficient = 1e100;
// The sweep holds the operator decoded and indexed by the net change of each term: measured 267 B
// a term of the operator (N2/cc-pVDZ, 191,321 terms with 175,373 distinct changes); the
// generators beside it are small.
constexpr double kSweepBytesPerTerm = 320;

// The net change of occupation of a term: modes gained, modes lost.
struct NetChange {
    unsigned __int128 gained = 0, lost = 0;
    bool operator==(const NetChange& o) const { return gained == o.gained && lost == o.lost; }
};

struct NetChangeHash {
    std::size_t operator()(const NetChange& c) const noexcept {
        const auto mix = [](unsigned __int128 v) {
            return static_cast<std::uint64_t>(v) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(v >> 64);
        };
        const std::uint64_t h = mix(c.gained) * 31 + mix(c.lost);
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

NetChange net_change(const Factor& f) {
    int count[kMaxMode + 1] = {};
    for (int j = 0; j < f.n; ++j) {
        const unsigned op = f.ops[j];
        count[op & 0x7fu] += (op >> 8) ? 1 : -1;
    }
    NetChange c;
    for (int j = 0; j < f.n; ++j) {
        const int mode = f.ops[j] & 0x7f;
        const int k = count[mode];
        if (k > 1 || k < -1) throw NotNative{};
        if (k == 1) c.gained |= static_cast<unsigned __int128>(1) << mode;
        if (k == -1) c.lost |= static_cast<unsigned __int128>(1) << mode;
    }
    return c;
}

void check_sweep_values(const Terms& terms) {
    for (const Term& t : terms)
        if (!(std::fabs(t.c.real()) <= kSweepMaxCoefficient && std::fabs(t.c.imag()) <= kSweepMaxCoefficient))
            throw NotNative{};
}

}  // namespace

std::vector<double> gradients(PyObject* h, PyObject* pool, PyObject* occupied) {
    if (!PyList_CheckExact(pool) && !PyTuple_CheckExact(pool)) throw NotNative{};
    if (!PyDict_CheckExact(h)) throw NotNative{};
    const auto n_h = static_cast<std::size_t>(PyDict_GET_SIZE(h));
    if (n_h >= velnor::memory::kCheckFrom) velnor::memory::require(kSweepBytesPerTerm * static_cast<double>(n_h), n_h);
    const NumpyScalars ns = numpy_scalars();
    const Terms lhs = operand(h, ns);
    check_sweep_values(lhs);
    std::unordered_map<NetChange, std::vector<std::uint32_t>, NetChangeHash> by_change;
    for (std::size_t i = 0; i < lhs.size(); ++i) by_change[net_change(lhs[i].f)].push_back(static_cast<std::uint32_t>(i));

    py::object occ = pyglue::steal(PySet_New(occupied));
    unsigned __int128 occupied_modes = 0;
    for (int mode = 0; mode <= kMaxMode; ++mode) {
        py::object m = pyglue::steal(PyLong_FromLong(mode));
        if (pyglue::check(PySet_Contains(occ.ptr(), m.ptr()))) occupied_modes |= static_cast<unsigned __int128>(1) << mode;
    }

    py::object items = pyglue::steal(PySequence_Fast(pool, "pool"));
    const Py_ssize_t n_gen = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<Terms> generators;
    generators.reserve(static_cast<std::size_t>(n_gen));
    for (Py_ssize_t k = 0; k < n_gen; ++k) {
        generators.push_back(operand(PySequence_Fast_GET_ITEM(items.ptr(), k), ns));
        check_sweep_values(generators.back());
    }

    auto& ws = brennic::thread_work_stack();
    std::vector<double> out;
    out.reserve(generators.size());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    velnor::interrupt::Poller poll;
    for (const Terms& rhs : generators) {
        // The pairs (term of h, term of the generator) whose net changes cancel, in the order of
        // the commutator's double loop.
        pairs.clear();
        for (std::size_t j = 0; j < rhs.size(); ++j) {
            const NetChange c = net_change(rhs[j].f);
            auto it = by_change.find(NetChange{c.lost, c.gained});
            if (it == by_change.end()) continue;
            for (std::uint32_t i : it->second) pairs.emplace_back(i, static_cast<std::uint32_t>(j));
        }
        std::sort(pairs.begin(), pairs.end());
        OrderedAcc acc;
        acc.reserve(kProductReserve);
        for (const auto& [i, j] : pairs) {
            const Term& x = lhs[i];
            const Term& y = rhs[j];
            const cplx p = brennic::pair_product(x.c, y.c);
            if (brennic::negligible_product(p)) continue;
            if (x.f.n + y.f.n > kMaxOps) throw NotNative{};
            brennic::product_accumulate(ws, x.f, y.f, p, true, acc, poll);
        }
        // The sum of `gradient`, over the same terms in the same order.
        cplx total(0.0, 0.0);
        for (const auto& [key, coef] : acc.terms) {
            if (coef.real() == 0.0 && coef.imag() == 0.0) continue;  // a retired slot
            if (abs_overflows(coef)) throw NotNative{};
            if (!(complex_abs(coef) > kCut)) continue;
            unsigned __int128 cre = 0, ann = 0;
            for (int j = 0; j < key[0]; ++j) {
                const unsigned __int128 bit = static_cast<unsigned __int128>(1) << key[1 + 2 * j];
                (key[2 + 2 * j] ? cre : ann) |= bit;
            }
            if (cre != ann || (cre & ~occupied_modes) != 0) continue;
            total = plus(total, coef);
        }
        out.push_back(total.real());
    }
    return out;
}

namespace {

constexpr std::size_t kMaxLineSpace = std::size_t{1} << 20;  // determinants of the line energy

// The terms of an exact dict for the line energy: finite values, every mode below nq.
std::vector<angle::LadderTerm> line_terms(PyObject* d, int nq, const NumpyScalars& ns, bool number_conserving) {
    if (!PyDict_CheckExact(d)) throw NotNative{};
    std::vector<angle::LadderTerm> out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        PackedKey key;
        angle::LadderTerm t;
        if (!decode_key(k, key) || !convert_value(v, t.c, ns)) throw NotNative{};
        if (!std::isfinite(t.c.real()) || !std::isfinite(t.c.imag())) throw NotNative{};
        t.n = key[0];
        int balance = 0;
        for (int j = 0; j < t.n; ++j) {
            t.mode[j] = key[1 + 2 * j];
            t.create[j] = key[2 + 2 * j];
            if (t.mode[j] >= nq) throw NotNative{};
            balance += t.create[j] ? 1 : -1;
        }
        if (number_conserving && balance != 0) throw NotNative{};
        out.push_back(t);
    }
    return out;
}

}  // namespace

double optimal_theta(PyObject* h, PyObject* generator, PyObject* occupied, long long n_orb) {
    if (n_orb < 1 || n_orb > (kMaxMode + 1) / 2) throw NotNative{};
    const int nq = static_cast<int>(2 * n_orb);
    if (!PyAnySet_CheckExact(occupied) && !PyList_CheckExact(occupied) && !PyTuple_CheckExact(occupied))
        throw NotNative{};
    angle::Det ref = 0;
    py::object items = pyglue::steal(PySequence_Fast(occupied, "occupied"));
    if (!PyList_CheckExact(occupied) && !PyTuple_CheckExact(occupied))
        items = pyglue::steal(PySequence_List(occupied));
    const Py_ssize_t n_occ = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n_occ; ++i) {
        int q;
        if (!brennic::terms::small_exact_int(PySequence_Fast_GET_ITEM(items.ptr(), i), q)) throw NotNative{};
        if (q < 0 || q >= nq) throw NotNative{};
        const angle::Det bit = angle::Det{1} << q;
        if (ref & bit) throw NotNative{};
        ref |= bit;
    }
    const NumpyScalars ns = numpy_scalars();
    const auto hs = line_terms(h, nq, ns, false);
    const auto gs = line_terms(generator, nq, ns, true);
    try {
        return angle::optimal_theta(hs, gs, ref, kMaxLineSpace);
    } catch (angle::SpaceTooLarge&) {
        throw NotNative{};
    }
}

}  // namespace velnor::corvath
