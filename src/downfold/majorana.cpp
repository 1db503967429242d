// velnor.downfold.majorana: fermionic operators as sums of Majorana monomials keyed by bit masks,
// the exact projection of core and virtual modes onto the reference determinant, and the way back
// to normal-ordered fermionic operators.
//
// The algebra lives in majorana_core (plain C++); this file converts the interpreter's objects at
// the boundary and owns the argument handling.
#include "downfold/majorana_core.hpp"
#include "downfold/majorana_py.hpp"
#include "kernel/packed_key.hpp"
#include "pyglue/pyglue.hpp"

#include <unordered_map>
#include <vector>

using pyglue::Args;
namespace mj = velnor::majorana;
namespace conv = velnor::majorana::py_conv;

namespace {

constexpr const char* kModule = "velnor.downfold.majorana";
static_assert(mj::kMaxSpinOrbital == 2047, "expand_to_majorana's docstring names the range of spin-orbitals");

// Integer equality with 1 (the creation action), as `value == 1` decides it.
bool equals_one(PyObject* value) {
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) pyglue::throw_current();
        return !overflow && v == 1;
    }
    static PyObject* one = PyLong_FromLong(1);
    return pyglue::check(PyObject_RichCompareBool(value, one, Py_EQ)) == 1;
}

// `value == 0` for a coefficient.
bool equals_zero(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value) == 0.0;
    if (PyComplex_CheckExact(value)) {
        Py_complex z = PyComplex_AsCComplex(value);
        return z.real == 0.0 && z.imag == 0.0;
    }
    static PyObject* zero = PyLong_FromLong(0);
    return pyglue::check(PyObject_RichCompareBool(value, zero, Py_EQ)) == 1;
}

// A non-negative count argument as a window bound: the count itself, or a value beyond any bit
// position a mask can hold when it is larger than that.
std::uint64_t count_bound(PyObject* count) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(count, &overflow);
    if (v == -1 && PyErr_Occurred()) pyglue::throw_current();
    constexpr std::uint64_t cap = std::uint64_t{1} << 60;
    if (overflow > 0 || static_cast<std::uint64_t>(v) > cap) return cap;
    return static_cast<std::uint64_t>(v);
}

// The dict of monomials of the rows (masks of up to `bits` bits), masks as ints and coefficients
// as complex numbers.
template <class M>
py::object maj_dict(const std::vector<std::pair<M, mj::Complex>>& rows, std::uint64_t bits) {
    const double entry = conv::int_bytes(bits) + conv::kComplexBytes + conv::kDictEntryBytes;
    velnor::memory::before_growth(rows.size(), static_cast<double>(rows.size()) * entry);
    py::dict out;
    velnor::interrupt::Poller poll;
    for (const auto& [mask, value] : rows) {
        poll(8);  // a long term's map takes seconds to write
        pyglue::check(PyDict_SetItem(out.ptr(), conv::mask_int(mask).ptr(), conv::to_py(value).ptr()));
    }
    return out;
}

// ---- _bits, _gamma_for_mode, _mono_product

py::object bits(PyObject* mask_obj) {
    py::object mask = conv::mask_arg(mask_obj, "mask");
    std::vector<std::uint64_t> positions;
    conv::int_bits(mask.ptr(), positions);
    py::object out = pyglue::steal(PyList_New(static_cast<Py_ssize_t>(positions.size())));
    for (std::size_t i = 0; i < positions.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), pyglue::check(PyLong_FromUnsignedLongLong(positions[i])));
    return out;
}

py::object gamma_for_mode(PyObject* p_obj, PyObject* action_obj) {
    py::object p = pyglue::int_arg(p_obj, "p");
    py::object action = pyglue::int_arg(action_obj, "action");
    const bool create = equals_one(action.ptr());
    py::object one = pyglue::steal(PyLong_FromLong(1));
    py::object two_p = pyglue::steal(PyNumber_Lshift(p.ptr(), one.ptr()));
    py::object two_p1 = pyglue::steal(PyNumber_Add(two_p.ptr(), one.ptr()));
    py::object even = pyglue::steal(PyNumber_Lshift(one.ptr(), two_p.ptr()));
    py::object odd = pyglue::steal(PyNumber_Lshift(one.ptr(), two_p1.ptr()));
    const mj::Complex f = mj::odd_factor(create);
    py::list out;
    out.append(py::make_tuple(even, pyglue::steal(PyFloat_FromDouble(0.5))));
    out.append(py::make_tuple(odd, conv::to_py(f)));
    return out;
}

