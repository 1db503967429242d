/*
 * The Python-facing side of the backend contract: argument conversion and checks, error messages,
 * parameter lists, and the ClassBody builder that collects a backend's members and makes its
 * class. An operation registered through ClassBody::operation looks up its spec in a fixed table,
 * checks each operator argument for finite coefficients, checks `occupied` and may replace it, and
 * only then calls the backend's own implementation. rotation_substeps reads the generator's terms
 * into mode sets with set_term, takes contract_core's norm bound and count, and turns a zero count
 * into a ValueError. Members pile up in members_ in the order they are added, and make_class
 * builds the class from them.
 */
#include "backends/contract.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace velnor::contract {

long long count_arg(PyObject* obj, const char* argname) {
    py::object v = pyglue::int_arg(obj, argname);
    int overflow = 0;
    // The overflow flag reports an out-of-range value without raising, so an argument like 10**30
    // clamps to LLONG_MAX instead of failing.
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is also a legal result, so only a pending exception marks a real failure.
    if (r == -1 && PyErr_Occurred()) pyglue::throw_current();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return r;
}

py::object body_cap_arg(PyObject* obj) { return pyglue::int_arg(obj, "max_body", /*allow_none=*/true); }

double theta_arg(PyObject* obj) { return pyglue::float_arg(obj, "theta"); }

void check_theta(double theta, const char* fn) {
    if (std::isfinite(theta)) return;
    // The repr comes from a Python float, so the message shows the value as Python prints it, e.g.
    // nan or inf.
    py::object r = pyglue::steal(PyObject_Repr(pyglue::steal(PyFloat_FromDouble(theta)).ptr()));
    pyglue::raise(PyExc_ValueError, std::string(fn) + "(): theta must be a finite number, got " +
                                        PyUnicode_AsUTF8(r.ptr()));
}

void check_substeps(long long substeps, const char* fn) {
    if (substeps < 0)
        pyglue::raise(PyExc_ValueError, std::string(fn) + "(): substeps must not be negative, got " +
                                            std::to_string(substeps));
}

namespace {

std::string float_repr(double x) {
    py::object r = pyglue::steal(PyObject_Repr(pyglue::steal(PyFloat_FromDouble(x)).ptr()));
    return PyUnicode_AsUTF8(r.ptr());
}

// The two mode sets of a term, when it is an exact tuple of exact (mode, action) int pairs on modes
// 0 to 127, each mode at most once among the creators and once among the annihilators, that equals
// its normal-ordered form up to sign: written in normal order, or with no mode both created and
// annihilated (reordering it then only exchanges distinct modes).
bool set_term(PyObject* term, SetTerm& out) {
    // Any term that fails a test here returns false, and generator_norm then adds its magnitude to
    // `rest` instead.
    if (!PyTuple_CheckExact(term)) return false;
    out.create = out.annihilate = 0;
    bool ordered = true, seen_annihilator = false;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(term); ++j) {
        PyObject* op = PyTuple_GET_ITEM(term, j);
        if (!PyTuple_CheckExact(op) || PyTuple_GET_SIZE(op) != 2) return false;
        PyObject* mode = PyTuple_GET_ITEM(op, 0);
        PyObject* action = PyTuple_GET_ITEM(op, 1);
        if (!PyLong_CheckExact(mode) || !PyLong_CheckExact(action)) return false;
        // A mode too large for a long raises OverflowError here; it is cleared and the term counts
        // as another form.
        const long m = PyLong_AsLong(mode), a = PyLong_AsLong(action);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (m < 0 || m > 127 || (a != 0 && a != 1)) return false;
        // Action 1 marks a creator and 0 an annihilator; each has its own 128-bit set.
        unsigned __int128& set = a == 1 ? out.create : out.annihilate;
        const unsigned __int128 bit = static_cast<unsigned __int128>(1) << m;
        // A mode repeated among the creators, or among the annihilators, is refused.
        if (set & bit) return false;
        set |= bit;
        // A creator that follows an annihilator means the term is not in normal order.
        if (a == 1 && seen_annihilator) ordered = false;
        if (a == 0) seen_annihilator = true;
    }
    // Examples: ((0,1),(1,0)) is ordered, so true; ((1,0),(0,1)) is not ordered but its sets {0}
    // and {1} are disjoint, so true; ((0,0),(0,1)) is not ordered and mode 0 is in both sets, so
    // false.
    return ordered || (out.create & out.annihilate) == 0;
}

