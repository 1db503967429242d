// velnor.downfold.bliss: block-invariant symmetry shifts (BLISS) that lower the LCU 1-norm of an
// operator without changing its spectrum in the sector of the reference electron number.
//
//   build_generators(family, op, n_orb, n_elec, *, m_dress, k_poly, cap, spin, two_sz=0)
//       -> (generators, columns): the shift generators (Hermitian FermionOp dicts, each vanishing
//          on the n_elec-electron sector, the spin ones on its blocks 2Sz = two_sz) and their real
//          Majorana column maps, in the same order.
//   bliss_reduce(op, generators, columns, *, eps, target_cols)
//       -> op - sum_g x_g G_g with the real x that minimises the 1-norm of the real Majorana
//          columns (a linear programme solved by SciPy's HiGHS), pruned by eps when eps > 0.
//   lcu_one_norm(op) -> lambda, the sum of the magnitudes of the real Majorana columns.
//
// The generator algebra, the column maps, the programme's matrix and the application of the shift
// are native (bliss_core); SciPy is imported inside bliss_reduce, at the call.
#include "downfold/bliss_core.hpp"
#include "downfold/majorana_core.hpp"
#include "downfold/majorana_py.hpp"
#include "pyglue/pyglue.hpp"
#include "support/figure_text.hpp"
#include "support/ladder.hpp"
#include "support/memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

using pyglue::Args;
using velnor::kMaxSpinOrbitals;
namespace bl = velnor::bliss;
namespace mj = velnor::majorana;
namespace conv = velnor::majorana::py_conv;