py::object mono_product(PyObject* a_obj, PyObject* b_obj) {
    py::object a = conv::mask_arg(a_obj, "mask_a");
    py::object b = conv::mask_arg(b_obj, "mask_b");
    std::vector<std::uint64_t> wa, wb;
    conv::int_words(a.ptr(), wa);
    conv::int_words(b.ptr(), wb);
    const bool negative = mj::product_parity_words(wa.data(), wa.size(), wb.data(), wb.size());
    if (wb.size() > wa.size()) wa.resize(wb.size(), 0);
    for (std::size_t k = 0; k < wb.size(); ++k) wa[k] ^= wb[k];
    return py::make_tuple(conv::words_int(wa.data(), wa.size()), pyglue::steal(PyLong_FromLong(negative ? -1 : 1)));
}

// ---- expand_to_majorana

// Reads the terms of a ladder-operator mapping: per term its coefficient (complex conversion) and
// then its (spin-orbital, action) pairs, read with the toolkit's read_ladder (the mode named
// `mode_name`).  With `skip_zero` a term whose coefficient equals 0 is passed over unread.
// `spin_orbital(pair)` checks a mode against the caller's range.  A coefficient that is no finite
// number is refused as every operation on operators refuses it ("<where>: <argname> has the
// non-finite coefficient ..."): in a sum a NaN would vanish and an infinity turn into NaNs.
template <class SpinOrbital>
mj::FermionTerms read_terms(PyObject* op, bool skip_zero, const char* where, const char* argname, const char* mode_name,
                            SpinOrbital&& spin_orbital) {
    mj::FermionTerms terms;
    pyglue::for_each_item(op, [&](PyObject* term, PyObject* coef) {
        if (skip_zero && equals_zero(coef)) return;
        const mj::Complex c = conv::to_core(pyglue::to_complex(coef));
        if (!pyglue::finite_coefficient(c.re, c.im)) pyglue::raise_non_finite(where, argname, coef, term);
        terms.add_term(c);
        pyglue::read_ladder(term, argname, mode_name, [&](const pyglue::LadderPair& l) {
            terms.add_op(mj::LadderOp{spin_orbital(l), l.create});
        });
    });
    return terms;
}

py::object expand_to_majorana(PyObject* fermion_op) {
    pyglue::check_exact(fermion_op, &PyDict_Type, "fermion_op");
    mj::FermionTerms terms = read_terms(fermion_op, false, "expand_to_majorana()", "fermion_op", "p",
                                        [](const pyglue::LadderPair& l) {
        return conv::spin_orbital_index(l.mode.ptr(), "p");
    });
    return conv::guarded(
        [&] {
            const std::uint64_t span = terms.majorana_span();
            if (span <= mj::Mask128::kBits) return maj_dict(mj::expand_terms<mj::Mask128>(terms), span);
            return maj_dict(mj::expand_terms<mj::BigMask>(terms), span);
        },
        "expand_to_majorana: expanding ladder terms into Majorana monomials");
}

// ---- downfold