// Whether every value of the mapping `op` is a finite number.
bool finite_values(py::handle op) {
    bool finite = true;
    // No early exit: every value is converted, so a value that is not a number still raises in
    // to_complex.
    pyglue::for_each_item(op.ptr(), [&](PyObject*, PyObject* value) {
        const Py_complex z = pyglue::to_complex(value);
        finite = finite && std::isfinite(z.real) && std::isfinite(z.imag);
    });
    return finite;
}

}  // namespace

double generator_norm(PyObject* generator) {
    std::vector<SetTerm> terms;
    double rest = 0.0;
    pyglue::for_each_item(generator, [&](PyObject* term, PyObject* value) {
        // The magnitude is taken before set_term runs, so a term of another form still adds its
        // full modulus to `rest`; hypot avoids the overflow of squaring large parts.
        const Py_complex z = pyglue::complex_arg(value, "coefficient");
        SetTerm t;
        t.magnitude = std::hypot(z.real, z.imag);
        if (set_term(term, t))
            terms.push_back(t);
        else
            rest += t.magnitude;
    });
    return norm_bound(terms, rest);
}

long long rotation_substeps(const char* fn, double theta, PyObject* generator, long long substeps) {
    // A zero angle keeps the asked count without reading the generator at all.
    if (theta == 0.0) return substeps;
    const double norm = generator_norm(generator);
    // contract_core returns 0 when no count up to kMaxSubsteps brings every piece within reach.
    const long long count = velnor::contract::rotation_substeps(theta, norm, substeps);
    if (count > 0) return count;
    pyglue::raise(PyExc_ValueError, std::string(fn) + "(): theta " + float_repr(theta) +
                                        " is beyond the rotation's reach for this generator: |theta| times its norm "
                                        "bound " + float_repr(norm) + " needs more than " +
                                        std::to_string(kMaxSubsteps) + " sub-steps");
}

void rotation_overflows(const char* fn, double theta) {
    pyglue::raise(PyExc_ValueError, std::string(fn) + "(): the rotation by theta " + float_repr(theta) +
                                        " overflows: a coefficient leaves the double range");
}

void check_finite_rotation(py::handle op, const char* fn, double theta) {
    if (!finite_values(op)) rotation_overflows(fn, theta);
}

void series_overflows(const char* fn, long long order, long long orders) {
    pyglue::raise(PyExc_ValueError, std::string(fn) + "(): the series overflows at " + order_of(order, orders) +
                                        ": a coefficient leaves the double range");
}

void check_finite_series(py::handle op, const char* fn, long long order, long long orders) {
    if (!finite_values(op)) series_overflows(fn, order, orders);
}

std::string order_of(long long order, long long orders) {
    return "order " + std::to_string(order) + " of " + std::to_string(orders);
}

std::string substep_order(long long order, long long step, long long steps) {
    return "order " + std::to_string(order) + " of small rotation " + std::to_string(step) + " of " +
           std::to_string(steps);
}

void series_out_of_memory(const char* fn, const std::string& where, long long terms, py::handle cause) {
    const std::string msg = "out of memory in " + std::string(fn) + "() at " + where + " (" + std::to_string(terms) +
                            " terms in the nested commutator)";
    // With a cause, the interpreter's MemoryError becomes __cause__; without one, a plain
    // MemoryError is raised.
    if (cause) pyglue::raise_from(PyExc_MemoryError, msg, cause);
    pyglue::raise(PyExc_MemoryError, msg);
}

void series_out_of_memory(const char* fn, const std::string& where, long long terms, const std::bad_alloc& failure) {
    pyglue::raise_out_of_memory("out of memory in " + std::string(fn) + "() at " + where + " (" +
                                    std::to_string(terms) + " terms in the nested commutator)",
                                failure);
}

void series_out_of_memory(const char* fn, long long order, long long orders, long long terms, py::handle cause) {
    series_out_of_memory(fn, order_of(order, orders), terms, cause);
}

void check_operands(const char* fn, std::initializer_list<std::pair<const char*, PyObject*>> operands) {
    const std::string where = std::string(fn) + "()";
    // Operands are checked in the order given, so the first non-finite one names the error.
    for (const auto& [name, op] : operands) pyglue::check_finite_coefficients(op, where, name);
}

std::vector<pyglue::Param> similarity_transform_params() {
    using pyglue::arg;
    using pyglue::kwonly;
    return {arg("self"), arg("h"), arg("generator"), kwonly("n_comm"), kwonly("max_body")};
}

