// velnor.downfold.projector: an operator of the whole working basis projected onto the active
// space, with every core spin-orbital occupied and every virtual one empty (as the reference
// determinant says).
#include "downfold/ladder_projection.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <unordered_set>

using pyglue::Args;
namespace proj = velnor::projection;

namespace {

constexpr const char* kModule = "velnor.downfold.projector";
constexpr double kDrop = 1e-12;

long read_long(py::handle obj, const char* what) {
    long v = PyLong_AsLong(obj.ptr());
    if (v == -1 && PyErr_Occurred()) pyglue::throw_current();
    (void)what;
    return v;
}

proj::Ops read_term(py::handle key) {
    proj::Ops ops;
    py::object seq = pyglue::steal(PySequence_Fast(key.ptr(), "a term must be a sequence of (mode, action) pairs"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    ops.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle ladder = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        long mode = read_long(pyglue::steal(PySequence_GetItem(ladder.ptr(), 0)), "mode");
        long action = read_long(pyglue::steal(PySequence_GetItem(ladder.ptr(), 1)), "action");
        if (mode < 0) pyglue::raise(PyExc_ValueError, "downfold_to_active: negative spin-orbital " + std::to_string(mode));
        if (action != 0 && action != 1)
            pyglue::raise(PyExc_ValueError, "downfold_to_active: ladder action must be 0 or 1, got " +
                                                std::to_string(action));
        ops.push_back({static_cast<int>(mode), static_cast<int>(action)});
    }
    return ops;
}

py::object downfold_to_active(PyObject* op, PyObject* problem) {
    long n_core = read_long(pyglue::attr(problem, "n_core"), "n_core");
    long n_act = read_long(pyglue::attr(problem, "n_act"), "n_act");
    if (n_core < 0 || n_act < 0)
        pyglue::raise(PyExc_ValueError, "downfold_to_active: negative orbital counts (n_core " +
                                            std::to_string(n_core) + ", n_act " + std::to_string(n_act) + ")");
    std::unordered_set<long> occupied;
    for (py::handle p : pyglue::attr(problem, "occupied")) occupied.insert(read_long(p, "occupied"));
    proj::Window w{static_cast<int>(2 * n_core), static_cast<int>(2 * (n_core + n_act))};
    auto is_occupied = [&](int mode) { return occupied.count(mode) > 0; };

    proj::TermSum sum;
    auto add = [&](const proj::Ops& ops, proj::cplx c) { sum.add(ops, c); };
    py::object items = pyglue::steal(PyObject_CallMethod(op, "items", nullptr));
    for (py::handle item : items) {
        py::object key = pyglue::steal(PySequence_GetItem(item.ptr(), 0));
        py::object value = pyglue::steal(PySequence_GetItem(item.ptr(), 1));
        Py_complex c = PyComplex_AsCComplex(value.ptr());
        if (c.real == -1.0 && PyErr_Occurred()) pyglue::throw_current();
        proj::project_term(read_term(key), proj::cplx(c.real, c.imag), w, is_occupied, add);
    }

    py::dict out;
    sum.for_each([&](const proj::Ops& ops, proj::cplx c) {
        if (!(std::abs(c) > kDrop)) return;
        int balance = 0;
        for (const proj::Ladder& l : ops) balance += l.action ? 1 : -1;
        if (balance != 0) return;  // keep number-conserving terms only
        py::tuple key(ops.size());
        for (std::size_t i = 0; i < ops.size(); ++i) key[i] = py::make_tuple(ops[i].mode, ops[i].action);
        out[key] = pyglue::steal(PyComplex_FromDoubles(c.real(), c.imag()));
    });
    return out;
}

void module_body(py::module_ m) {
    m.attr("downfold_to_active") = pyglue::function(
        kModule, "downfold_to_active", {pyglue::arg("op"), pyglue::arg("problem")},
        [](Args a) { return downfold_to_active(a[0], a[1]); },
        "Project `op` (a term mapping over the whole working basis) onto the active space of "
        "`problem`: core spin-orbitals occupied, virtual ones empty, as in the reference "
        "determinant.  Returns a new dict over active spin-orbitals 0..2*n_act-1: normal-ordered, "
        "number-conserving terms with complex coefficients of magnitude above 1e-12.");
}

}  // namespace

VELNOR_MODULE(projector, "velnor.downfold.projector",
              "Projection of working-basis operators onto the active space.", module_body)