template <class M>
py::object downfold_into(PyObject* maj, std::uint64_t core_hi, std::uint64_t act_hi, PyObject* occupied) {
    std::unordered_map<std::uint64_t, bool> occupation;
    auto is_occupied = [&](std::uint64_t p) {
        auto [it, fresh] = occupation.try_emplace(p, false);
        if (fresh) {
            py::object key = pyglue::steal(PyLong_FromUnsignedLongLong(p));
            it->second = pyglue::check(PySet_Contains(occupied, key.ptr())) == 1;
        }
        return it->second;
    };
    mj::MajMap<M> out;
    std::vector<std::uint64_t> bits, active;
    M mask;
    pyglue::for_each_item(maj, [&](PyObject* mask_obj, PyObject* coef) {
        py::object m = conv::mask_arg(mask_obj, "mask");
        // A float or complex number is refused when it is not finite, whether or not its monomial
        // survives (an int always is finite); any other object is asked for its value only where
        // it is used, by the product below.
        const bool floating = PyComplex_CheckExact(coef) || PyFloat_CheckExact(coef);
        const mj::Complex c = floating ? conv::to_core(pyglue::to_complex(coef)) : mj::Complex{};
        if (!pyglue::finite_coefficient(c.re, c.im)) pyglue::raise_non_finite("downfold()", "maj", coef, mask_obj);
        conv::int_bits(m.ptr(), bits);
        mj::Complex phase;
        if (!mj::project_monomial(bits, core_hi, act_hi, is_occupied, phase, active)) return;
        mj::Complex value;
        if (floating) {
            value = c * phase;
        } else if (PyLong_CheckExact(coef)) {
            value = conv::to_core(pyglue::to_complex(coef)) * phase;
        } else {
            py::object product = pyglue::steal(PyNumber_Multiply(coef, conv::to_py(phase).ptr()));
            value = conv::to_core(pyglue::to_complex(product.ptr()));
            if (!pyglue::finite_coefficient(value.re, value.im))
                pyglue::raise_non_finite("downfold()", "maj", coef, mask_obj);
        }
        mask.clear();
        for (std::uint64_t b : active) mask.flip(b);
        auto [idx, fresh] = out.emplace(mask, mj::Complex{});
        mj::Complex& slot = out.at(idx).value;
        slot = fresh ? mj::from_zero(value) : slot + value;
    });
    return maj_dict(conv::guarded([&] { return mj::rows_above_cut(out); }), act_hi - core_hi);
}

py::object downfold(PyObject* maj, PyObject* n_core_obj, PyObject* n_act_obj, PyObject* occupied) {
    py::object n_core = pyglue::int_arg(n_core_obj, "n_core");
    py::object n_act = pyglue::int_arg(n_act_obj, "n_act");
    pyglue::check_exact(occupied, &PySet_Type, "occupied");
    if (_PyLong_Sign(n_core.ptr()) < 0) pyglue::raise(PyExc_ValueError, "n_core must be non-negative");
    if (_PyLong_Sign(n_act.ptr()) < 0) pyglue::raise(PyExc_ValueError, "n_act must be non-negative");
    const std::uint64_t core = count_bound(n_core.ptr()), act = count_bound(n_act.ptr());
    const std::uint64_t core_hi = 4 * core, act_hi = 4 * (core + act);
    if (4 * act <= mj::Mask128::kBits) return downfold_into<mj::Mask128>(maj, core_hi, act_hi, occupied);
    return downfold_into<mj::BigMask>(maj, core_hi, act_hi, occupied);
}

// ---- majorana_to_fermion

// A mask with a mode beyond the block: the KeyError that carries the mode, with a note that says
// which mask holds it and where the block ends.
[[noreturn]] void raise_mode_beyond(std::uint64_t mode, PyObject* mask, PyObject* n_act, std::uint64_t n_majorana) {
    const std::string orbitals = "n_act = " + pyglue::int_text(n_act) + " spatial orbitals";
    const std::string where = n_majorana ? ", beyond the modes 0.." + std::to_string(n_majorana - 1) + " (4*n_act) of " + orbitals
                                         : ", but " + orbitals + " hold no modes";
    py::object key = pyglue::steal(PyLong_FromUnsignedLongLong(mode));
    py::object error = pyglue::steal(PyObject_CallOneArg(PyExc_KeyError, key.ptr()));
    const std::string note = "majorana_to_fermion: the mask " + pyglue::int_text(mask) + " holds Majorana mode " +
                             std::to_string(mode) + where;
    pyglue::steal(PyObject_CallMethod(error.ptr(), "add_note", "s", note.c_str()));
    PyErr_SetObject(PyExc_KeyError, error.ptr());
    throw py::error_already_set();
}