std::vector<pyglue::Param> rotate_single_params() {
    using pyglue::arg;
    using pyglue::kwonly;
    return {arg("self"), arg("h"), arg("generator"), arg("theta"), kwonly("max_body"),
            kwonly("substeps", py::int_(kDefaultSubsteps))};
}

namespace {

// One operation of the contract: its parameters, its operator arguments (name, index in the
// parsed arguments) and the indexes of its `occupied` and `n_orb` arguments (-1: none).
struct OperationSpec {
    // Matched by strcmp in find_operation; the indexes count parsed arguments with self at 0.
    const char* name;
    std::vector<pyglue::Param> (*params)();
    std::vector<std::pair<const char*, int>> operands;
    int occupied = -1;
    int n_orb = -1;
};

// The entries of `occupied` are spin-orbital indexes: each an int (or an object with __index__),
// not negative, and below 2 n_orb where the operation names n_orb (and n_orb is a number at all: a
// bad n_orb is the operation's own error).  A set membership test would take anything else as a
// spin-orbital nobody occupies and answer for another determinant.  Without n_orb no index lies
// beyond the spin-orbitals: the determinant may fill spin-orbitals that no term of the operator
// touches, on any backend.  Every entry is read, whatever the iterable: an iterator is read once,
// and the operation is handed the list of its entries instead.
py::object checked_occupied(PyObject* occupied, PyObject* n_orb) {
    // PySequence_List reads any iterable once into a new list, so a one-shot iterator is not
    // exhausted before the operation sees it.
    py::object items = pyglue::steal(PySequence_List(occupied));
    long long count = -1;  // spin-orbitals; -1: no bound
    // Only an int or float n_orb gives a bound; PyNumber_Long truncates, so n_orb 3.7 gives count
    // 6 and entries 0 to 5.
    if (n_orb && (PyLong_Check(n_orb) || PyFloat_Check(n_orb))) {
        PyObject* n = PyNumber_Long(n_orb);
        if (n) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
            Py_DECREF(n);
            // A negative, overflowing or over-kMaxOrbitals n_orb leaves count at -1, so only the
            // sign check below applies.
            if (!overflow && v >= 0 && v <= kMaxOrbitals) count = 2 * v;
        }
        // A failed conversion (a NaN or infinite float) is cleared here so the operation raises
        // its own error for n_orb.
        PyErr_Clear();  // an n_orb that is no count: its error is the operation's
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        // Each entry must convert through __index__; the converted value only serves the range
        // check.
        py::object q = pyglue::index_arg(PyList_GET_ITEM(items.ptr(), i), "occupied");
        if (count > 0) {
            pyglue::index_in_range(q.ptr(), "occupied", 0, count - 1);
        } else if (count == 0) {
            pyglue::raise(PyExc_ValueError, "Argument 'occupied' is out of range (n_orb 0 has no spin-orbitals, got " +
                                                pyglue::int_text(q.ptr()) + ")");
        } else if (_PyLong_Sign(q.ptr()) < 0) {
            pyglue::raise(PyExc_ValueError, "Argument 'occupied' is out of range (expected 0 or more, got " +
                                                pyglue::int_text(q.ptr()) + ")");
        }
    }
    // An iterator has been consumed, so the list replaces it; any other iterable is passed on as
    // given.
    return PyIter_Check(occupied) ? items : pyglue::borrow(occupied);
}

std::vector<pyglue::Param> self_a_b() { return {pyglue::arg("self"), pyglue::arg("a"), pyglue::arg("b")}; }
std::vector<pyglue::Param> self_a() { return {pyglue::arg("self"), pyglue::arg("a")}; }
std::vector<pyglue::Param> self_op() { return {pyglue::arg("self"), pyglue::arg("op")}; }
std::vector<pyglue::Param> self_h_occupied() { return {pyglue::arg("self"), pyglue::arg("h"), pyglue::arg("occupied")}; }
std::vector<pyglue::Param> self_h_generator_occupied() {
    return {pyglue::arg("self"), pyglue::arg("h"), pyglue::arg("generator"), pyglue::arg("occupied")};
}
std::vector<pyglue::Param> optimal_theta_params() {
    return {pyglue::arg("self"), pyglue::arg("h"), pyglue::arg("generator"), pyglue::arg("occupied"),
            pyglue::arg("n_orb")};
}

