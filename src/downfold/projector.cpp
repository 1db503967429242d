// velnor.downfold.projector: an operator of the whole working basis projected onto the active
// space, with every core spin-orbital occupied and every virtual one empty (as the reference
// determinant says).
#include "downfold/projector_core.hpp"
#include "downfold/projector_terms.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <unordered_set>

using pyglue::Args;
namespace proj = velnor::projection;

namespace {

constexpr const char* kModule = "velnor.downfold.projector";
constexpr double kDrop = 1e-12;

py::object downfold_to_active(PyObject* op, PyObject* problem) {
    pyglue::check_finite_coefficients(op, "downfold_to_active", "op");
    long long n_core = pyglue::index_value(pyglue::attr(problem, "n_core").ptr());
    long long n_act = pyglue::index_value(pyglue::attr(problem, "n_act").ptr());
    if (n_core < 0 || n_act < 0)
        pyglue::raise(PyExc_ValueError, "downfold_to_active: negative orbital counts (n_core " +
                                            std::to_string(n_core) + ", n_act " + std::to_string(n_act) + ")");
    const std::unordered_set<long long> occupied = proj::read_occupied(pyglue::attr(problem, "occupied"));
    proj::Window w{static_cast<int>(2 * n_core), static_cast<int>(2 * (n_core + n_act))};
    auto is_occupied = [&](int mode) { return occupied.count(mode) > 0; };

    proj::TermSum sum;
    auto add = [&](const proj::Ops& ops, proj::cplx c) { sum.add(ops, c); };
    pyglue::for_each_item(op, [&](PyObject* key, PyObject* value) {
        Py_complex c = pyglue::to_complex(value);
        proj::project_term(proj::read_term(key, "downfold_to_active"), proj::cplx(c.real, c.imag), w, is_occupied, add);
    });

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