py::object majorana_to_fermion(PyObject* active_maj, PyObject* n_act_obj) {
    py::object n_act = pyglue::int_arg(n_act_obj, "n_act");
    if (_PyLong_Sign(n_act.ptr()) < 0) pyglue::raise(PyExc_ValueError, "n_act must be non-negative");
    pyglue::check_operator(active_maj, "active_maj");
    // The ladder algebra is that of OpenFermion's FermionOperator and normal_ordered, reproduced
    // natively; the library must still be importable, as for the computation it stands for.
    pyglue::import_from("openfermion", "FermionOperator");
    pyglue::import_from("openfermion", "normal_ordered");
    const std::uint64_t n_majorana = _PyLong_Sign(n_act.ptr()) == 0 ? 0 : 4 * count_bound(n_act.ptr());
    mj::FermionConverter converter;
    std::vector<std::uint64_t> bits;
    pyglue::for_each_item(active_maj, [&](PyObject* mask_obj, PyObject* coef) {
        const mj::Complex c = conv::to_core(pyglue::to_complex(coef));
        if (!pyglue::finite_coefficient(c.re, c.im))
            pyglue::raise_non_finite("majorana_to_fermion()", "active_maj", coef, mask_obj);
        py::object mask = conv::mask_arg(mask_obj, "mask");
        conv::int_bits(mask.ptr(), bits);
        for (std::uint64_t m : bits)
            if (m >= n_majorana) raise_mode_beyond(m, mask.ptr(), n_act.ptr(), n_majorana);
        conv::guarded(
            [&] {
                converter.add_monomial(bits, c);
                return 0;
            },
            "majorana_to_fermion: multiplying Majorana monomials out into ladder strings");
    });
    auto terms = conv::guarded(
        [&] {
            auto strings = converter.finish();
            std::size_t ops = 0;
            for (const auto& string : strings) ops = std::max(ops, string.first.size());
            velnor::memory::before_growth(strings.size(), static_cast<double>(strings.size()) *
                                                              (conv::tuple_bytes(ops) + conv::kComplexBytes +
                                                               conv::kDictEntryBytes));
            return strings;
        },
        "majorana_to_fermion: normal-ordering the ladder strings");
    conv::TermBuilder builder;
    py::dict out;
    for (const auto& [ladder, value] : terms)
        pyglue::check(PyDict_SetItem(out.ptr(), builder.term(ladder).ptr(), conv::to_py(value).ptr()));
    return out;
}

// ---- real Majorana columns (host form of the backends' column map)

template <class M>
py::object real_cols_of(const mj::FermionTerms& terms) {
    auto rows = conv::guarded(
        [&] {
            auto rows = mj::expand_merged<M>(terms);
            // the map: an int and a float per column
            velnor::memory::before_growth(rows.size(), static_cast<double>(rows.size()) *
                                                           (conv::int_bytes(terms.majorana_span()) + conv::kFloatBytes +
                                                            conv::kDictEntryBytes));
            return rows;
        },
        "majorana_real_cols: expanding ladder terms into Majorana monomials");
    py::dict out;
    velnor::interrupt::Poller poll;
    for (const auto& [mask, c] : rows) {
        poll(8);  // a long term's map takes seconds to write
        if (mask.zero()) continue;
        const double r = c.re + c.im;
        if (!(std::fabs(r) > 1e-10)) continue;
        py::object value = pyglue::steal(PyFloat_FromDouble(0.0 + r));
        pyglue::check(PyDict_SetItem(out.ptr(), conv::mask_int(mask).ptr(), value.ptr()));
    }
    return out;
}

py::object real_cols(PyObject* op) {
    // The column map serves the backends' majorana_real_cols: its operators are those the backends
    // take, on the kernel's modes.
    pyglue::check_operator(op, "op");
    mj::FermionTerms terms = read_terms(op, true, "majorana_real_cols()", "op", "mode", [](const pyglue::LadderPair& l) {
        if (!l.within(0, brennic::kMaxMode)) pyglue::raise_arg_range(l.mode.ptr(), "mode", 0, brennic::kMaxMode);
        return static_cast<std::uint64_t>(l.value);
    });
    if (terms.majorana_span() <= mj::Mask128::kBits) return real_cols_of<mj::Mask128>(terms);
    return real_cols_of<mj::BigMask>(terms);
}

void module_body(py::module_ m);

}  // namespace