const OperationSpec* find_operation(const char* name) {
    // Built once on the first call; optimal_theta is the only entry with an n_orb index (4), and
    // hf_expectation, gradient and optimal_theta carry an occupied index.
    static const std::vector<OperationSpec> table = {
        {"commutator", self_a_b, {{"a", 1}, {"b", 2}}},
        {"multiply", self_a_b, {{"a", 1}, {"b", 2}}},
        {"normal_order", self_a, {{"a", 1}}},
        {"similarity_transform", similarity_transform_params, {{"h", 1}, {"generator", 2}}},
        {"rotate_single", rotate_single_params, {{"h", 1}, {"generator", 2}}},
        {"optimal_theta", optimal_theta_params, {{"h", 1}, {"generator", 2}}, 3, 4},
        {"hf_expectation", self_h_occupied, {{"h", 1}}, 2},
        {"gradient", self_h_generator_occupied, {{"h", 1}, {"generator", 2}}, 3},
        {"majorana_real_cols", self_op, {{"op", 1}}},
    };
    for (const auto& spec : table)
        if (std::strcmp(spec.name, name) == 0) return &spec;
    // An unknown name yields null; operation turns that into a SystemError.
    return nullptr;
}

}  // namespace

py::object ClassBody::function(const char* name, std::vector<pyglue::Param> params, pyglue::Impl impl,
                               const char* doc, bool varargs) const {
    // The function's qualified name joins class and member, e.g. "Corvath.commutator".
    return pyglue::function(module_, class_name_ + "." + name, std::move(params), std::move(impl), doc, varargs);
}

void ClassBody::value(const char* name, py::object v) { members_.emplace_back(name, std::move(v)); }

py::object ClassBody::method(const char* name, std::vector<pyglue::Param> params, pyglue::Impl impl, const char* doc,
                             bool varargs) {
    py::object f = function(name, std::move(params), std::move(impl), doc, varargs);
    members_.emplace_back(name, f);
    return f;
}

py::object ClassBody::static_method(const char* name, std::vector<pyglue::Param> params, pyglue::Impl impl,
                                    const char* doc) {
    py::object f = function(name, std::move(params), std::move(impl), doc);
    // The class stores the staticmethod wrapper while the caller gets the bare function.
    members_.emplace_back(name, pyglue::staticmethod(f));
    return f;
}

py::object ClassBody::class_method(const char* name, std::vector<pyglue::Param> params, pyglue::Impl impl,
                                   const char* doc) {
    py::object f = function(name, std::move(params), std::move(impl), doc);
    members_.emplace_back(name, pyglue::classmethod(f));
    return f;
}

py::object ClassBody::operation(const char* name, pyglue::Impl impl, const char* doc) {
    const OperationSpec* spec = find_operation(name);
    // An unknown name fails at registration, before any class is made.
    if (!spec) pyglue::raise(PyExc_SystemError, std::string("no operation of the backend contract is named ") + name);
    // The closure copies the spec's fields and owns the name as a std::string, so fn.c_str() stays
    // valid for every call.
    auto checked = [fn = std::string(name), operands = spec->operands, occupied = spec->occupied,
                    n_orb = spec->n_orb, impl = std::move(impl)](pyglue::Args a) {
        // Operand checks run before the occupied check and before impl, so a non-finite operator
        // is reported first.
        for (const auto& [argname, index] : operands) check_operands(fn.c_str(), {{argname, a[index]}});
        // Operations without `occupied` pass the parsed arguments straight through.
        if (occupied < 0) return impl(a);
        py::object occ = checked_occupied(a[occupied], n_orb >= 0 ? a[n_orb] : nullptr);
        // The arguments are copied so the checked `occupied` can take its slot; occ keeps that
        // object alive until impl returns.
        std::vector<PyObject*> args(a.begin(), a.end());
        args[static_cast<std::size_t>(occupied)] = occ.ptr();
        return impl(pyglue::Args(args));
    };
    return method(name, spec->params(), std::move(checked), doc);
}

py::object ClassBody::make_class(py::handle base, const char* doc) const {
    return pyglue::make_class(module_, class_name_, py::make_tuple(base), members_, doc);
}

py::object ClassBody::make_class(py::handle base, const char* doc, std::span<const char* const> order) const {
    pyglue::Members placed;
    for (const char* name : order) {
        // Each name takes the first member added under it.
        auto it = std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == name; });
        if (it == members_.end()) pyglue::raise(PyExc_SystemError, class_name_ + ": no member " + name + " was added");
        placed.push_back(*it);
    }
    // A member that `order` leaves out makes the two counts differ, e.g. five members added but
    // four named.
    if (placed.size() != members_.size())
        pyglue::raise(PyExc_SystemError, class_name_ + ": the member order does not name every member once");
    return pyglue::make_class(module_, class_name_, py::make_tuple(base), placed, doc);
}

}  // namespace velnor::contract