namespace {

constexpr const char* kModule = "velnor.downfold.bliss";
constexpr double kDrop = 1e-12;  // coefficients of this magnitude or less are dropped

// ---------------------------------------------------------------------------------------------
// Reading operators and column maps

// An integer read by the index protocol (a float is the toolkit's TypeError naming `argname`) as
// a C++ integer; `overflow` tells, as PyLong_AsLongLongAndOverflow does, a value beyond it.
long long index_of(PyObject* obj, const char* argname, int& overflow, py::object& held) {
    held = pyglue::index_arg(obj, argname);
    overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(held.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) pyglue::throw_current();
    return v;
}

// A coefficient as a complex number, refused as every operation on operators refuses a value that
// is no finite number: in a sum a NaN would vanish and an infinity turn into NaNs.
bl::Complex coefficient(PyObject* value, PyObject* term, const char* fn, const char* argname) {
    const Py_complex c = pyglue::to_complex(value);
    if (!pyglue::finite_coefficient(c.real, c.imag)) pyglue::raise_non_finite(std::string(fn) + "()", argname, value, term);
    return bl::Complex{c.real, c.imag};
}

// The operator `argname` of `fn` as a sum of normal-ordered ladder strings.  Its pairs are read
// with the toolkit's read_ladder; every spin-orbital must lie below `n_so`, the count that `what`
// names (a ValueError naming both otherwise).
bl::FermionSum read_op(PyObject* op, std::uint64_t n_so, const char* fn, const char* argname, const std::string& what) {
    pyglue::check_operator(op, argname);
    bl::FermionSum sum;
    bl::LadderString term;
    pyglue::for_each_item(op, [&](PyObject* key, PyObject* value) {
        term.clear();
        pyglue::read_ladder(key, argname, "p", [&](const pyglue::LadderPair& l) {
            if (!l.within(0, static_cast<long long>(n_so) - 1))
                pyglue::raise(PyExc_ValueError, std::string(fn) + ": " + argname + " acts on spin-orbital " +
                                                    pyglue::int_text(l.mode.ptr()) + ", outside the " + what +
                                                    " spin-orbitals" +
                                                    (n_so ? " 0.." + std::to_string(n_so - 1) : std::string()));
            term.push_back(bl::encode(static_cast<std::uint64_t>(l.value), l.create));
        });
        sum.add_normal_ordered(term, coefficient(value, key, fn, argname));
    });
    return sum;
}

bl::Mask read_mask(PyObject* key, const char* fn) {
    if (!PyLong_Check(key))
        pyglue::raise(PyExc_TypeError, std::string(fn) + ": a Majorana mask must be an int, got " +
                                           Py_TYPE(key)->tp_name);
    unsigned long long lo = PyLong_AsUnsignedLongLong(key);
    if (!(lo == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return bl::Mask{lo, 0};
    PyErr_Clear();
    py::object zero = pyglue::steal(PyLong_FromLong(0));
    if (pyglue::check(PyObject_RichCompareBool(key, zero.ptr(), Py_LT)))
        pyglue::raise(PyExc_ValueError, std::string(fn) + ": negative Majorana mask");
    py::object shift = pyglue::steal(PyLong_FromLong(64));
    py::object high = pyglue::steal(PyNumber_Rshift(key, shift.ptr()));
    unsigned long long hi = PyLong_AsUnsignedLongLong(high.ptr());
    if (hi == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        pyglue::raise(PyExc_ValueError, std::string(fn) + ": a Majorana mask beyond the 128 Majoranas of " +
                                            std::to_string(kMaxSpinOrbitals) + " spin-orbitals");
    }
    lo = PyLong_AsUnsignedLongLongMask(key);
    if (lo == static_cast<unsigned long long>(-1) && PyErr_Occurred()) pyglue::throw_current();
    return bl::Mask{lo, hi};
}

bl::Columns read_columns(PyObject* cols, const char* fn, const char* argname) {
    pyglue::check_operator(cols, argname);
    bl::Columns out;
    pyglue::for_each_item(cols, [&](PyObject* key, PyObject* value) {
        double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) pyglue::throw_current();
        out.entries.emplace_back(read_mask(key, fn), v);
    });
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

class TermBuilder {
public:
    py::object term(const bl::LadderString& ops) {
        py::object t = pyglue::steal(PyTuple_New(static_cast<Py_ssize_t>(ops.size())));
        for (std::size_t i = 0; i < ops.size(); ++i) {
            auto [it, fresh] = pairs_.try_emplace(ops[i]);
            if (fresh)
                it->second = py::make_tuple(static_cast<long long>(bl::mode_of(ops[i])), bl::is_creation(ops[i]) ? 1 : 0);
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(it->second.ptr()));
        }
        return t;
    }

private:
    std::unordered_map<std::uint64_t, py::object> pairs_;
};

py::object to_dict(const bl::FermionSum& op, double eps, TermBuilder& terms) {
    py::dict out;
    op.for_each([&](const bl::LadderString& t, bl::Complex c) {
        const double mag = std::hypot(c.re, c.im);
        if (!(mag > kDrop)) return;
        if (eps > 0 && !(mag >= eps)) return;
        py::object value = pyglue::steal(PyComplex_FromDoubles(c.re, c.im));
        pyglue::check(PyDict_SetItem(out.ptr(), terms.term(t).ptr(), value.ptr()));
    });
    return out;
}

py::object mask_int(const bl::Mask& m) {
    py::object lo = pyglue::steal(PyLong_FromUnsignedLongLong(m.lo));
    if (!m.hi) return lo;
    py::object hi = pyglue::steal(PyLong_FromUnsignedLongLong(m.hi));
    py::object shift = pyglue::steal(PyLong_FromLong(64));
    py::object high = pyglue::steal(PyNumber_Lshift(hi.ptr(), shift.ptr()));
    return pyglue::steal(PyNumber_Or(high.ptr(), lo.ptr()));
}

py::object columns_dict(const std::vector<std::pair<bl::Mask, double>>& cols) {
    py::dict out;
    for (const auto& [mask, v] : cols) {
        py::object value = pyglue::steal(PyFloat_FromDouble(v));
        pyglue::check(PyDict_SetItem(out.ptr(), mask_int(mask).ptr(), value.ptr()));
    }
    return out;
}

template <class T>
py::object numpy_array(py::handle np, const std::vector<T>& v, const char* dtype) {
    py::object arr = np.attr("empty")(v.size(), py::arg("dtype") = py::str(dtype));
    if (!v.empty()) {
        py::buffer_info info = py::buffer(arr).request(true);
        std::memcpy(info.ptr, v.data(), v.size() * sizeof(T));
    }
    return arr;
}

// ---------------------------------------------------------------------------------------------
// build_generators

// A count or a block whose every integer has a meaning (a power, a cap, a 2Sz): read by the index
// protocol, and held clamped to +-2^40, far beyond any value that changes the generators (powers
// stop at the spin-orbital count, blocks beyond it hold no state).
long long clamped(PyObject* obj, const char* argname) {
    constexpr long long kFar = 1LL << 40;
    int overflow;
    py::object held;
    const long long v = index_of(obj, argname, overflow, held);
    if (overflow > 0 || v > kFar) return kFar;
    if (overflow < 0 || v < -kFar) return -kFar;
    return v;
}

// `two_sz`: one integer 2Sz, or a list or tuple of them: the blocks the spin shifts keep.
std::vector<long long> read_blocks(PyObject* obj) {
    if (PyIndex_Check(obj)) return {clamped(obj, "two_sz")};
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) pyglue::raise_arg_type(obj, "int or a sequence of ints", "two_sz");
    py::object items = pyglue::steal(PySequence_Fast(obj, "two_sz"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    if (n == 0) pyglue::raise(PyExc_ValueError, "build_generators: two_sz names no block 2Sz to keep");
    std::vector<long long> out;
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(clamped(PySequence_Fast_GET_ITEM(items.ptr(), i), "two_sz"));
    return out;
}

// Bytes per term of the family at the peak of build_generators: its generators and their column
// maps, measured 440 to 590 B on families of 33,000 to 510,000 terms on 6 and 8 orbitals
// (bench/bench_bliss.py).
constexpr double kFamilyBytesPerTerm = 512;

// The dressed family's bound on its terms, at the bytes a term of it costs.
double family_bytes(const bl::FamilySize& size) { return size.terms * kFamilyBytesPerTerm; }

// Bytes per term of the family at the peak of a whole shift: build_generators, then the 1-norm
// programme of bliss_reduce (SciPy's HiGHS holds the generators' columns several times over).
// Measured 1,750 to 2,900 B on families of 33,000 to 510,000 terms on 6 and 8 orbitals, and 440 to
// 590 B for the build alone (bench/bench_bliss.py).  The least of them, rounded down: a shift the
// estimate refuses would not have fit.
constexpr double kShiftBytesPerTerm = 1536;

// MemoryError, before anything is built, when the dressed family cannot fit: its terms grow like a
// binomial in the dressing power and the spin-orbitals (bliss_core.hpp).
void require_family_memory(const bl::DressedSpec& spec, bool op_sz) {
    const bl::FamilySize size = bl::dressed_family_size(spec, op_sz);
    if (size.terms < static_cast<double>(velnor::memory::kCheckFrom)) return;
    try {
        velnor::memory::require(family_bytes(size), static_cast<std::size_t>(std::min(size.terms, 1e18)));
    } catch (const std::bad_alloc& failure) {
        pyglue::raise_out_of_memory("build_generators: the dressed family (m_dress " + std::to_string(spec.m_dress) +
                                        ", k_poly " + std::to_string(spec.k_poly) + ", on " +
                                        std::to_string(spec.n_orb) + " orbitals) holds " +
                                        std::to_string(size.generators) + " generators of up to " +
                                        velnor::figure_text(size.terms, 0) + " terms",
                                    failure);
    }
}

// The dressed family of the arguments n_orb, n_elec, m_dress, k_poly and cap (no spin shifts).
bl::DressedSpec dressed_spec(PyObject* n_orb_obj, PyObject* n_elec_obj, PyObject* m_dress, PyObject* k_poly,
                             PyObject* cap) {
    bl::DressedSpec spec;
    const long long n_orb = pyglue::index_in_range(n_orb_obj, "n_orb", 0, static_cast<long long>(kMaxSpinOrbitals / 2));
    spec.n_orb = static_cast<std::uint64_t>(n_orb);
    spec.n_elec = pyglue::index_in_range(n_elec_obj, "n_elec", 0, 2 * n_orb);
    // Powers of (N - Ne) beyond the spin-orbital count are combinations of lower ones.
    spec.m_dress = std::min<long long>(clamped(m_dress, "m_dress"), 2 * n_orb);
    spec.k_poly = std::min<long long>(clamped(k_poly, "k_poly"), 2 * n_orb);
    spec.cap = cap == Py_None ? std::nullopt : std::optional<long long>(clamped(cap, "cap"));
    return spec;
}

py::object build_generators(Args a) {
    PyObject* family = a[0];
    pyglue::check_exact(family, &PyUnicode_Type, "family");
    bl::DressedSpec spec = dressed_spec(a[2], a[3], a[4], a[5], a[6]);
    const long long n_orb = static_cast<long long>(spec.n_orb), n_elec = spec.n_elec;
    const bool spin = pyglue::truth(a[7]);
    const std::vector<long long> two_sz = read_blocks(a[8]);

    const bool dressed = PyUnicode_CompareWithASCIIString(family, "dressed") == 0;
    const bool hterms = PyUnicode_CompareWithASCIIString(family, "hterms") == 0;
    if (!dressed && !hterms)
        pyglue::raise(PyExc_ValueError, "build_generators: unknown generator family '" +
                                            py::str(family).cast<std::string>() +
                                            "'; expected 'dressed' or 'hterms'");
    const std::uint64_t n_so = static_cast<std::uint64_t>(2 * n_orb);
    bl::FermionSum op = read_op(a[1], n_so, "build_generators", "op", "2*n_orb = " + std::to_string(n_so));
    std::vector<bl::Generator> gens;
    if (dressed) {
        spec.spin = spin;
        spec.two_sz = two_sz;
        const bool op_sz = bl::conserves_sz(op, kDrop);
        require_family_memory(spec, op_sz);
        gens = bl::dressed_family(spec, op_sz);
    } else {
        gens = bl::hterms_family(op, static_cast<std::uint64_t>(n_orb), n_elec, spec.cap, kDrop);
    }

    TermBuilder terms;
    py::list first, second;
    for (const bl::Generator& g : gens) {
        first.append(to_dict(g.op, 0.0, terms));
        second.append(columns_dict(bl::real_columns(g.op, kDrop)));
    }
    return py::make_tuple(first, second);
}

// ---------------------------------------------------------------------------------------------
// bliss_reduce

std::vector<double> solve(const bl::LinearProgramme& lp) {
    const std::size_t n_g = lp.used.size(), n_var = n_g + 2 * lp.n_rows;
    py::object np = pyglue::import("numpy");
    py::object sparse = pyglue::import("scipy.sparse");
    py::object linprog = pyglue::attr(pyglue::import("scipy.optimize"), "linprog");

    py::object A = sparse.attr("csc_matrix")(
        py::make_tuple(numpy_array(np, lp.data, "float64"), numpy_array(np, lp.indices, "int64"),
                       numpy_array(np, lp.indptr, "int64")),
        py::arg("shape") = py::make_tuple(lp.n_rows, n_var));
    std::vector<double> cost(n_var, 1.0), bounds(2 * n_var);
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n_var; ++j) {
        if (j < n_g) cost[j] = 0.0;
        bounds[2 * j] = j < n_g ? -inf : 0.0;
        bounds[2 * j + 1] = inf;
    }
    py::object bounds_arr = numpy_array(np, bounds, "float64").attr("reshape")(n_var, 2);
    py::object res = linprog(numpy_array(np, cost, "float64"), py::arg("A_eq") = A,
                             py::arg("b_eq") = numpy_array(np, lp.b, "float64"), py::arg("bounds") = bounds_arr,
                             py::arg("method") = "highs");
    const long status = pyglue::attr(res, "status").cast<long>();
    if (status != 0)
        pyglue::raise(PyExc_RuntimeError, "bliss_reduce: the 1-norm linear programme was not solved (status " +
                                              std::to_string(status) + "): " +
                                              py::str(pyglue::attr(res, "message")).cast<std::string>());
    py::object xs = np.attr("ascontiguousarray")(pyglue::attr(res, "x"), py::arg("dtype") = "float64");
    py::buffer_info info = py::buffer(xs).request();
    const double* p = static_cast<const double*>(info.ptr);
    return std::vector<double>(p, p + n_g);
}

py::object bliss_reduce(Args a) {
    PyObject* op = a[0];
    const double eps = pyglue::float_arg(a[3], "eps");
    py::object gens = pyglue::steal(PySequence_List(a[1]));
    py::object cols = pyglue::steal(PySequence_List(a[2]));
    const Py_ssize_t n = PyList_GET_SIZE(gens.ptr());
    if (PyList_GET_SIZE(cols.ptr()) != n)
        pyglue::raise(PyExc_ValueError, "bliss_reduce: " + std::to_string(n) + " generators but " +
                                            std::to_string(PyList_GET_SIZE(cols.ptr())) + " column maps");
    bl::Columns target = read_columns(a[4], "bliss_reduce", "target_cols");
    std::vector<bl::Columns> gen_cols;
    gen_cols.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t g = 0; g < n; ++g) gen_cols.push_back(read_columns(PyList_GET_ITEM(cols.ptr(), g), "bliss_reduce", "columns"));

    bl::LinearProgramme lp = bl::assemble(target, gen_cols);
    std::vector<double> x(lp.used.size(), 0.0);
    if (!lp.used.empty()) {
        x = solve(lp);
        // Keep the shift only when it lowers the 1-norm; the unshifted operator is always feasible.
        const double before = lp.lambda_before;
        if (!(bl::lambda_after(lp, x) < before - 1e-12 * std::max(1.0, before))) std::fill(x.begin(), x.end(), 0.0);
    }

    const std::string shift_range = std::to_string(kMaxSpinOrbitals);
    bl::FermionSum out = read_op(op, kMaxSpinOrbitals, "bliss_reduce", "op", shift_range);
    for (std::size_t i = 0; i < lp.used.size(); ++i) {
        if (x[i] == 0.0) continue;
        bl::FermionSum g = read_op(PyList_GET_ITEM(gens.ptr(), static_cast<Py_ssize_t>(lp.used[i])),
                                   kMaxSpinOrbitals, "bliss_reduce", "generators", shift_range);
        const double w = -x[i];
        g.for_each([&](const bl::LadderString& t, bl::Complex c) { out.add(t, bl::Complex{c.re * w, c.im * w}); });
    }
    TermBuilder terms;
    return to_dict(out, eps, terms);
}

// ---------------------------------------------------------------------------------------------
// lcu_one_norm

template <class M>
double one_norm(const mj::FermionTerms& terms) {
    double total = 0.0;
    for (const auto& [mask, c] : mj::expand_merged<M>(terms)) {
        if (mask.zero()) continue;
        const double v = c.re + c.im;
        if (std::fabs(v) > 1e-10) total += std::fabs(v);
    }
    return total;
}

py::object lcu_one_norm(PyObject* op) {
    pyglue::check_operator(op, "op");
    mj::FermionTerms terms;
    pyglue::for_each_item(op, [&](PyObject* key, PyObject* value) {
        const bl::Complex c = coefficient(value, key, "lcu_one_norm", "op");
        if (c.re == 0.0 && c.im == 0.0) return;
        terms.add_term(c);
        pyglue::read_ladder(key, "op", "p", [&](const pyglue::LadderPair& l) {
            constexpr long long kLast = std::numeric_limits<long long>::max();
            if (!l.within(0, kLast)) pyglue::raise_arg_range(l.mode.ptr(), "p", 0, kLast);
            terms.add_op(mj::LadderOp{static_cast<std::uint64_t>(l.value), l.create});
        });
    });
    // The norm depends on the order of the spin-orbitals, not on their numbers (a product's sign
    // counts the modes above each factor): numbered 0, 1, ... in ascending order, the modes give
    // masks as wide as twice the spin-orbitals present, however large their indices.
    std::vector<std::uint64_t> present;
    present.reserve(terms.ops.size());
    for (const mj::LadderOp& o : terms.ops) present.push_back(o.mode);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (mj::LadderOp& o : terms.ops)
        o.mode = static_cast<std::uint64_t>(std::lower_bound(present.begin(), present.end(), o.mode) - present.begin());
    const double total = conv::guarded(
        [&] {
            return terms.majorana_span() <= mj::Mask128::kBits ? one_norm<mj::Mask128>(terms)
                                                               : one_norm<mj::BigMask>(terms);
        },
        "lcu_one_norm: expanding ladder terms into Majorana monomials");
    return pyglue::steal(PyFloat_FromDouble(total));
}

// dressed_family_size(n_orb, n_elec, *, m_dress, k_poly, cap, spin, two_sz): what build_generators
// would build, the spin shifts counted as for an operator that commutes with Sz.
py::object dressed_family_size(Args a) {
    bl::DressedSpec spec = dressed_spec(a[0], a[1], a[2], a[3], a[4]);
    spec.spin = pyglue::truth(a[5]);
    spec.two_sz = read_blocks(a[6]);
    const bl::FamilySize size = bl::dressed_family_size(spec, true);
    return py::make_tuple(py::int_(size.generators), pyglue::steal(PyLong_FromDouble(size.terms)),
                          pyglue::steal(PyLong_FromDouble(size.terms * kShiftBytesPerTerm)));
}

void module_body(py::module_ m) {
    using pyglue::arg;
    using pyglue::kwonly;
    m.attr("build_generators") = pyglue::function(
        kModule, "build_generators",
        {arg("family"), arg("op"), arg("n_orb"), arg("n_elec"), kwonly("m_dress"), kwonly("k_poly"), kwonly("cap"),
         kwonly("spin"), kwonly("two_sz", py::int_(0))},
        build_generators,
        "Shift generators for an operator on 2*n_orb spin-orbitals and n_elec electrons.\n\n"
        "family \"dressed\": (N-Ne)^m (E_pq + E_qp) and (N-Ne)^m i(E_pq - E_qp) with spin-summed E_pq,\n"
        "m = 1..m_dress; then (N-Ne)^k, k = 1..k_poly; with spin, and when Sz commutes with op, F, F^2,\n"
        "(N-Ne) F and F (E_pq +- E_qp) within one spin, F the product of (Sz - Sz0) over the blocks\n"
        "2 Sz0 in two_sz (an int or a list or tuple of them, default 0) that hold n_elec electrons.\n"
        "family \"hterms\": op's own number-conserving monomials O of body rank below its highest,\n"
        "as (O + O^dagger)(N-Ne) and i(O - O^dagger)(N-Ne).  cap (None: no cap) bounds the body rank\n"
        "of the dressed generators, and of the monomials O for hterms.\n\n"
        "Returns (generators, columns): Hermitian FermionOp dicts that vanish on the n_elec sector\n"
        "(the spin ones on its blocks 2Sz = two_sz), and the real Majorana column map of each.");
    m.attr("dressed_family_size") = pyglue::function(
        kModule, "dressed_family_size",
        {arg("n_orb"), arg("n_elec"), kwonly("m_dress"), kwonly("k_poly"), kwonly("cap", py::none()),
         kwonly("spin", py::bool_(false)), kwonly("two_sz", py::int_(0))},
        dressed_family_size,
        "The size of the family \"dressed\" that build_generators would build on 2*n_orb spin-orbitals\n"
        "(with spin, as for an operator that commutes with Sz): (generators, a bound on their terms,\n"
        "the bytes a shift by them takes at its peak, the build and bliss_reduce's 1-norm programme).\n"
        "build_generators refuses, before it builds anything, a family that cannot fit into the\n"
        "available memory (MemoryError).");
    m.attr("bliss_reduce") = pyglue::function(
        kModule, "bliss_reduce",
        {arg("op"), arg("generators"), arg("columns"), kwonly("eps"), kwonly("target_cols")}, bliss_reduce,
        "op - sum_g x_g G_g for the real x that minimises the LCU 1-norm: the sum over Majorana masks of\n"
        "|target_cols[m] - sum_g x_g columns[g][m]| (a linear programme, SciPy's HiGHS).  target_cols is\n"
        "the real column map of op.  The shift is applied only when it lowers the 1-norm.  Returns a new\n"
        "normal-ordered dict with complex coefficients, terms of magnitude 1e-12 or less dropped, and\n"
        "with eps > 0 also those below eps.");
    m.attr("lcu_one_norm") = pyglue::function(
        kModule, "lcu_one_norm", {arg("op")}, [](Args a) { return lcu_one_norm(a[0]); },
        "The LCU 1-norm of op: the sum of |Re c + Im c| over the merged Majorana monomials c of op, the\n"
        "identity left out and entries of magnitude 1e-10 or less ignored.  Its terms are read as the kernel\n"
        "reads them: a mode or action that is no integer is a TypeError, an action other than 0 and 1 a\n"
        "ValueError.");
}

}  // namespace

VELNOR_MODULE(bliss, "velnor.downfold.bliss",
              "BLISS: spectrum-preserving symmetry shifts that lower the LCU 1-norm of an operator.", module_body)