VELNOR_MODULE(majorana, "velnor.downfold.majorana",
              "Majorana algebra: fermionic operators as sums of Majorana monomials keyed by integer bit masks "
              "(bit m set: gamma_m is a factor, with gamma_2p = a_p + a_p^dagger and gamma_2p+1 = "
              "i(a_p^dagger - a_p)), the exact projection onto the active space with the core occupied and "
              "the virtuals empty, and the conversion back to normal-ordered fermionic operators.",
              module_body)

namespace {

void module_body(py::module_ m) {
    m.attr("Counter") = pyglue::import("collections").attr("Counter");
    m.attr("MajOp") = pyglue::borrow(reinterpret_cast<PyObject*>(&PyDict_Type));

    m.attr("_bits") = pyglue::function(
        kModule, "_bits", {pyglue::arg("mask")}, [](Args a) { return bits(a[0]); },
        "Positions of the set bits of a non-negative mask, ascending: the modes of the monomial.");
    m.attr("_gamma_for_mode") = pyglue::function(
        kModule, "_gamma_for_mode", {pyglue::arg("p"), pyglue::arg("action")},
        [](Args a) { return gamma_for_mode(a[0], a[1]); },
        "The two-Majorana sum of one ladder operator on spin-orbital p, gamma_2p entry first: "
        "[(1 << 2p, 0.5), (1 << 2p+1, -0.5j)] for a_p^dagger (action 1), +0.5j for a_p (any other action).");
    m.attr("_mono_product") = pyglue::function(
        kModule, "_mono_product", {pyglue::arg("mask_a"), pyglue::arg("mask_b")},
        [](Args a) { return mono_product(a[0], a[1]); },
        "Product of two monomials, gamma_A . gamma_B = s . gamma_(A xor B): returns (A xor B, s), s = +1 or -1 "
        "from the transpositions that sort the factors.");
    m.attr("expand_to_majorana") = pyglue::function(
        kModule, "expand_to_majorana", {pyglue::arg("fermion_op")}, [](Args a) { return expand_to_majorana(a[0]); },
        "Expand a fermionic operator (a dict from term tuples to coefficients) into a new Majorana operator "
        "(a dict from mask to complex coefficient).  Every term is multiplied out left to right; a term's "
        "monomials of modulus 1e-14 or less are dropped, and so are accumulated ones of modulus 1e-12 or less.  "
        "Spin-orbitals lie in 0 to 2047 (a mask is as wide as its highest mode); one beyond is a ValueError "
        "naming it and the range, raised before any term is expanded.  A spin-orbital or action that is no "
        "integer is a TypeError naming it, an action other than 0 and 1 a ValueError.");
    m.attr("downfold") = pyglue::function(
        kModule, "downfold",
        {pyglue::arg("maj"), pyglue::arg("n_core"), pyglue::arg("n_act"), pyglue::arg("occupied")},
        [](Args a) { return downfold(a[0], a[1], a[2], a[3]); },
        "Project a Majorana operator onto the active space with the core and virtual spin-orbitals frozen at "
        "the occupation of `occupied`: a lone external Majorana removes its monomial, a complete external "
        "pair becomes -1j (occupied) or +1j (empty); active modes are re-based to 0.  Entries of modulus "
        "1e-12 or less are left out.");
    m.attr("majorana_to_fermion") = pyglue::function(
        kModule, "majorana_to_fermion", {pyglue::arg("active_maj"), pyglue::arg("n_act")},
        [](Args a) { return majorana_to_fermion(a[0], a[1]); },
        "Convert a Majorana operator over the 4*n_act modes of n_act spatial orbitals into a new fermionic "
        "operator: substitute the ladder sums, multiply out, normal-order once and keep the terms with as "
        "many creation as annihilation operators whose coefficient has modulus above 1e-12.");
    m.attr("_real_cols") = pyglue::function(
        kModule, "_real_cols", {pyglue::arg("op")}, [](Args a) {
            pyglue::check_finite_coefficients(a[0], "majorana_real_cols()", "op");
            return real_cols(a[0]);
        },
        "Real Majorana column map of a fermionic operator: mask -> real part plus imaginary part of the "
        "merged Majorana coefficient, in ascending mask order, without the identity and without entries "
        "of magnitude 1e-10 or less.");
}

}  // namespace
